#!/bin/sh
# A Boot Camp disk whose MBR lost its 0x55AA.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
dd if=/dev/zero of="$1" bs=1 seek=510 count=2 conv=notrunc status=none
