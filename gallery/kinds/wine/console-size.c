// Prints the size of the console window it runs in as COLUMNSxROWS: the
// window's part of the screen buffer, the size tavrin-measure.exe measures
// at.  It prints nothing, and fails, where there is no console.
#include <stdio.h>
#include <windows.h>

int main(void) {
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, OPEN_EXISTING, 0, NULL);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
        fprintf(stderr, "console-size: no console\n");
        return 1;
    }
    printf("%dx%d\n", info.srWindow.Right - info.srWindow.Left + 1,
           info.srWindow.Bottom - info.srWindow.Top + 1);
    return 0;
}
