#!/bin/sh
# Both checkpoint records fail their self-checksums.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" checkpoints 2
