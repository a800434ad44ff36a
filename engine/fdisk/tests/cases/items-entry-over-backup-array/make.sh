#!/bin/sh
# Partition 1 ends at 16360, inside the backup entry array (16351..16382).
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 16350
poke "$1" entry both 1 last=16360
