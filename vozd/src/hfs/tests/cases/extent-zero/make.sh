#!/bin/sh
# /b.bin (ID 21) gets a resource fork of two blocks from block 0, where the
# boot blocks and the header lie (the data fork stays as it is, so that
# what the readers hash does not hold the header's dates).
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 b.bin rstart0=0 rcount0=2 rtotal=2
