#!/usr/bin/env python3
"""An independent reader of file-level backup files, written from the
format's tables alone (struct and zlib): the tests run it over what the
engine writes. Each command checks and prints what it found; exit 1 with a
message on the first disagreement."""
import struct
import sys
import zlib

SIGNATURE = bytes.fromhex("3000 7375 2FCA 6D42 B4F9 1F27 6C7B AFA2".replace(" ", ""))
HEADER = struct.Struct("<I16sQ8sIQQQQQQQQIIIIIIQIB4s")
HEADER_FIELDS = ("size", "signature", "commit", "filler", "version", "total", "stored",
                 "commit2", "since", "parent_ref", "meta_pos", "data_size", "unused96",
                 "split", "unused108", "parent_len", "meta_size", "parent_kind", "base_kind",
                 "index_pos", "count", "open", "marker")
RECORD = struct.Struct("<IQQQQQQIIIIQI")
RECORD_FIELDS = ("path_len", "data_offset", "created", "modified", "accessed", "data_size",
                 "compressed", "links", "attributes", "descendants", "word", "quad", "acl")


def fail(text):
    print("format_reader: " + text, file=sys.stderr)
    sys.exit(1)


def header_of(raw):
    if raw[:4] == b"splt":
        raw = raw[8:]
    if len(raw) < HEADER.size:
        fail("header: %d bytes" % len(raw))
    h = dict(zip(HEADER_FIELDS, HEADER.unpack_from(raw)))
    if HEADER.size != 145 or h["size"] != 145:
        fail("header size %d" % h["size"])
    if h["signature"] != SIGNATURE:
        fail("signature " + h["signature"].hex())
    if h["version"] != 2:
        fail("version %d" % h["version"])
    if h["marker"] != b"--->":
        fail("end marker %r" % h["marker"])
    if h["open"] != 0:
        fail("open-for-writing flag on disk")
    return h


def cmd_vfp(path):
    raw = open(path, "rb").read()
    h = header_of(raw)
    at = 145
    parent = raw[at:at + h["parent_len"]].decode("utf-8")
    at += h["parent_len"]
    entries = []
    if h["meta_size"]:
        block = raw[at:at + h["meta_size"]]
        if block[:4] != b"exif" or block[-4:] != b"exif":
            fail("meta-information magic")
        (count,) = struct.unpack_from("<I", block, 4)
        p = 8
        for _ in range(count):
            (n,) = struct.unpack_from("<I", block, p)
            entries.append(block[p + 4:p + 4 + n].decode("utf-8"))
            p += 4 + n
        if p + 4 != len(block):
            fail("meta-information length")
        at += h["meta_size"]
    (count,) = struct.unpack_from("<I", raw, len(raw) - 4)
    if count != h["count"]:
        fail("index count %d, header %d" % (count, h["count"]))
    print("parent=%s" % parent)
    for e in entries:
        print("meta=%s" % e)
    print("index_at=%d" % at)
    print("count=%d" % count)
    print("split=%d" % h["split"])


def cmd_data(path, expect_path, plain_file):
    raw = open(path, "rb").read()
    if raw[:1] != b"*":
        fail("data file does not begin with *")
    rec = dict(zip(RECORD_FIELDS, RECORD.unpack_from(raw, 1)))
    name = raw[1 + 80:1 + 80 + rec["path_len"]].decode("utf-8")
    if name != expect_path:
        fail("first path %r, expected %r" % (name, expect_path))
    start = 1 + 80 + rec["path_len"]
    if rec["data_offset"] != start:
        fail("data offset %d, expected %d" % (rec["data_offset"], start))
    stored, plain = struct.unpack_from("<HH", raw, start)
    if stored > 61226 or plain > 61152:
        fail("block lengths %d/%d" % (stored, plain))
    data = zlib.decompress(raw[start + 4:start + 4 + stored])
    if len(data) != plain:
        fail("block inflates to %d bytes, header says %d" % (len(data), plain))
    want = open(plain_file, "rb").read()[:plain]
    if data != want:
        fail("first block differs from the file's first bytes")
    print("path=%s" % name)
    print("attributes=%d" % rec["attributes"])
    print("data_offset=%d" % rec["data_offset"])
    print("block=%d/%d" % (stored, plain))


def cmd_join(out, size, volumes):
    size = int(size)
    joined = bytearray()
    for number, path in enumerate(volumes):
        raw = open(path, "rb").read()
        if raw[:4] != b"splt":
            fail("%s does not begin with splt" % path)
        (n,) = struct.unpack_from("<i", raw, 4)
        if n != number:
            fail("%s carries volume number %d" % (path, n))
        if number + 1 < len(volumes) and len(raw) != size:
            fail("%s is %d bytes, not %d" % (path, len(raw), size))
        if len(raw) > size:
            fail("%s is longer than the split size" % path)
        joined += raw[8:]
    open(out, "wb").write(joined)
    print("joined=%d" % len(joined))


def main(argv):
    if len(argv) >= 2 and argv[0] == "vfp":
        cmd_vfp(argv[1])
    elif len(argv) == 4 and argv[0] == "data":
        cmd_data(argv[1], argv[2], argv[3])
    elif len(argv) >= 4 and argv[0] == "join":
        cmd_join(argv[1], argv[2], argv[3:])
    else:
        fail("usage: vfp FILE | data FILE FIRST_PATH PLAIN_FILE | join OUT SIZE VOLUME...")


if __name__ == "__main__":
    main(sys.argv[1:])
