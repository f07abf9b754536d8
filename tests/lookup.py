"""The case of gallery/lookup.py: every entry of the committed
terminals.json found by what it says of itself, an answer only where the
candidates agree, a table of lookups whose answer is known, markers on a
small table made from the committed one, and the command line's refusals.
"""

import importlib.util
import json
import subprocess
import sys
import tempfile
from pathlib import Path

from common import TOP, check

SCRIPT = TOP / "gallery/lookup.py"
DATA = TOP / "docs/gallery/terminals.json"
RUNS = ("found", "reset", "set")
# Imported by path: its name is this module's too.
found = importlib.util.spec_from_file_location("gallery_lookup", SCRIPT)
gallery_lookup = importlib.util.module_from_spec(found)
found.loader.exec_module(gallery_lookup)


def own_markers(entry):
    recorded = gallery_lookup.markers_of(entry.get("markers"))
    return None if recorded is None else [marker if value is None else f"{marker}={value}"
                                          for marker, value in recorded.items()]


def figures(entry):
    return tuple((entry["runs"][run].get("cells"), entry["runs"][run].get("backspaced")) for run in RUNS)


def measured(pair):
    return all(isinstance(value, (int, float)) and not isinstance(value, bool) for value in pair)


def name(entry):
    return f"{entry['release']} {entry['row']}"


def run(*arguments):
    return subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True)


def check_own_identity(data):
    # Each entry, looked up by all it says of itself (the release too, or
    # not), is a candidate; and over all those lookups an answer is given
    # only where every candidate gives the same cells and backspaces in
    # each run, each measured, and it is one of them; where they differ
    # it is ambiguous, and where they agree unmeasured, not measured.
    for entry in data["entries"]:
        # A value where it holds one, "" where it says there is none.
        said = {key: gallery_lookup.value(entry[key]) for key in ("xtversion", "term", "term_program")}
        markers = own_markers(entry)
        for release in (gallery_lookup.value(entry["release"]) or None, None):
            found = gallery_lookup.lookup(data, release=release, markers=markers or (), **said)
            candidates = found["candidates"]
            check(entry in candidates, f"{name(entry)}, looked up by {said} and markers {markers} "
                                       f"in release {release}, is no candidate: {found['evidence']}")
            agreed = len({figures(c) for c in candidates}) == 1
            whole = agreed and all(map(measured, figures(entry)))
            answer = found["answer"] if isinstance(found["answer"], str) else name(found["answer"])
            expected = "an entry" if whole else "not measured" if agreed else "ambiguous"
            check(answer == expected if not whole else isinstance(found["answer"], dict),
                  f"{name(entry)}, looked up by {said}: the answer is {answer}, not {expected}, "
                  f"of candidates {[name(c) for c in candidates]}")
            check(not whole or found["answer"] in candidates, f"{name(entry)}'s lookup answers {answer}, "
                                                              "no candidate")
            named = sorted((e["release"], e["row"]) for group in found["figures"] for e in group["entries"])
            check(named == sorted((c["release"], c["row"]) for c in candidates),
                  f"{name(entry)}'s lookup names in its figures {named}, not its candidates")


# Lookups whose answer the committed table knows: the arguments, then the
# answer (a row of a release, or a state), then the candidates, where the
# case says them.
CASES = [
    ("xterm by its answer alone", ["--xtversion", "XTerm(379)"], ("bookworm", "xterm"), None),
    ("xterm by its answer and the rest", ["--xtversion", "XTerm(379)", "--term", "xterm", "--term-program="],
     ("bookworm", "xterm"), None),
    ("a version between two measured, which agree", ["--xtversion", "XTerm(390)"], ("bookworm", "xterm"),
     None),
    ("an answer that gives no version", ["--xtversion", "Konsole"], ("bookworm", "konsole"), None),
    ("TERM_PROGRAM that an outer terminal left, which the answer outweighs",
     ["--xtversion", "XTerm(412)", "--term-program", "vscode"], ("testing", "xterm"), None),
    ("foot in its two configurations", ["--xtversion", "foot(1.28.0)", "--term", "foot"], "ambiguous",
     {("testing", "foot-wcswidth"), ("testing", "foot-double-width")}),
    ("libvterm in three programs", ["--xtversion", "libvterm(0.3)", "--term", "xterm-256color",
                                    "--release", "testing"],
     "ambiguous", {("testing", "vim"), ("testing", "neovim"), ("testing", "vterm")}),
    ("an answer no entry gives, whose TERM many do", ["--xtversion", "WezTerm 20240203-110809-5046fc22",
                                                     "--term", "xterm-256color"], "unknown", set()),
    ("a TERM_PROGRAM no entry has", ["--term-program", "vscode", "--term", "xterm-256color"], "unknown",
     set()),
    ("a terminal that answers nothing", ["--term", "bterm"], "not measured",
     {("bookworm", "bterm"), ("trixie", "bterm"), ("testing", "bterm")}),
]


