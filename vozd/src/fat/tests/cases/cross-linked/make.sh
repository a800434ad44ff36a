#!/bin/sh
# a.txt starts at the second cluster of b.bin: two chains share clusters,
# and a.txt's own cluster is lost.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" entry a.txt lo=$(poke "$1" cluster b.bin 1)
