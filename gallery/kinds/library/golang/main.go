// The Go program of gallery/kinds/library's Go cores (see
// gallery/kinds/library/run), built with one core's tag, whose file gives
// it the core: a screen, fed on standard input what the terminal's command
// writes, with what it answers written to standard output at once; or a
// terminal, which runs the command itself on a pty of its own and answers
// there.  A screen's rows go a line a row to TEXT after each piece it is
// fed; a terminal's, which reads its pty on its own, when the program is
// asked by SIGUSR1, and once the command has gone.
//
//	golang TEXT            (a screen)
//	golang COMMAND TEXT    (a terminal)
package main

import (
	"bytes"
	"fmt"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
)

// A screen is fed the command's output and answers what its core answers.
type screen interface {
	write(bytes []byte)
	lines() []string
}

// A silent screen answers nothing: a cursor position request is answered
// here, from its cursor, counted from 0, once all before the request is
// parsed.
type silent interface {
	screen
	cursor() (row, column int)
}

// A terminal runs COMMAND on its own pty and returns once the command has
// gone and the terminal has read all it wrote.
type terminal interface {
	run(command string) error
	lines() []string
}

// The core's file sets one of these.
var (
	newScreen   func(columns, rows int) screen
	newTerminal func(columns, rows int) terminal
)

func fail(why string) {
	fmt.Fprintln(os.Stderr, why)
	os.Exit(1)
}

func size(name string) int {
	value, err := strconv.Atoi(os.Getenv(name))
	if err != nil || value <= 0 {
		fail("the gallery's size is not given")
	}
	return value
}

// An answer goes back at once, since the program waits for it.
func answer(bytes []byte) {
	if _, err := os.Stdout.Write(bytes); err != nil {
		fail("the answer could not be written")
	}
}

// Hands FEED each piece of standard input as it comes, until its end, and
// after each writes CORE's screen to TEXT: once the program has had an
// answer to a request sent after a piece, TEXT holds all that piece drew.
func feedInput(feed func([]byte), core screen, text string) {
	chunk := make([]byte, 65536)
	for {
		got, err := os.Stdin.Read(chunk)
		if got > 0 {
			feed(chunk[:got])
			writeScreen(text, core.lines())
		}
		if err != nil {
			return
		}
	}
}

var askPosition = []byte("\x1b[6n")

// What a silent screen is fed: each request's answer follows all before it,
// and as much of the end as could begin a request waits for what comes next.
func answeringPositions(core silent) func([]byte) {
	var pending []byte
	return func(chunk []byte) {
		pending = append(pending, chunk...)
		for at := bytes.Index(pending, askPosition); at >= 0; at = bytes.Index(pending, askPosition) {
			core.write(pending[:at+len(askPosition)])
			pending = pending[at+len(askPosition):]
			row, column := core.cursor()
			answer([]byte(fmt.Sprintf("\x1b[%d;%dR", row+1, column+1)))
		}
		keep := len(askPosition) - 1
		for keep > 0 && !bytes.HasSuffix(pending, askPosition[:keep]) {
			keep--
		}
		core.write(pending[:len(pending)-keep])
		pending = append([]byte(nil), pending[len(pending)-keep:]...)
	}
}

// Writes LINES, the screen's rows, to the file TEXT, each without its
// trailing blanks, by a file beside it renamed into place, so that a reader
// never finds half a screen there.
func writeScreen(text string, lines []string) {
	var out strings.Builder
	for _, line := range lines {
		out.WriteString(strings.TrimRight(line, " ") + "\n")
	}
	if os.WriteFile(text+".new", []byte(out.String()), 0o644) != nil || os.Rename(text+".new", text) != nil {
		fail("the screen's text could not be written")
	}
}

// A terminal's rows go to TEXT each time the program is asked by SIGUSR1:
// its core takes what it reads in order, under a lock of its own, so they
// hold all before an answer it has sent.
func writeWhenAsked(core terminal, text string) {
	asked := make(chan os.Signal, 1)
	signal.Notify(asked, syscall.SIGUSR1)
	go func() {
		for range asked {
			writeScreen(text, core.lines())
		}
	}()
}

func main() {
	columns, rows := size("GALLERY_COLUMNS"), size("GALLERY_ROWS")
	text := os.Args[len(os.Args)-1]
	switch {
	case newScreen != nil && len(os.Args) == 2:
		core := newScreen(columns, rows)
		if quiet, ok := core.(silent); ok {
			feedInput(answeringPositions(quiet), core, text)
		} else {
			feedInput(core.write, core, text)
		}
	case newTerminal != nil && len(os.Args) == 3:
		core := newTerminal(columns, rows)
		writeWhenAsked(core, text)
		if err := core.run(os.Args[1]); err != nil {
			fail("the terminal could not run its command: " + err.Error())
		}
		writeScreen(text, core.lines())
	case newScreen != nil:
		fail("usage: golang TEXT")
	case newTerminal != nil:
		fail("usage: golang COMMAND TEXT")
	default:
		fail("built with no core's tag")
	}
}
