#!/bin/sh
# The second superblock copy (cluster N - 2) damaged; the other two are sound.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" superblock 1
