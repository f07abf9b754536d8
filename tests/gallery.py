"""The cases of the gallery: what gallery/make left in docs/gallery and in
the README, and gallery/measure run in a terminal as a user would run it.
"""

import fcntl
import itertools
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

from common import README, TIMEOUT, TOP, check, need


def check_figures(terminal, cells, column, mode):
    """A terminal's figures as results.tsv holds them: the cells follow from
    the column where the cursor stood after "(x) " and three copies, and the
    mode is a digit DECRQM answers with, or "-" for no answer."""
    check(column.isdigit() and abs(float(cells) - (int(column) - 4) / 3) < 0.01,
          f"{terminal}: {cells} cells does not follow from column {column}")
    check(re.fullmatch("[0-4]|-", mode), f"{terminal}: {mode!r} is no answer to DECRQM")


def case_gallery(command):
    # The gallery's figures are measured by gallery/make, which needs a
    # display; what it left behind can be checked without one.
    gallery = TOP / "docs/gallery"
    columns = ["terminal", "version", "cells", "pause_column", "mode_2027", "picture", "method"]
    header, *rows = [line.split("\t") for line in
                     (gallery / "results.tsv").read_text().splitlines()]
    check(header == columns, f"results.tsv begins with {header}")
    check(rows, "results.tsv names no terminal")
    for row in rows:
        check(len(row) == len(header), f"a results row of {len(row)} fields: {row}")
        terminal, _, cells, column, mode, picture, _ = row
        check_figures(terminal, cells, column, mode)
        shown = gallery / picture
        check(shown.is_file(), f"{terminal}: no picture {picture}")
        check(shown.stat().st_size < 60_000, f"{picture} is {shown.stat().st_size} bytes")
    named = {row[5] for row in rows}
    left = {p.name for p in gallery.glob("*.png")} | {p.name for p in gallery.glob("*.txt")}
    check(left <= named, f"pictures that results.tsv does not name: {sorted(left - named)}")
    page = (gallery / "README.md").read_text()
    check(all(f"({picture})" in page for picture in named),
          f"the gallery page misses {[p for p in sorted(named) if f'({p})' not in page]}")
    # The page's results table: results.tsv's fields, with the version as
    # code and the picture as a link beside the page.
    table = page_table(page, columns)
    for cells in table:
        cells[1] = cells[1].strip("`")
        cells[5] = re.sub(r"^\[(.+)\]\(\1\)$", r"\1", cells[5])
    check(table == rows, "the gallery page's results table is not results.tsv: "
          f"{[r for r in table if r not in rows]} against {[r for r in rows if r not in table]}")
    # The figures measured elsewhere, as the project's copy of them holds them.
    header, *rows = [line.split("\t") for line in (gallery / "elsewhere.tsv").read_text().splitlines()
                     if not line.startswith("#")]
    table = page_table(page, header)
    check(table == rows, "the gallery page's table of figures from elsewhere is not elsewhere.tsv: "
          f"{[r for r in table if r not in rows]} against {[r for r in rows if r not in table]}")
    # The README's summary: each width with the terminals that gave it.
    widths = {}
    for row in [line.split("\t") for line in
                (gallery / "results.tsv").read_text().splitlines()[1:]]:
        widths.setdefault(row[2], []).append(row[0])
    summary = {cells: terminals.split("; ")
               for cells, terminals in page_table(README.read_text(), ["cells", "terminals"])}
    check(summary == widths, f"the README's summary is not results.tsv: {summary} against {widths}")


def page_table(page, columns):
    """The rows of the page's table headed by these columns, each a list of
    its cells; underscores in a column's name are spaces in the heading."""
    lines = page.splitlines()
    head = "| " + " | ".join(column.replace("_", " ") for column in columns) + " |"
    check(head in lines, f"no table headed {head}")
    table = []
    for line in itertools.takewhile(lambda line: line.startswith("|"),
                                    lines[lines.index(head) + 2:]):
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        check(len(cells) == len(columns), f"a row of {len(cells)} cells under {head}: {line}")
        table.append(cells)
    return table


NATIVE_CASES = {
    "gallery": case_gallery,
}
