/*
 * Keeps allocation bitmaps, where a set bit means used, in equal blocks that hold a buffer only
 * while they mix free and used bits. A block without a buffer is told by its free count: zero is
 * all used, the full bit count all free. CSpBitmap loads blocks through caller operations in Init,
 * cuts ranges into per-block steps with WalkBlocks, flags what changed and stores it in Write.
 * CSpBitmapMem works the same way purely in memory, without flags or storage. Both pass searches
 * to the shared FindFreeRun through a Scan adapter, and both need Init first, which sets the block
 * size.
 */
#include "vozd/api/sp_bitmap.h"

#include <algorithm>
#include <cstring>

#include "vozd/api/block_search.h"

namespace api {

using detail::Code;

// Gives the shared free-run search access to the private tables. Bits returns null for a block
// without a buffer, and the free count then has to tell used from free.
struct CSpBitmap::Scan {
    static constexpr bool kZoneFromEntry = false;
    const CSpBitmap& bm;
    uint8_t Shift() const { return bm.m_blockShift; }
    uint32_t BlockBits(uint64_t b) const { return bm.BlockBits(b); }
    uint32_t FreeCount(uint64_t b) const { return bm.m_pFree[b]; }
    const uint8_t* Bits(uint64_t b, bool*) const { return bm.Buffer(b); }
    bool ScanRuns(const uint8_t* p, uint32_t a, uint32_t e, uint64_t base,
                  detail::RunSearch& s) const {
        // The flag must match the bit order of the buffers, or runs would be reported at the wrong
        // positions.
        return bm.m_bigEndian ? detail::ScanFreeRunsBe(p, a, e, base, s)
                              : detail::ScanFreeRuns(p, a, e, base, s);
    }
};

CSpBitmap::CSpBitmap(IMemoryManager* mm, ILog* log) : CMemBased<CSpBitmap>(mm), m_pLog(log) {
    // Init and Clone repeat this call with the m_bigEndian value then in force.
    InitFuncs(false);
}

CSpBitmap::~CSpBitmap() {
    // Buffers go first, because their addresses are held in the tables.
    ReleaseBuffers();
    ReleaseTables();
}

// Destroy stands in for a virtual destructor: this class's own destructor,
// then the block goes back to the manager it came from.
void CSpBitmap::Destroy() {
    this->~CSpBitmap();
    operator delete(this);
}

uint8_t* CSpBitmap::NewBuffer() {
    return static_cast<uint8_t*>(m_pMemMgr->Malloc(BlockBytes(), uint32_t{0}));
}

void CSpBitmap::FreeBuffer(uint8_t* buf) {
    if (buf != nullptr)
        m_pMemMgr->Free(buf);
}

// Keeps the changed flags and the free counts, so a block that was mixed is left with a count but
// no bits. The callers then reset the counts or drop the tables.
void CSpBitmap::ReleaseBuffers() {
    for (uint64_t b = 0; b < m_nBlocks; ++b) {
        FreeBuffer(Buffer(b));
        m_pBlocks[b] &= kChanged;
    }
    m_loaded = 0;
}

// Frees the arrays only, not the buffers their entries point to, which lets Resize move entries to
// new tables first. m_nBlocks is left alone, so a caller that goes on using the object must set
// it.
void CSpBitmap::ReleaseTables() {
    if (m_pBlocks != nullptr)
        m_pMemMgr->Free(m_pBlocks);
    if (m_pFree != nullptr)
        m_pMemMgr->Free(m_pFree);
    m_pBlocks = nullptr;
    m_pFree = nullptr;
    m_tableBlocks = 0;
}

// Yields both tables or neither. The cost is ten bytes a block, so 1000 blocks take 8000 bytes of
// entries and 2000 of counts. Zeroed memory reads as no buffer, not changed and nothing free. Old
// tables must be released before the members are passed in, as the pointers are overwritten.
bool CSpBitmap::AllocTables(uint64_t blocks, uint64_t** entries, uint16_t** counts) {
    *entries = static_cast<uint64_t*>(m_pMemMgr->Malloc(blocks * 8, kMallocZero));
    *counts = static_cast<uint16_t*>(m_pMemMgr->Malloc(blocks * 2, kMallocZero));
    if (*entries != nullptr && *counts != nullptr)
        return true;
    if (*entries != nullptr)
        m_pMemMgr->Free(*entries);
    if (*counts != nullptr)
        m_pMemMgr->Free(*counts);
    *entries = nullptr;
    *counts = nullptr;
    return false;
}

// Rebuilds the running total from the block counts, for callers that rewrote counts without
// adjusting it.
void CSpBitmap::SumFree() {
    m_freeBits = 0;
    for (uint64_t b = 0; b < m_nBlocks; ++b)
        m_freeBits += m_pFree[b];
}

uint64_t CSpBitmap::GetBufferCount() const {
    uint64_t n = 0;
    for (uint64_t b = 0; b < m_nBlocks; ++b)
        n += Buffer(b) != nullptr;
    return n;
}

// Without ops the bitmap starts wholly free. With ops the bits are read in, and the first failure
// ends the load with an error but leaves a usable bitmap. Bad arguments are refused before
// anything is released.
int32_t CSpBitmap::Init(uint64_t bits, uint32_t blockSize, const bitmap_operations* ops,
                        void* context) {
    const uint32_t bytes = detail::BlockBytesFor(blockSize);
    if (bits > kBitmapMaxBits || bytes == 0)
        return Code(kErrInvalid);
    if (ops != nullptr && ops->read == nullptr)
        return Code(kErrInvalid);

    InitFuncs(m_bigEndian);
    ReleaseBuffers();
    m_peakLoaded = 0;
    const uint64_t blocks = (BitmapByteSize(bits) + bytes - 1) / bytes;
    m_blockBits = bytes * 8;
    m_blockShift = detail::Log2(m_blockBits);
    // A size that fills its last block gives the full block here, not 0. With 32768-bit blocks,
    // 40000 bits leave 7232 in the last one, while 65536 bits leave 32768.
    m_lastBits = bits % m_blockBits != 0 ? static_cast<uint32_t>(bits % m_blockBits) : m_blockBits;
    m_dirty = false;
    m_zoneFirst = m_zoneEnd = 0;
    // Tables of the right length are reused. Otherwise the sizes are zeroed before the allocation,
    // so that a failure leaves an empty bitmap and not a block count without tables.
    if (blocks != m_nBlocks || m_pBlocks == nullptr) {
        ReleaseTables();
        m_nBlocks = 0;
        m_nBits = 0;
        m_freeBits = 0;
        if (blocks != 0) {
            if (!AllocTables(blocks, &m_pBlocks, &m_pFree))
                return Code(kErrNoMemory);
            m_tableBlocks = blocks;
        }
    }
    m_nBlocks = blocks;
    m_nBits = bits;
    for (uint64_t b = 0; b < blocks; ++b) {
        // Also wipes the changed flags that ReleaseBuffers kept.
        m_pBlocks[b] = 0;
        m_pFree[b] = static_cast<uint16_t>(BlockBits(b));
    }
    m_freeBits = bits;
    if (ops == nullptr)
        return 0;

    // Load block by block; one spare buffer is recycled across the uniform
    // blocks. Blocks that could not be loaded count as used.
    m_freeBits = 0;
    uint8_t* spare = nullptr;
    for (uint64_t b = 0; b < blocks; ++b) {
        uint8_t* buf = spare != nullptr ? spare : NewBuffer();
        spare = nullptr;
        int32_t rc = buf == nullptr ? Code(kErrNoMemory) : 0;
        const uint32_t blockBits = BlockBits(b);
        if (rc == 0) {
            // Reads whole 64-bit words and zeroes the rest of the buffer: 100 bits need 13 bytes,
            // rounded up to 16.
            const size_t n = ((blockBits + 7) / 8 + 7) / 8 * 8;
            std::memset(buf + n, 0, BlockBytes() - n);
            uint64_t offset = b * BlockBytes();
            rc = ops->read(context, offset, n, buf);
            if (rc != 0 && m_pLog != nullptr)
                m_pLog->Error(rc, __FILE__, __LINE__);
        }
        // Blocks loaded before the failure stay valid. From this one on the count is 0, so no
        // search hands out space whose state is unknown. buf may be the recycled spare, which is
        // why nothing else has to be freed.
        if (rc != 0) {
            FreeBuffer(buf);
            for (uint64_t i = b; i < blocks; ++i)
                m_pFree[i] = 0;
            return rc;
        }
        // Counts within blockBits only, so padding read from storage has no effect on the free
        // count.
        const uint32_t free =
            blockBits - static_cast<uint32_t>(GetNumberOfSetBits(buf, 0, blockBits));
        // A uniform block needs no bits: its buffer serves the next read, and the count alone
        // describes the block.
        if (free == 0 || free == blockBits) {
            spare = buf;
        } else {
            m_pBlocks[b] = reinterpret_cast<uint64_t>(buf);
            Loaded();
        }
        m_pFree[b] = static_cast<uint16_t>(free);
        m_freeBits += free;
    }
    FreeBuffer(spare);
    return 0;
}

// Changes not yet written are dropped. With keepTables the size stays and the whole range reads as
// used; without it the bitmap has no bits.
void CSpBitmap::Clear(bool keepTables) {
    ReleaseBuffers();
    for (uint64_t b = 0; b < m_nBlocks; ++b) {
        m_pBlocks[b] = 0;
        m_pFree[b] = 0;  // nothing is free until the next Init
    }
    if (!keepTables) {
        ReleaseTables();
        m_nBlocks = 0;
        m_nBits = 0;
    }
    m_freeBits = 0;
    m_peakLoaded = 0;
}

// Cuts a bit range at block borders and calls op on the pieces in order, stopping at the first
// false. With 32768-bit blocks, first = 32760 and count = 20 become block 0, offset 32760, 8 bits,
// then block 1, offset 0, 12 bits. A start past the end fails, an empty range succeeds, and a
// range that runs past the end is cut there and still succeeds. It is a template so that const and
// non-const steps share it.
template <class Self, class Op>
static bool WalkBlocks(Self* self, uint64_t nBits, uint64_t nBlocks, uint8_t shift,
                       uint32_t lastBits, uint64_t first, uint64_t count, Op op, uint64_t* out) {
    if (first >= nBits)
        return false;
    if (count == 0)
        return true;
    const uint32_t blockBits = uint32_t{1} << shift;
    uint64_t b = first >> shift;
    uint32_t off = static_cast<uint32_t>(first & (blockBits - 1));
    for (; b < nBlocks; ++b, off = 0) {
        // first < nBits keeps off below bits in the first block, and later blocks start at 0, so
        // bits - off cannot wrap.
        const uint32_t bits = b + 1 == nBlocks ? lastBits : blockBits;
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        if (!(self->*op)(b, off, chunk, out))
            return false;
        count -= chunk;
        if (count == 0)
            break;
    }
    return true;
}

bool CSpBitmap::ProcessBlock(uint64_t first, uint64_t count, BlockOp op, uint64_t* out) {
    return WalkBlocks(this, m_nBits, m_nBlocks, m_blockShift, m_lastBits, first, count, op, out);
}

bool CSpBitmap::ProcessBlock(uint64_t first, uint64_t count, ConstBlockOp op, uint64_t* out) const {
    return WalkBlocks(this, m_nBits, m_nBlocks, m_blockShift, m_lastBits, first, count, op, out);
}

// Block step for IsFree. The range test subtracts instead of adding, so a huge count cannot wrap
// past it, and this is why offset has to be tested first.
bool CSpBitmap::IsFree2(uint64_t block, uint32_t offset, uint32_t count, uint64_t*) const {
    if (block >= m_nBlocks || offset > BlockBits(block) || count > BlockBits(block) - offset) {
        return false;
    }
    if (const uint8_t* buf = Buffer(block))
        return AreBitsClear(buf, offset, count);
    // In a uniform block the position of the range does not matter. A count in between without a
    // buffer satisfies neither this test nor the one in IsUsed2.
    return m_pFree[block] == BlockBits(block) && m_pFree[block] != 0;
}

bool CSpBitmap::IsUsed2(uint64_t block, uint32_t offset, uint32_t count, uint64_t*) const {
    if (block >= m_nBlocks || offset > BlockBits(block) || count > BlockBits(block) - offset) {
        return false;
    }
    if (const uint8_t* buf = Buffer(block))
        return AreBitsSet(buf, offset, count);
    return m_pFree[block] == 0;
}

// The counts move by the bits that actually change, so marking a range that
// is already in the target state in places cannot skew them.
bool CSpBitmap::MarkAsUsed2(uint64_t block, uint32_t offset, uint32_t count, uint64_t*) {
    // The step can return only true or false, so the reason goes into m_markError, which
    // MarkAsUsed hands to its caller. It is preset for the range checks below.
    m_markError = Code(kErrInvalid);
    if (block >= m_nBlocks)
        return false;
    const uint32_t bits = BlockBits(block);
    if (offset > bits || count > bits - offset)
        return false;
    m_markError = 0;
    if (count == 0)
        return true;
    uint32_t free = m_pFree[block];
    uint8_t* buf = Buffer(block);
    // A block with nothing free has no bits to change; it is still flagged as changed at the end.
    if (free != 0) {
        if (buf == nullptr) {
            // A mixed count without its bits does not say which bits are used, so the range cannot
            // be applied.
            if (free != bits) {
                m_markError = Code(kErrInvalid);
                return false;
            }
            // Marking a whole free block needs no buffer, since the count drops to 0 and says it
            // all. A part of it turns the block into a mixed one, which starts from all clear.
            if (count != bits) {
                buf = NewBuffer();
                if (buf == nullptr) {
                    m_markError = Code(kErrNoMemory);
                    return false;
                }
                std::memset(buf, 0, BlockBytes());
                SetBits(buf, offset, count);
                // The flag shares the word with the address and has to be carried over.
                m_pBlocks[block] = reinterpret_cast<uint64_t>(buf) | (m_pBlocks[block] & kChanged);
                Loaded();
            }
            free -= count;
            m_freeBits -= count;
        } else {
            // Counted before the bits are set, as afterwards the whole range would look used
            // already. For 10 bits of which 4 are set, the free counts fall by 6.
            const uint32_t changed =
                count - static_cast<uint32_t>(GetNumberOfSetBits(buf, offset, count));
            free -= changed;
            m_freeBits -= changed;
            // The last free bit is gone, so the block is uniform again and gives up its buffer
            // instead of having its bits set.
            if (free == 0) {
                FreeBuffer(buf);
                m_pBlocks[block] &= kChanged;
                Unloaded();
            } else {
                SetBits(buf, offset, count);
            }
        }
    }
    m_pBlocks[block] |= kChanged;
    m_pFree[block] = static_cast<uint16_t>(free);
    m_dirty = true;
    return true;
}

// Counterpart of MarkAsUsed2 with the uniform states exchanged: a wholly free block has nothing to
// do, and a wholly used one gets a buffer when only a part of it is freed.
bool CSpBitmap::MarkAsFree2(uint64_t block, uint32_t offset, uint32_t count, uint64_t*) {
    m_markError = Code(kErrInvalid);
    if (block >= m_nBlocks)
        return false;
    const uint32_t bits = BlockBits(block);
    if (offset > bits || count > bits - offset)
        return false;
    m_markError = 0;
    if (count == 0)
        return true;
    uint32_t free = m_pFree[block];
    uint8_t* buf = Buffer(block);
    if (free != bits) {
        if (buf == nullptr) {
            if (free != 0) {
                m_markError = Code(kErrInvalid);
                return false;
            }
            if (count != bits) {
                buf = NewBuffer();
                if (buf == nullptr) {
                    m_markError = Code(kErrNoMemory);
                    return false;
                }
                std::memset(buf, 0, BlockBytes());
                // Sets the valid bits only; the padding of a short last block stays clear until
                // Write or Resize deals with it.
                SetBits(buf, 0, bits);
                ClearBits(buf, offset, count);
                m_pBlocks[block] = reinterpret_cast<uint64_t>(buf) | (m_pBlocks[block] & kChanged);
                Loaded();
            }
            free += count;
            m_freeBits += count;
        } else {
            // Only bits that were set become free: 10 bits with 4 of them set raise the counts by
            // 4.
            const uint32_t changed = static_cast<uint32_t>(GetNumberOfSetBits(buf, offset, count));
            free += changed;
            m_freeBits += changed;
            if (free == bits) {
                FreeBuffer(buf);
                m_pBlocks[block] &= kChanged;
                Unloaded();
            } else {
                ClearBits(buf, offset, count);
            }
        }
    }
    m_pBlocks[block] |= kChanged;
    m_pFree[block] = static_cast<uint16_t>(free);
    m_dirty = true;
    return true;
}

bool CSpBitmap::IsFree(uint64_t first, uint64_t count) {
    return ProcessBlock(first, count, &CSpBitmap::IsFree2, nullptr);
}

bool CSpBitmap::IsUsed(uint64_t first, uint64_t count) {
    return ProcessBlock(first, count, &CSpBitmap::IsUsed2, nullptr);
}

// The change callback runs first and gets the range as passed, with 0 for freed and 1 for used. It
// therefore also hears of empty ranges, of ranges beyond the end, which succeed without effect,
// and of marks that fail afterwards.
int32_t CSpBitmap::MarkAsFree(uint64_t first, uint64_t count) {
    if (m_pfnChange != nullptr)
        m_pfnChange(first, count, 0, m_pChangeCtx);
    if (first >= m_nBits || count == 0)
        return 0;
    // There is no rollback: when a later block fails, the blocks before it keep their new state.
    return ProcessBlock(first, count, &CSpBitmap::MarkAsFree2, nullptr) ? 0 : m_markError;
}

int32_t CSpBitmap::MarkAsUsed(uint64_t first, uint64_t count) {
    if (m_pfnChange != nullptr)
        m_pfnChange(first, count, 1, m_pChangeCtx);
    if (first >= m_nBits || count == 0)
        return 0;
    return ProcessBlock(first, count, &CSpBitmap::MarkAsUsed2, nullptr) ? 0 : m_markError;
}

// Adds the used bits of one piece to *out. A uniform block needs no scan, since it contributes
// either the whole piece or nothing.
bool CSpBitmap::GetNumberOfTailBits2(uint64_t block, uint32_t offset, uint32_t count,
                                     uint64_t* out) const {
    if (block >= m_nBlocks || offset > BlockBits(block) || count > BlockBits(block) - offset) {
        return false;
    }
    if (const uint8_t* buf = Buffer(block)) {
        *out += GetNumberOfSetBits(buf, offset, count);
    } else if (m_pFree[block] != BlockBits(block)) {
        *out += count;  // all used
    }
    return true;
}

// Answers with the number of used bits from first to the end, not with the length of the tail. A
// start past the end gives 0.
int32_t CSpBitmap::GetNumberOfTailBits(uint64_t first, uint64_t* count) {
    *count = 0;
    if (first >= m_nBits)
        return 0;
    ProcessBlock(first, m_nBits - first, &CSpBitmap::GetNumberOfTailBits2, count);
    return 0;
}

// The counts skip full blocks, so at most one buffer is scanned. With nothing free the answer is
// m_nBits, one past the last valid bit.
uint64_t CSpBitmap::GetFirstFree() {
    for (uint64_t b = 0; b < m_nBlocks; ++b) {
        if (m_pFree[b] == 0)
            continue;
        const uint64_t start = b << m_blockShift;
        const uint8_t* buf = Buffer(b);
        if (buf == nullptr)
            return start;
        return start + GetFreeBitPos(buf, 0, BlockBits(b));
    }
    return m_nBits;
}

// Blocks are fed in ascending order with absolute bit positions, and a uniform block goes in as
// one stretch without a scan.
int32_t CSpBitmap::GetBitmapStat(BitmapStat* stat) {
    detail::StatBuilder sb;
    for (uint64_t b = 0; b < m_nBlocks; ++b) {
        const uint64_t start = b << m_blockShift;
        const uint32_t bits = BlockBits(b);
        if (const uint8_t* buf = Buffer(b)) {
            sb.Bits(*this, buf, 0, bits, start);
        } else if (m_pFree[b] == 0) {
            sb.Used(start, bits);
        } else {
            sb.Free(start, bits);
        }
    }
    *stat = sb.Done();
    return 0;
}

// Frees buffers beyond a budget in bytes, keeping those of the lowest blocks. The shift less 3
// turns bits into bytes: for 32768-bit blocks it is 12, so a budget of 10000 keeps 2 buffers.
// Returns the first bit of the lowest block dropped, or 0 when nothing was.
uint64_t CSpBitmap::TrimRight(uint64_t budget) {
    // Never below one block, so that a drop always answers a bit above 0.
    const uint64_t keep = std::max<uint64_t>(budget >> (m_blockShift - 3), 1);
    if (keep >= m_loaded)
        return 0;
    uint64_t seen = 0;
    uint64_t firstDropped = 0;
    for (uint64_t b = 0; b < m_nBlocks; ++b) {
        uint8_t* buf = Buffer(b);
        // seen counts buffers, not blocks, so uniform blocks cost none of the budget.
        if (buf == nullptr || ++seen <= keep)
            continue;
        if (firstDropped == 0)
            firstDropped = b << m_blockShift;
        FreeBuffer(buf);
        m_pBlocks[b] &= kChanged;
        Unloaded();
        // The total gives up the block's free bits before its count is zeroed. Without its bits
        // the block then counts as used.
        m_freeBits -= m_pFree[b];
        m_pFree[b] = 0;
    }
    return firstDropped;
}

// Measures the free run that starts at first: the number of bits before the first used one, at
// most count. If 8 free bits end one 32768-bit block, the next is wholly free and the third has
// its first used bit at 5, the result is 8 + 32768 + 5 = 32781.
uint64_t CSpBitmap::GetUsedBit(uint64_t first, uint64_t count) const {
    if (first >= m_nBits || count == 0)
        return 0;
    count = std::min(count, m_nBits - first);
    uint64_t sum = 0;
    uint64_t b = first >> m_blockShift;
    uint32_t off = static_cast<uint32_t>(first & (m_blockBits - 1));
    for (; b < m_nBlocks && sum < count; ++b, off = 0) {
        const uint32_t bits = BlockBits(b);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count - sum, bits - off));
        const uint8_t* buf = Buffer(b);
        if (m_pFree[b] == 0)
            break;
        if (buf == nullptr) {
            // A mixed count without bits may hide a used bit anywhere, so the run ends before it.
            if (m_pFree[b] != bits)
                break;
            sum += chunk;
            continue;
        }
        const uint64_t run = GetUsedBitPos(buf, off, chunk);
        sum += run;
        // A result shorter than the piece means that a used bit was met inside this block.
        if (run < chunk)
            break;
    }
    return std::min(sum, count);
}

