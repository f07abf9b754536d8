"""The cases of tavrin-measure: run in a tmux pane as a user would run it,
and on a pseudo-terminal whose far end this module plays, a terminal that
keeps its cursor as xterm does and answers when and how a case wants, so
that every byte the program sends, every answer's timing and the tty's
settings can be checked.  Under Wine, tavrin-measure.exe runs in the console
that Wine makes on such a pseudo-terminal, and with no console at all.
"""

import contextlib
import fcntl
import os
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
from pathlib import Path

from common import EXPECTED, TIMEOUT, WRITES, check, need
from tracing import strace_command, traced_calls

ASK_MODE, ASK_POSITION = b"\033[?2027$p", b"\033[6n"
CLEAR = b"\033[H\033[2J"
SET_MODE, RESET_MODE = b"\033[?2027h", b"\033[?2027l"
# The bytes of one run as the terminal receives them: each line feed that
# tavrin writes before its pause gets the tty's carriage return, the closing
# one none.
ONE_RUN = EXPECTED[:-len(WRITES[-1])].replace(b"\n", b"\r\n") + WRITES[-1]
# An xterm-like terminal gives the man and the ear of rice two cells each,
# the joiner none, and so answers as xterm does.
XTERM_LINE = "2\t16\t19\t1\t16\t19\t4\t5\t4\t5\tcursor position report"
# What tmux answers, by its version: the raw fields and the method, less
# the derived ones.
TMUX_ANSWERS = {"3.3a": "-\t10\t13\t-\t10\t13\t2\t5\t2\t5\tcursor position report"}
# What Wine's console answers, less the names, as the gallery's Wine row
# has it: no escape request, so one run, read through the console's own API;
# a cell for each UTF-16 code unit, five a copy; and DISABLE_NEWLINE_AUTO_RETURN
# ignored, so that the closing line feed goes back to the margin.
WINE_CONSOLE_LINE = "-\t19\t-\t-\t-\t-\t5\t-\t-\t-\tGetConsoleScreenBufferInfo"
ANSWER_WAIT = 5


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
    alone.  It answers cursor position requests and DECRQM for mode 2027
    (reset, until it is set), in order, each `delay(n)` seconds or more after
    the nth request of all has been read, or not at all where `answers` is
    false."""

    def __init__(self, columns=64, rows=9, answers=True, delay=lambda n: 0):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.answers, self.delay = answers, delay
        self.row = self.column = 0
        self.mode = "2"
        self.received = b""
        self.pending = b""
        self.due = []  # (when, answer)
        self.requests = 0
        self.watchers = []  # (test, action): action() once test() holds

    def start(self, command, env=None, stdout=subprocess.PIPE):
        """Starts the command with this terminal as its controlling one and
        its standard input, and its standard output too where `stdout` is
        the terminal's slave."""
        self.before = termios.tcgetattr(self.slave)
        slave = self.slave

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(command, stdin=slave, stdout=stdout,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=take_terminal)
        self.started = time.monotonic()
        return self

    def when(self, test, action):
        self.watchers.append((test, action))

    def serve(self):
        """Plays the terminal until the command ends; returns its status,
        standard output and standard error, and the seconds it took."""
        out = err = b""
        streams = {stream.fileno(): name for stream, name in ((self.proc.stdout, "out"),
                                                              (self.proc.stderr, "err")) if stream}
        open_streams = set(streams)
        deadline = self.started + TIMEOUT
        while open_streams or self.proc.poll() is None:
            check(time.monotonic() < deadline, f"tavrin-measure still ran after {TIMEOUT} s")
            wait = min([when for when, _ in self.due], default=time.monotonic() + 0.05)
            ready, _, _ = select.select([self.master, *open_streams], [], [],
                                        max(0, min(wait - time.monotonic(), 0.05)))
            for fd in ready:
                if fd == self.master:
                    self.feed(os.read(self.master, 4096))
                    continue
                data = os.read(fd, 4096)
                if not data:
                    open_streams.discard(fd)
                elif streams[fd] == "out":
                    out += data
                else:
                    err += data
            now = time.monotonic()
            for when, answer in [due for due in self.due if due[0] <= now]:
                os.write(self.master, answer)
                self.due.remove((when, answer))
            for test, action in list(self.watchers):
                if test():
                    self.watchers.remove((test, action))
                    action()
        # Whatever the program sent last is still on its way.
        while select.select([self.master], [], [], 0.1)[0]:
            self.feed(os.read(self.master, 4096))
        self.after = termios.tcgetattr(self.slave)
        return self.proc.returncode, out.decode(), err.decode(), time.monotonic() - self.started

    def feed(self, data):
        self.received += data
        self.pending += data
        while self.pending:
            escape = re.match(rb"\033\[([?]?)([0-9;]*)(\$?[@-~])", self.pending)
            if escape:
                self.control(*escape.groups())
                self.pending = self.pending[escape.end():]
            elif self.pending[:1] == b"\033" and len(self.pending) < 16:
                return  # the rest of it is still to come
            else:
                length = next((n for n in (1, 2, 3, 4) if self.whole(self.pending[:n])), None)
                if length is None:
                    return
                self.draw(self.pending[:length].decode(errors="replace"))
                self.pending = self.pending[length:]

    @staticmethod
    def whole(data):
        try:
            data.decode()
            return True
        except UnicodeDecodeError:
            return len(data) == 4

    def draw(self, text):
        if text == "\r":
            self.column = 0
        elif text == "\n":
            self.row += 1
        elif text == "\b":
            self.column = max(0, self.column - 1)
        elif text != "\u200d":
            self.column += 2 if ord(text) >= 0x1F000 else 1

    def control(self, private, parameters, final):
        if final == b"H":
            self.row = self.column = 0
        elif final == b"n" and parameters == b"6":
            self.answer(f"\033[{self.row + 1};{self.column + 1}R")
        elif final == b"$p" and private and parameters == b"2027":
            self.answer(f"\033[?2027;{self.mode}$y")
        elif final in b"hl" and private and parameters == b"2027":
            self.mode = "1" if final == b"h" else "2"

    def answer(self, text):
        self.requests += 1
        if self.answers:
            # A terminal answers in order: a late answer holds back the rest.
            when = max([time.monotonic() + self.delay(self.requests)] +
                       [when for when, _ in self.due])
            self.due.append((when, text.encode()))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def without_requests(received):
    """What the terminal received, less the program's own requests."""
    for request in (ASK_MODE, ASK_POSITION, CLEAR, SET_MODE, RESET_MODE):
        received = received.replace(request, b"")
    return received


