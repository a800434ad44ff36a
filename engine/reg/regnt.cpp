/*
 * Loads a hive into memory, manages the cells inside it and writes it back. Init checks the base
 * block and reads each bin into a heap block of its own; blocks never move, so cell pointers stay
 * valid when bins are added. The bins are listed twice, by file offset and by address, to
 * translate between offsets and pointers in both directions. ReallocCell and FreeCell change cells
 * in memory and mark the hive dirty, and Flush later writes the result in an order that exposes an
 * interrupted write. A third array, parallel to the file-order list, caches the largest free cell
 * per bin.
 */
#include "reg/regnt.h"

#include <cstdarg>
#include <cstdio>

#include "core/api/result_codes.h"

namespace reg {

// Has to be a macro so that __LINE__ is the line of the failing call and not a line inside Fail.
#define REG_FAIL(code) Fail((code), __LINE__)

namespace {

constexpr uint32_t kHdrSeq1 = REG_FIELD(regf_header, primarySeq);
constexpr uint32_t kHdrSeq2 = REG_FIELD(regf_header, secondarySeq);
constexpr uint32_t kHdrSize = REG_FIELD(regf_header, binsSize);
constexpr uint32_t kHdrSum = REG_FIELD(regf_header, checksum);

uint32_t BinOffset(const uint8_t* bin) {
    return base::LoadLe32(bin + REG_FIELD(hbin_page, binOffset));
}
uint32_t BinSize(const uint8_t* bin) {
    return base::LoadLe32(bin + REG_FIELD(hbin_page, binSize));
}
// Whole size of the cell at p and whether it is allocated; 0 for a damaged
// size field.
uint32_t CellSize(const uint8_t* p, bool* allocated) {
    int32_t s = int32_t(base::LoadLe32(p));
    *allocated = s < 0;
    // The negation is done in 64 bits because 0x80000000 has no positive 32-bit counterpart. A
    // stored 0xFFFFFFE0 is -32, an allocated cell of 32 bytes; 0x20 is a free one of the same
    // size. Sizes include the 4-byte size field.
    return s < 0 ? uint32_t(-int64_t(s)) : uint32_t(s);
}

}  // namespace

Result CRegNt::Fail(Result code, int line) const {
    if (m_log != nullptr) {
        m_log->Error(int32_t(code), __FILE__, uint64_t(line));
    }
    return code;
}

void CRegNt::Trace(uint32_t mask, int32_t level, const char* fmt, ...) const {
    if (m_log == nullptr) {
        return;
    }
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so percent signs that came in with the arguments are
    // not interpreted again. Text beyond 511 characters is cut off.
    m_log->Trace(mask, level, "%s", text);
}

// Header changes go through here so that the checksum in memory always matches the fields, and
// Flush can write m_header as it stands.
void CRegNt::SetHdrField(uint32_t off, uint32_t v) {
    base::StoreLe32(m_header + off, v);
    base::StoreLe32(m_header + kHdrSum, HeaderChecksum(m_header));
}

CRegNt::~CRegNt() {
    // Both lists hold the same block pointers, so the blocks are freed through one of them only.
    // This also cleans up after an Init that failed partway.
    for (uint32_t i = 0; i < m_count; ++i) {
        m_mm->Free(m_fileOrder[i]);
    }
    if (m_mm != nullptr) {
        m_mm->Free(m_fileOrder);
        m_mm->Free(m_addrOrder);
        m_mm->Free(m_maxFree);
    }
    if (m_api != nullptr) {
        Trace(32, 8, "Registry %p is closed\n\n", static_cast<void*>(this));
    }
}

Result CRegNt::CheckHeader(const uint8_t* h) {
    // The bytes "regf" read as a little-endian word.
    if (base::LoadLe32(h) != 0x66676572) {
        return reg::kErrNotHive;
    }
    if (base::LoadLe32(h + REG_FIELD(regf_header, fileType)) != 0) {
        Trace(16, 6, "Invalid type\n");
        return reg::kErrNotHive;
    }
    if (base::LoadLe32(h + REG_FIELD(regf_header, fileFormat)) != 1) {
        Trace(16, 6, "Invalid format\n");
        return reg::kErrNotHive;
    }
    uint32_t stored = base::LoadLe32(h + kHdrSum);
    uint32_t computed = HeaderChecksum(h);
    if (stored != computed) {
        Trace(16, 6, "Incorrect header checksum: 0x%x, should be 0x%x\n", stored, computed);
        return reg::kErrNotHive;
    }
    if (base::LoadLe32(h + REG_FIELD(regf_header, major)) != 1) {
        Trace(16, 6, "Major version is unsupported\n");
        return reg::kErrNotHive;
    }
    uint32_t minor = base::LoadLe32(h + REG_FIELD(regf_header, minor));
    // Minor versions 3 to 5 are accepted as they are, 2 and below are refused, and anything above
    // 5 is opened read-only further down.
    if (minor <= 2) {
        Trace(16, 6, "Too old registry version. Not supported\n");
        return reg::kErrNotHive;
    }
    // The bins must fit the 32-bit offsets of the file access.
    if (base::LoadLe32(h + kHdrSize) > 0xFFFFFFFFu - kBaseBlockSize) {
        return reg::kErrNotHive;
    }
    if (minor > 5) {
        Trace(16, 6, "Registry version is newer than known. Read-only\n");
        m_readOnly = true;
    }
    return api::kOk;
}

// Position counts from the end of the base block and must lie below the data size in the header,
// or the subtraction in the size check would wrap. Init's loop condition guarantees that.
Result CRegNt::CheckBinHdr(const uint8_t* bin, uint32_t position) {
    uint32_t fileOff = kBaseBlockSize + position;
    uint32_t sig = base::LoadLe32(bin);
    if (sig == 0) {
        Trace(16, 6, "Empty bin signature at offset 0x%x\n", fileOff);
        return reg::kErrHiveDamaged;
    }
    if (sig != 0x6E696268) {
        Trace(16, 6, "Incorrect bin signature: %c%c%c%c at offset 0x%x\n", bin[0], bin[1], bin[2],
              bin[3], fileOff);
        return reg::kErrHiveDamaged;
    }
    // The stored offset must equal the place the bin was read from. This keeps the offsets in
    // m_fileOrder ascending and free of gaps, which the binary search in BinIndexOf relies on.
    if (BinOffset(bin) != position) {
        Trace(16, 6, "Incorrect bin offset 0x%x should be 0x%x\n", BinOffset(bin), position);
        return reg::kErrHiveDamaged;
    }
    uint32_t size = BinSize(bin);
    if (size == 0) {
        Trace(16, 6, "Incorrect bin size 0x%x. Offset 0x%x\n", 0u, position);
        return reg::kErrHiveDamaged;
    }
    // A bin must hold its header and end inside the hive's data.
    if (size < kBinHeaderSize || size % 8 != 0 || size > HdrField(kHdrSize) - position) {
        Trace(16, 6, "Incorrect bin size 0x%x. Offset 0x%x\n", size, position);
        return reg::kErrHiveDamaged;
    }
    return api::kOk;
}

// Bins must be entered in ascending file offset, since m_fileOrder is simply appended to. On
// success the hive owns the block; on failure the caller still does and must free it.
Result CRegNt::EnterBin(uint8_t* block) {
    if (m_count == m_capacity) {
        // Capacity grows in steps of 8: 0, 8, 16. All three new arrays are obtained before an old
        // one is released, so running out of memory leaves the lists as they were.
        uint32_t cap = m_capacity / 8 * 8 + 8;
        auto** f = static_cast<uint8_t**>(m_mm->Malloc(cap * sizeof(uint8_t*), uint32_t{0}));
        auto** a = static_cast<uint8_t**>(m_mm->Malloc(cap * sizeof(uint8_t*), uint32_t{0}));
        auto* m = static_cast<uint32_t*>(m_mm->Malloc(cap * sizeof(uint32_t), uint32_t{0}));
        if (f == nullptr || a == nullptr || m == nullptr) {
            m_mm->Free(f);
            m_mm->Free(a);
            m_mm->Free(m);
            return REG_FAIL(api::kErrNoMemory);
        }
        if (m_count != 0) {
            m_mm->Memcpy(f, m_fileOrder, m_count * sizeof(uint8_t*));
            m_mm->Memcpy(a, m_addrOrder, m_count * sizeof(uint8_t*));
            m_mm->Memcpy(m, m_maxFree, m_count * sizeof(uint32_t));
        }
        m_mm->Free(m_fileOrder);
        m_mm->Free(m_addrOrder);
        m_mm->Free(m_maxFree);
        m_fileOrder = f;
        m_addrOrder = a;
        m_maxFree = m;
        m_capacity = cap;
    }
    m_fileOrder[m_count] = block;
    m_maxFree[m_count] = kUnknownFree;
    uint32_t i = m_count;
    // Insertion step that keeps m_addrOrder sorted by address: higher blocks move up one place
    // until the new one fits.
    while (i > 0 && m_addrOrder[i - 1] > block) {
        m_addrOrder[i] = m_addrOrder[i - 1];
        --i;
    }
    m_addrOrder[i] = block;
    ++m_count;
    return api::kOk;
}

Result CRegNt::Init(RegApi* api) {
    if (api == nullptr || api->mm == nullptr || api->log == nullptr) {
        return api::kErrInvalid;
    }
    m_api = api;
    m_mm = api->mm;
    m_log = api->log;
    // Only the first 512 bytes of the 4096-byte base block are kept; the bins start after the full
    // block.
    Result r = m_api->Read(0, m_header, kHeaderBytes);
    if (r != api::kOk) {
        return REG_FAIL(r);
    }
    if (CheckHeader(m_header) != api::kOk) {
        return REG_FAIL(reg::kErrNotHive);
    }
    // Unequal sequence numbers: a write of the hive never finished and only
    // its logs know the truth. Read it, but never write it.
    if (HdrField(kHdrSeq1) != HdrField(kHdrSeq2)) {
        Trace(16, 6, "Not equal sequences 0x%x and 0x%x. Read-only\n", HdrField(kHdrSeq1),
              HdrField(kHdrSeq2));
        m_mustStayReadOnly = true;
        m_readOnly = true;
    }
    uint32_t total = HdrField(kHdrSize);
    uint32_t pos = 0;
    while (pos < total) {
        uint8_t hdr[kBinHeaderSize];
        if (total - pos < kBinHeaderSize) {
            Trace(16, 6, "Incorrect bin size 0x%x. Offset 0x%x\n", total - pos, pos);
            break;
        }
        // The header alone is read first, because the size it gives decides how much to allocate.
        // A failing read ends Init with an error, whereas a bad bin header merely ends the loop
        // and keeps the bins loaded so far.
        r = m_api->Read(kBaseBlockSize + pos, hdr, kBinHeaderSize);
        if (r != api::kOk) {
            return REG_FAIL(r);
        }
        if (CheckBinHdr(hdr, pos) != api::kOk) {
            break;
        }
        uint32_t size = BinSize(hdr);
        // The file must hold the whole bin before memory is taken for it.
        uint8_t last;
        // The end of this sum fits 32 bits: CheckHeader limits the data size and CheckBinHdr keeps
        // the bin inside it.
        r = m_api->Read(kBaseBlockSize + pos + size - 1, &last, 1);
        if (r != api::kOk) {
            return REG_FAIL(r);
        }
        auto* block = static_cast<uint8_t*>(m_mm->Malloc(size, uint32_t{0}));
        if (block == nullptr) {
            return REG_FAIL(api::kErrNoMemory);
        }
        r = m_api->Read(kBaseBlockSize + pos, block, size);
        if (r == api::kOk) {
            r = EnterBin(block);
        }
        if (r != api::kOk) {
            m_mm->Free(block);
            return REG_FAIL(r);
        }
        pos += size;
    }
    if (pos < total) {
        // The bins after the bad one are not in memory: writing would lose them.
        m_mustStayReadOnly = true;
        m_readOnly = true;
    }
    // Without a single usable bin there is no hive to work on; a data size of 0 also ends here.
    if (m_count == 0) {
        return REG_FAIL(reg::kErrNotHive);
    }
    Trace(32, 8, "Registry %p is opened\n", static_cast<void*>(this));
    return api::kOk;
}

// Binary search by file offset. With bins at 0 (size 0x1000) and 0x1000 (size 0x2000), offset
// 0x1020 first tries index 1, where the distance 0x20 is below the size, so 1 is returned.
// UINT32_MAX means that no bin covers the offset.
uint32_t CRegNt::BinIndexOf(uint32_t offset) const {
    uint32_t lo = 0;
    uint32_t hi = m_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const uint8_t* b = m_fileOrder[mid];
        if (offset < BinOffset(b)) {
            hi = mid;
        } else if (offset - BinOffset(b) >= BinSize(b)) {
            lo = mid + 1;
        } else {
            return mid;
        }
    }
    return UINT32_MAX;
}

