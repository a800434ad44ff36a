#!/bin/sh
# The primary boot sector's jump byte zeroed; the backup is sound.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" boot jump=0
