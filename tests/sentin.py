"""The case of gallery/sent-in: tavrin-measure's report, as a tmux pane
shows it, pasted in the ways a copy reaches the project, each read back as
the same line or refused with its cause and nothing written.
"""

import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

from common import TIMEOUT, check, need
from gallery import copy_of_checkout, table

COLUMNS = 80


def reported_in_tmux(measure, tavrin, work):
    """The report as a tmux pane of 80 columns shows it, then the tab line
    that --line prints in the same pane."""
    socket, run = f"{work}/tmux", [measure, "--tavrin", tavrin]
    script = (f"{shlex.join(run)}; tmux wait-for -S shown; tmux wait-for taken; "
              f"{shlex.join(run + ['--line'])} > {work}/line; mv {work}/line {work}/done; sleep 60")
    subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", str(COLUMNS),
                    "-y", "40", script], check=True,
                   env={k: v for k, v in os.environ.items() if not k.startswith(("TMUX", "TERM_PROGRAM"))})
    try:
        subprocess.run(["tmux", "-S", socket, "wait-for", "shown"], timeout=TIMEOUT, check=True)
        report = subprocess.run(["tmux", "-S", socket, "capture-pane", "-p"], capture_output=True,
                                text=True, check=True).stdout
        subprocess.run(["tmux", "-S", socket, "wait-for", "-S", "taken"], check=True)
        done = Path(work, "done")
        for _ in range(TIMEOUT * 10):
            if done.exists():
                return report, done.read_text()
            subprocess.run(["sleep", "0.1"])
        check(False, f"tavrin-measure --line did not end within {TIMEOUT} s")
    finally:
        subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)


def without(text, at):
    return text[:at] + text[at + 1:]


def lost_in_middle(report, _):
    start, end = report.index("TAVRIN1/"), report.index("=", report.index("TAVRIN1/"))
    middle = (start + end) // 2
    return without(report, middle + 1 if report[middle] == "\n" else middle)


def changed_in_last_line(report, _):
    at = report.rindex("\n", 0, report.index("=", report.index("TAVRIN1/"))) + 1
    return report[:at] + ("Y" if report[at] == "X" else "X") + report[at + 1:]


def with_field(name, value):
    def paste(_, line, names):
        values = line.rstrip("\n").split("\t")
        values[names.index(name)] = value
        return "\t".join(values) + "\n"
    return paste


# Each paste, and what gallery/sent-in add makes of it, in this order in one
# sent-in.tsv: "added", "already there" (the same line as one added, in
# another form), or the cause it is refused for.  A paste is made of the
# report, the tab line and the fields' names.
PASTES = {
    "tmux's copy": (lambda report, line, names: report, "added"),
    "the same lines joined": (lambda report, line, names: report.replace("\n", ""), "already there"),
    "a Windows console's padded copy, CR LF": (
        lambda report, line, names: "".join(text.ljust(COLUMNS) + "\r\n" for text in report.split("\n")),
        "already there"),
    "the tab line": (lambda report, line, names: line, "already there"),
    "release 1.0.0's 21 fields": (lambda report, line, names: "\t".join(line.split("\t")[:21]) + "\n",
                                  "added"),
    "the last character lost": (lambda report, line, names: report.rstrip()[:-1], "cut short"),
    "a character lost in the middle": (lambda report, line, names: lost_in_middle(report, line),
                                       "check fails"),
    "a character changed in the form's last line": (
        lambda report, line, names: changed_in_last_line(report, line), "check fails"),
    "cells that contradict the pause column": (with_field("cells_reset", "3"),
                                               "cells_reset is 3, not 2 as its columns give"),
    "a mode 2027 answer of no shape": (with_field("mode_2027", "7"), "mode_2027 '7' is no figure"),
    "no tab line and no form": (lambda report, line, names: "tmux 3.3a, 2 cells\n", "no TAVRIN1/ form"),
}


def case_sent_in(command):
    need("tmux", "and tavrin-measure's report is taken from a tmux pane")
    tavrin = str(Path(command[-1]).resolve())
    measure = str(Path(tavrin).with_name("tavrin-measure"))
    names = subprocess.run([measure, "--fields"], capture_output=True, text=True,
                           check=True).stdout.rstrip("\n").split("\t")
    with tempfile.TemporaryDirectory() as work:
        report, line = reported_in_tmux(measure, tavrin, work)
        top = copy_of_checkout(Path(work, "top"))
        sent_in, page = top / "gallery/data/sent-in.tsv", top / "docs/gallery/README.md"
        # The copy has no build, and tavrin-measure is named where there is
        # none: the fields are tavrin-measure's tables', not a program's.
        env = dict(os.environ, TAVRIN_MEASURE=str(Path(work, "nowhere/tavrin-measure")))

        def add(paste, *arguments):
            return subprocess.run([sys.executable, top / "gallery/sent-in", "add", *arguments, "-"],
                                  input=paste.encode(), capture_output=True, env=env)

        for case, (pasted, outcome) in PASTES.items():
            paste = pasted(report, line, names)
            before = sent_in.read_bytes() if sent_in.exists() else None
            added = add(paste, "--source", case, "--date", "2026-12-31")
            said = added.stderr.decode()
            if outcome != "added":
                check(added.returncode == 1 and said.count("\n") == 1 and outcome in said,
                      f"{case}: exit status {added.returncode}, {said!r}, not refused as {outcome}")
                check((sent_in.read_bytes() if sent_in.exists() else None) == before,
                      f"{case}: refused, yet sent-in.tsv changed")
                continue
            check(added.returncode == 0, f"{case}: exit status {added.returncode}, {said!r}")
            rows, had = table(sent_in), 0 if before is None else before.count(b"\n") - 1
            check(len(rows) == had + 1, f"{case}: sent-in.tsv has {len(rows)} rows, not {had + 1}")
            row = rows[-1]
            for ending in ("", "_reset", "_set"):
                figures = (row["pause_column" + ending], row["end_column" + ending])
                check(figures == ("10", "13"), f"{case}: its pause and end column{ending} are {figures}")
            check(row["source"] == case and row["date"] == "2026-12-31" and row["terminal"] == "tmux",
                  f"{case}: its row is {row}")
            check(f"| {case} | 2026-12-31 |" in page.read_text(), f"{case}: the page does not list it")
        usage = add(report)
        check(usage.returncode == 2, f"with no --source: exit status {usage.returncode}")
        rendered = subprocess.run([sys.executable, top / "gallery/render", "--check"], capture_output=True,
                                  text=True)
        check(rendered.returncode == 0, f"render --check after the lines sent in: {rendered.stderr}")


NATIVE_CASES = {
    "gallery-sent-in": case_sent_in,
}