// Counterpart of GetUsedBit: measures the used run that starts at first, so 0 means that first is
// free, lies past the end, or that count is 0.
uint64_t CSpBitmap::GetFreeBit(uint64_t first, uint64_t count) const {
    if (first >= m_nBits || count == 0)
        return 0;
    count = std::min(count, m_nBits - first);
    uint64_t sum = 0;
    uint64_t b = first >> m_blockShift;
    uint32_t off = static_cast<uint32_t>(first & (m_blockBits - 1));
    for (; b < m_nBlocks && sum < count; ++b, off = 0) {
        const uint32_t bits = BlockBits(b);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count - sum, bits - off));
        const uint8_t* buf = Buffer(b);
        if (m_pFree[b] == bits && buf == nullptr)
            break;
        if (buf == nullptr) {
            // All used (or a count without bits, which is taken as used).
            sum += chunk;
            continue;
        }
        const uint64_t run = GetFreeBitPos(buf, off, chunk);
        sum += run;
        if (run < chunk)
            break;
    }
    return std::min(sum, count);
}

// bytes holds bitCount bits of the last block from bitOffset on, and m_tail picks ones or zeros
// for the padding. With 100 valid bits the padding is bits 100 to 127; for a piece that starts at
// bit 64 and has 128 bits, that is 28 bits from its bit 36.
void CSpBitmap::FixPadding(uint8_t* bytes, uint64_t bitOffset, uint64_t bitCount) const {
    // Padding runs from the last bit to the next 64-bit boundary of the block.
    const uint64_t padFrom = std::max<uint64_t>(m_lastBits, bitOffset);
    const uint64_t padTo = std::min<uint64_t>((m_lastBits + 63) / 64 * 64, bitOffset + bitCount);
    if (padFrom >= padTo)
        return;
    if (m_tail) {
        SetBits(bytes, padFrom - bitOffset, padTo - padFrom);
    } else {
        ClearBits(bytes, padFrom - bitOffset, padTo - padFrom);
    }
}

