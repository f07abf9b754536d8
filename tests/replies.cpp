// The reading of a terminal's answers, fed bytes as a tty may bring them:
// in any pieces, mixed with keys, pastes and noise.

#include "../tavrin-measure/replies.h"
#include "../tavrin-measure/line.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using kind = reply::kind;

// Whatever comes in, a few KB at most are held.
constexpr std::size_t bound = 4096;

// When a case calls take(): "each" empties the queue after every piece, "end" leaves all answers
// unread until the last piece is in. The choice shows in the result where more answers arrive than
// the reader keeps unread, since draining between pieces makes room again.
enum class drain { each, end };

// One row of the table below, filled by position, so the order of the fields matters. The last two
// have defaults because most rows expect nothing lost and no 8-bit control, and can then leave
// them out.
struct test_case {
    const char *name;
    // Each string goes to one add() call, so where a row is split is part of what it tests:
    // "\x1b[20" followed by "0~" must be recognised as one sequence across two reads.
    std::vector<std::string> pieces;
    drain when;
    // Compared whole and in order: an extra answer, a missing one or a swapped pair fails the
    // case.
    std::vector<reply> expected;
    // How many answers were dropped because too many were waiting. 100 reports in one piece leave
    // the first 64 to read and 36 lost; 70 leave 6 lost, and a report sent after draining is read
    // again.
    std::size_t lost = 0;
    bool eight_bit = false;
};

// Cuts the text into strings of one byte, the worst split a tty can bring. A literal passed here
// becomes a string through its terminating NUL, so one with a NUL inside would be cut short there
// unless written with the s suffix.
std::vector<std::string> bytes(const std::string &text) {
    std::vector<std::string> pieces;
    for (const char byte : text)
        pieces.emplace_back(1, byte);
    return pieces;
}

// A megabyte of random bytes in pieces of random sizes, the same each run.
std::vector<std::string> noise() {
    // The standard fixes the numbers this engine gives for a seed, so the noise is alike with any
    // library. The numbers are used raw, through % and &, because the standard's distributions may
    // differ between libraries.
    std::mt19937 random(20260101);
    std::vector<std::string> pieces;
    // The shift binds before the comparison, so the loop runs until total reaches 1048576. Pieces
    // are 1 to 8192 bytes long, and the last may overshoot by up to 8191.
    for (std::size_t total = 0; total < 1 << 20;) {
        std::string piece(random() % 8192 + 1, '\0');
        for (char &byte : piece)
            byte = static_cast<char>(random() & 0xff);
        total += piece.size();
        pieces.push_back(piece);
    }
    // A well-formed answer after the noise shows that the reader has recovered. The case expects
    // this answer alone, so another seed or another range of sizes may need another expectation,
    // should its noise happen to spell an answer.
    pieces.push_back("\x1b[5;6R");
    return pieces;
}

// A CSI that never ends: a megabyte of parameter bytes, then an answer.
std::vector<std::string> unfinished() {
    std::vector<std::string> pieces{"\x1b["};
    // 256 pieces of 4096 bytes, alternately all "1" and all ";", make 1048576 bytes. None of them
    // can end a CSI, so a reader that stored the sequence until its final byte would go far past
    // the bound.
    for (int i = 0; i < 256; ++i)
        pieces.push_back(std::string(4096, i % 2 ? ';' : '1'));
    // Its ESC abandons the endless sequence and starts a new one, so this answer must still be
    // read.
    pieces.push_back("\x1b[5;6R");
    return pieces;
}

// Makes count position reports in one string, rows 1 to count in column 1. Since each row number
// differs, the result shows which reports were kept and in what order.
std::string reports(int count) {
    std::string text;
    for (int row = 1; row <= count; ++row)
        text += "\x1b[" + std::to_string(row) + ";1R";
    return text;
}

// The replies that reports() with the same count should produce. A smaller count here than there
// states that the earliest reports are kept and the later ones dropped.
std::vector<reply> positions(int count) {
    std::vector<reply> read;
    for (int row = 1; row <= count; ++row)
        read.push_back({kind::position, row, 1});
    return read;
}

// Takes the list by value and returns it one longer, so that a row of the table can build its
// expectation in a single expression: positions(64) and one more make 65.
std::vector<reply> also(std::vector<reply> read, reply last) {
    read.push_back(last);
    return read;
}

// Refused replies are compared with their text, so these two must match the reader's wording
// exactly. They must also stay above the table, which copies them while it is being initialised.
// The limit counts digits, not value: "0001" reads as 1, but "00001" is refused.
const std::string long_position = "a cursor position report with a number of more than 4 digits";
const std::string long_mode = "an answer to DECRQM with a number of more than 4 digits";

