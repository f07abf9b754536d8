// The filter of xterm.js's headless rows (see gallery/kinds/library/run): what
// the terminal's command writes fed into xterm.js's core with no renderer,
// in Node, and what it answers written back at once.
//
//     node xterm-headless.mjs PACKAGE TEXT
//
// PACKAGE is the core's npm package by its name in gallery/package.json, of
// the version the row measures: @xterm/headless, or an alias of it or of
// 5.3's unscoped xterm-headless, which offer the same Terminal.

import { createRequire } from "node:module";
import { renameSync, writeFileSync } from "node:fs";

const require = createRequire(import.meta.url);
const [core, text] = process.argv.slice(2);
// xterm-headless 5.3 takes a global navigator for a browser's, and reaches
// for window as it loads; Node has one from 21 on.  Later cores tell Node's
// by its user agent: without it, each loads as in the Node it was made for.
delete globalThis.navigator;
const { Terminal } = require(`../../node_modules/${core}`);

const cols = Number(process.env.GALLERY_COLUMNS), rows = Number(process.env.GALLERY_ROWS);
const terminal = new Terminal({ cols, rows, allowProposedApi: true });
terminal.onData((data) => process.stdout.write(data));
terminal.onBinary((data) => process.stdout.write(Buffer.from(data, "binary")));

// Once a piece is parsed, its cells go to TEXT, by a file beside it renamed
// into place, so that a reader never finds half a screen there: once the
// program has had an answer to a request sent after a piece, TEXT holds
// all that piece drew.  A wide glyph's second cell is skipped.
function writeScreen() {
    const buffer = terminal.buffer.active, lines = [];
    for (let y = 0; y < rows; y++) lines.push(buffer.getLine(buffer.viewportY + y).translateToString(true) + "\n");
    writeFileSync(`${text}.new`, lines.join(""));
    renameSync(`${text}.new`, text);
}
process.stdin.on("data", (chunk) => terminal.write(chunk, writeScreen));
