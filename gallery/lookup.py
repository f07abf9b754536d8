#!/usr/bin/env python3
"""Finds the terminal a program runs in among the gallery's, from what the
program can see of it, and says what tavrin's sequence does there.

    gallery/lookup.py [--release NAME] [--xtversion ANSWER] [--term VALUE]
                      [--term-program VALUE] [--marker NAME[=VALUE]]...
                      [--data FILE]

--xtversion is the terminal's answer to XTVERSION (CSI > 0 q), --term and
--term-program the values of $TERM and $TERM_PROGRAM; an empty value says
the terminal gave no answer, or the variable is unset.  Each --marker is an
identity variable set in the environment (VTE_VERSION=8401, TMUX), all of
them given: an entry that records one not given is no candidate.  --release
keeps the entries measured in that Debian release.  --data is the table to
read, docs/gallery/terminals.json of this checkout by default.

It prints, as JSON, the evidence each key gave, the candidates (the entries
that match, whole), the figures they give, each with the entries that give
them, and the answer: the one entry, where every candidate gives the same
cells and backspaces in each of the three runs, or "ambiguous", "not
measured" or "unknown".  docs/gallery/lookup.md says how, for a library to
do the same in its own language.  Imported, lookup() does the same.
"""

import json
import re
import sys
from pathlib import Path

DATA = Path(__file__).resolve().parent.parent / "docs/gallery/terminals.json"
RUNS = ("found", "reset", "set")
# The answer where it is no entry.
UNKNOWN, AMBIGUOUS, NOT_MEASURED = "unknown", "ambiguous", "not measured"
MARKER = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)(?:=(.*))?", re.DOTALL)


class Refused(Exception):
    pass


# Reading the table: its shape is known here and nowhere else.

FORMAT = 2

# The states the table names in words where it has no value, by what a
# program asking would find: nothing (no answer, the variable unset), or
# what the gallery cannot say.
ABSENT = {"no answer", "not asked", "answers nothing", "not set", "none"}
UNSAID = {"not measured", "not known", "not said", "not recorded", "not given", "not stated",
          "run not made", "returned to the margin", "could not be measured", "could not be drawn",
          "does not work as packaged"}
# An answer to XTVERSION: a name, then a version in brackets or after a
# space ("XTerm(379)", "tmux 3.3a"), as the table's own are parsed.
XTVERSION = re.compile(r"(.*?[^ ])(?:\(([^()]+)\)| ([0-9][^ ]*))")


def value(held):
    """A value of text as the lookup reads it: the text, "" where there is
    none to find (a state that says so), or None where the table cannot
    say."""
    if not isinstance(held, str) or held in UNSAID:
        return None
    return "" if held in ABSENT else held


def figure(held):
    return held if isinstance(held, (int, float)) and not isinstance(held, bool) else None


def entries_of(data):
    """The table's entries, and the releases it names, from a table of the
    format the lookup reads: another may mean something else by a field."""
    if not isinstance(data, dict) or not isinstance(data.get("entries"), list):
        raise Refused(f"the table is no object that holds entries, as terminals.json of format {FORMAT} is")
    if data.get("format") != FORMAT:
        raise Refused(f"the table is of format {data.get('format')}, and gallery/lookup.py reads "
                      f"format {FORMAT}")
    return data["entries"], [release.get("release") for release in data.get("releases", [])
                             if isinstance(release, dict)]


def parsed_xtversion(answer):
    """An XTVERSION answer's name and version, the version None where it
    gives none apart from the name."""
    found = XTVERSION.fullmatch(answer)
    return (found[1], found[2] or found[3]) if found else (answer, None)


def markers_of(held):
    """The identity variables an entry records, by name, each with its
    value or None; None where it records none.  A list of NAME or
    NAME=VALUE, as tavrin-measure's line gives them, or an object of
    names."""
    if isinstance(held, dict):
        return {name: value(got) or None for name, got in held.items()}
    if not isinstance(held, list):
        return None
    found = {}
    for item in held:
        named = MARKER.fullmatch(item) if isinstance(item, str) else None
        if named:
            found[named[1]] = named[2]
    return found


def read_entry(entry):
    """What the lookup reads of an entry, the entry itself beside it."""
    answer = value(entry.get("xtversion"))
    if "xtversion_name" in entry:
        name, version = value(entry["xtversion_name"]) or None, value(entry.get("xtversion_version")) or None
    else:
        name, version = parsed_xtversion(answer) if answer else (None, None)
    runs = entry.get("runs") if isinstance(entry.get("runs"), dict) else {}
    return {
        "entry": entry,
        "release": value(entry.get("release")),
        "xtversion": answer,
        "name": name,
        # Where the answer gives no version, the terminal's own stands in.
        "version": (version or value(entry.get("upstream_version")) or None) if name else None,
        "term": value(entry.get("term")),
        "term_program": value(entry.get("term_program")),
        # A line sent in has the markers tavrin-measure saw; a gallery row
        # the variables its terminal set, by name.
        "markers": markers_of(entry.get("markers", entry.get("environment"))),
        "runs": {run: (figure((runs.get(run) or {}).get("cells")),
                       figure((runs.get(run) or {}).get("backspaced"))) for run in RUNS},
    }


