# Sourced by each case's make.sh: the volume the cases start from, made by
# vozdfs format (VOZDFS names it) and filled by vozdfs put and mkdir, then
# the damage. The format stamps a time, so the bytes differ between runs.
set -eu
export PATH="$PATH:/usr/sbin:/sbin"
CASES=$(dirname "$0")/..
. "$CASES/../../../../../../engine/enginetest/corpus_files.sh"

# refs3 IMAGE: 600 MiB, 4 KiB clusters; /a.txt, /b.bin (20000 bytes),
# /d/c.txt and the empty folder /d/e.
refs3() {
    src=$(dirname "$1")/src
    rm -f "$1"
    sample_files "$src"
    "$VOZDFS" format "$1" 600M --refs3 --serial 0123456789ABCDEF >/dev/null
    "$VOZDFS" put "$1" "$src" / >/dev/null
    "$VOZDFS" mkdir "$1" /d/e >/dev/null
    rm -rf "$src"
}

# poke IMAGE ...: boot sector, superblock, checkpoint and table-root
# damage, see poke.py.
poke() {
    /usr/bin/python3 "$CASES/poke.py" "$@"
}
