#!/bin/sh
# A partition that ends well before the end; the disk then cut short by
# 2 MiB, which takes only the backup copy and free space.
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 10239
truncate -s 6M "$1"
