// Growing a mounted ext volume in place.
#include "vozd/src/extfs2/extresize.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/api/result.h"
#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/ext_ondisk.h"

namespace VOZD::ExtFS2 {

namespace {

// Grows an ext2/3/4 volume in place: it works out the largest usable size, lays out the added
// groups and writes them so that the superblock with the new size comes last. ExtGrowGeometry
// turns a superblock into numbers, and the free functions derive limits and checksums from it.
// CExtResizeBitmap presents the old block bitmaps as one bit string of the new size, on which
// CExtResize reserves blocks. Extend first plans everything in memory, with the old and new
// geometry side by side, and writes to the volume only once the plan is complete. The old geometry
// and descriptors must stay unchanged meanwhile, because the bit view reads through them.
constexpr const char kSource[] = "voz/vozd/src/extfs2/extresize";

// Superblock offsets used here.
constexpr size_t kSbInodes = 0x00;
constexpr size_t kSbBlocksLo = 0x04;
constexpr size_t kSbRBlocksLo = 0x08;
constexpr size_t kSbFreeBlocksLo = 0x0C;
constexpr size_t kSbFreeInodes = 0x10;
constexpr size_t kSbFirstData = 0x14;
constexpr size_t kSbLogBlock = 0x18;
constexpr size_t kSbLogCluster = 0x1C;
constexpr size_t kSbBlocksPerGroup = 0x20;
constexpr size_t kSbInodesPerGroup = 0x28;
constexpr size_t kSbMagic = 0x38;
constexpr size_t kSbState = 0x3A;
constexpr size_t kSbRevLevel = 0x4C;
constexpr size_t kSbInodeSize = 0x58;
constexpr size_t kSbGroupNr = 0x5A;
constexpr size_t kSbCompat = 0x5C;
constexpr size_t kSbIncompat = 0x60;
constexpr size_t kSbRoCompat = 0x64;
constexpr size_t kSbUuid = 0x68;
constexpr size_t kSbReservedGdt = 0xCE;
constexpr size_t kSbDescSize = 0xFE;
constexpr size_t kSbBlocksHi = 0x150;
constexpr size_t kSbRBlocksHi = 0x154;
constexpr size_t kSbFreeBlocksHi = 0x158;
constexpr size_t kSbLogFlex = 0x174;
constexpr size_t kSbOverhead = 0x248;
// Two 32-bit group numbers stand here; Load reads the second one 4 bytes further on.
constexpr size_t kSbBackupBgs = 0x24C;
constexpr size_t kSbChecksumSeed = 0x270;
// Last word of the 1024-byte superblock, so the checksum covers the 1020 bytes in front of it.
constexpr size_t kSbChecksum = 0x3FC;

// Descriptor offsets (low half / high half).
constexpr size_t kGdBlockBitmap = 0x00, kGdBlockBitmapHi = 0x20;
constexpr size_t kGdInodeBitmap = 0x04, kGdInodeBitmapHi = 0x24;
constexpr size_t kGdInodeTable = 0x08, kGdInodeTableHi = 0x28;
constexpr size_t kGdFreeBlocks = 0x0C, kGdFreeBlocksHi = 0x2C;
constexpr size_t kGdFreeInodes = 0x0E, kGdFreeInodesHi = 0x2E;
constexpr size_t kGdUsedDirs = 0x10, kGdUsedDirsHi = 0x30;
constexpr size_t kGdFlags = 0x12;
constexpr size_t kGdBlockCsum = 0x18, kGdBlockCsumHi = 0x38;
constexpr size_t kGdInodeCsum = 0x1A, kGdInodeCsumHi = 0x3A;
constexpr size_t kGdItableUnused = 0x1C, kGdItableUnusedHi = 0x32;
constexpr size_t kGdChecksum = 0x1E;

// Inode numbers start at 1, so this inode is record 6 of group 0's table: with 256-byte inodes it
// begins at byte 1536.
constexpr uint32_t kResizeInode = 7;

constexpr int32_t Code(Result r) {
    return int32_t(r);
}

// The high half is read only on a wide volume; elsewhere that field has no meaning and must not
// leak into the count.
uint64_t Blocks64(const uint8_t* sb, size_t lo, size_t hi, bool wide) {
    return Le32(sb, lo) | (wide ? uint64_t(Le32(sb, hi)) << 32 : 0);
}

// Without wide the upper 32 bits of v are dropped, so callers must have bounded the value before;
// Extend does so for the new size.
void PutBlocks64(uint8_t* sb, size_t lo, size_t hi, bool wide, uint64_t v) {
    PutLe32(sb, lo, uint32_t(v));
    if (wide) {
        PutLe32(sb, hi, uint32_t(v >> 32));
    }
}

// Descriptor fields of a table with records of geo.descSize bytes.
struct Desc {
    // Not owned. The setters are const because they change the bytes pointed at, not the view
    // itself.
    uint8_t* p;
    // True when the record has its second 32 bytes. In a 32-byte record the high-half offsets
    // would land in the next group's descriptor, so neither getters nor setters touch them then.
    bool wide;
    uint64_t Get32(size_t lo, size_t hi) const {
        return Le32(p, lo) | (wide ? uint64_t(Le32(p, hi)) << 32 : 0);
    }
    void Set32(size_t lo, size_t hi, uint64_t v) const {
        PutLe32(p, lo, uint32_t(v));
        if (wide) {
            PutLe32(p, hi, uint32_t(v >> 32));
        }
    }
    uint32_t Get16(size_t lo, size_t hi) const {
        return Le16(p, lo) | (wide ? uint32_t(Le16(p, hi)) << 16 : 0);
    }
    void Set16(size_t lo, size_t hi, uint32_t v) const {
        PutLe16(p, lo, uint16_t(v));
        if (wide) {
            PutLe16(p, hi, uint16_t(v >> 16));
        }
    }
    uint64_t BlockBitmap() const { return Get32(kGdBlockBitmap, kGdBlockBitmapHi); }
    uint64_t InodeBitmap() const { return Get32(kGdInodeBitmap, kGdInodeBitmapHi); }
    uint64_t InodeTable() const { return Get32(kGdInodeTable, kGdInodeTableHi); }
    uint16_t Flags() const { return Le16(p, kGdFlags); }
    void SetFlags(uint16_t f) const { PutLe16(p, kGdFlags, f); }
};

// One view serves both const and writable tables, hence the cast: on a table that was passed as
// const only the getters may be used. The group is not checked against the table's size.
Desc DescOf(const ExtGrowGeometry& geo, const uint8_t* table, uint64_t group) {
    return Desc{const_cast<uint8_t*>(table) + group * geo.descSize, geo.descSize >= 64};
}

// Blocks of group g in a volume of `blocks` blocks.
uint64_t GroupSize(const ExtGrowGeometry& geo, uint64_t blocks, uint64_t g) {
    const uint64_t start = geo.firstData + g * uint64_t(geo.blocksPerGroup);
    if (start >= blocks) {
        return 0;
    }
    return std::min<uint64_t>(geo.blocksPerGroup, blocks - start);
}

// Multiplies up from base until g is reached or passed: for g 49 and base 7 it goes 7, 49 and
// matches. A g of 1 does not match, so HasSuper deals with group 1 beforehand. The base must be
// above 1 or the loop would not end.
bool IsPowerOf(uint64_t g, uint64_t base) {
    uint64_t v = base;
    while (v < g) {
        v *= base;
    }
    return v == g;
}

}  // namespace

// ---------------------------------------------------------------------------
// Geometry

Result ExtGrowGeometry::Load(const uint8_t* sb) {
    // The limit on the shift allows block sizes from 1024 to 65536 bytes and is tested before the
    // shift is used.
    if (sb == nullptr || Le16(sb, kSbMagic) != kExtMagic || Le32(sb, kSbLogBlock) > 6) {
        return api::kErrNotRecognised;
    }
    blockSize = 1024u << Le32(sb, kSbLogBlock);
    firstData = Le32(sb, kSbFirstData);
    blocksPerGroup = Le32(sb, kSbBlocksPerGroup);
    inodesPerGroup = Le32(sb, kSbInodesPerGroup);
    // Revision 0 has fixed 128-byte inodes; the size field counts only from later revisions on.
    inodeSize = Le32(sb, kSbRevLevel) == 0 ? 128 : Le16(sb, kSbInodeSize);
    compat = Le32(sb, kSbCompat);
    incompat = Le32(sb, kSbIncompat);
    roCompat = Le32(sb, kSbRoCompat);
    // The descriptor size field is valid only with the 64-bit feature; otherwise records have 32
    // bytes.
    descSize = (incompat & kIncompat64Bit) != 0 ? Le16(sb, kSbDescSize) : 32;
    // Later code leans on these bounds. A group's bitmap must fit in one block and end on a byte
    // boundary, the divisors must not be zero, and a descriptor must fit the 1024-byte copy in
    // ExtDescChecksum. A failure here leaves the object partly filled, so it must not be used.
    if (descSize < 32 || descSize > 1024 || (descSize & (descSize - 1)) != 0 || inodeSize < 128 ||
        inodeSize > blockSize || blocksPerGroup == 0 || blocksPerGroup % 8 != 0 ||
        blocksPerGroup > blockSize * 8 || inodesPerGroup == 0 || inodesPerGroup % 8 != 0) {
        return api::kErrNotRecognised;
    }
    descPerBlock = blockSize / descSize;
    // Rounded up to whole blocks: 2008 inodes of 256 bytes are 514048 bytes, which take 126 blocks
    // of 4096. The product is formed in 64 bits so that it cannot overflow.
    itableBlocks = uint32_t((uint64_t(inodesPerGroup) * inodeSize + blockSize - 1) / blockSize);
    reservedGdt = Le16(sb, kSbReservedGdt);
    // The exponent is capped at 31 to keep the shift defined whatever the byte holds. Without
    // flex_bg each group stands alone, as a flex group of one.
    flexSize = (incompat & kIncompatFlexBg) != 0 ? 1u << std::min<uint32_t>(sb[kSbLogFlex], 31) : 1;
    blocks = Blocks64(sb, kSbBlocksLo, kSbBlocksHi, (incompat & kIncompat64Bit) != 0);
    // GroupsFor uses firstData and blocksPerGroup, and DescBlocksFor uses descPerBlock, so these
    // two calls have to come after those fields are set.
    groups = GroupsFor(blocks);
    descBlocks = DescBlocksFor(groups);
    backupBgs[0] = Le32(sb, kSbBackupBgs);
    backupBgs[1] = Le32(sb, kSbBackupBgs + 4);
    // Seed for the descriptor, bitmap and inode checksums: the stored one if the volume has it,
    // else the CRC of the 16-byte UUID.
    csumSeed = (incompat & kIncompatCsumSeed) != 0 ? Le32(sb, kSbChecksumSeed)
                                                   : crc32c(0xFFFFFFFFu, sb + kSbUuid, 16);
    if (blocks <= firstData || groups == 0) {
        return api::kErrNotRecognised;
    }
    return api::kOk;
}

// Tells which groups carry a copy of the superblock and descriptor table. With sparse_super these
// are 0, 1 and the powers of 3, 5 and 7, such as 3, 5, 7, 9, 25, 27 and 49; without it every group
// has one.
bool ExtGrowGeometry::HasSuper(uint64_t g) const {
    if (g == 0) {
        return true;
    }
    // This feature takes precedence over the power rule. An entry of 0 names no backup, since
    // group 0 has already been answered above.
    if ((compat & kCompatSparseSuper2) != 0) {
        return g == backupBgs[0] || g == backupBgs[1];
    }
    if ((roCompat & kRoCompatSparseSuper) == 0 || g == 1) {
        return true;
    }
    // Powers of odd numbers are odd, so half of the groups need no multiplication loop.
    if (g % 2 == 0) {
        return false;
    }
    return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
}

// Either feature gives descriptors a checksum and makes their uninitialised flags count. Which
// algorithm applies is decided by MetadataCsum.
bool ExtGrowGeometry::GroupChecksums() const {
    return (roCompat & (kRoCompatGdtCsum | kRoCompatMetadataCsum)) != 0;
}

bool ExtGrowGeometry::MetadataCsum() const {
    return (roCompat & kRoCompatMetadataCsum) != 0;
}

// Rounds up, so a started group counts. With firstData 1 and 8192 blocks per group, 8193 blocks
// make one group and 8194 make two.
uint32_t ExtGrowGeometry::GroupsFor(uint64_t n) const {
    if (n <= firstData || blocksPerGroup == 0) {
        return 0;
    }
    return uint32_t((n - 1 - firstData) / blocksPerGroup + 1);
}

// Also rounds up: with 4096-byte blocks and 32-byte records, 128 groups need one block and 129
// need two.
uint32_t ExtGrowGeometry::DescBlocksFor(uint32_t g) const {
    return g == 0 ? 0 : (g - 1) / descPerBlock + 1;
}

// The result is the total size the volume could reach, not the number of blocks that could be
// added. It is capped at 32 bits even for a 64-bit volume, and Extend refuses a request above it.
Result ExtGetAvailableExpandBlocks(const uint8_t* super, bool quick, uint64_t* maximum) {
    if (maximum == nullptr) {
        return api::kErrInvalid;
    }
    ExtGrowGeometry geo;
    const Result rc = geo.Load(super);
    if (rc != api::kOk) {
        return rc;
    }
    uint64_t max = 0;
    // Here the groups stay as they are, so the limit is the end of the last group once it is
    // filled up.
    if ((geo.compat & kCompatSparseSuper2) != 0 && quick) {
        max = uint64_t(geo.blocksPerGroup) * geo.groups + geo.firstData;
    } else if ((geo.compat & kCompatResizeInode) != 0) {
        // The table may grow into its reserved blocks. With 128 descriptors per block, 1 table
        // block, 1023 reserved ones and 32768 blocks per group this gives 4294967296 blocks plus
        // firstData, which the cap below brings down to 0xFFFFFFFF.
        max = uint64_t(geo.descPerBlock) * (geo.reservedGdt + geo.descBlocks) * geo.blocksPerGroup +
              geo.firstData;
    } else {
        // meta_bg needs no room, and without a resize inode the table makes
        // its room by moving what follows it.
        max = 0xFFFFFFFFu;
    }
    *maximum = std::min<uint64_t>(max, 0xFFFFFFFFu);
    return api::kOk;
}

// Trims the wanted size until its last group is worth having. The geometry passed in is the one
// before growth, so the result can be smaller than the present size; Extend then changes nothing.
Result ExtFitBlocksInGroup(const ExtGrowGeometry& geo, uint64_t wanted, uint64_t* fitted) {
    if (fitted == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t n = wanted;
    const bool resizeInode = (geo.compat & kCompatResizeInode) != 0;
    const bool metaBg = (geo.incompat & kIncompatMetaBg) != 0;
    // Each further round drops the whole last group, so n strictly falls and the loop ends at
    // group 0 at the latest. After the first cut the last group is a full one.
    for (;;) {
        if (n <= geo.firstData) {
            return api::kErrFormatLimit;
        }
        // With firstData 0, 32768 blocks per group and an inode table of 512 blocks, 33000 wanted
        // blocks leave 232 in group 1. That is less than its 514 blocks of bitmaps and table
        // alone, so n becomes 32768.
        const uint64_t data = n - geo.firstData;
        const uint64_t last = (data + geo.blocksPerGroup - 1) / geo.blocksPerGroup - 1;
        const uint64_t size =
            data % geo.blocksPerGroup != 0 ? data % geo.blocksPerGroup : geo.blocksPerGroup;
        // Its own bitmaps and inode table, wherever flex_bg puts them: as
        // the last group it heads no other group's tables.
        uint64_t meta = geo.itableBlocks + 2;
        if (geo.HasSuper(last)) {
            meta += 1;
            if (!metaBg) {
                const uint32_t d = geo.DescBlocksFor(uint32_t(last + 1));
                // While reserved blocks absorb the table's growth, table and reserve together keep
                // their size, so the larger of this sum and the new table is what a backup
                // occupies.
                const uint32_t kept = geo.descBlocks + (resizeInode ? geo.reservedGdt : 0);
                meta += std::max(d, kept);
            }
        }
        if (metaBg) {
            meta += 1;
        }
        // Group 0 cannot be dropped, so it either has room beyond its metadata or the request
        // fails.
        if (last == 0) {
            if (size <= meta) {
                return api::kErrFormatLimit;
            }
            break;
        }
        // A further group must offer more than 50 blocks beyond its own metadata, otherwise it is
        // left off.
        if (size <= meta + 50) {
            n -= size;
            continue;
        }
        break;
    }
    *fitted = n;
    return api::kOk;
}

// Returns the 16 bits for the descriptor's checksum field. They cover the group number and the
// rest of the record, so this must run after the last change to any other field. With both
// features set, metadata_csum wins; with neither, the result is 0.
uint16_t ExtDescChecksum(const ExtGrowGeometry& geo, const uint8_t* super, uint64_t group,
                         const uint8_t* desc) {
    uint8_t number[4];
    PutLe32(number, 0, uint32_t(group));
    if (geo.MetadataCsum()) {
        // The checksum is computed as if its own field were zero. A copy is used so that the
        // caller's record stays as it is.
        uint8_t copy[1024];
        std::memcpy(copy, desc, geo.descSize);
        PutLe16(copy, kGdChecksum, 0);
        uint32_t crc = crc32c(geo.csumSeed, number, 4);
        crc = crc32c(crc, copy, geo.descSize);
        return uint16_t(crc);
    }
    if ((geo.roCompat & kRoCompatGdtCsum) != 0) {
        uint16_t crc = crc16(0xFFFF, super + kSbUuid, 16);
        crc = crc16(crc, number, 4);
        crc = crc16(crc, desc, kGdChecksum);
        // The older CRC16 skips the field instead of zeroing it. A 32-byte record ends with that
        // field, so only larger records have a remainder to add: 32 bytes for a 64-byte one.
        if (geo.descSize > kGdChecksum + 2) {
            crc = crc16(crc, desc + kGdChecksum + 2, geo.descSize - kGdChecksum - 2);
        }
        return crc;
    }
    return 0;
}

// Not seeded with the volume's seed, unlike the other CRC32C sums here. It has to be taken after
// all other superblock fields are set, the group number of a backup included.
uint32_t ExtSuperChecksum(const uint8_t* super) {
    return crc32c(0xFFFFFFFFu, super, kSbChecksum);
}

// Covers the inode number, the generation word at 0x64 and then the record with both checksum
// halves zeroed. The caller stores the low half at 0x7C and, under the same condition as below,
// the high half at 0x82.
uint32_t ExtInodeChecksum(uint32_t seed, uint32_t number, const uint8_t* record, uint32_t size) {
    uint8_t copy[4096];
    size = std::min<uint32_t>(size, sizeof copy);
    std::memcpy(copy, record, size);
    PutLe16(copy, 0x7C, 0);
    // The high half exists only if the record is longer than 128 bytes and its extra part, whose
    // length stands at 0x80, reaches at least 4 bytes and so includes 0x82.
    const bool hi = size > 128 && Le16(copy, 0x80) >= 4;
    if (hi) {
        PutLe16(copy, 0x82, 0);
    }
    uint8_t word[4];
    PutLe32(word, 0, number);
    uint32_t crc = crc32c(seed, word, 4);
    PutLe32(word, 0, Le32(record, 0x64));
    crc = crc32c(crc, word, 4);
    return crc32c(crc, copy, size);
}

// ---------------------------------------------------------------------------
// The block view of the grown volume

CExtResizeBitmap::CExtResizeBitmap(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : m_pMm(mm), m_pLog(log) {}

// The bitmap came from the memory manager through placement new, so it is released through Destroy
// and not with delete.
CExtResizeBitmap::~CExtResizeBitmap() {
    if (m_pBits != nullptr) {
        m_pBits->Destroy();
    }
}

// Plain function for the callback table: context is the object that Init registered. The offset is
// a reference in the callback's signature but is not advanced here.
int32_t CExtResizeBitmap::WrapRead(void* context, uint64_t& offset, size_t count, void* dst) {
    return Code(static_cast<CExtResizeBitmap*>(context)->Read(dst, offset, count));
}

// Supplies the old volume's bitmaps as one string of bytes in which bit 0 is block firstData. A
// group's part comes from its bitmap block, from the descriptor's counts if the bitmap is
// uninitialised, or is zero for groups the old volume does not have. All disk reads share m_block,
// so calls must not overlap.
Result CExtResizeBitmap::Read(void* buffer, uint64_t offset, uint64_t count) {
    const uint32_t bytes = m_geo->blocksPerGroup / 8;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const uint64_t g = offset / bytes;
        const uint32_t at = uint32_t(offset % bytes);
        // A request is cut at group borders. With 1024 bytes per group, offset 1500 and count 1000
        // give 548 bytes from byte 476 of group 1, then 452 bytes from the start of group 2.
        const uint32_t n = uint32_t(std::min<uint64_t>(count, bytes - at));
        std::memset(out, 0, n);
        // Added groups stay all zero, thus free, until AllocateGroupBlocks reserves their
        // metadata.
        if (g < m_geo->groups) {
            const Desc d = DescOf(*m_geo, m_pDesc, g);
            const uint64_t bb = d.BlockBitmap();
            // The flag counts only if descriptors have checksums; otherwise the bitmap on disk is
            // what holds.
            if (bb != 0 && (d.Flags() & kBgBlockUninit) != 0 && m_geo->GroupChecksums()) {
                const uint64_t own = GroupSize(*m_geo, m_geo->blocks, g);
                const uint64_t free = d.Get16(kGdFreeBlocks, kGdFreeBlocksHi);
                // An uninitialised bitmap stands for used blocks at the group's start and free
                // ones after them, so the free count is enough to rebuild it.
                const uint64_t used = free < own ? own - free : 0;
                // Bit window of this piece. With 600 used blocks, a piece from byte 64 on starts
                // at bit 512 and gets its first 88 bits set.
                const uint64_t a = uint64_t(at) * 8;
                const uint64_t e = std::min<uint64_t>(used, a + uint64_t(n) * 8);
                if (a < e) {
                    SetBits(out, 0, e - a);
                }
            } else if (bb != 0) {
                const Result rc = m_io->ReadBlocks(bb, m_block.data(), 1);
                if (rc != api::kOk) {
                    return rc;
                }
                std::memcpy(out, m_block.data() + at, n);
            }
        }
        out += n;
        offset += n;
        count -= n;
    }
    return api::kOk;
}

// Keeps pointers to geo, desc and io instead of copies, so all three must outlive the bitmap and
// keep describing the old volume. Only the bit string has the new length.
Result CExtResizeBitmap::Init(const ExtGrowGeometry& geo, const uint8_t* desc, IExtGrowIo* io,
                              uint64_t newBlocks, bool groupsAdded) {
    m_geo = &geo;
    m_pDesc = desc;
    m_io = io;
    m_block.assign(geo.blockSize, 0);
    if (m_pBits == nullptr) {
        m_pBits = new (m_pMm) CExtSpBitmap(m_pMm, m_pLog);
        if (m_pBits == nullptr) {
            return api::kErrNoMemory;
        }
    }
    m_pBits->SetTail(true);
    static const bitmap_operations kOps = {&CExtResizeBitmap::WrapRead, nullptr};
    // One frame is exactly one group's bitmap, and UsedInGroup and IsGroupChanged rely on that
    // when they pass group numbers as frame numbers.
    const int32_t rc =
        m_pBits->Init(newBlocks - geo.firstData, geo.blocksPerGroup / 8, &kOps, this);
    if (rc != 0) {
        return Result(rc);
    }
    // The old last group's padding (set on disk) becomes the added blocks.
    const uint64_t oldData = geo.blocks - geo.firstData;
    // Blocks used by the old last group, where a full group counts as blocksPerGroup and not 0.
    // With 10000 old data blocks and 8192 per group, h is 1808.
    const uint64_t h =
        oldData % geo.blocksPerGroup != 0 ? oldData % geo.blocksPerGroup : geo.blocksPerGroup;
    const uint64_t newData = newBlocks - geo.firstData;
    uint64_t m = geo.blocksPerGroup;
    // With groups added, the old last group becomes full: in the example 6384 bits from bit 10000
    // are freed. Without, it ends where the volume ends: at 12000 data blocks m is 3808 and 2000
    // bits are freed.
    if (!groupsAdded) {
        m = newData % geo.blocksPerGroup != 0 ? newData % geo.blocksPerGroup : geo.blocksPerGroup;
    }
    if (m > h) {
        const int32_t frc = m_pBits->MarkAsFree(oldData, m - h);
        if (frc != 0) {
            return Result(frc);
        }
    }
    return api::kOk;
}

// Callers pass block numbers of the volume; the bits start at firstData, so that is taken off.
// Blocks in front of it have no bit and are refused.
Result CExtResizeBitmap::MarkAsUsed(uint64_t block, uint64_t count) {
    if (block < m_geo->firstData) {
        return api::kErrInvalid;
    }
    return Result(m_pBits->MarkAsUsed(block - m_geo->firstData, count));
}

Result CExtResizeBitmap::MarkAsFree(uint64_t block, uint64_t count) {
    if (block < m_geo->firstData) {
        return api::kErrInvalid;
    }
    return Result(m_pBits->MarkAsFree(block - m_geo->firstData, count));
}

// A range that begins before firstData counts as used without a look at the bits, so it cannot be
// mistaken for free space.
bool CExtResizeBitmap::IsUsed(uint64_t block, uint64_t count) {
    return block < m_geo->firstData || m_pBits->IsUsed(block - m_geo->firstData, count);
}

// Start and end are block numbers and are turned into bit positions, with anything below firstData
// becoming 0. A result of 0 means nothing was found, and *first is then left untouched.
uint64_t CExtResizeBitmap::FindFree(uint64_t count, uint64_t start, uint64_t end, uint64_t flags,
                                    uint64_t* first) {
    const uint64_t fd = m_geo->firstData;
    const uint64_t limit = end > fd ? end - fd : 0;
    uint64_t pos = 0;
    const uint64_t len = m_pBits->FindFree(count, start > fd ? start - fd : 0, &limit, flags, &pos);
    if (len != 0 && first != nullptr) {
        *first = pos + fd;
    }
    return len;
}

// The buffer must have room for blocksPerGroup / 8 bytes; anything the caller put behind them is
// kept.
Result CExtResizeBitmap::GetGroupBits(uint64_t group, uint8_t* out) {
    const uint32_t bytes = m_geo->blocksPerGroup / 8;
    return Result(m_pBits->GetBitmap(out, group * bytes, bytes));
}

uint64_t CExtResizeBitmap::GetZeros() const {
    return m_pBits->GetZeros();
}

// The last frame can be short and is counted by its real bits: with 3615 bits of which 3000 are
// free, 615 are used.
uint64_t CExtResizeBitmap::UsedInGroup(uint64_t group) {
    const uint64_t bits = group + 1 == m_pBits->GetFrameCount() ? m_pBits->GetLastFrameBits()
                                                                : m_pBits->GetFrameBits();
    return bits - m_pBits->GetFrameFree(group);
}

bool CExtResizeBitmap::IsGroupChanged(uint64_t group) const {
    return m_pBits->IsFrameChanged(group);
}

// ---------------------------------------------------------------------------
// The extension

CExtResize::CExtResize(api::IBaseMemoryManager* mm, api::IBaseLog* log) : m_pMm(mm), m_pLog(log) {}

// Returns the code it was given so that a failure can be logged and returned in one statement.
// Extend logs the failures of its helpers again, so one error can appear with two line numbers.
Result CExtResize::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(Code(code), kSource, uint64_t(line));
    }
    return code;
}

