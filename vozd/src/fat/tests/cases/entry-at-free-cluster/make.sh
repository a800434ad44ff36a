#!/bin/sh
# d/c.txt starts at cluster 600, which the FATs give as free.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" entry d/c.txt lo=600