uint8_t* CRegNt::Offset2Bin(uint32_t offset) const {
    uint32_t i = BinIndexOf(offset);
    return i == UINT32_MAX ? nullptr : m_fileOrder[i];
}

// Resolves an offset found in the hive, and gives an empty Cell when it does not lead to an
// allocated cell lying wholly inside its bin. kNoCell lies beyond the largest data size
// CheckHeader admits, so it comes back empty too.
Cell CRegNt::Offset2Cell(uint32_t offset) const {
    uint8_t* bin = Offset2Bin(offset);
    if (bin == nullptr) {
        return {};
    }
    uint32_t pos = offset - BinOffset(bin);
    uint32_t binSize = BinSize(bin);
    // Positions inside the 32-byte bin header are no cells, and 8 bytes is the smallest cell
    // accepted.
    if (pos < kBinHeaderSize || binSize - pos < 8) {
        return {};
    }
    bool allocated;
    uint32_t size = CellSize(bin + pos, &allocated);
    if (!allocated || size < 8 || size > binSize - pos) {
        return {};
    }
    return Cell{bin + pos, size};
}

// The same search by address, over m_addrOrder. Any pointer into a bin will do, not just the start
// of a cell.
uint8_t* CRegNt::Cell2Bin(const uint8_t* cell) const {
    uint32_t lo = 0;
    uint32_t hi = m_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint8_t* b = m_addrOrder[mid];
        if (cell < b) {
            hi = mid;
        } else if (uintptr_t(cell - b) >= BinSize(b)) {
            lo = mid + 1;
        } else {
            return b;
        }
    }
    return nullptr;
}

