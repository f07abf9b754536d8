// Naming the terminal measured, and saying where its name came from.

#include "naming.h"

#include <algorithm>
#include <regex>

#include "terminal.h"

namespace {

// XTVERSION's text: "tmux 3.3a", "XTerm(379)": a name, then its version
// after a space or in parentheses.
std::pair<std::string, std::string> name_and_version(const std::string &answer) {
    const std::size_t open = answer.find('(');
    if (open != std::string::npos && open > 0 && answer.back() == ')')
        return {answer.substr(0, open), answer.substr(open + 1, answer.size() - open - 2)};
    const std::size_t space = answer.find(' ');
    if (space != std::string::npos && space > 0)
        return {answer.substr(0, space), answer.substr(space + 1)};
    return {answer, "-"};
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

// The markers set, each by name, with its value where the table keeps it
// and it has a version's shape, so that no home, user, host or path is
// ever kept.
std::string markers_of(std::vector<std::string_view> &set) {
    const std::regex version{std::string(vocabulary::marker_version)};
    const std::regex version_mode{std::string(vocabulary::marker_version_mode)};
    std::string field;
    for (const vocabulary::marker &one : vocabulary::markers) {
        const auto value = environment(std::string(one.name).c_str());
        if (!value)
            continue;
        set.push_back(one.name);
        field += (field.empty() ? "" : ",") + std::string(one.name);
        const bool shaped = one.kept == vocabulary::kept::version
                                ? std::regex_match(*value, version)
                                : one.kept == vocabulary::kept::version_mode &&
                                      std::regex_match(*value, version_mode);
        if (shaped)
            field += "=" + made_safe(*value);
    }
    return field.empty() ? "-" : field;
}

bool is_set(const result &got, std::string_view name) {
    return std::find(got.markers_set.begin(), got.markers_set.end(), name) != got.markers_set.end();
}

// tmux from 3.2 on, which sets TERM_PROGRAM, answers XTVERSION itself:
// where nothing answered, what the terminal is was started inside tmux.
// GNU screen sets STY in its windows and TERM to screen or screen.*, which
// a terminal with a window of its own sets to its own.
bool screen_inside_tmux(const result &got) {
    return got.term_program == "tmux" && is_set(got, "STY") && got.term.rfind("screen", 0) == 0;
}

} // namespace

// Whether a marker of a program that runs inside another terminal, and sets
// no TERM_PROGRAM of its own, is set: a TERM_PROGRAM beside it may be the
// outer terminal's.
bool inner_marker_set(const result &got) {
    for (const vocabulary::marker &one : vocabulary::markers)
        if (one.kind == vocabulary::marker_kind::inner && is_set(got, one.name))
            return true;
    return false;
}

// The name: the arguments', a console's own, else the terminal's answer,
// which names the terminal that answers; TERM_PROGRAM is inherited by a
// terminal started inside another, so it names it only where that answer
// agrees, or none came and the markers do not show it inherited.
void name_it(result &got, const std::vector<std::string> &names,
             const std::optional<std::pair<std::string, std::string>> &own,
             const std::optional<std::string> &xtversion) {
    namespace from = vocabulary::name_from;
    const auto program = environment("TERM_PROGRAM");
    const std::string program_version = environment("TERM_PROGRAM_VERSION").value_or("-");
    got.term = one_field(environment("TERM").value_or(""));
    got.term_program = one_field(program.value_or(""));
    got.markers = markers_of(got.markers_set);
    const bool answered = xtversion && one_field(*xtversion) != "-";
    std::pair<std::string, std::string> name{"-", "-"};
    got.name_from = "-";
    if (!names.empty()) {
        name = {names[0], names.size() > 1 ? names[1] : "-"};
        got.name_from = from::argument;
    } else if (own) {
        name = *own;
        got.name_from = from::console;
    } else if (answered) {
        name = name_and_version(*xtversion);
        got.name_from = from::xtversion;
        if (program && same_program(*program, name.first)) {
            name = {*program, program_version == "-" ? name.second : program_version};
            got.name_from = from::agreed;
        }
    } else if (screen_inside_tmux(got)) {
        name = {"screen", "-"};
        got.name_from = from::markers;
    } else if (got.term_program != "-" && got.term_program != "tmux" && !inner_marker_set(got)) {
        name = {*program, program_version};
        got.name_from = from::environment;
    }
    got.terminal = one_field(name.first);
    got.version = one_field(name.second);
}
