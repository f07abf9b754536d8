"""The case of gallery/tools/pty, the pseudo-terminal the gallery gives a terminal
core that has none: tavrin-measure trusts it to pass every byte both ways
as it comes, on a controlling terminal of the gallery's size.
"""

import os
import select
import subprocess
import sys
import tempfile
import time

from common import TOP, check

BRIDGE = TOP / "gallery/tools/pty"
COLUMNS, ROWS = 64, 9

# The command's own view of its terminal, written to the pty: its size, that
# /dev/tty is it, that it leads its session in the foreground, and that the
# settings are a new pty's (echo and ONLCR on).
LOOK = """
import os, termios
tty = os.open("/dev/tty", os.O_RDWR)
rows, columns = os.get_terminal_size(tty).lines, os.get_terminal_size(tty).columns
attributes = termios.tcgetattr(tty)
os.write(tty, repr((columns, rows, os.getsid(0) == os.getpid() == os.tcgetpgrp(tty),
                    bool(attributes[3] & termios.ECHO), bool(attributes[1] & termios.ONLCR))).encode())
"""

# Raw, then back every byte it reads, so that what the bridge passes is all
# that shapes them.
ECHO_BACK = """
import os, sys, tty
tty.setraw(0)
os.write(1, b"ready")
left = 256
while left:
    data = os.read(0, left)
    os.write(1, data)
    left -= len(data)
"""


def start(*command):
    return subprocess.Popen([BRIDGE, *command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env={**os.environ, "GALLERY_COLUMNS": str(COLUMNS),
                                 "GALLERY_ROWS": str(ROWS)})


def read_until(bridge, size, may_end=False):
    got = b""
    while len(got) < size:
        # Bytes held back would never come: the command waits for them.
        check(select.select([bridge.stdout], [], [], 10)[0], f"nothing more after {got!r}")
        data = os.read(bridge.stdout.fileno(), size - len(got))
        if not data and may_end:
            break
        check(data, f"the bridge's output ended after {got!r}")
        got += data
    return got


def ended(bridge):
    """All the command wrote, and the bridge's status, once nothing holds
    the pty; its input stays open, since closing it would end the bridge."""
    out = b""
    while data := read_until(bridge, 1, may_end=True):
        out += data
    return out, bridge.wait(timeout=20)


def case_gallery_pty(command):
    # The command's terminal as tavrin-measure finds it.
    out, _ = ended(start(sys.executable, "-c", LOOK))
    check(out == repr((COLUMNS, ROWS, True, True, True)).encode(),
          f"the command found its terminal so (columns, rows, leads it, echo, ONLCR): {out!r}")

    # Every byte, each answer on its own write, comes back unchanged, in
    # order, and at once: the command answers only once it has the last.
    bridge = start(sys.executable, "-c", ECHO_BACK)
    read_until(bridge, len(b"ready"))
    sent = bytes(range(256))
    for at in range(0, len(sent), 64):
        bridge.stdin.write(sent[at:at + 64])
        bridge.stdin.flush()
    back = read_until(bridge, len(sent))
    check(back == sent, f"the bytes came back as {back!r}")
    check(bridge.wait(timeout=20) == 0, f"the bridge ended with {bridge.returncode}")

    # Its status is the command's; one that cannot run is 127.
    for argv, status in (((sys.executable, "-c", "raise SystemExit(3)"), 3),
                         ((str(TOP / "no such command"),), 127)):
        _, ended_with = ended(start(*argv))
        check(ended_with == status, f"{argv[-1]}: status {ended_with}, not {status}")

    # Its input closed, the core has gone: it ends at once, and the command,
    # hung up, with it.
    with tempfile.TemporaryDirectory() as work:
        marker = os.path.join(work, "pid")
        bridge = start("sh", "-c", f'echo $$ > {marker}; exec sleep 60')
        for _ in range(200):
            if os.path.exists(marker) and open(marker).read().endswith("\n"):
                break
            time.sleep(0.05)
        pid = int(open(marker).read())
        bridge.stdin.close()
        check(bridge.wait(timeout=5) == 0, f"its input closed, the bridge ended with {bridge.returncode}")
        for _ in range(100):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
            except FileNotFoundError:
                break
            time.sleep(0.05)
        else:
            check(False, "the command outlived its pty")


NATIVE_CASES = {
    "gallery-pty": case_gallery_pty,
}
