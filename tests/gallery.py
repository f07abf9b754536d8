"""The case of the gallery: what gallery/make left in docs/gallery and in
the README, terminals.json against its schema and results.tsv, the npm
packages the rows name against gallery/package.json and its lock, what each
of its entries says its terminal is, and lines sent in linked to rows,
gallery/render's checks on it, a release added by a line of
gallery/data/releases.tsv, gallery/run's rows side by side, a row whose
screen never holds still, and gallery/tools/inside in a terminal that
answers nothing; gallery/lib/tables.py's verbs on tables made for them;
what gallery/install and gallery/run make of a release's packages, told by
stubs of apt and dpkg, and of a kind whose terminal does not work as
packaged; hostile values, sent in or in a row's name, that the pages,
rendered by cmark-gfm, show as their text and nothing more; and the Wine
row's helper that draws its clusters, in Wine's console.
"""

import csv
import fcntl
import html.parser
import json
import os
import re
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
from xml.etree import ElementTree

from common import EXPECTED, TIMEOUT, TOP, Skipped, check, need
from measure import Terminal, windows_path, wine_kept_up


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
    """What the gallery reads and writes, copied: gallery/, docs/gallery/,
    the README, CMakeLists.txt (its address) and tavrin-measure's tables;
    no build."""
    shutil.copytree(TOP / "gallery", into / "gallery", ignore=shutil.ignore_patterns("node_modules"))
    shutil.copytree(TOP / "docs/gallery", into / "docs/gallery")
    shutil.copy(TOP / "README.md", into / "README.md")
    shutil.copy(TOP / "CMakeLists.txt", into / "CMakeLists.txt")
    (into / "tavrin-measure").mkdir()
    for vocabulary in (TOP / "tavrin-measure").glob("*.tsv"):
        shutil.copy(vocabulary, into / "tavrin-measure")
    return into


def render(top, *arguments):
    return subprocess.run([sys.executable, top / "gallery/render", *arguments],
                          capture_output=True, text=True)


def check_committed():
    # The page and the README's summary are what gallery/render makes of
    # results.tsv, which it checks line by line; no picture, of the pattern
    # or of the clusters, is too large or named by no line; each a line
    # names is on its row's page, or one of the same bytes is, and the
    # pages show no other.
    rendered = render(TOP, "--check")
    check(rendered.returncode == 0, "the gallery page or the README's summary is not what "
                                    f"gallery/render makes of results.tsv: {rendered.stderr}")
    gallery, columns = TOP / "docs/gallery", ("picture", "clusters_picture")
    rows = table(gallery / "results.tsv")
    named = {row[column] for row in rows for column in columns} - {"-"}
    for picture in named:
        size = (gallery / picture).stat().st_size
        check(size < 60_000, f"{picture} is {size} bytes")
    left = {str(p.relative_to(gallery)) for p in gallery.glob("*/*") if p.suffix in (".png", ".txt")}
    check(left <= named, f"pictures that results.tsv does not name: {sorted(left - named)}")
    shown = {page.stem: set(re.findall(r"\]\(\.\./([^)]+\.(?:png|txt))\)", page.read_text()))
             for page in (gallery / "terminals").glob("*.md")}
    for name, pictures in shown.items():
        check(pictures <= named, f"{name}'s page shows pictures that results.tsv does not name: "
                                 f"{sorted(pictures - named)}")
    for row, column in ((row, column) for row in rows for column in columns if row[column] != "-"):
        drawn = (gallery / row[column]).read_bytes()
        check(any((gallery / picture).read_bytes() == drawn for picture in shown[row["name"]]),
              f"{row['name']}'s page shows neither {row[column]} nor a picture of the same bytes")


def states():
    return {row["state"]: row["meaning"] for row in table(TOP / "gallery/data/states.tsv")}


def nulls(value, where="terminals.json"):
    """Where VALUE holds a null, by its path."""
    if value is None:
        yield where
    items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
    for key, held in items:
        yield from nulls(held, f"{where}[{key!r}]")


# What the "-"s of results.tsv stand for in terminals.json, one of each
# meaning: a question with no answer, one not asked of a console, a line
# feed that returned to the margin, what a recording cannot be asked, a
# terminal that answers nothing, a run not made, a variable not set; and
# every figure and text of a terminal that does not work as packaged, its
# picture too, none of them taken for a question unanswered or a variable
# unset.
STATED = {
    ("trixie", "tmux", "found", "mode_2027"): "no answer",
    ("trixie", "wine", "found", "mode_2027"): "not asked",
    ("trixie", "wine", None, "questions_left"): "not asked",
    ("trixie", "wine", "found", "backspaced"): "returned to the margin",
    ("testing", "eat", "set", "backspaced"): "returned to the margin",
    ("trixie", "asciinema-player", None, "xtversion"): "not measured",
    ("trixie", "asciinema-player", "reset", "mode_2027"): "not measured",
    ("trixie", "bterm", "found", "cells"): "answers nothing",
    ("trixie", "bterm", None, "xtversion"): "answers nothing",
    ("trixie", "wine", "set", "cells"): "run not made",
    ("trixie", "xtermjs", None, "term"): "not set",
    ("trixie", "bterm", None, "term_program"): "not set",
    ("trixie", "jupyter-notebook", "set", "mode_2027"): "does not work as packaged",
    ("trixie", "jupyter-notebook", None, "term_program"): "does not work as packaged",
    ("trixie", "jupyter-notebook", None, "picture"): "does not work as packaged",
}


def unkept(top):
    """Whether gallery/data/environment.tsv drops a name, by itself or by
    a prefix ending in "*"."""
    dropped = [row["name"] for row in table(top / "gallery/data/environment.tsv")]
    return lambda name: any(name == drop or drop.endswith("*") and name.startswith(drop[:-1])
                            for drop in dropped)


def check_environment():
    # The programs run in the gallery's own tmux pane carry nothing of it:
    # only tmux's rows name tmux as their TERM_PROGRAM.  The variables kept
    # are names the gallery does not drop, sorted, each once, of rows
    # measured.
    gallery = TOP / "docs/gallery"
    rows = {row["name"]: row for row in table(TOP / "gallery/data/terminals.tsv")}
    # A row whose terminal is a tmux of its own, from any suite, sets it.
    tmux = {name for name, row in rows.items() if row["version"].split()[0].rpartition(":")[2] == "tmux"}
    results = table(gallery / "results.tsv")
    traced = [(row["release"], row["name"]) for row in results
              if row["term_program"] == "tmux" and rows[row["name"]]["kind"] == "text" and row["name"] not in tmux]
    check(not traced, f"text rows that carry the gallery's tmux as their TERM_PROGRAM: {traced}")
    measured = {(row["release"], row["name"]) for row in results if row["method"] != "not packaged"}
    dropped = unkept(TOP)
    for row in table(gallery / "environment.tsv"):
        where = (row["release"], row["name"])
        check(where in measured, f"environment.tsv has {where}, which results.tsv has not measured")
        if row["variables"] in ("none", "not recorded"):
            continue
        names = row["variables"].split(",")
        check(names == sorted(set(names)) and not any(map(dropped, names)),
              f"environment.tsv's {where}: {row['variables']}")




