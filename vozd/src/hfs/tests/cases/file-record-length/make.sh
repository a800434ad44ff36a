#!/bin/sh
# The file record of /a.txt (ID 20) two bytes longer, 250 bytes: no file
# record has that length, and the volume is given up.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" grow 2 a.txt 2
