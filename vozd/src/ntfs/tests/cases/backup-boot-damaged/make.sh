#!/bin/sh
# The backup boot sector gives 16 sectors a cluster; the primary gives 8.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" boot backup spc=16
