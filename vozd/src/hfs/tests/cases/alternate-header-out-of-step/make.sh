#!/bin/sh
# The alternate volume header's file count and next catalog ID changed; the
# primary is sound.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" header alternate files=+7 nextid=+50
