#!/bin/sh
# An MBR disk cut short by 4 MiB: the last two logicals and the end of
# the extended partition lie beyond it.
. "$(dirname "$0")/../lib.sh"
mbr "$1"
truncate -s 4M "$1"
