#!/bin/sh
# /big2.bin names the ten blocks of /big1.bin, and /big3.bin sixteen blocks
# from the sixth of them on: one crosslinked range, widened by the third
# file to cover all it names.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
src=$(dirname "$1")/cross
rm -rf "$src"
mkdir -p "$src"
head -c 40960 /dev/zero | tr '\0' 1 >"$src/big1.bin"
head -c 40960 /dev/zero | tr '\0' 2 >"$src/big2.bin"
head -c 65536 /dev/zero | tr '\0' 3 >"$src/big3.bin"
"$VOZDFS" put "$1" "$src" >/dev/null
rm -rf "$src"
start=$(poke "$1" extent 2 big1.bin)
poke "$1" record 2 big2.bin dstart0=$start
poke "$1" record 2 big3.bin dstart0=$((start + 5))
