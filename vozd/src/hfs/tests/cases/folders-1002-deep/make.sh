#!/bin/sh
# /f/f/.../f: 1002 folders one in another, the last holding one file. The
# walk of the hierarchy leaves what lies below level 1000 unwalked, with a
# notice, and the volume is not marked for it.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
src=$(dirname "$1")/deep
rm -rf "$src"
path=f
i=1
while [ $i -lt 1002 ]; do
    path=$path/f
    i=$((i + 1))
done
mkdir -p "$src/$path"
printf deep >"$src/$path/end.txt"
"$VOZDFS" put "$1" "$src" >/dev/null
rm -rf "$src"