// offset and count are in bytes. Copying stops after the last block, so whatever part of dst lies
// beyond it is not written.
int32_t CSpBitmap::GetBitmap(void* dst, uint64_t offset, uint64_t count) const {
    if (m_nBlocks == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(dst);
    const uint32_t blockBytes = BlockBytes();
    uint64_t b = offset / blockBytes;
    uint32_t off = static_cast<uint32_t>(offset % blockBytes);
    for (; b < m_nBlocks && count != 0; ++b, off = 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, blockBytes - off));
        const uint32_t free = m_pFree[b];
        const uint8_t* buf = Buffer(b);
        // Uniform blocks have no bytes to copy, so they are made up from the count.
        if (free == BlockBits(b) && buf == nullptr) {
            std::memset(out, 0, chunk);
        } else if (buf == nullptr) {
            std::memset(out, 0xFF, chunk);
        } else {
            std::memcpy(out, buf + off, chunk);
        }
        // Applied to the caller's copy, as the stored buffers must not change in a const method.
        if (b + 1 == m_nBlocks)
            FixPadding(out, uint64_t{off} * 8, uint64_t{chunk} * 8);
        out += chunk;
        count -= chunk;
    }
    return 0;
}

// Stores changed blocks only. Uniform ones are written from a scratch buffer that passes from one
// such block to the next.
int32_t CSpBitmap::Write(const bitmap_operations* ops, void* context) {
    uint8_t* spare = nullptr;
    for (uint64_t b = 0; b < m_nBlocks; ++b) {
        if ((m_pBlocks[b] & kChanged) == 0)
            continue;
        // Checked only once a changed block turns up, so a bitmap without changes can be written
        // with null ops.
        if (ops == nullptr || ops->write == nullptr) {
            FreeBuffer(spare);
            return Code(kErrInvalid);
        }
        const uint32_t bits = BlockBits(b);
        uint8_t* buf = Buffer(b);
        const bool borrowed = buf == nullptr;
        if (borrowed) {
            buf = spare != nullptr ? spare : NewBuffer();
            spare = nullptr;
            if (buf == nullptr)
                return Code(kErrNoMemory);
            std::memset(buf, m_pFree[b] == 0 ? 0xFF : 0, BlockBytes());
        }
        // Only the last block is rounded up to whole 64-bit words, with the added bits filled as
        // m_tail asks: 100 bits go out as 16 bytes with bits 100 to 127 filled. Filling them
        // inside the block's own buffer is harmless, as the counts stop at the last valid bit.
        size_t n = (bits + 7) / 8;
        if (b + 1 == m_nBlocks) {
            n = (n + 7) / 8 * 8;
            if (m_tail) {
                SetBits(buf, bits, n * 8 - bits);
            } else {
                ClearBits(buf, bits, n * 8 - bits);
            }
        }
        uint64_t offset = b * BlockBytes();
        const int32_t rc = ops->write(context, offset, n, buf);
        // Only a borrowed buffer may be reused or freed here; the others still belong to their
        // blocks.
        if (borrowed)
            spare = buf;
        if (rc != 0) {
            // The block keeps its changed flag so that a later Write retries it.
            if (m_pLog != nullptr)
                m_pLog->Error(rc, __FILE__, __LINE__);
            FreeBuffer(spare);
            return rc;
        }
        m_pBlocks[b] &= ~kChanged;
    }
    FreeBuffer(spare);
    // Reached only when no block failed; the error returns above leave the bitmap dirty.
    m_dirty = false;
    return 0;
}

