// tavrin: draws one emoji zero-width-joiner sequence with runs of backspaces
// between its copies, so that a person can see how wide the terminal makes it
// and how far a backspace moves back over it.  It measures and decides
// nothing; the labels are fixed text and the verdict is the watcher's.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace {

// U+1F468 MAN, U+200D ZERO WIDTH JOINER, U+1F33E EAR OF RICE, as UTF-8.
// Escapes keep the file ASCII, so no compiler's source charset can alter it.
constexpr std::string_view tavrin = "\xF0\x9F\x91\xA8"
                                    "\xE2\x80\x8D"
                                    "\xF0\x9F\x8C\xBE";

// Each text is one write; every "%s" receives tavrin.  The last row has no
// line end, so the cursor waits after its third copy for the closing write.
constexpr std::string_view drawn[] = {
    "(a) %s%s%s:OK\n",
    "(b) %s\b\b%s\b\b%s:NG\n",
    "(c) %s\b%s\b%s:NG\n",
    "(d) %s\b\b\b\b\b%s\b\b\b\b\b%s:OK\n",
    "------ When sleep 1 second after three tavrin are drawn ------\n",
    "(x) %s%s%s",
};

// Sent a second after the last row, so that its backspaces reach a terminal
// that has long finished drawing the glyphs.
constexpr std::string_view closing = "\b\b\b\b\b: NG ???\n";

constexpr auto pause_length = std::chrono::seconds(1);

std::string fill(std::string_view text) {
    std::string bytes;
    for (auto at = text.find("%s"); at != text.npos; at = text.find("%s")) {
        bytes.append(text.substr(0, at)).append(tavrin);
        text.remove_prefix(at + 2);
    }
    return bytes.append(text);
}

} // namespace

// The output layer hands each text to standard output whole, in one system
// call, with nothing buffered, added or translated on the way.  The result of
// every write is ignored on purpose: the probe has nobody to tell, and the
// rest of the pattern, the pause and the exit status stay the same.
#ifdef _WIN32
#include <windows.h>

namespace {

class output {
public:
    void write(std::string_view bytes) const {
        DWORD written;
        if (console) {
            // Wide output reaches the console intact whatever its code page;
            // UTF-16 never needs more units than UTF-8 has bytes.
            std::wstring units(bytes.size(), L'\0');
            const int count = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()),
                                                  units.data(), int(units.size()));
            (void)WriteConsoleW(handle, units.data(), DWORD(count), &written, nullptr);
        } else {
            (void)WriteFile(handle, bytes.data(), DWORD(bytes.size()), &written, nullptr);
        }
    }

private:
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Only a console handle has a console mode; files and pipes fail here.
    bool console = GetConsoleMode(handle, &mode) != 0;
};

} // namespace
#else
#include <csignal>
#include <unistd.h>

namespace {

class output {
public:
    // A reader that has gone makes a write fail, as on Windows, instead of
    // ending the run.
    output() { std::signal(SIGPIPE, SIG_IGN); }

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
    for (const std::string_view text : drawn)
        out.write(fill(text));
    pause_for(pause_length);
    out.write(closing);
}
