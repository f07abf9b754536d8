// The measuring.  Each question to the terminal is a cursor position
// request, followed, where the terminal answers them, by a request for its
// device attributes: terminals answer in order, so the position that comes
// before that second answer is the one asked for, and a key that sends a
// report of the same shape (Shift+F3 does, in xterm and tmux), or an answer
// sent twice, shows as one position too many.

#include "measurement.h"

#include <string_view>

namespace {

// Mode 2027: asked about (DECRQM), set and reset.
constexpr std::string_view ask_mode = "\033[?2027$p";
constexpr std::string_view set_mode = "\033[?2027h";
constexpr std::string_view reset_mode = "\033[?2027l";
constexpr std::string_view ask_attributes = "\033[c";
constexpr std::string_view ask_position = "\033[6n";
constexpr std::string_view ask_version = "\033[>0q";
// Origin mode, left and right margins, and the scroll region (DECRQSS for
// DECSTBM): any of them would move the pattern's rows or columns.  Then a
// carriage return from the far right, which goes to a left margin of its
// own where the terminal has one, whether or not it answers the rest.
constexpr std::string_view ask_margins = "\033[?6$p\033[?69$p\033P$qr\033\\\033[999C\r";
// The cursor saved first (DECSC), so that a measurement that ends before
// the screen is cleared can leave it where the user had it (DECRC).
constexpr std::string_view save_and_home = "\0337\033[H";
constexpr std::string_view restore_cursor = "\0338";
constexpr std::string_view clear_and_home = "\033[H\033[2J";
// A request that no batch asks: the cursor taken a row down, where no
// answer of a batch can be, its position asked, and the cursor home again.
// Its answer comes after every answer to what was sent before it.
constexpr std::string_view ask_marked = "\033[2;1H\033[6n\033[H";
constexpr int grapheme_mode = 2027, origin_mode = 6, side_margin_mode = 69;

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
// After a request went unanswered, how long the answer to the last one,
// which comes after every answer still on its way, is waited for.
constexpr auto drain_wait = std::chrono::seconds(10);
// Answers that began and then stopped, more due, for this long have
// stalled; those of one reply, however slow the link, come far closer
// together.
constexpr auto stalled = std::chrono::milliseconds(250);

const char *const unasked =
    "the terminal sent a report that was not asked for, or one answer twice; a key such as "
    "Shift+F3 sends one: run it again, typing nothing";
const char *const other_writer =
    "something else wrote to the terminal while tavrin ran, a key sent a report, or a scroll "
    "region moved the rows: run it again with nothing else writing";
const char *const resized = "the window changed size during the measurement; run it again";
const char *const more_than_pattern = "tavrin wrote more than its pattern: is it another program?";
const char *const not_pattern =
    "tavrin wrote something other than its pattern: is it another program?";
const std::string reset_it = ": reset the terminal (reset, or tput reset) and run it again";

// Whether a DECRQM answer says its mode is set.
bool says_set(const std::optional<int> &mode) {
    const vocabulary::answer *answer = mode ? vocabulary::answer_numbered(*mode) : nullptr;
    return answer && answer->says_set;
}

} // namespace

measurement::measurement(terminal &term) : term(term) {}

std::string_view measurement::method() const {
    namespace words = vocabulary::method;
    if (!by_escapes)
        return terminal::own_method;
    return home.column == 0 ? words::cursor_position_report_counted_from_0
                            : words::cursor_position_report;
}

void measurement::check_size() const {
    const std::optional<position> size = term.size();
    if (size_found && size != size_found)
        throw failure{resized};
    if (size && (size->column < layout::columns_needed || size->row < layout::rows_needed))
        throw failure{"the terminal is " + std::to_string(size->column) + " by " +
                      std::to_string(size->row) + " cells; the pattern needs at least " +
                      std::to_string(layout::columns_needed) + " by " +
                      std::to_string(layout::rows_needed)};
}

// A fault of the terminal's answers, or of the cursor's place, which an
// answer still on its way may explain: what comes after it is waited out.
failure measurement::fault(const char *why) {
    faulted = true;
    return failure{why};
}

// The cursor not where the pattern left it: another writer, or a window
// too small.
failure measurement::moved() {
    faulted = true;
    return misplaced(other_writer);
}

// A cursor found elsewhere than the pattern leaves it: in a window smaller
// than the pattern, which a size of 0 by 0 cannot refuse, it would be.
failure measurement::misplaced(std::string why) const {
    if (!term.size())
        why += "; the terminal's size is unknown (stty size says 0 0): set it with stty rows R "
               "cols C";
    return failure{why};
}

