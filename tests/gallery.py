"""The case of the gallery: what gallery/make left in docs/gallery and in
the README.
"""

import csv
import subprocess
import sys

from common import TOP, check


def case_gallery(command):
    # The gallery's figures are measured by gallery/make, which needs roots
    # and displays; what it left behind can be checked without them.
    # gallery/render checks every line of results.tsv, by its columns'
    # names, and that every picture it names is there; what is left here is
    # that the page and the README's summary are what it makes of them, and
    # that no picture is too large or named by no line.
    rendered = subprocess.run([sys.executable, TOP / "gallery/render", "--check"],
                              capture_output=True, text=True)
    check(rendered.returncode == 0, "the gallery page or the README's summary is not what "
                                    f"gallery/render makes of results.tsv: {rendered.stderr}")
    gallery = TOP / "docs/gallery"
    with open(gallery / "results.tsv", newline="") as lines:
        named = {row["picture"] for row in csv.DictReader(lines, delimiter="\t",
                                                          quoting=csv.QUOTE_NONE)} - {"-"}
    for picture in named:
        size = (gallery / picture).stat().st_size
        check(size < 60_000, f"{picture} is {size} bytes")
    left = {str(p.relative_to(gallery)) for p in gallery.glob("*/*") if p.suffix in (".png", ".txt")}
    check(left <= named, f"pictures that results.tsv does not name: {sorted(left - named)}")


NATIVE_CASES = {
    "gallery": case_gallery,
}
