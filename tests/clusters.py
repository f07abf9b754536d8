"""The cases of tavrin-measure --clusters: its table of contested clusters,
whose two readings tavrin-measure/reckon-clusters works out from the
Unicode Character Database; the measurement against measure.py's played
terminal, which learns both readings and both ways to backspace; and in a
real tmux pane, against tmux's own figures, taken apart from it.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import TIMEOUT, TOP, Skipped, check, need, vocabulary
from measure import (ENVIRONMENT, FIELDS, SYSTEM, TERM, Terminal, at_request,
                     check_left_as_found, form_values, programs, refused_case, resize, typed,
                     windows_path, wine_kept_up)

RECKON = TOP / "tavrin-measure" / "reckon-clusters"


def case_readings(command):
    # The table's readings are those the script works out; and a reading
    # changed by hand, in a copy beside a copy of the script, is named.
    if not Path("/usr/share/unicode/EastAsianWidth.txt").is_file():
        raise Skipped("unicode-data is not installed, and the readings come from it")
    ran = subprocess.run([sys.executable, RECKON, "--check"], capture_output=True, text=True)
    check(ran.returncode == 0 and ran.stdout == ran.stderr == "",
          f"exit status {ran.returncode}, printed {ran.stdout!r}, {ran.stderr!r}")
    with tempfile.TemporaryDirectory() as work:
        script = Path(shutil.copy(RECKON, work))
        table = (TOP / "tavrin-measure" / "clusters.tsv").read_text("utf-8")
        rows = table.split("\n")
        at = next(at for at, row in enumerate(rows) if row.startswith("family\t"))
        rows[at] = rows[at].rsplit("\t", 2)[0] + "\t2\t2"
        Path(work, "clusters.tsv").write_text("\n".join(rows), "utf-8")
        ran = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True)
    check(ran.returncode == 1 and ran.stderr == "reckon-clusters: clusters.tsv: family: sum 2, "
          "one 2; worked out: sum 8, one 2\n",
          f"a drifted table: exit status {ran.returncode}, standard error {ran.stderr!r}")


CLUSTERS = vocabulary("clusters")
VERSION = re.search(r"project\(tavrin VERSION ([0-9.]+)",
                    (TOP / "CMakeLists.txt").read_text("utf-8"))[1]
NAMES = ("xterm-like", "1")


def expected_lines(mode="2", joins_when_set=False, steps_clusters=False, attributes=True,
                   **_):
    """What a played terminal made with these must print: the header, then
    each cluster's cells and backspace in the runs as found, reset and set.
    A mode it knows, reset (2) or set (1), goes as asked; any other stays."""
    states = (mode, "2" if mode in "12" else mode, "1" if mode in "12" else mode)
    header = [*NAMES, "-", TERM, "-", SYSTEM, "argument",
              "answered" if attributes else "unanswered", "cursor position report", *states,
              "-", VERSION]
    lines = ["\t".join(header)]
    for row in CLUSTERS:
        figures = [row["id"]]
        for state in states:
            joined = joins_when_set and state == "1"
            cells = int(row["one" if joined else "sum"])
            figures += [str(cells), str(cells if joined and steps_clusters else 1)]
        lines.append("\t".join(figures))
    return "\n".join(lines) + "\n"


def pattern_cells(command, terminal):
    """The cells a copy of tavrin's pattern took as found, reset and set, in
    the plain run against a terminal made alike."""
    with tempfile.TemporaryDirectory() as work:
        measure, tavrin = programs(command, work)
        played = Terminal(**terminal).start([*measure, "--tavrin", tavrin, *NAMES],
                                            env=environment())
        try:
            got, out, err, _ = played.serve()
        finally:
            played.close()
    check(got == 0, f"the plain run: exit status {got}, standard error {err!r}")
    values = dict(zip(FIELDS.rstrip("\n").split("\t"), out.rstrip("\n").split("\t")))
    return [values[name] for name in ("cells", "cells_reset", "cells_set")]


def environment():
    return {name: value for name, value in {**os.environ, **ENVIRONMENT}.items()
            if value is not None}


def clusters_case(message=None, either=False, during=None, output="pipe", report=(),
                  **terminal):
    """tavrin-measure --clusters against a terminal made with `terminal`,
    `during(terminal)` setting up what happens on the way: the lines it
    must print, or, where `message` is, a failure that says it; where
    `either` too, either of them.  Where `output` is "terminal", it prints
    there a report, which must say each of `report` in turn, fit the
    screen, and end with the copy-safe form of the lines.  The farmer's
    cells in each run must be those of the plain run's pattern, where the
    lines are printed.  The tty and mode 2027 are always left as found."""
    def case(command):
        with tempfile.TemporaryDirectory() as work:
            measure, _ = programs(command, work)
            played = Terminal(**terminal)
            stdout = played.slave if output == "terminal" else subprocess.PIPE
            played.start([*measure, "--clusters", *NAMES], stdout=stdout, env=environment())
            if during:
                during(played)
            try:
                got, out, err, _ = played.serve()
            finally:
                played.close()
        if output == "terminal":
            ending = played.received.rfind(b"\033")
            out = played.received[ending:].partition(b"\r")[2].replace(b"\r\n", b"\n").decode()
        check_left_as_found(played)
        expected = expected_lines(**terminal)
        if message and not (either and got == 0):
            check(got == 1 and out == "" and re.fullmatch(r"tavrin-measure: [^\n]*\n", err) and
                  re.search(message, err), f"exit status {got}, printed {out!r}, "
                                           f"standard error {err!r}, not {message!r}")
            return
        check(got == 0 and err == "", f"exit status {got}, standard error {err!r}")
        if output == "terminal":
            check_report(out, report, expected, played.columns)
        else:
            check(out == expected, f"printed\n{out}not\n{expected}")
        farmer = next(line for line in expected.split("\n") if line.startswith("farmer\t"))
        cells = farmer.split("\t")[1::2]
        plain = pattern_cells(command, terminal)
        check(plain == cells, f"the pattern took {plain} cells as found, reset and set, "
                              f"the farmer {cells}")
    return case


def check_report(out, patterns, expected, columns):
    # Words saying each pattern in turn, in lines the terminal shows whole,
    # all on a screen of 24 rows with the prompt after; then the form, which
    # holds the header's values and every cluster's figures.
    lines = out.split("\n")
    check(len(lines) <= 24 and all(len(line) <= min(columns, 80) for line in lines),
          f"the report does not fit the screen: {out!r}")
    text, place = " ".join(out.split()), 0
    for pattern in patterns:
        found = re.compile(pattern).search(text, place)
        check(found, f"the report says {text[place:]!r}, not {pattern!r}")
        place = found.end()
    header, *clusters = (line.split("\t") for line in expected.rstrip("\n").split("\n"))
    figures = "".join(figure if len(figure) == 1 else f"({figure})"
                      for cluster in clusters for figure in cluster[1:])
    # The form's tag read as the plain form's first value.
    check("TAVRIN1C/" in out, f"no copy-safe form in {out!r}")
    values = form_values(out[out.rindex("TAVRIN1C/"):])
    wanted = ["TAVRIN1C", *header, figures]
    check(values == wanted, f"the form holds {values!r}, not {wanted!r}")


TMUX_TABLE = Path(__file__).with_name("tmux-clusters.tsv")
# A pane's own program: each cluster at the margin, then a backspace, each
# followed by a title that says the step is drawn, waiting after each for
# the case to have read the cursor.
IN_PANE = r"""
import os, sys, time
work, points = sys.argv[1], sys.argv[2:]
for at, cluster in enumerate(points):
    for step, text in (("cluster", "".join(chr(int(p, 16)) for p in cluster.split())), ("bs", "\b")):
        sys.stdout.write(("\r\033[K" if step == "cluster" else "") + text +
                         f"\033]2;{step}-{at}\a")
        sys.stdout.flush()
        while not os.path.exists(f"{work}/read-{step}-{at}"):
            time.sleep(0.01)