// A literal is broken after a hex escape wherever the next character is itself a hex digit, as in
// "\x9b" "3;4R"; joined, the escape would swallow the 3. The row with a NUL inside needs its s
// suffix, or the string would end at that NUL. Rows that expect little or nothing often finish
// with a plain position such as 5;6, which proves that the reader was not left stuck by what came
// before.
const test_case cases[] = {
    {"position, mode and attributes, byte by byte",
     bytes("\x1b[12;40R\x1b[?2027;1$y\x1b[?62;22c"),
     drain::each,
     {{kind::position, 12, 40}, {kind::mode, 2027, 1}, {kind::attributes, 62, 0}}},
    {"zeros and four digits",
     {"\x1b[0;0R\x1b[0001;9999R"},
     drain::end,
     {{kind::position, 0, 0}, {kind::position, 1, 9999}}},
    {"typed keys",
     {"\x1b[A\x1b[B\x1b[1;5C\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOP\x1bOA\x1b[15~\x1bx\x1b[3;4R"},
     drain::end,
     {{kind::position, 3, 4}}},
    {"Shift+F3 looks like a position", {"\x1b[1;2R"}, drain::end, {{kind::position, 1, 2}}},
    {"focus reports", {"\x1b[I\x1b[3;4R\x1b[O"}, drain::end, {{kind::position, 3, 4}}},
    {"a plain paste, 8-bit CSI and UTF-8 among it",
     {"ls [3;4R 3;4R \x9b"
      "3;4R \xe2\x9b\x84 caf\xc3\xa9",
      "\x1b[5;6R"},
     drain::end,
     {{kind::position, 5, 6}},
     0,
     true},
    // A terminal set to answer in 8-bit controls is not read, but noticed,
    // so that the message can say why nothing came; a byte that continues
    // a UTF-8 character is no control.
    {"8-bit answers, raw and as UTF-8",
     {"\xc2\x9b"
      "3;4R"},
     drain::end,
     {},
     0,
     true},
    {"8-bit DCS", {"\x90>|XTerm(390)\x9c"}, drain::end, {}, 0, true},
    {"no 8-bit control in UTF-8 text", {"\xe2\x9b\x84\xf0\x9f\x90\x9b\xc3"}, drain::end, {}},
    {"bracketed paste with answers inside",
     {"\x1b[20", "0~\x1b[3;4R\x1b[?2027;1$y\x1b[201\x1b[20", "1~\x1b[5;6R"},
     drain::each,
     {{kind::position, 5, 6}}},
    {"a paste ends only at its own end",
     {"\x1b[200~\x1b[201;1~\x1b[2015~\x1b[201R\x1b[3;4R", "\x1b[201~\x1b[5;6R"},
     drain::end,
     {{kind::position, 5, 6}}},
    {"not a paste", {"\x1b[2000~\x1b[?200~\x1b[3;4R"}, drain::end, {{kind::position, 3, 4}}},
    {"device attributes, as loosely as terminals write them",
     {"\x1b[?6c\x1b[>1;10;0c\x1b[1;2c\x1b[?c\x1b[?62;;1c\x1b[?62;c\x1b[?-1c\x1b[?1;2c"},
     drain::end,
     {{kind::attributes, 6, 0},
      {kind::attributes, 62, 0},
      {kind::attributes, 62, 0},
      {kind::attributes, 1, 0}}},
    {"device attributes within the bound of a sequence",
     {"\x1b[?1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17c",
      "\x1b[?1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26c"},
     drain::end,
     {{kind::attributes, 1, 0}}},
    {"modes",
     {"\x1b[?2026;2$y\x1b[2027;1$y\x1b[?2027;1y\x1b[?2027;1 $y\x1b[?2027$y\x1b[?2027;1;3$y"
      "\x1b[?2027;0$y"},
     drain::end,
     {{kind::mode, 2026, 2}, {kind::mode, 2027, 0}}},
    {"not positions",
     {"\x1b[?1;2R\x1b[>3;4R\x1b[3R\x1b[3;4;5R\x1b[3;4$R\x1b[3:4R\x1b[3;4?R\x1b[3;4S"},
     drain::end,
     {}},
    {"signs", {"\x1b[-3;4R\x1b[+3;4R\x1b[3;-4R\x1b[5;6R"}, drain::end, {{kind::position, 5, 6}}},
    // A position of more than four digits is refused, not taken for none;
    // so is such a mode's answer, whose value any four digits can hold.
    {"too many digits",
     {"\x1b[99999999999;1R\x1b[99999;1R\x1b[00001;1R\x1b[1;12345R\x1b[5;6R"},
     drain::end,
     {{kind::refused, 1, 0, long_position},
      {kind::refused, 1, 0, long_position},
      {kind::refused, 1, 0, long_position},
      {kind::refused, 1, 0, long_position},
      {kind::position, 5, 6}}},
    {"modes of four digits and more",
     {"\x1b[?2027;9999$y\x1b[?2027;12345$y\x1b[?12345;1$y\x1b[?2027;12345y"},
     drain::end,
     {{kind::mode, 2027, 9999},
      {kind::refused, 0, 0, long_mode},
      {kind::refused, 0, 0, long_mode}}},
    {"empty numbers",
     {"\x1b[;5R\x1b[5;R\x1b[;R\x1b[R\x1b[?;1$y\x1b[5;6R"},
     drain::end,
     {{kind::position, 5, 6}}},
    {"controls and bytes beyond ASCII inside",
     {"\x1b[3\0;4R\x1b[3;4\rR\x1b[3;\xc3\xa9"
      "4R\x1b[3;4\x18R\x1b[3\x1a;4R\x1b[3;4\x7fR\x1b[5;6R"s},
     drain::end,
     {{kind::position, 5, 6}}},
    {"ESC starts afresh",
     {"\x1b[12\x1b[3;4R\x1b\x1b[5;6R\x1bO\x1b[7;8R\x1b(\x1b[1;1R\x1b[?1\x1b", "[2;2R"},
     drain::each,
     {{kind::position, 3, 4},
      {kind::position, 5, 6},
      {kind::position, 7, 8},
      {kind::position, 1, 1},
      {kind::position, 2, 2}}},
    {"strings skipped whole",
     {"\x1bP1$r3;4R\x9b"
      "3;4R\x1b\\\x1b]11;rgb:0/0/0 [3;4R\x07\x1b]0;3;4R\x1b\\\x1b_[3;4R\x1b\\\x1bX3;4R\x1b\\"
      "\x1b^[3;4R\x1b\\\x1b[5;6R"},
     drain::end,
     {{kind::position, 5, 6}}},
    {"an answer breaks into a string",
     {"\x1b]0;title\x1b[3;4R", "[5;6R\x07"},
     drain::each,
     {{kind::position, 3, 4}}},
    {"versions, whole and in pieces",
     {"\x1bP>|tmux 3.3a\x1b\\\x1bP>|XTerm(379)\x1b", "\\\x1bP>", "|", "caf\xc3\xa9 1\x1b\\",
      "\x1bP>|\x1b\\\x1bP>|" + std::string(64, 'v') + "\x1b\\",
      "\x1bP>|" + std::string(512, 'w') + "\x1b\\"},
     drain::each,
     {{kind::version, 0, 0, "tmux 3.3a"},
      {kind::version, 0, 0, "XTerm(379)"},
      {kind::version, 0, 0, "caf\xc3\xa9 1"},
      {kind::version, 0, 0, ""},
      {kind::version, 0, 0, std::string(64, 'v')},
      {kind::version, 0, 0, std::string(512, 'w')}}},
    // One too long is refused, not taken for none.
    {"not versions",
     {"\x1bP>|" + std::string(513, 'v') +
      "\x1b\\\x1bP|tmux\x1b\\\x1bP>tmux\x1b\\\x1bP1>|tmux\x1b\\"
      "\x1bP>|tm\x18ux\x1b\\\x1bP>|tmux\x07\x1b[5;6R\x1bP>|tmux\x1bP>|x\x1b[7;8R"},
     drain::end,
     {{kind::refused, 0, 0, "an answer to XTVERSION longer than 512 bytes"},
      {kind::position, 5, 6},
      {kind::position, 7, 8}}},
    {"scroll regions, valid and not known, either way round",
     {"\x1bP1$r1;9r\x1b\\\x1bP0$r2;7r\x1b", "\\\x1bP1$r\x1b\\\x1bP0$r\x1b\\"},
     drain::each,
     {{kind::region, 1, 9}, {kind::region, 2, 7}, {kind::region, 0, 0}, {kind::region, 0, 0}}},
    {"not scroll regions",
     {"\x1bP2$r1;9r\x1b\\\x1bP1$r1;9m\x1b\\\x1bP1$r1;9;3r\x1b\\\x1bP1$r-1;9r\x1b\\"
      "\x1bP1$q1;9r\x1b\\\x1bP1$r1;9r\x07\x1b[5;6R"},
     drain::end,
     {{kind::position, 5, 6}}},
    {"a megabyte of noise", noise(), drain::each, {{kind::position, 5, 6}}, 0, true},
    {"a megabyte of one CSI", unfinished(), drain::end, {{kind::position, 5, 6}}},
    {"too many unread", {reports(100)}, drain::end, positions(64), 36},
    {"read again once drained",
     {reports(70), "\x1b[7;7R"},
     drain::each,
     also(positions(64), {kind::position, 7, 7}),
     6},
};

