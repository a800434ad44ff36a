#!/usr/bin/env python3
"""Writes the seeds of helper_session_fuzz into the folder named by argv[1]:
one well-formed message of each session id, on each dictionary, and a few
near misses. Byte 0 picks the decoder. 0, the session delegate: byte 1 the
dictionary, byte 2 the port (0: the delegate's own); then the message.
1, the installer service's requests: the message and its audit trailer."""
import os
import struct
import sys

COMPLEX = 0x80000000
NDR = bytes([0, 0, 0, 0, 1, 0, 0, 0])


def header(bits, size, msg_id):
    return struct.pack("<IIIIIi", bits, size, 0, 0, 0, msg_id)


def port(name, disposition):
    return struct.pack("<IIHBB", name, 0, 0, disposition, 0)


def answer(disposition=17, count=3):
    body = struct.pack("<I", count) + b"".join(port(5 + i, disposition) for i in range(3))
    return header(COMPLEX | 18, 76, 1100) + body + NDR + struct.pack("<i", 0)


def notice(count, text, size=None):
    padded = (count + 3) & ~3
    size = size if size is not None else 44 + padded
    body = NDR + struct.pack("<iII", 40, 0, count) + text.ljust(padded, b"\0")[:padded]
    return (header(18, size, 1103) + body)[:size].ljust(size, b"\0")


def simple(msg_id, size):
    return (header(18, size, msg_id) + NDR).ljust(size, b"\0")


MESSAGES = {
    "answer": answer(),
    "answer-send-once": answer(18),
    "answer-two": answer(count=2),
    "hash": simple(1101, 24),
    "path": simple(1102, 24),
    "path-body": simple(1102, 28),
    "notice": notice(6, b"hello\0"),
    "notice-no-nul": notice(4, b"abcd"),
    "notice-long": notice(256, b"x" * 255 + b"\0"),
    "notice-too-long": notice(257, b"x" * 256 + b"\0"),
    "finished": simple(1104, 36),
    "finished-long": simple(1104, 40),
    "unknown": simple(1099, 24),
}

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, message in MESSAGES.items():
    for dictionary in range(4):
        for own in (0, 1):
            path = os.path.join(folder, f"session-{name}-{dictionary}-{own}")
            with open(path, "wb") as f:
                f.write(bytes([0, dictionary, own]) + message)


# The service's requests, each followed by a format-0 audit trailer of 52
# bytes (its pid in the token's sixth word).
def trailer(pid=4242):
    token = struct.pack("<8I", 0, 0, 0, 0, 0, pid, 0, 7)
    return struct.pack("<IIIQ", 0, 52, 0, 0) + token


REQUESTS = {
    "identify": header(0x1513, 24, 1002),
    "identify-long": header(0x1513, 28, 1002) + b"\0" * 4,
    "attach": header(COMPLEX | 0x1513, 52, 1001) + struct.pack("<I", 2) + port(9, 17) + port(10, 17),
    "attach-null-command": header(COMPLEX | 0x1513, 52, 1001) + struct.pack("<I", 2) + port(9, 17) + port(0, 0),
    "attach-one": header(COMPLEX | 0x1513, 40, 1001) + struct.pack("<I", 1) + port(9, 17),
    "connect": header(COMPLEX | 0x1513, 40, 1050) + struct.pack("<I", 1) + port(11, 18),
    "connect-send": header(COMPLEX | 0x1513, 40, 1050) + struct.pack("<I", 1) + port(11, 17),
    "update": header(COMPLEX | 0x1513, 76, 1052) + b"\0" * 52,
    "no-senders": header(0, 32, 70) + NDR,
}
for name, message in REQUESTS.items():
    with open(os.path.join(folder, f"installer-{name}"), "wb") as f:
        f.write(bytes([1]) + message + trailer())
