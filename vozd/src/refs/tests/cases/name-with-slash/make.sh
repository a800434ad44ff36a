#!/bin/sh
# The name a.txt becomes a/txt in every row that holds it, sealed again.
. "$(dirname "$0")/../lib.sh"
refs "$1"
poke "$1" rename a.txt a/txt
