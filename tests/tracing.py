"""Running tavrin to its end and seeing each write call it makes, with the
call's own timestamps: under strace for a Linux build, and for the Windows
build through Wine's relay trace, timed by strace.  bench/timing sees the
writes this way too.
"""

import collections
import os
import re
import signal
import subprocess
import tempfile
import time
from decimal import Decimal
from pathlib import Path

from common import PAUSE, TIMEOUT, Failed, check, need


def run(command, stdout, stdin=subprocess.DEVNULL, env=None, preexec_fn=None):
    """Runs to the end; returns exit status, standard error and seconds taken."""
    with tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        # A group of its own, so that a run that hangs goes with all it
        # started: a tracer killed alone would leave its tracee running.
        proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=errors, env=env,
                                preexec_fn=preexec_fn, start_new_session=True)
        try:
            status = proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise Failed(f"still running after {TIMEOUT} s")
        took = time.monotonic() - started
        errors.seek(0)
        return status, errors.read(), took


def check_ran_through(status, errors, took):
    check(status == 0, f"exit status {status}, not 0")
    check(errors == b"", f"standard error holds {errors[:300]!r}")
    check(took >= PAUSE, f"the run took {took:.3f} s, less than the pause")


# One write call as a tracer saw it: which call, how many bytes it was
# given (and which, where the tracer shows them), whether it wrote them all,
# when it began and ended, in exact decimal seconds, and where the tracer
# shows them, how many bytes it wrote and the error it failed with.
Write = collections.namedtuple("Write", "call length ok start end data result error",
                               defaults=(None, None))


STRACE_START = re.compile(r'(\d+) +(\d+\.\d+) (\w+)\((\d+), "((?:\\x[0-9a-f]{2})*)", \d+(.*)')
STRACE_RESUMED = re.compile(r"(\d+) +\d+\.\d+ <\.\.\. \w+ resumed>(.*)")
STRACE_RESULT = re.compile(r"\) = (-?\d+)(?: ([A-Z]+) \(.*\))? <(\d+\.\d+)>")
STRACE_OTHER = re.compile(r"\d+ +\d+\.\d+ \+\+\+ .* \+\+\+")
Syscall = collections.namedtuple("Syscall", "name fd data result error start end")


def strace_command(trace, calls="write", paths=()):
    """strace, before a command, to trace the calls it names into the file
    trace, each with its own timestamps; only those on the given paths, where
    any are given."""
    need("strace", "and it alone times each write call exactly")
    return (["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-xx", "-s", "65536",
             "-e", "signal=none", "-e", f"trace={calls}", "-o", trace] +
            [option for path in paths for option in ("-P", path)])


def traced_calls(trace):
    """Each system call in the trace that strace_command made."""
    syscalls, unfinished = [], {}
    for line in Path(trace).read_text().splitlines():
        if started := STRACE_START.fullmatch(line):
            pid, at, name, fd, data, rest = started.groups()
            call = (name, int(fd), bytes.fromhex(data.replace("\\x", "")), Decimal(at))
            if rest == " <unfinished ...>":
                unfinished[pid] = call
                continue
        elif resumed := STRACE_RESUMED.fullmatch(line):
            pid, rest = resumed.groups()
            call = unfinished.pop(pid)
        else:
            check(STRACE_OTHER.fullmatch(line), f"a call that is not one whole write: {line[:200]}")
            continue
        ended = STRACE_RESULT.fullmatch(rest)
        check(ended, f"a write call with no result: {line[:200]}")
        result, error, duration = ended.groups()
        syscalls.append(Syscall(*call[:3], int(result), error, call[3], call[3] + Decimal(duration)))
    return syscalls


def strace(command, stdout, preexec_fn=None, env=None, calls="write"):
    """Runs the command to its end under strace; returns the exit status,
    standard error, the seconds it took, and each traced system call with its
    own timestamps."""
    with tempfile.NamedTemporaryFile("r") as trace:
        status, errors, took = run(strace_command(trace.name, calls) + command,
                                   stdout=stdout, preexec_fn=preexec_fn, env=env)
        return status, errors, took, traced_calls(trace.name)


