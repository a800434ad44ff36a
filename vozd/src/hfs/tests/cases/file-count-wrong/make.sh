#!/bin/sh
# Both headers count three files more than the catalog holds.
. "$(dirname "$0")/../lib.sh"
hfs "$1"
poke "$1" header files=+3
poke "$1" header alternate files=+3
