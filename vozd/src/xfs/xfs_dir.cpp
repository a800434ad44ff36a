/*
 * Reads XFS directories: lists their entries in disk order or finds one by name. CXfsDir picks the
 * cursor class from the data fork's format, one for entries kept inside the inode and one for
 * entries in directory blocks. A cursor needs its Init before FindEntry, which returns kErrExists
 * with a filled record, or kErrNotFound at the end; m_position carries the place between calls. In
 * blocks, a listing walks the data blocks, while a lookup goes through the hash index. FindNext
 * turns a hit into kOk, opens the named inode when needed and completes the record from it.
 */
#include "vozd/src/xfs/xfs_dir.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/xfs/xfs_hash.h"
#include "vozd/src/xfs/xfs_inode.h"
#include "vozd/src/xfs/xfs_super.h"

namespace VOZD {
namespace Xfs {

namespace {

constexpr char kSource[] = "xfs_dir.cpp";
constexpr uint32_t kIncompatFileType = 0x1;
constexpr uint32_t kFeatures2FileType = 0x200;
constexpr uint16_t kVersionMoreBits = 0x8000;
constexpr uint32_t kSbDirBlockLog = 192;
// Stands in the first two bytes of an unused stretch, where a used entry has the top of its 8-byte
// inode number.
constexpr uint16_t kFreeTag = 0xFFFF;
// Deeper than any index mkfs or the kernel builds; a loop in a damaged
// index ends here.
constexpr uint32_t kMaxIndexDepth = 8;
// Leaves one lookup may walk for entries of one hash.
constexpr uint32_t kMaxLeafHops = 1024;
constexpr uint32_t kMaxDirBlock = 65536;

// Host order, unlike Be32: Init reads superblock fields with it, so the copy from Sb() has to hold
// those fields in host order.
uint32_t Host32(const uint8_t* p, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, p + offset, 4);
    return v;
}

uint16_t Host16(const uint8_t* p, size_t offset) {
    uint16_t v = 0;
    std::memcpy(&v, p + offset, 2);
    return v;
}

uint32_t Le32(const uint8_t* p, size_t offset) {
    return uint32_t(p[offset]) | uint32_t(p[offset + 1]) << 8 | uint32_t(p[offset + 2]) << 16 |
           uint32_t(p[offset + 3]) << 24;
}

// v5 blocks: CRC-32C over the block with its CRC field read as zero, and
// the directory's inode number as owner.
bool CheckCrcOwner(const uint8_t* block, uint32_t size, uint32_t crcOffset, uint32_t ownerOffset,
                   uint64_t owner) {
    return Le32(block, crcOffset) == CXfsSuperBlock::CalculateCrc32c(block, size, crcOffset) &&
           Be64(block, ownerOffset) == owner;
}

}  // namespace

// Types 1, 2 and 7 are regular file, directory and symbolic link on disk. Other types, 0 for
// unknown included, share the default value.
uint32_t AttributesOfFileType(uint8_t type) {
    switch (type) {
        case 1:
            return 0;
        case 2:
            return kAttrDirectory;
        case 7:
            return kAttrSymLink;
        default:
            return 0x80000000u;
    }
}

// --- CXfsEntryNumerator ------------------------------------------------------

CXfsSuperBlock* CXfsEntryNumerator::XfsSuper() const {
    return static_cast<CXfsSuperBlock*>(m_pSuper);
}

CXfsInode* CXfsEntryNumerator::XfsDir() const {
    return static_cast<CXfsInode*>(m_pInode);
}

Result CXfsEntryNumerator::Fail(Result code, int line) const {
    if (api::IBaseLog* log = GetLog()) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

uint32_t CXfsEntryNumerator::GetNameHash(const char* name, uint32_t length) const {
    return NameHash(name, length);
}

Result CXfsEntryNumerator::Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode,
                                uint8_t maskKind, const void* mask, uint32_t maskLength) {
    if (mask == nullptr) {
        m_matchAll = 1;
    }
    const Result rc = CUnixEnumerator::Init(fs, options, inode, maskKind, mask, maskLength);
    if (rc != api::kOk) {
        return Fail(rc, __LINE__);
    }
    const uint8_t* sb = XfsSuper()->Sb();
    const bool v5 = XfsSuper()->Version() >= 5;
    const uint16_t version = Host16(sb, kSbVersion);
    const bool more = v5 || (version & kVersionMoreBits) != 0;
    // The type byte shifts what follows the name, so a wrong answer here would misplace inode
    // numbers in short form and entry sizes in blocks. On v4 the second feature word tells, and it
    // counts when the version field has kVersionMoreBits; on v5 either word may tell.
    m_fileType = (v5 && (Host32(sb, kSbFeatIncompat) & kIncompatFileType) != 0) ||
                 (more && (Host32(sb, kSbFeatures2) & kFeatures2FileType) != 0);
    // The subclasses give these two their own meaning: entry count and inode number width in short
    // form, leaf entry count and leaf table offset in a single block.
    m_count = 0;
    m_value = 0;
    return api::kOk;
}

void CXfsEntryNumerator::Reset() {
    m_position = StartPosition();
}

bool CXfsEntryNumerator::Matches(const uint8_t* name, uint32_t length) const {
    return length == m_maskLength && std::memcmp(name, m_pMask, length) == 0;
}

Result CXfsEntryNumerator::Hit(FileInfo* info, const uint8_t* name, uint32_t length, uint64_t inode,
                               uint8_t type) {
    const uint8_t perBlockLog = XfsSuper()->Sb()[kSbInopbLog];
    // An inode number holds its block above the low perBlockLog bits: with 8 inodes a block the
    // shift is 3, and inode 131 lies in block 16.
    if (inode == 0 || !XfsSuper()->IsValidLogicalBlock(inode >> perBlockLog)) {
        if (api::IBaseLog* log = GetLog()) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Entry of directory %llx names no inode: %llx",
                       static_cast<unsigned long long>(m_pInode->Id()),
                       static_cast<unsigned long long>(inode));
        }
        return api::kErrInconsistent;
    }
    info->objectId = inode;
    info->nameKind = kNameUtf8;
    info->nameLength = uint16_t(length);
    std::memcpy(info->name, name, length);
    // The length comes from one disk byte in all three callers, so the name field has to hold 255
    // + 2 bytes.
    info->name[length] = 0;
    info->name[length + 1] = 0;
    if (m_fileType) {
        info->attributes = AttributesOfFileType(type);
    }
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(32, 8, "Found: '%s', r=%llx", reinterpret_cast<const char*>(info->name),
                   static_cast<unsigned long long>(inode));
    }
    return api::kErrExists;
}

