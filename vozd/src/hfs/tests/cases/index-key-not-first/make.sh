#!/bin/sh
# The second key of the catalog's root index node changed in place to name
# less than its child's first key (file-0NN to file-0Mz, M one less), still
# after the key before it.
. "$(dirname "$0")/../lib.sh"
hfs_many "$1"
poke "$1" indexkey 1
