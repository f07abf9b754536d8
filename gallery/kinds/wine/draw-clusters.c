// Draws the picture of the clusters in the console it runs in, once the
// pattern's picture is taken:
//
//   draw-clusters DRAWING TAKEN DRAWN
//
// DRAWING is what gallery/lib/tables.py clusters-drawing writes for a
// terminal, in UTF-8: the screen cleared and homed (CSI H, CSI 2 J), then
// each cluster's text at its place (CSI ROW ; COLUMN H).  Wine's console
// takes no escape sequence, so each is done through the console's own
// calls, and the text is written as tavrin-measure writes a cluster, by
// WriteConsoleW.  It is drawn once the file TAKEN is there, waited for two
// minutes at most, and then the file DRAWN is made.
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int fail(const char *why) {
    fprintf(stderr, "draw-clusters: %s\n", why);
    return 1;
}

static int write_text(HANDLE console, const char *text, int length) {
    WCHAR units[256];
    DWORD written;
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, units, 256);
    return length == 0 || (count > 0 && WriteConsoleW(console, units, count, &written, NULL) &&
                           written == (DWORD)count);
}

int main(int argc, char **argv) {
    if (argc != 4)
        return fail("usage: draw-clusters DRAWING TAKEN DRAWN");
    for (int polls = 1200; GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; --polls) {
        if (polls == 0)
            return fail("no word came that the pattern's picture was taken");
        Sleep(100);
    }
    FILE *file = fopen(argv[1], "rb");
    // One byte more, always NUL, ends the last escape sequence for sscanf.
    static char drawing[65536 + 1];
    const size_t size = file ? fread(drawing, 1, sizeof drawing - 1, file) : 0;
    if (!file || ferror(file) || !feof(file))
        return fail("the drawing could not be read whole");
    (void)fclose(file);
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, OPEN_EXISTING, 0, NULL);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info))
        return fail("no console");
    // The places count from the window's first cell, as a terminal's do.
    const SMALL_RECT window = info.srWindow;
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && drawing[end] != '\033')
            ++end;
        if (!write_text(console, drawing + at, (int)(end - at)))
            return fail("a cluster's text could not be written");
        if (end == size)
            break;
        int row = 1, column = 1, length = 0;
        const char *escape = drawing + end;
        if (size - end >= 4 && memcmp(escape, "\033[2J", 4) == 0) {
            const DWORD cells = (DWORD)(window.Bottom - window.Top + 1) * (DWORD)info.dwSize.X;
            const COORD first = {window.Left, window.Top};
            DWORD done;
            if (!FillConsoleOutputCharacterW(console, L' ', cells, first, &done) ||
                !FillConsoleOutputAttribute(console, info.wAttributes, cells, first, &done))
                return fail("the window could not be cleared");
            at = end + 4;
            continue;
        }
        if (size - end >= 3 && memcmp(escape, "\033[H", 3) == 0)
            length = 3;
        else if (sscanf(escape, "\033[%d;%dH%n", &row, &column, &length) != 2 || length == 0 ||
                 row < 1 || column < 1)
            return fail(
                "the drawing holds an escape sequence other than CSI H, CSI 2 J or a place");
        const COORD place = {(SHORT)(window.Left + column - 1), (SHORT)(window.Top + row - 1)};
        if (!SetConsoleCursorPosition(console, place))
            return fail("the cursor could not be placed");
        at = end + (size_t)length;
    }
    FILE *drawn = fopen(argv[3], "wb");
    if (!drawn || fclose(drawn) != 0)
        return fail("the file that says it is drawn could not be made");
    return 0;
}
