// The line: everything tavrin-measure tells, in the fields that
// tavrin-measure/fields.tsv names, and the line's copy-safe form.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement.h"
#include "vocabulary.h"

// Everything the line tells, gathered once the terminal is put back.
struct result {
    std::string terminal, version, name_from;
    run_figures found, reset, set;
    bool asked_by_escapes = true;
    std::string method;
    std::optional<std::string> xtversion;
    std::optional<int> left;
    std::optional<left_by> left_by_whom;
    bool fenced = false;
    std::string system, term, term_program;
    // The markers field, and the markers set, by name, in its order.
    std::string markers;
    std::vector<std::string_view> markers_set;
};

// Text from outside (a name, the environment, an answer, an argument), made
// safe to show on one line of any terminal: strict UTF-8, each byte that is
// not part of it a "?", and each code point that text.tsv bars (controls,
// separators, format characters, non-characters) a space: the gallery
// refuses a line holding any, so none is ever printed.
std::string made_safe(std::string_view text);
// A text from outside as one field: made safe, and never empty or blank,
// which a reader that trims would take for empty.
std::string one_field(const std::string &text);

// Cells a copy, and cells the backspaces moved back, in a run.
std::string cells(const run_figures &run);
std::string backspaced(const run_figures &run);

// The fields' values, in order; and the line they make, tab-separated.
std::vector<std::string> values_of(const result &got);
std::string line_of(const std::vector<std::string> &values);
// The line in a form that survives a copy from any terminal, begun by the
// tag that says which line it is.
std::string copy_safe(const std::vector<std::string> &values,
                      std::string_view tag = vocabulary::form_tag);
