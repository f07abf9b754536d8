#!/usr/bin/env python3
"""The gallery's tables, read and checked in one place: gallery/render and
gallery/sent-in import it, and gallery/run and gallery/make call it.

    gallery/lib/tables.py check-line LINE     exits 1, saying why, unless LINE
                                              (tab-separated, in
                                              gallery/data/columns.tsv's
                                              columns) is a line of results.tsv
    gallery/lib/tables.py put TABLE RELEASE [--drop NAME]... FILE|-
                                              FILE's lines (a header, then lines
                                              of RELEASE) replace TABLE's of the
                                              same release and row, and the rows
                                              dropped go; the others stay; the
                                              lines go in releases.tsv's order,
                                              then terminals.tsv's; a line of
                                              results.tsv is checked first

A table is tab-separated, its first line that is neither empty nor a
comment (#) its header, with no quoting: no value holds a tab or a line
feed.
"""

import os
import re
import sys
from pathlib import Path

# Where the gallery's Python finds everything: the checkout, the gallery's
# scripts, its tables and words, and what gallery/make and gallery/render
# write.
TOP = Path(__file__).resolve().parents[2]
GALLERY, TABLES, PAGES = TOP / "gallery", TOP / "gallery/data", TOP / "docs/gallery"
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


# results.tsv's columns, in their order, each with the shape of its values
# and the value it holds where a figure is missing, or None for a column
# that always has one.
COLUMNS = {row["column"]: (row["shape"], row["empty"] or None)
           for row in table(TABLES / "columns.tsv")}
# The columns a row holds only where it was measured.
HELD = [column for column, (_, empty) in COLUMNS.items() if empty]
# The rows measured in no run, by their method, and the columns each may
# hold: one whose package its release lacks, none; one whose terminal
# answers no request, those that are no figure.
UNANSWERED = "unanswered"
UNMEASURED = {"not packaged": (), UNANSWERED: ("version", "size", "term", "term_program", "picture")}
RELEASES = [row["release"] for row in table(TABLES / "releases.tsv")]
ROWS = [row["name"] for row in table(TABLES / "terminals.tsv")]
# tavrin-measure's three runs, by the ending of their columns' names: as
# found, with mode 2027 reset, with it set.
RUNS = {"found": "", "reset": "_reset", "set": "_set"}
TAG_CELLS, COPIES, LABEL_CELLS = 4, 3, 8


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
            return f"{column} {fields[column]!r} is no figure"
    return None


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


# The shapes of gallery/data/sent-in.tsv's columns that results.tsv has not;
# those it has take results.tsv's.
SENT_IN = {
    "id": "[0-9A-F]{8}",
    "date": "[0-9]{4}-[0-9]{2}-[0-9]{2}",
    "source": ".+",
    "system": ".+",
    "questions_left_by": "none|DECRQM|XTVERSION|both|-",
    "da1": "answered|unanswered|-",
    "name_from": "argument|xtversion|environment|agreed|console|-",
}


def sent_in_fault(fields):
    """Why a line of sent-in.tsv is none, or None: each value of its
    column's shape, each figure what its columns give."""
    # Each of results.tsv's columns but those of the gallery's own rows.
    shared = [column for column in COLUMNS if column not in ("release", "name", "size", "picture")]
    fault = incomplete(fields, list(SENT_IN) + shared)
    shapes = {column: COLUMNS[column][0] if column in COLUMNS else SENT_IN.get(column, ".+")
              for column in fields}
    return fault or misshapen(fields, shapes) or contradicted(fields)


def in_order(rows):
    """Lines by release, oldest first, then by row, in terminals.tsv's
    order, the lines of neither known last, each group as it came."""
    def rank(row):
        release, name = row[next(iter(row))], row.get("name")
        return (RELEASES.index(release) if release in RELEASES else len(RELEASES),
                ROWS.index(name) if name in ROWS else len(ROWS))
    return sorted(rows, key=rank)


def put(path, release, dropped, given):
    """Writes TABLE with GIVEN's lines in place of its own of the same
    release and row, without those of the rows dropped."""
    path = Path(path)
    head, new = read(given)
    if path.name == "results.tsv" and head != list(COLUMNS):
        sys.exit("gallery/lib/tables.py: the lines given are not in gallery/data/columns.tsv's columns")
    if path.exists() and read(path)[0] != head:
        sys.exit(f"gallery/lib/tables.py: {path.name}'s columns are not those given: {head}")
    keyed = "name" in head
    for row in new:
        fault = "not of release " + release if row[head[0]] != release else (
            results_fault(row) if path.name == "results.tsv" else None)
        if fault:
            sys.exit(f"gallery/lib/tables.py: {path.name}, {release} {row.get('name', '')}: {fault}")
    gone = {row.get("name") for row in new} | set(dropped) if keyed else None
    kept = [row for row in (read(path)[1] if path.exists() else [])
            if row[head[0]] != release or (keyed and row["name"] not in gone)]
    path.with_suffix(".new").write_text(written(head, in_order(kept + new)))
    os.replace(path.with_suffix(".new"), path)


def main(argv):
    usage = "usage: gallery/lib/tables.py check-line LINE | put TABLE RELEASE [--drop NAME]... FILE|-"
    if argv[1:2] == ["check-line"] and len(argv) == 3:
        values = argv[2].split("\t")
        fault = (results_fault(dict(zip(COLUMNS, values))) if len(values) == len(COLUMNS)
                 else "its line does not have results.tsv's columns")
        if fault:
            print(fault)
            return 1
        return 0
    if argv[1:2] == ["put"] and len(argv) >= 5:
        table_path, release, rest = argv[2], argv[3], argv[4:]
        dropped = []
        while rest[:1] == ["--drop"] and len(rest) >= 3:
            dropped.append(rest[1])
            rest = rest[2:]
        if len(rest) == 1:
            put(table_path, release, dropped, "/dev/stdin" if rest[0] == "-" else rest[0])
            return 0
    print(usage, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
