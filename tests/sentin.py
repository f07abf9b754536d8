"""The case of gallery/sent-in: tavrin-measure's report, as a tmux pane
shows it, pasted in the ways a copy reaches the project, each read back as
the same line or refused with its cause and nothing written; then adds
made at once, each of which lands.
"""

import datetime
import fcntl
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unicodedata
import zlib
from pathlib import Path

import measure
from common import TIMEOUT, check, need, vocabulary
from gallery import copy_of_checkout, table
from measure import MARKERS, SYSTEM, TMUX_ANSWERS, WINE_CONSOLE_LINE, XTERM_LINE, named, whole_line

COLUMNS = 80


def today():
    return datetime.datetime.now(datetime.timezone.utc).date().isoformat()


def reported_in_tmux(run, work):
    """The report of the command RUN as a tmux pane of 80 columns shows it,
    then what it prints with --line in the same pane."""
    socket = f"{work}/tmux"
    script = (f"{shlex.join(run)}; tmux wait-for -S shown; tmux wait-for taken; "
              f"{shlex.join(run + ['--line'])} > {work}/line; mv {work}/line {work}/done; sleep 60")
    subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", str(COLUMNS),
                    "-y", "40", script], check=True,
                   env={k: v for k, v in os.environ.items()
                        if k not in MARKERS and not k.startswith(("TMUX", "TERM_PROGRAM"))})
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


def form_at(report):
    """Where the form begins, of a report or of a --clusters one: the words
    before it name its tag too."""
    return max(report.rfind(f"\n{tag}/") for tag in ("TAVRIN1", "TAVRIN1C")) + 1


def lost_in_middle(report, _):
    start, end = form_at(report), report.index("=", form_at(report))
    middle = (start + end) // 2
    return without(report, middle + 1 if report[middle] == "\n" else middle)


def changed_in_last_line(report, _):
    # The first character of the line that holds the check, or of the one
    # before where the check begins a line.
    at = report.rindex("\n", 0, report.index("=", form_at(report)) - 1) + 1
    return report[:at] + ("Y" if report[at] == "X" else "X") + report[at + 1:]


def added_in_middle(text):
    """Puts the text in the middle of the form, away from a line's start."""
    def paste(report, line, names):
        start = form_at(report)
        at = (start + report.index("=", start)) // 2
        at += 2 if "\n" in report[at - 1:at + 1] else 0
        return report[:at] + text + report[at:]
    return paste


def quoted(*marks):
    """The report as an email quotes it, the innermost mark first."""
    def paste(report, line, names):
        for mark in marks:
            report = "".join(mark + text for text in report.splitlines(True))
        return report
    return paste


def form_of(values):
    """The copy-safe form of the values, the tag among them first."""
    form = "/".join(values)
    return f"{form}={zlib.crc32(form.encode()):08X}\n"


def another_report(report, line, names):
    """A second report, whole, of another version."""
    start = form_at(report)
    values = "".join(report[start:report.index("=", start)].split()).split("/")
    values[1 + names.index("version")] = "9"
    return form_of(values)


def before_markers(paste):
    """The paste of the line's first 26 fields, as tavrin-measure printed
    them before the markers came."""
    def cut(report, line, names):
        return "\t".join(paste(report, line, names).rstrip("\n").split("\t")[:26]) + "\n"
    return cut


def form_before_markers(report, line, names):
    start = form_at(report)
    return form_of("".join(report[start:report.index("=", start)].split()).split("/")[:27])


def with_field(name, value):
    def paste(_, line, names):
        values = line.rstrip("\n").split("\t")
        values[names.index(name)] = value
        return "\t".join(values) + "\n"
    return paste


def respelled(report, line, names):
    """The tab line, its terminal and TERM in capitals, with spaces around."""
    values = line.rstrip("\n").split("\t")
    for name in ("terminal", "term"):
        values[names.index(name)] = f" {values[names.index(name)].upper()} "
    return "\t".join(values) + "\n"


