#!/bin/sh
# The link count of /a.txt set to 0, sealed again.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" links0 a.txt
