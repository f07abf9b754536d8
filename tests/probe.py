#!/usr/bin/env python3
"""Runs tavrin the way a terminal meets it and checks what arrives.

    probe.py --list native|windows          names the cases for that build
    probe.py CASE COMMAND...                runs one case against COMMAND
    probe.py --make-wine-prefix WINE EXE    prepares $WINEPREFIX for the cases

COMMAND is the program, behind Wine for the Windows build.  A case prints
what went wrong and exits 1, or exits 77 when a tool it needs is missing
(a failure under CI=true, where nothing may be skipped).
"""

import collections
import fcntl
import itertools
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
import zipfile
from decimal import Decimal
from pathlib import Path

FIXTURE = Path(__file__).with_name("expected.txt")
TOP = Path(__file__).resolve().parent.parent
README = TOP / "README.md"
LENGTHS = (41, 45, 43, 51, 63, 37, 14)
PAUSE = 1
# How late a reader in this process may see bytes that were written on time.
# Only readers get this slack: traced calls carry their own timestamps.
READER_LAG = 0.05
TIMEOUT = 60
SKIPPED = 77


def readme_links():
    """Every file the README links to or shows, as its link names it: an
    installed README must find each of them beside it."""
    targets = re.findall(r"\]\(([^)# ]+)", README.read_text("utf-8"))
    return {target for target in targets if not re.match(r"[a-z]+:", target)}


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

# One write call as a tracer saw it: which call, how many bytes it was
# given (and which, where the tracer shows them), whether it wrote them all,
# when it began and ended, in exact decimal seconds, and where the tracer
# shows them, how many bytes it wrote and the error it failed with.
Write = collections.namedtuple("Write", "call length ok start end data result error",
                               defaults=(None, None))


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


def case_arguments(command):
    odd = ["--help", "-h", "/?", "", "%s%s%s", b"\xff\xfe\x80".decode(errors="surrogateescape")]
    check_output(bytes_in_file(command + odd))


def case_environment(command):
    check_output(bytes_in_file(command, env={}))


def case_stdin(command):
    with tempfile.TemporaryFile() as typed:
        typed.write(b"q\n\x03\x04" * 1000)
        typed.seek(0)
        check_output(bytes_in_file(command, stdin=typed))


def pipe():
    return os.pipe()


def pseudo_terminal(raw):
    def opened():
        master, slave = os.openpty()
        if raw:
            tty.setraw(slave)
        return master, slave
    return opened


def read_output(command, channel=pipe, while_reading=lambda proc, received: None):
    """Reads standard output as a terminal would, from a pipe or a pseudo-
    terminal's master; returns the (arrival time, bytes) chunks, the exit
    status, standard error and the seconds the run took."""
    reader, writer = channel()
    with tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=writer,
                                stderr=errors)
        os.close(writer)
        chunks, received = [], 0
        while True:
            try:
                data = os.read(reader, 4096)
            except OSError:  # a master whose terminal has no process left
                data = b""
            if not data:
                break
            chunks.append((time.monotonic(), data))
            received += len(data)
            while_reading(proc, received)
        os.close(reader)
        status = proc.wait(TIMEOUT)
        errors.seek(0)
        return chunks, status, errors.read(), time.monotonic() - started


def read_pipe(command, while_reading=lambda proc, received: None):
    chunks, *ran = read_output(command, pipe, while_reading)
    check_ran_through(*ran)
    return chunks


def check_paused_stream(chunks, expected=EXPECTED, before_pause=BEFORE_PAUSE):
    data = b"".join(data for _, data in chunks)
    check(data == expected, f"read {len(data)} bytes, not the {len(expected)} expected: "
                            f"{data[:120]!r}...")
    ends, total = [], 0
    for _, data in chunks:
        total += len(data)
        ends.append(total)
    check(before_pause in ends, f"no break after byte {before_pause}: chunks end at {ends}")
    last_before = ends.index(before_pause)
    silence = chunks[last_before + 1][0] - chunks[last_before][0]
    check(silence >= PAUSE - READER_LAG,
          f"{before_pause} bytes, then only {silence:.3f} s of silence")


