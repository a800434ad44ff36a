/*
 * Turns positions on the virtual disk into places in the VHDX file by way of the block allocation
 * table (BAT), and reads and writes the data there. ConcatenatedDataBlock cuts a request at block
 * boundaries and moves one VhdxDataBlock along; that object looks its block up in VhdxBat and, for
 * a partially present block, asks ConcatenatedSectorBitmap which sectors this image stores itself.
 * The bitmaps are seen through one cached window, whose changed bits are written back before it
 * moves. When a write needs new space, the entry that points at it is written only after the data
 * or the cleared bits. A read that ends short with kOk means that the next bytes are the parent's.
 */
#include "imagemgm/vhdx/vhdx_blocks.h"

#include <cstring>

#include "core/api/rwblock.h"
#include "imagemgm/base/imdisk.h"
#include "imagemgm/base/imutil.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "vhdxblocks";

// ToRaw and FromRaw copy an entry to and from a uint64_t byte by byte; with any other size they
// would run past one of the two.
static_assert(sizeof(VHDX::BatTableEntry) == 8, "a BAT entry is 8 bytes on disk");

// The entry as one number, from which BatState and BatOffset take their parts. It works on a copy,
// so the caller's entry keeps its byte order; FromRaw takes the same two steps in the other order.
uint64_t ToRaw(const VHDX::BatTableEntry& entry) {
    VHDX::BatTableEntry le = entry;
    VHDX::CorrectEndianes(le);
    uint64_t raw = 0;
    std::memcpy(&raw, &le, sizeof(raw));
    return raw;
}

VHDX::BatTableEntry FromRaw(uint64_t raw) {
    VHDX::BatTableEntry entry;
    std::memcpy(&entry, &raw, sizeof(raw));
    VHDX::CorrectEndianes(entry);
    return entry;
}

uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Tests the remainder instead of adding b - 1 first, so a value of a near the top of the range
// cannot wrap. CeilDiv(10, 4) is 2 + 1 = 3 and CeilDiv(8, 4) is 2. b must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// Ranges that only touch do not overlap: [1, 3) and [3, 5) fail the test 3 < 3. An empty range
// overlaps nothing. The sums must not wrap, which is why Init, AddReservedRange and CheckFileRange
// refuse a range whose end does not fit 64 bits.
bool Overlap(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) {
    return aLength != 0 && bLength != 0 && a < b + bLength && b < a + aLength;
}

}  // namespace

