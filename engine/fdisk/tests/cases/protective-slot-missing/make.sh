#!/bin/sh
# The MBR's slots wiped, its 0x55AA kept: no 0xEE slot before the GPT.
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 10239
zero_slots() { dd if=/dev/zero of="$1" bs=1 seek=446 count=64 conv=notrunc status=none; }
zero_slots "$1"
