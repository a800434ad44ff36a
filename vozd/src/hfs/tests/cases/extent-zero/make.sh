#!/bin/sh
# The data extent of /b.bin (ID 21) starts at block 0, where the boot
# blocks and the header lie.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 b.bin dstart0=0