# Each paste, and what gallery/sent-in add makes of it, in this order in one
# sent-in.tsv: "added" (a report new there), "confirmed" (the same report as
# one added, in another form or spelling, from another source), or the
# cause it is refused for; sent in by the case, measured on 2026-12-31, but
# for the arguments given.  A paste is made of the report, the tab line and
# the fields' names.  The same report in other forms was refused as
# "already there" while a report had one source; it is now a confirmation.
PASTES = {
    "tmux's copy": (lambda report, line, names: report, "added"),
    "the same lines joined": (lambda report, line, names: report.replace("\n", ""), "confirmed"),
    "a Windows console's padded copy, CR LF": (
        lambda report, line, names: "".join(text.ljust(COLUMNS) + "\r\n" for text in report.split("\n")),
        "confirmed"),
    "the tab line": (lambda report, line, names: line, "confirmed"),
    "the tab line, its names in capitals and spaced": (respelled, "confirmed"),
    "tmux's copy again, from its sender in capitals": (lambda report, line, names: report,
                                                       "from the same source", ["--source", "TMUX'S COPY "]),
    "release 1.0.0's 21 fields": (lambda report, line, names: "\t".join(line.split("\t")[:21]) + "\n",
                                  "added"),
    "the form of the 26 fields before the markers": (form_before_markers, "added"),
    # Where no answer to XTVERSION named it.
    "a tab line before the markers named by TERM_PROGRAM alone": (
        before_markers(lambda report, line, names: with_field("xtversion", "-")(
            report, with_field("name_from", "environment")(report, line, names), names)), "added"),
    "the last character lost": (lambda report, line, names: report.rstrip()[:-1], "cut short"),
    "a character lost in the middle": (lambda report, line, names: lost_in_middle(report, line),
                                       "check fails"),
    "a character changed in the form's last line": (
        lambda report, line, names: changed_in_last_line(report, line), "check fails"),
    "cells that contradict the pause column": (with_field("cells_reset", "3"),
                                               "cells_reset is 3, not 2 as its columns give"),
    "a mode 2027 answer of no shape": (with_field("mode_2027", "12345"), "mode_2027 '12345' is no figure"),
    # Refused while the intake took only the standard's answers, which
    # tavrin-measure does not: it prints any of up to four digits.
    "a mode 2027 answer not in the standard": (with_field("mode_2027", "7"), "added"),
    "no tab line and no form": (lambda report, line, names: "tmux 3.3a, 2 cells\n", "no TAVRIN1/ form"),
    "an email's quoted copy": (quoted("> "), "confirmed"),
    "a quoted copy quoted again": (quoted("> ", ">", "> "), "confirmed"),
    "a quoted copy with a character lost": (lambda report, line, names: quoted("> ")(
        lost_in_middle(report, line), line, names), "a character was lost or changed"),
    "a quote mark within a line of the form": (added_in_middle("> "), "'>' was added in the copy"),
    "a letter added in the form": (added_in_middle("Q"), "a 'Q' was added in the copy"),
    "the report twice": (lambda report, line, names: report + report, "holds 2 reports"),
    "two reports": (lambda report, line, names: report + another_report(report, line, names),
                    "holds 2 reports"),
    "a report, then its tab line": (lambda report, line, names: report + line, "holds 2 reports"),
    "a report, then one cut short": (lambda report, line, names: report + report.rstrip()[:-1],
                                     "holds 2 reports"),
    "the tab line saved with a byte-order mark": (lambda report, line, names: "\ufeff" + line,
                                                  "confirmed"),
    "a byte-order mark within a value": (with_field("version", "3\ufeff"), "byte-order mark"),
    "a date after today": (lambda report, line, names: line, "--date 9999-12-31 is after today",
                           ["--date", "9999-12-31"]),
    "a day of no calendar": (lambda report, line, names: line,
                             "--date 2026-02-29 is no day of the calendar", ["--date", "2026-02-29"]),
}

# The pastes added that came in the copy-safe form.
FORMS = ("tmux's copy", "the form of the 26 fields before the markers")


