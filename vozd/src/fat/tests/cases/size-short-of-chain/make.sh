#!/bin/sh
# b.bin says 10 bytes over a chain of 40 clusters.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" entry b.bin size=10
