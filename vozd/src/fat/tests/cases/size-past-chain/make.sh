#!/bin/sh
# a.txt says 100000 bytes over a chain of one cluster.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" entry a.txt size=100000