// Changes nothing: a smaller size is not supported, the same size succeeds, and a larger one is
// invalid here because growing goes through Extend.
Result CExtResize::Shrink(uint64_t current, uint64_t newBlocks) const {
    if (newBlocks < current) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    return newBlocks == current ? api::kOk : LogError(api::kErrInvalid, __LINE__);
}

// Fills the descriptors of the added groups and reserves their blocks in the bits. Groups must be
// handled in rising order, because a later flex member is placed by the descriptor in front of it.
// If firstNew lies inside a flex group, that is the descriptor of an old group.
Result CExtResize::AllocateGroupBlocks(const ExtGrowGeometry& geo, uint32_t firstNew,
                                       uint32_t groups, uint8_t* desc, CExtResizeBitmap* bits) {
    const uint32_t reserved = geo.descBlocks + geo.reservedGdt;
    // Never larger than the number of groups: a flex size of 16 on a volume of 10 groups works as
    // 10.
    const uint32_t flex = std::max<uint32_t>(1, std::min(geo.flexSize, groups));
    const bool checks = geo.GroupChecksums();
    const uint32_t t = geo.itableBlocks;
    for (uint32_t g = firstNew; g < groups; ++g) {
        const Desc d = DescOf(geo, desc, g);
        const uint64_t size = GroupSize(geo, geo.blocks, g);
        const uint64_t start = geo.firstData + uint64_t(g) * geo.blocksPerGroup;
        uint16_t flags = 0;
        if (checks) {
            // The last group does not get the uninitialised flag, so its bitmap is written out in
            // full.
            flags = kBgInodeUninit | (g + 1 != groups ? kBgBlockUninit : 0);
            d.Set16(kGdItableUnused, kGdItableUnusedHi, geo.inodesPerGroup);
        }
        // A starting value only: Extend sets the free count again from the bits once all blocks
        // are placed.
        d.Set16(kGdFreeBlocks, kGdFreeBlocksHi, uint32_t(size));
        d.Set16(kGdFreeInodes, kGdFreeInodesHi, geo.inodesPerGroup);
        d.Set16(kGdUsedDirs, kGdUsedDirsHi, 0);
        const uint64_t overhead = geo.HasSuper(g) ? 1 + reserved : 0;
        if (overhead >= size) {
            return LogError(api::kErrFormatLimit, __LINE__);
        }
        // The backup area is taken before the search below, otherwise a bitmap or table could be
        // placed on it.
        if (overhead != 0 && bits->MarkAsUsed(start, overhead) != api::kOk) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        uint64_t bb = 0;
        uint64_t ib = 0;
        uint64_t it = 0;
        // A flex group's tables follow one another from its first group on
        // (and may run on into the next groups); each later member takes
        // the blocks after the previous member's.
        const uint64_t head = uint64_t(g / flex) * flex;
        // The search may use the whole flex group but not go past the volume: with flex 16, group
        // 20 has head 16 and may search up to the end of group 31.
        const uint64_t lastGroup = std::min<uint64_t>(groups, head + flex);
        const uint64_t end =
            std::min<uint64_t>(geo.blocks, geo.firstData + lastGroup * geo.blocksPerGroup);
        uint64_t hintB = 0;
        uint64_t hintI = 0;
        uint64_t hintT = 0;
        if (flex == 1 || g == head) {
            // The first group leaves room for all n members: n block bitmaps, then n inode
            // bitmaps, then the tables. With n 16 and a first usable block S, these begin at S, S
            // + 16 and S + 32.
            const uint32_t n = std::min(flex, groups - g);
            hintB = start + overhead;
            hintI = hintB + n;
            hintT = hintI + n;
            // This group also holds other groups' tables, which its own descriptor does not imply,
            // so it needs a real bitmap.
            if (n > 1) {
                flags &= uint16_t(~kBgBlockUninit);
            }
        } else {
            // Each kind continues directly behind the previous member's: one block on for the
            // bitmaps, a whole table's length on for the inode table.
            const Desc prev = DescOf(geo, desc, g - 1);
            hintB = prev.BlockBitmap() + 1;
            hintI = prev.InodeBitmap() + 1;
            hintT = prev.InodeTable() + t;
        }
        // A run that is found is marked used in the same call, so the following searches cannot
        // return it. After a failure the marks stay, but Extend then gives up before it has
        // written anything.
        const uint64_t mark = api::kFindExact | api::kFindMarkUsed;
        if (bits->FindFree(1, hintB, end, mark, &bb) != 1 ||
            bits->FindFree(1, hintI, end, mark, &ib) != 1 ||
            bits->FindFree(t, hintT, end, mark, &it) != t) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(api::kLogWarning, 0, "No room for the tables of group %u", g);
            }
            return LogError(api::kErrFormatLimit, __LINE__);
        }
        d.Set32(kGdBlockBitmap, kGdBlockBitmapHi, bb);
        d.Set32(kGdInodeBitmap, kGdInodeBitmapHi, ib);
        d.Set32(kGdInodeTable, kGdInodeTableHi, it);
        d.SetFlags(flags);
    }
    return api::kOk;
}

