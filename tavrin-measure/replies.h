// The reading of what a terminal sends back.  Its answers arrive mixed with
// whatever else reaches the tty: keys typed, a paste, focus reports, noise.
// Every byte is taken as untrusted: only a whole, well-formed answer of a
// kind asked for here comes out, and memory stays bounded whatever comes in.

#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// One answer, as the terminal sent it.
struct reply {
    enum class kind {
        position,   // CSI row ; column R, a cursor position report
        mode,       // CSI ? mode ; value $ y, a DEC private mode report
        attributes, // CSI ? number ; ... c, primary device attributes
        version,    // DCS > | text ST, the terminal's name and version
        region,     // DCS Ps $ r top ; bottom r ST, the scroll region; 0 ; 0 where unknown
        refused,    // an answer of one of these shapes too long to be read, text saying which
    };
    reply(kind what, int first, int second, std::string text = {})
        : what(what), first(first), second(second), text(std::move(text)) {}
    kind what;
    // The row; the mode's number; the first attribute; the top; 1 where the
    // refused answer is a position's.
    int first;
    int second;       // the column; the mode's value; 0; the bottom
    std::string text; // the version's text, as sent; what was refused
    bool operator==(const reply &other) const {
        return what == other.what && first == other.first && second == other.second &&
               text == other.text;
    }
};

class replies {
public:
    // Bytes as read from the terminal, in any pieces.
    void add(std::string_view bytes);

    // The next whole answer, in the order they came; none while no whole one
    // has come.
    std::optional<reply> next();

    // Answers dropped because too many waited unread: a terminal sends a
    // handful, so anything beyond is noise, and a measurement cannot trust
    // what it has heard.
    std::size_t lost() const { return dropped; }

    // What is held, in bytes, for tests of the bound.
    std::size_t held() const;

    // Whether an 8-bit control introducer (C1 CSI or DCS) came outside a
    // paste: a terminal set to answer so is not read, and must be told of.
    bool eight_bit() const { return eight_bit_seen; }

private:
    void take(unsigned char byte);
    void finish(unsigned char final);
    void finish_string();
    void keep(reply answer);
    void note_eight_bit(unsigned char byte);

    // Only an ESC begins anything, and it begins afresh wherever it comes, so
    // skipping what can be no answer (a CSI gone wrong, a string, an SS3, an
    // escape with intermediates) is going back to ground, which heeds nothing
    // but ESC.  A paste alone is heeded differently, and a DCS is kept until
    // the ESC that may begin its ST.
    enum class state {
        ground, // between sequences
        escape, // after ESC
        csi,    // after ESC [: parameters and intermediates
        dcs,    // after ESC P: the string, until ESC
        paste,  // inside a bracketed paste: until ESC [ 2 0 1 ~, ESC or not
    } at = state::ground;
    // The CSI's parameters and intermediates, or the DCS's string, bounded.
    std::string sequence;
    // A DCS that may be a whole answer once an ESC \ ends it.
    bool string_ended = false;
    // Of a UTF-8 character between sequences: continuation bytes still due,
    // and the code point so far.
    int continuing = 0;
    unsigned code = 0;
    bool eight_bit_seen = false;
    std::size_t paste_matched = 0; // bytes of the paste's end matched so far
    std::deque<reply> waiting;
    std::size_t dropped = 0;
};
