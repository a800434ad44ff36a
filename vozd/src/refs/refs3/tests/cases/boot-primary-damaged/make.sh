#!/bin/sh
# A byte of the primary boot sector flipped; the formatter's copy at the end is sound.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" boot
