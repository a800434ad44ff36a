# Sourced by each case's make.sh: the volumes the cases start from, made by
# mkfs.fat --invariant and filled by mcopy -m from files of fixed times, so
# that every run makes the same bytes; then the damage.
set -eu
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1 TZ=UTC
CASES=$(dirname "$0")/..

# files IMAGE: /A.TXT (one cluster), /B.BIN (3000 bytes, several clusters)
# and /DIR/C.TXT.
files() {
    src=$(dirname "$1")/src
    rm -rf "$src"
    mkdir -p "$src/DIR"
    printf 'alpha\n' >"$src/A.TXT"
    head -c 3000 /dev/zero | tr '\0' b >"$src/B.BIN"
    printf 'gamma\n' >"$src/DIR/C.TXT"
    find "$src" -exec touch -d '2024-01-02 03:04:05' {} +
    mcopy -m -s -i "$1" "$src/A.TXT" "$src/B.BIN" "$src/DIR" ::/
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
