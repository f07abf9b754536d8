// The terminal layer on Windows: the console, whatever standard input and
// output were made.  tavrin writes to the console itself, as it does when
// run alone, since it writes to a console otherwise than to a pipe; the
// console's own account of its cursor is local, so the pause is found by
// watching it.

#include "terminal.h"
#include "vocabulary.h"

#include <windows.h>
// CommandLineToArgvW, which needs windows.h first.
#include <shellapi.h>

#include <csignal>

namespace {

// Set by Ctrl+C or Ctrl+Break, or when the window is closed; every wait
// also waits for it.
HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI on_control(DWORD) {
    (void)SetEvent(stop_event);
    return TRUE;
}

std::wstring wide(std::string_view text) {
    std::wstring out(text.size(), L'\0');
    out.resize(
        std::size_t(std::max(0, MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()),
                                                    out.data(), int(out.size())))));
    return out;
}

std::string narrow(std::wstring_view text) {
    std::string out(text.size() * 3, '\0');
    out.resize(std::size_t(
        std::max(0, WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(),
                                        int(out.size()), nullptr, nullptr))));
    return out;
}

std::string last_error() {
    return "error " + std::to_string(GetLastError());
}

} // namespace

struct terminal::state {
    HANDLE out = INVALID_HANDLE_VALUE, in = INVALID_HANDLE_VALUE, tavrin = nullptr;
    DWORD out_mode = 0, in_mode = 0, quiet_out_mode = 0;
    bool saved = false, answers = false;

    CONSOLE_SCREEN_BUFFER_INFO screen() const {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!GetConsoleScreenBufferInfo(out, &info))
            throw failure{"the console would not say where its cursor is (" + last_error() + ")"};
        return info;
    }
};

const bool terminal::relays = false;
const std::string_view terminal::own_method = vocabulary::method::getconsolescreenbufferinfo;

terminal::terminal() : my(new state) {}

terminal::~terminal() {
    stop_tavrin();
    for (const HANDLE handle : {my->out, my->in})
        if (handle != INVALID_HANDLE_VALUE)
            (void)CloseHandle(handle);
    delete my;
}

// The console, whatever standard input and output were made: the answers
// go there, and tavrin is given it as its output.
void terminal::open() {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    my->out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    my->in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    if (my->out == INVALID_HANDLE_VALUE || my->in == INVALID_HANDLE_VALUE ||
        !GetConsoleMode(my->out, &my->out_mode) || !GetConsoleMode(my->in, &my->in_mode))
        throw failure{"no console to measure: run it in a console window or a terminal"};
    if (!stop_event || !SetConsoleCtrlHandler(on_control, TRUE))
        throw failure{"could not watch for Ctrl+C (" + last_error() + ")"};
    my->saved = true;
}

