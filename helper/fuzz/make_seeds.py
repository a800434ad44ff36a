#!/usr/bin/env python3
"""Writes the request fuzzer's seeds into DIR: one well-formed request of
each id, and a few near misses. Input layout: see request_checks.h."""
import os
import struct
import sys

TRAILER = struct.pack("<II", 0, 52) + bytes(44)


def message(msg_id, size, complex_, body=b""):
    bits = 18 | (0x80000000 if complex_ else 0)
    head = struct.pack("<IIIIIi", bits, size, 0, 0, 0, msg_id)
    raw = (head + body).ljust(size, b"\0")[:size]
    return raw + TRAILER


def region(offset, size):
    return struct.pack("<QBBBBI", offset, 0, 1, 0, 1, size)


def port(disposition):
    return struct.pack("<IIHBB", 7, 0, 0, disposition, 0)


def seed(msg, pool=b""):
    return struct.pack("<H", len(msg)) + msg + pool


def texts(msg_id, size, items, tail=b""):
    pool = b""
    descriptors = b""
    for text in items:
        descriptors += region(len(pool) + 1, len(text))
        pool += text
    body = struct.pack("<I", len(items)) + descriptors + tail
    return seed(message(msg_id, size, True, body), b"\0" + pool)


seeds = {
    "100": seed(message(100, 40, True, struct.pack("<I", 1) + port(17))),
    "100-send-once": seed(message(100, 40, True, struct.pack("<I", 1) + port(18))),
    "101": texts(101, 52, [b"disk0s2"], struct.pack("<Q", 30 << 30)),
    "101-two": texts(101, 52, [b"disk0s2", b"x"]),
    "102": texts(102, 44, [b"disk0"]),
    "103": texts(103, 80, [b"disk1", b"app", b"sip"], struct.pack("<I", 1)),
    "104": texts(104, 44, [b"disk1s2"]),
    "105": texts(105, 44, [b"/Users/Shared/logs.tgz"]),
    "105-nul": texts(105, 44, [b"/tmp/a\0b"]),
    "106": seed(message(106, 24, False)),
    "107": texts(107, 44, [b"de"]),
    "109": seed(message(109, 24, False)),
    "110": seed(message(110, 24, False)),
    "70": seed(message(70, 32, False)),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
