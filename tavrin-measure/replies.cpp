// The reading of what a terminal sends back: a small state machine fed a
// byte at a time, which keeps a few bytes of the sequence it is in and the
// whole answers not yet taken, and nothing else.

#include "replies.h"

#include <algorithm>
#include <array>

namespace {

constexpr unsigned char esc = 0x1b;

// A terminal sends a handful of answers for what is asked; any more unread
// is noise.
constexpr std::size_t most_waiting = 64;
// Room for any answer asked for, and little enough to hold for noise.
constexpr std::size_t longest_sequence = 64;
constexpr std::size_t most_numbers = 16;
// A version is a name and a number, with room for a long build's: a
// longer one is refused, not taken for none.
constexpr std::size_t longest_version = 512;
constexpr std::string_view version_start = ">|";

constexpr std::string_view paste_end = "\x1b[201~";

// One or more numbers split by ';', each of one to four ASCII digits: none
// can overflow, and a sign, an empty number or any other byte refuses all.
struct numbers {
    std::array<int, most_numbers> value{};
    std::size_t count = 0;
};

std::optional<numbers> read_numbers(std::string_view text) {
    numbers read;
    for (;;) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && digits <= 4 && text[digits] >= '0' && text[digits] <= '9')
            value = value * 10 + (text[digits++] - '0');
        if (digits == 0 || digits > 4 || read.count == most_numbers)
            return std::nullopt;
        read.value[read.count++] = value;
        text.remove_prefix(digits);
        if (text.empty())
            return read;
        if (text.front() != ';')
            return std::nullopt;
        text.remove_prefix(1);
    }
}

// Numbers as read_numbers reads them, but for one or more of over four
// digits: an answer of a shape asked for, with a figure too long to read.
bool too_long(std::string_view text, std::size_t count) {
    if (text.find_first_not_of("0123456789;") != std::string_view::npos)
        return false;
    bool longer = false;
    for (std::size_t part = 0; part < count; ++part) {
        const std::size_t end = std::min(text.find(';'), text.size());
        if (end == 0 || (end == text.size()) != (part + 1 == count))
            return false;
        longer |= end > 4;
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return longer;
}

} // namespace

void replies::add(std::string_view bytes) {
    for (const char byte : bytes)
        take(static_cast<unsigned char>(byte));
}

std::size_t replies::held() const {
    std::size_t bytes = sequence.size() + waiting.size() * sizeof(reply);
    for (const reply &one : waiting)
        bytes += one.text.size();
    return bytes;
}

std::optional<reply> replies::next() {
    if (waiting.empty())
        return std::nullopt;
    reply first = waiting.front();
    waiting.pop_front();
    return first;
}

void replies::take(unsigned char byte) {
    if (at == state::paste) {
        // Pasted text is the user's, however it looks: only its end counts.
        if (byte != static_cast<unsigned char>(paste_end[paste_matched]))
            paste_matched = byte == esc ? 1 : 0;
        else if (++paste_matched == paste_end.size())
            at = state::ground;
        return;
    }
    if (byte == esc) {
        string_ended = at == state::dcs;
        at = state::escape;
        continuing = 0;
        return;
    }
    switch (at) {
    case state::ground:
        note_eight_bit(byte);
        break;
    case state::escape:
        if (byte == '\\' && string_ended)
            finish_string();
        string_ended = false;
        at = byte == '[' ? state::csi : byte == 'P' ? state::dcs : state::ground;
        sequence.clear();
        break;
    case state::dcs:
        // CAN and SUB end a string unfinished; a string too long for a
        // version is skipped to its end, and told of where it is one.
        if (byte == 0x18 || byte == 0x1a) {
            at = state::ground;
        } else if (sequence.size() == version_start.size() + longest_version) {
            at = state::ground;
            if (sequence.rfind(version_start, 0) == 0)
                keep({reply::kind::refused, 0, 0,
                      "an answer to XTVERSION longer than " + std::to_string(longest_version) +
                          " bytes"});
        } else
            sequence.push_back(static_cast<char>(byte));
        break;
    case state::csi:
        if (byte >= 0x40 && byte <= 0x7e) {
            at = state::ground;
            finish(byte);
        } else if (byte < 0x20 || byte > 0x3f || sequence.size() == longest_sequence) {
            // A control, a byte beyond ASCII or one too many: no answer.
            at = state::ground;
        } else {
            sequence.push_back(static_cast<char>(byte));
        }
        break;
    default:
        break;
    }
}

