/*
 * Opens, creates, reads and writes disk images that hold just the blocks written so far: a 64-byte
 * header, a map of 32-bit words, then the blocks in order of first write. The disk class checks
 * the header and passes its values to an extent, which translates offsets through the map. A first
 * write appends blocks to the file and keeps their map entries in a sorted pending list, which
 * lookups consult before the map on file. A commit moves the list to the file, so an extent has to
 * go through Close, not plain destruction. Headerless files are served by a flat extent instead.
 */
#include "imagemgm/hdd/hdd_disk.h"

#include <algorithm>
#include <cstring>

#include "core/api/rwblock.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/flat/flat_disk.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/hdd/hdddisk";
constexpr uint32_t kPassThrough = 0x200000;
constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kHeaderBytes = 64;
// Each first write into a block appends a whole block, so a header may not
// ask for blocks beyond this (writers use 63 sectors or 1 MiB).
constexpr uint32_t kMaxBlockSectors = 0x20000;

// Assembled byte by byte, so the result depends on neither the host's byte order nor the pointer's
// alignment: 01 02 00 00 gives 0x201, or 513.
uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The header in host order from its file bytes, and back.
void Decode(const uint8_t* raw, HDDHeader* h) {
    std::memcpy(h->Signature, raw, 16);
    h->Version = Load32(raw + 16);
    h->Heads = Load32(raw + 20);
    h->Cylinders = Load32(raw + 24);
    h->Sectors = Load32(raw + 28);
    h->Tracks = Load32(raw + 32);
    h->DiskSize = Load32(raw + 36);
    std::memcpy(h->Reserved, raw + 40, 24);
}

void Encode(const HDDHeader* h, uint8_t* raw) {
    std::memcpy(raw, h->Signature, 16);
    Store32(raw + 16, h->Version);
    Store32(raw + 20, h->Heads);
    Store32(raw + 24, h->Cylinders);
    Store32(raw + 28, h->Sectors);
    Store32(raw + 32, h->Tracks);
    Store32(raw + 36, h->DiskSize);
    std::memcpy(raw + 40, h->Reserved, 24);
}

// Rounds up, so a partial last block gets an entry: 1000 sectors in blocks of 63 need 16.
// blockSize must not be 0.
uint64_t MapEntries(uint64_t diskSize, uint32_t blockSize) {
    return (diskSize + blockSize - 1) / blockSize;
}

// Header and map, rounded up to whole sectors.
uint64_t MapAreaBytes(uint64_t entries) {
    return (entries * 4 + kHeaderBytes + kSectorBytes - 1) & ~(kSectorBytes - 1);
}

}  // namespace

// ---- extent ---------------------------------------------------------------------

