//! The filter of avt's row (see gallery/kinds/library/run): what the
//! terminal's command writes, decoded as UTF-8 as it comes, fed into an avt
//! terminal of the gallery's size.  avt answers nothing, so a cursor
//! position request is answered here, from its cursor once all before the
//! request is fed, as vt100's row does.
//!
//!     avt-screen TEXT

#[path = "../../filter.rs"]
mod filter;

const ASK_POSITION: &[u8] = b"\x1b[6n";

/// An avt terminal, and the start of a character whose end has not come.
struct Screen {
    vt: avt::Vt,
    undecoded: Vec<u8>,
}

impl Screen {
    /// The screen's rows; a line's text leaves out a wide glyph's second cell.
    fn lines(&self) -> Vec<String> {
        self.vt.view().map(|line| line.text()).collect()
    }

    fn process(&mut self, bytes: &[u8]) {
        self.undecoded.extend_from_slice(bytes);
        let mut from = 0;
        while from < self.undecoded.len() {
            match std::str::from_utf8(&self.undecoded[from..]) {
                Ok(text) => {
                    self.vt.feed_str(text);
                    from = self.undecoded.len();
                }
                Err(error) => {
                    let valid = from + error.valid_up_to();
                    self.vt.feed_str(std::str::from_utf8(&self.undecoded[from..valid]).unwrap());
                    match error.error_len() {
                        Some(length) => {
                            self.vt.feed('\u{fffd}');
                            from = valid + length;
                        }
                        None => {
                            from = valid;
                            break;
                        }
                    }
                }
            }
        }
        self.undecoded.drain(..from);
    }
}

fn main() {
    let text = std::env::args().nth(1).expect("usage: avt-screen TEXT");
    let (columns, rows): (usize, usize) = (filter::size("GALLERY_COLUMNS"), filter::size("GALLERY_ROWS"));
    let mut screen = Screen { vt: avt::Vt::new(columns, rows), undecoded: Vec::new() };
    // What has come and is not fed yet: at most the start of a request.
    let mut pending = Vec::new();
    filter::feed_input(&text, |bytes| {
        pending.extend_from_slice(bytes);
        while let Some(at) = pending.windows(ASK_POSITION.len()).position(|w| w == ASK_POSITION) {
            screen.process(&pending[..at + ASK_POSITION.len()]);
            pending.drain(..at + ASK_POSITION.len());
            let cursor = screen.vt.cursor();
            filter::answer(format!("\x1b[{};{}R", cursor.row + 1, cursor.col + 1).as_bytes());
        }
        // Kept back: as much of the end as could begin a request.
        let keep = (1..ASK_POSITION.len()).rev().find(|&n| pending.ends_with(&ASK_POSITION[..n])).unwrap_or(0);
        screen.process(&pending[..pending.len() - keep]);
        pending.drain(..pending.len() - keep);
        screen.lines()
    });
    screen.process(&pending);
    filter::write_screen(&text, screen.lines());
}