// --- CSFEnumerator -----------------------------------------------------------

// Header: entry count, count of entries with 8-byte inode numbers (then
// every number is 8 bytes), the parent's number. Entry: name length, a
// 2-byte tag, the name, the file type when the volume has it, the number.
Result CSFEnumerator::Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode,
                           uint8_t maskKind, const void* mask, uint32_t maskLength) {
    Result rc = CXfsEntryNumerator::Init(fs, options, inode, maskKind, mask, maskLength);
    if (rc != api::kOk) {
        return rc;
    }
    CXfsInode* dir = XfsDir();
    m_pFork = dir->DataFork();
    // Entries end at the inode's size, which may be less than the room the fork has; the smaller
    // of the two bounds the reads below.
    m_forkBytes = uint32_t(std::min<uint64_t>(dir->GetDataForkSize(), dir->GetSize(false)));
    if (m_pFork == nullptr || m_forkBytes < 6) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    uint32_t count = m_pFork[0];
    const uint32_t wide = m_pFork[1];
    if (count == 0) {
        count = wide;
    } else if (wide > count) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    m_count = count;
    m_value = wide != 0 ? 8 : 4;  // bytes of an inode number
    // The parent's number follows the two count bytes, so entries start at 6 or, with 8-byte
    // numbers, at 10.
    m_first = 2 + m_value;
    if (m_first > m_forkBytes) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    m_position = m_first;
    return api::kOk;
}

