// The measuring.  Each question to the terminal is a cursor position
// request, followed, where the terminal answers them, by a request for its
// device attributes: terminals answer in order, so the position that comes
// before that second answer is the one asked for, and a key that sends a
// report of the same shape (Shift+F3 does, in xterm and tmux), or an answer
// sent twice, shows as one position too many.

#include "measurement.h"

#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view ask_mode = "\033[?2027$p";
constexpr std::string_view ask_attributes = "\033[c";
constexpr std::string_view ask_position = "\033[6n";
constexpr std::string_view ask_version = "\033[>0q";
constexpr std::string_view go_home = "\033[H";
constexpr std::string_view clear_and_home = "\033[H\033[2J";
constexpr int grapheme_mode = 2027;

// tavrin's writes: five rows and the header, then row (x), whose copies end
// the sixth write, then a second's pause and the closing write.
constexpr int writes_to_pause = 6;
// A program that is not tavrin, or another version of it, shows in the
// lengths of its rows as they come, and in the FNV-1a digest of all 294
// bytes once the closing write is in.
constexpr std::size_t row_lengths[writes_to_pause] = {41, 45, 43, 51, 63, 37};
constexpr std::uint64_t pattern_digest = 0x7ede66f1be08b004;

std::uint64_t digest(std::uint64_t so_far, std::string_view bytes) {
    for (const char byte : bytes)
        so_far = (so_far ^ (unsigned char)byte) * 0x100000001b3;
    return so_far;
}

constexpr auto pause_length = std::chrono::seconds(1);
// tavrin exits as soon as its closing write is made.
constexpr auto ending_wait = std::chrono::seconds(3);
// Between two looks at the cursor while tavrin draws where its writes
// cannot be seen.
constexpr auto look_gap = std::chrono::milliseconds(10);
// Where answers cannot be fenced, how long a repeated one is waited for,
// at least, beyond the slowest answer; after a fault, when the terminal has
// been seen to say more than it was asked, longer.
constexpr auto linger_least = std::chrono::milliseconds(50);
constexpr auto linger_after_fault = std::chrono::milliseconds(500);

const char *const unasked =
    "the terminal sent a report that was not asked for, or one answer twice; a key such as "
    "Shift+F3 sends one: run it again, typing nothing";
const char *const other_writer = "something else wrote to the terminal while tavrin ran, or a key "
                                 "sent a report: run it again with nothing else writing";
const char *const resized = "the window changed size during the measurement; run it again";
const char *const more_than_pattern = "tavrin wrote more than its pattern: is it another program?";
const char *const not_pattern =
    "tavrin wrote something other than its pattern: is it another program?";

} // namespace

measurement::measurement(terminal &term) : term(term) {}

const char *measurement::method() const {
    if (!by_escapes)
        return terminal::own_method;
    return home.column == 0 ? "cursor position report, counted from 0" : "cursor position report";
}

void measurement::check_size() const {
    const std::optional<position> size = term.size();
    if (size_found && size != size_found)
        throw failure{resized};
    if (size && (size->column < columns_needed || size->row < rows_needed))
        throw failure{"the terminal is " + std::to_string(size->column) + " by " +
                      std::to_string(size->row) + " cells; the pattern needs at least " +
                      std::to_string(columns_needed) + " by " + std::to_string(rows_needed)};
}

// A fault of the terminal's answers, or of the cursor's place, which an
// answer still on its way may explain: what comes after it is waited out.
failure measurement::fault(const char *why) {
    faulted = true;
    return failure{why};
}

// Every answer heard is matched to a request still due; anything else
// means the figures could not be trusted.
void measurement::sort_replies() {
    while (const std::optional<reply> next = heard.next()) {
        switch (next->what) {
        case reply::kind::position:
            if (positions_due == 0)
                throw fault(unasked);
            --positions_due;
            answered = position{next->first, next->second};
            // The version's answer comes before the position asked after it.
            version_open = false;
            break;
        case reply::kind::version:
            if (!version_open || said_version)
                throw fault(unasked);
            said_version = next->text;
            break;
        case reply::kind::attributes:
            // The first run's first question learns whether they come at all.
            if (probing && positions_due > 0)
                fenced = true;
            else if (fences_due > 0)
                --fences_due;
            else
                throw fault(unasked);
            break;
        case reply::kind::mode:
            // An answer counts whenever it comes within its run; two that
            // differ leave nothing to believe.
            if (next->first != grapheme_mode || !current)
                break;
            if (current->mode && *current->mode != next->second)
                throw fault(unasked);
            current->mode = next->second;
            break;
        }
    }
    if (heard.lost())
        throw fault("the terminal sent far more than it was asked for: run it again, typing "
                    "nothing");
}

