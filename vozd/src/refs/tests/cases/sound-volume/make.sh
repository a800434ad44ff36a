#!/bin/sh
# The volume as made: no damage.
. "$(dirname "$0")/../lib.sh"
refs "$1"
