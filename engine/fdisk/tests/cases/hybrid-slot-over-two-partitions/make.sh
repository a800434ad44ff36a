#!/bin/sh
# The hybrid MBR's macOS slot stretched over the Windows partition too.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
poke "$1" slot 1 count=12255
