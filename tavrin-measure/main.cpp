// tavrin-measure: runs tavrin in the terminal it is started in and asks that
// terminal where its cursor stands, so that the answers come from the
// terminal itself, not from a picture.  After row (x)'s three copies the
// cursor tells how many cells the terminal gives the joined sequence; after
// the closing write it tells how far the five backspaces moved back over it.
// It runs tavrin three times, in the state the terminal starts in, with
// grapheme clustering (mode 2027) reset and with it set, puts the terminal
// back as it found it, and prints one tab-separated line of figures, after
// a few lines in words where a person reads it; or, where any figure is in
// doubt, a message and no line.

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

constexpr std::string_view usage =
    "usage: tavrin-measure [--line] [--tavrin PATH] [TERMINAL [VERSION]]\n"
    "       tavrin-measure --fields | --version | --help";

// The line's fields, in order; --fields prints these names.  Those added
// since the first release come last, so that a reader by position still
// finds the first thirteen.
constexpr const char *field_names[] = {
    "terminal",    "version",          "mode_2027",          "pause_column",
    "end_column",  "mode_2027_set",    "pause_column_set",   "end_column_set",
    "cells",       "backspaced",       "cells_set",          "backspaced_set",
    "method",      "mode_2027_reset",  "pause_column_reset", "end_column_reset",
    "cells_reset", "backspaced_reset", "xtversion",          "questions_left",
    "system",
};

constexpr std::string_view help =
    "\n"
    "Measures the terminal it runs in: runs tavrin there three times, asking\n"
    "the terminal where its cursor stands, and prints one line of tab-\n"
    "separated fields; where standard output is a terminal, a few lines in\n"
    "words come first.  Leave the window at its size and type nothing for the\n"
    "three seconds it takes.  tavrin is the one beside tavrin-measure, else\n"
    "the one on PATH, or PATH given with --tavrin.  TERMINAL and VERSION name\n"
    "the terminal; by default TERM_PROGRAM and TERM_PROGRAM_VERSION do, else\n"
    "the terminal's own answer to XTVERSION.  Where a figure is in doubt (a\n"
    "key typed, the window resized, another program writing) it prints no\n"
    "line: a message, and exit status 1.\n"
    "\n"
    "  --line     print the line alone, even to a terminal\n"
    "  --fields   print the fields' names, tab-separated, and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "The fields, in order (- where there is no figure):\n"
    "  terminal          the terminal's name\n"
    "  version           its version\n"
    "  mode_2027         its answer to DECRQM for mode 2027, grapheme clusters,\n"
    "                    in the first run, as found: 0 not recognised, 1 set,\n"
    "                    2 reset, 3 permanently set, 4 permanently reset\n"
    "  pause_column      the cursor's column (from 0) after row (x)'s three\n"
    "                    copies, during the pause\n"
    "  end_column        its column after the closing write, whose line feed\n"
    "                    then adds no carriage return; - where the cursor was\n"
    "                    back at the margin anyway\n"
    "  mode_2027_set     the same three for the run made after CSI ? 2027 h\n"
    "  pause_column_set  asked the terminal to set mode 2027\n"
    "  end_column_set\n"
    "  cells             cells a copy of the sequence took: (pause_column - 4) / 3\n"
    "  backspaced        cells the five backspaces moved back:\n"
    "                    pause_column + 8 - end_column\n"
    "  cells_set         the same two for the run with the mode set\n"
    "  backspaced_set\n"
    "  method            how the cursor was read\n"
    "  mode_2027_reset   the same five for the run made after CSI ? 2027 l\n"
    "  pause_column_reset  asked the terminal to reset mode 2027\n"
    "  end_column_reset\n"
    "  cells_reset\n"
    "  backspaced_reset\n"
    "  xtversion         the terminal's answer to XTVERSION (CSI > 0 q), its\n"
    "                    name and version, printable characters only\n"
    "  questions_left    cells of text the terminal printed from the questions\n"
    "                    it did not take as sequences: DECRQM and XTVERSION,\n"
    "                    asked from the home cell before the screen is cleared\n"
    "  system            the system it ran on: kernel and release, Windows'\n"
    "                    version, or Wine's\n"
    "\n"
    "The runs go as found, with the mode reset, then with it set, so that the\n"
    "pattern left on the screen is the one drawn with the mode set.  Mode 2027\n"
    "is put back as it was; where the terminal did not say, it is reset, the\n"
    "state terminals start in.  A Windows console that answers no escape\n"
    "sequence is read through its own API, and gets only the first run.\n";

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

