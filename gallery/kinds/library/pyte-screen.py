#!/usr/bin/python3
"""The filter of pyte's row (see gallery/kinds/library/run): what the terminal's
command writes, read from standard input, fed into a pyte screen of the
gallery's size, and what the screen answers (pyte's write_process_input:
cursor position, device attributes) written to standard output at once.

    pyte-screen.py CLASS TEXT

CLASS names the pyte screen class (Screen); TEXT is where the screen's
cells go after each piece of the input: once the program has had an
answer to a request sent after a piece, TEXT holds all that piece drew.
"""

import os
import sys

import pyte

start, text = sys.argv[1:]
columns, rows = int(os.environ["GALLERY_COLUMNS"]), int(os.environ["GALLERY_ROWS"])


class Answering(getattr(pyte, start)):
    """Sends what pyte answers back to the program, as a terminal does."""

    def write_process_input(self, data):
        data = data.encode()
        while data:
            data = data[os.write(1, data):]


def write_screen():
    """The cells to TEXT, by a file beside it renamed into place, so that a
    reader never finds half a screen there.  screen.display can fail on the
    cells pyte leaves after a joiner: the buffer's cells are read instead.
    A wide glyph's second cell holds ""."""
    with open(f"{text}.new", "w") as out:
        out.write("".join(
            "".join(screen.buffer[y][x].data for x in range(columns)).rstrip() + "\n" for y in range(rows)))
    os.replace(f"{text}.new", text)


screen = Answering(columns, rows)
stream = pyte.ByteStream(screen)
while chunk := os.read(0, 65536):
    stream.feed(chunk)
    write_screen()
