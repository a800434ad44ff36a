#!/usr/bin/env python3
"""Reads a dedup base file on its own, from the layout alone, and prints it:
a line "version V count N" (the record count field), a line "name TEXT" per
data file name, then a line "ID INDEX FILE" per block record (the identity
in hex). Exits 1 naming the fault when the file breaks the layout:
wrong magic or version, a name that does not end in its field, records out
of ascending order or repeated, a mark other than 1, a data file number
without a name, a record count field that does not count the records."""
import struct
import sys

HEADER = 660
NAME = 1024
RECORD = 48


def fail(text):
    print("read_dedup_base: " + text, file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 2:
        fail("usage: read_dedup_base.py BASE")
    data = open(sys.argv[1], "rb").read()
    if len(data) < HEADER:
        fail("shorter than its header")
    magic, version = struct.unpack_from("<II", data, 0)
    if magic != 0x3A464244:
        fail("magic 0x%08x" % magic)
    if version & 0xFFFFF0 != 0x20:
        fail("version 0x%08x" % version)
    if any(data[8:136]) or any(data[148:HEADER]):
        fail("reserved header bytes are not zero")
    (count,) = struct.unpack_from("<Q", data, 136)
    (names,) = struct.unpack_from("<I", data, 144)
    pos = HEADER
    files = []
    for _ in range(names):
        field = data[pos:pos + NAME]
        if len(field) != NAME or 0 not in field:
            fail("name %d is cut or not ended" % len(files))
        text = field[:field.index(0)]
        if any(field[len(text):]):
            fail("name %d is not zero-padded" % len(files))
        files.append(text.decode("utf-8"))
        pos += NAME
    body = data[pos:]
    if len(body) % RECORD:
        fail("a record is cut")
    records = []
    last = None
    for at in range(0, len(body), RECORD):
        key = body[at:at + 32]
        index, mark, number = struct.unpack_from("<QII", body, at + 32)
        if last is not None and key <= last:
            fail("record %d is not above the one before" % len(records))
        if mark != 1:
            fail("record %d has mark %d" % (len(records), mark))
        if number >= len(files):
            fail("record %d names data file %d of %d" % (len(records), number, len(files)))
        last = key
        records.append("%s %d %d" % (key.hex(), index, number))
    if count != len(records):
        fail("the count field says %d, the file holds %d" % (count, len(records)))
    print("version 0x%x count %d" % (version, count))
    for name in files:
        print("name " + name)
    for line in records:
        print(line)


if __name__ == "__main__":
    main()
