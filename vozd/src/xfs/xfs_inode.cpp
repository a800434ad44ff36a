/*
 * Copies one on-disk inode into a private buffer, checks it, and then answers block mapping, data
 * reads and attribute queries from that copy. Init has to succeed first, because Check sets the
 * fork offsets, sizes and formats that the other methods work from. A data read goes from
 * ReadWriteData through LoadBlocks to a scan of the extent records or to a descent of the extent
 * tree. ExtentToLinear then turns the extent found into a linear block and refuses one that leaves
 * its group. Attribute calls go through one enumerator, chosen by the fork's format and kept for
 * the inode's lifetime.
 */
#include "vozd/src/xfs/xfs_inode.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/unixfs/unix_block.h"
#include "vozd/src/xfs/xfs_attr.h"
#include "vozd/src/xfs/xfs_super.h"
#include "vozd/src/xfs/xfs_tree.h"

namespace VOZD {
namespace Xfs {

namespace {

constexpr char kSource[] = "xfs_inode.cpp";
// The size of the inode core, 100 bytes up to version 2 and 176 from version 3. The data fork
// starts right behind it.
constexpr uint32_t kCoreV2 = 100;
constexpr uint32_t kCoreV3 = 176;
// Byte offsets of fields read from version 3 on. In an older inode, offset 100 is already the
// first byte of the data fork.
constexpr uint32_t kInodeCrc = 100;
constexpr uint32_t kInodeNumber = 152;
constexpr uint64_t kEpochOffset = 116444736000000000ull;

// Returns the code unchanged, so a caller can log and return in one statement. __LINE__ is
// expanded at the call, so the log names the place that failed. A null log is allowed.
Result Fail(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Converts Unix seconds to 100 ns ticks counted from 1601. The seconds are widened before the
// multiplication, because from 215 seconds on the product no longer fits in a signed 32-bit
// integer.
uint64_t FileTime(int32_t seconds) {
    const int64_t t = int64_t(seconds) * 10000000 + int64_t(kEpochOffset);
    return t > 0 ? uint64_t(t) : 0;
}

}  // namespace

// The record is two big-endian words holding, from the top bit down, 1 bit for unwritten, 54 for
// the file block, 52 for the start block and 21 for the count. The start straddles the words, 9
// bits in the first and 43 in the second. For example, hi 0x1400 and lo 0x6400008 give file block
// 10, start 50, count 8.
XfsExtent DecodeExtent(const uint8_t* record) {
    const uint64_t hi = Be64(record, 0);
    const uint64_t lo = Be64(record, 8);
    XfsExtent e;
    e.unwritten = (hi >> 63) != 0;
    // The flag bit is cleared first, or an unwritten extent would get an offset 2^54 too high.
    e.offset = (hi & ~(uint64_t{1} << 63)) >> 9;
    e.start = ((hi & 0x1FF) << 43) | (lo >> 21);
    e.count = uint32_t(lo & 0x1FFFFF);
    return e;
}

CXfsInode::CXfsInode(CXfsSuperBlock* super, uint64_t number) : CUnixInode(super, number) {}

// The enumerator was built with a pointer to this inode, so it goes first, while the trees and the
// raw copy still exist.
CXfsInode::~CXfsInode() {
    delete m_pAttrEnum;
    delete m_pAttrTree;
    delete m_pDataTree;
    m_pMM->Free(m_pRaw);
}

// The downcast holds because the constructor accepts nothing but a CXfsSuperBlock.
CXfsSuperBlock* CXfsInode::XfsSuper() const {
    return static_cast<CXfsSuperBlock*>(m_pSuper);
}

// Finds the inode's block, copies the inode out of it and lets Check decode the copy. A repeated
// call reuses the buffer, and after a failure the buffer stays owned by the object until the
// destructor frees it.
Result CXfsInode::Init(bool create) {
    api::IBaseLog* log = GetLog();
    CXfsSuperBlock* super = XfsSuper();
    if (super == nullptr || super->Sb() == nullptr) {
        return Fail(log, api::kErrInvalid, __LINE__);
    }
    if (create) {
        return Fail(log, api::kErrNotSupported, __LINE__);
    }
    const uint32_t size = super->InodeSize();
    if (m_pRaw == nullptr) {
        m_pRaw = static_cast<uint8_t*>(m_pMM->Malloc(size, 1));
        if (m_pRaw == nullptr) {
            return Fail(log, api::kErrNoMemory, __LINE__);
        }
    }
    // An inode number must name a slot inside a group's blocks.
    const uint64_t number = Id();
    // Shifting by this log drops the slot within the block and leaves the block number. With a log
    // of 4, inode 133 is slot 5 of block 8. The test has to come before the address is computed
    // and read.
    const uint8_t perBlockLog = super->Sb()[kSbInopbLog];
    if (!super->IsValidLogicalBlock(number >> perBlockLog)) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    uint64_t block = 0;
    uint32_t offset = 0;
    super->GetInodeAddress(number, &block, &offset);
    CUnixSmartBlockPtr ptr;
    Result rc = ptr.Init(super, block);
    if (rc != api::kOk) {
        return Fail(log, rc, __LINE__);
    }
    // With its own copy the inode can let go of the block at once, and the pointers from DataFork
    // and AttrFork stay valid as long as the inode does.
    std::memcpy(m_pRaw, ptr.Data() + offset, size);
    ptr.Close();
    return Check();
}

// Decodes the core and checks that every fork lies inside the inode.
Result CXfsInode::Check() {
    api::IBaseLog* log = GetLog();
    CXfsSuperBlock* super = XfsSuper();
    const uint32_t size = super->InodeSize();
    const uint16_t magic = Be16(m_pRaw, 0);
    if (magic != kInodeMagic) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Inode 0x%llx has wrong magic 0x%x, expected 0x%x",
                       static_cast<unsigned long long>(Id()), unsigned(magic),
                       unsigned(kInodeMagic));
        }
        return api::kErrInconsistent;
    }
    // The version decides the core size, the checksum test and the place of the link count, so it
    // is settled before the other fields are read.
    m_version = m_pRaw[4];
    if (m_version >= 4 || m_version == 0) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotSupported), kSource, __LINE__,
                       "Inode version %d not supported", int(m_version));
        }
        return api::kErrNotSupported;
    }
    const uint32_t core = m_version >= 3 ? kCoreV3 : kCoreV2;
    if (m_version >= 3) {
        // Stored little-endian.
        const uint8_t* c = m_pRaw + kInodeCrc;
        const uint32_t stored =
            uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
        // A matching checksum shows that the inode is intact, not that it is the one asked for.
        // Comparing the stored number with Id() catches an intact inode found in the wrong place.
        if (stored != CXfsSuperBlock::CalculateCrc32c(m_pRaw, size, kInodeCrc) ||
            Be64(m_pRaw, kInodeNumber) != Id()) {
            return Fail(log, api::kErrInconsistent, __LINE__);
        }
    }
    m_mode = Be16(m_pRaw, 2);
    m_dataFormat = m_pRaw[5];
    m_uid = Be32(m_pRaw, 8);
    m_gid = Be32(m_pRaw, 12);
    // Version 1 keeps a 16-bit link count at offset 6, later versions a 32-bit one at offset 16.
    m_links = m_version == 1 ? Be16(m_pRaw, 6) : Be32(m_pRaw, 16);
    m_atime = int32_t(Be32(m_pRaw, 32));
    m_mtime = int32_t(Be32(m_pRaw, 40));
    m_ctime = int32_t(Be32(m_pRaw, 48));
    m_size = Be64(m_pRaw, 56);
    m_blocks = Be64(m_pRaw, 64);
    m_dataExtents = Be32(m_pRaw, 76);
    m_attrExtents = Be16(m_pRaw, 80);
    // Stored in units of 8 bytes and counted from the end of the core. Zero means that there is no
    // attribute fork.
    const uint32_t forkOffset = uint32_t(m_pRaw[82]) * 8;
    m_attrFormat = m_pRaw[83];
    m_flags = Be16(m_pRaw, 90);

    // The literal area is what the core leaves, and the two forks share it. In a 512-byte version
    // 3 inode it has 336 bytes. A stored fork offset of 15 then gives a data fork of 120 bytes at
    // 176 and an attribute fork of 216 bytes at 296.
    const uint32_t literal = size - core;
    // Equality is refused too, so an attribute fork that exists has a size above zero. The rest of
    // the class relies on this when it takes m_attrForkSize == 0 to mean no fork.
    if (forkOffset >= literal) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    m_dataFork = core;
    m_dataForkSize = forkOffset != 0 ? forkOffset : literal;
    m_attrFork = forkOffset != 0 ? core + forkOffset : 0;
    m_attrForkSize = forkOffset != 0 ? literal - forkOffset : 0;

    // A fork's records must fit in it.
    auto fits = [](uint8_t format, uint64_t records, uint32_t forkSize) {
        // The record count is 64 bits wide so that the product cannot wrap. In 32 bits, 0x10000001
        // records would come out as 16 bytes and pass. A tree fork needs 4 bytes for the level and
        // record count.
        switch (format) {
            case kForkExtents:
                return records * 16 <= forkSize;
            case kForkBtree:
                return forkSize >= 4;
            default:
                return true;
        }
    };
    // This has to run before rootFits, which reads the first 4 bytes of a tree fork and subtracts
    // 4 from its size.
    if (m_dataFormat > kForkUuid || !fits(m_dataFormat, m_dataExtents, m_dataForkSize) ||
        (m_attrForkSize != 0 && !fits(m_attrFormat, m_attrExtents, m_attrForkSize))) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    if (m_dataFormat == kForkLocal && m_size > m_dataForkSize) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    // A tree root must have records that fit and a level a descent can end at.
    auto rootFits = [this](uint32_t fork, uint32_t forkSize) {
        // Each root record takes an 8-byte key and an 8-byte pointer after the 4-byte header, so a
        // fork of 120 bytes holds at most 7. Level 0 is refused because the root points to child
        // blocks, which LookupForkTree expects at level - 1.
        const uint16_t level = Be16(m_pRaw + fork, 0);
        const uint16_t records = Be16(m_pRaw + fork, 2);
        return level != 0 && level <= kMaxTreeDepth && records <= (forkSize - 4) / 16;
    };
    if ((m_dataFormat == kForkBtree && !rootFits(m_dataFork, m_dataForkSize)) ||
        (m_attrForkSize != 0 && m_attrFormat == kForkBtree &&
         !rootFits(m_attrFork, m_attrForkSize))) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    m_refCount = 1;
    return api::kOk;
}

