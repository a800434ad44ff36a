#!/usr/bin/env python3
# An independent reader of the Vbf layer's small files, for the tests.
#   vbf_reader.py list FILE   items of a list file: "TAG HEX" per line
#   vbf_reader.py data FILE   records of a tagged data file: "TAG HEX"
#   vbf_reader.py link FILE   a link's texts: "TAG TEXT" per item
# Exit status 0, or 1 with the reason on stderr when the file is refused.
import struct
import sys


def refuse(why):
    sys.stderr.write('refused: %s\n' % why)
    sys.exit(1)


def footer(b, magic):
    if len(b) < 512:
        refuse('shorter than a footer')
    f = b[-512:]
    if f[0:4] != magic:
        refuse('foreign footer')
    if (sum(f) - f[8]) % 256 != f[8]:
        refuse('footer checksum')
    return len(b) - 512


def list_items(b):
    end = footer(b, b'VRDN')
    items, at = [], 0
    if end == 0:
        return items
    while True:
        if end - at < 4:
            refuse('no terminator')
        (size,) = struct.unpack_from('<I', b, at)
        if size == 0:
            break
        if size < 12 or at + size + 4 > end:
            refuse('item size %d at %d' % (size, at))
        _, tag = struct.unpack_from('<II', b, at + 4)
        items.append((tag, b[at + 12:at + size]))
        at += size
    if any(b[at + 4:end]):
        refuse('padding not zero')
    return items


def data_records(b):
    end = footer(b, b'FBVD')
    recs, at = [], 0
    while True:
        if end - at < 9:
            refuse('record header past the data area')
        tag, size, check = struct.unpack_from('<IIB', b, at)
        if sum(b[at:at + 8]) % 256 != check:
            refuse('record checksum')
        if at + 9 + size > end:
            refuse('record past the data area')
        if tag == 0:
            return recs
        recs.append((tag, b[at + 9:at + 9 + size]))
        at += 9 + size


def main():
    kind, path = sys.argv[1], sys.argv[2]
    b = open(path, 'rb').read()
    if kind == 'list':
        for tag, d in list_items(b):
            print(tag, d.hex())
    elif kind == 'data':
        for tag, d in data_records(b):
            print(tag, d.hex())
    elif kind == 'link':
        for tag, d in list_items(b):
            skip = 4 if tag == 3 else 0
            text = d[skip:].split(b'\0', 1)
            if len(text) != 2:
                refuse('text of tag %d not ended' % tag)
            print(tag, text[0].decode('utf-8', 'replace'))
    else:
        refuse('unknown kind')


main()
