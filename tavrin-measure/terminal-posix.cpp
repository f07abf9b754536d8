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
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <sys/select.h>
#else
#include <poll.h>
#endif
#ifdef __linux__
#include <sstream>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <thread>
#endif

#include "line.h"

namespace {

// A signal is marked here, and a byte goes down the pipe, so that whichever
// wait it falls in wakes, and none can miss it, however many come.
int signalled[2] = {-1, -1};
volatile std::sig_atomic_t caught[NSIG];

void on_signal(int number) {
    const int saved_errno = errno;
    caught[number] = 1;
    const unsigned char byte = 0;
    (void)!::write(signalled[1], &byte, 1);
    errno = saved_errno;
}

// Every signal whose default is to end the program, so that the terminal is
// put back first; those that fault on the spot (SIGSEGV, SIGBUS and the
// like) cannot be returned from, and are left as they are.
const std::vector<int> &ending_signals() {
    static const std::vector<int> numbers = [] {
        std::vector<int> all{SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,  SIGUSR2,
                             SIGALRM, SIGXCPU, SIGPROF, SIGIO,   SIGVTALRM};
#ifdef __linux__
        all.insert(all.end(), {SIGPWR, SIGSTKFLT});
        for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
            all.push_back(number);
#endif
        return all;
    }();
    return numbers;
}
constexpr int job_signals[] = {SIGTSTP, SIGCONT, SIGWINCH, SIGCHLD};
// Those found ignored, as nohup and a shell's background jobs leave them,
// stay ignored: ending on one was not wanted.
std::vector<int> watched;

// The signals that came since the last look.  An ending one is news at
// once, and ends the measurement.
struct signals {
    bool stopped = false, continued = false, resized = false;
};

// Whether an ending signal has come and not yet been acted on: a wait that
// a signal broke off must end on it, not start over and lose it.
bool ending_due() {
    for (const int number : watched)
        if (caught[number] &&
            std::find(job_signals, std::end(job_signals), number) == std::end(job_signals))
            return true;
    return false;
}

signals signals_since() {
    unsigned char bytes[64];
    while (::read(signalled[0], bytes, sizeof bytes) > 0)
        ;
    signals came;
    for (const int number : watched) {
        if (!caught[number])
            continue;
        caught[number] = 0;
        if (std::find(job_signals, std::end(job_signals), number) == std::end(job_signals))
            throw interrupted{number};
        came.stopped |= number == SIGTSTP;
        came.continued |= number == SIGCONT;
        came.resized |= number == SIGWINCH;
    }
    return came;
}

// Waits until fd can be read (or written), another descriptor or the
// signal pipe can be read, or the time is up; says whether any is ready.
// poll takes a descriptor of any number; but macOS polls no terminal, and
// its select takes none past FD_SETSIZE.
bool wait_for(int fd, bool writing, int other, std::chrono::microseconds within) {
#ifdef __APPLE__
    const int highest = std::max({fd, other, signalled[0]});
    if (highest >= FD_SETSIZE)
        throw failure{"too many files are open to wait for the terminal"};
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(fd, writing ? &writable : &readable);
    FD_SET(signalled[0], &readable);
    if (other >= 0)
        FD_SET(other, &readable);
    timeval gap{time_t(within.count() / 1000000), suseconds_t(within.count() % 1000000)};
    const int count = select(highest + 1, &readable, &writable, nullptr, &gap);
#else
    pollfd fds[] = {
        {fd, short(writing ? POLLOUT : POLLIN), 0}, {signalled[0], POLLIN, 0}, {other, POLLIN, 0}};
    // Rounded up, so that a wait never ends before its deadline.
    const long long milliseconds = std::min<long long>((within.count() + 999) / 1000, 60000);
    const int count = poll(fds, other >= 0 ? 3 : 2, int(milliseconds));
#endif
    if (count < 0 && errno != EINTR)
        throw failure{std::string("could not wait for the terminal: ") + std::strerror(errno)};
    return count != 0;
}

// The terminal reads slowly; a terminal that reads nothing for this long
// is gone.
constexpr auto output_wait = std::chrono::seconds(5);

// Most of a write's bytes: tavrin's longest write is 63 bytes.
constexpr std::size_t datagram_room = 4096;

std::string system_error(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void nonblocking(int fd) {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

#ifdef __linux__
// A file of /proc, whole, or empty: a process may end while it is read,
// which makes the read fail, and iostreams would throw for it.
std::string proc_file(const std::string &path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char bytes[4096];
    for (ssize_t got; (got = ::read(fd, bytes, sizeof bytes)) > 0;)
        text.append(bytes, std::size_t(got));
    (void)close(fd);
    return text;
}

// A number from text, or 0.
unsigned long long number_of(const std::string &text, int base = 10) {
    return std::strtoull(text.c_str(), nullptr, base);
}

// /proc/PID/stat's fields, numbered as proc(5) numbers them; the command's
// name, which may hold spaces and parentheses, is skipped.
std::vector<std::string> stat_of(pid_t pid) {
    const std::string text = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = text.rfind(')');
    std::vector<std::string> fields(3);
    if (name_end == std::string::npos)
        return {};
    std::istringstream rest(text.substr(name_end + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields.size() > 22 ? fields : std::vector<std::string>{};
}

// Seconds since boot, the clock of a process's start time.
double uptime() {
    return std::strtod(proc_file("/proc/uptime").c_str(), nullptr);
}

// Another program of this job that reads the terminal: it would take the
// answers, and, as less does, keep the settings changed here to put back
// when it ends.  One that only writes there (tee, with the terminal as its
// standard output and error) is no reader, nor one waiting for this one
// to end (the shell of a script).  A pipeline's programs start together,
// so each is given a moment from its start to open the terminal.
std::optional<std::string> other_reader() {
    constexpr double moment = 0.5;
    // Our own numbers from the system, and the terminal from the stat of
    // the session's leader, whose controlling terminal is ours: an emulator
    // such as qemu-user answers for itself what a process reads of its
    // own.  Where that says nothing, a standard descriptor that is the
    // terminal tells.  /dev/tty is the terminal too.
    const pid_t group = getpgrp(), session = getsid(0);
    const std::vector<std::string> leader = stat_of(session);
    const unsigned long long number = leader.empty() ? 0 : number_of(leader[7]);
    dev_t tty = makedev((number >> 8) & 0xfff, (number & 0xff) | ((number >> 12) & 0xfff00));
    for (int fd = 0; number == 0 && fd < 3; ++fd) {
        struct stat standard;
        if (isatty(fd) && tcgetsid(fd) == session && fstat(fd, &standard) == 0)
            tty = standard.st_rdev;
    }
    std::vector<pid_t> waiting;
    for (pid_t up = getppid(); up > 1;) {
        waiting.push_back(up);
        const std::vector<std::string> fields = stat_of(up);
        up = fields.empty() ? 0 : pid_t(number_of(fields[4]));
    }
    DIR *processes = opendir("/proc");
    if (!processes)
        return std::nullopt;
    std::vector<pid_t> others;
    double youngest = 0;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    while (const dirent *entry = readdir(processes)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid() ||
            std::find(waiting.begin(), waiting.end(), pid) != waiting.end())
            continue;
        const std::vector<std::string> fields = stat_of(pid);
        if (fields.empty() || fields[5] != std::to_string(group))
            continue;
        others.push_back(pid);
        youngest = std::max(youngest, double(number_of(fields[22])) / ticks);
    }
    (void)closedir(processes);
    if (others.empty())
        return std::nullopt;
    const double age = uptime() - youngest;
    if (age < moment)
        std::this_thread::sleep_for(std::chrono::duration<double>(moment - age));
    for (const pid_t pid : others) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR *fds = opendir(folder.c_str());
        if (!fds)
            continue;
        bool reads = false;
        while (const dirent *entry = readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            struct stat file;
            // Standard output and error only write; "." and ".." read as 0.
            if (fd == 1 || fd == 2 || (fd == 0 && entry->d_name[0] != '0') ||
                stat((folder + "/" + entry->d_name).c_str(), &file) != 0 ||
                !S_ISCHR(file.st_mode) || (file.st_rdev != tty && file.st_rdev != makedev(5, 0)))
                continue;
            // Nor does the terminal opened for writing alone (tee /dev/tty).
            const std::string info =
                proc_file("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
            const std::size_t flags = info.find("flags:");
            const unsigned long long mode =
                flags == std::string::npos ? O_RDWR : number_of(info.substr(flags + 6), 8);
            reads |= (mode & O_ACCMODE) != O_WRONLY;
        }
        (void)closedir(fds);
        if (reads) {
            const std::string name = proc_file("/proc/" + std::to_string(pid) + "/comm");
            return made_safe(name.substr(0, name.find('\n'))) + ", process " + std::to_string(pid);
        }
    }
    return std::nullopt;
}
#endif

} // namespace

struct terminal::state {
    int tty = -1;
    int from_tavrin = -1; // our end of tavrin's socket pair
    pid_t tavrin = 0;
    termios settings{}, quiet{};
    // Whether the settings were changed since they were last put back: a
    // program continued in the background, and ended before it could
    // change them, has nothing to put back, and must not stop for it.
    bool saved = false, changed = false;
    // A resize heard while something else was news, told by the next wait.
    bool resize_due = false;

    void set(const termios &wanted) {
        while (tcsetattr(tty, TCSANOW, &wanted) != 0) {
            if (errno != EINTR)
                throw failure{system_error("the terminal's settings could not be changed")};
            if (ending_due())
                (void)signals_since();
        }
        changed = true;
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
const std::string_view terminal::own_method;

terminal::terminal() : my(new state) {}

terminal::~terminal() {
    stop_tavrin();
    if (my->tty >= 0)
        (void)close(my->tty);
    delete my;
}

void terminal::open() {
    // Non-blocking: poll may call the tty readable and another reader of
    // it take the bytes first; a read must then come back empty, not wait.
    my->tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (my->tty < 0)
        throw failure{std::string("no terminal to measure (/dev/tty: ") + std::strerror(errno) +
                      "): run it in the terminal to be measured"};
    if (tcgetattr(my->tty, &my->settings) != 0)
        throw failure{system_error("/dev/tty is no terminal")};
    // Outside the terminal's foreground job, the first change of its
    // settings would stop the program until it is brought there, and a
    // program that ran it and waits for it (timeout) never does.  The
    // message may go to the terminal too, which stty tostop would stop.
    const pid_t foreground = tcgetpgrp(my->tty);
    if (foreground > 0 && foreground != getpgrp()) {
        (void)std::signal(SIGTTOU, SIG_IGN);
        throw failure{"it runs outside the terminal's foreground job, where the terminal "
                      "would stop it: bring the job to the foreground (fg), or, under timeout, "
                      "run it with timeout --foreground"};
    }
#ifdef __linux__
    if (const std::optional<std::string> reader = other_reader())
        throw failure{"another program of this job reads the terminal (" + *reader +
                      ") and would take its answers: send the line to a file instead "
                      "(tavrin-measure > file), and read it once it has ended"};
#endif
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
    std::vector<int> numbers = ending_signals();
    numbers.insert(numbers.end(), std::begin(job_signals), std::end(job_signals));
    for (const int number : numbers) {
        struct sigaction was {};
        if (sigaction(number, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        if (sigaction(number, &action, nullptr) == 0)
            watched.push_back(number);
    }
    my->saved = true;
}

void terminal::quiet() {
    termios quiet = my->settings;
    quiet.c_lflag &= ~tcflag_t(ICANON | ECHO);
    // A Ctrl-C or Ctrl-Z typed would throw away an answer on its way, and
    // leave it to be waited for in vain before the terminal is put back.
    quiet.c_lflag |= NOFLSH;
    // Ctrl-S would stop every write, and the wait for its answer, until
    // Ctrl-Q; an answer's 8th bit stripped, or its letters' case changed,
    // would make it another answer or none.
    quiet.c_iflag &= ~tcflag_t(IXON | ISTRIP);
    // tavrin's rows expect each line feed to start its line, as a tty's
    // output does by default, and its requests and rows to go out as sent.
    quiet.c_oflag |= OPOST | ONLCR;
    quiet.c_oflag &= ~tcflag_t(OCRNL | ONOCR | ONLRET);
#ifdef IUCLC
    quiet.c_iflag &= ~tcflag_t(IUCLC);
#endif
#ifdef OLCUC
    quiet.c_oflag &= ~tcflag_t(OLCUC);
#endif
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    my->quiet = quiet;
    my->set(quiet);
}

void terminal::restore() {
    if (!my->saved || !my->changed)
        return;
    // Whatever came too late for a question goes, so that it reaches no shell.
    (void)tcflush(my->tty, TCIFLUSH);
    // Put in the background after a stop, it waits to be brought back
    // here, but not past a signal that ends it.
    while (tcsetattr(my->tty, TCSAFLUSH, &my->settings) != 0)
        if (errno != EINTR || ending_due())
            throw failure{std::strerror(errno)};
    my->changed = false;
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
        if (written < 0 && errno == EINTR) {
            if (ending_due())
                (void)signals_since();
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            const auto deadline = clock_type::now() + output_wait;
            while (!wait_for(my->tty, true, -1,
                             std::chrono::duration_cast<std::chrono::microseconds>(
                                 deadline - clock_type::now())))
                if (clock_type::now() >= deadline)
                    throw failure{"the terminal took no output for " +
                                  std::to_string(output_wait.count()) + " s"};
            continue;
        }
        throw failure{system_error("the terminal refused a write")};
    }
}

void terminal::send_text(std::string_view text) {
    send(text);
}

void terminal::bare_line_feeds(bool bare) {
    termios now = my->quiet;
    if (bare)
        now.c_oflag &= ~tcflag_t(ONLCR);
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
        for (const int number : watched)
            (void)std::signal(number, SIG_DFL);
        (void)std::signal(SIGPIPE, SIG_DFL);
        (void)std::signal(SIGXFSZ, SIG_DFL);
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
        my->resize_due |= came.resized;
        // Stopped by other means, the shell may have changed the settings
        // all the same.
        if (came.stopped || came.continued)
            throw suspended{came.stopped};
        // Looked for on every turn, not only on SIGCHLD: no signal that
        // comes with it can hide the end.
        int status;
        if (my->tavrin > 0 && waitpid(my->tavrin, &status, WNOHANG) == my->tavrin) {
            my->judge(status);
            return happening::ended;
        }
        if (my->resize_due) {
            my->resize_due = false;
            return happening::resized;
        }

        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return happening::timeout;
        if (!wait_for(my->tty, false, my->from_tavrin, left))
            continue;
        char bytes[256];
        const ssize_t got = ::read(my->tty, bytes, sizeof bytes);
        if (got > 0) {
            heard.add({bytes, std::size_t(got)});
            return happening::heard;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A hang-up ends it by SIGHUP, which the kernel sends with it, or
        // soon after.
        for (int look = 0; look < 10; ++look) {
            (void)signals_since();
            (void)wait_for(signalled[0], false, -1, std::chrono::milliseconds(10));
        }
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
    // A reader of the line that goes away, or a file at its size limit, is
    // told of by the write's error.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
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
