#!/usr/bin/env python3
"""Field edits for the corpus images, at the published offsets.

  poke.py IMAGE header primary|backup FIELD=VALUE... [nocrc]
  poke.py IMAGE entry primary|backup|both N FIELD=VALUE...
  poke.py IMAGE slot K [sector=N] FIELD=VALUE...

A header edit refreshes that header's CRC, an entry edit the array's CRC
and then the header's, unless nocrc is given. The backup header is the one
the primary's alternate LBA names, or the last sector when the primary is
gone. A slot is one of the MBR's, or of the EBR at sector N. Values are
decimal or 0x hex.
"""
import struct
import sys
import zlib

SECTOR = 512
HEADER = {  # offset, format
    'signature': (0, '<Q'), 'revision': (8, '<I'), 'size': (12, '<I'),
    'crc': (16, '<I'), 'my': (24, '<Q'), 'alternate': (32, '<Q'),
    'first': (40, '<Q'), 'last': (48, '<Q'), 'entries': (72, '<Q'),
    'count': (80, '<I'), 'entry_size': (84, '<I'), 'entries_crc': (88, '<I'),
}
ENTRY = {'first': (32, '<Q'), 'last': (40, '<Q'), 'attributes': (48, '<Q')}
SLOT = {'status': (0, '<B'), 'type': (4, '<B'), 'start': (8, '<I'), 'count': (12, '<I')}


def put(disk, at, fields, edits):
    for edit in edits:
        name, value = edit.split('=', 1)
        offset, form = fields[name]
        struct.pack_into(form, disk, at + offset, int(value, 0))


def header_at(disk, which):
    if which == 'primary':
        return SECTOR
    if disk[SECTOR:SECTOR + 8] == b'EFI PART':
        return struct.unpack_from('<Q', disk, SECTOR + 32)[0] * SECTOR
    return len(disk) - SECTOR


def fix_header(disk, h):
    size = struct.unpack_from('<I', disk, h + 12)[0]
    struct.pack_into('<I', disk, h + 16, 0)
    struct.pack_into('<I', disk, h + 16, zlib.crc32(bytes(disk[h:h + size])))


def fix_entries(disk, h):
    lba, count, size = (struct.unpack_from('<Q', disk, h + 72)[0],
                        *struct.unpack_from('<II', disk, h + 80))
    array = disk[lba * SECTOR:lba * SECTOR + count * size]
    struct.pack_into('<I', disk, h + 88, zlib.crc32(bytes(array)))


def main(argv):
    path, what, args = argv[1], argv[2], argv[3:]
    crc = 'nocrc' not in args
    args = [a for a in args if a != 'nocrc']
    with open(path, 'rb') as f:
        disk = bytearray(f.read())
    if what == 'header':
        h = header_at(disk, args[0])
        put(disk, h, HEADER, args[1:])
        if crc:
            fix_header(disk, h)
    elif what == 'entry':
        copies = ['primary', 'backup'] if args[0] == 'both' else [args[0]]
        headers = [header_at(disk, c) for c in copies]
        for h in headers:
            lba, size = struct.unpack_from('<Q', disk, h + 72)[0], \
                struct.unpack_from('<I', disk, h + 84)[0]
            put(disk, lba * SECTOR + (int(args[1]) - 1) * size, ENTRY, args[2:])
            if crc:
                fix_entries(disk, h)
                fix_header(disk, h)
    elif what == 'slot':
        table = 0
        rest = []
        for a in args[1:]:
            if a.startswith('sector='):
                table = int(a.split('=', 1)[1], 0) * SECTOR
            else:
                rest.append(a)
        put(disk, table + 446 + 16 * int(args[0]), SLOT, rest)
    else:
        sys.exit('poke.py: unknown edit ' + what)
    with open(path, 'r+b') as f:
        f.write(disk)


if __name__ == '__main__':
    main(sys.argv)
