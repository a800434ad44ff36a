#!/bin/sh
# A.TXT starts at the second cluster of B.BIN: two chains share clusters, and A.TXT's own cluster is lost.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" entry A.TXT lo=$(poke "$1" cluster B.BIN 1)
