#!/bin/sh
# The log holds a transaction whose second record begins another before the first ends: the replay refuses it and keeps the log.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" log-entry two-begins
