#!/bin/sh
# The image cut to 8 MiB under a 16 MiB volume: the backup boot sector and
# the second half of the clusters gone.
. "$(dirname "$0")/../lib.sh"
ntfs "$1"
truncate -s 8M "$1"
