"""The part of the driver corpora's poke.py scripts (vozd/src/*/tests/cases)
that is not the format's: field edits by a table of offsets, and the image
read, edited and written back."""
import struct
import sys


def put(buf, at, fields, edits):
    """Applies NAME=VALUE edits at `at` by `fields` (name: (offset, struct
    format)). VALUE is decimal or 0x hex; +N or -N changes the field by N."""
    for edit in edits:
        name, value = edit.split('=', 1)
        offset, form = fields[name]
        old = struct.unpack_from(form, buf, at + offset)[0]
        new = old + int(value, 0) if value[0] in '+-' else int(value, 0)
        struct.pack_into(form, buf, at + offset, new)


def run(edit):
    """poke.py IMAGE WHAT ARGS...: edit(disk, what, args) changes the image
    in memory and returns True, or prints what was asked and returns False."""
    path, what, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(path, 'rb') as f:
        disk = bytearray(f.read())
    if edit(disk, what, args):
        with open(path, 'r+b') as f:
            f.write(disk)