// Rounds up by testing the remainder instead of adding bs - 1, which could wrap for a huge size.
// With 4096-byte blocks, a size of 4097 gives 2.
uint64_t CXfsInode::FileBlocks() const {
    const uint64_t bs = m_pSuper->GetBlockSize();
    return m_size / bs + (m_size % bs != 0 ? 1 : 0);
}

Result CXfsInode::LookupList(const uint8_t* records, uint32_t count, uint64_t block, uint64_t end,
                             uint64_t* physical, uint64_t* run, bool* unwritten) const {
    // The scan relies on records sorted by file block, since the first one that starts beyond the
    // block is taken as the end of a hole. With extents at 0 (4 blocks) and 10 (5 blocks), block 6
    // passes the first and gets a hole with a run of 4. *unwritten is only ever set to true here,
    // so the caller clears it beforehand.
    const uint64_t fileBlocks = end;
    *physical = kUnixHole;
    *run = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const XfsExtent e = DecodeExtent(records + 16 * i);
        if (block < e.offset) {
            // Before the first extent, or in a hole the last one skipped.
            *run = e.offset - block;
            return api::kOk;
        }
        // The test above ensures that block is not below e.offset, so the subtraction cannot wrap.
        if (block - e.offset < e.count) {
            uint64_t linear = 0;
            const Result rc = ExtentToLinear(e.start, e.count, &linear);
            if (rc != api::kOk) {
                return rc;
            }
            *run = e.count - (block - e.offset);
            if (e.unwritten) {
                *unwritten = true;
            } else {
                *physical = linear + (block - e.offset);
            }
            return api::kOk;
        }
        if (i + 1 == count && block < fileBlocks) {
            *run = fileBlocks - block;  // the hole after the last extent
            return api::kOk;
        }
    }
    // With no extents the whole file is one hole. At or past the end the run stays 0, which
    // ReadWriteData takes as the end of the data.
    if (count == 0 && block < fileBlocks) {
        *run = fileBlocks - block;
    }
    return api::kOk;
}