def check_left_as_found(terminal, mode="2"):
    check(terminal.after == terminal.before,
          f"the tty's settings were {terminal.before}, and are {terminal.after}")
    check(terminal.mode == mode, f"mode 2027 was left {terminal.mode}, not {mode}")


def measured_case(delay, expected_requests=None):
    # The whole measurement against a terminal whose answers come when the
    # case says: the line, the requests in their order, both runs of tavrin
    # as the terminal received them, the closing line feed bare, and the
    # terminal as it was found.
    def case(command):
        with tempfile.TemporaryDirectory() as work:
            measure, tavrin = programs(command, work)
            terminal = Terminal(delay=delay).start([*measure, "--tavrin", tavrin, "xterm-like", "1"])
            try:
                status, out, err, _ = terminal.serve()
            finally:
                terminal.close()
        check(status == 0 and err == "", f"exit status {status}, standard error {err!r}")
        check(out == f"xterm-like\t1\t{XTERM_LINE}\n", f"printed {out!r}")
        check(without_requests(terminal.received) == ONE_RUN * 2,
              f"the terminal received {without_requests(terminal.received)!r}")
        # Each run: the mode asked with a position behind it, the screen
        # cleared with a position asked, then positions while tavrin draws.
        first, second = terminal.received.split(SET_MODE)
        for run in first, second:
            check(run.startswith(ASK_MODE + ASK_POSITION + CLEAR + ASK_POSITION),
                  f"a run began {run[:40]!r}")
        check(second.endswith(ASK_POSITION + RESET_MODE), f"the second run ended {second[-40:]!r}")
        check_left_as_found(terminal)
    return case


