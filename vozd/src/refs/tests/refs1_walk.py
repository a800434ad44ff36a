#!/usr/bin/python3
"""Test-only page walker for ReFS 1.x engine images.

refs1_walk.py IMAGE
    Checks the three superblock copies and both checkpoint records (their
    self-checksums and fields), then walks every tree reachable from the
    newest checkpoint's roots and from the object table's rows: every page
    must match the checksum its parent holds for it, carry its own page
    number, and belong to one tree only. Exit 0 when clean, 1 with one line
    per fault on standard output.

refs1_walk.py --pages IMAGE
    After the same checks, prints every page the walk reached (the valid
    superblock copies, the checkpoint records, every page of every tree),
    one decimal page number a line in ascending order. Faults go to
    standard error; exit 1 when there were any.

refs1_walk.py --dump OBJECT_ID IMAGE
    After the same checks, prints the rows of table {0, OBJECT_ID} in key
    order as KEY<TAB>HEX (KEY the decimal of the 64-bit key, HEX the value
    in lower case). Faults go to standard error; exit 1 when there were any
    or the table is missing.

Written from the on-disk layouts alone; independent of the engine's code.
"""

import struct
import sys

import crcmod

PAGE = 16384
CRC64 = crcmod.mkCrcFun(0x1AD93D23594C93659, initCrc=0, rev=True, xorOut=2**64 - 1)
CRC32C = crcmod.mkCrcFun(0x11EDC6F41, initCrc=0, rev=True, xorOut=0xFFFFFFFF)

ENTRY_END = 0x2
ENTRY_DELETED = 0x4
NODE_INDEX = 0x1
ROOT_LAST = 0x1
OBJECT_TABLE_ROOT = 0


class Fault(Exception):
    pass


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


