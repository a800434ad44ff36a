#!/bin/sh
# The primary GPT header wiped; the backup is whole.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
zero "$1" 1 1
