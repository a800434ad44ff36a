#!/bin/sh
# All three superblock copies damaged.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" superblock 0 1 2
