#!/bin/sh
# Seed inputs for orv_fdisk_fuzz in DIR: small disks made by the partitioning
# tools (GPT of 4, 16 and 128 entries, a hybrid MBR, an MBR with an extended
# chain and a divvy, an Apple map, a FAT superfloppy), each behind the
# harness's first byte (0: 512-byte sectors, fixed disk; 2: removable).
set -eu
dir=$1
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seed() {  # NAME SELECTOR IMAGE
    printf "\\$(printf '%03o' "$2")" > "$dir/$1"
    cat "$3" >> "$dir/$1"
}
disk() {  # KIB
    rm -f "$tmp/d"
    truncate -s "${1}K" "$tmp/d"
}

disk 96
sgdisk -q -S 4 -U 5EEDD15C-0000-4000-8000-000000000000 -n 1:6:40 -t 1:EF00 -n 2:41:150 -t 2:0700 "$tmp/d"
seed gpt4 0 "$tmp/d"
disk 128
sgdisk -q -S 16 -n 1:8:100 -t 1:EF00 -n 2:101:200 -t 2:AF00 -n 3:201:240 -t 3:0700 "$tmp/d"
seed gpt16 0 "$tmp/d"
sgdisk -q -h 2:3 "$tmp/d"
seed hybrid16 0 "$tmp/d"
disk 160
sgdisk -q -n 1:34:100 -t 1:EF00 -n 2:101:200 -t 2:0700 -c 2:BOOTCAMP "$tmp/d"
seed gpt128 0 "$tmp/d"
disk 128
printf 'label: dos\nstart=2, size=60, type=63\nstart=62, size=100, type=5\nstart=64, size=40, type=83\nstart=106, size=40, type=7\n' |
    sfdisk -q "$tmp/d" >/dev/null
seed mbr-chain 0 "$tmp/d"
# A divvy in the type 0x63 slot: its table two sectors at slot start + 42,
# slice 0 from unit 1 for 4 units.
printf '\064\022\001\000\000\000\004\000\000\000' |
    dd of="$tmp/d" bs=512 seek=44 conv=notrunc status=none
seed divvy 0 "$tmp/d"
# parted wants a larger disk; the map lies in the first 32 KiB.
disk 1024
parted -s "$tmp/d" mklabel mac mkpart primary hfs+ 64s 1000s >/dev/null 2>&1
truncate -s 64K "$tmp/d"
seed apple 2 "$tmp/d"
disk 64
mkfs.fat -I -C "$tmp/f" 64 >/dev/null 2>&1 && seed superfloppy 2 "$tmp/f" || true
rm -f "$tmp/f"
