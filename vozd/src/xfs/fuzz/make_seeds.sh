#!/bin/sh
# Seeds for vozd_xfs_fuzz: 300 MiB images from mkfs.xfs -p PROTO, version 4
# (no checksums, so mutations reach every structure) and version 5, with
# shortform, block, leaf and node folders, files and symbolic links, stored
# as sparse-image records. Usage: make_seeds.sh DIR, then for example
#   vozd_xfs_fuzz -max_total_time=120 -max_len=4194304 CORPUS DIR
set -e
out=${1:?usage: make_seeds.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'hello\n' > "$tmp/small"
head -c 20000 /dev/zero | tr '\0' 'x' > "$tmp/big"
{
    echo /dev/null
    echo 0 0
    echo d--755 0 0
    echo "a.txt ---644 0 0 $tmp/small"
    echo "b.bin ---644 0 0 $tmp/big"
    echo "link l--777 0 0 a.txt"
    echo "short d--755 0 0"
    echo "one ---644 0 0 $tmp/small"
    echo '$'
    for dir in block:40 leaf:300 node:700; do
        echo "${dir%:*} d--755 0 0"
        i=0
        while [ $i -lt "${dir#*:}" ]; do
            echo "entry-with-a-longer-name-$i ---644 0 0 /dev/null"
            i=$((i + 1))
        done
        echo '$'
    done
    echo '$'
} > "$tmp/proto"
n=0
for opts in "-m crc=0" "-m bigtime=0"; do
    n=$((n + 1))
    rm -f "$tmp/img"
    truncate -s 300M "$tmp/img"
    # shellcheck disable=SC2086
    mkfs.xfs -q $opts -p "$tmp/proto" "$tmp/img" >/dev/null 2>&1
    # The log is left out: it is large, and a read-only mount never reads it.
    set -- $(xfs_db -r -c 'sb 0' -c 'p logstart logblocks agblocks agblklog blocksize' \
        "$tmp/img" | sed 's/.* = //')
    log=$(( (($1 >> $4) * $3 + ($1 & ((1 << $4) - 1))) * $5 ))
    python3 "$here/../../fuzz/make_sparse_seed.py" "$tmp/img" "$out/seed$n" "$log" $(($2 * $5))
done
rm -f "$tmp/img"
