#!/bin/sh
# The signature of $LogFile's first restart page overwritten with BAAD.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" logfile 0 BAAD