Result ImExtentHdd::Open(IMultiPartFile* file, uint64_t fileSectors, uint32_t blockSize,
                         uint32_t entries, uint32_t unit, uint64_t dataStart) {
    if (file == nullptr || blockSize == 0 || entries == 0 || fileSectors == 0 || unit == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = m_map.Init(file, kHeaderBytes, entries);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // These members are set before CheckMap because it looks blocks up through BlockPosition,
    // which multiplies by m_unit.
    m_pFile = file;
    m_blockSize = blockSize;
    m_entries = entries;
    m_unit = unit;
    m_sectorSize = 512;
    // The larger value wins, so a start taken from the header can move the data back but not onto
    // the map.
    m_dataStart = std::max(MapAreaBytes(entries) / kSectorBytes, dataStart);
    if (m_dataStart > fileSectors) {
        return Report(kErrDamaged, kSource, __LINE__);  // the map runs past the file
    }
    r = CheckMap(fileSectors);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // New blocks go behind everything the file holds, a partial last
    // sector included, on a whole map step: growing the file then gives
    // them zeros.
    uint64_t bytes = 0;
    r = file->GetSize(&bytes);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const uint64_t end = std::max(fileSectors, (bytes + kSectorBytes - 1) / kSectorBytes);
    // Positions must be multiples of unit, since the map stores position / unit. With an end of
    // 1001 and a unit of 63, the next block goes to sector 1008.
    m_nextFree = (end + unit - 1) / unit * unit;
    return api::kOk;
}

// Frees the pending list without writing it; Close has to commit first.
ImExtentHdd::~ImExtentHdd() {
    m_pMemMgr->Free(m_pPending);
    m_pMemMgr->Free(m_pScratch);
}

// Reads the whole map once and refuses it if a block lies outside the data area or overlaps
// another. Reads, writes and the choice of m_nextFree rely on this having passed.
Result ImExtentHdd::CheckMap(uint64_t fileSectors) {
    // Blocks that pass the checks below are apart and inside the file, so
    // no more of them fit than the file's data area holds.
    const uint64_t room = (fileSectors - m_dataStart) / m_blockSize + 1;
    const size_t slots = static_cast<size_t>(std::min<uint64_t>(m_entries, room));
    auto* used = static_cast<uint64_t*>(m_pMemMgr->Malloc(slots * sizeof(uint64_t), uint32_t{0}));
    if (used == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    size_t n = 0;
    Result r = api::kOk;
    for (uint32_t i = 0; i < m_entries && r == api::kOk; ++i) {
        uint64_t at = 0;
        r = BlockPosition(i, &at);
        // Position 0 marks a block that was never written. On an error the continue leads to the
        // loop condition, which ends the loop.
        if (r != api::kOk || at == 0) {
            continue;
        }
        // A block over the header or map, or not wholly inside the file,
        // would serve or overwrite what is not its data.
        if (at < m_dataStart || at > fileSectors || fileSectors - at < m_blockSize || n == slots) {
            r = kErrDamaged;
            break;
        }
        used[n++] = at;
    }
    if (r == api::kOk) {
        // Once sorted, comparing neighbours is enough to find an overlap. With blocks of 63
        // sectors, positions 8 and 70 are 62 apart and so collide.
        std::sort(used, used + n);
        for (size_t i = 1; i < n; ++i) {
            if (used[i] - used[i - 1] < m_blockSize) {
                r = kErrDamaged;  // two blocks share sectors
                break;
            }
        }
    }
    m_pMemMgr->Free(used);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Binary search for the first pending entry whose block is not below the given one; it needs the
// list sorted by block. With 3, 5 and 9 pending, 5 gives index 1 and 6 gives index 2. If all are
// below, the result is m_pendingCount, which is no valid entry, so callers compare with the last
// entry first.
uint32_t ImExtentHdd::LowerPending(uint64_t block) const {
    uint32_t low = 0;
    uint32_t high = m_pendingCount;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (m_pPending[mid].block < block) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

// Gives the first sector of a block in the file, or 0 if it was never written. Pending entries
// come first because the map on file doesn't know them yet. A map word of 5 with a unit of 63
// means sector 315.
Result ImExtentHdd::BlockPosition(uint64_t block, uint64_t* sector) {
    if (m_pendingCount != 0 && block <= m_pPending[m_pendingCount - 1].block) {
        const uint32_t i = LowerPending(block);
        if (m_pPending[i].block == block) {
            *sector = uint64_t{m_pPending[i].value} * m_unit;
            return api::kOk;
        }
    }
    uint8_t raw[4];
    Result r = m_map.Read(block, raw);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    *sector = uint64_t{Load32(raw)} * m_unit;
    return api::kOk;
}

// Inserts an entry so that the list stays sorted and free of duplicates, as LowerPending and the
// grouping in CommitPending need.
Result ImExtentHdd::AddPending(uint64_t block, uint32_t value) {
    // A full list is written out first, which resets the count to 0. The insert position must
    // therefore be worked out after this, and there is then room for the shift below.
    if (m_pendingCount == kMaxPendingEntries) {
        Result r = CommitPending(false);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    // Requests mostly run forward, so the new entry mostly goes last.
    uint32_t i = m_pendingCount;
    // The last entry is not below block here, so LowerPending returns a valid index.
    if (i != 0 && m_pPending[i - 1].block >= block) {
        i = LowerPending(block);
        if (m_pPending[i].block == block) {
            return Report(kErrDamaged, kSource, __LINE__);  // a block is only allocated once
        }
        std::memmove(m_pPending + i + 1, m_pPending + i,
                     (m_pendingCount - i) * sizeof(PendingEntry));
    }
    m_pPending[i] = {static_cast<uint32_t>(block), value};
    ++m_pendingCount;
    return api::kOk;
}

Result ImExtentHdd::Commit() {
    return CommitPending(true);
}

// A cut before the entries are on the file leaves their blocks as unmapped
// space behind the data, which reads as before; the data is flushed before
// any entry is written, so a mapped block always holds its data. Without
// `durable` the entries are left for the next commit's flush to carry.
Result ImExtentHdd::CommitPending(bool durable) {
    if (m_pendingCount == 0) {
        return api::kOk;
    }
    if (m_pFile == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = m_pFile->Flush(0);
    for (uint32_t i = 0; i < m_pendingCount && r == api::kOk;) {
        // Entries with consecutive block numbers are written in one go. Blocks 4, 5, 6 and 9 make
        // two writes: 12 bytes at offset 80 and 4 bytes at offset 100. The scratch buffer has room
        // for a full list, so a run of any length fits.
        uint32_t j = i + 1;
        while (j < m_pendingCount && m_pPending[j].block == m_pPending[j - 1].block + 1) {
            ++j;
        }
        for (uint32_t k = i; k < j; ++k) {
            Store32(m_pScratch + 4 * (k - i), m_pPending[k].value);
        }
        r = m_pFile->WriteBytes(kHeaderBytes + uint64_t{m_pPending[i].block} * 4, m_pScratch,
                                size_t{j - i} * 4, nullptr, 0);
        i = j;
    }
    // The entries went round the table, so its window may be stale.
    m_map.Replace(kHeaderBytes);
    if (r == api::kOk && durable) {
        r = m_pFile->Flush(0);
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);  // still pending: reads keep seeing the blocks
    }
    // The list is emptied only on success; after a failure a later commit writes the same values
    // to the same places again.
    m_pendingCount = 0;
    return api::kOk;
}

// Commits, closes the file if asked to, and destroys the object, also when a step fails; the
// pointer must not be used afterwards. With closeFile false the file stays open for the caller, as
// the error paths of the disk class need.
Result ImExtentHdd::Close(bool closeFile) {
    Result r = api::kOk;
    if (m_pFile != nullptr) {
        r = Commit();
        if (r != api::kOk) {
            Report(r, kSource, __LINE__);
        }
    }
    if (closeFile && m_pFile != nullptr) {
        Result closed = m_pFile->Close();
        if (closed != api::kOk) {
            Report(closed, kSource, __LINE__);
            // The commit's error takes precedence, so a failed close is returned only if the
            // commit went well.
            if (r == api::kOk) {
                r = closed;
            }
        }
    }
    m_pFile = nullptr;
    delete this;
    return r;
}

// Splits the request at block boundaries, as neighbouring blocks may lie anywhere in the file.
// done grows piece by piece, so after an error it tells how much was finished.
Result ImExtentHdd::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                              uint32_t flags) {
    done = 0;
    // A prefetch delivers no data, so it may come without a buffer; blocks that were never written
    // then need no work at all.
    const bool countOnly = (flags & api::kRwPrefetch) != 0;
    if (m_pFile == nullptr || (buffer == nullptr && !countOnly) || m_blockSize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t blockBytes = uint64_t{m_blockSize} * m_sectorSize;
    const uint64_t capacity = GetCapacity() * m_sectorSize;
    // Written as a subtraction so that a huge length can't wrap the sum; the first test keeps
    // capacity - offset from going below zero.
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t block = at / blockBytes;
        const uint64_t inBlock = at - block * blockBytes;
        // A block of 63 sectors has 32256 bytes, so 1000 bytes from offset 32000 are read as 256
        // and then 744.
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(length - done, blockBytes - inBlock));
        uint64_t position = 0;
        Result r = BlockPosition(block, &position);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        // A block without a position reads as zeros.
        if (position != 0) {
            size_t got = 0;
            r = m_pFile->ReadBytes(position * m_sectorSize + inBlock,
                                   countOnly ? nullptr : out + done, piece, &got,
                                   flags & api::kRwPrefetch);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
        } else if (!countOnly) {
            std::memset(out + done, 0, piece);
        }
        done += piece;
    }
    return api::kOk;
}

Result ImExtentHdd::WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                               size_t& done, uint32_t) {
    return FastWriteBytes(offset, length, buffer, mask, done);
}

// A run of never-written blocks is appended by growing the file, which
// gives it zeros, and its data is written into it; its map entries wait
// in memory for the next commit, so that one flush serves many blocks.
Result ImExtentHdd::FastWriteBytes(uint64_t offset, size_t length, const void* buffer,
                                   uint32_t mask, size_t& done) {
    done = 0;
    if (buffer == nullptr || m_pFile == nullptr || m_blockSize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t blockBytes = uint64_t{m_blockSize} * m_sectorSize;
    const uint64_t capacity = GetCapacity() * m_sectorSize;
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    // covered moves the loop on whatever the mask says, while done counts just the bytes written;
    // without bit 0x2 the two differ.
    size_t covered = 0;
    while (covered < length) {
        const uint64_t at = offset + covered;
        const uint64_t first = at / blockBytes;
        const uint64_t inBlock = at - first * blockBytes;
        // length is above 0 inside the loop, so the subtraction can't go below the first byte.
        const uint64_t last = (offset + length - 1) / blockBytes;
        uint64_t position = 0;
        Result r = BlockPosition(first, &position);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        uint64_t n = 1;
        const bool fresh = position == 0;
        // The run takes in the following unmapped blocks up to the end of the request and stops at
        // the first mapped one. Mapped blocks are handled one at a time, as the next may lie
        // elsewhere in the file.
        if (fresh) {
            while (first + n <= last) {
                uint64_t next = 0;
                r = BlockPosition(first + n, &next);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
                if (next != 0) {
                    break;
                }
                ++n;
            }
            position = m_nextFree;
            // The last block of the run has the highest map value, so checking it covers the whole
            // run. The block size must be a multiple of m_unit, or the division would lose part of
            // a position. Both tests come before the file is grown.
            const uint64_t lastEntry = (position + (n - 1) * m_blockSize) / m_unit;
            if ((m_blockSize % m_unit) != 0 || lastEntry > UINT32_MAX) {
                return Report(api::kErrInvalid, kSource, __LINE__);  // no room in the map's words
            }
            // Allocated on the first new block, so an extent that is just read needs neither
            // buffer. If one allocation fails both are released and cleared, which lets a later
            // write try again and keeps the destructor from freeing them twice.
            if (m_pPending == nullptr) {
                m_pPending = static_cast<PendingEntry*>(
                    m_pMemMgr->Malloc(kMaxPendingEntries * sizeof(PendingEntry), uint32_t{0}));
                m_pScratch =
                    static_cast<uint8_t*>(m_pMemMgr->Malloc(kMaxPendingEntries * 4, uint32_t{0}));
                if (m_pPending == nullptr || m_pScratch == nullptr) {
                    m_pMemMgr->Free(m_pPending);
                    m_pMemMgr->Free(m_pScratch);
                    m_pPending = nullptr;
                    m_pScratch = nullptr;
                    return Report(api::kErrNoMemory, kSource, __LINE__);
                }
            }
            // Growing the file must not take in bytes it already holds.
            uint64_t size = 0;
            r = m_pFile->GetSize(&size);
            if (r == api::kOk && size > position * m_sectorSize) {
                r = kErrDamaged;
            }
            if (r == api::kOk) {
                // With position 1008, three blocks of 63 sectors grow the file to 1197 sectors, or
                // 612864 bytes.
                r = m_pFile->SetSize((position + n * m_blockSize) * m_sectorSize);
            }
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            // Moved on as soon as the file has grown, before the data is written. If that write
            // fails, the next run still starts at the new end and not inside the area already
            // added.
            m_nextFree = position + n * m_blockSize;
        }
        // The piece runs to the end of the run or of the request, whichever comes first; inBlock
        // is taken off because the request may start inside the first block.
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(length - covered, n * blockBytes - inBlock));
        if ((mask & 0x2) != 0) {
            size_t put = 0;
            r = m_pFile->WriteBytes(position * m_sectorSize + inBlock, in + covered, piece, &put,
                                    0);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);  // the new run stays unmapped space
            }
            done += piece;
        }
        // Entries are added after the data of the whole run is written, because AddPending may
        // commit when the list is full, and its flush must cover the data that the entries point
        // to.
        if (fresh && (mask & 0x1) != 0) {
            for (uint64_t k = 0; k < n && r == api::kOk; ++k) {
                r = AddPending(first + k,
                               static_cast<uint32_t>((position + k * m_blockSize) / m_unit));
            }
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
        }
        covered += piece;
    }
    // Limits how much block data hangs on entries still in memory, even when the list itself is
    // far from full: the count is multiplied by the block size.
    if (uint64_t{m_pendingCount} * blockBytes >= kMaxPendingBytes) {
        Result r = CommitPending(false);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    return api::kOk;
}

Result ImExtentHdd::FastWrite(uint64_t sector, uint64_t count, const void* buffer, uint32_t mask) {
    // Both products below are checked by division first, so neither the byte count nor the byte
    // offset can overflow.
    if (count > SIZE_MAX / m_sectorSize || sector > UINT64_MAX / m_sectorSize) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    size_t done = 0;
    return FastWriteBytes(sector * m_sectorSize, static_cast<size_t>(count * m_sectorSize), buffer,
                          mask, done);
}

// Space is allocated by whole blocks, so one answer holds up to the block's end: from sector 10 of
// a 63-sector block the run is 53. Pending blocks count as allocated, since BlockPosition sees
// them.
Result ImExtentHdd::GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                                       bool* allocated) {
    if (sectorInBlock >= m_blockSize || run == nullptr || allocated == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint64_t position = 0;
    Result r = BlockPosition(block, &position);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    *allocated = position != 0;
    *run = m_blockSize - sectorInBlock;
    return api::kOk;
}

void ImExtentHdd::TraceInfo() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "HDD sparse extent");
    }
}

