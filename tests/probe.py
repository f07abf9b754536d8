#!/usr/bin/env python3
"""Runs tavrin the way a terminal meets it and checks what arrives.

    probe.py --list native|windows   names the cases for that build
    probe.py CASE COMMAND...         runs one case against COMMAND

COMMAND is the program, behind an emulator where there is one.  A case
prints what went wrong and exits 1, or exits 77 when a tool it needs is
missing (a failure under CI=true, where nothing may be skipped).
"""

import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FIXTURE = Path(__file__).with_name("expected.txt")
LENGTHS = (41, 45, 43, 51, 63, 37, 14)
PAUSE = 1.0
# How late a reader in this process may see bytes that were written on time.
READER_LAG = 0.05
TIMEOUT = 60
SKIPPED = 77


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
assert tuple(map(len, WRITES)) == LENGTHS, "the fixture has drifted"
EXPECTED = b"".join(WRITES)
BEFORE_PAUSE = len(EXPECTED) - len(WRITES[-1])


Write = collections.namedtuple("Write", "data result start end")


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


def run(command, stdout, stdin=subprocess.DEVNULL, env=None, preexec_fn=None):
    """Runs to the end; returns exit status, standard error and seconds taken."""
    with tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        status = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=errors,
                                env=env, preexec_fn=preexec_fn, timeout=TIMEOUT).returncode
        took = time.monotonic() - started
        errors.seek(0)
        return status, errors.read(), took


def check_ran_through(status, errors, took):
    check(status == 0, f"exit status {status}, not 0")
    check(errors == b"", f"standard error holds {errors[:200]!r}")
    check(took >= PAUSE, f"the run took {took:.3f} s, less than the pause")


def bytes_in_file(command, **how):
    with tempfile.TemporaryFile() as out:
        check_ran_through(*run(command, stdout=out, **how))
        out.seek(0)
        return out.read()


def check_output(data):
    check(b"\r" not in data, "a carriage return was added")
    check(data == EXPECTED, f"wrote {len(data)} bytes, not the fixture's "
                            f"{len(EXPECTED)}: {data[:120]!r}...")


def case_file(command):
    check_output(bytes_in_file(command))


def read_pipe(command, while_reading=lambda proc, received: None):
    """Reads standard output from a pipe; returns (arrival time, bytes) chunks."""
    reader, writer = os.pipe()
    with tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=writer,
                                stderr=errors)
        os.close(writer)
        chunks, received = [], 0
        while data := os.read(reader, 4096):
            chunks.append((time.monotonic(), data))
            received += len(data)
            while_reading(proc, received)
        os.close(reader)
        status = proc.wait(TIMEOUT)
        errors.seek(0)
        check_ran_through(status, errors.read(), time.monotonic() - started)
    return chunks


def check_paused_stream(chunks):
    check_output(b"".join(data for _, data in chunks))
    ends, total = [], 0
    for _, data in chunks:
        total += len(data)
        ends.append(total)
    check(BEFORE_PAUSE in ends, f"no break after byte {BEFORE_PAUSE}: chunks end at {ends}")
    last_before = ends.index(BEFORE_PAUSE)
    silence = chunks[last_before + 1][0] - chunks[last_before][0]
    check(silence >= PAUSE - READER_LAG,
          f"{BEFORE_PAUSE} bytes, then only {silence:.3f} s of silence")


def case_pipe(command):
    check_paused_stream(read_pipe(command))


def case_stop_continue(command):
    def stop_during_pause(proc, received):
        if received == BEFORE_PAUSE:
            time.sleep(0.2)
            proc.send_signal(signal.SIGSTOP)
            time.sleep(0.3)
            proc.send_signal(signal.SIGCONT)

    check_paused_stream(read_pipe(command, stop_during_pause))


def case_arguments(command):
    odd = ["--help", "-h", "/?", "", "%s%s%s", b"\xff\xfe\x80".decode(errors="surrogateescape")]
    check_output(bytes_in_file(command + odd))