// Growing adds free bits, shrinking cuts bits off the end. Fails before Init, when there is no
// block size yet.
int32_t CSpBitmap::Resize(uint64_t bits) {
    if (bits == m_nBits)
        return 0;
    if (bits > kBitmapMaxBits || m_blockBits == 0)
        return Code(kErrInvalid);
    const uint32_t blockBytes = BlockBytes();
    const uint64_t blocks = (BitmapByteSize(bits) + blockBytes - 1) / blockBytes;
    const uint32_t lastBits =
        bits % m_blockBits != 0 ? static_cast<uint32_t>(bits % m_blockBits) : m_blockBits;
    const uint64_t oldBlocks = m_nBlocks;

    if (bits > m_nBits) {
        // Tables may be longer than the block count, after a shrink that could not get smaller
        // ones, and are then used again.
        if (blocks > m_tableBlocks) {
            uint64_t* entries;
            uint16_t* counts;
            if (!AllocTables(blocks, &entries, &counts))
                return Code(kErrNoMemory);
            if (oldBlocks != 0) {
                // The entries carry the buffer addresses along, so ownership passes to the new
                // tables and ReleaseTables frees just the old arrays.
                std::memcpy(entries, m_pBlocks, oldBlocks * 8);
                std::memcpy(counts, m_pFree, oldBlocks * 2);
            }
            ReleaseTables();
            m_pBlocks = entries;
            m_pFree = counts;
            m_tableBlocks = blocks;
        }
        if (oldBlocks != 0 && m_nBits % m_blockBits != 0) {
            const uint64_t b = oldBlocks - 1;
            // The old last block grows to the new last size, or to a full block when more follow.
            // From 100 to 40000 bits with 32768-bit blocks, block 0 gains 32668 bits and block 1
            // starts with 7232.
            const uint32_t grown = blocks == oldBlocks ? lastBits : m_blockBits;
            const uint32_t added = grown - m_lastBits;
            uint8_t* buf = Buffer(b);
            // A wholly used block becomes mixed by growing and now needs real bits: the old ones
            // set, the added ones clear. If no buffer can be had, the old size stays in force and
            // the longer tables are simply kept.
            if (m_pFree[b] == 0) {
                buf = NewBuffer();
                if (buf == nullptr)
                    return Code(kErrNoMemory);
                std::memset(buf, 0, blockBytes);
                SetBits(buf, 0, m_lastBits);
                m_pBlocks[b] = reinterpret_cast<uint64_t>(buf) | (m_pBlocks[b] & kChanged);
                Loaded();
            } else if (buf != nullptr) {
                // Bits past the old end can be ones, left by padding or by an earlier shrink. They
                // would otherwise show up as used and contradict the count.
                ClearBits(buf, m_lastBits, added);
            }
            m_pFree[b] = static_cast<uint16_t>(m_pFree[b] + added);
            // Its stored padding may hold ones where the new bits now are free.
            m_pBlocks[b] |= kChanged;
            m_dirty = true;
        }
        m_nBlocks = blocks;
        m_lastBits = lastBits;
        for (uint64_t b = oldBlocks; b < blocks; ++b) {
            m_pBlocks[b] = 0;
            m_pFree[b] = static_cast<uint16_t>(BlockBits(b));
        }
        m_nBits = bits;
        SumFree();
        if (blocks > oldBlocks) {
            const uint64_t from = oldBlocks * m_blockBits;
            // These blocks are free already, so no count moves. The call flags them as changed, so
            // that Write stores them, and reports them to the change callback.
            MarkAsFree(from, bits - from);
        }
        return 0;
    }

    // A new end inside a block cuts that block. At a block border there is nothing to cut.
    if (blocks != 0 && bits % m_blockBits != 0) {
        const uint64_t b = blocks - 1;
        uint8_t* buf = Buffer(b);
        uint32_t free = m_pFree[b];
        if (buf != nullptr) {
            // The bits cut off may have been the only free or the only used ones, so the rest is
            // recounted and can turn out uniform.
            free = lastBits - static_cast<uint32_t>(GetNumberOfSetBits(buf, 0, lastBits));
            if (free == 0 || free == lastBits) {
                FreeBuffer(buf);
                m_pBlocks[b] &= kChanged;
                Unloaded();
            }
        } else if (free != 0) {
            free = lastBits;
        }
        m_pFree[b] = static_cast<uint16_t>(free);
        // The padding now starts earlier, so the stored block has to be written again.
        m_pBlocks[b] |= kChanged;
        m_dirty = true;
    }
    for (uint64_t b = blocks; b < oldBlocks; ++b) {
        // Asked before the buffer is freed and its entry cleared, so that only blocks with a
        // buffer lower the loaded count.
        if (Buffer(b) != nullptr)
            Unloaded();
        FreeBuffer(Buffer(b));
        m_pBlocks[b] = 0;
    }
    if (blocks < oldBlocks) {
        // Smaller tables only save memory: keep the old ones when they
        // cannot be had.
        uint64_t* entries = nullptr;
        uint16_t* counts = nullptr;
        if (blocks == 0) {
            ReleaseTables();
        } else if (AllocTables(blocks, &entries, &counts)) {
            std::memcpy(entries, m_pBlocks, blocks * 8);
            std::memcpy(counts, m_pFree, blocks * 2);
            ReleaseTables();
            m_pBlocks = entries;
            m_pFree = counts;
            m_tableBlocks = blocks;
        }
    }
    m_nBlocks = blocks;
    m_lastBits = lastBits;
    m_nBits = bits;
    SumFree();
    return 0;
}

