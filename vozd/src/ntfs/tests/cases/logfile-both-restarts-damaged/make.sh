#!/bin/sh
# The signatures of both $LogFile restart pages overwritten with BAAD.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" logfile 0 BAAD
poke "$1" logfile 1 BAAD
