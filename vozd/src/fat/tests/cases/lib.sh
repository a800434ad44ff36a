# Sourced by each case's make.sh: the volumes the cases start from, made by
# mkfs.fat --invariant and filled by mcopy -m from files of fixed times, so
# that every run makes the same bytes; then the damage.
set -eu
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1 TZ=UTC
CASES=$(dirname "$0")/..
. "$CASES/../../../../../engine/enginetest/corpus_files.sh"

# files IMAGE: /a.txt (one cluster), /b.bin (20000 bytes, many clusters)
# and /d/c.txt, short names all, copied with their times.
files() {
    src=$(dirname "$1")/src
    sample_files "$src"
    mcopy -m -s -i "$1" "$src/a.txt" "$src/b.bin" "$src/d" ::/
    rm -rf "$src"
}

# fat32 IMAGE: 40 MiB, a sector a cluster (the fewest clusters FAT32 has).
fat32() {
    rm -f "$1"
    mkfs.fat --invariant -i 0badcafe -F 32 -s 1 -n CORPUS -C "$1" 40960 >/dev/null
    files "$1"
}

# fat16 IMAGE: 16 MiB, four sectors a cluster.
fat16() {
    rm -f "$1"
    mkfs.fat --invariant -i 0badcafe -F 16 -s 4 -n CORPUS -C "$1" 16384 >/dev/null
    files "$1"
}

# poke IMAGE ...: FAT entries, directory entries, boot and FSInfo fields,
# see poke.py.
poke() {
    python3 "$CASES/poke.py" "$@"
}
