// The terminal layer on Linux, macOS and other Unix systems: the controlling
// terminal, /dev/tty.  tavrin writes to a socket pair of datagrams, one a
// write, and every write is passed on from here, so the measuring knows
// without asking the terminal when row (x) has gone, and can hold the
// closing write until it has what it needs, however slow the link.

#include "terminal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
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
constexpr int watched_signals[] = {SIGINT,  SIGTERM, SIGHUP,   SIGQUIT,
                                   SIGTSTP, SIGCONT, SIGWINCH, SIGCHLD};

// The signals that came since the last look.  An ending one is news at
// once, and ends the measurement.
struct signals {
    bool stopped = false, continued = false, resized = false, child = false;
};

signals signals_since() {
    unsigned char numbers[64];
    const ssize_t count = std::max<ssize_t>(::read(signalled[0], numbers, sizeof numbers), 0);
    signals came;
    for (ssize_t at = 0; at < count; ++at) {
        const int number = numbers[at];
        if (std::find(std::begin(ending_signals), std::end(ending_signals), number) !=
            std::end(ending_signals))
            throw interrupted{number};
        came.stopped |= number == SIGTSTP;
        came.continued |= number == SIGCONT;
        came.resized |= number == SIGWINCH;
        came.child |= number == SIGCHLD;
    }
    return came;
}

// Most of a write's bytes: tavrin's longest write is 63 bytes.
constexpr std::size_t datagram_room = 4096;