// Checks the whole extent, even if the caller wants one block of it. In a group of 1000 blocks, an
// extent that starts at block 990 of the group with a count of 20 is refused, because it would run
// on into the next group. The sum is 64 bits wide so that it cannot wrap.
Result CXfsInode::ExtentToLinear(uint64_t start, uint32_t count, uint64_t* linear) const {
    CXfsSuperBlock* super = XfsSuper();
    uint32_t within = 0;
    super->LogicalToPhysicalBlock(start, &within);
    if (!super->IsValidLogicalBlock(start) || uint64_t(within) + count > super->AgBlocks()) {
        return Fail(GetLog(), api::kErrInconsistent, __LINE__);
    }
    *linear = super->LogicalToPhysicalBlock(start);
    return api::kOk;
}

Result CXfsInode::LookupForkTree(bool attr, uint64_t block, XfsExtentTreeLeaf* record, bool* found,
                                 uint64_t* next) const {
    *record = XfsExtentTreeLeaf{};
    *found = false;
    *next = 0;
    // The method picks a child from the root in the inode and leaves the rest of the descent to
    // the cached tree object. Although const, it may create or reopen that tree, so calls on one
    // inode share this state.
    const uint8_t* root = attr ? AttrFork() : DataFork();
    const uint32_t forkSize = attr ? m_attrForkSize : m_dataForkSize;
    if (root == nullptr || forkSize < 4) {
        return Fail(GetLog(), api::kErrInconsistent, __LINE__);
    }
    // The root in the inode: keys, then pointers after the fork's capacity
    // of keys (both checked against the fork at load).
    const uint32_t level = Be16(root, 0);
    const uint32_t count = Be16(root, 2);
    // The pointers start after room for capacity keys, not after the keys in use. A fork of 336
    // bytes has a capacity of 20, which puts the first pointer at offset 164 even if the root has
    // a single record.
    const uint32_t capacity = (forkSize - 4) / 16;
    if (level == 0 || level > kMaxTreeDepth || count > capacity) {
        return Fail(GetLog(), api::kErrInconsistent, __LINE__);
    }
    if (count == 0) {
        return api::kOk;
    }
    const uint8_t* keys = root + 4;
    const uint8_t* pointers = root + 4 + size_t(capacity) * 8;
    // No extent precedes the block. The first key is above it and therefore not 0, so it cannot be
    // mistaken for "none follows".
    if (block < Be64(keys, 0)) {
        *next = Be64(keys, 0);
        return api::kOk;
    }
    uint32_t e = 0;
    // Stops at the last key not above the block. With keys 0, 100 and 200, block 150 selects the
    // second child.
    while (e + 1 < count && Be64(keys, 8 * (e + 1)) <= block) {
        ++e;
    }
    const uint64_t child = Be64(pointers, 8 * e);
    // A reference to the member pointer, so that a tree made here is kept for the next lookup.
    CXfsTree*& tree = attr ? m_pAttrTree : m_pDataTree;
    if (tree == nullptr) {
        tree = new (m_pMM) CXfsTree(m_pMM);
        if (tree == nullptr) {
            return Fail(GetLog(), api::kErrNoMemory, __LINE__);
        }
    }
    // The cached tree covers the subtree of one child. Lookups under the same child reuse it, and
    // a move to another child opens it again on the new root.
    if (!tree->IsOpen() || tree->RootPointer() != child) {
        const Result rc = tree->Init(XfsSuper(), TreeType::kExtentMap, child, 0, Id(), level - 1);
        if (rc != api::kOk) {
            return Fail(GetLog(), rc, __LINE__);
        }
    }
    const Result rc = tree->GetLeaf(XfsExtentTreeKey(block), record, found, next);
    if (rc != api::kOk) {
        return Fail(GetLog(), rc, __LINE__);
    }
    // The tree knows nothing beyond its own child, so at its right edge the next root key tells
    // where the following extents start. Without this, LookupTree would stretch a hole there to
    // the end of the file.
    if (*next == 0 && e + 1 < count) {
        *next = Be64(keys, 8 * (e + 1));
    }
    return api::kOk;
}

