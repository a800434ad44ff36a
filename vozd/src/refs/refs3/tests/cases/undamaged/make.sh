#!/bin/sh
# The volume as the formatter, put and mkdir leave it.
. "$(dirname "$0")/../lib.sh"
refs3 "$1"
true
