#!/bin/sh
# The first row offset of the object table's root bucket flipped, sealed again (the checksums hold).
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" bucket 0