// ---- disk -----------------------------------------------------------------------

void GetHDDGeometry(uint64_t size, FormatInfo*, uint64_t& cylinders, uint32_t& heads,
                    uint32_t& sectorsPerTrack) {
    // 1008 is 16 heads times 63 sectors. One cylinder is added even when the size divides evenly,
    // so 2016 sectors give 3.
    cylinders = static_cast<uint32_t>(size / 1008 + 1);
    heads = 16;
    sectorsPerTrack = 63;
}

// Writes the header and an all-zero map, so that every block starts out unmapped. The file then
// has no data area: 1000 sectors in blocks of 63 need just 512 bytes. fileSize may be null and is
// set only on success.
Result CreateEmptySparseExtent(IMultiPartFile* file, const HDDHeader* header, uint64_t* fileSize) {
    if (file == nullptr || header == nullptr || header->Sectors == 0 || header->DiskSize == 0) {
        return api::kErrInvalid;
    }
    const uint64_t size = MapAreaBytes(MapEntries(header->DiskSize, header->Sectors));
    Result r = file->SetSize(size);
    if (r != api::kOk) {
        return r;
    }
    uint8_t raw[kHeaderBytes];
    Encode(header, raw);
    r = file->WriteBytes(0, raw, sizeof raw, nullptr, 0);
    if (r == api::kOk) {
        // The size is at least one sector, so taking off the header can't go below zero.
        r = file->WriteBytes(kHeaderBytes, nullptr, static_cast<size_t>(size - kHeaderBytes),
                             nullptr, api::kRwZero);
    }
    if (r == api::kOk && fileSize != nullptr) {
        *fileSize = size;
    }
    return r;
}