// Makes room for a longer descriptor table where no reserved blocks exist. For each old group with
// a copy, the blocks behind the table are reserved if free, listed as moves if they hold group
// metadata, and otherwise end the attempt. Nothing is moved yet: PlaceMoves picks the targets and
// Extend copies the data. New groups need no such step, as their larger table is reserved on
// allocation.
Result CExtResize::ClaimTableRoom(const ExtGrowGeometry& oldGeo, const ExtGrowGeometry& geo,
                                  const uint8_t* oldDesc, CExtResizeBitmap* bits,
                                  std::vector<TableMove>* moves,
                                  std::vector<std::pair<uint64_t, uint64_t>>* room) {
    const uint64_t home = geo.SuperBlockHome();
    // Whose metadata a block is, among the old groups; false for anything
    // else in use (file data, the journal, the resize inode's blocks).
    const auto owner = [&](uint64_t b, TableMove* m) {
        for (uint32_t h = 0; h < oldGeo.groups; ++h) {
            const Desc d = DescOf(oldGeo, oldDesc, h);
            if (b == d.BlockBitmap()) {
                *m = {h, 0, b, 0, 1};
                return true;
            }
            if (b == d.InodeBitmap()) {
                *m = {h, 1, b, 0, 1};
                return true;
            }
            // A hit on any block of an inode table moves the whole table, since the descriptor can
            // only name one contiguous run.
            if (b >= d.InodeTable() && b < d.InodeTable() + oldGeo.itableBlocks) {
                *m = {h, 2, d.InodeTable(), 0, oldGeo.itableBlocks};
                return true;
            }
        }
        return false;
    };
    for (uint32_t g = 0; g < oldGeo.groups; ++g) {
        if (!geo.HasSuper(g)) {
            continue;
        }
        const uint64_t table =
            (g == 0 ? home : geo.firstData + uint64_t(g) * geo.blocksPerGroup) + 1;
        // Half-open range of the blocks the table gains. A table at 32769 that grows from 1 to 2
        // blocks gains 32770 up to but not including 32771. PlaceMoves must not free these.
        room->emplace_back(table + oldGeo.descBlocks, table + geo.descBlocks);
        for (uint64_t b = table + oldGeo.descBlocks; b < table + geo.descBlocks; ++b) {
            if (!bits->IsUsed(b, 1)) {
                if (bits->MarkAsUsed(b, 1) != api::kOk) {
                    return LogError(api::kErrInvalid, __LINE__);
                }
                continue;
            }
            TableMove m = {};
            if (!owner(b, &m)) {
                if (m_pLog != nullptr) {
                    m_pLog->Trace(api::kLogWarning, 0,
                                  "Block %#llx, which the larger descriptor table of group %u "
                                  "needs, holds file data",
                                  static_cast<unsigned long long>(b), g);
                }
                return LogError(api::kErrFormatLimit, __LINE__);
            }
            // Several blocks of one inode table can lie in the way, and two copies can hit the
            // same owner; it must still move only once.
            const bool listed = std::any_of(moves->begin(), moves->end(), [&](const TableMove& o) {
                return o.group == m.group && o.kind == m.kind;
            });
            if (!listed) {
                moves->push_back(m);
            }
        }
    }
    return api::kOk;
}

