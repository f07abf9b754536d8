"""What every case leans on: the bytes tavrin must write, read from
expected.txt, the pause between them, how long a run may take, where the
project is, and how a case fails or is skipped.
"""

import re
import shutil
import sys
from pathlib import Path

FIXTURE = Path(__file__).with_name("expected.txt")
TOP = Path(__file__).resolve().parent.parent
README = TOP / "README.md"
LENGTHS = (41, 45, 43, 51, 63, 37, 14)
PAUSE = 1
TIMEOUT = 60


def decode(line):
    out = bytearray()
    for token in re.finditer(r"\\b|\\n|<([0-9A-F ]+)>|.", line):
        if token[0] == r"\b":
            out += b"\b"
        elif token[0] == r"\n":
            out += b"\n"
        elif token[1]:
            out += "".join(chr(int(cp, 16)) for cp in token[1].split()).encode()
        else:
            out += token[0].encode("ascii")
    return bytes(out)


WRITES = [decode(line) for line in FIXTURE.read_text("ascii").splitlines()
          if line and not line.startswith("#")]
# Checked even under python3 -O, which drops asserts: every case leans on it.
if tuple(map(len, WRITES)) != LENGTHS:
    sys.exit(f"{FIXTURE.name} has drifted: its writes are {tuple(map(len, WRITES))} bytes long, not {LENGTHS}")
EXPECTED = b"".join(WRITES)
BEFORE_PAUSE = len(EXPECTED) - len(WRITES[-1])


def vocabulary(table):
    """The rows of one of tavrin-measure's tables, tavrin-measure/TABLE.tsv,
    each by its header's names."""
    text = (TOP / "tavrin-measure" / f"{table}.tsv").read_text("utf-8")
    header, *rows = (line.split("\t") for line in text.splitlines()
                     if line and not line.startswith("#"))
    return [dict(zip(header, row)) for row in rows]


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


def need(tool, why):
    if not shutil.which(tool):
        raise Skipped(f"{tool} is not installed, {why}")
