#!/bin/sh
# The disk grown by 4 MiB after partitioning: the backup is still at the
# old end, the new end holds nothing and the 0xEE slot covers the old size.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
truncate -s 12M "$1"