def case_sent_in(command):
    need("tmux", "and tavrin-measure's report is taken from a tmux pane")
    tavrin = str(Path(command[-1]).resolve())
    measure = str(Path(tavrin).with_name("tavrin-measure"))
    names = subprocess.run([measure, "--fields"], capture_output=True, text=True,
                           check=True).stdout.rstrip("\n").split("\t")
    with tempfile.TemporaryDirectory() as work:
        report, line = reported_in_tmux([measure, "--tavrin", tavrin], work)
        top = copy_of_checkout(Path(work, "top"))
        sent_in, page = top / "gallery/data/sent-in.tsv", top / "docs/gallery/README.md"
        # The copy has no build, and tavrin-measure is named where there is
        # none: the fields are tavrin-measure's tables', not a program's.
        env = dict(os.environ, TAVRIN_MEASURE=str(Path(work, "nowhere/tavrin-measure")))

        def add(paste, *arguments):
            return subprocess.run([sys.executable, top / "gallery/sent-in", "add", *arguments, "-"],
                                  input=paste.encode(), capture_output=True, env=env)

        ids = {}
        for case, (pasted, outcome, *given) in PASTES.items():
            paste = pasted(report, line, names)
            before = sent_in.read_bytes() if sent_in.exists() else None
            added = add(paste, "--source", case, "--date", "2026-12-31", *(given[0] if given else []))
            said = added.stderr.decode()
            if outcome not in ("added", "confirmed"):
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
            check(row["source"] == case and row["measured"] == "2026-12-31" and row["added"] == today()
                  and row["terminal"].strip().lower() == "tmux", f"{case}: its row is {row}")
            # A confirmation is of the report first added, and says so.
            first = ids.setdefault(row["id"], case)
            check((first != case) == (outcome == "confirmed") and ("confirms" in added.stdout.decode())
                  == (outcome == "confirmed"), f"{case}: {outcome}, yet its id is {first!r}'s: {added.stdout}")
            check(row["checked"] == ("yes" if "TAVRIN1/" in paste else "no"), f"{case}: checked is {row['checked']}")
        # One row a report on the page, its sources counted, each with the
        # day measured and the day added; only a report no copy of which
        # came in the copy-safe form is unchecked, and only TERM_PROGRAM's
        # name alone may be the terminal around it.
        shown = page.read_text()
        for first in ids.values():
            sources = [case for case, (_, outcome, *_) in PASTES.items() if outcome == "confirmed"
                       ] if first == "tmux's copy" else []
            said = "; ".join(f"{case}, measured 2026-12-31, added {today()}" for case in [first] + sources)
            tab, alone = first not in FORMS, "TERM_PROGRAM alone" in first
            trust = "; ".join(["named by TERM_PROGRAM alone; it may be the terminal around it"] * alone +
                              ["a tab line, unchecked: it came without the copy-safe form's check"] * tab)
            count = f"{len(sources) + 1} sources: " if sources else ""
            check(f"| {count}{said} | {trust} |" in shown, f"{first}: the page does not list it as {said!r}, "
                  f"saying {trust!r}")
        check("not in the standard (7)" in page.read_text(), "the page does not word mode 2027's answer 7")
        usage = add(report)
        check(usage.returncode == 2, f"with no --source: exit status {usage.returncode}")
        for written in (top / "gallery/data", top / "docs/gallery"):
            for path in written.rglob("*"):
                check(not path.is_file() or "\ufeff".encode() not in path.read_bytes(),
                      f"{path.relative_to(top)} holds a byte-order mark")
        check_help(top)
        waits_for_another(top, env, "waited", with_field("version", "waited")(report, line, names))
        for trial in range(8):
            at_once(top, env, {version: with_field("version", version)(report, line, names)
                               for version in (f"{trial}.1", f"{trial}.2")})
        left = [path.name for path in sent_in.parent.glob(".sent-in.tsv*")]
        check(not left, f"the adds left {left} beside sent-in.tsv")
        rendered = subprocess.run([sys.executable, top / "gallery/render", "--check"], capture_output=True,
                                  text=True)
        check(rendered.returncode == 0, f"render --check after the lines sent in: {rendered.stderr}")


