// The clusters: each written at the margin of one line, the cursor asked,
// one backspace, the cursor asked again, and the line cleared, every
// question of a run sent at once; then what the runs gave, as lines, a
// report and a copy-safe form.

#include "clusters.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "report.h"

namespace {

// Each byte of the code points in UTF-8, handed to take in turn.
template <typename taker> constexpr void encode(std::u32string_view points, taker take) {
    constexpr unsigned char leads[] = {0x00, 0xc0, 0xe0, 0xf0};
    for (const char32_t point : points) {
        const int continuing = point < 0x80 ? 0 : point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
        take((unsigned char)(leads[continuing] | point >> 6 * continuing));
        for (int at = continuing - 1; at >= 0; --at)
            take((unsigned char)(0x80 | (point >> 6 * at & 0x3f)));
    }
}

// The farmer is the pattern's own sequence, so that its figures check the
// plain run's and the plain run's check them.
constexpr bool farmer_is_pattern() {
    for (const vocabulary::cluster &one : vocabulary::clusters) {
        if (one.id != "farmer")
            continue;
        std::size_t at = 0;
        bool same = true;
        encode(one.points, [&](unsigned char byte) {
            same =
                same && at < pattern::tavrin.size() && (unsigned char)pattern::tavrin[at] == byte;
            ++at;
        });
        return same && at == pattern::tavrin.size();
    }
    return false;
}
static_assert(farmer_is_pattern(), "clusters.tsv: the farmer is not the pattern's sequence");

} // namespace

std::string utf8(std::u32string_view points) {
    std::string bytes;
    encode(points, [&](unsigned char byte) { bytes += char(byte); });
    return bytes;
}

namespace {

const char *const cluster_moved =
    "the cursor left the line a cluster was written on: something else wrote to the "
    "terminal, or it reads no UTF-8; run it again with nothing else writing";

} // namespace

// Each cluster at the margin of the home row, which is cleared after it, so
// that no cluster meets another.  A terminal asked by escapes gets every
// question at once and answers in order; one that lost answers to so many
// is asked about them again, half as many at a time, down to one cluster
// at a time, and so on in the runs that follow.  A console that answers
// none is read through its own account, its window cleared after each
// cluster.
void measurement::run_clusters(run_figures &figures) {
    std::vector<position> at;
    constexpr std::size_t count = std::size(vocabulary::clusters);
    for (std::size_t from = 0; by_escapes && from < count;) {
        std::vector<std::string> befores;
        for (std::size_t cluster = from; cluster < std::min(count, from + clusters_at_once);
             ++cluster) {
            befores.push_back(utf8(vocabulary::clusters[cluster].points));
            befores.emplace_back("\b");
            // The line cleared, and the cursor back at the margin: where
            // it is not, something else wrote there.
            befores.emplace_back("\r\033[K");
        }
        const std::optional<std::vector<position>> got = questions(befores);
        if (got) {
            at.insert(at.end(), got->begin(), got->end());
            from += befores.size() / 3;
        } else if (clusters_at_once > 1) {
            clusters_at_once /= 2;
        } else {
            throw fault("the terminal loses answers: asked where the cursor was after a "
                        "single cluster, it answered a later request but not all of those");
        }
    }
    for (std::size_t cluster = 0; !by_escapes && cluster < count; ++cluster) {
        term.send_text(utf8(vocabulary::clusters[cluster].points));
        at.push_back(cursor_now());
        term.send("\b");
        at.push_back(cursor_now());
        term.clear();
        at.push_back(cursor_now());
    }
    for (std::size_t cluster = 0; cluster < count; ++cluster) {
        const position after = at[3 * cluster], backspaced = at[3 * cluster + 1];
        const position cleared = at[3 * cluster + 2];
        if (after.row != 0 || backspaced.row != 0 || cleared != position{0, 0})
            throw misplaced(cluster_moved);
        // A backspace goes back, never past the margin.
        if (backspaced.column < 0 || backspaced.column > after.column)
            throw moved();
        figures.clusters.push_back({after.column, after.column - backspaced.column});
    }
}

