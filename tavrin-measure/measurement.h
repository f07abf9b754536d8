// The measuring: one run of tavrin at a time, with every answer the
// terminal gives accounted for, so that a figure is kept only when the
// terminal gave it unambiguously.

#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "replies.h"
#include "terminal.h"

// Where tavrin leaves the cursor, counted from the home cell: row (x) is
// its sixth line, and the closing line feed moves down one more, keeping
// the column once carriage returns are no longer added.
constexpr int pause_row = 5;
constexpr int end_row = pause_row + 1;
constexpr int tag_cells = 4;   // "(x) "
constexpr int copies = 3;      // of the sequence on row (x)
constexpr int label_cells = 8; // ": NG ???"
// The header line is the widest, 62 cells; a terminal that wraps as soon
// as a line is full needs one more to keep it on one line.
constexpr int columns_needed = 63;
constexpr int rows_needed = end_row + 1;

// A GTK 4 terminal answers its first request up to 2 s after it starts.
constexpr auto answer_wait = std::chrono::seconds(5);

// One run's figures, raw: the mode's answer, and 0-based columns.
struct run_figures {
    std::optional<int> mode;
    std::optional<int> pause_column, end_column;
};

class measurement {
public:
    explicit measurement(terminal &term);

    // One run: the mode asked, a clean screen, tavrin, the cursor once
    // row (x) is drawn, line feeds left bare for the closing write, and the
    // cursor once tavrin has ended.
    run_figures run(const std::string &tavrin);

    // Before the terminal is put back: every answer still due is waited
    // for, so that none reaches the shell; where the terminal cannot fence
    // its answers, a while longer, so that one sent twice is heard here.
    void settle();

    // After a stop: what was due before it is no longer awaited.
    void start_over();

    bool asks_by_escapes() const { return by_escapes; }
    // The terminal's answer to XTVERSION, where it gave one.
    const std::optional<std::string> &version() const { return said_version; }
    // Cells of text the questions left on the screen, where it was seen.
    std::optional<int> questions_left() const { return left; }
    // Whether anything has reached the terminal.
    bool has_written() const { return spoke; }
    const char *method() const;

private:
    void run_relayed(const std::string &tavrin);
    void run_watched(const std::string &tavrin);
    void open_run();
    position question(std::string_view before = {});
    void sort_replies();
    failure fault(const char *why);
    happening heed(clock_type::time_point deadline);
    happening wait_until(clock_type::time_point deadline);
    std::string next_write(clock_type::time_point deadline, const char *late);
    position cursor_now();
    void check_size() const;

    terminal &term;
    replies heard;
    // The requests sent whose answers have not come.
    int positions_due = 0, fences_due = 0;
    std::optional<position> answered;
    // Whether the terminal answers device attributes, whose answer then
    // follows each position request: an answer before its fence is the
    // one asked for, and a second one, or one unasked, is a fault.
    bool fenced = false, probing = false, probed = false;
    // After a request that went unanswered, nothing more is awaited; once
    // the terminal has said more than it was asked, more is.
    bool gave_up = false, faulted = false;
    // Whether a version answer may come: until the position asked after it.
    bool version_open = false;
    std::optional<std::string> said_version;
    std::optional<int> left;
    bool by_escapes = true, first = true, spoke = false;
    run_figures *current = nullptr;
    std::deque<std::string> writes; // tavrin's, heard while an answer was awaited
    int writes_seen = 0;
    bool tavrin_ended = false;
    std::chrono::microseconds slowest{0};
    std::optional<position> size_found;
    position home{1, 1};
};
