#!/usr/bin/env python3
"""Runs tavrin the way a terminal meets it and checks what arrives.

    probe.py --list native|windows|emulated  names the cases for that build
    probe.py CASE COMMAND...                 runs one case against COMMAND
    probe.py --make-wine-prefix WINE EXE     prepares $WINEPREFIX for the cases

COMMAND is the program, behind Wine for the Windows build and behind the
emulator for a Linux build for another processor.  A case prints what went
wrong and exits 1, or exits 77 when a tool it needs is missing (a failure
under CI=true, where nothing may be skipped).

The cases are in the modules beside this one, each with a table of them for
each build it tests: program.py for the program's own, package.py for what
ships with it, gallery.py for the gallery, cores.py for its Go cores,
lookup.py for finding a terminal in it, sentin.py for the lines sent in to
it, bridge.py for the gallery's pty, measure.py for tavrin-measure,
clusters.py for its --clusters.  common.py and tracing.py hold what they
share.
"""

import os
import sys

import bridge
import clusters
import cores
import gallery
import lookup
import measure
import package
import program
import sentin
from common import Failed, Skipped
from tracing import make_wine_prefix

SKIPPED = 77


# A build's cases are listed, and so named to CTest, in this order: the
# program's, then those of what ships with it, the gallery's, tavrin-measure's.
FLAVOURS = {
    "native": {**program.NATIVE_CASES, **package.NATIVE_CASES, **gallery.NATIVE_CASES,
               **lookup.NATIVE_CASES, **sentin.NATIVE_CASES, **bridge.NATIVE_CASES, **cores.NATIVE_CASES,
               **measure.CASES, **clusters.NATIVE_CASES},
    "windows": {**program.WINDOWS_CASES, **package.WINDOWS_CASES, **measure.WINDOWS_CASES,
                **clusters.WINDOWS_CASES, **gallery.WINDOWS_CASES},
}

# The Linux build for another processor runs under qemu-user, which makes the
# guest's system calls as its own, so strace sees each write and the pause as
# they are.  Every native case holds there but those named here, each with
# why it cannot: a case that measures the process itself (its address space,
# its allocations) would measure the emulator.
UNDER_EMULATOR = {
    "allocations": "valgrind would count qemu's heap, and the build it reads is the host's",
    "address-space-limit": "qemu's own mappings, not the program's, make the footprint",
    "gallery-side-by-side": "gallery/run copies tavrin-measure into each row as one program, "
                            "which qemu's would not be, and the native build's case runs the rows",
    "gallery-start-words": "gallery/run copies tavrin-measure into its row as a program of this machine, "
                           "which the native build's is",
    "gallery-text-fitted": "gallery/run copies tavrin-measure into its row as a program of this machine, "
                           "which the native build's is",
    "gallery-unanswered": "gallery/tools/inside runs the tavrin-measure and tavrin beside it as programs "
                          "of this machine, which the native build's are",
    "gallery-sent-in": "its report comes from tavrin-measure run in a tmux pane as a program of "
                       "this machine, which the native build's is",
    "gallery-sent-in-clusters": "its --clusters report comes from tavrin-measure run in a tmux pane as a "
                                "program of this machine, which the native build's is",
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