def case_pipe(command):
    check_paused_stream(read_pipe(command))


def terminal_case(raw):
    # Raw, the terminal passes the bytes through; cooked, its own output
    # processing turns each line feed into a carriage return and a line feed,
    # and that must be the only difference.
    def case(command):
        chunks, *ran = read_output(command, pseudo_terminal(raw))
        check_ran_through(*ran)
        if raw:
            check_paused_stream(chunks)
        else:
            check_paused_stream(chunks, EXPECTED.replace(b"\n", b"\r\n"),
                                BEFORE_PAUSE + EXPECTED[:BEFORE_PAUSE].count(b"\n"))
    return case


def case_stop_continue(command):
    def stop_during_pause(proc, received):
        if received == BEFORE_PAUSE:
            time.sleep(0.2)
            proc.send_signal(signal.SIGSTOP)
            time.sleep(0.3)
            proc.send_signal(signal.SIGCONT)

    check_paused_stream(read_pipe(command, stop_during_pause))


def interrupted_case(signum):
    # Nothing is caught: the signal ends the run, and the closing write that
    # would claim the row is never made.
    def case(command):
        def interrupt_during_pause(proc, received):
            if received == BEFORE_PAUSE:
                time.sleep(0.2)
                proc.send_signal(signum)

        chunks, status, errors, _ = read_output(command, pipe, interrupt_during_pause)
        check(status == -signum, f"exit status {status}, not death by {signum.name}")
        check(errors == b"", f"standard error holds {errors[:300]!r}")
        data = b"".join(data for _, data in chunks)
        check(data == EXPECTED[:BEFORE_PAUSE], f"read {len(data)} bytes, not the "
                                               f"{BEFORE_PAUSE} before the pause")
    return case


STRACE_START = re.compile(r'(\d+) +(\d+\.\d+) (\w+)\((\d+), "((?:\\x[0-9a-f]{2})*)", \d+(.*)')
STRACE_RESUMED = re.compile(r"(\d+) +\d+\.\d+ <\.\.\. \w+ resumed>(.*)")
STRACE_RESULT = re.compile(r"\) = (-?\d+)(?: ([A-Z]+) \(.*\))? <(\d+\.\d+)>")
STRACE_OTHER = re.compile(r"\d+ +\d+\.\d+ \+\+\+ .* \+\+\+")
Syscall = collections.namedtuple("Syscall", "name fd data result error start end")


def strace(command, stdout, preexec_fn=None, env=None, calls="write"):
    """Runs the command to its end under strace; returns the exit status,
    standard error, the seconds it took, and each traced system call with its
    own timestamps."""
    need("strace", "and it alone times each write call exactly")
    with tempfile.NamedTemporaryFile("r") as trace:
        status, errors, took = run(
            ["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-xx", "-s", "65536",
             "-e", "signal=none", "-e", f"trace={calls}", "-o", trace.name] + command,
            stdout=stdout, preexec_fn=preexec_fn, env=env)
        syscalls, unfinished = [], {}
        for line in trace.read().splitlines():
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
    return status, errors, took, syscalls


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


def check_one_call_a_write(calls, call, lengths=LENGTHS):
    check([c.call for c in calls] == [call] * len(calls), f"not every call is {call}: "
                                                          f"{[c.call for c in calls]}")
    lengths = list(lengths)
    check([c.length for c in calls] == lengths,
          f"the writes were {[c.length for c in calls]} long, not {lengths}")
    if calls[0].data is not None:
        check([c.data for c in calls] == WRITES, "the writes were not the fixture's bytes")
    pause = calls[-1].start - calls[-2].end
    check(pause >= PAUSE, f"the last write began {pause} s after the one before it ended")