// Each reply is written with a space before it, so the result can follow "read" or "expected"
// directly in the message: position 3;4 gives " position 3;4", and an empty list gives " none".
std::string show(const std::vector<reply> &read) {
    // Indexed by the numeric value of reply::kind, so the names must keep the order of its
    // enumerators, and a new kind needs a name here.
    static const char *const names[] = {"position", "mode",   "attributes",
                                        "version",  "region", "refused"};
    std::string text;
    for (const reply &one : read)
        text += " "s + names[static_cast<int>(one.what)] + " " + std::to_string(one.first) + ";" +
                std::to_string(one.second) + (one.text.empty() ? "" : " " + one.text);
    return text.empty() ? " none" : text;
}

// Text from outside made safe: each case's bytes, and what must come out.
const std::pair<std::string, std::string> texts[] = {
    {"XTerm(390) caf\xc3\xa9 \xf0\x9f\x91\xa8", "XTerm(390) caf\xc3\xa9 \xf0\x9f\x91\xa8"},
    // Controls that split a field or act on a terminal: C0, DEL, C1.
    {"a\tb\nc\x1b]2;X\x07"
     "d\x7f\xc2\x85\xc2\x9b",
     "a b c ]2;X d   "},
    // Overlong forms, surrogates, past U+10FFFF, lone and cut continuations.
    {"\xc0\x8a\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xf8\x88\x80\x80\x80", "?????????????????"},
    {"\x80x\xc3", "?x?"},
    {"\xe2\x82", "??"},
    // The highest character of each length stays.
    {"\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbd", "\xdf\xbf\xef\xbf\xbd\xf4\x8f\xbf\xbd"},
    // What hides in text: a soft hyphen, a zero-width space, a byte-order
    // mark, the non-characters U+FFFF and U+10FFFF, a language tag.
    {"a\xc2\xad"
     "b\xe2\x80\x8b"
     "c\xef\xbb\xbf"
     "d\xef\xbf\xbf"
     "e\xf4\x8f\xbf\xbf"
     "f\xf3\xa0\x80\x81"
     "g",
     "a b c d e f g"},
    // What reorders or breaks what a reader sees.
    {"a\xe2\x80\xae"
     "b\xe2\x81\xa6"
     "c\xe2\x80\x8f"
     "d\xd8\x9c"
     "e\xe2\x80\xa8"
     "f",
     "a b c d e f"},
};

} // namespace

