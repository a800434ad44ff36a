#!/bin/sh
# The backup GPT header at the last sector wiped.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
zero "$1" 16383 1
