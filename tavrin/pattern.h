// The pattern: the sequence, the table of writes and the pause between the
// last two.  tavrin draws it; tavrin-measure checks what tavrin wrote
// against it, write by write, so that both hold the one copy.

#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace pattern {

// U+1F468 MAN, U+200D ZERO WIDTH JOINER, U+1F33E EAR OF RICE, as UTF-8.
// Escapes keep the file ASCII, so no compiler's source charset can alter it.
constexpr std::string_view tavrin = "\xF0\x9F\x91\xA8"
                                    "\xE2\x80\x8D"
                                    "\xF0\x9F\x8C\xBE";

// One write, complete at compile time: with nothing to allocate, no lack of
// memory can keep the pattern from the terminal.  The header line, the
// longest text, takes 63 bytes; a text that outgrows the room stops the build.
constexpr std::size_t room = 64;

struct text {
    char bytes[room];
    std::size_t size;
    constexpr std::string_view view() const { return {bytes, size}; }
};

constexpr text fill(std::string_view pattern) {
    text filled{};
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        if (pattern.substr(at, 2) == "%s") {
            for (const char byte : tavrin)
                filled.bytes[filled.size++] = byte;
            ++at;
        } else {
            filled.bytes[filled.size++] = pattern[at];
        }
    }
    return filled;
}

// Each text is one write; every "%s" receives tavrin.  The last row has no
// line end, so the cursor waits after its third copy for the closing write.
constexpr text drawn[] = {
    fill("(a) %s%s%s:OK\n"),
    fill("(b) %s\b\b%s\b\b%s:NG\n"),
    fill("(c) %s\b%s\b%s:NG\n"),
    fill("(d) %s\b\b\b\b\b%s\b\b\b\b\b%s:OK\n"),
    fill("------ When sleep 1 second after three tavrin are drawn ------\n"),
    fill("(x) %s%s%s"),
};

// Sent a second after the last row, so that its backspaces reach a terminal
// that has long finished drawing the glyphs.
constexpr std::string_view closing = "\b\b\b\b\b: NG ???\n";

constexpr auto pause_length = std::chrono::seconds(1);

} // namespace pattern
