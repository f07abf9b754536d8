// Naming the terminal measured: by the arguments, the console itself, the
// terminal's answer to XTVERSION or TERM_PROGRAM.

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "line.h"

// The name and version, and where they came from, into the line: the
// arguments' names, a console's own, the terminal's answer to XTVERSION.
void name_it(result &got, const std::vector<std::string> &names,
             const std::optional<std::pair<std::string, std::string>> &own,
             const std::optional<std::string> &xtversion);
