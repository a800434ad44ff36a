#!/bin/sh
# Seeds for vozd_apfs_fuzz: 128 MiB mkapfs containers (one case-sensitive),
# filled through vozdfs with a few files, a folder, a symbolic link and an
# attribute, each stored as the harness reads it: a u32 block number and the
# block, for every block that is not all zeros.
# Usage: make_seeds.sh VOZDFS DIR, then for example
#   vozd_apfs_fuzz -max_total_time=120 -max_len=262144 CORPUS DIR
set -e
vozdfs=${1:?usage: make_seeds.sh VOZDFS DIR}
out=${2:?usage: make_seeds.sh VOZDFS DIR}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src" "$tmp/src/dir"
printf 'hello\n' > "$tmp/src/a.txt"
head -c 20000 /dev/zero | tr '\0' 'x' > "$tmp/src/dir/b.bin"
ln -s a.txt "$tmp/src/link"
n=0
for opts in "-L Seed" "-L Cased -s"; do
    n=$((n + 1))
    truncate -s 128M "$tmp/img"
    # shellcheck disable=SC2086
    mkapfs $opts "$tmp/img" >/dev/null
    [ "$n" = 1 ] || "$vozdfs" put "$tmp/img" "$tmp/src" / >/dev/null
    [ "$n" = 1 ] || "$vozdfs" setea "$tmp/img" /a.txt user.note seed >/dev/null
    python3 -c "
import struct, sys
d = open(sys.argv[1], 'rb').read()
with open(sys.argv[2], 'wb') as f:
    for b in range(len(d) // 4096):
        blk = d[b * 4096:(b + 1) * 4096]
        if blk.strip(b'\0'):
            f.write(struct.pack('<I', b) + blk)
" "$tmp/img" "$out/seed$n"
    rm -f "$tmp/img"
done