def check_data():
    # terminals.json meets its schema, says what it is, and holds what
    # results.tsv does for each measured row: its version, XTVERSION, and
    # each run's figures, a named state for each "-" and no null anywhere.
    try:
        import jsonschema
    except ImportError:
        raise Skipped("python3-jsonschema is not installed, and terminals.json is checked with it")
    gallery = TOP / "docs/gallery"
    data = json.loads((gallery / "terminals.json").read_text())
    schema = json.loads((gallery / "terminals.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    fault = jsonschema.exceptions.best_match(jsonschema.Draft202012Validator(schema).iter_errors(data))
    check(fault is None, f"terminals.json does not meet its schema: {fault}")
    found = list(nulls(data))
    check(not found, f"terminals.json holds null at {found[:5]}")
    # What the schema says is what tavrin-measure's tables and the
    # gallery's say: DECRQM's answers, any of up to four digits, those of
    # the standard in words, or a state; the releases; the states, each
    # with its meaning; the format, and the schema's version of it.
    mode = schema["$defs"]["run"]["properties"]["mode_2027"]["anyOf"]
    answers = table(TOP / "tavrin-measure/answers.tsv")
    taken = (mode[0]["type"], mode[0]["minimum"], mode[0]["maximum"], mode[1])
    check(taken == ("integer", 0, 9999, {"$ref": "#/$defs/state"}), f"the schema's answers to DECRQM are {taken}")
    said = ", ".join(f"{answer['answer']} {answer['word']}" for answer in answers)
    described = schema["$defs"]["run"]["properties"]["mode_2027"]["description"]
    check(f": {said}, and" in described, f"the schema says the answers as {described!r}")
    releases = ", ".join(row["release"] for row in table(TOP / "gallery/data/releases.tsv"))
    release = schema["$defs"]["release"]["properties"]["release"]["description"]
    check(f"({releases})" in release, f"the schema names the releases as {release!r}")
    named = states()
    state = schema["$defs"]["state"]
    check(state["enum"] == list(named) and all(f"{word}, {meaning}" in state["description"]
                                               for word, meaning in named.items()),
          f"the schema's states are {state}, not states.tsv's")
    check(data["format"] == schema["properties"]["format"]["const"] == 2
          and schema["version"].split(".")[0] == "2" and schema["$id"] == "tavrin:terminals.schema.json",
          f"terminals.json is of format {data['format']}, its schema {schema['$id']} {schema['version']}")
    # Where a name came from: the gallery's, or one of tavrin-measure's.
    named_from = schema["$defs"]["entry"]["properties"]["name_from"]["enum"]
    words = next(field["words"] for field in table(TOP / "tavrin-measure/fields.tsv")
                 if field["name"] == "name_from")
    check(named_from == ["gallery"] + words.split("|") + ["not said"],
          f"the schema's name_from values are {named_from}")
    # What it is: made on the newest day a release was measured, by the
    # version of tavrin-measure that CMakeLists.txt gives, under CC0, its
    # text beside it; each release with its Debian version and day.
    roots = table(gallery / "roots.tsv")
    titles = {row["release"]: row["title"] for row in table(TOP / "gallery/data/releases.tsv")}
    due = [{"release": root["release"], "title": titles[root["release"]], "debian_version": root["debian_version"],
            "measured": root["measured"]} for root in roots]
    check(data["releases"] == due, f"terminals.json's releases are {data['releases']}, roots.tsv's {due}")
    check(data["made"] == max(root["measured"] for root in roots), f"terminals.json was made {data['made']}")
    version = re.search(r"project\(tavrin VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text())[1]
    check(data["measured_by"] == version, f"terminals.json was measured by {data['measured_by']}, not {version}")
    licence = (gallery / data["licence_file"]).read_text()
    check(data["licence"] == "CC0-1.0" and licence.startswith("Creative Commons Legal Code\n\nCC0 1.0 Universal"),
          f"terminals.json's licence is {data['licence']}, its text {licence[:40]!r}")
    entries = data["entries"]
    check(all(entry["name_from"] == "gallery" and entry["licence"] == "CC0-1.0"
              for entry in entries if entry["release"] != "none"),
          "a gallery entry of terminals.json is not named by the gallery, or not under its licence")
    found = {(entry["release"], entry["row"]): entry for entry in entries if entry["release"] != "none"}
    measured = [row for row in table(gallery / "results.tsv") if row["method"] != "not packaged"]
    check(len(found) == len(measured), f"terminals.json has {len(found)} measured entries, "
                                       f"results.tsv {len(measured)} measured rows")
    for row in measured:
        entry = found.get((row["release"], row["name"]))
        check(entry is not None, f"terminals.json has no entry for {row['release']} {row['name']}")
        where = f"{row['release']} {row['name']}"
        said = [entry["version"], entry["xtversion"], entry["answered"]]
        check(said[:2] == [row["version"], row["xtversion"]] or row["xtversion"] == "-" and said[1] in named,
              f"{where}: terminals.json says {said}")
        # Answered or not, as every figure says.
        figures = [entry["questions_left"]] + [run[column] for run in entry["runs"].values() for column in run]
        silent = {"unanswered": "answers nothing", "broken as packaged": "does not work as packaged"}
        check(entry["answered"] == (row["method"] not in silent)
              == all(figure not in silent.values() for figure in figures),
              f"{where}: answered is {entry['answered']}, its figures {figures}")
        for run, ending in (("found", ""), ("reset", "_reset"), ("set", "_set")):
            figures = entry["runs"][run]
            for column in ("cells", "backspaced", "mode_2027"):
                given = row[column + ending]
                check(figures[column] in named if given == "-" else figures[column] == float(given),
                      f"{where}: terminals.json's {run} {column} is {figures[column]}, results.tsv's {given}")
    # Each entry's clusters: clusters.tsv's figures, by cluster and run, a
    # state where it has none; and their picture, results.tsv's, else the
    # state of its clusters where they were not measured, else a state.
    # One that lacks a cluster, holds a figure as text or a picture that
    # is no path of one and no state does not meet the schema.
    clusters = {}
    for row in table(gallery / "clusters.tsv"):
        clusters.setdefault((row["release"], row["name"]), {})[row["id"]] = row
    pictures = {(row["release"], row["name"]): row["clusters_picture"] for row in measured}
    ids = [row["id"] for row in table(TOP / "tavrin-measure/clusters.tsv")]
    for entry in entries:
        where = f"{entry['release']} {entry['row']}"
        check(list(entry["clusters"]) == ids, f"{where}: terminals.json's clusters are {list(entry['clusters'])}")
        figures = clusters.get((entry["release"], entry["row"]))
        held = {figure for runs in entry["clusters"].values() for run in runs.values() for figure in run.values()}
        picture, given = entry["clusters_picture"], pictures.get((entry["release"], entry["row"]), "-")
        check(held == {picture} if not figures else picture == given if given != "-" else picture in named,
              f"{where}: terminals.json's picture of its clusters is {picture!r}, results.tsv's {given!r}, "
              f"its clusters {sorted(map(str, held))[:3]}")
        for cluster, runs in entry["clusters"].items():
            for run, ending in (("found", ""), ("reset", "_reset"), ("set", "_set")):
                held = [runs[run]["cells"], runs[run]["backspaced"]]
                given = [figures[cluster]["cells" + ending], figures[cluster]["backspaced" + ending]] if figures else []
                check(all(figure in named for figure in held) if not given or given == ["-", "-"]
                      else held == list(map(int, given)),
                      f"{where}: terminals.json's {cluster} {run} is {held}, clusters.tsv's {given}")
    validator = jsonschema.Draft202012Validator(schema)
    entry = next(entry for entry in entries if entry["release"] != "none")
    for case, wrong in (("a cluster left out", {"clusters": {key: value for key, value in entry["clusters"].items()
                                                             if key != "farmer"}}),
                        ("cells as text", {"clusters": entry["clusters"] | {"farmer": entry["clusters"]["farmer"] | {
                            "found": {"cells": "2", "backspaced": 1}}}}),
                        ("a picture of its clusters that is no state", {"clusters_picture": "taken"}),
                        ("the pattern's picture for its clusters'", {"clusters_picture": entry["picture"]})):
        check(not validator.is_valid(data | {"entries": [entry | wrong]}),
              f"the schema takes an entry with {case}")
    for (release, name, run, column), due in STATED.items():
        entry = found[release, name]
        held = entry["runs"][run][column] if run else entry[column]
        check(held == due, f"{release} {name}: terminals.json's {run or ''} {column} is {held!r}, not {due!r}")


# Answers to XTVERSION of each form the gallery met, and the name and
# version terminals.json parses from each.
XTVERSIONS = {"XTerm(379)": ("XTerm", "379"), "tmux 3.3a": ("tmux", "3.3a"),
              "terminology 1.13.0": ("terminology", "1.13.0"), "terminology(1.14.0)": ("terminology", "1.14.0"),
              "Konsole 26.08.2": ("Konsole", "26.08.2"), "VTE(8401)": ("VTE", "8401")}
# foot's grapheme width method by default in each release's foot, as its
# foot.ini(5) says: wcswidth up to 1.13, double-width from 1.14.
FOOT_DEFAULT = {"bookworm": "wcswidth", "trixie": "double-width", "testing": "double-width"}


def check_identities():
    # Each entry says what its terminal is: its own version apart from the
    # package's, and for a row of two packages the other's; its settings,
    # and whether they are its defaults; its answer to XTVERSION parsed;
    # and its page says the same.
    data = json.loads((TOP / "docs/gallery/terminals.json").read_text())
    entries = [entry for entry in data["entries"] if entry["release"] != "none"]
    parsed, named = {}, states()
    for entry in entries:
        where, version = f"{entry['release']} {entry['row']}", entry["version"]
        runs_with = entry["with"]
        own = version.split(" (")[0]
        if " (" in version:
            check(isinstance(runs_with, dict)
                  and version == f"{own} ({runs_with['package']} {runs_with['version']})"
                  and runs_with["as"] in ("host", "core", "add-on"),
                  f"{where}: {version} runs with {runs_with}")
            parts = [(own, entry["upstream_version"], entry["packaged_by"]),
                     (runs_with["version"], runs_with["upstream_version"], runs_with["packaged_by"])]
        else:
            check(runs_with == "none", f"{where}: {version} runs with {runs_with}")
            parts = [(own, entry["upstream_version"], entry["packaged_by"])]
        for packaged, upstream, by in parts:
            if by == "Debian":
                check(upstream != packaged and ":" not in upstream
                      and re.sub("^[0-9]+:", "", packaged).startswith(upstream),
                      f"{where}: Debian's {packaged} gives {upstream} as its terminal's own version")
        answer = entry["xtversion"]
        if answer not in named:
            name, said = entry["xtversion_name"], entry["xtversion_version"]
            # An answer of a name alone ("vaxis") gives no version.
            check(answer in (f"{name}({said})", f"{name} {said}") or (name, said) == (answer, "not given"),
                  f"{where}: {answer} parsed as {name}, {said}")
            parsed[answer] = (name, said)
    for answer, due in XTVERSIONS.items():
        check(parsed.get(answer) == due, f"XTVERSION {answer} parsed as {parsed.get(answer)}, not {due}")
    found = {(entry["release"], entry["row"]): entry for entry in entries}
    for release, method in FOOT_DEFAULT.items():
        foot = {found[release, row]["configuration"]["tweak.grapheme-width-method"]: found[release, row]["default"]
                for row in ("foot-wcswidth", "foot-double-width")}
        check(foot == {"wcswidth": method == "wcswidth", "double-width": method == "double-width"},
              f"{release}: foot's grapheme width methods, and which is its default: {foot}")
        for row, addon in (("xtermjs-unicode11", "unicode11"), ("xtermjs-unicode-graphemes", "unicode-graphemes")):
            entry = found[release, row]
            check(entry["configuration"].get("addon") == f"@xterm/addon-{addon}" and entry["default"] is False,
                  f"{release} {row}: its configuration is {entry['configuration']}, default {entry['default']}")
        check(found[release, "xtermjs"]["configuration"] == {} and found[release, "xtermjs"]["default"] is True,
              f"{release}: xterm.js without an add-on has {found[release, 'xtermjs']['configuration']}")
        check(found[release, "hterm"]["upstream_version"] == "1.78",
              f"{release}: hterm is {found[release, 'hterm']['upstream_version']}, where its package holds 1.78")
    # Each terminal's page shows, release by release, the entry's own
    # version and its settings.
    for row in {entry["row"] for entry in entries}:
        page = (TOP / f"docs/gallery/terminals/{row}.md").read_text()
        head = next(line for line in page.splitlines() if line.startswith("|  |"))
        releases = [cell.split("(")[-1].rstrip(") ") for cell in head.split(" | ")[1:]]
        for said in ("its own version", "configuration"):
            line = next(line for line in page.splitlines() if line.startswith(f"| {said} |"))
            for release, cell in zip(releases, line.strip("| ").split(" | ")[1:]):
                entry = found.get((release, row))
                if entry is None:
                    continue
                due = (f"`{entry['upstream_version']}`" if said == "its own version" else
                       "as it comes" if not entry["configuration"] else
                       ", ".join(f"`{key}={value}`" for key, value in entry["configuration"].items()))
                check(cell.startswith(due), f"{row}'s page: its {said} in {release} is {cell!r}, not {due!r}")


def sent_line(number, row, given):
    """Line NUMBER sent in, of ROW's figures, with the fields GIVEN."""
    fields = [field["name"] for field in table(TOP / "tavrin-measure/fields.tsv")]
    line = {name: row.get(name, "-") for name in fields} | {
        "questions_left_by": "none", "da1": "answered", "name_from": "argument"}
    line |= given
    return {"id": report_id(line), "measured": "2027-01-01", "added": "2027-01-02", "source": f"test {number}",
            "checked": "yes", **line}


def gallery_tables():
    """gallery/lib/tables.py, by which the intake gives a report its id and
    render checks it."""
    sys.path.insert(0, str(TOP / "gallery/lib"))
    import tables
    return tables


def report_id(fields):
    return gallery_tables().report_id(fields)


# Lines sent in, each by what it says it is, the gallery's rows it is the
# same as, and what its XTVERSION is in terminals.json: by its answer to
# XTVERSION; by its package's name and its own version, with no answer,
# or with none measured, where no questions left were; and at a version
# the gallery has not.
FOOT = [("trixie", "foot-wcswidth"), ("trixie", "foot-double-width")]
SAME = [({"terminal": "XTerm", "version": "379", "xtversion": "XTerm(379)", "name_from": "xtversion"},
         [("bookworm", "xterm")], "XTerm(379)"),
        ({"terminal": "foot", "version": "1.21.0", "xtversion": "-"}, FOOT, "no answer"),
        ({"terminal": "foot", "version": "1.21.0", "xtversion": "-", "questions_left": "-", "questions_left_by": "-"},
         FOOT, "not measured"),
        ({"terminal": "XTerm", "version": "380", "xtversion": "XTerm(380)", "name_from": "xtversion"}, [],
         "XTerm(380)")]


def check_same_as(top):
    # Each line sent in links to the rows of the same terminal at the same
    # version, in terminals.json, which still meets its schema, and on the
    # page.
    import jsonschema
    results = table(top / "docs/gallery/results.tsv")
    xterm = next(row for row in results if (row["release"], row["name"]) == ("bookworm", "xterm"))
    lines = [sent_line(number, xterm, given) for number, (given, _, _) in enumerate(SAME)]
    write_table(top / "gallery/data/sent-in.tsv", lines)
    rendered = render(top)
    check(rendered.returncode == 0, f"render, with lines sent in: {rendered.stderr}")
    data = json.loads((top / "docs/gallery/terminals.json").read_text())
    schema = json.loads((top / "docs/gallery/terminals.schema.json").read_text())
    fault = jsonschema.exceptions.best_match(jsonschema.Draft202012Validator(schema).iter_errors(data))
    check(fault is None, f"terminals.json, with lines sent in, does not meet its schema: {fault}")
    sent = [entry for entry in data["entries"] if entry["release"] == "none"]
    page = (top / "docs/gallery/README.md").read_text().splitlines()
    # The table of lines sent in, a line each, after its header and rule.
    first = next(i for i, line in enumerate(page) if line.startswith("| terminal | version | system |")) + 2
    for number, (entry, (given, due, xtversion)) in enumerate(zip(sent, SAME)):
        same = [(linked["release"], linked["row"]) for linked in entry["same_as"]]
        check(same == due and entry["licence"] == "not stated" and entry["xtversion"] == xtversion,
              f"{given}: the same as {same}, not {due}, its licence {entry['licence']}, "
              f"its XTVERSION {entry['xtversion']}")
        shown = page[first + number]
        links = re.findall(r"\]\(terminals/([^)]+)\.md\) \(([a-z]+)\)", shown)
        check(links == [(row, release) for release, row in due] and (due or shown.endswith("| none |")),
              f"{given}: the page's line links to {links}: {shown}")
    (top / "gallery/data/sent-in.tsv").unlink()
    check(render(top).returncode == 0, "render, once the lines sent in were gone, failed")


# A results.tsv made wrong in one place, and what render says of it.
def first_measured(rows):
    return next(row for row in rows if row["method"] != "not packaged")


def not_packaged(rows):
    row = first_measured(rows)
    row.update(method="not packaged", version="-", size="-")
    return rows


def others_clusters(rows):
    row = first_measured(rows)
    row["clusters_picture"] = next(other["clusters_picture"] for other in rows
                                   if other is not row and other["clusters_picture"] != "-")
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
    "broken as packaged, with figures": (
        lambda rows: first_measured(rows).update(method="broken as packaged") or rows,
        "broken as packaged, yet it holds size"),
    "no picture": (lambda rows: first_measured(rows).update(picture=rows[0]["release"] + "/gone.png") or rows,
                   "no picture"),
    "another row's picture": (lambda rows: first_measured(rows).update(
        picture=[row for row in rows if row["method"] != "not packaged"][1]["picture"]) or rows, ".png or .txt"),
    "no picture of its clusters": (lambda rows: first_measured(rows).update(
        clusters_picture=rows[0]["release"] + "/gone.clusters.png") or rows, "no picture of its clusters"),
    "another row's picture of its clusters": (others_clusters, ".clusters.png or .txt"),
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


# environment.tsv's first line, bookworm's xterm's, made wrong: the row it
# names, its variables, and what render --check says of it.
UNKEPT = {
    "a name the gallery gave": ("xterm", "PATH,WINDOWID", "PATH, which gallery/data/environment.tsv does not keep"),
    "a name by a prefix dropped": ("xterm", "GALLERY_WORK", "GALLERY_WORK, which gallery/data/environment.tsv"),
    "a value": ("xterm", "WINDOWID=1", "'WINDOWID=1', which is no variable's name"),
    "names out of order": ("xterm", "XTERM_VERSION,WINDOWID", "not sorted"),
    "a row not measured": ("gone", "none", "no row measured in results.tsv"),
}


def check_unkept(top):
    path = top / "docs/gallery/environment.tsv"
    kept = path.read_bytes()
    for case, (name, variables, said) in UNKEPT.items():
        rows = table(path)
        write_table(path, [rows[0] | {"name": name, "variables": variables}] + rows[1:])
        rendered = render(top, "--check")
        check(rendered.returncode != 0 and said in rendered.stderr,
              f"render --check, with {case}: {rendered.returncode} {rendered.stderr!r}, not {said!r}")
        path.write_bytes(kept)


# gallery/data/columns.tsv made to disagree with tavrin-measure's fields, or
# with itself: the file, what is changed in it, and what render says.
UNSHAPED = {
    "a field of another shape": ("tavrin-measure/fields.tsv", "\npause_column\tcolumn\t",
                                 "\npause_column\tcells\t",
                                 "gives pause_column the shape [0-9]{1,4}, not the field's"),
    "a column of the gallery's own with no shape": ("gallery/data/columns.tsv", "\nsize\t[0-9]+x[0-9]+\t", "\nsize\t\t",
                                                    "gives size no shape, and the line has no such field"),
    "a - that no state stands for": ("gallery/data/missing.tsv", "\n*\tterm term_program\t\tnot set\n", "\n",
                                     "no line says what - in term_program stands for, read by cursor position report"),
    "a state that states.tsv has not": ("gallery/data/missing.tsv", "\tnot set\n", "\tunset\n",
                                        "'unset' is no state of states.tsv"),
    "clusters measured and no picture of them": ("gallery/data/missing.tsv", "\n*\tclusters_picture\t\tcould not be drawn\n",
                                                 "\n", "no line says what - in clusters_picture stands for"),
    "settings that say nothing of their default": ("gallery/data/terminals.tsv", "font file\tno\n", "font file\t\n",
                                                   "mlterm's configuration"),
}


def check_unshaped(top):
    for case, (name, was, now, said) in UNSHAPED.items():
        path = top / name
        kept = path.read_text()
        path.write_text(kept.replace(was, now, 1))
        rendered = render(top, "--check")
        check(rendered.returncode == 1 and said in rendered.stderr and rendered.stderr.count("\n") == 1,
              f"render --check, with {case}: {rendered.returncode} {rendered.stderr!r}, not {said!r}")
        path.write_text(kept)


# A rendered file made stale, or left from a row gone, and what render
# --check says of it; render then writes it again, or removes it.
STALE = {
    "terminals.json": lambda gallery: (gallery / "terminals.json").write_text("[]\n"),
    "a terminal's page": lambda gallery: (gallery / "terminals/xterm.md").unlink(),
    "a page of no row": lambda gallery: (gallery / "terminals/gone.md").write_text("# gone\n"),
    "a heat map": lambda gallery: (gallery / "clusters-bookworm.svg").write_text("<svg/>\n"),
    "a heat map of no release": lambda gallery: (gallery / "clusters-gone.svg").write_text("<svg/>\n"),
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
    check(not (gallery / "clusters-gone.svg").exists(), "render left the heat map of no release")


def check_farmer(top):
    # Where the pattern took a whole number of cells a copy and the farmer
    # cluster another, render fails until a note of the row says why, and
    # then shows both figures.
    gallery, notes = top / "docs/gallery", top / "gallery/data/notes.md"
    kept, measured = notes.read_text(), (gallery / "clusters.tsv").read_bytes()
    clusters, results = table(gallery / "clusters.tsv"), table(gallery / "results.tsv")
    whole = {(row["release"], row["name"]): row["cells"] for row in results if row["cells"].isdigit()}
    farmer = next(row for row in clusters if row["id"] == "farmer" and (row["release"], row["name"]) in whole
                  and f"# {row['release']} {row['name']}\n" not in kept)
    where = f"{farmer['release']} {farmer['name']}"
    pattern = whole[farmer["release"], farmer["name"]]
    farmer["cells"] = str(int(pattern) + 1)
    write_table(gallery / "clusters.tsv", clusters)
    rendered = render(top)
    check(rendered.returncode == 1 and f"notes.md: {where}: the farmer cluster's cells are not the pattern's "
          f"(as found: the pattern {pattern} cells, the farmer cluster {farmer['cells']})" in rendered.stderr,
          f"render, with {where}'s farmer cluster unlike its pattern: {rendered.returncode} {rendered.stderr!r}")
    notes.write_text(kept + f"\n# {where}\nThe farmer cluster takes a cell more than the pattern.\n")
    rendered = render(top)
    check(rendered.returncode == 0, f"render, with a note of {where}: {rendered.stderr!r}")
    listed = (gallery / "README.md").read_text().split("### Where the farmer cluster and the pattern disagree")[1]
    check(f"the pattern {pattern} cells, the farmer cluster {farmer['cells']}" in listed.split("###")[0],
          f"the page does not show {where}'s two figures")
    notes.write_text(kept)
    (gallery / "clusters.tsv").write_bytes(measured)
    check(render(top).returncode == 0, "render, with the notes and clusters put back, failed")


def check_heat_maps():
    # Each release's heat map is well-formed SVG: its clusters' names in
    # clusters.tsv's order, then a line a measured terminal, in
    # results.tsv's order, titled by its name, with a square a cluster.
    gallery, svg = TOP / "docs/gallery", "{http://www.w3.org/2000/svg}"
    clusters = [row["id"] for row in table(TOP / "tavrin-measure/clusters.tsv")]
    measured = [row for row in table(gallery / "results.tsv") if row["method"] != "not packaged"]
    for release in dict.fromkeys(row["release"] for row in measured):
        drawn = ElementTree.parse(gallery / f"clusters-{release}.svg").getroot()
        check(drawn.tag == svg + "svg", f"clusters-{release}.svg is no SVG: {drawn.tag}")
        groups = {group.get("class"): [] for group in drawn.iter(svg + "g")}
        for group in drawn.iter(svg + "g"):
            groups[group.get("class")].append(group)
        named = [text.text for text in groups["clusters"][0].iter(svg + "text")]
        check(named == clusters, f"clusters-{release}.svg names the clusters {named}")
        lines = [(group.find(svg + "title").text, len(list(group.iter(svg + "rect")))) for group in groups["terminal"]]
        due = [(row["terminal"], len(clusters)) for row in measured if row["release"] == release]
        check(lines == due, f"clusters-{release}.svg's lines are not a square a terminal and cluster: {lines[:3]}")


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
    copies = [row | {"release": "made-up"} | {column: row[column].replace(newest + "/", "made-up/", 1)
                                              for column in ("picture", "clusters_picture")}
              for row in rows if row["release"] == newest]
    write_table(gallery / "results.tsv", rows + copies)
    clusters = table(gallery / "clusters.tsv")
    write_table(gallery / "clusters.tsv",
                clusters + [row | {"release": "made-up"} for row in clusters if row["release"] == newest])
    rendered = render(top)
    check(rendered.returncode == 0, f"render, with a release added: {rendered.stderr}")
    page = (gallery / "README.md").read_text()
    check("### Debian made up (made-up)" in page, "the page has no table of the release made up")
    check("`made-up`" in page, "the page does not name the release made up")
    own = (gallery / "terminals" / f"{copies[0]['name']}.md").read_text()
    check("| Debian made up (made-up) |" in own and "## Debian made up (made-up)" in own,
          f"{copies[0]['name']}'s page has no column and no pictures of the release made up")
    check(render(top, "--check").returncode == 0, "render --check fails on what render wrote")


# An exact version of npm's: no range, which the lock could leave behind.
EXACT = re.compile(r"(?:npm:((?:@[\w.-]+/)?[\w.-]+)@)?(\d+\.\d+\.\d+(?:-[\w.]+)?)")


def check_npm():
    # Every npm package a row names is pinned to one version in
    # gallery/package.json, under its own name or an alias that keeps two
    # versions side by side, and package-lock.json, from which gallery/install
    # installs them, holds that version of that package.
    gallery = TOP / "gallery"
    wanted = json.loads((gallery / "package.json").read_text())["dependencies"]
    lock = json.loads((gallery / "package-lock.json").read_text())["packages"]
    check(lock[""]["dependencies"] == wanted, "package-lock.json was not made from package.json")
    for row in table(gallery / "data/terminals.tsv"):
        for npm in {word[4:] for word in (row["packages"] + " " + row["version"]).split() if word[:4] == "npm:"}:
            pinned = EXACT.fullmatch(wanted.get(npm, ""))
            check(pinned, f"{row['name']}: package.json pins no one version of {npm}: {wanted.get(npm)!r}")
            locked = lock.get(f"node_modules/{npm}", {})
            due = (pinned[1] or npm, pinned[2])
            check((locked.get("name", npm), locked.get("version")) == due and "integrity" in locked,
                  f"{row['name']}: package-lock.json holds {npm} as {locked}, not {due}")


def case_gallery(command):
    check_committed()
    check_environment()
    check_data()
    check_heat_maps()
    check_npm()
    check_identities()
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        check_same_as(top)
        check_broken(top)
        check_unkept(top)
        check_unshaped(top)
        check_stale(top)
        check_farmer(top)
        check_release_added(top)


def case_gallery_side_by_side(command):
    # Two rows run at once give what each gives alone: their lines of
    # results.tsv, but for the release, and their pictures, the clusters'
    # too.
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
            pictures = ("picture", "clusters_picture")
            for column in alone:
                if column != "release" and column not in pictures:
                    check(alone[column] == together[column],
                          f"{name}'s {column}: {alone[column]} alone, {together[column]} side by side")
            for column in pictures:
                check(alone[column] != "-", f"{name} has no {column}")
                shown = [(top / "docs/gallery" / row[column]).read_bytes() for row in (alone, together)]
                check(shown[0] == shown[1], f"{name}'s {column} differs side by side")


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
            out.write(f"clock\tclock\ttext\ttmux\ttmux\t{clock}\t\t\t\t\t\n")
        ran = subprocess.run([top / "gallery/run", "clock"], capture_output=True, text=True,
                             env=dict(os.environ, GALLERY_RELEASE="restless", TAVRIN=str(tavrin),
                                      TAVRIN_MEASURE=str(tavrin.with_name("tavrin-measure"))))
        said = "clock: could not run: the screen was still changing after "
        check(ran.returncode == 1 and said in ran.stdout,
              f"gallery/run, with a screen never still: {ran.returncode} {ran.stdout}{ran.stderr}")
        check(not (top / "docs/gallery/restless/clock.txt").exists(), "the screen never still has a picture")


def made_up_text_row(command, name, release, script, words=""):
    # A text row of its own, in a release of its own: its .start script
    # SCRIPT, given WORDS, run by gallery/run; what it said, and the row's
    # lines of results.tsv.
    tavrin = Path(command[-1]).resolve()
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        with open(top / "gallery/data/releases.tsv", "a") as out:
            out.write(f"{name}\t{release}\tsid\t\n")
        start = top / f"gallery/kinds/text/{name}.start"
        start.write_text(script)
        start.chmod(0o755)
        with open(top / "gallery/data/terminals.tsv", "a") as out:
            out.write(f"{name}\t{name}\ttext\ttmux\ttmux\tkinds/text/{name}.start{words}\t\t\n")
        ran = subprocess.run([top / "gallery/run", name], capture_output=True, text=True,
                             env=dict(os.environ, GALLERY_RELEASE=name, GALLERY_TIMEOUT="120",
                                      TAVRIN=str(tavrin), TAVRIN_MEASURE=str(tavrin.with_name("tavrin-measure"))))
        return ran, [row for row in table(top / "docs/gallery/results.tsv") if row["name"] == name]


def case_gallery_start_words(command):
    # A start cell may give its .start script words after its path, which
    # reach the copy the row runs as they are quoted: here a script that
    # runs the terminal's command only when given it after a word with a
    # space in it.
    ran, line = made_up_text_row(command, "words", "given words",
                                 '#!/bin/sh\n[ "$1" = "two words" ] || exit 1\nshift\nexec "$@"\n',
                                 ' "two words" "$CMD"')
    check(ran.returncode == 0, f"gallery/run, a start cell with words: {ran.stdout}{ran.stderr}")
    check([row["method"] for row in line] == ["cursor position report"],
          f"the row whose start cell gives words was not measured: {line}")


def case_gallery_text_fitted(command):
    # A program that keeps a column of its pane in the first run but not in
    # the second, as Emacs vterm now and then does: the grown pane is
    # fitted again, and the row is measured at the gallery's size.
    ran, line = made_up_text_row(command, "fickle", "keeps a column once",
                                 '#!/bin/sh\n[ -e "$GALLERY_WORK/kept" ] || { : > "$GALLERY_WORK/kept"; '
                                 'stty cols $(($(stty size | cut -d " " -f 2) - 1)); }\nexec "$CMD"\n')
    check(ran.returncode == 0, f"gallery/run, a program that keeps a column once: {ran.stdout}{ran.stderr}")
    check([row["size"] for row in line] == ["64x9"], f"the row was not measured at 64x9: {line}")


# What gallery/tools/inside leaves in a terminal at the far end of a pty, by what
# that terminal answers: here, each device attributes request alone.
INSIDE = {
    "answers nothing": b"",
    "answers its attributes alone": b"\033[?62;22c",
}


# What the terminal gives gallery/tools/inside, a value that reads as a line
# of names among it.
INSIDE_ENV = {"PATH": os.environ["PATH"], "GALLERY_ROWS": "9", "GALLERY_COLUMNS": "64", "TERM": "silent",
              "TERMINAL_SAYS": "its value\nTERMINAL_FORGED=1"}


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

    proc = subprocess.Popen([tools / "inside", work / "row"], stdin=slave, stdout=slave, stderr=slave,
                            env=INSIDE_ENV, preexec_fn=take_terminal)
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
    # tavrin-measure's reason.  Either way the tty is left as found, and
    # the names of its environment are recorded, without their values.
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
            # The names it was given, and the shell's own, sorted; no value.
            names = left.get(".environment", "").split("\n")
            check(names[-1] == "" and names[:-1] == sorted(names[:-1])
                  and set(INSIDE_ENV) <= set(names) <= set(INSIDE_ENV) | {"", "PWD", "OLDPWD", "SHLVL", "_"},
                  f"{case}: it recorded {left.get('.environment')!r} of its environment")
            if INSIDE[case]:
                check(left.get(".failed", "").startswith("tavrin-measure: "),
                      f"{case}: it did not fail with tavrin-measure's reason: {left}")
                continue
            check(".failed" not in left, f"{case}: it failed: {left.get('.failed')}")
            check(left.get(".line") == "silent\t-\tunanswered\n", f"{case}: it left {left}")
            drawn = b"\033[c\033[6n\033[H\033[2J" + EXPECTED + b"\033[?25l"
            check(received.endswith(drawn), f"{case}: the terminal was sent {received[-400:]!r}")


def tables_py(top, *arguments, given=None):
    return subprocess.run([sys.executable, top / "gallery/lib/tables.py", *arguments], input=given,
                          capture_output=True, text=True)


# The fields of the line that results.tsv has not, or takes from the row
# instead, as a kind's line holds them: none may reach results.tsv.
MADE_UP = {"terminal": "made up", "version": "0", "system": "Linux 0", "questions_left_by": "none",
           "da1": "answered", "name_from": "argument", "markers": "-", "measured_by": "1.1.0"}


def left_by_kind(row, lines):
    """Writes to LINES the line that a row of results.tsv was made from, as
    its kind left it, and returns its path; "-" for a terminal that does
    not work as packaged, which leaves none."""
    if row["method"] == "broken as packaged":
        return "-"
    names = [field["name"] for field in table(TOP / "tavrin-measure/fields.tsv")]
    line = (f"{row['term']}\t{row['term_program']}\tunanswered" if row["method"] == "unanswered" else
            "\t".join(MADE_UP.get(name, row.get(name)) for name in names))
    (lines / f"{row['name']}.line").write_text(line + "\n")
    return lines / f"{row['name']}.line"


ROWS_HEAD = "name\tversion\tsize\tpicture\tline\tenvironment\tclusters\tclusters_picture\n"
# The header tavrin-measure --clusters --line writes before its clusters'
# lines, made up but for its shape.
CLUSTERS_HEADER = "made up\t0\t-\txterm\t-\tLinux 0\targument\tanswered\treport from 1\t0\t0\t0\t-\t1.1.0\n"
CLUSTER_COLUMNS = ["id", "cells", "backspaced", "cells_reset", "backspaced_reset", "cells_set", "backspaced_set"]


def clusters_left(rows, lines, name):
    """Writes to LINES the clusters' lines a kind left that gave ROWS of
    clusters.tsv, and returns their path; "-" where it left none."""
    if not rows:
        return "-"
    (lines / f"{name}.clusters").write_text(
        CLUSTERS_HEADER + "".join("\t".join(row[column] for column in CLUSTER_COLUMNS) + "\n" for row in rows))
    return lines / f"{name}.clusters"
# Names a kind's environment holds that the gallery drops, by name or by prefix.
GIVEN = ["CMD", "GALLERY_WORK", "LC_ALL", "PATH", "TERM", "_"]


def environment_left(variables, lines, name):
    """Writes to LINES the names a kind left of which the gallery kept
    VARIABLES, among those it drops, and returns its path; "-" where the
    kind recorded none."""
    if variables == "not recorded":
        return "-"
    kept = [] if variables == "none" else variables.split(",")
    (lines / f"{name}.environment").write_text("".join(name + "\n" for name in sorted(kept + GIVEN)))
    return lines / f"{name}.environment"


def held(path):
    return path.read_bytes() if path.exists() else None


def check_collected(top):
    # Each release's rows, collected from what their kinds would have left,
    # in another order than the table's and the releases' last first, give
    # back results.tsv and the pictures, byte for byte, saying nothing.
    gallery, work = top / "docs/gallery", top / "work"
    results, environments, clusters = (gallery / name for name in ("results.tsv", "environment.tsv", "clusters.tsv"))
    committed, rows = results.read_bytes(), table(results)
    recorded, variables = environments.read_bytes(), {
        (row["release"], row["name"]): row["variables"] for row in table(environments)}
    measured, figures = clusters.read_bytes(), {}
    for row in table(clusters):
        figures.setdefault((row["release"], row["name"]), []).append(row)
    for path in (results, environments, clusters):
        path.unlink()
    releases = list(dict.fromkeys(row["release"] for row in rows))
    (work / "lines").mkdir(parents=True)
    for release in releases:
        (gallery / release).rename(work / release)
        (gallery / release).mkdir()
    for release in reversed(releases):
        ran = [row for row in reversed(rows) if row["release"] == release and row["method"] != "not packaged"]
        unpackaged = [word for row in rows if row["release"] == release and row["method"] == "not packaged"
                      for word in ("--not-packaged", row["name"])]
        given = ROWS_HEAD + "".join(
            f"{row['name']}\t{row['version']}\t{row['size']}\t{'-' if row['picture'] == '-' else work / row['picture']}\t"
            f"{left_by_kind(row, work / 'lines')}\t"
            f"{environment_left(variables[release, row['name']], work / 'lines', row['name'])}\t"
            f"{clusters_left(figures.get((release, row['name'])), work / 'lines', row['name'])}\t"
            f"{'-' if row['clusters_picture'] == '-' else work / row['clusters_picture']}\n" for row in ran)
        collected = tables_py(top, "collect", results, release, *unpackaged, "-", given=given)
        check(collected.returncode == 0 and not collected.stdout + collected.stderr,
              f"collect {release}: {collected.returncode} {collected.stdout}{collected.stderr}")
    check(results.read_bytes() == committed, "results.tsv, collected, is not the committed one")
    check(environments.read_bytes() == recorded, "environment.tsv, collected, is not the committed one")
    check(clusters.read_bytes() == measured, "clusters.tsv, collected, is not the committed one")
    for release in releases:
        shown = {path.name: path.read_bytes() for path in (gallery / release).iterdir()}
        taken = {path.name: path.read_bytes() for path in (work / release).iterdir()}
        check(shown == taken, f"the pictures of {release}, collected, are not the committed ones")


# A line a kind left that is wrong, made from bookworm's xterm's, its size,
# and what collect says of it.
WRONG = {
    "cells that contradict the pause column": (lambda line: line | {"cells": "3"}, "64x9",
                                               "its line is wrong: cells is 3, not 4 as its columns give"),
    "an answer to DECRQM of no shape": (lambda line: line | {"mode_2027": "12345"}, "64x9",
                                        "its line is wrong: mode_2027 '12345' is no figure"),
    "a field short": (lambda line: dict(list(line.items())[:-1]), "64x9",
                      "its line does not have the fields named: "),
    "no size": (lambda line: line, "", "its line is wrong: size '-' is no figure"),
    "a value in its environment": (lambda line: line, "64x9",
                                   "its environment names 'WINDOWID=1', which is no variable's name"),
}
# Its clusters' lines made wrong, its header first, and what collect says.
WRONG_CLUSTERS = {
    "a cluster left out": (lambda lines: lines[:1] + lines[2:],
                           "its clusters are wrong: its clusters are wide-han grinning "),
    "a figure of no shape": (lambda lines: lines[:1] + ["farmer\t4.5\t1\t4\t1\t4\t1"] + lines[2:],
                             "its clusters are wrong: farmer: '4.5', as found, is no figure"),
    "a run made for some clusters alone": (
        lambda lines: lines[:1] + ["farmer\t4\t1\t4\t1\t-\t-"] + lines[2:],
        "its clusters are wrong: a run has the figures of some clusters and not of others"),
    "a header of another tool": (lambda lines: ["made up\t1.1.0"] + lines[1:],
                                 "its clusters' header is not tavrin-measure's: made up\t1.1.0"),
}


def check_refused(top):
    # A row whose line is wrong could not run: its line of results.tsv and
    # its picture stay, and the row beside it, collected with it, is put.
    gallery, work = top / "docs/gallery", top / "refused"
    work.mkdir()
    names = [field["name"] for field in table(TOP / "tavrin-measure/fields.tsv")]
    rows = {row["name"]: row for row in table(gallery / "results.tsv") if row["release"] == "bookworm"}
    measured = [row for row in table(gallery / "clusters.tsv") if (row["release"], row["name"]) == ("bookworm", "xterm")]
    clusters_left(measured, work, "xterm")
    lines = (work / "xterm.clusters").read_text().split("\n")[:-1]
    cases = {case: (wronged, size, said, lambda lines: lines) for case, (wronged, size, said) in WRONG.items()}
    cases |= {case: (lambda line: line, "64x9", said, wronged) for case, (wronged, said) in WRONG_CLUSTERS.items()}
    for case, (wronged, size, said, clustered) in cases.items():
        before, named, figures = ([row for row in table(gallery / name) if row["release"] == "bookworm"]
                                  for name in ("results.tsv", "environment.tsv", "clusters.tsv"))
        before, named = ({row["name"]: row for row in lines_of} for lines_of in (before, named))
        clusters = work / "xterm.clusters"
        clusters.write_text("\n".join(clustered(lines)) + "\n")
        shown = held(gallery / "bookworm/xterm.png")
        line = wronged({name: MADE_UP.get(name, rows["xterm"].get(name)) for name in names})
        (work / "xterm.line").write_text("\t".join(line.values()) + "\n")
        left_by_kind(rows["sakura"], work)
        (work / "xterm.png").write_bytes(b"not this")
        (work / "sakura.png").write_bytes(case.encode())
        (work / "xterm.environment").write_text("WINDOWID=1\n" if "environment" in case else "WINDOWID\n")
        given = (ROWS_HEAD + f"xterm\t379-1\t{size}\t{work}/xterm.png\t{work}/xterm.line\t{work}/xterm.environment\t"
                 f"{clusters}\t-\nsakura\t{case}\t64x9\t{work}/sakura.png\t{work}/sakura.line\t-\t-\t-\n")
        collected = tables_py(top, "collect", gallery / "results.tsv", "bookworm", "-", given=given)
        check(collected.returncode == 0 and collected.stdout.startswith(f"xterm: could not run: {said}")
              and collected.stdout.endswith(" (its picture and figures from before stay)\n")
              and collected.stdout.count("\n") == 1 and not collected.stderr,
              f"collect, with {case}: {collected.returncode} {collected.stdout!r} {collected.stderr!r}")
        after, recorded = ({row["name"]: row for row in table(gallery / name) if row["release"] == "bookworm"}
                           for name in ("results.tsv", "environment.tsv"))
        kept = [row for row in table(gallery / "clusters.tsv") if (row["release"], row["name"]) == ("bookworm", "xterm")]
        check(after["xterm"] == before["xterm"] and held(gallery / "bookworm/xterm.png") == shown
              and recorded["xterm"] == named["xterm"] and kept == measured == [
                  row for row in figures if row["name"] == "xterm"],
              f"collect, with {case}: xterm's lines or picture changed")
        check(recorded["sakura"]["variables"] == "not recorded",
              f"collect, with {case}: sakura, which left no environment, has {recorded['sakura']}")
        check(after["sakura"]["version"] == case and held(gallery / "bookworm/sakura.png") == case.encode(),
              f"collect, with {case}: the row beside it was not put")


# Each put of lines to a table of them, and the table it leaves, or the
# message it refuses them with.
TABLE = ("made-up\txterm\t5\ntrixie\txterm\t4\nbookworm\txterm\t1\nbookworm\tsakura\t2\n"
         "bookworm\tkitty\t3\n")
PUTS = {
    "a release's lines in place of its own, one row dropped, the releases it knows first": (
        ["bookworm", "--drop", "sakura"], "bookworm\ttmux\t6\nbookworm\txterm\t7\n",
        "bookworm\txterm\t7\nbookworm\tkitty\t3\nbookworm\ttmux\t6\ntrixie\txterm\t4\nmade-up\txterm\t5\n"),
    "a row it does not know, last of its release": (
        ["trixie"], "trixie\tnowhere\t8\n",
        "bookworm\txterm\t1\nbookworm\tsakura\t2\nbookworm\tkitty\t3\ntrixie\txterm\t4\ntrixie\tnowhere\t8\n"
        "made-up\txterm\t5\n"),
    "a release it does not know, last": (
        ["elsewhere"], "elsewhere\tkitty\t9\n",
        "bookworm\txterm\t1\nbookworm\tsakura\t2\nbookworm\tkitty\t3\ntrixie\txterm\t4\nmade-up\txterm\t5\n"
        "elsewhere\tkitty\t9\n"),
    "other columns": (["bookworm"], None, "gallery/lib/tables.py: figures.tsv's columns are not those given: "
                                          "['release', 'name', 'other']\n"),
    "a line of another release": (["bookworm"], "trixie\txterm\t9\n",
                                  "gallery/lib/tables.py: figures.tsv, bookworm xterm: not of release bookworm\n"),
}


def check_put(top):
    path = top / "figures.tsv"
    for case, (arguments, given, left) in PUTS.items():
        path.write_text("release\tname\tfigure\n" + TABLE)
        head = "release\tname\tother\nbookworm\txterm\t9\n" if given is None else "release\tname\tfigure\n" + given
        put = tables_py(top, "put", path, *arguments, "-", given=head)
        if left.startswith("gallery/lib/tables.py: "):
            check(put.returncode == 1 and put.stderr == left
                  and path.read_text() == "release\tname\tfigure\n" + TABLE,
                  f"put, with {case}: {put.returncode} {put.stderr!r}, or the table changed")
            continue
        check(put.returncode == 0 and not put.stderr, f"put, with {case}: {put.returncode} {put.stderr}")
        check(path.read_text() == "release\tname\tfigure\n" + left, f"put, with {case}, left {path.read_text()!r}")


# What compare says of bookworm's xterm changed in results.tsv, and its
# exit status.
COMPARED = {
    "as it was": ({}, "", 0),
    "another picture": ({"picture": "bookworm/other.png"}, "", 0),
    "a figure changed": ({"cells": "3"}, "bookworm xterm answered otherwise: {new}; committed: {old}\n", 1),
    "its version moved, and a figure with it": ({"version": "380-1", "cells": "3"},
                                               "bookworm xterm is now at 380-1: {new}\n", 0),
}


def check_compare(top):
    old = top / "docs/gallery/results.tsv"
    new = top / "new.tsv"
    rows = table(old)
    xterm = next(row for row in rows if (row["release"], row["name"]) == ("bookworm", "xterm"))
    for case, (changed, said, status) in COMPARED.items():
        write_table(new, [row | changed if row is xterm else row for row in rows])
        lines = {"old": "\t".join(xterm.values()), "new": "\t".join((xterm | changed).values())}
        compared = tables_py(top, "compare", old, new)
        check((compared.returncode, compared.stdout, compared.stderr) == (status, said.format(**lines), ""),
              f"compare, with {case}: {compared.returncode} {compared.stdout!r} {compared.stderr!r}")


def case_gallery_tables(command):
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        check_put(top)
        check_compare(top)
        check_refused(top)
        check_collected(top)


# Stubs of what gallery/install and gallery/run ask of apt and dpkg, told by
# $STUB_INSTALLED (the packages installed), $STUB_LACKING (those the
# release lacks, or "*" where apt lists none) and $STUB_LOG (where apt-get
# writes what it was asked); and a root's id.
STUBS = {
    "dpkg-query": 'for package in $STUB_INSTALLED; do echo "ii  $package"; done\n',
    "apt-cache": """case $1 in
pkgnames) [ "$STUB_LACKING" = "*" ] || echo base-files ;;
policy)
    shift
    for package; do
        case " $STUB_LACKING " in *" $package "* | " * ") candidate="(none)" ;; *) candidate=1.0 ;; esac
        printf '%s:\\n  Installed: (none)\\n  Candidate: %s\\n' "$package" "$candidate"
    done ;;
esac
""",
    "apt-get": 'echo "$*" >> "$STUB_LOG"\n',
    "id": "echo 0\n",
}


def stubbed(top, tavrin):
    """The environment the gallery's scripts meet the stubs in, with the
    programs given."""
    stubs = top / "stubs"
    stubs.mkdir()
    for name, text in STUBS.items():
        (stubs / name).write_text("#!/bin/sh\n" + text)
        (stubs / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", GALLERY_RELEASE="bookworm",
               TAVRIN=str(tavrin), TAVRIN_MEASURE=str(tavrin.with_name("tavrin-measure")),
               STUB_LOG=str(top / "apt-get.log"))
    check(shutil.which("apt-get", path=env["PATH"]) == str(stubs / "apt-get"), "apt-get is not the stub")
    return env


# deepin-terminal needs "dde-qt5integration|dde-qt6integration": what
# gallery/install installs of its packages, by those installed and those
# the release lacks.
DEEPIN = {"deepin-terminal", "dbus-daemon", "dde-qt5integration", "dde-qt6integration"}
ALTERNATIVES = {
    "neither installed, the release has both": ("", "", {"deepin-terminal", "dbus-daemon", "dde-qt5integration"}),
    "neither installed, the release has the second": ("", "dde-qt5integration",
                                                      {"deepin-terminal", "dbus-daemon", "dde-qt6integration"}),
    "the second installed": ("dde-qt6integration", "", {"deepin-terminal", "dbus-daemon"}),
    "the release has neither": ("", "dde-qt5integration dde-qt6integration", set()),
}


def check_install(top, env):
    log = Path(env["STUB_LOG"])
    for case, (installed, lacking, due) in ALTERNATIVES.items():
        log.write_text("")
        ran = subprocess.run([top / "gallery/install", "deepin-terminal"], capture_output=True, text=True,
                             env=dict(env, STUB_INSTALLED=installed, STUB_LACKING=lacking))
        asked = [line.split() for line in log.read_text().splitlines() if " install -y " in line]
        packages = set(asked[-1]) & DEEPIN if asked else set()
        check(ran.returncode == 0 and packages == due,
              f"gallery/install, {case}: {ran.returncode} {ran.stderr!r}, installed {packages}, not {due}")


# Whether gallery/run finds a row not packaged (the release lacks a
# package) or unable to run (it has them, not installed), by the packages
# installed and those the release lacks, and what it says.
SPLIT = {
    "the release has it, not installed": (
        "xterm", "", "", "xterm: could not run: not installed: xterm (gallery/install installs it)"),
    "the release lacks it": ("xterm", "", "xterm", "xterm: not packaged in bookworm (no xterm)"),
    "the release has one alternative, neither installed": (
        "deepin-terminal", "", "dde-qt5integration",
        "deepin-terminal: could not run: not installed: deepin-terminal dde-qt5integration|dde-qt6integration "
        "dbus-daemon (gallery/install installs it)"),
    "the release has neither alternative": (
        "deepin-terminal", "dbus-daemon", "dde-qt5integration dde-qt6integration",
        "deepin-terminal: not packaged in bookworm (no dde-qt5integration|dde-qt6integration)"),
    "apt lists no package": (
        "xterm", "", "*", "xterm: could not run: not installed: xterm (gallery/install installs it)"),
    "installed, without the file it needs": (
        "xterm", "xterm", "", "xterm: not packaged in bookworm (no gallery/data/absent)"),
}


def check_split(top, env):
    gallery = top / "docs/gallery"
    # A file xterm needs, which no package installs here.
    with open(top / "gallery/data/needs.tsv", "a") as out:
        out.write("xterm\tgallery/data/absent\n")
    columns = table(top / "gallery/data/columns.tsv")
    terminals = {row["name"]: row for row in table(top / "gallery/data/terminals.tsv")}
    for case, (name, installed, lacking, said) in SPLIT.items():
        results, picture = (gallery / "results.tsv").read_bytes(), gallery / f"bookworm/{name}.png"
        shown = held(picture)
        ran = subprocess.run([top / "gallery/run", "--no-render", name], capture_output=True, text=True,
                             env=dict(env, STUB_INSTALLED=installed, STUB_LACKING=lacking))
        check(ran.stdout == said + "\n", f"gallery/run, {case}: it said {ran.stdout!r}{ran.stderr!r}")
        lines = {row["name"]: "\t".join(row.values()) for row in table(gallery / "results.tsv")
                 if row["release"] == "bookworm"}
        if "not packaged" in said:
            own = {"release": "bookworm", "name": name, "terminal": terminals[name]["terminal"],
                   "method": "not packaged"}
            due = "\t".join(own.get(column["column"], column["empty"]) for column in columns)
            check(ran.returncode == 0 and not ran.stderr and lines[name] == due and not picture.exists(),
                  f"gallery/run, {case}: {ran.returncode} {ran.stderr!r}, its line {lines[name]!r}, "
                  f"its picture {'kept' if picture.exists() else 'gone'}")
        else:
            check(ran.returncode == 1 and ran.stderr == f"gallery/run: could not run: {name} (leave them out "
                                                         "with --leave-out NAME)\n",
                  f"gallery/run, {case}: {ran.returncode} {ran.stderr!r}")
            check((gallery / "results.tsv").read_bytes() == results and held(picture) == shown,
                  f"gallery/run, {case}: results.tsv or the picture changed")
    # The pages follow only a run that renders them.
    check(render(top, "--check").returncode == 1, "gallery/run --no-render rendered the pages")
    name, installed, lacking, _ = SPLIT["the release lacks it"]
    ran = subprocess.run([top / "gallery/run", name], capture_output=True, text=True,
                         env=dict(env, STUB_INSTALLED=installed, STUB_LACKING=lacking))
    check(ran.returncode == 0 and render(top, "--check").returncode == 0,
          f"gallery/run did not render the pages: {ran.returncode} {ran.stderr}")


def check_broken_kind(top, env):
    # A row whose kind says its terminal does not work as packaged, and
    # leaves no picture, is recorded so, by its version alone, with what
    # failed in the log; and the pages show it.
    kind = top / "gallery/kinds/thrower/run"
    kind.parent.mkdir()
    kind.write_text('#!/bin/sh\necho "the page failed: exports is not defined" > "$GALLERY_WORK/$1.broken"\n')
    kind.chmod(0o755)
    with open(top / "gallery/data/kinds.tsv", "a") as out:
        out.write("thrower\tmeasured\t\n")
    with open(top / "gallery/data/terminals.tsv", "a") as out:
        out.write("thrown\tThrown\tthrower\txterm\txterm\tthrow\t\t\t\t\t\n")
    ran = subprocess.run([top / "gallery/run", "thrown"], capture_output=True, text=True,
                         env=dict(env, STUB_INSTALLED="xterm", STUB_LACKING=""))
    said = "thrown: running\nthrown: does not work as packaged: the page failed: exports is not defined\n"
    line = next((row for row in table(top / "docs/gallery/results.tsv") if row["name"] == "thrown"), {})
    held = {column: value for column, value in line.items() if value != "-"}
    check(ran.returncode == 0 and ran.stdout == said and not ran.stderr
          and held == {"release": "bookworm", "name": "thrown", "terminal": "Thrown", "version": held.get("version"),
                       "method": "broken as packaged"} and render(top, "--check").returncode == 0,
          f"gallery/run, a terminal that does not work as packaged: {ran.returncode} {ran.stdout!r}{ran.stderr!r}, "
          f"its line {line}")
    page = (top / "docs/gallery/terminals/thrown.md").read_text()
    check("| cells, as found | does not work as packaged |" in page and "It drew nothing" in page,
          f"the page of a terminal that does not work as packaged: {page}")


def case_gallery_packages(command):
    tavrin = Path(command[-1]).resolve()
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        env = stubbed(top, tavrin)
        check_install(top, env)
        check_split(top, env)
        check_broken_kind(top, env)


# Values no sender should get onto a page as anything but their text: a
# cell split, an element, a link, emphasis, a code span broken out of, a
# heading, an entity or an escape read as such.  Each goes in every text
# field of a line sent in, and NAMED is a row's own name, in its page's
# heading too.
HOSTILE = ["Foo | <img src=x onerror=alert(1)>", "1|2\\`", "a\\|b", "[click](javascript:alert(1))",
           "``` run", "`lead", "trail`", "*bold*", "_x_", "# heading", "ends #", "&amp;", "\\",
           "<script>alert(1)</script>", "~~struck~~", "www.example.com", "http://example.com",
           "me@example.com"]
NAMED = "# Foo | <img src=x onerror=alert(1)> *x* ends #"
TEXT_FIELDS = ("terminal", "version", "system", "xtversion", "term", "term_program", "source")
# The Markdown GitHub reads: GFM's tables, strikethrough and bare links; each
# page is rendered as that keeps raw HTML out and as it lets it through, so
# that any that got into the page would show.
CMARK = [["cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", *unsafe]
         for unsafe in ([], ["--unsafe"])]


class Shown(html.parser.HTMLParser):
    """A rendered page: its elements, its tables, each row's cells as text
    with the elements inside each, and its headings' text."""

    def __init__(self, page):
        super().__init__()
        self.elements, self.tables, self.headings, self.cell, self.heading = [], [], [], None, None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self.cell = ["", set()]
            self.tables[-1][-1].append(self.cell)
        elif tag in ("h1", "h2", "h3"):
            self.heading = ""
        elif self.cell:
            self.cell[1].add(tag)

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.cell = None
        elif tag in ("h1", "h2", "h3"):
            self.headings.append(self.heading)
            self.heading = None

    def handle_data(self, data):
        if self.cell:
            self.cell[0] += data
        if self.heading is not None:
            self.heading += data


def shown(page):
    """PAGE rendered each way, each checked to hold no element and no link
    of a value's making, and each table's rows their header's cells."""
    for command in CMARK:
        rendered = subprocess.run(command, input=page, capture_output=True, text=True)
        check(rendered.returncode == 0, f"{' '.join(command)}: {rendered.stderr}")
        found = Shown(rendered.stdout)
        made = [(tag, attrs) for tag, attrs in found.elements
                if tag == "script" or "onerror" in attrs or "javascript:" in attrs.get("href", "")
                or attrs.get("href", "").startswith("mailto:")]
        check(not made, f"{' '.join(command)}: a value made {made}")
        for rows in found.tables:
            split = [row for row in rows if len(row) != len(rows[0])]
            check(not split, f"{' '.join(command)}: rows of other than {len(rows[0])} cells: {split}")
        yield found


def cells(found, head):
    """The rows of the tables with the header HEAD, each cell's text and the
    elements inside it."""
    return [row for rows in found.tables if [text for text, _ in rows[0]] == head for row in rows[1:]]


def case_gallery_escaped(command):
    if not shutil.which("cmark-gfm"):
        raise Skipped("cmark-gfm is not installed, and the pages are rendered with it")
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        results = table(top / "docs/gallery/results.tsv")
        xterm = next(row for row in results if (row["release"], row["name"]) == ("bookworm", "xterm"))
        fields = [field["name"] for field in table(TOP / "tavrin-measure/fields.tsv")]
        line = {name: xterm.get(name, "-") for name in fields} | {
            "questions_left_by": "none", "da1": "answered", "name_from": "argument"}
        lines = [line | {field: value for field in TEXT_FIELDS} for value in HOSTILE]
        write_table(top / "gallery/data/sent-in.tsv", [
            {"id": report_id(fields), "measured": "2027-01-01", "added": "2027-01-02",
             "checked": "yes", **fields} for fields in lines])
        # And as many --clusters reports, each cluster of two cells.
        header = [row["name"] for row in table(TOP / "tavrin-measure/cluster-fields.tsv") if row["line"] == "header"]
        clusters = {row["id"]: "2,1,2,1,2,1" for row in table(TOP / "tavrin-measure/clusters.tsv")}
        reports = [{name: line[name] for name in header} | {"markers": "TERM_PROGRAM", "measured_by": "1.1.0"}
                   | clusters for line in lines]
        write_table(top / "gallery/data/sent-in-clusters.tsv", [
            {"id": gallery_tables().clusters_id(fields), "measured": "2027-01-01", "added": "2027-01-02",
             "source": line["source"], "checked": "yes", **fields} for line, fields in zip(lines, reports)])
        write_table(top / "docs/gallery/results.tsv",
                    [row | {"terminal": NAMED} if row["name"] == "xterm" else row for row in results])
        rendered = render(top)
        check(rendered.returncode == 0, f"render, with the hostile values: {rendered.stderr}")
        head = ["terminal", "version", "system", "cells", "backspaces moved", "mode 2027", "XTVERSION",
                "sent by", "trust", "same as"]
        clusters_head = ["terminal", "version", "system", "mode 2027", "not as one, as found",
                         "cells mode 2027 changed", "backspaced more than a cell", "XTVERSION", "sent by", "trust"]
        for found in shown((top / "docs/gallery/README.md").read_text()):
            sent, sent_clusters = cells(found, head), cells(found, clusters_head)
            check(len(sent) == len(sent_clusters) == len(HOSTILE),
                  f"the tables of lines sent in have {len(sent)} and {len(sent_clusters)} rows")
            for value, row, columns in [*((value, row, head) for value, row in zip(HOSTILE, sent)),
                                        *((value, row, clusters_head) for value, row in zip(HOSTILE, sent_clusters))]:
                for column in ("terminal", "version", "system", "XTVERSION", "sent by"):
                    said, inside = row[columns.index(column)]
                    # An address's "@" stands in a code span, where no
                    # mail link is made of it.
                    due = {"code"} if column in ("version", "XTVERSION") or "@" in value else set()
                    whole = value + ", measured 2027-01-01, added 2027-01-02" if column == "sent by" else value
                    check(said == whole and inside == due,
                          f"{value!r} in {column} shows as {said!r}, with {sorted(inside)} inside")
            own = [row[0] for row in cells(found, ["terminal", "version", "cells", "backspaces moved",
                                                   "mode 2027", "XTVERSION"]) if row[0][0] == NAMED]
            check(own and own[0][1] == {"a"}, f"the row named {NAMED!r} shows as {own}")
        for found in shown((top / "docs/gallery/terminals/xterm.md").read_text()):
            check(found.headings[0] == NAMED, f"xterm's page is headed {found.headings[0]!r}")


def case_gallery_address(command):
    # The README and the page name the address CMakeLists.txt's project()
    # gives, as the report does, and while it gives none, no address.
    with tempfile.TemporaryDirectory() as work:
        top = copy_of_checkout(Path(work))
        for address, said in (("", "send it to whoever gave you tavrin."),
                              ("https://tavrin.example/send", "send it to <https://tavrin.example/send>.")):
            lists = top / "CMakeLists.txt"
            lists.write_text(re.sub(r'HOMEPAGE_URL "[^"]*"', f'HOMEPAGE_URL "{address}"', lists.read_text()))
            rendered = render(top)
            check(rendered.returncode == 0, f"render, with the address {address!r}: {rendered.stderr}")
            for page in ("README.md", "docs/gallery/README.md"):
                text = " ".join((top / page).read_text().split())
                check(said in text and text.count("send it to") == 1,
                      f"{page}, with the address {address!r}, does not say {said!r}")


def case_gallery_wine_drawing(command):
    # draw-clusters.exe, which draws the Wine row's picture of the clusters
    # through the console's own calls, in the console Wine makes on a
    # pseudo-terminal: it takes every escape sequence of what
    # gallery/lib/tables.py clusters-drawing writes once TAKEN is there,
    # and says so by DRAWN; one it does not know fails it, loudly and
    # with no DRAWN, so that a drawing changed without it passes for no
    # picture of the clusters.
    need("x86_64-w64-mingw32-gcc", "which builds the Wine row's helpers")
    *wine, _ = command
    drawing = tables_py(TOP, "clusters-drawing").stdout
    unknown = "draw-clusters: the drawing holds an escape sequence other than CSI H, CSI 2 J or a place\r\n"
    with tempfile.TemporaryDirectory() as work, wine_kept_up(wine):
        helper, taken = Path(work, "draw-clusters.exe"), Path(work, "taken")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", helper, TOP / "gallery/kinds/wine/draw-clusters.c"],
                       check=True)
        taken.touch()
        for name, text, due, said in (("drawing", drawing, 0, ""),
                                      ("hiding", drawing + "\033[?25l", 1, unknown)):
            given, drawn = Path(work, name), Path(work, f"{name}.drawn")
            given.write_text(text, "utf-8")
            played = Terminal(answers=False)
            played.start([*wine, helper, windows_path(given), windows_path(taken), windows_path(drawn)],
                         stdout=played.slave)
            try:
                status, _, err, _ = played.serve()
            finally:
                played.close()
            check(status == due and err == said and drawn.exists() == (due == 0),
                  f"{name}: exit status {status}, standard error {err!r}, drawn {drawn.exists()}")


NATIVE_CASES = {
    "gallery": case_gallery,
    "gallery-side-by-side": case_gallery_side_by_side,
    "gallery-unsettled": case_gallery_unsettled,
    "gallery-start-words": case_gallery_start_words,
    "gallery-text-fitted": case_gallery_text_fitted,
    "gallery-unanswered": case_gallery_unanswered,
    "gallery-tables": case_gallery_tables,
    "gallery-packages": case_gallery_packages,
    "gallery-escaped": case_gallery_escaped,
    "gallery-address": case_gallery_address,
}


WINDOWS_CASES = {
    "gallery-wine-drawing": case_gallery_wine_drawing,
}
