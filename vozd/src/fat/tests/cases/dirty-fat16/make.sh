#!/bin/sh
# The volume-dirty flag of the FAT16 boot sector set (byte 37, bit 0).
. "$(dirname "$0")/../lib.sh"
fat16 "$1"
poke "$1" boot flags16=1
