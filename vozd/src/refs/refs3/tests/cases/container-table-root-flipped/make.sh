#!/bin/sh
# A byte of the container table's root page flipped (its checksum no longer holds).
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" root 7
