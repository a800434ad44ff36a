#!/bin/sh
# Two superblock copies fail their self-checksums.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" superblocks 2
