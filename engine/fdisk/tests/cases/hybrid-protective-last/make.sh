#!/bin/sh
# A Boot Camp hybrid with the 0xEE slot last (sgdisk -h 2:3:EE), the
# Windows slot active.
. "$(dirname "$0")/../lib.sh"
HYBRID=2:3:EE bootcamp "$1"
poke "$1" slot 1 status=0x80
