// tavrin-measure: runs tavrin in the terminal it is started in and asks that
// terminal where its cursor stands, so that the answers come from the
// terminal itself, not from a picture.  After row (x)'s three copies the
// cursor tells how many cells the terminal gives the joined sequence; after
// the closing write it tells how far the five backspaces moved back over it.
// It runs tavrin twice, in the state the terminal starts in and then with
// grapheme clustering (mode 2027) asked for, puts the terminal back as it
// found it, and prints one tab-separated line of figures.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Where tavrin leaves the cursor, counted from the home cell: row (x) is
// its sixth line, and the closing line feed moves down one more, keeping
// the column once carriage returns are no longer added.
constexpr int pause_row = 5;
constexpr int end_row = pause_row + 1;
constexpr int tag_cells = 4;   // "(x) "
constexpr int copies = 3;      // of the sequence on row (x)
constexpr int label_cells = 8; // ": NG ???"
// The header line is the widest, 62 cells; a terminal that wraps as soon
// as a line is full needs one more to keep it on one line.
constexpr int columns_needed = 63;
constexpr int rows_needed = end_row + 1;

constexpr std::string_view ask_mode = "\033[?2027$p";
constexpr std::string_view ask_position = "\033[6n";
constexpr std::string_view clear_and_home = "\033[H\033[2J";
constexpr std::string_view set_mode = "\033[?2027h";
constexpr std::string_view reset_mode = "\033[?2027l";

// A GTK 4 terminal answers its first request up to 2 s after it starts.
constexpr auto answer_wait = std::chrono::seconds(5);
// Between two looks at the cursor while tavrin draws.
constexpr auto look_gap = std::chrono::milliseconds(10);

constexpr std::string_view usage = "usage: tavrin-measure [--tavrin PATH] [TERMINAL [VERSION]]\n";

constexpr std::string_view help =
    "usage: tavrin-measure [--tavrin PATH] [TERMINAL [VERSION]]\n"
    "\n"
    "Measures the terminal it runs in: runs tavrin there twice, asking the\n"
    "terminal where its cursor stands, and prints one line of tab-separated\n"
    "fields.  Leave the window at its size and type nothing for the three\n"
    "seconds it takes.  tavrin is the one beside tavrin-measure, else the one\n"
    "on PATH, or PATH given with --tavrin.  TERMINAL and VERSION name the\n"
    "terminal; by default TERM_PROGRAM and TERM_PROGRAM_VERSION do.\n"
    "\n"
    "The fields, in order (- where there is no figure):\n"
    "  terminal          the terminal's name\n"
    "  version           its version\n"
    "  mode_2027         its answer to DECRQM for mode 2027, grapheme clusters,\n"
    "                    before the first run: 0 not recognised, 1 set, 2 reset,\n"
    "                    3 permanently set, 4 permanently reset\n"
    "  pause_column      the cursor's column (from 0) after row (x)'s three\n"
    "                    copies, during the pause\n"
    "  end_column        its column after the closing write, whose line feed\n"
    "                    then adds no carriage return; - where the cursor was\n"
    "                    back at the margin anyway\n"
    "  mode_2027_set     the same three for the second run, made after\n"
    "  pause_column_set  CSI ? 2027 h asked the terminal to set mode 2027\n"
    "  end_column_set\n"
    "  cells             cells a copy of the sequence took: (pause_column - 4) / 3\n"
    "  backspaced        cells the five backspaces moved back:\n"
    "                    pause_column + 8 - end_column\n"
    "  cells_set         the same two for the second run\n"
    "  backspaced_set\n"
    "  method            how the cursor was read\n"
    "\n"
    "Mode 2027 is put back as it was; where the terminal did not say, it is\n"
    "reset, the state terminals start in.  A Windows console that answers no\n"
    "escape sequence is read through its own API, and gets no second run.\n";

struct position {
    int row, column;
};

// One run's figures, raw: a mode digit or '-', and 0-based columns.
struct run_figures {
    char mode = '-';
    std::optional<int> pause_column, end_column;
};

