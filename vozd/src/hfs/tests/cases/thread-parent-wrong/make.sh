#!/bin/sh
# The thread record of /d/c.txt (ID 23) names parent 2 instead of 22.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 23 "" tparent=2
