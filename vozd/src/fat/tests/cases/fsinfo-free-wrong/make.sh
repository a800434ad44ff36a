#!/bin/sh
# FSInfo's free count says 12345.
. "$(dirname "$0")/../lib.sh"
fat32 "$1"
poke "$1" fsinfo free=12345