// A reason to stop that the user must read: a terminal that cannot be
// measured, or no tavrin to measure it with.
struct failure {
    std::string why;
    int status = 1;
};

// A signal, or the console's Ctrl+C, came while it measured.
struct interrupted {
    int signal;
};

// What the terminal sends back arrives among whatever else is typed: each
// report is picked out whole, and everything else is passed over.
class replies {
public:
    void add(std::string_view bytes) { heard += bytes; }

    // The next cursor position report, noting a mode 2027 report met on
    // the way; none while no whole one has come.
    std::optional<position> next_position(char &mode) {
        std::size_t at;
        while ((at = heard.find('\033')) != std::string::npos) {
            std::size_t end = at + 1;
            if (end < heard.size() && heard[end] != '[') {
                heard.erase(0, end);
                continue;
            }
            // Parameters, intermediates, then one final byte.
            while (++end < heard.size() && (heard[end] < 0x40 || heard[end] > 0x7e))
                ;
            if (end >= heard.size()) {
                heard.erase(0, at);
                return std::nullopt;
            }
            const std::string report = heard.substr(at + 2, end - at - 1);
            heard.erase(0, end + 1);
            int row, column;
            char digit, dollar, final;
            if (std::sscanf(report.c_str(), "%d;%d%c", &row, &column, &final) == 3 && final == 'R')
                return position{row, column};
            if (std::sscanf(report.c_str(), "?2027;%c%c%c", &digit, &dollar, &final) == 3 &&
                digit >= '0' && digit <= '9' && dollar == '$' && final == 'y')
                mode = digit;
        }
        heard.clear();
        return std::nullopt;
    }

private:
    std::string heard;
};

std::string figure(std::optional<int> value) {
    return value ? std::to_string(*value) : "-";
}

// Cells a copy: whole where the column makes it so, else to two places.
std::string cells(std::optional<int> pause_column) {
    if (!pause_column)
        return "-";
    const int taken = *pause_column - tag_cells;
    if (taken % copies == 0)
        return std::to_string(taken / copies);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(taken) / copies);
    return text;
}

std::string backspaced(const run_figures &run) {
    if (!run.pause_column || !run.end_column)
        return "-";
    return std::to_string(*run.pause_column + label_cells - *run.end_column);
}

} // namespace

// The terminal layer: the one place that knows how to reach the terminal,
// ask it, change how it takes line feeds, and start and watch tavrin.  On
// Windows that is the console; elsewhere the controlling terminal.
#ifdef _WIN32
#include <windows.h>
// CommandLineToArgvW, which needs windows.h first.
#include <shellapi.h>

namespace {

// Set by Ctrl+C or Ctrl+Break, or when the window is closed; every wait
// below also waits for it.
HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI on_control(DWORD) {
    SetEvent(stop_event);
    return TRUE;
}

std::wstring wide(std::string_view text) {
    std::wstring out(text.size(), L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(),
                                   int(out.size())));
    return out;
}

std::string narrow(std::wstring_view text) {
    std::string out(text.size() * 3, '\0');
    out.resize(WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(),
                                   int(out.size()), nullptr, nullptr));
    return out;
}

// The arguments as typed, in UTF-8: argv holds them in the ANSI code page,
// which cannot spell every terminal's name or every path.
std::vector<std::string> command_line(int, char **) {
    int count;
    wchar_t **typed = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int at = 1; typed && at < count; ++at)
        arguments.push_back(narrow(typed[at]));
    LocalFree(typed);
    return arguments;
}

