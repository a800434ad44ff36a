#!/bin/sh
# The primary header claims 2^31 entries (its CRC made to match); the
# backup is whole.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
poke "$1" header primary count=0x80000000
