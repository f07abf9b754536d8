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
import itertools
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
from decimal import Decimal
from pathlib import Path

FIXTURE = Path(__file__).with_name("expected.txt")
LENGTHS = (41, 45, 43, 51, 63, 37, 14)
PAUSE = 1
# How late a reader in this process may see bytes that were written on time.
# Only readers get this slack: traced calls carry their own timestamps.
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

# One write call as a tracer saw it: which call, how many bytes it was
# given (and which, where the tracer shows them), whether it wrote them all,
# and when it began and ended, in exact decimal seconds.
Write = collections.namedtuple("Write", "call length ok start end data")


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
        status = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=errors,
                                env=env, preexec_fn=preexec_fn, timeout=TIMEOUT).returncode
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


STRACE_START = re.compile(r'(\d+) +(\d+\.\d+) (\w+)\((\d+), "((?:\\x[0-9a-f]{2})*)", \d+(.*)')
STRACE_RESUMED = re.compile(r"(\d+) +\d+\.\d+ <\.\.\. \w+ resumed>(.*)")
STRACE_RESULT = re.compile(r"\) = (-?\d+)(?: [A-Z]+ \(.*\))? <(\d+\.\d+)>")
STRACE_OTHER = re.compile(r"\d+ +\d+\.\d+ \+\+\+ .* \+\+\+")
Syscall = collections.namedtuple("Syscall", "name fd data result start end")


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
            syscalls.append(Syscall(*call[:3], int(ended[1]), call[3], call[3] + Decimal(ended[2])))
    return status, errors, took, syscalls


def strace_writes(command, stdout, preexec_fn=None):
    """Every write-family system call of a native run."""
    status, errors, took, syscalls = strace(
        command, stdout, preexec_fn, calls="write,writev,pwrite64,pwritev,pwritev2,sendto,sendmsg")
    check_ran_through(status, errors, took)
    check(all(s.name == "write" for s in syscalls), f"not one plain write a step: {syscalls}")
    check(all(s.fd == 1 for s in syscalls), f"a write not to standard output: {syscalls}")
    return [Write("write", len(s.data), s.result == len(s.data), s.start, s.end, s.data)
            for s in syscalls]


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


def failing_output(tracer, call, open_stdout, preexec_fn=None):
    # Every write fails, and still every one is made, the pause included.
    def case(command):
        with open_stdout() as stdout:
            calls = tracer(command, stdout, preexec_fn)
        check_one_call_a_write(calls, call)
        check(not any(c.ok for c in calls), "a write that should fail worked")
    return case


def failing_outputs(tracer, call):
    return {
        "stdout-closed": failing_output(tracer, call, lambda: open(os.devnull, "wb"),
                                        lambda: os.close(1)),
        "stdout-full": failing_output(tracer, call, lambda: open("/dev/full", "wb")),
        "stdout-read-only": failing_output(tracer, call, lambda: open(os.devnull, "rb")),
        "stdout-reader-gone": failing_output(tracer, call, pipe_without_reader),
    }


def console_units(text):
    """Wine's trace of a wide string, back to its UTF-16 code units."""
    return [WINE_ESCAPES[esc] if esc in WINE_ESCAPES else int(esc, 16) if esc else ord(plain)
            for plain, esc in re.findall(r'([^\\])|\\([0-9a-f]{4}|.)', text)]


def utf16_units(data):
    wide = data.decode().encode("utf-16-le")
    return [int.from_bytes(wide[i:i + 2], "little") for i in range(0, len(wide), 2)]


def case_console(command):
    # Under a pseudo-terminal Wine gives the program a console, here one on a
    # code page that cannot show the sequence: the wide calls must not care.
    need("script", "and it alone gives Wine a terminal")
    *wine, program = command
    # Wine shows the Unix file system as drive Z:.
    exe = "Z:" + str(Path(program).resolve()).replace("/", "\\")
    # Separate words, so that Wine quotes only a path with spaces, as cmd wants.
    in_console = wine + ["cmd", "/c", "chcp", "437", ">NUL", "&", exe]
    env = dict(os.environ, WINEDEBUG=WINE_TRACE + ",trace+console")
    # The trace goes to a file, off the terminal; strace reads it on its way.
    with tempfile.NamedTemporaryFile() as errors:
        status, _, took, syscalls = strace(
            ["script", "-qec", f"{shlex.join(in_console)} 2>{shlex.quote(errors.name)}",
             os.devnull], subprocess.DEVNULL, env=env)
    check_ran_through(status, b"", took)
    lines = program_lines(syscalls, program)
    expected = [utf16_units(data) for data in WRITES]
    check_one_call_a_write(relayed_writes(lines), "WriteConsoleW", map(len, expected))
    sent = [console_units(text[1]) for *_, line in lines if (text := CONSOLE_TEXT.match(line))]
    check(sent == expected, f"the console was sent other UTF-16 units: {sent}")


