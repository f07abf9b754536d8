//go:build vaxis

// vaxis's terminal widget, which runs its command on a pty of its own and
// answers there; its text is its String(), in which a wide glyph's second
// cell is a space.
package main

import (
	"os/exec"
	"strings"

	// testing's vaxis moved to go.rockorager.dev/vaxis, and Debian keeps
	// this path as a link to it.
	"git.sr.ht/~rockorager/vaxis/widgets/term"
)

type vaxisTerminal struct {
	*term.Model
	columns, rows int
}

func init() {
	newTerminal = func(columns, rows int) terminal { return vaxisTerminal{term.New(), columns, rows} }
}

// Attaches HANDLE as what gets the model's events, whichever vaxis package
// names their type.
func attach[Event any](attach func(func(Event)), handle func(any)) {
	attach(func(event Event) { handle(event) })
}

func (t vaxisTerminal) run(command string) error {
	closed := make(chan struct{})
	attach(t.Attach, func(event any) {
		if _, ok := event.(term.EventClosed); ok {
			close(closed)
		}
	})
	if err := t.StartWithSize(exec.Command(command), t.columns, t.rows); err != nil {
		return err
	}
	<-closed
	return nil
}

func (t vaxisTerminal) lines() []string { return strings.Split(t.String(), "\n") }
