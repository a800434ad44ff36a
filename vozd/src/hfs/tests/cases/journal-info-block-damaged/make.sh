#!/bin/sh
# The journal info block says the journal starts past the end of the volume.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" jib offset=0x40000000
