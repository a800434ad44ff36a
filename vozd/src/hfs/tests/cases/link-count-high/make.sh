#!/bin/sh
# /a.txt linked as /a2.txt: its inode in the file links' private folder
# says three links while its chain holds two.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
"$VOZDFS" ln "$1" /a.txt /a2.txt >/dev/null
poke "$1" record 18 "$(poke "$1" names 18)" special=3