def case_imports(command):
    # Only what every Windows has, so that the one file runs on a clean machine.
    objdump = "x86_64-w64-mingw32-objdump"
    need(objdump, "and it reads the executable's imports")
    headers = subprocess.run([objdump, "-p", command[-1]], capture_output=True, text=True,
                             check=True).stdout
    dlls = set(re.findall(r"DLL Name: (\S+)", headers))
    check(dlls <= {"KERNEL32.dll", "msvcrt.dll"}, f"the executable imports {sorted(dlls)}")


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
            check({f"{top}/bin/tavrin.exe", f"{top}/README.md"} <= names,
                  f"the zip holds {sorted(names)}")
            check(package.read(f"{top}/bin/tavrin.exe") == program.read_bytes(),
                  "the zip holds another tavrin.exe than the one built")


def case_manual(command):
    need("mandoc", "and it lints the manual")
    manual = Path(__file__).parent.parent / "docs/tavrin.1"
    lint = subprocess.run(["mandoc", "-Tlint", "-W", "warning", manual], capture_output=True,
                          text=True)
    check(lint.returncode == 0 and not lint.stdout + lint.stderr, f"mandoc: {lint.stdout}{lint.stderr}")


def case_install(command):
    need("cmake", "and it installs the build")
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", Path(command[-1]).parent, "--prefix", prefix],
                       capture_output=True, check=True)
        installed = {str(p.relative_to(prefix)) for p in Path(prefix).rglob("*") if p.is_file()}
    check({"bin/tavrin", "share/man/man1/tavrin.1"} <= installed, f"installed {sorted(installed)}")


def case_gallery(command):
    # The gallery's figures are measured by docs/gallery/make, which needs a
    # display; what it left behind can be checked without one.
    top = Path(__file__).parent.parent
    gallery = top / "docs/gallery"
    header, *rows = [line.split("\t") for line in
                     (gallery / "results.tsv").read_text().splitlines()]
    check(header[:6] == ["terminal", "version", "cells", "pause_column", "picture", "method"],
          f"results.tsv begins with {header}")
    check(rows, "results.tsv names no terminal")
    for row in rows:
        check(len(row) == len(header), f"a results row of {len(row)} fields: {row}")
        terminal, _, cells, column, picture, _ = row[:6]
        check(column.isdigit() and abs(float(cells) - (int(column) - 4) / 3) < 0.01,
              f"{terminal}: {cells} cells does not follow from column {column}")
        shown = gallery / picture
        check(shown.is_file(), f"{terminal}: no picture {picture}")
        check(shown.stat().st_size < 60_000, f"{picture} is {shown.stat().st_size} bytes")
    named = {row[4] for row in rows}
    left = {p.name for p in gallery.glob("*.png")} | {p.name for p in gallery.glob("*.txt")}
    check(left <= named, f"pictures that results.tsv does not name: {sorted(left - named)}")
    page = (gallery / "README.md").read_text()
    check(all(f"({picture})" in page for picture in named),
          f"the gallery page misses {[p for p in sorted(named) if f'({p})' not in page]}")
    # The README's results table, after its header and rule: results.tsv's
    # fields, with the picture as a link into the gallery and the version as code.
    lines = (top / "README.md").read_text().splitlines()
    head = "| terminal | version | cells | pause column | picture | method |"
    check(head in lines, f"the README has no results table headed {head}")
    table = []
    for line in itertools.takewhile(lambda line: line.startswith("|"),
                                    lines[lines.index(head) + 2:]):
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        check(len(cells) == 6, f"a README results row of {len(cells)} cells: {line}")
        cells[1] = cells[1].strip("`")
        cells[4] = re.sub(r"^\[(.+)\]\(docs/gallery/\1\)$", r"\1", cells[4])
        table.append(cells)
    expected = [row[:6] for row in rows]
    check(table == expected, "the README's results table is not results.tsv: "
          f"{[r for r in table if r not in expected]} against "
          f"{[r for r in expected if r not in table]}")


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
        **failing_outputs(strace_writes, "write"),
        "environment": case_environment,
        "stop-continue": case_stop_continue,
        "manual": case_manual,
        "install": case_install,
        "gallery": case_gallery,
    },
    "windows": {
        **COMMON,
        "writes": writes_case(wine_writes, "WriteFile"),
        **failing_outputs(wine_writes, "WriteFile"),
        "console": case_console,
        "imports": case_imports,
        "package": case_package,
    },
}


def main(argv):
    if argv[1] == "--list":
        print(";".join(FLAVOURS[argv[2]]))
        return 0
    if argv[1] == "--make-wine-prefix":
        make_wine_prefix(*argv[2:])
        return 0
    name, command = argv[1], argv[2:]
    flavour = "windows" if command[-1].endswith(".exe") else "native"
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
