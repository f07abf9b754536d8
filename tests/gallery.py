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


MEASURE = TOP / "gallery/measure"
# What tmux answers, by its version: cells, cursor column, mode 2027.
TMUX_ANSWERS = {"3.3a": ["2", "10", "-"]}


def measure_case(arguments, terminal, version):
    # measure in a tmux pane, as a user would run it in their terminal; the
    # name and version it prints come from its arguments, or else from what
    # tmux sets in the pane.  None stands for tmux's own.
    def case(command):
        need("tmux", "and measure runs in a tmux pane")
        tmux_version = subprocess.run(["tmux", "-V"], capture_output=True, text=True,
                                      check=True).stdout.split()[-1]
        with tempfile.TemporaryDirectory() as work:
            socket, out = f"{work}/tmux", Path(work, "out")
            line = shlex.join([str(MEASURE), "--tavrin", command[-1], *arguments])
            subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d",
                            "-x", "64", "-y", "9",
                            f"{line} > {out}- 2> {work}/err; mv {out}- {out}; sleep 60"],
                           check=True, env={k: v for k, v in os.environ.items()
                                            if not k.startswith(("TMUX", "TERM_PROGRAM"))})
            try:
                deadline = time.monotonic() + TIMEOUT
                while not out.exists() and time.monotonic() < deadline:
                    time.sleep(0.1)
                check(out.exists(), f"measure did not end within {TIMEOUT} s")
                printed = out.read_text()
                errors = Path(work, "err").read_text()
            finally:
                subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
        check(errors == "", f"measure wrote to standard error: {errors}")
        check(printed.endswith("\n") and printed.count("\n") == 1, f"measure printed {printed!r}")
        fields = printed[:-1].split("\t")
        check(len(fields) == 7, f"measure printed {len(fields)} fields: {fields}")
        check(fields[:2] == [terminal or "tmux", version or tmux_version],
              f"measure named the terminal {fields[:2]}")
        check(fields[5:] == ["-", "cursor position report"], f"measure ended with {fields[5:]}")
        check_figures(fields[0], *fields[2:5])
        if tmux_version in TMUX_ANSWERS:
            check(fields[2:5] == TMUX_ANSWERS[tmux_version],
                  f"tmux {tmux_version} answered {fields[2:5]}, not {TMUX_ANSWERS[tmux_version]}")
    return case


def measure_ended_case(signum):
    # Ended while it waits for an answer, with the terminal's echo and line
    # editing turned off, measure must leave both as it found them.  The test
    # is a terminal that never answers.
    def case(command):
        master, slave = os.openpty()
        before = termios.tcgetattr(slave)
        proc = subprocess.Popen([sys.executable, MEASURE, "--tavrin", command[-1], "x", "1"],
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        try:
            seen, deadline = b"", time.monotonic() + TIMEOUT
            while b"\033[?2027$p" not in seen and time.monotonic() < deadline:
                if select.select([master], [], [], 0.1)[0]:
                    seen += os.read(master, 4096)
            check(b"\033[?2027$p" in seen, f"measure never asked for mode 2027: {seen!r}")
            proc.send_signal(signum)
            status = proc.wait(TIMEOUT)
            after = termios.tcgetattr(slave)
        finally:
            if proc.poll() is None:
                proc.kill()
            os.close(master)
            os.close(slave)
        check(status == 128 + signum, f"exit status {status} after {signum.name}")
        check(after == before, f"{signum.name} left the terminal's modes at {after}, not {before}")
    return case


NATIVE_CASES = {
    "gallery": case_gallery,
    "measure-names-tmux": measure_case([], None, None),
    "measure-names-given": measure_case(["Some Terminal", "0.1 (libsome 2)"],
                                        "Some Terminal", "0.1 (libsome 2)"),
    **{f"measure-{signum.name.lower()}-restores-the-tty": measure_ended_case(signum)
       for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)},
}
