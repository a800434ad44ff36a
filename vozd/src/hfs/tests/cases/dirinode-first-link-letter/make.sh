#!/bin/sh
# A directory hard link pair made by hand: /target moves into the private
# folder of the directory links as its inode "dir_ID", /x1/link and
# /x2/link become its two links in one chain, and the folders above them
# say they hold a directory link. The inode's first-link attribute holds
# "12a" and a NUL instead of the first link's identifier.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
src=$(dirname "$1")/dirlink
rm -rf "$src"
mkdir -p "$src/target" "$src/x1" "$src/x2"
printf 'inside\n' >"$src/target/in.txt"
: >"$src/x1/link"
: >"$src/x2/link"
"$VOZDFS" put "$1" "$src" >/dev/null
rm -rf "$src"
id() {
    "$VOZDFS" ls -R "$1" | awk -v p="$2" '$4 == p { print $2 }'
}
target=$(id "$1" /target)
x1=$(id "$1" /x1)
x2=$(id "$1" /x2)
l1=$(id "$1" /x1/link)
l2=$(id "$1" /x2/link)
private=".HFS+ Private Directory Data$(printf '\r')"
"$VOZDFS" mv "$1" /target "/$private/dir_$target" >/dev/null
"$VOZDFS" setea "$1" "/$private/dir_$target" com.apple.system.hfs.firstlink 12ab >/dev/null
poke "$1" attr "$target" com.apple.system.hfs.firstlink byte3=0
privid=$(poke "$1" id 2 "$private")
# Readers take a directory link for one when it was made with the folder
# of the links.
made=$(poke "$1" get 2 "$private" created)
poke "$1" record "$privid" "dir_$target" flags=+0x20 special=2
poke "$1" record "$x1" link flags=+0x20 prev=0 next="$l2" oflags=+2 special="$target" \
    ftype=0x66647270 creator=0x4d414353 finder=+0x8000 created="$made"
poke "$1" record "$x2" link flags=+0x20 prev="$l1" next=0 oflags=+2 special="$target" \
    ftype=0x66647270 creator=0x4d414353 finder=+0x8000 created="$made"
poke "$1" record 1 untitled flags=+0x40
poke "$1" record 2 x1 flags=+0x40
poke "$1" record 2 x2 flags=+0x40
