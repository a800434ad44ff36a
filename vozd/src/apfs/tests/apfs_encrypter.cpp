/*
 * Encrypts volume 0 of an APFS image file in place. EncryptVolume goes from the newest checkpoint
 * through the container object map to the volume superblock, and from there through the volume's
 * object map to its file-system tree. ReadOmap and FsWalk only read the image: they keep node
 * copies, edit extents in those copies and record which blocks and mappings must change. The first
 * write comes after the walk has ended, so a malformed tree throws while the image is still
 * untouched. Data, nodes, mappings, keybags and allocation counts are then written in turn, and
 * the container superblocks that lead to the keybag go last.
 */
#include "vozd/src/apfs/tests/apfs_encrypter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "vozd/src/apfs/apfs_crypto.h"
#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/apfs/apfs_object.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_table.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace apfs_test {

namespace {

using namespace VOZD::apfs;

// Fields the driver has no use for.
constexpr size_t kNxFlags = 1264;
constexpr uint64_t kNxCryptoSoftware = 4;
constexpr size_t kApsbFsFlags = 264;
constexpr uint64_t kFsUnencrypted = 1;
constexpr uint64_t kFsOneKey = 8;
constexpr size_t kOmapSnapshots = 36;
// Checkpoint map: count, then mappings (type, subtype, size, pad, volume,
// object id, block).
constexpr size_t kCpmCount = 36;
constexpr size_t kCpmMappings = 40;
constexpr size_t kCpmMappingSize = 40;
constexpr size_t kCpmType = 0;
constexpr size_t kCpmSize = 8;
constexpr size_t kCpmOid = 24;
constexpr size_t kCpmBlock = 32;
// Space manager: chunk geometry, then the main device's counts.
constexpr size_t kSmBlocksPerChunk = 36;
constexpr size_t kSmChunksPerCib = 40;
constexpr size_t kSmCibCount = 64;
constexpr size_t kSmCabCount = 68;
constexpr size_t kSmFreeCount = 72;
constexpr size_t kSmAddrOffset = 80;
// Chunk-info block: count, then 32-byte entries (xid, first block, blocks,
// free blocks, bitmap block).
constexpr size_t kCibCount = 36;
// The fields of entry e start at 40 + e * 32, so the bitmap pointer of entry 2 is at 40 + 64 + 24
// = 128.
constexpr size_t kCibEntries = 40;
constexpr size_t kCibEntrySize = 32;
constexpr size_t kCiFirst = 8;
constexpr size_t kCiBlocks = 16;
constexpr size_t kCiFree = 20;
constexpr size_t kCiBitmap = 24;

// A false condition unwinds EncryptVolume at once. Blocks written before that point are not
// restored.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("encrypting the volume: " + what);
    }
}

// Block access to the image, bounded by the block count in the superblock and not by the file
// size. Writes go straight to the file, so a later Read of the same block sees them.
class Image {
public:
    explicit Image(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR)) {
        Check(m_fd >= 0, "cannot open " + path);
        struct stat st {};
        Check(::fstat(m_fd, &st) == 0, "cannot stat " + path);
        m_bytes = uint64_t(st.st_size);
        uint8_t head[4096];
        // The block size is not known yet, so the read takes 4096 bytes, the smallest size
        // accepted below.
        Check(::pread(m_fd, head, sizeof head, 0) == ssize_t(sizeof head), "image too short");
        Check(Le32(head + kNxMagic) == kNxMagicValue, "no container superblock at block 0");
        m_blockSize = Le32(head + kNxBlockSize);
        // A power of two shares no bit with the number below it: 8192 & 8191 is 0, while 6144 &
        // 6143 is 4096 and is refused. The range check also keeps zero out of the division below.
        Check(m_blockSize >= 4096 && m_blockSize <= 65536 && (m_blockSize & (m_blockSize - 1)) == 0,
              "block size");
        m_blocks = Le64(head + kNxBlockCount);
        // Dividing the file size avoids the overflow that multiplying an arbitrary 64-bit block
        // count could cause. Later block * m_blockSize products then stay within the file's size.
        Check(m_blocks != 0 && m_blocks <= m_bytes / m_blockSize, "block count past the image");
    }
    ~Image() { ::close(m_fd); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    uint32_t BlockSize() const { return m_blockSize; }
    uint64_t Blocks() const { return m_blocks; }

    Bytes Read(uint64_t block) const {
        Check(block < m_blocks, "block past the container");
        Bytes b(m_blockSize);
        Check(::pread(m_fd, b.data(), b.size(), off_t(block * m_blockSize)) == ssize_t(b.size()),
              "read failed");
        return b;
    }
    // A block holding an object whose checksum must hold.
    Bytes ReadObject(uint64_t block, uint16_t type) const {
        // The checksum comes before the type, so a damaged block is reported as damaged and not as
        // an object of the wrong kind.
        Bytes b = Read(block);
        Check(CheckFSum(b.data(), b.size()), "wrong checksum in block " + std::to_string(block));
        Check(ObjectType(b.data()) == type, "unexpected object in block " + std::to_string(block));
        return b;
    }
    // Takes exactly one block and stores it as given. For a block with an object header the caller
    // must have renewed the checksum already.
    void Write(uint64_t block, const Bytes& data) {
        Check(block < m_blocks && data.size() == m_blockSize, "write outside the container");
        Check(::pwrite(m_fd, data.data(), data.size(), off_t(block * m_blockSize)) ==
                  ssize_t(data.size()),
              "write failed");
    }
    void Sync() { Check(::fsync(m_fd) == 0, "fsync failed"); }

private:
    int m_fd;
    uint64_t m_bytes = 0;
    uint32_t m_blockSize = 0;
    uint64_t m_blocks = 0;
};