// A name is one field of one line, which any terminal may show: no control
// character, C0 or C1, may split it or act on that terminal, and no byte
// that is not UTF-8 may make a reader stumble.
std::string one_field(const std::string &text) {
    std::string safe;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = (unsigned char)text[at];
        const std::size_t length = lead < 0x80             ? 1
                                   : (lead & 0xe0) == 0xc0 ? 2
                                   : (lead & 0xf0) == 0xe0 ? 3
                                   : (lead & 0xf8) == 0xf0 ? 4
                                                           : 0;
        bool whole = length > 0 && at + length <= text.size();
        for (std::size_t next = 1; whole && next < length; ++next)
            whole = ((unsigned char)text[at + next] & 0xc0) == 0x80;
        if (!whole)
            safe += '?', ++at;
        else if (lead < 0x20 || lead == 0x7f ||
                 (lead == 0xc2 && (unsigned char)text[at + 1] < 0xa0))
            safe += ' ', at += length;
        else
            safe.append(text, at, length), at += length;
    }
    return safe.empty() ? "-" : safe;
}

// XTVERSION's text: "tmux 3.3a", "XTerm(379)": a name, then its version
// after a space or in parentheses.
std::pair<std::string, std::string> name_and_version(const std::string &said) {
    const std::size_t open = said.find('(');
    if (open != std::string::npos && open > 0 && said.back() == ')')
        return {said.substr(0, open), said.substr(open + 1, said.size() - open - 2)};
    const std::size_t space = said.find(' ');
    if (space != std::string::npos && space > 0)
        return {said.substr(0, space), said.substr(space + 1)};
    return {said, "-"};
}

std::string line_of(const std::vector<std::string> &values) {
    std::string line;
    for (const std::string &value : values)
        line += (line.empty() ? "" : "\t") + value;
    return line + "\n";
}

// Everything that must be put back, on every way out.
struct session {
    terminal term;
    measurement measured{term};
    // The last change asked of mode 2027, to be undone, and how the first
    // run found it.
    std::string_view mode_asked;
    std::optional<int> mode_found;
    bool put = false;

    // Where the terminal said the mode was set, it is set again; where it
    // did not say, it is reset, the state terminals start in.
    void put_mode_back() {
        if (mode_asked.empty())
            return;
        const std::string_view found = mode_found == 1 || mode_found == 3 ? set_mode : reset_mode;
        if (found != mode_asked)
            term.send(found);
    }

    void ask_mode(std::string_view change) {
        mode_asked = change;
        term.send(change);
    }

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
            put_mode_back();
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
        if (!mode_asked.empty())
            term.send(mode_asked);
    }
};

// The report in words, for a person: what each run gave, in a table a
// window of 80 columns holds, then the line.
std::string cells_in_words(const std::string &cells) {
    return cells == "1" ? "1 cell" : cells + " cells";
}

// A console read through its own account was never asked.
std::string mode_in_words(std::optional<int> mode, bool asked) {
    static const char *const meaning[] = {"not recognised", "set", "reset", "permanently set",
                                          "permanently reset"};
    if (!asked)
        return "not asked";
    if (!mode)
        return "no answer";
    return *mode >= 0 && *mode <= 4 ? meaning[*mode] : "answer " + std::to_string(*mode);
}

std::string padded(std::string text, std::size_t width) {
    text.resize(std::max(text.size() + 1, width), ' ');
    return text;
}

