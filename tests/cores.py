"""The case of the gallery's Go program for terminal cores
(gallery/kinds/library/golang), built with a core of the test's own that
answers nothing and whose cursor is the count of bytes fed to it:
tavrin-measure trusts the program to answer each cursor position request
at once, from the cursor once all before the request is fed, however the
request is split, and to pass every other byte on to the core.
"""

import os
import select
import shutil
import subprocess
import tempfile
from pathlib import Path

from common import TOP, check

COUNTING = """package main

import "fmt"

type counting struct{ fed []byte }

func init() { newScreen = func(columns, rows int) screen { return &counting{} } }

func (c *counting) write(bytes []byte) { c.fed = append(c.fed, bytes...) }

func (c *counting) cursor() (row, column int) { return 0, len(c.fed) }

func (c *counting) lines() []string { return []string{fmt.Sprintf("%q", c.fed)} }
"""

# Each piece written, and the answers due before the next: a request split
# in two, one split after its ESC, the start of one that turns out to be
# none, two in one piece.
PIECES = [(b"ab\x1b[6", b""), (b"n\x1b", b"\x1b[1;7R"), (b"[6nc\x1b[", b"\x1b[1;11R"), (b"x", b""),
          (b"\x1b[6n\x1b[6n", b"\x1b[1;19R\x1b[1;23R")]


def build(work):
    source = work / "source"
    source.mkdir()
    for go in (TOP / "gallery/kinds/library/golang").glob("*.go"):
        shutil.copy(go, source)
    (source / "counting.go").write_text(COUNTING)
    env = dict(os.environ, GO111MODULE="off", GOPATH=str(work / "gopath"), GOCACHE=str(work / "cache"),
               GOPROXY="off", GOTOOLCHAIN="local", GOFLAGS="", CGO_ENABLED="0")
    built = subprocess.run(["go", "build", "-o", str(work / "core"), "."], cwd=source, env=env,
                           capture_output=True, text=True)
    check(built.returncode == 0, f"the Go program did not build: {built.stderr}")
    return work / "core"


def case_gallery_go_cores(command):
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        core = subprocess.Popen([build(work), work / "text"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=dict(os.environ, GALLERY_COLUMNS="64", GALLERY_ROWS="9"))
        for piece, due in PIECES:
            core.stdin.write(piece)
            core.stdin.flush()
            got = b""
            while len(got) < len(due):
                # An answer held back would never come: the program waits for it.
                check(select.select([core.stdout], [], [], 10)[0], f"after {piece!r}, only {got!r}")
                got += os.read(core.stdout.fileno(), len(due) - len(got))
            check(got == due, f"after {piece!r} it answered {got!r}, not {due!r}")
        core.stdin.close()
        check(core.stdout.read() == b"" and core.wait(timeout=20) == 0,
              f"it answered more at the end, or ended with {core.returncode}")
        fed = b"".join(piece for piece, _ in PIECES)
        text = (work / "text").read_text()
        check(text == '"' + fed.decode().replace("\x1b", "\\x1b") + '"\n', f"the core was fed {text!r}")


NATIVE_CASES = {
    "gallery-go-cores": case_gallery_go_cores,
}
