#!/bin/sh
# A disk made with a 256-entry GPT (64 sectors of array behind each header).
. "$(dirname "$0")/../lib.sh"
rm -f "$1"
truncate -s 8M "$1"
sgdisk -S 256 -U "$DISK_GUID" -n 1:2048:+2M -t 1:0700 -c 1:DATA -u 1:${PART_GUID}01 \
    -n 2:0:0 -t 2:8300 -c 2:LINUX -u 2:${PART_GUID}02 "$1" >/dev/null
