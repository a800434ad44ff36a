#!/bin/sh
# The 0xEE-last hybrid (sgdisk -h 2:3:EE) after Windows was grown down by
# 1 MiB in the GPT alone: the Windows slot starts 1 MiB late, the macOS slot
# reaches into it. The Windows slot active.
. "$(dirname "$0")/../lib.sh"
HYBRID=2:3:EE bootcamp "$1"
poke "$1" entry both 2 last=8191
poke "$1" entry both 3 first=8192
poke "$1" slot 1 status=0x80
