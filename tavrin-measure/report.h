// The report in words, for a person who has read nothing else: what each
// run gave, what it means, and the line to send in.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "line.h"

// Words in lines of at most width columns (a cell a byte but in names),
// the first line after lead, the others indented as far.
std::string wrapped(const std::string &lead, std::string_view words, std::size_t width);

// The report, ending with the line's values in their copy-safe form.
std::string report(const result &got, const std::vector<std::string> &values);
