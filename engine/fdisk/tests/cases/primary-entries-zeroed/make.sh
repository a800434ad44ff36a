#!/bin/sh
# The primary entry array wiped; both headers are whole.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
zero "$1" 2 32
