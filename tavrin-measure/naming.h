// Naming the terminal measured: by the arguments, the console itself, the
// terminal's answer to XTVERSION, TERM_PROGRAM or the environment's markers.

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "line.h"

// The name and version, and where they came from, into the line, with
// TERM, TERM_PROGRAM and the environment's markers: the arguments' names,
// a console's own, the terminal's answer to XTVERSION, the environment.
void name_it(result &got, const std::vector<std::string> &names,
             const std::optional<std::pair<std::string, std::string>> &own,
             const std::optional<std::string> &xtversion);

// Whether a marker of a program that runs inside another terminal, and
// sets no TERM_PROGRAM of its own, is set.
bool inner_marker_set(const result &got);
