#!/bin/sh
# The catalog B-tree header counts two more free nodes than its map gives.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" tree catalog free=+2
