/*
 * Edits a btrfs image file in place so that a named file's data ends up compressed, and also
 * reports where its extents lie or reseals a single tree block. Each operation that takes a path
 * opens its own Image, which learns the logical-to-device mapping from the superblock and chunk
 * tree before other trees can be found. Trees are handled as one leaf held in a byte vector: load
 * it, change items in memory, then store it with a fresh checksum. Feature bits go into the
 * superblocks last, after the leaves. These operations return an error text, with an empty string
 * meaning success.
 */
#include "vozd/src/btrfs/tests/btrfs_rewriter.h"

#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <tuple>

namespace btrfs_test {

namespace {

constexpr uint64_t kSuper = 0x10000;
// Bytes before the item array in a leaf. Item data offsets count from here, not from the start of
// the block, so this is added whenever data is located.
constexpr uint32_t kHeader = 101;
// One item header: a 17-byte key, then a 4-byte data offset at byte 17 and a 4-byte data size at
// byte 21.
constexpr uint32_t kItem = 25;
// The most file data one compressed extent covers here, 128 KiB; CompressFile cuts longer extents
// into pieces of this length.
constexpr uint64_t kPiece = 0x20000;
constexpr uint64_t kCsumObjectId = ~uint64_t(0) - 9;  // -10

// Assembles the value byte by byte, so it reads little-endian fields on any host and at any
// alignment; packed keys and items put many fields at odd offsets.
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return Get32(p) | uint64_t(Get32(p + 4)) << 32;
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
void Put64(uint8_t* p, uint64_t v) {
    Put32(p, uint32_t(v));
    Put32(p + 4, uint32_t(v >> 32));
}

// CRC-32C (Castagnoli), as the tree blocks and data checksums use it.
uint32_t Crc32c(const uint8_t* p, size_t n) {
    static uint32_t table[256];
    // Entry 1 is nonzero once the table is built, so it doubles as the flag for building it on
    // first use.
    if (table[1] == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
        }
    }
    uint32_t crc = ~0u;
    for (size_t i = 0; i < n; ++i) {
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

// Sorts by objectid, then type, then offset, the order in which a leaf keeps its items; InsertItem
// depends on it. The fields stand in that order too, since callers fill them positionally.
struct Key {
    uint64_t objectid;
    uint8_t type;
    uint64_t offset;
    bool operator<(const Key& o) const {
        return std::tie(objectid, type, offset) < std::tie(o.objectid, o.type, o.offset);
    }
};

// A stored key is 17 packed bytes: objectid at 0, type at 8, offset at 9.
Key GetKey(const uint8_t* p) {
    return {Get64(p), p[8], Get64(p + 9)};
}
void PutKey(uint8_t* p, const Key& k) {
    Put64(p, k.objectid);
    p[8] = k.type;
    Put64(p + 9, k.offset);
}

class Image {
public:
    // Must succeed before anything else is called. Mapping happens in two stages: the superblock
    // carries just enough chunks to reach the chunk tree, whose leaf then supplies the others.
    std::string Open(const std::string& path) {
        m_file.open(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!m_file) {
            return "cannot open " + path;
        }
        m_super.resize(4096);
        if (!Read(kSuper, m_super.data(), m_super.size())) {
            return "no superblock";
        }
        // The node size has to be known before the first LoadLeaf, which sizes its buffer by it.
        m_sector = Get32(&m_super[0x90]);
        m_node = Get32(&m_super[0x94]);
        // The system chunks, then the chunk tree's leaf.
        const uint32_t arraySize = Get32(&m_super[0xA0]);
        // Entries vary in length: a 17-byte key, a 48-byte chunk header and 32 bytes per stripe.
        // With one stripe the next entry starts 97 bytes on, with two 129.
        for (uint32_t pos = 0; pos + 17 + 48 <= arraySize;) {
            const uint8_t* p = &m_super[0x32B + pos];
            const uint16_t stripes = uint16_t(p[17 + 44] | p[17 + 45] << 8);
            AddChunk(Get64(p + 9), p + 17);
            pos += 17 + 48 + 32u * stripes;
        }
        std::vector<uint8_t> leaf;
        std::string err = LoadLeaf(Get64(&m_super[0x58]), &leaf, nullptr);
        if (!err.empty()) {
            return "chunk tree: " + err;
        }
        for (uint32_t i = 0; i < Get32(&leaf[96]); ++i) {
            const uint8_t* item = &leaf[kHeader + i * kItem];
            // Type 228 is a chunk item, and its key offset is the chunk's logical start. A chunk
            // already added from the superblock is added again, which does no harm because Map
            // takes the first match.
            if (item[8] == 228) {
                AddChunk(Get64(item + 9), &leaf[kHeader + Get32(item + 17)]);
            }
        }
        return "";
    }

    // Takes a device address, not a logical one. A read past the end leaves the stream in a failed
    // state, and later reads and writes fail too until it is cleared, as AddIncompat does.
    bool Read(uint64_t at, void* p, size_t n) {
        m_file.seekg(std::streamoff(at));
        m_file.read(static_cast<char*>(p), std::streamsize(n));
        return bool(m_file);
    }
    bool Write(uint64_t at, const void* p, size_t n) {
        m_file.seekp(std::streamoff(at));
        m_file.write(static_cast<const char*>(p), std::streamsize(n));
        // Flushing here lets the returned state include errors that would otherwise surface only
        // when buffered bytes are written out.
        m_file.flush();
        return bool(m_file);
    }
    // Turns a logical address into a place in the image, or all ones if no chunk covers it. For a
    // chunk at logical 0x1000000 lying at device 0x500000, logical 0x1004000 gives 0x504000.
    uint64_t Map(uint64_t logical) const {
        for (const auto& c : m_chunks) {
            // Comparing the distance with the length, rather than the address with the chunk's
            // end, avoids overflow in the sum.
            if (logical >= c.logical && logical - c.logical < c.length) {
                return c.device + (logical - c.logical);
            }
        }
        return ~uint64_t(0);
    }

    // A one-leaf tree's leaf; `device` receives where it lies.
    std::string LoadLeaf(uint64_t logical, std::vector<uint8_t>* leaf, uint64_t* device) {
        const uint64_t at = Map(logical);
        if (at == ~uint64_t(0)) {
            return "unmapped tree block";
        }
        leaf->resize(m_node);
        if (!Read(at, leaf->data(), m_node)) {
            return "short image";
        }
        // Byte 100 is the block's level; above 0 the block holds pointers to other blocks instead
        // of items.
        if ((*leaf)[100] != 0) {
            return "tree of more than one leaf";
        }
        if (device != nullptr) {
            *device = at;
        }
        return "";
    }
    // Looks up the tree's root item (type 132) in the root tree and loads the block it points to.
    // The root item carries the level at byte 238, so a deeper tree is refused before its block is
    // read.
    std::string LoadTree(uint64_t id, std::vector<uint8_t>* leaf, uint64_t* device) {
        std::vector<uint8_t> root;
        std::string err = LoadLeaf(Get64(&m_super[0x50]), &root, nullptr);
        if (!err.empty()) {
            return "root tree: " + err;
        }
        for (uint32_t i = 0; i < Get32(&root[96]); ++i) {
            const uint8_t* item = &root[kHeader + i * kItem];
            if (Get64(item) == id && item[8] == 132) {
                const uint8_t* data = &root[kHeader + Get32(item + 17)];
                if (data[238] != 0) {
                    return "tree of more than one leaf";
                }
                return LoadLeaf(Get64(data + 176), leaf, device);
            }
        }
        return "no such tree";
    }
    // Call it after the last change to the leaf. The checksum covers everything from byte 32 on,
    // and its 32-byte field gets the 4-byte CRC followed by zeros.
    bool StoreLeaf(uint64_t device, std::vector<uint8_t>* leaf) {
        Put32(leaf->data(), Crc32c(leaf->data() + 32, leaf->size() - 32));
        std::memset(leaf->data() + 4, 0, 28);
        return Write(device, leaf->data(), leaf->size());
    }
    // Sets incompatible bits in every superblock copy the image holds.
    bool AddIncompat(uint64_t bits) {
        for (uint64_t at : {kSuper, uint64_t(0x4000000), uint64_t(0x4000000000)}) {
            std::vector<uint8_t> s(4096);
            if (!Read(at, s.data(), s.size())) {
                // The image ends before this copy. Without the clear, the failed read would make
                // the writes to come fail as well.
                m_file.clear();
                continue;
            }
            if (std::memcmp(&s[0x40], "_BHRfS_M", 8) != 0) {
                continue;
            }
            // The bits are ORed in, so flags already set survive, and passing 0 only renews the
            // checksum.
            Put64(&s[0xBC], Get64(&s[0xBC]) | bits);
            Put32(s.data(), Crc32c(s.data() + 32, s.size() - 32));
            if (!Write(at, s.data(), s.size())) {
                return false;
            }
        }
        return true;
    }

    uint32_t Sector() const { return m_sector; }
    uint32_t Node() const { return m_node; }

private:
    struct Chunk {
        uint64_t logical, length, device;
    };
    void AddChunk(uint64_t logical, const uint8_t* item) {
        // The length opens the chunk item, and the first stripe's device offset follows the
        // 48-byte header and an 8-byte device id. Further stripes are not recorded, so reads and
        // writes go to the first one.
        m_chunks.push_back({logical, Get64(item), Get64(item + 48 + 8)});
    }

    std::fstream m_file;
    // The first superblock as read by Open. AddIncompat reads and writes its own copies and leaves
    // this one as it was.
    std::vector<uint8_t> m_super;
    std::vector<Chunk> m_chunks;
    uint32_t m_sector = 0;
    uint32_t m_node = 0;
};

// The index may equal the item count: InsertItem uses that slot as room for the shifted headers.
uint8_t* ItemAt(std::vector<uint8_t>& leaf, uint32_t i) {
    return &leaf[kHeader + i * kItem];
}
uint8_t* DataOf(std::vector<uint8_t>& leaf, uint32_t i) {
    return &leaf[kHeader + Get32(ItemAt(leaf, i) + 17)];
}
uint32_t Count(const std::vector<uint8_t>& leaf) {
    return Get32(&leaf[96]);
}
// Finds an exact key, taking two keys as equal when neither sorts before the other. Returns -1 if
// there is none, so check before casting the result to an unsigned slot.
int32_t FindItem(std::vector<uint8_t>& leaf, const Key& key) {
    for (uint32_t i = 0; i < Count(leaf); ++i) {
        const Key k = GetKey(ItemAt(leaf, i));
        if (!(k < key) && !(key < k)) {
            return int32_t(i);
        }
    }
    return -1;
}

// Inserts an item in key order; the data areas of the items after it move
// down, as a leaf keeps them back to back from its end.
std::string InsertItem(std::vector<uint8_t>& leaf, const Key& key, const uint8_t* data,
                       uint32_t size) {
    const uint32_t n = Count(leaf);
    uint32_t slot = 0;
    while (slot < n && GetKey(ItemAt(leaf, slot)) < key) {
        ++slot;
    }
    const uint32_t area = uint32_t(leaf.size()) - kHeader;
    // New data ends where the preceding item's data begins, or at the end of the leaf for slot 0.
    // With offsets 16123 and 16070, inserting 53 bytes at slot 1 moves bytes 16070 to 16123 down
    // to 16017 and puts the new data at 16070.
    const uint32_t end = slot == 0 ? area : Get32(ItemAt(leaf, slot - 1) + 17);
    const uint32_t lowest = n == 0 ? area : Get32(ItemAt(leaf, n - 1) + 17);
    // Headers grow up and data grows down, so the lowest data offset must leave room for one more
    // header as well as the new data. Nothing has been changed yet when this fails.
    if (lowest < kItem * (n + 1) + size) {
        return "leaf full";
    }
    uint8_t* base = &leaf[kHeader];
    std::memmove(base + lowest - size, base + lowest, end - lowest);
    // Offsets are corrected while the headers still sit in their old slots; the shift below then
    // carries them along. Pointers from ItemAt or DataOf taken before the insertion may now refer
    // to other items.
    for (uint32_t i = slot; i < n; ++i) {
        Put32(ItemAt(leaf, i) + 17, Get32(ItemAt(leaf, i) + 17) - size);
    }
    std::memmove(ItemAt(leaf, slot + 1), ItemAt(leaf, slot), size_t(n - slot) * kItem);
    uint8_t* item = ItemAt(leaf, slot);
    PutKey(item, key);
    Put32(item + 17, end - size);
    Put32(item + 21, size);
    std::memcpy(base + end - size, data, size);
    Put32(&leaf[96], n + 1);
    return "";
}

// Shortens item `slot` to `size` bytes at the front of its data: the data
// of the items after it move up by what it loses.
void ShrinkItem(std::vector<uint8_t>& leaf, uint32_t slot, uint32_t size) {
    // The item's own bytes are not carried along: its new range covers the tail of the old one.
    // Cutting 500 bytes at offset 1000 to 200 leaves the item at 1300, so the caller must save the
    // front first and write it back afterwards. The new size must not exceed the old.
    const uint32_t n = Count(leaf);
    uint8_t* item = ItemAt(leaf, slot);
    const uint32_t offset = Get32(item + 17);
    const uint32_t cut = Get32(item + 21) - size;
    const uint32_t lowest = Get32(ItemAt(leaf, n - 1) + 17);
    uint8_t* base = &leaf[kHeader];
    std::memmove(base + lowest + cut, base + lowest, offset - lowest);
    for (uint32_t i = slot; i < n; ++i) {
        Put32(ItemAt(leaf, i) + 17, Get32(ItemAt(leaf, i) + 17) + cut);
    }
    Put32(item + 21, size);
    // Clears the gap that opened below the data area.
    std::memset(base + lowest, 0, cut);
}

// The inode number of a root-directory file, by its INODE_REF.
uint64_t FindInode(std::vector<uint8_t>& leaf, const std::string& name) {
    for (uint32_t i = 0; i < Count(leaf); ++i) {
        const Key k = GetKey(ItemAt(leaf, i));
        // Type 12 is INODE_REF, whose key offset is the parent directory; 256 is the root
        // directory of the tree.
        if (k.type != 12 || k.offset != 256) {
            continue;
        }
        const uint8_t* d = DataOf(leaf, i);
        const uint32_t length = uint32_t(d[8] | d[9] << 8);
        if (length == name.size() && std::memcmp(d + 10, name.data(), length) == 0) {
            return k.objectid;
        }
    }
    // Stands for "not found"; callers test for it before using the number.
    return 0;
}

// Returns an empty vector on failure, which callers treat like data that does not compress. A
// codec other than zlib or zstd falls through to LZO.
std::vector<uint8_t> Compress(Codec codec, const uint8_t* data, size_t length) {
    std::vector<uint8_t> out;
    if (codec == Codec::kZlib) {
        uLongf size = compressBound(uLong(length));
        out.resize(size);
        if (compress2(out.data(), &size, data, uLong(length), 6) != Z_OK) {
            return {};
        }
        out.resize(size);
    } else if (codec == Codec::kZstd) {
        out.resize(ZSTD_compressBound(length));
        const size_t size = ZSTD_compress(out.data(), out.size(), data, length, 3);
        if (ZSTD_isError(size)) {
            return {};
        }
        out.resize(size);
    } else {
        out = LzoFrame(data, length);
    }
    return out;
}

}  // namespace

// Builds the btrfs LZO layout: a 4-byte total length, then for each 4096 bytes of input a 4-byte
// segment length and the segment. The total counts itself and the padding, so empty input gives
// four bytes holding the value 4.
std::vector<uint8_t> LzoFrame(const uint8_t* data, size_t length) {
    constexpr size_t kSector = 4096;
    if (lzo_init() != LZO_E_OK) {
        return {};
    }
    std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
    std::vector<uint8_t> out(4);
    // Leaves room for LZO's worst case, in which incompressible input grows slightly.
    std::vector<uint8_t> segment(kSector + kSector / 16 + 64 + 3);
    for (size_t at = 0; at < length; at += kSector) {
        const size_t n = std::min(kSector, length - at);
        lzo_uint size = segment.size();
        if (lzo1x_1_compress(data + at, n, segment.data(), &size, wrk.data()) != LZO_E_OK) {
            return {};
        }
        // A segment's length never straddles a sector.
        const size_t left = kSector - out.size() % kSector;
        // With 4094 bytes written, 2 remain in the sector, so two zeros go in and the length
        // starts at 4096. At an exact boundary the remainder is 4096 and no padding is added.
        if (left < 4) {
            out.resize(out.size() + left, 0);
        }
        const size_t header = out.size();
        out.resize(header + 4 + size);
        Put32(&out[header], uint32_t(size));
        std::memcpy(&out[header + 4], segment.data(), size);
    }
    // Filled in last, when the full size is known.
    Put32(out.data(), uint32_t(out.size()));
    return out;
}

std::string FindExtents(const std::string& path, const std::string& name,
                        std::vector<ExtentPlace>* places) {
    Image image;
    std::string err = image.Open(path);
    std::vector<uint8_t> fs;
    uint64_t fsDevice = 0;
    if (err.empty()) {
        err = image.LoadTree(5, &fs, &fsDevice);
    }
    if (!err.empty()) {
        return err;
    }
    const uint64_t ino = FindInode(fs, name);
    if (ino == 0) {
        return "no file " + name;
    }
    // Cleared only once the file is found, so an earlier error leaves the caller's list alone. A
    // file without extent items gives an empty list and success.
    places->clear();
    for (uint32_t i = 0; i < Count(fs); ++i) {
        const Key k = GetKey(ItemAt(fs, i));
        if (k.objectid != ino || k.type != 108) {
            continue;
        }
        const uint8_t* d = DataOf(fs, i);
        ExtentPlace place{fsDevice, fsDevice + kHeader + Get32(ItemAt(fs, i) + 17), 0, 0};
        // Type 0 is inline data, which lies in the leaf itself; its data address and disk size
        // stay 0.
        if (d[20] != 0) {
            place.data = image.Map(Get64(d + 21));
            place.diskBytes = Get64(d + 29);
        }
        places->push_back(place);
    }
    return "";
}

// The block is given by its device address, not its logical one. Opening the image is still needed
// to learn the node size.
std::string RenewTreeBlockChecksum(const std::string& path, uint64_t block) {
    Image image;
    std::string err = image.Open(path);
    if (!err.empty()) {
        return err;
    }
    std::vector<uint8_t> leaf(image.Node());
    if (!image.Read(block, leaf.data(), leaf.size()) || !image.StoreLeaf(block, &leaf)) {
        return "cannot rewrite the block";
    }
    return "";
}

std::string CompressInline(const std::string& path, const std::string& name, Codec codec) {
    Image image;
    std::string err = image.Open(path);
    std::vector<uint8_t> fs;
    uint64_t fsDevice = 0;
    if (err.empty()) {
        err = image.LoadTree(5, &fs, &fsDevice);
    }
    if (!err.empty()) {
        return err;
    }
    const uint64_t ino = FindInode(fs, name);
    const int32_t slot = ino == 0 ? -1 : FindItem(fs, {ino, 108, 0});
    if (slot < 0) {
        return "no file " + name;
    }
    uint8_t* item = DataOf(fs, uint32_t(slot));
    const uint32_t size = Get32(ItemAt(fs, uint32_t(slot)) + 21);
    // Accepts just an unencoded inline extent whose stated length at byte 8 equals the bytes after
    // the 21-byte header. That length is left alone later, as it keeps describing the uncompressed
    // data.
    if (item[20] != 0 || item[16] != 0 || size < 21 || Get64(item + 8) != size - 21) {
        return "not uncompressed inline data";
    }
    const std::vector<uint8_t> packed = Compress(codec, item + 21, size - 21);
    // The result must be strictly smaller, so it fits over the old data and ShrinkItem gets a size
    // below the present one. An empty inline extent also ends here.
    if (packed.empty() || packed.size() >= size - 21) {
        return "data does not compress";
    }
    item[16] = uint8_t(codec);
    std::memcpy(item + 21, packed.data(), packed.size());
    // The stream now leads the item's data; the rest goes.
    const uint32_t kept = uint32_t(21 + packed.size());
    // ShrinkItem moves the item's range and may overwrite its front, so the header and stream are
    // saved now and put back at the new place.
    std::vector<uint8_t> head(item, item + kept);
    ShrinkItem(fs, uint32_t(slot), kept);
    std::memcpy(DataOf(fs, uint32_t(slot)), head.data(), kept);
    const uint64_t incompat = codec == Codec::kLzo ? 0x8 : codec == Codec::kZstd ? 0x10 : 0;
    if (!image.StoreLeaf(fsDevice, &fs) || !image.AddIncompat(incompat)) {
        return "cannot write tree blocks";
    }
    return "";
}

// Splits one regular extent into compressed extents of up to 128 KiB on the same disk space,
// changing the file, extent and checksum trees together. Data is written piece by piece, while the
// three leaves stay in memory until the end.
std::string CompressFile(const std::string& path, const std::string& name, Codec codec) {
    Image image;
    std::string err = image.Open(path);
    std::vector<uint8_t> fs, extents, csums;
    uint64_t fsDevice = 0, extentDevice = 0, csumDevice = 0;
    if (err.empty()) {
        err = image.LoadTree(5, &fs, &fsDevice);
    }
    if (err.empty()) {
        err = image.LoadTree(2, &extents, &extentDevice);
    }
    if (err.empty()) {
        err = image.LoadTree(7, &csums, &csumDevice);
    }
    if (!err.empty()) {
        return err;
    }
    const uint64_t ino = FindInode(fs, name);
    if (ino == 0) {
        return "no file " + name;
    }
    const int32_t slot = FindItem(fs, {ino, 108, 0});
    if (slot < 0) {
        return "no extent at 0";
    }
    uint8_t* item = DataOf(fs, uint32_t(slot));
    if (Get32(ItemAt(fs, uint32_t(slot)) + 21) != 53 || item[20] != 1 || item[16] != 0) {
        return "not one regular uncompressed extent";
    }
    const uint64_t bytenr = Get64(item + 21);
    const uint64_t total = Get64(item + 29);
    // The file extent must use its disk extent from the start and in full; otherwise the pieces
    // cut below would not match the file's offsets.
    if (Get64(item + 37) != 0 || Get64(item + 45) != total || Get64(item + 8) != total ||
        total % image.Sector() != 0) {
        return "extent not referenced whole";
    }
    const int32_t extentSlot = FindItem(extents, {bytenr, 168, total});
    // The expected 53 bytes are a 24-byte extent header, one type byte (178, a data reference) and
    // 28 bytes of reference. This fixed shape lets the item be copied for the later pieces.
    if (extentSlot < 0 || Get32(ItemAt(extents, uint32_t(extentSlot)) + 21) != 53 ||
        DataOf(extents, uint32_t(extentSlot))[24] != 178) {
        return "no EXTENT_ITEM with one data reference";
    }
    std::vector<uint8_t> extentItem(DataOf(extents, uint32_t(extentSlot)),
                                    DataOf(extents, uint32_t(extentSlot)) + 53);
    std::vector<uint8_t> fileItem(item, item + 53);

    const uint64_t device = image.Map(bytenr);
    std::vector<uint8_t> original(total);
    if (!image.Read(device, original.data(), original.size())) {
        return "short image";
    }
    // A 0x50000-byte extent becomes pieces at 0, 0x20000 and 0x40000, the last 0x10000 long.
    for (uint64_t at = 0; at < total; at += kPiece) {
        const uint64_t length = std::min(kPiece, total - at);
        std::vector<uint8_t> packed = Compress(codec, &original[at], length);
        if (packed.empty() || packed.size() > length) {
            return "data does not compress";
        }
        // Zero padding keeps each piece at its original disk length. The pieces therefore stay
        // back to back, and the total space taken does not change.
        packed.resize(length, 0);
        if (!image.Write(device + at, packed.data(), packed.size())) {
            return "cannot write data";
        }
        // The sums of the piece's sectors, wherever the checksum items hold them.
        for (uint64_t s = 0; s < length; s += image.Sector()) {
            const uint64_t logical = bytenr + at + s;
            bool found = false;
            for (uint32_t i = 0; i < Count(csums) && !found; ++i) {
                const Key k = GetKey(ItemAt(csums, i));
                // A checksum item holds 4 bytes per sector, starting at the logical address in its
                // key offset. With 4096-byte sectors, one 0x3000 past that address is entry 3, at
                // byte 12.
                const uint64_t covers = uint64_t(Get32(ItemAt(csums, i) + 21) / 4) * image.Sector();
                if (k.objectid == kCsumObjectId && k.type == 128 && logical >= k.offset &&
                    logical - k.offset < covers) {
                    // Sums cover the bytes on disk, so they are taken from the compressed, padded
                    // piece. They are replaced in place, and the checksum items keep their keys
                    // and sizes.
                    Put32(DataOf(csums, i) + (logical - k.offset) / image.Sector() * 4,
                          Crc32c(&packed[s], image.Sector()));
                    found = true;
                }
            }
            if (!found) {
                return "no checksum for a sector";
            }
        }
        fileItem[16] = uint8_t(codec);
        Put64(&fileItem[8], length);
        Put64(&fileItem[21], bytenr + at);
        Put64(&fileItem[29], length);
        Put64(&fileItem[37], 0);
        Put64(&fileItem[45], length);
        Put64(&extentItem[41], at);  // the data reference's file offset
        // The first piece reuses the existing items: the file extent is overwritten, and the
        // extent item's key takes the shorter length. The slots found earlier still hold here
        // because nothing has been inserted yet.
        if (at == 0) {
            std::memcpy(item, fileItem.data(), fileItem.size());
            PutKey(ItemAt(extents, uint32_t(extentSlot)), {bytenr, 168, length});
            continue;
        }
        // Later pieces need a new item in both trees, keyed by file offset in one and by logical
        // address in the other. Either leaf may turn out to be full.
        err = InsertItem(fs, {ino, 108, at}, fileItem.data(), 53);
        if (err.empty()) {
            err = InsertItem(extents, {bytenr + at, 168, length}, extentItem.data(), 53);
        }
        if (!err.empty()) {
            return err;
        }
        item = DataOf(fs, uint32_t(FindItem(fs, {ino, 108, 0})));
    }
    // LZO and zstd each have an incompatible-feature bit. Zlib has none, so 0 is passed and the
    // flags stay as they are.
    const uint64_t incompat = codec == Codec::kLzo ? 0x8 : codec == Codec::kZstd ? 0x10 : 0;
    if (!image.StoreLeaf(fsDevice, &fs) || !image.StoreLeaf(extentDevice, &extents) ||
        !image.StoreLeaf(csumDevice, &csums) || !image.AddIncompat(incompat)) {
        return "cannot write tree blocks";
    }
    return "";
}

}  // namespace btrfs_test
