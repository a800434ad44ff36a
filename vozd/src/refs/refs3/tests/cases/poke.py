#!/usr/bin/python3
"""Damage for the ReFS 3.x corpus: flips one byte of a structure, found
through the test-only checker's report of the volume.

  poke.py IMAGE boot                 the primary boot sector's serial
  poke.py IMAGE superblock I...      the body of superblock copy I (0 to 2)
  poke.py IMAGE checkpoint newest|both
  poke.py IMAGE root SLOT            the root page of the table in SLOT (one
                                     whose references name real clusters)
  poke.py IMAGE checkpoint older     the record that is not the newest
  poke.py IMAGE log-control          both control pages of the volume log

Written as a log writer writes them (its checksums hold):

  poke.py IMAGE log-entry complete|two-begins
                                     one log entry at the newest checkpoint
                                     record's oldest LSN, the control
                                     pages' start moved up to it: a
                                     transaction of one record that changes
                                     nothing, or one whose second record
                                     begins another before it ends

Sealed again (the page's checksums put into every reference that names it,
up to the checkpoint records, whose self-checksums are made anew, as the
engine would have written them):

  poke.py IMAGE bucket SLOT          the first row offset of the first bucket
                                     of the root page of the table in SLOT
  poke.py IMAGE run-past COUNT       the container cluster of the run of
                                     COUNT clusters of a file whose data is
                                     all "b", moved 64 times past the volume
  poke.py IMAGE link NAME ID         the directory entry NAME points at the
                                     directory ID (hex)

Every change must find exactly the place it names, or the script fails.
"""
import json
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "refs3_check.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import refs3_check as rc  # noqa: E402

MLOG = 0x676F4C4D
LOG_CONTROL_RECORD = 1
CHECKPOINT_OLDEST_LSN = 0x70


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


