#!/bin/sh
# The $MFT bitmap bit of the record of /d/c.txt cleared: a file in use whose
# record the bitmap gives as free.
. "$(dirname "$0")/../lib.sh"
ntfs_files "$1"
poke "$1" mftbitmap $(record "$1" /d/c.txt) 0
