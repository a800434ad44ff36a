#!/usr/bin/python3
"""Damage for the ReFS 1.x corpus, at the places the on-disk layouts give.

poke.py IMAGE boot
    Flips a byte of the primary boot sector (its checksum no longer holds).
poke.py IMAGE superblocks N
    Flips a byte in the first N superblock copies (pages 30, last - 2,
    last - 3): their self-checksums no longer hold.
poke.py IMAGE checkpoints N
    Flips a byte in the newest (N=1) or both (N=2) checkpoint records.
poke.py IMAGE flip-dir-page
    Flips a byte in a page of the root directory's table, leaving the
    checksum its parent holds for it as it was.
poke.py IMAGE flip-page-of NAME
    Flips a byte in the page that holds the name row of the file NAME,
    leaving the checksum its parent holds for it as it was.
poke.py IMAGE rename OLD NEW
    Replaces the UTF-16 name OLD by NEW (as long) in every metadata page
    and seals the pages again.
poke.py IMAGE link NAME OBJECT
    Points the directory link row of the folder NAME at directory OBJECT,
    sealed again.
poke.py IMAGE links0 NAME
    Sets the link count of the file NAME to 0, sealed again.
poke.py IMAGE run-past BYTE
    Moves the first run of the file whose data starts with the byte BYTE
    (hex) 64 times past the end of the volume, sealed again.

"Sealed again": the page's CRC-64 is put into every reference that held
the old one, up to the checkpoint records, whose self-checksums are made
anew, as the engine would have written them. Every change must find
exactly the place it names, or the script fails.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import refs1_walk  # noqa: E402

PAGE = refs1_walk.PAGE
CRC64 = refs1_walk.CRC64
u16, u32, u64 = refs1_walk.u16, refs1_walk.u32, refs1_walk.u64


def fail(text):
    sys.stderr.write("poke: %s\n" % text)
    sys.exit(1)


class Image:
    def __init__(self, path):
        self.path = path
        self.walker = refs1_walk.Walker(path)
        try:
            self.walker.run()
        except refs1_walk.Fault as e:
            fail("the volume does not walk: %s" % e)
        if self.walker.faults:
            fail("the volume does not walk clean: %s" % self.walker.faults[0])
        self.page_count = self.walker.page_count
        sb = self.read(30)
        array = u32(sb, 0x50)
        self.records = [u64(sb, array), u64(sb, array + 8)]
        self.metadata = sorted(self.walker.owner)

    def read(self, page):
        with open(self.path, "rb") as f:
            f.seek(page * PAGE)
            return bytearray(f.read(PAGE))

    def write(self, page, buf):
        with open(self.path, "r+b") as f:
            f.seek(page * PAGE)
            f.write(bytes(buf))

    def flip(self, offset):
        with open(self.path, "r+b") as f:
            f.seek(offset)
            b = f.read(1)
            f.seek(offset)
            f.write(bytes([b[0] ^ 0xFF]))

    def seal_record(self, page):
        buf = self.read(page)
        off, length = u32(buf, 0x38), u32(buf, 0x3C)
        blob = off + 8
        first = buf[blob + 3]
        zeroed = bytearray(buf)
        zeroed[off:off + length] = bytes(length)
        struct.pack_into("<Q", buf, blob + first, CRC64(bytes(zeroed)))
        self.write(page, buf)

    def seal(self, page, old, depth=0):
        """The page changed from the bytes `old`: references follow."""
        if depth > 16:
            fail("references deeper than 16")
        new = self.read(page)
        old_sum = struct.pack("<Q", CRC64(bytes(old)))
        new_sum = struct.pack("<Q", CRC64(bytes(new)))
        if old_sum == new_sum:
            return
        for holder in self.metadata + self.records:
            if holder == page:
                continue
            buf = self.read(holder)
            if old_sum not in buf:
                continue
            before = bytearray(buf)
            at = buf.find(old_sum)
            while at >= 0:
                buf[at:at + 8] = new_sum
                at = buf.find(old_sum, at + 8)
            self.write(holder, buf)
            if holder in self.records:
                self.seal_record(holder)
            else:
                self.seal(holder, before, depth + 1)

    def entries_with_key(self, key):
        """(page, entry offset) of every entry whose key is `key`."""
        found = []
        for page in self.metadata:
            buf = self.read(page)
            at = buf.find(key)
            while at >= 0:
                e = at - 16
                if e >= 0 and u16(buf, e + 4) == 16 and u16(buf, e + 6) == len(key):
                    found.append((page, e))
                at = buf.find(key, at + 1)
        return found

    def change_value(self, key, change):
        found = self.entries_with_key(key)
        if len(found) != 1:
            fail("%d entries with key %s" % (len(found), key.hex()))
        page, e = found[0]
        buf = self.read(page)
        old = bytearray(buf)
        voff, vlen = u16(buf, e + 10), u32(buf, e + 12)
        change(buf, e + voff, vlen)
        self.write(page, buf)
        self.seal(page, old)


def name_key(kind, name):
    return struct.pack("<HH", 0x30, kind) + name.encode("utf-16-le")


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    path, what, args = argv[1], argv[2], argv[3:]
    if what == "boot":
        with open(path, "r+b") as f:
            f.seek(0x38)
            b = f.read(1)
            f.seek(0x38)
            f.write(bytes([b[0] ^ 0xFF]))
        return 0
    image = Image(path)
    if what == "superblocks":
        for page in [30, image.page_count - 2, image.page_count - 3][:int(args[0])]:
            image.flip(page * PAGE + 0x60)
    elif what == "checkpoints":
        newest = sorted(image.records, key=lambda p: -u64(image.read(p), 0x40))
        for page in newest[:int(args[0])]:
            image.flip(page * PAGE + 0x50)
    elif what == "flip-dir-page":
        pages = [p for p in image.metadata if image.walker.owner[p] == "table {0x0, 0x600}"]
        if not pages:
            fail("no page of the root directory")
        image.flip(pages[0] * PAGE + PAGE // 2)
    elif what == "flip-page-of":
        found = image.entries_with_key(name_key(1, args[0]))
        if len(found) != 1:
            fail("%d entries name %s" % (len(found), args[0]))
        page, entry = found[0]
        # Away from the entry itself, inside the checksummed page.
        image.flip(page * PAGE + (PAGE // 2 if entry < PAGE // 2 else PAGE // 4))
    elif what == "rename":
        old, new = args[0].encode("utf-16-le"), args[1].encode("utf-16-le")
        if len(old) != len(new):
            fail("the names differ in length")
        changed = 0
        for page in image.metadata:
            buf = image.read(page)
            if old not in buf:
                continue
            before = bytearray(buf)
            buf = bytearray(bytes(buf).replace(old, new))
            image.write(page, buf)
            image.seal(page, before)
            changed += 1
        if changed == 0:
            fail("no page names %s" % args[0])
    elif what == "link":
        target = int(args[1], 0)

        def point(buf, value, length):
            if length < 72:
                fail("a link row of %d bytes" % length)
            struct.pack_into("<Q", buf, value, target)

        image.change_value(name_key(2, args[0]), point)
    elif what == "links0":

        def zero(buf, value, length):
            if length < 40 + 116:
                fail("a file row of %d bytes" % length)
            struct.pack_into("<H", buf, value + 40 + 112, 0)

        image.change_value(name_key(1, args[0]), zero)
    elif what == "run-past":
        head = bytes([int(args[0], 16)]) * 64
        found = []
        for page in image.metadata:
            buf = image.read(page)
            for e in range(0, PAGE - 64, 4):
                if u16(buf, e + 4) != 16 or u16(buf, e + 6) != 16:
                    continue
                voff, vlen = u16(buf, e + 10), u32(buf, e + 12)
                if voff < 16 or vlen < 32 or e + voff + vlen > PAGE:
                    continue
                value = e + voff
                lcn = u64(buf, value + 16)
                if buf[value:value + 16] != buf[e + 16:e + 32] or u64(buf, value) != 0 or \
                        not 0 < lcn < image.page_count:
                    continue
                if bytes(image.read(lcn)[:64]) == head:
                    found.append((page, value))
        if len(found) != 1:
            fail("%d first runs of data starting with %s" % (len(found), args[0]))
        page, value = found[0]
        buf = image.read(page)
        old = bytearray(buf)
        struct.pack_into("<Q", buf, value + 16, image.page_count + 1000)
        image.write(page, buf)
        image.seal(page, old)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