// Positions are offsets from the start of the node, not pointers, so they can be applied to the
// node's buffer after it has moved into a map.
struct Record {
    size_t key;
    size_t keyLength;
    size_t value;
    size_t valueLength;
};

struct Node {
    uint16_t level = 0;
    std::vector<Record> records;
};

// The records of a B-tree node, every one checked to lie inside it.
Node ParseNode(const Bytes& n, uint32_t subtype) {
    const uint16_t type = ObjectType(n.data());
    Check(type == kTypeBtreeRoot || type == kTypeBtreeNode, "not a tree node");
    Check(ObjectSubtype(n.data()) == subtype, "node of another tree");
    const uint16_t flags = Le16(n.data() + kNodeFlags);
    // Only a root node ends in a footer, which shortens the value area below. The flag must
    // therefore agree with the object type before it is used.
    const bool root = (flags & kNodeRoot) != 0;
    Check(root == (type == kTypeBtreeRoot), "root flag and type disagree");
    Node out;
    out.level = Le16(n.data() + kNodeLevel);
    Check(out.level <= kMaxTreeLevel, "tree too deep");
    const size_t count = Le32(n.data() + kNodeCount);
    // The table of contents follows the header at its stored offset, the keys start where the
    // table ends, and the values are addressed backwards from the end of the node or from its
    // footer.
    const size_t toc = kNodeHeaderSize + Le16(n.data() + kNodeTocOffset);
    const size_t keys = toc + Le16(n.data() + kNodeTocLength);
    const size_t values = n.size() - (root ? kFooterSize : 0);
    // This must hold before the loop, because values - keys would otherwise wrap around and let a
    // bad offset through.
    Check(keys <= values, "table of contents past the node");
    const bool fixed = (flags & kNodeFixed) != 0;
    // A fixed entry is two 16-bit offsets, key and value. A variable one is four 16-bit words: key
    // offset, key length, value offset, value length. That is why the value offset is read at byte
    // 2 or byte 4.
    const size_t entry = fixed ? 4 : 8;
    Check(count * entry <= keys - toc, "more records than the table holds");
    uint16_t fixedKey = 0;
    uint16_t fixedValue = 0;
    if (fixed) {
        FixedRecordSize(subtype, out.level, &fixedKey, &fixedValue);
        Check(fixedKey != 0 && fixedValue != 0, "fixed records in a tree of variable ones");
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* t = n.data() + toc + i * entry;
        Record r{};
        r.key = keys + Le16(t);
        r.keyLength = fixed ? fixedKey : Le16(t + 2);
        const uint16_t v = Le16(t + (fixed ? 2 : 4));
        r.valueLength = fixed ? fixedValue : Le16(t + 6);
        Check(v != kNoOffset, "a record without a value");
        // Both ends are checked before the subtraction below, so values - v can neither wrap
        // around nor land among the table entries.
        Check(r.key + r.keyLength <= values && v <= values - keys, "record past its area");
        // Value offsets count back from the end of the area: in a 4096-byte node that is not a
        // root, an offset of 16 puts the value at byte 4080.
        r.value = values - v;
        Check(r.value >= keys && r.value + r.valueLength <= values, "value past its area");
        out.records.push_back(r);
    }
    return out;
}

