#!/bin/sh
# The entry c.txt in the index of /d names record 60, which is not in use.
. "$(dirname "$0")/../lib.sh"
ntfs_files "$1"
poke "$1" index $(record "$1" /d) c.txt 60
