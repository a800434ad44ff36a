# Sourced by the driver corpora's lib.sh (vozd/src/*/tests/cases): the files
# their volumes are filled with.

# sample_files DIR: DIR/a.txt, DIR/b.bin (20000 bytes) and DIR/d/c.txt, with
# fixed times, so that a copy that keeps them makes the same bytes.
sample_files() {
    rm -rf "$1"
    mkdir -p "$1/d"
    printf 'alpha\n' >"$1/a.txt"
    head -c 20000 /dev/zero | tr '\0' b >"$1/b.bin"
    printf 'gamma\n' >"$1/d/c.txt"
    find "$1" -exec touch -d '2024-01-02 03:04:05' {} +
}
