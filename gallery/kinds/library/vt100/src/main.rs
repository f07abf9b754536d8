//! The filter of vt100's row (see gallery/kinds/library/run): what the
//! terminal's command writes fed into a vt100 parser of the gallery's size.
//! vt100 answers nothing, so a cursor position request is answered here,
//! from its screen's cursor once all before the request is parsed.
//!
//!     vt100-screen TEXT

#[path = "../../filter.rs"]
mod filter;

const ASK_POSITION: &[u8] = b"\x1b[6n";

/// The screen's rows; a wide glyph's second cell holds nothing.
fn lines(parser: &vt100::Parser, columns: u16, rows: u16) -> Vec<String> {
    let screen = parser.screen();
    (0..rows)
        .map(|row| {
            let mut line = String::new();
            for column in 0..columns {
                match screen.cell(row, column) {
                    Some(cell) if cell.is_wide_continuation() => {}
                    Some(cell) if cell.has_contents() => line.push_str(&cell.contents().to_string()),
                    _ => line.push(' '),
                }
            }
            line
        })
        .collect()
}

fn main() {
    let text = std::env::args().nth(1).expect("usage: vt100-screen TEXT");
    let (columns, rows): (u16, u16) = (filter::size("GALLERY_COLUMNS"), filter::size("GALLERY_ROWS"));
    let mut parser = vt100::Parser::new(rows, columns, 0);
    // What has come and is not parsed yet: at most the start of a request.
    let mut pending = Vec::new();
    filter::feed_input(&text, |bytes| {
        pending.extend_from_slice(bytes);
        while let Some(at) = pending.windows(ASK_POSITION.len()).position(|w| w == ASK_POSITION) {
            parser.process(&pending[..at + ASK_POSITION.len()]);
            pending.drain(..at + ASK_POSITION.len());
            let (row, column) = parser.screen().cursor_position();
            filter::answer(format!("\x1b[{};{}R", row + 1, column + 1).as_bytes());
        }
        // Kept back: as much of the end as could begin a request.
        let keep = (1..ASK_POSITION.len()).rev().find(|&n| pending.ends_with(&ASK_POSITION[..n])).unwrap_or(0);
        parser.process(&pending[..pending.len() - keep]);
        pending.drain(..pending.len() - keep);
        lines(&parser, columns, rows)
    });
    parser.process(&pending);
    filter::write_screen(&text, lines(&parser, columns, rows));
}
