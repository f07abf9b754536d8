// The report in words.  Its figures are the line's, in the words a person
// reads; the line ends it, in the form that survives a copy.

#include "report.h"

#include <algorithm>

#include "naming.h"

// Each pass takes one line off the front of words. Empty words give an empty string, without even
// the lead. Width must be greater than the lead's length: the subtraction below is unsigned, and
// with no room left nothing would be taken off and the loop would not end.
std::string wrapped(const std::string &lead, std::string_view words, std::size_t width) {
    std::string text, line = lead;
    const std::size_t indent = lead.size();
    while (!words.empty()) {
        const std::size_t room = width - indent;
        // The search may land on the space just past the room, so a line can be filled exactly:
        // with width 10 and a lead of 2, room is 8, and "one line feed" is cut at the space at
        // index 8, giving "one line".
        std::size_t cut = words.size() <= room ? words.size() : words.rfind(' ', room);
        // A word longer than a line is cut between characters, not in one,
        // and loses no space.
        const bool in_word = cut == std::string_view::npos || cut == 0;
        // Steps back while the byte after the cut continues a UTF-8 character: with room 8 and a
        // two-byte character at bytes 7 and 8, the cut moves from 8 to 7. It stops at 1, so that
        // every pass takes something off even if the bytes are not valid UTF-8.
        if (in_word)
            for (cut = std::min(words.size(), room);
                 cut > 1 && cut < words.size() && ((unsigned char)words[cut] & 0xc0) == 0x80;)
                --cut;
        text += line + std::string(words.substr(0, cut)) + "\n";
        // A break at a space drops that space. The last piece has none after it, so the sum is
        // held to what is left: removing more than the view holds is undefined.
        words.remove_prefix(std::min(words.size(), cut + (in_word ? 0 : 1)));
        line.assign(indent, ' ');
    }
    return text;
}

namespace {

// The count is compared as text with the two widths in the vocabulary; one that matches neither is
// told without a meaning.
std::string cells_in_words(const run_figures &run) {
    const std::string taken = cells(run);
    const std::string counted = taken + (taken == "1" ? " cell" : " cells");
    if (taken == std::to_string(vocabulary::joined_cells))
        return counted + ", as wide as one joined farmer";
    if (taken == std::to_string(vocabulary::apart_cells))
        return counted + ", as wide as a man and an ear of rice side by side";
    return counted;
}

std::string backspaced_in_words(const run_figures &run) {
    const std::string moved = backspaced(run);
    // "-" stands for no count and must be caught before the sentence below, which would print it
    // as a number of cells.
    if (moved == "-")
        return "the five backspaces were not counted: the closing line feed took the cursor "
               "back to the margin";
    // Only the total is known, so "one cell each" is said just where it equals layout::backspaces;
    // a total of 2 reads "moved 2 cells back, not one each". The word "five" is written out here
    // and above, so it must change along with that constant.
    return "the five backspaces moved " + moved + (moved == "1" ? " cell" : " cells") + " back" +
           (moved == std::to_string(layout::backspaces) ? ", one cell each" : ", not one each");
}

// Not asked is tested before no answer, since a run that was never asked has no mode either. An
// answer of 0 is still an answer: the optional is tested, not its number.
std::string mode_in_words(std::optional<int> mode, bool asked) {
    if (!asked)
        return "was not asked about mode 2027";
    if (!mode)
        return "did not answer about mode 2027";
    if (const vocabulary::answer *answer = vocabulary::answer_numbered(*mode))
        return std::string(answer->sentence);
    return "gave an answer about mode 2027 not in the standard (" + std::to_string(*mode) + ")";
}

// The report fits the narrowest window the pattern takes.
constexpr std::size_t report_width = layout::columns_needed;

std::string run_in_words(const char *which, const run_figures &run, bool asked) {
    std::string text = std::string(which) + "\n";
    // Where escapes are not answered, session::three_runs makes the first run alone, so the reset
    // and set runs arrive here unfilled and get this line.
    if (!run.pause_column)
        return text +
               wrapped("  ", "not measured: this console answers no escape sequence", report_width);
    for (const std::string &sentence :
         {cells_in_words(run), backspaced_in_words(run), mode_in_words(run.mode, asked)})
        text += wrapped("  ", sentence, report_width);
    return text;
}

// The programs that run inside another terminal whose markers are set, as
// "tmux (TMUX) and GNU screen (STY)".
std::string inside(const result &got) {
    // Programs come in the order of the marker table, and one with two inner markers set is named
    // once for each.
    std::vector<std::string> programs;
    for (const vocabulary::marker &one : vocabulary::markers)
        if (one.kind == vocabulary::marker_kind::inner &&
            std::find(got.markers_set.begin(), got.markers_set.end(), one.name) !=
                got.markers_set.end())
            programs.push_back(std::string(one.program) + " (" + std::string(one.name) + ")");
    std::string text;
    for (std::size_t at = 0; at < programs.size(); ++at)
        text += (at == 0 ? "" : at + 1 == programs.size() ? " and " : ", ") + programs[at];
    return text;
}

// Follows the choice name_it made, read from name_from, so a new source there needs a sentence
// here; without one it would fall through to the unnamed cases at the end.
std::string named_in_words(const result &got) {
    namespace from = vocabulary::name_from;
    // Stays empty where no answer came. Only the command line's case has to check for that:
    // name_it picks xtversion or agreed only after an answer.
    const std::string quoted = got.xtversion ? "\"" + *got.xtversion + "\"" : "";
    if (got.name_from == from::argument)
        return "Named on the command line" +
               (quoted.empty() ? std::string() : "; it says it is " + quoted) + ".";
    if (got.name_from == from::console)
        return "Named by the console itself.";
    if (got.name_from == from::xtversion)
        return "Named by its own answer to XTVERSION, " + quoted +
               (got.term_program == "-" ? std::string()
                                        : ", not by TERM_PROGRAM (" + got.term_program +
                                              "), which it may have inherited") +
               ".";
    if (got.name_from == from::agreed)
        return "Named by TERM_PROGRAM, which its answer to XTVERSION, " + quoted + ", agrees with.";
    if (got.name_from == from::environment)
        return "Named by TERM_PROGRAM alone, which a terminal inside another inherits: it did "
               "not answer XTVERSION.";
    // name_it gives this source only when TERM_PROGRAM is tmux, STY is set and TERM starts with
    // "screen", so the sentence can state all three as facts.
    if (got.name_from == from::markers)
        return "Named GNU screen by its environment, started inside tmux: it did not answer "
               "XTVERSION, which tmux does, so TERM_PROGRAM (tmux) was inherited, while STY "
               "and TERM (" +
               got.term + ") are screen's.";
    // From here on the terminal has no name. The cases mirror the reasons name_it passes over
    // TERM_PROGRAM: it is tmux's, an inner marker casts doubt on it, or it is "-", the only case
    // left for the last return.
    const std::string unnamed = "It did not answer XTVERSION, ";
    if (got.term_program == "tmux")
        return unnamed + "which tmux does: TERM_PROGRAM (tmux) was inherited by a program "
                         "started inside tmux, which did not say what it is. Name it on the "
                         "command line.";
    if (got.term_program != "-" && inner_marker_set(got))
        return unnamed + "and its environment says it was started inside " + inside(got) +
               ", so TERM_PROGRAM (" + got.term_program +
               ") may be an outer terminal's. Name it on the command line.";
    return unnamed + "and TERM_PROGRAM is not set: name it on the command line.";
}

} // namespace

