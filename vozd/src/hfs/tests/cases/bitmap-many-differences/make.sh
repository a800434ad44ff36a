#!/bin/sh
# Sixty free blocks, every other one below the last free block, marked
# used: more runs than the check lists.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
last=$(poke "$1" free)
i=0
while [ $i -lt 60 ]; do
    poke "$1" bitmap $((last - 2 * i)) 1
    i=$((i + 1))
done
