#!/bin/sh
# A disk whose GPT holds 4 entries, its primary header wiped.
. "$(dirname "$0")/../lib.sh"
rm -f "$1"
truncate -s 8M "$1"
sgdisk -S 4 -U "$DISK_GUID" -n 1:2048:+2M -t 1:0700 -c 1:DATA -u 1:${PART_GUID}01 \
    -n 2:0:0 -t 2:8300 -c 2:LINUX -u 2:${PART_GUID}02 "$1" >/dev/null
zero "$1" 1 1