def load(path):
    try:
        with open(path, encoding="utf-8") as table:
            return json.load(table)
    except OSError as fault:
        raise Refused(f"cannot read the table {path}: {fault.strerror}")
    except ValueError as fault:
        raise Refused(f"the table {path} is not JSON: {fault}")


# Matching.

def version_key(version):
    """A version as it compares: numbers by value, letters after them
    (3.3 < 3.3a), and trailing zeros dropped (1.28 is 1.28.0)."""
    key = [(1, int(part)) if part.isdigit() else (2, part.lower())
           for part in re.findall(r"\d+|[A-Za-z]+", version)]
    while key and key[-1] == (1, 0):
        key.pop()
    return tuple(key)


def by_xtversion(candidates, answer):
    """The candidates that answer XTVERSION as given, and how: by name,
    then by version; a version the gallery never measured is taken as the
    measured ones either side of it, or past them all the nearest."""
    if answer == "":
        return [c for c in candidates if c["xtversion"] == ""], "answers no XTVERSION"
    name, version = parsed_xtversion(answer)
    named = [c for c in candidates if c["name"] and c["name"].casefold() == name.casefold()]
    if not named:
        return [], f"no entry answers {name}"
    if version is None:
        return named, f"{name} alone, the answer giving no version"
    unversioned = [c for c in named if c["version"] is None]
    wanted = version_key(version)
    measured = sorted({version_key(c["version"]): c["version"] for c in named if c["version"]}.items())
    if any(key == wanted for key, _ in measured):
        return [c for c in named if c["version"] and version_key(c["version"]) == wanted] + unversioned, \
            f"{name} {version}"
    below = [measured_version for key, measured_version in measured if key < wanted][-1:]
    above = [measured_version for key, measured_version in measured if key > wanted][:1]
    near = below + above if below and above else below or above
    how = (f"{name}, between the versions measured, {near[0]} and {near[1]}" if len(near) == 2 else
           f"{name}, the nearest version measured, {near[0]}" if near else f"{name}, no version measured")
    keys = {version_key(v) for v in near}
    return [c for c in named if c["version"] and version_key(c["version"]) in keys] + unversioned, how


def by_markers(candidates, given):
    """The candidates whose every recorded marker is among those given,
    and of them those that account for the most of the given ones by
    name; of those that record the same names, the ones whose values are
    most often the same as given.  Values weigh only between the same
    names: an outer terminal's marker and version, inherited, must not
    outweigh a multiplexer's marker that has no version."""
    if all(c["markers"] is None for c in candidates):
        return None, "the table records no markers"
    consistent = [c for c in candidates if set(c["markers"] or {}) <= set(given)]
    most = max((len(c["markers"] or {}) for c in consistent), default=None)
    kept = [c for c in consistent if len(c["markers"] or {}) == most]

    def same(c):
        return sum(held is not None and given[name] == held for name, held in (c["markers"] or {}).items())
    best = {}
    for c in kept:
        names = frozenset(c["markers"] or {})
        best[names] = max(best.get(names, 0), same(c))
    return [c for c in kept if same(c) == best[frozenset(c["markers"] or {})]], \
        "markers recorded among those given"


def by_value(key, label):
    def matching(candidates, value):
        if value == "":
            return [c for c in candidates if c[key] == ""], f"{label} unset"
        return [c for c in candidates if c[key] == value], f"{label} {value}"
    return matching


# The keys, strongest first: what the terminal answers itself, then what
# it puts in its child's environment to name itself, then what an outer
# terminal or the user may also have set.
KEYS = (
    ("xtversion", by_xtversion),
    ("markers", by_markers),
    ("term_program", by_value("term_program", "TERM_PROGRAM")),
    ("term", by_value("term", "TERM")),
)


def given_markers(markers):
    found = {}
    for marker in markers:
        named = MARKER.fullmatch(marker) if isinstance(marker, str) else None
        if not named:
            raise Refused(f"{marker!r} is no marker: one is NAME or NAME=VALUE, the name of "
                          "letters, digits and underscores, not led by a digit")
        if named[1] in found and found[named[1]] != named[2]:
            raise Refused(f"the marker {named[1]} is given twice, differently")
        found[named[1]] = named[2]
    return found


