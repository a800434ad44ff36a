#!/bin/sh
# A byte of both control pages of the volume log flipped: the log cannot be opened.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
poke "$1" log-control
