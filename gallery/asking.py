"""Asks the terminal on a tty what the gallery records, around a run of
tavrin: its answer about mode 2027 before tavrin starts, and where its
cursor stood during the pause.  Both inside (what the gallery's terminals
run) and measure (what a user runs in a terminal of their own) ask through
this, so that their figures mean the same.
"""

import os
import re
import select
import subprocess
import termios
import time

POSITION = rb"\033\[\d+;(\d+)R"


def ask(tty, request, seconds):
    """Writes request, and returns what the terminal sent back up to its
    cursor position report, or all that came within seconds."""
    saved = termios.tcgetattr(tty)
    quiet = list(saved)
    quiet[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(tty, termios.TCSANOW, quiet)
    try:
        os.write(tty, request)
        answer, deadline = b"", time.monotonic() + seconds
        while not re.search(POSITION, answer) and time.monotonic() < deadline:
            if select.select([tty], [], [], 0.05)[0]:
                answer += os.read(tty, 64)
    finally:
        # A late answer must not be echoed into the picture.
        termios.tcflush(tty, termios.TCIFLUSH)
        termios.tcsetattr(tty, termios.TCSANOW, saved)
    return answer


def run(tavrin, tty, origin=1):
    """Runs tavrin on tty.  Returns the terminal's answer about mode 2027
    (the digit of its reply, or "-" where none came within a second) and
    the 0-based cursor column after row (x)'s three copies (None where no
    report came), from a report that counts from origin."""
    # Terminals answer in order, so once the position report is in, any
    # reply to the mode request has come.  One that does not know the
    # request may print part of it: the screen is cleared after.
    mode = re.search(rb"\033\[\?2027;(\d+)\$y", ask(tty, b"\033[?2027$p\033[6n", 1))
    os.write(tty, b"\033[H\033[2J")
    probe = subprocess.Popen([tavrin], stdin=tty, stdout=tty)
    try:
        # Half-way through the pause.  The request follows the glyphs through
        # the terminal's input, and the backspaces follow it, so the answer is
        # about the glyphs alone however slowly the terminal draws.
        time.sleep(0.5)
        report = re.search(POSITION, ask(tty, b"\033[6n", 5))
        probe.wait()
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait()
    return mode[1].decode() if mode else "-", int(report[1]) - origin if report else None