def check_results(calls, results):
    """Each write's count or error, where the tracer shows them: a count
    stands for the bytes written, a name for the error met."""
    if calls[0].result is not None:
        seen = [c.error or c.result for c in calls]
        check(seen == results, f"the writes gave {seen}, not {results}")


def after_console_test(calls, answer):
    """The calls after the empty WriteConsoleW with which the Windows build
    asks a character device whether it is a console, checking that it was
    asked exactly when it should have been (answer None where it should not)
    and what it answered."""
    asked = bool(calls) and calls[0].call == "WriteConsoleW" and calls[0].length == 0
    check(asked == (answer is not None),
          f"{'an' if asked else 'no'} empty WriteConsoleW came first: {calls[:1]}")
    check(not asked or calls[0].ok == answer, f"the device answered {calls[0].ok}, not {answer}")
    return calls[asked:]


def output_kinds():
    """A regular file and a pipe, each with a way to read back what it got."""
    with tempfile.TemporaryFile() as file:
        yield file, lambda: (file.seek(0), file.read())[1]
    reader, writer = os.pipe()
    with open(reader, "rb") as from_pipe, open(writer, "wb") as into_pipe:
        # A pipe holds far more than 294 bytes, so nobody needs to read during the run.
        yield into_pipe, lambda: (into_pipe.close(), from_pipe.read())[1]


def writes_case(tracer, call):
    def case(command):
        for stdout, written in output_kinds():
            calls = tracer(command, stdout)
            check_one_call_a_write(calls, call)
            check(all(c.ok for c in calls), "a write did not write all it was given")
            check_output(written())
    return case


def pipe_without_reader():
    reader, writer = os.pipe()
    os.close(reader)
    return open(writer, "wb")


def full_pipe_that_does_not_block():
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    try:
        while os.write(writer, bytes(65536)):
            pass
    except BlockingIOError:
        pass
    # The reader stays open, and full, for as long as the writer lives.
    full = open(writer, "wb")
    full.reader = open(reader, "rb")
    return full


# Outputs that refuse every write: how standard output is opened (and shut
# in the child), the error that each native write must meet, and whether
# Windows sees a character device there.  A build that gave up, retried or
# waited would make more or fewer than seven writes here.
REFUSING = {
    "stdout-closed": (lambda: open(os.devnull, "wb"), lambda: os.close(1), "EBADF", False),
    "stdout-full": (lambda: open("/dev/full", "wb"), None, "ENOSPC", True),
    "stdout-read-only": (lambda: open(os.devnull, "rb"), None, "EBADF", True),
    "stdout-reader-gone": (pipe_without_reader, None, "EPIPE", False),
    "stdout-would-block": (full_pipe_that_does_not_block, None, "EAGAIN", False),
}


def refusing_output(tracer, call, open_stdout, preexec_fn, error, device):
    # Every write fails, and still every one is made once, the pause included.
    def case(command):
        with open_stdout() as stdout:
            calls = tracer(command, stdout, preexec_fn)
        if call == "WriteFile":
            calls = after_console_test(calls, False if device else None)
        check_one_call_a_write(calls, call)
        check(not any(c.ok for c in calls), "a write that should fail worked")
        check_results(calls, [error] * len(LENGTHS))
    return case


def refusing_outputs(tracer, call, names=REFUSING):
    return {name: refusing_output(tracer, call, *REFUSING[name]) for name in names}


FILE_SIZE_LIMIT = 100


def case_file_size_limit(command):
    # The limit falls inside the third write: two whole writes, a short one,
    # then errors; the signal a full file raises must not end the run.
    with tempfile.TemporaryFile() as out:
        calls = strace_writes(["prlimit", f"--fsize={FILE_SIZE_LIMIT}"] + command, out)
        out.seek(0)
        written = out.read()
    check_one_call_a_write(calls, "write")
    check_results(calls, [41, 45, FILE_SIZE_LIMIT - 41 - 45] + ["EFBIG"] * 4)
    check(written == EXPECTED[:FILE_SIZE_LIMIT], f"the file holds {written[:120]!r}...")