// The zone is half open. A sum that wraps is capped at the largest value, and a length of 0 gives
// a zone that contains no bit.
void CSpBitmap::SetZone(uint64_t first, uint64_t length) {
    m_zoneFirst = first;
    m_zoneEnd = first + length < first ? ~uint64_t{0} : first + length;
}

// Returns the length of the run found and puts its start in *first, which is left untouched when
// the result is 0. Without kFindExact a run shorter than wanted is accepted; with it, too few free
// bits overall end the search before it starts.
uint64_t CSpBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint64_t*,
                             uint64_t flags, uint64_t* first) {
    if ((flags & kFindExact) != 0 && GetZeros() < wanted)
        return 0;
    if (wanted == 0 || m_nBlocks == 0)
        return 0;
    const uint64_t end = limit != nullptr ? std::min(*limit, m_nBits) : m_nBits;
    // A start inside the zone moves to its end, and one at or past the limit goes back to 0. With
    // a zone from 100 to 200, hint 150 becomes 200, and then 0 if the limit is 180.
    if (hint >= m_zoneFirst && hint < m_zoneEnd)
        hint = m_zoneEnd;
    if (hint >= end)
        hint = 0;
    Scan scan{*this};
    const detail::FindResult r = detail::FindFreeRun(scan, wanted, hint, end, m_zoneFirst,
                                                     m_zoneEnd, (flags & kFindExact) == 0);
    if (!r.found && (flags & kFindExact) != 0)
        return 0;
    if (r.length == 0)
        return 0;
    *first = r.start;
    // Goes through the public call, so the change callback and the changed flags see the
    // allocation too.
    if ((flags & kFindMarkUsed) != 0)
        MarkAsUsed(r.start, r.length);
    return r.length;
}

