# Sourced by each case's make.sh: the disks the cases start from, made by
# the partitioning tools with fixed GUIDs so that every run makes the same
# bytes, and the damage done to them afterwards.
set -eu
export PATH="$PATH:/usr/sbin:/sbin"
CASES=$(dirname "$0")/..

# GUIDs of the disk and of partitions 1 to 3.
DISK_GUID=5A7C0E14-2B9D-4E3F-8A61-0D2C4B6E8F10
PART_GUID=11111111-2222-4333-8444-5555555555

# bootcamp IMAGE [MiB]: EFI (1 MiB, attribute bit 0), macOS (3 MiB) and
# Windows (the rest, attribute bit 63), with a hybrid MBR over 2 and 3 as
# sgdisk -h writes it (HYBRID=... gives other -h arguments).
bootcamp() {
    rm -f "$1"
    truncate -s "${2:-8}M" "$1"
    sgdisk -U "$DISK_GUID" \
        -n 1:2048:+1M -t 1:EF00 -c 1:'EFI System Partition' -A 1:set:0 -u 1:${PART_GUID}01 \
        -n 2:0:+3M -t 2:AF00 -c 2:'Macintosh HD' -u 2:${PART_GUID}02 \
        -n 3:0:0 -t 3:0700 -c 3:BOOTCAMP -A 3:set:63 -u 3:${PART_GUID}03 \
        -h "${HYBRID:-2:3}" "$1" >/dev/null
}

# plain_gpt IMAGE MiB END: one basic data partition from 2048 to END, the
# MBR protective.
plain_gpt() {
    rm -f "$1"
    truncate -s "$2M" "$1"
    sgdisk -U "$DISK_GUID" -n 1:2048:"$3" -t 1:0700 -c 1:DATA -u 1:${PART_GUID}01 "$1" >/dev/null
}

# zero IMAGE SECTOR COUNT
zero() {
    dd if=/dev/zero of="$1" bs=512 seek="$2" count="$3" conv=notrunc status=none
}

# poke IMAGE ...: header, entry and MBR slot fields, see poke.py.
poke() {
    python3 "$CASES/poke.py" "$@"
}

# mbr IMAGE: an 8 MiB MBR disk by sfdisk with a primary, and an extended
# partition from 4096 to the end holding three logicals of 1 MiB, placed by
# sfdisk: EBRs at 4096, 8192 and 12288, each 2048 sectors before its
# logical.
mbr() {
    rm -f "$1"
    truncate -s 8M "$1"
    sfdisk -q "$1" >/dev/null <<END
label: dos
label-id: 0x0badcafe
unit: sectors
start=2048, size=2048, type=83, bootable
start=4096, size=12288, type=5
size=2048, type=7
size=2048, type=7
size=2048, type=7
END
}