namespace {

using runs = const run_figures result::*;
constexpr runs the_runs[] = {&result::found, &result::reset, &result::set};

std::string figure(const result &got, runs run, std::size_t cluster, bool backspaced) {
    const std::vector<cluster_figures> &figures = (got.*run).clusters;
    if (cluster >= figures.size())
        return "-";
    return std::to_string(backspaced ? figures[cluster].backspaced : figures[cluster].cells);
}

std::vector<std::string> header_values(const result &got) {
    std::vector<std::string> values;
    for (const field &one : cluster_header)
        values.push_back(one.value(got));
    return values;
}

} // namespace

std::string cluster_value::id(const result &, std::size_t cluster) {
    return std::string(vocabulary::clusters[cluster].id);
}
std::string cluster_value::cells(const result &got, std::size_t cluster) {
    return figure(got, &result::found, cluster, false);
}
std::string cluster_value::backspaced(const result &got, std::size_t cluster) {
    return figure(got, &result::found, cluster, true);
}
std::string cluster_value::cells_reset(const result &got, std::size_t cluster) {
    return figure(got, &result::reset, cluster, false);
}
std::string cluster_value::backspaced_reset(const result &got, std::size_t cluster) {
    return figure(got, &result::reset, cluster, true);
}
std::string cluster_value::cells_set(const result &got, std::size_t cluster) {
    return figure(got, &result::set, cluster, false);
}
std::string cluster_value::backspaced_set(const result &got, std::size_t cluster) {
    return figure(got, &result::set, cluster, true);
}

std::string cluster_lines(const result &got) {
    std::string lines = line_of(header_values(got));
    for (std::size_t cluster = 0; cluster < std::size(vocabulary::clusters); ++cluster) {
        std::vector<std::string> values;
        for (const cluster_column &column : cluster_columns)
            values.push_back(column.value(got, cluster));
        lines += line_of(values);
    }
    return lines;
}

std::string cluster_field_names() {
    std::vector<std::string> header, cluster;
    for (const field &one : cluster_header)
        header.emplace_back(one.name);
    for (const cluster_column &column : cluster_columns)
        cluster.emplace_back(column.name);
    return line_of(header) + line_of(cluster);
}

std::string cluster_fields_help() {
    const auto described = [](std::string_view name, std::string_view meaning) {
        std::string lead = "  " + std::string(name);
        lead.resize(std::max<std::size_t>(lead.size() + 1, 20), ' ');
        return wrapped(lead, meaning, 80);
    };
    std::string text = "The header line's fields, in order (- where there is no figure):\n";
    for (const field &one : cluster_header) {
        std::string_view meaning = one.meaning;
        for (const field &plain : fields)
            meaning = meaning.empty() && plain.name == one.name ? plain.meaning : meaning;
        text += described(one.name, meaning);
    }
    text += "Then a line for each cluster, its fields in order:\n";
    for (const cluster_column &column : cluster_columns)
        text += described(column.name, column.meaning);
    return text;
}

