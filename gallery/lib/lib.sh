#!/bin/bash
# What gallery/make, gallery/install and gallery/run share, sourced by each
# with $gallery set: the reading of the gallery's tables, the checks on the
# rows named, what rows need, the installing of packages and the building
# of the programs; the order of a table's lines is gallery/lib/tables.py's.
# With it comes what every script of the gallery shares, gallery/lib/common.sh:
# fail among it.  Sourced, not run.

# read_table FILE CELLS KEYS: CELLS[KEY COLUMN] for each line of FILE and
# each column of its header, KEYS its first column in the file's order.
# Lines of comment (#) are skipped.
read_table() {
    local -n table_cells=$2 table_keys=$3
    local header field line i
    {
        while IFS=$'\t' read -ra header && [[ ${header[0]:-} == \#* ]]; do :; done
        while IFS= read -r line; do
            if [ -z "$line" ] || [[ $line == \#* ]]; then continue; fi
            # read merges runs of tabs, and with them empty fields: split on a byte that is no space.
            IFS=$'\x1f' read -ra field <<< "${line//$'\t'/$'\x1f'}"
            table_keys+=("${field[0]}")
            # shellcheck disable=SC2004,SC2034 # an associative array, by its name
            for i in "${!header[@]}"; do table_cells[${field[0]} ${header[i]}]=${field[i]:-}; done
        done
    } < "$1"
}

# row[NAME COLUMN] and names, the rows of terminals.tsv in its order;
# debian[NAME COLUMN] and known, the releases of releases.tsv, oldest first;
# columns, results.tsv's columns in their order (column[NAME COLUMN] holds
# the rest of columns.tsv, which gallery/lib/tables.py reads and checks);
# need[NAME file], the file a row needs besides its packages, of needs.tsv.
: "${gallery:?lib.sh is sourced with \$gallery set}"
# shellcheck source=common.sh
. "$gallery/lib/common.sh"
# shellcheck disable=SC2034 # for those that source this
declare -A row=() debian=() column=() need=()
# shellcheck disable=SC2034 # needs.tsv is read for its cells
names=() known=() columns=() needing=()
read_table "$gallery/data/terminals.tsv" row names
read_table "$gallery/data/releases.tsv" debian known
read_table "$gallery/data/columns.tsv" column columns
read_table "$gallery/data/needs.tsv" need needing

# What every row asks of its terminal, for the kinds and the start cells.
declare -A screen=()
fonts=()
read_table "$gallery/data/screen.tsv" screen fonts
export GALLERY_FONT=${fonts[0]} GALLERY_POINTS=${screen[${fonts[0]} points]} \
    GALLERY_PIXELS=${screen[${fonts[0]} pixels]} GALLERY_COLUMNS=${screen[${fonts[0]} columns]} \
    GALLERY_ROWS=${screen[${fonts[0]} rows]}

# Fails unless each NAME is a release of releases.tsv.
check_releases() {
    local name
    for name; do
        [ -n "${debian[$name suites]+set}" ] ||
            { echo "gallery/${0##*/}: no release $name in gallery/data/releases.tsv: ${known[*]}" >&2; exit 2; }
    done
}

# Fails unless each NAME is a row of terminals.tsv whose kind is a kind and
# whose releases, if it names any, are releases.
check_rows() {
    local name
    for name; do
        [ -n "${row[$name kind]+set}" ] || { echo "gallery/${0##*/}: no row $name in gallery/data/terminals.tsv" >&2; exit 2; }
        [ -x "$gallery/kinds/${row[$name kind]}/run" ] ||
            { echo "gallery/${0##*/}: $name: no kind ${row[$name kind]} in gallery/kinds" >&2; exit 2; }
        # shellcheck disable=SC2086 # one release a word
        check_releases ${row[$name releases]}
    done
}

# The rows to run of those named, all where none is, in the table's order.
chosen() {
    local name
    for name in "${names[@]}"; do
        [ $# -eq 0 ] || [[ " $* " == *" $name "* ]] && echo "$name"
    done
    return 0
}

# Does any of the rows ROW... need the Windows builds (its builds say
# windows), or npm's packages?
need_windows() {
    local name
    for name; do [[ " ${row[$name builds]:-} " != *" windows "* ]] || return 0; done
    return 1
}
need_npm() {
    local name
    for name; do [[ " ${row[$name packages]} " != *" npm:"* ]] || return 0; done
    return 1
}

# The release the rows run in: $GALLERY_RELEASE, else this system's Debian codename.
# shellcheck disable=SC2034 # for those that source this
release=${GALLERY_RELEASE:-$(sed -n "s/^VERSION_CODENAME=//p" /etc/os-release)}

# Does row NAME run in RELEASE?  One whose `releases` names some runs only
# in those: the others package it, but it cannot run there.
runs_in() { [ -z "${row[$1 releases]}" ] || [[ " ${row[$1 releases]} " == *" $2 "* ]]; }

# The packages installed here, between spaces.
installed_packages() {
    echo " $(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' | tr '\n' ' ') "
}

# Of a row's Debian packages, those none of whose alternatives is among
# INSTALLED, one a line, "A|B" where either will do: a package renamed
# between releases, say.
row_missing() {
    local name=$1 installed=$2 wanted package
    for wanted in ${row[$name packages]}; do
        [[ $wanted != npm:* ]] || continue
        for package in ${wanted//|/ }; do
            [[ $installed != *" $package "* ]] || continue 2
        done
        echo "$wanted"
    done
}

# Of PACKAGE..., those this release has, between spaces.
packaged() {
    [ $# -gt 0 ] || { echo " "; return; }
    echo " $(apt-cache policy "$@" | awk '/^[^ ]/ { sub(/:$/, "", $1); name = $1 }
                                     /^  Candidate:/ && $2 != "(none)" { print name }' | tr '\n' ' ') "
}

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }

# Fails unless this is root on Debian, which alone installs PACKAGE..., missing.
may_install() {
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get > /dev/null; then
        fail "missing, and only root on Debian installs them:" "$@"
    fi
}

# Installs those of PACKAGE... that are not installed here, saying which.
install_missing() {
    local installed package absent=()
    installed=$(installed_packages)
    for package; do [[ $installed == *" $package "* ]] || absent+=("$package"); done
    [ ${#absent[@]} -gt 0 ] || return 0
    may_install "${absent[@]}"
    echo "installing here: ${absent[*]}"
    apt_get update -q > /dev/null
    apt_get install -y -q "${absent[@]}" > /dev/null
}

# npm keeps its own record of what it installed: a newer one is up to date.
npm_current() { [ "$gallery/node_modules/.package-lock.json" -nt "$gallery/package-lock.json" ]; }
npm_install() {
    npm_current && return
    echo "installing the npm packages of gallery/package-lock.json"
    npm ci --prefix "$gallery" --no-audit --no-fund --loglevel=error > /dev/null
}

# What the rows ROW... need of tavrin and tavrin-measure, built in this
# checkout where it is not given, static, so that one build runs in every
# root, and exported: TAVRIN and TAVRIN_MEASURE, and for Wine's rows
# TAVRIN_EXE and TAVRIN_MEASURE_EXE.
build_programs() {
    local build=$gallery/../build program
    if [ -z "${TAVRIN:-}" ] || [ -z "${TAVRIN_MEASURE:-}" ]; then
        echo "building tavrin and tavrin-measure"
        (cd "$gallery/.." && cmake --preset native > /dev/null && cmake --build --preset native > /dev/null)
        export TAVRIN=$build/native/tavrin TAVRIN_MEASURE=$build/native/tavrin-measure
        static "$TAVRIN" "$TAVRIN_MEASURE"
    fi
    if need_windows "$@" && { [ -z "${TAVRIN_EXE:-}" ] || [ -z "${TAVRIN_MEASURE_EXE:-}" ]; }; then
        echo "building tavrin.exe and tavrin-measure.exe"
        (cd "$gallery/.." && cmake --preset windows-x64 > /dev/null && cmake --build --preset windows-x64 > /dev/null)
        export TAVRIN_EXE=$build/windows-x64/tavrin.exe TAVRIN_MEASURE_EXE=$build/windows-x64/tavrin-measure.exe
    fi
}

# How many rows may run at once here: two a core, and a gigabyte of memory
# each, of what is free now.  A row mostly waits, on its terminal and on
# the pattern's pauses: with one a core, all three releases' rows kept but
# a tenth of each core busy.
machine_jobs() {
    local cores memory
    cores=$(($(nproc) * 2)) memory=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
    echo $((memory < 1 ? 1 : memory < cores ? memory : cores))
}
