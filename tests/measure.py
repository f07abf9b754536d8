"""The cases of tavrin-measure: run in a tmux pane as a user would run it,
and on a pseudo-terminal whose far end this module plays, a terminal that
keeps its cursor as xterm does and answers when and how a case wants, so
that every byte the program sends, every answer's timing and the tty's
settings can be checked.  That far end can also be hostile: a slow link,
answers too late, keys typed at the worst moment, reports nobody asked
for, margins or tty settings an earlier program left, a window resized or
written to by another program, another reader of the terminal, a stop and
a continue, a signal, a hang-up.  Under Wine,
tavrin-measure.exe runs in the console that Wine makes on such a
pseudo-terminal, and with no console at all.
"""

import contextlib
import fcntl
import os
import random
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse
import zlib
from pathlib import Path

from common import EXPECTED, PAUSE, TIMEOUT, WRITES, Failed, check, need, vocabulary
from tracing import strace_command, traced_calls

ASK_MODE, ASK_POSITION, ASK_ATTRIBUTES = b"\033[?2027$p", b"\033[6n", b"\033[c"
ASK_VERSION, HOME = b"\033[>0q", b"\033[H"
# DECSC and DECRC: the cursor kept before the first questions, and put back
# where the screen was never cleared.
SAVE_CURSOR, RESTORE_CURSOR = b"\0337", b"\0338"
# Origin mode, left and right margin mode, and the scroll region (DECRQSS
# for DECSTBM); then a carriage return from the far right, which a left
# margin would stop.
ASK_MARGINS = b"\033[?6$p\033[?69$p\033P$qr\033\\\033[999C\r"
CLEAR = HOME + b"\033[2J"
SET_MODE, RESET_MODE = b"\033[?2027h", b"\033[?2027l"
# The bytes of a run before tavrin's pause as the terminal receives them:
# each line feed gets the tty's carriage return; the closing write,
# WRITES[-1], comes as it is.
BEFORE_PAUSE = EXPECTED[:-len(WRITES[-1])].replace(b"\n", b"\r\n")
# Where the terminal's cursor stands, counted from the home cell, once row
# (x)'s three copies are drawn: its tag and two cells for each man and ear
# of rice.
PAUSE_ROW, PAUSE_COLUMN = 5, 16
# The clusters of tavrin-measure --clusters, by their text: their cells as
# the sum of their code points' widths, and as one.
CLUSTER_CELLS = {"".join(chr(int(point, 16)) for point in row["code_points"].split()):
                 (int(row["sum"]), int(row["one"])) for row in vocabulary("clusters")}
# What an xterm-like terminal answers to primary device attributes.
ATTRIBUTES = b"\033[?62;22c"
# Any answer of the far end, or a key, as the tty would echo it back, with
# ECHOCTL or without: none may come back, since the tty must never echo
# while answers can arrive.
ECHOED = re.compile(rb"\^\[|\033(\[(\d+;\d+R|\?[\d;]+c|\?\d+;\d\$y)|P>\||P\d\$r)")
# The line's fields, by name, in order, as its vocabulary names them.
FIELDS = "\t".join(row["name"] for row in vocabulary("fields")) + "\n"
SYSTEM = f"{os.uname().sysname} {os.uname().release}"
# $TERM as every case but those about it sets it.
TERM = "xterm-256color"
# The columns of a run that gives the sequence four cells, or two.
APART, JOINED = "16\t19", "10\t13"
DERIVED = {APART: "4\t5", JOINED: "2\t5"}


def xterm_line(found="2", then="1", reset="2", columns=(APART, APART, APART), xtversion="-",
               left="0", left_by="none", da1="answered", method="cursor position report"):
    """The figures of an xterm-like terminal, which gives the man and the ear
    of rice two cells each and the joiner none, as it answers them with mode
    2027 found as `found`, after it was asked to set it and to reset it, and
    the columns of each run as found, set and reset: the fields from
    mode_2027 to da1."""
    found_at, set_at, reset_at = columns
    return (f"{found}\t{found_at}\t{then}\t{set_at}\t{DERIVED[found_at]}\t{DERIVED[set_at]}\t"
            f"{method}\t{reset}\t{reset_at}\t{DERIVED[reset_at]}\t{xtversion}\t"
            f"{left}\t{SYSTEM}\t{left_by}\t{da1}")


def named(terminal="xterm-like", version="1", name_from="argument", term=TERM, term_program="-",
          markers="-"):
    """The line's fields about names: the first two, then the four before
    the version that measured."""
    return terminal, version, name_from, term, term_program, markers


# The version of tavrin-measure, which the line ends with.
MEASURED_BY = "1.2.0"


def whole_line(names, line):
    return "\t".join([*names[:2], line, *names[2:], MEASURED_BY]) + "\n"


XTERM_LINE = xterm_line()
# A case's arguments, TAVRIN standing for the tavrin to run, with the names
# it gives by default; and the environment every case starts from, whose
# names it may change.
TAVRIN = "<tavrin>"
GIVEN_TAVRIN = ("--tavrin", TAVRIN)
ARGUMENTS = (*GIVEN_TAVRIN, "xterm-like", "1")
# The environment's markers are unset but where a case sets them, whatever
# terminal runs the tests.
MARKERS = [row["name"] for row in vocabulary("markers")]
ENVIRONMENT = {"TERM": TERM, "TERM_PROGRAM": None, "TERM_PROGRAM_VERSION": None,
               **dict.fromkeys(MARKERS)}


def environment(changes):
    """The tests' environment with ENVIRONMENT's changes and then these, a
    None unsetting."""
    return {name: value for name, value in {**os.environ, **ENVIRONMENT, **changes}.items()
            if value is not None}

# What tmux answers, by its version: the fields from mode_2027 to da1.
TMUX_ANSWERS = {"3.3a": "-\t10\t13\t-\t10\t13\t2\t5\t2\t5\tcursor position report\t-\t10\t13\t"
                        f"2\t5\ttmux 3.3a\t0\t{SYSTEM}\tnone\tanswered"}
# What Wine's console answers, from mode_2027 to da1, as the gallery's Wine
# row has it: no escape request, so one run, read through the console's own
# API; a cell for each UTF-16 code unit, five a copy; and
# DISABLE_NEWLINE_AUTO_RETURN ignored, so that the closing line feed goes
# back to the margin.  Nor a second or third run, a version, what the
# questions left, or whether device attributes are answered.
WINE_CONSOLE_LINE = ("-\t19\t-\t-\t-\t-\t5\t-\t-\t-\tGetConsoleScreenBufferInfo" +
                     "\t-" * 7 + "\t{system}\t-\t-")
