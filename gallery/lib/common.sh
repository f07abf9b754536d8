# What every kind shares, sourced by each with $name set to its row: how it
# fails, how it waits, and the programs it hands a guest.  gallery/kinds/README.md
# says what a kind is given and what it leaves.  Sourced, not run.

: "${name:?gallery/lib/common.sh is sourced with \$name set}"

# The last line a kind says before it fails is the row's reason in the log.
fail() { echo "$name: $*" >&2; exit 1; }

# wait_while PID... -- COMMAND...: runs COMMAND every tenth of a second
# until it succeeds, however long that takes, but only while every PID
# runs: 1 once one of them has ended.
wait_while() {
    local pids=() pid
    while [ "$1" != -- ]; do pids+=("$1"); shift; done
    shift
    until "$@"; do
        for pid in "${pids[@]}"; do kill -0 "$pid" 2> /dev/null || return 1; done
        sleep 0.1
    done
}

# Fails unless each PROGRAM is static, as a guest with no C library of its
# own (an initramfs, another release's root) needs it.
static() {
    local program
    for program; do
        ! readelf -l "$program" | grep -q 'program interpreter' || fail "$program is not static"
    done
}

# DIRECTORY's files as a gzipped initramfs at OUT, for QEMU's -initrd.
initramfs() { (cd "$1" && find . | cpio -o -H newc --quiet) | gzip -n > "$2"; }