def cluster_lines(change):
    """A paste of --clusters --line's lines, CHANGE made to them: each a
    list of its values, the header first."""
    def paste(_, lines):
        values = [line.split("\t") for line in lines.rstrip("\n").split("\n")]
        return "".join("\t".join(line) + "\n" for line in change(values) or values)
    return paste


def cluster_form(change):
    """The report's form made anew, its check right, CHANGE made to its
    values: the tag, the header's, then the clusters' figures as one."""
    def paste(report, _):
        start = form_at(report)
        values = "".join(report[start:report.index("=", start)].split()).split("/")
        return form_of(change(values) or values)
    return paste


def header_of(name, value):
    """The lines with VALUE for the header's field NAME."""
    names = [row["name"] for row in vocabulary("cluster-fields") if row["line"] == "header"]

    def change(values):
        values[0][names.index(name)] = value
    return cluster_lines(change)


def figures_of(cluster, *figures):
    """The lines with FIGURES for the cluster numbered CLUSTER."""
    def change(values):
        values[1 + cluster][1:] = figures
    return cluster_lines(change)


def cluster_respelled(report, lines):
    """The lines with CR LF, the terminal and TERM in capitals, spaced."""
    names = [row["name"] for row in vocabulary("cluster-fields") if row["line"] == "header"]
    header, rest = lines.split("\n", 1)
    values = header.split("\t")
    for name in ("terminal", "term"):
        values[names.index(name)] = f" {values[names.index(name)].upper()} "
    return "\t".join(values).replace("\n", "\r\n") + "\r\n" + rest.replace("\n", "\r\n")


# Each paste of a --clusters report, as PASTES are of the plain one, and
# what gallery/sent-in add makes of it, in this order in one
# sent-in-clusters.tsv; made of the report and the lines --line prints.
CLUSTER_PASTES = {
    "tmux's copy": (lambda report, lines: report, "added"),
    "the same lines joined": (lambda report, lines: report.replace("\n", ""), "confirmed"),
    "a Windows console's padded copy, CR LF": (
        lambda report, lines: "".join(text.ljust(COLUMNS) + "\r\n" for text in report.split("\n")),
        "confirmed"),
    "an email's quoted copy, quoted again": (lambda report, lines: quoted("> ", "> ")(report, lines, None),
                                             "confirmed"),
    "the lines": (lambda report, lines: lines, "confirmed"),
    "the lines with CR LF, the names in capitals and spaced": (cluster_respelled, "confirmed"),
    "tmux's copy again, from its sender in capitals": (lambda report, lines: report, "from the same source",
                                                       ["--source", "TMUX'S COPY "]),
    "the last character lost": (lambda report, lines: report.rstrip()[:-1], "cut short"),
    "a character lost in the middle": (lambda report, lines: lost_in_middle(report, lines), "check fails"),
    "a character changed in the form's last line": (lambda report, lines: changed_in_last_line(report, lines),
                                                    "check fails"),
    "a letter added in the form": (lambda report, lines: added_in_middle("Q")(report, lines, None),
                                   "a 'Q' was added in the copy"),
    "the report twice": (lambda report, lines: report + report, "holds 2 reports"),
    "the report, then its lines": (lambda report, lines: report + lines, "holds 2 reports"),
    "the report and a plain report's line": (lambda report, lines: report + forged(), "holds 2 reports"),
    "a plain report's line and the lines": (lambda report, lines: forged() + lines, "holds 2 reports"),
    "a cluster's line left out": (cluster_lines(lambda values: values[:3] + values[4:]), "not one for each"),
    "two clusters' lines swapped": (cluster_lines(lambda values: values[:1] + values[2:3] + values[1:2]
                                                  + values[3:]), "in its order"),
    "a cluster's line of five figures": (figures_of(0, "2", "1", "2", "1", "2"), "not one for each"),
    "a cluster of cells of no shape": (figures_of(0, "2", "1", "2", "1", "two", "1"),
                                       "farmer '2,1,2,1,two,1' is not its 6 figures"),
    "negative cells": (figures_of(0, "-2", "1", "2", "1", "2", "1"), "is not its 6 figures"),
    "a backspace past the cells": (figures_of(0, "2", "3", "2", "1", "2", "1"),
                                   "farmer's cells 2 with backspaced 3"),
    "a backspace past the margin": (figures_of(1, "2", "-1", "2", "1", "2", "1"),
                                    "wide-han's cells 2 with backspaced -1"),
    "cells without a backspace": (figures_of(0, "2", "-", "2", "1", "2", "1"), "farmer's cells 2 with backspaced -"),
    "a run made for one cluster alone": (figures_of(0, "2", "1", "2", "1", "-", "-"),
                                         "the run with the mode set made for 25 of the 26 clusters"),
    "the run with the mode set not made, and its answer": (cluster_lines(lambda values: [
        values[0][:11] + ["2"] + values[0][12:]] + [line[:5] + ["-", "-"] for line in values[1:]]),
        "the run with the mode set not made, with mode_2027_set 2"),
    "a mode 2027 answer of no shape": (header_of("mode_2027", "12345"), "mode_2027 '12345' is no figure"),
    "a name with a right-to-left override": (header_of("terminal", "tmux\u202e"),
                                             "terminal holds U+202E, a format character"),
    "named by XTVERSION, which gave no answer": (header_of("xtversion", "-"),
                                                 "name_from agreed with xtversion -"),
    "a TERM_PROGRAM the markers do not have": (header_of("markers", "TMUX"),
                                               "term_program tmux with markers TMUX"),
    "a form of the header alone": (cluster_form(lambda values: values[:-1]), "the form has 14 values"),
    "a form of a cluster's figures too few": (cluster_form(lambda values: values[:-1] + [values[-1][:-2]]),
                                              "the form's figures are not 6 for each of the 26 clusters"),
    "a form with a figure of one digit in parentheses": (
        cluster_form(lambda values: values[:-1] + ["(2)" + values[-1][1:]]), "the form's figures are not"),
    "a form made anew, its backspace past the cells": (
        cluster_form(lambda values: values[:-1] + ["2(12)" + values[-1][2:]]),
        "farmer's cells 2 with backspaced 12"),
    "a form made anew, of another version": (
        cluster_form(lambda values: values[:2] + ["9"] + values[3:]), "added"),
}


