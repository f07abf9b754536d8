/* The filter of libtsm's row (see gallery/kinds/library/run): what the
 * terminal's command writes fed into a libtsm screen of the gallery's
 * size through its VTE parser, and what that answers written back at once.
 *
 *     tsm TEXT */
#include <libtsm.h>
#include <string.h>

#include "filter.h"

/* The most code points a cell keeps here: a glyph and what joins it. */
enum { most = 8 };

static struct tsm_screen *screen;
static struct tsm_vte *vte;
static int columns, rows;
/* Each cell's code points; a cell the screen does not draw (a wide glyph's
 * second) keeps none, an empty one a space. */
static uint32_t (*cells)[most];

static void send_back(struct tsm_vte *from, const char *bytes, size_t length, void *data) {
    (void)from, (void)data;
    answer(bytes, length);
}

static void feed(const char *bytes, size_t length) {
    tsm_vte_input(vte, bytes, length);
}

static int keep_cell(struct tsm_screen *from, uint64_t id, const uint32_t *ch, size_t length,
                     unsigned int width, unsigned int x, unsigned int y,
                     const struct tsm_screen_attr *attr, tsm_age_t age, void *data) {
    (void)from, (void)id, (void)attr, (void)age, (void)data;
    if ((int)x >= columns || (int)y >= rows || width == 0)
        return 0;
    uint32_t *cell = cells[y * columns + x];
    cell[0] = ' ';
    for (size_t i = 0; i < length && i < most; i++)
        cell[i] = ch[i];
    return 0;
}

static void put_cells(FILE *out) {
    /* Cleared first: a cell drawn before may have held more code points. */
    memset(cells, 0, (size_t)columns * rows * sizeof *cells);
    (void)tsm_screen_draw(screen, keep_cell, NULL);
    for (int y = 0; y < rows; y++) {
        uint32_t line[columns * most];
        size_t length = 0;
        for (int x = 0; x < columns; x++)
            for (int i = 0; i < most && cells[y * columns + x][i] != 0; i++)
                line[length++] = cells[y * columns + x][i];
        put_line(out, line, length);
    }
}

int main(int argc, char **argv) {
    if (argc != 2)
        fail("usage: tsm TEXT");
    columns = gallery_size("GALLERY_COLUMNS"), rows = gallery_size("GALLERY_ROWS");
    if (tsm_screen_new(&screen, NULL, NULL) < 0 || tsm_screen_resize(screen, columns, rows) < 0 ||
        tsm_vte_new(&vte, screen, send_back, NULL, NULL, NULL) < 0)
        fail("libtsm could not make its screen");
    cells = calloc((size_t)columns * rows, sizeof *cells);
    if (cells == NULL)
        fail("no memory for the screen's cells");
    feed_input(feed, argv[1], put_cells);
    return 0;
}
