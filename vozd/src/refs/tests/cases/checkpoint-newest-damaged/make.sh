#!/bin/sh
# The newest checkpoint record fails its self-checksum.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" checkpoints 1