time.sleep(60)
"""


def tmux(socket, *words):
    return subprocess.run(["tmux", "-S", socket, *words], capture_output=True, text=True,
                          check=True).stdout


def in_tmux(work, command):
    """A tmux server with one pane of 80 by 24 running the command; its socket."""
    socket = f"{work}/tmux"
    subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80",
                    "-y", "24", command], check=True,
                   env={k: v for k, v in os.environ.items()
                        if not k.startswith(("TMUX", "TERM_PROGRAM"))})
    return socket


def tmux_figures():
    """tmux's own figures for each cluster, by id: the cells it took, read
    from #{cursor_x}, and how far one backspace moved it back."""
    figures = {}
    with tempfile.TemporaryDirectory() as work:
        socket = in_tmux(work, shlex.join([sys.executable, "-c", IN_PANE, work,
                                           *(row["code_points"] for row in CLUSTERS)]))
        try:
            for at, row in enumerate(CLUSTERS):
                seen = []
                for step in "cluster", "bs":
                    deadline = time.monotonic() + TIMEOUT
                    while tmux(socket, "display", "-p", "#{pane_title}").strip() != f"{step}-{at}":
                        check(time.monotonic() < deadline, f"tmux never drew {row['id']}")
                        time.sleep(0.01)
                    seen.append(int(tmux(socket, "display", "-p", "#{cursor_x}")))
                    Path(work, f"read-{step}-{at}").touch()
                figures[row["id"]] = (str(seen[0]), str(seen[0] - seen[1]))
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
    return figures


