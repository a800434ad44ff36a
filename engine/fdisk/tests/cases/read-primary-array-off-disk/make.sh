#!/bin/sh
# A plain GPT disk whose primary header puts its array past the disk.
. "$(dirname "$0")/../lib.sh"
plain_gpt "$1" 8 10239
poke "$1" header primary entries=99999
