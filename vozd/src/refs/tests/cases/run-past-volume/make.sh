#!/bin/sh
# The first run of /b.bin moved past the end of the volume, sealed again.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" run-past 62
