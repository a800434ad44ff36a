#!/bin/sh
# The root folder's first cluster marked bad (0x0FFFFFF7) in both FATs.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" fat $(poke "$1" cluster / 0) 0x0FFFFFF7
