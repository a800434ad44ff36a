#!/bin/sh
# A second data extent of /b.bin (ID 21) of three blocks from 5 blocks past
# the volume's last.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 b.bin dstart1=8197 dcount1=3 dtotal=+3
