// The measuring: one run of tavrin at a time, with every answer the
// terminal gives accounted for, so that a figure is kept only when the
// terminal gave it unambiguously.

#pragma once

#include <chrono>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pattern.h"
#include "replies.h"
#include "terminal.h"
#include "vocabulary.h"

// Where the pattern leaves the cursor, counted from the home cell, worked
// out from the pattern itself.  Row (x), the last of the drawn writes, is
// its sixth line, and the closing line feed moves down one more, keeping
// the column once carriage returns are no longer added.
namespace layout {
constexpr std::string_view row_x = pattern::drawn[std::size(pattern::drawn) - 1].view();
constexpr int pause_row = int(std::size(pattern::drawn)) - 1;
constexpr int end_row = pause_row + 1;
// "(x) ": what comes before the first copy.
constexpr int tag_cells = int(row_x.find(pattern::tavrin));
constexpr int copies = int((row_x.size() - std::size_t(tag_cells)) / pattern::tavrin.size());
constexpr int backspaces = int(pattern::closing.find_first_not_of('\b'));
// ": NG ???": what follows them, but the line feed.
constexpr int label_cells = int(pattern::closing.size()) - backspaces - 1;
// The widest line is the header, in ASCII, a cell a byte but its line
// feed; a terminal that wraps as soon as a line is full needs one more.
constexpr int widest() {
    int most = 0;
    for (const pattern::text &write : pattern::drawn) {
        bool ascii = true;
        for (std::size_t at = 0; at < write.size; ++at)
            ascii = ascii && (unsigned char)write.bytes[at] < 0x80;
        if (ascii && int(write.size) - 1 > most)
            most = int(write.size) - 1;
    }
    return most;
}
constexpr int columns_needed = widest() + 1;
constexpr int rows_needed = end_row + 1;
// Where the pattern leaves the cursor in a terminal that reads each byte as
// a character of Latin-1 or a C1 control, as xterm does without UTF-8: a
// copy is five cells, and the joiner's last byte is reverse index, which
// goes up a row, or scrolls at the top.  Row (x)'s three take the cursor
// from the header's next row to the top, where no terminal that reads
// UTF-8 leaves it, nor another writer, but by chance.
constexpr position latin1_pause() {
    position at{0, 0};
    for (const pattern::text &write : pattern::drawn)
        for (std::size_t next = 0; next < write.size; ++next) {
            const unsigned char byte = (unsigned char)write.bytes[next];
            if (byte == '\n')
                at = {at.row + 1, 0};
            else if (byte == '\b')
                at.column -= at.column > 0;
            else if (byte == 0x8d)
                at.row -= at.row > 0;
            else if ((byte >= 0x20 && byte < 0x7f) || byte >= 0xa0)
                ++at.column;
        }
    return at;
}
} // namespace layout

// The line's readers check its figures by the layout in constants.tsv: it
// must be the pattern's.
static_assert(vocabulary::tag_cells == layout::tag_cells, "constants.tsv: tag_cells");
static_assert(vocabulary::copies == layout::copies, "constants.tsv: copies");
static_assert(vocabulary::label_cells == layout::label_cells, "constants.tsv: label_cells");
static_assert(vocabulary::backspaces == layout::backspaces, "constants.tsv: backspaces");

// A GTK 4 terminal answers its first request up to 2 s after it starts.
constexpr auto answer_wait = std::chrono::seconds(5);

// A cluster's figures in a run of --clusters: the cells it took from the
// margin, and the cells one backspace after it moved back.
struct cluster_figures {
    int cells, backspaced;
};

// One run's figures, raw: the mode's answer, and 0-based columns; or, in a
// run of --clusters, each cluster's figures, in clusters.tsv's order.
struct run_figures {
    std::optional<int> mode;
    std::optional<int> pause_column, end_column;
    std::vector<cluster_figures> clusters;
};

// Which questions printed text of themselves.
enum class left_by { none, decrqm, xtversion, both };

class measurement {
public:
    explicit measurement(terminal &term);

    // One run: the mode asked, a clean screen, tavrin, the cursor once
    // row (x) is drawn, line feeds left bare for the closing write, and the
    // cursor once tavrin has ended.
    run_figures run(const std::string &tavrin);
    // Runs from now on measure the clusters instead of tavrin's pattern:
    // each written at the margin, the cursor asked, one backspace, the
    // cursor asked again.
    void measure_clusters() { clustering = true; }