class terminal {
public:
    // The console, whatever standard input and output were made: the
    // answers go there, and tavrin is given it as its output.
    void open() {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        out =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
        in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE ||
            !GetConsoleMode(out, &out_mode) || !GetConsoleMode(in, &in_mode))
            throw failure{"no console to measure: run it in a console window or a terminal"};
        SetConsoleCtrlHandler(on_control, TRUE);
        saved = true;
    }

    position size() const {
        const CONSOLE_SCREEN_BUFFER_INFO info = screen();
        return {info.srWindow.Bottom - info.srWindow.Top + 1,
                info.srWindow.Right - info.srWindow.Left + 1};
    }

    // Escapes are written and answered where the console takes them; the
    // answers come as keys, which must not be echoed or wait for Enter.
    void quiet() {
        answers =
            SetConsoleMode(out, out_mode | ENABLE_PROCESSED_OUTPUT |
                                    ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
            SetConsoleMode(in, (in_mode | ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_PROCESSED_INPUT) &
                                   ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
        GetConsoleMode(out, &quiet_out_mode);
    }

    void restore() {
        if (!saved)
            return;
        FlushConsoleInputBuffer(in);
        SetConsoleMode(out, out_mode);
        SetConsoleMode(in, in_mode);
    }

    void send(std::string_view text) const {
        DWORD written;
        if (!WriteConsoleA(out, text.data(), DWORD(text.size()), &written, nullptr))
            throw failure{"the console refused a write"};
    }

    // Where the console keeps the cursor, by its own account, counted
    // within its window.
    position cursor() const {
        const CONSOLE_SCREEN_BUFFER_INFO info = screen();
        return {info.dwCursorPosition.Y - info.srWindow.Top,
                info.dwCursorPosition.X - info.srWindow.Left};
    }

    // The console's own way to clear the window and home the cursor.
    void clear() const {
        const CONSOLE_SCREEN_BUFFER_INFO info = screen();
        const COORD home{info.srWindow.Left, info.srWindow.Top};
        const DWORD cells = DWORD(size().row) * DWORD(info.dwSize.X);
        DWORD done;
        FillConsoleOutputCharacterW(out, L' ', cells, home, &done);
        FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
        SetConsoleCursorPosition(out, home);
    }

    // Keys typed into the console by its replies, until the wait is over.
    std::optional<position> answer(replies &heard, char &mode) const {
        const auto deadline = std::chrono::steady_clock::now() + answer_wait;
        for (;;) {
            if (auto report = heard.next_position(mode))
                return report;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            const HANDLE waits[] = {stop_event, in};
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, DWORD(left.count()));
            if (woke == WAIT_OBJECT_0)
                throw interrupted{SIGINT};
            if (woke != WAIT_OBJECT_0 + 1)
                continue;
            INPUT_RECORD records[64];
            DWORD count;
            if (!ReadConsoleInputW(in, records, 64, &count))
                throw failure{"the console's input could not be read"};
            for (DWORD i = 0; i < count; ++i) {
                const KEY_EVENT_RECORD &key = records[i].Event.KeyEvent;
                if (records[i].EventType == KEY_EVENT && key.bKeyDown && key.uChar.UnicodeChar &&
                    key.uChar.UnicodeChar < 0x80)
                    heard.add(std::string(1, char(key.uChar.UnicodeChar)));
            }
        }
    }

    // Whether escapes reach the console as escapes, not as text.
    bool takes_escapes() const { return answers; }

    // A console can say where its cursor is without being asked in escapes.
    static constexpr bool has_own_account = true;

    // The console's closest match to a tty without ONLCR: a line feed that
    // moves down and keeps the column.  Not every console honours it.
    void bare_line_feeds(bool bare) const {
        SetConsoleMode(out, bare ? quiet_out_mode | DISABLE_NEWLINE_AUTO_RETURN : quiet_out_mode);
    }

    void start(const std::string &tavrin) {
        std::wstring command = L"\"" + wide(tavrin) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = startup.hStdError = out;
        PROCESS_INFORMATION started;
        if (!CreateProcessW(wide(tavrin).c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                            nullptr, nullptr, &startup, &started))
            throw failure{"could not start " + tavrin};
        CloseHandle(started.hThread);
        probe = started.hProcess;
    }

    // Whether tavrin has ended, waiting for it at most for the given time;
    // an end other than its own exit with status 0 is a failure.
    bool ended(std::chrono::milliseconds wait) {
        const HANDLE waits[] = {stop_event, probe};
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, DWORD(wait.count()));
        if (woke == WAIT_OBJECT_0)
            throw interrupted{SIGINT};
        if (woke != WAIT_OBJECT_0 + 1)
            return false;
        DWORD status;
        GetExitCodeProcess(probe, &status);
        CloseHandle(probe);
        probe = nullptr;
        if (status != 0)
            throw failure{"tavrin ended with status " + std::to_string(status) +
                          " before it had drawn its pattern"};
        return true;
    }

    void stop_tavrin() {
        if (!probe)
            return;
        TerminateProcess(probe, 1);
        WaitForSingleObject(probe, INFINITE);
        CloseHandle(probe);
        probe = nullptr;
    }

    // What a user of the console sees as the ending of an interrupted run.
    [[noreturn]] static void end_by(int) { ExitProcess(STATUS_CONTROL_C_EXIT); }

    static constexpr const char *method_answers = "cursor position report";
    static constexpr const char *method_own = "GetConsoleScreenBufferInfo";

