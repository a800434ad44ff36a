#!/bin/sh
# A.TXT says 100000 bytes over a chain of one cluster.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" entry A.TXT size=100000