ANSWER_WAIT = 5
# After giving up, how long it waits for the answer to one last request.
DRAIN_WAIT = 10
# The test reads each write from the pty a moment after the program made
# it, so the pause it sees between row (x) and the closing write may come
# out that much short.
PAUSE_SLACK = 0.05
# A shell with job control in small: the session's leader, running the
# command in a process group of its own in the foreground, and ending as it
# ended.  Ctrl-Z stops only a group with a parent elsewhere in its session;
# the kernel ignores it in any other.  The session, and with it the tty's
# hangup, ends only once every process the command left has ended too, so
# that one that outlives it is seen at work, not hung up on.  SIGUSR2 has it
# take the terminal back, as a shell does for bg.
JOB_SHELL = """
import ctypes, os, signal, sys
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    for number in signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ:
        signal.signal(number, signal.SIG_DFL)
    os.execvp(sys.argv[1], sys.argv[1:])
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
signal.signal(signal.SIGUSR2, lambda *_: os.tcsetpgrp(0, os.getpgrp()))
status = os.waitpid(pid, 0)[1]
try:
    while True:
        os.wait()
except ChildProcessError:
    pass
if os.WIFSIGNALED(status):
    if os.WTERMSIG(status) != signal.SIGKILL:
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def programs(command, work):
    """tavrin-measure beside the tavrin that CTest names, as a command, and
    a tavrin it can start: under an emulator, a script that starts tavrin
    under it too."""
    *emulator, tavrin = command
    # A case may empty PATH: the emulator is named by its full path.
    emulator = [shutil.which(word) or word for word in emulator[:1]] + emulator[1:]
    suffix = ".exe" if tavrin.endswith(".exe") else ""
    measure = [*emulator, str(Path(tavrin).with_name("tavrin-measure" + suffix))]
    if emulator:
        script = Path(work, "tavrin")
        script.write_text(f"#!/bin/sh\nexec {shlex.join([*emulator, tavrin])}\n")
        script.chmod(0o755)
        tavrin = str(script)
    return measure, tavrin


class Terminal:
    """The far end of a pseudo-terminal, playing a terminal of the given
    size: a wide code point takes two cells and a joiner none, a backspace
    moves one cell left and stops at the margin, a line feed moves down
    alone.  It answers cursor position requests, primary device attributes
    (where `attributes`) and DECRQM for mode 2027 (as `mode` says: 2 reset,
    1 set, 4 permanently reset) and XTVERSION (where `version` gives its
    text), in order, each `delay(n)` seconds or more after the nth answer's
    request has reached it, where `answers(n)`.  Where `joins_when_set`, the
    joined sequence takes two cells while mode 2027 is set; a request
    whose final bytes are among `prints` (b"$p" for DECRQM, b"q" for
    XTVERSION) is no sequence it knows, and those bytes are printed.

    Between it and the pty lies a link: each piece the program sends
    reaches the terminal, and each answer or key reaches the program,
    `link(n)` seconds later, the nth crossing either way, never overtaking
    the one before; where `in_pieces`, each byte of an answer crosses on
    its own.  `twice` sends every report twice; `mode_late` holds a mode
    report back until 50 ms after the position report that follows it.

    It keeps margins as xterm does, set by `earlier`, the sequences a program
    before this one sent (DECSTBM, CSI ? 6 h, CSI ? 69 h, DECSLRM): a line
    feed on the scroll region's bottom row scrolls, leaving the cursor there;
    a carriage return at or right of the left margin goes to it; with origin
    mode set, the home cell is the region's top left, from which positions
    are counted in its reports.  Where `latin1`, it reads no UTF-8, as
    xterm +u8 does: each byte is a character of Latin-1 or a C1 control,
    of which only reverse index does anything: it goes up a row, staying
    on the top one.  It answers DECRQM for origin mode and for
    left and right margin mode and DECRQSS for the scroll region where
    `tells_margins`, as not recognised where it is False, not at all where
    None.  `tty` are stty's words for the tty's settings as found.  Its
    position reports count rows and columns from `counts_from`; where
    `eight_bit`, its answers begin and end with C1 controls (S8C1T); where
    `per_read`, it writes answers only as it reads, at most that many bytes
    of them after each read; where `keeps`, it keeps that many bytes of
    answers to each piece it reads, and loses every answer past them.

    Text written since the cursor last moved otherwise that is one of
    tavrin-measure/clusters.tsv's clusters takes the cells of its sum
    reading, or of its one reading where the joined sequence would take
    two; where `steps_clusters` too, a backspace right after such a
    cluster goes back over the whole of it.
    """

    def __init__(self, columns=64, rows=9, answers=True, delay=lambda n: 0, link=lambda n: 0,
                 attributes=True, mode="2", twice=False, mode_late=False, version=None,
                 joins_when_set=False, prints=(), earlier=b"", tells_margins=True, tty=(),
                 counts_from=1, eight_bit=False, in_pieces=False, latin1=False,
                 steps_clusters=False, per_read=None, keeps=None):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        if tty:
            subprocess.run(["stty", *tty], stdin=self.slave, check=True)
        self.rows, self.columns, self.counts_from = rows, columns, counts_from
        self.eight_bit, self.in_pieces = eight_bit, in_pieces
        self.latin1 = latin1
        self.top, self.bottom, self.left = 0, rows - 1, 0
        self.origin = self.side_margins = False
        self.answers = answers if callable(answers) else lambda n: answers
        self.delay, self.link, self.attributes = delay, link, attributes
        self.twice, self.mode_late = twice, mode_late
        self.version, self.joins_when_set, self.prints = version, joins_when_set, prints
        self.tells_margins = tells_margins
        self.joining = False
        self.steps_clusters = steps_clusters
        self.per_read = self.allowance = per_read
        self.keeps = self.room = keeps
        self.text, self.text_from, self.cluster_from = "", 0, None
        self.row = self.column = 0
        self.saved = (0, 0)
        self.found = self.mode = mode
        self.received = b""  # every byte the program sent, as read from the pty
        self.reads = []  # (when, how much of received had come by then)
        self.pending = b""
        self.transit = []  # (when, bytes): the program's, on their way to the terminal
        self.due = []  # (when, bytes): answers and keys, on their way to the program
        self.held = None
        self.requests = self.crossings = 0
        self.pauses = self.closings = 0  # rows (x) drawn, closing writes begun
        self.watchers = []  # (test, action): action() once test() holds
        self.job = False
        self.feed(earlier)

    def start(self, command, env=None, stdout=subprocess.PIPE, close_stdout=False, job=False,
              ignored=()):
        """Starts the command with this terminal as its controlling one and
        its standard input, and its standard output too where `stdout` is
        the terminal's slave; under a shell with job control where `job`;
        with the signals `ignored` ignored, as nohup leaves SIGHUP."""
        self.before = termios.tcgetattr(self.slave)
        self.job = job
        slave = self.slave

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            if close_stdout:
                os.close(1)
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        if job:
            command = [sys.executable, "-c", JOB_SHELL, *command]
        self.proc = subprocess.Popen(command, stdin=slave, stdout=stdout,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=take_terminal)
        self.started = time.monotonic()
        return self

    def foreground(self):
        """The process group that the terminal's keys and signals reach."""
        group = os.tcgetpgrp(self.master)
        check(group > 0, "the terminal has no foreground process group")
        return group

    def when(self, test, action):
        self.watchers.append((test, action))

    def serve(self):
        """Plays the terminal until the command ends, and a little after;
        returns its status, standard output and standard error, and the
        seconds it took."""
        out = err = b""
        streams = {stream.fileno(): name for stream, name in ((self.proc.stdout, "out"),
                                                              (self.proc.stderr, "err")) if stream}
        deadline = self.started + TIMEOUT
        while streams or self.proc.poll() is None:
            check(time.monotonic() < deadline, f"tavrin-measure still ran after {TIMEOUT} s")
            for fd in self.pump(streams):
                data = os.read(fd, 4096)
                if not data:
                    del streams[fd]
                elif streams[fd] == "out":
                    out += data
                else:
                    err += data
        took = time.monotonic() - self.started
        self.after = termios.tcgetattr(self.slave)
        self.settle()
        return self.proc.returncode, out.decode(), err.decode(), took

    def settle(self, linger=0.2):
        """Plays on once the command has ended: what it sent last still
        crosses the link and is answered, however late, and the tty echoes
        whatever reaches it now, as a shell's would, until `linger` seconds
        after the last answer."""
        until = 0
        while self.transit or self.due or time.monotonic() < until:
            if self.transit or self.due:
                until = time.monotonic() + linger
            self.pump()

    def pump(self, streams=()):
        """One turn: takes in what the program sent, lets the terminal see
        what has crossed the link, sends what is due, runs the watchers.
        Returns those of `streams` that can be read."""
        soon = min([when for when, _ in self.transit + self.due], default=time.monotonic() + 0.05)
        ready, _, _ = select.select([self.master, *streams], [], [],
                                    max(0, min(soon - time.monotonic(), 0.05)))
        if self.master in ready:
            self.take(os.read(self.master, 4096))
            # A terminal that writes answers only as it reads writes at
            # most per_read bytes of them after each read.
            self.allowance = self.per_read
        now = time.monotonic()
        while self.transit and self.transit[0][0] <= now:
            self.feed(self.transit.pop(0)[1])
        while self.due and self.due[0][0] <= now and (self.allowance is None or self.allowance > 0):
            if self.allowance is not None:
                self.allowance -= len(self.due[0][1])
            os.write(self.master, self.due.pop(0)[1])
        for test, action in list(self.watchers):
            if test():
                self.watchers.remove((test, action))
                action()
        return [fd for fd in ready if fd != self.master]

    def drain(self):
        """Takes in at once whatever the program has sent so far."""
        while select.select([self.master], [], [], 0)[0]:
            self.take(os.read(self.master, 4096))
        self.pump()

    def take(self, data):
        now = time.monotonic()
        self.received += data
        self.reads.append((now, len(self.received)))
        self.crossings += 1
        when = max([now + self.link(self.crossings)] + [when for when, _ in self.transit])
        self.transit.append((when, data))

    def sent_at(self, offset):
        """When the program had sent the byte at `offset` of received."""
        return next(when for when, length in self.reads if length > offset)

    def send(self, data, after=0):
        """Bytes from the terminal's side, an answer or a key, to reach the
        program `after` seconds from now and once across the link."""
        self.crossings += 1
        when = max([time.monotonic() + after + self.link(self.crossings)] +
                   [when for when, _ in self.due])
        self.due.append((when, data))

    def feed(self, data):
        self.room = self.keeps
        self.pending += data
        while self.pending:
            escape = re.match(rb"\033\[([?>]?)([0-9;]*)(\$?[@-~])", self.pending)
            string = re.match(rb"\033P([^\033]*)\033\\", self.pending)
            cursor = re.match(rb"\033[78]", self.pending)
            if escape:
                self.control(*escape.groups())
                self.pending = self.pending[escape.end():]
            elif cursor:
                if cursor[0] == SAVE_CURSOR:
                    self.saved = self.row, self.column
                else:
                    self.row, self.column = self.saved
                self.pending = self.pending[2:]
            elif string:
                self.device_control(string[1])
                self.pending = self.pending[string.end():]
            elif self.pending[:1] == b"\033" and len(self.pending) < 16:
                return  # the rest of it is still to come
            elif self.latin1:
                byte, self.pending = self.pending[0], self.pending[1:]
                if byte == 0x8D:
                    self.row = max(self.row - 1, 0)
                elif not 0x80 <= byte < 0xA0:
                    self.draw(chr(byte))
            else:
                length = next((n for n in (1, 2, 3, 4) if self.whole(self.pending[:n])), None)
                if length is None and len(self.pending) < 4:
                    return  # the rest of the character is still to come
                # A byte that begins no character is one of its own, shown as U+FFFD.
                self.draw(self.pending[:length].decode() if length else "\ufffd")
                self.pending = self.pending[length or 1:]

    @staticmethod
    def whole(data):
        try:
            data.decode()
            return True
        except UnicodeDecodeError:
            return False

    def pause_column(self):
        return 10 if self.joins_when_set and self.mode == "1" else PAUSE_COLUMN

    def draw(self, text):
        at_pause = (self.row, self.column) == (PAUSE_ROW, self.pause_column())
        after_cluster, self.cluster_from = self.cluster_from, None
        if text in "\r\n\b":
            self.text = ""
        elif not self.text:
            self.text_from = self.column
        if text == "\b" and after_cluster is not None and self.steps_clusters and \
                self.joins_when_set and self.mode == "1":
            self.column = after_cluster
        elif text == "\r":
            self.column = self.left if self.side_margins and self.column >= self.left else 0
        elif text == "\n":
            self.row += self.row not in (self.bottom, self.rows - 1)
        elif text == "\b":
            self.closings += at_pause
            self.column = max(0, self.column - 1)
        elif text == "\u200d":
            self.joining = self.joins_when_set and self.mode == "1"
        else:
            wide = ord(text) >= 0x1F000
            self.column += 0 if self.joining else 2 if wide else 1
            self.joining = False
            if wide and (self.row, self.column) == (PAUSE_ROW, self.pause_column()):
                self.pauses += 1
        if text not in "\r\n\b":
            self.text += text
        if self.text in CLUSTER_CELLS:
            joined = self.joins_when_set and self.mode == "1"
            self.column = self.text_from + CLUSTER_CELLS[self.text][joined]
            self.cluster_from = self.text_from

    def control(self, private, parameters, final):
        numbers = [int(number or 0) for number in parameters.split(b";")] if parameters else []
        if final == b"H":
            row, column = (max(number, 1) - 1 for number in (numbers + [1, 1])[:2])
            self.row = min(row + (self.top if self.origin else 0), self.rows - 1)
            self.column = min(column + (self.left if self.origin and self.side_margins else 0),
                              self.columns - 1)
        elif final == b"C" and not private:
            self.column = min(self.column + max((numbers or [1])[0], 1), self.columns - 1)
        elif final == b"n" and parameters == b"6":
            row = self.row - (self.top if self.origin else 0)
            column = self.column - (self.left if self.origin and self.side_margins else 0)
            self.answer(f"\033[{row + self.counts_from};{column + self.counts_from}R".encode(),
                        report=True)
            if self.held:
                self.due.append((self.due[-1][0] + 0.05, self.held))
                self.held = None
        elif final == b"c" and not private and parameters in (b"", b"0"):
            if self.attributes:
                self.answer(ATTRIBUTES)
        elif final in self.prints:
            for character in final.decode():
                self.draw(character)
        elif final == b"q" and private == b">" and parameters in (b"", b"0"):
            if self.version is not None:
                self.answer(b"\033P>|" + self.version.encode() + b"\033\\")
        elif final == b"$p" and private == b"?" and parameters == b"2027":
            self.answer(f"\033[?2027;{self.mode}$y".encode(), report=True, hold=self.mode_late)
        elif final == b"$p" and private == b"?" and parameters in (b"6", b"69"):
            said = self.origin if parameters == b"6" else self.side_margins
            self.tell(f"\033[?{parameters.decode()};{2 - said if self.tells_margins else 0}$y")
        elif final in b"hl" and private and parameters == b"2027" and self.mode in "12":
            self.mode = "1" if final == b"h" else "2"
        elif final in b"hl" and private == b"?" and parameters in (b"6", b"69"):
            setattr(self, "origin" if parameters == b"6" else "side_margins", final == b"h")
            self.left *= self.side_margins
            self.control(b"", b"", b"H")
        elif final in b"rs" and not private and (final == b"r" or self.side_margins):
            # DECSTBM or DECSLRM; a margin past the window is the window's.
            first, last = (numbers + [0, 0])[:2]
            size = self.rows if final == b"r" else self.columns
            if (first or 1) < min(last or size, size):
                if final == b"r":
                    self.top, self.bottom = (first or 1) - 1, min(last or size, size) - 1
                else:
                    self.left = (first or 1) - 1
                self.control(b"", b"", b"H")

    def device_control(self, body):
        if body == b"$qr" and self.tells_margins:
            self.tell(f"\033P1$r{self.top + 1};{self.bottom + 1}r\033\\")
        elif body == b"$qr":
            self.tell("\033P0$r\033\\")

    def tell(self, answer):
        # Of its margins, where it says anything at all.
        if self.tells_margins is not None:
            self.answer(answer.encode())

    def answer(self, data, report=False, hold=False):
        self.requests += 1
        if not self.answers(self.requests):
            return
        if self.keeps is not None:
            if len(data) > self.room:
                return
            self.room -= len(data)
        data *= 2 if report and self.twice else 1
        for seven, eight in ((b"\033[", b"\x9b"), (b"\033P", b"\x90"), (b"\033\\", b"\x9c")):
            data = data.replace(seven, eight) if self.eight_bit else data
        if hold:
            self.held = data
        else:
            # A terminal answers in order: a late answer holds back the rest.
            after = self.delay(self.requests)
            for piece in [data[at:at + 1] for at in range(len(data))] if self.in_pieces else [data]:
                self.send(piece, after=after)

    def close(self):
        if self.job:
            with contextlib.suppress(OSError, Failed):
                os.killpg(self.foreground(), signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.master is not None:
            os.close(self.master)
        os.close(self.slave)

    def hang_up(self):
        # As a terminal's window closed: the tty hangs up on its session.
        os.close(self.master)
        self.master = None


def without_requests(received):
    """What the terminal received, less the program's own requests."""
    for request in (ASK_MODE, ASK_ATTRIBUTES, ASK_POSITION, ASK_VERSION, ASK_MARGINS, CLEAR, HOME,
                    SET_MODE, RESET_MODE, SAVE_CURSOR, RESTORE_CURSOR):
        received = received.replace(request, b"")
    return received


def changed(settings, found):
    """The tty's settings that differ from those found, by name."""
    names = ("iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed", "cc")
    return "; ".join(f"{name} {now!r}, found {then!r}"
                     for name, now, then in zip(names, settings, found) if now != then)


def check_left_as_found(terminal):
    check(terminal.after == terminal.before,
          f"the tty's settings were left {changed(terminal.after, terminal.before)}")
    check(terminal.mode == terminal.found,
          f"mode 2027 was left {terminal.mode}, not {terminal.found}")
    echoed = ECHOED.search(terminal.received)
    check(not echoed, "the tty echoed an answer: " +
          repr(terminal.received[echoed.start():echoed.start() + 40] if echoed else b""))


def opening(attributes):
    """The first questions, with the cursor kept, from the home cell: the
    attributes and the position, then, each followed by the position, the
    mode, the version, and the margins.  Once the terminal has answered the
    attributes, every position request is fenced by another attributes
    request."""
    look = ASK_POSITION + (ASK_ATTRIBUTES if attributes else b"")
    return SAVE_CURSOR + HOME + ASK_ATTRIBUTES + ASK_POSITION + b"".join(
        question + look for question in (ASK_MODE, ASK_VERSION, ASK_MARGINS))


def expected_bytes(attributes, mode):
    """All that the terminal receives from a whole measurement, in order.
    First the opening questions.  Each run after the first asks the mode
    and the position; then each clears the screen and asks the home cell,
    passes tavrin's rows on, asks once row (x) has gone, again right before
    the closing write and right after it, and once more once tavrin has
    ended.  The runs go as found, reset and set; the mode goes back where
    it was not found set, and a carriage return comes last."""
    look = ASK_POSITION + (ASK_ATTRIBUTES if attributes else b"")
    rest = CLEAR + look + BEFORE_PAUSE + look * 2 + WRITES[-1] + look * 2
    first = opening(attributes) + rest
    later = ASK_MODE + look + rest
    return (first + RESET_MODE + later + SET_MODE + later +
            (b"" if mode in ("1", "3") else RESET_MODE) + b"\r")


def check_bytes(terminal):
    # Every byte in its place, and in each run the closing write sent a
    # whole pause after row (x), however late the answers came.
    expected = expected_bytes(terminal.attributes, terminal.found)
    got = terminal.received
    differ = next((at for at, (a, b) in enumerate(zip(got, expected)) if a != b),
                  min(len(got), len(expected)))
    shown = slice(max(0, differ - 20), differ + 40)
    check(got == expected, f"the terminal received {got[shown]!r} about byte {differ}, "
                           f"not {expected[shown]!r}")
    closing = -1
    for run in 1, 2, 3:
        row_x = expected.index(BEFORE_PAUSE, closing + 1) + len(BEFORE_PAUSE) - 1
        closing = expected.index(WRITES[-1], row_x)
        kept = terminal.sent_at(closing) - terminal.sent_at(row_x)
        check(kept >= PAUSE - PAUSE_SLACK,
              f"run {run}: the closing write went {kept:.3f} s after row (x)")


def played_case(line=None, message=None, status=1, during=None, tavrin=None, output="pipe",
                closing_writes=None, within=None, job=False, exact=True, arguments=ARGUMENTS,
                names=named(), env=None, report=None, sent=None, pipe_to=None, ignored=(),
                under=None, addressed=False, **terminal):
    """The whole measurement against a terminal made with `terminal`, with
    `during(terminal)` setting up whatever happens on the way (it may
    return a check for the end), `arguments` its own, TAVRIN standing for
    the tavrin to run, piped to the shell words `pipe_to`, `env` changing
    the environment (None unsets), and the signals `ignored` ignored.
    Where `line` is given, it must print the names and that line, and where
    `exact` the terminal must receive every byte of expected_bytes; where
    `message` is, it must fail with `status` and one line of standard error
    that holds it; where both are, either.  Where `sent` is, the terminal
    must have received those bytes alone.  Where `output` is "terminal",
    standard output is the terminal: what it prints there must say each of
    the patterns of `report` in turn, then give the copy-safe form of the
    line; with no report, the line.  Where `under` is, it is the shell
    command that runs it, its "$@" standing for tavrin-measure.  Where
    `addressed`, the tavrin-measure run is the one built with an address to
    send its report to.  The tty and mode 2027 are always left as found,
    and nothing echoed."""
    def case(command):
        with tempfile.TemporaryDirectory() as work:
            measure, given = programs(command, work)
            given = tavrin(work) if tavrin else given
            measure[-1] = os.environ["TAVRIN_MEASURE_ADDRESSED"] if addressed else measure[-1]
            run = [*measure, *(argument.replace(TAVRIN, given) for argument in arguments)]
            if under:
                run = ["bash", "-c", f"{under}; exit $?", "bash", *run]
            if pipe_to:
                # Without job control of its own, the shell keeps the
                # pipeline in its one process group.  A reader that says
                # it is READY has the terminal open before tavrin-measure
                # starts, however late the machine's load runs it.
                first = '"$@"'
                if "$READY" in pipe_to:
                    os.mkfifo(Path(work, "ready"))
                    first = '{ read -r _ < "$READY"; exec "$@"; }'
                run = ["bash", "-c", f'READY={shlex.quote(str(Path(work, "ready")))}; '
                       f'set -o pipefail; {first} | {{ {pipe_to}; }}', "bash", *run]
            played = Terminal(**terminal)
            stdout = (open("/dev/full", "wb") if output == "full" else
                      played.slave if output == "terminal" else subprocess.PIPE)
            played.start(run, job=job, stdout=stdout, env=environment(env or {}),
                         close_stdout=output == "closed", ignored=ignored)
            if output == "full":
                stdout.close()
            after = during(played) if during else None
            try:
                got, out, err, took = played.serve()
            finally:
                played.close()
        if output == "terminal":
            # What follows the carriage return that ends the measurement,
            # with the tty's own carriage returns taken out: all of it where
            # nothing was measured.
            ending = played.received.rfind(b"\033")
            out = (played.received[ending:].partition(b"\r")[2] if ending >= 0 else
                   played.received)
            played.received = played.received[:len(played.received) - len(out)]
            out = out.replace(b"\r\n", b"\n").decode(errors="replace")
            check("\ufffd" not in out, f"it printed what is no UTF-8: {out!r}")
        if line and (got == 0 or not message):
            check(got == 0 and err == "", f"exit status {got}, standard error {err!r}")
            expected = whole_line(names, line)
            if report is None:
                check(out == expected, f"printed {out!r}, not {expected!r}")
            else:
                check_report(out, report, expected, played.columns)
            if exact and not message:
                check_bytes(played)
        else:
            check(got == status and out == "", f"exit status {got}, printed {out!r}")
            check(re.fullmatch(r"tavrin-measure: [^\n]*\n", err) and re.search(message, err),
                  f"standard error holds {err!r}, not one line of {message!r}")
        if sent is not None:
            check(played.received == sent, f"the terminal received {played.received!r}, "
                                           f"not {sent!r}")
        if closing_writes is not None:
            count = played.received.count(WRITES[-1])
            check(count == closing_writes,
                  f"the terminal received {count} closing writes, not {closing_writes}")
        if within:
            check(took < within, f"it took {took:.1f} s, not less than {within}")
        if after:
            after()
        check_left_as_found(played)
    # The names and line it must print, for the intake's case to send in.
    case.printed = (names, line) if line else None
    return case


def read_form(text):
    """The values of the copy-safe form in pasted text, read as anyone who
    has it would: from the last "TAVRIN1/" that begins a form that checks
    (a name in the words before it may spell those letters too)."""
    starts = [found.start() for found in re.finditer("TAVRIN1/", text)]
    check(starts, f"no copy-safe form in {text!r}")
    for start in reversed(starts):
        try:
            return form_values(text[start:])
        except Failed as why:
            fault = why
    raise fault


def form_values(text):
    # With all whitespace taken out, up to the check after "=", which must be
    # the CRC-32 of what comes before it.
    form = "".join(text.split())
    payload, _, rest = form.partition("=")
    check(re.fullmatch(r"[0-9A-F]{8}", rest[:8]), f"the form {form!r} was cut short")
    check(f"{zlib.crc32(payload.encode()):08X}" == rest[:8], f"the form {form!r} fails its check")
    values = payload.removeprefix("TAVRIN1/").split("/")
    check(all(re.fullmatch(r"([A-Za-z0-9._()+,:-]|%[0-9A-F]{2})+", value) for value in values),
          f"the form {form!r} holds a character it should have escaped")
    return [urllib.parse.unquote_to_bytes(value).decode() for value in values]


def report_words(title, named_by, said, left, to="whoever gave you tavrin"):
    """What the report's words must say, in order, as patterns over its
    text with each run of whitespace made one space, however its lines
    are broken: its title as it is, how the terminal was named, what each
    run heard of mode 2027, what the questions left, and where and what to
    send."""
    runs = zip(("As found", "Mode 2027 reset", "Mode 2027 set"), said)
    return (re.escape(title), named_by,
            *(line for run, mode in runs for line in (
                rf"\b{run}\b:? 4 cells\b", r"\bthe five backspaces moved 5 cells back\b", mode)),
            r"\bdevice attributes\b", left, rf"\bsend the block below alone to {re.escape(to)}\.",
            r"\btavrin-measure --line\b", r"\bcopy it from TAVRIN1/ to its check:$")


def check_report(out, patterns, expected, columns):
    # Words saying each pattern in turn, then the form, all in lines that
    # the terminal shows whole, the form's in lines any terminal does, and
    # the form holding the line's values.
    lines = out.split("\n")
    # The form's first line: the last to begin as it does, since a name in
    # the words may begin so too.
    at = max((at for at, said in enumerate(lines) if said.startswith("TAVRIN1/")),
             default=len(lines))
    text, place = " ".join(" ".join(lines[:at]).split()), 0
    for pattern in patterns:
        found = re.compile(pattern).search(text, place)
        check(found, f"the report says {text[place:]!r}, not {pattern!r}")
        place = found.end()
    check(all(len(said) <= columns for said in lines),
          f"the report has lines wider than the terminal's {columns} columns: {out!r}")
    check(lines[-1] == "" and all(0 < len(said) <= 60 for said in lines[at:-1]),
          f"printed the form in lines {lines[at:]!r}")
    values = read_form(out)
    check(values == expected[:-1].split("\t"), f"the form holds {values!r}, not {expected!r}")


def measured_case(**terminal):
    # The whole measurement against a terminal whose answers come when the
    # case says: the line, every byte the terminal received in its order,
    # the pause kept, and the terminal as it was found.
    da1 = "answered" if terminal.get("attributes", True) else "unanswered"
    return played_case(line=xterm_line(da1=da1), **terminal)


def at_pause(run, act):
    """act(terminal) once the terminal has drawn row (x) in the given run,
    during tavrin's pause."""
    def during(terminal):
        terminal.when(lambda: terminal.pauses >= run, lambda: act(terminal))
    return during


def at_request(number, act):
    """act(terminal) once the terminal has been asked for its nth answer."""
    def during(terminal):
        terminal.when(lambda: terminal.requests >= number, lambda: act(terminal))
    return during


def after_closing(run, act):
    """act(terminal) once the closing write of the given run has reached
    the terminal, before the program asks where it left the cursor."""
    def during(terminal):
        terminal.when(lambda: terminal.closings >= run, lambda: act(terminal))
    return during


def typed(keys):
    # As if typed at the terminal: they cross the link as answers do.
    return lambda terminal: terminal.send(keys)


def resize(terminal):
    # As a window manager does: the tty's size, which signals the
    # foreground process group.
    fcntl.ioctl(terminal.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 9, 40, 0, 0))


