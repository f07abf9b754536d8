// The session.  Whatever the runs change in the terminal is put back on
// every way out: after the runs, after a failure, a signal or a lack of
// memory, and before Ctrl-Z stops the program; what cannot be put back is
// told, and no line is printed then.

#include "session.h"

#include <exception>

#include "naming.h"

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &things) {
    std::string text;
    for (std::size_t at = 0; at < things.size(); ++at)
        text += (at == 0 ? "" : at + 1 == things.size() ? " and " : ", ") + things[at];
    return text;
}

} // namespace

result session::figures(const std::string &tavrin, const std::vector<std::string> &names) {
    result got;
    try {
        got = three_runs(tavrin);
    } catch (failure &fault) {
        // Put back first, so that the message can say whether every
        // answer came in, and what could not be put back.
        settle_and_put_back();
        end_if_signalled();
        if (not_put_back)
            fault.why += "; " + *not_put_back;
        if (!probe.settled())
            fault.why += "; the terminal may still answer, and what it sends may appear in the "
                         "shell";
        throw;
    } catch (interrupted &signal) {
        settle_and_put_back();
        signal.not_put_back = not_put_back;
        throw;
    } catch (const std::exception &fault) {
        // Out of memory, say.
        settle_and_put_back();
        if (not_put_back)
            throw failure{fault.what() + ("; " + *not_put_back)};
        throw;
    }
    if (not_put_back)
        throw failure{*not_put_back};
    name_it(got, names, term.own_name(), probe.version());
    got.asked_by_escapes = probe.asks_by_escapes();
    got.method = probe.method();
    if (const auto answer = probe.version())
        got.xtversion = one_field(*answer);
    got.left = probe.questions_left();
    got.left_by_whom = probe.questions_left_by();
    got.fenced = probe.fences();
    got.system = one_field(system_name());
    return got;
}

// The three runs, and all put back.  A console that answers no escape may
// print one it does not know, and nothing would tell what it made of the
// request: it gets one run.  The mode is set last, so that the pattern left
// on the screen is the one drawn with it set.
result session::three_runs(const std::string &tavrin) {
    result got;
    term.open();
    term.quiet();
    got.found = run(tavrin);
    if (probe.asks_by_escapes()) {
        probe.change_mode(measurement::mode_change::reset);
        got.reset = run(tavrin);
        probe.change_mode(measurement::mode_change::set);
        got.set = run(tavrin);
    }
    // An answer sent twice, still on its way, fails the measurement here.
    finish();
    return got;
}

// A run, started over for as long as Ctrl-Z stops it.
run_figures session::run(const std::string &tavrin) {
    for (;;) {
        try {
            return probe.run(tavrin);
        } catch (const suspended &stop) {
            pause(stop);
        }
    }
}

// The last answers heard, then all put back for the line.
void session::finish() {
    for (;;) {
        try {
            probe.settle();
            put_back();
            return;
        } catch (const suspended &stop) {
            pause(stop);
        }
    }
}

// Ctrl-Z: all put back, stopped, and once continued set as it was.
void session::pause(const suspended &stop) {
    // Stopped unseen, and continued with the shell's settings: answers
    // still due must not be echoed while they are awaited.
    if (!stop.stop)
        term.quiet();
    settle_and_put_back();
    end_if_signalled();
    // A terminal not as it was found is not one to stop in.
    if (not_put_back)
        throw failure{"the measurement was stopped"};
    if (stop.stop)
        terminal::pause_for_job_control();
    probe.start_over();
    put = false;
    term.quiet();
    probe.change_mode_again();
}

// After a failure, a signal or a stop: every answer due heard first, where
// it can be.  Nothing here may hide why it ended: a failure meanwhile is
// not the one to tell, and a signal ends the program once all is put back.
void session::settle_and_put_back() {
    if (put)
        return;
    term.stop_tavrin();
    try {
        probe.settle();
    } catch (const interrupted &signal) {
        ending = signal;
    } catch (...) {
    }
    put_back();
}

// tavrin gone, mode 2027 as found, the cursor ready for whatever is printed
// next, and the tty's settings as found: each tried whatever became of the
// one before, and what could not be put back kept, to be told.
void session::put_back() {
    if (put)
        return;
    put = true;
    term.stop_tavrin();
    std::vector<std::string> left;
    std::string why;
    const auto attempt = [&](const char *what, auto step) {
        try {
            step();
            return;
        } catch (const failure &fault) {
            why = why.empty() ? fault.why : why;
        } catch (const std::exception &fault) {
            why = why.empty() ? fault.what() : why;
        }
        left.push_back(what);
    };
    attempt("mode 2027", [&] { probe.put_mode_back(); });
    attempt("the cursor", [&] { probe.put_cursor_back(); });
    attempt("the terminal's settings", [&] { term.restore(); });
    if (!left.empty())
        not_put_back = listed(left) + " could not be put back: " + why;
}

// A signal heard while putting back ends the program after all.
void session::end_if_signalled() {
    if (!ending)
        return;
    ending->not_put_back = not_put_back;
    throw *ending;
}
