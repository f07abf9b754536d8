// The line: text from outside made safe for it, each field's value from the
// function of its name that the vocabulary's table of fields points to, and
// the line's two forms.

#include "line.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// The length of the strict UTF-8 character at the start of text, or 0:
// no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t character(std::string_view text, unsigned &point) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    if (length == 0 || text.size() < length)
        return 0;
    // The second byte's range is narrower after these leads.
    const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    if (byte(1) < low || byte(1) > high)
        return 0;
    point = lead & (0x7f >> length);
    for (std::size_t at = 1; at < length; ++at) {
        if ((byte(at) & 0xc0) != 0x80)
            return 0;
        point = point << 6 | (byte(at) & 0x3f);
    }
    return length;
}

// Controls, separators, format characters and non-characters: what would
// break the line, or hide or reorder its text, where it is shown.
bool barred(unsigned point) {
    return std::any_of(std::begin(vocabulary::barred), std::end(vocabulary::barred),
                       [point](const vocabulary::barred_range &range) {
                           return point >= range.first && point <= range.last;
                       });
}

} // namespace

std::string made_safe(std::string_view text) {
    std::string safe;
    while (!text.empty()) {
        unsigned point = 0;
        const std::size_t length = character(text, point);
        if (length == 0)
            safe += '?';
        else if (barred(point))
            safe += ' ';
        else
            safe.append(text.substr(0, length));
        text.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return safe;
}

std::string one_field(const std::string &text) {
    const std::string safe = made_safe(text);
    return safe.find_first_not_of(' ') == std::string::npos ? "-" : safe;
}

namespace {

std::string figure(std::optional<int> value) {
    return value ? std::to_string(*value) : "-";
}

} // namespace

// Whole where the column makes it so, else to two places.
std::string cells(const run_figures &run) {
    if (!run.pause_column)
        return "-";
    const int taken = *run.pause_column - layout::tag_cells;
    if (taken % layout::copies == 0)
        return std::to_string(taken / layout::copies);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.2f", double(taken) / layout::copies);
    return text;
}

std::string backspaced(const run_figures &run) {
    if (!run.pause_column || !run.end_column)
        return "-";
    return std::to_string(*run.pause_column + layout::label_cells - *run.end_column);
}

std::string field_value::terminal(const result &got) {
    return got.terminal;
}
std::string field_value::version(const result &got) {
    return got.version;
}
std::string field_value::mode_2027(const result &got) {
    return figure(got.found.mode);
}
std::string field_value::pause_column(const result &got) {
    return figure(got.found.pause_column);
}
std::string field_value::end_column(const result &got) {
    return figure(got.found.end_column);
}
std::string field_value::mode_2027_set(const result &got) {
    return figure(got.set.mode);
}
std::string field_value::pause_column_set(const result &got) {
    return figure(got.set.pause_column);
}
std::string field_value::end_column_set(const result &got) {
    return figure(got.set.end_column);
}
std::string field_value::cells(const result &got) {
    return ::cells(got.found);
}
std::string field_value::backspaced(const result &got) {
    return ::backspaced(got.found);
}
std::string field_value::cells_set(const result &got) {
    return ::cells(got.set);
}
std::string field_value::backspaced_set(const result &got) {
    return ::backspaced(got.set);
}
std::string field_value::method(const result &got) {
    return got.method;
}
std::string field_value::mode_2027_reset(const result &got) {
    return figure(got.reset.mode);
}
std::string field_value::pause_column_reset(const result &got) {
    return figure(got.reset.pause_column);
}
std::string field_value::end_column_reset(const result &got) {
    return figure(got.reset.end_column);
}
std::string field_value::cells_reset(const result &got) {
    return ::cells(got.reset);
}
std::string field_value::backspaced_reset(const result &got) {
    return ::backspaced(got.reset);
}
std::string field_value::xtversion(const result &got) {
    return got.xtversion.value_or("-");
}
std::string field_value::questions_left(const result &got) {
    return figure(got.left);
}
std::string field_value::system(const result &got) {
    return got.system;
}
std::string field_value::questions_left_by(const result &got) {
    namespace words = vocabulary::questions_left_by;
    // In the order of left_by's values.
    constexpr std::string_view by_whom[] = {words::none, words::decrqm, words::xtversion,
                                            words::both};
    return got.left_by_whom ? std::string(by_whom[int(*got.left_by_whom)]) : "-";
}
std::string field_value::da1(const result &got) {
    if (!got.asked_by_escapes)
        return "-";
    return std::string(got.fenced ? vocabulary::da1::answered : vocabulary::da1::unanswered);
}
std::string field_value::name_from(const result &got) {
    return got.name_from;
}
std::string field_value::term(const result &got) {
    return got.term;
}
std::string field_value::term_program(const result &got) {
    return got.term_program;
}

std::string field_value::markers(const result &got) {
    return got.markers;
}
std::string field_value::measured_by(const result &) {
    return TAVRIN_VERSION;
}

std::vector<std::string> values_of(const result &got) {
    std::vector<std::string> values;
    for (const field &one : fields)
        values.push_back(one.value(got));
    return values;
}

std::string line_of(const std::vector<std::string> &values) {
    std::string line;
    for (const std::string &value : values)
        line += (line.empty() ? "" : "\t") + value;
    return line + "\n";
}

namespace {

// CRC-32 as zlib and most tools compute it, so that any reader can check.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffff;
    for (const char byte : bytes) {
        crc ^= (unsigned char)byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc >> 1 ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

} // namespace

// No whitespace of its own, only printable ASCII, a word that begins it and
// a check that ends it, in lines that fit the narrowest window the pattern
// takes; a reader drops whatever whitespace the copy added.
std::string copy_safe(const std::vector<std::string> &values, std::string_view tag) {
    std::string form(tag);
    for (const std::string &value : values) {
        form += '/';
        for (const char byte : value) {
            if (vocabulary::form_kept.find(byte) != std::string_view::npos) {
                form += byte;
                continue;
            }
            char escaped[4];
            (void)std::snprintf(escaped, sizeof escaped, "%%%02X", (unsigned char)byte);
            form += escaped;
        }
    }
    char check[16];
    (void)std::snprintf(check, sizeof check, "=%08X", unsigned(crc32(form)));
    form += check;
    const std::size_t width = vocabulary::form_width;
    std::string lines;
    for (std::size_t at = 0; at < form.size(); at += width)
        lines += form.substr(at, width) + "\n";
    return lines;
}
