#!/bin/sh
# The first superblock copy (page 30) fails its self-checksum.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" superblocks 1