// One leaf record of an object map. With `node` and `value` EncryptVolume finds the record again
// in the kept leaf and sets its flag there.
struct Mapping {
    uint64_t oid;
    uint64_t xid;
    uint64_t node;  // the leaf holding the record
    size_t value;
    uint32_t flags;
    uint32_t size;
    uint64_t block;
};

// Every mapping of an object map, its nodes kept for changes. Each level
// must be one below its parent's, so a loop cannot go on.
void ReadOmapTree(const Image& img, uint64_t block, int level, std::map<uint64_t, Bytes>* nodes,
                  std::vector<Mapping>* out) {
    // Catches a node reached from two parents. An ancestor is not in the map until its children
    // are done, so a loop is stopped by the level check instead.
    Check(nodes->count(block) == 0, "object-map node met twice");
    // A level of -1 stands for the root, whose depth is not known beforehand. Its children are
    // then held to node.level - 1, and recursion ends at level 0.
    Bytes n = img.ReadObject(block, level < 0 ? kTypeBtreeRoot : kTypeBtreeNode);
    const Node node = ParseNode(n, kSubtypeOmap);
    Check(level < 0 || node.level == level, "object-map levels out of order");
    for (const Record& r : node.records) {
        Check(r.keyLength >= kOmapKeySize, "short object-map key");
        if (node.level == 0) {
            Check(r.valueLength >= kOmapValueLength, "short object-map value");
            const uint8_t* v = n.data() + r.value;
            out->push_back({Le64(n.data() + r.key + kOmapKeyOid),
                            Le64(n.data() + r.key + kOmapKeyXid), block, r.value,
                            Le32(v + kOmapValueFlags), Le32(v + kOmapValueSize),
                            Le64(v + kOmapValueBlock)});
        } else {
            Check(r.valueLength >= 8, "short object-map child");
            ReadOmapTree(img, Le64(n.data() + r.value), node.level - 1, nodes, out);
        }
    }
    // Moved only now, since the loop above still reads keys and child pointers from the buffer.
    nodes->emplace(block, std::move(n));
}

std::vector<Mapping> ReadOmap(const Image& img, uint64_t omapBlock,
                              std::map<uint64_t, Bytes>* nodes) {
    const Bytes omap = img.ReadObject(omapBlock, kTypeOmap);
    Check(Le32(omap.data() + kOmapSnapshots) == 0, "object map with snapshots");
    std::vector<Mapping> out;
    ReadOmapTree(img, Le64(omap.data() + kOmapTree), -1, nodes, &out);
    return out;
}

// The newest mapping of `oid` at or before `xid`.
Mapping* Lookup(std::vector<Mapping>& map, uint64_t oid, uint64_t xid) {
    // With mappings of one object at transactions 3, 7 and 12, a lookup at 9 gives the one at 7.
    // The result points into `map`, so the vector must not grow while it is in use. A missing
    // object throws, so the result is not null.
    Mapping* best = nullptr;
    for (Mapping& m : map) {
        if (m.oid == oid && m.xid <= xid && (best == nullptr || m.xid > best->xid)) {
            best = &m;
        }
    }
    Check(best != nullptr, "object " + std::to_string(oid) + " not in the object map");
    return best;
}

// Collects what encryption needs without writing. `omap` must keep its size for the life of the
// walk, because `mappings` holds pointers to its elements.
struct FsWalk {
    const Image& img;
    std::vector<Mapping>& omap;
    uint64_t xid;
    uint64_t cryptoIdOffset;
    bool tweakFlag;
    std::vector<uint64_t> order;
    std::map<uint64_t, Bytes> nodes;
    std::set<Mapping*> mappings;
    // Data block -> the number of its first 512-byte unit's tweak.
    std::map<uint64_t, uint64_t> data;
    size_t extents = 0;

