#!/bin/sh
# The entry of /d/e points at the root directory, sealed again.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" link e 600