// Escapes are written and answered where the console takes them; the
// answers come as keys, which must not be echoed or wait for Enter.
void terminal::quiet() {
    my->answers = SetConsoleMode(my->out, my->out_mode | ENABLE_PROCESSED_OUTPUT |
                                              ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
                  SetConsoleMode(my->in, (my->in_mode | ENABLE_VIRTUAL_TERMINAL_INPUT |
                                          ENABLE_PROCESSED_INPUT) &
                                             ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    // Without escapes the console is read through its own account, but its
    // input must still be unechoed.
    if (!my->answers &&
        !SetConsoleMode(my->in, my->in_mode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)))
        throw failure{"the console's input mode could not be set (" + last_error() + ")"};
    if (!GetConsoleMode(my->out, &my->quiet_out_mode))
        throw failure{"the console's output mode could not be read (" + last_error() + ")"};
}

void terminal::restore() {
    if (!my->saved)
        return;
    (void)FlushConsoleInputBuffer(my->in);
    // Each mode tried, whatever became of the other.
    const bool output_put = SetConsoleMode(my->out, my->out_mode);
    if (!SetConsoleMode(my->in, my->in_mode) || !output_put)
        throw failure{last_error()};
}

std::optional<position> terminal::size() const {
    const CONSOLE_SCREEN_BUFFER_INFO info = my->screen();
    return position{info.srWindow.Bottom - info.srWindow.Top + 1,
                    info.srWindow.Right - info.srWindow.Left + 1};
}

void terminal::send(std::string_view bytes) {
    DWORD written;
    if (!WriteConsoleA(my->out, bytes.data(), DWORD(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        throw failure{"the console refused a write (" + last_error() + ")"};
}

void terminal::send_text(std::string_view text) {
    const std::wstring units = wide(text);
    DWORD written;
    if (!WriteConsoleW(my->out, units.data(), DWORD(units.size()), &written, nullptr) ||
        written != units.size())
        throw failure{"the console refused a write (" + last_error() + ")"};
}

// The console's closest match to a tty without ONLCR: a line feed that moves
// down and keeps the column.  Not every console honours it.
void terminal::bare_line_feeds(bool bare) {
    (void)SetConsoleMode(my->out, bare ? my->quiet_out_mode | DISABLE_NEWLINE_AUTO_RETURN
                                       : my->quiet_out_mode);
}

void terminal::start(const std::string &tavrin) {
    std::wstring command = L"\"" + wide(tavrin) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = my->in;
    startup.hStdOutput = startup.hStdError = my->out;
    PROCESS_INFORMATION started;
    if (!CreateProcessW(wide(tavrin).c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &started))
        throw failure{"could not start " + tavrin + " (" + last_error() + ")"};
    (void)CloseHandle(started.hThread);
    my->tavrin = started.hProcess;
}

void terminal::stop_tavrin() {
    if (!my->tavrin)
        return;
    (void)TerminateProcess(my->tavrin, 1);
    (void)WaitForSingleObject(my->tavrin, INFINITE);
    (void)CloseHandle(my->tavrin);
    my->tavrin = nullptr;
}

happening terminal::wait(clock_type::time_point deadline, replies &heard, std::string &) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        HANDLE waits[] = {stop_event, my->in, my->tavrin};
        const DWORD count = my->tavrin ? 3 : 2;
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE,
                                                  DWORD(std::max<long long>(left.count(), 0)));
        if (woke == WAIT_OBJECT_0)
            throw interrupted{SIGINT};
        if (woke == WAIT_TIMEOUT)
            return happening::timeout;
        if (woke == WAIT_OBJECT_0 + 2) {
            DWORD status;
            const bool read = GetExitCodeProcess(my->tavrin, &status);
            (void)CloseHandle(my->tavrin);
            my->tavrin = nullptr;
            if (!read)
                throw failure{"tavrin's exit status could not be read (" + last_error() + ")"};
            if (status != 0)
                throw failure{"tavrin ended with status " + std::to_string(status) +
                              " before it had drawn its pattern"};
            return happening::ended;
        }
        if (woke != WAIT_OBJECT_0 + 1)
            throw failure{"could not wait for the console (" + last_error() + ")"};
        INPUT_RECORD records[64];
        DWORD got;
        if (!ReadConsoleInputW(my->in, records, 64, &got))
            throw failure{"the console's input could not be read (" + last_error() + ")"};
        std::string bytes;
        for (DWORD i = 0; i < got; ++i) {
            const KEY_EVENT_RECORD &key = records[i].Event.KeyEvent;
            if (records[i].EventType == KEY_EVENT && key.bKeyDown && key.uChar.UnicodeChar &&
                key.uChar.UnicodeChar < 0x80)
                bytes += char(key.uChar.UnicodeChar);
        }
        if (!bytes.empty()) {
            heard.add(bytes);
            return happening::heard;
        }
    }
}

// Windows has no job control of the kind.
void terminal::pause_for_job_control() {}

// What a user of the console sees as the ending of an interrupted run.
void terminal::end_by(int) {
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool terminal::takes_escapes() const {
    return my->answers;
}

std::optional<position> terminal::own_cursor() const {
    const CONSOLE_SCREEN_BUFFER_INFO info = my->screen();
    return position{info.dwCursorPosition.Y - info.srWindow.Top,
                    info.dwCursorPosition.X - info.srWindow.Left};
}

// The console's own way to clear the window and home the cursor.
void terminal::clear() const {
    const CONSOLE_SCREEN_BUFFER_INFO info = my->screen();
    const COORD home{info.srWindow.Left, info.srWindow.Top};
    const DWORD cells = DWORD(info.srWindow.Bottom - info.srWindow.Top + 1) * DWORD(info.dwSize.X);
    DWORD done;
    if (!FillConsoleOutputCharacterW(my->out, L' ', cells, home, &done) ||
        !FillConsoleOutputAttribute(my->out, info.wAttributes, cells, home, &done) ||
        !SetConsoleCursorPosition(my->out, home))
        throw failure{"the console would not clear its window (" + last_error() + ")"};
}

namespace {

// ntdll's own functions, found by name: Wine's exist only under Wine.
template <typename function> function from_ntdll(const char *name) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<function>(reinterpret_cast<void *>(GetProcAddress(ntdll, name)))
                 : nullptr;
}

const char *wine_version() {
    const auto version = from_ntdll<const char *(*)()>("wine_get_version");
    return version ? version() : nullptr;
}

// major.minor.build: GetVersionEx answers as the manifest lets it;
// RtlGetVersion tells true.
std::optional<std::string> windows_version() {
    const auto get = from_ntdll<LONG(WINAPI *)(OSVERSIONINFOW *)>("RtlGetVersion");
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!get || get(&version) != 0)
        return std::nullopt;
    return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
           "." + std::to_string(version.dwBuildNumber);
}

} // namespace