def has_interpreter(program):
    """Whether an ELF executable names a dynamic loader (a PT_INTERP header)."""
    data = Path(program).read_bytes()
    check(data[:4] == b"\x7fELF" and data[4] == 2, f"{program} is not a 64-bit ELF file")
    order = "little" if data[5] == 1 else "big"
    at, size, count = (int.from_bytes(data[o:o + n], order) for o, n in ((32, 8), (54, 2), (56, 2)))
    return any(int.from_bytes(data[at + i * size:at + i * size + 4], order) == 3
               for i in range(count))


def case_allocations(command):
    # valgrind counts the heap only where it can replace malloc, in a program
    # that loads the C library; that build stands in for the static one.
    need("valgrind", "and it counts the heap's allocations")
    program = os.environ["TAVRIN_SHARED_LIBC"]
    check(has_interpreter(program), f"{program} is linked statically: valgrind would see no heap")
    with tempfile.NamedTemporaryFile("r") as log:
        with tempfile.TemporaryFile() as out:
            check_ran_through(*run(["valgrind", f"--log-file={log.name}", program], stdout=out))
            out.seek(0)
            check_output(out.read())
        report = log.read()
    usage = re.search(r"total heap usage: ([\d,]+) allocs", report)
    check(usage, f"valgrind reported no heap usage: {report[-500:]}")
    check(usage[1] == "0", f"the run allocated: {usage[0]}")


def footprint(command):
    """The address space a run maps by its pause, less any heap: what it
    needs when it allocates nothing."""
    with tempfile.NamedTemporaryFile() as out:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while os.stat(out.name).st_size < BEFORE_PAUSE and time.monotonic() < deadline:
            time.sleep(0.01)
        status = Path(f"/proc/{proc.pid}/status").read_text()
        maps = Path(f"/proc/{proc.pid}/maps").read_text()
        proc.wait(TIMEOUT)
    peak = int(re.search(r"VmPeak:\s+(\d+) kB", status)[1]) * 1024
    if not has_interpreter(command[-1]):
        # A static C library takes a heap of its own before main (thread
        # storage, the library search path), which the run must keep.
        return peak
    heap = sum(int(end, 16) - int(start, 16)
               for start, end in re.findall(r"^([0-9a-f]+)-([0-9a-f]+) .*\[heap\]$", maps, re.M))
    return peak - heap


def case_address_space_limit(command):
    # Room for what the run maps, and for less than the smallest heap that
    # malloc would ask for.  Where the C library loads, any heap would be the
    # program's, so a build that allocated would fail there; a static one
    # could take small allocations unseen from its C library's own heap.
    for program in (command, [os.environ["TAVRIN_SHARED_LIBC"]]):
        limit = footprint(program) + 64 * 1024
        check_output(bytes_in_file(["prlimit", f"--as={limit}"] + program))


def console_units(text):
    """Wine's trace of a wide string, back to its UTF-16 code units."""
    return [WINE_ESCAPES[esc] if esc in WINE_ESCAPES else int(esc, 16) if esc else ord(plain)
            for plain, esc in re.findall(r'([^\\])|\\([0-9a-f]{4}|.)', text)]


def utf16_units(data):
    wide = data.decode().encode("utf-16-le")
    return [int.from_bytes(wide[i:i + 2], "little") for i in range(0, len(wide), 2)]


