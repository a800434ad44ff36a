#!/bin/sh
# The extents B-tree header counts one more node than its file holds.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" tree extents total=+1
