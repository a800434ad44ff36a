#!/bin/sh
# Seeds for vozd_extfs2_fuzz: small mke2fs volumes with a few files, one with
# a journal left to replay, each cut after its last non-zero byte (the
# harness reads zeros past an input).
# Usage: make_seeds.sh DIR, then for example
#   vozd_extfs2_fuzz -max_total_time=120 -max_len=1048576 CORPUS DIR
set -e
out=${1:?usage: make_seeds.sh DIR}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src" "$tmp/src/dir"
printf 'hello\n' > "$tmp/src/a.txt"
head -c 20000 /dev/zero | tr '\0' 'x' > "$tmp/src/dir/b.bin"
ln -s a.txt "$tmp/src/link"
n=0
for opts in "-t ext2 -b 1024" "-t ext3 -b 1024 -J size=1" "-t ext4 -b 1024 -J size=1" \
    "-t ext4 -b 4096 -O ^has_journal"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    mke2fs -q -F $opts -d "$tmp/src" "$tmp/img" 4M >/dev/null
    python3 -c "import sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(d[:len(d.rstrip(b'\0'))])" \
        "$tmp/img" "$out/seed$n"
    rm -f "$tmp/img"
done
# A journal with a transaction still to replay.
mke2fs -q -F -t ext4 -b 1024 -J size=1 "$tmp/img" 4M >/dev/null
debugfs -w -R "jo -c" -R "jw -b 300 /dev/zero" -R "jc" "$tmp/img" >/dev/null 2>&1 || true
python3 -c "import sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(d[:len(d.rstrip(b'\0'))])" \
    "$tmp/img" "$out/seed-journal"
