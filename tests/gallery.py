"""The case of the gallery: what gallery/make left in docs/gallery and in
the README, terminals.json against its schema and results.tsv,
gallery/render's checks on it, a release added by a line of
gallery/data/releases.tsv, gallery/run's rows side by side, a row whose
screen never holds still, and gallery/tools/inside in a terminal that
answers nothing.
"""

import csv
import fcntl
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

from common import EXPECTED, TIMEOUT, TOP, Skipped, check


def table(path):
    with open(path, newline="") as lines:
        return list(csv.DictReader((line for line in lines if not line.startswith("#")),
                                   delimiter="\t", quoting=csv.QUOTE_NONE))


def write_table(path, rows):
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, rows[0].keys(), delimiter="\t", quoting=csv.QUOTE_NONE,
                                lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def copy_of_checkout(into):
    """What the gallery reads and writes, copied: gallery/, docs/gallery/ and
    the README."""
    shutil.copytree(TOP / "gallery", into / "gallery", ignore=shutil.ignore_patterns("node_modules"))
    shutil.copytree(TOP / "docs/gallery", into / "docs/gallery")
    shutil.copy(TOP / "README.md", into / "README.md")
    return into


def render(top, *arguments):
    return subprocess.run([sys.executable, top / "gallery/render", *arguments],
                          capture_output=True, text=True)


def check_committed():
    # The page and the README's summary are what gallery/render makes of
    # results.tsv, which it checks line by line; no picture is too large
    # or named by no line.
    rendered = render(TOP, "--check")
    check(rendered.returncode == 0, "the gallery page or the README's summary is not what "
                                    f"gallery/render makes of results.tsv: {rendered.stderr}")
    gallery = TOP / "docs/gallery"
    named = {row["picture"] for row in table(gallery / "results.tsv")} - {"-"}
    for picture in named:
        size = (gallery / picture).stat().st_size
        check(size < 60_000, f"{picture} is {size} bytes")
    left = {str(p.relative_to(gallery)) for p in gallery.glob("*/*") if p.suffix in (".png", ".txt")}
    check(left <= named, f"pictures that results.tsv does not name: {sorted(left - named)}")


def number(figure):
    return None if figure == "-" else float(figure)


