# Sourced by each case's make.sh: the volumes the cases start from, made by
# mkntfs -T (no time, so its bytes are the same on every run) and, where a
# case needs files, filled by vozdfs put (VOZDFS names it); then the damage.
set -eu
export PATH="$PATH:/usr/sbin:/sbin"
CASES=$(dirname "$0")/..
. "$CASES/../../../../../engine/enginetest/corpus_files.sh"

# ntfs IMAGE: 16 MiB, 4 KiB clusters, nothing but the system files.
ntfs() {
    rm -f "$1"
    truncate -s 16M "$1"
    mkntfs -q -F -Q -T -c 4096 -L CORPUS "$1" >/dev/null 2>&1
}

# ntfs_files IMAGE: as ntfs, with /a.txt, /b.bin (20000 bytes) and
# /d/c.txt, put in name order. Their times are the put's own.
ntfs_files() {
    ntfs "$1"
    src=$(dirname "$1")/src
    sample_files "$src"
    "$VOZDFS" put "$1" "$src" >/dev/null
    rm -rf "$src"
}

# record IMAGE PATH: the MFT record number of a file.
record() {
    "$VOZDFS" ls -R "$1" | awk -v p="$2" -F '\t' '$4 == p { print $2 }'
}

# poke IMAGE ...: boot, record, bitmap, index and $LogFile fields, see
# poke.py.
poke() {
    python3 "$CASES/poke.py" "$@"
}
