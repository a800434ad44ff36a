#!/bin/sh
# The protective 0xEE slot covers only the first half of the disk.
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 10239
poke "$1" slot 0 count=8191
