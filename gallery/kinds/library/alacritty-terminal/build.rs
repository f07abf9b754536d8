//! alacritty_terminal's interface changed at 0.18 (its parser became the
//! vte crate's): the version Cargo chose, from Cargo.lock, picks the code.

fn main() {
    let lock = std::fs::read_to_string("Cargo.lock").expect("no Cargo.lock");
    let version = lock
        .split("[[package]]")
        .find(|package| package.contains("name = \"alacritty_terminal\""))
        .and_then(|package| package.lines().find_map(|line| line.strip_prefix("version = \"")))
        .expect("alacritty_terminal is not in Cargo.lock");
    println!("cargo:rustc-check-cfg=cfg(before_0_18)");
    if version.starts_with("0.17.") {
        println!("cargo:rustc-cfg=before_0_18");
    }
    println!("cargo:rerun-if-changed=Cargo.lock");
}
