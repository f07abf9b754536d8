// tavrin: draws one emoji zero-width-joiner sequence with runs of backspaces
// between its copies, so that a person can see how wide the terminal makes it
// and how far a backspace moves back over it.  It measures and decides
// nothing; the labels are fixed text and the verdict is the watcher's.

#include <chrono>
#include <string_view>
#include <thread>

// The sequence, the table of writes and the pause, as data: tavrin-measure
// checks tavrin's writes against the same header.
#include "pattern.h"

using pattern::closing;
using pattern::drawn;
using pattern::pause_length;
using pattern::room;

// The output layer hands each text to standard output whole, in one system
// call, with nothing buffered, added or translated on the way.  The result of
// every write is ignored on purpose: the probe has nobody to tell, and the
// rest of the pattern, the pause and the exit status stay the same.
#ifdef _WIN32
#include <windows.h>

namespace {

// Only a console handle has a console mode; files and pipes fail here.  So
// does a console opened for writing alone (cmd's "> CON"), since reading the
// mode takes read access; among character devices, an empty WriteConsoleW
// tells such a console from NUL and the like without writing anything.
bool is_console(HANDLE handle) {
    DWORD mode, written;
    return GetConsoleMode(handle, &mode) || (GetFileType(handle) == FILE_TYPE_CHAR &&
                                             WriteConsoleW(handle, L"", 0, &written, nullptr));
}

class output {
public:
    void write(std::string_view bytes) const {
        DWORD written;
        if (console) {
            // Wide output reaches the console intact whatever its code page;
            // UTF-16 never needs more units than UTF-8 has bytes.
            wchar_t units[room];
            const int count =
                MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), units, int(room));
            (void)WriteConsoleW(handle, units, DWORD(count), &written, nullptr);
        } else {
            (void)WriteFile(handle, bytes.data(), DWORD(bytes.size()), &written, nullptr);
        }
    }

private:
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    bool console = is_console(handle);
};

} // namespace
#else
#include <csignal>
#include <unistd.h>

namespace {

class output {
public:
    // A reader that has gone, or a file at its size limit, makes a write
    // fail, as on Windows, instead of ending the run.
    output() {
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
    }

    void write(std::string_view bytes) const {
        // The "!" quiets glibc's warn_unused_result, which a cast alone does not.
        (void)!::write(STDOUT_FILENO, bytes.data(), bytes.size());
    }
};

} // namespace
#endif

namespace {

// One sleep can end early (a signal cuts nanosleep short; Windows rounds Sleep
// to timer ticks), so sleep toward a deadline on the monotonic clock until it
// has really passed.
void pause_for(std::chrono::nanoseconds length) {
    const auto deadline = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_until(deadline);
}

} // namespace

int main() {
    const output out;
    for (const pattern::text &row : drawn)
        out.write(row.view());
    pause_for(pause_length);
    out.write(closing);
}
