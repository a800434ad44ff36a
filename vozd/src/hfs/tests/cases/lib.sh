# Sourced by each case's make.sh: the volume the cases start from, made by
# vozdfs format (VOZDFS names it) and filled by vozdfs put, then the damage.
# The format stamps dates and a serial, so the bytes differ between runs.
set -eu
export PATH="$PATH:/usr/sbin:/sbin"
CASES=$(dirname "$0")/..

# hfs IMAGE: 32 MiB, journaled; /a.txt, /b.bin (20000 bytes) and /d/c.txt,
# put in name order (IDs 20 to 23: a.txt, b.bin, d, d/c.txt).
hfs() {
    src=$(dirname "$1")/src
    rm -rf "$src" "$1"
    mkdir -p "$src/d"
    printf 'alpha\n' >"$src/a.txt"
    head -c 20000 /dev/zero | tr '\0' b >"$src/b.bin"
    printf 'gamma\n' >"$src/d/c.txt"
    "$VOZDFS" format "$1" 32M --journal >/dev/null
    "$VOZDFS" put "$1" "$src" >/dev/null
    rm -rf "$src"
}

# poke IMAGE ...: header, bitmap, B-tree and record fields, see poke.py.
poke() {
    python3 "$CASES/poke.py" "$@"
}