def case_sent_in_clusters(command):
    """A --clusters report as a tmux pane shows it, and its lines, taken in
    the ways a copy reaches the project, and refused where broken or
    forged, with its cause and nothing written."""
    need("tmux", "and the --clusters report is taken from a tmux pane")
    measure = str(Path(command[-1]).resolve().with_name("tavrin-measure"))
    clusters = [row["id"] for row in vocabulary("clusters")]
    with tempfile.TemporaryDirectory() as work:
        report, lines = reported_in_tmux([measure, "--clusters"], work)
        figures = {line.split("\t")[0]: ",".join(line.split("\t")[1:]) for line in lines.splitlines()[1:]}
        check(list(figures) == clusters, f"--clusters --line gave the clusters {list(figures)}")
        top = copy_of_checkout(Path(work, "top"))
        data, page = top / "gallery/data", top / "docs/gallery/README.md"
        env = dict(os.environ, TAVRIN_MEASURE=str(Path(work, "nowhere/tavrin-measure")))

        def written():
            return {path.name: path.read_bytes() for path in data.glob("sent-in*.tsv")}
        ids = {}
        for case, (pasted, outcome, *given) in CLUSTER_PASTES.items():
            paste, before = pasted(report, lines), written()
            added = subprocess.run([sys.executable, top / "gallery/sent-in", "add", "--source", case, "--date",
                                    "2026-12-31", *(given[0] if given else []), "-"], input=paste.encode(),
                                   capture_output=True, env=env)
            said = added.stderr.decode()
            if outcome not in ("added", "confirmed"):
                check(added.returncode == 1 and said.count("\n") == 1 and outcome in said,
                      f"{case}: exit status {added.returncode}, {said!r}, not refused as {outcome}")
                check(written() == before, f"{case}: refused, yet a table changed")
                continue
            check(added.returncode == 0, f"{case}: exit status {added.returncode}, {said!r}")
            check(list(written()) == ["sent-in-clusters.tsv"], f"{case}: the tables are {list(written())}")
            rows = table(data / "sent-in-clusters.tsv")
            had = before.get("sent-in-clusters.tsv", b"\n").count(b"\n") - 1
            row = rows[-1]
            check(len(rows) == had + 1 and row["source"] == case
                  and row["measured"] == "2026-12-31" and row["added"] == today()
                  and row["terminal"].strip().lower() == "tmux", f"{case}: its row is {row}")
            check(row["version"] == "9" or {cluster: row[cluster] for cluster in clusters} == figures,
                  f"{case}: its figures are not those of --clusters --line: {row}")
            first = ids.setdefault(row["id"], case)
            check((first != case) == (outcome == "confirmed") and ("confirms" in added.stdout.decode())
                  == (outcome == "confirmed"), f"{case}: {outcome}, yet its id is {first!r}'s: {added.stdout}")
            check(row["checked"] == ("yes" if "TAVRIN1C/" in paste else "no"),
                  f"{case}: checked is {row['checked']}")
        # Its own table on the page, one row a report, its sources counted.
        confirmed = [case for case, (_, outcome, *_) in CLUSTER_PASTES.items() if outcome == "confirmed"]
        said = "; ".join(f"{case}, measured 2026-12-31, added {today()}" for case in ["tmux's copy"] + confirmed)
        shown = page.read_text().split("### Sent in: clusters", 1)[1].split("\n## ", 1)[0]
        check(f"| {len(confirmed) + 1} sources: {said} |" in shown and shown.count("| tmux | `") == 2,
              f"the page's table of --clusters reports does not list them: {shown}")
        # Adds at once take turns under the same lock, into their own table.
        for trial in range(4):
            at_once(top, env, {version: header_of("version", version)(report, lines)
                               for version in (f"{trial}.1", f"{trial}.2")}, "sent-in-clusters.tsv")
        left = [path.name for path in data.glob(".sent-in-clusters.tsv*")]
        check(not left and not (data / "sent-in.tsv").exists(), f"the adds left {left} beside their table")
        rendered = subprocess.run([sys.executable, top / "gallery/render", "--check"], capture_output=True,
                                  text=True)
        check(rendered.returncode == 0, f"render --check after the reports sent in: {rendered.stderr}")


