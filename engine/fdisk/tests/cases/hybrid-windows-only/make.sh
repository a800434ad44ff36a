#!/bin/sh
# A hybrid mirroring Windows alone (sgdisk -h 3): the 0xEE slot covers the
# EFI and macOS partitions; the Windows slot active.
. "$(dirname "$0")/../lib.sh"
HYBRID=3 bootcamp "$1"
poke "$1" slot 1 status=0x80