uint32_t CRegNt::Cell2Offset(const uint8_t* cell) const {
    const uint8_t* b = Cell2Bin(cell);
    // A cell 0x20 bytes into the bin at offset 0x1000 gets offset 0x1020.
    return b == nullptr ? kNoCell : uint32_t(cell - b) + BinOffset(b);
}

// Best fit within one bin: the smallest free cell of at least size bytes, the first one on a tie.
// The walk goes on after a match because it also measures the largest free cell. With free cells
// of 0x40 and 0x20 and a request for 0x20, it returns the second and caches 0x40.
uint8_t* CRegNt::FindFreeCell(uint8_t* bin, uint32_t size) const {
    uint32_t binSize = BinSize(bin);
    uint8_t* best = nullptr;
    uint32_t bestSize = 0;
    uint32_t largest = 0;
    if (binSize <= kBinHeaderSize) {
        return nullptr;
    }
    for (uint32_t pos = kBinHeaderSize; binSize - pos >= 4;) {
        bool allocated;
        uint32_t s = CellSize(bin + pos, &allocated);
        // A zero size would keep the walk on the same spot forever.
        if (s == 0) {
            Trace(4, 2, "Bin at offset 0x%x is corrupted\n", pos);
            break;
        }
        if (s > binSize - pos) {
            break;
        }
        if (!allocated && s >= size && (best == nullptr || s < bestSize)) {
            best = bin + pos;
            bestSize = s;
        }
        if (!allocated && s > largest) {
            largest = s;
        }
        pos += s;
    }
    uint32_t i = BinIndexOf(BinOffset(bin));
    if (i != UINT32_MAX && m_fileOrder[i] == bin) {
        // Although the method is const, it refreshes the cache entry that the search over all bins
        // uses to skip this bin.
        m_maxFree[i] = largest;
    }
    return best;
}

