// The group bitmaps of a mounted ext volume.
#include "vozd/src/extfs2/ext2bitmap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/api/result.h"
#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/extsuper.h"

namespace VOZD::ExtFS2 {

namespace {

constexpr const char kSource[] = "voz/vozd/src/extfs2/ext2bitmap";

// Descriptor offsets of the bitmap checksums.
constexpr size_t kBlockCsumLo = 0x18;
constexpr size_t kInodeCsumLo = 0x1A;
// The upper halves lie past the first 32 bytes of a descriptor, so they are written only when the
// volume is 64-bit and its descriptors are long enough: 58 bytes for the block checksum, 60 for
// the inode one.
constexpr size_t kBlockCsumHi = 0x38;
constexpr size_t kInodeCsumHi = 0x3A;

}  // namespace

CExt2Bitmap::CExt2Bitmap(api::IBaseMemoryManager* mm) : CUnixBitmap(mm) {}

// Nothing is written back here. A pending free range or changed bits must have gone out through
// Flush before the object is destroyed.
CExt2Bitmap::~CExt2Bitmap() {
    if (m_pBits != nullptr) {
        m_pBits->Destroy();
    }
}

// Hands the code back so that callers can log and return in one statement. Without a log the code
// still passes through.
Result CExt2Bitmap::LogError(Result code, int line) const {
    api::IBaseLog* log = GetLog();
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

CUnixSuperBlock* CExt2Bitmap::GetSuper() {
    return m_pSuper;
}

const CUnixSuperBlock* CExt2Bitmap::GetSuper() const {
    return m_pSuper;
}

// Selects which of the two descriptor flags this object obeys, as the same class serves either the
// inode or the block bitmap.
uint16_t CExt2Bitmap::UninitFlag() const {
    return m_inodes ? kBgInodeUninit : kBgBlockUninit;
}

// Bit 0 stands for the first data block. With a first data block of 1, block 8193 is index 8192.
// Blocks below the start clamp to 0, which suits a search goal; callers that must refuse such
// blocks test for them separately.
uint64_t CExt2Bitmap::BlockToIndex(uint64_t block) const {
    return block >= m_firstData ? block - m_firstData : 0;
}

uint64_t CExt2Bitmap::IndexToBlock(uint64_t index) const {
    return index + m_firstData;
}

// Binds the object to one kind of bitmap and builds the window bitmap over all groups. For blocks
// totalBits counts from block 0, so the blocks before the first data block are taken off; for
// inodes that offset is 0. No bitmap block has to be read for the counts, because they come from
// the descriptors and the superblock.
Result CExt2Bitmap::Init(CExtSuperBlock* super, uint64_t totalBits, uint32_t bitsPerGroup,
                         bool inodes) {
    if (super == nullptr) {
        return api::kErrInvalid;
    }
    m_pSuper = super;
    m_inodes = inodes;
    m_blockSize = super->GetBlockSize();
    m_firstData = inodes ? 0 : super->GetFirstDataBlock();
    m_pending = false;
    m_pendingFirst = m_pendingCount = 0;
    const char* kind = inodes ? "Inode" : "Block";
    if (bitsPerGroup == 0 || bitsPerGroup % 8 != 0) {
        if (api::IBaseLog* log = GetLog()) {
            log->Error(int32_t(api::kErrNotRecognised), kSource, __LINE__,
                       "%s per group is %zd. It must be multiple of 8",
                       inodes ? "inodes" : "blocks", size_t(bitsPerGroup));
        }
        return api::kErrNotRecognised;
    }
    // A group's bitmap must fit in one block: 1024-byte blocks allow at most 8192 bits per group.
    // The second test keeps the subtraction below from wrapping.
    if (bitsPerGroup / 8 > m_blockSize || totalBits < m_firstData) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_bitsPerGroup = bitsPerGroup;
    // A repeated Init replaces the window bitmap, so the former one is released first.
    if (m_pBits != nullptr) {
        m_pBits->Destroy();
    }
    m_pBits = new (GetMemMgr()) CExtWndBitmap(GetMemMgr(), GetLog());
    if (m_pBits == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The last group's bitmap goes out whole, its bits past the end set.
    m_pBits->SetTail(true);
    const uint64_t bits = totalBits - m_firstData;
    const int32_t rc = m_pBits->Init(bits, bitsPerGroup / 8, Operations(), this);
    if (rc != 0) {
        return LogError(Result(rc), __LINE__);
    }
    const uint64_t groups = m_pBits->GetFrameCount();
    const int kindNo = inodes ? kBgFreeInodes : kBgFreeBlocks;
    // One frame is one group, so each frame starts with the free count of its own descriptor.
    for (uint64_t g = 0; g < groups; ++g) {
        const uint8_t* desc = super->GetGroupDesc(g);
        if (desc != nullptr) {
            m_pBits->SetFrameFree(g, super->GetBGCounter(desc, kindNo));
        }
    }
    m_pBits->SetFreeTotal(inodes ? super->GetFreeInodesCount() : super->GetFreeBlocksCount());
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(api::kLogInfo, 0, "%s Bitmap: Bits %zx, frames %zx x %x, free %zx", kind,
                   size_t(bits), size_t(groups), bitsPerGroup / 8, size_t(m_pBits->GetZeros()));
    }
    return api::kOk;
}

// Delivers count bytes of a group's bitmap, starting at byte offset. The window number is the
// group number, and the request must stay within the bytes that hold the group's bits.
Result CExt2Bitmap::ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                                      uint64_t window) {
    if (m_pSuper == nullptr || buffer == nullptr || uint64_t(offset) + count > m_bitsPerGroup / 8) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t block = m_pSuper->GetBitmapBlkId(window, m_inodes);
    if (block == 0) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    if ((m_pSuper->GetBGFlags(window) & UninitFlag()) != 0) {
        // Never written: the group's used units are its first ones (what
        // the descriptor's free count leaves). Nothing is written here.
        const uint8_t* desc = m_pSuper->GetGroupDesc(window);
        // The last group may be shorter than the others, and its free count is relative to that
        // shorter size. Using the full group size there would mark too many units as used.
        const uint64_t own =
            m_pBits != nullptr && window < m_pBits->GetFrameCount()
                ? (window + 1 == m_pBits->GetFrameCount() ? m_pBits->GetLastFrameBits()
                                                          : m_bitsPerGroup)
                : m_bitsPerGroup;
        const uint64_t free =
            desc != nullptr ? m_pSuper->GetBGCounter(desc, m_inodes ? kBgFreeInodes : kBgFreeBlocks)
                            : own;
        const uint64_t used = free < own ? own - free : 0;
        std::memset(out, 0, count);
        const uint64_t a = uint64_t(offset) * 8;
        // Bits a to e are the used ones that fall in the requested bytes. With 8192 units and 7900
        // free, 292 are used; a read from byte 32 starts at bit 256, so the first 36 bits of the
        // buffer are set.
        const uint64_t e = std::min<uint64_t>(used, a + uint64_t(count) * 8);
        if (a < e) {
            SetBits(out, 0, e - a);
        }
        return api::kOk;
    }
    CUnixBlock* blk = nullptr;
    const Result rc = m_pSuper->GetBlock(block, &blk);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    std::memcpy(out, blk->Data() + offset, count);
    blk->Release();
    return api::kOk;
}

// Copies the bytes into the cached block and marks it dirty before letting go of it. The limit
// here is the whole block, not just the group's bits as in the read.
Result CExt2Bitmap::WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                                       uint64_t window) {
    if (m_pSuper == nullptr || buffer == nullptr || uint64_t(offset) + count > m_blockSize) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t block = m_pSuper->GetBitmapBlkId(window, m_inodes);
    if (block == 0) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    CUnixBlock* blk = nullptr;
    const Result rc = m_pSuper->GetBlock(block, &blk);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    std::memcpy(blk->Data() + offset, buffer, count);
    if (m_inodes && m_bitsPerGroup / 8 < m_blockSize) {
        // The bits past the group's inodes read as used, as the checker
        // wants them; a block first written here never had them.
        std::memset(blk->Data() + m_bitsPerGroup / 8, 0xFF, m_blockSize - m_bitsPerGroup / 8);
    }
    blk->SetDirty(true);
    blk->Release();
    return api::kOk;
}

