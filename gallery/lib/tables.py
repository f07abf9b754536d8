#!/usr/bin/env python3
"""The gallery's tables, read and checked in one place: gallery/render and
gallery/sent-in import it, and gallery/run, gallery/make and .ci/run call it.

    gallery/lib/tables.py fields                  prints the names of the fields of
                                              tavrin-measure's line, in its
                                              order, tab-separated
    gallery/lib/tables.py clusters-drawing        prints what gallery/tools/inside
                                              draws for the picture of the
                                              clusters
    gallery/lib/tables.py put TABLE RELEASE [--drop NAME]... FILE|-
                                              FILE's lines (a header, then lines
                                              of RELEASE) replace TABLE's of the
                                              same release and row, and the rows
                                              dropped go; the others stay; the
                                              lines go in releases.tsv's order,
                                              then terminals.tsv's; a line of
                                              results.tsv is checked first
    gallery/lib/tables.py collect RESULTS RELEASE [--drop NAME]... [--not-packaged NAME]... ROWS|-
                                              puts RELEASE's rows that ran in
                                              RESULTS, as put does, from ROWS, a
                                              table of each row's name, version,
                                              size, picture, line and environment
                                              (the paths of the files its kind
                                              left, the environment's "-" where
                                              it left none), each picture beside
                                              its release's others, and the names
                                              kept of each environment in
                                              environment.tsv beside RESULTS; a
                                              row whose line or environment is
                                              wrong keeps its lines and picture,
                                              and a line saying that it could not
                                              run, and why, is printed for it;
                                              a row not packaged gets a line
                                              saying so, and none of environment.tsv;
                                              ROWS' column clusters, where there
                                              is one, names the file of each
                                              row's clusters, whose figures go
                                              to clusters.tsv beside RESULTS,
                                              and clusters_picture their
                                              picture, kept beside the other
                                              ("-": none); a row whose line
                                              and picture are "-" does not
                                              work as packaged, and holds
                                              only its version
    gallery/lib/tables.py compare OLD NEW         prints each row of results.tsv NEW
                                              whose version is not OLD's, and
                                              each other that holds other than
                                              OLD's, but for its picture, and
                                              then exits 1

A table is tab-separated, its first line that is neither empty nor a
comment (#) its header, with no quoting: no value holds a tab or a line
feed.
"""

import os
import re
import shutil
import sys
import unicodedata
import zlib
from pathlib import Path

# Where the gallery's Python finds everything: the checkout, the gallery's
# scripts, its tables and words, what gallery/make and gallery/render
# write, and the line's vocabulary.
TOP = Path(__file__).resolve().parents[2]
GALLERY, TABLES, PAGES = TOP / "gallery", TOP / "gallery/data", TOP / "docs/gallery"
MEASURE = TOP / "tavrin-measure"
EMPTY = "-"


def read(path):
    """A table's header and its lines, each a dict by the header's names;
    a line of another length maps the names it has, with None for the
    rest or under None for what is left over, for a check to find."""
    with open(path, newline="") as lines:
        lines = [line.rstrip("\n").split("\t") for line in lines if line.strip("\n") and line[0] != "#"]
    head, rows = lines[0], []
    for values in lines[1:]:
        row = dict(zip(head, values + [None] * (len(head) - len(values))))
        if len(values) > len(head):
            row[None] = values[len(head):]
        rows.append(row)
    return head, rows


def table(path):
    return read(path)[1]


def written(head, rows):
    return "".join("\t".join(line) + "\n" for line in [head] + [[row[c] for c in head] for row in rows])


def fail(why):
    sys.exit(f"gallery/lib/tables.py: {why}")


# tavrin-measure's line, as its own tables say it: its fields, in its order;
# DECRQM's answers; the pattern's layout, by which the figures are checked.
FIELDS = {row["name"]: row for row in table(MEASURE / "fields.tsv")}
ANSWERS = {row["answer"]: row for row in table(MEASURE / "answers.tsv")}
CONSTANTS = {row["name"]: row["value"] for row in table(MEASURE / "constants.tsv")}
TAG_CELLS, COPIES, LABEL_CELLS, BACKSPACES = (
    int(CONSTANTS[name]) for name in ("tag_cells", "copies", "label_cells", "backspaces"))
# The copy-safe form: its tag, and the characters it keeps as they are.
FORM_TAG, FORM_KEPT = CONSTANTS["form_tag"], CONSTANTS["form_kept"]
# DECRQM's answers in words, and those that say the mode is set; the cells a
# copy takes where the sequence is joined, as the cells columns hold them.
MODE = {answer: row["word"] for answer, row in ANSWERS.items()}
SAYS_SET = tuple(answer for answer, row in ANSWERS.items() if row["says_set"] == "yes")
JOINED = CONSTANTS["joined_cells"]
# How tavrin-measure read the cursor: by reports counted from 1, or from 0,
# or through a Windows console's own interface, which asks nothing about
# mode 2027.
_, _, CONSOLE = FIELDS["method"]["words"].split("|")
# The fields release 1.0.0 printed, the first ones still; and those printed
# before the environment's markers came, which came with the version that
# measured.
FIELDS_OF_1_0_0, FIELDS_BEFORE_MARKERS = 21, list(FIELDS).index("markers")
# The environment's markers, in the line's order, and the shapes a value
# must have to be kept: by name alone, a version, or INSIDE_EMACS's version
# and mode.
MARKERS = table(MEASURE / "markers.tsv")
MARKER_VALUES = {"name": None, "version": CONSTANTS["marker_version"],
                 "version,mode": CONSTANTS["marker_version_mode"]}
