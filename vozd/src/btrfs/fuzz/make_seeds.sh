#!/bin/sh
# Seeds for vozd_btrfs_fuzz: 128 MiB images from mkfs.btrfs --rootdir (one
# with a folder of many names, so that trees have inner nodes), stored as
# sparse-image records. Usage: make_seeds.sh DIR, then for example
#   vozd_btrfs_fuzz -max_total_time=120 -max_len=1048576 CORPUS DIR
set -e
out=${1:?usage: make_seeds.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/dir/sub" "$tmp/many"
printf 'hello\n' > "$tmp/src/a.txt"
head -c 20000 /dev/zero | tr '\0' 'x' > "$tmp/src/dir/b.bin"
truncate -s 300000 "$tmp/src/dir/sparse"
printf 'tail' >> "$tmp/src/dir/sparse"
ln -s a.txt "$tmp/src/link"
setfattr -n user.note -v seed "$tmp/src/a.txt" 2>/dev/null || true
i=0
while [ $i -lt 400 ]; do
    printf '%s\n' "$i" > "$tmp/many/name-$i"
    i=$((i + 1))
done
n=0
for src in "$tmp/src" "$tmp/many"; do
    n=$((n + 1))
    rm -f "$tmp/img"
    truncate -s 128M "$tmp/img"
    mkfs.btrfs -q --rootdir "$src" "$tmp/img" >/dev/null 2>&1
    python3 "$here/../../fuzz/make_sparse_seed.py" "$tmp/img" "$out/seed$n"
done
rm -f "$tmp/img"