// Runs every row of both tables even after a failure, printing only the rows that fail and a
// closing count.
int main() {
    std::size_t failed = 0;
    for (const test_case &test : cases) {
        // A new reader for each case, so that an open paste, a half-read sequence or a count of
        // lost answers cannot carry over into the next.
        replies reading;
        std::vector<reply> read;
        std::size_t most_held = 0;
        // Empties the queue, since next() gives one reply at a time and nothing once none is left.
        const auto take = [&] {
            while (const std::optional<reply> one = reading.next())
                read.push_back(*one);
        };
        for (const std::string &piece : test.pieces) {
            reading.add(piece);
            // Measured after each add() and before any draining, so the peak includes the answers
            // still waiting to be read.
            if (reading.held() > most_held)
                most_held = reading.held();
            if (test.when == drain::each)
                take();
        }
        // The only drain for an "end" case; for an "each" case it catches anything that turns up
        // after the last piece was drained.
        take();
        // The replies, the lost count and the 8-bit flag must match exactly, while the memory held
        // need only stay within the bound.
        if (read == test.expected && reading.lost() == test.lost && most_held <= bound &&
            reading.eight_bit() == test.eight_bit)
            continue;
        ++failed;
        (void)std::printf("%s: read%s, lost %zu, held %zu, 8-bit %d; expected%s, lost %zu, 8-bit "
                          "%d\n",
                          test.name, show(read).c_str(), reading.lost(), most_held,
                          reading.eight_bit(), show(test.expected).c_str(), test.lost,
                          test.eight_bit);
    }
    // Here the whole text is given at once and the result must match byte for byte, including one
    // space or "?" for each thing replaced as the row spells it.
    for (const auto &[given, expected] : texts) {
        const std::string made = made_safe(given);
        if (made == expected)
            continue;
        ++failed;
        (void)std::printf("made_safe(%s) gave %s\n", given.c_str(), made.c_str());
    }
    // Taken from the arrays themselves, so a new row is counted without further change. A row adds
    // at most one to failed, so the subtraction below cannot wrap.
    const std::size_t count = sizeof cases / sizeof cases[0] + sizeof texts / sizeof texts[0];
    (void)std::printf("replies: %zu passed, %zu failed\n", count - failed, failed);
    // Gives 1 for any number of failures: the count itself could be cut to its low eight bits by
    // the system, and 256 would then pass for success.
    return failed ? 1 : 0;
}
