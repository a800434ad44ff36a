#!/bin/sh
# /a.txt (ID 20) has an attribute "user.big" of 6000 bytes, in blocks of its
# own; its fork record is turned into an extents record (type 0x30), which
# then continues no fork record.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
"$VOZDFS" setea "$1" /a.txt user.big "$(head -c 6000 /dev/zero | tr '\0' e)" >/dev/null
poke "$1" attr 20 user.big type=0x30