class Walker:
    def __init__(self, path):
        self.f = open(path, "rb")
        self.f.seek(0, 2)
        self.size = self.f.tell()
        # The engine rounds its page count down to whole 4096-page groups.
        self.page_count = (self.size // PAGE) & ~4095
        self.faults = []
        self.owner = {}  # page -> the tree that holds it
        self.walked_roots = {}  # root page -> rows of each of its records
        self.object_rows = {}  # object id (High, Low) -> (page, blob bytes)
        self.fixed = set()  # superblock and checkpoint pages read and found valid

    def fault(self, text):
        self.faults.append(text)

    def read(self, page, count=1):
        if page + count > self.size // PAGE:
            raise Fault("page %d beyond the image" % page)
        self.f.seek(page * PAGE)
        data = self.f.read(count * PAGE)
        if len(data) != count * PAGE:
            raise Fault("page %d short read" % page)
        return data

    # --- checksum blobs ---------------------------------------------------

    def blob_entries(self, buf, off, end, where):
        """The (kind, entry width, list of entries) of the blob at off."""
        if off + 8 > end:
            raise Fault("%s: checksum blob header outside its record" % where)
        kind = buf[off + 2]
        first = buf[off + 3]
        length = u32(buf, off + 4)
        if kind > 2:
            raise Fault("%s: checksum kind %d" % (where, kind))
        if first < 8 or off + first + length > end:
            raise Fault("%s: checksum entries outside their record" % where)
        if kind == 0:
            return kind, 0, []
        width = 4 if kind == 1 else 8
        entries = []
        for i in range(length // width):
            at = off + first + i * width
            entries.append(u32(buf, at) if width == 4 else u64(buf, at))
        return kind, width, entries

    def verify_data(self, data, kind, entries, where):
        if kind == 0:
            return True
        fun = CRC32C if kind == 1 else CRC64
        chunks = (len(data) + PAGE - 1) // PAGE
        if len(entries) < chunks:
            self.fault("%s: %d checksum entries for %d pages" % (where, len(entries), chunks))
            return False
        for i in range(chunks):
            if fun(data[i * PAGE:(i + 1) * PAGE]) != entries[i]:
                self.fault("%s: checksum mismatch in page %d of the run" % (where, i))
                return False
        return True

    def self_checksum(self, page, buf, block_off, block_len, where):
        """Verifies a record's self-checksum block; True when it holds."""
        if block_len < 24 or block_off + block_len > len(buf) or block_off < 48:
            self.fault("%s: self-checksum block outside the page" % where)
            return False
        try:
            kind, _, entries = self.blob_entries(buf, block_off + 8, block_off + block_len, where)
        except Fault as e:
            self.fault(str(e))
            return False
        if kind == 0 or not entries:
            self.fault("%s: self-checksum block without a checksum" % where)
            return False
        if u64(buf, block_off) != page:
            self.fault("%s: self-checksum block names page %d" % (where, u64(buf, block_off)))
            return False
        zeroed = bytearray(buf)
        zeroed[block_off:block_off + block_len] = bytes(block_len)
        fun = CRC32C if kind == 1 else CRC64
        if fun(bytes(zeroed)) != entries[0]:
            self.fault("%s: self-checksum mismatch" % where)
            return False
        return True

    # --- superblocks and checkpoints -----------------------------------------

    def superblocks(self):
        best = None
        places = [30, self.page_count - 2, self.page_count - 3]
        for copy, page in enumerate(places):
            where = "superblock %d at page %d" % (copy, page)
            try:
                buf = self.read(page)
            except Fault as e:
                self.fault("%s: %s" % (where, e))
                continue
            if not self.self_checksum(page, buf, u32(buf, 0x58), u32(buf, 0x5C), where):
                continue
            if u64(buf, 0) != page:
                self.fault("%s: header names page %d" % (where, u64(buf, 0)))
                continue
            if u64(buf, 0x20) == 0:
                self.fault("%s: header word at 0x20 is 0" % where)
                continue
            array, count = u32(buf, 0x50), u32(buf, 0x54)
            if array < 0xA0 or count != 2 or array + 16 > PAGE:
                self.fault("%s: checkpoint array %#x x %d" % (where, array, count))
                continue
            pages = [u64(buf, array), u64(buf, array + 8)]
            if any(p < 31 or p > self.page_count - 3 for p in pages):
                self.fault("%s: checkpoint pages %s outside the volume" % (where, pages))
                continue
            generation = u64(buf, 0x48)
            self.fixed.add(page)
            if best is None or generation > best[0]:
                best = (generation, pages)
        if best is None:
            raise Fault("no valid superblock")
        return best[1]

    def checkpoint(self, page):
        where = "checkpoint at page %d" % page
        buf = self.read(page)
        if not self.self_checksum(page, buf, u32(buf, 0x38), u32(buf, 0x3C), where):
            return None
        count = u32(buf, 0x58)
        if count < 6 or count > 4096 or 0x5C + 4 * count > PAGE:
            self.fault("%s: %d roots" % (where, count))
            return None
        low = 96 + 4 * count
        roots = []
        for i in range(count):
            off = u32(buf, 0x5C + 4 * i)
            if off < low or off % 8 != 0 or off + 16 > PAGE or off + 16 + u32(buf, off + 12) > PAGE:
                self.fault("%s: root %d at %#x" % (where, i, off))
                return None
            roots.append(off)
        user_off, user_len = u32(buf, 0x48), u32(buf, 0x4C)
        if user_off + user_len > PAGE or (user_off < low and user_len != 0):
            self.fault("%s: user data %#x+%d" % (where, user_off, user_len))
            return None
        return (u64(buf, 0x40), buf, roots)

    # --- trees -------------------------------------------------------------

    def claim(self, page, tree, where):
        other = self.owner.get(page)
        if other is not None:
            if other == tree:
                self.fault("%s: page %d is reached twice in %s" % (where, page, tree))
            else:
                self.fault("%s: page %d is in two trees (%s and %s)" % (where, page, other, tree))
            return False
        self.owner[page] = tree
        return True

    def reference(self, buf, off, end, where):
        """(page, kind, entries) of the LcnWithChecksum1 at off."""
        if off + 16 > end:
            raise Fault("%s: page reference outside its record" % where)
        kind, _, entries = self.blob_entries(buf, off + 8, end, where)
        return u64(buf, off), kind, entries

    def entries(self, page_buf, node, where):
        """The live entries of the node at offset node, in slot order:
        (flags, key bytes, value bytes)."""
        limit = len(page_buf)
        if node + 32 > limit:
            raise Fault("%s: node header outside the page" % where)
        start, end_used = u32(page_buf, node), u32(page_buf, node + 4)
        slots, nslots, node_end = u32(page_buf, node + 16), u32(page_buf, node + 20), u32(page_buf, node + 24)
        if node + node_end > limit or node_end < 32:
            raise Fault("%s: node end %d outside the page" % (where, node_end))
        if start < 32 or end_used > node_end or start > end_used:
            raise Fault("%s: entry area %d..%d" % (where, start, end_used))
        if slots < end_used or slots + 4 * nslots > node_end:
            raise Fault("%s: slot array %d x %d" % (where, slots, nslots))
        out = []
        for i in range(nslots):
            e = u16(page_buf, node + slots + 4 * i)
            if e < start or e + 16 > end_used:
                raise Fault("%s: slot %d points at %d" % (where, i, e))
            at = node + e
            length, koff, klen, flags, voff, vlen = struct.unpack_from("<IHHHHI", page_buf, at)
            if length < 16 or e + length > end_used:
                raise Fault("%s: entry %d length %d" % (where, i, length))
            if klen and (koff < 16 or koff + klen > length):
                raise Fault("%s: entry %d key outside the entry" % (where, i))
            if vlen and (voff < 16 or voff + vlen > length):
                raise Fault("%s: entry %d value outside the entry" % (where, i))
            if flags & ENTRY_DELETED:
                raise Fault("%s: slot %d holds a deleted entry" % (where, i))
            out.append((flags, bytes(page_buf[at + koff:at + koff + klen]),
                        bytes(page_buf[at + voff:at + voff + vlen])))
        return page_buf[node + 12], page_buf[node + 13], out

    def walk_node(self, page_buf, node, tree, where, rows, depth):
        level, flags, items = self.entries(page_buf, node, where)
        if depth > 16:
            raise Fault("%s: tree deeper than 16" % where)
        if not flags & NODE_INDEX:
            if level != 0:
                self.fault("%s: leaf node at level %d" % (where, level))
            rows.extend((k, v) for _, k, v in items)
            return
        if level == 0:
            self.fault("%s: index node at level 0" % where)
        for i, (_, _, value) in enumerate(items):
            child, kind, sums = self.reference(value, 0, len(value), "%s entry %d" % (where, i))
            cwhere = "%s child page %d" % (tree, child)
            if not self.claim(child, tree, cwhere):
                continue
            try:
                cbuf = self.read(child)
            except Fault as e:
                self.fault("%s: %s" % (cwhere, e))
                continue
            if not self.verify_data(cbuf, kind, sums, cwhere):
                continue
            if u64(cbuf, 0) != child:
                self.fault("%s: header names page %d" % (cwhere, u64(cbuf, 0)))
                continue
            try:
                self.walk_node(cbuf, 48 + u32(cbuf, 48), tree, cwhere, rows, depth + 1)
            except Fault as e:
                self.fault(str(e))

    def walk_root(self, page, kind, sums, tree):
        """Walks the root page at page and every tree whose record is in it.
        Returns the rows of each record found, in bucket order; a table's own
        record is the first of its root page."""
        if page in self.walked_roots:
            # Named again (checkpoint and object table): the same page must
            # still match what this reference holds.
            count = max(1, len(sums))
            try:
                self.verify_data(self.read(page, count), kind, sums, "%s root page %d" % (tree, page))
            except Fault as e:
                self.fault("%s root page %d: %s" % (tree, page, e))
            return self.walked_roots[page]
        self.walked_roots[page] = []
        count = max(1, len(sums))
        where = "%s root page %d" % (tree, page)
        for p in range(page, page + count):
            if not self.claim(p, tree, where):
                return []
        try:
            buf = self.read(page, count)
        except Fault as e:
            self.fault("%s: %s" % (where, e))
            return []
        if not self.verify_data(buf, kind, sums, where):
            return []
        if u64(buf, 0) != page:
            self.fault("%s: header names page %d" % (where, u64(buf, 0)))
            return []
        found = []
        rec = 48
        end = len(buf)
        while True:
            if rec + 72 > end:
                self.fault("%s: root record at %d outside the page" % (where, rec))
                break
            length, _, root_id, rflags = struct.unpack_from("<IHHH", buf, rec)
            node = rec + length
            if length < 40 or node + 32 > end:
                self.fault("%s: root record length %d" % (where, length))
                break
            node_end = u32(buf, node + 24)
            rows = []
            try:
                self.walk_node(buf, node, tree, "%s root %d" % (where, root_id), rows, 0)
            except Fault as e:
                self.fault(str(e))
            if root_id != 0 or not found:
                found.append(rows)
                self.walked_roots[page] = found
            if rflags & ROOT_LAST:
                break
            following = node + ((node_end + 7) & ~7)
            if following <= rec:
                break
            rec = following
            if rec + 72 > end:
                break
        return found

    def run(self, dump=None):
        pages = self.superblocks()
        records = []
        for p in pages:
            try:
                r = self.checkpoint(p)
            except Fault as e:
                self.fault("checkpoint at page %d: %s" % (p, e))
                r = None
            if r is not None:
                records.append(r)
                self.fixed.add(p)
        if not records:
            raise Fault("no valid checkpoint")
        sequence, buf, roots = max(records, key=lambda r: r[0])
        object_rows = None
        for i, off in enumerate(roots):
            try:
                page, kind, sums = self.reference(buf, off, PAGE, "checkpoint root %d" % i)
            except Fault as e:
                self.fault(str(e))
                continue
            if page == 0:
                continue
            found = self.walk_root(page, kind, sums, "root %d" % i)
            if i == OBJECT_TABLE_ROOT:
                object_rows = found[0] if found else []
        if object_rows is None:
            raise Fault("object table not walked")
        tables = {}
        for key, value in object_rows:
            if len(key) != 16:
                self.fault("object table row with a %d-byte key" % len(key))
                continue
            high, low = u64(key, 0), u64(key, 8)
            try:
                page, kind, sums = self.reference(value, 0, len(value), "object {%#x, %#x}" % (high, low))
            except Fault as e:
                self.fault(str(e))
                continue
            if page == 0:
                continue
            found = self.walk_root(page, kind, sums, "table {%#x, %#x}" % (high, low))
            tables[(high, low)] = found
        if dump is None:
            return None
        found = tables.get((0, dump))
        if found is None:
            raise Fault("table {0, %#x} not in the object table" % dump)
        return found[0] if found else []


def main(argv):
    dump = None
    args = argv[1:]
    if len(args) == 2 and args[0] == "--pages":
        walker = Walker(args[1])
        try:
            walker.run(None)
        except Fault as e:
            walker.fault(str(e))
        for line in walker.faults:
            sys.stderr.write(line + "\n")
        for page in sorted(walker.fixed | set(walker.owner)):
            sys.stdout.write("%d\n" % page)
        return 1 if walker.faults else 0
    if len(args) == 3 and args[0] == "--dump":
        dump = int(args[1], 0)
        args = args[2:]
    if len(args) != 1:
        sys.stderr.write(__doc__)
        return 2
    walker = Walker(args[0])
    rows = None
    try:
        rows = walker.run(dump)
    except Fault as e:
        walker.fault(str(e))
    out = sys.stderr if dump is not None else sys.stdout
    for line in walker.faults:
        out.write(line + "\n")
    if rows is not None:
        for key, value in rows:
            if len(key) != 8:
                sys.stderr.write("row with a %d-byte key\n" % len(key))
                return 1
            sys.stdout.write("%d\t%s\n" % (u64(key, 0), value.hex()))
    if walker.faults or (dump is not None and rows is None):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
