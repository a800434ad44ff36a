#!/bin/sh
# The volume header's free-block count one lower; the alternate header keeps
# the right one.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" header free=-1