// Copies bits, counts, byte order and zone, but only between bitmaps of equal size and block size.
// On false, either the sizes differed and nothing changed, or memory ran out and this bitmap is
// empty or has blocks that count as used.
bool CSpBitmap::Clone(const CSpBitmap* src) {
    if (src == this)
        return true;
    if (src->m_nBits != m_nBits || src->m_blockBits != m_blockBits)
        return false;
    ReleaseBuffers();
    ReleaseTables();
    // Zeroed before the tables are requested, so a failure cannot leave blocks without tables.
    m_nBlocks = 0;
    m_blockShift = src->m_blockShift;
    m_lastBits = src->m_lastBits;
    if (src->m_nBlocks != 0) {
        if (!AllocTables(src->m_nBlocks, &m_pBlocks, &m_pFree)) {
            m_nBits = 0;
            m_freeBits = 0;
            return false;
        }
        m_tableBlocks = src->m_nBlocks;
    }
    m_nBlocks = src->m_nBlocks;
    if (m_nBlocks != 0)
        std::memcpy(m_pFree, src->m_pFree, m_nBlocks * 2);
    m_freeBits = src->m_freeBits;
    m_tail = src->m_tail;
    m_bigEndian = src->m_bigEndian;
    InitFuncs(m_bigEndian);
    m_zoneFirst = src->m_zoneFirst;
    m_zoneEnd = src->m_zoneEnd;
    bool ok = true;
    for (uint64_t b = 0; b < m_nBlocks; ++b) {
        const uint8_t* from = src->Buffer(b);
        if (from == nullptr)
            continue;
        // After the first failure no further buffer is requested; the remaining mixed blocks are
        // marked used instead.
        uint8_t* buf = ok ? NewBuffer() : nullptr;
        if (buf == nullptr) {
            // Without its bits a mixed block would pass for free.
            ok = false;
            m_pFree[b] = 0;
            continue;
        }
        std::memcpy(buf, from, BlockBytes());
        // The changed flag is not taken over, so the copy starts with nothing to write.
        m_pBlocks[b] = reinterpret_cast<uint64_t>(buf);
        Loaded();
    }
    m_peakLoaded = std::max(m_peakLoaded, src->m_peakLoaded);
    // The total copied from src no longer fits once counts have been zeroed.
    if (!ok)
        SumFree();
    return ok;
}

// Does nothing, without telling the caller, unless size, block size and byte order agree; those
// fields therefore need no exchange. Buffers and tables change hands but the memory managers do
// not, so both bitmaps have to use the same one.
void CSpBitmap::Swap(CSpBitmap* other) {
    if (other == this || other->m_nBits != m_nBits || other->m_blockBits != m_blockBits ||
        other->m_bigEndian != m_bigEndian) {
        return;
    }
    std::swap(m_freeBits, other->m_freeBits);
    std::swap(m_lastBits, other->m_lastBits);
    std::swap(m_pBlocks, other->m_pBlocks);
    std::swap(m_pFree, other->m_pFree);
    std::swap(m_tableBlocks, other->m_tableBlocks);
    std::swap(m_nBlocks, other->m_nBlocks);
    std::swap(m_tail, other->m_tail);
    std::swap(m_zoneFirst, other->m_zoneFirst);
    std::swap(m_zoneEnd, other->m_zoneEnd);
    std::swap(m_loaded, other->m_loaded);
    std::swap(m_peakLoaded, other->m_peakLoaded);
}

// ---- CSpBitmapMem ----

struct CSpBitmapMem::Scan {
    static constexpr bool kZoneFromEntry = false;
    const CSpBitmapMem& bm;
    uint8_t Shift() const { return bm.m_blockShift; }
    uint32_t BlockBits(uint64_t b) const { return bm.BlockBits(b); }
    uint32_t FreeCount(uint64_t b) const { return bm.m_pFree[b]; }
    const uint8_t* Bits(uint64_t b, bool*) const { return bm.Buffer(b); }
    bool ScanRuns(const uint8_t* p, uint32_t a, uint32_t e, uint64_t base,
                  detail::RunSearch& s) const {
        // This class keeps no byte order flag, so one scanner is enough.
        return detail::ScanFreeRuns(p, a, e, base, s);
    }
};

