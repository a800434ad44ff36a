#!/bin/sh
# The allocation bit of the last free block set.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" bitmap $(poke "$1" free) 1