// The one deadline loop: it takes in whatever comes before the deadline, and
// says what ended the wait.
happening measurement::wait_until(clock_type::time_point deadline) {
    std::string written;
    const happening what = term.wait(deadline, heard, written);
    switch (what) {
    case happening::heard:
        sort_replies();
        break;
    case happening::wrote:
        if (++writes_seen > writes_to_pause + 1)
            throw failure{more_than_pattern};
        writes.push_back(std::move(written));
        break;
    case happening::ended:
        tavrin_ended = true;
        break;
    case happening::resized:
        check_size();
        break;
    case happening::timeout:
        break;
    }
    return what;
}

// Asks where the cursor is, after the given bytes, and waits for the answer.
position measurement::question(std::string_view before) {
    std::string bytes(before);
    bytes += ask_position;
    ++positions_due;
    if (fenced) {
        bytes += ask_attributes;
        ++fences_due;
    }
    spoke = true;
    term.send(bytes);
    const auto asked = clock_type::now();
    const auto deadline = asked + answer_wait;
    for (;;) {
        if (positions_due == 0 && fences_due == 0) {
            // The first answer of all may be slow for reasons of the
            // terminal's own start, not of the link.
            if (!first)
                slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::microseconds>(
                                                clock_type::now() - asked));
            return *answered;
        }
        if (wait_until(deadline) == happening::timeout) {
            gave_up = true;
            throw failure{first ? "the terminal answered no cursor position request within " +
                                      std::to_string(answer_wait.count()) + " s"
                                : "the terminal stopped answering: no answer within " +
                                      std::to_string(answer_wait.count()) + " s"};
        }
    }
}

// The run's first question, the mode.  The first time, before anything
// else, it learns whether device attributes are answered, asked before a
// position so that the position fences them; and the terminal's version
// is asked, with the mode, between two positions whose columns tell what
// the questions printed as text, from the home cell, where none can wrap.
void measurement::open_run() {
    if (!first) {
        (void)question(ask_mode);
        return;
    }
    // A probe cut short is made again: after a failure there is no other
    // question, and after a stop the run starts over.
    probing = !probed;
    if (fenced && !probing)
        ++fences_due;
    std::string before(go_home);
    before += ask_attributes;
    const position unasked_yet = question(before);
    probing = false;
    probed = true;
    said_version.reset();
    version_open = true;
    std::string both(ask_mode);
    both += ask_version;
    const position asked = question(both);
    left.reset();
    if (asked.row == unasked_yet.row && asked.column >= unasked_yet.column)
        left = asked.column - unasked_yet.column;
}

std::string measurement::next_write(clock_type::time_point deadline, const char *late) {
    while (writes.empty()) {
        if (tavrin_ended)
            throw failure{"tavrin ended before it had drawn its pattern"};
        if (wait_until(deadline) == happening::timeout)
            throw failure{late};
    }
    std::string write = std::move(writes.front());
    writes.pop_front();
    return write;
}

position measurement::cursor_now() {
    if (!by_escapes)
        return *term.own_cursor();
    const position at = question();
    return {at.row - home.row, at.column - home.column};
}

run_figures measurement::run(const std::string &tavrin) {
    run_figures figures;
    current = &figures;
    // A mode answer that comes after the run, stopped or failed, has no
    // figures to go to.
    struct forget {
        run_figures *&current;
        ~forget() { current = nullptr; }
    } after{current};
    writes.clear();
    writes_seen = 0;
    tavrin_ended = false;
    // One size for the whole measurement, from its first look to its last.
    check_size();
    if (!size_found)
        size_found = term.size();
    // Known once the terminal has its settings.
    if (first)
        by_escapes = term.takes_escapes();
    if (by_escapes) {
        try {
            open_run();
        } catch (const failure &) {
            // A console with an account of its own, which answers no escape.
            if (!first || !term.own_cursor())
                throw;
            by_escapes = false;
        }
    }
    first = false;
    if (by_escapes) {
        // Whatever a request left on the screen goes, and the home cell
        // says where the terminal counts from: 1 as the standard has it, or 0.
        home = question(clear_and_home);
        if (home.row != home.column || home.row > 1)
            throw failure{"the terminal did not take its cursor home"};
    } else {
        spoke = true;
        term.clear();
        home = {0, 0};
    }
    if (terminal::relays && by_escapes)
        run_relayed(tavrin);
    else
        run_watched(tavrin);
    check_size();
    return figures;
}

