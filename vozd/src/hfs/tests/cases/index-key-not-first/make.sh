#!/bin/sh
# A key of the catalog's root index node, file-NNN, changed in place to the
# name one less: still after every key of the child before it, now before
# its own child's first key.
. "$(dirname "$0")/../lib.sh"
hfs_many "$1"
poke "$1" indexkey
