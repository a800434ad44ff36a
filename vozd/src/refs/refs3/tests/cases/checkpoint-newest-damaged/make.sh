#!/bin/sh
# The newest checkpoint record damaged; the older one is sound.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" checkpoint newest
