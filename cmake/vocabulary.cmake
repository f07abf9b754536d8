# tavrin-measure's vocabulary, made into a C++ header from the tables that
# the gallery reads too (tavrin-measure/*.tsv): the line's fields with their
# meanings, the words some of them hold, DECRQM's answers in words, the
# line's constants, the text no value may hold, the environment's markers,
# and the clusters that --clusters measures with its lines' columns.  Made
# at configure time, in CMake alone, so that a cross build needs nothing of
# the host; a table changed configures again.

set(vocabulary_folder ${PROJECT_SOURCE_DIR}/tavrin-measure)
set(vocabulary_header ${PROJECT_BINARY_DIR}/vocabulary/vocabulary.h)

# A cell's ";", "[", "]" and "\" would split it or join it to the next in
# a CMake list: they stand as control characters until it is written out.
string(ASCII 1 semicolon_mark)
string(ASCII 2 open_mark)
string(ASCII 3 close_mark)
string(ASCII 4 backslash_mark)

# Reads tavrin-measure/<table>.tsv: its rows, each a list of its cells, in
# <table>_0, <table>_1 and on, <table>_rows of them, and its header's names
# in <table>_columns.  Comments and blank lines are skipped.
function(read_table table)
  set(path ${vocabulary_folder}/${table}.tsv)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\\" "${backslash_mark}" text "${text}")
  string(REPLACE ";" "${semicolon_mark}" text "${text}")
  string(REPLACE "[" "${open_mark}" text "${text}")
  string(REPLACE "]" "${close_mark}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(rows 0)
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REPLACE "\t" ";" cells "${line}")
    list(LENGTH cells count)
    if(NOT DEFINED columns)
      set(columns "${cells}")
      list(LENGTH columns wanted)
      continue()
    endif()
    if(NOT count EQUAL wanted)
      message(FATAL_ERROR "${table}.tsv: the row \"${line}\" has ${count} cells, not ${wanted}")
    endif()
    set(${table}_${rows} "${cells}" PARENT_SCOPE)
    math(EXPR rows "${rows} + 1")
  endforeach()
  set(${table}_rows ${rows} PARENT_SCOPE)
  set(${table}_columns "${columns}" PARENT_SCOPE)
endfunction()

