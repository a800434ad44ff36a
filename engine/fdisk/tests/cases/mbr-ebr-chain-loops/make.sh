#!/bin/sh
# The last EBR's link points back to the first EBR.
. "$(dirname "$0")/../lib.sh"
mbr "$1"
poke "$1" slot 1 sector=12288 type=0x05 start=0 count=2048
