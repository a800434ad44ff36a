#!/bin/sh
# The hybrid MBR's Windows slot starts 1 MiB later than GPT partition 3
# and is shorter by as much.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
poke "$1" slot 2 start=12288 count=4063
