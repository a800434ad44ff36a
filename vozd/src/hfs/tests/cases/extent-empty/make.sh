#!/bin/sh
# The second data extent of /b.bin (ID 21) starts at block 10 with no
# blocks: an empty extent, which ends the fork.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 b.bin dstart1=10
