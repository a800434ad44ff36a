#!/bin/sh
# The thread record of /a.txt (ID 20) typed as a folder thread.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 20 "" type=3