Result ImUint64AllocTable::Init(api::IFile* file, uint64_t offset, uint64_t totalEntries) {
    if (file == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    return ImBaseAllocTable::Init(file, offset, 8, totalEntries, kWindowEntries);
}

namespace VHDX {

// ---- BAT ----------------------------------------------------------------------

bool VhdxBat::CalculateBatMetric(uint64_t diskSize, uint32_t blockSize, uint32_t logicalSectorSize,
                                 bool hasParent, uint64_t* totalEntries, uint64_t* dataBlocks,
                                 uint64_t* sectorBitmapBlocks, uint64_t* chunkRatio) {
    if (diskSize == 0 || blockSize == 0 || logicalSectorSize == 0) {
        return false;
    }
    // The chunk ratio: how many payload blocks one bitmap block describes. With 512-byte sectors
    // the 2^23 bits of a bitmap block cover 4 GiB, which is 128 blocks of 32 MiB.
    const uint64_t ratio = (kSectorsPerBitmapBlock * logicalSectorSize) / blockSize;
    // A block larger than the area of one bitmap block gives 0, and the entry lookups divide by
    // this value.
    if (ratio == 0) {
        return false;
    }
    const uint64_t data = CeilDiv(diskSize, blockSize);
    uint64_t bitmaps = 0;
    uint64_t total = 0;
    // The table holds one bitmap entry after each `ratio` payload entries. With a parent the last
    // chunk is counted in full, so that its bitmap entry has its regular place: 130 blocks at
    // ratio 128 need 2 bitmaps and 2 * 129 = 258 entries.
    if (hasParent) {
        bitmaps = CeilDiv(data, ratio);
        total = bitmaps * (ratio + 1);
    } else {
        // Without a parent the table ends with the last payload entry, so a bitmap entry counts
        // only when payload follows it. 130 blocks at ratio 128 give 129 / 128 = 1 and 131
        // entries; 128 blocks give 0 and 128. data is at least 1 here, because a disk size of 0
        // was refused.
        bitmaps = (data - 1) / ratio;
        total = data + bitmaps;
    }
    // Each output may be null when the caller has no use for it, and none is touched when the
    // input is refused.
    if (totalEntries != nullptr) {
        *totalEntries = total;
    }
    if (dataBlocks != nullptr) {
        *dataBlocks = data;
    }
    if (sectorBitmapBlocks != nullptr) {
        *sectorBitmapBlocks = bitmaps;
    }
    if (chunkRatio != nullptr) {
        *chunkRatio = ratio;
    }
    return true;
}

// With the block counts at 0 the entry calls refuse every index, and with no file CheckFileRange
// refuses too. Init begins with this, so the reserved ranges and a separate payload file have to
// be given again after each Init.
void VhdxBat::Clear() {
    m_pBatFile = nullptr;
    m_pPayloadFile = nullptr;
    m_batLength = 0;
    m_diskSize = 0;
    m_blockSize = 0;
    m_dataBlocks = 0;
    m_sbBlocks = 0;
    m_chunkRatio = 0;
    m_hasParent = false;
    m_reservedCount = 0;
}

Result VhdxBat::Init(IMultiPartFile* file, uint64_t batOffset, uint64_t batLength,
                     uint64_t diskSize, uint32_t blockSize, uint32_t logicalSectorSize,
                     bool hasParent) {
    Clear();
    uint64_t total = 0;
    uint64_t data = 0;
    uint64_t bitmaps = 0;
    uint64_t ratio = 0;
    // Taking 1 away flips the lowest set bit and those below it, so the AND is 0 when there was a
    // single set bit: 0x200000 & 0x1FFFFF is 0, but 0x300000 & 0x2FFFFF is 0x200000. A size of 0
    // passes as well and is caught by the lower limit below.
    const bool powerOfTwo = (blockSize & (blockSize - 1)) == 0;
    // The order matters: the sizes are checked before the metric is worked out from them, and
    // `total` is compared only once it has been set. At 8 bytes an entry, a region of 1 MiB has
    // room for 131072 entries. The last test keeps the end of the region from wrapping.
    if (file == nullptr || batLength == 0 || !powerOfTwo || blockSize < kBlockUnit ||
        blockSize > 256 * kBlockUnit || (logicalSectorSize != 512 && logicalSectorSize != 4096) ||
        !CalculateBatMetric(diskSize, blockSize, logicalSectorSize, hasParent, &total, &data,
                            &bitmaps, &ratio) ||
        total > batLength / 8 || batOffset > ~uint64_t{0} - batLength) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = ImUint64AllocTable::Init(file, batOffset, total);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Set only once the table underneath is ready. After a failure the fields stay as Clear left
    // them, and lookups are refused.
    m_pBatFile = file;
    m_batLength = batLength;
    m_diskSize = diskSize;
    m_blockSize = blockSize;
    m_dataBlocks = data;
    m_sbBlocks = bitmaps;
    m_chunkRatio = ratio;
    m_hasParent = hasParent;
    return api::kOk;
}

Result VhdxBat::AddReservedRange(uint64_t offset, uint64_t length) {
    // A reserved range is one in which no block may lie. Blocks are compared with it when their
    // entry is read, so ranges have to be added before the first lookup that should respect them.
    if (length == 0 || offset > ~uint64_t{0} - length || m_reservedCount == kMaxReserved) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_reserved[m_reservedCount++] = {offset, length};
    return api::kOk;
}

// Decides whether a block that an entry points at may be followed: it must start on a kBlockUnit
// boundary after the first unit, stay clear of the BAT and the reserved ranges, and end inside the
// file. A place that breaks one of these rules comes from a bad entry and gives kErrDamaged, while
// kErrInvalid in the first test means that Init has not succeeded.
Result VhdxBat::CheckFileRange(uint64_t offset, uint64_t length) {
    if (m_pBatFile == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The first MiB holds the identifier, the headers and the region tables.
    if (offset < kBlockUnit || offset % kBlockUnit != 0 || length == 0 ||
        offset > ~uint64_t{0} - length || Overlap(offset, length, m_offset, m_batLength)) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    for (uint32_t i = 0; i < m_reservedCount; ++i) {
        if (Overlap(offset, length, m_reserved[i].offset, m_reserved[i].length)) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
    }
    uint64_t size = 0;
    // If a payload file is set, the block has to end within that one and not within the file that
    // holds the table.
    Result r = (m_pPayloadFile != nullptr ? m_pPayloadFile : m_pBatFile)->GetSize(&size);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // The first test keeps size - offset from wrapping in the second.
    if (offset > size || length > size - offset) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    return api::kOk;
}

// index counts payload and bitmap entries alike, in the order they lie in the table. Turning a
// block number into such an index, and judging the entry found there, is left to the callers.
Result VhdxBat::GetEntryHelper(uint64_t index, BatTableEntry& entry) {
    uint64_t raw = 0;
    Result r = Read(index, &raw);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    entry = FromRaw(raw);
    return api::kOk;
}

Result VhdxBat::SetEntryHelper(uint64_t index, const BatTableEntry& entry) {
    const uint64_t raw = ToRaw(entry);
    Result r = Write(index, &raw);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    return api::kOk;
}

Result VhdxBat::GetEntryForDataBlock(uint64_t i, BatTableEntry& entry) {
    if (i >= m_dataBlocks) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Skips the bitmap entries that come before block i. At ratio 128, block 127 is entry 127, but
    // block 128 is entry 129, because entry 128 belongs to the first bitmap block.
    Result r = GetEntryHelper(i + i / m_chunkRatio, entry);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint64_t raw = ToRaw(entry);
    const uint32_t state = BatState(raw);
    // Partially present means that the other sectors come from the parent, so without one the
    // entry makes no sense.
    if (state == kBatPartiallyPresent && !m_hasParent) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    // In the other states no data is stored, so the offset is not looked at.
    if (state == kBatFullyPresent || state == kBatPartiallyPresent) {
        // Only the part of the last block inside the disk has to be stored.
        const uint64_t used = Min(m_blockSize, m_diskSize - i * m_blockSize);
        // On a 100 MiB disk with 32 MiB blocks, block 3 starts at 96 MiB and `used` is 4 MiB, so a
        // file that ends 4 MiB into that block is accepted. The subtraction cannot wrap, since i
        // is below the block count.
        r = CheckFileRange(BatOffset(raw), used);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    return api::kOk;
}

Result VhdxBat::SetEntryForDataBlock(uint64_t i, const BatTableEntry& entry) {
    if (i >= m_dataBlocks) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // State and offset are not judged here; VhdxDataBlock::PublishEntry reads the entry back
    // through GetEntryForDataBlock, which checks it.
    Result r = SetEntryHelper(i + i / m_chunkRatio, entry);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result VhdxBat::GetEntryForSBBlock(uint64_t k, BatTableEntry& entry) {
    if (k >= m_sbBlocks) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Bitmap entry k follows k + 1 full runs of payload entries and the k bitmap entries before
    // it: at ratio 128, k = 0 is entry 128 and k = 1 is entry 257.
    Result r = GetEntryHelper(k + (k + 1) * m_chunkRatio, entry);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint64_t raw = ToRaw(entry);
    const uint32_t state = BatState(raw);
    // A bitmap block is either there in full or not there at all. In an image without a parent the
    // entry still takes up its place in the table, but it must be not present.
    if (state != kBatNotPresent && (!m_hasParent || state != kBatFullyPresent)) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    if (state == kBatFullyPresent) {
        // Unlike a payload block, a bitmap block has to lie in the file in full, even the last
        // one, because the cached window may be loaded from any part of it.
        r = CheckFileRange(BatOffset(raw), kBlockUnit);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    return api::kOk;
}

Result VhdxBat::SetEntryForSBBlock(uint64_t k, const BatTableEntry& entry) {
    // Without a parent, GetEntryForSBBlock would report a present entry as damaged, so none may be
    // written.
    if (k >= m_sbBlocks || !m_hasParent) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = SetEntryHelper(k + (k + 1) * m_chunkRatio, entry);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// ---- bitmap window ------------------------------------------------------------

BitmapProxy::~BitmapProxy() {
    // The last chance for unsaved bits. The error can only be reported and not returned, so a
    // caller that has to know about it must call FlushCache itself first. The file object has to
    // outlive this one.
    if (m_valid && m_dirty) {
        Result r = FlushCache();
        if (r != api::kOk) {
            Report(r, kSource, __LINE__);
        }
    }
    m_pMemMgr->Free(m_pWindow);
}

Result BitmapProxy::Init(IMultiPartFile* file, uint64_t offset, uint64_t length,
                         uint32_t windowSize) {
    // The window may not be longer than the bitmap, since ReplaceWindow reads a full window each
    // time and would otherwise run past the end.
    if (file == nullptr || length == 0 || windowSize == 0 || length < windowSize ||
        offset > ~uint64_t{0} - length) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint8_t* window = m_pWindow;
    // A buffer of the right size is kept. A new one is obtained before anything old is touched, so
    // that running out of memory leaves the proxy as it was, unsaved bits included.
    if (window == nullptr || windowSize != m_windowSize) {
        window = static_cast<uint8_t*>(m_pMemMgr->Malloc(windowSize, uint32_t{0}));
        if (window == nullptr) {
            return Report(api::kErrNoMemory, kSource, __LINE__);
        }
    }
    // The bits of the old window go to where they came from first.
    Result r = FlushCache();
    if (r != api::kOk) {
        if (window != m_pWindow) {
            m_pMemMgr->Free(window);
        }
        return Report(r, kSource, __LINE__);
    }
    if (window != m_pWindow) {
        m_pMemMgr->Free(m_pWindow);
        m_pWindow = window;
    }
    m_pFile = file;
    m_offset = offset;
    m_length = length;
    m_windowSize = windowSize;
    m_windowStart = 0;
    // Nothing has been read yet; the first ReplaceWindow loads the window, and until then
    // m_windowStart has no meaning.
    m_valid = false;
    m_dirty = false;
    return api::kOk;
}

// Unsaved bits are lost here. Callers flush first, unless the bits are meant to go, as in
// SectorBitmap::Unallocate.
void BitmapProxy::DropWindow() {
    m_valid = false;
    m_dirty = false;
}

// Makes the window hold the given byte. The calls that read or change bits go through here first,
// so they may index m_pWindow relative to m_windowStart afterwards.
Result BitmapProxy::ReplaceWindow(uint64_t byteIndex) {
    if (m_pFile == nullptr || m_pWindow == nullptr || m_length == 0 || m_windowSize == 0 ||
        m_length < m_windowSize || byteIndex >= m_length) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (Covers(byteIndex)) {
        return api::kOk;
    }
    // The read below overwrites the buffer, so changed bits go out first. If that fails, the old
    // window stays loaded and dirty.
    Result r = FlushCache();
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // The window starts at the wanted byte, which suits runs that move forward, but never so late
    // that it would pass the end. With a length of 1000 and a window of 100, byte 250 loads 250 to
    // 349 and byte 950 loads 900 to 999.
    const uint64_t start = Min(m_length - m_windowSize, byteIndex);
    size_t done = 0;
    // A failed or short read may leave the buffer half overwritten, so it counts as empty until
    // the read has succeeded.
    m_valid = false;
    r = m_pFile->ReadBytes(m_offset + start, m_pWindow, m_windowSize, &done, 0);
    if (r == api::kOk && done != m_windowSize) {
        r = api::kErrRead;
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    m_windowStart = start;
    m_valid = true;
    m_dirty = false;
    return api::kOk;
}

Result BitmapProxy::GetBitState(uint64_t bit, bool& state) {
    Result r = ReplaceWindow(bit / 8);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Bit 0 is the lowest bit of byte 0. Bit 2005 lies in byte 250 at shift 5, which is
    // m_pWindow[0] when the window starts at byte 250.
    state = (m_pWindow[bit / 8 - m_windowStart] >> (bit % 8) & 1) != 0;
    return api::kOk;
}

// The whole range is checked before a bit changes. After an I/O error, however, the pieces already
// done stay changed.
Result BitmapProxy::SetBitSequence(uint64_t first, uint64_t count, bool value) {
    const uint64_t bits = GetCapacity();
    if (count == 0 || first >= bits || count > bits - first) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    while (count != 0) {
        Result r = ReplaceWindow(first / 8);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        // The position inside the window, in bits. With a window of 100 bytes starting at byte
        // 250, bit 2005 is at 2005 - 2000 = 5, and at most 795 bits fit before the next window is
        // needed.
        const uint64_t at = first - m_windowStart * 8;
        const uint64_t piece = Min(count, uint64_t{m_windowSize} * 8 - at);
        if (value) {
            SetBits(m_pWindow, at, piece);
        } else {
            ClearBits(m_pWindow, at, piece);
        }
        // The bits now differ from the file until FlushCache runs, which a change of window or the
        // destructor also brings about.
        m_dirty = true;
        first += piece;
        count -= piece;
    }
    return api::kOk;
}

// distance becomes the number of bits before the first one of the wanted kind, or count when there
// is none. In the bits 0 0 0 1, looking for a set bit gives 3 and looking for a clear one gives 0.
Result BitmapProxy::LookupBit(uint64_t first, uint64_t count, bool lookForSet, uint64_t& distance) {
    const uint64_t bits = GetCapacity();
    distance = 0;
    if (count == 0 || first >= bits || count > bits - first) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    while (count != 0) {
        Result r = ReplaceWindow(first / 8);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        const uint64_t at = first - m_windowStart * 8;
        const uint64_t piece = Min(count, uint64_t{m_windowSize} * 8 - at);
        const uint64_t n =
            lookForSet ? GetUsedBitPos(m_pWindow, at, piece) : GetFreeBitPos(m_pWindow, at, piece);
        distance += n;
        // A piece without a hit counts in full, and the search goes on in the next window; a hit
        // ends it.
        if (n < piece) {
            break;
        }
        first += piece;
        count -= piece;
    }
    return api::kOk;
}

// Writes the whole window and not just the changed bytes. With nothing loaded or nothing changed
// it does nothing, so it can be called at any time.
Result BitmapProxy::FlushCache() {
    if (!m_valid || !m_dirty) {
        return api::kOk;
    }
    size_t done = 0;
    Result r = m_pFile->WriteBytes(m_offset + m_windowStart, m_pWindow, m_windowSize, &done, 0);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);  // still dirty: a later flush may succeed
    }
    m_dirty = false;
    return api::kOk;
}

// ---- sector-bitmap blocks -----------------------------------------------------

Result SectorBitmap::Init(IMultiPartFile* file, VhdxBat* bat, IAllocater* allocator,
                          uint64_t block) {
    if (file == nullptr || bat == nullptr || allocator == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pSbFile = file;
    m_pBat = bat;
    m_pAllocator = allocator;
    // Until the switch succeeds no block is current, and Allocate and Unallocate refuse. Bits left
    // from an earlier use still reach their old file, because the proxy keeps its own file pointer
    // until its Init replaces it.
    m_block = kNone;
    m_state = kBatNotPresent;
    Result r = SwitchToAnotherPart(block, true);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result SectorBitmap::SwitchToAnotherPart(uint64_t block, bool force) {
    if (m_pBat == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // force has the entry read again although the number is the same, which Allocate needs once it
    // has changed that entry.
    if (block == m_block && !force) {
        return api::kOk;
    }
    BatTableEntry entry;
    Result r = m_pBat->GetEntryForSBBlock(block, entry);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint64_t raw = ToRaw(entry);
    const uint32_t state = BatState(raw);
    if (state == kBatFullyPresent) {
        r = BitmapProxy::Init(m_pSbFile, BatOffset(raw), kBlockUnit, kBitmapWindowBytes);
    } else {
        // Nothing of this block is cached; the old block's bits go home.
        r = FlushCache();
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // A block that is not present has no bits in the file, so no window may stay behind; from here
    // on m_state gives the answers.
    if (state != kBatFullyPresent) {
        DropWindow();
    }
    // Changed last, so that after a failure the number, the state and the window still belong to
    // the same block.
    m_block = block;
    m_state = state;
    return api::kOk;
}

Result SectorBitmap::Allocate() {
    if (m_block == kNone || m_state != kBatNotPresent) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint64_t offset = 0;
    // The space has to arrive as zeros: a clear bit means that the sector is not stored here,
    // which holds for each sector of a new bitmap.
    Result r = m_pAllocator->Allocate(kBlockUnit, offset, true);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // The entry is built by OR-ing the state into the offset, so the low bits of the offset have
    // to be free.
    if (offset % kBlockUnit != 0) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    // Written only after the zeros, so the entry does not point at old contents.
    r = m_pBat->SetEntryForSBBlock(m_block, FromRaw(offset | kBatFullyPresent));
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // The number stays the same, so without force the switch would return at once and the block
    // would still count as not present.
    r = SwitchToAnotherPart(m_block, true);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result SectorBitmap::Unallocate() {
    if (m_block == kNone || m_state != kBatFullyPresent) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    BatTableEntry entry;
    // The offset is not kept in this class, so it comes from the table. The state there is
    // compared as well, since m_state is only a copy.
    Result r = m_pBat->GetEntryForSBBlock(m_block, entry);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint64_t raw = ToRaw(entry);
    if (BatState(raw) != kBatFullyPresent) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The entry lets go of the space before the space is given back.
    r = m_pBat->SetEntryForSBBlock(m_block, FromRaw(0));
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // The unsaved bits are dropped on purpose: a later flush would write them into space that has
    // been given back.
    DropWindow();
    m_state = kBatNotPresent;
    r = m_pAllocator->Free(BatOffset(raw), kBlockUnit);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result SectorBitmap::GetBitState(uint64_t bit, bool& state) {
    if (bit >= kSectorsPerBitmapBlock) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // A bitmap block that is not there counts as all clear: none of its sectors is stored in this
    // image.
    if (m_state != kBatFullyPresent) {
        state = false;
        return api::kOk;
    }
    Result r = BitmapProxy::GetBitState(bit, state);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result SectorBitmap::LookupBit(uint64_t first, uint64_t count, bool lookForSet,
                               uint64_t& distance) {
    distance = 0;
    if (count == 0 || first >= kSectorsPerBitmapBlock || count > kSectorsPerBitmapBlock - first) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (m_state != kBatFullyPresent) {
        // In an all-clear block a search for a set bit runs through the whole range, and one for a
        // clear bit succeeds at once.
        distance = lookForSet ? count : 0;
        return api::kOk;
    }
    Result r = BitmapProxy::LookupBit(first, count, lookForSet, distance);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result SectorBitmap::SetBitSequence(uint64_t first, uint64_t count, bool value) {
    if (count == 0 || first >= kSectorsPerBitmapBlock || count > kSectorsPerBitmapBlock - first) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The block is allocated even when bits are only to be cleared. VhdxDataBlock::ClearBlockBits
    // thereby makes sure that the bitmap exists before a payload entry becomes partially present.
    if (m_state != kBatFullyPresent) {
        Result r = Allocate();
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    Result r = BitmapProxy::SetBitSequence(first, count, value);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result ConcatenatedSectorBitmap::Init(VhdxBat* bat, IMultiPartFile* file, IAllocater* allocator,
                                      uint64_t capacity) {
    // capacity is in sectors. Requiring enough bitmap blocks here means that a sector below
    // m_capacity always leads to a block number the BAT accepts.
    if (bat == nullptr || file == nullptr || allocator == nullptr || capacity == 0 ||
        bat->GetSBBlockCount() < CeilDiv(capacity, kSectorsPerBitmapBlock)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pBat = bat;
    m_capacity = capacity;
    Result r = m_part.Init(file, bat, allocator, 0);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result ConcatenatedSectorBitmap::GetBitState(uint64_t sector, bool& state) {
    if (m_pBat == nullptr || sector >= m_capacity) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The quotient picks the bitmap block and the remainder the bit in it: sector 2^23 + 5 is bit
    // 5 of block 1.
    Result r = m_part.SwitchToAnotherPart(sector / kSectorsPerBitmapBlock, false);
    if (r == api::kOk) {
        r = m_part.GetBitState(sector % kSectorsPerBitmapBlock, state);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result ConcatenatedSectorBitmap::SetBitSequence(uint64_t first, uint64_t count, bool value) {
    if (m_pBat == nullptr || count == 0 || first >= m_capacity || count > m_capacity - first) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    while (count != 0) {
        const uint64_t bit = first % kSectorsPerBitmapBlock;
        // Cuts the run at the end of the current bitmap block. Switching to the next one writes
        // the changed bits of this one back first.
        const uint64_t piece = Min(kSectorsPerBitmapBlock - bit, count);
        Result r = m_part.SwitchToAnotherPart(first / kSectorsPerBitmapBlock, false);
        if (r == api::kOk) {
            r = m_part.SetBitSequence(bit, piece, value);
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        first += piece;
        count -= piece;
    }
    return api::kOk;
}

Result ConcatenatedSectorBitmap::LookupBit(uint64_t first, uint64_t count, bool lookForSet,
                                           uint64_t& distance) {
    distance = 0;
    if (m_pBat == nullptr || count == 0 || first >= m_capacity || count > m_capacity - first) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    while (count != 0) {
        const uint64_t bit = first % kSectorsPerBitmapBlock;
        const uint64_t piece = Min(kSectorsPerBitmapBlock - bit, count);
        uint64_t n = 0;
        Result r = m_part.SwitchToAnotherPart(first / kSectorsPerBitmapBlock, false);
        if (r == api::kOk) {
            r = m_part.LookupBit(bit, piece, lookForSet, n);
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        distance += n;
        // The run goes on into the next bitmap block only if this piece held no bit of the wanted
        // kind, so distance counts across blocks without a gap.
        if (n < piece) {
            break;
        }
        first += piece;
        count -= piece;
    }
    return api::kOk;
}

// ---- payload blocks -----------------------------------------------------------

Result DataBlock::Init(IMultiPartFile* file, uint64_t offset, uint32_t capacity,
                       uint32_t sectorSize) {
    // Multiplied in 64 bits, so that a product too large for m_blockLength is seen and refused
    // before it is narrowed.
    const uint64_t length = uint64_t{capacity} * sectorSize;
    if (file == nullptr || capacity == 0 || sectorSize == 0 || length > UINT32_MAX) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pFile = file;
    m_offset = offset;
    m_capacity = capacity;
    m_sectorSize = sectorSize;
    m_blockLength = static_cast<uint32_t>(length);
    return api::kOk;
}

// offset counts from the start of the block, and m_offset turns it into a place in the file. With
// kRwPrefetch a null buffer and a short count are accepted, and read is still set to the full
// length, so that the loop in ConcatenatedDataBlock moves on to the next block.
Result DataBlock::ReadBytes(uint64_t offset, size_t length, void* buffer, size_t& read,
                            uint32_t flags) {
    read = 0;
    if (m_pFile == nullptr || m_sectorSize == 0 || !InBlock(offset, length) ||
        (buffer == nullptr && (flags & api::kRwPrefetch) == 0)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    size_t done = 0;
    Result r =
        m_pFile->ReadBytes(m_offset + offset, buffer, length, &done, flags & api::kRwPrefetch);
    if (r == api::kOk && done != length && (flags & api::kRwPrefetch) == 0) {
        r = api::kErrRead;  // the file ends inside the block
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    read = length;
    return api::kOk;
}

Result DataBlock::WriteBytes(uint64_t offset, size_t length, const void* buffer) {
    if (m_pFile == nullptr || buffer == nullptr || !InBlock(offset, length)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    size_t done = 0;
    Result r = m_pFile->WriteBytes(m_offset + offset, buffer, length, &done, 0);
    if (r == api::kOk && done != length) {
        r = api::kErrWrite;
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

VhdxDataBlock::~VhdxDataBlock() {
    m_pMemMgr->Free(m_pSector);
}

Result VhdxDataBlock::Init(IMultiPartFile* file, IAllocater* allocator, VhdxBat* bat,
                           ConcatenatedSectorBitmap* bitmap, uint32_t sectorsPerBlock,
                           uint32_t sectorSize, bool hasParent, uint64_t firstBlock) {
    // The geometry must agree with the BAT. With another block size the offsets computed here
    // would belong to other blocks than the entries do, and with another parent setting the
    // partially present state would be handled differently.
    if (file == nullptr || allocator == nullptr || bat == nullptr || sectorsPerBlock == 0 ||
        sectorSize == 0 || (hasParent && bitmap == nullptr) || bat->HasParent() != hasParent ||
        uint64_t{sectorsPerBlock} * sectorSize != bat->GetBlockSize()) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The offset 0 only holds the place until SwitchToAnotherBlock sets the real one.
    Result r = DataBlock::Init(file, 0, sectorsPerBlock, sectorSize);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Room for one sector, which MergeSectorFromParent fills. It is obtained before the old buffer
    // is freed, so a lack of memory leaves that one in place.
    auto* sector = static_cast<uint8_t*>(m_pMemMgr->Malloc(sectorSize, uint32_t{0}));
    if (sector == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    m_pMemMgr->Free(m_pSector);
    m_pSector = sector;
    m_pAllocator = allocator;
    m_pBat = bat;
    m_pBitmap = hasParent ? bitmap : nullptr;
    m_hasParent = hasParent;
    m_sectorsPerBlock = sectorsPerBlock;
    m_block = kNone;
    r = SwitchToAnotherBlock(firstBlock, true);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result VhdxDataBlock::SwitchToAnotherBlock(uint64_t block, bool force) {
    if (m_pBat == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // State and offset were taken from the entry at the last switch, so repeated requests in one
    // block cost a single lookup. force is for an entry that has just been changed, as in
    // PublishEntry.
    if (block == m_block && !force) {
        return api::kOk;
    }
    BatTableEntry entry;
    Result r = m_pBat->GetEntryForDataBlock(block, entry);
    if (r != api::kOk) {
        m_block = kNone;  // nothing of a refused entry is kept
        return Report(r, kSource, __LINE__);
    }
    const uint64_t raw = ToRaw(entry);
    m_state = BatState(raw);
    // Without stored data there is no place in the file; reads in those states are answered from
    // m_state alone.
    m_offset =
        (m_state == kBatFullyPresent || m_state == kBatPartiallyPresent) ? BatOffset(raw) : 0;
    m_block = block;
    return api::kOk;
}

// Takes space without filling it and without touching the BAT: it belongs to no block until
// PublishEntry writes the entry. The alignment leaves the low bits of the offset free for the
// state.
Result VhdxDataBlock::Reserve(uint64_t& offset) {
    Result r = m_pAllocator->Allocate(m_blockLength, offset, false);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    if (offset % kBlockUnit != 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    return api::kOk;
}

Result VhdxDataBlock::ClearBlockBits() {
    // The sectors of the block that lie inside the disk.
    const uint64_t first = FirstSector();
    const uint64_t capacity = m_pBitmap->GetCapacity();
    // The last block may reach past the end of the disk, where there are no bits. With 1000
    // sectors and a block that starts at sector 960 and holds 64, only 40 bits are cleared.
    const uint64_t count = Min(m_sectorsPerBlock, capacity - first);
    Result r = m_pBitmap->SetBitSequence(first, count, false);
    if (r == api::kOk) {
        // Without this the zeros might still sit in the cached window when the entry is written,
        // and the file would show the two steps in the wrong order.
        r = m_pBitmap->FlushCache();
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result VhdxDataBlock::PublishEntry(uint64_t offset, uint32_t state) {
    Result r = m_pBat->SetEntryForDataBlock(m_block, FromRaw(offset | state));
    if (r == api::kOk) {
        // Reading the entry back refreshes m_state and m_offset and runs the new place through the
        // checks of the BAT.
        r = SwitchToAnotherBlock(m_block, true);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// wholeBlock says that the parent is to show through nowhere, so no bitmap is needed and the block
// becomes fully present even in an image with a parent.
Result VhdxDataBlock::Allocate(bool wholeBlock) {
    if (m_block == kNone || m_state == kBatFullyPresent || m_state == kBatPartiallyPresent ||
        m_state == 4 || m_state == 5) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Only a block that is not present shows the parent; one that reads as
    // zeros must keep doing so for the sectors not written.
    const bool partial = m_hasParent && !wholeBlock && m_state == kBatNotPresent;
    uint64_t offset = 0;
    Result r = Reserve(offset);
    if (r == api::kOk && partial) {
        // No stale bit may count a sector of the new block as stored once
        // the entry points at it.
        r = ClearBlockBits();
    }
    if (r == api::kOk) {
        r = PublishEntry(offset, partial ? kBatPartiallyPresent : kBatFullyPresent);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Afterwards the block is undefined and reads as zeros, even in an image with a parent, whose
// bytes do not come back into view.
Result VhdxDataBlock::Unallocate() {
    if (m_block == kNone || (m_state != kBatFullyPresent && m_state != kBatPartiallyPresent)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    BatTableEntry entry;
    Result r = m_pBat->GetEntryForDataBlock(m_block, entry);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint64_t raw = ToRaw(entry);
    if (BatState(raw) != m_state) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The entry lets go of the space before the space is given back.
    r = PublishEntry(0, kBatUndefined);
    if (r == api::kOk) {
        // m_offset is already 0 after PublishEntry, so the place to give back comes from the entry
        // read before.
        r = m_pAllocator->Free(BatOffset(raw), m_blockLength);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// On kOk, read tells how much this image could supply. Less than length, possibly 0, means that
// the byte at offset + read has to come from the parent. States that store nothing and hide the
// parent give zeros at full length.
Result VhdxDataBlock::ReadBytes(uint64_t offset, size_t length, void* buffer, size_t& read,
                                uint32_t flags) {
    read = 0;
    const bool prefetch = (flags & api::kRwPrefetch) != 0;
    if (m_block == kNone || length == 0 || !InBlock(offset, length) ||
        (buffer == nullptr && !prefetch)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    switch (m_state) {
        case kBatNotPresent:
            if (m_hasParent) {
                return api::kOk;  // the parent's bytes
            }
            [[fallthrough]];
        case kBatUndefined:
        case kBatZero:
        case kBatUnmapped:
            if (!prefetch) {
                std::memset(buffer, 0, length);
            }
            read = length;
            return api::kOk;
        case kBatFullyPresent: {
            Result r = DataBlock::ReadBytes(offset, length, buffer, read, flags);
            return r == api::kOk ? r : Report(r, kSource, __LINE__);
        }
        case kBatPartiallyPresent: {
            // The run of stored sectors from the one holding `offset`.
            const uint64_t inSector = offset % m_sectorSize;
            // Counts each sector the range touches. With 512-byte sectors, offset 700 and length
            // 1000, inSector is 188 and 1699 / 512 = 3, which are sectors 1 to 3 of the block.
            const uint64_t sectors = (inSector + length + m_sectorSize - 1) / m_sectorSize;
            uint64_t stored = 0;
            Result r =
                m_pBitmap->LookupBit(FirstSector() + offset / m_sectorSize, sectors, false, stored);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            // The first sector is already the parent's; read stays 0 and tells the caller so.
            if (stored == 0) {
                return api::kOk;
            }
            // The run is cut where the stored sectors end. In the example above, with two of the
            // three sectors stored, n is 2 * 512 - 188 = 836, which ends exactly at the start of
            // sector 3.
            const size_t n = static_cast<size_t>(Min(length, stored * m_sectorSize - inSector));
            r = DataBlock::ReadBytes(offset, n, buffer, read, flags);
            return r == api::kOk ? r : Report(r, kSource, __LINE__);
        }
        default:
            return Report(api::kErrInvalid, kSource, __LINE__);
    }
}

// Fills the sector that holds byte `at` with the parent's contents before part of it is
// overwritten. The bit is not set here but by WriteBytes after the new data, so until then the
// sector still counts as the parent's.
Result VhdxDataBlock::MergeSectorFromParent(uint64_t at) {
    const uint64_t inBlock = at / m_sectorSize;
    const uint64_t sector = FirstSector() + inBlock;
    bool stored = false;
    Result r = m_pBitmap->GetBitState(sector, stored);
    // A sector already stored here has its other bytes in place, and the parent's older ones must
    // not replace them.
    if (r != api::kOk || stored) {
        return r == api::kOk ? r : Report(r, kSource, __LINE__);
    }
    ImageDisk* parent = nullptr;
    if (m_pDisk == nullptr) {
        return Report(kErrNoParent, kSource, __LINE__);
    }
    r = m_pDisk->GetUsableParent(&parent);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Without the parent the rest of the sector cannot be known.
    if (parent == nullptr) {
        return Report(kErrNoParent, kSource, __LINE__);
    }
    size_t done = 0;
    // The parent is addressed by the position on the whole disk, while the write below uses the
    // position in the block.
    r = parent->ReadBytes(sector * m_sectorSize, m_pSector, m_sectorSize, done, 0);
    if (r == api::kOk && done != m_sectorSize) {
        r = api::kErrRead;
    }
    if (r == api::kOk) {
        r = DataBlock::WriteBytes(inBlock * m_sectorSize, m_sectorSize, m_pSector);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Takes one of three ways. A present block is written in place. A block without space gets it, the
// data goes there and the entry follows. With a parent, a write to part of a not present block
// first makes it partially present, then fills up the sectors at both ends, writes the data and
// sets the bits last.
Result VhdxDataBlock::WriteBytes(uint64_t offset, size_t length, const void* buffer) {
    if (m_block == kNone || buffer == nullptr || length == 0 || !InBlock(offset, length)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (m_state == 4 || m_state == 5) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = api::kOk;
    // A sector written only in part is completed from the parent; without
    // one nothing is allocated or written.
    const bool partialSectors = offset % m_sectorSize != 0 || (offset + length) % m_sectorSize != 0;
    // In the other states the parent does not show through, so a partly written sector needs
    // nothing from it.
    if (m_hasParent && partialSectors &&
        (m_state == kBatNotPresent || m_state == kBatPartiallyPresent)) {
        ImageDisk* parent = nullptr;
        r = m_pDisk != nullptr ? m_pDisk->GetUsableParent(&parent) : kErrNoParent;
        if (r == api::kOk && parent == nullptr) {
            r = kErrNoParent;
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    if (m_state != kBatFullyPresent && m_state != kBatPartiallyPresent) {
        // In a last block that reaches past the end of the disk this stays false even if all its
        // disk sectors are written, so with a parent such a block becomes partially present.
        const bool whole = offset == 0 && length == m_blockLength;
        if (m_hasParent && !whole && m_state == kBatNotPresent) {
            r = Allocate(false);  // bits cleared before the entry points at the block
        } else {
            // The data lands in space no entry points at yet, and the entry
            // follows: a cut between them leaves the block as it was.
            uint64_t fresh = 0;
            r = Reserve(fresh);
            if (r == api::kOk) {
                // Aims DataBlock::WriteBytes at the new space, although m_state still describes
                // the block as it was.
                m_offset = fresh;
                r = DataBlock::WriteBytes(offset, length, buffer);
            }
            if (r == api::kOk) {
                r = PublishEntry(fresh, kBatFullyPresent);
            }
            if (r != api::kOk) {
                // m_offset may still point at the new space; reading the entry again brings it
                // back in line with the table.
                SwitchToAnotherBlock(m_block, true);
            }
            return r == api::kOk ? r : Report(r, kSource, __LINE__);
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    if (m_state == kBatPartiallyPresent) {
        const uint64_t end = offset + length;
        if (offset % m_sectorSize != 0) {
            r = MergeSectorFromParent(offset);
        }
        // The sector at the end is filled only if the first call has not done it already. With
        // 512-byte sectors, offset 700 and length 100 lie in sector 1 alone, while length 1000
        // ends at byte 1700 in sector 3 and needs the second call.
        if (r == api::kOk && end % m_sectorSize != 0 &&
            (offset % m_sectorSize == 0 || end / m_sectorSize != offset / m_sectorSize)) {
            r = MergeSectorFromParent(end);
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    r = DataBlock::WriteBytes(offset, length, buffer);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // The bits come after the data: the other way round, a failed write would leave sectors marked
    // as stored that never received it. The change may stay in the cached window until the bitmap
    // is flushed.
    if (m_state == kBatPartiallyPresent) {
        const uint64_t first = offset / m_sectorSize;
        // One past the last sector touched. Offset 700 and length 1000 give 2211 / 512 = 4, so the
        // bits of sectors 1 to 3 are set; the two partly written ones count as whole because they
        // were filled up before.
        const uint64_t last = (offset + length + m_sectorSize - 1) / m_sectorSize;
        r = m_pBitmap->SetBitSequence(FirstSector() + first, last - first, true);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    return api::kOk;
}

Result ConcatenatedDataBlock::Init(IMultiPartFile* file, IAllocater* allocator, VhdxBat* bat,
                                   ConcatenatedSectorBitmap* bitmap, uint32_t sectorsPerBlock,
                                   uint32_t sectorSize, uint64_t capacity, bool hasParent,
                                   uint64_t firstBlock) {
    // The BAT, the bitmap and capacity, which is in sectors, have to describe the same disk: 1000
    // sectors in blocks of 64 need exactly 16 payload entries. The division makes sure that the
    // disk size in bytes fits 64 bits.
    if (file == nullptr || allocator == nullptr || bat == nullptr || sectorsPerBlock == 0 ||
        sectorSize == 0 || capacity == 0 || (bitmap == nullptr && hasParent) ||
        capacity > ~uint64_t{0} / sectorSize ||
        bat->GetDataBlockCount() != CeilDiv(capacity, sectorsPerBlock) ||
        (bitmap != nullptr && bitmap->GetCapacity() != capacity)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = m_block.Init(file, allocator, bat, hasParent ? bitmap : nullptr, sectorsPerBlock,
                            sectorSize, hasParent, firstBlock);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    m_sectorsPerBlock = sectorsPerBlock;
    m_sectorSize = sectorSize;
    m_capacity = capacity;
    return api::kOk;
}

uint64_t ConcatenatedDataBlock::GetNumberOfBlocks() const {
    // Gives 0 rather than dividing by zero while no block size is set.
    return m_sectorsPerBlock == 0 ? 0 : CeilDiv(m_capacity, m_sectorsPerBlock);
}

Result ConcatenatedDataBlock::ReadBytes(uint64_t offset, size_t length, void* buffer, size_t& read,
                                        uint32_t flags) {
    read = 0;
    if (m_capacity == 0 || length == 0 || !InDisk(offset, length) ||
        (buffer == nullptr && (flags & api::kRwPrefetch) == 0)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t blockLength = m_block.GetBlockLength();
    while (read < length) {
        const uint64_t at = offset + read;
        // Ends the piece at the block boundary: with 32 MiB blocks, 4 MiB from offset 30 MiB
        // become 2 MiB in block 0 and 2 MiB in block 1.
        const size_t piece =
            static_cast<size_t>(Min(blockLength - at % blockLength, length - read));
        Result r = m_block.SwitchToAnotherBlock(at / blockLength, false);
        size_t got = 0;
        if (r == api::kOk) {
            // A prefetch may come without a buffer, and then null is passed on instead of being
            // moved forward.
            r = m_block.ReadBytes(at % blockLength, piece, out != nullptr ? out + read : nullptr,
                                  got, flags);
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        read += got;
        // The bytes counted in read must follow each other from offset without a gap, so the loop
        // stops at the first one that belongs to the parent, even if later blocks are stored here.
        if (got < piece) {
            break;
        }
    }
    return api::kOk;
}

// No count is returned: kOk means that everything was written, and after an error the blocks
// before the failed one keep their new data.
Result ConcatenatedDataBlock::WriteBytes(uint64_t offset, size_t length, const void* buffer) {
    if (m_capacity == 0 || buffer == nullptr || length == 0 || !InDisk(offset, length)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint64_t blockLength = m_block.GetBlockLength();
    size_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const size_t piece =
            static_cast<size_t>(Min(blockLength - at % blockLength, length - done));
        Result r = m_block.SwitchToAnotherBlock(at / blockLength, false);
        if (r == api::kOk) {
            r = m_block.WriteBytes(at % blockLength, piece, in + done);
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        done += piece;
    }
    return api::kOk;
}

}  // namespace VHDX
}  // namespace imagemgm