def printed_lines():
    """Each line that tavrin-measure prints at exit 0 in measure.py's
    cases: those its fake terminals give, tmux's answers, Wine's console's."""
    lines = {whole_line(named("tmux", version, "xtversion", markers="TMUX"), answers)
             for version, answers in TMUX_ANSWERS.items()}
    lines.add(whole_line(named("Wine console", "8.0", "console", term_program="tmux",
                               markers="TERM_PROGRAM"),
                         WINE_CONSOLE_LINE.format(system=f"Wine 8.0 on {SYSTEM}")))
    for case in measure.CASES.values():
        if getattr(case, "printed", None):
            lines.add(whole_line(*case.printed))
    return sorted(lines)


def forged(**values):
    """xterm-like's line with VALUES in place of its own."""
    fields = dict(zip((row["name"] for row in vocabulary("fields")),
                      whole_line(named(), XTERM_LINE).rstrip("\n").split("\t")))
    return "\t".join((fields | values).values()) + "\n"


CONSOLE_ANSWERED = forged(method="GetConsoleScreenBufferInfo", da1="-")
# Lines that tavrin-measure never prints, each refused with its cause.
FORGED = {
    forged(method="banana"): "method 'banana' is none of tavrin-measure's",
    forged(name_from="xtversion"): "name_from xtversion with xtversion -",
    forged(name_from="environment"): "name_from environment with term_program -",
    forged(name_from="console"): "name_from console with method cursor position report",
    forged(questions_left="7", questions_left_by="none"): "questions_left 7 with questions_left_by none",
    forged(questions_left="-"): "questions_left - with questions_left_by none",
    forged(da1="-"): "da1 - with method cursor position report",
    CONSOLE_ANSWERED: "method GetConsoleScreenBufferInfo with mode answers",
    forged(pause_column_set="-", cells_set="-", backspaced_set="-"): "pause_column_set - with mode_2027_set",
    forged(terminal="xterm\u202elike"): "terminal holds U+202E, a format character",
    forged(version="1\u20282"): "version holds U+2028, the line separator",
    forged(term="xterm\u200b"): "term holds U+200B, a format character",
    forged(system="Linux\u0085"): "system holds U+0085, a C1 control",
    forged(terminal="  "): "terminal is blank",
    forged(pause_column="10000", end_column="10003", cells="3332", backspaced="5"):
        "pause_column '10000' is no figure",
    # The markers: the table's names, each once, in its order, a value only
    # where it keeps one and of a version's shape; none before the version
    # that measured came; TERM_PROGRAM among them where it is set; and the
    # name of a terminal that did not answer XTVERSION as they rule it.
    **{forged(markers=markers): f"markers {markers!r} is not tavrin-measure/markers.tsv's names"
       for markers in ("TMUX,VTE_VERSION", "TMUX,TMUX", "TMUX,", "HOME", "TMUX=/tmp/tmux-0/default",
                       "VTE_VERSION=/home/someone", "INSIDE_EMACS=29.1")},
    forged(measured_by="1.1"): "measured_by '1.1' is no version of tavrin-measure",
    forged(measured_by="-", markers="TMUX"): "markers TMUX with measured_by -",
    forged(term_program="FakeTerm"): "term_program FakeTerm with markers -",
    forged(name_from="environment", terminal="tmux", term_program="tmux", markers="TERM_PROGRAM,TMUX"):
        "name_from environment where the markers",
    forged(name_from="environment", terminal="FakeTerm", term_program="FakeTerm",
           markers="TERM_PROGRAM,VIM_TERMINAL=901"): "name_from environment where the markers",
    forged(name_from="-", terminal="-", version="-", term_program="FakeTerm", markers="TERM_PROGRAM"):
        "name_from - where the markers",
    forged(name_from="markers", terminal="screen", version="-", term_program="tmux", term="xterm",
           markers="TERM_PROGRAM,TMUX,STY"): "name_from markers where the markers",
    forged(name_from="markers", terminal="tmux", version="-", term_program="tmux", term="screen",
           markers="TERM_PROGRAM,TMUX,STY"): "name_from markers naming tmux -",
    forged(name_from="environment", xtversion="FakeTerm(7)", terminal="FakeTerm", term_program="FakeTerm",
           markers="TERM_PROGRAM"): "name_from environment with an answer to XTVERSION",
}
# A sent-in.tsv from before the markers and the sources' days came, with
# a row of its own: its ids are no longer those of its lines.
OLD_HEAD = ["id", "date", "source", "checked"] + [row["name"] for row in vocabulary("fields")][:26]
OLD_ROW = ["0BAD0BAD", "2026-12-31", "before", "no"] + forged().split("\t")[:26]


