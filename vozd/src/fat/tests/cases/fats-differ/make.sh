#!/bin/sh
# The second FAT ends the chain of b.bin after its first cluster; the first
# FAT is sound.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" fat $(poke "$1" cluster b.bin 0) 0x0FFFFFFF copy=1
