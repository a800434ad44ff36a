#!/bin/sh
# Partition 1 starts at LBA 0, over the MBR, the primary header and its array.
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 10239
poke "$1" entry both 1 first=0
