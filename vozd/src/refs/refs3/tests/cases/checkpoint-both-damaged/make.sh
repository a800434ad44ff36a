#!/bin/sh
# Both checkpoint records damaged.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" checkpoint both
