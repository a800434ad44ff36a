#!/bin/sh
# The third cluster of /b.bin links to itself.
. "$(dirname "$0")/../lib.sh"
fat16 "$1"
third=$(poke "$1" cluster b.bin 2)
poke "$1" fat "$third" "$third"