def other_writer(terminal):
    os.write(terminal.slave, b"hello\n")


# A tavrin that has made its closing write and ends only once another
# program has written there, whatever the machine's load: without it, the
# writer could come after the cursor was asked for, and measure nothing.
ENDS_AFTER_WRITER = 'while [ ! -e "${0%/*}/written" ]; do sleep 0.05; done'


def other_writer_then_tavrin_ends(terminal):
    other_writer(terminal)
    arguments = terminal.proc.args
    Path(arguments[arguments.index("--tavrin") + 1]).with_name("written").touch()


def kill_tavrin(terminal):
    pid = terminal.proc.pid
    for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
        os.kill(int(child), signal.SIGKILL)


def in_last_pause(signum):
    # A signal during the last run's pause, with mode 2027 set and the
    # tty's line feeds bare.
    def during(terminal):
        terminal.when(lambda: (terminal.pauses == 3 and terminal.closings < 3 and
                               not termios.tcgetattr(terminal.slave)[1] & termios.ONLCR),
                      lambda: terminal.proc.send_signal(signum))
    return during


def resized_alike(terminal):
    # SIGWINCH 500 times a second for as long as it runs, the size kept, as
    # a window being dragged about sends it: no exit may be missed for it.
    # The kernel signals no resize to the same size, so this does.
    def storm():
        while terminal.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(terminal.proc.pid, signal.SIGWINCH)
            time.sleep(0.002)

    thread = threading.Thread(target=storm, daemon=True)
    thread.start()
    return thread.join


