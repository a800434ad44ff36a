#!/bin/sh
# A byte flipped in a page of the root directory's table; its parent's checksum is left.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" flip-dir-page