def strace_writes(command, stdout, preexec_fn=None):
    """Every write-family system call of a native run."""
    status, errors, took, syscalls = strace(
        command, stdout, preexec_fn, calls="write,writev,pwrite64,pwritev,pwritev2,sendto,sendmsg")
    check_ran_through(status, errors, took)
    check(all(s.name == "write" for s in syscalls), f"not one plain write a step: {syscalls}")
    check(all(s.fd == 1 for s in syscalls), f"a write not to standard output: {syscalls}")
    return [Write("write", len(s.data), s.result == len(s.data), s.start, s.end, s.data,
                  s.result, s.error) for s in syscalls]


# Wine's own +timestamp reads a tick count that can lag by a millisecond or
# more, so the trace lines are timed instead by strace, as Wine writes each
# one to standard error: a call's line goes out as it starts, a return's line
# before the program goes on.
WINE_TRACE = "+pid,+loaddll,+relay"
WINE_LINE = re.compile(r"([0-9a-f]{4}):[0-9a-f]{4}:(.*)")
RELAY_CALL = re.compile(r"Call KERNEL32\.(WriteFile|WriteConsoleW)\([0-9a-f]+,[0-9a-f]+,([0-9a-f]+),")
RELAY_RETURN = re.compile(r"Ret  KERNEL32\.(WriteFile|WriteConsoleW)\(\) retval=([0-9a-f]+) ")
CONSOLE_TEXT = re.compile(r'trace:console:WriteConsoleW \([0-9A-Fa-f]+,L"((?:[^"\\]|\\.)*)",')
WINE_ESCAPES = {"n": 0x0A, "r": 0x0D, "t": 0x09, '"': 0x22, "\\": 0x5C}


def program_lines(syscalls, program):
    """The program's process's lines of Wine's trace, each as (start, end, text)."""
    lines = []
    for s in syscalls:
        if s.fd != 2:
            continue
        text = s.data.decode(errors="replace")
        check(text.endswith("\n"), f"a trace line split across writes: {text[:200]!r}")
        for line in text.splitlines():
            parsed = WINE_LINE.fullmatch(line)
            check(parsed, f"standard error holds more than Wine's trace: {line[:200]!r}")
            lines.append((s.start, s.end) + parsed.groups())
    loaded = re.compile(r'trace:loaddll:.* Loaded L".*\\\\' + re.escape(Path(program).name) + '"')
    pids = {pid for *_, pid, text in lines if loaded.match(text)}
    check(len(pids) == 1, f"Wine's trace names {len(pids)} processes of {program}")
    return [(start, end, text) for start, end, pid, text in lines if pid in pids]


def relayed_writes(lines):
    """The program's WriteFile and WriteConsoleW calls in Wine's relay trace."""
    calls, open_call = [], None
    for start, end, text in lines:
        if called := RELAY_CALL.match(text):
            open_call = (called[1], int(called[2], 16), start)
        elif returned := RELAY_RETURN.match(text):
            name, length, started = open_call
            calls.append(Write(name, length, int(returned[2], 16) != 0, started, end, None))
    return calls


def wine_writes(command, stdout, preexec_fn=None):
    """Every write call of a run under Wine, as Wine's relay trace saw it."""
    env = dict(os.environ, WINEDEBUG=WINE_TRACE)
    # Standard error holds the trace; program_lines sees that nothing else is there.
    status, _, took, syscalls = strace(command, stdout, preexec_fn, env)
    check_ran_through(status, b"", took)
    return relayed_writes(program_lines(syscalls, command[-1]))


def console_units(text):
    """Wine's trace of a wide string, back to its UTF-16 code units."""
    return [WINE_ESCAPES[esc] if esc in WINE_ESCAPES else int(esc, 16) if esc else ord(plain)
            for plain, esc in re.findall(r'([^\\])|\\([0-9a-f]{4}|.)', text)]


def make_wine_prefix(wine, program):
    """Makes $WINEPREFIX, and narrows the relay trace to the program's own
    output calls, which keeps it small enough to read."""
    subprocess.run([wine, "wineboot", "--init"], check=True)
    debug = r"HKCU\Software\Wine\Debug"
    for name, value in (("RelayInclude", "KERNEL32.WriteFile;KERNEL32.WriteConsoleW"),
                        ("RelayFromInclude", Path(program).name)):
        subprocess.run([wine, "reg", "add", debug, "/v", name, "/d", value, "/f"], check=True)
    subprocess.run([str(Path(wine).with_name("wineserver")), "-w"], check=True)