def hung_up_case(when, message=r"^tavrin-measure: interrupted; [^\n]* could not be put back: ",
                 status=-signal.SIGHUP, ignored=(), **terminal):
    # The terminal's window closed once when(terminal) holds: the tty hangs
    # up, the kernel sends SIGHUP, and it ends by that signal, as a program
    # the terminal has gone from does, not by a failure of its own; tavrin
    # is ended with it.  A tty hung up has no settings left to read, nor
    # takes any back, nor a write: the message says what could not be put
    # back, never that the terminal is as it was.  With SIGHUP `ignored`, it
    # fails instead.
    def case(command):
        with tempfile.TemporaryDirectory() as work:
            measure, tavrin = programs(command, work)
            played = Terminal(**terminal).start([*measure, "--tavrin", tavrin, "xterm-like", "1"],
                                                ignored=ignored)
            try:
                deadline = time.monotonic() + TIMEOUT
                while not when(played):
                    check(time.monotonic() < deadline and played.proc.poll() is None,
                          "it ended before the hang-up")
                    played.pump()
                played.hang_up()
                out, err = (stream.decode() for stream in played.proc.communicate(timeout=TIMEOUT))
            finally:
                played.close()
        got = played.proc.returncode
        check(got == status and out == "",
              f"exit status {got}, printed {out!r}, standard error {err!r}")
        check(re.fullmatch(r"tavrin-measure: [^\n]*\n", err) and re.search(message, err),
              f"standard error holds {err!r}, not one line of {message!r}")
        left = [pid for pid in os.listdir("/proc")
                if pid.isdigit() and runs_in(pid, played.proc.pid)]
        check(not left, f"processes {left} of its session still ran")
    return case


def draining(terminal):
    # Whether, having given up on an answer, it waits for that of the last
    # request: the second position request, where the terminal answers none.
    return terminal.received.count(ASK_POSITION) >= 2


def while_draining(signum):
    return lambda terminal: terminal.when(lambda: draining(terminal),
                                          lambda: terminal.proc.send_signal(signum))