    void Walk(uint64_t oid, int level) {
        // Child pointers in this tree are object ids, not block numbers, so each step down goes
        // through the object map.
        Mapping* m = Lookup(omap, oid, xid);
        Check(m->flags == 0 && m->size == img.BlockSize(), "unexpected file-system node mapping");
        Check(nodes.count(m->block) == 0, "file-system node met twice");
        Bytes n = img.ReadObject(m->block, level < 0 ? kTypeBtreeRoot : kTypeBtreeNode);
        Check(ObjectId(n.data()) == oid, "node of another object id");
        const Node node = ParseNode(n, kSubtypeFsTree);
        Check(level < 0 || node.level == level, "file-system tree levels out of order");
        // Recorded before the children are visited, which puts a parent ahead of its subtree.
        // `nodes` is filled in the opposite order, after the children return.
        order.push_back(m->block);
        mappings.insert(m);
        for (const Record& r : node.records) {
            Check(r.keyLength >= 8, "short file-system key");
            if (node.level != 0) {
                Check(r.valueLength == 8, "child pointer of another size");
                Walk(Le64(n.data() + r.value), node.level - 1);
                continue;
            }
            if (KeyWordType(Le64(n.data() + r.key)) == kRecFileExtent) {
                Check(r.keyLength == kFextKeySize && r.valueLength == kFextValueSize,
                      "file extent of another size");
                // Extent edits the record inside n, which is kept below. The changed crypto id
                // thus reaches the image when EncryptVolume writes the node.
                Extent(n.data() + r.value);
            }
        }
        nodes.emplace(m->block, std::move(n));
    }

    // Gives the extent its crypto id and claims its blocks' tweaks.
    void Extent(uint8_t* v) {
        const uint64_t lengthAndFlags = Le64(v + kFextLengthFlags);
        const uint64_t physical = Le64(v + kFextPhysical);
        if (physical == 0) {
            return;  // a hole
        }
        const uint32_t bs = img.BlockSize();
        // Rounds up to whole blocks: with 4096-byte blocks a length of 5000 gives 9095 / 4096 = 2.
        const uint64_t blocks = ((lengthAndFlags & kFextLengthMask) + bs - 1) / bs;
        // Written as a subtraction because physical + blocks could overflow; the test before it
        // keeps the subtraction from wrapping.
        Check(blocks != 0 && physical < img.Blocks() && blocks <= img.Blocks() - physical,
              "extent outside the container");
        const uint64_t cryptoId = physical + cryptoIdOffset;
        const uint64_t flag = uint64_t{kFextCryptoIdIsTweak} << kFextFlagsShift;
        // The flag is set or cleared explicitly, so the result does not depend on what the record
        // held before. The length bits stay as they were.
        Put64(v + kFextLengthFlags, tweakFlag ? lengthAndFlags | flag : lengthAndFlags & ~flag);
        Put64(v + kFextCryptoId, cryptoId);
        const uint64_t unitsPerBlock = bs / kCryptoUnitSize;
        for (uint64_t i = 0; i < blocks; ++i) {
            // With 4096-byte blocks, 512-byte units and an offset of 1000, an extent at block 100
            // has crypto id 1100. Its first block starts at tweak 8800 and block 101 at 8808. A
            // second extent starting at block 101 has crypto id 1101 and arrives at 8808 too.
            const auto [at, fresh] = data.emplace(physical + i, (cryptoId + i) * unitsPerBlock);
            // Shared blocks (clones) have one tweak, as their crypto ids agree.
            Check(fresh || at->second == (cryptoId + i) * unitsPerBlock,
                  "a block shared by extents of different crypto ids");
        }
        ++extents;
    }
};

// Blocks taken from the space manager's main device, its objects kept
// until they are written.
class SpaceManager {
public:
    SpaceManager(Image& img, uint64_t block) : m_img(img), m_block(block) {
        m_object = img.ReadObject(block, kTypeSpaceman);
        const uint8_t* sm = m_object.data();
        // With no address blocks in between, the array read below holds the chunk-info blocks' own
        // numbers.
        Check(Le32(sm + kSmCabCount) == 0, "space managers with address blocks are not handled");
        m_blocksPerChunk = Le32(sm + kSmBlocksPerChunk);
        m_chunksPerCib = Le32(sm + kSmChunksPerCib);
        const uint32_t cibs = Le32(sm + kSmCibCount);
        const uint32_t addresses = Le32(sm + kSmAddrOffset);
        // The product is taken in 64 bits, as a large 32-bit count times 8 would wrap and pass the
        // bound.
        Check(m_blocksPerChunk != 0 && m_chunksPerCib != 0 &&
                  addresses + uint64_t{cibs} * 8 <= m_object.size(),
              "space manager geometry");
        for (uint32_t i = 0; i < cibs; ++i) {
            m_cibBlocks.push_back(Le64(sm + addresses + 8 * i));
        }
    }

