/*
 * Mounts an XFS volume read-only and answers questions about its layout. CXfsSuperBlock::Init
 * reads the superblock in disk order, checks its CRC, swaps it to host order and then runs
 * CheckGeometry and InitGroups, each relying on what the step before has proved. InitGroups fills
 * one CXfsGroup per allocation group, and those header copies steer the free-space walks that
 * GetBitmap turns into a map of used blocks. The block and inode address conversions use the group
 * size and group log of the same superblock, so they need a finished mount. A mount refused after
 * the superblock was read leaves m_agCount at 0, which makes GetAg, GetInode and GetBitmap refuse
 * as well.
 */
#include "vozd/src/xfs/xfs_super.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/unixfs/unix_block.h"
#include "vozd/src/xfs/xfs_inode.h"

namespace VOZD {
namespace Xfs {

namespace {

// The names of incompatible feature bits, as mkfs.xfs calls them; bits
// without a name as hex.
const char* IncompatNames(uint32_t bits, char* out, size_t size) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{0x1, "ftype"},           {0x2, "sparse inodes"},   {0x4, "meta_uuid"},
                  {0x8, "bigtime"},         {0x10, "needsrepair"},    {0x20, "nrext64"},
                  {0x40, "exchange range"}, {0x80, "parent pointers"}};
    // Length of the text so far. It is capped at size - 1, so the next snprintf still has room for
    // the terminating zero.
    size_t used = 0;
    out[0] = 0;
    auto add = [&](const char* text) {
        const int n = std::snprintf(out + used, size - used, "%s%s", used != 0 ? ", " : "", text);
        // snprintf returns the length the text would have had without truncation, so the sum has
        // to be clamped or the next write would start past the buffer.
        if (n > 0)
            used = std::min(size - 1, used + size_t(n));
    };
    for (const auto& n : kNames) {
        if ((bits & n.bit) != 0) {
            add(n.name);
            // Named bits are taken out as they are printed, so what is left over is exactly the
            // part that goes out as hex: 0x108 becomes "bigtime, 0x100".
            bits &= ~n.bit;
        }
    }
    if (bits != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", unsigned(bits));
        add(hex);
    }
    return out;
}

}  // namespace