std::string run_in_words(const char *which, const run_figures &run, bool asked) {
    std::string text = padded(which, 18);
    if (!run.pause_column)
        return text + "not measured: this console answers no escape sequence\n";
    const std::string moved = backspaced(run);
    text += padded(cells_in_words(cells(run.pause_column)), 13);
    text += padded(moved == "-" ? "not counted" : cells_in_words(moved) + " back", 28);
    return text + mode_in_words(run.mode, asked) + "\n";
}

std::string report(const std::string &name, const std::string &version,
                   const std::optional<std::string> &said, const std::string &system,
                   const run_figures (&runs)[3], bool asked, std::optional<int> left,
                   const std::string &line) {
    std::string text =
        (name == "-" ? "An unnamed terminal" : name) + (version == "-" ? "" : " " + version) +
        (said ? ", which says it is \"" + *said + "\"" : "") + ", on " + system + "\n\n" +
        padded("", 18) + padded("a copy took", 13) + padded("the five backspaces moved", 28) +
        "mode 2027 said\n" + run_in_words("as found", runs[0], asked) +
        run_in_words("mode 2027 reset", runs[1], asked) +
        run_in_words("mode 2027 set", runs[2], asked) + "\n";
    for (const run_figures &run : runs)
        if (run.pause_column && !run.end_column) {
            text += "Not counted: the closing line feed took the cursor back to the margin.\n";
            break;
        }
    if (left)
        text += *left == 0 ? "The questions left nothing on the screen.\n"
                           : "The questions left " + cells_in_words(std::to_string(*left)) +
                                 " of text on the screen.\n";
    return text + "The line to send in (tavrin-measure --fields names its fields):\n" + line;
}

int measure(const char *run_as, const std::vector<std::string> &arguments, bool output_closed) {
    std::optional<std::string> tavrin;
    std::vector<std::string> names;
    bool line_alone = false;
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
        if (argument == "--line") {
            line_alone = true;
        } else if (argument == "--tavrin") {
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
    the.mode_found = found.mode;
    // A console that answers no escape may print one it does not know, and
    // nothing would tell what it made of the request: it gets one run.
    // The mode is set last, so that the pattern left on the screen is the
    // one drawn with it set.
    run_figures reset, set;
    if (the.measured.asks_by_escapes()) {
        the.ask_mode(reset_mode);
        reset = the.run(*tavrin);
        the.ask_mode(set_mode);
        set = the.run(*tavrin);
    }
    // An answer sent twice, still on its way, fails the measurement here.
    the.finish();

    // The terminal's own name where it measured itself, else the
    // environment's, else the terminal's answer.
    const auto own = the.term.own_name();
    const auto said = the.measured.version();
    const auto from_program = environment("TERM_PROGRAM");
    std::pair<std::string, std::string> name{"-", "-"};
    if (own)
        name = *own;
    else if (from_program || !names.empty() || !said)
        name = {from_program.value_or("-"), environment("TERM_PROGRAM_VERSION").value_or("-")};
    else
        name = name_and_version(*said);
    if (names.size() > 0)
        name.first = names[0];
    if (names.size() > 1)
        name.second = names[1];
    const std::string terminal_name = one_field(name.first), version = one_field(name.second);
    const std::string xtversion = said ? one_field(*said) : "-";
    const std::string system = one_field(system_name());
    const auto left = the.measured.questions_left();
    const std::string line = line_of({terminal_name,
                                      version,
                                      figure(found.mode),
                                      figure(found.pause_column),
                                      figure(found.end_column),
                                      figure(set.mode),
                                      figure(set.pause_column),
                                      figure(set.end_column),
                                      cells(found.pause_column),
                                      backspaced(found),
                                      cells(set.pause_column),
                                      backspaced(set),
                                      the.measured.method(),
                                      figure(reset.mode),
                                      figure(reset.pause_column),
                                      figure(reset.end_column),
                                      cells(reset.pause_column),
                                      backspaced(reset),
                                      xtversion,
                                      figure(left),
                                      system});
    const std::string text =
        !line_alone && output_is_terminal()
            ? report(terminal_name, version,
                     said ? std::optional<std::string>(xtversion) : std::nullopt, system,
                     {found, reset, set}, the.measured.asks_by_escapes(), left, line)
            : line;
    if (const auto error = print(text))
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