def console_case(redirect, answer, call):
    # Under a pseudo-terminal Wine gives cmd a console, here one on a code
    # page that cannot show the sequence: the wide calls must not care.  cmd
    # may hand the program that console, the console opened anew for writing
    # alone ("> CON"), or a device that is no console at all ("> NUL").
    def case(command):
        need("script", "and it alone gives Wine a terminal")
        *wine, program = command
        # Wine shows the Unix file system as drive Z:.
        exe = "Z:" + str(Path(program).resolve()).replace("/", "\\")
        # Separate words, so that Wine quotes only a path with spaces, as cmd wants.
        in_console = wine + ["cmd", "/c", "chcp", "437", ">NUL", "&", exe] + redirect
        env = dict(os.environ, WINEDEBUG=WINE_TRACE + ",trace+console")
        # The trace goes to a file, off the terminal; strace reads it on its way.
        with tempfile.NamedTemporaryFile() as errors:
            status, _, took, syscalls = strace(
                ["script", "-qec", f"{shlex.join(in_console)} 2>{shlex.quote(errors.name)}",
                 os.devnull], subprocess.DEVNULL, env=env)
        check_ran_through(status, b"", took)
        lines = program_lines(syscalls, program)
        calls = after_console_test(relayed_writes(lines), answer)
        check(all(c.ok for c in calls), "a write did not write all it was given")
        if call == "WriteFile":
            check_one_call_a_write(calls, call)
            return
        expected = [utf16_units(data) for data in WRITES]
        check_one_call_a_write(calls, call, map(len, expected))
        sent = [units for *_, line in lines
                if (text := CONSOLE_TEXT.match(line)) and (units := console_units(text[1]))]
        check(sent == expected, f"the console was sent other UTF-16 units: {sent}")
    return case


def case_imports(command):
    # Only what every Windows has, so that the one file runs on a clean machine.
    objdump = "x86_64-w64-mingw32-objdump"
    need(objdump, "and it reads the executable's imports")
    headers = subprocess.run([objdump, "-p", command[-1]], capture_output=True, text=True,
                             check=True).stdout
    dlls = set(re.findall(r"DLL Name: (\S+)", headers))
    check(dlls <= {"KERNEL32.dll", "msvcrt.dll"}, f"the executable imports {sorted(dlls)}")


def case_version_resource(command):
    # What Explorer's Properties and installers show: windres reads the
    # resource back out of the executable.
    windres = "x86_64-w64-mingw32-windres"
    need(windres, "and it reads the executable's version resource")
    resource = subprocess.run([windres, "-i", command[-1], "-O", "rc"], capture_output=True,
                              text=True, check=True).stdout
    version = re.search(r"^project\(tavrin VERSION (\d+)\.(\d+)\.(\d+)",
                        (TOP / "CMakeLists.txt").read_text(), re.M).groups()
    dotted = ".".join(version)
    check(re.search(rf"^ FILEVERSION {', '.join(version)}, 0$", resource, re.M) and
          re.search(rf"^ PRODUCTVERSION {', '.join(version)}, 0$", resource, re.M),
          f"the numeric versions are not {dotted}: {resource[:400]}")
    values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', resource))
    for name, value in (("FileVersion", dotted), ("ProductVersion", dotted),
                        ("ProductName", "tavrin")):
        check(values.get(name) == value, f"{name} is {values.get(name)!r}, not {value!r}")
    check(values.get("FileDescription"), "no FileDescription")
    check("MIT" in values.get("LegalCopyright", ""),
          f"LegalCopyright {values.get('LegalCopyright')!r} does not name the licence")


def case_package(command):
    need("cpack", "and it makes the zip")
    program = Path(command[-1])
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["cpack", "--config", program.with_name("CPackConfig.cmake"), "-B", out],
                       capture_output=True, check=True)
        zips = list(Path(out).glob("tavrin-*-win64.zip"))
        check(len(zips) == 1, f"cpack made {[p.name for p in Path(out).iterdir()]}")
        with zipfile.ZipFile(zips[0]) as package:
            top = zips[0].stem
            names = set(package.namelist())
            linked = {f"{top}/{link}" for link in readme_links()}
            check({f"{top}/bin/tavrin.exe", f"{top}/README.md", f"{top}/LICENSE"} | linked <= names,
                  f"the zip holds {sorted(names)}")
            check(package.read(f"{top}/bin/tavrin.exe") == program.read_bytes(),
                  "the zip holds another tavrin.exe than the one built")