namespace {

// Logged together with __LINE__ to mark the place of an error.
constexpr char kSource[] = "xfs_super.cpp";

// The multi-byte superblock fields turned to host order at mount, as
// (offset, width); the UUID, label, the copy of the second feature word
// and the CRC stay as they are.
struct Field {
    // Byte offset from the start of the superblock; width is 2, 4 or 8, as Swap takes anything but
    // 2 and 4 for 8.
    uint16_t offset;
    uint8_t width;
};
// A field read through Host must be listed here, otherwise it is still in disk order on a
// little-endian machine. The one-byte fields, such as the logs at 120 to 124, need no swap and are
// read straight from m_pSb.
constexpr Field kSbFields[] = {
    {0, 4},   {4, 4},   {8, 8},   {16, 8},  {24, 8},  {48, 8},  {56, 8},  {64, 8},
    {72, 8},  {80, 4},  {84, 4},  {88, 4},  {92, 4},  {96, 4},  {100, 2}, {102, 2},
    {104, 2}, {106, 2}, {128, 8}, {136, 8}, {144, 8}, {152, 8}, {160, 8}, {168, 8},
    {176, 2}, {180, 4}, {184, 4}, {188, 4}, {194, 2}, {196, 4}, {200, 4}, {208, 4},
    {212, 4}, {216, 4}, {220, 4}, {228, 4}, {232, 8}, {240, 8},
};

// The v5 header CRCs, stored little-endian at these offsets.
constexpr uint32_t kAgfCrc = 216;
constexpr uint32_t kAgiCrc = 312;

// Reads the field as big-endian and stores it back in the machine's own order, so it is right on
// either kind of host. On a little-endian host a second call undoes the first, so each field may
// be swapped once per read from disk.
void Swap(uint8_t* p, uint32_t width) {
    switch (width) {
        case 2: {
            const uint16_t v = Be16(p, 0);
            std::memcpy(p, &v, 2);
            break;
        }
        case 4: {
            const uint32_t v = Be32(p, 0);
            std::memcpy(p, &v, 4);
            break;
        }
        default: {
            const uint64_t v = Be64(p, 0);
            std::memcpy(p, &v, 8);
            break;
        }
    }
}

// Copies the value out with memcpy, so the offset need not be aligned for T. The bytes must
// already have been through Swap.
template <class T>
T Host(const uint8_t* p, size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof(T));
    return v;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// v & (v - 1) clears the lowest set bit: 512 & 511 is 0, while 768 & 767 leaves 512. Zero would
// pass that test and is excluded first.
bool IsPowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

uint16_t Be16(const uint8_t* p, size_t offset) {
    p += offset;
    return uint16_t(uint16_t(p[0]) << 8 | p[1]);
}

// The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the sign
// bit of an int.
uint32_t Be32(const uint8_t* p, size_t offset) {
    p += offset;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The high word comes first on disk, so the two halves are read as big-endian words and joined.
uint64_t Be64(const uint8_t* p, size_t offset) {
    return uint64_t(Be32(p, offset)) << 32 | Be32(p, offset + 4);
}

// --- Allocation groups -------------------------------------------------------

CXfsGroup::CXfsGroup(api::IBaseMemoryManager* mm, CXfsSuperBlock* super)
    : UMemBased(mm), m_pSuper(super) {}

// The two header copies belong to the group; m_pSuper is only borrowed and must outlive it.
CXfsGroup::~CXfsGroup() {
    m_pMM->Free(m_pAgf);
    m_pMM->Free(m_pAgi);
}

// Hands the code back so that a caller can log and return in one statement.
Result CXfsGroup::LogError(Result code, int line) const {
    if (m_pSuper->GetLog() != nullptr) {
        m_pSuper->GetLog()->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Works on the swapped copy, so Init must have filled it. Offset 216 is the last word that fits in
// the 220 bytes; 220 yields 0 instead of a read past the copy.
uint32_t CXfsGroup::AgfWord(uint32_t offset) const {
    return offset + 4 <= kAgfSize ? Host<uint32_t>(m_pAgf, offset) : 0;
}

uint32_t CXfsGroup::AgiWord(uint32_t offset) const {
    return offset + 4 <= kAgiSize ? Host<uint32_t>(m_pAgi, offset) : 0;
}

// Reads and checks the group's headers. It may run again on the same object at a remount: the two
// buffers are kept and overwritten.
Result CXfsGroup::Init(uint32_t number) {
    if (m_pAgf == nullptr) {
        m_pAgf = static_cast<uint8_t*>(m_pMM->Malloc(kAgfSize, 1));
    }
    if (m_pAgi == nullptr) {
        m_pAgi = static_cast<uint8_t*>(m_pMM->Malloc(kAgiSize, 1));
    }
    if (m_pAgf == nullptr || m_pAgi == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    m_number = number;
    const uint32_t sector = m_pSuper->SectorSize();
    const uint32_t perBlock = m_pSuper->SectorsPerBlock();
    // The geometry checks guarantee a sector of at least 512 bytes and at
    // least one sector per block.
    const uint32_t blocks = (perBlock + 3) / perBlock;
    // One sector per block gives 4 blocks, two give 2, and four or more give 1, so the buffer
    // always covers the group's first four sectors. The AGF lies in sector 1 and the AGI in sector
    // 2.
    const size_t bytes = size_t(blocks) * m_pSuper->GetBlockSize();
    uint8_t* buffer = static_cast<uint8_t*>(m_pMM->Malloc(bytes, 0));
    if (buffer == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // Groups lie back to back in linear blocks, so group 3 with 1000 blocks per group starts at
    // block 3000. The cast keeps the product in 64 bits.
    const Result rc = m_pSuper->ReadBlocks(uint64_t(number) * m_pSuper->AgBlocks(), buffer, blocks);
    if (rc != api::kOk) {
        m_pMM->Free(buffer);
        return LogError(rc, __LINE__);
    }
    const uint8_t* agf = buffer + sector;
    const uint8_t* agi = buffer + 2 * sector;
    // The CRC result is held back until the magic and version have been tested, so that a sector
    // which is no group header is reported as not recognised and not as damaged. Volumes before v5
    // carry no CRC and keep the true.
    bool crcOk = true;
    if (m_pSuper->HasCrc()) {
        // The CRC covers the whole sector in disk order, so it has to be taken from the buffer:
        // the copies below are shorter and get swapped.
        crcOk = Le32(agf + kAgfCrc) == CXfsSuperBlock::CalculateCrc32c(agf, sector, kAgfCrc) &&
                Le32(agi + kAgiCrc) == CXfsSuperBlock::CalculateCrc32c(agi, sector, kAgiCrc);
    }
    std::memcpy(m_pAgf, agf, kAgfSize);
    std::memcpy(m_pAgi, agi, kAgiSize);
    m_pMM->Free(buffer);
    // Every 32-bit word to host order; the UUIDs and CRCs among them are
    // never read from the copies.
    for (uint32_t off = 0; off + 4 <= kAgfSize; off += 4) {
        Swap(m_pAgf + off, 4);
    }
    for (uint32_t off = 0; off + 4 <= kAgiSize; off += 4) {
        Swap(m_pAgi + off, 4);
    }
    api::IBaseLog* log = m_pSuper->GetLog();
    // The magics are compared after the swap, as host-order numbers.
    if (AgfWord(0) != kAgfMagic || AgiWord(0) != kAgiMagic) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotRecognised), kSource, __LINE__,
                       "Wrong magic number for allocation group %d", int(number));
        }
        return api::kErrNotRecognised;
    }
    if (AgfWord(4) != 1 || AgiWord(4) != 1) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotRecognised), kSource, __LINE__,
                       "Wrong version for allocation group %d", int(number));
        }
        return api::kErrNotRecognised;
    }
    // The headers carry their group's number; another means a misplaced or
    // overwritten header.
    if (AgfWord(8) != number || AgiWord(8) != number || !crcOk) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Damaged headers of allocation group %d", int(number));
        }
        return api::kErrInconsistent;
    }
    return api::kOk;
}

// --- Superblock ---------------------------------------------------------------

CXfsSuperBlock::CXfsSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CUnixSuperBlock(mm, log) {}

