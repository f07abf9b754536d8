//! The filter of alacritty_terminal's row (see gallery/kinds/library/run): what
//! the terminal's command writes fed into alacritty_terminal's Term of the
//! gallery's size, and what it answers (its PtyWrite events) written back
//! at once.
//!
//!     alacritty-terminal-screen TEXT

use alacritty_terminal::event::{Event, EventListener};
use alacritty_terminal::grid::Dimensions;
use alacritty_terminal::index::{Column, Line};
use alacritty_terminal::term::cell::Flags;
use alacritty_terminal::Term;

#[path = "../../filter.rs"]
mod filter;

struct Size {
    columns: usize,
    rows: usize,
}

impl Dimensions for Size {
    fn total_lines(&self) -> usize {
        self.rows
    }
    fn screen_lines(&self) -> usize {
        self.rows
    }
    fn columns(&self) -> usize {
        self.columns
    }
}

/// Sends what the terminal answers back to the program, as a terminal does.
struct Answering;

impl EventListener for Answering {
    fn send_event(&self, event: Event) {
        if let Event::PtyWrite(text) = event {
            filter::answer(text.as_bytes());
        }
    }
}

/// The screen's rows; a wide glyph's second cell, and the cell kept where
/// one wrapped, hold nothing.
fn lines<T>(term: &Term<T>, columns: usize, rows: usize) -> Vec<String> {
    let grid = term.grid();
    (0..rows)
        .map(|row| {
            let mut line = String::new();
            for column in 0..columns {
                let cell = &grid[Line(row as i32)][Column(column)];
                if cell.flags.intersects(Flags::WIDE_CHAR_SPACER | Flags::LEADING_WIDE_CHAR_SPACER) {
                    continue;
                }
                line.push(cell.c);
                line.extend(cell.zerowidth().into_iter().flatten());
            }
            line
        })
        .collect()
}

fn main() {
    let text = std::env::args().nth(1).expect("usage: alacritty-terminal-screen TEXT");
    let (columns, rows): (usize, usize) = (filter::size("GALLERY_COLUMNS"), filter::size("GALLERY_ROWS"));
    let dimensions = Size { columns, rows };
    #[cfg(before_0_18)]
    let (mut term, mut parser) = (
        Term::new(&alacritty_terminal::config::Config::default(), &dimensions, Answering),
        alacritty_terminal::ansi::Processor::new(),
    );
    #[cfg(not(before_0_18))]
    let (mut term, mut parser) = (
        Term::new(alacritty_terminal::term::Config::default(), &dimensions, Answering),
        alacritty_terminal::vte::ansi::Processor::<alacritty_terminal::vte::ansi::StdSyncHandler>::new(),
    );
    filter::feed_input(&text, |bytes| {
        #[cfg(before_0_18)]
        for &byte in bytes {
            parser.advance(&mut term, byte);
        }
        #[cfg(not(before_0_18))]
        parser.advance(&mut term, bytes);
        lines(&term, columns, rows)
    });
}
