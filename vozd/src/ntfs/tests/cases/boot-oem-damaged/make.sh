#!/bin/sh
# The primary boot sector's OEM id reads NTFX; the backup is sound.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" boot oem=0x202020205846544E
