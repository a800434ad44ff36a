#!/bin/sh
# The $Bitmap bit of the MFT's first cluster cleared.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" bitmap $(poke "$1" lcn mft) 0
