#!/usr/bin/env python3
"""Field edits for the NTFS corpus images, at the published offsets.

  poke.py IMAGE boot [backup] FIELD=VALUE...
  poke.py IMAGE record N [mirror] FIELD=VALUE...   an MFT record's header
  poke.py IMAGE usa N                 breaks record N's second sector fixup
  poke.py IMAGE bitmap LCN 0|1        a $Bitmap bit
  poke.py IMAGE lcn mft|free          prints the MFT's first cluster, or
                                      the last free one
  poke.py IMAGE mftbitmap N 0|1      the $MFT bitmap bit of record N
  poke.py IMAGE dirty                 sets the dirty flag of $Volume (both
                                      copies of record 3)
  poke.py IMAGE index DIR NAME REF    the entry NAME of record DIR's
                                      $INDEX_ROOT names record REF
  poke.py IMAGE logfile PAGE TEXT     the signature of a $LogFile page

Values are decimal or 0x hex. A record edit keeps its fixups sound.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '../../../../../engine/enginetest'))
from corpus_poke import put, run  # noqa: E402

BOOT = {'jump': (0, '<B'), 'oem': (3, '<Q'), 'bps': (11, '<H'), 'spc': (13, '<B'),
        'sectors': (40, '<Q'), 'mft': (48, '<Q'), 'mirror': (56, '<Q'),
        'record': (64, '<b'), 'signature': (510, '<H')}
RECORD = {'seq': (16, '<H'), 'links': (18, '<H'), 'flags': (22, '<H'),
          'used': (24, '<I')}




class Ntfs:
    def __init__(self, disk):
        self.d = disk
        self.bps = struct.unpack_from('<H', disk, 11)[0]
        self.cluster = self.bps * disk[13]
        self.sectors = struct.unpack_from('<Q', disk, 40)[0]
        r = struct.unpack_from('<b', disk, 64)[0]
        self.rec = self.cluster * r if r > 0 else 1 << -r
        self.mft = struct.unpack_from('<Q', disk, 48)[0] * self.cluster
        self.mirror = struct.unpack_from('<Q', disk, 56)[0] * self.cluster

    def at(self, n, mirror=False):
        # The first records lie in the MFT's first run, as mkntfs places them.
        return (self.mirror if mirror else self.mft) + n * self.rec

    def read(self, at):
        r = bytearray(self.d[at:at + self.rec])
        usa, count = struct.unpack_from('<HH', r, 4)
        for i in range(1, count):
            end = i * self.bps - 2
            r[end:end + 2] = r[usa + 2 * i:usa + 2 * i + 2]
        return r

    def write(self, at, r):
        usa, count = struct.unpack_from('<HH', r, 4)
        usn = r[usa:usa + 2]
        for i in range(1, count):
            end = i * self.bps - 2
            r[usa + 2 * i:usa + 2 * i + 2] = r[end:end + 2]
            r[end:end + 2] = usn
        self.d[at:at + self.rec] = r

    def attr(self, r, kind):
        a = struct.unpack_from('<H', r, 20)[0]
        while struct.unpack_from('<I', r, a)[0] not in (kind, 0xFFFFFFFF):
            a += struct.unpack_from('<I', r, a + 4)[0]
        if struct.unpack_from('<I', r, a)[0] != kind:
            sys.exit('poke.py: no attribute 0x%x' % kind)
        return a

    def first_lcn(self, n):
        r = self.read(self.at(n))
        a = self.attr(r, 0x80)
        o = a + struct.unpack_from('<H', r, a + 32)[0]
        h = r[o]
        return int.from_bytes(r[o + 1 + (h & 15):o + 1 + (h & 15) + (h >> 4)], 'little', signed=True)

    def bit(self, lcn):
        return self.first_lcn(6) * self.cluster + lcn // 8, 1 << (lcn % 8)


def edit(disk, what, args):
    v = Ntfs(disk)
    if what == 'boot':
        at = 0
        if args and args[0] == 'backup':
            at = v.sectors * v.bps
            args = args[1:]
        put(disk, at, BOOT, args)
    elif what == 'record':
        mirror = len(args) > 1 and args[1] == 'mirror'
        at = v.at(int(args[0], 0), mirror)
        r = v.read(at)
        put(r, 0, RECORD, args[2 if mirror else 1:])
        v.write(at, r)
    elif what == 'usa':
        at = v.at(int(args[0], 0)) + 2 * v.bps - 2
        disk[at] ^= 0xFF
    elif what == 'bitmap':
        at, mask = v.bit(int(args[0], 0))
        disk[at] = disk[at] | mask if args[1] == '1' else disk[at] & ~mask
    elif what == 'lcn':
        if args[0] == 'mft':
            print(v.mft // v.cluster)
            return False
        for lcn in range(v.sectors * v.bps // v.cluster - 1, -1, -1):
            at, mask = v.bit(lcn)
            if not disk[at] & mask:
                print(lcn)
                return False
        sys.exit('poke.py: no free cluster')
    elif what == 'mftbitmap':
        r = v.read(v.at(0))
        a = v.attr(r, 0xB0)
        n = int(args[0], 0)
        if r[a + 8]:
            o = a + struct.unpack_from('<H', r, a + 32)[0]
            h = r[o]
            lcn = int.from_bytes(r[o + 1 + (h & 15):o + 1 + (h & 15) + (h >> 4)], 'little', signed=True)
            at = lcn * v.cluster + n // 8
        else:
            at = v.at(0) + a + struct.unpack_from('<H', r, a + 20)[0] + n // 8
            if at // v.bps != (at + 1) // v.bps or at % v.bps >= v.bps - 2:
                sys.exit('poke.py: the bit lies under a fixup')
        mask = 1 << (n % 8)
        disk[at] = disk[at] | mask if args[1] == '1' else disk[at] & ~mask
    elif what == 'dirty':
        for mirror in (False, True):
            at = v.at(3, mirror)
            r = v.read(at)
            a = v.attr(r, 0x70)
            value = a + struct.unpack_from('<H', r, a + 20)[0]
            flags = struct.unpack_from('<H', r, value + 10)[0]
            struct.pack_into('<H', r, value + 10, flags | 1)
            v.write(at, r)
    elif what == 'index':
        at = v.at(int(args[0], 0))
        r = v.read(at)
        a = v.attr(r, 0x90)
        name = args[1].encode('utf-16-le')
        key = r.find(bytes([len(args[1]), 0]) + name, a) - 64
        if key < a:
            key = r.find(bytes([len(args[1]), 1]) + name, a) - 64
        if key < a:
            sys.exit('poke.py: no entry ' + args[1])
        struct.pack_into('<IH', r, key - 16, int(args[2], 0), 0)
        v.write(at, r)
    elif what == 'logfile':
        at = v.first_lcn(2) * v.cluster + int(args[0], 0) * 4096
        disk[at:at + 4] = args[1].encode()[:4]
    else:
        sys.exit('poke.py: unknown edit ' + what)
    return True


if __name__ == '__main__':
    run(edit)