Result CXfsInode::LookupTree(uint64_t block, uint64_t* physical, uint64_t* run,
                             bool* unwritten) const {
    *physical = kUnixHole;
    *run = 0;
    XfsExtentTreeLeaf r{};
    bool found = false;
    uint64_t next = 0;
    Result rc = LookupForkTree(false, block, &r, &found, &next);
    if (rc != api::kOk) {
        return rc;
    }
    // The record found may merely precede the block, so its count has to show that it reaches that
    // far.
    if (found && block - r.offset < r.count) {
        uint64_t linear = 0;
        rc = ExtentToLinear(r.start, r.count, &linear);
        if (rc != api::kOk) {
            return rc;
        }
        *run = r.count - (block - r.offset);
        if (r.unwritten) {
            *unwritten = true;
        } else {
            *physical = linear + (block - r.offset);
        }
        return api::kOk;
    }
    // A hole up to the next extent, or after the last one to the end.
    const uint64_t end = next > block ? next : FileBlocks();
    *run = end > block ? end - block : 0;
    return api::kOk;
}

// Maps one run starting at first. *length is that run cut to count, and it is 0 when nothing is
// mapped there and the file has ended.
Result CXfsInode::LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                             bool fork, bool allocate, bool* unwritten, uint64_t* base) {
    (void)fork;
    (void)base;
    if (physical == nullptr || count == 0) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (allocate) {
        return Fail(GetLog(), api::kErrNotSupported, __LINE__);
    }
    bool newly = false;
    if (unwritten != nullptr) {
        *unwritten = false;
    }
    *physical = kUnixHole;
    uint64_t run = 0;
    switch (m_dataFormat) {
        case kForkExtents: {
            const Result rc = LookupList(m_pRaw + m_dataFork, m_dataExtents, first, FileBlocks(),
                                         physical, &run, &newly);
            if (rc != api::kOk) {
                return rc;
            }
            break;
        }
        case kForkBtree: {
            const Result rc = LookupTree(first, physical, &run, &newly);
            if (rc != api::kOk) {
                return Fail(GetLog(), rc, __LINE__);
            }
            break;
        }
        // The other formats map no blocks. The run stays 0, so ReadWriteData stops before it uses
        // the physical block.
        default:
            *physical = 0;
            break;
    }
    if (length != nullptr) {
        *length = std::min(run, count);
    }
    return api::kOk;
}

