#!/bin/sh
# B.BIN says 10 bytes over a chain of six clusters.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" entry B.BIN size=10