def runs_in(pid, session):
    # Whether the process runs, not ended and waiting to be reaped, in that session.
    with contextlib.suppress(OSError):
        stat = Path(f"/proc/{pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        return fields[0] != "Z" and int(fields[3]) == session


def ctrl_z_and_fg(typed, when=lambda terminal: terminal.pauses >= 3):
    # Ctrl-Z, by default in the last run's pause with mode 2027 set,
    # typed or sent as a signal: once the program has stopped, the tty and
    # the mode must be as found; the shell turns echo and line editing on,
    # as a shell does, then fg.  The run starts over, and the tavrin it
    # stopped in never writes again.
    return lambda terminal: stopped_and_continued(terminal, typed, when)


def stopped_and_continued(terminal, typed, when):
    stops = []

    def stop():
        if typed:
            terminal.send(b"\x1a")
        else:
            os.killpg(terminal.foreground(), signal.SIGTSTP)
        terminal.when(stopped, fg)

    def stopped():
        with contextlib.suppress(OSError, Failed):
            stat = Path(f"/proc/{terminal.foreground()}/stat").read_text()
            return stat[stat.rindex(")") + 2] == "T"

    def fg():
        terminal.drain()
        stops.append((termios.tcgetattr(terminal.slave), terminal.mode))
        check(stops[0][0] == terminal.before,
              f"stopped with the tty's settings {changed(stops[0][0], terminal.before)}")
        check(stops[0][1] == terminal.found,
              f"stopped with mode 2027 {stops[0][1]}, found {terminal.found}")
        shell = termios.tcgetattr(terminal.slave)
        shell[3] |= termios.ECHO | termios.ICANON
        termios.tcsetattr(terminal.slave, termios.TCSANOW, shell)
        os.killpg(terminal.foreground(), signal.SIGCONT)

    terminal.when(lambda: when(terminal), stop)
    return lambda: check(stops, "Ctrl-Z never stopped it")


def ctrl_z_bg_and(signum):
    # Ctrl-Z in the last run's pause, then bg: continued in the background,
    # it stops again at its first change of the terminal's settings, where
    # the signal, with the SIGCONT that comes with it, must end it.
    def during(terminal):
        job = []

        def stopped():
            stat = Path(f"/proc/{job[0]}/stat").read_text()
            return stat[stat.rindex(")") + 2] == "T"

        def stop():
            job.append(terminal.foreground())
            os.killpg(job[0], signal.SIGTSTP)
            terminal.when(stopped, bg)

        def bg():
            terminal.drain()
            os.kill(terminal.proc.pid, signal.SIGUSR2)
            terminal.when(lambda: terminal.foreground() != job[0], go_on)

        def go_on():
            os.killpg(job[0], signal.SIGCONT)
            began = time.monotonic()
            terminal.when(lambda: time.monotonic() > began + 0.5 and stopped(), end)

        def end():
            os.killpg(job[0], signum)
            os.killpg(job[0], signal.SIGCONT)

        terminal.when(lambda: terminal.pauses >= 3, stop)
    return during


def fake_tavrin(then, pattern=WRITES):
    """A tavrin of the case's own: it draws the pattern write by write with
    its pause, as tavrin does, then runs the shell command `then`."""
    def make(work):
        writes = ["printf '" + "".join(f"\\{byte:03o}" for byte in write) + "'"
                  for write in pattern]
        script = Path(work, "fake-tavrin")
        script.write_text("\n".join(["#!/bin/sh", *writes[:-1], f"sleep {PAUSE}", writes[-1],
                                     then, ""]))
        script.chmod(0o755)
        return str(script)
    return make


def case_measure_killed(command):
    # tavrin-measure killed outright in the first pause, from a shell that
    # stays: tavrin's output went through it, so nothing of tavrin's reaches
    # the terminal after it, its closing write least of all.
    with tempfile.TemporaryDirectory() as work:
        measure, tavrin = programs(command, work)
        terminal = Terminal().start([*measure, "--tavrin", tavrin], job=True)
        killed = []

        def kill():
            os.kill(terminal.foreground(), signal.SIGKILL)
            killed.append(len(terminal.received))

        terminal.when(lambda: terminal.pauses >= 1, kill)
        try:
            terminal.serve()
            terminal.settle(linger=2)
        finally:
            terminal.close()
    check(killed, "tavrin-measure ended before row (x) was drawn")
    later = without_requests(terminal.received[killed[0]:])
    check(later == b"", f"after tavrin-measure was killed the terminal received {later!r}")


def unanswered_case(message, waited, **terminal):
    # Nobody at the far end, or an end too slow to measure with: it asks
    # once and gives up after its wait, then asks once more and waits for
    # that answer, which comes after all that the terminal still owes, so
    # that none reaches the shell.  Where none comes, it says so.
    def case(command):
        with tempfile.TemporaryDirectory() as work:
            measure, tavrin = programs(command, work)
            played = Terminal(**terminal).start([*measure, "--tavrin", tavrin])
            try:
                status, out, err, took = played.serve()
            finally:
                played.close()
        check(status == 1 and out == "", f"exit status {status}, printed {out!r}")
        check(re.fullmatch("tavrin-measure: the terminal answered no cursor position request "
                           f"within {ANSWER_WAIT} s{message}\n", err),
              f"standard error holds {err!r}")
        check(waited <= took < waited + 5, f"it ended after {took:.1f} s, not {waited}")
        asked = SAVE_CURSOR + HOME + ASK_ATTRIBUTES + ASK_POSITION + ASK_POSITION
        check(played.received in (asked, asked + RESTORE_CURSOR), f"it sent {played.received!r}")
        check_left_as_found(played)
    return case


def refused_case(arguments, message, status=1, columns=64, rows=9, path=None, alone=False,
                 out=""):
    # Surroundings it cannot measure in, or options that ask for no
    # measurement: a message (or none) and a status, what it prints (or a
    # test of it), and not a byte sent to the terminal.
    def case(command):
        with tempfile.TemporaryDirectory() as work:
            measure, tavrin = programs(command, work)
            if alone:  # tavrin-measure with no tavrin beside it
                # A folder of its own: under an emulator, work holds the
                # script that starts tavrin.
                copy = Path(work, "alone", Path(measure[-1]).name)
                copy.parent.mkdir()
                copy.write_bytes(Path(measure[-1]).read_bytes())
                copy.chmod(0o755)
                measure[-1] = str(copy)
            given = [a.replace(TAVRIN, tavrin) for a in arguments]
            env = dict(os.environ, PATH=path) if path is not None else None
            terminal = Terminal(columns=columns, rows=rows).start([*measure, *given], env=env)
            try:
                got, printed, err, _ = terminal.serve()
            finally:
                terminal.close()
        check(got == status and (out(printed) if callable(out) else printed == out),
              f"exit status {got}, printed {printed!r}")
        check(re.fullmatch(f"tavrin-measure: {message}\n" if message else "", err),
              f"standard error holds {err!r}")
        check(terminal.received == b"", f"it sent the terminal {terminal.received!r}")
        check_left_as_found(terminal)
    return case


def usage_error(argument):
    # A first line that names the argument it does not take, then the usage.
    return rf"[^\n]*[ ']{re.escape(argument)}'?\nusage: [\s\S]*"


def case_no_terminal(command):
    with tempfile.TemporaryDirectory() as work:
        measure, tavrin = programs(command, work)
        ran = subprocess.run([*measure, "--tavrin", tavrin], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, start_new_session=True,
                             timeout=TIMEOUT)
    check(ran.returncode == 1 and ran.stdout == "", f"exit status {ran.returncode}")
    check(re.fullmatch(r"tavrin-measure: no terminal to measure .*\n", ran.stderr),
          f"standard error holds {ran.stderr!r}")
def tmux_case(arguments, terminal, version, unset=False):
    # In a tmux pane, as a user would run it in their terminal: the name and
    # version come from its arguments, or else from what tmux sets in the
    # pane, which its answer to XTVERSION agrees with, or, with that unset,
    # from that answer alone (None stands for tmux's own); the pane's tty
    # settings are the same before and after.
    def case(command):
        need("tmux", "and tavrin-measure runs in a tmux pane")
        tmux_version = subprocess.run(["tmux", "-V"], capture_output=True, text=True,
                                      check=True).stdout.split()[-1]
        with tempfile.TemporaryDirectory() as work:
            measure, tavrin = programs(command, work)
            socket, out = f"{work}/tmux", Path(work, "out")
            line = shlex.join([*(["env", "-u", "TERM_PROGRAM", "-u", "TERM_PROGRAM_VERSION"]
                                 if unset else []), *measure, "--tavrin", tavrin, *arguments])
            script = (f"stty -a > {work}/before; printf %s \"$TERM\" > {work}/term; {line} >"
                      f" {work}/line 2> {work}/err; echo $? > {work}/status; stty -a >"
                      f" {work}/after; mv {work}/line {out}; sleep 60")
            subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d",
                            "-x", "64", "-y", "9", script],
                           check=True, env={k: v for k, v in os.environ.items()
                                            if k not in MARKERS and
                                            not k.startswith(("TMUX", "TERM_PROGRAM"))})
            try:
                deadline = time.monotonic() + TIMEOUT
                while not out.exists() and time.monotonic() < deadline:
                    time.sleep(0.1)
                check(out.exists(), f"tavrin-measure did not end within {TIMEOUT} s")
                printed = out.read_text()
                results = [Path(work, name).read_text() for name in ("status", "err", "before",
                                                                     "after", "term")]
            finally:
                subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
        status, errors, before, after, term = results
        check(status == "0\n" and errors == "",
              f"exit status {status!r}, standard error {errors!r}")
        check(before == after, f"the pane's tty was\n{before}and is\n{after}")
        fields = printed.rstrip("\n").split("\t")
        check(printed.count("\n") == 1 and len(fields) == FIELDS.count("\t") + 1,
              f"printed {printed!r}")
        check(fields[:2] == [terminal or "tmux", version or tmux_version],
              f"it named the terminal {fields[:2]}")
        name_from = "argument" if arguments else "xtversion" if unset else "agreed"
        # tmux's own markers in its pane, TMUX kept by name alone.
        said = [name_from, term, "-" if unset else "tmux", "TMUX" if unset else "TERM_PROGRAM,TMUX",
                MEASURED_BY]
        check(fields[-5:] == said, f"it said the names came {fields[-5:]}, not {said}")
        if tmux_version in TMUX_ANSWERS:
            check("\t".join(fields[2:-5]) == TMUX_ANSWERS[tmux_version],
                  f"tmux {tmux_version} answered {fields[2:-5]}, not {TMUX_ANSWERS[tmux_version]}")
    return case


def case_less_in_tmux(command):
    # tavrin-measure | less, in a tmux pane, three times: less reads the
    # keys from the terminal, so it is left alone, and once q has ended
    # less, the pane's tty is as it was, whichever of the two started
    # first.
    need("tmux", "and tavrin-measure runs in a tmux pane")
    need("less", "and tavrin-measure is piped to it")
    with tempfile.TemporaryDirectory() as work:
        measure, tavrin = programs(command, work)
        socket, work = f"{work}/tmux", Path(work)
        line = shlex.join([*measure, "--tavrin", tavrin])
        Path(work, "script").write_text(
            "for run in 1 2 3; do\n"
            f"  stty -a > {work}/before$run\n"
            f"  {line} 2> {work}/err$run | LESS= less\n"
            f"  echo ${{PIPESTATUS[0]}} > {work}/status$run\n"
            f"  stty -a > {work}/now; mv {work}/now {work}/after$run\n"
            "  clear\n"
            "done\n"
            "sleep 60\n")
        subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "64",
                        "-y", "9", f"bash {work}/script"], check=True,
                       env={k: v for k, v in os.environ.items()
                            if not k.startswith(("TMUX", "TERM_PROGRAM"))})

        def screen():
            return subprocess.run(["tmux", "-S", socket, "capture-pane", "-p"],
                                  capture_output=True, text=True).stdout

        try:
            for run in 1, 2, 3:
                deadline = time.monotonic() + TIMEOUT
                while not (Path(work, f"before{run}").exists() and "(END)" in screen()):
                    check(time.monotonic() < deadline, f"run {run}: less never showed (END)")
                    time.sleep(0.1)
                subprocess.run(["tmux", "-S", socket, "send-keys", "q"], check=True)
                while not Path(work, f"after{run}").exists():
                    check(time.monotonic() < deadline, f"run {run}: less did not end on q")
                    time.sleep(0.1)
                before, after, status, err = (Path(work, f"{name}{run}").read_text()
                                              for name in ("before", "after", "status", "err"))
                check(before == after, f"run {run}: the pane's tty was\n{before}and is\n{after}")
                check(status == "1\n" and re.search(TO_A_FILE, err),
                      f"run {run}: exit status {status!r}, standard error {err!r}")
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)


