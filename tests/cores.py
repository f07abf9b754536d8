"""The case of the gallery's Go program for terminal cores
(gallery/kinds/library/golang), built with a core of the test's own that
answers nothing and whose cursor is the count of bytes fed to it:
tavrin-measure trusts the program to answer each cursor position request
at once, from the cursor once all before the request is fed, however the
request is split, and to pass every other byte on to the core; the
picture of the clusters, to have written the core's screen by the time
its answer after a piece has come.  Built with a terminal of the test's
own, it writes the screen when asked by SIGUSR1, and again at the end.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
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

# A terminal that says it runs COMMAND, then runs until its standard input ends.
WAITING = """package main

import (
	"fmt"
	"io"
	"os"
)

type waiting struct{}

func init() { newTerminal = func(columns, rows int) terminal { return waiting{} } }

func (waiting) run(command string) error {
	fmt.Println("running", command)
	_, err := io.Copy(io.Discard, os.Stdin)
	return err
}

func (waiting) lines() []string { return []string{"its screen  "} }
"""

# Each piece written, and the answers due before the next: a request split
# in two, one split after its ESC, the start of one that turns out to be
# none, two in one piece; then as gallery/tools/inside asks after the
# clusters' picture, one after a piece and one more once it is answered.
PIECES = [(b"ab\x1b[6", b""), (b"n\x1b", b"\x1b[1;7R"), (b"[6nc\x1b[", b"\x1b[1;11R"), (b"x", b""),
          (b"\x1b[6n\x1b[6n", b"\x1b[1;19R\x1b[1;23R"), (b"drawn\x1b[6n", b"\x1b[1;32R"), (b"\x1b[6n", b"\x1b[1;36R")]


def build(work, name, core):
    source = work / name
    source.mkdir()
    for go in (TOP / "gallery/kinds/library/golang").glob("*.go"):
        shutil.copy(go, source)
    (source / f"{name}.go").write_text(core)
    env = dict(os.environ, GO111MODULE="off", GOPATH=str(work / "gopath"), GOCACHE=str(work / "cache"),
               GOPROXY="off", GOTOOLCHAIN="local", GOFLAGS="", CGO_ENABLED="0")
    built = subprocess.run(["go", "build", "-o", str(work / name / name), "."], cwd=source, env=env,
                           capture_output=True, text=True)
    check(built.returncode == 0, f"the Go program did not build: {built.stderr}")
    return work / name / name


def case_gallery_go_cores(command):
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        size = dict(os.environ, GALLERY_COLUMNS="64", GALLERY_ROWS="9")
        core = subprocess.Popen([build(work, "counting", COUNTING), work / "text"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, env=size)
        for piece, due in PIECES:
            core.stdin.write(piece)
            core.stdin.flush()
            got = b""
            while len(got) < len(due):
                # An answer held back would never come: the program waits for it.
                check(select.select([core.stdout], [], [], 10)[0], f"after {piece!r}, only {got!r}")
                got += os.read(core.stdout.fileno(), len(due) - len(got))
            check(got == due, f"after {piece!r} it answered {got!r}, not {due!r}")
        # By the last answer, all before its piece was written out.
        fed = b"".join(piece for piece, _ in PIECES)
        shown = {'"' + sent.decode().replace("\x1b", "\\x1b") + '"\n' for sent in (fed[:-len(PIECES[-1][0])], fed)}
        text = (work / "text").read_text()
        check(text in shown, f"by its last answers, the text was {text!r}")
        core.stdin.close()
        check(core.stdout.read() == b"" and core.wait(timeout=20) == 0,
              f"it answered more at the end, or ended with {core.returncode}")
        text = (work / "text").read_text()
        check(text == max(shown, key=len), f"the core was fed {text!r}")

        terminal = subprocess.Popen([build(work, "waiting", WAITING), "a command", work / "asked"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=size)
        check(terminal.stdout.readline() == b"running a command\n", "the terminal ran no command")
        # Asked as the kind asks, once the command has run a while: the text
        # appears whole, by its rename, or not at all.
        terminal.send_signal(signal.SIGUSR1)
        for _ in range(200):
            if (work / "asked").exists() or terminal.poll() is not None:
                break
            time.sleep(0.1)
        asked = (work / "asked").read_text() if (work / "asked").exists() else None
        check(asked == "its screen\n", f"asked, the terminal wrote {asked!r}, and is {terminal.poll()}")
        (work / "asked").unlink()
        terminal.stdin.close()
        check(terminal.wait(timeout=20) == 0 and (work / "asked").read_text() == "its screen\n",
              f"at the end, the terminal ended with {terminal.returncode}, or wrote its text not again")


NATIVE_CASES = {
    "gallery-go-cores": case_gallery_go_cores,
}
