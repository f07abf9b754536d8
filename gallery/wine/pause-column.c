/* Runs tavrin.exe on this console and asks the console itself where its
 * cursor stood during the pause, then hides the cursor for the picture.
 *
 *     pause-column TAVRIN.EXE
 *
 * Sizes the console to $GALLERY_COLUMNS x $GALLERY_ROWS cells first, and asks
 * it for mode 2027 as a terminal is asked.  Writes "mode_2027" (the digit of
 * its reply, or "-"), "column" (the cursor's 0-based column in the window,
 * half-way through the pause) and then, once tavrin.exe has ended, "done",
 * all in the current directory; then sleeps until it is killed, so that the console keeps its
 * window.  A failure is written to "why" instead, since nobody reads the
 * console. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* The request and a cursor position request, written with virtual terminal
 * processing on: a console that answers puts its replies in its input, as
 * keys, in order, so once the position report is in, any mode reply has
 * come.  Returns the reply's digit, or '-' where none came within a second. */
static int ask_mode_2027(HANDLE console, HANDLE input, char *mode)
{
    DWORD output_mode, written;
    if (!GetConsoleMode(console, &output_mode))
        return fail("GetConsoleMode");
    if (!SetConsoleMode(console, output_mode | ENABLE_PROCESSED_OUTPUT |
                                     ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return fail("SetConsoleMode with virtual terminal processing");
    static const char request[] = "\033[?2027$p\033[6n";
    if (!WriteConsoleA(console, request, sizeof request - 1, &written, NULL))
        return fail("WriteConsoleA");
    char answer[256];
    size_t length = 0;
    const ULONGLONG deadline = GetTickCount64() + 1000;
    for (ULONGLONG now; !memchr(answer, 'R', length) && (now = GetTickCount64()) < deadline;) {
        if (WaitForSingleObject(input, (DWORD)(deadline - now)) != WAIT_OBJECT_0)
            continue;
        INPUT_RECORD records[64];
        DWORD count;
        if (!ReadConsoleInputW(input, records, 64, &count))
            return fail("ReadConsoleInputW");
        for (DWORD i = 0; i < count && length < sizeof answer - 1; i++)
            if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown &&
                records[i].Event.KeyEvent.uChar.UnicodeChar)
                answer[length++] = (char)records[i].Event.KeyEvent.uChar.UnicodeChar;
    }
    answer[length] = 0;
    const char *reply = strstr(answer, "\033[?2027;");
    *mode = reply && reply[8] >= '0' && reply[8] <= '9' && reply[9] == '$' ? reply[8] : '-';
    if (!SetConsoleMode(console, output_mode))
        return fail("SetConsoleMode");
    return 0;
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

    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char mode = '-';
    if (ask_mode_2027(console, input, &mode))
        return 1;
    FILE *mode_2027 = fopen("mode_2027", "wb");
    if (!mode_2027)
        return fail("opening mode_2027");
    fprintf(mode_2027, "%c\n", mode);
    fclose(mode_2027);
    /* Whatever the request left on the screen goes, and no reply stays
     * in the input for tavrin. */
    DWORD cleared;
    const COORD home = {0, 0};
    if (!FillConsoleOutputCharacterA(console, ' ', buffer.X * buffer.Y, home, &cleared) ||
        !SetConsoleCursorPosition(console, home) || !FlushConsoleInputBuffer(input))
        return fail("clearing the console");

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
