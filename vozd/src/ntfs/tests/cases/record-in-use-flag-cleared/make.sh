#!/bin/sh
# The MFT record of /a.txt marked not in use; the root index still names it.
. "$(dirname "$0")/../lib.sh"
ntfs_files "$1"
poke "$1" record $(record "$1" /a.txt) flags=0