// Must be called when cells in a bin change. A cached value that is too small would make the
// search skip a bin that now has room, for instance after FreeCell merged neighbours.
void CRegNt::BinChanged(const uint8_t* bin) {
    uint32_t i = bin == nullptr ? UINT32_MAX : BinIndexOf(BinOffset(bin));
    if (i != UINT32_MAX) {
        m_maxFree[i] = kUnknownFree;
    }
}

// Best fit over the whole hive. Bins whose cached largest free cell is too small are skipped;
// those marked unknown are walked, which fills in their entry.
uint8_t* CRegNt::FindFreeCell(uint32_t size) const {
    uint8_t* best = nullptr;
    uint32_t bestSize = 0;
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_maxFree[i] != kUnknownFree && m_maxFree[i] < size) {
            continue;  // nothing in this bin fits
        }
        uint8_t* c = FindFreeCell(m_fileOrder[i], size);
        if (c != nullptr) {
            bool allocated;
            uint32_t s = CellSize(c, &allocated);
            if (best == nullptr || s < bestSize) {
                best = c;
                bestSize = s;
            }
        }
    }
    return best;
}

Result CRegNt::AddBin(uint32_t size, uint8_t** out) {
    uint32_t dataSize = HdrField(kHdrSize);
    // The new end, base block included, must still fit a 32-bit file offset.
    if (size > 0xFFFFFFFFu - kBaseBlockSize - dataSize) {
        return REG_FAIL(api::kErrNoMemory);
    }
    auto* block = static_cast<uint8_t*>(m_mm->Malloc(size, api::kMallocZero));
    if (block == nullptr) {
        return REG_FAIL(api::kErrNoMemory);
    }
    base::StoreLe32(block, 0x6E696268);
    base::StoreLe32(block + REG_FIELD(hbin_page, binOffset), dataSize);
    base::StoreLe32(block + REG_FIELD(hbin_page, binSize), size);
    base::StoreLe32(block + REG_FIELD(hbin_page, spare), size);
    // Everything after the bin header becomes one free cell, its size stored positive: 4096 - 32 =
    // 4064 for the smallest bin that ReallocCell asks for.
    base::StoreLe32(block + kBinHeaderSize, size - kBinHeaderSize);
    // Past the end the base block names, so the file on disk stays as it was
    // until the next flush takes the bin in.
    Result r = m_api->Write(kBaseBlockSize + dataSize, block, size);
    if (r == api::kOk) {
        r = EnterBin(block);
    }
    if (r != api::kOk) {
        m_mm->Free(block);
        return REG_FAIL(r);
    }
    // The data size is raised last, so a failed write or a failed EnterBin leaves the header as it
    // was.
    SetHdrField(kHdrSize, dataSize + size);
    *out = block;
    return api::kOk;
}

