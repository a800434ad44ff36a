#!/bin/sh
# A free cluster marked the end of a chain in both FATs: a chain no entry
# names.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" fat 500 0x0FFFFFFF