ImDiskHdd::~ImDiskHdd() {
    m_pMemMgr->Free(m_pHeader);
}

uint64_t ImDiskHdd::GetExtentSize(uint32_t index) {
    ImExtent* extent = GetExtent(index);
    if (index != 0 || extent == nullptr) {
        return 0;
    }
    return m_pHeader != nullptr ? m_diskSize : extent->GetCapacity();
}

void ImDiskHdd::GetFormatInfo(FormatInfo* info, bool forChild) {
    if (info != nullptr) {
        // Kind 1 stands for a plain image and 0 for a sparse one, the same meaning that
        // CreateInternal gives it. A child is told 0 whatever this image is.
        info->kind = !forChild && m_pHeader == nullptr && GetExtent(0) != nullptr ? 1 : 0;
    }
}

void ImDiskHdd::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    ImExtent* extent = GetExtent(0);
    if (extent == nullptr) {
        cylinders = 0;
        heads = 0;
        sectorsPerTrack = 0;
    } else if (m_pHeader != nullptr) {
        cylinders = m_pHeader->Cylinders;
        heads = m_pHeader->Heads;
        // This header field is also the block size of the map, so it serves both purposes.
        sectorsPerTrack = m_pHeader->Sectors;
    } else {
        GetHDDGeometry(extent->GetCapacity(), nullptr, cylinders, heads, sectorsPerTrack);
    }
}

