#!/usr/bin/env python3
"""An independent reader of unencrypted sector archives, written from the
format's tables alone: the volume header, the block header, the unit bitmap,
the compressed streams (stored, run-length, zlib), filler, link and end
blocks, and the CRC-32 signatures.

usage: arc_reader.py ARCHIVE OUT [--raw]
Writes the archived sectors to OUT (cut to the source size orv_arc keeps in
the first 8 bytes of the variable area, unless --raw) and prints what it saw
as "name: value" lines. Exits 1 with a message on anything it cannot read.
"""
import os
import struct
import sys
import zlib

FIXED = 1240
BLOCK = 95


class Bad(Exception):
    pass


def rle_decode(src):
    out = bytearray()
    i = 0
    while i < len(src):
        b = src[i]
        if i + 1 < len(src) and src[i + 1] == b:
            if i + 2 >= len(src):
                raise Bad("run without its length")
            out += bytes([b]) * src[i + 2]
            i += 3
        else:
            out.append(b)
            i += 1
    return bytes(out)


class Part:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if len(d) < FIXED or d[0:4] != b"VImg":
            raise Bad("%s: not an archive volume" % path)
        (self.version,) = struct.unpack_from("<I", d, 4)
        (self.header_length,) = struct.unpack_from("<I", d, 12)
        (self.sectors_per_block,) = struct.unpack_from("<I", d, 24)
        self.arch_flags = d[38]
        (self.var_length,) = struct.unpack_from("<I", d, 48)
        (self.guid,) = struct.unpack_from("<Q", d, 216)
        (self.options,) = struct.unpack_from("<I", d, 232)
        shift = d[240] or 9
        self.sector_size = 1 << shift
        if self.header_length < FIXED or self.header_length > len(d):
            raise Bad("%s: header length out of the file" % path)
        self.chunk_header = 9 if self.version < 0x20000 else 8

    def take(self, at, n):
        if at + n > len(self.data):
            raise Bad("%s: cut short at %d" % (self.path, at))
        return self.data[at : at + n]

    def stream(self, at, compressed, raw_length):
        """One piece at `at`: (bytes, next offset)."""
        if not compressed:
            return self.take(at, raw_length), at + raw_length
        stored, method = struct.unpack_from("<II", self.take(at, 8))
        at += self.chunk_header
        body = self.take(at, stored)
        at += stored
        if method == 0:
            return body, at
        if method == 1:
            return rle_decode(body), at
        if method == 2:
            raise Bad("LZRW3 stream: not read here")
        try:
            return zlib.decompress(body), at
        except zlib.error as e:
            raise Bad("damaged zlib stream: %s" % e)


def next_part_name(ref, first_path):
    (length,) = struct.unpack_from("<H", ref, 0)
    texts = ref[164:length].split(b"\0")
    if len(texts) < 2 or not texts[1]:
        raise Bad("link block without a file name")
    name = texts[1].decode()
    if os.path.exists(name):
        return name
    # A part moved beside the first part.
    return os.path.join(os.path.dirname(first_path), os.path.basename(name.replace("\\", "/")))


def read_archive(path, out_path, raw=False):
    first = Part(path)
    if first.arch_flags & 0x02:
        raise Bad("enciphered archive")
    if first.arch_flags & 0x80:
        raise Bad("increment: not read here")
    size = None
    if not raw and first.var_length >= 8:
        size = struct.unpack_from("<Q", first.data, FIXED)[0]
    signed = first.options & 1
    ss = first.sector_size
    stats = {"parts": 1, "blocks": 0, "bitmaps": 0, "fillers": 0, "links": 0,
             "signatures": 0, "compressed": 0}
    image = bytearray()
    part = first
    at = part.header_length
    while True:
        h = part.take(at, BLOCK)
        magic, flags, legacy_start, units, data_size = struct.unpack_from("<HBIII", h, 0)
        if magic != 0x4256:
            raise Bad("%s: bad block magic at %d" % (part.path, at))
        signature = h[23:27]
        legacy_spu = h[32]
        flags2 = h[33]
        (start64,) = struct.unpack_from("<Q", h, 34)
        (spu,) = struct.unpack_from("<I", h, 42)
        spu = spu or legacy_spu or 1
        start = start64 if flags & 0x10 else legacy_start
        kind = flags >> 5
        compressed = flags & 1
        pos = at + BLOCK
        if kind == 3:
            break
        if kind == 5:
            raise Bad("aborted archive")
        if kind == 4:
            stats["fillers"] += 1
            at = pos + data_size
            continue
        if kind == 1:
            stats["links"] += 1
            ref = part.take(pos, data_size)
            # What follows the link block is a filler up to the part's end.
            rest = pos + data_size
            if rest < len(part.data):
                f = part.take(rest, BLOCK)
                fmagic, fflags, _, _, fsize = struct.unpack_from("<HBIII", f, 0)
                if fmagic != 0x4256 or fflags >> 5 != 4 or rest + BLOCK + fsize != len(part.data):
                    raise Bad("%s: bytes after the link block" % part.path)
                stats["fillers"] += 1
            nxt = Part(next_part_name(ref, first.path))
            if nxt.guid != first.guid or nxt.header_length != first.header_length:
                raise Bad("%s: a part of another archive" % nxt.path)
            part = nxt
            stats["parts"] += 1
            at = part.header_length
            continue
        if kind != 0:
            raise Bad("block type %d" % kind)
        if flags2 & 0x02:
            raise Bad("delta block: not read here")
        unit_bytes = spu * ss
        bitmap = None
        if units and flags & 0x04:
            bitmap, pos = part.stream(pos, compressed, (units + 7) // 8)
            if len(bitmap) < (units + 7) // 8:
                raise Bad("short bitmap")
            stats["bitmaps"] += 1
        if units and flags & 0x08:
            _, pos = part.stream(pos, compressed, (units + 7) // 8)
        present = [i for i in range(units) if bitmap is None or bitmap[i // 8] >> (i % 8) & 1]
        expected = len(present) * unit_bytes
        if data_size != expected:
            raise Bad("data size %d, units give %d" % (data_size, expected))
        data, pos = part.stream(pos, compressed, data_size)
        if len(data) != data_size:
            raise Bad("stream of %d bytes, %d expected" % (len(data), data_size))
        if compressed:
            stats["compressed"] += 1
        if signed and data_size:
            if struct.unpack("<I", signature)[0] != zlib.crc32(data):
                raise Bad("%s: bad signature of the block at %d" % (part.path, at))
            stats["signatures"] += 1
        end = (start + units * spu) * ss
        if len(image) < end:
            image.extend(bytes(end - len(image)))
        for k, u in enumerate(present):
            o = (start + u * spu) * ss
            image[o : o + unit_bytes] = data[k * unit_bytes : (k + 1) * unit_bytes]
        stats["blocks"] += 1
        at = pos
    if size is not None:
        # orv_arc's blocks cover the whole source, the last one padded.
        if size > len(image):
            raise Bad("source size %d beyond the blocks' %d bytes" % (size, len(image)))
        del image[size:]
    with open(out_path, "wb") as f:
        f.write(image)
    for k, v in stats.items():
        print("%s: %d" % (k, v))


def main():
    args = [a for a in sys.argv[1:] if a != "--raw"]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        read_archive(args[0], args[1], raw="--raw" in sys.argv[1:])
    except (Bad, OSError, struct.error) as e:
        print("arc_reader: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
