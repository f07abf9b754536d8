//! What the Rust filters of gallery/kinds/library share (see
//! gallery/kinds/library/run), as the C filters share filter.h: the
//! gallery's size, the answers sent back whole, the input read as it comes,
//! and the screen written out a line a row.  Each crate takes it by its path,
//! `#[path = "../../filter.rs"] mod filter;`.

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

/// Hands FEED each piece of standard input as it comes, until its end.
pub fn feed_input(mut feed: impl FnMut(&[u8])) {
    let mut input = std::io::stdin();
    let mut chunk = vec![0; 65536];
    loop {
        let got = input.read(&mut chunk).expect("the input could not be read");
        if got == 0 {
            return;
        }
        feed(&chunk[..got]);
    }
}

/// Writes LINES, the screen's rows, to the file TEXT, each without its trailing blanks.
pub fn write_screen(text: &str, lines: impl Iterator<Item = String>) {
    let mut out = String::new();
    for line in lines {
        out.push_str(line.trim_end());
        out.push('\n');
    }
    std::fs::write(text, out).expect("the screen's text could not be written");
}