// The words are drawn from got and the closing block from values, so both must come from the same
// measurement or the report contradicts itself.
std::string report(const result &got, const std::vector<std::string> &values) {
    const std::string title = (got.terminal == "-" ? "An unnamed terminal" : got.terminal) +
                              (got.version == "-" ? "" : " " + got.version) + ", on " + got.system +
                              ", TERM " + got.term + ".";
    std::string text = wrapped("", title, report_width) +
                       wrapped("", named_in_words(got), report_width) + "\n" +
                       run_in_words("As found:", got.found, got.asked_by_escapes) +
                       run_in_words("Mode 2027 reset:", got.reset, got.asked_by_escapes) +
                       run_in_words("Mode 2027 set:", got.set, got.asked_by_escapes) + "\n";
    // Without escapes no device attributes were asked for, so neither sentence would be true.
    if (got.asked_by_escapes)
        text += wrapped("",
                        got.fenced ? "It answered device attributes (DA1), which fenced every "
                                     "answer."
                                   : "It did not answer device attributes (DA1): its answers "
                                     "were taken in order, unfenced.",
                        report_width);
    // Tests whether the count is known, not whether it is zero: a known 0 has its own sentence, an
    // unknown one has none.
    if (got.left) {
        // Indexed by the number of left_by_whom, so the enum and this table must keep the same
        // order; 3 is both requests, 1 and 2 together. It is read only when cells were left, so it
        // must be set whenever left is not 0.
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
    // The block alone is what is read back: the words around it, rewrapped
    // or quoted in a copy, are not.  With no address set, the sender knows
    // whom to send it to.
    const std::string to = *TAVRIN_HOMEPAGE ? TAVRIN_HOMEPAGE : "whoever gave you tavrin";
    // The block is added as copy_safe gives it, not through wrapped, which would break it anew and
    // drop a space at each break.
    return text + "\n" +
           wrapped("",
                   "To send it in, send the block below alone to " + to +
                       ". The block is the line in a form that survives the copy "
                       "(tavrin-measure --line prints it with tabs); copy it from " +
                       std::string(vocabulary::form_tag) + "/ to its check:",
                   report_width) +
           copy_safe(values);
}
