//go:build vt100

// tonistiigi/vt100, the core of docker's progress output: a rune a cell,
// and no answers.
package main

import "github.com/tonistiigi/vt100"

type vt100Screen struct{ *vt100.VT100 }

func init() {
	newScreen = func(columns, rows int) screen { return vt100Screen{vt100.NewVT100(rows, columns)} }
}

func (s vt100Screen) write(bytes []byte) { _, _ = s.Write(bytes) }

func (s vt100Screen) cursor() (row, column int) { return s.Cursor.Y, s.Cursor.X }

func (s vt100Screen) lines() []string {
	lines := make([]string, len(s.Content))
	for row, runes := range s.Content {
		lines[row] = string(runes)
	}
	return lines
}
