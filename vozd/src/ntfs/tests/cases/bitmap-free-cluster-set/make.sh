#!/bin/sh
# The $Bitmap bit of the last free cluster set.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" bitmap $(poke "$1" lcn free) 1