def case_sent_in_lines(command):
    """Each line tavrin-measure prints is taken, and each forged one refused,
    saying why, with nothing written."""
    cf = [point for point in range(0x110000) if unicodedata.category(chr(point)) == "Cf"]
    barred = [(int(row["first"], 16), int(row["last"], 16)) for row in vocabulary("text")]
    missed = [f"U+{point:04X}" for point in cf if not any(first <= point <= last for first, last in barred)]
    check(not missed, f"tavrin-measure/text.tsv bars no {', '.join(missed)}")
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work, "top"))
        sent_in = top / "gallery/data/sent-in.tsv"
        env = dict(os.environ, TAVRIN_MEASURE=str(Path(work, "nowhere/tavrin-measure")))
        sent_in.write_text("\t".join(OLD_HEAD) + "\n" + "\t".join(OLD_ROW) + "\n")
        before = sent_in.read_bytes()
        added = subprocess.run([sys.executable, top / "gallery/sent-in", "add", "--source", "a case", "-"],
                               input=printed_lines()[0].encode(), capture_output=True, env=env)
        check(added.returncode == 1 and "columns are not" in added.stderr.decode() and
              sent_in.read_bytes() == before, f"an add to the sent-in.tsv from before: {added}")
        sent_in.unlink()
        for line, outcome in [(line, None) for line in printed_lines()] + list(FORGED.items()):
            before = sent_in.read_bytes() if sent_in.exists() else None
            added = subprocess.run([sys.executable, top / "gallery/sent-in", "add", "--source", "a case",
                                    "--date", "2026-12-31", "-"], input=line.encode(), capture_output=True,
                                   env=env)
            said = added.stderr.decode()
            if outcome is None:
                check(added.returncode == 0, f"{line!r}, which tavrin-measure prints, refused: {said!r}")
                continue
            check(added.returncode == 1 and outcome in said and "Traceback" not in said,
                  f"{line!r}: exit status {added.returncode}, {said!r}, not refused as {outcome}")
            check((sent_in.read_bytes() if sent_in.exists() else None) == before,
                  f"{line!r}: refused, yet sent-in.tsv changed")


