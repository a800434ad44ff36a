#!/usr/bin/env python3
# The smallest file of each kind for the fuzzer's corpus, one kind byte in
# front: a data file of only its end record, an empty list, a link of one
# relative location, a template of only its disk record.
import os
import struct
import sys


def footer(magic, version):
    f = bytearray(512)
    f[0:4] = magic
    f[4:8] = struct.pack('<I', version)
    f[8] = sum(f) % 256
    return bytes(f)


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, 'data'), 'wb') as f:
    f.write(b'\x00' + bytes(9) + footer(b'FBVD', 1))
with open(os.path.join(out, 'list'), 'wb') as f:
    f.write(b'\x01' + footer(b'VRDN', 0))
item = b'../a.vbf\x00'
body = struct.pack('<III', len(item) + 12, 0, 1) + item + bytes(4)
body += bytes(-len(body) % 512)
with open(os.path.join(out, 'link'), 'wb') as f:
    f.write(b'\x02' + body + footer(b'VRDN', 0))
disk = bytearray(512)
disk[4:8] = struct.pack('<I', 512)
disk[8:16] = struct.pack('<Q', 100)
head = struct.pack('<II', 2, len(disk))
record = head + bytes([sum(head) % 256]) + bytes(disk)
with open(os.path.join(out, 'template'), 'wb') as f:
    f.write(b'\x03' + record + bytes(9) + footer(b'FBVD', 1))