// The position holds the byte offset of the next entry and, above 32 bits,
// how many entries lie before it.
Result CSFEnumerator::FindEntry(FileInfo* info) {
    if (m_pFork == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    uint32_t offset = uint32_t(m_position);
    uint32_t index = uint32_t(m_position >> 32);
    if (index == 0 && offset < m_first) {
        offset = m_first;
    }
    const uint32_t typeBytes = m_fileType ? 1 : 0;
    while (index < m_count) {
        if (offset + 3 > m_forkBytes) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        const uint32_t length = m_pFork[offset];
        // With 4-byte numbers and file types, "abc" takes 3 + 3 + 1 + 4 = 11 bytes; as the first
        // entry at 6 it puts the next at 17.
        const uint32_t size = 3 + length + typeBytes + m_value;
        if (length == 0 || offset + size > m_forkBytes) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        const uint8_t* name = m_pFork + offset + 3;
        const uint8_t type = m_fileType ? name[length] : 0;
        const uint8_t* number = name + length + typeBytes;
        const uint64_t inode = m_value == 8 ? Be64(number, 0) : Be32(number, 0);
        offset += size;
        ++index;
        // Saved before the comparison, so the next call starts after this entry whether it matched
        // or not.
        m_position = uint64_t(index) << 32 | offset;
        if (MatchAll() || Matches(name, length)) {
            return Hit(info, name, length, inode, type);
        }
    }
    if (!MatchAll() && GetLog() != nullptr) {
        GetLog()->Trace(32, 8, "Not Found: '%s'", m_pMask);
    }
    return api::kErrNotFound;
}

// --- CBlockEnumerator --------------------------------------------------------

CBlockEnumerator::~CBlockEnumerator() {
    m_pMM->Free(m_pData);
    m_pMM->Free(m_pIndex);
}

Result CBlockEnumerator::Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode,
                              uint8_t maskKind, const void* mask, uint32_t maskLength) {
    Result rc = CXfsEntryNumerator::Init(fs, options, inode, maskKind, mask, maskLength);
    if (rc != api::kOk) {
        return rc;
    }
    CXfsSuperBlock* super = XfsSuper();
    const uint8_t dirLog = super->Sb()[kSbDirBlockLog];
    // Testing the shift first keeps the 64-bit product from overflowing. With 4096-byte blocks a
    // shift of 4 gives 65536 and passes; 5 is refused.
    if (dirLog > 16 || (uint64_t(m_blockSize) << dirLog) > kMaxDirBlock) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t size = m_blockSize << dirLog;
    // A cursor can be initialised again, as FindDirEntry does with m_pCursor, and keeps its
    // buffers while the size is the same. The index buffer goes together with the data buffer
    // because ReadLeafBlock allocates one just when the pointer is null.
    if (m_pData == nullptr || m_dirBlockSize != size) {
        m_pMM->Free(m_pData);
        m_pMM->Free(m_pIndex);
        m_pIndex = nullptr;
        m_pData = static_cast<uint8_t*>(m_pMM->Malloc(size, 0));
        if (m_pData == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        m_dirBlockSize = size;
    }
    m_v5 = super->HasCrc();
    m_header = m_v5 ? 64 : 16;
    // No block has this index, so the buffer counts as empty; a block cached for the directory of
    // an earlier Init must not be taken for one of this directory.
    m_loaded = ~uint64_t{0};
    m_dataEnd = std::min<uint64_t>(XfsDir()->GetSize(false), kDirLeafOffset);
    // Data blocks lie below kDirLeafOffset. The end is rounded up to a whole block: size 5000 with
    // 4096-byte blocks gives 8192.
    m_dataEnd = (m_dataEnd + size - 1) / size * size;

    // Block 0 tells the shape.
    m_curBlock = 0;
    rc = ReadWriteCurBlock(false);
    if (rc != api::kOk) {
        return Fail(rc, __LINE__);
    }
    const uint32_t magic = Be32(m_pData, 0);
    m_single = magic == kDirBlockV4 || magic == kDirBlockV5;
    if (m_single) {
        // The leaf table sits right before the tail, the entries before it.
        const uint32_t leaves = Be32(GetBlockTail(), 0);
        if (leaves > (size - 8 - m_header) / 8) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        m_count = leaves;
        // With 10 leaf entries in a 4096-byte block the table starts at 4096 - 8 - 80 = 4008.
        m_value = size - 8 - 8 * leaves;
        m_dataEnd = size;
    }
    m_position = m_header;
    if (!MatchAll() && !m_single) {
        // Loads the root of the hash index, because ReadNodeBlock starts from whatever m_pIndex
        // holds. The single form has its leaf table in block 0 and needs no index block.
        rc = ReadLeafBlock(kDirLeafOffset);
        if (rc != api::kOk) {
            return Fail(rc, __LINE__);
        }
    }
    return api::kOk;
}

const uint8_t* CBlockEnumerator::GetBlockTail() const {
    return m_pData + m_dirBlockSize - 8;
}

// One directory block; *hole when the directory has none there, and then
// *skip (when given) the directory blocks the hole spans, at least one.
Result CBlockEnumerator::ReadDirBlock(uint64_t index, uint8_t* buffer, bool* hole, uint64_t* skip) {
    *hole = false;
    // With 16384-byte directory blocks over 4096-byte file-system blocks this is 4, so directory
    // block 3 starts at file-system block 12.
    const uint64_t fsBlocks = m_dirBlockSize / m_blockSize;
    uint64_t physical = kUnixHole;
    uint64_t run = 0;
    bool unwritten = false;
    // The count asked for spans the whole data area, not one block, so that for a hole run can
    // tell how far it goes.
    Result rc = XfsDir()->LoadBlocks(index * fsBlocks, kDirLeafOffset / m_blockSize, &physical,
                                     &run, false, false, &unwritten, nullptr);
    if (rc != api::kOk) {
        return Fail(rc, __LINE__);
    }
    // Unwritten blocks hold no directory data yet and are treated like a hole.
    if (physical == kUnixHole || unwritten) {
        *hole = true;
        if (skip != nullptr) {
            *skip = std::max<uint64_t>(1, run / fsBlocks);
        }
        return api::kOk;
    }
    size_t done = 0;
    rc = XfsDir()->ReadWriteData(index * m_dirBlockSize, &done, buffer, m_dirBlockSize, false,
                                 false);
    if (rc != api::kOk) {
        return Fail(rc, __LINE__);
    }
    return done == m_dirBlockSize ? api::kOk : Fail(api::kErrInconsistent, __LINE__);
}

Result CBlockEnumerator::CheckDataBlock(const uint8_t* block, uint64_t index) const {
    const uint32_t magic = Be32(block, 0);
    // The single-block magics count at index 0 alone, since a directory of that form has no other
    // data block.
    const bool known = m_v5 ? (magic == kDirDataV5 || (index == 0 && magic == kDirBlockV5))
                            : (magic == kDirDataV4 || (index == 0 && magic == kDirBlockV4));
    if (!known) {
        if (api::IBaseLog* log = GetLog()) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Wrong magic number %x for directory with id %llx", unsigned(magic),
                       static_cast<unsigned long long>(m_pInode->Id()));
        }
        return api::kErrInconsistent;
    }
    if (m_v5 && !CheckCrcOwner(block, m_dirBlockSize, 4, 40, m_pInode->Id())) {
        if (api::IBaseLog* log = GetLog()) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Invalid crc32c for block %llx of directory with id %llx",
                       static_cast<unsigned long long>(index),
                       static_cast<unsigned long long>(m_pInode->Id()));
        }
        return api::kErrInconsistent;
    }
    return api::kOk;
}