    // The first block free in the bitmap, marked used.
    uint64_t Take() {
        // Searches in address-array order and changes only the cached copies. The next Take sees
        // the bit already set and gives another block; the image changes when Write is called.
        for (uint64_t cibBlock : m_cibBlocks) {
            Bytes& cib = Cib(cibBlock);
            const uint32_t entries = Le32(cib.data() + kCibCount);
            Check(kCibEntries + uint64_t{entries} * kCibEntrySize <= cib.size(),
                  "chunk-info block overfull");
            for (uint32_t e = 0; e < entries; ++e) {
                uint8_t* ci = cib.data() + kCibEntries + e * kCibEntrySize;
                const uint64_t bitmapBlock = Le64(ci + kCiBitmap);
                const uint32_t count = Le32(ci + kCiBlocks);
                // A chunk without a bitmap block is all free; giving it one
                // is more than a test needs.
                if (Le32(ci + kCiFree) == 0 || bitmapBlock == 0) {
                    continue;
                }
                Check(count <= m_blocksPerChunk, "chunk larger than its geometry");
                Bytes& bits = Bitmap(bitmapBlock);
                for (uint32_t i = 0; i < count; ++i) {
                    if ((bits[i / 8] >> (i % 8) & 1) != 0) {
                        continue;
                    }
                    // Bit 10 of a chunk is bit 2 of byte 1. In a chunk whose first block is 32768
                    // it stands for block 32778.
                    bits[i / 8] |= uint8_t(1 << (i % 8));
                    // The bitmap bit, the chunk's free count and the device's free count must move
                    // together, or the space manager would contradict itself.
                    Put32(ci + kCiFree, Le32(ci + kCiFree) - 1);
                    uint8_t* sm = m_object.data();
                    Check(Le64(sm + kSmFreeCount) != 0, "free count below the bitmap's");
                    Put64(sm + kSmFreeCount, Le64(sm + kSmFreeCount) - 1);
                    return Le64(ci + kCiFirst) + i;
                }
                // Reached when the scan found no clear bit although the chunk's count was not
                // zero.
                Check(false, "chunk counted free blocks its bitmap does not have");
            }
        }
        Check(false, "no free block");
        return 0;
    }

    // Call it after the last Take; blocks taken later would not be marked used in the image.
    void Write() {
        for (auto& [block, cib] : m_cibs) {
            CreateFSum(cib.data(), cib.size());
            m_img.Write(block, cib);
        }
        // Bitmap blocks are bare bits without an object header. A checksum stored in one would
        // overwrite allocation bits.
        for (auto& [block, bits] : m_bitmaps) {
            m_img.Write(block, bits);
        }
        CreateFSum(m_object.data(), m_object.size());
        m_img.Write(m_block, m_object);
    }

private:
    Bytes& Cib(uint64_t block) {
        auto at = m_cibs.find(block);
        if (at == m_cibs.end()) {
            // References into a std::map survive later insertions, so the ones Take holds stay
            // valid while further blocks are loaded.
            at = m_cibs.emplace(block, m_img.ReadObject(block, kTypeSpacemanCib)).first;
        }
        return at->second;
    }
    Bytes& Bitmap(uint64_t block) {
        auto at = m_bitmaps.find(block);
        if (at == m_bitmaps.end()) {
            at = m_bitmaps.emplace(block, m_img.Read(block)).first;
        }
        return at->second;
    }

    Image& m_img;
    uint64_t m_block;
    Bytes m_object;
    uint32_t m_blocksPerChunk = 0;
    uint32_t m_chunksPerCib = 0;
    std::vector<uint64_t> m_cibBlocks;
    std::map<uint64_t, Bytes> m_cibs;
    std::map<uint64_t, Bytes> m_bitmaps;
};