def windows_path(path):
    """A file as Wine's Windows programs name it: the Unix file system is drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


@contextlib.contextmanager
def wine_kept_up(wine):
    """Wine's server, and the system processes that the first program starts
    with it, kept up by a program of their own while the case runs: strace
    follows every process that the traced command starts, and would wait for
    those too, which end only once no case runs a Windows program."""
    keeper = subprocess.Popen([*wine, "cmd", "/c", "echo", "up", "&", "set", "/p", "wait="],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        # It says so only once Wine has started it, system processes and all.
        check(select.select([keeper.stdout], [], [], TIMEOUT)[0] and
              keeper.stdout.readline().strip() == b"up", f"Wine did not start within {TIMEOUT} s")
        yield
    finally:
        keeper.stdin.close()
        keeper.wait(TIMEOUT)


def case_wine_console(command):
    # tavrin-measure.exe in the console that Wine makes on a pseudo-terminal,
    # measuring the tavrin.exe beside it as the gallery's Wine row does, with
    # cmd sending the line and any message to files.  The console passes the
    # requests on to this far end, which answers none: tavrin-measure.exe
    # waits its time, then reads the cursor through the console's own API,
    # in one run.  strace times the console's writes to the terminal, from
    # the one that carries the request to the next, the cleared screen.
    *wine, tavrin = command
    measure = windows_path(Path(tavrin).with_name("tavrin-measure.exe"))
    # Wine hands the Unix environment on, here as a tmux pane's: the figures
    # are Wine's console's all the same, and named after it, with the
    # version that Wine gives of itself.
    env = environment({"TERM_PROGRAM": "tmux", "TERM_PROGRAM_VERSION": "3.3a"})
    wine_version = subprocess.run([*wine, "--version"], capture_output=True, text=True,
                                  check=True).stdout.split()[0].removeprefix("wine-")
    with tempfile.TemporaryDirectory() as work, wine_kept_up(wine):
        line, why, trace = (Path(work, name) for name in ("line", "why", "trace"))
        terminal = Terminal(answers=False)
        traced = strace_command(str(trace), paths=[os.ttyname(terminal.slave)])
        # Separate words, so that Wine quotes only a path with spaces, as cmd wants.
        terminal.start([*traced, *wine, "cmd", "/c", measure, ">", windows_path(line), "2>",
                        windows_path(why)], env=env, stdout=terminal.slave)
        try:
            status, _, err, _ = terminal.serve()
        finally:
            terminal.close()
        check(line.exists() and why.exists(), "cmd did not run tavrin-measure.exe")
        printed, message, writes = line.read_text(), why.read_text(), traced_calls(trace)
    check(status == 0 and err == "" and message == "",
          f"exit status {status}, standard error {err!r}, tavrin-measure.exe's {message!r}")
    expected = whole_line(named("Wine console", wine_version, "console", term_program="tmux",
                                markers="TERM_PROGRAM"),
                          WINE_CONSOLE_LINE.format(system=f"Wine {wine_version} on {SYSTEM}"))
    check(printed == expected, f"printed {printed!r}, not {expected!r}")
    asking = [at for at, write in enumerate(writes) if ASK_POSITION in write.data]
    check(len(asking) == 1 and asking[0] + 1 < len(writes),
          f"the console passed on {len(asking)} position requests, in {len(writes)} writes")
    waited = writes[asking[0] + 1].start - writes[asking[0]].end
    check(ANSWER_WAIT <= waited < ANSWER_WAIT + 5,
          f"it waited {waited} s for an answer, not {ANSWER_WAIT}")


def case_wine_no_console(command):
    # Wine gives a console only to a program started with a terminal among
    # its standard handles: with pipes alone there is none to measure.
    *wine, tavrin = command
    measure = Path(tavrin).with_name("tavrin-measure.exe")
    ran = subprocess.run([*wine, measure], input=b"", capture_output=True,
                         start_new_session=True, timeout=TIMEOUT)
    check(ran.returncode == 1 and ran.stdout == b"", f"exit status {ran.returncode}, "
                                                     f"printed {ran.stdout!r}")
    check(ran.stderr == b"tavrin-measure: no console to measure: run it in a console window or "
                        b"a terminal\r\n", f"standard error holds {ran.stderr!r}")


# Answers at once; the first only after two seconds, as a GTK 4 terminal
# that has just started gives it; every one a third of a second late, so
# that each look while tavrin draws is answered about an earlier moment
# than the one it is read in: with primary device attributes answered, and
# from a terminal that answers none, so that no request can be fenced.
PLAIN = {
    "answers": lambda n: 0,
    "first-answer-late": lambda n: 2 if n == 1 else 0,
    "answers-late": lambda n: 0.3,
}
# The hostile ones, by what they may give: the right figures, or a clear
# failure; never a line of wrong figures.
EITHER = {"line": XTERM_LINE, "message": "not asked for"}
ENDLESS = "tavrin.*(killed|stopped|more than its pattern)"
# Margins that a program before it left, which would move the pattern's
# rows or columns: refused where the terminal tells of them, before a byte
# of the pattern is drawn; where it does not, a look at the cursor finds
# them, or the figures are right all the same.
SIDE_MARGINS, SCROLL_REGION = b"\033[?69h\033[4;100s", b"\033[1;6r"
REFUSED = opening(True) + RESTORE_CURSOR
MOVED = {"line": XTERM_LINE,
         "message": r"(the closing line feed did not move the cursor down|screen's first cell|"
                    r"left and right margins \(DECLRMM\) set)"}
# What it says where another program of its job reads the terminal, and
# would take the answers.
TO_A_FILE = "tavrin-measure > file"
# A program with the terminal open for reading from before tavrin-measure
# starts: the shell opens it as the program's input.
READS_TTY = 'exec < /dev/tty && echo > "$READY" && exec sleep 3'
# The characters that reorder a line, and bytes that are no UTF-8: an
# overlong line feed, a surrogate, a code point past U+10FFFF, an overlong
# NUL.
REORDERING = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c"
# And those that hide in it: a zero-width space, a byte-order mark, a
# non-character, a soft hyphen, a word joiner.
HIDING = "\u200b\ufeff\uffff\u00ad\u2060"
NOT_UTF8 = b"\xc0\x8a\xed\xa0\x80\xf4\x90\x80\x80\xe0\x80\x80"
# A tmux pane's names, and its markers as the line keeps them; another
# terminal's names.
TMUX_ENVIRONMENT = {"TERM_PROGRAM": "tmux", "TERM_PROGRAM_VERSION": "3.3a",
                    "TMUX": "/tmp/tmux-0/default,123,0"}
IN_TMUX = "TERM_PROGRAM,TMUX"
FAKETERM_ENVIRONMENT = {"TERM_PROGRAM": "FakeTerm", "TERM_PROGRAM_VERSION": "7.1.2"}
# GNU screen's window started inside a tmux pane: the pane's names, and
# screen's STY and TERM.
SCREEN_IN_TMUX = {**TMUX_ENVIRONMENT, "STY": "1234.pts-0.host", "TERM": "screen"}
# An answer to XTVERSION of 120 bytes, as a build's long version gives.
LONG_VERSION = "LongTerm(" + "1.2.3-" * 17 + "g1234567)"
# Where the terminal never answers again, the message says what may yet come.
STILL_TO_COME = r"[^\n]*\b(may\b[^\n]*\bstill|still\b[^\n]*\bmay)\b[^\n]*"


def lists_each_field(printed):
    # --help fields: every field by name at the start of a line, in order,
    # with its meaning after it.
    names = [line.split()[0] for line in printed.splitlines() if re.match(r" *\w+ +\S", line)]
    return [name for name in names if name in FIELDS.split()] == FIELDS.split()


def fits_one_screen(printed):
    lines = printed.split("\n")
    return lines[-1] == "" and len(lines) - 1 <= 24 and all(len(line) <= 80 for line in lines)


CASES = {
    "measure-names-tmux": tmux_case([], None, None),
    "measure-names-tmux-said": tmux_case([], None, None, unset=True),
    "measure-names-given": tmux_case(["Some Terminal", "0.1 (libsome 2)"], "Some Terminal",
                                     "0.1 (libsome 2)"),
    **{f"measure-{name}": measured_case(delay=delay) for name, delay in PLAIN.items()},
    **{f"measure-{name}-no-attributes": measured_case(delay=delay, attributes=False)
       for name, delay in PLAIN.items()},
    # Every answer nearly as late as the pause is long.
    "measure-answers-very-late": measured_case(delay=lambda n: 0.9),
    # A slow link, as over ssh from far away: a quarter of a second each
    # way, and from a tenth to three tenths, varying but in order.
    "measure-slow-link": measured_case(link=lambda n: 0.25),
    "measure-varying-link": measured_case(link=lambda n: random.Random(n).uniform(0.1, 0.3)),
    # Each answer byte by byte, a few milliseconds apart, as over a slow
    # serial line.
    "measure-answers-in-pieces": measured_case(in_pieces=True, link=lambda n: 0.003),
    "measure-mode-answer-late": measured_case(mode_late=True),
    # The tty found with line feeds bare, output unprocessed, or letters'
    # case changed either way, in a wide window where a row not taken back
    # to the margin would still fit: the same bytes and figures.
    **{f"measure-found-{name}": measured_case(tty=(words,), columns=200)
       for name, words in (("onlcr-off", "-onlcr"), ("opost-off", "-opost"), ("ocrnl", "ocrnl"),
                           ("onlret", "onlret"), ("olcuc", "olcuc"), ("iuclc", "iuclc"))},
    # A terminal that counts its rows and columns from 0: the same figures.
    "measure-counts-from-0": played_case(
        line=xterm_line(method="cursor position report, counted from 0"), counts_from=0),
    # Found set, or permanently reset: figures as found, and left so.
    "measure-mode-found-set": played_case(line=xterm_line("1", "1", "2"), mode="1"),
    "measure-mode-fixed": played_case(line=xterm_line("4", "4", "4"), mode="4"),
    # An answer of four digits that no standard gives is a figure all the
    # same; one of more, or a position of more, is refused at once, never
    # taken for no answer; so is an answer to XTVERSION too long to read.
    "measure-mode-four-digits": played_case(line=xterm_line("9999", "9999", "9999"),
                                            mode="9999"),
    **{f"measure-{name}-too-long": played_case(message=re.escape(message), within=ANSWER_WAIT,
                                               **terminal)
       for name, message, terminal in (
           ("mode", "an answer to DECRQM with a number of more than 4 digits", {"mode": "12345"}),
           ("position", "a cursor position report with a number of more than 4 digits",
            {"counts_from": 10000}),
           ("xtversion", "an answer to XTVERSION longer than 512 bytes",
            {"version": "v" * 513}))},
    # Found set, joining the sequence only while set, as no terminal says
    # in its answer alone.
    "measure-joins-when-set": played_case(line=xterm_line("1", "1", "2", (JOINED, JOINED, APART)),
                                          mode="1", joins_when_set=True),
    # A terminal that prints what it does not parse: the cells the mode's
    # question printed, or the version's, or both, not those of the
    # margins' questions after them.
    "measure-prints-mode-request": played_case(
        line=xterm_line("-", "-", "-", left="2", left_by="DECRQM"), prints=(b"$p",)),
    "measure-prints-version-request": played_case(
        line=xterm_line(left="1", left_by="XTVERSION"), prints=(b"q",)),
    "measure-prints-both-requests": played_case(
        line=xterm_line("-", "-", "-", left="3", left_by="both"), prints=(b"$p", b"q")),
    "measure-side-margins": played_case(
        message=r"left and right margins \(DECLRMM\) set\b.*\breset\b", sent=REFUSED,
        earlier=SIDE_MARGINS),
    "measure-scroll-region": played_case(
        message=r"a scroll region \(rows 1 to 6\) (is )?set\b.*\breset\b", sent=REFUSED,
        earlier=SCROLL_REGION),
    "measure-scroll-region-no-attributes": played_case(
        message=r"a scroll region \(rows 1 to 6\)", sent=opening(False) + RESTORE_CURSOR,
        earlier=SCROLL_REGION, attributes=False),
    "measure-origin-mode": played_case(message=r"origin mode \(DECOM\) set\b.*\breset\b",
                                       sent=REFUSED, earlier=b"\033[3;9r\033[?6h"),
    **{f"measure-{name}": played_case(**MOVED, earlier=earlier, tells_margins=tells)
       for name, earlier, tells in (
           ("scroll-region-unsaid", SCROLL_REGION, None),
           ("scroll-region-unknown", SCROLL_REGION, False),
           ("side-margins-unsaid", SIDE_MARGINS, None),
           ("origin-mode-unsaid", b"\033[2;7r\033[?6h", None),
           ("origin-mode-lower-unsaid", b"\033[3;9r\033[?6h", None),
           ("origin-mode-side-margins-unsaid", SIDE_MARGINS + b"\033[?6h", None))},
    # Named by its own answer, inside an outer terminal that the
    # environment names, or by both, agreeing; by the environment alone; by
    # its arguments; or unnamed at all.  $TERM as found, - for none.
    **{f"measure-{name}": played_case(line=xterm_line(xtversion=field), version=said,
                                      arguments=arguments, names=names, env=env)
       for name, said, field, arguments, env, names in (
           ("xtversion", "XTerm(390)", "XTerm(390)", GIVEN_TAVRIN, {},
            named("XTerm", "390", "xtversion")),
           ("xtversion-spaced", "tmux 3.3a", "tmux 3.3a", GIVEN_TAVRIN, {},
            named("tmux", "3.3a", "xtversion")),
           ("xtversion-unsafe", "odd\tone", "odd one", GIVEN_TAVRIN, {},
            named("odd one", "-", "xtversion")),
           ("xtversion-inside-tmux", "FakeTerm(7.1)", "FakeTerm(7.1)", GIVEN_TAVRIN,
            TMUX_ENVIRONMENT, named("FakeTerm", "7.1", "xtversion", term_program="tmux",
                                    markers=IN_TMUX)),
           # A long answer is read whole, not dropped for the name inherited.
           ("xtversion-long", LONG_VERSION, LONG_VERSION, GIVEN_TAVRIN, TMUX_ENVIRONMENT,
            named("LongTerm", LONG_VERSION[9:-1], "xtversion", term_program="tmux",
                  markers=IN_TMUX)),
           ("xtversion-agreed", "FakeTerm(7.1)", "FakeTerm(7.1)", GIVEN_TAVRIN,
            FAKETERM_ENVIRONMENT,
            named("FakeTerm", "7.1.2", "agreed", term_program="FakeTerm", markers="TERM_PROGRAM")),
           ("xtversion-agreed-unversioned", "FakeTerm(7.1)", "FakeTerm(7.1)", GIVEN_TAVRIN,
            {"TERM_PROGRAM": "FakeTerm"},
            named("FakeTerm", "7.1", "agreed", term_program="FakeTerm", markers="TERM_PROGRAM")),
           ("xtversion-empty", "", "-", GIVEN_TAVRIN, FAKETERM_ENVIRONMENT,
            named("FakeTerm", "7.1.2", "environment", term_program="FakeTerm",
                  markers="TERM_PROGRAM")),
           # Blank once made safe: no name, which a reader that trims
           # would take for none.
           ("xtversion-blank", " \t ", "-", GIVEN_TAVRIN, FAKETERM_ENVIRONMENT,
            named("FakeTerm", "7.1.2", "environment", term_program="FakeTerm",
                  markers="TERM_PROGRAM")),
           ("environment", None, "-", GIVEN_TAVRIN, FAKETERM_ENVIRONMENT,
            named("FakeTerm", "7.1.2", "environment", term_program="FakeTerm",
                  markers="TERM_PROGRAM")),
           ("named-once", "FakeTerm(7.1)", "FakeTerm(7.1)", (*GIVEN_TAVRIN, "Some Terminal"),
            TMUX_ENVIRONMENT,
            named("Some Terminal", "-", "argument", term_program="tmux", markers=IN_TMUX)),
           # tmux, which sets TERM_PROGRAM, answers XTVERSION itself: where
           # nothing does, what answers was started inside it, and is never
           # named tmux.  GNU screen's window says so by STY and TERM,
           # which a terminal started from there sets to its own; tmux
           # inside screen answers.  A TERM_PROGRAM beside the marker of a
           # program that sets none, as Vim's terminal, may be an outer
           # terminal's.
           ("tmux-inherited", None, "-", GIVEN_TAVRIN, TMUX_ENVIRONMENT,
            named("-", "-", "-", term_program="tmux", markers=IN_TMUX)),
           ("screen-inside-tmux", None, "-", GIVEN_TAVRIN, SCREEN_IN_TMUX,
            named("screen", "-", "markers", "screen", "tmux", "TERM_PROGRAM,TMUX,STY")),
           ("screen-term-not-screen", None, "-", GIVEN_TAVRIN, {**SCREEN_IN_TMUX, "TERM": TERM},
            named("-", "-", "-", term_program="tmux", markers="TERM_PROGRAM,TMUX,STY")),
           ("tmux-inside-screen", "tmux 3.3a", "tmux 3.3a", GIVEN_TAVRIN, SCREEN_IN_TMUX,
            named("tmux", "3.3a", "agreed", "screen", "tmux", "TERM_PROGRAM,TMUX,STY")),
           ("inside-vim", None, "-", GIVEN_TAVRIN, {**FAKETERM_ENVIRONMENT, "VIM_TERMINAL": "901"},
            named("-", "-", "-", term_program="FakeTerm", markers="TERM_PROGRAM,VIM_TERMINAL=901")),
           # Each marker set by name, in the table's order, with its value
           # only where that is a version, never a home, a user, a host or
           # a path; one set empty is not set.
           ("markers", None, "-", ARGUMENTS,
            {"VTE_VERSION": "8401", "KITTY_WINDOW_ID": "1", "STY": "1234.pts-0.host",
             "TMUX": "/tmp/tmux-0/default,123,0", "KONSOLE_VERSION": "/home/someone",
             "XTERM_VERSION": "XTerm(390)", "INSIDE_EMACS": "29.1,vterm",
             "NVIM": "/run/user/1000/nvim.1234.0", "VIM_TERMINAL": "9\t01", "MLTERM": "3.9.3",
             "DVTM": ""},
            named(markers="VTE_VERSION=8401,KONSOLE_VERSION,XTERM_VERSION=XTerm(390),"
                          "KITTY_WINDOW_ID,MLTERM=3.9.3,TMUX,STY,VIM_TERMINAL,NVIM,"
                          "INSIDE_EMACS=29.1,vterm")),
           ("unnamed", None, "-", GIVEN_TAVRIN, {}, named("-", "-", "-")),
           ("term-unset", None, "-", ARGUMENTS, {"TERM": None}, named(term="-")),
           ("term-empty", None, "-", ARGUMENTS, {"TERM": ""}, named(term="-")),
           # A tab or a line feed in a name would break the line into other
           # fields; a character that reorders text or a byte that is no
           # UTF-8 would garble it where it is shown.
           ("names-with-tabs", None, "-", (*GIVEN_TAVRIN, "Some\tTerminal", "1\n2\u00853"), {},
            named("Some Terminal", "1 2 3")),
           ("names-made-safe", None, "-", GIVEN_TAVRIN,
            {"TERM_PROGRAM": b"Odd\xe2\x80\xaeTerm" + NOT_UTF8,
             "TERM_PROGRAM_VERSION": f"1{REORDERING}2{HIDING}3", "TERM": "xterm\u202e-256color"},
            named("Odd Term" + "?" * 12, "1" + " " * 12 + "2" + " " * 5 + "3", "environment",
                  "xterm -256color", "Odd Term" + "?" * 12, "TERM_PROGRAM")),
           # --tavrin=PATH, and names after -- however they begin.
           ("options-taken", None, "-", (f"--tavrin={TAVRIN}", "--", "Some Terminal", "-1"), {},
            named("Some Terminal", "-1")))},
    # To a terminal, a person reads it: the runs in words, then the line
    # in its copy-safe form, whatever its names hold; with --line, the line
    # alone.
    "measure-report": played_case(
        line=xterm_line("-", "-", "-", xtversion="XTerm(390)", left="2", left_by="DECRQM"),
        output="terminal", version="XTerm(390)", prints=(b"$p",),
        arguments=GIVEN_TAVRIN, names=named("XTerm", "390", "xtversion"),
        report=report_words(f"XTerm 390, on {SYSTEM}, TERM {TERM}",
                            r'Named by its own answer to XTVERSION, "XTerm\(390\)"\.',
                            ["did not answer about mode 2027"] * 3,
                            r"It printed 2 cells of the DECRQM request\b")),
    # GNU screen inside tmux, said so.
    "measure-report-screen": played_case(
        line=XTERM_LINE, output="terminal", arguments=GIVEN_TAVRIN, env=SCREEN_IN_TMUX,
        names=named("screen", "-", "markers", "screen", "tmux", "TERM_PROGRAM,TMUX,STY"),
        report=report_words(f"screen, on {SYSTEM}, TERM screen.",
                            r"Named GNU screen by its environment, started inside tmux: .*\bSTY\b",
                            [r"said mode 2027 is reset \(2\)"] * 2 +
                            [r"said mode 2027 is set \(1\)"],
                            r"The questions left nothing on the screen\.")),
    # Unnamed where tmux's TERM_PROGRAM came with no answer, and told why.
    "measure-report-tmux-inherited": played_case(
        line=XTERM_LINE, output="terminal", arguments=GIVEN_TAVRIN, env=TMUX_ENVIRONMENT,
        names=named("-", "-", "-", term_program="tmux", markers=IN_TMUX),
        report=report_words(f"An unnamed terminal, on {SYSTEM}, TERM {TERM}.",
                            r"It did not answer XTVERSION, which tmux does: TERM_PROGRAM \(tmux\) "
                            r"was inherited by a program started inside tmux\b",
                            [r"said mode 2027 is reset \(2\)"] * 2 +
                            [r"said mode 2027 is set \(1\)"],
                            r"The questions left nothing on the screen\.")),
    "measure-report-escaped": played_case(
        line=XTERM_LINE, output="terminal",
        arguments=(*GIVEN_TAVRIN, "--", "T\u00e8rm/1 = 100%", "v/2"),
        names=named("T\u00e8rm/1 = 100%", "v/2"),
        report=report_words(f"T\u00e8rm/1 = 100% v/2, on {SYSTEM}, TERM {TERM}",
                            r"Named on the command line\.",
                            [r"said mode 2027 is reset \(2\)"] * 2 +
                            [r"said mode 2027 is set \(1\)"],
                            r"The questions left nothing on the screen\.")),
    # Built with an address, it says to send the block there.
    "measure-report-addressed": played_case(
        line=XTERM_LINE, output="terminal", arguments=(*GIVEN_TAVRIN, "xterm-like", "1"),
        names=named("xterm-like"), addressed=True, report=report_words(
            f"xterm-like 1, on {SYSTEM}, TERM {TERM}", r"Named on the command line\.",
            [r"said mode 2027 is reset \(2\)"] * 2 + [r"said mode 2027 is set \(1\)"],
            r"The questions left nothing on the screen\.", "https://tavrin.example/send")),
    # A name that spells the form's beginning, in the words before it.
    "measure-report-name-like-form": played_case(
        line=XTERM_LINE, output="terminal", arguments=(*GIVEN_TAVRIN, "--", "TAVRIN1/odd", "1"),
        names=named("TAVRIN1/odd"), report=report_words(
            f"TAVRIN1/odd 1, on {SYSTEM}, TERM {TERM}", r"Named on the command line\.",
            [r"said mode 2027 is reset \(2\)"] * 2 + [r"said mode 2027 is set \(1\)"],
            r"The questions left nothing on the screen\.")),
    # A name longer than a line, broken where a line of the window ends,
    # between its characters.
    "measure-report-long-name": played_case(
        line=XTERM_LINE, output="terminal", arguments=(*GIVEN_TAVRIN, "--", "\u00e9" * 70, "1"),
        names=named("\u00e9" * 70), report=report_words(
            "", r"Named on the command line\.",
            [r"said mode 2027 is reset \(2\)"] * 2 + [r"said mode 2027 is set \(1\)"],
            r"The questions left nothing on the screen\.")),
    "measure-line-to-terminal": played_case(
        line=XTERM_LINE, output="terminal", arguments=(*GIVEN_TAVRIN, "--line", "xterm-like", "1")),
    # Keys typed in the pause: Alt+[ begins what looks like an answer;
    # Shift+F3 is a position report in all but meaning; a report nobody
    # asked for, made to look like the end of row (x) with one backspace
    # less, comes after the closing write; and a terminal that says
    # everything twice.
    "measure-alt-bracket-typed": played_case(line=XTERM_LINE,
                                             during=at_pause(1, typed(b"\033["))),
    "measure-shift-f3-typed": played_case(**EITHER, during=at_pause(1, typed(b"\033[1;2R"))),
    "measure-report-not-asked": played_case(**EITHER,
                                            during=after_closing(1, typed(b"\033[7;18R"))),
    "measure-reports-twice": played_case(**EITHER, twice=True),
    # And Shift+F3 among the answers about the margins.
    "measure-shift-f3-in-opening": played_case(**EITHER,
                                               during=at_request(9, typed(b"\033[1;2R"))),
    # Ctrl-S holds no output back, and Ctrl-C still interrupts.
    "measure-ctrl-s-typed": played_case(line=XTERM_LINE, during=at_pause(1, typed(b"\x13"))),
    # A typed Ctrl-C would have the tty throw away the answer on its way
    # with the keys, unless told not to: no waiting out an answer that
    # cannot come.
    "measure-ctrl-c-typed": played_case(message="interrupted", status=-signal.SIGINT,
                                        during=at_pause(1, typed(b"\x03")), within=ANSWER_WAIT),
    "measure-resized": played_case(message="the window changed size during the measurement; "
                                           "run it again", during=at_pause(1, resize)),
    # Resized to the same size, over and over: no end missed.
    "measure-resized-alike": played_case(line=XTERM_LINE, during=resized_alike),
    # A window smaller than the pattern, its size hidden from the tty:
    # the cursor's place fails, and the message says why it may have.
    **{f"measure-size-hidden-{rows}-rows": played_case(
        message=r"; the terminal's size is unknown \(stty size says 0 0\): set it with stty "
                r"rows R cols C$", rows=rows, tty=("rows", "0", "cols", "0"))
       for rows in (4, 6)},
    "measure-other-writer": played_case(message="something else wrote to the terminal",
                                        during=at_pause(1, other_writer)),
    # Ctrl-Z and fg: the right figures, the second run made again.
    **{f"measure-ctrl-z{how}": played_case(line=XTERM_LINE, job=True, exact=False,
                                           closing_writes=3, during=ctrl_z_and_fg(typed))
       for how, typed in (("", False), ("-typed", True))},
    # And while the first question, which learns whether the terminal
    # fences its answers, still waits for its answer.
    "measure-ctrl-z-first-question": played_case(
        line=XTERM_LINE, job=True, exact=False, closing_writes=3,
        delay=lambda n: 0.5 if n <= 3 else 0,
        during=ctrl_z_and_fg(False, lambda terminal: terminal.requests >= 1)),
    # And put in the background then: an ending signal ends it there.
    "measure-ctrl-z-bg-sigterm": played_case(message="interrupted; the terminal is as it was",
                                             status=-signal.SIGTERM, job=True,
                                             during=ctrl_z_bg_and(signal.SIGTERM)),
    # Each signal that would end it, with the terminal put back first.
    **{f"measure-{signum.name.lower()}-restores-the-tty": played_case(
        message="interrupted", status=-signum, closing_writes=2, during=in_last_pause(signum))
       for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1,
                      signal.SIGALRM)},
    # And while, after a failure, it waits for the last request's answer.
    **{f"measure-{signum.name.lower()}-while-draining": played_case(
        message="interrupted|no cursor position request", status=-signum, answers=False,
        during=while_draining(signum)) for signum in (signal.SIGINT, signal.SIGTERM)},
    # Found ignored, as nohup leaves SIGHUP: no reason to end.
    "measure-sigusr1-ignored": played_case(line=XTERM_LINE, ignored=(signal.SIGUSR1,),
                                           during=in_last_pause(signal.SIGUSR1)),
    "measure-hung-up": hung_up_case(lambda terminal: terminal.pauses >= 1),
    "measure-hung-up-draining": hung_up_case(draining, answers=False),
    # Found ignored, as nohup leaves SIGHUP: a failure, with mode 2027 set
    # for the last run, and nothing of the three put back.
    "measure-hung-up-nohup": hung_up_case(
        lambda terminal: terminal.pauses >= 3, status=1, ignored=(signal.SIGHUP,),
        message="; mode 2027, the cursor and the terminal's settings could not be put back: "),
    "measure-killed": case_measure_killed,
    "measure-tavrin-killed": played_case(
        message=r"^tavrin-measure: tavrin (was ended by signal 9|ended with status 137)\b",
        during=at_pause(1, kill_tavrin)),
    # A tavrin that draws its pattern and then never ends, or writes on.
    "measure-tavrin-never-ends": played_case(message=ENDLESS,
                                             tavrin=fake_tavrin("exec sleep 90"), within=45),
    "measure-tavrin-writes-on": played_case(message=ENDLESS,
                                            tavrin=fake_tavrin("exec yes"), within=45),
    # Another program writing once the closing write has gone, while a
    # tavrin slow to end has not ended: the end column would be its.
    "measure-writer-after-closing": played_case(message="something else wrote to the terminal",
                                                tavrin=fake_tavrin(ENDS_AFTER_WRITER),
                                                during=after_closing(1, other_writer_then_tavrin_ends)),
    # Another program than tavrin, or another pattern than this tavrin's.
    "measure-other-pattern": played_case(
        message="tavrin wrote something other than its pattern",
        tavrin=fake_tavrin("", [WRITES[0].replace(b"OK", b"NG"), *WRITES[1:]])),
    "measure-output-full": played_case(message="^tavrin-measure: the line could not be written "
                                               "to standard output: No space left on device$",
                                       output="full"),
    "measure-output-closed": played_case(message="standard output is closed", output="closed"),
    # Outside the terminal's foreground job, as timeout and & leave it,
    # the terminal would stop it at its first change: it says so and ends,
    # whatever stty tostop says of its message, with nothing sent; the
    # shell's own word of the job's end kept out.  With
    # timeout --foreground, it measures.
    **{f"measure-not-foreground-{name}": played_case(
        message="outside the terminal's foreground job.*" + re.escape(remedy), sent=b"",
        job=True, under=under, tty=("tostop",))
       for name, under, remedy in (
           ("timeout", 'timeout 20 "$@"', "timeout --foreground"),
           ("background", 'exec 3>&2 2>/dev/null; set -m; "$@" 2>&3 & wait $!', "(fg)"))},
    "measure-timeout-foreground": played_case(line=XTERM_LINE, job=True,
                                              under='timeout --foreground 20 "$@"'),
    # Piped, in a job: to a program that reads the terminal, as less does,
    # which would take the answers, or to one that only writes there.
    "measure-other-reader": played_case(message=TO_A_FILE, sent=b"", job=True,
                                        pipe_to=READS_TTY),
    **{f"measure-piped-to-{name}": played_case(line=XTERM_LINE, job=True, pipe_to=words,
                                               output="terminal")
       for name, words in (("cat", "cat"), ("tee", "tee /dev/null"),
                           ("tee-tty", "tee /dev/tty > /dev/null"))},
    "measure-less-in-tmux": case_less_in_tmux,
    "measure-eight-bit-answers": played_case(message="8-bit controls", eight_bit=True),
    # A terminal that reads no UTF-8 is told of as such, not as another
    # writer.
    "measure-not-utf-8": played_case(message="^tavrin-measure: the terminal does not read UTF-8",
                                     latin1=True),
    "measure-no-answer": unanswered_case(STILL_TO_COME, ANSWER_WAIT + DRAIN_WAIT, answers=False),
    # Every answer a little later than it waits: the last request's answer
    # brings them all in.
    "measure-answers-too-late": unanswered_case("", ANSWER_WAIT + 5.5, delay=lambda n: 5.5),
    # None after the first run's home cell: the pause's position goes
    # unanswered, and so does the last request; or none after the mode's
    # question, among the first questions.
    **{f"measure-stops-answering{where}": played_case(
        message="the terminal stopped answering" + STILL_TO_COME,
        answers=lambda n, last=last: n <= last) for where, last in (("", 14), ("-in-opening", 5))},
    "measure-no-terminal": case_no_terminal,
    "measure-no-tavrin": refused_case([], "no tavrin beside tavrin-measure or on PATH: give one "
                                          "with --tavrin PATH", path="", alone=True),
    "measure-tavrin-missing": refused_case(["--tavrin", "/nonexistent/tavrin"],
                                           "no tavrin to run at /nonexistent/tavrin"),
    # The window the pattern needs, and one a column or a row smaller.
    "measure-smallest-window": measured_case(columns=63, rows=7),
    **{f"measure-{name}": refused_case([*GIVEN_TAVRIN], f"the terminal is {columns} by "
                                       f"{rows} cells; the pattern needs at least 63 by 7",
                                       columns=columns, rows=rows)
       for name, columns, rows in (("narrow", 62, 9), ("low", 63, 6))},
    "measure-usage": refused_case([*GIVEN_TAVRIN, "a", "b", "c"], usage_error("c"),
                                  status=2),
    "measure-usage-names-it": refused_case([*GIVEN_TAVRIN, "--wrong"],
                                           usage_error("--wrong"), status=2),
    # An empty --tavrin=, and anything after an option that measures
    # nothing, which would otherwise go unheeded.
    "measure-usage-empty-tavrin": refused_case(
        ["--tavrin="], r"--tavrin needs [^\n]*\nusage: [\s\S]*", status=2),
    **{f"measure-usage-after-{option[2:]}": refused_case([option, *rest], usage_error(rest[-1]),
                                                         status=2)
       for option, *rest in (("--fields", "extra"), ("--version", "x"), ("--help", "fields", "x"))},
    # An argument that would set the window's title, named made safe.
    "measure-usage-made-safe": refused_case([*GIVEN_TAVRIN, "--\033]2;X\a"],
                                            usage_error("-- ]2;X "), status=2),
    "measure-version": refused_case(["--version"], None, status=0, out=f"tavrin-measure {MEASURED_BY}\n"),
    "measure-fields": refused_case(["--fields"], None, status=0, out=FIELDS),
    "measure-help": refused_case(["--help"], None, status=0, out=fits_one_screen),
    "measure-help-fields": refused_case(["--help", "fields"], None, status=0,
                                        out=lists_each_field),
}
WINDOWS_CASES = {
    "measure-wine-console": case_wine_console,
    "measure-wine-no-console": case_wine_no_console,
}