# Those of programs that run inside another terminal and set no
# TERM_PROGRAM of their own, beside which TERM_PROGRAM may be the outer
# terminal's.
INNER = [row["name"] for row in MARKERS if row["kind"] == "inner"]
# What no text value may hold: ranges of code points, each with what it is.
BARRED = [(int(row["first"], 16), int(row["last"], 16), row["what"]) for row in table(MEASURE / "text.tsv")]

# What a value of each shape of fields.tsv is, as an extended regular
# expression, but for a field of words.
# tavrin-measure prints a column and an answer of up to four digits.  The
# markers are each once, in the table's order, a comma between two, each
# with a value only where the table keeps one.
SHAPES = {"text": ".+", "answer": "[0-9]{1,4}", "column": "[0-9]{1,4}", "count": "[0-9]+",
          "cells": r"[0-9]+(\.[0-9][0-9])?", "moved": "-?[0-9]+",
          "markers": "(?=.)" + "".join(
              f"(?:{re.escape(row['name'])}" +
              (f"(?:={MARKER_VALUES[row['kept']]})?" if MARKER_VALUES[row["kept"]] else "") +
              "(?:,(?=.)|$))?" for row in MARKERS),
          "release": r"[0-9]+\.[0-9]+\.[0-9]+"}


def literal(text):
    """A regular expression that matches TEXT alone."""
    return re.sub(r"[][.^$*+?(){}|\\]", r"\\\g<0>", text)


def field_shape(name):
    """What field NAME holds where it has a value, and what it holds at
    all, its empty value too."""
    field = FIELDS[name]
    words = field["words"].split("|")
    shape = "|".join(map(literal, words)) if field["shape"] == "word" else SHAPES[field["shape"]]
    # Text is never empty, and so takes the empty value among the rest.
    if not field["empty"] or field["shape"] == "text":
        return shape, shape
    return shape, f"{shape}|{literal(field['empty'])}"


def column_shape(column, given):
    """results.tsv's shape for COLUMN: the one gallery/data/columns.tsv gives, and
    for a field of the line, where it gives none, the field's.  One it gives
    a field's column may only leave out the empty value, which every row
    measured has a figure in place of, or, for a field of words, be any
    text, since the gallery's own rows read the cursor in ways of their own;
    anything else fails, the column no longer holding what the line does."""
    if column not in FIELDS:
        return given or fail(f"gallery/data/columns.tsv gives {column} no shape, and the line has no such field")
    holds, at_all = field_shape(column)
    if not given:
        return at_all
    if given not in (holds, at_all) and not (FIELDS[column]["shape"] == "word" and given == ".+"):
        fail(f"gallery/data/columns.tsv gives {column} the shape {given}, not the field's: {at_all}")
    return given


# results.tsv's columns, in their order, each with the shape of its values
# and the value it holds where a figure is missing, or None for a column
# that always has one.
COLUMNS = {row["column"]: (column_shape(row["column"], row["shape"]), row["empty"] or None)
           for row in table(TABLES / "columns.tsv")}
# The columns a row holds only where it was measured.
HELD = [column for column, (_, empty) in COLUMNS.items() if empty]
# The rows measured in no run, by their method, and the columns each may
# hold: one whose package its release lacks, none; one whose terminal
# answers no request, those that are no figure; one whose terminal, as its
# release packages it, fails before there is one to ask, its version.
NOT_PACKAGED, UNANSWERED, BROKEN = "not packaged", "unanswered", "broken as packaged"
# The method of the row that replays a recording of tavrin, and of the
# clusters, which nothing answers: its kind works their figures out.
RECORDED = "asciinema-player DOM cursor cell"
UNMEASURED = {NOT_PACKAGED: (), UNANSWERED: ("version", "size", "term", "term_program", "picture"),
              BROKEN: ("version",)}
# The fields of the line gallery/inside leaves for a terminal that answers
# no request.
UNANSWERED_FIELDS = ("term", "term_program", "method")
RELEASES = [row["release"] for row in table(TABLES / "releases.tsv")]
TERMINALS = {row["name"]: row for row in table(TABLES / "terminals.tsv")}
ROWS = list(TERMINALS)
# The names of the environment each row's command ran in, in
# environment.tsv beside results.tsv: those that gallery/data/environment.tsv
# does not name, comma-separated, or one of two words, where none is left
# or the kind ran tavrin-measure itself, with no gallery/tools/inside to
# record them.
ENVIRONMENT = "environment.tsv"
ENVIRONMENT_HEAD = ["release", "name", "variables"]
NO_NAMES, NOT_RECORDED = "none", "not recorded"
UNKEPT = table(TABLES / ENVIRONMENT)
if any(row["why"] not in ("given", "session", "root", "field") for row in UNKEPT):
    fail(f"gallery/data/{ENVIRONMENT} drops a name for a reason it does not give")
