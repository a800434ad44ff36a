#!/usr/bin/env python3
"""Field edits for the FAT corpus images, at the published offsets.

  poke.py IMAGE fat N VALUE [copy=K]     FAT entry N (every FAT, or copy K)
  poke.py IMAGE entry PATH FIELD=VALUE   a directory entry (8.3 path)
  poke.py IMAGE boot [backup] FIELD=VALUE...
  poke.py IMAGE fsinfo FIELD=VALUE...
  poke.py IMAGE cluster PATH [K]         prints the K-th cluster of a chain
  poke.py IMAGE sector PATH              prints the first sector of a chain

Values are decimal or 0x hex. FAT12 is not handled.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '../../../../../engine/enginetest'))
from corpus_poke import put, run  # noqa: E402

BOOT = {'jump': (0, '<B'), 'spc': (13, '<B'), 'reserved': (14, '<H'),
        'fats': (16, '<B'), 'roots': (17, '<H'), 'media': (21, '<B'),
        'flags16': (37, '<B'), 'flags32': (65, '<B'), 'signature': (510, '<H')}
FSINFO = {'free': (488, '<I'), 'next': (492, '<I'), 'lead': (0, '<I')}
ENTRY = {'size': (28, '<I'), 'hi': (20, '<H'), 'lo': (26, '<H'), 'attr': (11, '<B'),
         'name0': (0, '<B')}


class Fat:
    def __init__(self, disk):
        self.d = disk
        self.bps, self.spc, self.res, self.nfat, self.roots = struct.unpack_from('<HBHBH', disk, 11)
        self.fat32 = struct.unpack_from('<H', disk, 22)[0] == 0
        self.size = struct.unpack_from('<I', disk, 36)[0] if self.fat32 else \
            struct.unpack_from('<H', disk, 22)[0]
        self.w = 4 if self.fat32 else 2
        self.root_sectors = (self.roots * 32 + self.bps - 1) // self.bps
        self.data = self.res + self.nfat * self.size + self.root_sectors

    def get(self, n):
        v = struct.unpack_from('<I' if self.fat32 else '<H', self.d, self.res * self.bps + n * self.w)[0]
        return v & 0x0FFFFFFF if self.fat32 else v

    def set(self, n, v, copy=None):
        for k in range(self.nfat) if copy is None else [copy]:
            at = (self.res + k * self.size) * self.bps + n * self.w
            struct.pack_into('<I' if self.fat32 else '<H', self.d, at, v)

    def chain(self, c):
        out = []
        while 2 <= c < (0x0FFFFFF7 if self.fat32 else 0xFFF7) and len(out) < 1 << 20:
            out.append(c)
            c = self.get(c)
        return out

    def at(self, c):
        return (self.data + (c - 2) * self.spc) * self.bps

    def entries(self, first):
        """(offset, entry) of a folder's short entries; first 0 is the root."""
        if first == 0 and not self.fat32:
            start = (self.res + self.nfat * self.size) * self.bps
            spans = [(start, self.roots * 32)]
        else:
            c = first or struct.unpack_from('<I', self.d, 44)[0]
            spans = [(self.at(x), self.spc * self.bps) for x in self.chain(c)]
        for start, length in spans:
            for o in range(start, start + length, 32):
                if self.d[o] == 0:
                    return
                if self.d[o] != 0xE5 and self.d[o + 11] != 0x0F:
                    yield o

    def find(self, path):
        first, found = 0, None
        for part in path.strip('/').upper().split('/'):
            base, _, ext = part.partition('.')
            name = base.ljust(8).encode() + ext.ljust(3).encode()
            found = next((o for o in self.entries(first) if bytes(self.d[o:o + 11]) == name), None)
            if found is None:
                sys.exit('poke.py: no entry ' + path)
            first = struct.unpack_from('<H', self.d, found + 20)[0] << 16 | \
                struct.unpack_from('<H', self.d, found + 26)[0]
        return found, first




def edit(disk, what, args):
    fat = Fat(disk)
    if what == 'fat':
        copy = None
        rest = []
        for a in args:
            if a.startswith('copy='):
                copy = int(a[5:])
            else:
                rest.append(int(a, 0))
        fat.set(rest[0], rest[1], copy)
    elif what == 'entry':
        put(disk, fat.find(args[0])[0], ENTRY, args[1:])
    elif what == 'boot':
        at = 0
        if args and args[0] == 'backup':
            at = struct.unpack_from('<H', disk, 50)[0] * fat.bps
            args = args[1:]
        put(disk, at, BOOT, args)
    elif what == 'fsinfo':
        put(disk, struct.unpack_from('<H', disk, 48)[0] * fat.bps, FSINFO, args)
    elif what == 'cluster':
        first = fat.find(args[0])[1] if args[0] != '/' else struct.unpack_from('<I', disk, 44)[0]
        print(fat.chain(first)[int(args[1]) if len(args) > 1 else 0])
        return False
    elif what == 'sector':
        print(fat.at(fat.find(args[0])[1]) // fat.bps)
        return False
    else:
        sys.exit('poke.py: unknown edit ' + what)
    return True


if __name__ == '__main__':
    run(edit)
