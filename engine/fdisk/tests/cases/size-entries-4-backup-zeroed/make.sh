#!/bin/sh
# A Boot Camp disk whose GPT holds 4 entries (one sector of array), its
# backup header wiped.
. "$(dirname "$0")/../lib.sh"
rm -f "$1"
truncate -s 8M "$1"
sgdisk -S 4 -U "$DISK_GUID" \
    -n 1:2048:+1M -t 1:EF00 -c 1:'EFI System Partition' -A 1:set:0 -u 1:${PART_GUID}01 \
    -n 2:0:+3M -t 2:AF00 -c 2:'Macintosh HD' -u 2:${PART_GUID}02 \
    -n 3:0:0 -t 3:0700 -c 3:BOOTCAMP -A 3:set:63 -u 3:${PART_GUID}03 \
    -h 2:3 "$1" >/dev/null
zero "$1" 16383 1
