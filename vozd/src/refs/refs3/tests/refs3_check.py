#!/usr/bin/python3
"""A test-only checker of ReFS 3.x engine images (no boot sector).

Reads an image written by orv_refs create 3 / run 3 and checks, from the
on-disk layouts alone:
  - the three superblock copies (clusters 30, N - 2, N - 3; N the cluster
    count rounded down to whole 64 MiB): signature, header tuple, self
    checksum, the checkpoint list and its bounds, the volume signature
    derived from the GUID, agreement of the copies;
  - the two checkpoint records the superblock names: signature, header
    tuple, self checksum, reference count and offsets, restart data bounds;
  - the table references of the newest valid record: every cluster inside
    the volume, and (unless --records-only) the root page each names:
    signature "MSB+", its header tuple and its checksums against the blob.

Page references name container clusters, except those of the container
table (slots 7 and 8) and the container allocator (slot 12), which name
real clusters: container N owns the window from N << (S + 1), 2^S
clusters of 64 MiB; its row in the container table gives the real extents
behind it. The container table is read first (unless --records-only) and
every other tree is read through it; a container table without rows (an
engine that does not translate) leaves the references real. With
--records-only a reference must name clusters inside the volume or in the
used half of a container's window.

Self checksums: one CRC-32C per 4 KiB with 4 KiB clusters, one CRC-64 per
64 KiB otherwise. Page blobs: kind 1 one CRC-32C per 4 KiB, kind 2 one
CRC-64 per chunk (16 KiB with 4 KiB clusters, 64 KiB with 64 KiB).

Prints one JSON object (with --errors: one line per error with its place,
or "clean"); exit 0 when no error was found, 1 otherwise, 2 on bad usage.
"""

import json
import re
import struct
import sys

import crcmod

CRC64 = crcmod.mkCrcFun(0x1AD93D23594C93659, initCrc=0, rev=True, xorOut=2**64 - 1)
CRC32C = crcmod.mkCrcFun(0x11EDC6F41, initCrc=0, rev=True, xorOut=0xFFFFFFFF)

SUPB = 0x42505553
CHKP = 0x504B4843
MSBP = 0x2B42534D
SUPERBLOCK_CLUSTER = 30
REFERENCE_LENGTH = 104
TABLE_SLOTS = 13
# Tables whose references name real clusters.
CONTAINER_TABLE_SLOTS = (7, 8)
REAL_SLOTS = (7, 8, 12)
CONTAINER_ROW_KIND = 1
CONTAINER_ROW_FIXED = 80
CONTAINER_UNBACKED = 0x2
CONTAINER_COMPACTED = 0x8


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def u64(b, at):
    return struct.unpack_from("<Q", b, at)[0]


def chunk_sums(data, chunk, kind):
    out = b""
    for at in range(0, len(data), chunk):
        piece = data[at:at + chunk]
        if kind == 1:
            out += struct.pack("<I", CRC32C(piece))
        else:
            out += struct.pack("<Q", CRC64(piece))
    return out


def check_self(block, offset, length, cluster, cluster_size):
    """The self-checksummed record at offset: None when it verifies, else why."""
    if length < 40 or offset > len(block) or length > len(block) - offset:
        return "self reference outside the block"
    record = block[offset:offset + length]
    if u64(record, 0) != cluster:
        return "self reference names cluster %d" % u64(record, 0)
    blob = record[0x20:]
    kind, header, count = blob[2], blob[3], u32(blob, 4)
    want_kind = 1 if cluster_size == 4096 else 2
    if kind != want_kind:
        return "self checksum kind %d" % kind
    if header < 8 or 0x20 + header + count > length or count >= 97:
        return "self checksum bytes outside the reference"
    chunk = 4096 if kind == 1 else 65536
    zeroed = block[:offset] + bytes(length) + block[offset + length:]
    sums = chunk_sums(zeroed, chunk, kind)
    stored = blob[header:header + count]
    if len(stored) < len(sums) or stored[:len(sums)] != sums:
        return "self checksum mismatch"
    return None


