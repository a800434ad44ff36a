#!/bin/sh
# A Boot Camp disk whose macOS entry ends before it starts, in both copies.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
poke "$1" entry both 2 last=4000
