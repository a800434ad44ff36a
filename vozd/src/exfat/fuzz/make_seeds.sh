#!/bin/sh
# Seeds for vozd_exfat_fuzz: small mkfs.exfat volumes, each cut after its
# last non-zero byte (the harness reads zeros past an input).
# Usage: make_seeds.sh DIR, then for example
#   vozd_exfat_fuzz -max_total_time=120 -max_len=65536 CORPUS DIR
set -e
out=${1:?usage: make_seeds.sh DIR}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
n=0
for opts in "-b 4K -c 512" "-b 4K -c 4K -L SEED" "-b 4K -c 1K --pack-bitmap" "-b 4K -c 2K -L L"; do
    for size in 1M 4M; do
        n=$((n + 1))
        truncate -s "$size" "$tmp/img"
        # shellcheck disable=SC2086
        mkfs.exfat $opts "$tmp/img" >/dev/null
        python3 -c "import sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(d[:len(d.rstrip(b'\0'))])" \
            "$tmp/img" "$out/seed$n"
        rm -f "$tmp/img"
    done
done
