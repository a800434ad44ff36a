#!/bin/sh
# The dirty flag of $Volume set in both copies of record 3.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
poke "$1" dirty