class Volume:
    """The image's metadata pages, found by their signature, and the
    checkpoint records: enough to change a page and seal it again."""

    def __init__(self, path, cluster):
        self.path = path
        self.cs = cluster
        self.img = rc.Image(path, cluster)
        self.page_bytes = 16384 if cluster == 4096 else 65536
        report = {"errors": []}
        best = rc.check_superblocks(self.img, report)
        if best is None:
            fail("no valid superblock")
        self.records = list(best["checkpoints"])
        newest = None
        for c in self.records:
            rec, block = rc.check_record(self.img, c, None)
            if not rec["errors"] and (newest is None or rec["sequence"] > newest[0]["sequence"]):
                newest = (rec, block)
        if newest is None:
            fail("no valid checkpoint record")
        self.containers = rc.read_containers(self.img, newest[0], newest[1], report)
        # first real cluster -> real tuple of every page
        self.pages = {}
        with open(path, "rb") as f:
            for c in range(self.img.clusters):
                f.seek(c * cluster)
                head = f.read(0x40)
                if len(head) < 0x40 or rc.u32(head, 0) != rc.MSBP:
                    continue
                stored = struct.unpack_from("<4Q", head, 0x20)
                real = self.real(stored)
                if real is not None and real[0] == c:
                    self.pages[c] = real
        self.keep_live()

    def keep_live(self):
        """Only the pages the checkpoint records reach, through references
        (a tuple followed by its checksums) in the records and the pages:
        the others are old copies."""
        by_tuple = {}
        for first in self.pages:
            head = self.img.read(first)[0x20:0x40]
            by_tuple[bytes(head)] = first
        live = set()
        todo = [bytes(self.img.read(c)) for c in self.records]
        while todo:
            data = todo.pop()
            for at in range(0, len(data) - 0x28, 8):
                first = by_tuple.get(data[at:at + 0x20])
                if first is None or first in live or data[at + 0x22] not in (1, 2):
                    continue
                live.add(first)
                todo.append(bytes(self.read_page(first)))
        self.pages = {c: t for c, t in self.pages.items() if c in live}

    def real(self, stored):
        if self.containers is not None:
            out = []
            for c in stored:
                if c == 0:
                    out.append(0)
                    continue
                r, _ = self.containers.real(c)
                out.append(r)
            if None not in out and out[0] is not None:
                return tuple(out)
        return tuple(stored)

    def read_page(self, first):
        return bytearray(b"".join(self.img.read(c) for c in self.pages[first] if c != 0))

    def write_clusters(self, clusters, data):
        with open(self.path, "r+b") as f:
            for i, c in enumerate(clusters):
                if c == 0:
                    continue
                f.seek(c * self.cs)
                f.write(bytes(data[i * self.cs:(i + 1) * self.cs]))
        self.img = rc.Image(self.path, self.cs)

    def write_page(self, first, data):
        self.write_clusters(self.pages[first], data)

    def seal_record(self, cluster):
        block = bytearray(self.img.read(cluster))
        at, length = rc.u32(block, 0x58), rc.u32(block, 0x5C)
        blob = at + 0x20
        kind, header = block[blob + 2], block[blob + 3]
        zeroed = bytes(block[:at]) + bytes(length) + bytes(block[at + length:])
        sums = rc.chunk_sums(zeroed, 4096 if kind == 1 else 65536, kind)
        block[blob + header:blob + header + len(sums)] = sums
        self.write_clusters([cluster], block)

    def seal(self, first, seen=None):
        """Puts the checksums of the page at real cluster `first` into every
        reference that names it, and seals what holds those references."""
        seen = set() if seen is None else seen
        if first in seen:
            return
        seen.add(first)
        page = self.read_page(first)
        stored = bytes(page[0x20:0x40])
        found = 0
        holders = [("record", c) for c in self.records] + [("page", p) for p in self.pages]
        for kind_of, where in holders:
            data = bytearray(self.img.read(where)) if kind_of == "record" else \
                self.read_page(where)
            changed = False
            for m in re.finditer(re.escape(stored), bytes(data)):
                at = m.start()
                if kind_of == "page" and where == first and at == 0x20:
                    continue
                blob = at + 0x20
                if blob + 8 > len(data):
                    continue
                kind, header = data[blob + 2], data[blob + 3]
                if kind not in (1, 2) or header < 8:
                    continue
                chunk = 4096 if kind == 1 else self.page_bytes
                sums = rc.chunk_sums(bytes(page), chunk, kind)
                if blob + header + len(sums) > len(data):
                    continue
                data[blob + header:blob + header + len(sums)] = sums
                changed = True
                found += 1
            if not changed:
                continue
            if kind_of == "record":
                self.write_clusters([where], data)
                self.seal_record(where)
            else:
                self.write_page(where, data)
                self.seal(where, seen)
        if found == 0:
            fail("no reference names the page at cluster %d" % first)

    def pages_holding(self, pattern):
        """(first cluster, offset) of every page holding the bytes."""
        out = []
        for first in self.pages:
            data = bytes(self.read_page(first))
            out += [(first, m.start()) for m in re.finditer(pattern, data)]
        return out


def flip(image, offset):
    with open(image, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x5A]))


def geometry(image):
    with open(image, "rb") as f:
        boot = f.read(512)
    sector, per_cluster = struct.unpack_from("<II", boot, 0x20)
    return sector * per_cluster


