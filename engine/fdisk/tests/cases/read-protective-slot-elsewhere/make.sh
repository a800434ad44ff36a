#!/bin/sh
# A plain GPT disk whose 0xEE slot starts at LBA 2.
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 10239
poke "$1" slot 0 start=2 count=16381