// C1 CSI or DCS, as a byte of its own or as a UTF-8 character, between
// sequences; a byte that continues a UTF-8 character is none.
void replies::note_eight_bit(unsigned char byte) {
    const auto introducer = [](unsigned point) { return point == 0x9b || point == 0x90; };
    if (continuing > 0 && (byte & 0xc0) == 0x80) {
        code = code << 6 | (byte & 0x3f);
        if (--continuing == 0 && introducer(code))
            eight_bit_seen = true;
        return;
    }
    continuing = (byte & 0xe0) == 0xc0   ? 1
                 : (byte & 0xf0) == 0xe0 ? 2
                 : (byte & 0xf8) == 0xf0 ? 3
                                         : 0;
    code = byte & (0x7f >> (continuing + 1));
    if (continuing == 0 && introducer(byte))
        eight_bit_seen = true;
}

// Keeps the DCS that ESC \ has just ended, if it is a whole answer of a
// kind asked for: a version, or the scroll region's setting.
void replies::finish_string() {
    std::string_view text = sequence;
    if (text.rfind(version_start, 0) == 0) {
        keep({reply::kind::version, 0, 0, std::string(text.substr(version_start.size()))});
        return;
    }
    // "1$r" for a setting the terminal knows, "0$r" for one it does not;
    // older terminals swap the two, so the setting's text alone decides.
    if (text.size() < 3 || (text[0] != '0' && text[0] != '1') || text.substr(1, 2) != "$r")
        return;
    text.remove_prefix(3);
    if (text.empty()) {
        keep({reply::kind::region, 0, 0});
        return;
    }
    if (text.back() != 'r')
        return;
    const std::optional<numbers> read = read_numbers(text.substr(0, text.size() - 1));
    if (read && read->count == 2)
        keep({reply::kind::region, read->value[0], read->value[1]});
}

// Keeps the CSI that its final byte has just ended, if it is a whole answer
// of a kind asked for.
void replies::finish(unsigned char final) {
    std::string_view text = sequence;
    const bool query = !text.empty() && text.front() == '?';
    if (query)
        text.remove_prefix(1);
    // Intermediates come last; one before a parameter is a byte that
    // read_numbers refuses.
    std::size_t cut = text.size();
    while (cut > 0 && text[cut - 1] < 0x30)
        --cut;
    const std::string_view intermediates = text.substr(cut);
    text = text.substr(0, cut);

    if (final == '~' && !query && intermediates.empty() && text == "200") {
        at = state::paste;
        paste_matched = 0;
        return;
    }
    std::optional<reply> answer;
    // Device attributes only fence the other answers, and terminals write
    // them loosely: kitty ends its list with a ';'.
    if (final == 'c' && query && intermediates.empty() && !text.empty() &&
        text.find_first_not_of("0123456789;") == std::string_view::npos) {
        const std::optional<numbers> read = read_numbers(text.substr(0, text.find(';')));
        answer = reply{reply::kind::attributes, read ? read->value[0] : 0, 0};
    }
    const std::optional<numbers> read = read_numbers(text);
    if (read && final == 'R' && !query && intermediates.empty() && read->count == 2)
        answer = reply{reply::kind::position, read->value[0], read->value[1]};
    else if (read && final == 'y' && query && intermediates == "$" && read->count == 2)
        answer = reply{reply::kind::mode, read->value[0], read->value[1]};
    else if (final == 'R' && !query && intermediates.empty() && too_long(text, 2))
        answer = reply{reply::kind::refused, 1, 0,
                       "a cursor position report with a number of more than 4 digits"};
    else if (final == 'y' && query && intermediates == "$" && too_long(text, 2))
        answer = reply{reply::kind::refused, 0, 0,
                       "an answer to DECRQM with a number of more than 4 digits"};
    if (answer)
        keep(*answer);
}

void replies::keep(reply answer) {
    if (waiting.size() == most_waiting)
        ++dropped;
    else
        waiting.push_back(std::move(answer));
}
