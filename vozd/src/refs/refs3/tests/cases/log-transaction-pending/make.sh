#!/bin/sh
# The log holds one complete transaction (a record that changes nothing) a writer left: a check leaves it, a repair replays it.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" log-entry complete