// tavrin's writes pass through here, each in one write of its own: the pause
// is known the moment row (x) has gone, and the closing write waits until
// the cursor has been read and line feeds are bare, however long the
// terminal takes to answer.
void measurement::run_relayed(const std::string &tavrin) {
    term.start(tavrin);
    const char *silent = "tavrin wrote nothing for 5 s, and was stopped";
    std::uint64_t drawn = 0xcbf29ce484222325;
    for (const std::size_t length : row_lengths) {
        const std::string write = next_write(clock_type::now() + answer_wait, silent);
        drawn = digest(drawn, write);
        if (write.size() != length)
            throw failure{not_pattern};
        spoke = true;
        term.send(write);
    }
    const auto row_x_gone = clock_type::now();
    const position pause = cursor_now();
    // The request went after row (x): an answer from elsewhere on the
    // screen means another writer moved the cursor.
    if (pause.row != pause_row || pause.column <= 0)
        throw fault(other_writer);
    term.bare_line_feeds(true);
    const std::string closing =
        next_write(row_x_gone + pause_length + answer_wait, "tavrin made no closing write");
    if (digest(drawn, closing) != pattern_digest)
        throw failure{not_pattern};
    // The terminal sees the pause whole, however quickly the cursor was read.
    while (clock_type::now() < row_x_gone + pause_length)
        (void)wait_until(row_x_gone + pause_length);
    if (!writes.empty())
        throw failure{more_than_pattern};
    // Where it stands before the closing write is where it stood in the pause.
    if (cursor_now() != pause)
        throw fault(other_writer);
    // Asked at once, so that no other writer can come between; the closing
    // write is tavrin's last, as the lengths of its writes have shown.
    term.send(closing);
    const auto closed = clock_type::now();
    const position end = cursor_now();
    term.bare_line_feeds(false);
    while (!tavrin_ended) {
        if (!writes.empty())
            throw failure{more_than_pattern};
        // Putting the terminal back stops it.
        if (wait_until(closed + ending_wait) == happening::timeout)
            throw failure{"tavrin had not ended " + std::to_string(ending_wait.count()) +
                          " s after its closing write, and was stopped"};
    }
    // Unmoved once tavrin has ended: nothing else wrote meanwhile, and,
    // where answers are not fenced, no key sent a report that passed for
    // the answer before.
    if (cursor_now() != end)
        throw fault(other_writer);
    current->pause_column = pause.column;
    // A cursor back at the margin, or on another row, was moved there by
    // the terminal's own idea of a line feed, not by the backspaces.
    if (end.row == end_row && end.column > 0)
        current->end_column = end.column;
}

// tavrin writes to the console itself: the cursor is watched until it
// stands on row (x) past its tag.  A look that comes before row (x) finds
// it on an earlier row, or at the start of row (x) between the header's line
// feed and the row.
void measurement::run_watched(const std::string &tavrin) {
    term.start(tavrin);
    const auto started = clock_type::now();
    // Putting the terminal back stops a tavrin given up on.
    for (;;) {
        const position at = cursor_now();
        if (at.row == pause_row && at.column > 0) {
            current->pause_column = at.column;
            break;
        }
        (void)wait_until(clock_type::now() + look_gap);
        if (tavrin_ended)
            throw failure{"the cursor was never seen on row (x) while tavrin drew: " +
                          std::string(other_writer)};
        if (clock_type::now() > started + answer_wait)
            throw failure{"tavrin had not drawn row (x) after 5 s, and was stopped"};
    }
    term.bare_line_feeds(true);
    while (!tavrin_ended)
        if (wait_until(started + pause_length + answer_wait) == happening::timeout)
            throw failure{"tavrin had not ended after 6 s, and was stopped"};
    const position end = cursor_now();
    term.bare_line_feeds(false);
    if (end.row == end_row && end.column > 0)
        current->end_column = end.column;
}

void measurement::start_over() {
    positions_due = fences_due = 0;
    version_open = false;
    gave_up = false;
    // A probe cut short by the stop is made again, at whatever size the
    // window was given meanwhile.
    if (!probed)
        fenced = false;
    size_found.reset();
}

void measurement::settle() {
    if (gave_up || !by_escapes)
        return;
    const auto deadline = clock_type::now() + answer_wait;
    while (positions_due > 0 || fences_due > 0)
        if (heed(deadline) == happening::timeout)
            return;
    if (fenced && !faulted)
        return;
    const auto lingering =
        clock_type::now() + std::max<std::chrono::microseconds>(
                                2 * slowest, faulted ? linger_after_fault : linger_least);
    while (heed(lingering) != happening::timeout)
        ;
}

// A wait while settling: once the terminal has said more than it was
// asked, whatever else it says is only taken in.
happening measurement::heed(clock_type::time_point deadline) {
    try {
        return wait_until(deadline);
    } catch (const failure &) {
        if (!faulted)
            throw;
        return happening::heard;
    }
}
