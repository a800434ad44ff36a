#!/bin/sh
# The first superblock copy (cluster 30) damaged; the two at the end are sound.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" superblock 0