VARIABLE = "[A-Za-z_][A-Za-z0-9_]*"
# tavrin-measure's three runs, by the ending of their columns' names: as
# found, with mode 2027 reset, with it set.
RUNS = {"found": "", "reset": "_reset", "set": "_set"}
# The clusters tavrin-measure --clusters measures, in its order, and the
# fields of its lines: its header's, then each cluster's.  clusters.tsv
# beside results.tsv has a line a release, row and cluster, with its
# figures; a row whose clusters were not measured has none.
CLUSTERS = {row["id"]: row for row in table(MEASURE / "clusters.tsv")}
CLUSTER_FIELDS = table(MEASURE / "cluster-fields.tsv")
CLUSTER_HEADER = [row["name"] for row in CLUSTER_FIELDS if row["line"] == "header"]
CLUSTER_LINE = [row["name"] for row in CLUSTER_FIELDS if row["line"] == "cluster"]
CLUSTERS_TABLE = "clusters.tsv"
CLUSTERS_HEAD = ["release", "name"] + CLUSTER_LINE
SCREEN = table(TABLES / "screen.tsv")[0]


def clusters_drawing():
    """What gallery/tools/inside draws for the picture of the clusters, on
    the screen every row is given: the screen cleared, then the clusters
    in columns, top to bottom and left to right, each its id, cut to fit,
    the cluster, then a bar, which lands where the terminal left the
    cursor.  The ids are cut, not the clusters: each column has room for
    the widest cluster, summed code point by code point, and for a bar
    past it."""
    rows, columns = int(SCREEN["rows"]), int(SCREEN["columns"])
    groups = -(-len(CLUSTERS) // rows)
    width = columns // groups
    widest = max(max(int(row["sum"]), int(row["one"])) for row in CLUSTERS.values())
    label = width - widest - 3
    if label < 4:
        fail(f"{len(CLUSTERS)} clusters do not fit in {groups} columns of {columns} cells")
    drawn = "\033[H\033[2J"
    for i, (cluster, row) in enumerate(CLUSTERS.items()):
        top, left = i % rows + 1, i // rows * width + 1
        points = "".join(chr(int(point, 16)) for point in row["code_points"].split())
        drawn += f"\033[{top};{left}H{cluster[:label]}\033[{top};{left + label + 1}H{points}|"
    return drawn


def cells(pause_column):
    """A copy's cells as tavrin-measure writes them: whole where they are,
    else to two places."""
    if pause_column == EMPTY:
        return EMPTY
    taken = int(pause_column) - TAG_CELLS
    return str(taken // COPIES) if taken % COPIES == 0 else f"{taken / COPIES:.2f}"


def backspaced(pause_column, end_column):
    if EMPTY in (pause_column, end_column):
        return EMPTY
    return str(int(pause_column) + LABEL_CELLS - int(end_column))


def misshapen(fields, shapes):
    """The first value not of its column's shape, in words, or None."""
    for column, shape in shapes.items():
        if not re.fullmatch(shape, fields[column]):
            shape = FIELDS.get(column, {}).get("shape")
            if shape == "word":
                return f"{column} {fields[column]!r} is none of tavrin-measure's: {FIELDS[column]['words']}"
            if shape == "markers":
                return (f"{column} {fields[column]!r} is not tavrin-measure/markers.tsv's names, each once "
                        f"and in its order, with a value of a version's shape only where it keeps one")
            if shape == "release":
                return f"{column} {fields[column]!r} is no version of tavrin-measure"
            return f"{column} {fields[column]!r} is no figure"
    return None


def untextual(fields, columns):
    """The first value of COLUMNS that is blank, or holds what text.tsv
    bars, in words, or None."""
    for column in columns:
        if not fields[column].strip(" "):
            return f"{column} is blank, which no text value may be"
        for point in map(ord, fields[column]):
            for first, last, what in BARRED:
                if first <= point <= last:
                    return f"{column} holds U+{point:04X}, {what}, which no text value may hold"
    return None


def markers_set(markers):
    """The names of the markers in a markers field of their shape."""
    names = {row["name"] for row in MARKERS}
    return [token.split("=")[0] for token in markers.split(",") if token.split("=")[0] in names]


def named_without_answer(fields):
    """Where tavrin-measure names a terminal that did not answer XTVERSION,
    and that neither its arguments nor a console's own name: tmux, which
    sets TERM_PROGRAM, answers itself, so that GNU screen's STY and TERM
    beside it name screen, and else nothing does; TERM_PROGRAM, unless a
    marker of a program that sets none is beside it."""
    markers = markers_set(fields["markers"])
    if fields["term_program"] == "tmux":
        return "markers" if "STY" in markers and fields["term"].startswith("screen") else EMPTY
    if fields["term_program"] != EMPTY and not set(markers) & set(INNER):
        return "environment"
    return EMPTY


def shared_unrelated(fields, more_runs, first_release=False):
    """The relations tavrin-measure keeps between the fields that its line
    and --clusters' header share, each in words with whether FIELDS break
    it; MORE_RUNS, whether a run beyond the first was made."""
    console, name_from = fields["method"] == CONSOLE, fields["name_from"]
    answered = [column for column in ("mode_2027" + ending for ending in RUNS.values())
                if fields[column] != EMPTY]
    broken = {
        f"name_from {name_from} with xtversion -":
            name_from in ("xtversion", "agreed") and fields["xtversion"] == EMPTY,
        f"name_from {name_from} with term_program -":
            name_from in ("agreed", "environment") and fields["term_program"] == EMPTY,
        f"name_from console with method {fields['method']}": name_from == "console" and not console,
        f"da1 {fields['da1']} with method {fields['method']}": (fields["da1"] == EMPTY) != console,
        f"method {CONSOLE} with mode answers, in {', '.join(answered)}": console and answered,
        f"method {CONSOLE} with more than one run": console and more_runs,
        f"markers {fields['markers']} with measured_by -":
            fields["measured_by"] == EMPTY and fields["markers"] != EMPTY,
        f"name_from {name_from} with an answer to XTVERSION, {fields['xtversion']}":
            name_from in ("markers", "environment", EMPTY) and fields["xtversion"] != EMPTY
            and not first_release,
        f"name_from markers naming {fields['terminal']} {fields['version']}":
            name_from == "markers" and (fields["terminal"], fields["version"]) != ("screen", EMPTY),
    }
    # Where the line says what measured it, it has the markers, by which
    # the name of a terminal that did not answer XTVERSION is ruled.
    if fields["measured_by"] != EMPTY:
        markers, ruled = markers_set(fields["markers"]), named_without_answer(fields)
        broken |= {
            f"term_program {fields['term_program']} with markers {fields['markers']}":
                fields["term_program"] != EMPTY and "TERM_PROGRAM" not in markers,
            f"name_from {name_from} where the markers, {fields['markers']}, with term "
            f"{fields['term']} and term_program {fields['term_program']}, give {ruled}":
                name_from in ("markers", "environment", EMPTY) and name_from != ruled,
        }
    return broken


def first_broken(broken):
    return next((f"{which}, which tavrin-measure never prints" for which, wrong in broken.items() if wrong),
                None)


def unrelated(fields):
    """The first of the relations between fields that tavrin-measure keeps
    which the line breaks, in words, or None."""
    # A line of release 1.0.0 has no word for who left the questions, for
    # device attributes, for where the name came from.
    first_release = all(fields[name] == EMPTY for name in list(FIELDS)[FIELDS_OF_1_0_0:])
    if first_release:
        fields = fields | {"questions_left_by": "none" if fields["questions_left"] == "0" else EMPTY,
                           "da1": EMPTY if fields["method"] == CONSOLE else "answered"}
    more_runs = any(fields[column + ending] != EMPTY for ending in RUNS.values() if ending
                    for column in ("pause_column", "end_column"))
    broken = shared_unrelated(fields, more_runs, first_release) | {
        f"questions_left {fields['questions_left']} with questions_left_by {fields['questions_left_by']}":
            (fields["questions_left"] == EMPTY) != (fields["questions_left_by"] == EMPTY)
            or (fields["questions_left"] == "0") != (fields["questions_left_by"] == "none"),
    }
    for ending in RUNS.values():
        held = [column + ending for column in ("mode_2027", "end_column", "cells", "backspaced")
                if fields[column + ending] != EMPTY]
        broken[f"pause_column{ending} - with {', '.join(held)}"] = (
            fields["pause_column" + ending] == EMPTY and held)
    return first_broken(broken)


def incomplete(fields, columns):
    """Why a line lacks some of the columns, or None."""
    missing = [column for column in columns if column not in fields]
    if missing:
        return f"has no column {', '.join(missing)}"
    if None in fields or None in fields.values():
        return "its line does not have the table's columns"
    return None


def contradicted(fields):
    """The first figure that tavrin-measure would not have worked out from
    the columns beside it, or None."""
    for ending in RUNS.values():
        pause, end = fields["pause_column" + ending], fields["end_column" + ending]
        for column, due in (("cells", cells(pause)), ("backspaced", backspaced(pause, end))):
            if fields[column + ending] != due:
                return f"{column + ending} is {fields[column + ending]}, not {due} as its columns give"
    return None


def results_fault(fields):
    """Why a line of results.tsv is none, or None: its release known, each
    value of its column's shape, each figure what its columns give; or a
    row measured in no run, with what its method lets it hold."""
    fault = incomplete(fields, COLUMNS)
    if fault:
        return fault
    if fields["release"] not in RELEASES:
        return "no such release"
    if fields["method"] in UNMEASURED:
        holds = UNMEASURED[fields["method"]]
        held = [column for column in HELD if column not in holds and fields[column] != COLUMNS[column][1]]
        if held:
            return f"{fields['method']}, yet it holds {', '.join(held)}"
        return misshapen(fields, {column: COLUMNS[column][0] for column in holds})
    shapes = {column: shape for column, (shape, _) in COLUMNS.items()}
    return misshapen(fields, shapes) or contradicted(fields)


# What names the terminal a report measured, besides its figures, and of
# that what are names, which a person writes in any case: two reports are
# one where these, normalised, and every other field are the same.
IDENTITY = ("terminal", "version", "xtversion", "term", "term_program", "system")
NAMES = ("terminal", "xtversion", "term", "term_program")


def normalised(value, name=True):
    """A text as a person compares it: composed alike (NFC), without the
    spaces around it, and, a name, without case."""
    value = unicodedata.normalize("NFC", value).strip()
    return value.casefold() if name else value


def identity_line(fields, names):
    """The tab line of the fields NAMES, its identity normalised."""
    return "\t".join(normalised(fields[name], name in NAMES) if name in IDENTITY else fields[name]
                     for name in names) + "\n"


def report_id(fields):
    """A report's id: the CRC-32 of its tab line, its identity normalised,
    so that "XTERM-LIKE " and "xterm-like" are one report."""
    return f"{zlib.crc32(identity_line(fields, FIELDS).encode()):08X}"


# The shapes of gallery/data/sent-in.tsv's columns that results.tsv has not:
# the sending's own, then the line's other fields'; the columns that
# results.tsv has take its shapes.  A row is one sending: the same report
# from another source is another row of the same id, which confirms it.
SENT_IN = {
    "id": "[0-9A-F]{8}",
    # The day it was measured, as its sender says, and the day it was added.
    "measured": "[0-9]{4}-[0-9]{2}-[0-9]{2}",
    "added": "[0-9]{4}-[0-9]{2}-[0-9]{2}",
    "source": ".+",
    # Whether the line came in the copy-safe form, whose check it passed,
    # or as a tab line, which nothing checks.
    "checked": "yes|no",
    **{name: field_shape(name)[1] for name in FIELDS if name not in COLUMNS},
}


def sent_in_fault(fields):
    """Why a line of sent-in.tsv is none, or None: each value one that
    tavrin-measure could have printed, of its field's shape, its text
    without what text.tsv bars, the fields in the relations tavrin-measure
    keeps, each figure what its columns give."""
    # Each of results.tsv's columns but those of the gallery's own rows.
    shared = [column for column in COLUMNS
              if column not in ("release", "name", "size", "picture", "clusters_picture")]
    fault = incomplete(fields, list(SENT_IN) + shared)
    if fault:
        return fault
    shapes = {column: field_shape(column)[1] if column in FIELDS else SENT_IN.get(column, ".+")
              for column in fields}
    texts = ["source"] + [column for column in fields if FIELDS.get(column, {}).get("shape") == "text"]
    fault = untextual(fields, texts) or misshapen(fields, shapes) or unrelated(fields) or contradicted(fields)
    if not fault and fields["id"] != report_id(fields):
        fault = f"its id is {fields['id']}, not {report_id(fields)}, the CRC-32 of its line"
    return fault


# tavrin-measure --clusters' copy-safe form, and the figures of a cluster's
# line, in its order: cells and backspaced in each run.  Its header's fields
# are those of the plain line it shares.
CLUSTER_FORM_TAG = CONSTANTS["cluster_form_tag"]
FIGURES = CLUSTER_LINE[1:]
if set(CLUSTER_HEADER) - set(FIELDS) or CLUSTER_LINE[:1] != ["id"] or len(FIGURES) != 2 * len(RUNS):
    fail("tavrin-measure/cluster-fields.tsv: a header field the line has not, or a cluster's line other "
         "than its id and cells and backspaced in each run")


def clusters_id(fields):
    """A --clusters report's id: the CRC-32 of what --clusters --line
    prints, the header's identity normalised."""
    lines = identity_line(fields, CLUSTER_HEADER) + "".join(
        "\t".join([cluster] + fields[cluster].split(",")) + "\n" for cluster in CLUSTERS)
    return f"{zlib.crc32(lines.encode()):08X}"


# gallery/data/sent-in-clusters.tsv: a row is one sending, as in
# sent-in.tsv, with the header's fields, then a column for each cluster,
# named by its id in clusters.tsv's order, holding its line's figures in
# their order (cells and backspaced as found, reset, set), comma-separated:
# a row a sending keeps the table's rows as sent-in.tsv's, its columns the
# clusters, which no row can hold out of order or leave out.
FIGURE = {"cells": "[0-9]+", "backspaced": "-?[0-9]+"}
RUN_SAID = {"found": "as found", "reset": "with the mode reset", "set": "with the mode set"}
SENT_IN_CLUSTERS = {
    **{column: SENT_IN[column] for column in ("id", "measured", "added", "source", "checked")},
    **{name: field_shape(name)[1] for name in CLUSTER_HEADER},
    **{cluster: ",".join(f"(?:{FIGURE[figure.split('_')[0]]}|-)" for figure in FIGURES)
       for cluster in CLUSTERS},
}
if set(CLUSTERS) & set(FIELDS) or len(SENT_IN_CLUSTERS) != len(CLUSTERS) + len(CLUSTER_HEADER) + 5:
    fail("tavrin-measure/clusters.tsv: a cluster's id that is a field's or the sending's, or twice")


def clusters_unrelated(fields):
    """The first relation that tavrin-measure keeps which a --clusters
    report breaks, in words, or None: the header's as the line's, and each
    run made for every cluster or none, its mode answer only where it was,
    and a backspace that went back no further than the cluster took nor
    past the margin."""
    figures = {cluster: dict(zip(FIGURES, fields[cluster].split(","))) for cluster in CLUSTERS}
    made = {ending: [cluster for cluster in CLUSTERS if figures[cluster]["cells" + ending] != EMPTY]
            for ending in RUNS.values()}
    broken = shared_unrelated(fields, any(made[ending] for ending in RUNS.values() if ending))
    for run, ending in RUNS.items():
        run = RUN_SAID[run]
        broken |= {
            f"the run {run} made for {len(made[ending])} of the {len(CLUSTERS)} clusters":
                0 < len(made[ending]) < len(CLUSTERS),
            f"the run {run} not made, with mode_2027{ending} {fields['mode_2027' + ending]}":
                not made[ending] and fields["mode_2027" + ending] != EMPTY,
        }
        for cluster, figure in figures.items():
            cells, backspaced = figure["cells" + ending], figure["backspaced" + ending]
            broken[f"{cluster}'s cells{ending} {cells} with backspaced{ending} {backspaced}"] = (
                (cells == EMPTY) != (backspaced == EMPTY)
                or cells != EMPTY and not 0 <= int(backspaced) <= int(cells))
    broken[f"the run {RUN_SAID['found']} not made"] = not made[RUNS["found"]]
    return first_broken(broken)


def sent_in_clusters_fault(fields):
    """Why a line of sent-in-clusters.tsv is none, or None: the header's
    values as sent_in_fault has the line's, each cluster's figures of their
    shapes, the relations tavrin-measure keeps, its id its report's."""
    fault = incomplete(fields, SENT_IN_CLUSTERS)
    if fault:
        return fault
    texts = ["source"] + [column for column in CLUSTER_HEADER if FIELDS[column]["shape"] == "text"]
    fault = untextual(fields, texts) or misshapen(
        fields, {column: shape for column, shape in SENT_IN_CLUSTERS.items() if column not in CLUSTERS})
    fault = fault or next((f"{cluster} {fields[cluster]!r} is not its {len(FIGURES)} figures, comma-separated: "
                           f"{', '.join(FIGURES)}, each a figure or -" for cluster in CLUSTERS
                           if not re.fullmatch(SENT_IN_CLUSTERS[cluster], fields[cluster])), None)
    fault = fault or clusters_unrelated(fields)
    if not fault and fields["id"] != clusters_id(fields):
        fault = f"its id is {fields['id']}, not {clusters_id(fields)}, the CRC-32 of its lines"
    return fault


def clusters_fault(rows):
    """Why the lines of one row's clusters are none, or None: every
    cluster of clusters.tsv, in its order, each figure a count, and a run's
    figures all there or, for a run not made, none; the run as found is
    always made."""
    ids = [row.get("id") for row in rows]
    if ids != list(CLUSTERS):
        return f"its clusters are {' '.join(map(str, ids))}, not clusters.tsv's"
    for row in rows:
        fault = incomplete(row, CLUSTER_LINE)
        if fault:
            return f"{row['id']}: {fault}"
        for run, ending in RUNS.items():
            figures = [row["cells" + ending], row["backspaced" + ending]]
            if figures == [EMPTY, EMPTY] and run != "found":
                continue
            wrong = next((figure for figure in figures if not re.fullmatch("[0-9]+", figure)), None)
            if wrong is not None:
                return f"{row['id']}: {wrong!r}, as {run}, is no figure"
    made = {ending: {row["cells" + ending] == EMPTY for row in rows} for ending in RUNS.values()}
    if any(len(one) > 1 for one in made.values()):
        return "a run has the figures of some clusters and not of others"
    return None


def cluster_lines(release, name, path):
    """The lines of clusters.tsv of a row, from the lines tavrin-measure
    --clusters --line left in PATH, or why they are none."""
    lines = Path(path).read_text().split("\n")
    if lines[-1:] != [""] or len(lines) < 2:
        return None, "its clusters' lines do not end in a line feed"
    header, rows = lines[0].split("\t"), [line.split("\t") for line in lines[1:-1]]
    # A recording's clusters are worked out by its kind, which measured_by
    # cannot name.
    measured_by = EMPTY if header[CLUSTER_HEADER.index("method"):][:1] == [RECORDED] else SHAPES["release"]
    if len(header) != len(CLUSTER_HEADER) or not re.fullmatch(measured_by, header[-1]):
        return None, f"its clusters' header is not tavrin-measure's: {lines[0]}"
    if any(len(values) != len(CLUSTER_LINE) for values in rows):
        return None, "its clusters' lines do not have the fields named"
    rows = [{"release": release, "name": name} | dict(zip(CLUSTER_LINE, values)) for values in rows]
    fault = clusters_fault(rows)
    return (None, f"its clusters are wrong: {fault}") if fault else (rows, None)


def unkept(name):
    """Whether gallery/data/environment.tsv names NAME, or a prefix of it."""
    return any(name == row["name"] or row["name"].endswith("*") and name.startswith(row["name"][:-1])
               for row in UNKEPT)


def variables(path):
    """The names kept of those a kind left in PATH, one a line, as
    environment.tsv holds them, or why they are none."""
    names = Path(path).read_text().split("\n")
    if names[-1:] != [""]:
        return None, "its environment's names do not end in a line feed"
    names = names[:-1]
    wrong = next((name for name in names if not re.fullmatch(VARIABLE, name)), None)
    if wrong is not None:
        return None, f"its environment names {wrong!r}, which is no variable's name"
    kept = sorted({name for name in names if not unkept(name)})
    return ",".join(kept) or NO_NAMES, None


def environment_fault(fields):
    """Why a line of environment.tsv is none, or None: its release known,
    and its variables a word of its own, or names sorted, each once, that
    the gallery keeps."""
    fault = incomplete(fields, ENVIRONMENT_HEAD)
    if fault:
        return fault
    if fields["release"] not in RELEASES:
        return "no such release"
    if fields["variables"] in (NO_NAMES, NOT_RECORDED):
        return None
    names = fields["variables"].split(",")
    wrong = next((name for name in names if not re.fullmatch(VARIABLE, name)), None)
    if wrong is not None:
        return f"variables holds {wrong!r}, which is no variable's name"
    dropped = [name for name in names if unkept(name)]
    if dropped:
        return f"variables holds {', '.join(dropped)}, which gallery/data/{ENVIRONMENT} does not keep"
    if names != sorted(set(names)):
        return "its variables are not sorted, each once"
    return None


def in_order(rows):
    """Lines by release, oldest first, then by row, in terminals.tsv's
    order, the lines of neither known last, each group as it came."""
    def rank(row):
        release, name = row[next(iter(row))], row.get("name")
        return (RELEASES.index(release) if release in RELEASES else len(RELEASES),
                ROWS.index(name) if name in ROWS else len(ROWS))
    return sorted(rows, key=rank)


def own_lines(path, head):
    """TABLE's lines, none where it is not yet, refused unless its columns
    are HEAD."""
    if not path.exists():
        return []
    had, rows = read(path)
    if had != head:
        fail(f"{path.name}'s columns are not those given: {head}")
    return rows


def replace(path, release, dropped, head, new):
    """Writes TABLE with NEW's lines in place of its own of the same
    release and row, without those of the rows dropped."""
    keyed = "name" in head
    gone = {row.get("name") for row in new} | set(dropped) if keyed else None
    kept = [row for row in own_lines(path, head)
            if row[head[0]] != release or (keyed and row["name"] not in gone)]
    path.with_suffix(".new").write_text(written(head, in_order(kept + new)))
    os.replace(path.with_suffix(".new"), path)


def put(path, release, dropped, given):
    """TABLE with GIVEN's lines, each of RELEASE and, for results.tsv, each
    a line of it."""
    path = Path(path)
    head, new = read(given)
    if path.name == "results.tsv" and head != list(COLUMNS):
        fail("the lines given are not in gallery/data/columns.tsv's columns")
    for row in new:
        fault = "not of release " + release if row[head[0]] != release else (
            results_fault(row) if path.name == "results.tsv" else None)
        if fault:
            fail(f"{path.name}, {release} {row.get('name', '')}: {fault}")
    replace(path, release, dropped, head, new)


def results_line(release, ran):
    """The line of results.tsv of a row that ran, from its name, version,
    size, picture and the line its kind left, or why it has none: the
    line's fields and the row's own columns, each column's empty value
    where it has none; a line of "-", a terminal that does not work as
    packaged, with its method alone."""
    broken = ran["line"] == EMPTY
    text = BROKEN if broken else Path(ran["line"]).read_text().rstrip("\n")
    values = text.split("\n", 1)[0].split("\t")
    unanswered = len(values) == len(UNANSWERED_FIELDS) and values[-1] == UNANSWERED
    names = (["method"] if broken else list(FIELDS) if len(values) == len(FIELDS)
             else UNANSWERED_FIELDS if unanswered else None)
    if not names:
        return None, f"its line does not have the fields named: {text}"
    name = ran["name"]
    fields = dict(zip(names, values)) | {
        "release": release, "name": name, "terminal": TERMINALS[name]["terminal"], "version": ran["version"],
        "size": ran["size"], "picture": "" if broken else f"{release}/{Path(ran['picture']).name}",
        "clusters_picture": "" if ran.get("clusters_picture", EMPTY) == EMPTY
        else f"{release}/{Path(ran['clusters_picture']).name}"}
    row = {column: fields.get(column) or empty or "" for column, (_, empty) in COLUMNS.items()}
    fault = results_fault(row)
    return (None, f"its line is wrong: {fault}") if fault else (row, None)


def collect(path, release, dropped, unpackaged, given):
    """RELEASE's rows in results.tsv: those not packaged, and those that
    ran, each with its picture, and in environment.tsv the names kept of
    each one's environment, but for those whose line or environment is
    wrong, which are told as rows that could not run."""
    path, head = Path(path), list(COLUMNS)
    environments = path.parent / ENVIRONMENT
    had = {row["name"] for row in own_lines(path, head) if row["release"] == release}
    new = [{column: empty or "" for column, (_, empty) in COLUMNS.items()} | {
        "release": release, "name": name, "terminal": TERMINALS[name]["terminal"], "method": NOT_PACKAGED}
        for name in unpackaged]
    pictures, names, clusters, measured = [], [], [], []
    for ran in table(given):
        row, fault = results_line(release, ran)
        kept, why = (NOT_RECORDED, None) if ran["environment"] == EMPTY else variables(ran["environment"])
        fault = fault or why
        figures = []
        if not fault and ran.get("clusters", EMPTY) != EMPTY:
            figures, fault = cluster_lines(release, ran["name"], ran["clusters"])
        if fault:
            stay = " (its picture and figures from before stay)" if ran["name"] in had else ""
            print(f"{ran['name']}: could not run: {fault}{stay}")
            continue
        new.append(row)
        names.append({"release": release, "name": ran["name"], "variables": kept})
        clusters += figures
        measured.append(ran["name"])
        pictures.append((ran["picture"], path.parent / release / f"{ran['name']}", row["picture"]))
        pictures.append((ran.get("clusters_picture", EMPTY), path.parent / release / f"{ran['name']}.clusters",
                         row["clusters_picture"]))
    # A row's pictures are those it took this time: one it took no
    # picture of its clusters for keeps none from before.
    for taken, base, shown in pictures:
        for old in (".png", ".txt"):
            base.with_name(base.name + old).unlink(missing_ok=True)
        if taken != EMPTY:
            shutil.copyfile(taken, path.parent / shown)
    replace(path, release, dropped, head, new)
    replace(environments, release, dropped + unpackaged, ENVIRONMENT_HEAD, names)
    # A row that ran with no clusters measured keeps none from before.
    replace(path.parent / CLUSTERS_TABLE, release, dropped + unpackaged + measured, CLUSTERS_HEAD, clusters)


def compare(old, new):
    """Whether each line of NEW whose version is OLD's, by its release and
    name, holds what OLD's does, but for its pictures: each is compared by
    its place in NEW's header, and each that differs is printed."""
    def lines(path):
        with open(path, newline="") as text:
            return [line.rstrip("\n") for line in text][1:]
    with open(new, newline="") as text:
        head = text.readline().rstrip("\n").split("\t")
    version = head.index("version")
    pictures = {head.index("picture"), head.index("clusters_picture")}
    was = {" ".join(line.split("\t")[:2]): line for line in lines(old)}
    differs = False
    for line in lines(new):
        values = line.split("\t")
        row = " ".join(values[:2])
        before = was.get(row, "").split("\t")
        before += [""] * (len(values) - len(before))
        if before[version] != values[version]:
            print(f"{row} is now at {values[version]}: {line}")
        elif any(i not in pictures and before[i] != value for i, value in enumerate(values)):
            print(f"{row} answered otherwise: {line}; committed: {was[row]}")
            differs = True
    return 1 if differs else 0


def options(rest, *names):
    """The NAMEs of each --OPTION NAME that leads REST, by option, and what
    follows them."""
    given = {name: [] for name in names}
    while rest[:1] and rest[0] in given and len(rest) >= 2:
        given[rest[0]].append(rest[1])
        rest = rest[2:]
    return given, rest


def main(argv):
    usage = ("usage: gallery/lib/tables.py fields | clusters-drawing | put TABLE RELEASE [--drop NAME]... FILE|- |\n"
             "       collect RESULTS RELEASE [--drop NAME]... [--not-packaged NAME]... ROWS|- |\n"
             "       compare OLD NEW")
    verb, arguments = argv[1] if len(argv) > 1 else None, argv[2:]
    if verb == "fields" and not arguments:
        print("\t".join(FIELDS))
        return 0
    if verb == "clusters-drawing" and not arguments:
        sys.stdout.write(clusters_drawing())
        return 0
    if verb == "compare" and len(arguments) == 2:
        return compare(*arguments)
    if verb in ("put", "collect") and len(arguments) >= 3:
        table_path, release = arguments[:2]
        given, rest = options(arguments[2:], "--drop", "--not-packaged")
        if len(rest) == 1 and (verb == "collect" or not given["--not-packaged"]):
            rows = "/dev/stdin" if rest[0] == "-" else rest[0]
            if verb == "put":
                put(table_path, release, given["--drop"], rows)
            else:
                collect(table_path, release, given["--drop"], given["--not-packaged"], rows)
            return 0
    print(usage, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
