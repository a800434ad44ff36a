#!/usr/bin/env python3
"""Field edits for the HFS+ corpus images, at the published offsets.

  poke.py IMAGE header [alternate] FIELD=VALUE...
  poke.py IMAGE bitmap BLOCK 0|1        an allocation bit
  poke.py IMAGE free                    prints the last free block
  poke.py IMAGE start catalog|extents|attributes|allocation
                                        prints a special file's first block
  poke.py IMAGE tree catalog|extents FIELD=VALUE...   header record fields
  poke.py IMAGE record PARENT NAME FIELD=VALUE...     a catalog leaf record
  poke.py IMAGE indexkey               a key of the catalog's root index
                                      node names less than its child's
                                      first key
  poke.py IMAGE extent PARENT NAME     prints a file's first data block
  poke.py IMAGE overflow ID FIELD=VALUE...   the first extent (start,
                                      count) of a file's first overflow record
  poke.py IMAGE jib FIELD=VALUE...      the journal info block
  poke.py IMAGE id PARENT NAME         prints a file's or folder's ID
  poke.py IMAGE get PARENT NAME FIELD  prints a record field
  poke.py IMAGE names PARENT           prints the names of a folder's records
  poke.py IMAGE grow PARENT NAME N     N zero bytes more at the end of a
                                      catalog leaf record
  poke.py IMAGE attr ID NAME FIELD=VALUE...   an attributes leaf record

VALUE is decimal or 0x hex; +N or -N changes the field by N. A record is
found by its key: the parent's ID and the name (empty for a thread);
`kparent=N` gives its key another parent, `name0=C` another first letter,
`tname0=C` a thread's name another first letter. A file record's fields:
flags, first (reserved1), prev and next (BSD owner and group), special,
dsize and dtotal (data fork sizes), dstartI and dcountI (data extent I),
rtotal, rstart0 and rcount0 (the resource fork's blocks and first extent),
oflags (BSD owner flags), ftype, creator and finder (Finder type, creator
and flags), created (the creation date). An attribute's fields: type, size and byteI of an inline value.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '../../../../../engine/enginetest'))
from corpus_poke import put, run  # noqa: E402

HEADER = {'signature': (0, '>H'), 'attributes': (4, '>I'), 'journal': (12, '>I'),
          'files': (32, '>I'), 'folders': (36, '>I'), 'total': (44, '>I'),
          'free': (48, '>I'), 'next': (52, '>I'), 'nextid': (64, '>I'),
          'writes': (68, '>I')}
FORKS = {'allocation': 112, 'extents': 192, 'catalog': 272, 'attributes': 352}
TREE = {'depth': (0, '>H'), 'root': (2, '>I'), 'leaves': (6, '>I'), 'first': (10, '>I'),
        'last': (14, '>I'), 'total': (22, '>I'), 'free': (26, '>I')}
# Relative to the record's data; a thread's parent ID, a file's or folder's
# own ID, a folder's flags, valence and BSD mode. `name0` is the key's
# first name unit.
RECORD = {'type': (0, '>H'), 'tparent': (4, '>I'), 'id': (8, '>I'), 'flags': (2, '>H'),
          'first': (4, '>I'), 'prev': (32, '>I'), 'next': (36, '>I'), 'special': (44, '>I'),
          'dsize': (88, '>Q'), 'dtotal': (100, '>I'), 'rtotal': (180, '>I'),
          'rstart0': (184, '>I'), 'rcount0': (188, '>I'), 'oflags': (41, '>B'),
          'ftype': (48, '>I'), 'creator': (52, '>I'), 'finder': (56, '>H'),
          'created': (12, '>I'), 'valence': (4, '>I'), 'mode': (42, '>H')}
for _i in range(8):
    RECORD['dstart%d' % _i] = (104 + 8 * _i, '>I')
    RECORD['dcount%d' % _i] = (108 + 8 * _i, '>I')
# An inline value: its size and its first bytes.
ATTR = {'type': (0, '>I'), 'size': (12, '>I')}
for _i in range(8):
    ATTR['byte%d' % _i] = (16 + _i, '>B')
JIB = {'flags': (0, '>I'), 'offset': (36, '>Q'), 'size': (44, '>Q')}




class Hfs:
    def __init__(self, disk):
        self.d = disk
        self.h = 1024
        self.bs = struct.unpack_from('>I', disk, self.h + 40)[0]
        self.total = struct.unpack_from('>I', disk, self.h + 44)[0]

    def extents(self, fork):
        at = self.h + FORKS[fork] + 16
        out = []
        for i in range(8):
            start, count = struct.unpack_from('>II', self.d, at + 8 * i)
            if count:
                out.append((start, count))
        return out

    def fork_offset(self, fork, offset):
        for start, count in self.extents(fork):
            if offset < count * self.bs:
                return start * self.bs + offset
            offset -= count * self.bs
        sys.exit('poke.py: past the ' + fork + ' file')

    def node(self, fork, n):
        size = struct.unpack_from('>H', self.d, self.fork_offset(fork, 0) + 14 + 18)[0]
        return self.fork_offset(fork, n * size), size

    def records(self, at, size):
        count = struct.unpack_from('>H', self.d, at + 10)[0]
        return [at + struct.unpack_from('>H', self.d, at + size - 2 * (i + 1))[0]
                for i in range(count)]

    def find(self, parent, name):
        n = struct.unpack_from('>I', self.d, self.fork_offset('catalog', 0) + 14 + 10)[0]
        while n:
            at, size = self.node('catalog', n)
            for r in self.records(at, size):
                klen, p, nlen = struct.unpack_from('>HIH', self.d, r)
                units = bytes(self.d[r + 8:r + 8 + 2 * nlen]).decode('utf-16-be')
                if p == parent and units == name:
                    return r, r + 2 + klen + (klen & 1)
            n = struct.unpack_from('>I', self.d, at)[0]
        sys.exit('poke.py: no record %d "%s"' % (parent, name))

    def bit(self, block):
        return self.fork_offset('allocation', block // 8), 0x80 >> (block % 8)


def edit(disk, what, args):
    hfs = Hfs(disk)
    if what == 'header':
        at = 1024
        if args and args[0] == 'alternate':
            at = len(disk) - 1024
            args = args[1:]
        put(disk, at, HEADER, args)
    elif what == 'bitmap':
        at, mask = hfs.bit(int(args[0], 0))
        disk[at] = disk[at] | mask if args[1] == '1' else disk[at] & ~mask
    elif what == 'free':
        for b in range(hfs.total - 1, -1, -1):
            at, mask = hfs.bit(b)
            if not disk[at] & mask:
                print(b)
                return False
        sys.exit('poke.py: no free block')
    elif what == 'start':
        print(hfs.extents(args[0])[0][0])
        return False
    elif what == 'tree':
        put(disk, hfs.fork_offset(args[0], 0) + 14, TREE, args[1:])
    elif what == 'record':
        key, data = hfs.find(int(args[0], 0), args[1])
        for edit in args[2:]:
            if edit.startswith('name0='):
                struct.pack_into('>H', disk, key + 8, ord(edit[6:]))
            elif edit.startswith('tname0='):
                struct.pack_into('>H', disk, data + 10, ord(edit[7:]))
            elif edit.startswith('kparent='):
                struct.pack_into('>I', disk, key + 2, int(edit[8:], 0))
            else:
                put(disk, data, RECORD, [edit])
    elif what == 'extent':
        # The first data extent of a catalog file record.
        _, data = hfs.find(int(args[0], 0), args[1])
        print(struct.unpack_from('>I', disk, data + 88 + 16)[0])
        return False
    elif what == 'overflow':
        # The first extent of the first data-fork overflow record of a file.
        n = struct.unpack_from('>I', disk, hfs.fork_offset('extents', 0) + 14 + 10)[0]
        file_id = int(args[0], 0)
        while n:
            at, size = hfs.node('extents', n)
            for r in hfs.records(at, size):
                if disk[r + 2] == 0 and struct.unpack_from('>I', disk, r + 4)[0] == file_id:
                    put(disk, r + 12, {'start': (0, '>I'), 'count': (4, '>I')}, args[1:])
                    n = 0
                    break
            else:
                n = struct.unpack_from('>I', disk, at)[0]
                continue
            break
        else:
            sys.exit('poke.py: no overflow record of %d' % file_id)
    elif what == 'indexkey':
        # The first key past the root index node's first that names a
        # file-NNN: one less, still after the last key of the child before.
        root = struct.unpack_from('>I', disk, hfs.fork_offset('catalog', 0) + 14 + 2)[0]
        at, size = hfs.node('catalog', root)
        if disk[at + 8] != 0:
            sys.exit('poke.py: the catalog root is no index node')
        for key in hfs.records(at, size)[1:]:
            nlen = struct.unpack_from('>H', disk, key + 6)[0]
            name = bytes(disk[key + 8:key + 8 + 2 * nlen]).decode('utf-16-be')
            if name.startswith('file-'):
                less = 'file-%03d' % (int(name[5:]) - 1)
                disk[key + 8:key + 8 + 2 * nlen] = less.encode('utf-16-be')
                break
        else:
            sys.exit('poke.py: no index key of a file-NNN')
    elif what == 'id':
        # A file's or folder's own ID.
        _, data = hfs.find(int(args[0], 0), args[1])
        print(struct.unpack_from('>I', disk, data + 8)[0])
        return False
    elif what == 'get':
        _, data = hfs.find(int(args[0], 0), args[1])
        offset, form = RECORD[args[2]]
        print(struct.unpack_from(form, disk, data + offset)[0])
        return False
    elif what == 'names':
        n = struct.unpack_from('>I', disk, hfs.fork_offset('catalog', 0) + 14 + 10)[0]
        while n:
            at, size = hfs.node('catalog', n)
            for r in hfs.records(at, size):
                klen, p, nlen = struct.unpack_from('>HIH', disk, r)
                if p == int(args[0], 0) and nlen:
                    print(bytes(disk[r + 8:r + 8 + 2 * nlen]).decode('utf-16-be'))
            n = struct.unpack_from('>I', disk, at)[0]
        return False
    elif what == 'grow':
        # The record's node: the records after it move up, the offsets and
        # the free space follow.
        key, data = hfs.find(int(args[0], 0), args[1])
        grow = int(args[2], 0)
        n = struct.unpack_from('>I', disk, hfs.fork_offset('catalog', 0) + 14 + 10)[0]
        while n:
            at, size = hfs.node('catalog', n)
            if at <= key < at + size:
                break
            n = struct.unpack_from('>I', disk, at)[0]
        count = struct.unpack_from('>H', disk, at + 10)[0]
        offsets = [struct.unpack_from('>H', disk, at + size - 2 * (i + 1))[0]
                   for i in range(count + 1)]
        mine = offsets.index(key - at)
        end = at + offsets[mine + 1]
        if offsets[count] + grow > size - 2 * (count + 1):
            sys.exit('poke.py: no room in the node')
        disk[end:at + offsets[count] + grow] = bytes(grow) + disk[end:at + offsets[count]]
        for i in range(mine + 1, count + 1):
            struct.pack_into('>H', disk, at + size - 2 * (i + 1), offsets[i] + grow)
    elif what == 'attr':
        file_id, name = int(args[0], 0), args[1]
        n = struct.unpack_from('>I', disk, hfs.fork_offset('attributes', 0) + 14 + 10)[0]
        while n:
            at, size = hfs.node('attributes', n)
            for r in hfs.records(at, size):
                klen, fid, nlen = struct.unpack_from('>H2xI4xH', disk, r)
                units = bytes(disk[r + 14:r + 14 + 2 * nlen]).decode('utf-16-be')
                if fid == file_id and units == name:
                    put(disk, r + 2 + klen + (klen & 1), ATTR, args[2:])
                    return True
            n = struct.unpack_from('>I', disk, at)[0]
        sys.exit('poke.py: no attribute %d "%s"' % (file_id, name))
    elif what == 'jib':
        block = struct.unpack_from('>I', disk, 1024 + 12)[0]
        put(disk, block * hfs.bs, JIB, args)
    else:
        sys.exit('poke.py: unknown edit ' + what)
    return True


if __name__ == '__main__':
    run(edit)