private:
    CONSOLE_SCREEN_BUFFER_INFO screen() const {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!GetConsoleScreenBufferInfo(out, &info))
            throw failure{"the console would not say where its cursor is"};
        return info;
    }

    HANDLE out = INVALID_HANDLE_VALUE, in = INVALID_HANDLE_VALUE, probe = nullptr;
    DWORD out_mode = 0, in_mode = 0, quiet_out_mode = 0;
    bool saved = false, answers = false;
};

// The tavrin.exe in tavrin-measure's own folder, else the one on PATH.
std::optional<std::string> default_tavrin(const char *) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring beside(path, length);
    beside = beside.substr(0, beside.find_last_of(L"\\/") + 1) + L"tavrin.exe";
    if (length == 0 || length == MAX_PATH ||
        GetFileAttributesW(beside.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (!SearchPathW(nullptr, L"tavrin.exe", nullptr, MAX_PATH, path, nullptr))
            return std::nullopt;
        beside = path;
    }
    return narrow(beside);
}

bool runnable(const std::string &path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The line goes to a console as UTF-16, like tavrin's own output, so that
// a terminal's name reaches it intact; to a file or a pipe as UTF-8.
void print(const std::string &line) {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode, written;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring units = wide(line);
        WriteConsoleW(handle, units.data(), DWORD(units.size()), &written, nullptr);
    } else {
        WriteFile(handle, line.data(), DWORD(line.size()), &written, nullptr);
    }
}

