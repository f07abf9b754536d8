"""The case of the gallery: what gallery/make left in docs/gallery and in
the README.
"""

import re
import subprocess
import sys

from common import TOP, check


RELEASES = (TOP / "gallery/releases.tsv").read_text().split()[1:]
FIGURES = ("mode_2027", "pause_column", "end_column", "mode_2027_set", "pause_column_set",
           "end_column_set")


def check_row(row):
    """One terminal's line of results.tsv: measurements only, each a digit a
    DECRQM reply gives, a 0-based column, or "-"; or a row whose package its
    release lacks, with nothing measured."""
    where = f"{row['release']} {row['name']}"
    check(row["release"] in RELEASES, f"{where}: no such release")
    if row["method"] == "not packaged":
        check(all(row[f] == "-" for f in FIGURES + ("version", "picture")),
              f"{where}: a row not packaged holds figures")
        return
    for mode in ("mode_2027", "mode_2027_set"):
        check(re.fullmatch("[0-4]|-", row[mode]), f"{where}: {row[mode]!r} is no answer to DECRQM")
    check(row["pause_column"].isdigit(), f"{where}: no pause column")
    for column in FIGURES[2:]:
        check(re.fullmatch(r"\d+|-", row[column]), f"{where}: {column} {row[column]!r}")
    check(row["picture"].startswith(row["release"] + "/"),
          f"{where}: its picture {row['picture']} is not among its release's")


def case_gallery(command):
    # The gallery's figures are measured by gallery/make, which needs roots
    # and displays; what it left behind can be checked without them: every
    # line a measurement, every picture named once and there, and the page
    # and the README's summary what gallery/render makes of them.
    gallery = TOP / "docs/gallery"
    lines = (gallery / "results.tsv").read_text().splitlines()
    header, rows = lines[0].split("\t"), [line.split("\t") for line in lines[1:]]
    check(header[:2] == ["release", "name"] and set(FIGURES) <= set(header),
          f"results.tsv begins with {header}")
    check(rows, "results.tsv names no terminal")
    named = set()
    for fields in rows:
        check(len(fields) == len(header), f"a results row of {len(fields)} fields: {fields}")
        row = dict(zip(header, fields))
        check_row(row)
        if row["picture"] == "-":
            continue
        shown = gallery / row["picture"]
        check(shown.is_file(), f"{row['release']} {row['name']}: no picture {row['picture']}")
        check(shown.stat().st_size < 60_000, f"{row['picture']} is {shown.stat().st_size} bytes")
        named.add(row["picture"])
    left = {str(p.relative_to(gallery)) for p in gallery.glob("*/*") if p.suffix in (".png", ".txt")}
    check(left <= named, f"pictures that results.tsv does not name: {sorted(left - named)}")
    rendered = subprocess.run([sys.executable, TOP / "gallery/render", "--check"],
                              capture_output=True, text=True)
    check(rendered.returncode == 0, "the gallery page or the README's summary is not what "
                                    f"gallery/render makes of results.tsv: {rendered.stderr}")


NATIVE_CASES = {
    "gallery": case_gallery,
}