Result CBlockEnumerator::ReadWriteCurBlock(bool write) {
    if (write) {
        return Fail(api::kErrReadOnly, __LINE__);
    }
    bool hole = false;
    // Cleared first, so that a failed read does not leave the buffer passing for a block it no
    // longer holds.
    m_loaded = ~uint64_t{0};
    Result rc = ReadDirBlock(m_curBlock, m_pData, &hole, nullptr);
    if (rc != api::kOk) {
        return rc;
    }
    if (hole) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    rc = CheckDataBlock(m_pData, m_curBlock);
    if (rc != api::kOk) {
        return rc;
    }
    m_loaded = m_curBlock;
    return api::kOk;
}

// A hash-index block: a leaf of either kind or a node, with its checksum.
Result CBlockEnumerator::CheckIndexBlock(const uint8_t* block) const {
    const uint16_t magic = Be16(block, 8);
    const bool known = m_v5 ? (magic == kLeaf1V5 || magic == kLeafNV5 || magic == kNodeV5)
                            : (magic == kLeaf1V4 || magic == kLeafNV4 || magic == kNodeV4);
    if (!known) {
        if (api::IBaseLog* log = GetLog()) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Wrong index magic number %x for directory with id %llx", unsigned(magic),
                       static_cast<unsigned long long>(m_pInode->Id()));
        }
        return api::kErrInconsistent;
    }
    if (m_v5 && !CheckCrcOwner(block, m_dirBlockSize, 12, 48, m_pInode->Id())) {
        if (api::IBaseLog* log = GetLog()) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Invalid crc32c for an index block of directory with id %llx",
                       static_cast<unsigned long long>(m_pInode->Id()));
        }
        return api::kErrInconsistent;
    }
    return api::kOk;
}