// Allocates a cell for n content bytes and, when old is given, frees the old one. The cell always
// gets a new place, so whoever stored the old offset must replace it. Contents are not cleared:
// beyond what copy brings over, the caller has to fill them in.
Result CRegNt::ReallocCell(uint8_t* old, uint32_t n, bool copy, Cell* out) {
    if (n > 0x7FFFFFF0u) {
        return REG_FAIL(api::kErrNoMemory);
    }
    // Adds the 4-byte size field and rounds up to a multiple of 8: 76 bytes of content need 80, 77
    // need 88. The limit above keeps the result within a positive 32-bit cell size.
    uint32_t r = (n + 4 + 7) / 8 * 8;
    uint32_t oldSize = 0;
    uint8_t* cell = nullptr;
    if (old != nullptr) {
        uint8_t* bin = Cell2Bin(old);
        if (bin == nullptr) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        bool allocated;
        uint32_t s = CellSize(old, &allocated);
        oldSize = allocated ? s : 0;
        if (BinSize(bin) > kBinHeaderSize) {
            // The old cell's own bin is tried first. The old cell is still allocated at this
            // point, so the search cannot hand it back, and the copy below runs between separate
            // cells.
            cell = FindFreeCell(bin, r);
        }
    }
    if (cell == nullptr) {
        cell = FindFreeCell(r);
    }
    if (cell == nullptr) {
        // Bins come in multiples of 4096, header included: a cell of 4064 bytes just fits one of
        // 4096, while 4072 needs 8192.
        uint32_t b = (r + kBinHeaderSize + 4095) / 4096 * 4096;
        uint8_t* bin;
        Result res = AddBin(b, &bin);
        if (res != api::kOk) {
            return res;
        }
        cell = bin + kBinHeaderSize;
    }
    BinChanged(Cell2Bin(cell));
    bool allocated;
    uint32_t freeSize = CellSize(cell, &allocated);
    uint32_t taken = freeSize;
    // The rest becomes a free cell of its own if it can hold at least 8 bytes; otherwise the
    // caller gets the whole cell. Taking 0x50 from 0x60 leaves a free cell of 0x10 at cell + 0x50.
    if (freeSize - r >= 8) {
        base::StoreLe32(cell + r, freeSize - r);
        taken = r;
    }
    base::StoreLe32(cell, uint32_t(-int32_t(taken)));
    m_dirty = true;
    if (old != nullptr) {
        if (copy) {
            // Copies no more than the smaller of both cells, without the size field, which already
            // holds the new cell's own size.
            uint32_t m = oldSize < taken ? oldSize : taken;
            if (m > 4) {
                m_mm->Memcpy(cell + 4, old + 4, m - 4);
            }
        }
        Result res = FreeCell(old);
        if (res != api::kOk) {
            return res;
        }
    }
    *out = Cell{cell, taken};
    return api::kOk;
}

