// Naming the terminal measured, and saying where its name came from.

#include "naming.h"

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

} // namespace

// The name: the arguments', a console's own, else the terminal's answer,
// which names the terminal that answers; TERM_PROGRAM is inherited by a
// terminal started inside another, so it names it only where that answer
// agrees or none came.
void name_it(result &got, const std::vector<std::string> &names,
             const std::optional<std::pair<std::string, std::string>> &own,
             const std::optional<std::string> &xtversion) {
    namespace from = vocabulary::name_from;
    const auto program = environment("TERM_PROGRAM");
    const std::string program_version = environment("TERM_PROGRAM_VERSION").value_or("-");
    std::pair<std::string, std::string> name{"-", "-"};
    got.name_from = "-";
    if (!names.empty()) {
        name = {names[0], names.size() > 1 ? names[1] : "-"};
        got.name_from = from::argument;
    } else if (own) {
        name = *own;
        got.name_from = from::console;
    } else if (xtversion && one_field(*xtversion) != "-") {
        name = name_and_version(*xtversion);
        got.name_from = from::xtversion;
        if (program && same_program(*program, name.first)) {
            name = {*program, program_version == "-" ? name.second : program_version};
            got.name_from = from::agreed;
        }
    } else if (program) {
        name = {*program, program_version};
        got.name_from = from::environment;
    }
    got.terminal = one_field(name.first);
    got.version = one_field(name.second);
}