namespace {

constexpr std::size_t report_width = layout::columns_needed;
constexpr const char *run_names[] = {"as found", "with the mode reset", "with the mode set"};

// A figure of the copy-safe form: one digit, or more within parentheses;
// - where the run was not made.
std::string packed(const std::string &figure) {
    return figure.size() == 1 ? figure : "(" + figure + ")";
}

// The form: the header's values, then every cluster's six figures, in
// clusters.tsv's order, as one value.
std::string cluster_copy_safe(const result &got) {
    std::vector<std::string> values = header_values(got);
    std::string figures;
    for (std::size_t cluster = 0; cluster < std::size(vocabulary::clusters); ++cluster)
        for (const runs run : the_runs)
            figures +=
                packed(figure(got, run, cluster, false)) + packed(figure(got, run, cluster, true));
    values.push_back(figures);
    return copy_safe(values, vocabulary::cluster_form_tag);
}

// Each class, with how many of its clusters took, in each run, the sum of
// their code points' widths, the cluster as one, or neither; - where the
// run was not made.
std::string by_class(const result &got) {
    std::vector<std::string_view> classes;
    for (const vocabulary::cluster &one : vocabulary::clusters)
        if (std::find(classes.begin(), classes.end(), one.class_name) == classes.end())
            classes.push_back(one.class_name);
    char line[128];
    std::string text = "By class, how many took the sum of widths/as one/else, by run:\n"
                       "class        n  as found   reset      set\n";
    for (const std::string_view name : classes) {
        int in_class = 0;
        int counts[3][3] = {};
        for (std::size_t cluster = 0; cluster < std::size(vocabulary::clusters); ++cluster) {
            const vocabulary::cluster &one = vocabulary::clusters[cluster];
            if (one.class_name != name)
                continue;
            ++in_class;
            for (int run = 0; run < 3; ++run) {
                const std::vector<cluster_figures> &figures = (got.*the_runs[run]).clusters;
                if (figures.empty())
                    continue;
                const int cells = figures[cluster].cells;
                counts[run][0] += cells == one.sum;
                counts[run][1] += cells == one.one;
                counts[run][2] += cells != one.sum && cells != one.one;
            }
        }
        (void)std::snprintf(line, sizeof line, "%-10.10s%3d", std::string(name).c_str(), in_class);
        text += line;
        for (int run = 0; run < 3; ++run) {
            const bool made = !(got.*the_runs[run]).clusters.empty();
            const std::string shown = !made ? "-"
                                            : std::to_string(counts[run][0]) + "/" +
                                                  std::to_string(counts[run][1]) + "/" +
                                                  std::to_string(counts[run][2]);
            (void)std::snprintf(line, sizeof line, "  %-9s", shown.c_str());
            text += line;
        }
        text.erase(text.find_last_not_of(' ') + 1);
        text += "\n";
    }
    return text;
}

// "what a, b, c and 4 more.", in at most that many lines of the report.
std::string listed(const std::string &what, const std::vector<std::string> &things, long most = 2) {
    const auto lines = [](const std::string &text) {
        const std::string wrapped_text = wrapped("", text, report_width);
        return std::count(wrapped_text.begin(), wrapped_text.end(), '\n');
    };
    std::string text = what;
    for (std::size_t at = 0; at < things.size(); ++at) {
        const std::string next = text + (at ? ", " : " ") + things[at];
        const std::size_t left = things.size() - at - 1;
        if (at > 0 && lines(next + (left ? " and " + std::to_string(left) + " more." : ".")) > most)
            return wrapped("", text + " and " + std::to_string(left + 1) + " more.", report_width);
        text = next;
    }
    return wrapped("", text + ".", report_width);
}

std::string standing_out(const result &got) {
    std::vector<std::string> changed, by_clusters, wide;
    const auto &reset = got.reset.clusters, &set = got.set.clusters;
    for (std::size_t cluster = 0; cluster < std::size(vocabulary::clusters); ++cluster) {
        const std::string id(vocabulary::clusters[cluster].id);
        if (!reset.empty() && !set.empty() && reset[cluster].cells != set[cluster].cells)
            changed.push_back(id + " " + std::to_string(reset[cluster].cells) + "/" +
                              std::to_string(set[cluster].cells));
        int widest = 0;
        bool stepped = false;
        for (const runs run : the_runs) {
            const std::vector<cluster_figures> &figures = (got.*run).clusters;
            if (figures.empty())
                continue;
            widest = std::max(widest, figures[cluster].cells);
            stepped = stepped || figures[cluster].backspaced > 1;
        }
        if (stepped)
            by_clusters.push_back(id);
        if (widest > 2)
            wide.push_back(id + " " + std::to_string(widest));
    }
    std::string text;
    if (!changed.empty())
        text += listed("Cells mode 2027 changed (reset/set):", changed);
    else if (!reset.empty() && !set.empty())
        text += got.set.mode ? "Mode 2027 changed no cluster's cells.\n"
                             : "Mode 2027, which it did not answer about, changed no "
                               "cluster's cells.\n";
    text += by_clusters.empty() ? "A backspace went back one cell after every cluster.\n"
                                : listed("Backspaced by more than a cell:", by_clusters);
    text += wide.empty() ? "No cluster took more than two cells.\n"
                         : listed("Over two cells:", wide, 1);
    return text;
}

} // namespace

std::string cluster_report(const result &got) {
    const std::string title = (got.terminal == "-" ? "An unnamed terminal" : got.terminal) +
                              (got.version == "-" ? "" : " " + got.version) + ", on " + got.system +
                              ", TERM " + got.term + ".";
    const std::string to = *TAVRIN_HOMEPAGE ? TAVRIN_HOMEPAGE : "whoever gave you tavrin";
    return wrapped("", title, report_width) + by_class(got) + standing_out(got) +
           wrapped("",
                   "Send the block below alone to " + to + ", from " +
                       std::string(vocabulary::cluster_form_tag) +
                       "/ to its check; --clusters --line prints it with tabs:",
                   report_width) +
           cluster_copy_safe(got);
}
