#!/bin/sh
# The primary boot sector gives 3 sectors a cluster; the backup is sound.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" boot spc=3
