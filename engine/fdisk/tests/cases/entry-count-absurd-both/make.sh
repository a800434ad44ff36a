#!/bin/sh
# Both headers claim 2^31 entries, their CRCs made to match.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
poke "$1" header backup count=0x80000000
poke "$1" header primary count=0x80000000
