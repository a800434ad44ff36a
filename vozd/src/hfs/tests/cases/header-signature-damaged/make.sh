#!/bin/sh
# The primary volume header's signature zeroed; the alternate is sound.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" header signature=0