// Frees a cell and joins it with free neighbours on both sides. With a free 0x20 at 0x40, the cell
// of 0x30 at 0x60 and a free 0x10 at 0x90, the result is one free cell of 0x60 at 0x40. The
// optional merged receives its start, which may lie before the freed cell.
Result CRegNt::FreeCell(uint8_t* cell, uint8_t** merged) {
    bool allocated;
    uint32_t size = CellSize(cell, &allocated);
    if (!allocated) {
        return REG_FAIL(api::kErrInvalid);
    }
    uint8_t* bin = Cell2Bin(cell);
    if (bin == nullptr) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    uint32_t binSize = BinSize(bin);
    uint32_t at = uint32_t(cell - bin);
    if (at < kBinHeaderSize || size > binSize - at) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    BinChanged(bin);
    uint8_t* prev = nullptr;
    // Cells carry no link to the one before, so the walk starts at the first cell of the bin. It
    // must land exactly on the cell being freed; prev is then its neighbour.
    for (uint32_t pos = kBinHeaderSize; pos < at;) {
        bool a;
        uint32_t s = CellSize(bin + pos, &a);
        if (s == 0 || s > at - pos) {
            // A zero size, or a cell reaching over the one being freed.
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        prev = bin + pos;
        pos += s;
    }
    uint32_t total = size;
    uint32_t next = at + size;
    bool withNext = false;
    if (binSize - next >= 4) {
        bool a;
        uint32_t s = CellSize(bin + next, &a);
        // A following cell with a bad size is left alone instead of being merged.
        if (!a && s != 0 && s <= binSize - next) {
            total += s;
            withNext = true;
        }
    }
    uint8_t* start = cell;
    if (prev != nullptr) {
        bool a;
        uint32_t s = CellSize(prev, &a);
        if (!a) {
            total += s;
            start = prev;
        }
    }
    // Absorbed size fields are cleared, so a stale offset into the merged
    // cell no longer resolves.
    if (start != cell) {
        base::StoreLe32(cell, 0);
    }
    if (withNext) {
        base::StoreLe32(bin + next, 0);
    }
    base::StoreLe32(start, total);
    m_dirty = true;
    if (merged != nullptr) {
        *merged = start;
    }
    return api::kOk;
}

Result CRegNt::Flush() {
    // A read-only hive reports success here and stays dirty if it was.
    if (m_readOnly || !m_dirty) {
        return api::kOk;
    }
    // Trailing bins that hold one free cell and nothing else are cut.
    uint32_t keep = m_count;
    // The first bin is kept even when it is empty, so the hive never ends up without one.
    while (keep > 1) {
        const uint8_t* b = m_fileOrder[keep - 1];
        bool allocated;
        uint32_t s = CellSize(b + kBinHeaderSize, &allocated);
        if (allocated || s < BinSize(b) - kBinHeaderSize) {
            break;
        }
        --keep;
    }
    bool cut = keep < m_count;
    if (cut) {
        const uint8_t* last = m_fileOrder[keep - 1];
        uint32_t n = m_count;
        for (uint32_t i = keep; i < m_count; ++i) {
            uint8_t* gone = m_fileOrder[i];
            uint32_t j = 0;
            // The block is sure to be found, since both lists hold the same blocks. It has to
            // leave m_addrOrder before it is freed; m_fileOrder is just shortened by m_count
            // afterwards.
            while (m_addrOrder[j] != gone) {
                ++j;
            }
            for (; j + 1 < n; ++j) {
                m_addrOrder[j] = m_addrOrder[j + 1];
            }
            --n;
            m_mm->Free(gone);
        }
        m_count = keep;
        SetHdrField(kHdrSize, BinOffset(last) + BinSize(last));
    }
    // The primary number goes up first and the secondary follows once every
    // bin is written, so a cut anywhere in between shows as unequal numbers.
    uint32_t next = HdrField(kHdrSeq2) + 1;
    SetHdrField(kHdrSeq1, next);
    Result r = m_api->Write(0, m_header, kHeaderBytes);
    if (r == api::kOk) {
        // Without this barrier, bin writes could reach the disk before the raised primary number,
        // and an interruption would leave changed bins under equal numbers.
        r = m_api->Sync();
    }
    for (uint32_t i = 0; r == api::kOk && i < m_count; ++i) {
        const uint8_t* b = m_fileOrder[i];
        r = m_api->Write(kBaseBlockSize + BinOffset(b), b, BinSize(b));
    }
    if (r == api::kOk) {
        // The bins must be durable before the secondary number declares them complete.
        r = m_api->Sync();
    }
    if (r == api::kOk) {
        SetHdrField(kHdrSeq2, next);
        r = m_api->Write(0, m_header, kHeaderBytes);
    }
    if (r == api::kOk) {
        r = m_api->Sync();
    }
    if (r == api::kOk && cut) {
        // The file shrinks only after the header with the smaller data size is durable, so the
        // header on disk never names bins that were already cut off.
        r = m_api->SetSize(kBaseBlockSize + HdrField(kHdrSize));
    }
    if (r != api::kOk) {
        return REG_FAIL(r);
    }
    // Reached only when all steps succeeded; after a failure the hive stays dirty and the next
    // Flush writes all bins again.
    m_dirty = false;
    return api::kOk;
}

}  // namespace reg
