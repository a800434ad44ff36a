#!/bin/sh
# The first overflow extent of /two.bin (ID 25) moved onto the first block of
# /one.bin: two files name one block, and two.bin's own block is left free
# under a set bit.
. "$(dirname "$0")/../lib.sh"
hfs_fragmented "$1"
poke "$1" overflow 25 start=$(poke "$1" extent 2 one.bin)
