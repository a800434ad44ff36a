#!/bin/sh
# The FAT32 backup boot sector (sector 6) says 8 sectors a cluster; the
# primary says 1.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" boot backup spc=8
