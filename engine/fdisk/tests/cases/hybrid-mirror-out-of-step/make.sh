#!/bin/sh
# macOS shrunk by 1 MiB in the GPT alone, as a tool that knows only the GPT
# leaves it: its slot still ends at the old end. The Windows slot active.
. "$(dirname "$0")/../lib.sh"
bootcamp "$1"
poke "$1" entry both 2 last=8191
poke "$1" slot 2 status=0x80
