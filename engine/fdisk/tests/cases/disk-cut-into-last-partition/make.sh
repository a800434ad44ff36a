#!/bin/sh
# The disk cut short by 1 MiB: the backup is gone and the last partition
# runs past the new end.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
truncate -s 7M "$1"
