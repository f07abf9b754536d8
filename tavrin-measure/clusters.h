// tavrin-measure --clusters: the clusters of clusters.tsv, which terminals
// lay out each their own way, measured in the three runs, and told in
// lines, in words and in a copy-safe form of their own.

#pragma once

#include <string>

#include "line.h"

// The cluster's code points in UTF-8.
std::string utf8(std::u32string_view points);

// The header line, then a line a cluster, tab-separated.
std::string cluster_lines(const result &got);
// The names of the header's columns, then those of a cluster's line.
std::string cluster_field_names();
// What each column means, wrapped to 80 columns.
std::string cluster_fields_help();
// The report in words, ending with the copy-safe form.
std::string cluster_report(const result &got);
