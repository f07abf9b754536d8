# What the gallery's scripts share, sourced by each (gallery/make,
# gallery/install and gallery/run through gallery/lib/lib.sh, gallery/enter,
# the kinds): how one fails, and for the kinds how one begins, waits and
# boots a guest, and the programs it hands one.  gallery/kinds/README.md
# says what a kind is given and what it leaves.  Sourced, not run.

# Each stops at its first failure.
set -euo pipefail
gallery=${gallery:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}

# A script that fails says why on its last line of standard error, after
# who it is: a script of gallery/ by its name there, a kind by its row's,
# since then that line is the row's reason in the log.
teller=gallery/${0##*/}
fail() { echo "$teller: $*" >&2; exit 1; }

# begin_kind NAME START: what a kind, run as gallery/kinds/KIND/run NAME
# START, begins with: name and start, here, its folder, and its failures
# told as its row's.
begin_kind() {
    # shellcheck disable=SC2034 # for the kind
    name=$1 start=$2 teller=$1 here=$(cd "$(dirname "$0")" && pwd)
}

# Makes the kind's own directory in the row's, $GALLERY_WORK/KIND, and goes there.
scratch() {
    mkdir "$GALLERY_WORK/${here##*/}"
    cd "$GALLERY_WORK/${here##*/}"
}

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

# pictures PID... -- SHOOT...: a row's two pictures, each taken by SHOOT...
# BASE, which leaves BASE.png or BASE.txt: once gallery/tools/inside is
# done (NAME.done), the pattern's, NAME; then, where the clusters follow
# (NAME.clusters-next), it is told (NAME.taken), measures and draws them,
# and once it has (NAME.clusters-done), theirs, NAME.clusters, but where
# they failed (NAME.clusters-failed) or could not be drawn
# (NAME.clusters-undrawn).  Each is waited for however long it takes, while
# every PID runs: 1 once one of them has ended.  A picture that could not
# be taken fails the kind with what SHOOT said last (settle's reason,
# SHOOT's own fail), or with WHAT where it said nothing.
shot() {
    local what=$1 why
    shift
    if why=$("$@" 2>&1 > /dev/null); then
        [ -z "$why" ] || printf '%s\n' "$why" >&2
        return
    fi
    why=${why##*$'\n'} why=${why#"$teller: "}
    fail "${why:-$what}"
}
pictures() {
    local pids=() base=$GALLERY_WORK/$name
    while [ "$1" != -- ]; do pids+=("$1"); shift; done
    shift
    wait_while "${pids[@]}" -- test -e "$base.done" || return 1
    shot "its picture could not be taken" "$@" "$base"
    [ -e "$base.clusters-next" ] || return 0
    : > "$base.taken"
    wait_while "${pids[@]}" -- test -e "$base.clusters-done" || return 1
    [ -e "$base.clusters-failed" ] || [ -e "$base.clusters-undrawn" ] ||
        shot "the picture of its clusters could not be taken" "$@" "$base.clusters"
}

# Fails unless each PROGRAM is static, as a guest with no C library of its
# own (an initramfs, another release's root) needs it.
static() {
    local program
    for program; do
        ! readelf -l "$program" | grep -q 'program interpreter' || fail "$program is not static"
    done
}

# boot APPEND QEMU [ARGUMENT...]: starts this system's kernel, that of its
# linux-image-amd64 (gallery/tools/kernel), in QEMU, the shell command QEMU
# (a qemu-system with its machine) with ARGUMENT... after what this adds,
# and ends it with the kind: its process is $qemu.  The initramfs is
# ./root, where the kind has written init, with busybox put in its bin.
# The kernel's own initramfs, unpacked first, gives init /dev/console,
# which console=ttyS0 makes the serial port, which QEMU writes to
# ./serial; APPEND ends the kernel's command line.  QEMU's monitor is the
# socket ./monitor.
boot() {
    local append=$1 command=$2 kernel
    shift 2
    kernel=$("$gallery/tools/kernel")
    mkdir -p root/bin root/dev
    cp /bin/busybox root/bin/busybox
    chmod 755 root/init
    (cd root && find . | cpio -o -H newc --quiet) | gzip -n > initramfs.cpio.gz
    set -- -kernel "/boot/vmlinuz-$kernel" -initrd initramfs.cpio.gz -no-reboot \
        -append "console=ttyS0 quiet panic=-1${append:+ $append}" \
        -display none -serial file:serial -monitor unix:monitor,server,nowait "$@"
    eval "$command"' "$@"' > qemu.log 2>&1 &
    qemu=$!
    trap 'kill $qemu 2>/dev/null || true' EXIT
}