def check_cases():
    for what, arguments, answer, rows in CASES:
        done = run(*arguments)
        check(done.returncode == 0 and not done.stderr,
              f"{what}: gallery/lookup.py {arguments} exits {done.returncode}: {done.stderr}")
        found = json.loads(done.stdout)
        got = found["answer"] if isinstance(found["answer"], str) else \
            (found["answer"]["release"], found["answer"]["row"])
        check(got == answer, f"{what}: the answer is {got}, not {answer}: {found['evidence']}")
        candidates = {(c["release"], c["row"]) for c in found["candidates"]}
        if rows is not None:
            check(candidates == rows, f"{what}: the candidates are {sorted(candidates)}, not {sorted(rows)}")
        if answer == "ambiguous":
            # Each set of figures names its entries, and so the
            # configurations, that give it.
            groups = [{(e["release"], e["row"]) for e in group["entries"]} for group in found["figures"]]
            check(len(groups) > 1 and set().union(*groups) == rows,
                  f"{what}: the figures name {groups}")
            held = {(c["release"], c["row"]): c.get("configuration") for c in found["candidates"]}
            named = {(e["release"], e["row"]): e.get("configuration")
                     for group in found["figures"] for e in group["entries"]}
            check(named == held, f"{what}: the figures name the configurations {named}, not {held}")


# Markers given to entries of the committed table, each by release and
# row, to show how they weigh: an identity variable set by a terminal,
# inherited or not, by a program inside another, and versions among them.
MARKED = {
    ("testing", "vim"): ["VIM_TERMINAL=902"], ("testing", "neovim"): ["NVIM"],
    ("testing", "vterm"): ["INSIDE_EMACS=29.1,vterm"], ("testing", "xterm"): [],
    ("testing", "sakura"): ["VTE_VERSION=8401"], ("trixie", "sakura"): ["VTE_VERSION=8001"],
    ("testing", "gnome-terminal"): ["VTE_VERSION=8401", "GNOME_TERMINAL_SCREEN"],
    ("testing", "tmux"): ["TMUX"], ("bookworm", "kitty"): ["KITTY_WINDOW_ID"],
    ("testing", "kitty"): ["KITTY_WINDOW_ID"],
}
# What is asked of that table, and the candidates.
BY_MARKERS = [
    (dict(xtversion="libvterm(0.3)"), {"testing vim", "testing neovim", "testing vterm"}),
    (dict(xtversion="libvterm(0.3)", markers=["VIM_TERMINAL=902"]), {"testing vim"}),
    # One inherited from the terminal outside keeps none out.
    (dict(xtversion="libvterm(0.3)", markers=["NVIM", "VTE_VERSION=8401"]), {"testing neovim"}),
    (dict(xtversion="XTerm(412)", markers=["VTE_VERSION=8401"]), {"testing xterm"}),
    # A terminal that sets a marker not given is no candidate.
    (dict(markers=["VTE_VERSION=8401", "GNOME_TERMINAL_SCREEN"]), {"testing gnome-terminal"}),
    (dict(markers=["VTE_VERSION=8401"]), {"testing sakura"}),
    (dict(markers=["VTE_VERSION=7600"]), {"testing sakura", "trixie sakura"}),
    # The outer terminal's version does not outweigh the multiplexer.
    (dict(markers=["TMUX", "VTE_VERSION=8401"]), {"testing tmux", "testing sakura"}),
    (dict(markers=["KITTY_WINDOW_ID"]), {"bookworm kitty", "testing kitty"}),
    (dict(markers=["TMUX"]), {"testing tmux"}),
    (dict(markers=["VIM_TERMINAL"], term_program="tmux"), {"testing vim"}),
]