std::optional<std::string> environment(const char *name) {
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(wide(name).c_str(), value, 1024);
    if (length == 0 || length >= 1024)
        return std::nullopt;
    return narrow({value, length});
}

} // namespace
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace {

// A signal's number goes down this pipe, so that whichever wait it falls in
// wakes, and none can miss it.
int signalled[2] = {-1, -1};

void on_signal(int number) {
    const int saved_errno = errno;
    const unsigned char byte = (unsigned char)number;
    (void)!::write(signalled[1], &byte, 1);
    errno = saved_errno;
}

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class terminal {
public:
    void open() {
        tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0)
            throw failure{std::string("no terminal to measure (/dev/tty: ") + std::strerror(errno) +
                          "): run it in the terminal to be measured"};
        if (tcgetattr(tty, &settings) != 0)
            throw failure{"/dev/tty is no terminal"};
        if (pipe(signalled) != 0)
            throw failure{"no pipe for signals"};
        for (const int end : signalled)
            fcntl(end, F_SETFD, FD_CLOEXEC);
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        for (const int number : ending_signals)
            sigaction(number, &action, nullptr);
        saved = true;
    }

    // 0 by 0 where the terminal does not say, as a serial line may not.
    position size() const {
        winsize window{};
        ioctl(tty, TIOCGWINSZ, &window);
        return {window.ws_row, window.ws_col};
    }

    // The terminal's answers arrive as typed input, which must not be
    // echoed or held for a whole line; signals from the keyboard still end
    // the run.
    void quiet() {
        termios quiet = settings;
        quiet.c_lflag &= ~(ICANON | ECHO);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        set(quiet);
    }

    // Whatever came too late for a question goes, so that it reaches no shell.
    void restore() {
        if (!saved)
            return;
        tcflush(tty, TCIFLUSH);
        tcsetattr(tty, TCSAFLUSH, &settings);
    }

    void send(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t written = ::write(tty, text.data(), text.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                throw failure{std::string("the terminal refused a write: ") + std::strerror(errno)};
            text.remove_prefix(std::size_t(written));
        }
    }

    std::optional<position> answer(replies &heard, char &mode) const {
        const auto deadline = std::chrono::steady_clock::now() + answer_wait;
        for (;;) {
            if (auto report = heard.next_position(mode))
                return report;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            // select, not poll: macOS does not poll terminals.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(tty, &readable);
            FD_SET(signalled[0], &readable);
            timeval wait{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
            if (select(std::max(tty, signalled[0]) + 1, &readable, nullptr, nullptr, &wait) < 0)
                continue;
            check_signals(readable);
            if (FD_ISSET(tty, &readable)) {
                char bytes[256];
                const ssize_t got = ::read(tty, bytes, sizeof bytes);
                if (got > 0)
                    heard.add({bytes, std::size_t(got)});
                else if (got == 0 || errno != EINTR)
                    throw failure{"the terminal went away"};
            }
        }
    }

    static constexpr bool takes_escapes() { return true; }
    static constexpr bool has_own_account = false;

    // ONLCR off: the closing line feed reaches the terminal as tavrin wrote
    // it, so the cursor moves down and keeps its column.
    void bare_line_feeds(bool bare) {
        termios now;
        tcgetattr(tty, &now);
        if (bare)
            now.c_oflag &= ~tcflag_t(ONLCR);
        else
            now.c_oflag = (now.c_oflag & ~tcflag_t(ONLCR)) | (settings.c_oflag & ONLCR);
        set(now);
    }

    void start(const std::string &tavrin) {
        probe = fork();
        if (probe < 0)
            throw failure{"could not start tavrin: no process to run it in"};
        if (probe == 0) {
            for (const int number : ending_signals)
                std::signal(number, SIG_DFL);
            for (int fd = 0; fd < 3; ++fd)
                dup2(tty, fd);
            execl(tavrin.c_str(), tavrin.c_str(), (char *)nullptr);
            _exit(127);
        }
    }

    // Whether tavrin has ended, waiting for it at most for the given time;
    // an end other than its own exit with status 0 is a failure.
    bool ended(std::chrono::milliseconds wait) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(signalled[0], &readable);
        timeval gap{0, suseconds_t(wait.count() * 1000)};
        if (select(signalled[0] + 1, &readable, nullptr, nullptr, &gap) > 0)
            check_signals(readable);
        int status;
        if (waitpid(probe, &status, WNOHANG) != probe)
            return false;
        probe = 0;
        // A key that interrupts both ends tavrin as well: the interruption
        // is the news, not tavrin's end.
        FD_SET(signalled[0], &readable);
        timeval now{0, 0};
        if (select(signalled[0] + 1, &readable, nullptr, nullptr, &now) > 0)
            check_signals(readable);
        if (WIFSIGNALED(status))
            throw failure{std::string("tavrin was ended by signal ") +
                          std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                          ") before it had drawn its pattern"};
        if (WEXITSTATUS(status) == 127)
            throw failure{"tavrin could not be run"};
        if (WEXITSTATUS(status) != 0)
            throw failure{"tavrin ended with status " + std::to_string(WEXITSTATUS(status))};
        return true;
    }

    void stop_tavrin() {
        if (probe <= 0)
            return;
        kill(probe, SIGKILL);
        waitpid(probe, nullptr, 0);
        probe = 0;
    }

    // Ends as the signal would have ended it, now that all is put back, so
    // that whoever started it learns the truth.
    [[noreturn]] static void end_by(int number) {
        std::signal(number, SIG_DFL);
        raise(number);
        _exit(128 + number);
    }

    static constexpr const char *method_answers = "cursor position report";

    // Unused here: a terminal on a tty has no other account of its cursor.
    position cursor() const { return {0, 0}; }
    void clear() const {}

private:
    void set(const termios &wanted) {
        while (tcsetattr(tty, TCSANOW, &wanted) != 0 && errno == EINTR)
            ;
    }

    static void check_signals(const fd_set &readable) {
        unsigned char number;
        if (FD_ISSET(signalled[0], &readable) && ::read(signalled[0], &number, 1) == 1)
            throw interrupted{number};
    }

    int tty = -1;
    pid_t probe = 0;
    termios settings{};
    bool saved = false;
};

