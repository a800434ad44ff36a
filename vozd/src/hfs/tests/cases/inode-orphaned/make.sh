#!/bin/sh
# /a.txt linked as /a2.txt, its inode made to say three links, then both
# links removed: the inode stays in the private folder with no link to it.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
"$VOZDFS" ln "$1" /a.txt /a2.txt >/dev/null
poke "$1" record 18 "$(poke "$1" names 18)" special=3
"$VOZDFS" rm "$1" /a2.txt >/dev/null
"$VOZDFS" rm "$1" /a.txt >/dev/null