// Under Wine, whatever the method, the figures are those of Wine's console,
// which draws its own buffer into any terminal around it; on Windows, a
// console read through its own account is the Windows console.
std::optional<std::pair<std::string, std::string>> terminal::own_name() const {
    if (const char *wine = wine_version())
        return std::pair<std::string, std::string>{"Wine console", wine};
    if (my->answers)
        return std::nullopt;
    return std::pair<std::string, std::string>{"Windows console", windows_version().value_or("-")};
}

// Under Wine, Wine's version and the system it runs on.
std::string system_name() {
    if (const char *wine = wine_version()) {
        std::string name = std::string("Wine ") + wine;
        const auto host =
            from_ntdll<void (*)(const char **, const char **)>("wine_get_host_version");
        const char *system = nullptr, *release = nullptr;
        if (host)
            host(&system, &release);
        if (system && release)
            name += std::string(" on ") + system + " " + release;
        return name;
    }
    return "Windows " + windows_version().value_or("-");
}

bool output_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

// The arguments as typed, in UTF-8: argv holds them in the ANSI code page,
// which cannot spell every terminal's name or every path.
std::vector<std::string> command_line(int, char **) {
    int count;
    wchar_t **typed = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int at = 1; typed && at < count; ++at)
        arguments.push_back(narrow(typed[at]));
    (void)LocalFree(typed);
    return arguments;
}

// A Windows program's handles are its own to check when it uses them.
bool standard_descriptors_closed_output() {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

// The tavrin.exe in tavrin-measure's own folder, else the one on PATH.
std::optional<std::string> default_tavrin(const char *) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring beside(path, length);
    beside = beside.substr(0, beside.find_last_of(L"\\/") + 1) + L"tavrin.exe";
    if (length == 0 || length == MAX_PATH ||
        GetFileAttributesW(beside.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD found = SearchPathW(nullptr, L"tavrin.exe", nullptr, MAX_PATH, path, nullptr);
        if (found == 0 || found >= MAX_PATH)
            return std::nullopt;
        beside = path;
    }
    return narrow(beside);
}

bool runnable(const std::string &path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> environment(const char *name) {
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(wide(name).c_str(), value, 1024);
    if (length == 0 || length >= 1024)
        return std::nullopt;
    return narrow({value, length});
}

// The line goes to a console as UTF-16, like tavrin's own output, so that a
// terminal's name reaches it intact; to a file or a pipe as UTF-8.
std::optional<std::string> print(std::string_view line) {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode, written;
    bool wrote;
    std::size_t expected = line.size();
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring units = wide(line);
        expected = units.size();
        wrote = WriteConsoleW(handle, units.data(), DWORD(units.size()), &written, nullptr);
    } else {
        wrote = WriteFile(handle, line.data(), DWORD(line.size()), &written, nullptr);
    }
    if (!wrote)
        return last_error();
    if (written != expected)
        return std::string("written in part");
    return std::nullopt;
}
