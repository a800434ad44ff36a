#!/bin/sh
# /b.bin (ID 21) names a fourth data extent of one free block after two
# unused ones: a hole, reported after its block is counted as used.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 b.bin dstart3=$(poke "$1" free) dcount3=1
