#!/bin/sh
# /a.txt linked as /a2.txt, then both links made to name inode 99, which
# is not there: the links' data is gone and inode 20 is named by nothing.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
"$VOZDFS" ln "$1" /a.txt /a2.txt >/dev/null
poke "$1" record 2 a.txt special=99
poke "$1" record 2 a2.txt special=99