NATIVE_CASES = {
    "gallery-sent-in": case_sent_in,
    "gallery-sent-in-lines": case_sent_in_lines,
    "gallery-sent-in-clusters": case_sent_in_clusters,
}


def check_help(top):
    said = subprocess.run([sys.executable, top / "gallery/sent-in", "--help"], capture_output=True,
                          text=True).stdout
    check(re.search(r"^ +add +\w", said, re.MULTILINE), f"--help does not say what add does: {said}")
    said = subprocess.run([sys.executable, top / "gallery/sent-in", "add", "--help"], capture_output=True,
                          text=True).stdout
    for option in ("--source", "--date", "FILE|-"):
        check(re.search(rf"^  {re.escape(option)}( [A-Z]+)? +\w", said, re.MULTILINE),
              f"add --help does not describe {option}: {said}")


def adding(top, env, version, paste):
    """An add begun, of a paste in a file, not yet waited for."""
    pasted = top / f"version {version}"
    pasted.write_text(paste)
    return subprocess.Popen([sys.executable, top / "gallery/sent-in", "add", "--source", "at once",
                             "--date", "2026-12-31", pasted], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def check_added(begun, version, sent_in):
    said, why = begun.communicate(timeout=TIMEOUT)
    check(begun.returncode == 0 and said.startswith("gallery/sent-in: added ") and "Traceback" not in why,
          f"an add at once with another: exit status {begun.returncode}, {said!r}, {why!r}")
    check(any(row["version"] == version for row in table(sent_in)),
          f"{sent_in.name} lost the row of version {version}, which said {said!r}")


def waits_for_another(top, env, version, paste):
    """An add while another holds the lock waits for it, then adds."""
    sent_in = top / "gallery/data/sent-in.tsv"
    with open(top / "gallery/data/.sent-in.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        before = sent_in.read_bytes()
        begun = adding(top, env, version, paste)
        said = begun.stderr.readline()
        check(said == "gallery/sent-in: waiting for another add to end\n",
              f"an add while another held the lock said {said!r}")
        # The kernel lists an add that waits for a lock behind "->".
        for _ in range(TIMEOUT * 10):
            if any(held.split()[1:6:4] == ["->", str(begun.pid)] for held in open("/proc/locks")):
                break
            subprocess.run(["sleep", "0.1"])
        else:
            check(False, f"the add did not wait for the lock within {TIMEOUT} s")
        check(begun.poll() is None and sent_in.read_bytes() == before,
              "an add while another held the lock did not wait for it")
    check_added(begun, version, sent_in)


def at_once(top, env, pastes, into="sent-in.tsv"):
    """Two adds at once: each lands, or waits for the other."""
    begun = {version: adding(top, env, version, paste) for version, paste in pastes.items()}
    for version, each in begun.items():
        check_added(each, version, top / "gallery/data" / into)
