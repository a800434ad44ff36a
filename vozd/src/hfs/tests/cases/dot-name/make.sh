#!/bin/sh
# /e holds "dot", "dot0" and a file first named "-", renamed "." in its key
# and its thread (the two sort alike): the new name is "dot1".
. "$(dirname "$0")/../lib.sh"
hfs "$1"
src=$(dirname "$1")/dots
rm -rf "$src"
mkdir -p "$src/e"
printf dash >"$src/e/-"
printf dot >"$src/e/dot"
printf dot0 >"$src/e/dot0"
"$VOZDFS" put "$1" "$src" >/dev/null
rm -rf "$src"
# IDs: /e 24, then "-" 25, "dot" 26, "dot0" 27.
poke "$1" record 24 - name0=.
poke "$1" record 25 "" tname0=.