def check_markers(data):
    entries = [dict(entry, markers=MARKED[entry["release"], entry["row"]]) for entry in data["entries"]
               if (entry["release"], entry["row"]) in MARKED]
    table = {**data, "entries": entries}
    for asked, rows in BY_MARKERS:
        found = gallery_lookup.lookup(table, **asked)
        candidates = {name(c) for c in found["candidates"]}
        check(candidates == rows, f"{asked}: the candidates are {sorted(candidates)}, not {sorted(rows)}: "
                                  f"{found['evidence']}")
        check(isinstance(found["answer"], dict) == (len({figures(c) for c in found["candidates"]}) == 1),
              f"{asked}: the answer is {found['answer']}")
    # TERM_PROGRAM by its name alone is set, to what is not said: it is
    # no key of its own, as unset would be.
    found = gallery_lookup.lookup(table, xtversion="tmux 3.7c", markers=["TERM_PROGRAM", "TMUX"])
    keys = [said["key"] for said in found["evidence"]]
    check(keys == ["xtversion", "markers"], f"TERM_PROGRAM as a marker by its name alone gave "
                                            f"{found['evidence']}")
    # A table that records no markers takes none as evidence.
    for entry in entries:
        entry.pop("markers")
    found = gallery_lookup.lookup(table, xtversion="libvterm(0.3)", markers=["VIM_TERMINAL"])
    check(found["answer"] == "ambiguous", f"markers that the table never records decided {found['answer']}")


def check_parsed(data):
    # The answer given is parsed as the table's own are, where the table
    # holds them parsed.
    for entry in data["entries"]:
        if "xtversion_name" in entry and gallery_lookup.value(entry["xtversion"]):
            parsed = gallery_lookup.parsed_xtversion(entry["xtversion"])
            held = (entry["xtversion_name"], gallery_lookup.value(entry["xtversion_version"]) or None)
            check(parsed == held, f"{name(entry)}: {entry['xtversion']!r} is parsed as {parsed}, "
                                  f"the table holds {held}")


def check_states():
    # Every state the schema names is read as there being nothing to
    # find, or as what the gallery cannot say, and not as both.
    schema = json.loads((TOP / "docs/gallery/terminals.schema.json").read_text())
    states = set(schema["$defs"]["state"]["enum"])
    absent, unsaid = gallery_lookup.ABSENT, gallery_lookup.UNSAID
    check(states == absent | unsaid and not absent & unsaid,
          f"the schema's states {sorted(states)} are not the lookup's, {sorted(absent)} and {sorted(unsaid)}")


# What the command line refuses: the arguments, the exit status, and what
# its message names.
REFUSED = [
    (["--data", "/nonexistent/terminals.json"], 1, "/nonexistent/terminals.json"),
    (["--release", "sid"], 1, "no release 'sid'"),
    (["--marker", "9LIVES"], 2, "--marker 9LIVES"),
    (["--marker", "VTE-VERSION=1"], 2, "--marker VTE-VERSION=1"),
    (["--marker", "TERM=xterm", "--term", "linux"], 1, "TERM is given twice"),
    (["--term"], 2, "--term needs a value"),
    (["--release="], 2, "--release needs a value"),
    (["--term", "xterm", "--term", "linux"], 2, "--term is given twice"),
    (["--terminal", "xterm"], 2, "no option --terminal"),
]


def check_refused(data):
    with tempfile.TemporaryDirectory() as work:
        # A table cut short; one of format 1, a bare array of entries; one
        # of a format to come.
        tables = {"cut": ('{"format": 2, "entries": [', "is not JSON"),
                  "bare": (json.dumps(data["entries"]), "no object that holds entries"),
                  "later": (json.dumps({**data, "format": 3}), "of format 3")}
        refused = list(REFUSED)
        for name, (held, named) in tables.items():
            (Path(work) / name).write_text(held)
            refused.append((["--data", str(Path(work) / name), "--term", "xterm"], 1, named))
        for arguments, status, named in refused:
            done = run(*arguments)
            check(done.returncode == status and not done.stdout and named in done.stderr,
                  f"gallery/lookup.py {arguments} exits {done.returncode}, not {status}, "
                  f"printing {done.stdout!r} and {done.stderr!r}")


def case_lookup(command):
    data = gallery_lookup.load(DATA)
    check_own_identity(data)
    check_cases()
    check_markers(data)
    check_parsed(data)
    check_states()
    check_refused(data)


NATIVE_CASES = {
    "lookup": case_lookup,
}