// Cached inodes were built with a pointer to this object, so they go first, while the groups and
// m_pSb still exist.
CXfsSuperBlock::~CXfsSuperBlock() {
    DestroyCachedInodes();
    if (m_ppGroups != nullptr) {
        // Counts by m_groupSlots, the size of the table, and not by m_agCount, which a refused
        // mount has set to 0. Slots never filled are null, which delete accepts.
        for (uint32_t i = 0; i < m_groupSlots; ++i) {
            delete m_ppGroups[i];
        }
        m_pMM->Free(m_ppGroups);
    }
    m_pMM->Free(m_pSb);
}

Result CXfsSuperBlock::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Feeds the CRC in three runs: the bytes before the field, four zero bytes in its place, and the
// bytes after it. For a 512-byte superblock with the field at 224 that is 0 to 223, the zeros,
// then 228 to 511. The buffer itself is not changed.
uint32_t CXfsSuperBlock::CalculateCrc32c(const void* buffer, size_t length, size_t crcOffset) {
    static const uint8_t kZero[4] = {};
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // With no room for the field inside the buffer there is nothing to blank out, and without this
    // branch the length of the last run would wrap below zero.
    if (crcOffset + 4 > length) {
        return ~crc32c(0xFFFFFFFF, p, length);
    }
    uint32_t crc = crc32c(0xFFFFFFFF, p, crcOffset);
    crc = crc32c(crc, kZero, 4);
    crc = crc32c(crc, p + crcOffset + 4, length - crcOffset - 4);
    return ~crc;
}

// Runs once after each fresh read into m_pSb, and only when the CRC has been computed, since the
// CRC is over the disk bytes.
void CXfsSuperBlock::ToHostOrder() {
    for (const Field& f : kSbFields) {
        Swap(m_pSb + f.offset, f.width);
    }
}

// Number of low bits of an XFS block number that hold the block within its group. It is 0 as long
// as no superblock buffer exists.
uint8_t CXfsSuperBlock::AgBlockLog() const {
    return m_pSb != nullptr ? m_pSb[kSbAgBlkLog] : 0;
}

uint64_t CXfsSuperBlock::RootInode() const {
    return m_pSb != nullptr ? Host<uint64_t>(m_pSb, kSbRootIno) : 0;
}

uint64_t CXfsSuperBlock::GetBlocksCount() const {
    return m_pSb != nullptr ? Host<uint64_t>(m_pSb, kSbDBlocks) : 0;
}

uint64_t CXfsSuperBlock::GetFreeBlocksCount() const {
    return m_pSb != nullptr ? Host<uint64_t>(m_pSb, kSbFdBlocks) : 0;
}

uint64_t CXfsSuperBlock::GetUsedInodesCount() const {
    return m_pSb != nullptr ? Host<uint64_t>(m_pSb, kSbICount) : 0;
}

uint64_t CXfsSuperBlock::GetFreeInodesCount() const {
    return m_pSb != nullptr ? Host<uint64_t>(m_pSb, kSbIFree) : 0;
}

uint64_t CXfsSuperBlock::GetInodesCount() const {
    return GetUsedInodesCount() + GetFreeInodesCount();
}

Result CXfsSuperBlock::Flush() {
    const Result rc = CUnixSuperBlock::Flush();
    SetDirty(false);
    return rc;
}

