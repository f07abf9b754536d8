/* What the C filters of gallery/kinds/library share (see gallery/kinds/library/run):
 * the gallery's size, the answers sent back whole, the input read as it
 * comes, and the cells written out as UTF-8 after each piece of it. */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void fail(const char *why) {
    fprintf(stderr, "%s\n", why);
    exit(1);
}

static int gallery_size(const char *name) {
    const char *value = getenv(name);
    if (value == NULL || atoi(value) <= 0)
        fail("the gallery's size is not given");
    return atoi(value);
}

/* An answer goes back at once, since the program waits for it. */
static void answer(const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written < 0 && errno != EINTR)
            fail("the answer could not be written");
        if (written > 0)
            bytes += written, length -= (size_t)written;
    }
}

/* Has PUT write the screen's cells to the file TEXT, by a file beside it
 * renamed into place, so that a reader never finds half a screen there. */
static void write_screen(const char *text, void (*put)(FILE *out)) {
    char new[PATH_MAX];
    if (snprintf(new, sizeof new, "%s.new", text) >= (int)sizeof new)
        fail("the screen's text has too long a name");
    FILE *out = fopen(new, "w");
    if (out == NULL)
        fail("the screen's text could not be written");
    put(out);
    if (fclose(out) != 0 || rename(new, text) != 0)
        fail("the screen's text could not be written");
}

/* Hands FEED each piece of standard input as it comes, until its end, and
 * after each has the screen's cells written to TEXT by PUT: once the
 * program has had an answer to a request sent after a piece, TEXT holds
 * all that piece drew. */
static void feed_input(void (*feed)(const char *bytes, size_t length), const char *text,
                       void (*put)(FILE *out)) {
    char bytes[65536];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got == 0)
            return;
        if (got < 0 && errno != EINTR)
            fail("the input could not be read");
        if (got > 0) {
            feed(bytes, (size_t)got);
            write_screen(text, put);
        }
    }
}

static void put_utf8(FILE *out, uint32_t c) {
    if (c < 0x80)
        (void)fputc((int)c, out);
    else if (c < 0x800)
        (void)fprintf(out, "%c%c", 0xC0 | c >> 6, 0x80 | (c & 0x3F));
    else if (c < 0x10000)
        (void)fprintf(out, "%c%c%c", 0xE0 | c >> 12, 0x80 | (c >> 6 & 0x3F), 0x80 | (c & 0x3F));
    else
        (void)fprintf(out, "%c%c%c%c", 0xF0 | c >> 18, 0x80 | (c >> 12 & 0x3F),
                      0x80 | (c >> 6 & 0x3F), 0x80 | (c & 0x3F));
}

/* Writes ROW's cells to OUT as one line, without its trailing blanks. */
static void put_line(FILE *out, const uint32_t *row, size_t length) {
    while (length > 0 && (row[length - 1] == 0 || row[length - 1] == ' '))
        length--;
    for (size_t i = 0; i < length; i++)
        if (row[i] != 0)
            put_utf8(out, row[i]);
    (void)fputc('\n', out);
}
