#!/bin/sh
# Both GPT headers wiped: nothing to repair from.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
zero "$1" 1 1
zero "$1" 16383 1
