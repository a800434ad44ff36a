#!/bin/sh
# The key of /a.txt renamed to z.txt in place: out of order among the root's
# entries, its thread naming a.txt.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 a.txt name0=z