// Picks a new place for each listed item and enters it in the new descriptors; the old ones keep
// the source addresses. The sources are still marked used during the search, so no target can
// overlap any of them.
Result CExtResize::PlaceMoves(const ExtGrowGeometry& geo, uint8_t* desc, CExtResizeBitmap* bits,
                              std::vector<TableMove>* moves,
                              const std::vector<std::pair<uint64_t, uint64_t>>& room) {
    for (TableMove& m : *moves) {
        // Near where it was: from the start of the group that held it.
        const uint64_t group = (m.from - geo.firstData) / geo.blocksPerGroup;
        const uint64_t hint = geo.firstData + group * geo.blocksPerGroup;
        if (bits->FindFree(m.count, hint, geo.blocks, api::kFindExact | api::kFindMarkUsed,
                           &m.to) != m.count) {
            return LogError(api::kErrFormatLimit, __LINE__);
        }
        const Desc d = DescOf(geo, desc, m.group);
        // Indexed by the kind that ClaimTableRoom set: 0 block bitmap, 1 inode bitmap, 2 inode
        // table.
        static const size_t kLow[] = {kGdBlockBitmap, kGdInodeBitmap, kGdInodeTable};
        static const size_t kHigh[] = {kGdBlockBitmapHi, kGdInodeBitmapHi, kGdInodeTableHi};
        d.Set32(kLow[m.kind], kHigh[m.kind], m.to);
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogInfo, 0, "Group %u: %s moves from %#llx to %#llx", m.group,
                          m.kind == 0   ? "block bitmap"
                          : m.kind == 1 ? "inode bitmap"
                                        : "inode table",
                          static_cast<unsigned long long>(m.from),
                          static_cast<unsigned long long>(m.to));
        }
    }
    // Only once every new place is taken: the blocks left behind that the
    // table does not take become free (no copy may land on another's old
    // place, which the old layout still names until the commit).
    for (const TableMove& m : *moves) {
        for (uint64_t b = m.from; b < m.from + m.count; ++b) {
            const bool taken = std::any_of(room.begin(), room.end(), [b](const auto& r) {
                return b >= r.first && b < r.second;
            });
            // Blocks inside a room range stay used because the table now covers them. If an inode
            // table of 512 blocks gave up one block to the table, the other 511 become free.
            if (!taken && bits->MarkAsFree(b, 1) != api::kOk) {
                return LogError(api::kErrInvalid, __LINE__);
            }
        }
    }
    return api::kOk;
}