def signalled_case(signum):
    # A signal during the second run's pause, with mode 2027 set and the
    # tty's line feeds bare: tavrin goes, and the terminal is left as found.
    def case(command):
        with tempfile.TemporaryDirectory() as work:
            measure, tavrin = programs(command, work)
            terminal = Terminal().start([*measure, "--tavrin", tavrin])
            in_second_pause = (lambda: terminal.mode == "1" and terminal.row == 5 and
                               terminal.received.endswith(ASK_POSITION) and
                               not termios.tcgetattr(terminal.slave)[1] & termios.ONLCR)
            terminal.when(in_second_pause, lambda: terminal.proc.send_signal(signum))
            try:
                status, out, err, _ = terminal.serve()
            finally:
                terminal.close()
        check(status == -signum, f"exit status {status}, not death by {signum.name}")
        check(out == "" and "interrupted" in err, f"printed {out!r}, and {err!r}")
        check(WRITES[-1] not in terminal.received.split(SET_MODE)[1],
              "tavrin made its closing write after the signal")
        check_left_as_found(terminal)
    return case


def case_tavrin_killed(command):
    # tavrin killed from outside in its pause: a message, status 1.
    with tempfile.TemporaryDirectory() as work:
        measure, tavrin = programs(command, work)
        terminal = Terminal().start([*measure, "--tavrin", tavrin])

        def kill_tavrin():
            children = Path(f"/proc/{terminal.proc.pid}/task/{terminal.proc.pid}/children")
            for pid in children.read_text().split():
                os.kill(int(pid), signal.SIGKILL)

        terminal.when(lambda: terminal.row == 5 and terminal.received.endswith(ASK_POSITION),
                      kill_tavrin)
        try:
            status, out, err, _ = terminal.serve()
        finally:
            terminal.close()
    check(status == 1 and out == "", f"exit status {status}, printed {out!r}")
    check(re.fullmatch(r"tavrin-measure: tavrin (was ended by signal 9|ended with status 137)\b.*\n",
                       err), f"standard error holds {err!r}")
    check_left_as_found(terminal)


def case_no_answer(command):
    # Nobody at the far end: it asks once, waits its time, and says so.
    with tempfile.TemporaryDirectory() as work:
        measure, tavrin = programs(command, work)
        terminal = Terminal(answers=False).start([*measure, "--tavrin", tavrin])
        try:
            status, out, err, took = terminal.serve()
        finally:
            terminal.close()
    check(status == 1 and out == "", f"exit status {status}, printed {out!r}")
    check(err == f"tavrin-measure: the terminal answered no cursor position request within "
                 f"{ANSWER_WAIT} s\n", f"standard error holds {err!r}")
    check(ANSWER_WAIT <= took < ANSWER_WAIT + 5, f"it gave up after {took:.1f} s")
    check(terminal.received == ASK_MODE + ASK_POSITION, f"it sent {terminal.received!r}")
    check_left_as_found(terminal)


def refused_case(arguments, message, status=1, columns=64, path=None, alone=False):
    # Surroundings it cannot measure in: a message, a status, and not a byte
    # sent to the terminal.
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
            given = [a.replace("TAVRIN", tavrin) for a in arguments]
            env = dict(os.environ, PATH=path) if path is not None else None
            terminal = Terminal(columns=columns).start([*measure, *given], env=env)
            try:
                got, out, err, _ = terminal.serve()
            finally:
                terminal.close()
        check(got == status and out == "", f"exit status {got}, printed {out!r}")
        check(re.fullmatch(f"tavrin-measure: {message}\n", err), f"standard error holds {err!r}")
        check(terminal.received == b"", f"it sent the terminal {terminal.received!r}")
        check_left_as_found(terminal)
    return case


def case_no_terminal(command):
    with tempfile.TemporaryDirectory() as work:
        measure, tavrin = programs(command, work)
        ran = subprocess.run([*measure, "--tavrin", tavrin], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, start_new_session=True,
                             timeout=TIMEOUT)
    check(ran.returncode == 1 and ran.stdout == "", f"exit status {ran.returncode}")
    check(re.fullmatch(r"tavrin-measure: no terminal to measure .*\n", ran.stderr),
          f"standard error holds {ran.stderr!r}")


