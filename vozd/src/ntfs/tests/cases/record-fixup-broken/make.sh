#!/bin/sh
# The second sector of the MFT record of /b.bin ends in other bytes than its
# update sequence number.
. "$(dirname "$0")/../lib.sh"
ntfs_files "$1"
poke "$1" usa $(record "$1" /b.bin)
