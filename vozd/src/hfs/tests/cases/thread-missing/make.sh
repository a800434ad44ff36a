#!/bin/sh
# The thread record of /d/c.txt (ID 23), the catalog's last record, keyed
# under ID 99: c.txt has no thread, and a thread stands for no file.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 23 "" kparent=99
