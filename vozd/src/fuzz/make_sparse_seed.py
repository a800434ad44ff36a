#!/usr/bin/env python3
"""Writes an image as a seed of the sparse-image harnesses: a flags byte,
then a record (u64 offset, u32 length, bytes) per run of pages that are
not all zeros, leaving out the byte ranges named (a journal, say).
usage: make_sparse_seed.py IMAGE SEED [SKIP_OFFSET SKIP_LENGTH]..."""
import struct
import sys

PAGE = 4096
image, seed = sys.argv[1], sys.argv[2]
skips = [(int(a), int(a) + int(b)) for a, b in zip(sys.argv[3::2], sys.argv[4::2])]
with open(image, 'rb') as f, open(seed, 'wb') as out:
    out.write(b'\0')
    start, run, offset = None, [], 0
    while True:
        page = f.read(PAGE)
        skipped = any(lo <= offset < hi for lo, hi in skips)
        if page and not skipped and page.strip(b'\0'):
            if start is None:
                start = offset
            run.append(page)
        elif start is not None:
            data = b''.join(run)
            out.write(struct.pack('<QI', start, len(data)) + data)
            start, run = None, []
        if not page:
            break
        offset += len(page)
