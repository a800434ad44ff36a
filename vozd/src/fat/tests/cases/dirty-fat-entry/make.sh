#!/bin/sh
# The clean-shutdown bit of FAT entry 1 cleared (0x08000000), FAT32.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" fat 1 0x07FFFFFF
