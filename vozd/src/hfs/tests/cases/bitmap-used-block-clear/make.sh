#!/bin/sh
# The allocation bit of the catalog file's first block cleared.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" bitmap $(poke "$1" start catalog) 0