def case_manual(command):
    need("mandoc", "and it lints the manual")
    manual = TOP / "docs/tavrin.1"
    lint = subprocess.run(["mandoc", "-Tlint", "-W", "warning", manual], capture_output=True,
                          text=True)
    check(lint.returncode == 0 and not lint.stdout + lint.stderr, f"mandoc: {lint.stdout}{lint.stderr}")


def case_install(command):
    need("cmake", "and it installs the build")
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", Path(command[-1]).parent, "--prefix", prefix],
                       capture_output=True, check=True)
        installed = {str(p.relative_to(prefix)) for p in Path(prefix).rglob("*") if p.is_file()}
    docs = "share/doc/tavrin/"
    linked = {docs + link for link in readme_links()}
    check({"bin/tavrin", "share/man/man1/tavrin.1", docs + "README.md", docs + "LICENSE"} | linked
          <= installed, f"installed {sorted(installed)}")


def check_figures(terminal, cells, column, mode):
    """A terminal's figures as results.tsv holds them: the cells follow from
    the column where the cursor stood after "(x) " and three copies, and the
    mode is a digit DECRQM answers with, or "-" for no answer."""
    check(column.isdigit() and abs(float(cells) - (int(column) - 4) / 3) < 0.01,
          f"{terminal}: {cells} cells does not follow from column {column}")
    check(re.fullmatch("[0-4]|-", mode), f"{terminal}: {mode!r} is no answer to DECRQM")


def case_gallery(command):
    # The gallery's figures are measured by gallery/make, which needs a
    # display; what it left behind can be checked without one.
    gallery = TOP / "docs/gallery"
    columns = ["terminal", "version", "cells", "pause_column", "mode_2027", "picture", "method"]
    header, *rows = [line.split("\t") for line in
                     (gallery / "results.tsv").read_text().splitlines()]
    check(header == columns, f"results.tsv begins with {header}")
    check(rows, "results.tsv names no terminal")
    for row in rows:
        check(len(row) == len(header), f"a results row of {len(row)} fields: {row}")
        terminal, _, cells, column, mode, picture, _ = row
        check_figures(terminal, cells, column, mode)
        shown = gallery / picture
        check(shown.is_file(), f"{terminal}: no picture {picture}")
        check(shown.stat().st_size < 60_000, f"{picture} is {shown.stat().st_size} bytes")
    named = {row[5] for row in rows}
    left = {p.name for p in gallery.glob("*.png")} | {p.name for p in gallery.glob("*.txt")}
    check(left <= named, f"pictures that results.tsv does not name: {sorted(left - named)}")
    page = (gallery / "README.md").read_text()
    check(all(f"({picture})" in page for picture in named),
          f"the gallery page misses {[p for p in sorted(named) if f'({p})' not in page]}")
    # The page's results table: results.tsv's fields, with the version as
    # code and the picture as a link beside the page.
    table = page_table(page, columns)
    for cells in table:
        cells[1] = cells[1].strip("`")
        cells[5] = re.sub(r"^\[(.+)\]\(\1\)$", r"\1", cells[5])
    check(table == rows, "the gallery page's results table is not results.tsv: "
          f"{[r for r in table if r not in rows]} against {[r for r in rows if r not in table]}")
    # The figures measured elsewhere, as the project's copy of them holds them.
    header, *rows = [line.split("\t") for line in (gallery / "elsewhere.tsv").read_text().splitlines()
                     if not line.startswith("#")]
    table = page_table(page, header)
    check(table == rows, "the gallery page's table of figures from elsewhere is not elsewhere.tsv: "
          f"{[r for r in table if r not in rows]} against {[r for r in rows if r not in table]}")
    # The README's summary: each width with the terminals that gave it.
    widths = {}
    for row in [line.split("\t") for line in
                (gallery / "results.tsv").read_text().splitlines()[1:]]:
        widths.setdefault(row[2], []).append(row[0])
    summary = {cells: terminals.split("; ")
               for cells, terminals in page_table(README.read_text(), ["cells", "terminals"])}
    check(summary == widths, f"the README's summary is not results.tsv: {summary} against {widths}")