// The operations and the context are ignored and the bitmap starts wholly free. Bad arguments are
// refused before Dtor, so they leave the previous contents alone.
int32_t CSpBitmapMem::Init(uint64_t bits, uint32_t blockSize, const bitmap_operations*, void*) {
    const uint32_t bytes = detail::BlockBytesFor(blockSize);
    if (bits > kBitmapMaxBits || bytes == 0)
        return Code(kErrInvalid);
    Dtor();
    const uint64_t blocks = (BitmapByteSize(bits) + bytes - 1) / bytes;
    m_blockBits = static_cast<uint16_t>(bytes * 8);
    m_blockShift = detail::Log2(m_blockBits);
    m_lastBits = static_cast<uint16_t>(bits % m_blockBits != 0 ? bits % m_blockBits : m_blockBits);
    if (blocks != 0) {
        m_pBlocks =
            static_cast<uint8_t**>(m_pMemMgr->Malloc(blocks * sizeof(uint8_t*), kMallocZero));
        // The counts need no zeroing, as the loop below fills them; the entries do, because null
        // means no buffer.
        m_pFree = static_cast<uint16_t*>(m_pMemMgr->Malloc(blocks * 2, uint32_t{0}));
        if (m_pBlocks == nullptr || m_pFree == nullptr) {
            // m_nBlocks is still 0 from the first Dtor, so this one frees whichever table was
            // obtained and looks at no entries.
            Dtor();
            return Code(kErrNoMemory);
        }
    }
    m_nBlocks = blocks;
    m_nBits = bits;
    for (uint64_t b = 0; b < blocks; ++b)
        m_pFree[b] = static_cast<uint16_t>(BlockBits(b));
    return 0;
}

// Leaves an empty bitmap that can be used again. The block size survives, so Resize can grow it
// from nothing without another Init.
void CSpBitmapMem::Dtor() {
    if (m_pBlocks != nullptr) {
        for (uint64_t b = 0; b < m_nBlocks; ++b) {
            if (m_pBlocks[b] != nullptr)
                m_pMemMgr->Free(m_pBlocks[b]);
        }
        m_pMemMgr->Free(m_pBlocks);
    }
    if (m_pFree != nullptr)
        m_pMemMgr->Free(m_pFree);
    m_pBlocks = nullptr;
    m_pFree = nullptr;
    m_nBlocks = 0;
    m_nBits = 0;
}

// No running total is kept in this class, so the cost grows with the number of blocks.
uint64_t CSpBitmapMem::CountFree() const {
    uint64_t n = 0;
    for (uint64_t b = 0; b < m_nBlocks; ++b)
        n += m_pFree[b];
    return n;
}

bool CSpBitmapMem::IsUsed(uint64_t first, uint64_t count) const {
    if (first >= m_nBits)
        return false;
    uint64_t b = first >> m_blockShift;
    uint32_t off = static_cast<uint32_t>(first & (m_blockBits - 1u));
    for (; count != 0; ++b, off = 0) {
        if (b >= m_nBlocks)
            return true;  // past the end counts as used
        const uint32_t bits = BlockBits(b);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        const uint32_t free = m_pFree[b];
        if (free != 0) {
            // Some bit of the block is free, so only its buffer can show that the range avoids it;
            // a block without one fails.
            if (free == bits || Buffer(b) == nullptr || !AreBitsSet(Buffer(b), off, chunk)) {
                return false;
            }
        }
        count -= chunk;
    }
    return true;
}

// Unlike CSpBitmap::IsFree, which cuts the range at the end, a range that runs past the end is not
// free here.
bool CSpBitmapMem::IsFree(uint64_t first, uint64_t count) const {
    if (first >= m_nBits)
        return false;
    uint64_t b = first >> m_blockShift;
    uint32_t off = static_cast<uint32_t>(first & (m_blockBits - 1u));
    for (; count != 0; ++b, off = 0) {
        if (b >= m_nBlocks)
            return false;
        const uint32_t bits = BlockBits(b);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        const uint32_t free = m_pFree[b];
        if (free != bits) {
            if (free == 0 || Buffer(b) == nullptr || !AreBitsClear(Buffer(b), off, chunk)) {
                return false;
            }
        }
        count -= chunk;
    }
    return true;
}

// Serves both directions: the free count moves towards target, and a block that reaches it gives
// up its buffer. Nothing is altered when it fails.
int32_t CSpBitmapMem::MarkBlock(uint64_t b, uint32_t offset, uint32_t count, bool used) {
    const uint32_t bits = BlockBits(b);
    const uint32_t target = used ? 0 : bits;  // free count once the block is done
    uint32_t free = m_pFree[b];
    uint8_t* buf = Buffer(b);
    if (free == target)
        return 0;
    const uint32_t bytes = m_blockBits / 8u;
    if (buf == nullptr) {
        // bits - target is the opposite uniform state: full when marking used, 0 when marking
        // free. Any other count without a buffer is refused.
        if (free != bits - target)
            return Code(kErrInvalid);
        // A part of a uniform block needs real bits: clear with the range set, or set with the
        // range cleared. A whole block just changes its count.
        if (count != bits) {
            buf = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, uint32_t{0}));
            if (buf == nullptr)
                return Code(kErrNoMemory);
            std::memset(buf, 0, bytes);
            if (used) {
                SetBits(buf, offset, count);
            } else {
                SetBits(buf, 0, bits);
                ClearBits(buf, offset, count);
            }
            m_pBlocks[b] = buf;
        }
        m_pFree[b] = static_cast<uint16_t>(used ? free - count : free + count);
        return 0;
    }
    // Taken before the bits change. For 10 bits with 4 set, marking them used lowers the free
    // count by 6, and marking them free raises it by 4.
    const uint32_t set = static_cast<uint32_t>(GetNumberOfSetBits(buf, offset, count));
    free = used ? free - (count - set) : free + set;
    if (free == target) {
        m_pMemMgr->Free(buf);
        m_pBlocks[b] = nullptr;
    } else if (used) {
        SetBits(buf, offset, count);
    } else {
        ClearBits(buf, offset, count);
    }
    m_pFree[b] = static_cast<uint16_t>(free);
    return 0;
}

// A start past the end is an error here, while CSpBitmap accepts it. A range that runs past the
// end is cut, and an error leaves the earlier blocks marked.
int32_t CSpBitmapMem::Mark(uint64_t first, uint64_t count, bool used) {
    if (first >= m_nBits)
        return Code(kErrInvalid);
    uint64_t b = first >> m_blockShift;
    uint32_t off = static_cast<uint32_t>(first & (m_blockBits - 1u));
    for (; count != 0 && b < m_nBlocks; ++b, off = 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, BlockBits(b) - off));
        if (const int32_t rc = MarkBlock(b, off, chunk, used); rc != 0)
            return rc;
        count -= chunk;
    }
    return 0;
}

