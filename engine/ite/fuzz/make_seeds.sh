#!/bin/sh
# Seed inputs for orv_ite_index_fuzz in DIR, written independently of the
# container: a plain index file (zlib's CRC-32), and files with a parameter
# block, without packing and with zlib-packed blocks (CRC-32C by crcmod).
# The first byte of each seed is the harness's open mode.
set -eu
dir=$1
mkdir -p "$dir"
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
"$PY" - "$dir" <<'PYEOF'
import os, struct, sys, zlib
import crcmod.predefined

c32c = crcmod.predefined.mkPredefinedCrcFun("crc-32c")
builtin = lambda b: zlib.crc32(b, 0xFFFFFFFF)
out = sys.argv[1]

def block(tag, number, data, crc, align_at=None, pack=None):
    dsize = len(data)
    if pack is not None:
        packed = zlib.compress(data)
        if len(packed) < dsize - 16:
            body = struct.pack("<HHIII", 0x7049, 16, dsize, len(packed), 0) + packed
            body += b"\0" * (-len(body) % 16)
            data = body
    size = 32 + len(data)
    size += -size % 16
    if align_at is not None:
        rest = 16384 - align_at % 16384
        size = rest if size <= rest else size + (-(align_at + size) % 16384)
    head = struct.pack("<6I", tag, size, number, 0, len(data), 0)
    hcrc = crc(head)
    dcrc = crc(data) if data else 0xFFFFFFFF
    b = head + struct.pack("<2I", hcrc, dcrc) + data
    return b + b"\0" * (size - len(b))

def tag(s):
    return struct.unpack("<I", s.encode())[0]

def params(compress):
    body = struct.pack("<5I", 2, compress, 0, 0, 0) + b"\0" * (992 - 20)
    head = struct.pack("<6I", tag("Pip:"), 1024, 1, 0, 992, 0)
    return head + struct.pack("<2I", builtin(head), builtin(body)) + body

text = b"file tree index block of names " * 40
plain = block(tag("Pai:"), 1, text[:300], builtin)
plain += block(tag("Emp:"), 1, b"", builtin)
plain += block(tag("Pfi:"), 1, bytes(range(256)) * 3, builtin, align_at=len(plain))
open(os.path.join(out, "plain"), "wb").write(b"\x00" + plain)

f = params(0)
f += block(tag("Pai:"), 1, text[:500], c32c)
f += block(tag("Pfn:"), 2, text[:40], c32c, align_at=len(f))
open(os.path.join(out, "params"), "wb").write(b"\x01" + f)

f = params(1)
f += block(tag("Pfi:"), 1, text, c32c, pack=True)
f += block(tag("Pfn:"), 2, bytes(range(200)), c32c, pack=True)
f += block(tag("Pfa:"), 3, text[:1000], c32c, pack=True, align_at=len(f))
open(os.path.join(out, "zlib"), "wb").write(b"\x03" + f)
PYEOF