def page_table(page, columns):
    """The rows of the page's table headed by these columns, each a list of
    its cells; underscores in a column's name are spaces in the heading."""
    lines = page.splitlines()
    head = "| " + " | ".join(column.replace("_", " ") for column in columns) + " |"
    check(head in lines, f"no table headed {head}")
    table = []
    for line in itertools.takewhile(lambda line: line.startswith("|"),
                                    lines[lines.index(head) + 2:]):
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        check(len(cells) == len(columns), f"a row of {len(cells)} cells under {head}: {line}")
        table.append(cells)
    return table


MEASURE = TOP / "gallery/measure"
# What tmux answers, by its version: cells, cursor column, mode 2027.
TMUX_ANSWERS = {"3.3a": ["2", "10", "-"]}


def measure_case(arguments, terminal, version):
    # measure in a tmux pane, as a user would run it in their terminal; the
    # name and version it prints come from its arguments, or else from what
    # tmux sets in the pane.  None stands for tmux's own.
    def case(command):
        need("tmux", "and measure runs in a tmux pane")
        tmux_version = subprocess.run(["tmux", "-V"], capture_output=True, text=True,
                                      check=True).stdout.split()[-1]
        with tempfile.TemporaryDirectory() as work:
            socket, out = f"{work}/tmux", Path(work, "out")
            line = shlex.join([str(MEASURE), "--tavrin", command[-1], *arguments])
            subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d",
                            "-x", "64", "-y", "9",
                            f"{line} > {out}- 2> {work}/err; mv {out}- {out}; sleep 60"],
                           check=True, env={k: v for k, v in os.environ.items()
                                            if not k.startswith(("TMUX", "TERM_PROGRAM"))})
            try:
                deadline = time.monotonic() + TIMEOUT
                while not out.exists() and time.monotonic() < deadline:
                    time.sleep(0.1)
                check(out.exists(), f"measure did not end within {TIMEOUT} s")
                printed = out.read_text()
                errors = Path(work, "err").read_text()
            finally:
                subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
        check(errors == "", f"measure wrote to standard error: {errors}")
        check(printed.endswith("\n") and printed.count("\n") == 1, f"measure printed {printed!r}")
        fields = printed[:-1].split("\t")
        check(len(fields) == 7, f"measure printed {len(fields)} fields: {fields}")
        check(fields[:2] == [terminal or "tmux", version or tmux_version],
              f"measure named the terminal {fields[:2]}")
        check(fields[5:] == ["-", "cursor position report"], f"measure ended with {fields[5:]}")
        check_figures(fields[0], *fields[2:5])
        if tmux_version in TMUX_ANSWERS:
            check(fields[2:5] == TMUX_ANSWERS[tmux_version],
                  f"tmux {tmux_version} answered {fields[2:5]}, not {TMUX_ANSWERS[tmux_version]}")
    return case


