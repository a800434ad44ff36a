#!/bin/sh
# The older checkpoint record damaged; the newest is sound.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" checkpoint older