def folded(value, name, found):
    """A key given as its own and as a marker, once; a marker given by its
    name alone says it is set, but not to what."""
    marked = found.get(name)
    if marked is not None:
        if value is not None and value != marked:
            raise Refused(f"{name} is given twice, differently")
        value = marked
    if value:
        found[name] = value
    return value


def identity(candidate):
    """An entry as the figures name it: its release and row, and the
    setting it was made with, if any."""
    entry = candidate["entry"]
    named = {"release": entry.get("release"), "row": entry.get("row"), "terminal": entry.get("terminal")}
    for key in ("configuration", "default"):
        if key in entry:
            named[key] = entry[key]
    return named


def lookup(data, release=None, xtversion=None, term=None, term_program=None, markers=()):
    """The entries of data (terminals.json, read) that match what is
    given, and the answer they give.  A value None is not given; "" is
    given as unset, or for xtversion as no answer."""
    entries, releases = entries_of(data)
    candidates = [read_entry(entry) for entry in entries if isinstance(entry, dict)]
    if release is not None:
        if release not in releases:
            raise Refused(f"no release {release!r} in the table: it holds {', '.join(releases)}")
        candidates = [c for c in candidates if c["release"] == release]
    # TERM and TERM_PROGRAM given as markers are the keys of their own,
    # and given as keys are markers too: the environment is one.
    found = given_markers(markers)
    term = folded(term, "TERM", found)
    term_program = folded(term_program, "TERM_PROGRAM", found)
    given = {"xtversion": xtversion, "markers": found if markers else None, "term_program": term_program,
             "term": term}

    evidence, first = [], True
    for key, matching in KEYS:
        if given[key] is None:
            continue
        matched, how = matching(candidates, given[key])
        said = {"key": key, "given": given[key], "how": how}
        if matched is None:
            said["taken"] = "no"
        elif not first and not candidates:
            said["taken"] = "no: no candidate is left"
        elif first or matched:
            # The strongest key given decides the candidates, though it
            # leave none; each weaker one narrows them.
            candidates, said["taken"], first = matched, "yes", False
        else:
            # A weaker key that no candidate left shares was set by an
            # outer terminal or by hand: the stronger evidence stands.
            said["taken"] = "no: no candidate shares it"
        said["candidates"] = len(candidates)
        evidence.append(said)

    figures = {}
    for c in candidates:
        figures.setdefault(tuple(c["runs"][run] for run in RUNS), []).append(c)
    if not candidates:
        answer = UNKNOWN
    elif len(figures) > 1:
        answer = AMBIGUOUS
    elif any(None in pair for pair in next(iter(figures))):
        answer = NOT_MEASURED
    else:
        answer = candidates[0]["entry"]
    return {
        "answer": answer,
        "evidence": evidence,
        "figures": [{"runs": {run: {"cells": cells, "backspaced": backspaced}
                              for run, (cells, backspaced) in zip(RUNS, runs)},
                     "entries": [identity(c) for c in giving]}
                    for runs, giving in figures.items()],
        "candidates": [c["entry"] for c in candidates],
    }


# The command line: each option bound to what it does with its value.

def marker(value):
    if not MARKER.fullmatch(value):
        raise Usage(f"--marker {value}: a marker is NAME or NAME=VALUE, the name of letters, "
                    "digits and underscores, not led by a digit")
    return value


def once(key):
    def setting(asked, value):
        if key in asked:
            raise Usage(f"--{key.replace('_', '-')} is given twice")
        asked[key] = value
    return setting


OPTIONS = {
    "--release": once("release"),
    "--xtversion": once("xtversion"),
    "--term": once("term"),
    "--term-program": once("term_program"),
    "--marker": lambda asked, value: asked.setdefault("markers", []).append(marker(value)),
    "--data": once("data"),
}
# An empty value says unset, or no answer; the others need one.
MAY_BE_EMPTY = {"--xtversion", "--term", "--term-program"}


class Usage(Exception):
    pass


def parse(arguments):
    asked, at = {}, 0
    while at < len(arguments):
        argument = arguments[at]
        name, equals, value = argument.partition("=")
        if name not in OPTIONS:
            raise Usage(f"no option {argument}")
        if not equals:
            if at + 1 == len(arguments):
                raise Usage(f"{name} needs a value")
            at += 1
            value = arguments[at]
        if not value and name not in MAY_BE_EMPTY:
            raise Usage(f"{name} needs a value")
        OPTIONS[name](asked, value)
        at += 1
    return asked


def main(argv):
    if argv[1:] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    try:
        asked = parse(argv[1:])
    except Usage as why:
        print(f"gallery/lookup.py: {why} (gallery/lookup.py --help says how)", file=sys.stderr)
        return 2
    try:
        found = lookup(load(asked.pop("data", DATA)), **asked)
    except Refused as why:
        print(f"gallery/lookup.py: {why}", file=sys.stderr)
        return 1
    print(json.dumps(found, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
