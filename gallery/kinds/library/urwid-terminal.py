#!/usr/bin/python3
"""The program of urwid's row (see gallery/kinds/library/run): urwid's
Terminal widget, which runs COMMAND on a pty of its own and answers there,
as the whole screen of a main loop whose display is urwid's raw display on
a pty of this program's, of the gallery's size, whose far end no one looks
at.  The rows of the canvas it renders go to TEXT when this is asked by
SIGUSR1, and once the command has gone and the widget has closed.

    urwid-terminal.py COMMAND TEXT
"""

import fcntl
import os
import signal
import struct
import sys
import termios

import urwid

try:
    from urwid.display import raw
except ImportError:  # before urwid 2.4
    from urwid import raw_display as raw

command, text = sys.argv[1:]
columns, rows = int(os.environ["GALLERY_COLUMNS"]), int(os.environ["GALLERY_ROWS"])
# As urwid's Terminal asks, since what the command writes is UTF-8.
urwid.set_encoding("utf8")

master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
display = raw.Screen(input=open(slave, "rb", buffering=0, closefd=False),
                     output=open(slave, "w", encoding="utf-8", closefd=False))
events = urwid.SelectEventLoop()
widget = urwid.Terminal([command], main_loop=events)
loop = urwid.MainLoop(widget, screen=display, event_loop=events, handle_mouse=False)
# What the display draws is read and dropped, so that its writes never wait.
events.watch_file(master, lambda: os.read(master, 65536))


def closed(*_):
    raise urwid.ExitMainLoop()


def write_screen(*_):
    """The rows of the canvas the widget renders, which is its terminal's, to
    TEXT, by a file beside it renamed into place, so that a reader never
    finds half a screen there; rendering it here would move the focus.  The
    kind asks once the command has had an answer, which the widget sends
    once it has fed all it read before, and the command writes nothing
    more until the kind has the rows."""
    with open(f"{text}.new", "w") as out:
        out.write("".join(line.decode("utf-8", "replace").rstrip() + "\n" for line in widget.term.text))
    os.replace(f"{text}.new", text)


urwid.connect_signal(widget, "closed", closed)
signal.signal(signal.SIGUSR1, write_screen)
loop.run()
write_screen()
