#!/bin/sh
# The run of /b.bin moved 64 times past the end of the volume, sealed again.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" run-past 5