def case_tmux(command):
    # tests/tmux-clusters.tsv holds tmux's figures as tmux itself shows
    # them, for its version; tavrin-measure --clusters --line in a tmux pane
    # gives those figures in each run, and says tmux answered no DECRQM.
    need("tmux", "and the clusters are measured in a tmux pane")
    version = subprocess.run(["tmux", "-V"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]
    table = {row["id"]: (row["cells"], row["backspaced"])
             for row in vocabulary_of(TMUX_TABLE) if row["tmux"] == version}
    if not table:
        raise Skipped(f"{TMUX_TABLE.name} has no figures of tmux {version}")
    taken = tmux_figures()
    check(taken == table, f"tmux {version} shows {taken}, not {TMUX_TABLE.name}'s {table}")
    with tempfile.TemporaryDirectory() as work:
        measure, _ = programs(command, work)
        out = Path(work, "out")
        socket = in_tmux(work, f"{shlex.join([*measure, '--clusters', '--line'])} > {work}/lines"
                               f" 2> {work}/err; echo $? > {work}/status; mv {work}/lines {out};"
                               " sleep 60")
        try:
            deadline = time.monotonic() + TIMEOUT
            while not out.exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            check(out.exists(), f"tavrin-measure did not end within {TIMEOUT} s")
            printed, status, err = (Path(work, name).read_text()
                                    for name in ("out", "status", "err"))
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
    check(status == "0\n" and err == "", f"exit status {status!r}, standard error {err!r}")
    header, *lines = (line.split("\t") for line in printed.rstrip("\n").split("\n"))
    check(header[:2] == ["tmux", version] and header[9:12] == ["-"] * 3,
          f"the header is {header}")
    got = {line[0]: line[1:] for line in lines}
    wanted = {name: [*figures] * 3 for name, figures in table.items()}
    check(got == wanted, f"tavrin-measure measured {got}, not {wanted}")


def vocabulary_of(path):
    text = path.read_text("utf-8")
    header, *rows = (line.split("\t") for line in text.splitlines()
                     if line and not line.startswith("#"))
    return [dict(zip(header, row)) for row in rows]


def case_wine_console(command):
    # tavrin-measure.exe --clusters in the console Wine makes on a
    # pseudo-terminal whose far end answers nothing, as the plain run's case
    # has it: after its wait, one run through the console's own account, each
    # cluster written through WriteConsoleW.  Wine's console gives each UTF-16
    # code unit a cell, as it does the pattern's, wide, mark or surrogate,
    # and moves a cell a backspace.
    *wine, tavrin = command
    measure = windows_path(Path(tavrin).with_name("tavrin-measure.exe"))
    env = dict(os.environ, TERM=TERM, TERM_PROGRAM="tmux", TERM_PROGRAM_VERSION="3.3a")
    wine_version = subprocess.run([*wine, "--version"], capture_output=True, text=True,
                                  check=True).stdout.split()[0].removeprefix("wine-")
    with tempfile.TemporaryDirectory() as work, wine_kept_up(wine):
        lines, why = Path(work, "lines"), Path(work, "why")
        played = Terminal(answers=False)
        played.start([*wine, "cmd", "/c", measure, "--clusters", ">", windows_path(lines), "2>",
                      windows_path(why)], env=env, stdout=played.slave)
        try:
            status, _, err, _ = played.serve()
        finally:
            played.close()
        check(lines.exists() and why.exists(), "cmd did not run tavrin-measure.exe")
        printed, message = lines.read_text(), why.read_text()
    check(status == 0 and err == "" and message == "",
          f"exit status {status}, standard error {err!r}, tavrin-measure.exe's {message!r}")
    header = ["Wine console", wine_version, "-", TERM, "tmux", f"Wine {wine_version} on {SYSTEM}",
              "console", "-", "GetConsoleScreenBufferInfo", "-", "-", "-", "TERM_PROGRAM", VERSION]
    lines = ["\t".join(header)]
    for row in CLUSTERS:
        units = sum(1 if int(point, 16) <= 0xFFFF else 2 for point in row["code_points"].split())
        lines.append(f"{row['id']}\t{units}\t1" + "\t-" * 4)
    expected = "\n".join(lines) + "\n"
    check(printed == expected, f"printed\n{printed}not\n{expected}")


# The played terminal joins the clusters with the mode set and backspaces
# over a whole one then, as a terminal that takes mode 2027 does.
JOINS = {"joins_when_set": True, "steps_clusters": True}
NATIVE_CASES = {
    "clusters-readings": case_readings,
    "clusters-tmux": case_tmux,
    # The modes a terminal may be found in, each with its figures in every
    # run: reset, set, permanently reset, and not recognised by a terminal
    # that lays out code point by code point, and one that joins but
    # backspaces by cells.
    **{f"clusters-mode-{name}": clusters_case(**terminal) for name, terminal in (
        ("reset", JOINS), ("set", {**JOINS, "mode": "1"}),
        ("permanently-reset", {**JOINS, "mode": "4"}), ("not-recognised", {"mode": "0"}),
        ("set-backspacing-cells", {"joins_when_set": True}))},
    "clusters-unfenced": clusters_case(attributes=False, **JOINS),
    "clusters-slow-link": clusters_case(link=lambda n: 0.25, **JOINS),
    # A terminal that writes its answers only as it reads, 200 bytes of
    # them after each read, as Vim's does, is asked for the rest.
    "clusters-answers-as-it-reads": clusters_case(per_read=200, **JOINS),
    # One that answers no device attributes, and gives 256 bytes of its
    # answers after each read, as ghostty-web's core does, is asked too.
    "clusters-answers-as-it-reads-unfenced": clusters_case(per_read=256, attributes=False,
                                                           **JOINS),
    # One that keeps only the first 64 bytes of answers to each read, as
    # libvterm 0.1 does in Emacs vterm, is asked about fewer at once; one
    # that keeps fewer than a single cluster's answers is refused, naming
    # the terminal's fault.
    "clusters-answers-lost": clusters_case(keeps=64, **JOINS),
    "clusters-answers-lost-always": clusters_case(message="the terminal loses answers",
                                                  keeps=30, tells_margins=None, **JOINS),
    # While the clusters are asked about: the window resized; a key typed,
    # which must change nothing; Shift+F3, a position report in all but
    # meaning, among the answers.
    "clusters-resized": clusters_case(message="changed size", during=at_request(40, resize),
                                      **JOINS),
    "clusters-key-typed": clusters_case(during=at_request(40, typed(b"x")), **JOINS),
    "clusters-shift-f3-typed": clusters_case(message="not asked for", either=True,
                                             during=at_request(40, typed(b"\033[1;2R")), **JOINS),
    # Its lines' fields by name, as cluster-fields.tsv gives them; and no
    # tavrin to be given, since none runs.
    "clusters-fields": refused_case(["--clusters", "--fields"], None, status=0, out="".join(
        "\t".join(row["name"] for row in vocabulary("cluster-fields") if row["line"] == line) +
        "\n" for line in ("header", "cluster"))),
    "clusters-usage-tavrin": refused_case(["--clusters", "--tavrin", "x"],
                                          r"--tavrin has no use with --clusters[^\n]*\nusage: "
                                          r"[\s\S]*", status=2),
    "clusters-report": clusters_case(output="terminal", report=(
        r"^xterm-like 1, on ", r"\bzwj +6 +6/0/0 +6/0/0 +0/6/0\b",
        r"Cells mode 2027 changed \(reset/set\): farmer 4/2, thumbs-tone 4/2, [^.]* and "
        r"\d+ more\.", r"Backspaced by more than a cell: farmer, wide-han, ",
        r"Over two cells: farmer 4, thumbs-tone 4, ", r"Send the block below alone to whoever gave "
        r"you tavrin, from TAVRIN1C/ to its check"), **JOINS),
}
WINDOWS_CASES = {
    "clusters-wine-console": case_wine_console,
}
