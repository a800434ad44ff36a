#!/usr/bin/env python3
"""Decodes a file-system dump and checks every dumped cluster against the
volume it was made from.

usage: decode_fsdump.py DUMP VOLUME
prints "sectors=<n> bits=<n> power=<n> padding=<n> clusters=<n> records=<n>"
and exits 1 on the first difference.
"""
import re
import sys
import zlib


def main():
    dump = open(sys.argv[1], "rb").read()
    volume = open(sys.argv[2], "rb")
    header = dump[:64]
    text = header.split(b"\0", 1)[0].decode()
    if any(header[len(text):]):
        sys.exit("header: bytes after the text")
    m = re.fullmatch(r"V: ([0-9a-f]+), (\d+)\.(\d\d) Gb, C: ([0-9a-f]+) x ([0-9a-f]+)", text)
    if not m:
        sys.exit("header: " + text)
    sectors, bits, power = int(m[1], 16), int(m[4], 16), int(m[5], 16)
    stream = bytearray()
    at = 64
    records = 0
    while at < len(dump):
        if at + 9 > len(dump):
            sys.exit("cut record header")
        size = int.from_bytes(dump[at:at + 4], "little")
        packed = int.from_bytes(dump[at + 4:at + 8], "little")
        if dump[at + 8] != 0:
            sys.exit("record flag byte")
        payload = dump[at + 9:at + 9 + size]
        if len(payload) != size:
            sys.exit("cut record")
        if packed:
            if packed != size + 9:
                sys.exit("packed length word")
            payload = zlib.decompress(payload)
        if len(payload) > 0x200000:
            sys.exit("record over 2 MiB")
        stream += payload
        at += 9 + size
        records += 1
    mapbytes = (bits + 7) // 8
    bitmap = stream[:mapbytes]
    padding = ((mapbytes + 4159) & ~0xFFF) - mapbytes - 64
    if any(stream[mapbytes:mapbytes + padding]):
        sys.exit("padding not zero")
    data = memoryview(stream)[mapbytes + padding:]
    cluster = 1 << power
    clusters = 0
    for i in range(bits):
        if bitmap[i // 8] >> (i % 8) & 1:
            volume.seek(i * cluster)
            want = volume.read(cluster)
            got = bytes(data[clusters * cluster:(clusters + 1) * cluster])
            if got != want:
                sys.exit("cluster %d differs" % i)
            clusters += 1
    if len(data) != clusters * cluster:
        sys.exit("%d bytes after the clusters" % (len(data) - clusters * cluster))
    print("sectors=%d bits=%d power=%d padding=%d clusters=%d records=%d"
          % (sectors, bits, power, padding, clusters, records))


main()
