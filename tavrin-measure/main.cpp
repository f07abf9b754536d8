// tavrin-measure: runs tavrin in the terminal it is started in and asks that
// terminal where its cursor stands, so that the answers come from the
// terminal itself, not from a picture.  After row (x)'s three copies the
// cursor tells how many cells the terminal gives the joined sequence; after
// the closing write it tells how far the five backspaces moved back over it.
// It runs tavrin twice, in the state the terminal starts in and then with
// grapheme clustering (mode 2027) asked for, puts the terminal back as it
// found it, and prints one tab-separated line of figures, or, where any
// figure is in doubt, a message and no line.

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement.h"
#include "terminal.h"

namespace {

constexpr std::string_view set_mode = "\033[?2027h";
constexpr std::string_view reset_mode = "\033[?2027l";

constexpr std::string_view usage = "usage: tavrin-measure [--tavrin PATH] [TERMINAL [VERSION]]\n"
                                   "       tavrin-measure --fields | --version | --help";

// The line's fields, in order; --fields prints these names.
constexpr const char *field_names[] = {
    "terminal",      "version",          "mode_2027",      "pause_column", "end_column",
    "mode_2027_set", "pause_column_set", "end_column_set", "cells",        "backspaced",
    "cells_set",     "backspaced_set",   "method",
};

constexpr std::string_view help =
    "\n"
    "Measures the terminal it runs in: runs tavrin there twice, asking the\n"
    "terminal where its cursor stands, and prints one line of tab-separated\n"
    "fields.  Leave the window at its size and type nothing for the two\n"
    "seconds it takes.  tavrin is the one beside tavrin-measure, else the one\n"
    "on PATH, or PATH given with --tavrin.  TERMINAL and VERSION name the\n"
    "terminal; by default TERM_PROGRAM and TERM_PROGRAM_VERSION do.\n"
    "Where a figure is in doubt (a key typed, the window resized, another\n"
    "program writing) it prints no line: a message, and exit status 1.\n"
    "\n"
    "  --fields   print the fields' names, tab-separated, and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "The fields, in order (- where there is no figure):\n"
    "  terminal          the terminal's name\n"
    "  version           its version\n"
    "  mode_2027         its answer to DECRQM for mode 2027, grapheme clusters,\n"
    "                    in the first run: 0 not recognised, 1 set, 2 reset,\n"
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
    (void)std::snprintf(text, sizeof text, "%.2f", double(taken) / copies);
    return text;
}

std::string backspaced(const run_figures &run) {
    if (!run.pause_column || !run.end_column)
        return "-";
    return std::to_string(*run.pause_column + label_cells - *run.end_column);
}

// A name is one field of one line: no control character, C0 or C1 in
// UTF-8, may split it or reach a terminal that shows the line.
std::string one_field(std::string text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const unsigned char byte = (unsigned char)text[at];
        if (byte < 0x20 || byte == 0x7f)
            text[at] = ' ';
        else if (byte == 0xc2 && at + 1 < text.size() && (unsigned char)text[at + 1] >= 0x80 &&
                 (unsigned char)text[at + 1] <= 0x9f)
            text.replace(at, 2, " ");
    }
    return text.empty() ? "-" : text;
}

std::string line_of(const std::vector<std::string> &values) {
    std::string line;
    for (const std::string &value : values)
        line += (line.empty() ? "" : "\t") + value;
    return line + "\n";
}

// Only the first run's answer tells how the terminal was found.  Where it
// gave none, it is left reset, the state terminals start in.
bool needs_reset(std::optional<int> found) {
    return !found || *found == 2;
}

// Everything that must be put back, on every way out.
struct session {
    terminal term;
    measurement measured{term};
    bool mode_set = false, put = false;

    // tavrin goes, every answer due is in, mode 2027 is as found, the
    // cursor is at the margin for whatever is printed next, and the tty's
    // settings are as found.  Nothing here may hide why it ended.
    void put_back(bool settle = true) {
        if (put)
            return;
        put = true;
        term.stop_tavrin();
        try {
            if (settle)
                measured.settle();
        } catch (...) {
        }
        try {
            if (mode_set)
                term.send(reset_mode);
            mode_set = false;
            if (measured.has_written())
                term.send("\r");
        } catch (...) {
        }
        term.restore();
    }

    // A run, started over for as long as Ctrl-Z stops it.
    run_figures run(const std::string &tavrin) {
        for (;;) {
            try {
                return measured.run(tavrin);
            } catch (const suspended &stop) {
                pause(stop);
            }
        }
    }