def report(image, cluster):
    out = subprocess.run(["/usr/bin/python3", CHECKER, image, "--cluster", str(cluster)],
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def log_control(image, cluster):
    """Flips a byte in the control area of both control pages."""
    found = []
    with open(image, "rb") as f:
        page = 0
        while True:
            head = f.read(4096)
            if len(head) < 4096:
                break
            if rc.u32(head, 0) == MLOG and rc.u32(head, 0xA8) == LOG_CONTROL_RECORD:
                found.append(page)
            page += 1
    if len(found) != 2:
        fail("%d log control pages" % len(found))
    for page in found:
        flip(image, page * 4096 + 0x400)
    return 0


def log_checksum(page_bytes):
    """The log checksum of whole 4096-byte blocks, the field at 0x80 taken
    as zero."""
    data = bytearray(page_bytes)
    data[0x80:0x88] = bytes(8)
    c = 0
    for at in range(0, len(data), 4096):
        x = 0x8000000000000001 if c & 1 else 0
        for w in struct.unpack_from("<512Q", data, at):
            x ^= w
        c = (x >> 32) ^ (x & 0xFFFFFFFF)
    return c


def log_header(page, volume_signature, log_id, generation, lsn, previous, pages,
               payload_length, record_type):
    struct.pack_into("<IIII", page, 0, MLOG, volume_signature, 1, 4096)
    page[0x10:0x20] = log_id
    struct.pack_into("<IIQQII", page, 0x20, generation, 0, lsn, previous, pages, pages)
    struct.pack_into("<I", page, 0x54, 0x78)
    struct.pack_into("<Q", page, 0x78, lsn)
    struct.pack_into("<Q", page, 0x90, previous)
    struct.pack_into("<IIIII", page, 0x98, payload_length, 0, 56, len(page) - 0x78, record_type)


def redo_record(operation, flags, keys):
    """A redo record with keys and no fields, padded to 56 bytes."""
    at = (0x30 + 8 * len(keys) + 7) & ~7
    places = []
    for k in keys:
        places.append(at)
        at = (at + len(k) + 7) & ~7
    size = max(at, 56)
    out = bytearray(size)
    struct.pack_into("<IIIIII", out, 0, size, operation, len(keys), 0x30, 0, 0x30 + 8 * len(keys))
    struct.pack_into("<Q", out, 0x20, 0xFFFFFFFFFFFFFFFF)
    struct.pack_into("<I", out, 0x2C, flags)
    for i, k in enumerate(keys):
        struct.pack_into("<II", out, 0x30 + 8 * i, places[i], len(k))
        out[places[i]:places[i] + len(k)] = k
    return bytes(out)


def log_entry(image, cluster, newest, shape):
    controls = []
    with open(image, "rb") as f:
        page = 0
        while True:
            head = f.read(4096)
            if len(head) < 4096:
                break
            if rc.u32(head, 0) == MLOG and rc.u32(head, 0xA8) == LOG_CONTROL_RECORD:
                controls.append((page, bytearray(head)))
            page += 1
    if len(controls) != 2:
        fail("%d log control pages" % len(controls))
    area = max(controls, key=lambda c: rc.u64(c[1], 0xB0))[1]
    volume_signature = rc.u32(area, 4)
    sequence, first_page, _, start = struct.unpack_from("<QQQQ", area, 0xB0)
    log_id = bytes(area[0xB0 + 0x28:0xB0 + 0x38])
    generation = rc.u32(area, 0xB0 + 0x38)
    # Where the replay starts: the newest checkpoint record's oldest LSN.
    with open(image, "rb") as f:
        f.seek(newest * cluster + CHECKPOINT_OLDEST_LSN)
        lsn = struct.unpack("<Q", f.read(8))[0]
    # The upcase table names the transaction's table (a record of code 17
    # changes nothing).
    key = bytearray(28)
    struct.pack_into("<I", key, 4, 0xE090)
    struct.pack_into("<QQ", key, 12, 0, 8)
    if shape == "complete":
        records = [redo_record(17, 0x3, [bytes(key)])]
    else:
        records = [redo_record(17, 0x1, [bytes(key)]), redo_record(17, 0x3, [bytes(key)])]
    body = b"".join(records)
    payload = struct.pack("<II", len(body), 8) + body
    entry = bytearray(4096)
    log_header(entry, volume_signature, log_id, generation, lsn, 0, 1, len(payload), 2)
    entry[0xB0:0xB0 + len(payload)] = payload
    struct.pack_into("<Q", entry, 0x80, log_checksum(entry))
    with open(image, "r+b") as f:
        f.seek((first_page + (lsn & 0xFFFFFFFF)) * 4096)
        f.write(entry)
        # The writer's first append moves the start up to it: one control
        # write, both copies here.
        for page, old in controls:
            new = bytearray(old)
            struct.pack_into("<Q", new, 0xB0, sequence + 1)
            struct.pack_into("<QQ", new, 0xB0 + 0x18, lsn, lsn)
            struct.pack_into("<Q", new, 0xB0 + 0x44, lsn)
            struct.pack_into("<Q", new, 0x80, log_checksum(new))
            f.seek(page * 4096)
            f.write(new)
    return 0


def entry_of(data, key_at, key_length, value_length):
    """The bucket entry (offset) whose key is at key_at, checked by its
    lengths; None unless exactly one fits."""
    hits = []
    for e in range(max(0, key_at - 0x400), key_at, 2):
        if e + 16 <= len(data) and e + rc.u16(data, e + 4) == key_at and \
                rc.u16(data, e + 6) == key_length and rc.u32(data, e + 12) == value_length:
            hits.append(e)
    return hits[0] if len(hits) == 1 else None


def sealed(image, cluster, r, what, args):
    vol = Volume(image, cluster)
    if what == "bucket":
        slot = int(args[0])
        tables = [t for t in r["tables"] if t["slot"] == slot]
        if not tables or tables[0]["tuple"][0] == 0:
            fail("no table in slot %d" % slot)
        first = vol.real(tables[0]["tuple"])[0]
        if first not in vol.pages:
            fail("no page at cluster %d" % first)
        page = vol.read_page(first)
        bucket = 0x50 + rc.u32(page, 0x50)
        index = bucket + rc.u32(page, bucket + 0x10)
        if rc.u32(page, bucket + 0x14) == 0:
            fail("the first bucket of slot %d holds no rows" % slot)
        page[index] ^= 0x5A
        vol.write_page(first, page)
        vol.seal(first)
        return 0
    if what == "run-past":
        count = int(args[0])
        # The file's first data cluster, then the container cluster naming it.
        want = b"b" * cluster
        data_cluster = None
        with open(image, "rb") as f:
            for c in range(vol.img.clusters):
                f.seek(c * cluster)
                if f.read(cluster) == want:
                    data_cluster = c
                    break
        if data_cluster is None:
            fail("no cluster of the file's data")
        hits = []
        for first in vol.pages:
            data = bytes(vol.read_page(first))
            for m in re.finditer(re.escape(struct.pack("<QI", 0, count)), data):
                at = m.start() - 12
                if at < 0:
                    continue
                stored = rc.u64(data, at)
                if stored and vol.real((stored, 0, 0, 0))[0] == data_cluster:
                    hits.append((first, at))
        if len(hits) != 1:
            fail("%d runs of %d clusters at cluster %d" % (len(hits), count, data_cluster))
        first, at = hits[0]
        page = vol.read_page(first)
        struct.pack_into("<Q", page, at, vol.img.clusters * 64)
        vol.write_page(first, page)
        vol.seal(first)
        return 0
    # link NAME ID: the directory entry's key is {0x30, 2, name}.
    name, target = args[0], int(args[1], 16)
    key = struct.pack("<HH", 0x30, 2) + name.encode("utf-16-le")
    hits = []
    for first, at in vol.pages_holding(re.escape(key)):
        page = vol.read_page(first)
        e = entry_of(page, at, len(key), 72)
        if e is not None:
            hits.append((first, e + rc.u16(page, e + 10)))
    if len(hits) != 1:
        fail("%d directory entries %s" % (len(hits), name))
    first, value = hits[0]
    page = vol.read_page(first)
    struct.pack_into("<Q", page, value + 8, target)
    vol.write_page(first, page)
    vol.seal(first)
    return 0


def main(argv):
    image, what = argv[1], argv[2]
    cluster = geometry(image)
    if what == "boot":
        flip(image, 0x38)
        return 0
    r = report(image, cluster)
    if what == "superblock":
        for i in argv[3:]:
            # The GUID, inside the checksummed part.
            flip(image, r["superblocks"][int(i)]["cluster"] * cluster + 0x58)
        return 0
    if what == "checkpoint":
        if argv[3] == "older":
            places = [c for c in r["checkpoints"] if c != r["newest"]]
        else:
            places = [r["newest"]] if argv[3] == "newest" else r["checkpoints"]
        for c in places:
            flip(image, c * cluster + 0x200)
        return 0
    if what == "log-control":
        return log_control(image, cluster)
    if what == "log-entry":
        return log_entry(image, cluster, r["newest"], argv[3])
    if what in ("bucket", "run-past", "link"):
        return sealed(image, cluster, r, what, argv[3:])
    if what == "root":
        slot = int(argv[3])
        for t in r["tables"]:
            if t["slot"] == slot:
                flip(image, t["tuple"][0] * cluster + 0x300)
                return 0
        print("no table in slot %d" % slot, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