def check_data():
    # terminals.json meets its schema, and holds what results.tsv does for
    # each measured row: its version, XTVERSION, and each run's figures.
    try:
        import jsonschema
    except ImportError:
        raise Skipped("python3-jsonschema is not installed, and terminals.json is checked with it")
    gallery = TOP / "docs/gallery"
    entries = json.loads((gallery / "terminals.json").read_text())
    schema = json.loads((TOP / "gallery/data/terminals.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    fault = jsonschema.exceptions.best_match(jsonschema.Draft202012Validator(schema).iter_errors(entries))
    check(fault is None, f"terminals.json does not meet its schema: {fault}")
    found = {(entry["release"], entry["row"]): entry for entry in entries if entry["release"]}
    measured = [row for row in table(gallery / "results.tsv") if row["method"] != "not packaged"]
    check(len(found) == len(measured), f"terminals.json has {len(found)} measured entries, "
                                       f"results.tsv {len(measured)} measured rows")
    for row in measured:
        entry = found.get((row["release"], row["name"]))
        check(entry is not None, f"terminals.json has no entry for {row['release']} {row['name']}")
        said = [entry["version"], entry["xtversion"] or "-", entry["answered"]]
        check(said == [row["version"], row["xtversion"], row["method"] != "unanswered"],
              f"{row['name']}: terminals.json says {said}")
        for run, ending in (("found", ""), ("reset", "_reset"), ("set", "_set")):
            figures = entry["runs"][run]
            for column in ("cells", "backspaced", "mode_2027"):
                check(figures[column] == number(row[column + ending]),
                      f"{row['release']} {row['name']}: terminals.json's {run} {column} is "
                      f"{figures[column]}, results.tsv's {row[column + ending]}")


# A results.tsv made wrong in one place, and what render says of it.
def first_measured(rows):
    return next(row for row in rows if row["method"] != "not packaged")


def not_packaged(rows):
    row = first_measured(rows)
    row.update(method="not packaged", version="-", size="-")
    return rows


BROKEN = {
    "cells four": (lambda rows: first_measured(rows).update(cells="four") or rows, "cells 'four' is no figure"),
    "cells against the pause column": (lambda rows: first_measured(rows).update(cells="3") or rows,
                                       "cells is 3, not"),
    "a size in words": (lambda rows: first_measured(rows).update(size="wide") or rows, "size 'wide' is no figure"),
    "an unknown release": (lambda rows: first_measured(rows).update(release="nowhere") or rows, "no such release"),
    "not packaged, with figures": (not_packaged, "not packaged, yet it holds"),
    "unanswered, with figures": (lambda rows: first_measured(rows).update(method="unanswered") or rows,
                                 "unanswered, yet it holds"),
    "no picture": (lambda rows: first_measured(rows).update(picture=rows[0]["release"] + "/gone.png") or rows,
                   "no picture"),
    "no column": (lambda rows: [{k: v for k, v in row.items() if k != "questions_left"} for row in rows],
                  "has no column questions_left"),
}


def check_broken(top):
    results = top / "docs/gallery/results.tsv"
    kept = results.read_bytes()
    for case, (breaking, said) in BROKEN.items():
        write_table(results, breaking(table(results)))
        rendered = render(top, "--check")
        check(rendered.returncode != 0 and said in rendered.stderr,
              f"render --check, with {case}: {rendered.returncode} {rendered.stderr!r}, not {said!r}")
        results.write_bytes(kept)


# A rendered file made stale, or left from a row gone, and what render
# --check says of it; render then writes it again, or removes it.
STALE = {
    "terminals.json": lambda gallery: (gallery / "terminals.json").write_text("[]\n"),
    "a terminal's page": lambda gallery: (gallery / "terminals/xterm.md").unlink(),
    "a page of no row": lambda gallery: (gallery / "terminals/gone.md").write_text("# gone\n"),
}


def check_stale(top):
    gallery = top / "docs/gallery"
    for case, staling in STALE.items():
        staling(gallery)
        rendered = render(top, "--check")
        check(rendered.returncode == 1 and rendered.stderr.count("\n") == 1,
              f"render --check, with {case}: {rendered.returncode} {rendered.stderr!r}")
        check(render(top).returncode == 0 and render(top, "--check").returncode == 0,
              f"render, with {case}, did not put it right")
    check(not (gallery / "terminals/gone.md").exists(), "render left the page of no row")


def check_release_added(top):
    # A made-up release, the newest, whose rows are the newest's: one line
    # of releases.tsv, and the page shows it by its title.
    releases = table(top / "gallery/data/releases.tsv")
    newest = releases[-1]["release"]
    with open(top / "gallery/data/releases.tsv", "a") as out:
        out.write("made-up\tDebian made up\tsid\t\n")
    gallery = top / "docs/gallery"
    shutil.copytree(gallery / newest, gallery / "made-up")
    rows = table(gallery / "results.tsv")
    copies = [dict(row, release="made-up", picture=row["picture"].replace(newest + "/", "made-up/", 1))
              for row in rows if row["release"] == newest]
    write_table(gallery / "results.tsv", rows + copies)
    rendered = render(top)
    check(rendered.returncode == 0, f"render, with a release added: {rendered.stderr}")
    page = (gallery / "README.md").read_text()
    check("### Debian made up (made-up)" in page, "the page has no table of the release made up")
    check("`made-up`" in page, "the page does not name the release made up")
    own = (gallery / "terminals" / f"{copies[0]['name']}.md").read_text()
    check("| Debian made up (made-up) |" in own and "## Debian made up (made-up)" in own,
          f"{copies[0]['name']}'s page has no column and no pictures of the release made up")
    check(render(top, "--check").returncode == 0, "render --check fails on what render wrote")


def case_gallery(command):
    check_committed()
    check_data()
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        check_broken(top)
        check_stale(top)
        check_release_added(top)


def case_gallery_side_by_side(command):
    # Two rows run at once give what each gives alone: their lines of
    # results.tsv, but for the release, and their pictures.
    tavrin = Path(command[-1]).resolve()
    rows = ("tmux", "screen")
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        with open(top / "gallery/data/releases.tsv", "a") as out:
            out.write("alone\tone at a time\tsid\t\ntogether\tside by side\tsid\t\n")
        env = dict(os.environ, TAVRIN=str(tavrin), TAVRIN_MEASURE=str(tavrin.with_name("tavrin-measure")))
        for release, jobs in (("alone", "1"), ("together", "2")):
            ran = subprocess.run([top / "gallery/run", "-j", jobs, *rows], capture_output=True, text=True,
                                 env=dict(env, GALLERY_RELEASE=release))
            check(ran.returncode == 0, f"gallery/run -j {jobs}: {ran.stdout}{ran.stderr}")
        lines = {(row["release"], row["name"]): row for row in table(top / "docs/gallery/results.tsv")}
        for name in rows:
            alone, together = lines[("alone", name)], lines[("together", name)]
            for column in alone:
                if column not in ("release", "picture"):
                    check(alone[column] == together[column],
                          f"{name}'s {column}: {alone[column]} alone, {together[column]} side by side")
            shown = [(top / "docs/gallery" / row["picture"]).read_bytes() for row in (alone, together)]
            check(shown[0] == shown[1], f"{name}'s picture differs side by side")


def case_gallery_unsettled(command):
    # A row whose screen never holds still, here a text row that writes the
    # time once the probe is done, could not run, with settle's reason, and
    # has no picture.
    tavrin = Path(command[-1]).resolve()
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        with open(top / "gallery/data/releases.tsv", "a") as out:
            out.write("restless\tnever still\tsid\t\n")
        clock = ('{ until [ -e "$GALLERY_WORK/clock.done" ]; do sleep 0.1; done; '
                 'while sleep 0.1; do date +%N; done; } & exec "$CMD"')
        with open(top / "gallery/data/terminals.tsv", "a") as out:
            out.write(f"clock\tclock\ttext\ttmux\ttmux\t{clock}\t\t\n")
        ran = subprocess.run([top / "gallery/run", "clock"], capture_output=True, text=True,
                             env=dict(os.environ, GALLERY_RELEASE="restless", TAVRIN=str(tavrin),
                                      TAVRIN_MEASURE=str(tavrin.with_name("tavrin-measure"))))
        said = "clock: could not run: the screen was still changing after "
        check(ran.returncode == 1 and said in ran.stdout,
              f"gallery/run, with a screen never still: {ran.returncode} {ran.stdout}{ran.stderr}")
        check(not (top / "docs/gallery/restless/clock.txt").exists(), "the screen never still has a picture")


# What gallery/tools/inside leaves in a terminal at the far end of a pty, by what
# that terminal answers: here, each device attributes request alone.
INSIDE = {
    "answers nothing": b"",
    "answers its attributes alone": b"\033[?62;22c",
}


def inside_in(work, tools, answer):
    """Plays a terminal of the gallery's size that sends `answer` for each
    device attributes request, until gallery/tools/inside is done; returns what
    it was sent and its tty's settings before and after."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 9, 64, 0, 0))
    # No output processing, so that tavrin's bytes come as it wrote them.
    subprocess.run(["stty", "-opost"], stdin=slave, check=True)
    before = termios.tcgetattr(master)

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    env = {"PATH": os.environ["PATH"], "GALLERY_ROWS": "9", "GALLERY_COLUMNS": "64", "TERM": "silent"}
    proc = subprocess.Popen([tools / "inside", work / "row"], stdin=slave, stdout=slave, stderr=slave,
                            env=env, preexec_fn=take_terminal)
    os.close(slave)
    received, answered, deadline = b"", 0, time.monotonic() + TIMEOUT
    try:
        while not (work / "row.done").exists():
            check(time.monotonic() < deadline, f"gallery/tools/inside was not done after {TIMEOUT} s")
            if select.select([master], [], [], 0.1)[0]:
                received += os.read(master, 4096)
            for _ in range(received.count(b"\033[c") - answered):
                os.write(master, answer)
                answered += 1
        while select.select([master], [], [], 0.2)[0]:
            received += os.read(master, 4096)
        return received, before, termios.tcgetattr(master)
    finally:
        proc.kill()
        proc.wait()
        os.close(master)


def case_gallery_unanswered(command):
    # A terminal that sends not a byte is measured as one that answers no
    # request, with its TERM, and tavrin drawn for its picture; one that
    # answers anything, and so is no such terminal, fails with
    # tavrin-measure's reason.  Either way the tty is left as found.
    tavrin = Path(command[-1]).resolve()
    with tempfile.TemporaryDirectory() as top:
        found = {}

        def play(case):
            work = Path(top) / case.replace(" ", "-")
            work.mkdir()
            for tool in (TOP / "gallery/tools/inside", tavrin, tavrin.with_name("tavrin-measure")):
                shutil.copy(tool, work)
            try:
                found[case] = (work, *inside_in(work, work, INSIDE[case]))
            except Exception as fault:
                found[case] = fault

        players = [threading.Thread(target=play, args=(case,)) for case in INSIDE]
        for player in players:
            player.start()
        for player in players:
            player.join()
        for case, got in found.items():
            if isinstance(got, Exception):
                raise got
            work, received, before, after = got
            check(before == after, f"{case}: the tty's settings were left changed")
            left = {path.suffix: path.read_text() for path in work.glob("row.*")}
            if INSIDE[case]:
                check(left.get(".failed", "").startswith("tavrin-measure: "),
                      f"{case}: it did not fail with tavrin-measure's reason: {left}")
                continue
            check(".failed" not in left, f"{case}: it failed: {left.get('.failed')}")
            check((left.get(".fields"), left.get(".line")) ==
                  ("term\tterm_program\tmethod\n", "silent\t-\tunanswered\n"),
                  f"{case}: its line is {left.get('.fields')!r} {left.get('.line')!r}")
            drawn = b"\033[c\033[6n\033[H\033[2J" + EXPECTED + b"\033[?25l"
            check(received.endswith(drawn), f"{case}: the terminal was sent {received[-400:]!r}")


NATIVE_CASES = {
    "gallery": case_gallery,
    "gallery-side-by-side": case_gallery_side_by_side,
    "gallery-unsettled": case_gallery_unsettled,
    "gallery-unanswered": case_gallery_unanswered,
}
