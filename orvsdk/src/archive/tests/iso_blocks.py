#!/usr/bin/env python3
"""ISO 9660 images with logical blocks of 512, 1024 or 2048 bytes, which
isoinfo and libisofs do not read, written and read from the standard alone.

  iso_blocks.py make BLOCK OUT   a root with "HELLO.TXT;1" and "SUB" (whose
                                 "A.TXT;1" holds 5000 bytes), El Torito
                                 boot record, both path tables
  iso_blocks.py list IMAGE       "pvd-root EXTENT LENGTH", "l-path EXTENT",
                                 "m-path EXTENT", then one line per root
                                 record "NAME EXTENT SIZE FLAGS" and one per
                                 subdirectory "parent-of NAME EXTENT SIZE"
  iso_blocks.py read IMAGE NAME  a root file's bytes to stdout
"""
import struct
import sys

SECTOR = 2048


def both32(v):
    return struct.pack('<I', v) + struct.pack('>I', v)


def both16(v):
    return struct.pack('<H', v) + struct.pack('>H', v)


def record(name, extent, size, flags):
    n = len(name)
    length = 33 + n + (1 if n % 2 == 0 else 0)
    r = bytes([length, 0]) + both32(extent) + both32(size)
    r += bytes([127, 1, 1, 0, 0, 0, 0, flags, 0, 0]) + both16(1) + bytes([n]) + name
    return r + b'\0' * (length - len(r))


def text_of(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def make(bs, out):
    k = SECTOR // bs
    # Sectors: 16 descriptor, 17 boot record, 18 terminator, 19 and 20 the
    # path tables, 21 root, 22 SUB, 23 HELLO.TXT, 24-26 SUB/A.TXT.
    root, sub, hello, a = 21 * k, 22 * k, 23 * k, 24 * k
    sectors = 27
    hello_data = b'hello world\n'
    a_data = text_of(5000)
    img = bytearray(sectors * SECTOR)
    pvd = bytearray(SECTOR)
    pvd[0:7] = b'\x01CD001\x01'
    pvd[80:88] = both32(sectors * k)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(bs)
    lpt = bytes([1, 0]) + struct.pack('<IH', root, 1) + b'\0\0'
    lpt += bytes([3, 0]) + struct.pack('<IH', sub, 1) + b'SUB\0'
    mpt = bytes([1, 0]) + struct.pack('>IH', root, 1) + b'\0\0'
    mpt += bytes([3, 0]) + struct.pack('>IH', sub, 1) + b'SUB\0'
    pvd[132:140] = both32(len(lpt))
    pvd[140:144] = struct.pack('<I', 19 * k)
    pvd[148:152] = struct.pack('>I', 20 * k)
    pvd[156:190] = record(b'\0', root, SECTOR, 2)
    pvd[881] = 1
    img[16 * SECTOR:17 * SECTOR] = pvd
    img[17 * SECTOR:17 * SECTOR + 7] = b'\x00CD001\x01'
    img[18 * SECTOR:18 * SECTOR + 7] = b'\xffCD001\x01'
    img[19 * SECTOR:19 * SECTOR + len(lpt)] = lpt
    img[20 * SECTOR:20 * SECTOR + len(mpt)] = mpt
    r = record(b'\0', root, SECTOR, 2) + record(b'\1', root, SECTOR, 2)
    r += record(b'HELLO.TXT;1', hello, len(hello_data), 0) + record(b'SUB', sub, SECTOR, 2)
    img[21 * SECTOR:21 * SECTOR + len(r)] = r
    s = record(b'\0', sub, SECTOR, 2) + record(b'\1', root, SECTOR, 2)
    s += record(b'A.TXT;1', a, len(a_data), 0)
    img[22 * SECTOR:22 * SECTOR + len(s)] = s
    img[23 * SECTOR:23 * SECTOR + len(hello_data)] = hello_data
    img[24 * SECTOR:24 * SECTOR + len(a_data)] = a_data
    with open(out, 'wb') as f:
        f.write(img)


def records(img, at, length):
    """The records of a directory at byte `at`, none crossing a sector."""
    out = []
    pos = 0
    while pos < length:
        n = img[at + pos]
        if n == 0:
            pos = (pos // SECTOR + 1) * SECTOR
            continue
        r = img[at + pos:at + pos + n]
        out.append((bytes(r[33:33 + r[32]]), struct.unpack('<I', r[2:6])[0],
                    struct.unpack('<I', r[10:14])[0], r[25]))
        pos += n
    return out


def listing(path):
    img = open(path, 'rb').read()
    pvd = img[16 * SECTOR:17 * SECTOR]
    bs = struct.unpack('<H', pvd[128:130])[0]
    root = struct.unpack('<I', pvd[158:162])[0]
    rlen = struct.unpack('<I', pvd[166:170])[0]
    assert struct.unpack('>I', pvd[162:166])[0] == root
    print('pvd-root', root, rlen)
    lpt = struct.unpack('<I', pvd[140:144])[0] * bs
    mpt = struct.unpack('>I', pvd[148:152])[0] * bs
    print('l-path', struct.unpack('<I', img[lpt + 2:lpt + 6])[0])
    print('m-path', struct.unpack('>I', img[mpt + 2:mpt + 6])[0])
    entries = records(img, root * bs, rlen)
    for name, extent, size, flags in entries:
        print(name.decode('latin-1').replace('\0', '.').replace('\1', '..'), extent, size, flags)
    for name, extent, size, flags in entries[2:]:
        if flags & 2:
            up = records(img, extent * bs, SECTOR)[1]
            print('parent-of', name.decode('latin-1'), up[1], up[2])


def read(path, wanted):
    img = open(path, 'rb').read()
    pvd = img[16 * SECTOR:17 * SECTOR]
    bs = struct.unpack('<H', pvd[128:130])[0]
    root = struct.unpack('<I', pvd[158:162])[0]
    rlen = struct.unpack('<I', pvd[166:170])[0]
    for name, extent, size, flags in records(img, root * bs, rlen):
        if name == wanted.encode('latin-1'):
            sys.stdout.buffer.write(img[extent * bs:extent * bs + size])
            return 0
    return 1


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == 'list':
        listing(sys.argv[2])
    else:
        sys.exit(read(sys.argv[2], sys.argv[3]))
