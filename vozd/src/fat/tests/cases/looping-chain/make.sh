#!/bin/sh
# The fifth cluster of /b.bin links back to its second: the chain loops.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
fifth=$(poke "$1" cluster b.bin 4)
second=$(poke "$1" cluster b.bin 1)
poke "$1" fat "$fifth" "$second"