def tmux_case(arguments, terminal, version):
    # In a tmux pane, as a user would run it in their terminal: the name and
    # version come from its arguments, or else from what tmux sets in the
    # pane (None stands for tmux's own); the pane's tty settings are the
    # same before and after.
    def case(command):
        need("tmux", "and tavrin-measure runs in a tmux pane")
        tmux_version = subprocess.run(["tmux", "-V"], capture_output=True, text=True,
                                      check=True).stdout.split()[-1]
        with tempfile.TemporaryDirectory() as work:
            measure, tavrin = programs(command, work)
            socket, out = f"{work}/tmux", Path(work, "out")
            line = shlex.join([*measure, "--tavrin", tavrin, *arguments])
            script = (f"stty -a > {work}/before; {line} > {work}/line 2> {work}/err;"
                      f" echo $? > {work}/status; stty -a > {work}/after; mv {work}/line {out};"
                      " sleep 60")
            subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d",
                            "-x", "64", "-y", "9", script],
                           check=True, env={k: v for k, v in os.environ.items()
                                            if not k.startswith(("TMUX", "TERM_PROGRAM"))})
            try:
                deadline = time.monotonic() + TIMEOUT
                while not out.exists() and time.monotonic() < deadline:
                    time.sleep(0.1)
                check(out.exists(), f"tavrin-measure did not end within {TIMEOUT} s")
                printed = out.read_text()
                results = [Path(work, name).read_text() for name in ("status", "err", "before",
                                                                     "after")]
            finally:
                subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
        status, errors, before, after = results
        check(status == "0\n" and errors == "", f"exit status {status!r}, standard error {errors!r}")
        check(before == after, f"the pane's tty was\n{before}and is\n{after}")
        fields = printed.rstrip("\n").split("\t")
        check(printed.count("\n") == 1 and len(fields) == 13, f"printed {printed!r}")
        check(fields[:2] == [terminal or "tmux", version or tmux_version],
              f"it named the terminal {fields[:2]}")
        if tmux_version in TMUX_ANSWERS:
            check("\t".join(fields[2:]) == TMUX_ANSWERS[tmux_version],
                  f"tmux {tmux_version} answered {fields[2:]}, not {TMUX_ANSWERS[tmux_version]}")
    return case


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
    # Wine hands the Unix environment on: no name of the terminal the tests run in.
    env = {k: v for k, v in os.environ.items() if not k.startswith("TERM_PROGRAM")}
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
    check(printed == f"-\t-\t{WINE_CONSOLE_LINE}\n", f"printed {printed!r}")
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


# Every answer comes at once; the first only after two seconds, as a GTK 4
# terminal that has just started gives it; every one a third of a second
# late, so that each look while tavrin draws is answered about an earlier
# moment than the one it is read in.
CASES = {
    "measure-names-tmux": tmux_case([], None, None),
    "measure-names-given": tmux_case(["Some Terminal", "0.1 (libsome 2)"], "Some Terminal",
                                     "0.1 (libsome 2)"),
    "measure-answers": measured_case(lambda n: 0),
    "measure-first-answer-late": measured_case(lambda n: 2 if n == 1 else 0),
    "measure-answers-late": measured_case(lambda n: 0.3),
    **{f"measure-{signum.name.lower()}-restores-the-tty": signalled_case(signum)
       for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)},
    "measure-tavrin-killed": case_tavrin_killed,
    "measure-no-answer": case_no_answer,
    "measure-no-terminal": case_no_terminal,
    "measure-no-tavrin": refused_case([], "no tavrin beside tavrin-measure or on PATH: give one "
                                          "with --tavrin PATH", path="", alone=True),
    "measure-tavrin-missing": refused_case(["--tavrin", "/nonexistent/tavrin"],
                                           "no tavrin to run at /nonexistent/tavrin"),
    "measure-narrow": refused_case(["--tavrin", "TAVRIN"], "the terminal is 40 by 9 cells; the "
                                   "pattern needs at least 63 by 7", columns=40),
    "measure-usage": refused_case(["--tavrin", "TAVRIN", "a", "b", "c"], r"usage: .*", status=2),
}
WINDOWS_CASES = {
    "measure-wine-console": case_wine_console,
    "measure-wine-no-console": case_wine_no_console,
}