Result CXfsInode::ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length,
                                bool write, bool fork) {
    (void)fork;
    size_t ignored = 0;
    // Pointing done at a local lets the code below update it without further null tests.
    if (done == nullptr) {
        done = &ignored;
    }
    *done = 0;
    if (write) {
        return Fail(GetLog(), api::kErrNotSupported, __LINE__);
    }
    if (buffer == nullptr) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Inline data is served from the raw copy and touches no blocks. It is handled first, so a
    // short symbolic link stored in the inode never reaches ReadRemoteLink.
    if (m_dataFormat == kForkLocal) {
        if (offset < m_dataForkSize) {
            const size_t n = size_t(std::min<uint64_t>(length, m_dataForkSize - offset));
            std::memcpy(out, m_pRaw + m_dataFork + offset, n);
            *done = n;
        }
        return api::kOk;
    }
    CXfsSuperBlock* super = XfsSuper();
    const uint64_t bs = super->GetBlockSize();
    if (IsSymLink() && super->HasCrc()) {
        return ReadRemoteLink(offset, done, out, length);
    }
    uint64_t position = offset;
    size_t remaining = length;
    // Each pass handles one run, either an extent or a hole. A read that meets the end still
    // returns kOk, and *done tells how much was delivered.
    while (remaining > 0) {
        const uint64_t fileBlock = position / bs;
        const uint64_t inBlock = position % bs;
        uint64_t linear = kUnixHole;
        uint64_t run = 0;
        bool unwritten = false;
        // The extra block covers a start in the middle of a block. With 4096-byte blocks, 100
        // bytes from offset 4090 round up to one block but touch two.
        Result rc = LoadBlocks(fileBlock, (remaining + bs - 1) / bs + 1, &linear, &run, false,
                               false, &unwritten, nullptr);
        if (rc != api::kOk) {
            return Fail(GetLog(), rc, __LINE__);
        }
        if (run == 0) {
            break;
        }
        // The part of the run before the position is left out, so a run of 2 blocks of 4096
        // entered at byte 1000 offers 7192 bytes. As run is at least 1 here, n is never 0 and the
        // loop advances.
        const size_t n = size_t(std::min<uint64_t>(remaining, run * bs - inBlock));
        // Unwritten extents also arrive as kUnixHole, so they read as zeros and old disk contents
        // are not returned.
        if (linear == kUnixHole) {
            std::memset(out, 0, n);
        } else {
            rc = super->ReadBytes(linear * bs + inBlock, out, n);
            if (rc != api::kOk) {
                return Fail(GetLog(), rc, __LINE__);
            }
        }
        // The trace reads out[0], so it has to come before out moves on.
        if (GetLog() != nullptr) {
            GetLog()->Trace(32, 8,
                            "%s: Vcn = 0x%llx, Lcn = 0x%llx, Len = 0x%x, blk_off = 0x%x, n = 0x%x, "
                            "FirstByte = 0x%x, EstimatedSize = 0x%x %s",
                            "read", static_cast<unsigned long long>(fileBlock),
                            static_cast<unsigned long long>(linear), unsigned(run),
                            unsigned(inBlock), unsigned(n), unsigned(out[0]), unsigned(remaining),
                            "");
        }
        out += n;
        position += n;
        remaining -= n;
        *done += n;
    }
    return api::kOk;
}