Result ImDiskHdd::OpenPlain(IMultiPartFile* file, uint64_t size) {
    auto* extent = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
    if (extent == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    Result r = extent->Open(file, 0, size, 512, false);
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    if (r != api::kOk) {
        // Close deletes the extent but leaves the file open, because it still belongs to the
        // caller on failure.
        extent->Close(false);
        return ImBase::Report(r, kSource, __LINE__);
    }
    return api::kOk;
}

Result ImDiskHdd::InternalCommit() {
    if (m_pHeader == nullptr || m_extentCount == 0 || m_ppExtents[0] == nullptr) {
        return api::kOk;  // a plain image writes in place
    }
    // The cast holds because m_pHeader is set only together with a sparse extent; a plain image
    // leaves it null.
    return static_cast<ImExtentHdd*>(m_ppExtents[0])->Commit();
}

Result ImDiskHdd::OpenInternal(IMultiPartFile* file, uint32_t, const void*, uint32_t) {
    if (file == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint64_t size = 0;
    Result r = file->GetSize(&size);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    if (size < kSectorBytes) {
        return api::kErrNotImplemented;  // not an HDD image; unreported
    }
    uint8_t raw[kHeaderBytes];
    size_t got = 0;
    // The size check above makes sure that the 64 header bytes are there.
    r = file->ReadBytes(0, raw, sizeof raw, &got, 0);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    const bool classic = std::memcmp(raw, kHddSignature, 16) == 0;
    const bool extended = std::memcmp(raw, kHddSignatureExt, 16) == 0;
    if (!classic && !extended) {
        // A headerless file is taken for a plain image only by its name.
        const char* extension = nullptr;
        parse_path(file->GetPartPath(0), nullptr, &extension);
        if (extension == nullptr || !safe_strcmp(extension, "hdd")) {
            return api::kErrNotImplemented;
        }
        return OpenPlain(file, size);
    }
    auto* header = static_cast<HDDHeader*>(m_pMemMgr->Malloc(sizeof(HDDHeader), uint32_t{0}));
    if (header == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    Decode(raw, header);
    // The newer form counts the disk in 64 bits; beyond 32 the map words
    // could not hold it anyway.
    uint64_t diskSize = header->DiskSize;
    if (extended) {
        diskSize |= uint64_t{Load32(raw + 40)} << 32;
    }
    const uint32_t blockSize = header->Sectors;
    const uint64_t entries = blockSize != 0 ? MapEntries(diskSize, blockSize) : 0;
    // A block size of 0 would divide by zero in MapEntries, so it is tested before the call as
    // well as here. The upper limit of 0x20000 sectors makes 64 MiB a block. An empty disk gives 0
    // entries, which passes here and is refused by the extent's Open.
    if (blockSize == 0 || blockSize > kMaxBlockSectors || entries > UINT32_MAX) {
        m_pMemMgr->Free(header);
        return ImBase::Report(kErrDamaged, kSource, __LINE__);
    }
    auto* extent = api::MemNew<ImExtentHdd>(m_pMemMgr, this, m_pMemMgr, m_param.log);
    if (extent == nullptr) {
        m_pMemMgr->Free(header);
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // In the classic form a map word is a sector number; in the extended form it counts whole
    // blocks, so the unit is the block size and the header also names where data starts. A partial
    // last sector is not counted, and so no mapped block may reach into it.
    r = extent->Open(file, size / kSectorBytes, blockSize, static_cast<uint32_t>(entries),
                     extended ? blockSize : 1, extended ? Load32(raw + 48) : 0);
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    // The header is not yet held by the object, so the destructor would not release it; it is
    // freed here, after the extent has been deleted.
    if (r != api::kOk) {
        extent->Close(false);
        m_pMemMgr->Free(header);
        return ImBase::Report(r, kSource, __LINE__);
    }
    m_pHeader = header;
    m_diskSize = diskSize;
    return api::kOk;
}

// Makes a plain image of full size or an empty sparse one, depending on the requested kind. The
// size is in sectors, and the limit keeps its byte count within 64 bits.
Result ImDiskHdd::CreateInternal(const char* path, uint32_t flags, const void*, uint32_t, ImDisk*,
                                 const char*, ImageCreationInfo* info) {
    if (path == nullptr || info == nullptr || info->size == 0 ||
        info->size > UINT64_MAX / kSectorBytes) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    IMultiPartFile* file = nullptr;
    Result r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                                 (flags & 0x2000) != 0 ? kPassThrough : 0, &file);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    HDDHeader* header = nullptr;
    ImExtent* extent = nullptr;
    if (info->format.kind != 0) {
        const uint64_t bytes = info->size * kSectorBytes;
        r = file->SetSize(bytes);
        ImExtentFlat* flat = nullptr;
        if (r == api::kOk) {
            flat = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            r = flat != nullptr ? api::kOk : api::kErrNoMemory;
        }
        if (r == api::kOk) {
            // Set before Open is called, so that the cleanup below also closes an extent whose
            // Open failed.
            extent = flat;
            r = flat->Open(file, 0, bytes, 512, true);
        }
    } else {
        header = static_cast<HDDHeader*>(
            m_pMemMgr->Malloc(sizeof(HDDHeader), static_cast<uint32_t>(api::kMallocZero)));
        r = header != nullptr ? api::kOk : api::kErrNoMemory;
        uint64_t fileSize = 0;
        if (r == api::kOk) {
            const auto sectors = static_cast<uint32_t>(info->size);
            std::memcpy(header->Signature, kHddSignature, 16);
            header->Version = 2;
            header->Heads = 16;
            header->Cylinders = sectors / 1008 + 1;
            header->Sectors = kHddBlockSectors;
            // Holds the number of map entries, and is passed to the extent as such below.
            // OpenInternal works the number out again from the disk size and doesn't rely on this
            // field.
            header->Tracks = static_cast<uint32_t>(MapEntries(sectors, kHddBlockSectors));
            header->DiskSize = sectors;
            r = CreateEmptySparseExtent(file, header, &fileSize);
        }
        ImExtentHdd* sparse = nullptr;
        if (r == api::kOk) {
            sparse = api::MemNew<ImExtentHdd>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            r = sparse != nullptr ? api::kOk : api::kErrNoMemory;
        }
        if (r == api::kOk) {
            extent = sparse;
            r = sparse->Open(file, fileSize / kSectorBytes, kHddBlockSectors, header->Tracks);
        }
    }
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    // The extent goes first, without closing the file it points to; then the file is marked for
    // deletion and closed, so that a half-made image doesn't stay behind.
    if (r != api::kOk) {
        if (extent != nullptr) {
            extent->Close(false);
        }
        file->SetDeleteOnExit(true);
        file->Close();
        m_pMemMgr->Free(header);
        return ImBase::Report(r, kSource, __LINE__);
    }
    // A null header marks the image as plain for the other methods.
    m_pHeader = header;
    m_diskSize = header != nullptr ? header->DiskSize : 0;
    return api::kOk;
}

void ImDiskHdd::TraceFormatInfo() {
    if (m_pLog == nullptr || m_pHeader == nullptr) {
        return;
    }
    char* text = static_cast<char*>(m_pMemMgr->Malloc(65, static_cast<uint32_t>(api::kMallocZero)));
    if (text == nullptr) {
        return;
    }
    const HDDHeader& h = *m_pHeader;
    uint8_t raw[kHeaderBytes];
    // Encoded back to file bytes, so that the dumps show the layout on disk whatever the host's
    // byte order.
    Encode(&h, raw);
    m_pLog->Trace(api::kLogInfo, 4, "HDD Sparse Header");
    DumpBytes(raw, text, 16, 65);
    m_pLog->Trace(api::kLogInfo, 4, "Signature:                    %s", text);
    // One byte longer than the signature, so that the text is terminated even if all 16 bytes are
    // in use. Unprintable bytes become dots to keep them out of the log.
    char signature[17] = {};
    std::memcpy(signature, h.Signature, 16);
    for (char& c : signature) {
        if (c != '\0' && (c < 0x20 || c > 0x7E)) {
            c = '.';
        }
    }
    m_pLog->Trace(api::kLogInfo, 4, "                              %s", signature);
    m_pLog->Trace(api::kLogInfo, 4, "Version:                      0x%08x", h.Version);
    m_pLog->Trace(api::kLogInfo, 4, "Heads:                        0x%08x", h.Heads);
    m_pLog->Trace(api::kLogInfo, 4, "Cylinders:                    0x%08x", h.Cylinders);
    m_pLog->Trace(api::kLogInfo, 4, "Sectors:                      0x%08x", h.Sectors);
    m_pLog->Trace(api::kLogInfo, 4, "Tracks:                       0x%08x", h.Tracks);
    m_pLog->Trace(api::kLogInfo, 4, "DiskSize:                     0x%08x", h.DiskSize);
    // The 24 reserved bytes are shown on two lines, 16 and then 8.
    DumpBytes(raw + 40, text, 16, 65);
    m_pLog->Trace(api::kLogInfo, 4, "Reserved:                     %s", text);
    DumpBytes(raw + 56, text, 8, 65);
    m_pLog->Trace(api::kLogInfo, 4, "                              %s", text);
    m_pMemMgr->Free(text);
}

}  // namespace imagemgm