// Prepares the resize inode for the new table size without writing: block numbers and their new
// contents are appended to writes. The inode's double-indirect block lists the primary reserved
// blocks, and each of those serves as a list of its copies in the backup groups.
Result CExtResize::RebuildResizeInode(
    const ExtGrowGeometry& oldGeo, const ExtGrowGeometry& geo, const uint8_t* super,
    const uint8_t* desc, IExtGrowIo* io,
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>>* writes) {
    (void)super;
    const uint32_t bs = geo.blockSize;
    const uint64_t itable = DescOf(geo, desc, 0).InodeTable();
    const uint64_t offset = uint64_t(kResizeInode - 1) * geo.inodeSize;
    const uint64_t itBlock = itable + offset / bs;
    // The table's address comes from the new descriptors but must lie in the old volume, since the
    // record is read from disk now. Tables are not moved on volumes with a resize inode, so the
    // address is still the current one.
    if (itable == 0 || itBlock >= oldGeo.blocks) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    std::vector<uint8_t> table(bs);
    Result rc = io->ReadBlocks(itBlock, table.data(), 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint8_t* rec = table.data() + offset % bs;
    // Block pointers are 32-bit words from 0x28 on. The existing double-indirect block is reused
    // and only gets new contents.
    const uint64_t dind = Le32(rec, 0x28 + 4 * kDIndBlock);
    if (dind == 0 || dind >= oldGeo.blocks) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint32_t perBlock = bs / 4;
    const uint64_t home = geo.SuperBlockHome();
    std::vector<uint64_t> backups;
    // Taken from the new group count, so backups in added groups are listed as well.
    for (uint64_t b = 1; b < geo.groups; ++b) {
        if (geo.HasSuper(b)) {
            backups.push_back(b);
        }
    }
    // All copies of a reserved block have to fit in one block of 32-bit entries.
    if (backups.size() > perBlock) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    // Starts out zero, so the slots of blocks that the table has taken over are cleared.
    std::vector<uint8_t> dindBuf(bs, 0);
    for (uint32_t j = 0; j < geo.reservedGdt; ++j) {
        const uint64_t primary = home + 1 + geo.descBlocks + j;
        // The slot follows the block's position behind the superblock: with 3 table blocks the
        // first reserved one goes into slot 3, leaving 0 to 2 empty.
        PutLe32(dindBuf.data(), 4 * ((geo.descBlocks + j) % perBlock), uint32_t(primary));
        std::vector<uint8_t> list(bs, 0);
        for (size_t k = 0; k < backups.size(); ++k) {
            // A copy has the same offset in its group as the primary: for primary block 4 and
            // 32768 blocks per group, the copy in group 3 is block 98308.
            PutLe32(list.data(), 4 * k,
                    uint32_t(primary + backups[k] * uint64_t(geo.blocksPerGroup)));
        }
        writes->emplace_back(primary, std::move(list));
    }
    writes->emplace_back(dind, std::move(dindBuf));
    // Counts the double-indirect block, each primary reserved block and each copy. With 256
    // reserved blocks and 5 backup groups that is 1537 blocks, or 12296 sectors of 512 bytes at a
    // block size of 4096.
    const uint64_t mapped = 1 + uint64_t(geo.reservedGdt) * (1 + backups.size());
    const uint64_t sectors = mapped * (bs / 512);
    PutLe32(rec, 0x1C, uint32_t(sectors));
    PutLe16(rec, 0x74, uint16_t(sectors >> 32));
    // Comes after the sector count is stored, because the checksum covers the record.
    if (geo.MetadataCsum()) {
        const uint32_t crc = ExtInodeChecksum(geo.csumSeed, kResizeInode, rec, geo.inodeSize);
        PutLe16(rec, 0x7C, uint16_t(crc));
        if (geo.inodeSize > 128 && Le16(rec, 0x80) >= 4) {
            PutLe16(rec, 0x82, uint16_t(crc >> 16));
        }
    }
    // The whole block is written back, so neighbouring inodes keep the contents just read.
    writes->emplace_back(itBlock, std::move(table));
    return api::kOk;
}

// Success does not mean that the full request was met: *done tells the size reached, which can be
// lower than asked or even the old one. The caller's superblock buffer is changed only after the
// commit has gone through.
Result CExtResize::Extend(IExtGrowIo* io, uint8_t* super, uint64_t newBlocks, uint64_t* done) {
    if (io == nullptr || super == nullptr || done == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    ExtGrowGeometry oldGeo;
    Result rc = oldGeo.Load(super);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    *done = oldGeo.blocks;
    // Features do not change during growth, so this also decides how the new superblock's counts
    // are stored.
    const bool wide = (oldGeo.incompat & kIncompat64Bit) != 0;
    if (newBlocks < oldGeo.blocks) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if (newBlocks == oldGeo.blocks) {
        return api::kOk;
    }
    // What this extension does not lay out: clusters, meta groups, and
    // sizes past the device or the format.
    if ((oldGeo.roCompat & kRoCompatBigalloc) != 0 ||
        Le32(super, kSbLogCluster) != Le32(super, kSbLogBlock) ||
        (oldGeo.incompat & kIncompatMetaBg) != 0) {
        return LogError(api::kErrNotImplemented, __LINE__);
    }
    // A journal still to replay, or errors the kernel recorded, want the
    // checker first.
    if ((oldGeo.incompat & kIncompatRecover) != 0) {
        return LogError(api::kErrJournalNotEmpty, __LINE__);
    }
    if ((Le16(super, kSbState) & kStateErrors) != 0) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (newBlocks > io->DeviceBlocks() || (!wide && newBlocks > 0xFFFFFFFFu)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint64_t maximum = 0;
    rc = ExtGetAvailableExpandBlocks(super, true, &maximum);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (newBlocks > maximum) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    uint64_t fitted = 0;
    rc = ExtFitBlocksInGroup(oldGeo, newBlocks, &fitted);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (fitted <= oldGeo.blocks) {
        return api::kOk;  // the space cannot hold a usable group: nothing changes
    }
    // Only blocks, groups, descBlocks and reservedGdt differ from the old geometry. Block, group
    // and descriptor sizes stay equal, so old records can be copied as they are.
    ExtGrowGeometry geo = oldGeo;
    geo.blocks = fitted;
    geo.groups = geo.GroupsFor(fitted);
    geo.descBlocks = geo.DescBlocksFor(geo.groups);
    const bool resizeInode = (oldGeo.compat & kCompatResizeInode) != 0;
    const bool tableGrows = geo.descBlocks > oldGeo.descBlocks;
    // The table grows into the reserve and the reserve shrinks by the same amount, so nothing
    // behind them moves: 1 + 256 blocks become 3 + 254.
    if (tableGrows && resizeInode) {
        const uint32_t added = geo.descBlocks - oldGeo.descBlocks;
        if (added > oldGeo.reservedGdt) {
            return LogError(api::kErrFormatLimit, __LINE__);
        }
        geo.reservedGdt = oldGeo.reservedGdt - added;
    } else if (tableGrows && oldGeo.reservedGdt != 0) {
        // Reserved blocks no resize inode describes: not a layout we make.
        return LogError(api::kErrNotImplemented, __LINE__);
    }
    // Such a volume may only have its last group filled up, as the group numbers of its two
    // backups are not recomputed here.
    if ((oldGeo.compat & kCompatSparseSuper2) != 0 && geo.groups != oldGeo.groups) {
        return LogError(api::kErrNotImplemented, __LINE__);
    }
    // The inode count is a 32-bit field in the superblock.
    if (uint64_t(geo.groups) * geo.inodesPerGroup > 0xFFFFFFFFu) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    const uint32_t bs = geo.blockSize;
    const uint64_t home = geo.SuperBlockHome();

    // The old descriptors, checked before they are trusted.
    std::vector<uint8_t> oldDesc(size_t(oldGeo.descBlocks) * bs);
    rc = io->ReadBlocks(home + 1, oldDesc.data(), oldGeo.descBlocks);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    for (uint32_t g = 0; g < oldGeo.groups; ++g) {
        const Desc d = DescOf(oldGeo, oldDesc.data(), g);
        // One past the table's last block, so it may equal the volume's size.
        const uint64_t last = d.InodeTable() + oldGeo.itableBlocks;
        if (d.BlockBitmap() < home || d.BlockBitmap() >= oldGeo.blocks || d.InodeBitmap() < home ||
            d.InodeBitmap() >= oldGeo.blocks || d.InodeTable() < home || last > oldGeo.blocks) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    std::vector<uint8_t> desc(size_t(geo.descBlocks) * bs, 0);
    // Copies only the records of groups that exist. Whatever follows them in the last old table
    // block is not carried over, and the added records start as zeros.
    std::memcpy(desc.data(), oldDesc.data(), size_t(oldGeo.groups) * geo.descSize);

    CExtResizeBitmap bits(m_pMm, m_pLog);
    // Passes the old geometry and table with the new size, since existing bitmaps are found
    // through the old addresses even if a bitmap moves later.
    rc = bits.Init(oldGeo, oldDesc.data(), io, fitted, geo.groups > oldGeo.groups);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }

    // The new superblock.
    std::vector<uint8_t> sb(super, super + kSuperSize);
    PutBlocks64(sb.data(), kSbBlocksLo, kSbBlocksHi, wide, fitted);
    if (resizeInode) {
        PutLe16(sb.data(), kSbReservedGdt, uint16_t(geo.reservedGdt));
    }
    const uint64_t oldInodes = Le32(super, kSbInodes);
    const uint64_t inodes = uint64_t(geo.groups) * geo.inodesPerGroup;
    PutLe32(sb.data(), kSbInodes, uint32_t(inodes));
    // Provisional: this value is replaced below by the sum over the descriptors.
    PutLe32(sb.data(), kSbFreeInodes,
            uint32_t(Le32(super, kSbFreeInodes) + (inodes - std::min(inodes, oldInodes))));
    // The recorded metadata overhead no longer holds: 0 has the kernel
    // count it again.
    PutLe32(sb.data(), kSbOverhead, 0);
    const uint64_t reserved = Blocks64(super, kSbRBlocksLo, kSbRBlocksHi, wide);
    if (reserved != 0) {
        // The same share of the grown volume (0 stays 0).
        const auto share = uint64_t((unsigned __int128)reserved * fitted / oldGeo.blocks);
        // Rounded down: 5000 reserved blocks of 100000 become 7500 when the volume grows to
        // 150000. The 128-bit product keeps the multiplication from overflowing.
        PutBlocks64(sb.data(), kSbRBlocksLo, kSbRBlocksHi, wide, share);
    }

    std::vector<TableMove> moves;
    std::vector<std::pair<uint64_t, uint64_t>> room;
    // Runs before any other allocation, so that neither the new groups' tables nor the moved items
    // are given a block that the larger descriptor table needs.
    if (tableGrows && !resizeInode) {
        rc = ClaimTableRoom(oldGeo, geo, oldDesc.data(), &bits, &moves, &room);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    if (geo.groups > oldGeo.groups) {
        rc = AllocateGroupBlocks(geo, oldGeo.groups, geo.groups, desc.data(), &bits);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    rc = PlaceMoves(geo, desc.data(), &bits, &moves, room);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Free counts from the bits; an uninitialised group whose used blocks
    // are no longer its first ones gets a real bitmap.
    std::vector<uint8_t> groupBits(geo.blocksPerGroup / 8);
    std::vector<bool> writeBitmap(geo.groups, false);
    for (uint32_t g = 0; g < geo.groups; ++g) {
        const Desc d = DescOf(geo, desc.data(), g);
        const uint64_t size = GroupSize(geo, fitted, g);
        const uint64_t used = bits.UsedInGroup(g);
        // Set for every group, including those skipped below; limited so that the count cannot
        // fall below zero.
        d.Set16(kGdFreeBlocks, kGdFreeBlocksHi, uint32_t(size - std::min(size, used)));
        const bool isNew = g >= oldGeo.groups;
        const bool moved = std::any_of(moves.begin(), moves.end(),
                                       [g](const TableMove& m) { return m.group == g; });
        // An old group whose bits did not change keeps its flags, its bitmap and the bitmap's
        // checksum.
        if (!isNew && !moved && !bits.IsGroupChanged(g)) {
            continue;
        }
        if (moved) {
            // Its block bitmap may have moved: a real one is written.
            d.SetFlags(d.Flags() & uint16_t(~kBgBlockUninit));
        }
        // An uninitialised block bitmap is what the group's own metadata
        // implies: its backup area, and its own tables when they lie in it,
        // all at its start. Any other group gets a real bitmap.
        const uint64_t start = geo.firstData + uint64_t(g) * geo.blocksPerGroup;
        if ((d.Flags() & kBgBlockUninit) != 0) {
            const auto inside = [&](uint64_t b) { return b >= start && b < start + size; };
            const bool own = inside(d.BlockBitmap()) && inside(d.InodeBitmap()) &&
                             inside(d.InodeTable()) &&
                             inside(d.InodeTable() + geo.itableBlocks - 1);
            // With a backup, 1 table block, 256 reserved blocks and an inode table of 512, this is
            // 258 + 514 = 772. The flag survives only if exactly the first 772 blocks are used and
            // the rest are free.
            const uint64_t implied = (geo.HasSuper(g) ? 1 + geo.descBlocks + geo.reservedGdt : 0) +
                                     (own ? 2 + geo.itableBlocks : 0);
            if (used != implied || !bits.IsUsed(start, used) ||
                !bits.Bits()->IsFree(start - geo.firstData + used, size - used)) {
                d.SetFlags(d.Flags() & uint16_t(~kBgBlockUninit));
            }
        }
        // Read after the last change to the flag. Groups that keep it get no bitmap on disk and a
        // bitmap checksum of 0.
        writeBitmap[g] = (d.Flags() & kBgBlockUninit) == 0;
        if (geo.MetadataCsum()) {
            uint32_t crc = 0;
            if (writeBitmap[g]) {
                rc = bits.GetGroupBits(g, groupBits.data());
                if (rc != api::kOk) {
                    return LogError(rc, __LINE__);
                }
                // Covers the group's bits only, not the filler behind them in the bitmap block.
                crc = crc32c(geo.csumSeed, groupBits.data(), groupBits.size());
            }
            PutLe16(d.p, kGdBlockCsum, uint16_t(crc));
            // The high half fits only in records that reach past it; a 32-byte one keeps the low
            // 16 bits.
            if (geo.descSize >= kGdBlockCsumHi + 2) {
                PutLe16(d.p, kGdBlockCsumHi, uint16_t(crc >> 16));
            }
            // Old groups keep their inode bitmap checksum even if the bitmap moves, as it is
            // copied unchanged.
            if (isNew) {
                // A new group's inode bitmap is all zero (or uninitialised).
                uint32_t icrc = 0;
                if ((d.Flags() & kBgInodeUninit) == 0) {
                    std::vector<uint8_t> zero(geo.inodesPerGroup / 8, 0);
                    icrc = crc32c(geo.csumSeed, zero.data(), zero.size());
                }
                PutLe16(d.p, kGdInodeCsum, uint16_t(icrc));
                if (geo.descSize >= kGdInodeCsumHi + 2) {
                    PutLe16(d.p, kGdInodeCsumHi, uint16_t(icrc >> 16));
                }
            }
        }
    }
    // Free blocks are the zero bits of the whole new volume, so this agrees with the per-group
    // counts set above.
    PutBlocks64(sb.data(), kSbFreeBlocksLo, kSbFreeBlocksHi, wide, bits.GetZeros());
    // Free inodes as the descriptors count them (the superblock's own
    // count may lag behind on a volume the kernel mounted).
    uint64_t freeInodes = 0;
    for (uint32_t g = 0; g < geo.groups; ++g) {
        freeInodes += DescOf(geo, desc.data(), g).Get16(kGdFreeInodes, kGdFreeInodesHi);
    }
    PutLe32(sb.data(), kSbFreeInodes, uint32_t(std::min<uint64_t>(freeInodes, inodes)));
    // The last step on the descriptors: flags, counts, addresses and bitmap checksums are all
    // covered by this sum.
    if (geo.GroupChecksums()) {
        for (uint32_t g = 0; g < geo.groups; ++g) {
            const Desc d = DescOf(geo, desc.data(), g);
            PutLe16(d.p, kGdChecksum, ExtDescChecksum(geo, sb.data(), g, d.p));
        }
    }
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> inodeWrites;
    if (resizeInode) {
        rc = RebuildResizeInode(oldGeo, geo, sb.data(), desc.data(), io, &inodeWrites);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }

    // Everything is known: now the writes, in the order that keeps a cut
    // repairable. The superblock's own block (block 0 holds it at 1024 in
    // larger blocks).
    const uint64_t sbBlock = bs == 1024 ? 1 : 0;
    const size_t sbAt = bs == 1024 ? 0 : kSuperOffset;
    // The block is read first so that the bytes around the superblock survive when it is written
    // back.
    std::vector<uint8_t> sbHome(bs);
    rc = io->ReadBlocks(sbBlock, sbHome.data(), 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Leaves the written image, checksum included, in sbHome; the end of Extend copies it from
    // there to the caller.
    const auto writeSuper = [&](const uint8_t* image) {
        std::memcpy(sbHome.data() + sbAt, image, kSuperSize);
        if (geo.MetadataCsum()) {
            PutLe32(sbHome.data() + sbAt, kSbChecksum, ExtSuperChecksum(sbHome.data() + sbAt));
        }
        return io->WriteBlocks(sbBlock, sbHome.data(), 1);
    };
    {
        // The first write: the old superblock with its valid bit cleared, so a run that is cut
        // short leaves a volume marked as not clean. The commit restores the state, because sb was
        // copied with the original bits.
        std::vector<uint8_t> dirty(super, super + kSuperSize);
        PutLe16(dirty.data(), kSbState, uint16_t(Le16(super, kSbState) & ~kStateValid));
        rc = writeSuper(dirty.data());
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // New groups: inode bitmaps (and, without checksums, the inode tables)
    // zeroed, then every block bitmap that is written out.
    std::vector<uint8_t> zeros(size_t(bs) * 64, 0);
    const auto writeZeros = [&](uint64_t first, uint64_t count) {
        while (count > 0) {
            const uint64_t n = std::min<uint64_t>(count, 64);
            const Result wrc = io->WriteBlocks(first, zeros.data(), n);
            if (wrc != api::kOk) {
                return wrc;
            }
            first += n;
            count -= n;
        }
        return api::kOk;
    };
    // What moves out of the table's way: copied to its new place, which no
    // old structure refers to, before the table is written over it.
    for (const TableMove& m : moves) {
        if (m.kind == 0) {
            continue;  // block bitmaps are written from the bits below
        }
        std::vector<uint8_t> copy(size_t(bs) * 64);
        // This done is the offset within the item and hides the parameter of the same name. The
        // loop stops at the first error, which is checked behind it.
        for (uint64_t done = 0; done < m.count && rc == api::kOk;) {
            const uint64_t n = std::min<uint64_t>(64, m.count - done);
            rc = io->ReadBlocks(m.from + done, copy.data(), n);
            if (rc == api::kOk) {
                rc = io->WriteBlocks(m.to + done, copy.data(), n);
            }
            done += n;
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    for (uint32_t g = oldGeo.groups; g < geo.groups; ++g) {
        const Desc d = DescOf(geo, desc.data(), g);
        std::vector<uint8_t> ibm(bs, 0xFF);
        // One bit per inode: for 8192 inodes the first 1024 bytes are cleared. The rest of the
        // block stays set, as no inodes belong to those bits.
        std::fill(ibm.begin(), ibm.begin() + geo.inodesPerGroup / 8, 0);
        rc = io->WriteBlocks(d.InodeBitmap(), ibm.data(), 1);
        // With checksums the group is flagged as having an uninitialised inode table, so zeroing
        // it can be left out. Without them nothing marks old contents as invalid.
        if (rc == api::kOk && !geo.GroupChecksums()) {
            rc = writeZeros(d.InodeTable(), geo.itableBlocks);
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    std::vector<uint8_t> block(bs);
    // Pass 0 writes the bitmaps of added groups, pass 1 those of old groups.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        for (uint32_t g = 0; g < geo.groups; ++g) {
            // New groups first: no old structure refers to them.
            if (!writeBitmap[g] || (pass == 0) != (g >= oldGeo.groups)) {
                continue;
            }
            // Past the group's bits the block is all ones, as mke2fs leaves it.
            std::fill(block.begin(), block.end(), 0xFF);
            // Replaces only the first blocksPerGroup / 8 bytes, leaving the filler behind them.
            rc = bits.GetGroupBits(g, block.data());
            if (rc == api::kOk) {
                rc = io->WriteBlocks(DescOf(geo, desc.data(), g).BlockBitmap(), block.data(), 1);
            }
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
    }
    // The images that RebuildResizeInode collected; the list is empty on volumes without a resize
    // inode.
    for (const auto& [number, bytes] : inodeWrites) {
        rc = io->WriteBlocks(number, bytes.data(), 1);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // With tables moved out of the way, the old descriptor blocks name
    // their new places before anything is written over the old ones: the
    // old volume stays whole up to the commit.
    const uint32_t early = moves.empty() ? 0 : oldGeo.descBlocks;
    // The first flush puts the copied tables on the medium before descriptors name them. The
    // second makes those descriptors durable before the longer table overwrites the old places.
    if (early != 0) {
        rc = io->Flush();
        if (rc == api::kOk) {
            rc = io->WriteBlocks(home + 1, desc.data(), early);
        }
        if (rc == api::kOk) {
            rc = io->Flush();
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // Backups: superblock copies (their group number set) and descriptors.
    for (uint32_t g = 1; g < geo.groups; ++g) {
        if (!geo.HasSuper(g)) {
            continue;
        }
        const uint64_t start = geo.firstData + uint64_t(g) * geo.blocksPerGroup;
        // In a backup group the superblock copy starts at byte 0 of the group's first block for
        // every block size, and the rest of that block is zero.
        std::fill(block.begin(), block.end(), 0);
        std::memcpy(block.data(), sb.data(), kSuperSize);
        // Set before the checksum, which therefore differs from copy to copy.
        PutLe16(block.data(), kSbGroupNr, uint16_t(g));
        if (geo.MetadataCsum()) {
            PutLe32(block.data(), kSbChecksum, ExtSuperChecksum(block.data()));
        }
        rc = io->WriteBlocks(start, block.data(), 1);
        if (rc == api::kOk) {
            rc = io->WriteBlocks(start + 1, desc.data(), geo.descBlocks);
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // The new groups and the backups are on the medium before the primary
    // descriptors and superblock refer to them.
    rc = io->Flush();
    if (rc == api::kOk) {
        // Writes what the early step left over. Without moves that is the whole table; after moves
        // from a table of 1 block that grew to 2, it is just the second one.
        rc = io->WriteBlocks(home + 1 + early, desc.data() + size_t(early) * bs,
                             geo.descBlocks - early);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The commit: the primary superblock with the new size.
    rc = io->Flush();
    // The flush before the commit ensures that the new size never reaches the medium ahead of the
    // descriptors it needs. The one after it must succeed before success is reported.
    if (rc == api::kOk) {
        rc = writeSuper(sb.data());
    }
    if (rc == api::kOk) {
        rc = io->Flush();
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // From here on the caller's copy matches the superblock on disk, checksum included.
    std::memcpy(super, sbHome.data() + sbAt, kSuperSize);
    *done = fitted;
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 0, "Extended from %#llx to %#llx blocks, %u groups",
                      static_cast<unsigned long long>(oldGeo.blocks),
                      static_cast<unsigned long long>(fitted), geo.groups);
    }
    return api::kOk;
}

}  // namespace VOZD::ExtFS2
