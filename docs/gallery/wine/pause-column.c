/* Runs tavrin.exe on this console and asks the console itself where its
 * cursor stood during the pause, then hides the cursor for the picture.
 *
 *     pause-column TAVRIN.EXE
 *
 * Sizes the console to $GALLERY_COLUMNS x $GALLERY_ROWS cells first.  Writes
 * "column" (the cursor's 0-based column in the window, half-way through the
 * pause) and then, once tavrin.exe has ended, "done", both in the current
 * directory; then sleeps until it is killed, so that the console keeps its
 * window.  A failure is written to "why" instead, since nobody reads the
 * console. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static int fail(const char *what)
{
    const DWORD error = GetLastError();
    FILE *why = fopen("why", "wb");
    if (why) {
        fprintf(why, "pause-column: %s failed (error %lu)\n", what, error);
        fclose(why);
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return fail("reading the command line (usage: pause-column TAVRIN.EXE)");
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    const char *columns = getenv("GALLERY_COLUMNS"), *rows = getenv("GALLERY_ROWS");
    if (!columns || !rows)
        return fail("reading GALLERY_COLUMNS and GALLERY_ROWS");
    /* Wine's console does not take its height from HKCU\Console, so the
     * size is set here.  The window must fit in the buffer: it shrinks first. */
    SMALL_RECT window = {0, 0, atoi(columns) - 1, atoi(rows) - 1};
    COORD buffer = {atoi(columns), atoi(rows)};
    if (!SetConsoleWindowInfo(console, TRUE, &window))
        return fail("SetConsoleWindowInfo");
    if (!SetConsoleScreenBufferSize(console, buffer))
        return fail("SetConsoleScreenBufferSize");

    STARTUPINFOA startup = {.cb = sizeof startup};
    PROCESS_INFORMATION probe;
    if (!CreateProcessA(argv[1], NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &probe))
        return fail("starting tavrin.exe");

    /* tavrin writes its rows at once and then pauses for a second. */
    Sleep(500);
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(console, &screen))
        return fail("GetConsoleScreenBufferInfo");
    FILE *column = fopen("column", "wb");
    if (!column)
        return fail("opening column");
    fprintf(column, "%d\n", screen.dwCursorPosition.X - screen.srWindow.Left);
    fclose(column);

    WaitForSingleObject(probe.hProcess, INFINITE);
    CONSOLE_CURSOR_INFO cursor;
    if (!GetConsoleCursorInfo(console, &cursor))
        return fail("GetConsoleCursorInfo");
    cursor.bVisible = FALSE;
    if (!SetConsoleCursorInfo(console, &cursor))
        return fail("SetConsoleCursorInfo");
    FILE *done = fopen("done", "w");
    if (!done)
        return fail("opening done");
    fclose(done);
    Sleep(INFINITE);
    return 0;
}