// On v5 every block of a remote link starts with a header ("XSLM", the
// payload's offset and length, ...). mkfs.xfs 6.1 writes prototype links
// without it, so a block without the magic is taken whole.
Result CXfsInode::ReadRemoteLink(uint64_t offset, size_t* done, uint8_t* out, size_t length) {
    constexpr uint32_t kLinkMagic = 0x58534C4D;
    // Caps the link whatever size the inode claims, which also bounds the gathering loop.
    constexpr uint64_t kMaxLink = 1024;
    CXfsSuperBlock* super = XfsSuper();
    const uint64_t bs = super->GetBlockSize();
    const uint64_t size = std::min(m_size, kMaxLink);
    uint8_t* block = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bs), 0));
    if (block == nullptr) {
        return Fail(GetLog(), api::kErrNoMemory, __LINE__);
    }
    Result rc = api::kOk;
    uint64_t target = 0;  // bytes of the link gathered so far
    // Starts at block 0 whatever the offset, because how much of the link a block holds is known
    // only after its header is read.
    for (uint64_t fileBlock = 0; target < size && length > 0; ++fileBlock) {
        uint64_t linear = kUnixHole;
        uint64_t run = 0;
        bool unwritten = false;
        rc = LoadBlocks(fileBlock, 1, &linear, &run, false, false, &unwritten, nullptr);
        // Unlike file data, a link may not have holes. Errors leave by break, not return, so that
        // the scratch block is freed below.
        if (rc != api::kOk || run == 0 || linear == kUnixHole) {
            rc = rc != api::kOk ? rc : api::kErrInconsistent;
            Fail(GetLog(), rc, __LINE__);
            break;
        }
        rc = super->ReadBytes(linear * bs, block, size_t(bs));
        if (rc != api::kOk) {
            Fail(GetLog(), rc, __LINE__);
            break;
        }
        const uint8_t* payload = block;
        uint64_t bytes = bs;
        if (Be32(block, 0) == kLinkMagic) {
            payload = block + kSymlinkHeader;
            // The length in the header is cut to what the block can hold after the header, so the
            // copy stays inside the buffer.
            bytes = std::min<uint64_t>(Be32(block, 8), bs - kSymlinkHeader);
        }
        bytes = std::min(bytes, size - target);
        // The part of this block's payload inside [offset, offset + length).
        if (offset < target + bytes) {
            // With 512-byte blocks a full payload is 456 bytes. For offset 500, the second block
            // starts at target 456, so copying begins at byte 44 of its payload. After a copy,
            // offset has moved along, and the next block is taken from its first byte.
            const uint64_t from = offset > target ? offset - target : 0;
            const size_t n = size_t(std::min<uint64_t>(bytes - from, length));
            std::memcpy(out, payload + from, n);
            out += n;
            length -= n;
            offset += n;
            *done += n;
        }
        target += bytes;
    }
    m_pMM->Free(block);
    return rc;
}

