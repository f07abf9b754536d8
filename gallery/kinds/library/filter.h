/* What the C filters of gallery/kinds/library share (see gallery/kinds/library/run):
 * the gallery's size, the answers sent back whole, the input read as it
 * comes, and the cells written out as UTF-8. */
#include <errno.h>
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

/* Hands FEED each piece of standard input as it comes, until its end. */
static void feed_input(void (*feed)(const char *bytes, size_t length)) {
    char bytes[65536];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got == 0)
            return;
        if (got < 0 && errno != EINTR)
            fail("the input could not be read");
        if (got > 0)
            feed(bytes, (size_t)got);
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
