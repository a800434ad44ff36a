#!/bin/sh
# /d/c.txt becomes a folder whose cluster is /d's own: the tree loops.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
d=$(poke "$1" cluster d)
poke "$1" entry d/c.txt attr=0x10 size=0 lo="$d"