// Returns the cached object for the number or builds and caches a new one. On failure the caller's
// pointer is left null.
Result CXfsSuperBlock::GetInode(uint64_t number, CUnixInode** inode, bool create) {
    if (inode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *inode = nullptr;
    if (m_pSb == nullptr || m_agCount == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CUnixInode* cached = FindCachedInode(number);
    // A hit counts only if the object still carries the number asked for.
    if (cached != nullptr && cached->Id() == number) {
        if (create && m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "fCreate flag ignored because inode already existing in cache");
        }
        // The caller gets a reference of its own besides those already held on the cached object.
        cached->AddRef();
        *inode = cached;
        return api::kOk;
    }
    CXfsInode* fresh = new (m_pMM) CXfsInode(this, number);
    if (fresh == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const Result rc = fresh->Init(create);
    if (rc != api::kOk) {
        // The inode is not in the cache yet, so one that failed to load is dropped here and cannot
        // be found by a later call.
        fresh->Destroy();
        return rc;
    }
    InsertCachedInode(fresh);
    *inode = fresh;
    return api::kOk;
}

Result CXfsSuperBlock::UnlinkInode(CUnixInode*) {
    return api::kErrReadOnly;
}

// Calls the sink as it goes, so after an error it may already have seen some of the extents; the
// caller must then treat its result as incomplete.
Result CXfsSuperBlock::ForEachFreeExtent(uint32_t ag, FreeExtentSink sink, void* context) const {
    constexpr uint32_t kMagicV4 = 0x41425442;  // "ABTB"
    constexpr uint32_t kMagicV5 = 0x41423342;  // "AB3B"
    constexpr uint32_t kHeaderV4 = 16;
    constexpr uint32_t kHeaderV5 = 56;
    constexpr uint32_t kCrc = 52;
    constexpr uint32_t kMaxLevels = 8;
    const CXfsGroup* group = GetAg(ag);
    if (group == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const bool v5 = HasCrc();
    const uint32_t bs = GetBlockSize();
    const uint32_t header = v5 ? kHeaderV5 : kHeaderV4;
    // For 4096-byte blocks on v5 this gives (4096 - 56) / 8 = 505 leaf records of start and
    // length. A node entry takes 12 bytes, an 8-byte key and a 4-byte child pointer, which gives
    // 336.
    const uint32_t leafRecords = (bs - header) / 8;
    const uint32_t nodeRecords = (bs - header) / 12;
    const uint64_t agLength = group->AgfWord(12);
    const uint64_t agStart = uint64_t(ag) * m_agBlocks;
    uint32_t block = group->AgfWord(16);
    uint32_t level = group->AgfWord(28);  // the by-block tree's levels
    // A tree has at least one level, its root being a leaf. The upper limit bounds the descent on
    // a damaged header.
    if (level == 0 || level > kMaxLevels) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // The AGF counts levels, while the blocks number them from 0 at the leaves: a count of 2 means
    // a root that must say level 1.
    --level;
    CUnixSmartBlockPtr ptr;
    // Down the leftmost path, then along the leaves; each block is read
    // once, and a chain longer than the group has blocks is damage.
    for (uint64_t visited = 0;; ++visited) {
        // Block 0 of the group holds its headers and can be no tree block. The visited limit ends
        // a sibling chain that loops back on itself.
        if (block == 0 || block >= agLength || visited > agLength) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        Result rc = ptr.Init(const_cast<CXfsSuperBlock*>(this), agStart + block);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        const uint8_t* b = ptr.Data();
        const uint32_t count = Be16(b, 6);
        // The expected level proves that each step down lands one level lower and that siblings
        // are leaves too. The limit on count keeps the record loop inside the block: 56 + 8 * 505
        // is exactly 4096.
        if (Be32(b, 0) != (v5 ? kMagicV5 : kMagicV4) || Be16(b, 4) != level ||
            count > (level == 0 ? leafRecords : nodeRecords)) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (v5) {
            const uint32_t stored = uint32_t(b[kCrc]) | uint32_t(b[kCrc + 1]) << 8 |
                                    uint32_t(b[kCrc + 2]) << 16 | uint32_t(b[kCrc + 3]) << 24;
            // The word at 48 names the group that owns the block, so a sound tree block that
            // belongs to another group is caught as well.
            if (stored != CalculateCrc32c(b, bs, kCrc) || Be32(b, 48) != ag) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
        }
        if (level > 0) {
            // A node without entries has no child to follow. An empty leaf is fine: it just lists
            // no free space.
            if (count == 0) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            // The pointers start behind room for the full number of keys, not behind the keys in
            // use. With 336 node records the first pointer is at 56 + 336 * 8 = 2744, whatever
            // count says.
            block = Be32(b, header + nodeRecords * 8);
            --level;
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t start = Be32(b, header + 8 * i);
            const uint64_t length = Be32(b, header + 8 * i + 4);
            // Both values are 64-bit here, so the sum of two 32-bit disk values cannot wrap and
            // slip under the limit.
            if (start + length > agLength) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            sink(context, agStart + start, length);
        }
        block = Be32(b, 12);  // right sibling
        // All ones marks the last leaf. Any other value goes back to the range test at the top of
        // the loop.
        if (block == 0xFFFFFFFF) {
            return api::kOk;
        }
    }
}

// Bytes [offset, offset + count) of the bitmap of linear blocks, bit set =
// used: everything the free-space trees do not list as free.
Result CXfsSuperBlock::GetBitmap(void* buffer, uint64_t offset, uint64_t count) {
    if (buffer == nullptr || m_pSb == nullptr || m_agCount == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t blocks = GetBlocksCount();
    // Offset and count are in bytes, and 1001 blocks make 126 of them. Comparing count with what
    // remains after offset avoids the sum offset + count, which could overflow.
    if (offset > (blocks + 7) / 8 || count > (blocks + 7) / 8 - offset) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint8_t* bits = static_cast<uint8_t*>(buffer);
    std::memset(bits, 0xFF, size_t(count));
    struct Range {
        // Bit 0 of bits[0] stands for block first, so positions are taken relative to it.
        uint8_t* bits;
        uint64_t first;  // first block of the range
        uint64_t end;
    } range{bits, offset * 8, (offset + count) * 8};
    // Clips the extent to the range before clearing; one that lies outside gives from >= to and
    // clears nothing. With offset 2 and count 1 the range is blocks 16 to 23, and an extent of 8
    // blocks at 20 clears bits 4 to 7 of bits[0]. It captures nothing, since the sink is a plain
    // function pointer, and gets the range through context.
    auto clear = [](void* context, uint64_t start, uint64_t length) {
        Range* r = static_cast<Range*>(context);
        const uint64_t from = std::max(start, r->first);
        const uint64_t to = std::min(start + length, r->end);
        for (uint64_t b = from; b < to; ++b) {
            r->bits[(b - r->first) / 8] &= uint8_t(~(1u << ((b - r->first) % 8)));
        }
    };
    for (uint32_t ag = 0; ag < m_agCount; ++ag) {
        const uint64_t agStart = uint64_t(ag) * m_agBlocks;
        // Groups without a block in the range are skipped, which saves walking their trees.
        if (agStart >= range.end || agStart + m_agBlocks <= range.first) {
            continue;
        }
        Result rc = ForEachFreeExtent(ag, clear, &range);
        // The free list is separate from the trees, so both must be walked before the group's part
        // of the map is complete.
        if (rc == api::kOk) {
            rc = ForEachFreeListBlock(ag, clear, &range);
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// The group's free list: blocks kept back for the trees, holding nothing,
// so free to a copy as xfs_db counts them.
Result CXfsSuperBlock::ForEachFreeListBlock(uint32_t ag, FreeExtentSink sink, void* context) const {
    constexpr uint32_t kHeaderV5 = 36;
    const CXfsGroup* group = GetAg(ag);
    if (group == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The list is a ring of block numbers: first and last are slot indexes and may have wrapped,
    // count is the number of slots in use.
    const uint32_t first = group->AgfWord(40);
    const uint32_t last = group->AgfWord(44);
    const uint32_t count = group->AgfWord(48);
    const uint32_t header = HasCrc() ? kHeaderV5 : 0;
    // A 512-byte sector holds (512 - 36) / 4 = 119 slots on v5 and 128 before it, where there is
    // no header.
    const uint32_t slots = (m_sectorSize - header) / 4;
    const uint64_t agLength = group->AgfWord(12);
    // An empty list has to leave before the ring test, whose formula yields at least 1.
    if (count == 0) {
        return api::kOk;
    }
    // The distance from first to last around the ring must agree with count. With 119 slots, first
    // 117 and last 2 give (2 + 119 - 117) % 119 + 1 = 5: slots 117, 118, 0, 1 and 2.
    if (first >= slots || last >= slots || count > slots ||
        (last + slots - first) % slots + 1 != count) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    uint8_t* sector = static_cast<uint8_t*>(m_pMM->Malloc(m_sectorSize, 0));
    if (sector == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const uint64_t agStart = uint64_t(ag) * m_agBlocks;
    // The list lies in the group's fourth sector, which need not begin on a block boundary, so it
    // is read by byte position.
    Result rc = ReadBytes(agStart * GetBlockSize() + 3ull * m_sectorSize, sector, m_sectorSize);
    // A failed read skips the loop through the test of rc, so the buffer is freed in one place for
    // each outcome.
    for (uint32_t i = 0; rc == api::kOk && i < count; ++i) {
        const uint32_t block = Be32(sector, header + 4 * ((first + i) % slots));
        if (block >= agLength) {
            rc = api::kErrInconsistent;
            break;
        }
        sink(context, agStart + block, 1);
    }
    m_pMM->Free(sector);
    return rc == api::kOk ? rc : LogError(rc, __LINE__);
}

Result CXfsSuperBlock::AllocDiskSpace(uint64_t, uint64_t*, uint64_t*, uint64_t) {
    return api::kErrReadOnly;
}

Result CXfsSuperBlock::ReleaseDiskSpace(uint64_t, uint64_t, bool) {
    return api::kErrReadOnly;
}

// XFS numbers keep the group above agblklog bits, which leaves gaps when a group is not a power of
// two in size. With 1000 blocks per group and a log of 10, block 3077 is group 3, block 5, and
// becomes 3 * 1000 + 5 = 3005. The number is not checked here; IsValidLogicalBlock does that.
uint64_t CXfsSuperBlock::LogicalToPhysicalBlock(uint64_t block, uint32_t* inGroup) const {
    const uint8_t log = AgBlockLog();
    const uint64_t within = block & ((uint64_t{1} << log) - 1);
    if (inGroup != nullptr) {
        *inGroup = uint32_t(within);
    }
    return (block >> log) * m_agBlocks + within;
}

// The inverse: 3005 with 1000 blocks per group is group 3, block 5, and (3 << 10) | 5 gives 3077
// again. The zero test keeps a call without a mounted volume from dividing by zero.
uint64_t CXfsSuperBlock::PhysicalToLogicalBlock(uint64_t linear) const {
    if (m_agBlocks == 0) {
        return 0;
    }
    return ((linear / m_agBlocks) << AgBlockLog()) | (linear % m_agBlocks);
}

bool CXfsSuperBlock::IsValidLogicalBlock(uint64_t block) const {
    if (m_pSb == nullptr) {
        return false;
    }
    const uint8_t log = AgBlockLog();
    const uint64_t group = block >> log;
    const uint64_t within = block & ((uint64_t{1} << log) - 1);
    // Numbers in the gap between groups must fail: with 1000 blocks per group and a log of 10,
    // number 1010 would otherwise turn into block 10 of group 1. The last comparison is needed
    // because the final group may be shorter than the others.
    return group < m_agCount && within < m_agBlocks &&
           LogicalToPhysicalBlock(block) < GetBlocksCount();
}

Result CXfsSuperBlock::ReadLogicalBlocks(uint64_t block, void* buffer, uint64_t count) const {
    if (count == 0) {
        return api::kOk;
    }
    const uint64_t linear = LogicalToPhysicalBlock(block);
    // The validity test stands first, so linear is below the block count when it is subtracted.
    // The run is limited by the end of the volume.
    if (!IsValidLogicalBlock(block) || count > GetBlocksCount() - linear) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    return ReadBlocks(linear, buffer, count);
}

Result CXfsSuperBlock::WriteLogicalBlocks(uint64_t, const void*, uint64_t) {
    return api::kErrReadOnly;
}

// The low inopblog bits of an inode number are its slot in the block, the rest is an XFS block
// number. With 8 inodes of 512 bytes to a block, inode 131 is slot 3 of block 16, at byte 3 * 512
// = 1536.
void CXfsSuperBlock::GetInodeAddress(uint64_t inode, uint64_t* block, uint32_t* offset) const {
    const uint8_t perBlockLog = m_pSb != nullptr ? m_pSb[kSbInopbLog] : 0;
    const uint8_t inodeLog = m_pSb != nullptr ? m_pSb[kSbInodeLog] : 0;
    if (block != nullptr) {
        *block = LogicalToPhysicalBlock(inode >> perBlockLog);
    }
    if (offset != nullptr) {
        *offset = uint32_t((inode & ((uint64_t{1} << perBlockLog) - 1)) << inodeLog);
    }
}

CXfsGroup* CXfsSuperBlock::GetAg(uint32_t index) const {
    // Tests m_agCount and not the table size: the table may survive from an earlier mount with
    // more groups, or past a refused one, and those entries must not be handed out.
    if (m_ppGroups == nullptr || index >= m_agCount) {
        return nullptr;
    }
    return m_ppGroups[index];
}

// Needs m_pSb in host order. It runs before the geometry checks, so it shows the values as the
// volume states them, even for a mount that is refused afterwards.
void CXfsSuperBlock::TraceParameters() const {
    if (m_pLog == nullptr) {
        return;
    }
    const uint16_t versionWord = Host<uint16_t>(m_pSb, kSbVersion);
    m_pLog->Trace(8, 4, "=== Parameters of xfs =========");
    m_pLog->Trace(8, 4, "Bytes                : 0x%llx, %s",
                  static_cast<unsigned long long>(m_pDevice->GetNumberOfBytes()),
                  m_pDevice->IsReadOnly() ? "ro" : "rw");
    m_pLog->Trace(8, 4, "Magic [0x58465342]   : 0x%x", unsigned(Host<uint32_t>(m_pSb, 0)));
    m_pLog->Trace(8, 4, "Superblock version   : %d", int(m_version));
    m_pLog->Trace(8, 4, "Block size           : 0x%x", unsigned(Host<uint32_t>(m_pSb, 4)));
    m_pLog->Trace(8, 4, "Blocks count         : 0x%x", unsigned(GetBlocksCount()));
    m_pLog->Trace(8, 4, "Free Blocks count    : 0x%x", unsigned(GetFreeBlocksCount()));
    m_pLog->Trace(8, 4, "Inode size           : 0x%x", unsigned(Host<uint16_t>(m_pSb, 104)));
    m_pLog->Trace(8, 4, "Inodes count         : 0x%x", unsigned(GetUsedInodesCount()));
    m_pLog->Trace(8, 4, "Free Inodes count    : 0x%x", unsigned(GetFreeInodesCount()));
    m_pLog->Trace(8, 4, "Number of groups     : 0x%x", unsigned(m_agCount));
    m_pLog->Trace(8, 4, "Blocks per group     : 0x%x", unsigned(m_agBlocks));
    // The second feature word counts only if bit 0x8000 of the version word announces it;
    // otherwise 0 is shown.
    m_pLog->Trace(8, 4, "Feature flags        : 0x%x 0x%x", unsigned(versionWord),
                  unsigned((versionWord & 0x8000) != 0 ? Host<uint32_t>(m_pSb, kSbFeatures2) : 0));
    if (m_version >= 5) {
        m_pLog->Trace(8, 4,
                      "FS features          : compat=0x%x ro_compat=0x%x incompat=0x%x "
                      "log_incompat=0x%x",
                      unsigned(Host<uint32_t>(m_pSb, kSbFeatCompat)),
                      unsigned(Host<uint32_t>(m_pSb, kSbFeatRoCompat)),
                      unsigned(Host<uint32_t>(m_pSb, kSbFeatIncompat)),
                      unsigned(Host<uint32_t>(m_pSb, kSbFeatLogIncompat)));
    }
    m_pLog->Trace(8, 4, "==================================");
}

// Tests the superblock's sizes against each other and stores those the rest of the class works
// with. The order matters: each log is tested for its range before it is used as a shift, and
// later tests build on values passed earlier.
Result CXfsSuperBlock::CheckGeometry() {
    // Takes the line from the caller so that the log points at the test that failed.
    auto refuse = [this](const char* message, int line) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "%s", message);
        }
        return LogError(api::kErrInconsistent, line);
    };
    const uint32_t blockSize = Host<uint32_t>(m_pSb, kSbBlockSize);
    const uint32_t inodeSize = Host<uint16_t>(m_pSb, kSbInodeSize);
    const uint32_t perBlock = Host<uint16_t>(m_pSb, kSbInopBlock);
    const uint32_t sector = Host<uint16_t>(m_pSb, kSbSectSize);
    const uint8_t blockLog = m_pSb[kSbBlockLog];
    const uint8_t inodeLog = m_pSb[kSbInodeLog];
    const uint8_t perBlockLog = m_pSb[kSbInopbLog];
    const uint8_t agLog = m_pSb[kSbAgBlkLog];
    const uint64_t blocks = GetBlocksCount();

    // Inodes of 256 to 2048 bytes, with the size and its log in agreement.
    if (inodeLog < 8 || inodeLog > 11 || inodeSize != (1u << inodeLog)) {
        return refuse("Incorrect inode size", __LINE__);
    }
    // Blocks of 512 to 65536 bytes. SetBlockSize is reached only with a size that passed the other
    // tests, and its refusal counts as a bad size too.
    if (blockLog < 9 || blockLog > 16 || blockSize != (1u << blockLog) ||
        !SetBlockSize(blockSize)) {
        return refuse("Incorrect block size", __LINE__);
    }
    // A sector outside 512 .. block size would leave the group headers
    // unreadable.
    if (sector < 512 || !IsPowerOfTwo(sector) || sector > blockSize) {
        return refuse("Incorrect sector size", __LINE__);
    }
    const uint32_t deviceSector = m_pDevice->GetSectorSize();
    // A differing device sector is only noted; the mount goes on with the volume's own sector
    // size.
    if (deviceSector != sector && m_pLog != nullptr) {
        m_pLog->Trace(2, 0, "rwblock sector size = %x and fs sector size = %x are differ",
                      unsigned(deviceSector), unsigned(sector));
    }
    m_sectorSize = sector;
    if (blocks == 0) {
        return refuse("Invalid total blocks 0", __LINE__);
    }
    // Tested before the coverage check below, which subtracts 1 from the count.
    if (m_agCount == 0) {
        return refuse("Incorrect number of allocation groups", __LINE__);
    }
    // agblklog must be the log of the group size rounded up: for 1000 blocks only 10 will do,
    // since 512 < 1000 <= 1024. The block number conversions rest on this.
    if (agLog > 31 || m_agBlocks == 0 || m_agBlocks > (uint64_t{1} << agLog) ||
        (agLog > 0 && m_agBlocks <= (uint64_t{1} << (agLog - 1)))) {
        return refuse("Incorrect number of blocks per allocation groups", __LINE__);
    }
    // The groups cover the data blocks, the last one perhaps partly.
    if (uint64_t(m_agCount) * m_agBlocks < blocks ||
        uint64_t(m_agCount - 1) * m_agBlocks >= blocks) {
        return refuse("Incorrect number of allocation groups", __LINE__);
    }
    // The sizes and their logs must tell the same story: 512 * 8 = 4096 goes with 9 + 3 = 12.
    // GetInodeAddress depends on it to keep offsets inside the block.
    if (uint64_t(inodeSize) * perBlock != blockSize || perBlockLog > 8 ||
        perBlock != (1u << perBlockLog) || blockLog != inodeLog + perBlockLog) {
        return refuse("Incorrect inode or block size", __LINE__);
    }
    const uint64_t root = RootInode();
    const uint64_t rootBlock = root >> perBlockLog;
    // The root inode number must split into an existing group and a block within the group size,
    // using the same shifts as the address conversions.
    if ((rootBlock >> agLog) >= m_agCount ||
        (rootBlock & ((uint64_t{1} << agLog) - 1)) >= m_agBlocks) {
        return refuse("Incorrect root inode number", __LINE__);
    }
    m_inodeSize = inodeSize;
    // Both are powers of two and the sector is no larger than the block, so this divides evenly
    // and is at least 1; CXfsGroup::Init divides by it.
    m_sectorsPerBlock = blockSize / sector;
    return api::kOk;
}

// Makes one group object per allocation group and loads its headers. A table from an earlier mount
// is reused if it is large enough, and its existing groups are read afresh.
Result CXfsSuperBlock::InitGroups() {
    if (m_ppGroups != nullptr && m_groupSlots < m_agCount) {
        for (uint32_t i = 0; i < m_groupSlots; ++i) {
            delete m_ppGroups[i];
        }
        m_pMM->Free(m_ppGroups);
        m_ppGroups = nullptr;
        // Table and slot count are reset together, so a failed allocation below leaves nothing for
        // the destructor to walk.
        m_groupSlots = 0;
    }
    if (m_ppGroups == nullptr) {
        // The entries have to start out null: the loop below creates a group where it finds null,
        // and the destructor deletes each slot.
        m_ppGroups =
            static_cast<CXfsGroup**>(m_pMM->Malloc(size_t(m_agCount) * sizeof(CXfsGroup*), 1));
        if (m_ppGroups == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        // Recorded before any group is made, so that the destructor also frees a table filled only
        // in part.
        m_groupSlots = m_agCount;
    }
    for (uint32_t i = 0; i < m_agCount; ++i) {
        if (m_ppGroups[i] == nullptr) {
            m_ppGroups[i] = new (m_pMM) CXfsGroup(m_pMM, this);
            if (m_ppGroups[i] == nullptr) {
                return LogError(api::kErrNoMemory, __LINE__);
            }
        }
        // The first bad group ends the mount; the groups made so far stay in the table for a later
        // mount or the destructor.
        const Result rc = m_ppGroups[i]->Init(i);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// The steps depend on their order: read the raw bytes, compute the CRC over them, swap to host
// order, test magic, version and features, then geometry, then the group headers. The superblock
// buffer is kept for a remount.
Result CXfsSuperBlock::Init(api::IDeviceRWBlock* device, api::IBaseStringManager* sm,
                            api::ITime* time, uint64_t* status, bool, uint32_t param1,
                            uint32_t param2) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CXfsSuperBlock::Init");
    }
    if (status != nullptr) {
        *status = 0;
    }
    if (device == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    m_pDevice = device;
    m_pStrMan = sm;
    m_pTime = time;
    m_readOnly = true;
    if (device->GetSectorSize() == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_pSb == nullptr) {
        m_pSb = static_cast<uint8_t*>(m_pMM->Malloc(kSuperSize, 1));
        if (m_pSb == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    if (param1 != 0) {
        return LogError(param2 != 0 ? api::kErrNotSupported : api::kErrInvalid, __LINE__);
    }
    // A remount reads everything again; nothing of the last one is kept.
    m_agCount = 0;
    m_agBlocks = 0;
    m_version = 0;
    uint64_t at = 0;
    Result rc = ReadProbeBytes(device, at, m_pSb, kSuperSize);
    if (rc != api::kOk) {
        // Blanks what a failed read may have left, so that the getters that look into m_pSb return
        // 0. Not recognised is passed on without an error entry in the log.
        std::memset(m_pSb, 0, kSuperSize);
        return rc == api::kErrNotRecognised ? rc : LogError(rc, __LINE__);
    }
    // The low four bits of the word are the version, the others are flags: 0xB4A5 is version 5.
    // Be16 is used because the buffer is still in disk order.
    const uint8_t version = uint8_t(Be16(m_pSb, kSbVersion) & 0xF);
    const uint32_t storedCrc = Le32(m_pSb + kSbCrc);
    uint32_t computedCrc = storedCrc;
    if (version >= 5) {
        // The CRC covers the superblock's whole sector.
        const uint32_t sector = Be16(m_pSb, kSbSectSize);
        // Only the first 512 bytes have been read so far, so a larger sector is fetched again in
        // full for its CRC. The size has not been checked by CheckGeometry yet, hence the limits
        // here before it is used for an allocation.
        if (sector > kSuperSize && IsPowerOfTwo(sector) && sector <= 32768) {
            uint8_t* whole = static_cast<uint8_t*>(m_pMM->Malloc(sector, 0));
            if (whole == nullptr) {
                return LogError(api::kErrNoMemory, __LINE__);
            }
            rc = ReadProbeBytes(device, at, whole, sector);
            if (rc != api::kOk) {
                m_pMM->Free(whole);
                return rc == api::kErrNotRecognised ? rc : LogError(rc, __LINE__);
            }
            computedCrc = CalculateCrc32c(whole, sector, kSbCrc);
            m_pMM->Free(whole);
        } else {
            computedCrc = CalculateCrc32c(m_pSb, kSuperSize, kSbCrc);
        }
    }
    // From here on the fields are read with Host; the stored CRC was taken out before and is not
    // among the swapped fields.
    ToHostOrder();
    m_agBlocks = Host<uint32_t>(m_pSb, kSbAgBlocks);
    m_agCount = Host<uint32_t>(m_pSb, kSbAgCount);
    m_version = version;

    if (Host<uint32_t>(m_pSb, 0) != kSuperMagic) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Invalid Magic Number");
        }
        // These counts come from bytes that are no XFS superblock, so the group count must not
        // stay set.
        m_agCount = 0;
        return api::kErrNotRecognised;
    }
    // Placed after the magic test, so that only XFS superblocks are dumped, and before the other
    // refusals, so that the log shows what was refused.
    TraceParameters();
    auto fail = [this](Result code) {
        // The group table is not valid past a refused mount.
        m_agCount = 0;
        return code;
    };
    if (m_pSb[kSbInProgress] != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "mkfs in progress. Can't init fs");
        }
        return fail(LogError(api::kErrInconsistent, __LINE__));
    }
    // Four bits can hold 0 to 15; 0 and everything above 5 is refused.
    if (version > kMaxSuperVersion || version < 1) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Superblock version is %u, supported verison is %u",
                          unsigned(version), unsigned(kMaxSuperVersion));
        }
        return fail(api::kErrNotRecognised);
    }
    if (version >= 5) {
        // Every v5 superblock carries its CRC: a mismatch, 0 included, is
        // damage.
        if (storedCrc != computedCrc) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(2, 0,
                              "Invalid crc32c for superblock: on-disk value = %x, should be %x",
                              unsigned(storedCrc), unsigned(computedCrc));
            }
            return fail(LogError(api::kErrInconsistent, __LINE__));
        }
        const uint32_t incompat = Host<uint32_t>(m_pSb, kSbFeatIncompat);
        // One unknown bit is enough to refuse, as it means a layout this code cannot read. Only
        // the unknown bits are reported: 0x9 leaves 0x8, shown as bigtime.
        if ((incompat & ~kIncompatKnown) != 0) {
            char names[128];
            NoteRefusal(m_pLog, "XFS: unsupported incompatible features 0x%x (%s)",
                        unsigned(incompat & ~kIncompatKnown),
                        IncompatNames(incompat & ~kIncompatKnown, names, sizeof names));
            return fail(api::kErrNotRecognised);
        }
        const uint32_t roCompat = Host<uint32_t>(m_pSb, kSbFeatRoCompat);
        // Unknown bits of this kind forbid writing but not reading, so the mount, which is
        // read-only anyway, goes on with a note in the log.
        if ((roCompat & ~kRoCompatKnown) != 0 && m_pLog != nullptr) {
            m_pLog->Trace(2, 0,
                          "Fs is readonly because 0x%x flag present in "
                          "m_super->s_feature_ro_compat",
                          unsigned(roCompat & ~kRoCompatKnown));
            m_pLog->Trace(8, 4, "RO mode activated");
        }
    }
    // Must come before the groups: their Init needs the block size, the sector size and the
    // sectors per block that are set here.
    rc = CheckGeometry();
    if (rc != api::kOk) {
        return fail(rc);
    }
    rc = InitGroups();
    if (rc != api::kOk) {
        return fail(rc);
    }
    return api::kOk;
}

}  // namespace Xfs
}  // namespace VOZD
