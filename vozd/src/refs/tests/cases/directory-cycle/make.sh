#!/bin/sh
# The link row of /d/e points at the root directory, sealed again.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" link e 0x600
