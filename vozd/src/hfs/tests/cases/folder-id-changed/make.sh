#!/bin/sh
# The record of /d (ID 22) names ID 77: the thread of 22 stands for no
# record, 77 has no thread, and /d/c.txt names a parent that has no record.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" record 2 d id=77
