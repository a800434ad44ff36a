#!/bin/sh
# As lost-chain, on FAT16.
. "$(dirname "$0")/../lib.sh"
fat16 "$1"
poke "$1" fat 500 0xFFFF
