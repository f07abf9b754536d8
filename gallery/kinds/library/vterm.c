/* The filter of libvterm's row (see gallery/kinds/library/run): what the
 * terminal's command writes fed into a libvterm screen of the gallery's
 * size, and what libvterm answers written back at once.
 *
 *     vterm TEXT */
#include <vterm.h>

#include "filter.h"

static VTerm *vt;
static VTermScreen *screen;
static int columns, rows;

static void send_back(const char *bytes, size_t length, void *user) {
    (void)user;
    answer(bytes, length);
}

static void feed(const char *bytes, size_t length) {
    (void)vterm_input_write(vt, bytes, length);
}

static void put_cells(FILE *out) {
    uint32_t line[columns * VTERM_MAX_CHARS_PER_CELL];
    for (int y = 0; y < rows; y++) {
        size_t length = 0;
        /* A wide glyph's second cell is skipped, as it holds nothing. */
        for (int x = 0; x < columns;) {
            VTermScreenCell cell;
            (void)vterm_screen_get_cell(screen, (VTermPos){.row = y, .col = x}, &cell);
            line[length++] = cell.chars[0] == 0 ? ' ' : cell.chars[0];
            for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; i++)
                line[length++] = cell.chars[i];
            x += cell.width > 0 ? cell.width : 1;
        }
        put_line(out, line, length);
    }
}

int main(int argc, char **argv) {
    if (argc != 2)
        fail("usage: vterm TEXT");
    columns = gallery_size("GALLERY_COLUMNS"), rows = gallery_size("GALLERY_ROWS");
    vt = vterm_new(rows, columns);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, send_back, NULL);
    screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    feed_input(feed, argv[1], put_cells);
    vterm_free(vt);
    return 0;
}
