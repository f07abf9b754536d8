//! What the Rust filters of gallery/kinds/library share (see
//! gallery/kinds/library/run), as the C filters share filter.h: the
//! gallery's size, the answers sent back whole, the input read as it comes,
//! and the screen written out a line a row after each piece of it.  Each
//! crate takes it by its path, `#[path = "../../filter.rs"] mod filter;`.

use std::io::{Read, Write};

pub fn size<T: std::str::FromStr>(name: &str) -> T {
    std::env::var(name).ok().and_then(|value| value.parse().ok()).expect("the gallery's size is not given")
}

/// An answer goes back at once, since the program waits for it.
pub fn answer(bytes: &[u8]) {
    let mut output = std::io::stdout();
    output.write_all(bytes).expect("the answer could not be written");
    output.flush().expect("the answer could not be written");
}

/// Hands FEED each piece of standard input as it comes, until its end, and
/// writes the screen's rows FEED gives back after each to the file TEXT:
/// once the program has had an answer to a request sent after a piece,
/// TEXT holds all that piece drew.
pub fn feed_input(text: &str, mut feed: impl FnMut(&[u8]) -> Vec<String>) {
    let mut input = std::io::stdin();
    let mut chunk = vec![0; 65536];
    loop {
        let got = input.read(&mut chunk).expect("the input could not be read");
        if got == 0 {
            return;
        }
        write_screen(text, feed(&chunk[..got]));
    }
}

/// Writes LINES, the screen's rows, to the file TEXT, each without its
/// trailing blanks, by a file beside it renamed into place, so that a reader
/// never finds half a screen there.
pub fn write_screen(text: &str, lines: Vec<String>) {
    let mut out = String::new();
    for line in lines {
        out.push_str(line.trim_end());
        out.push('\n');
    }
    let new = format!("{}.new", text);
    std::fs::write(&new, out)
        .and_then(|()| std::fs::rename(&new, text))
        .expect("the screen's text could not be written");
}
