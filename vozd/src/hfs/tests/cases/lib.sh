# Sourced by each case's make.sh: the volume the cases start from, made by
# vozdfs format (VOZDFS names it) and filled by vozdfs put, then the damage.
# The format stamps dates and a serial, so the bytes differ between runs.
set -eu
export PATH="$PATH:/usr/sbin:/sbin"
CASES=$(dirname "$0")/..
. "$CASES/../../../../../engine/enginetest/corpus_files.sh"

# hfs IMAGE: 32 MiB, journaled; /a.txt, /b.bin (20000 bytes) and /d/c.txt,
# put in name order (IDs 20 to 23: a.txt, b.bin, d, d/c.txt).
hfs() {
    src=$(dirname "$1")/src
    rm -f "$1"
    sample_files "$src"
    "$VOZDFS" format "$1" 32M --journal >/dev/null
    "$VOZDFS" put "$1" "$src" >/dev/null
    rm -rf "$src"
}

# poke IMAGE ...: header, bitmap, B-tree and record fields, see poke.py.
poke() {
    python3 "$CASES/poke.py" "$@"
}

# hfs_many IMAGE: as hfs, with /many holding 60 files of a byte named by
# even numbers (file-000, file-002 to file-118), enough for the catalog to
# have an index node, with a name free between any two.
hfs_many() {
    hfs "$1"
    src=$(dirname "$1")/tree
    rm -rf "$src"
    mkdir -p "$src/many"
    i=0
    while [ $i -lt 120 ]; do
        printf x >"$src/many/file-$(printf %03d $i)"
        i=$((i + 2))
    done
    "$VOZDFS" put "$1" "$src" >/dev/null
    rm -rf "$src"
}

# hfs_fragmented IMAGE: as hfs, with /one.bin and /two.bin grown by turns a
# block at a time, 12 blocks each: their extents go on in the extents
# overflow file (IDs 24 and 25).
hfs_fragmented() {
    hfs "$1"
    src=$(dirname "$1")/frag
    rm -rf "$src"
    mkdir -p "$src"
    : >"$src/one.bin"
    : >"$src/two.bin"
    "$VOZDFS" put "$1" "$src" >/dev/null
    i=0
    while [ $i -lt 12 ]; do
        for f in one two; do
            head -c 4096 /dev/zero | tr '\0' "$(printf %x $((i % 16)))" |
                "$VOZDFS" write "$1" /$f.bin $((i * 4096)) >/dev/null
        done
        i=$((i + 1))
    done
    rm -rf "$src"
}
