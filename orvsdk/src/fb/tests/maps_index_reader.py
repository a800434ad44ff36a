#!/usr/bin/env python3
"""Reads the index of a backup's metadata file from the format's own tables
and prints one line per entry: the full path (its components joined), the
offset, compressed size, access-control size, attributes and descendants.

usage: maps_index_reader.py archive.vfp
Exits 1 with a message when the file does not follow the format."""
import struct
import sys


def fail(text):
    print("index: " + text, file=sys.stderr)
    sys.exit(1)


def main(path):
    raw = open(path, "rb").read()
    if len(raw) < 145 or struct.unpack_from("<I", raw, 0)[0] != 145:
        fail("no header")
    if raw[141:145] != b"--->":
        fail("no end marker")
    version = struct.unpack_from("<I", raw, 36)[0]
    parent_len, meta_size = struct.unpack_from("<II", raw, 112)
    (expected,) = struct.unpack_from("<I", raw, 136)
    at = 145 + parent_len + meta_size
    # Kind 3 from version 2 on, kind 2 before.
    fixed = "<QQIII" if version >= 2 else "<QQII"
    fixed_size = struct.calcsize(fixed)
    stack = []  # names of the open entries below the root
    last = None
    records = 0
    while records < expected:
        marker = raw[at:at + 1]
        at += 1
        up = 0
        if marker == b"^":
            (up,) = struct.unpack_from("<I", raw, at)
            at += 4
        elif marker not in (b"+", b"|"):
            fail("marker %r at %d" % (marker, at - 1))
        records += 1
        if records == expected:
            break
        if marker == b"+":
            if last is not None:
                stack.append(last)
        elif marker == b"|":
            pass
        else:
            if up > len(stack):
                fail("up %d past the root" % up)
            del stack[len(stack) - up:]
        (n,) = struct.unpack_from("<I", raw, at)
        at += 4
        if n > 511:
            fail("name of %d bytes" % n)
        name = raw[at:at + n].decode("utf-8")
        at += n
        values = struct.unpack_from(fixed, raw, at)
        at += fixed_size
        if version < 2:
            values = values[:2] + (0,) + values[2:]
        last = name
        print("\t".join(["".join(stack + [name])] + [str(v) for v in values]))
    (count,) = struct.unpack_from("<I", raw, at)
    if count != records or at + 4 != len(raw):
        fail("trailing count %d for %d records, %d bytes left" % (count, records, len(raw) - at))


if __name__ == "__main__":
    main(sys.argv[1])
