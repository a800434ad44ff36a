#!/bin/sh
# A Boot Camp disk whose Windows slot runs past the disk's end.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
poke "$1" slot 2 count=99999