def header_errors(block, signature, cluster, volume_signature):
    errors = []
    if u32(block, 0) != signature:
        errors.append("signature %08x" % u32(block, 0))
    if block[4] == 0:
        errors.append("version 0")
    tuple_ = struct.unpack_from("<4Q", block, 0x20)
    if tuple_ != (cluster, 0, 0, 0):
        errors.append("header tuple %s" % (tuple_,))
    if volume_signature is not None and u32(block, 0x0C) != volume_signature:
        errors.append("volume signature %08x" % u32(block, 0x0C))
    return errors


def volume_signature_of(guid):
    words = struct.unpack("<4I", guid)
    value = words[0] ^ words[1] ^ words[2] ^ words[3]
    return value if value != 0 else 1


class Image:
    def __init__(self, path, cluster_size):
        self.f = open(path, "rb")
        self.f.seek(0, 2)
        self.size = self.f.tell()
        self.cs = cluster_size
        unit = (64 << 20) // cluster_size
        self.clusters = (self.size // cluster_size) // unit * unit

    def read(self, cluster, count=1):
        self.f.seek(cluster * self.cs)
        data = self.f.read(count * self.cs)
        if len(data) != count * self.cs:
            raise ValueError("cluster %d past the image" % cluster)
        return data


def check_superblocks(img, report):
    n = img.clusters
    copies = []
    for cluster in (SUPERBLOCK_CLUSTER, n - 2, n - 3):
        block = img.read(cluster)
        entry = {"cluster": cluster, "errors": []}
        errs = entry["errors"]
        guid = block[0x50:0x60]
        errs += header_errors(block, SUPB, cluster, volume_signature_of(guid))
        why = check_self(block, u32(block, 0x78), u32(block, 0x7C), cluster, img.cs)
        if why:
            errs.append(why)
        list_at, count = u32(block, 0x70), u32(block, 0x74)
        if list_at < 0xC0 or list_at + 16 > img.cs or count != 2:
            errs.append("checkpoint list at 0x%x, count %d" % (list_at, count))
            entry["checkpoints"] = []
        else:
            locations = [u64(block, list_at), u64(block, list_at + 8)]
            entry["checkpoints"] = locations
            for c in locations:
                if c < 31 or c > n - 3:
                    errs.append("checkpoint cluster %d outside 31..%d" % (c, n - 3))
        entry["sequence"] = u64(block, 0x68)
        entry["guid"] = guid.hex()
        copies.append(entry)
    report["superblocks"] = copies
    valid = [c for c in copies if not c["errors"]]
    for c in copies:
        for e in c["errors"]:
            report["errors"].append("superblock %d: %s" % (c["cluster"], e))
    if not valid:
        return None
    best = max(valid, key=lambda c: c["sequence"])
    for c in valid:
        if c["guid"] != best["guid"] or c["checkpoints"] != best["checkpoints"]:
            report["errors"].append("superblock %d disagrees with %d" %
                                    (c["cluster"], best["cluster"]))
    return best


def check_record(img, cluster, volume_signature):
    block = img.read(cluster)
    out = {"cluster": cluster, "errors": []}
    errs = out["errors"]
    errs += header_errors(block, CHKP, cluster, volume_signature)
    why = check_self(block, u32(block, 0x58), u32(block, 0x5C), cluster, img.cs)
    if why:
        errs.append(why)
    count = u32(block, 0x90)
    out["sequence"] = u64(block, 0x10)
    out["references"] = count
    out["self"] = u32(block, 0x58)
    if u16(block, 0x50) != 0:
        errs.append("needs reader version %d" % u16(block, 0x50))
    if count < 5 or count > len(block) // 4 or 0x94 + 4 * count > len(block):
        errs.append("reference count %d" % count)
        return out, block
    offsets = [u32(block, 0x94 + 4 * i) for i in range(count)]
    out["offsets"] = offsets
    for i, at in enumerate(offsets):
        if at < 0x98 + 4 * count or at % 8 or at + 40 > len(block) or \
                at + 40 + u32(block, at + 36) > len(block):
            errs.append("reference %d at 0x%x" % (i, at))
    rd_at, rd_len = u32(block, 0x88), u32(block, 0x8C)
    out["restart"] = [rd_at, rd_len]
    if rd_len and (rd_at < 0x98 + 4 * count or rd_at + rd_len > len(block)):
        errs.append("restart data at 0x%x, %d bytes" % (rd_at, rd_len))
    return out, block


def page_of(img, tuple_):
    if img.cs == 4096:
        return b"".join(img.read(c) for c in tuple_)
    return img.read(tuple_[0])


ENTRY_DELETED = 0x0004
ENTRY_COMPACT = 0x0040
BUCKET_INNER = 0x01
MAX_DEPTH = 8


class Containers:
    """Container number -> (flags, extents) from the container table's rows;
    translates container clusters to real ones."""

    def __init__(self, img):
        self.shift = 14 if img.cs == 4096 else 10
        self.clusters = img.clusters
        self.rows = {}

    def add_row(self, key, value, errors):
        if len(key) != 16 or u32(key, 12) != CONTAINER_ROW_KIND:
            return
        number = u64(key, 0)
        if len(value) < CONTAINER_ROW_FIXED + 16 or u64(value, 0) != number:
            errors.append("container %d: row of %d bytes" % (number, len(value)))
            return
        flags, extent_count = u32(value, 20), u32(value, 76)
        area = len(value) - CONTAINER_ROW_FIXED - 16 * extent_count
        if extent_count == 0 or area < 0 or area % 16:
            errors.append("container %d: %d extents in %d bytes" %
                          (number, extent_count, len(value)))
            return
        at = CONTAINER_ROW_FIXED + area
        extents = [struct.unpack_from("<2Q", value, at + 16 * i) for i in range(extent_count)]
        if not flags & (CONTAINER_COMPACTED | CONTAINER_UNBACKED):
            for start, length in extents:
                if length == 0 or start + length > self.clusters:
                    errors.append("container %d: extent %d+%d outside the volume" %
                                  (number, start, length))
                    return
        if number in self.rows:
            errors.append("container %d: two rows" % number)
            return
        self.rows[number] = (flags, extents)

    def real(self, cluster):
        """(real cluster, None) or (None, why)."""
        number = cluster >> (self.shift + 1)
        offset = cluster & ((1 << (self.shift + 1)) - 1)
        if offset >> self.shift:
            return None, "cluster %d in the unused half of container %d" % (cluster, number)
        row = self.rows.get(number)
        if row is None:
            return None, "cluster %d in container %d, which has no row" % (cluster, number)
        flags, extents = row
        if flags & (CONTAINER_COMPACTED | CONTAINER_UNBACKED):
            return None, "cluster %d in container %d of flags 0x%x" % (cluster, number, flags)
        for start, length in extents:
            if offset < length:
                return start + offset, None
            offset -= length
        return None, "cluster %d past container %d's extents" % (cluster, number)


def real_tuple(tuple_, containers, what, errors):
    """The real clusters of a tuple (entries 0 stay 0), or None."""
    if containers is None:
        return tuple(tuple_)
    out = []
    for c in tuple_:
        if c == 0:
            out.append(0)
            continue
        real, why = containers.real(c)
        if why:
            errors.append("%s: %s" % (what, why))
            return None
        out.append(real)
    return tuple(out)


def verify_page(img, tuple_, blob, what, errors, containers=None):
    """The page the reference names: its bytes when signature, header tuple
    and checksums hold, else None (the reason goes to errors). With
    containers the tuple names container clusters."""
    want = 4 if img.cs == 4096 else 1
    used = [c for c in tuple_ if c != 0]
    if len(used) != want:
        errors.append("%s: tuple %s" % (what, tuple_))
        return None
    real = real_tuple(tuple_, containers, what, errors)
    if real is None:
        return None
    if any(c >= img.clusters for c in real if c != 0):
        errors.append("%s: tuple %s (real %s)" % (what, tuple_, real))
        return None
    page = page_of(img, real[:want])
    if u32(page, 0) != MSBP:
        errors.append("%s: page signature %08x" % (what, u32(page, 0)))
        return None
    if struct.unpack_from("<4Q", page, 0x20) != tuple(tuple_):
        errors.append("%s: page header tuple" % what)
        return None
    kind, header, count = blob[2], blob[3], u32(blob, 4)
    if kind not in (1, 2) or header < 8 or header + count > len(blob):
        errors.append("%s: blob kind %d" % (what, kind))
        return None
    chunk = 4096 if kind == 1 else (16384 if img.cs == 4096 else 65536)
    sums = chunk_sums(page, chunk, kind)
    if count < len(sums) or blob[header:header + len(sums)] != sums:
        errors.append("%s: page checksum mismatch" % what)
        return None
    return page


def bucket_rows(page, at, errors, what):
    """The (key, value) rows of the leaf bucket whose index header is at
    `at` in the page (none for an inner bucket)."""
    if at + 40 > len(page):
        errors.append("%s: index header outside the page" % what)
        return []
    key_index, key_count = u32(page, at + 0x10), u32(page, at + 0x14)
    length = u32(page, at + 0x20)
    if page[at + 0x0D] & BUCKET_INNER or at + length > len(page) or \
            key_index + 4 * key_count > length:
        return []
    rows = []
    for i in range(key_count):
        entry = at + (u32(page, at + key_index + 4 * i) & 0xFFFF)
        if entry + 16 > at + length:
            errors.append("%s: entry %d outside the bucket" % (what, i))
            continue
        flags = u16(page, entry + 8)
        if flags & (ENTRY_DELETED | ENTRY_COMPACT):
            continue
        key_at, key_length = entry + u16(page, entry + 4), u16(page, entry + 6)
        data, data_length = entry + u16(page, entry + 10), u32(page, entry + 12)
        if key_at + key_length > at + length or data + data_length > at + length:
            errors.append("%s: row %d outside the bucket" % (what, i))
            continue
        rows.append((page[key_at:key_at + key_length], page[data:data + data_length]))
    return rows


def bucket_children(page, at, errors, what):
    """Child references (tuple, blob) of the bucket whose index header is at
    `at` in the page, and whether it is an inner bucket."""
    if at + 40 > len(page):
        errors.append("%s: index header outside the page" % what)
        return False, []
    level_flags = page[at + 0x0D]
    key_index, key_count = u32(page, at + 0x10), u32(page, at + 0x14)
    length = u32(page, at + 0x20)
    if at + length > len(page) or key_index + 4 * key_count > length:
        errors.append("%s: bucket outside the page" % what)
        return False, []
    if not level_flags & BUCKET_INNER:
        return False, []
    children = []
    for i in range(key_count):
        entry = at + (u32(page, at + key_index + 4 * i) & 0xFFFF)
        if entry + 16 > at + length:
            errors.append("%s: entry %d outside the bucket" % (what, i))
            continue
        flags = u16(page, entry + 8)
        if flags & (ENTRY_DELETED | ENTRY_COMPACT):
            continue
        data, data_length = entry + u16(page, entry + 10), u32(page, entry + 12)
        if data_length < 40 or data + data_length > at + length:
            errors.append("%s: child reference of entry %d" % (what, i))
            continue
        ref = page[data:data + data_length]
        children.append((struct.unpack_from("<4Q", ref, 0), ref[0x20:]))
    return True, children


def walk_tree(img, root_page, what, errors, counts, containers=None, rows=None):
    """Every page below a table's root page: each child named by an inner
    bucket verifies against its parent's reference. The leaf rows go to
    rows when given."""
    # The roots of the root bucket, one after another from the page body.
    at = 0x50
    stack = []
    for _ in range(64):
        if at + 40 > len(root_page):
            break
        root_length, root_id, word_a = u32(root_page, at), u16(root_page, at + 6), \
            u32(root_page, at + 0x0C)
        if root_length == 0 and root_id == 0 and word_a == 0:
            break
        if root_length < 40:
            errors.append("%s: root length %d" % (what, root_length))
            break
        inner, children = bucket_children(root_page, at + root_length, errors, what)
        stack += [(c, 1) for c in children]
        if rows is not None:
            rows += bucket_rows(root_page, at + root_length, errors, what)
        length = u32(root_page, at + root_length + 0x20) if at + root_length + 0x24 <= \
            len(root_page) else 0
        at += root_length + length
        if not length or at % 8:
            break
    seen = 0
    while stack and seen < 100000:
        (tuple_, blob), depth = stack.pop()
        seen += 1
        if depth > MAX_DEPTH:
            errors.append("%s: deeper than %d levels" % (what, MAX_DEPTH))
            break
        page = verify_page(img, tuple_, blob, "%s page %s" % (what, tuple_[0]), errors,
                           containers)
        if page is None:
            continue
        counts[0] += 1
        _, children = bucket_children(page, 0x50 + 8, errors, what)
        stack += [(c, depth + 1) for c in children]
        if rows is not None:
            rows += bucket_rows(page, 0x50 + 8, errors, what)


def is_placeholder(blob):
    """A place a new volume's record keeps for a table not made yet: no
    checksum was ever computed for it."""
    header, count = blob[3], u32(blob, 4)
    return header >= 8 and header + count <= len(blob) and not any(blob[header:header + count])


def root_data(page):
    """The root data of the first root of a table's root page."""
    at = 0x50
    if at + 40 > len(page):
        return b""
    length, data_at = u32(page, at), u16(page, at + 4)
    if data_at < 40 or length < data_at or at + length > len(page):
        return b""
    return page[at + data_at:at + length]


def read_containers(img, record, block, report):
    """The container table of the record (its first copy that reads), or
    None when it holds no rows (then references are taken as real)."""
    offsets = record.get("offsets", [])
    errors = report["errors"]
    for slot in CONTAINER_TABLE_SLOTS:
        if slot >= len(offsets):
            continue
        at = offsets[slot]
        tuple_ = struct.unpack_from("<4Q", block, at)
        blob = block[at + 0x20:at + REFERENCE_LENGTH]
        if not any(tuple_) or is_placeholder(blob):
            continue
        # A copy that does not read is reported with the other tables.
        local = []
        root = verify_page(img, tuple_, blob, "container table %d" % slot, local)
        rows = []
        if root is not None:
            walk_tree(img, root, "container table %d" % slot, local, [1], None, rows)
        if local or not rows:
            continue
        containers = Containers(img)
        for key, value in rows:
            containers.add_row(key, value, errors)
        data = root_data(root)
        info = {"slot": slot, "count": len(containers.rows),
                "numbers": sorted(containers.rows)}
        if len(data) >= 32:
            counter, limit, reserved = struct.unpack_from("<3Q", data, 0)
            info.update(counter=counter, limit=limit, reserved=reserved)
            if containers.rows and max(containers.rows) > counter:
                errors.append("container %d above the counter %d" %
                              (max(containers.rows), counter))
        report["containers"] = info
        # One container per real slot.
        seen = {}
        for number, (flags, extents) in sorted(containers.rows.items()):
            if flags & (CONTAINER_COMPACTED | CONTAINER_UNBACKED):
                continue
            first = extents[0][0] >> containers.shift
            if first in seen:
                errors.append("containers %d and %d back slot %d" % (seen[first], number, first))
            seen[first] = number
        return containers
    return None


def check_references(img, record, block, pages, report):
    slots = []
    containers = read_containers(img, record, block, report) if pages else None
    for i, at in enumerate(record.get("offsets", [])[:TABLE_SLOTS]):
        tuple_ = struct.unpack_from("<4Q", block, at)
        blob = block[at + 0x20:at + REFERENCE_LENGTH]
        entry = {"slot": i, "tuple": list(tuple_)}
        slots.append(entry)
        used = [c for c in tuple_ if c != 0]
        if not used:
            continue
        translate = containers if i not in REAL_SLOTS else None
        shift = 14 if img.cs == 4096 else 10
        if not pages and i not in REAL_SLOTS:
            # Not translated without the pages: a real or a container cluster.
            if any(c >= img.clusters and (c >> shift & 1 or not c >> (shift + 1))
                   for c in used):
                report["errors"].append("table %d: cluster outside the volume %s" % (i, tuple_))
            continue
        if translate is None and any(c >= img.clusters for c in used):
            report["errors"].append("table %d: cluster outside the volume %s" % (i, tuple_))
            continue
        if not pages:
            continue
        if is_placeholder(blob):
            entry["placeholder"] = True
            continue
        root = verify_page(img, tuple_, blob, "table %d" % i, report["errors"], translate)
        if root is None:
            continue
        counts = [1]
        walk_tree(img, root, "table %d" % i, report["errors"], counts, translate)
        entry["pages"] = counts[0]
    report["tables"] = slots


def main(argv):
    args = argv[1:]
    cluster_size = 4096
    pages = True
    as_lines = False
    path = None
    i = 0
    while i < len(args):
        if args[i] == "--cluster" and i + 1 < len(args):
            cluster_size = int(args[i + 1])
            i += 2
        elif args[i] == "--records-only":
            pages = False
            i += 1
        elif args[i] == "--errors":
            as_lines = True
            i += 1
        elif path is None:
            path = args[i]
            i += 1
        else:
            path = None
            break
    if path is None or cluster_size not in (4096, 65536):
        sys.stderr.write("usage: refs3_check.py IMAGE [--cluster 4096|65536] "
                         "[--records-only] [--errors]\n")
        return 2
    report = {"errors": []}
    img = Image(path, cluster_size)
    report["clusters"] = img.clusters
    best = check_superblocks(img, report)
    if best is not None:
        report["checkpoints"] = best["checkpoints"]
        signature = volume_signature_of(bytes.fromhex(best["guid"]))
        records = []
        for c in best["checkpoints"]:
            rec, block = check_record(img, c, signature)
            records.append((rec, block))
        report["records"] = [r for r, _ in records]
        valid = [(r, b) for r, b in records if not r["errors"]]
        if not valid:
            report["errors"].append("no valid checkpoint record")
        else:
            newest, block = valid[0]
            for r, b in valid[1:]:
                if r["sequence"] > newest["sequence"]:
                    newest, block = r, b
            report["newest"] = newest["cluster"]
            check_references(img, newest, block, pages, report)
            # A record that is not the newest may be torn by a cut: only the
            # newest must be whole.
            for r, _ in records:
                if r is newest:
                    continue
                r["stale"] = bool(r["errors"])
    else:
        report["errors"].append("no valid superblock")
    if as_lines:
        # One line per error with its place, or "clean".
        # (the superblocks' are among the report's own; the volume
        # signature, made from a random GUID, is left out).
        lines = list(report["errors"])
        for part in report.get("records", []):
            if not part.get("stale"):
                lines += ["record at %d: %s" % (part["cluster"], e) for e in part["errors"]]
        lines = [re.sub(r"volume signature [0-9a-f]+", "volume signature differs", l)
                 for l in lines]
        print("\n".join(lines) if lines else "clean")
    else:
        print(json.dumps(report, sort_keys=True))
    return 0 if not report["errors"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
