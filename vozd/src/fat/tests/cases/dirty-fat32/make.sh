#!/bin/sh
# The volume-dirty flag of the FAT32 boot sector set (byte 65, bit 0).
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" boot flags32=1
