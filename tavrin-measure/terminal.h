// What the measuring needs of the terminal it runs in, whatever the system:
// to reach it, change how it takes input and line feeds, start tavrin on it
// and wait for whatever happens next.  Each system has one layer behind
// this header, chosen by the build.

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replies.h"

using clock_type = std::chrono::steady_clock;

struct position {
    int row, column;
    bool operator==(const position &other) const {
        return row == other.row && column == other.column;
    }
    bool operator!=(const position &other) const { return !(*this == other); }
};

// A reason to stop that the user must read: a terminal that cannot be
// measured, or no tavrin to measure it with.
struct failure {
    std::string why;
    int status = 1;
};

// A signal, or the console's Ctrl+C, came while it measured: once all is
// put back, the program ends as that signal would have ended it, saying
// what could not be put back, if anything.
struct interrupted {
    int signal;
    std::optional<std::string> not_put_back = {};
};

// Ctrl-Z: once the terminal is put back, the program stops; once continued,
// the run it was in starts over.  A stop by other means is heard of only
// once continued.
struct suspended {
    bool stop;
};

// What ended a wait.
enum class happening {
    heard,   // bytes from the terminal, handed to the replies
    wrote,   // one write of tavrin's, to be passed on (where tavrin's output is relayed)
    ended,   // tavrin ended, having exited with status 0
    resized, // the window may have changed size
    timeout, // the deadline came first
};

class terminal {
public:
    terminal();
    ~terminal();
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;

    // Takes the terminal, noting its settings to put back; refuses one that
    // another program of the job reads, before anything is changed.
    void open();
    // Settings of its own: answers arrive unechoed, unedited and
    // untranslated, no key holds output back, and a line feed starts its
    // line as tavrin's rows expect.  Again after a stop, since the shell
    // resets them.
    void quiet();
    // The settings as found, with whatever came in too late thrown away; a
    // failure where they cannot be, its why the system's error.
    void restore();

    // Rows and columns, where the terminal says.
    std::optional<position> size() const;
    // Every byte, in one write where the system allows.
    void send(std::string_view bytes);
    // Text in UTF-8, as the system writes text: to a tty as it is, to a
    // console as UTF-16, so that what the console makes of it is its own.
    void send_text(std::string_view text);
    // A line feed that moves down and keeps the column, or the usual one.
    void bare_line_feeds(bool bare);

    void start(const std::string &tavrin);
    // Ends tavrin, if it still runs.
    void stop_tavrin();

    // Waits until something happens or the deadline comes; bytes from the
    // terminal go to heard, a write of tavrin's to written.
    happening wait(clock_type::time_point deadline, replies &heard, std::string &written);

    // Stops the program, as Ctrl-Z asked, until it is continued.
    static void pause_for_job_control();
    // Ends as the signal would have, once all is put back.
    [[noreturn]] static void end_by(int signal);

    // Whether tavrin's writes come through wait(), so that the measuring
    // knows locally when each has gone; otherwise tavrin writes to the
    // terminal itself and the cursor must be watched.
    static const bool relays;

    // Whether the terminal answers escapes; a console that does not is
    // read through its own account of the cursor.
    bool takes_escapes() const;
    // The console's own account of its cursor, counted within its window,
    // and its own way to clear the window; none on a tty.
    std::optional<position> own_cursor() const;
    void clear() const;

    // The name and version of what measured itself, where the system
    // knows better than the environment: a console read through its own
    // account is that console, whatever terminal is around it.
    std::optional<std::pair<std::string, std::string>> own_name() const;
    // How the cursor is read when the console's own account is, in the
    // line's words.
    static const std::string_view own_method;

private:
    struct state;
    state *my;
};

// The arguments as typed, in UTF-8.
std::vector<std::string> command_line(int argc, char **argv);
// Descriptors 0 to 2, made safe before anything is opened: a closed one
// is opened on the null device, so that no later file lands on it.  Says
// whether standard output was closed.
bool standard_descriptors_closed_output();
// The system it runs on: the kernel's name and release; Windows' version
// with its build; Wine's version, and the system under it.
std::string system_name();
// Whether the line goes to a terminal, where a person reads it.
bool output_is_terminal();
// The tavrin beside tavrin-measure, else the first on PATH.
std::optional<std::string> default_tavrin(const char *run_as);
bool runnable(const std::string &path);
std::optional<std::string> environment(const char *name);
// The line, whole, on standard output; an error's words where it fails.
std::optional<std::string> print(std::string_view line);