int32_t CSpBitmapMem::MarkAsFree(uint64_t first, uint64_t count) {
    return Mark(first, count, false);
}
int32_t CSpBitmapMem::MarkAsUsed(uint64_t first, uint64_t count) {
    return Mark(first, count, true);
}

// Same results as CSpBitmap::FindFree, but with an empty zone and without the early test of the
// total.
uint64_t CSpBitmapMem::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                                uint64_t flags, uint64_t* first) {
    if (wanted == 0 || m_nBlocks == 0)
        return 0;
    const uint64_t end = limit != nullptr ? std::min(*limit, m_nBits) : m_nBits;
    if (hint >= end)
        hint = 0;
    Scan scan{*this};
    const detail::FindResult r =
        detail::FindFreeRun(scan, wanted, hint, end, 0, 0, (flags & kFindExact) == 0);
    if (!r.found && (flags & kFindExact) != 0)
        return 0;
    if (r.length == 0)
        return 0;
    *first = r.start;
    if ((flags & kFindMarkUsed) != 0)
        MarkAsUsed(r.start, r.length);
    return r.length;
}

int32_t CSpBitmapMem::Resize(uint64_t bits) {
    if (bits == m_nBits)
        return 0;
    if (bits > kBitmapMaxBits || m_blockBits == 0)
        return Code(kErrInvalid);
    const uint32_t bytes = m_blockBits / 8u;
    const uint64_t blocks = (BitmapByteSize(bits) + bytes - 1) / bytes;
    const uint16_t lastBits =
        static_cast<uint16_t>(bits % m_blockBits != 0 ? bits % m_blockBits : m_blockBits);
    const uint64_t oldBlocks = m_nBlocks;
    // Gets both new tables before it frees the old ones, so a failure changes nothing. Entries
    // beyond the old ones start as null. Buffers stay where they are; only their addresses are
    // copied.
    auto realloc = [&](uint64_t count) -> bool {
        auto* entries =
            static_cast<uint8_t**>(m_pMemMgr->Malloc(count * sizeof(uint8_t*), kMallocZero));
        if (entries == nullptr)
            return false;
        auto* counts = static_cast<uint16_t*>(m_pMemMgr->Malloc(count * 2, kMallocZero));
        if (counts == nullptr) {
            m_pMemMgr->Free(entries);
            return false;
        }
        const uint64_t keep = std::min(count, oldBlocks);
        if (keep != 0) {
            std::memcpy(entries, m_pBlocks, keep * sizeof(uint8_t*));
            std::memcpy(counts, m_pFree, keep * 2);
        }
        if (m_pBlocks != nullptr)
            m_pMemMgr->Free(m_pBlocks);
        if (m_pFree != nullptr)
            m_pMemMgr->Free(m_pFree);
        m_pBlocks = entries;
        m_pFree = counts;
        return true;
    };

    if (bits > m_nBits) {
        if (blocks > oldBlocks && !realloc(blocks))
            return Code(kErrNoMemory);
        if (oldBlocks != 0 && m_nBits % m_blockBits != 0) {
            const uint64_t b = oldBlocks - 1;
            const uint32_t grown = blocks == oldBlocks ? lastBits : m_blockBits;
            const uint32_t added = grown - m_lastBits;
            // A full last block turns mixed when free bits are added, so its old bits have to be
            // written out. On failure m_nBlocks and m_nBits still describe the old size.
            if (m_pFree[b] == 0) {
                auto* buf = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, uint32_t{0}));
                if (buf == nullptr)
                    return Code(kErrNoMemory);
                std::memset(buf, 0, bytes);
                SetBits(buf, 0, m_lastBits);
                m_pBlocks[b] = buf;
            } else if (m_pBlocks[b] != nullptr) {
                // An earlier shrink leaves old bits in the buffer past m_lastBits; they must be
                // cleared before they count as free.
                ClearBits(m_pBlocks[b], m_lastBits, added);
            }
            m_pFree[b] = static_cast<uint16_t>(m_pFree[b] + added);
        }
        m_nBlocks = blocks;
        m_lastBits = lastBits;
        for (uint64_t b = oldBlocks; b < blocks; ++b) {
            m_pBlocks[b] = nullptr;
            m_pFree[b] = static_cast<uint16_t>(BlockBits(b));
        }
        m_nBits = bits;
        return 0;
    }

    if (blocks < oldBlocks) {
        // Allocate first so that a failure leaves the bitmap as it was.
        auto* entries =
            blocks != 0
                ? static_cast<uint8_t**>(m_pMemMgr->Malloc(blocks * sizeof(uint8_t*), kMallocZero))
                : nullptr;
        auto* counts = blocks != 0
                           ? static_cast<uint16_t*>(m_pMemMgr->Malloc(blocks * 2, kMallocZero))
                           : nullptr;
        if (blocks != 0 && (entries == nullptr || counts == nullptr)) {
            if (entries != nullptr)
                m_pMemMgr->Free(entries);
            if (counts != nullptr)
                m_pMemMgr->Free(counts);
            return Code(kErrNoMemory);
        }
        // Frees the buffers past the new end while the old table can still name them; the copy
        // below carries over only the entries that stay.
        for (uint64_t b = blocks; b < oldBlocks; ++b) {
            if (m_pBlocks[b] != nullptr)
                m_pMemMgr->Free(m_pBlocks[b]);
        }
        if (blocks != 0) {
            std::memcpy(entries, m_pBlocks, blocks * sizeof(uint8_t*));
            std::memcpy(counts, m_pFree, blocks * 2);
        }
        m_pMemMgr->Free(m_pBlocks);
        m_pMemMgr->Free(m_pFree);
        m_pBlocks = entries;
        m_pFree = counts;
    }
    m_nBlocks = blocks;
    if (blocks != 0 && bits % m_blockBits != 0) {
        const uint64_t b = blocks - 1;
        uint8_t* buf = m_pBlocks[b];
        uint32_t free = m_pFree[b];
        if (buf != nullptr) {
            // Recounts what is left of the cut block, which may have become uniform and then needs
            // no buffer.
            free = lastBits - static_cast<uint32_t>(GetNumberOfSetBits(buf, 0, lastBits));
            if (free == 0 || free == lastBits) {
                m_pMemMgr->Free(buf);
                m_pBlocks[b] = nullptr;
            }
        } else if (free != 0) {
            // Without a buffer a count other than 0 means wholly free, so it shrinks with the
            // block; a count of 0 stays.
            free = lastBits;
        }
        m_pFree[b] = static_cast<uint16_t>(free);
    }
    m_lastBits = lastBits;
    m_nBits = bits;
    return 0;
}

}  // namespace api
