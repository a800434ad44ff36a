#!/bin/sh
# Both headers' free-block counts 100 higher than the bitmap gives.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" header free=+100
poke "$1" header alternate free=+100