def case_stdin(command):
    with tempfile.TemporaryFile() as typed:
        typed.write(b"q\n\x03\x04" * 1000)
        typed.seek(0)
        check_output(bytes_in_file(command, stdin=typed))


def pipe_without_reader():
    reader, writer = os.pipe()
    os.close(reader)
    return open(writer, "wb")


STRACE_WRITE = re.compile(
    r'(?:\d+ +)?(\d+\.\d+) (\w+)\((\d+), "((?:\\x[0-9a-f]{2})*)", (\d+)\) = (-?\d+)'
    r'(?: [A-Z]+ \(.*\))? <(\d+\.\d+)>')


def traced_writes(command, stdout, preexec_fn=None):
    """Every write-family call of the run as strace saw it, with its own times."""
    if not shutil.which("strace"):
        raise Skipped("strace is not installed")
    with tempfile.NamedTemporaryFile("r") as trace:
        status, errors, took = run(
            ["strace", "-f", "-ttt", "-T", "-xx", "-s", "4096", "-e", "signal=none",
             "-e", "trace=write,writev,pwrite64,pwritev,pwritev2,sendto,sendmsg",
             "-o", trace.name] + command, stdout=stdout, preexec_fn=preexec_fn)
        check_ran_through(status, errors, took)
        calls = []
        for line in trace.read().splitlines():
            if "+++ exited with" in line:
                continue
            call = STRACE_WRITE.fullmatch(line)
            check(call, f"a call that is not one whole write: {line[:200]}")
            start, name, fd, data, length, result, spent = call.groups()
            check(name == "write" and fd == "1", f"not a write to standard output: {line[:200]}")
            calls.append(Write(bytes.fromhex(data.replace("\\x", "")), int(result),
                               float(start), float(start) + float(spent)))
    return calls


def check_one_call_a_write(calls):
    check([call.data for call in calls] == WRITES,
          f"the writes were {[len(call.data) for call in calls]} bytes long, "
          f"not {list(LENGTHS)}, or not the fixture's bytes")
    pause = calls[-1].start - calls[-2].end
    check(pause >= PAUSE, f"the last write began {pause:.6f} s after the one before it ended")


def case_writes(command):
    with open(os.devnull, "wb") as sink:
        calls = traced_writes(command, sink)
    check_one_call_a_write(calls)
    check(all(call.result == len(call.data) for call in calls), "a write was cut short")


def failing_output(open_stdout, preexec_fn=None):
    # Every write fails, and still every one is made, the pause included.
    def case(command):
        with open_stdout() as stdout:
            calls = traced_writes(command, stdout, preexec_fn)
        check_one_call_a_write(calls)
        check(all(call.result < 0 for call in calls), "a write that should fail worked")
    return case


NATIVE = {
    "file": case_file,
    "pipe": case_pipe,
    "writes": case_writes,
    "stop-continue": case_stop_continue,
    "arguments": case_arguments,
    "environment": lambda command: check_output(bytes_in_file(command, env={})),
    "stdin": case_stdin,
    "stdout-closed": failing_output(lambda: open(os.devnull, "wb"), lambda: os.close(1)),
    "stdout-full": failing_output(lambda: open("/dev/full", "wb")),
    "stdout-read-only": failing_output(lambda: open(os.devnull, "rb")),
    "stdout-reader-gone": failing_output(pipe_without_reader),
}
FLAVOURS = {"native": NATIVE}


def main(argv):
    if argv[1] == "--list":
        print(";".join(FLAVOURS[argv[2]]))
        return 0
    name, command = argv[1], argv[2:]
    case = next(cases[name] for cases in FLAVOURS.values() if name in cases)
    try:
        case(command)
    except Failed as fault:
        print(f"FAIL {name}: {fault}")
        return 1
    except Skipped as why:
        if os.environ.get("CI") == "true":
            print(f"FAIL {name}: skipped under CI: {why}")
            return 1
        print(f"SKIP {name}: {why}")
        return SKIPPED
    print(f"ok {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
