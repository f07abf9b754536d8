"""The cases of the program itself: the bytes it writes to a file, a pipe
and a pseudo-terminal, its write calls and its pause, outputs that refuse
every write, signals, its allocations and its address space, and under Wine
its console calls.
"""

import os
import re
import shlex
import signal
import subprocess
import tempfile
import time
import tty
from pathlib import Path

from common import BEFORE_PAUSE, EXPECTED, LENGTHS, PAUSE, TIMEOUT, WRITES, check, need
from tracing import (CONSOLE_TEXT, WINE_TRACE, check_ran_through, console_units, program_lines,
                     relayed_writes, run, strace, strace_writes, wine_writes)

# How late a reader in this process may see bytes that were written on time.
# Only readers get this slack: traced calls carry their own timestamps.
READER_LAG = 0.05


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


COMMON = {
    "file": case_file,
    "pipe": case_pipe,
    "arguments": case_arguments,
    "stdin": case_stdin,
}
NATIVE_CASES = {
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
}
WINDOWS_CASES = {
    **COMMON,
    "writes": writes_case(wine_writes, "WriteFile"),
    # Wine waits for room in a pipe that the program cannot tell it not to.
    **refusing_outputs(wine_writes, "WriteFile", [n for n in REFUSING if n != "stdout-would-block"]),
    "console": console_case([], None, "WriteConsoleW"),
    "console-write-only": console_case([">", "CON"], True, "WriteConsoleW"),
    "console-nul": console_case([">", "NUL"], False, "WriteFile"),
}