// The newest checkpoint's superblock in the descriptor ring.
uint64_t NewestCheckpoint(const Image& img, const Bytes& sb0) {
    const uint64_t base = Le64(sb0.data() + kNxDescBase);
    const uint32_t blocks = Le32(sb0.data() + kNxDescBlocks);
    // The area is read below as one run of blocks starting at `base`, which holds only for this
    // form.
    Check((blocks & 0x80000000u) == 0 && blocks != 0, "descriptor area of another form");
    uint64_t best = 0;
    uint64_t bestXid = 0;
    for (uint64_t b = base; b < base + blocks; ++b) {
        // Plain Read, because the ring also holds checkpoint maps and may hold stale or torn
        // blocks. Those are passed over and must not throw.
        const Bytes s = img.Read(b);
        if (ObjectType(s.data()) == kTypeNxSuperblock &&
            Le32(s.data() + kNxMagic) == kNxMagicValue && CheckFSum(s.data(), s.size()) &&
            ObjectXid(s.data()) >= bestXid) {
            best = b;
            bestXid = ObjectXid(s.data());
        }
    }
    // Zero can mean "none found" because block 0 holds the superblock copy and is not part of the
    // ring.
    Check(best != 0, "no checkpoint superblock");
    Check(bestXid == ObjectXid(sb0.data()), "block 0 is not the newest checkpoint: flush first");
    return best;
}

// The space manager's block, from the checkpoint's map.
uint64_t SpaceManagerBlock(const Image& img, const Bytes& cp) {
    const uint64_t base = Le64(cp.data() + kNxDescBase);
    const uint32_t blocks = Le32(cp.data() + kNxDescBlocks);
    const uint32_t index = Le32(cp.data() + kNxDescIndex);
    const uint32_t length = Le32(cp.data() + kNxDescLen);
    Check(length >= 1 && length <= blocks && index < blocks, "checkpoint run");
    const uint64_t oid = Le64(cp.data() + kNxSpaceman);
    // The last block of the run is the superblock, so the loop stops one short, and the index
    // wraps at the end of the ring. With 8 blocks, index 6 and length 4 it reads maps at 6, 7 and
    // 0, leaving the superblock at 1.
    for (uint32_t j = 0; j + 1 < length; ++j) {
        const Bytes map = img.ReadObject(base + (uint64_t{index} + j) % blocks, kTypeCheckpointMap);
        const uint32_t count = Le32(map.data() + kCpmCount);
        Check(kCpmMappings + uint64_t{count} * kCpmMappingSize <= map.size(),
              "checkpoint map overfull");
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* m = map.data() + kCpmMappings + i * kCpmMappingSize;
            // Only the low 16 bits of the type word name the object type; the upper half carries
            // storage flags.
            if (Le64(m + kCpmOid) == oid && Le16(m + kCpmType) == kTypeSpaceman) {
                Check(Le32(m + kCpmSize) == img.BlockSize(), "space manager of several blocks");
                return Le64(m + kCpmBlock);
            }
        }
    }
    Check(false, "space manager not in the checkpoint map");
    return 0;
}

}  // namespace

