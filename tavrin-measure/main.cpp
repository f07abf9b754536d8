// tavrin-measure: runs tavrin in the terminal it is started in and asks that
// terminal where its cursor stands, so that the answers come from the
// terminal itself, not from a picture.  After row (x)'s three copies the
// cursor tells how many cells the terminal gives the joined sequence; after
// the closing write it tells how far the five backspaces moved back over it.
// It runs tavrin three times, in the state the terminal starts in, with
// grapheme clustering (mode 2027) reset and with it set, puts the terminal
// back as it found it, and prints one line of figures, after a report in
// words where a person reads it; or, where any figure is in doubt, a
// message and no line.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement.h"
#include "terminal.h"

namespace {

constexpr std::string_view set_mode = "\033[?2027h";
constexpr std::string_view reset_mode = "\033[?2027l";

// Everything the line tells, gathered once the terminal is put back.
struct result {
    std::string terminal, version, name_from;
    run_figures found, reset, set;
    bool asked_by_escapes = true;
    std::string method;
    std::optional<std::string> xtversion;
    std::optional<int> left;
    std::optional<left_by> left_by_whom;
    bool fenced = false;
    std::string system, term, term_program;
};

std::string figure(std::optional<int> value) {
    return value ? std::to_string(*value) : "-";
}

// A text from outside as one field: safe to show, and never empty or
// blank, which a reader that trims would take for empty.
std::string one_field(const std::string &text) {
    const std::string safe = made_safe(text);
    return safe.find_first_not_of(' ') == std::string::npos ? "-" : safe;
}

// Cells a copy: whole where the column makes it so, else to two places.
std::string cells(const run_figures &run) {
    if (!run.pause_column)
        return "-";
    const int taken = *run.pause_column - layout::tag_cells;
    if (taken % layout::copies == 0)
        return std::to_string(taken / layout::copies);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.2f", double(taken) / layout::copies);
    return text;
}

std::string backspaced(const run_figures &run) {
    if (!run.pause_column || !run.end_column)
        return "-";
    return std::to_string(*run.pause_column + layout::label_cells - *run.end_column);
}

// The line's fields, in order: their names, what each means, and how each
// is got.  --fields, --help fields and the line all come from here.  Those
// added since the first release come last, so that a reader by position
// still finds the first ones where they were.
struct field {
    const char *name;
    const char *meaning;
    std::string (*value)(const result &);
};

const field fields[] = {
    {"terminal", "the terminal's name (see name_from)", [](const result &r) { return r.terminal; }},
    {"version", "its version", [](const result &r) { return r.version; }},
    {"mode_2027",
     "its answer to DECRQM for mode 2027, grapheme clusters, in the run as found: 0 not "
     "recognised, 1 set, 2 reset, 3 permanently set, 4 permanently reset",
     [](const result &r) { return figure(r.found.mode); }},
    {"pause_column", "the cursor's column (from 0) in the pause, after row (x)'s three copies",
     [](const result &r) { return figure(r.found.pause_column); }},
    {"end_column",
     "its column after the closing write, whose line feed then adds no carriage return; - "
     "where the cursor went back to the margin all the same",
     [](const result &r) { return figure(r.found.end_column); }},
    {"mode_2027_set", "the same, for the run made after CSI ? 2027 h asked to set the mode",
     [](const result &r) { return figure(r.set.mode); }},
    {"pause_column_set", "the same, with the mode set",
     [](const result &r) { return figure(r.set.pause_column); }},
    {"end_column_set", "the same, with the mode set",
     [](const result &r) { return figure(r.set.end_column); }},
    {"cells", "cells a copy of the sequence took: (pause_column - 4) / 3",
     [](const result &r) { return cells(r.found); }},
    {"backspaced", "cells the five backspaces moved back: pause_column + 8 - end_column",
     [](const result &r) { return backspaced(r.found); }},
    {"cells_set", "the same, with the mode set", [](const result &r) { return cells(r.set); }},
    {"backspaced_set", "the same, with the mode set",
     [](const result &r) { return backspaced(r.set); }},
    {"method", "how the cursor was read", [](const result &r) { return r.method; }},
    {"mode_2027_reset",
     "the same as mode_2027, for the run made after CSI ? 2027 l asked to "
     "reset the mode",
     [](const result &r) { return figure(r.reset.mode); }},
    {"pause_column_reset", "the same, with the mode reset",
     [](const result &r) { return figure(r.reset.pause_column); }},
    {"end_column_reset", "the same, with the mode reset",
     [](const result &r) { return figure(r.reset.end_column); }},
    {"cells_reset", "the same, with the mode reset",
     [](const result &r) { return cells(r.reset); }},
    {"backspaced_reset", "the same, with the mode reset",
     [](const result &r) { return backspaced(r.reset); }},
    {"xtversion", "the terminal's answer to XTVERSION (CSI > 0 q), its name and version",
     [](const result &r) { return r.xtversion.value_or("-"); }},
    {"questions_left",
     "cells of text the terminal printed of the DECRQM and XTVERSION questions, which it did "
     "not take as sequences",
     [](const result &r) { return figure(r.left); }},
    {"system", "the system it ran on: the kernel and its release, Windows' version, or Wine's",
     [](const result &r) { return r.system; }},
    {"questions_left_by", "which question printed them: none, DECRQM, XTVERSION or both",
     [](const result &r) -> std::string {
         static const char *const said[] = {"none", "DECRQM", "XTVERSION", "both"};
         return r.left_by_whom ? said[int(*r.left_by_whom)] : "-";
     }},
    {"da1",
     "whether the terminal answered primary device attributes (CSI c), which fence every "
     "other answer: answered or unanswered",
     [](const result &r) -> std::string {
         return !r.asked_by_escapes ? "-" : r.fenced ? "answered" : "unanswered";
     }},
    {"name_from",
     "where the name came from: argument, console (a console's own), xtversion (the "
     "terminal's answer), agreed (TERM_PROGRAM, which that answer agrees with) or environment "
     "(TERM_PROGRAM alone, which a terminal inside another may have inherited)",
     [](const result &r) { return r.name_from; }},
    {"term", "TERM, as found", [](const result &r) { return r.term; }},
    {"term_program", "TERM_PROGRAM, as found", [](const result &r) { return r.term_program; }},
};

std::vector<std::string> values_of(const result &got) {
    std::vector<std::string> values;
    for (const field &one : fields)
        values.push_back(one.value(got));
    return values;
}

std::string line_of(const std::vector<std::string> &values) {
    std::string line;
    for (const std::string &value : values)
        line += (line.empty() ? "" : "\t") + value;
    return line + "\n";
}

// CRC-32 as zlib and most tools compute it, so that any reader can check.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffff;
    for (const char byte : bytes) {
        crc ^= (unsigned char)byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc >> 1 ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// The line in a form that survives a copy from any terminal: no whitespace
// of its own, only printable ASCII, a word that begins it and a check that
// ends it, in lines that fit the narrowest window the pattern takes; a
// reader drops whatever whitespace the copy added.
std::string copy_safe(const std::vector<std::string> &values) {
    constexpr std::string_view kept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789.-_()+,:";
    constexpr std::size_t width = 60;
    std::string form = "TAVRIN1";
    for (const std::string &value : values) {
        form += '/';
        for (const char byte : value) {
            if (kept.find(byte) != std::string_view::npos) {
                form += byte;
                continue;
            }
            char escaped[4];
            (void)std::snprintf(escaped, sizeof escaped, "%%%02X", (unsigned char)byte);
            form += escaped;
        }
    }
    char check[16];
    (void)std::snprintf(check, sizeof check, "=%08X", unsigned(crc32(form)));
    form += check;
    std::string lines;
    for (std::size_t at = 0; at < form.size(); at += width)
        lines += form.substr(at, width) + "\n";
    return lines;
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

// "WezTerm" and "wezterm", "tmux" and "tmux": the same program, by the
// letters and digits of its name, one the start of the other.
bool same_program(const std::string &one, const std::string &other) {
    const auto key = [](const std::string &name) {
        std::string kept;
        for (const char c : name)
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                kept += c;
            else if (c >= 'A' && c <= 'Z')
                kept += char(c - 'A' + 'a');
        return kept;
    };
    const std::string a = key(one), b = key(other);
    return !a.empty() && !b.empty() && (a.rfind(b, 0) == 0 || b.rfind(a, 0) == 0);
}

// The name: the arguments', a console's own, else the terminal's answer,
// which names the terminal that answers; TERM_PROGRAM is inherited by a
// terminal started inside another, so it names it only where that answer
// agrees or none came.
void name_it(result &got, const std::vector<std::string> &names,
             const std::optional<std::pair<std::string, std::string>> &own,
             const std::optional<std::string> &said) {
    const auto program = environment("TERM_PROGRAM");
    const std::string program_version = environment("TERM_PROGRAM_VERSION").value_or("-");
    std::pair<std::string, std::string> name{"-", "-"};
    got.name_from = "-";
    if (!names.empty()) {
        name = {names[0], names.size() > 1 ? names[1] : "-"};
        got.name_from = "argument";
    } else if (own) {
        name = *own;
        got.name_from = "console";
    } else if (said && one_field(*said) != "-") {
        name = name_and_version(*said);
        got.name_from = "xtversion";
        if (program && same_program(*program, name.first)) {
            name = {*program, program_version == "-" ? name.second : program_version};
            got.name_from = "agreed";
        }
    } else if (program) {
        name = {*program, program_version};
        got.name_from = "environment";
    }
    got.terminal = one_field(name.first);
    got.version = one_field(name.second);
}

// The report in words, for a person who has read nothing else: what each
// run gave, what it means, and the line to send in.
std::string cells_in_words(const run_figures &run) {
    const std::string taken = cells(run);
    const std::string said = taken + (taken == "1" ? " cell" : " cells");
    if (taken == "2")
        return said + ", as wide as one joined farmer";
    if (taken == "4")
        return said + ", as wide as a man and an ear of rice side by side";
    return said;
}

std::string backspaced_in_words(const run_figures &run) {
    const std::string moved = backspaced(run);
    if (moved == "-")
        return "the five backspaces were not counted: the closing line feed took the cursor "
               "back to the margin";
    return "the five backspaces moved " + moved + (moved == "1" ? " cell" : " cells") + " back" +
           (moved == std::to_string(layout::backspaces) ? ", one cell each" : ", not one each");
}

std::string mode_in_words(std::optional<int> mode, bool asked) {
    static const char *const meaning[] = {
        "said it does not know mode 2027 (0)", "said mode 2027 is set (1)",
        "said mode 2027 is reset (2)", "said mode 2027 is permanently set (3)",
        "said mode 2027 is permanently reset (4)"};
    if (!asked)
        return "was not asked about mode 2027";
    if (!mode)
        return "did not answer about mode 2027";
    return *mode >= 0 && *mode <= 4 ? meaning[*mode]
                                    : "gave an answer about mode 2027 not in the standard (" +
                                          std::to_string(*mode) + ")";
}

// Words in lines of at most width columns (a cell a byte but in names),
// the first line after lead, the others indented as far.
std::string wrapped(const std::string &lead, std::string_view words, std::size_t width) {
    std::string text, line = lead;
    const std::size_t indent = lead.size();
    while (!words.empty()) {
        const std::size_t room = width - indent;
        std::size_t cut = words.size() <= room ? words.size() : words.rfind(' ', room);
        // A word longer than a line is cut between characters, not in one,
        // and loses no space.
        const bool in_word = cut == std::string_view::npos || cut == 0;
        if (in_word)
            for (cut = std::min(words.size(), room);
                 cut > 1 && cut < words.size() && ((unsigned char)words[cut] & 0xc0) == 0x80;)
                --cut;
        text += line + std::string(words.substr(0, cut)) + "\n";
        words.remove_prefix(std::min(words.size(), cut + (in_word ? 0 : 1)));
        line.assign(indent, ' ');
    }
    return text;
}

// The report fits the narrowest window the pattern takes.
constexpr std::size_t report_width = layout::columns_needed;

std::string run_in_words(const char *which, const run_figures &run, bool asked) {
    std::string text = std::string(which) + "\n";
    if (!run.pause_column)
        return text +
               wrapped("  ", "not measured: this console answers no escape sequence", report_width);
    for (const std::string &said :
         {cells_in_words(run), backspaced_in_words(run), mode_in_words(run.mode, asked)})
        text += wrapped("  ", said, report_width);
    return text;
}

std::string named_in_words(const result &got) {
    const std::string said = got.xtversion ? "\"" + *got.xtversion + "\"" : "";
    if (got.name_from == "argument")
        return "Named on the command line" +
               (said.empty() ? std::string() : "; it says it is " + said) + ".";
    if (got.name_from == "console")
        return "Named by the console itself.";
    if (got.name_from == "xtversion")
        return "Named by its own answer to XTVERSION, " + said +
               (got.term_program == "-" ? std::string()
                                        : ", not by TERM_PROGRAM (" + got.term_program +
                                              "), which it may have inherited") +
               ".";
    if (got.name_from == "agreed")
        return "Named by TERM_PROGRAM, which its answer to XTVERSION, " + said + ", agrees with.";
    if (got.name_from == "environment")
        return "Named by TERM_PROGRAM alone, which a terminal inside another inherits: it did "
               "not answer XTVERSION.";
    return "It did not answer XTVERSION, and TERM_PROGRAM is not set: name it on the command "
           "line.";
}

std::string report(const result &got, const std::vector<std::string> &values) {
    const std::string title = (got.terminal == "-" ? "An unnamed terminal" : got.terminal) +
                              (got.version == "-" ? "" : " " + got.version) + ", on " + got.system +
                              ", TERM " + got.term + ".";
    std::string text = wrapped("", title, report_width) +
                       wrapped("", named_in_words(got), report_width) + "\n" +
                       run_in_words("As found:", got.found, got.asked_by_escapes) +
                       run_in_words("Mode 2027 reset:", got.reset, got.asked_by_escapes) +
                       run_in_words("Mode 2027 set:", got.set, got.asked_by_escapes) + "\n";
    if (got.asked_by_escapes)
        text += wrapped("",
                        got.fenced ? "It answered device attributes (DA1), which fenced every "
                                     "answer."
                                   : "It did not answer device attributes (DA1): its answers "
                                     "were taken in order, unfenced.",
                        report_width);
    if (got.left) {
        static const char *const whose[] = {"", "the DECRQM request", "the XTVERSION request",
                                            "the DECRQM and XTVERSION requests"};
        text += wrapped("",
                        *got.left == 0 ? "The questions left nothing on the screen."
                                       : "It printed " + std::to_string(*got.left) +
                                             (*got.left == 1 ? " cell" : " cells") + " of " +
                                             whose[int(*got.left_by_whom)] +
                                             " as text, not taking it as a sequence.",
                        report_width);
    }
    return text + "\n" +
           wrapped("",
                   "To send it in, copy this whole report, from its first line to the last, "
                   "into an issue on the project's tracker. The line, in a form that survives "
                   "the copy (tavrin-measure --line prints it with tabs):",
                   report_width) +
           copy_safe(values);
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
    // A signal that came while answers were waited for: it ends the
    // program once all is put back.
    std::optional<interrupted> ending;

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
    // cursor is ready for whatever is printed next, and the tty's settings
    // are as found.  Nothing here may hide why it ended.
    void put_back(bool settle = true) {
        if (put)
            return;
        put = true;
        term.stop_tavrin();
        try {
            if (settle)
                measured.settle();
        } catch (const interrupted &signal) {
            ending = signal;
        } catch (...) {
        }
        try {
            put_mode_back();
            // At the margin for whatever is printed next; where the screen
            // was never cleared, where the user had the cursor (DECRC).
            if (measured.has_written())
                term.send(measured.has_cleared() ? "\r" : "\0338");
        } catch (...) {
        }
        term.restore();
    }

    // A signal heard while putting back ends the program after all.
    void end_if_signalled() const {
        if (ending)
            throw *ending;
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
        end_if_signalled();
        if (stop.stop)
            terminal::pause_for_job_control();
        measured.start_over();
        put = false;
        term.quiet();
        if (!mode_asked.empty())
            term.send(mode_asked);
    }
};

// The three runs, and all put back.  A console that answers no escape may
// print one it does not know, and nothing would tell what it made of the
// request: it gets one run.  The mode is set last, so that the pattern left
// on the screen is the one drawn with it set.
result measure_runs(session &the, const std::string &tavrin) {
    result got;
    the.term.open();
    the.term.quiet();
    got.found = the.run(tavrin);
    the.mode_found = got.found.mode;
    if (the.measured.asks_by_escapes()) {
        the.ask_mode(reset_mode);
        got.reset = the.run(tavrin);
        the.ask_mode(set_mode);
        got.set = the.run(tavrin);
    }
    // An answer sent twice, still on its way, fails the measurement here.
    the.finish();
    return got;
}

// What was asked on the command line.
struct request {
    bool line_alone = false;
    std::optional<std::string> tavrin;
    std::vector<std::string> names;
    std::optional<std::string> said; // a text to print instead of measuring
};

constexpr std::string_view usage =
    "usage: tavrin-measure [--line] [--tavrin PATH] [--] [TERMINAL [VERSION]]\n"
    "       tavrin-measure --fields | --version | --help [fields]";

std::string help() {
    return std::string(usage) +
           "\n\n"
           "Measures the terminal it runs in: runs tavrin there three times (as found,\n"
           "with mode 2027 reset, with it set), asking the terminal where its cursor\n"
           "stands, and prints what the terminal gave: where standard output is a\n"
           "terminal, a report in words that ends with the line to send in; else one\n"
           "line of tab-separated fields.  Leave the window at its size and type\n"
           "nothing for the three seconds it takes.  Where a figure is in doubt it\n"
           "prints no line but a message, and exits 1.\n"
           "\n"
           "TERMINAL and VERSION name the terminal; by default its own answer to\n"
           "XTVERSION does, or TERM_PROGRAM and TERM_PROGRAM_VERSION.  tavrin is the\n"
           "one beside tavrin-measure, else the one on PATH.\n"
           "\n"
           "  --line         print the tab-separated line alone, even to a terminal\n"
           "  --tavrin PATH  the tavrin to run\n"
           "  --fields       print the fields' names, tab-separated, and exit\n"
           "  --help fields  say what each field is\n"
           "  --version      print the version and exit\n"
           "\n"
           "man tavrin-measure tells the rest.\n";
}

// Each field with its meaning, wrapped to 80 columns.
std::string fields_help() {
    std::string text = "The line's fields, in order (- where there is no figure):\n";
    for (const field &one : fields) {
        std::string lead = "  " + std::string(one.name);
        lead.resize(std::max<std::size_t>(lead.size() + 1, 20), ' ');
        text += wrapped(lead, one.meaning, 80);
    }
    return text;
}

std::string field_names() {
    std::vector<std::string> names;
    for (const field &one : fields)
        names.push_back(one.name);
    return line_of(names);
}

[[noreturn]] void usage_error(const std::string &why) {
    throw failure{made_safe(why) + "\n" + std::string(usage), 2};
}

// The options, each bound to what it does; one that takes a value takes it
// after "=" or as the next argument.
struct option {
    const char *name;
    bool takes_value;
    void (*handle)(request &, const std::optional<std::string> &value);
};

const option options[] = {
    {"--line", false, [](request &r, const std::optional<std::string> &) { r.line_alone = true; }},
    {"--tavrin", true, [](request &r, const std::optional<std::string> &path) { r.tavrin = path; }},
    {"--fields", false,
     [](request &r, const std::optional<std::string> &) { r.said = field_names(); }},
    {"--version", false,
     [](request &r, const std::optional<std::string> &) {
         r.said = "tavrin-measure " TAVRIN_VERSION "\n";
     }},
    {"--help", false, [](request &r, const std::optional<std::string> &) { r.said = help(); }},
};

request parse(const std::vector<std::string> &arguments) {
    request asked;
    bool options_end = false;
    for (std::size_t at = 0; at < arguments.size() && !asked.said; ++at) {
        const std::string &argument = arguments[at];
        if (options_end || argument == "-" || argument.rfind("-", 0) != 0) {
            if (asked.names.size() == 2)
                usage_error("one argument too many: " + argument);
            asked.names.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_end = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument == "-h" ? "--help" : argument.substr(0, equals);
        const option *chosen = std::find_if(std::begin(options), std::end(options),
                                            [&](const option &one) { return name == one.name; });
        if (chosen == std::end(options))
            usage_error("no option " + argument);
        std::optional<std::string> value;
        if (equals != std::string::npos)
            value = argument.substr(equals + 1);
        if (chosen->takes_value && !value) {
            if (at + 1 == arguments.size())
                usage_error(name + " needs a value");
            value = arguments[++at];
        } else if (!chosen->takes_value && value) {
            usage_error(name + " takes no value");
        }
        if (chosen->takes_value && value->empty())
            usage_error(name + " needs a value");
        chosen->handle(asked, value);
        if (!asked.said)
            continue;
        // "--help fields" asks for the fields' meanings; nothing else may
        // follow an option that asks for no measurement.
        if (name == "--help" && at + 1 < arguments.size() && arguments[at + 1] == "fields")
            asked.said = fields_help(), ++at;
        if (at + 1 < arguments.size())
            usage_error(name + " takes no argument " + arguments[at + 1]);
    }
    return asked;
}

// The figures, named and ready to print, once the terminal is put back.
result measured(session &the, const std::string &tavrin, const std::vector<std::string> &names) {
    result got = measure_runs(the, tavrin);
    name_it(got, names, the.term.own_name(), the.measured.version());
    got.asked_by_escapes = the.measured.asks_by_escapes();
    got.method = the.measured.method();
    if (const auto said = the.measured.version())
        got.xtversion = one_field(*said);
    got.left = the.measured.questions_left();
    got.left_by_whom = the.measured.questions_left_by();
    got.fenced = the.measured.fences();
    got.system = one_field(system_name());
    got.term = one_field(environment("TERM").value_or(""));
    got.term_program = one_field(environment("TERM_PROGRAM").value_or(""));
    return got;
}

int measure(const char *run_as, const std::vector<std::string> &arguments, bool output_closed) {
    const request asked = parse(arguments);
    if (asked.said) {
        if (const auto error = print(*asked.said))
            throw failure{"standard output refused the text: " + *error};
        return 0;
    }
    if (output_closed)
        throw failure{"standard output is closed: the line would have nowhere to go"};
    std::optional<std::string> tavrin = asked.tavrin;
    if (!tavrin && !(tavrin = default_tavrin(run_as)))
        throw failure{"no tavrin beside tavrin-measure or on PATH: give one with --tavrin PATH"};
    if (!runnable(*tavrin))
        throw failure{"no tavrin to run at " + made_safe(*tavrin)};

    session the;
    struct on_every_way_out {
        session &the;
        ~on_every_way_out() { the.put_back(); }
    } finally{the};
    result got;
    try {
        got = measured(the, *tavrin, asked.names);
    } catch (failure &fault) {
        // Put back first, so that the message can say whether every
        // answer came in.
        the.put_back();
        the.end_if_signalled();
        if (!the.measured.settled())
            fault.why += "; the terminal may still answer, and what it sends may appear in the "
                         "shell";
        throw;
    }
    const std::vector<std::string> values = values_of(got);
    const std::string text =
        !asked.line_alone && output_is_terminal() ? report(got, values) : line_of(values);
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