std::string system_error(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void nonblocking(int fd) {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

struct terminal::state {
    int tty = -1;
    int from_tavrin = -1; // our end of tavrin's socket pair
    pid_t tavrin = 0;
    termios settings{};
    bool saved = false;

    void set(const termios &wanted) const {
        while (tcsetattr(tty, TCSANOW, &wanted) != 0)
            if (errno != EINTR)
                throw failure{system_error("the terminal's settings could not be changed")};
    }

    // The reaped tavrin's end, as the measuring must hear of it.
    void judge(int status) {
        tavrin = 0;
        if (WIFSIGNALED(status))
            throw failure{"tavrin was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                          strsignal(WTERMSIG(status)) + ") before it had drawn its pattern"};
        if (WEXITSTATUS(status) == 127)
            throw failure{"tavrin could not be run"};
        if (WEXITSTATUS(status) != 0)
            throw failure{"tavrin ended with status " + std::to_string(WEXITSTATUS(status))};
    }
};

const bool terminal::relays = true;
const char *const terminal::own_method = "";

terminal::terminal() : my(new state) {}

terminal::~terminal() {
    stop_tavrin();
    if (my->tty >= 0)
        (void)close(my->tty);
    delete my;
}

void terminal::open() {
    // Non-blocking: select may call the tty readable and another reader of
    // it take the bytes first; a read must then come back empty, not wait.
    my->tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (my->tty < 0)
        throw failure{std::string("no terminal to measure (/dev/tty: ") + std::strerror(errno) +
                      "): run it in the terminal to be measured"};
    if (tcgetattr(my->tty, &my->settings) != 0)
        throw failure{system_error("/dev/tty is no terminal")};
    if (signalled[0] < 0) {
        if (pipe(signalled) != 0)
            throw failure{system_error("no pipe for signals")};
        for (const int end : signalled) {
            (void)fcntl(end, F_SETFD, FD_CLOEXEC);
            nonblocking(end);
        }
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    // Only an exit is news: a tavrin stopped with us by Ctrl-Z is not.
    action.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    for (const int number : watched_signals)
        (void)sigaction(number, &action, nullptr);
    my->saved = true;
}

void terminal::quiet() {
    termios quiet = my->settings;
    quiet.c_lflag &= ~tcflag_t(ICANON | ECHO);
    // A Ctrl-C or Ctrl-Z typed would throw away an answer on its way, and
    // leave it to be waited for in vain before the terminal is put back.
    quiet.c_lflag |= NOFLSH;
    // Ctrl-S would stop every write, and the wait for its answer, until Ctrl-Q.
    quiet.c_iflag &= ~tcflag_t(IXON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    my->set(quiet);
}

void terminal::restore() {
    if (!my->saved)
        return;
    // Whatever came too late for a question goes, so that it reaches no shell.
    (void)tcflush(my->tty, TCIFLUSH);
    while (tcsetattr(my->tty, TCSAFLUSH, &my->settings) != 0 && errno == EINTR)
        ;
}

std::optional<position> terminal::size() const {
    winsize window{};
    // A serial line may not say.
    if (ioctl(my->tty, TIOCGWINSZ, &window) != 0 || window.ws_row == 0 || window.ws_col == 0)
        return std::nullopt;
    return position{window.ws_row, window.ws_col};
}

void terminal::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(my->tty, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(std::size_t(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN) {
            // The terminal reads slowly; a terminal that reads nothing for
            // this long is gone.
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(my->tty, &writable);
            timeval wait{5, 0};
            if (select(my->tty + 1, nullptr, &writable, nullptr, &wait) == 0)
                throw failure{"the terminal took no output for 5 s"};
            continue;
        }
        throw failure{system_error("the terminal refused a write")};
    }
}

void terminal::bare_line_feeds(bool bare) {
    termios now;
    if (tcgetattr(my->tty, &now) != 0)
        throw failure{system_error("the terminal's settings could not be read")};
    now.c_oflag = (now.c_oflag & ~tcflag_t(ONLCR)) | (bare ? 0 : my->settings.c_oflag & ONLCR);
    my->set(now);
}

void terminal::start(const std::string &tavrin) {
    stop_tavrin();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        throw failure{system_error("could not start tavrin: no socket pair for its output")};
    (void)fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    nonblocking(pair[0]);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        (void)close(pair[0]);
        (void)close(pair[1]);
        throw failure{system_error("could not start tavrin")};
    }
    if (child == 0) {
#ifdef __linux__
        // Should tavrin-measure be killed outright, tavrin goes with it;
        // elsewhere its writes, with nobody to pass them on, go nowhere.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
#else
        (void)parent;
#endif
        for (const int number : watched_signals)
            (void)std::signal(number, SIG_DFL);
        (void)std::signal(SIGPIPE, SIG_DFL);
        // Its input and standard error stay the terminal, as when it runs
        // alone, opened anew to block as usual.
        const int own = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        if (own < 0 || dup2(own, 0) < 0 || dup2(pair[1], 1) < 0 || dup2(own, 2) < 0)
            _exit(127);
        if (own > 2)
            (void)close(own);
        if (pair[1] > 2)
            (void)close(pair[1]);
        execl(tavrin.c_str(), tavrin.c_str(), (char *)nullptr);
        _exit(127);
    }
    (void)close(pair[1]);
    my->from_tavrin = pair[0];
    my->tavrin = child;
}

void terminal::stop_tavrin() {
    if (my->from_tavrin >= 0) {
        (void)close(my->from_tavrin);
        my->from_tavrin = -1;
    }
    if (my->tavrin <= 0)
        return;
    (void)kill(my->tavrin, SIGKILL);
    while (waitpid(my->tavrin, nullptr, 0) < 0 && errno == EINTR)
        ;
    my->tavrin = 0;
}

happening terminal::wait(clock_type::time_point deadline, replies &heard, std::string &written) {
    for (;;) {
        // tavrin's writes come before its end: all of them are passed on first.
        if (my->from_tavrin >= 0) {
            char datagram[datagram_room];
            const ssize_t got = recv(my->from_tavrin, datagram, sizeof datagram, 0);
            if (got > 0) {
                written.assign(datagram, std::size_t(got));
                return happening::wrote;
            }
        }
        const signals came = signals_since();
        // Stopped by other means, the shell may have changed the settings
        // all the same.
        if (came.stopped || came.continued)
            throw suspended{came.stopped};
        if (came.resized)
            return happening::resized;
        if (came.child && my->tavrin > 0) {
            int status;
            if (waitpid(my->tavrin, &status, WNOHANG) == my->tavrin) {
                my->judge(status);
                return happening::ended;
            }
        }

        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return happening::timeout;
        // select, not poll: macOS does not poll terminals.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(my->tty, &readable);
        FD_SET(signalled[0], &readable);
        int highest = std::max(my->tty, signalled[0]);
        if (my->from_tavrin >= 0) {
            FD_SET(my->from_tavrin, &readable);
            highest = std::max(highest, my->from_tavrin);
        }
        timeval gap{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
        if (select(highest + 1, &readable, nullptr, nullptr, &gap) < 0) {
            if (errno == EINTR)
                continue;
            throw failure{system_error("could not wait for the terminal")};
        }
        if (!FD_ISSET(my->tty, &readable))
            continue;
        char bytes[256];
        const ssize_t got = ::read(my->tty, bytes, sizeof bytes);
        if (got > 0) {
            heard.add({bytes, std::size_t(got)});
            return happening::heard;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN))
            throw failure{"the terminal went away"};
    }
}

void terminal::pause_for_job_control() {
    // Put back from the background, as when a script that ran it stopped
    // first, it was stopped by SIGTTOU and has been continued already: to
    // stop again would be to wait for a continuing that never comes.
    if (signals_since().continued)
        return;
    // The default action, which a shell reads as a stopped job; once
    // continued, SIGCONT has taken it off, and the handler goes back.
    struct sigaction was, stop{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    (void)sigaction(SIGTSTP, &stop, &was);
    (void)raise(SIGTSTP);
    (void)sigaction(SIGTSTP, &was, nullptr);
    // Its own continuing, a Ctrl-Z pressed twice, a resize that the run
    // about to start over will see: only an ending is still news.
    (void)signals_since();
}

void terminal::end_by(int number) {
    (void)std::signal(number, SIG_DFL);
    (void)raise(number);
    _exit(128 + number);
}

bool terminal::takes_escapes() const {
    return true;
}
std::optional<position> terminal::own_cursor() const {
    return std::nullopt;
}
void terminal::clear() const {}
std::optional<std::pair<std::string, std::string>> terminal::own_name() const {
    return std::nullopt;
}

std::string system_name() {
    struct utsname names;
    if (uname(&names) != 0)
        return "-";
    return std::string(names.sysname) + " " + names.release;
}

bool output_is_terminal() {
    return isatty(STDOUT_FILENO);
}

std::vector<std::string> command_line(int argc, char **argv) {
    return {argv + std::min(argc, 1), argv + argc};
}

bool standard_descriptors_closed_output() {
    // A reader of the line that goes away is told of by the write's error.
    (void)std::signal(SIGPIPE, SIG_IGN);
    bool output_closed = false;
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        output_closed |= fd == STDOUT_FILENO;
        // The lowest free descriptor, which is this one.
        if (::open("/dev/null", O_RDWR) != fd)
            _exit(1);
    }
    return output_closed;
}

bool runnable(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

// The folder is the system's word where it has one; without /proc, as in an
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

std::optional<std::string> environment(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> print(std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::string(std::strerror(written < 0 ? errno : EIO));
        line.remove_prefix(std::size_t(written));
    }
    return std::nullopt;
}