def measure_ended_case(signum):
    # Ended while it waits for an answer, with the terminal's echo and line
    # editing turned off, measure must leave both as it found them.  The test
    # is a terminal that never answers.
    def case(command):
        master, slave = os.openpty()
        before = termios.tcgetattr(slave)
        proc = subprocess.Popen([sys.executable, MEASURE, "--tavrin", command[-1], "x", "1"],
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        try:
            seen, deadline = b"", time.monotonic() + TIMEOUT
            while b"\033[?2027$p" not in seen and time.monotonic() < deadline:
                if select.select([master], [], [], 0.1)[0]:
                    seen += os.read(master, 4096)
            check(b"\033[?2027$p" in seen, f"measure never asked for mode 2027: {seen!r}")
            proc.send_signal(signum)
            status = proc.wait(TIMEOUT)
            after = termios.tcgetattr(slave)
        finally:
            if proc.poll() is None:
                proc.kill()
            os.close(master)
            os.close(slave)
        check(status == 128 + signum, f"exit status {status} after {signum.name}")
        check(after == before, f"{signum.name} left the terminal's modes at {after}, not {before}")
    return case


def make_wine_prefix(wine, program):
    """Makes $WINEPREFIX, and narrows the relay trace to the program's own
    output calls, which keeps it small enough to read."""
    subprocess.run([wine, "wineboot", "--init"], check=True)
    debug = r"HKCU\Software\Wine\Debug"
    for name, value in (("RelayInclude", "KERNEL32.WriteFile;KERNEL32.WriteConsoleW"),
                        ("RelayFromInclude", Path(program).name)):
        subprocess.run([wine, "reg", "add", debug, "/v", name, "/d", value, "/f"], check=True)
    subprocess.run([str(Path(wine).with_name("wineserver")), "-w"], check=True)


COMMON = {
    "file": case_file,
    "pipe": case_pipe,
    "arguments": case_arguments,
    "stdin": case_stdin,
}
FLAVOURS = {
    "native": {
        **COMMON,
        "writes": writes_case(strace_writes, "write"),
        **refusing_outputs(strace_writes, "write"),
        "file-size-limit": case_file_size_limit,
        "terminal-raw": terminal_case(raw=True),
        "terminal-cooked": terminal_case(raw=False),
        "environment": case_environment,
        "stop-continue": case_stop_continue,
        **{f"{signum.name.lower()}-in-pause": interrupted_case(signum)
           for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)},
        "allocations": case_allocations,
        "address-space-limit": case_address_space_limit,
        "manual": case_manual,
        "install": case_install,
        "gallery": case_gallery,
        "measure-names-tmux": measure_case([], None, None),
        "measure-names-given": measure_case(["Some Terminal", "0.1 (libsome 2)"],
                                            "Some Terminal", "0.1 (libsome 2)"),
        **{f"measure-{signum.name.lower()}-restores-the-tty": measure_ended_case(signum)
           for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)},
    },
    "windows": {
        **COMMON,
        "writes": writes_case(wine_writes, "WriteFile"),
        # Wine waits for room in a pipe that the program cannot tell it not to.
        **refusing_outputs(wine_writes, "WriteFile", [n for n in REFUSING if n != "stdout-would-block"]),
        "console": console_case([], None, "WriteConsoleW"),
        "console-write-only": console_case([">", "CON"], True, "WriteConsoleW"),
        "console-nul": console_case([">", "NUL"], False, "WriteFile"),
        "imports": case_imports,
        "version-resource": case_version_resource,
        "package": case_package,
    },
}

# The Linux build for another processor runs under qemu-user, which makes the
# guest's system calls as its own, so strace sees each write and the pause as
# they are.  Every native case holds there but those named here, each with
# why it cannot: a case that measures the process itself (its address space,
# its allocations) would measure the emulator.
UNDER_EMULATOR = {
    "allocations": "valgrind would count qemu's heap, and the build it reads is the host's",
    "address-space-limit": "qemu's own mappings, not the program's, make the footprint",
    **{name: "measure runs tavrin itself, with no emulator"
       for name in FLAVOURS["native"] if name.startswith("measure-")},
}
FLAVOURS["emulated"] = {name: case for name, case in FLAVOURS["native"].items()
                        if name not in UNDER_EMULATOR}


def main(argv):
    if argv[1] == "--list":
        print(";".join(FLAVOURS[argv[2]]))
        return 0
    if argv[1] == "--make-wine-prefix":
        make_wine_prefix(*argv[2:])
        return 0
    name, command = argv[1], argv[2:]
    flavour = ("windows" if command[-1].endswith(".exe") else
               "emulated" if len(command) > 1 else "native")
    try:
        FLAVOURS[flavour][name](command)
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
