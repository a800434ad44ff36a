#!/bin/sh
# A hybrid mirroring all three partitions (sgdisk -h 1:2:3): the 0xEE slot
# covers only the sectors before the EFI partition, which has a slot of its
# own; the Windows slot active.
. "$(dirname "$0")/../lib.sh"
HYBRID=1:2:3 bootcamp "$1"
poke "$1" slot 3 status=0x80