// Every answer heard is matched to a request still due; anything else
// means the figures could not be trusted.
void measurement::sort_replies() {
    // Told once the answers after it are taken in, so that none is
    // waited for in vain.
    std::optional<std::string> refused;
    while (const std::optional<reply> next = heard.next()) {
        switch (next->what) {
        case reply::kind::position:
            if (marks_due > 0 && next->first == home.row + 1) {
                --marks_due;
                // Whatever was asked before it and is still due never comes.
                lost = lost || positions_due > 0 || fences_due > 0;
                break;
            }
            if (positions_due == 0)
                throw fault(unasked);
            --positions_due;
            answered = position{next->first, next->second};
            if (collected)
                collected->push_back(*answered);
            // The version's answer comes before the position asked after it.
            version_open = false;
            break;
        case reply::kind::version:
            if (!version_open || version_answer)
                throw fault(unasked);
            version_answer = next->text;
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
            if (next->first == origin_mode || next->first == side_margin_mode) {
                (next->first == origin_mode ? origin : side_margins) = next->second;
                break;
            }
            if (next->first != grapheme_mode || !current)
                break;
            if (current->mode && *current->mode != next->second)
                throw fault(unasked);
            current->mode = next->second;
            break;
        case reply::kind::region:
            if (region)
                throw fault(unasked);
            region = position{next->first, next->second};
            break;
        case reply::kind::refused:
            // A position's answers its request, whatever it holds.
            if (next->first == 1 && positions_due > 0)
                --positions_due;
            if (!refused)
                refused = "the terminal sent " + next->text + ", which is not read here";
            break;
        }
    }
    if (refused) {
        faulted = true;
        throw failure{*refused};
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
        if (++writes_seen > std::size(pattern::drawn) + 1)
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
            if (heard.eight_bit())
                throw failure{"the terminal answers with 8-bit controls, which are not read "
                              "here: have it send 7-bit ones (S7C1T) and run it again"};
            throw failure{!answered ? "the terminal answered no cursor position request within " +
                                          std::to_string(answer_wait.count()) + " s"
                                    : "the terminal stopped answering: no answer within " +
                                          std::to_string(answer_wait.count()) + " s"};
        }
    }
}

// Asks where the cursor is after each of the given writes, all at once, so
// that however many they are they cost about one round trip.  Terminals
// answer in order, each position fenced as question() fences it, so the nth
// position is the nth asked for; one too many fails as question()'s would.
// Where nothing fences them, a key's report among them would take another's
// place: the answers are waited out as long again as they took, so that the
// last answer, come after all, is heard as one too many.  Positions are
// counted from the home cell.  The replies hold no more than 64 answers
// unread, however many are due: each read is sorted as soon as it comes,
// and holds at most 256 bytes from a tty, 64 keys from a console, fewer
// than 64 answers of five bytes or more; one dropped all the same fails
// the measurement.  Where the terminal lost answers, none is given: every
// write has been read by then, and answered as far as it will be.
std::optional<std::vector<position>>
measurement::questions(const std::vector<std::string> &befores) {
    std::string bytes;
    for (const std::string &before : befores) {
        bytes += before;
        bytes += ask_position;
        ++positions_due;
        if (fenced) {
            bytes += ask_attributes;
            ++fences_due;
        }
    }
    std::vector<position> got;
    collected = &got;
    struct forget {
        std::vector<position> *&collected;
        ~forget() { collected = nullptr; }
    } after{collected};
    spoke = true;
    term.send(bytes);
    const auto asked = clock_type::now();
    auto deadline = asked + answer_wait;
    auto nudge = clock_type::time_point::max();
    for (std::size_t heard_before = 0;;) {
        // Answers lost are not waited for; the marked requests' are.
        if (lost)
            positions_due = fences_due = 0;
        if (positions_due == 0 && fences_due == 0 && marks_due == 0)
            break;
        // The wait is for each answer, not for all of them.
        if (got.size() != heard_before) {
            heard_before = got.size(), deadline = clock_type::now() + answer_wait;
            nudge = clock_type::now() + stalled;
        }
        const bool nudging = !lost && nudge < deadline;
        if (wait_until(nudging ? nudge : deadline) != happening::timeout)
            continue;
        // A terminal that writes its answers only as it reads (Vim's
        // sends a few hundred bytes of them each time, ghostty-web's core
        // 256) keeps the rest while nothing more comes: where its answers
        // began and then stopped, one request more, marked, asks it for
        // them; and where that one's answer comes with others still due,
        // those were lost, as Emacs vterm's libvterm 0.1 loses all but the
        // first 64 bytes of answers to each read.
        if (nudging) {
            term.send(ask_marked);
            ++marks_due;
            nudge = clock_type::now() + stalled;
            continue;
        }
        gave_up = true;
        throw failure{"the terminal stopped answering: no answer within " +
                      std::to_string(answer_wait.count()) + " s"};
    }
    if (lost) {
        lost = false;
        return std::nullopt;
    }
    if (!fenced) {
        const auto lingering = clock_type::now() + std::max<clock_type::duration>(
                                                       clock_type::now() - asked, linger_least);
        while (wait_until(lingering) != happening::timeout)
            ;
    }
    for (position &at : got)
        at = {at.row - home.row, at.column - home.column};
    return got;
}