// Both ranges are half open. With 100 to 109 pending, a run that starts at 110 only touches the
// range and doesn't overlap it.
bool CExt2Bitmap::OverlapsPending(uint64_t first, uint64_t count) const {
    return m_pending && first < m_pendingFirst + m_pendingCount && m_pendingFirst < first + count;
}

// Release updates the counters at once but holds back the bits; this clears them in the window
// bitmap. Checksums come last because they are computed from the bits as they then stand.
Result CExt2Bitmap::FlushFreeCacheToBitmap() {
    if (!m_pending || m_pBits == nullptr) {
        return api::kOk;
    }
    const uint64_t first = m_pendingFirst;
    const uint64_t count = m_pendingCount;
    m_pending = false;
    m_pendingFirst = m_pendingCount = 0;
    const int32_t rc = m_pBits->MarkAsFree(first, count);
    if (rc != 0) {
        LogError(Result(rc), __LINE__);
    }
    return SetChecksumRange(first, count);
}

// Takes an inode number counted from 1, or a block number. The pending range goes out first: its
// bits still read as used, so an allocation inside it would change nothing and a later flush would
// free the units again.
Result CExt2Bitmap::MarkAsUsedInternal(uint64_t first, uint64_t count) {
    if (m_pBits == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = FlushFreeCacheToBitmap();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (m_inodes ? first == 0 : first < m_firstData) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t index = m_inodes ? first - 1 : first - m_firstData;
    // Written as a subtraction so that a huge count can't overflow index + count and slip through.
    if (index >= m_pBits->m_nBits || count > m_pBits->m_nBits - index) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    rc = Allocate(index, count);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Gives a group whose block bitmap was never written a real one, built from the descriptor: the
// first units used, the rest free. Allocate calls it when an inode is taken in such a group.
Result CExt2Bitmap::InitGroupBlockBitmap(uint64_t group) {
    const uint32_t bpg = m_pSuper->GetBlocksPerGroup();
    const uint64_t block = m_pSuper->GetBitmapBlkId(group, false);
    uint8_t* desc = m_pSuper->GetGroupDesc(group);
    if (block == 0 || desc == nullptr || bpg == 0 || bpg / 8 > m_blockSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // The group's own size (the last one may be short).
    const uint64_t dataBlocks = m_pSuper->GetBlocksCount() - m_pSuper->GetFirstDataBlock();
    const uint64_t start = group * uint64_t(bpg);
    // With 20000 data blocks and 8192 per group, group 2 starts at 16384 and owns 3616. Its bits
    // from 3616 to 8191 don't exist on the volume and are set below.
    const uint64_t own = start < dataBlocks ? std::min<uint64_t>(bpg, dataBlocks - start) : 0;
    const uint64_t free = m_pSuper->GetBGCounter(desc, kBgFreeBlocks);
    const uint64_t used = free < own ? own - free : 0;
    CUnixBlock* blk = nullptr;
    const Result rc = m_pSuper->GetBlock(block, &blk);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint8_t* data = blk->Data();
    // Past the group's bits the block stays all ones.
    std::memset(data, 0, bpg / 8);
    std::memset(data + bpg / 8, 0xFF, m_blockSize - bpg / 8);
    SetBits(data, 0, used);
    if (own < bpg) {
        SetBits(data, own, bpg - own);
    }
    blk->SetDirty(true);
    if (m_pSuper->HasMetadataCsum()) {
        // The checksum covers only the group's bits, not the padding after them, and must follow
        // the last change to the data.
        const uint32_t crc = crc32c(m_pSuper->GetChecksumSeed(), data, bpg / 8);
        PutLe16(desc, kBlockCsumLo, uint16_t(crc));
        if (m_pSuper->Is64Bit() && m_pSuper->GetDescSize() >= kBlockCsumHi + 2) {
            PutLe16(desc, kBlockCsumHi, uint16_t(crc >> 16));
        }
    }
    blk->Release();
    // The flag is dropped only once the block holds valid bits, so an earlier failure leaves the
    // group marked as uninitialised.
    m_pSuper->SetBGFlags(group, m_pSuper->GetBGFlags(group) & ~kBgBlockUninit);
    m_pSuper->SetDescDirty();
    return api::kOk;
}

// Splits the run at group borders, as each group has its own descriptor: 500 units from index 8000
// with 8192 per group become 192 and then 308. An error in a later group doesn't undo the earlier
// ones.
Result CExt2Bitmap::Allocate(uint64_t index, uint64_t count) {
    const int kind = m_inodes ? kBgFreeInodes : kBgFreeBlocks;
    while (count > 0) {
        const uint64_t group = GroupOf(index);
        const uint64_t inGroup = index - group * m_bitsPerGroup;
        const uint64_t n = std::min<uint64_t>(count, m_bitsPerGroup - inGroup);
        uint8_t* desc = m_pSuper->GetGroupDesc(group);
        if (desc == nullptr) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        // The bits first: an uninitialised group's window is made from the
        // descriptor's count as it stands, and a failed read changes nothing.
        const uint32_t before = m_pBits->GetFrameFree(group);
        const int32_t mrc = m_pBits->MarkAsUsed(index, n);
        if (mrc != 0) {
            return LogError(Result(mrc), __LINE__);
        }
        // Only bits that really flipped are counted, so units already in use don't lower the free
        // counters a second time.
        const uint32_t changed = before - m_pBits->GetFrameFree(group);
        if (m_inodes) {
            const uint64_t fi = m_pSuper->GetFreeInodesCount();
            m_pSuper->SetFreeInodesCount(uint32_t(fi >= changed ? fi - changed : 0));
            if (m_pSuper->HasGroupChecksums()) {
                const uint32_t ipg = m_bitsPerGroup;
                const uint32_t unused = m_pSuper->GetBGCounter(desc, kBgItableUnused);
                const uint64_t last = inGroup + n - 1;
                // The unused count tells how many inodes at the group's end were never used, and
                // shrinks when an allocation reaches into that tail. With 2048 inodes, 2000 unused
                // and last at 50, the tail began at 48 and the new count is 2048 - 50 - 1 = 1997.
                if (unused <= ipg && last >= ipg - unused) {
                    m_pSuper->SetBGCounter(desc, kBgItableUnused, uint32_t(ipg - last - 1));
                }
            }
        } else {
            const uint64_t fb = m_pSuper->GetFreeBlocksCount();
            m_pSuper->SetFreeBlocksCount(fb >= changed ? fb - changed : 0);
        }
        m_pSuper->SetDirty();
        const uint16_t flags = m_pSuper->GetBGFlags(group);
        // This has to precede SetChecksum, which stores 0 for a group that still carries the flag.
        if ((flags & UninitFlag()) != 0) {
            m_pSuper->SetBGFlags(group, flags & ~UninitFlag());
        }
        if (m_inodes && (m_pSuper->GetBGFlags(group) & kBgBlockUninit) != 0) {
            const Result rc = InitGroupBlockBitmap(group);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
        // Lowered only after the bits were marked and any block bitmap was built, since both steps
        // may derive the used units from descriptor counts.
        const uint32_t now = m_pSuper->GetBGCounter(desc, kind);
        m_pSuper->SetBGCounter(desc, kind, now >= changed ? now - changed : 0);
        const Result crc = SetChecksum(group);
        // The bitmap checksum is itself part of the descriptor, so the descriptor's own checksum
        // is refreshed after it.
        m_pSuper->SetBGChecksum(group);
        m_pSuper->SetDirty();
        if (crc != api::kOk) {
            return LogError(crc, __LINE__);
        }
        index += n;
        count -= n;
    }
    return api::kOk;
}

// Applies the same numbering and range rules as MarkAsUsedInternal, inodes from 1 and blocks from
// the first data block, but leaves the pending range alone; Release decides what to do with it.
Result CExt2Bitmap::MarkAsFreeInternal(uint64_t first, uint64_t count) {
    if (m_pBits == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_inodes ? first == 0 : first < m_firstData) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t index = m_inodes ? first - 1 : first - m_firstData;
    if (index >= m_pBits->m_nBits || count > m_pBits->m_nBits - index) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return Release(index, count);
}

// Raises the free counters immediately and merges the bits into one pending range, so a file freed
// in many adjoining pieces costs few bitmap updates. Until a flush, queries have to allow for that
// range.
Result CExt2Bitmap::Release(uint64_t index, uint64_t count) {
    if (count == 0) {
        return api::kOk;
    }
    // A range freed twice must not count twice.
    if (OverlapsPending(index, count)) {
        FlushFreeCacheToBitmap();
    }
    const int kind = m_inodes ? kBgFreeInodes : kBgFreeBlocks;
    uint64_t at = index;
    uint64_t left = count;
    while (left > 0) {
        const uint64_t group = GroupOf(at);
        const uint64_t inGroup = at - group * m_bitsPerGroup;
        const uint64_t n = std::min<uint64_t>(left, m_bitsPerGroup - inGroup);
        uint8_t* desc = m_pSuper->GetGroupDesc(group);
        // Counts only units that are still marked used, so freeing something already free leaves
        // the counters as they are.
        uint64_t used = m_pBits->CountUsed(at, n);
        if (used == api::kNoBit) {
            used = n;  // unreadable: trust the caller
        }
        if (desc != nullptr && used != 0) {
            if (m_inodes) {
                m_pSuper->SetFreeInodesCount(uint32_t(m_pSuper->GetFreeInodesCount() + used));
            } else {
                m_pSuper->SetFreeBlocksCount(m_pSuper->GetFreeBlocksCount() + used);
            }
            m_pSuper->SetBGCounter(desc, kind, uint32_t(m_pSuper->GetBGCounter(desc, kind) + used));
            m_pSuper->SetBGChecksum(group);
            m_pSuper->SetDirty();
        }
        // The pending range grows when the run touches it within one group.
        if (m_pending && at == m_pendingFirst + m_pendingCount &&
            GroupOf(m_pendingFirst) == group) {
            m_pendingCount += n;
        } else if (m_pending && at + n == m_pendingFirst && GroupOf(m_pendingFirst) == group) {
            m_pendingFirst = at;
            m_pendingCount += n;
        } else {
            // A run that doesn't adjoin pushes the old range out to the bitmap and becomes the new
            // pending one.
            FlushFreeCacheToBitmap();
            m_pending = true;
            m_pendingFirst = at;
            m_pendingCount = n;
        }
        at += n;
        left -= n;
    }
    return api::kOk;
}

// For inodes the argument here is a zero-based index, unlike the number that the marking methods
// take.
bool CExt2Bitmap::IsFreeInternal(uint64_t first, uint64_t count) const {
    if (m_pBits == nullptr) {
        return false;
    }
    const uint64_t index = m_inodes ? first : BlockToIndex(first);
    if (!m_inodes && first < m_firstData) {
        return false;
    }
    if (!m_pending) {
        return m_pBits->IsFree(index, count);
    }
    const uint64_t ps = m_pendingFirst;
    const uint64_t pe = m_pendingFirst + m_pendingCount;
    const uint64_t end = index + count;
    // Pending units are free although their bits are still set, so only the parts outside the
    // range are looked up. With 100 to 109 pending, a query for 95 to 114 checks 95 to 99 and 110
    // to 114.
    if (index < ps && !m_pBits->IsFree(index, std::min(end, ps) - index)) {
        return false;
    }
    if (end > pe && !m_pBits->IsFree(std::max(index, pe), end - std::max(index, pe))) {
        return false;
    }
    return true;
}

bool CExt2Bitmap::IsUsedInternal(uint64_t first, uint64_t count) const {
    if (m_pBits == nullptr) {
        return false;
    }
    // Blocks before the first data block have no bit and can't be allocated, so they count as
    // used.
    if (!m_inodes && first < m_firstData) {
        return true;
    }
    const uint64_t index = m_inodes ? first : BlockToIndex(first);
    // One pending unit is enough to make the run not wholly used, whatever its bit says.
    if (count != 0 && OverlapsPending(index, count)) {
        return false;
    }
    return m_pBits->IsUsed(index, count);
}

// Returns the length of the run found, or 0 when there is none or a step failed. For inodes goal,
// bound and result are zero-based indexes. The pending range is flushed first, or the search would
// pass over units just freed.
uint64_t CExt2Bitmap::FindFreeRun(uint64_t count, uint64_t goal, const uint64_t* bound,
                                  uint64_t flags, uint64_t* result) {
    if (m_pBits == nullptr || FlushFreeCacheToBitmap() != api::kOk) {
        return 0;
    }
    const uint64_t hint = m_inodes ? goal : BlockToIndex(goal);
    uint64_t limit = 0;
    if (bound != nullptr) {
        limit = m_inodes ? *bound : BlockToIndex(*bound);
    }
    uint64_t pos = 0;
    // Marking goes through this object so that the counters follow.
    const uint64_t len = m_pBits->FindFree(count, hint, bound != nullptr ? &limit : nullptr,
                                           flags & ~api::kFindMarkUsed, &pos);
    if (len == 0) {
        return 0;
    }
    if ((flags & api::kFindMarkUsed) != 0) {
        // Marking expects an inode number, so index 11 is marked as inode 12 while the caller
        // still gets 11 back.
        const uint64_t unit = m_inodes ? pos + 1 : IndexToBlock(pos);
        if (MarkAsUsedInternal(unit, len) != api::kOk) {
            return 0;
        }
    }
    if (result != nullptr) {
        *result = m_inodes ? pos : IndexToBlock(pos);
    }
    return len;
}

Result CExt2Bitmap::FindFree(uint64_t count, uint64_t goal, const uint64_t* bound, uint64_t flags,
                             uint64_t* result) {
    // Any zero length, whatever its cause, becomes the one code kErrFormatLimit.
    return FindFreeRun(count, goal, bound, flags, result) != 0 ? api::kOk : api::kErrFormatLimit;
}

uint64_t CExt2Bitmap::GetFirstFree() const {
    if (m_pBits == nullptr) {
        return 0;
    }
    uint64_t first = m_pBits->GetFirstFree();
    if (m_pending) {
        // The window bitmap still sees pending units as used, so the range may begin before the
        // first free bit it knows of.
        first = std::min(first, m_pendingFirst);
    }
    return m_inodes ? first : IndexToBlock(first);
}

uint64_t CExt2Bitmap::GetZeros() const {
    // The pending units are added here and taken off in GetOnes, because the window bitmap doesn't
    // yet count them as free.
    return m_pBits == nullptr ? 0 : m_pBits->GetZeros() + (m_pending ? m_pendingCount : 0);
}

uint64_t CExt2Bitmap::GetOnes() const {
    return m_pBits == nullptr ? 0 : m_pBits->GetOnes() - (m_pending ? m_pendingCount : 0);
}

// Offset and count are in bytes. The copy shows the pending range as free without flushing it,
// which lets the method stay const.
Result CExt2Bitmap::GetBitmap(void* buffer, uint64_t offset, uint64_t count) const {
    if (m_pBits == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const int32_t rc = m_pBits->GetBitmap(buffer, offset, count);
    if (rc != 0) {
        return LogError(Result(rc), __LINE__);
    }
    if (m_pending) {
        // Only the part of the range within the copied bytes is cleared. With 20 to 29 pending and
        // 4 bytes from offset 2, the copy holds bits 16 to 47, so 10 bits are cleared from bit 4
        // of the buffer.
        const uint64_t a = std::max(m_pendingFirst, offset * 8);
        const uint64_t e = std::min(m_pendingFirst + m_pendingCount, (offset + count) * 8);
        if (a < e) {
            ClearBits(buffer, a - offset * 8, e - a);
        }
    }
    return api::kOk;
}

Result CExt2Bitmap::Flush() {
    if (m_pBits == nullptr) {
        return api::kOk;
    }
    // Has to come before the dirty test: pending frees alone haven't touched the window bitmap,
    // which could otherwise look unchanged and skip the write.
    Result rc = FlushFreeCacheToBitmap();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (m_pBits->IsDirty()) {
        if (api::IBaseLog* log = GetLog()) {
            log->Trace(api::kLogTrace, 0, "%sBitmap::Flush", m_inodes ? "Inode" : "Block");
        }
        const int32_t wrc = m_pBits->Write(Operations(), this);
        if (wrc != 0) {
            return LogError(Result(wrc), __LINE__);
        }
    }
    return api::kOk;
}

// The pending range is applied under the old size. The free total is then copied from the
// superblock rather than counted, so it is only as current as the superblock's counter at the time
// of the call.
Result CExt2Bitmap::Resize(uint64_t totalBits) {
    if (m_pBits == nullptr || totalBits < m_firstData) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = FlushFreeCacheToBitmap();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t bits = totalBits - m_firstData;
    const int32_t wrc = m_pBits->Resize(bits);
    if (wrc != 0) {
        return LogError(Result(wrc), __LINE__);
    }
    m_pBits->SetFreeTotal(m_inodes ? m_pSuper->GetFreeInodesCount()
                                   : m_pSuper->GetFreeBlocksCount());
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(api::kLogInfo, 0, "Resize %s Bitmap: Bits %zx, frames %zx x %x, free %zx",
                   m_inodes ? "Inode" : "Block", size_t(bits), size_t(m_pBits->GetFrameCount()),
                   m_bitsPerGroup / 8, size_t(m_pBits->GetZeros()));
    }
    return api::kOk;
}

// Stores the CRC32C of a group's bitmap in its descriptor, the low half at one offset and the high
// half at another. It does nothing on volumes without metadata checksums. The bits come from the
// window bitmap, so changes that haven't been written yet are included, but a pending range isn't.
Result CExt2Bitmap::SetChecksum(uint64_t group) {
    if (m_pSuper == nullptr || m_pBits == nullptr || !m_pSuper->HasMetadataCsum()) {
        return api::kOk;
    }
    uint8_t* desc = m_pSuper->GetGroupDesc(group);
    if (desc == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const size_t lo = m_inodes ? kInodeCsumLo : kBlockCsumLo;
    const size_t hi = m_inodes ? kInodeCsumHi : kBlockCsumHi;
    const bool wide = m_pSuper->Is64Bit() && m_pSuper->GetDescSize() >= hi + 2;
    uint32_t crc = 0;
    Result rc = api::kOk;
    // A group flagged as uninitialised has no stored bitmap to cover, so its checksum stays 0.
    if ((m_pSuper->GetBGFlags(group) & UninitFlag()) == 0) {
        const uint32_t bytes = m_bitsPerGroup / 8;
        std::vector<uint8_t> buf(bytes);
        const int32_t grc = m_pBits->GetBitmap(buf.data(), group * uint64_t(bytes), bytes);
        if (grc != 0) {
            rc = Result(grc);
        } else {
            if (group + 1 == m_pBits->GetFrameCount() &&
                m_pBits->GetLastFrameBits() < m_bitsPerGroup) {
                // As the last group is stored: its tail set.
                SetBits(buf.data(), m_pBits->GetLastFrameBits(),
                        m_bitsPerGroup - m_pBits->GetLastFrameBits());
            }
            crc = crc32c(m_pSuper->GetChecksumSeed(), buf.data(), bytes);
        }
    }
    PutLe16(desc, lo, uint16_t(crc));
    if (wide) {
        PutLe16(desc, hi, uint16_t(crc >> 16));
    }
    m_pSuper->SetDescDirty();
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Refreshes each group the run touches, the last one included: 4 units from index 8190 with 8192
// per group reach groups 0 and 1. An empty run is turned away first, as first + count - 1 would
// wrap when both are 0.
Result CExt2Bitmap::SetChecksumRange(uint64_t first, uint64_t count) {
    if (count == 0 || m_bitsPerGroup == 0) {
        return api::kOk;
    }
    for (uint64_t g = first / m_bitsPerGroup; g <= (first + count - 1) / m_bitsPerGroup; ++g) {
        const Result rc = SetChecksum(g);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        m_pSuper->SetBGChecksum(g);
    }
    return api::kOk;
}

// Recomputes the bitmap checksum group by group and stops at the first failure, with the groups
// before it already updated.
Result CExt2Bitmap::UpdateChecksum() {
    if (m_pBits == nullptr) {
        return api::kOk;
    }
    for (uint64_t g = 0; g < m_pBits->GetFrameCount(); ++g) {
        const Result rc = SetChecksum(g);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

}  // namespace VOZD::ExtFS2
