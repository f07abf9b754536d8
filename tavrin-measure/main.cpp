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
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clusters.h"
#include "line.h"
#include "report.h"
#include "session.h"
#include "terminal.h"

namespace {

// What was asked on the command line.
struct request {
    bool line_alone = false;
    bool clusters = false;
    std::optional<std::string> tavrin;
    std::vector<std::string> names;
    std::optional<std::string> to_print; // a text to print instead of measuring
};

constexpr std::string_view usage =
    "usage: tavrin-measure [--line] [--tavrin PATH] [--] [TERMINAL [VERSION]]\n"
    "       tavrin-measure --clusters [--line] [--] [TERMINAL [VERSION]]\n"
    "       tavrin-measure [--clusters] --fields | --version | --help [fields]";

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
           "TERMINAL and VERSION name the terminal; by default its answer to XTVERSION\n"
           "does, or TERM_PROGRAM where the markers do not show it inherited (the\n"
           "manual's rule).  tavrin is the one beside tavrin-measure, else on PATH.\n"
           "\n"
           "  --line         print the tab-separated line alone, even to a terminal\n"
           "  --clusters     measure instead the grapheme clusters terminals disagree on\n"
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
        names.emplace_back(one.name);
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
    {"--clusters", false,
     [](request &r, const std::optional<std::string> &) { r.clusters = true; }},
    {"--tavrin", true, [](request &r, const std::optional<std::string> &path) { r.tavrin = path; }},
    {"--fields", false,
     [](request &r, const std::optional<std::string> &) {
         r.to_print = r.clusters ? cluster_field_names() : field_names();
     }},
    {"--version", false,
     [](request &r, const std::optional<std::string> &) {
         r.to_print = "tavrin-measure " TAVRIN_VERSION "\n";
     }},
    {"--help", false, [](request &r, const std::optional<std::string> &) { r.to_print = help(); }},
};

request parse(const std::vector<std::string> &arguments) {
    request asked;
    bool options_end = false;
    for (std::size_t at = 0; at < arguments.size() && !asked.to_print; ++at) {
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
        if (!asked.to_print)
            continue;
        // "--help fields" asks for the fields' meanings; nothing else may
        // follow an option that asks for no measurement.
        if (name == "--help" && at + 1 < arguments.size() && arguments[at + 1] == "fields")
            asked.to_print = asked.clusters ? cluster_fields_help() : fields_help(), ++at;
        if (at + 1 < arguments.size())
            usage_error(name + " takes no argument " + arguments[at + 1]);
    }
    if (asked.clusters && asked.tavrin && !asked.to_print)
        usage_error("--tavrin has no use with --clusters, which runs no tavrin");
    return asked;
}

// What the command line asked: a text, or the measurement and its line.
int do_as_asked(const char *run_as, const std::vector<std::string> &arguments, bool output_closed) {
    const request asked = parse(arguments);
    if (asked.to_print) {
        if (const auto error = print(*asked.to_print))
            throw failure{"standard output refused the text: " + *error};
        return 0;
    }
    if (output_closed)
        throw failure{"standard output is closed: the line would have nowhere to go"};
    session measuring;
    if (asked.clusters) {
        // The clusters need no tavrin.
        measuring.measure_clusters();
        const result got = measuring.figures({}, asked.names);
        const std::string text =
            !asked.line_alone && output_is_terminal() ? cluster_report(got) : cluster_lines(got);
        if (const auto error = print(text))
            throw failure{"the lines could not be written to standard output: " + *error};
        return 0;
    }
    std::optional<std::string> tavrin = asked.tavrin;
    if (!tavrin && !(tavrin = default_tavrin(run_as)))
        throw failure{"no tavrin beside tavrin-measure or on PATH: give one with --tavrin PATH"};
    if (!runnable(*tavrin))
        throw failure{"no tavrin to run at " + made_safe(*tavrin)};

    const result got = measuring.figures(*tavrin, asked.names);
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
        return do_as_asked(argc > 0 ? argv[0] : nullptr, command_line(argc, argv), output_closed);
    } catch (const failure &fault) {
        std::fprintf(stderr, "tavrin-measure: %s\n", fault.why.c_str());
        return fault.status;
    } catch (const interrupted &signal) {
        std::fprintf(stderr, "tavrin-measure: interrupted; %s\n",
                     signal.not_put_back ? signal.not_put_back->c_str()
                                         : "the terminal is as it was");
        terminal::end_by(signal.signal);
    } catch (const std::exception &fault) {
        // Out of memory, say: the terminal was put back on the way here.
        std::fprintf(stderr, "tavrin-measure: %s\n", fault.what());
        return 1;
    }
}