    // Before the terminal is put back: every answer still due is waited
    // for, so that none reaches the shell; where the terminal cannot fence
    // its answers, a while longer, so that one sent twice is heard here.
    // After a request went unanswered, one more is sent, which the
    // terminal answers after all before it, and waited for.
    void settle();
    // Whether every answer due was heard, so that none can reach the shell.
    bool settled() const { return !gave_up; }

    // After a stop: what was due before it is no longer awaited.
    void start_over();

    // Mode 2027, asked to be reset or set for the runs that follow; put
    // back as the runs before any change found it, set where the terminal
    // said it was set, else reset, the state terminals start in; and asked
    // again as last asked, once continued after a stop.
    enum class mode_change { reset, set };
    void change_mode(mode_change change);
    void put_mode_back();
    void change_mode_again();
    // The cursor at the margin for whatever is printed next; where the
    // screen was never cleared, where the user had it.
    void put_cursor_back();

    bool asks_by_escapes() const { return by_escapes; }
    // Whether the terminal answers primary device attributes (DA1).
    bool fences() const { return fenced; }
    // The terminal's answer to XTVERSION, where it gave one.
    const std::optional<std::string> &version() const { return version_answer; }
    // Cells of text the questions left on the screen, where it was seen,
    // and which left them.
    std::optional<int> questions_left() const;
    std::optional<left_by> questions_left_by() const;
    // How the cursor was read, in the line's words.
    std::string_view method() const;

private:
    void run_relayed(const std::string &tavrin);
    void run_watched(const std::string &tavrin);
    void open_run();
    void first_questions();
    void check_margins() const;
    position question(std::string_view before = {});
    std::optional<std::vector<position>> questions(const std::vector<std::string> &befores);
    void run_clusters(run_figures &figures);
    void sort_replies();
    failure fault(const char *why);
    failure moved();
    failure misplaced(std::string why) const;
    happening heed(clock_type::time_point deadline);
    happening wait_until(clock_type::time_point deadline);
    std::string next_write(clock_type::time_point deadline, const std::string &late);
    position cursor_now();
    void check_size() const;
    void end_at(const position &end, const position &pause);

    terminal &term;
    replies heard;
    // The requests sent whose answers have not come, the marked ones apart;
    // and whether a marked one's answer came while others were due.
    int positions_due = 0, fences_due = 0, marks_due = 0;
    bool lost = false;
    // How many clusters are asked about in one write: all, until the
    // terminal has lost answers to that many.
    std::size_t clusters_at_once = std::size(vocabulary::clusters);
    std::optional<position> answered;
    // Where every position answered goes, while questions() awaits them.
    std::vector<position> *collected = nullptr;
    bool clustering = false;
    // Whether the terminal answers device attributes, whose answer then
    // follows each position request: an answer before its fence is the
    // one asked for, and a second one, or one unasked, is a fault.
    bool fenced = false, probing = false, probed = false;
    // After a request that went unanswered, nothing more is awaited; once
    // the terminal has said more than it was asked, more is.
    bool gave_up = false, faulted = false;
    // Whether a version answer may come: until the position asked after it.
    bool version_open = false;
    std::optional<std::string> version_answer;
    // Cells that the mode's question and the version's printed, where the
    // cursor was seen to stay on its row.
    std::optional<int> left_by_mode, left_by_version;
    // What the terminal said of its margins: origin mode, left and right
    // margins, and the scroll region.
    std::optional<int> origin, side_margins;
    std::optional<position> region;
    // Whether a carriage return went elsewhere than the home cell's column.
    bool return_went_elsewhere = false;
    bool by_escapes = true, first = true;
    // Whether anything has reached the terminal, and whether it cleared
    // the screen: where the cursor goes back to.
    bool spoke = false, cleared = false;
    // The last change asked of mode 2027, and how the runs before any
    // change found it.
    std::string_view mode_asked;
    std::optional<int> mode_found;
    run_figures *current = nullptr;
    std::deque<std::string> writes; // tavrin's, heard while an answer was awaited
    std::size_t writes_seen = 0;
    bool tavrin_ended = false;
    std::chrono::microseconds slowest{0};
    std::optional<position> size_found;
    position home{1, 1};
};
