#!/bin/sh
# The catalog B-tree header counts five more leaf records than the leaves
# hold.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" tree catalog leaves=+5