// The run's first question, the mode; the first time, the first questions.
void measurement::open_run() {
    if (first)
        first_questions();
    else
        (void)question(ask_mode);
}

// Before anything else, it learns whether device attributes are answered,
// asked before a position so that the position fences them.  Then the mode,
// the terminal's version and its margins are asked, each followed by a
// position whose column tells what the question printed as text, from the
// home cell, where none can wrap.
void measurement::first_questions() {
    // A probe cut short is made again: after a failure there is no other
    // question, and after a stop the run starts over.
    probing = !probed;
    if (fenced && !probing)
        ++fences_due;
    std::string before(save_and_home);
    before += ask_attributes;
    const position unasked_yet = question(before);
    probing = false;
    probed = true;
    const position after_mode = question(ask_mode);
    version_answer.reset();
    version_open = true;
    const position after_version = question(ask_version);
    origin.reset();
    side_margins.reset();
    region.reset();
    return_went_elsewhere = question(ask_margins).column != unasked_yet.column;
    // Cells printed, where the cursor stayed on its row and did not go back.
    const auto printed = [](const position &from, const position &to) -> std::optional<int> {
        if (to.row != from.row || to.column < from.column)
            return std::nullopt;
        return to.column - from.column;
    };
    left_by_mode = printed(unasked_yet, after_mode);
    left_by_version = printed(after_mode, after_version);
}

// Margins that the terminal says are set would move the pattern: they are
// not changed here, since they could not always be put back as they were.
void measurement::check_margins() const {
    if (says_set(origin))
        throw failure{"the terminal has origin mode (DECOM) set" + reset_it};
    if (says_set(side_margins) || return_went_elsewhere)
        throw failure{"the terminal has left and right margins (DECLRMM) set" + reset_it};
    const std::optional<position> size = term.size();
    // Some terminals answer 0 for a bottom that is the window's.
    if (region && region->row != 0 && size &&
        (region->row > 1 || (region->column != 0 && region->column < size->row)))
        throw failure{"the terminal has a scroll region (rows " + std::to_string(region->row) +
                      " to " + std::to_string(region->column) + ") set" + reset_it};
}

std::optional<int> measurement::questions_left() const {
    if (!left_by_mode || !left_by_version)
        return std::nullopt;
    return *left_by_mode + *left_by_version;
}

std::optional<left_by> measurement::questions_left_by() const {
    if (!questions_left())
        return std::nullopt;
    return *left_by_mode && *left_by_version ? left_by::both
           : *left_by_mode                   ? left_by::decrqm
           : *left_by_version                ? left_by::xtversion
                                             : left_by::none;
}

std::string measurement::next_write(clock_type::time_point deadline, const std::string &late) {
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
        if (by_escapes && first)
            check_margins();
    }
    first = false;
    if (by_escapes) {
        // Whatever a request left on the screen goes, and the home cell
        // says where the terminal counts from: 1 as the standard has it, or 0.
        cleared = true;
        home = question(clear_and_home);
        if (home.row != home.column || home.row > 1)
            throw misplaced(std::string("the terminal did not take its cursor to the screen's "
                                        "first cell: is origin mode set with a scroll region?") +
                            reset_it.substr(1));
    } else {
        spoke = cleared = true;
        term.clear();
        home = {0, 0};
    }
    if (clustering)
        run_clusters(figures);
    else if (terminal::relays && by_escapes)
        run_relayed(tavrin);
    else
        run_watched(tavrin);
    check_size();
    if (mode_asked.empty())
        mode_found = figures.mode;
    return figures;
}