# One cell of a row, by its column's name.
function(cell out table row column)
  list(FIND ${table}_columns ${column} at)
  list(GET ${table}_${row} ${at} value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A cell's text as a C++ string literal, its own characters back.
function(literal out text)
  string(REPLACE "${backslash_mark}" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "${semicolon_mark}" ";" text "${text}")
  string(REPLACE "${open_mark}" "[" text "${text}")
  string(REPLACE "${close_mark}" "]" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# A word as a C++ name: "cursor position report, counted from 0" is
# cursor_position_report_counted_from_0.
function(identifier out word)
  string(TOLOWER "${word}" name)
  string(REGEX REPLACE "[^a-z0-9]+" "_" name "${name}")
  string(REGEX REPLACE "^_|_$" "" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

foreach(table fields answers constants text markers clusters cluster-fields)
  read_table(${table})
endforeach()

set(header "// Made by cmake/vocabulary.cmake from tavrin-measure/fields.tsv,
// answers.tsv, constants.tsv, text.tsv and markers.tsv, where the words
// are changed.

#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace vocabulary {
")

# The constants, numbers as numbers; each may stand in a field's meaning.
# A count before the noun it counts is written in words there, as prose
# has it; elsewhere, as in a formula, in figures.
set(number_words zero one two three four five six seven eight nine)
set(placeholders)
set(counts)
string(APPEND header "\n// The line's constants.\n")
math(EXPR last "${constants_rows} - 1")
foreach(row RANGE ${last})
  cell(name constants ${row} name)
  cell(value constants ${row} value)
  if(value MATCHES "^[0-9]+$")
    string(APPEND header "constexpr int ${name} = ${value};\n")
    if(value LESS 10)
      list(GET number_words ${value} word)
      list(APPEND counts "${name}" "${word}")
    endif()
  else()
    literal(text "${value}")
    string(APPEND header "constexpr std::string_view ${name} = ${text};\n")
  endif()
  list(APPEND placeholders "{${name}}" "${value}")
endforeach()

# DECRQM's answers, by number, from 0.
string(APPEND header "
// DECRQM's answers, by number: the word the line's readers use, whether it
// says the mode is set, and the report's sentence.
struct answer {
    std::string_view word;
    bool says_set;
    std::string_view sentence;
};
constexpr answer answers[] = {
")
set(answers_in_words)
math(EXPR last "${answers_rows} - 1")
foreach(row RANGE ${last})
  cell(number answers ${row} answer)
  cell(word answers ${row} word)
  cell(says_set answers ${row} says_set)
  cell(sentence answers ${row} sentence)
  if(NOT number EQUAL row)
    message(FATAL_ERROR "answers.tsv: answer ${number} comes where ${row} should")
  endif()
  if(says_set STREQUAL "yes")
    set(set_value true)
  elseif(says_set STREQUAL "no")
    set(set_value false)
  else()
    message(FATAL_ERROR "answers.tsv: answer ${number} says_set \"${says_set}\", not yes or no")
  endif()
  literal(word_text "${word}")
  literal(sentence_text "${sentence}")
  string(APPEND header "    {${word_text}, ${set_value}, ${sentence_text}},\n")
  list(APPEND answers_in_words "${number} ${word}")
endforeach()
list(JOIN answers_in_words ", " answers_in_words)
list(APPEND placeholders "{answers}" "${answers_in_words}")
string(APPEND header "};

// The answer of that number, or none where the standard gives it none.
constexpr const answer *answer_numbered(int number) {
    return number >= 0 && number < int(std::size(answers)) ? &answers[number] : nullptr;
}
")

# What no text value may hold, as ranges of code points.
string(APPEND header "
// The code points no text value may hold, first and last of each range.
struct barred_range {
    unsigned first, last;
};
constexpr barred_range barred[] = {
")
math(EXPR last "${text_rows} - 1")
foreach(row RANGE ${last})
  cell(first text ${row} first)
  cell(last_point text ${row} last)
  if(NOT first MATCHES "^[0-9A-F]+$" OR NOT last_point MATCHES "^[0-9A-F]+$")
    message(FATAL_ERROR "text.tsv: the range ${first} to ${last_point} is not in hex")
  endif()
  string(APPEND header "    {0x${first}, 0x${last_point}},\n")
endforeach()
string(APPEND header "};
")

# The environment's markers, in the line's order.
string(APPEND header "
// The environment's markers, in the line's order: each variable's name,
// what the line keeps of it, which kind of program sets it, and that
// program in the report's words.
enum class kept { name, version, version_mode };
enum class marker_kind { terminal, environment, inner };
struct marker {
    std::string_view name;
    vocabulary::kept kept;
    marker_kind kind;
    std::string_view program;
};
constexpr marker markers[] = {
")
math(EXPR last "${markers_rows} - 1")
foreach(row RANGE ${last})
  cell(name markers ${row} name)
  cell(kept markers ${row} kept)
  cell(kind markers ${row} kind)
  cell(program markers ${row} program)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "markers.tsv: \"${name}\" is no variable's name")
  endif()
  if(NOT kept MATCHES "^(name|version|version,mode)$")
    message(FATAL_ERROR "markers.tsv: ${name} keeps \"${kept}\", not name, version or version,mode")
  endif()
  if(NOT kind MATCHES "^(terminal|environment|inner)$")
    message(FATAL_ERROR "markers.tsv: ${name} is of the kind \"${kind}\", not terminal, environment or inner")
  endif()
  identifier(kept_name "${kept}")
  literal(program_text "${program}")
  string(APPEND header "    {\"${name}\", kept::${kept_name}, marker_kind::${kind}, ${program_text}},\n")
endforeach()
string(APPEND header "};
")

# The words of the fields that hold one, each field's in a namespace of its
# name.  The fields' meanings, with what stands in them filled in.
set(getters)
set(table)
math(EXPR last "${fields_rows} - 1")
foreach(row RANGE ${last})
  cell(name fields ${row} name)
  cell(words fields ${row} words)
  cell(meaning fields ${row} meaning)
  if(NOT words STREQUAL "")
    string(APPEND header "\n// The words of ${name}.\nnamespace ${name} {\n")
    string(REPLACE "|" ";" words "${words}")
    foreach(word IN LISTS words)
      identifier(word_name "${word}")
      literal(text "${word}")
      string(APPEND header "constexpr std::string_view ${word_name} = ${text};\n")
    endforeach()
    string(APPEND header "} // namespace ${name}\n")
  endif()
  set(pairs ${counts})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(REGEX REPLACE "{${from}}( [a-z])" "${to}\\1" meaning "${meaning}")
  endwhile()
  set(pairs ${placeholders})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(REPLACE "${from}" "${to}" meaning "${meaning}")
  endwhile()
  if(meaning MATCHES "{[a-z_]*}")
    message(FATAL_ERROR "fields.tsv: ${name}'s meaning holds ${CMAKE_MATCH_0}, which no table gives")
  endif()
  literal(text "${meaning}")
  string(APPEND getters "std::string ${name}(const result &);\n")
  string(APPEND table "    {\"${name}\", ${text}, field_value::${name}},\n")
endforeach()

string(APPEND header "
} // namespace vocabulary

// The line's fields, in order: each one's name, its meaning, and the
// function of its name that gives its value, which tavrin-measure/line.cpp
// must define.
struct result;
namespace field_value {
${getters}} // namespace field_value

struct field {
    std::string_view name, meaning;
    std::string (*value)(const result &);
};

inline constexpr field fields[] = {
${table}};
")

# The clusters, each's code points as a UTF-32 literal, and the columns of
# --clusters' lines: a header's column that is a field of the plain line
# takes its value and meaning from there, any other from the function of
# its name in tavrin-measure/clusters.cpp.
string(APPEND header "
// The clusters --clusters measures, in order: the id, the code points, the
// class, what is contested, and the two readings in cells.
namespace vocabulary {
struct cluster {
    std::string_view id;
    std::u32string_view points;
    std::string_view class_name, contested;
    int sum, one;
};
inline constexpr cluster clusters[] = {
")
set(cluster_ids)
math(EXPR last "${clusters_rows} - 1")
foreach(row RANGE ${last})
  foreach(column id code_points class contested sum one)
    cell(${column} clusters ${row} ${column})
  endforeach()
  if(NOT id MATCHES "^[a-z0-9-]+$" OR id IN_LIST cluster_ids)
    message(FATAL_ERROR "clusters.tsv: the id \"${id}\" is not a new one of a-z, 0-9 and -")
  endif()
  list(APPEND cluster_ids ${id})
  if(NOT code_points MATCHES "^[0-9A-F]+( [0-9A-F]+)*$" OR NOT sum MATCHES "^[0-9]$"
     OR NOT one MATCHES "^[0-9]$")
    message(FATAL_ERROR "clusters.tsv: ${id}'s code points or readings are not figures")
  endif()
  string(REPLACE " " ";" points "${code_points}")
  set(utf32)
  foreach(point IN LISTS points)
    string(LENGTH "${point}" digits)
    math(EXPR padding "8 - ${digits}")
    string(REPEAT "0" ${padding} zeros)
    string(APPEND utf32 "\\U${zeros}${point}")
  endforeach()
  literal(class_text "${class}")
  literal(contested_text "${contested}")
  string(APPEND header "    {\"${id}\", U\"${utf32}\", ${class_text}, ${contested_text}, ${sum}, ${one}},\n")
endforeach()
string(APPEND header "};
} // namespace vocabulary

// The columns of --clusters' header line, then those of each cluster's.
namespace cluster_value {
")
set(header_columns)
set(cluster_columns)
math(EXPR last "${cluster-fields_rows} - 1")
foreach(row RANGE ${last})
  cell(line cluster-fields ${row} line)
  cell(name cluster-fields ${row} name)
  cell(meaning cluster-fields ${row} meaning)
  if(line STREQUAL "header" AND meaning STREQUAL "")
    set(found OFF)
    math(EXPR fields_last "${fields_rows} - 1")
    foreach(field RANGE ${fields_last})
      cell(field_name fields ${field} name)
      if(field_name STREQUAL name)
        set(found ON)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "cluster-fields.tsv: ${name} has no meaning and is no field of fields.tsv")
    endif()
    string(APPEND header_columns "    {\"${name}\", {}, field_value::${name}},\n")
  elseif(line STREQUAL "header")
    literal(text "${meaning}")
    string(APPEND header "std::string ${name}(const result &);\n")
    string(APPEND header_columns "    {\"${name}\", ${text}, cluster_value::${name}},\n")
  elseif(line STREQUAL "cluster")
    literal(text "${meaning}")
    string(APPEND header "std::string ${name}(const result &, std::size_t cluster);\n")
    string(APPEND cluster_columns "    {\"${name}\", ${text}, cluster_value::${name}},\n")
  else()
    message(FATAL_ERROR "cluster-fields.tsv: ${name}'s line is \"${line}\", not header or cluster")
  endif()
endforeach()
string(APPEND header "} // namespace cluster_value

// A header's column's meaning is empty where it is the plain line's field
// of that name.
inline constexpr field cluster_header[] = {
${header_columns}};

struct cluster_column {
    std::string_view name, meaning;
    std::string (*value)(const result &, std::size_t cluster);
};
inline constexpr cluster_column cluster_columns[] = {
${cluster_columns}};
")

# Written only when it changes, so that a configure alone rebuilds nothing.
file(CONFIGURE OUTPUT ${vocabulary_header} CONTENT "@header@" @ONLY)
