#!/bin/sh
# The folder /d states two children too many, a regular file's BSD mode
# and the locked flag.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 d valence=+2 mode=0x81ed flags=+1