Result CBlockEnumerator::ReadLeafBlock(uint64_t offset) {
    if (MatchAll()) {
        return api::kOk;
    }
    // Offsets come from disk as block numbers times the block size. Without this check, one
    // outside the index area could have a data or free-space block read as an index block.
    if (offset < kDirLeafOffset || offset >= kDirFreeOffset || offset % m_blockSize != 0) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    if (m_pIndex == nullptr) {
        m_pIndex = static_cast<uint8_t*>(m_pMM->Malloc(m_dirBlockSize, 0));
        if (m_pIndex == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
    }
    // Index blocks are addressed in file-system blocks.
    bool hole = false;
    size_t done = 0;
    const uint64_t block = offset / m_blockSize;
    uint64_t physical = kUnixHole;
    uint64_t run = 0;
    bool unwritten = false;
    Result rc = XfsDir()->LoadBlocks(block, m_dirBlockSize / m_blockSize, &physical, &run, false,
                                     false, &unwritten, nullptr);
    hole = rc == api::kOk && (physical == kUnixHole || unwritten);
    if (rc == api::kOk && !hole) {
        rc = XfsDir()->ReadWriteData(offset, &done, m_pIndex, m_dirBlockSize, false, false);
    }
    if (rc != api::kOk) {
        return Fail(rc, __LINE__);
    }
    if (hole || done != m_dirBlockSize) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    return CheckIndexBlock(m_pIndex);
}

// Descends from the block in m_pIndex to the leaf that may hold m_maskHash; given a leaf it
// returns at once, which is how Lookup uses it for the following leaves. ReadLeafBlock overwrites
// the same buffer at each step, so *entries points into m_pIndex and is good until the next such
// read.
Result CBlockEnumerator::ReadNodeBlock(const uint8_t** entries, uint32_t* count) {
    const uint16_t nodeMagic = m_v5 ? kNodeV5 : kNodeV4;
    const uint32_t countAt = m_v5 ? 56 : 12;
    const uint32_t header = m_v5 ? 64 : 16;
    uint32_t above = ~0u;  // the level of the block read before
    for (uint32_t depth = 0;; ++depth) {
        const uint8_t* b = m_pIndex;
        const uint16_t magic = Be16(b, 8);
        const uint32_t n = Be16(b, countAt);
        if (magic != nodeMagic) {
            // A leaf: a single leaf's entries end at its table of best free
            // lengths.
            uint32_t end = m_dirBlockSize;
            if (magic == (m_v5 ? kLeaf1V5 : kLeaf1V4)) {
                const uint32_t bests = Be32(b, m_dirBlockSize - 4);
                if (bests > (m_dirBlockSize - 4 - header) / 2) {
                    return Fail(api::kErrInconsistent, __LINE__);
                }
                end = m_dirBlockSize - 4 - 2 * bests;
            }
            // A leaf must hang directly below a level 1 node, unless it is the block the descent
            // began with.
            if (above != ~0u && above != 1) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            if (n > (end - header) / 8) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            *entries = b + header;
            *count = n;
            return api::kOk;
        }
        const uint32_t level = Be16(b, countAt + 2);
        // Levels have to fall by exactly one a step, which also rules out pointers back up the
        // tree. An empty node has no child to follow.
        if (depth >= kMaxIndexDepth || level == 0 || (above != ~0u && level + 1 != above) ||
            n == 0 || n > (m_dirBlockSize - header) / 8) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        // A node entry's hash is the highest below its child.
        uint32_t i = 0;
        // Finds the first child whose highest hash reaches m_maskHash: with 10, 20 and 30, hash 15
        // goes to the child of 20. Hash 31 is above them all, so the name is not there.
        while (i < n && Be32(b, header + 8 * i) < m_maskHash) {
            ++i;
        }
        if (i == n) {
            return api::kErrNotFound;
        }
        const uint64_t child = Be32(b, header + 8 * i + 4);
        above = level;
        const Result rc = ReadLeafBlock(child * m_blockSize);
        if (rc != api::kOk) {
            return Fail(rc, __LINE__);
        }
    }
}

Result CBlockEnumerator::EntryAt(const uint8_t* block, uint32_t offset, uint32_t end,
                                 uint32_t* size) const {
    // Entries are 8-byte aligned. Since an accepted size is a multiple of 8 and at least 8, a walk
    // by sizes stays aligned and moves on.
    if (offset < m_header || offset % 8 != 0 || offset + 8 > end) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    if (Be16(block, offset) == kFreeTag) {
        const uint32_t length = Be16(block, offset + 2);
        if (length < 8 || length % 8 != 0 || length > end - offset) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        *size = length;
        return api::kOk;
    }
    // A used entry takes at least 16 bytes.
    if (end - offset < 16) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t length = block[offset + 8];
    // An entry is 8 bytes of inode number, 1 of name length, the name, the type if present and a
    // 2-byte tag, rounded up to 8. A 5-byte name with a type makes 17, and (5 + 1 + 18) & ~7 gives
    // 24.
    const uint32_t bytes = (length + (m_fileType ? 1 : 0) + 18) & ~7u;
    if (length == 0 || bytes > end - offset) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    *size = bytes;
    return api::kOk;
}

// The position is a byte offset into the directory's data, kept between calls. The loop passes
// over holes, block ends and free stretches until it reaches a used entry, and one call gives at
// most one hit.
Result CBlockEnumerator::Enumerate(FileInfo* info) {
    for (;;) {
        const uint64_t index = m_position / m_dirBlockSize;
        uint32_t offset = uint32_t(m_position % m_dirBlockSize);
        if (index * m_dirBlockSize >= m_dataEnd) {
            return api::kErrNotFound;
        }
        if (index != m_loaded) {
            bool hole = false;
            uint64_t skip = 1;
            Result rc = ReadDirBlock(index, m_pData, &hole, &skip);
            if (rc != api::kOk) {
                return rc;
            }
            if (hole) {
                // Emptied blocks are given back; the entries go on after.
                m_position = (index + skip) * m_dirBlockSize;
                continue;
            }
            rc = CheckDataBlock(m_pData, index);
            if (rc != api::kOk) {
                return rc;
            }
            m_loaded = index;
            m_curBlock = index;
        }
        if (offset < m_header) {
            offset = m_header;
        }
        const uint32_t end = EntriesEnd();
        if (offset >= end) {
            m_position = (index + 1) * m_dirBlockSize;
            continue;
        }
        uint32_t size = 0;
        const Result rc = EntryAt(m_pData, offset, end, &size);
        if (rc != api::kOk) {
            return rc;
        }
        // Moved past the entry before Hit runs, so the next call goes on behind it even if Hit
        // refuses its inode number.
        m_position = index * m_dirBlockSize + offset + size;
        if (Be16(m_pData, offset) == kFreeTag) {
            continue;
        }
        const uint32_t length = m_pData[offset + 8];
        const uint8_t* name = m_pData + offset + 9;
        return Hit(info, name, length, Be64(m_pData, offset), m_fileType ? name[length] : 0);
    }
}

Result CBlockEnumerator::TryAddress(uint32_t address, FileInfo* info) {
    // Leaf addresses count 8-byte units: 514 is byte 4112, which with 4096-byte blocks is offset
    // 16 in block 1.
    const uint64_t byte = uint64_t(address) * 8;
    const uint64_t index = byte / m_dirBlockSize;
    const uint32_t offset = uint32_t(byte % m_dirBlockSize);
    if (byte >= m_dataEnd || (m_single && index != 0)) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    if (index != m_loaded) {
        bool hole = false;
        Result rc = ReadDirBlock(index, m_pData, &hole, nullptr);
        if (rc == api::kOk && hole) {
            rc = api::kErrInconsistent;
        }
        if (rc == api::kOk) {
            rc = CheckDataBlock(m_pData, index);
        }
        if (rc != api::kOk) {
            return Fail(rc, __LINE__);
        }
        m_loaded = index;
        m_curBlock = index;
    }
    uint32_t size = 0;
    const Result rc = EntryAt(m_pData, offset, EntriesEnd(), &size);
    if (rc != api::kOk || Be16(m_pData, offset) == kFreeTag) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t length = m_pData[offset + 8];
    const uint8_t* name = m_pData + offset + 9;
    // Different names can share a hash. kErrNotFound tells Lookup to try the next leaf entry.
    if (!Matches(name, length)) {
        return api::kErrNotFound;
    }
    return Hit(info, name, length, Be64(m_pData, offset), m_fileType ? name[length] : 0);
}

// Every leaf entry of the name's hash is tried, in the next leaves too
// when the hash goes on there.
Result CBlockEnumerator::Lookup(FileInfo* info) {
    if (m_position == ~uint64_t{0}) {
        return api::kErrNotFound;  // looked up already
    }
    // Marks the lookup as spent whatever its outcome, so a further FindNext on this cursor ends
    // instead of giving the same entry again.
    m_position = ~uint64_t{0};
    const uint8_t* entries = nullptr;
    uint32_t count = 0;
    if (m_single) {
        bool hole = false;
        if (m_loaded != 0) {
            Result rc = ReadDirBlock(0, m_pData, &hole, nullptr);
            if (rc == api::kOk && hole) {
                rc = api::kErrInconsistent;
            }
            if (rc == api::kOk) {
                rc = CheckDataBlock(m_pData, 0);
            }
            if (rc != api::kOk) {
                return Fail(rc, __LINE__);
            }
            m_loaded = 0;
        }
        // The entries stay in place while TryAddress runs: in the single form it accepts block 0
        // alone, which is loaded by now, and in the index form they lie in m_pIndex, not in the
        // data buffer it refills.
        entries = m_pData + m_value;
        count = m_count;
    } else {
        const Result rc = ReadNodeBlock(&entries, &count);
        if (rc == api::kErrNotFound) {
            return rc;
        }
        if (rc != api::kOk) {
            return Fail(rc, __LINE__);
        }
    }
    for (uint32_t hop = 0; hop < kMaxLeafHops; ++hop) {
        // The entries are in hash order: start at the first of the hash.
        uint32_t low = 0;
        uint32_t high = count;
        // Hashes 5, 9, 9, 12 and a search for 9 end at low = 1, the first of the two. Stopping at
        // just any match would miss equal entries before it.
        while (low < high) {
            const uint32_t mid = low + (high - low) / 2;
            if (Be32(entries, 8 * mid) < m_maskHash) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        for (uint32_t i = low; i < count && Be32(entries, 8 * i) == m_maskHash; ++i) {
            const uint32_t address = Be32(entries, 8 * i + 4);
            if (address == 0) {
                continue;  // stale
            }
            const Result rc = TryAddress(address, info);
            if (rc != api::kErrNotFound) {
                return rc;
            }
        }
        // The hash may go on in the next leaf.
        const bool more = !m_single && count != 0 && Be32(entries, 8 * (count - 1)) == m_maskHash;
        // The first 4 bytes of an index block hold the number of its right neighbour, 0 for none.
        const uint32_t next = m_single ? 0 : Be32(m_pIndex, 0);
        if (!more || next == 0) {
            break;
        }
        Result rc = ReadLeafBlock(uint64_t(next) * m_blockSize);
        if (rc == api::kOk) {
            rc = ReadNodeBlock(&entries, &count);
        }
        if (rc != api::kOk) {
            // A leaf does not give kErrNotFound here; a node does, and a node has no place in the
            // chain of leaves.
            return Fail(rc == api::kErrNotFound ? api::kErrInconsistent : rc, __LINE__);
        }
    }
    if (GetLog() != nullptr) {
        GetLog()->Trace(32, 8, "Not Found: '%s'", m_pMask);
    }
    return api::kErrNotFound;
}

Result CBlockEnumerator::FindEntry(FileInfo* info) {
    if (m_pData == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    return MatchAll() ? Enumerate(info) : Lookup(info);
}

// --- CXfsDir -----------------------------------------------------------------

Result CXfsDir::Fail(Result code, int line) const {
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

Result CXfsDir::InitEnumerator(uint64_t options, CUnixEnumerator** out, CUnixInode* inode) const {
    if (out == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    CUnixInode* dir = inode != nullptr ? inode : m_pInode;
    if (dir == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // An enumerator left in *out is destroyed, so on entry *out must be null or a live one, not
    // uninitialised.
    if (*out != nullptr) {
        (*out)->Destroy();
        *out = nullptr;
    }
    CXfsEntryNumerator* cursor = nullptr;
    // Extent and B+ tree forks share one cursor, which reaches its blocks through the inode's
    // LoadBlocks and ReadWriteData in both cases.
    switch (static_cast<CXfsInode*>(dir)->DataFormat()) {
        case kForkLocal:
            cursor = new (m_pMM) CSFEnumerator(m_pMM);
            break;
        case kForkExtents:
        case kForkBtree:
            cursor = new (m_pMM) CBlockEnumerator(m_pMM);
            break;
        default:
            return Fail(api::kErrInconsistent, __LINE__);
    }
    if (cursor == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    *out = cursor;
    // The null mask makes it a listing. *out is set already, so if Init fails the caller still
    // holds the cursor and has to destroy it.
    return cursor->Init(m_pVolume, options, dir, kNameUtf8, nullptr, 0);
}

Result CXfsDir::CreateFsObject(const FileInfo&, CUnixDir** out) const {
    *out = new (m_pMM) CXfsDir(m_pVolume);
    return *out != nullptr ? api::kOk : api::kErrNoMemory;
}

Result CXfsDir::FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                             CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    if (m_pCursor == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (name == nullptr) {
        return Fail(api::kErrBadValue, __LINE__);
    }
    // The directory's own cursor is set up anew for the name, so a lookup ends whatever walk that
    // cursor was in.
    const Result rc = m_pCursor->Init(m_pVolume, 0, m_pInode, kind, name, length);
    if (rc != api::kOk) {
        return rc;
    }
    return FindNext(m_pCursor, info, inode);
}

Result CXfsDir::FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    if (numerator == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    auto* cursor = static_cast<CXfsEntryNumerator*>(numerator);
    FileInfo local;
    FileInfo* record = info != nullptr ? info : &local;
    // Hit fills in part of the record, so the rest starts from zero.
    std::memset(record, 0, sizeof(*record));
    Result rc = cursor->FindEntry(record);
    if (rc != api::kErrExists) {
        return rc;
    }
    record->nameKind = kNameUtf8;
    // With kFindNamesOnly and no inode wanted, the entry alone answers the call and no inode is
    // opened.
    if ((cursor->Options() & kFindNamesOnly) != 0 && inode == nullptr) {
        return api::kOk;
    }
    CUnixInode* opened = nullptr;
    rc = m_pVolume->GetSuper()->GetInode(record->objectId, &opened, false);
    // A mode without type bits marks an inode not in use. The reference from GetInode is given
    // back at once, since the failure path below does not release it.
    if (rc == api::kOk && (opened->GetMode() & kModeTypeMask) == 0) {
        opened->Release();
        opened = nullptr;
        rc = api::kErrInconsistent;  // a free inode
    }
    if (rc != api::kOk) {
        // Failures other than lack of memory become kErrInconsistent, so that a kErrNotFound from
        // GetInode could not be mistaken for the end of the directory.
        if (rc != api::kErrNoMemory) {
            rc = api::kErrInconsistent;
        }
        if (api::IBaseLog* log = m_pVolume->GetLog()) {
            log->Error(int32_t(rc), kSource, __LINE__, "Entry '%s' names a missing inode %llx",
                       reinterpret_cast<const char*>(record->name),
                       static_cast<unsigned long long>(record->objectId));
        }
        return rc;
    }
    // The name belongs to the entry, not to the inode, so it is kept aside while GetObjectInfo
    // fills the record and then put back.
    uint8_t name[sizeof(record->name)];
    const uint16_t nameLength = record->nameLength;
    std::memcpy(name, record->name, sizeof(name));
    opened->GetObjectInfo(record, true);
    std::memcpy(record->name, name, sizeof(name));
    record->nameLength = nameLength;
    record->nameKind = kNameUtf8;
    // The caller takes over the reference and must release it; with no place to hand it to, it is
    // released here.
    if (inode != nullptr) {
        *inode = opened;
    } else {
        opened->Release();
    }
    return api::kOk;
}

}  // namespace Xfs
}  // namespace VOZD
