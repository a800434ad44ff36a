#!/bin/sh
# The $MFTMirr copy of record 1 counts 5 links; $MFT's record says 1.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" record 1 mirror links=5