Result CXfsInode::GetObjectInfo(FileInfo* info, bool clearFirst) const {
    if (info == nullptr) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    // Without clearing, fields that are not assigned below keep the caller's values.
    if (clearFirst) {
        std::memset(info, 0, sizeof(*info));
    }
    info->objectId = Id();
    info->uid = m_uid;
    info->gid = m_gid;
    info->mode = m_mode;
    uint32_t attributes = 0;
    switch (m_mode & kModeTypeMask) {
        case 0x8000:
            attributes = 0;
            break;
        case kModeDir:
            attributes = 0x10;
            break;
        case kModeSymLink:
            attributes = 0x400;
            break;
        case 0xC000:
            attributes = 4;
            break;
        // File types without a case of their own, such as FIFOs and devices, share this value.
        default:
            attributes = 0x80000000;
            break;
    }
    // 0x92 is octal 0222, the write bits of owner, group and others. The flag is set when all
    // three are clear, so mode 0444 gets it and 0644 does not.
    if ((m_mode & 0x92) == 0) {
        attributes |= 1;
    }
    attributes |= 0x8000000;
    // The existence of the fork is enough here, so a fork with no extents sets the bit although
    // HasNoAttributes returns true for it.
    if (m_attrForkSize != 0) {
        attributes |= 0x20000000;
    }
    info->attributes = attributes;
    info->attributes2 = m_flags;
    info->creationTime = FileTime(m_atime);
    info->accessTime = FileTime(m_atime);
    info->writeTime = FileTime(m_mtime);
    info->changeTime = FileTime(m_ctime);
    info->dataSize = m_size;
    info->allocatedSize = m_blocks * m_pSuper->GetBlockSize();
    info->links = 1;
    info->driverValue16 = m_version;
    return api::kOk;
}

// A local or tree fork counts as having attributes even if it holds none, which leaves that answer
// to the enumerator.
bool CXfsInode::HasNoAttributes() const {
    return m_attrForkSize == 0 || (m_attrFormat == kForkExtents && m_attrExtents == 0);
}

// The inode owns the enumerator and hands out the same one each time, so callers must not delete
// it.
Result CXfsInode::InitAttrEnum(CXfsAttrEnumerator** out) {
    if (m_pAttrEnum == nullptr) {
        switch (m_attrFormat) {
            case kForkLocal:
                m_pAttrEnum = new (m_pMM) CSFAttrEnumerator(m_pMM, this);
                break;
            case kForkExtents:
                // A single extent selects the leaf form and more select the node form. ListEa and
                // GetEa never get here with zero extents, because HasNoAttributes stops them
                // first.
                if (m_attrExtents == 1) {
                    m_pAttrEnum = new (m_pMM) CLeafAttrEnumerator(m_pMM, this);
                } else {
                    m_pAttrEnum = new (m_pMM) CNodeAttrEnumerator(m_pMM, this);
                }
                break;
            case kForkBtree:
                m_pAttrEnum = new (m_pMM) CTreeAttrEnumerator(m_pMM, this);
                break;
            // Check does not limit the attribute format to known values, so others are refused
            // here.
            default:
                return Fail(GetLog(), api::kErrInconsistent, __LINE__);
        }
        if (m_pAttrEnum == nullptr) {
            return Fail(GetLog(), api::kErrNoMemory, __LINE__);
        }
    }
    *out = m_pAttrEnum;
    return api::kOk;
}