bool runnable(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

// The tavrin in tavrin-measure's own folder, else the first on PATH.  The
// folder is the system's word where it has one; without /proc, as in an
// initramfs, it is the folder the command was run by.
std::optional<std::string> default_tavrin(const char *run_as) {
    std::string self = run_as && std::strchr(run_as, '/') ? run_as : "";
#ifdef __APPLE__
    char path[4096];
    uint32_t room = sizeof path;
    if (_NSGetExecutablePath(path, &room) == 0)
        self = path;
#else
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length > 0 && std::size_t(length) < sizeof path)
        self.assign(path, std::size_t(length));
#endif
    if (!self.empty()) {
        const std::string beside = self.substr(0, self.rfind('/') + 1) + "tavrin";
        if (runnable(beside))
            return beside;
    }
    const char *search = std::getenv("PATH");
    std::string_view folders = search ? search : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
        const std::string candidate = (folder.empty() ? "." : folder) + "/tavrin";
        if (runnable(candidate))
            return candidate;
    }
    return std::nullopt;
}

void print(const std::string &line) {
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

std::vector<std::string> command_line(int argc, char **argv) {
    return {argv + 1, argv + argc};
}

std::optional<std::string> environment(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

} // namespace
#endif

namespace {

class measurement {
public:
    explicit measurement(terminal &term) : term(term), by_escapes(term.takes_escapes()) {}

    // One run: the mode, a clean screen, tavrin, the cursor once row (x)
    // is drawn, line feeds left bare, and the cursor once tavrin has ended.
    run_figures run(const std::string &tavrin) {
        run_figures figures;
        if (by_escapes) {
            term.send(std::string(ask_mode) + std::string(ask_position));
            // The terminal answers in order: once the position is in, any
            // answer about the mode has come before it.
            if (!term.answer(heard, figures.mode)) {
                if (!terminal::has_own_account || !first)
                    throw failure{"the terminal answered no cursor position request within " +
                                  std::to_string(answer_wait.count()) + " s"};
                by_escapes = false; // a console with an account of its own
            }
        }
        first = false;
        home = clear_screen();

        term.start(tavrin);
        // A look that comes before row (x) finds the cursor on an earlier
        // row, or at the start of row (x) itself between the header's line
        // feed and the row; a look is taken as row (x)'s only when the
        // cursor stands on that row past its tag.
        for (;;) {
            const position at = cursor_now();
            if (at.row == pause_row && at.column > 0) {
                figures.pause_column = at.column;
                break;
            }
            if (term.ended(look_gap))
                throw failure{"the cursor was never seen on row (x) while tavrin drew; "
                              "was the window resized, or something typed?"};
        }
        term.bare_line_feeds(true);
        while (!term.ended(look_gap))
            ;
        const position at = cursor_now();
        term.bare_line_feeds(false);
        // A cursor back at the margin, or on another row, was moved there
        // by the terminal's own idea of a line feed, not by the backspaces.
        if (at.row == end_row && at.column > 0)
            figures.end_column = at.column;
        return figures;
    }

    bool asks_by_escapes() const { return by_escapes; }

    const char *method() const {
#ifdef _WIN32
        if (!by_escapes)
            return terminal::method_own;
#endif
        return home.column == 0 ? "cursor position report, counted from 0"
                                : terminal::method_answers;
    }

private:
    // The cursor, counted in cells from the home cell.
    position cursor_now() {
        if (!by_escapes)
            return term.cursor();
        term.send(ask_position);
        char ignored = '-';
        const auto at = term.answer(heard, ignored);
        if (!at)
            throw failure{"the terminal stopped answering cursor position requests"};
        return {at->row - home.row, at->column - home.column};
    }

    // Whatever a request left on the screen goes, and the home cell says
    // where the terminal counts from: 1 as the standard has it, or 0.
    position clear_screen() {
        if (!by_escapes) {
            term.clear();
            return {0, 0};
        }
        term.send(std::string(clear_and_home) + std::string(ask_position));
        char ignored = '-';
        const auto at = term.answer(heard, ignored);
        if (!at)
            throw failure{"the terminal stopped answering cursor position requests"};
        if (at->row != at->column || at->row > 1)
            throw failure{"the terminal did not take its cursor home"};
        return *at;
    }

    terminal &term;
    replies heard;
    position home{1, 1};
    bool by_escapes, first = true;
};

// Only the first run's answer tells how the terminal was found.  Where it
// gave none, it is left reset, the state terminals start in.
bool needs_reset(char found) {
    return found == '2' || found == '-';
}

std::string fields(const std::vector<std::string> &values) {
    std::string line;
    for (const std::string &value : values)
        line += (line.empty() ? "" : "\t") + value;
    return line + "\n";
}

int measure(const char *run_as, const std::vector<std::string> &arguments) {
    std::optional<std::string> tavrin;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        if (arguments[at] == "--help" || arguments[at] == "-h") {
            print(std::string(help));
            return 0;
        }
        if (arguments[at] == "--tavrin" && at + 1 < arguments.size())
            tavrin = arguments[++at];
        else if (arguments[at].rfind("-", 0) == 0 || names.size() == 2)
            throw failure{std::string(usage.substr(0, usage.size() - 1)), 2};
        else
            names.push_back(arguments[at]);
    }
    if (!tavrin && !(tavrin = default_tavrin(run_as)))
        throw failure{"no tavrin beside tavrin-measure or on PATH: give one with --tavrin PATH"};
    if (!runnable(*tavrin))
        throw failure{"no tavrin to run at " + *tavrin};
    const std::string terminal_name =
        names.size() > 0 ? names[0] : environment("TERM_PROGRAM").value_or("-");
    const std::string version =
        names.size() > 1 ? names[1] : environment("TERM_PROGRAM_VERSION").value_or("-");

    terminal term;
    struct put_back {
        terminal &term;
        bool mode_set = false;
        ~put_back() {
            try {
                if (mode_set)
                    term.send(reset_mode);
            } catch (const failure &) {
            }
            term.stop_tavrin();
            term.restore();
        }
    } finally{term};

    term.open();
    const position size = term.size();
    if ((size.column && size.column < columns_needed) || (size.row && size.row < rows_needed))
        throw failure{"the terminal is " + std::to_string(size.column) + " by " +
                      std::to_string(size.row) + " cells; the pattern needs at least " +
                      std::to_string(columns_needed) + " by " + std::to_string(rows_needed)};
    term.quiet();
    measurement measured(term);
    const run_figures found = measured.run(*tavrin);
    // A console that answers no escape may print one it does not know, and
    // nothing would tell what it made of the request: it gets no second run.
    run_figures set;
    if (measured.asks_by_escapes()) {
        finally.mode_set = needs_reset(found.mode);
        term.send(set_mode);
        set = measured.run(*tavrin);
        if (finally.mode_set)
            term.send(reset_mode);
        finally.mode_set = false;
    }

    const std::string line =
        fields({terminal_name, version, std::string(1, found.mode), figure(found.pause_column),
                figure(found.end_column), std::string(1, set.mode), figure(set.pause_column),
                figure(set.end_column), cells(found.pause_column), backspaced(found),
                cells(set.pause_column), backspaced(set), measured.method()});
    term.restore();
    print(line);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return measure(argc > 0 ? argv[0] : nullptr, command_line(argc, argv));
    } catch (const failure &fault) {
        std::fprintf(stderr, "tavrin-measure: %s\n", fault.why.c_str());
        return fault.status;
    } catch (const interrupted &signal) {
        std::fprintf(stderr, "tavrin-measure: interrupted; the terminal is as it was\n");
        terminal::end_by(signal.signal);
    }
}
