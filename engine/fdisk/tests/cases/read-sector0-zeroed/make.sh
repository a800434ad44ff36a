#!/bin/sh
# A plain GPT disk whose sector 0 is zeroed.
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 10239
zero "$1" 0 1