Result CXfsInode::ReadAttrBlocks(uint64_t block, void* buffer, uint32_t count, uint32_t* read,
                                 uint64_t* linear) {
    if (buffer == nullptr || count == 0) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (m_attrFormat == kForkBtree) {
        return ReadAttrTreeBlocks(block, buffer, count, read, linear);
    }
    const uint8_t* fork = AttrFork();
    if (m_attrFormat != kForkExtents || fork == nullptr) {
        return Fail(GetLog(), api::kErrInconsistent, __LINE__);
    }
    // The extent count was checked against the fork when the inode loaded.
    for (uint32_t i = 0; i < m_attrExtents; ++i) {
        const XfsExtent e = DecodeExtent(fork + 16 * i);
        // Every record is tested on its own, so unlike LookupList this scan does not depend on
        // their order.
        if (block < e.offset || block - e.offset >= e.count) {
            continue;
        }
        uint64_t first = 0;
        Result rc = ExtentToLinear(e.start, e.count, &first);
        if (rc != api::kOk) {
            return rc;
        }
        // Attribute blocks must hold real contents, so an unwritten extent is an error here and
        // not a block of zeros.
        if (e.unwritten) {
            return Fail(GetLog(), api::kErrInconsistent, __LINE__);
        }
        // A read stops at the end of the extent. For block 3 of a 4-block extent at file block 0,
        // a request for 2 blocks returns 1, and the caller has to ask again for the rest.
        const uint64_t n = std::min<uint64_t>(count, e.count - (block - e.offset));
        const uint64_t bs = m_pSuper->GetBlockSize();
        first += block - e.offset;
        rc = XfsSuper()->ReadBytes(first * bs, buffer, size_t(n * bs));
        if (rc != api::kOk) {
            return Fail(GetLog(), rc, __LINE__);
        }
        if (read != nullptr) {
            *read = uint32_t(n);
        }
        if (linear != nullptr) {
            *linear = first;
        }
        return api::kOk;
    }
    return Fail(GetLog(), api::kErrNothing, __LINE__);
}

Result CXfsInode::ReadAttrTreeBlocks(uint64_t block, void* buffer, uint32_t count, uint32_t* read,
                                     uint64_t* linear) {
    if (buffer == nullptr || count == 0) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    XfsExtentTreeLeaf r{};
    bool found = false;
    uint64_t next = 0;
    Result rc = LookupForkTree(true, block, &r, &found, &next);
    if (rc != api::kOk) {
        return rc;
    }
    // LookupForkTree may return a record that ends before the block. An unwritten extent gives
    // kErrNothing here, while the extent list above reports kErrInconsistent.
    if (!found || block - r.offset >= r.count || r.unwritten) {
        return Fail(GetLog(), api::kErrNothing, __LINE__);
    }
    uint64_t first = 0;
    rc = ExtentToLinear(r.start, r.count, &first);
    if (rc != api::kOk) {
        return rc;
    }
    const uint64_t n = std::min<uint64_t>(count, r.count - (block - r.offset));
    const uint64_t bs = m_pSuper->GetBlockSize();
    first += block - r.offset;
    rc = XfsSuper()->ReadBytes(first * bs, buffer, size_t(n * bs));
    if (rc != api::kOk) {
        return Fail(GetLog(), rc, __LINE__);
    }
    if (read != nullptr) {
        *read = uint32_t(n);
    }
    if (linear != nullptr) {
        *linear = first;
    }
    return api::kOk;
}

// A null buffer asks for the size only; a buffer too small gets
// kErrMoreData with the size it needs.
Result CXfsInode::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    // Having no attributes is a success with length 0 when listing, whereas GetEa answers
    // kErrNotFound.
    if (HasNoAttributes()) {
        return api::kOk;
    }
    CXfsAttrEnumerator* walker = nullptr;
    const Result rc = InitAttrEnum(&walker);
    if (rc != api::kOk) {
        return rc;
    }
    // A null name asks GetAttributes for the list instead of one value.
    return walker->GetAttributes(nullptr, 0, buffer, size, length);
}

Result CXfsInode::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                        uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    // A null name has to be stopped here, since GetAttributes would take it as a request for the
    // list.
    if (name == nullptr || nameLength == 0) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    // Returned without Fail, so looking for an attribute on an inode that has none logs no error.
    if (HasNoAttributes()) {
        return api::kErrNotFound;
    }
    CXfsAttrEnumerator* walker = nullptr;
    const Result rc = InitAttrEnum(&walker);
    if (rc != api::kOk) {
        return rc;
    }
    return walker->GetAttributes(name, nameLength, buffer, size, length);
}

}  // namespace Xfs
}  // namespace VOZD