// tavrin's writes pass through here, each in one write of its own: the pause
// is known the moment row (x) has gone, and the closing write waits until
// the cursor has been read and line feeds are bare, however long the
// terminal takes to answer.
void measurement::run_relayed(const std::string &tavrin) {
    term.start(tavrin);
    const std::string silent =
        "tavrin wrote nothing for " + std::to_string(answer_wait.count()) + " s, and was stopped";
    for (const pattern::text &row : pattern::drawn) {
        const std::string write = next_write(clock_type::now() + answer_wait, silent);
        if (write != row.view())
            throw failure{not_pattern};
        spoke = true;
        term.send(write);
    }
    const auto row_x_gone = clock_type::now();
    const position pause = cursor_now();
    // The request went after row (x): an answer from elsewhere on the
    // screen means another writer moved the cursor, but for the one place
    // where a terminal that reads no UTF-8 leaves it.
    constexpr position latin1 = layout::latin1_pause();
    static_assert(latin1.row != layout::pause_row, "the pattern read as Latin-1 ends on row (x)");
    if (pause == latin1)
        throw failure{"the terminal does not read UTF-8: it took the pattern's bytes for "
                      "Latin-1 and C1 controls; check its locale (LANG, LC_ALL) and its own "
                      "setting for UTF-8, and run it again"};
    if (pause.row != layout::pause_row || pause.column <= 0)
        throw moved();
    term.bare_line_feeds(true);
    const auto paused = row_x_gone + pattern::pause_length;
    const std::string closing = next_write(paused + answer_wait, "tavrin made no closing write");
    if (closing != pattern::closing)
        throw failure{not_pattern};
    // The terminal sees the pause whole, however quickly the cursor was read.
    while (clock_type::now() < paused)
        (void)wait_until(paused);
    if (!writes.empty())
        throw failure{more_than_pattern};
    // Where it stands before the closing write is where it stood in the pause.
    if (cursor_now() != pause)
        throw moved();
    // Asked at once, so that no other writer can come between; the closing
    // write is tavrin's last, as the pattern has shown.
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
        throw moved();
    end_at(end, pause);
}

// The run's figures from where the cursor stood in the pause and at the end.
// A cursor back at the margin, or on another row, was moved there by the
// terminal's own idea of a line feed, not by the backspaces; one still on
// row (x)'s line was kept there by a scroll region, and would give a
// figure of another row.
void measurement::end_at(const position &end, const position &pause) {
    if (end.row == layout::pause_row)
        throw misplaced(std::string("the closing line feed did not move the cursor down: is a "
                                    "scroll region set?") +
                        reset_it.substr(1));
    current->pause_column = pause.column;
    if (end.row == layout::end_row && end.column > 0)
        current->end_column = end.column;
}

// tavrin writes to the console itself: the cursor is watched until it
// stands on row (x) past its tag.  A look that comes before row (x) finds
// it on an earlier row, or at the start of row (x) between the header's line
// feed and the row.
void measurement::run_watched(const std::string &tavrin) {
    term.start(tavrin);
    const auto started = clock_type::now();
    position pause{0, 0};
    // Putting the terminal back stops a tavrin given up on.
    for (;;) {
        const position at = cursor_now();
        if (at.row == layout::pause_row && at.column > 0) {
            pause = at;
            break;
        }
        (void)wait_until(clock_type::now() + look_gap);
        if (tavrin_ended)
            throw misplaced("the cursor was never seen on row (x) while tavrin drew: " +
                            std::string(other_writer));
        if (clock_type::now() > started + answer_wait)
            throw failure{"tavrin had not drawn row (x) after " +
                          std::to_string(answer_wait.count()) + " s, and was stopped"};
    }
    term.bare_line_feeds(true);
    const auto most = pattern::pause_length + answer_wait;
    while (!tavrin_ended)
        if (wait_until(started + most) == happening::timeout)
            throw failure{"tavrin had not ended after " + std::to_string(most.count()) +
                          " s, and was stopped"};
    const position end = cursor_now();
    term.bare_line_feeds(false);
    end_at(end, pause);
}

void measurement::start_over() {
    positions_due = fences_due = marks_due = 0;
    lost = false;
    version_open = false;
    gave_up = false;
    // A probe cut short by the stop is made again, at whatever size the
    // window was given meanwhile.
    if (!probed)
        fenced = false;
    size_found.reset();
}

void measurement::change_mode(mode_change change) {
    mode_asked = change == mode_change::set ? set_mode : reset_mode;
    term.send(mode_asked);
}

void measurement::put_mode_back() {
    if (mode_asked.empty())
        return;
    const std::string_view found = says_set(mode_found) ? set_mode : reset_mode;
    if (found != mode_asked)
        term.send(found);
}

void measurement::change_mode_again() {
    if (!mode_asked.empty())
        term.send(mode_asked);
}

void measurement::put_cursor_back() {
    if (spoke)
        term.send(cleared ? "\r" : restore_cursor);
}

void measurement::settle() {
    if (!by_escapes || !spoke)
        return;
    if (gave_up) {
        // Terminals answer in order: once the last request is answered,
        // every answer still on its way has come, and none can reach the
        // shell.  Whatever comes until then is only taken in.
        faulted = true;
        ++positions_due;
        term.send(ask_position);
        const auto deadline = clock_type::now() + drain_wait;
        while (positions_due > 0 || fences_due > 0 || marks_due > 0)
            if (heed(deadline) == happening::timeout)
                return;
        gave_up = false;
        return;
    }
    const auto deadline = clock_type::now() + answer_wait;
    while (positions_due > 0 || fences_due > 0 || marks_due > 0)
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
