#!/bin/sh
# A byte flipped in the page of /d's table that holds c.txt; its parent's
# checksum is left as it was.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" flip-page-of c.txt