EncryptedLayout EncryptVolume(const std::string& path, const EncryptSpec& spec) {
    Image img(path);
    const uint32_t bs = img.BlockSize();
    const uint64_t unitsPerBlock = bs / kCryptoUnitSize;
    EncryptedLayout layout;
    layout.blockSize = bs;

    Bytes sb0 = img.ReadObject(0, kTypeNxSuperblock);
    const uint64_t cpBlock = NewestCheckpoint(img, sb0);
    Bytes cp = img.ReadObject(cpBlock, kTypeNxSuperblock);
    const uint64_t xid = ObjectXid(cp.data());
    layout.xid = xid;
    Check(Le64(cp.data() + kNxKeybagBlock) == 0, "the container has a keybag already");

    // Volume 0 through the container object map.
    std::map<uint64_t, Bytes> containerOmapNodes;
    std::vector<Mapping> containerOmap =
        ReadOmap(img, Le64(cp.data() + kNxOmap), &containerOmapNodes);
    const Mapping* volume = Lookup(containerOmap, Le64(cp.data() + kNxVolumes), xid);
    Check(volume->size == bs, "volume superblock of another size");
    layout.volumeSuperblock = volume->block;
    Bytes vsb = img.ReadObject(volume->block, kTypeFs);
    Check(Le32(vsb.data() + kApsbMagic) == kApsbMagicValue, "no volume superblock");
    Check((Le64(vsb.data() + kApsbFsFlags) & kFsUnencrypted) != 0, "the volume is encrypted");
    // A snapshot could still reach older mappings of the same blocks. Those mappings would not be
    // flagged, though the blocks are encrypted in place.
    Check(Le64(vsb.data() + kApsbSnapshots) == 0, "the volume has snapshots");

    // The file-system tree and the extents' data.
    std::map<uint64_t, Bytes> omapNodes;
    std::vector<Mapping> omap = ReadOmap(img, Le64(vsb.data() + kApsbOmap), &omapNodes);
    // The members are filled by position, so a field added to FsWalk or moved there must be
    // matched here.
    FsWalk walk{img, omap, xid, spec.cryptoIdOffset, spec.tweakFlag, {}, {}, {}, {}, 0};
    walk.Walk(Le64(vsb.data() + kApsbRootTree), -1);

    KeyChainSpec keys = spec.keys;
    // The volume's own UUID replaces the one in the spec before `keys` goes to ExpectedVek and
    // later to BuildVolumeKeys, so both work from the same values.
    std::memcpy(keys.volumeUuid.data(), vsb.data() + kApsbUuid, 16);
    layout.vek = ExpectedVek(keys);
    const uint8_t* vek = layout.vek.data();

    // The map has one entry per block, so data shared by clones is encrypted once. A second pass
    // would leave it unreadable with a single decryption.
    for (const auto& [block, firstUnit] : walk.data) {
        Bytes b = img.Read(block);
        XtsEncrypt(vek, firstUnit, b.data(), b.size());
        img.Write(block, b);
    }
    for (const uint64_t block : walk.order) {
        Bytes& n = walk.nodes.at(block);
        // The checksum covers the plain node and must come before encryption: a reader decrypts
        // first and then verifies.
        CreateFSum(n.data(), n.size());
        // A node's tweak comes from the block it lies in, whatever cryptoIdOffset is. With 8 units
        // to a block, the node in block 200 starts at 1600.
        XtsEncrypt(vek, block * unitsPerBlock, n.data(), n.size());
        img.Write(block, n);
    }
    std::set<uint64_t> changedOmapNodes;
    for (Mapping* m : walk.mappings) {
        // The walk's mapping leads back to the object-map leaf kept by ReadOmap, so the flag lands
        // in the copy that is written below.
        uint8_t* v = omapNodes.at(m->node).data() + m->value;
        Put32(v + kOmapValueFlags, Le32(v + kOmapValueFlags) | kOmapValueEncrypted);
        changedOmapNodes.insert(m->node);
    }
    // One leaf usually holds many mappings. The set lets it be checksummed and written once, after
    // its last flag is set.
    for (const uint64_t block : changedOmapNodes) {
        Bytes& n = omapNodes.at(block);
        CreateFSum(n.data(), n.size());
        img.Write(block, n);
    }
    layout.treeNodes = walk.order;
    layout.fileExtents = walk.extents;
    layout.dataBlocks = walk.data.size();

    // The keybags, in blocks the space manager gives.
    SpaceManager sm(img, SpaceManagerBlock(img, cp));
    // Both blocks are taken before the keybags are built, because BuildVolumeKeys needs their
    // numbers.
    layout.containerKeybag = sm.Take();
    layout.volumeKeybag = sm.Take();
    Uuid containerUuid;
    std::memcpy(containerUuid.data(), cp.data() + kNxUuid, 16);
    const VolumeKeys bags =
        BuildVolumeKeys(keys, containerUuid, layout.containerKeybag, layout.volumeKeybag, bs, xid);
    img.Write(layout.containerKeybag, bags.containerKeybag);
    img.Write(layout.volumeKeybag, bags.volumeKeybag);
    sm.Write();

    // One bit is swapped for another and the rest are kept: flags of 1 become 8, and 3 would
    // become 10.
    Put64(vsb.data() + kApsbFsFlags,
          (Le64(vsb.data() + kApsbFsFlags) & ~kFsUnencrypted) | kFsOneKey);
    CreateFSum(vsb.data(), vsb.size());
    // The superblock goes back to the block it came from, so the container object map needs no
    // change.
    img.Write(volume->block, vsb);

    // Block 0 and the checkpoint's superblock get the same keybag fields, but each keeps its other
    // contents and gets its own checksum. They come last, so the keybag they point at has already
    // been written.
    for (const uint64_t block : {cpBlock, uint64_t{0}}) {
        Bytes s = block == 0 ? sb0 : cp;
        Put64(s.data() + kNxKeybagBlock, layout.containerKeybag);
        Put64(s.data() + kNxKeybagCount, 1);
        Put64(s.data() + kNxFlags, Le64(s.data() + kNxFlags) | kNxCryptoSoftware);
        CreateFSum(s.data(), s.size());
        img.Write(block, s);
    }
    // A failed flush throws, so a layout is returned only after fsync has succeeded.
    img.Sync();
    return layout;
}

}  // namespace apfs_test