    // The last answers heard, then all put back for the line.
    void finish() {
        for (;;) {
            try {
                measured.settle();
                put_back(false);
                return;
            } catch (const suspended &stop) {
                pause(stop);
            }
        }
    }

    // Ctrl-Z: all put back, stopped, and once continued set as it was.
    void pause(const suspended &stop) {
        const bool was_set = mode_set;
        // Stopped unseen, and continued with the shell's settings: answers
        // still due must not be echoed while they are awaited.
        if (!stop.stop)
            term.quiet();
        put_back();
        if (stop.stop)
            terminal::pause_for_job_control();
        measured.start_over();
        put = false;
        term.quiet();
        if (was_set) {
            mode_set = true;
            term.send(set_mode);
        }
    }
};

int measure(const char *run_as, const std::vector<std::string> &arguments, bool output_closed) {
    std::optional<std::string> tavrin;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string &argument = arguments[at];
        std::optional<std::string> said;
        if (argument == "--help" || argument == "-h")
            said = std::string(usage) + "\n" + std::string(help);
        else if (argument == "--version")
            said = "tavrin-measure " TAVRIN_VERSION "\n";
        else if (argument == "--fields")
            said = line_of({std::begin(field_names), std::end(field_names)});
        if (said) {
            if (const auto error = print(*said))
                throw failure{"standard output refused the text: " + *error};
            return 0;
        }
        if (argument == "--tavrin") {
            if (at + 1 == arguments.size())
                throw failure{"--tavrin needs a PATH\n" + std::string(usage), 2};
            tavrin = arguments[++at];
        } else if (argument.rfind("-", 0) == 0 && argument != "-") {
            throw failure{"no option " + argument + "\n" + std::string(usage), 2};
        } else if (names.size() == 2) {
            throw failure{"one argument too many: " + argument + "\n" + std::string(usage), 2};
        } else {
            names.push_back(argument);
        }
    }
    if (output_closed)
        throw failure{"standard output is closed: the line would have nowhere to go"};
    if (!tavrin && !(tavrin = default_tavrin(run_as)))
        throw failure{"no tavrin beside tavrin-measure or on PATH: give one with --tavrin PATH"};
    if (!runnable(*tavrin))
        throw failure{"no tavrin to run at " + *tavrin};

    session the;
    struct on_every_way_out {
        session &the;
        ~on_every_way_out() { the.put_back(); }
    } finally{the};
    the.term.open();
    the.term.quiet();
    const run_figures found = the.run(*tavrin);
    // A console that answers no escape may print one it does not know, and
    // nothing would tell what it made of the request: it gets no second run.
    run_figures set;
    if (the.measured.asks_by_escapes()) {
        the.mode_set = needs_reset(found.mode);
        the.term.send(set_mode);
        set = the.run(*tavrin);
    }
    // The terminal's own name where it measured itself, else the environment's.
    const auto own = the.term.own_name();
    const std::string terminal_name = names.size() > 0 ? names[0]
                                      : own            ? own->first
                                                       : environment("TERM_PROGRAM").value_or("-");
    const std::string version = names.size() > 1 ? names[1]
                                : own            ? own->second
                                      : environment("TERM_PROGRAM_VERSION").value_or("-");
    // An answer sent twice, still on its way, fails the measurement here.
    the.finish();
    const std::string line = line_of(
        {one_field(terminal_name), one_field(version), figure(found.mode),
         figure(found.pause_column), figure(found.end_column), figure(set.mode),
         figure(set.pause_column), figure(set.end_column), cells(found.pause_column),
         backspaced(found), cells(set.pause_column), backspaced(set), the.measured.method()});
    if (const auto error = print(line))
        throw failure{"the line could not be written to standard output: " + *error};
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const bool output_closed = standard_descriptors_closed_output();
    try {
        return measure(argc > 0 ? argv[0] : nullptr, command_line(argc, argv), output_closed);
    } catch (const failure &fault) {
        std::fprintf(stderr, "tavrin-measure: %s\n", fault.why.c_str());
        return fault.status;
    } catch (const interrupted &signal) {
        std::fprintf(stderr, "tavrin-measure: interrupted; the terminal is as it was\n");
        terminal::end_by(signal.signal);
    } catch (const std::exception &fault) {
        // Out of memory, say: the terminal was put back on the way here.
        std::fprintf(stderr, "tavrin-measure: %s\n", fault.what());
        return 1;
    }
}
