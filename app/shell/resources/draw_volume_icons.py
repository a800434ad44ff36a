#!/usr/bin/env python3
"""Draws the partition bar's two volume icons (44 x 44 pixels, shown at
22 x 22 points): the macOS side's and the Windows side's. Shapes are
sampled 4 x 4 per pixel; the PNGs are written with zlib alone."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 44
SUB = 4


def rounded_square(x, y, inset, radius):
    lo, hi = inset, SIZE - inset
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return lo <= x <= hi and lo <= y <= hi and math.hypot(x - cx, y - cy) <= radius


def finder(x, y):
    """A rounded tile, darker on the left, with two eyes and a smile."""
    if not rounded_square(x, y, 2, 9):
        return None
    eye = any(abs(x - ex) <= 1.6 and 13 <= y <= 20 for ex in (15, 29))
    smile = 30 <= y <= 34 and abs(math.hypot(x - 22, y - 18) - 14) <= 1.6 and 10 <= x <= 34
    if eye or smile:
        return (32, 44, 66)
    wave = 22 + 3 * math.sin(y / 6.0)
    return (64, 140, 230) if x < wave else (200, 226, 250)


def bootcamp(x, y):
    """A grey rounded tile holding a window of four panes."""
    if not rounded_square(x, y, 2, 9):
        return None
    if 10 <= x <= 34 and 10 <= y <= 34:
        if abs(x - 22) <= 1.2 or abs(y - 22) <= 1.2:
            return (120, 124, 130)
        return (250, 250, 252) if (x < 22) == (y < 22) else (96, 170, 240)
    return (120, 124, 130)


def render(shape):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = shape(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row += bytes(round(a / hits) for a in acc)
                row.append(round(255 * hits / (SUB * SUB)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent)
    (out / "ico_ravaror_finder_logo.png").write_bytes(png(render(finder)))
    (out / "ico_ravaror_bootcamp_logo.png").write_bytes(png(render(bootcamp)))


if __name__ == "__main__":
    main()
