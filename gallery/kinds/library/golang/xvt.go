//go:build xvt

// charmbracelet's x/vt: it answers on its own reader, which is copied to
// standard output as it comes; a wide glyph's second cell is a zero cell.
package main

import (
	"io"
	"os"
	"strings"

	"github.com/charmbracelet/x/vt"
)

type xvtScreen struct{ *vt.Emulator }

func init() {
	newScreen = func(columns, rows int) screen {
		emulator := vt.NewEmulator(columns, rows)
		// Its answers wait in a pipe until read: read at once, they keep
		// their place between the writes.
		go func() {
			if _, err := io.Copy(os.Stdout, emulator); err != nil {
				fail("the answer could not be written")
			}
		}()
		return xvtScreen{emulator}
	}
}

func (s xvtScreen) write(bytes []byte) { _, _ = s.Write(bytes) }

func (s xvtScreen) lines() []string {
	lines := make([]string, s.Height())
	for row := range lines {
		var line strings.Builder
		for column := 0; column < s.Width(); column++ {
			switch cell := s.CellAt(column, row); {
			case cell == nil:
				line.WriteString(" ")
			case !cell.IsZero():
				line.WriteString(cell.Content)
			}
		}
		lines[row] = line.String()
	}
	return lines
}
