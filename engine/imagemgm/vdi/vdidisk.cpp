/*
 * Opens, creates, reads and writes VDI disk images: a header, a map with one 32-bit entry per
 * virtual block, and the data blocks the entries name. ImDiskVdi reads or builds the header, then
 * gives the open file to an ImExtentVdi, which checks the map and serves reads and writes through
 * it. A write to an unmapped block puts the data at the end of the file and keeps the new entry
 * pending in memory. CommitAllocations makes such entries lasting: data flush, map write, second
 * flush, then the block count in a new-layout header.
 */
#include "imagemgm/vdi/vdidisk.h"

#include <algorithm>
#include <cstring>

#include "core/api/rwblock.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/vdi/vdidisk";
constexpr char kFileInfo[] = "<<< Sun VirtualBox Disk Image >>>\n";
// A single bit. CreateInternal multiplies the caller's flags by 256 and masks with it, so flag
// 0x2000 is the one that gets through.
constexpr uint32_t kPassThrough = 0x200000;
constexpr uint32_t kSectorsPerBlock = ImDiskVdi::kBlockBytes / 512;
// At 4 bytes an entry one piece holds 262144 entries. It must stay a multiple of 4, since the
// loops step by kMapPiece / 4 entries.
constexpr uint32_t kMapPiece = 0x100000;  // bytes of map read or written at a time

// Header fields and map entries are little-endian whatever the host. Each byte is widened before
// its shift, so a top byte of 0x80 or more cannot run into a sign bit. Bytes 01 00 01 00 give
// 0x00010001.
uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint64_t Load64(const uint8_t* p) {
    return Load32(p) | uint64_t{Load32(p + 4)} << 32;
}

void Store64(uint8_t* p, uint64_t v) {
    Store32(p, static_cast<uint32_t>(v));
    Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The unit must not be 0, and v + unit - 1 must fit in 64 bits. An exact multiple stays as it is:
// with unit 512, 4000 becomes 4096 and 4096 stays 4096.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// 512 and 4096 pass, 0 and 520 do not. GetSectorSize falls back to 512 on a bad value, while
// ImExtentVdi::Open refuses it.
bool ValidSectorSize(uint32_t s) {
    return s != 0 && s % 512 == 0;
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- extent ---------------------------------------------------------------------

Result ImExtentVdi::Open(IMultiPartFile* file, uint64_t fileSize, uint32_t sectorSize,
                         uint32_t cbBlock, uint32_t cbBlockExtra, uint64_t offBlocks,
                         uint32_t cBlocks, uint64_t offData, uint32_t) {
    // A block must be a whole number of sectors, because GetBlockSize and GetCapacity answer in
    // sectors and would round down otherwise.
    if (file == nullptr || cbBlock == 0 || !ValidSectorSize(sectorSize) || cBlocks == 0 ||
        cbBlock % sectorSize != 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pFile = file;
    m_sectorSize = sectorSize;
    m_cbBlock = cbBlock;
    m_cbBlockExtra = cbBlockExtra;
    m_offBlocks = offBlocks;
    m_cBlocks = cBlocks;
    m_offData = offData;
    // The size arrives in sectors and is kept in bytes from here on; WriteBytes raises it as the
    // file grows.
    m_fileBytes = fileSize * sectorSize;
    // The map lies between the header and the data, inside the file; a data
    // area beyond the end would have the first new block placed anywhere.
    const uint64_t mapEnd = offBlocks + uint64_t{cBlocks} * 4;
    if (offBlocks < ImDiskVdi::kHeaderSize || mapEnd > offData || offData > m_fileBytes) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    // New blocks start a whole number of blocks after offData, so that an index can name them. A
    // partly filled block at the end is skipped: with 1 MiB blocks, offData at 1 MiB and a file of
    // 3.5 MiB, the 2.5 MiB of data round up to 3 and m_append is 4 MiB.
    if (m_fileBytes <= offData) {
        m_append = offData;
    } else {
        m_append = offData + RoundUp(m_fileBytes - offData, cbBlock);
    }
    Result r = m_map.Init(file, offBlocks, cBlocks);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    m_pPending =
        static_cast<Pending*>(m_pMemMgr->Malloc(sizeof(Pending) * kPendingBlocks, uint32_t{0}));
    if (m_pPending == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // Limits what may be pending both by count and by bytes of data. A block larger than
    // kPendingBytes gives 0 here, which is raised to 1, as a limit of 0 would leave no room for a
    // single new block.
    const uint64_t byBytes = kPendingBytes / cbBlock;
    m_pendingLimit = byBytes == 0               ? 1
                     : byBytes < kPendingBlocks ? static_cast<uint32_t>(byBytes)
                                                : kPendingBlocks;
    // CheckMap uses the fields set above, so it comes last. After a failure the caller still has
    // the extent and ends it with Close(false).
    return CheckMap();
}

ImExtentVdi::~ImExtentVdi() {
    m_pMemMgr->Free(m_pPending);
}

// Every entry names a whole block inside the file, and no block twice. The
// count of mapped blocks comes from here, not from the header, which lags
// behind after a cut between the map write and the header write.
Result ImExtentVdi::CheckMap() {
    const uint64_t stride = uint64_t{m_cbBlock} + m_cbBlockExtra;
    // An entry is an index into the data area, and slots is the first index that no longer fits.
    // Without extra bytes, a data area of 3.5 blocks gives 3 slots: entries 0 to 2 pass, 3 counts
    // as damage.
    const uint64_t slots = m_fileBytes > m_offData + m_cbBlockExtra
                               ? (m_fileBytes - m_offData - m_cbBlockExtra) / stride
                               : 0;
    // One bit per slot marks an index as taken. The + 1 covers a last partial byte and keeps the
    // size above zero when there are no slots.
    auto* seen = static_cast<uint8_t*>(
        m_pMemMgr->Malloc(static_cast<size_t>(slots / 8 + 1), api::kMallocZero));
    auto* piece = static_cast<uint8_t*>(m_pMemMgr->Malloc(kMapPiece, uint32_t{0}));
    Result r = seen == nullptr || piece == nullptr ? api::kErrNoMemory : api::kOk;
    uint32_t allocated = 0;
    for (uint64_t first = 0; r == api::kOk && first < m_cBlocks; first += kMapPiece / 4) {
        const uint64_t n = m_cBlocks - first < kMapPiece / 4 ? m_cBlocks - first : kMapPiece / 4;
        size_t got = 0;
        r = m_pFile->ReadBytes(m_offBlocks + first * 4, piece, static_cast<size_t>(n * 4), &got, 0);
        // Open has already placed the map inside the file, so a short read counts as damage too.
        if (r == api::kOk && got != n * 4) {
            r = kErrDamaged;
        }
        for (uint64_t i = 0; r == api::kOk && i < n; ++i) {
            const uint32_t entry = Load32(piece + i * 4);
            if (!IsMapped(entry)) {
                continue;
            }
            // The range test comes first, as it keeps the access to the bits in bounds. Entry 10
            // is bit 2 of byte 1 (10 / 8 = 1, 10 % 8 = 2). Two blocks sharing a slot would
            // overwrite each other's data.
            if (entry >= slots || (seen[entry / 8] & (1u << (entry % 8))) != 0) {
                r = kErrDamaged;
                break;
            }
            seen[entry / 8] = static_cast<uint8_t>(seen[entry / 8] | (1u << (entry % 8)));
            ++allocated;
        }
    }
    m_pMemMgr->Free(seen);
    m_pMemMgr->Free(piece);
    if (r != api::kOk) {
        if (r == kErrDamaged && m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(r), kSource, __LINE__,
                          "VDI block map names a block outside the file or twice.");
            return r;
        }
        return Report(r, kSource, __LINE__);
    }
    m_allocated = allocated;
    return api::kOk;
}

// Ends the object's life: nothing may touch the extent after this call, whatever it returns. With
// closeFile false the file stays open for the caller, which is how a failed open or creation backs
// out. A failing close is reported, but the extent goes away all the same.
Result ImExtentVdi::Close(bool closeFile) {
    Result r = api::kOk;
    if (closeFile && m_pFile != nullptr) {
        r = m_pFile->Close();
        if (r != api::kOk) {
            Report(r, kSource, __LINE__);
        }
    }
    m_pFile = nullptr;
    delete this;
    return r;
}

// The binary search works only because MapRun keeps the entries sorted by block. With nothing
// pending, begin equals end and the result is null. The pointer is good only until the pending
// entries change.
const ImExtentVdi::Pending* ImExtentVdi::FindPending(uint64_t block) const {
    const Pending* begin = m_pPending;
    const Pending* end = begin + m_pendingCount;
    const Pending* p = std::lower_bound(begin, end, block,
                                        [](const Pending& e, uint64_t b) { return e.block < b; });
    return p != end && p->block == block ? p : nullptr;
}

// ReadBytes, WriteBytes and GetBlockAllocRange look blocks up here, so that they agree on blocks
// that are written but not yet committed.
Result ImExtentVdi::Entry(uint64_t block, uint32_t* entry) {
    if (block >= m_cBlocks) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The table in memory is the truth; the file's lags until a commit.
    if (const Pending* p = FindPending(block)) {
        *entry = p->index;
        return api::kOk;
    }
    uint8_t raw[4];
    Result r = m_map.Read(block, raw);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    *entry = Load32(raw);
    return api::kOk;
}

// Logs the failure, if there is a log, and hands the same code back so that callers can return the
// result directly.
Result ImExtentVdi::ReportParentRead(Result r) {
    if (m_pLog != nullptr) {
        m_pLog->RootError(static_cast<int32_t>(r), api::kErrSrcEngine,
                          "parent_disk->ReadBytes failed", kSource, __LINE__);
        m_pLog->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", "");
    }
    return r;
}

// Works through the request block by block, since neighbouring virtual blocks may lie anywhere in
// the file. Each piece comes from the file if its block is mapped, from the parent if it is free,
// and is zeros otherwise. On an error, done still counts the bytes delivered before it.
Result ImExtentVdi::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                              uint32_t flags) {
    done = 0;
    if (buffer == nullptr || m_pFile == nullptr || m_cbBlock / m_sectorSize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    const uint64_t capacity = uint64_t{m_cBlocks} * m_cbBlock;
    // Comparing with capacity - offset avoids an overflow in offset + length; the first test keeps
    // that difference from going below zero.
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    bool parentTaken = false;
    ImageDisk* parent = nullptr;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t block = at / m_cbBlock;
        const uint64_t inBlock = at % m_cbBlock;
        // The piece ends with the block or with the request, whichever comes first. With 1 MiB
        // blocks, 1 MiB read at 1.5 MiB takes half a MiB from block 1 and then half a MiB from
        // block 2.
        const size_t piece = static_cast<size_t>(
            length - done < m_cbBlock - inBlock ? length - done : m_cbBlock - inBlock);
        uint32_t entry = 0;
        Result r = Entry(block, &entry);
        if (r != api::kOk) {
            return r;
        }
        if (IsMapped(entry)) {
            size_t got = 0;
            r = m_pFile->ReadBytes(BlockPosition(entry) + inBlock, out + done, piece, &got, 0);
            if (r == api::kOk && got != piece) {
                r = api::kErrRead;  // the file shrank under us
            }
            if (r != api::kOk) {
                done += got;
                return Report(r, kSource, __LINE__);
            }
            done += piece;
            continue;
        }
        // The parent is looked up once per call, and only when an unmapped block turns up, so a
        // read of mapped blocks does not depend on it.
        if (!parentTaken) {
            r = m_pDisk->GetUsableParent(&parent);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            parentTaken = true;
        }
        // Only kFree defers to the parent. Any other unmapped entry reads as zeros even when there
        // is a parent, and so does a free block without one. The parent is asked with the disk
        // offset, not with a position in the file.
        if (parent != nullptr && entry == kFree) {
            size_t got = 0;
            r = parent->ReadBytes(at, out + done, piece, got, flags);
            done += got;
            if (r != api::kOk) {
                return ReportParentRead(r);
            }
            continue;
        }
        std::memset(out + done, 0, piece);
        done += piece;
    }
    return api::kOk;
}

// Copies to file position `at` in pieces no larger than the disk's block buffer. That buffer is
// reused by each copy, so nothing in it lasts from one call to the next.
Result ImExtentVdi::CopyFromParent(ImageDisk* parent, uint64_t diskOffset, uint64_t at,
                                   uint64_t length) {
    uint8_t* buffer = m_pDisk->GetBlockBuffer();
    const uint64_t room = m_pDisk->GetBlockBufferSize();
    if (buffer == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // Past the parent's end there is nothing to copy: the new blocks read
    // as zeros there already.
    ImageInfo info;
    parent->GetInfo(&info);
    const uint64_t parentBytes = info.size * (info.sectorSize != 0 ? info.sectorSize : 512);
    if (diskOffset >= parentBytes) {
        return api::kOk;
    }
    // If the parent ends at 10 MiB and 1 MiB is wanted from 9.5 MiB, only the first half is
    // copied.
    if (length > parentBytes - diskOffset) {
        length = parentBytes - diskOffset;
    }
    for (uint64_t moved = 0; moved < length;) {
        const size_t n = static_cast<size_t>(length - moved < room ? length - moved : room);
        size_t got = 0;
        Result r = parent->ReadBytes(diskOffset + moved, buffer, n, got, 0);
        // After a short read the buffer's end would still hold older bytes, and they would be
        // written as disk data. It is therefore an error here.
        if (r == api::kOk && got != n) {
            r = api::kErrRead;
        }
        if (r != api::kOk) {
            return ReportParentRead(r);
        }
        r = m_pFile->WriteBytes(at + moved, buffer, n, nullptr, 0);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        moved += n;
    }
    return api::kOk;
}

// Mapped blocks are overwritten in place. Unmapped ones are taken in runs and placed at m_append,
// and their entries only join the pending ones. Bit 0x2 of mask lets data go to the file, bit 0x1
// lets new blocks be mapped. On an error, done leaves out the piece that failed.
Result ImExtentVdi::WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                               size_t& done, uint32_t) {
    done = 0;
    if (buffer == nullptr || m_pFile == nullptr || m_cbBlock / m_sectorSize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    // Blocks with extra bytes are read, but where new ones would go is not
    // agreed among writers; such images stay read-only here.
    if (m_cbBlockExtra != 0) {
        return Report(api::kErrNotSupported, kSource, __LINE__);
    }
    const uint64_t capacity = uint64_t{m_cBlocks} * m_cbBlock;
    if (offset > capacity || length > capacity - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint64_t lastBlock = (offset + length - 1) / m_cbBlock;
    // The index the next new block gets. With extra bytes ruled out above, slots are exactly
    // m_cbBlock apart: m_append at 4 MiB and m_offData at 1 MiB give index 3 for 1 MiB blocks.
    // From here on next and m_append must advance together.
    uint64_t next = (m_append - m_offData) / m_cbBlock;
    bool parentTaken = false;
    ImageDisk* parent = nullptr;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t block = at / m_cbBlock;
        const uint64_t inBlock = at % m_cbBlock;
        uint32_t entry = 0;
        Result r = Entry(block, &entry);
        if (r != api::kOk) {
            return r;
        }
        if (IsMapped(entry)) {
            const size_t piece = static_cast<size_t>(
                length - done < m_cbBlock - inBlock ? length - done : m_cbBlock - inBlock);
            if ((mask & 0x2) != 0) {
                r = m_pFile->WriteBytes(BlockPosition(entry) + inBlock, in + done, piece, nullptr,
                                        0);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
            }
            done += piece;
            continue;
        }
        // A run of blocks never written, up to the request's last block and
        // no longer than the pending entries may grow.
        uint64_t n = 1;
        // Taking neighbours together lets one file write carry them all. For a request over blocks
        // 5 to 9 with block 8 already mapped, the run is 5, 6 and 7, and the next pass overwrites
        // 8 in place.
        while (block + n <= lastBlock && n < m_pendingLimit) {
            uint32_t following = 0;
            r = Entry(block + n, &following);
            if (r != api::kOk) {
                return r;
            }
            if (IsMapped(following)) {
                break;
            }
            ++n;
        }
        // The highest index the run uses is next + n - 1. It has to stay below kDiscarded, or a
        // real slot would be taken for that special value.
        if (next + n > kDiscarded) {
            return Report(api::kErrNoRoom, kSource, __LINE__);
        }
        // This commit covers earlier runs only, as the current one is neither written nor pending
        // yet. Since n is at most m_pendingLimit, the emptied list has room for it.
        if ((mask & 0x1) != 0 && m_pendingCount + n > m_pendingLimit) {
            r = m_pDisk->CommitAllocations();
            if (r != api::kOk) {
                return r;
            }
        }
        const uint64_t runBytes = n * m_cbBlock;
        const uint64_t start = m_append;
        // The run's data is counted from its first block's start, so inBlock comes off the room.
        // Two blocks of 1 MiB entered at 0.25 MiB take at most 1.75 MiB.
        const size_t piece = static_cast<size_t>(
            length - done < runBytes - inBlock ? length - done : runBytes - inBlock);
        if ((mask & 0x2) != 0) {
            if (!parentTaken) {
                r = m_pDisk->GetUsableParent(&parent);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
                parentTaken = true;
            }
            // The whole run is on the file before a commit lets an entry
            // name it; where the data does not reach the run's end, the
            // file is extended to it first.
            if (m_fileBytes < start + runBytes && inBlock + piece < runBytes) {
                r = m_pFile->SetSize(start + runBytes);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
                m_fileBytes = start + runBytes;
            }
            // A parent fills what the request leaves of the first and the
            // last block (both inside one block each).
            if (parent != nullptr && entry == kFree && inBlock != 0) {
                r = CopyFromParent(parent, block * m_cbBlock, start, inBlock);
                if (r != api::kOk) {
                    return r;
                }
            }
            r = m_pFile->WriteBytes(start + inBlock, in + done, piece, nullptr, 0);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            const uint64_t tail = inBlock + piece;
            // tail is where the new data stops inside the run. The last block's own entry decides
            // whether the parent fills the rest, because a run may mix free and other unmapped
            // blocks. In a run of one block it is the same entry as the first.
            if (parent != nullptr && tail < runBytes) {
                uint32_t lastEntry = 0;
                r = Entry(block + n - 1, &lastEntry);
                if (r == api::kOk && lastEntry == kFree) {
                    r = CopyFromParent(parent, block * m_cbBlock + tail, start + tail,
                                       runBytes - tail);
                }
                if (r != api::kOk) {
                    return r;
                }
            }
            // When the data reaches the run's end, the write itself has grown the file and no
            // SetSize ran, so the size is brought up to date here.
            if (m_fileBytes < start + runBytes) {
                m_fileBytes = start + runBytes;
            }
        }
        // The run is mapped only after its data is written. A failure further up returns with the
        // blocks still unmapped and m_append unmoved, so reads give what they gave before.
        if ((mask & 0x1) != 0) {
            r = MapRun(block, n, static_cast<uint32_t>(next));
            if (r != api::kOk) {
                return r;
            }
        }
        m_append += runBytes;
        next += n;
        done += piece;
    }
    return api::kOk;
}

// The run's entries join the pending ones, kept in block order. None of the
// run's blocks is mapped, in memory or on the file, and the caller made room.
Result ImExtentVdi::MapRun(uint64_t block, uint64_t n, uint32_t first) {
    if (n == 0 || m_pendingCount + n > m_pendingLimit) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Pending* end = m_pPending + m_pendingCount;
    Pending* at = std::lower_bound(m_pPending, end, block,
                                   [](const Pending& e, uint64_t b) { return e.block < b; });
    // Opens a gap of n entries at the run's place. With blocks 3 and 9 pending and a run of 5 and
    // 6, the entry for 9 moves from place 1 to place 3. The old and new ranges may overlap, which
    // rules out memcpy.
    std::memmove(at + n, at, static_cast<size_t>(end - at) * sizeof(Pending));
    for (uint64_t k = 0; k < n; ++k) {
        at[k].block = static_cast<uint32_t>(block + k);
        at[k].index = static_cast<uint32_t>(first + k);
    }
    m_pendingCount += static_cast<uint32_t>(n);
    return api::kOk;
}

// Entries close together go in one write with the file's entries between
// them, so most commits write the map once and a cut maps a whole range or
// none of it. Every entry written names data flushed before it.
Result ImExtentVdi::CommitMap() {
    if (m_pendingCount == 0) {
        return api::kOk;
    }
    // Without this flush a cut could leave the map naming blocks whose data never arrived. The
    // flush after the loop does the same for the entries, before they stop being pending.
    Result r = m_pFile->Flush(0);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    uint8_t* raw = nullptr;
    for (uint32_t i = 0; r == api::kOk && i < m_pendingCount;) {
        uint32_t j = i + 1;
        // Entries i to j - 1 form a group, which ends where the next block is more than kMapGap
        // away. Blocks 10, 11 and 14 in one group give a span of 14 - 10 + 1 = 5 entries.
        while (j < m_pendingCount && m_pPending[j].block - m_pPending[j - 1].block <= kMapGap) {
            ++j;
        }
        const uint32_t firstBlock = m_pPending[i].block;
        const size_t span = static_cast<size_t>(m_pPending[j - 1].block - firstBlock) + 1;
        raw = static_cast<uint8_t*>(m_pMemMgr->Malloc(span * 4, uint32_t{0}));
        if (raw == nullptr) {
            r = api::kErrNoMemory;
            break;
        }
        uint32_t k = i;
        for (size_t e = 0; r == api::kOk && e < span; ++e) {
            // Pending blocks get their new index; the blocks between them get the entry they
            // already have, read back from the map. Otherwise the single write would wipe out
            // those neighbours.
            if (k < j && m_pPending[k].block == firstBlock + e) {
                Store32(raw + e * 4, m_pPending[k].index);
                ++k;
            } else {
                r = m_map.Read(firstBlock + e, raw + e * 4);
            }
        }
        if (r == api::kOk) {
            r = m_pFile->WriteBytes(m_offBlocks + uint64_t{firstBlock} * 4, raw, span * 4, nullptr,
                                    0);
        }
        m_pMemMgr->Free(raw);
        i = j;
    }
    // The table's window may hold the old entries.
    m_map.Replace(m_offBlocks);
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    if (r != api::kOk) {
        // The entries stay pending: reads keep seeing them and the next
        // commit writes them again.
        return Report(r, kSource, __LINE__);
    }
    // A block becomes pending only while it is unmapped, so each pending entry adds exactly one to
    // the count.
    m_allocated += m_pendingCount;
    m_pendingCount = 0;
    return api::kOk;
}

// The answer reaches to the end of this one block; for a longer range the caller asks again with
// the next block. It speaks of this image alone, so data held only by a parent counts as not
// allocated.
Result ImExtentVdi::GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                                       bool* allocated) {
    const uint32_t perBlock = GetBlockSize();
    if (run == nullptr || allocated == nullptr || perBlock == 0 || sectorInBlock >= perBlock) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint32_t entry = 0;
    Result r = Entry(block, &entry);
    if (r != api::kOk) {
        return r;
    }
    *allocated = IsMapped(entry);
    *run = perBlock - sectorInBlock;
    return api::kOk;
}

// Counted in sectors and in whole blocks, so it can be larger than the disk size in the header.
uint64_t ImExtentVdi::GetCapacity() {
    return uint64_t{m_cBlocks} * GetBlockSize();
}

uint32_t ImExtentVdi::GetBlockSize() {
    return m_sectorSize != 0 ? m_cbBlock / m_sectorSize : 0;
}

void ImExtentVdi::TraceInfo() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "VDI sparse extent");
    }
}

// ---- disk -----------------------------------------------------------------------

void GetVDIGeometry(uint64_t size, FormatInfo*, uint64_t& cylinders, uint32_t& heads,
                    uint32_t& sectorsPerTrack) {
    // The size is in sectors. A cylinder is 16 heads of 63 sectors, 1008 in all, so 2097152
    // sectors (1 GiB) give 2080 cylinders, and the last 512 sectors fall outside the geometry.
    cylinders = size / 1008;
    heads = 16;
    sectorsPerTrack = 63;
}

ImDiskVdi::~ImDiskVdi() {
    m_pMemMgr->Free(m_pHeader);
    m_pMemMgr->Free(m_pBlockBuffer);
}

// The upper half of the word at 68 is the major version. CreateInternal writes 0x00010001 for the
// new layout and leaves 0 for the old one. Without a header Get32 gives 0, so the answer is false.
bool ImDiskVdi::IsNewLayout() const {
    return Get32(68) >= 0x10000;
}

uint32_t ImDiskVdi::Get32(uint32_t offset) const {
    return m_pHeader != nullptr ? Load32(m_pHeader + offset) : 0;
}

// Changes only the copy in memory; writing it to the file is up to the caller. Unlike Get32, it
// needs m_pHeader to be set.
void ImDiskVdi::Put32(uint32_t offset, uint32_t value) {
    Store32(m_pHeader + offset, value);
}

uint64_t ImDiskVdi::DiskBytes() const {
    return m_pHeader != nullptr ? Load64(m_pHeader + (IsNewLayout() ? 368 : 352)) : 0;
}

// The new layout holds two geometries, each ending in a sector size: at 360 and at 468. The second
// is used when the first is 0. An unusable size becomes 512, so callers may divide by the result.
uint32_t ImDiskVdi::GetSectorSize() {
    if (m_pHeader == nullptr) {
        return 512;
    }
    uint32_t s = IsNewLayout() ? Get32(360) : Get32(348);
    if (IsNewLayout() && s == 0) {
        s = Get32(468);
    }
    return ValidSectorSize(s) ? s : 512;
}

// There is one extent, number 0. The result is in sectors, which for the old layout are taken as
// 512 bytes whatever its header says.
uint64_t ImDiskVdi::GetExtentSize(uint32_t index) {
    if (index != 0 || m_pHeader == nullptr) {
        return 0;
    }
    return DiskBytes() / (IsNewLayout() ? GetSectorSize() : 512);
}

void ImDiskVdi::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    cylinders = 0;
    heads = 0;
    sectorsPerTrack = 0;
    if (m_pHeader == nullptr) {
        return;
    }
    uint32_t at = 336;
    if (IsNewLayout()) {
        // The geometry at 348 counts only if its sector size is valid and its other three values
        // are not 0; otherwise the one at 456 is used.
        at = ValidSectorSize(Get32(360)) && Get32(348) != 0 && Get32(352) != 0 && Get32(356) != 0
                 ? 348
                 : 456;
    }
    cylinders = Get32(at);
    heads = Get32(at + 4);
    sectorsPerTrack = Get32(at + 8);
    // All three values are replaced together, as a mix of stored and computed ones would fit no
    // disk. A cylinder is 1008 * 512 = 516096 bytes, so 1 GiB gives 2080.
    if (cylinders == 0 || heads == 0 || sectorsPerTrack == 0) {
        cylinders = DiskBytes() / (1008 * 512);
        heads = 16;
        sectorsPerTrack = 63;
    }
}

// Either pointer may be null. Without a header both identifiers are made from sixteen zero bytes.
void ImDiskVdi::GetUuids(GUID* creation, GUID* modification) {
    static const uint8_t kZero[16] = {};
    const uint8_t* c = kZero;
    const uint8_t* m = kZero;
    if (m_pHeader != nullptr) {
        c = m_pHeader + (IsNewLayout() ? 392 : 372);
        m = m_pHeader + (IsNewLayout() ? 408 : 388);
    }
    if (creation != nullptr) {
        id2uuid(c, creation, true);
    }
    if (modification != nullptr) {
        id2uuid(m, modification, true);
    }
}

void ImDiskVdi::GetUuid(uint8_t uuid[16]) {
    GUID creation;
    GetUuids(&creation, nullptr);
    std::memcpy(uuid, &creation, 16);
}

// The kind is the major version, 1 for 0x00010001, and rest holds the type minus one, to which
// CreateInternal adds the one again. With forCreation the answer describes a child, so the type is
// a diff whatever this image is.
void ImDiskVdi::GetFormatInfo(FormatInfo* info, bool forCreation) {
    if (info == nullptr) {
        return;
    }
    info->kind = 0;
    std::memset(info->rest, 0, 4);
    uint32_t type = 0;
    if (m_pHeader == nullptr) {
        // A child of an image of another format is a 1.x diff.
        if (forCreation) {
            info->kind = 1;
            type = kDiff - 1;
            std::memcpy(info->rest, &type, 4);
        }
        return;
    }
    info->kind = Get32(68) >> 16;
    const uint32_t stored = Field(76, 72);
    if (forCreation) {
        type = kDiff - 1;
    } else if (stored >= kNormal && stored <= kDiff) {
        type = stored - 1;
    }
    std::memcpy(info->rest, &type, 4);
}

// Allocated on first use and kept until the destructor. OpenInternal and CreateInternal set the
// size as their last step; while it is 0 the result is null, as it is when memory runs out.
uint8_t* ImDiskVdi::GetBlockBuffer() {
    if (m_pBlockBuffer == nullptr && m_blockBufferSize != 0) {
        m_pBlockBuffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_blockBufferSize, uint32_t{0}));
    }
    return m_pBlockBuffer;
}

// Adds no paths: it only checks that an undo or diff image carries a parent identifier.
// OpenInternal calls it before handing over the extent, so an image without one does not open.
Result ImDiskVdi::AddVdiParentPaths() {
    const uint32_t type = Field(76, 72);
    if ((type == kUndo || type == kDiff) && AllZero(Linkage(), 16)) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, __LINE__,
                          "VDI differencing image without a parent identifier.");
        }
        return kErrDamaged;
    }
    return api::kOk;
}

// A VDI parent must be the image whose creation identifier the child links
// to; another format's parent must carry that identifier as its own.
Result ImDiskVdi::AcceptParent(ImageDisk* parent) {
    if (parent == nullptr || m_pHeader == nullptr) {
        return api::kOk;
    }
    uint8_t id[16];
    // Identifiers are compared in the form GetUuids gives, which is also the form CreateInternal
    // stores as linkage. If one side changed alone, children would refuse their own parents.
    auto* vdi = dynamic_cast<ImDiskVdi*>(parent);
    if (vdi != nullptr) {
        GUID creation;
        vdi->GetUuids(&creation, nullptr);
        std::memcpy(id, &creation, 16);
    } else {
        ImageInfo info;
        parent->GetInfo(&info);
        std::memcpy(id, info.uuid, 16);
    }
    if (std::memcmp(id, Linkage(), 16) != 0) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrDamaged), kSource, __LINE__,
                          "The parent is not the image this VDI image was made from.");
        }
        return kErrDamaged;
    }
    return api::kOk;
}

// The map goes first and the header's count after it. m_commitOwed is raised before the work and
// cleared only when both succeed, so CloseInternal tries again after a failure. If the map had
// already got through, CommitMap then finds nothing pending and only the header is left to write.
Result ImDiskVdi::CommitAllocations() {
    auto* extent = static_cast<ImExtentVdi*>(GetExtent(0));
    if (extent == nullptr || extent->GetFile() == nullptr) {
        return api::kOk;
    }
    m_commitOwed = true;
    Result r = extent->CommitMap();
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    r = UpdateHeader();
    if (r == api::kOk) {
        m_commitOwed = false;
    }
    return r;
}

// Commits only when the pending entries are full, so that most writes cost no flush. The rest wait
// for a later write or for CloseInternal.
Result ImDiskVdi::FinalizeWrite() {
    auto* extent = static_cast<ImExtentVdi*>(GetExtent(0));
    return extent != nullptr && extent->IsPendingFull() ? CommitAllocations() : api::kOk;
}

// Only an image written since its last commit point is written on close: a
// read-only one, or one left by a cut with a stale count, stays as it is.
Result ImDiskVdi::CloseInternal(bool opened) {
    auto* extent = static_cast<ImExtentVdi*>(GetExtent(0));
    if (!opened || extent == nullptr || (!extent->HasPending() && !m_commitOwed)) {
        return api::kOk;
    }
    return CommitAllocations();
}

// Writes the header only if the count of allocated blocks has changed, and leaves an old-layout
// header alone. It runs after CommitMap, so the count does not get ahead of the map on the file.
Result ImDiskVdi::UpdateHeader() {
    if (m_pHeader == nullptr || !IsNewLayout()) {
        return api::kOk;
    }
    auto* extent = static_cast<ImExtentVdi*>(GetExtent(0));
    if (extent == nullptr || extent->GetFile() == nullptr) {
        return api::kOk;
    }
    const uint32_t old = Get32(388);
    const uint32_t now = extent->GetAllocatedBlocks();
    if (old == now) {
        return api::kOk;
    }
    Put32(388, now);
    IMultiPartFile* file = extent->GetFile();
    Result r = file->WriteBytes(0, m_pHeader, kHeaderSize, nullptr, 0);
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    if (r != api::kOk) {
        // Putting the old count back keeps the difference visible; otherwise the next call would
        // find the two equal and never write the header.
        Put32(388, old);
        return ImBase::Report(r, kSource, __LINE__);
    }
    return api::kOk;
}

// A file that is too short or lacks the signature gives kErrNotImplemented without a report: it is
// simply not a VDI image. Other failures are reported. m_pHeader is set once the signature
// matches, and the failures after that drop it again through `fail`.
Result ImDiskVdi::OpenInternal(IMultiPartFile* file, uint32_t, const void*, uint32_t) {
    if (file == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint64_t size = 0;
    Result r = file->GetSize(&size);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    if (size < kHeaderSize) {
        return api::kErrNotImplemented;
    }
    auto* header = static_cast<uint8_t*>(m_pMemMgr->Malloc(kHeaderSize, uint32_t{0}));
    if (header == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    size_t got = 0;
    r = file->ReadBytes(0, header, kHeaderSize, &got, 0);
    if (r != api::kOk || got != kHeaderSize) {
        m_pMemMgr->Free(header);
        return r != api::kOk ? ImBase::Report(r, kSource, __LINE__) : api::kErrNotImplemented;
    }
    if (Load32(header + 64) != kSignature) {
        m_pMemMgr->Free(header);
        return api::kErrNotImplemented;
    }
    m_pHeader = header;
    // The line is a parameter because __LINE__ inside the lambda would be the same for every
    // failure.
    auto fail = [&](Result code, int line) {
        m_pMemMgr->Free(m_pHeader);
        m_pHeader = nullptr;
        return ImBase::Report(code, kSource, line);
    };
    // Refused before more fields are read, since the offsets used here are those of major versions
    // 0 and 1 only.
    if (Get32(68) >= 0x20000) {
        return fail(api::kErrNotSupported, __LINE__);
    }
    const bool v1 = IsNewLayout();
    uint32_t sectorSize = v1 ? Get32(360) : Get32(348);
    if (v1 && sectorSize == 0) {
        sectorSize = Get32(468);
    }
    const uint32_t cbBlock = Field(376, 360);
    const uint32_t cbBlockExtra = v1 ? Get32(380) : 0;
    const uint32_t cBlocks = Field(384, 364);
    const uint32_t cBlocksAllocated = Field(388, 368);
    const uint32_t type = Field(76, 72);
    const uint64_t cbDisk = DiskBytes();
    if (cbBlock == 0 || cbDisk == 0) {
        return fail(kErrDamaged, __LINE__);
    }
    if (cbBlock > kMaxBlockBytes || cbBlockExtra > kMaxBlockBytes || type < kNormal ||
        type > kDiff) {
        return fail(api::kErrNotSupported, __LINE__);
    }
    // The old layout stores neither offset: the map follows the header, and the data follows the
    // map rounded up to whole blocks. CreateInternal places them by the same rule, and the two
    // have to stay in step.
    const uint64_t offBlocks = v1 ? Get32(340) : kHeaderSize;
    const uint64_t offData =
        v1 ? Get32(344) : RoundUp(uint64_t{cBlocks} * 4, cbBlock) + kHeaderSize;
    // The map must cover the whole disk.
    if (uint64_t{cBlocks} * cbBlock < cbDisk) {
        return fail(kErrDamaged, __LINE__);
    }
    const uint32_t s = sectorSize != 0 ? sectorSize : 512;
    // Until SetExtent succeeds the extent belongs to this method. A failure ends it with
    // Close(false), which leaves the file to the caller.
    auto* extent = api::MemNew<ImExtentVdi>(m_pMemMgr, this, m_pMemMgr, m_param.log);
    if (extent == nullptr) {
        return fail(api::kErrNoMemory, __LINE__);
    }
    r = extent->Open(file, size / s, ValidSectorSize(sectorSize) ? sectorSize : 512, cbBlock,
                     cbBlockExtra, offBlocks, cBlocks, offData, cBlocksAllocated);
    if (r == api::kOk) {
        r = AddVdiParentPaths();
    }
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    if (r != api::kOk) {
        extent->Close(false);
        return fail(r, __LINE__);
    }
    m_blockBufferSize = cbBlock;
    return api::kOk;
}

// Lays out the file from the header already in memory: size first, then header, map and the gap
// before the data, with a flush at the end. A fixed image gets the space for all its blocks at
// once, other types get none. The size is handed back only on success.
Result ImDiskVdi::CreateEmptySparseExtent(IMultiPartFile* file, uint64_t* fileSize) {
    if (file == nullptr || m_pHeader == nullptr) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint32_t cbBlock = Field(376, 360);
    if (cbBlock == 0) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint32_t cBlocks = Field(384, 364);
    const uint32_t type = Field(76, 72);
    uint64_t offData = IsNewLayout() ? Get32(344) : 0;
    // The old layout has no such field, and a new one may hold 0. Both get the default place,
    // right after the map rounded up to whole blocks.
    if (offData == 0) {
        offData = RoundUp(uint64_t{cBlocks} * 4, cbBlock) + kHeaderSize;
    }
    const uint64_t bytes = offData + (type == kFixed ? uint64_t{cBlocks} * cbBlock : 0);
    Result r = file->SetSize(bytes);
    if (r == api::kOk) {
        r = file->WriteBytes(0, m_pHeader, kHeaderSize, nullptr, 0);
    }
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    auto* piece = static_cast<uint8_t*>(m_pMemMgr->Malloc(kMapPiece, uint32_t{0}));
    if (piece == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // Bytes of 0xFF make every entry an unmapped one. One fill serves all pieces of the map, as
    // they are alike; a fixed image fills the buffer anew for each piece.
    if (type != kFixed) {
        std::memset(piece, 0xFF, kMapPiece);
    }
    for (uint64_t first = 0; r == api::kOk && first < cBlocks; first += kMapPiece / 4) {
        const uint64_t n = cBlocks - first < kMapPiece / 4 ? cBlocks - first : kMapPiece / 4;
        if (type == kFixed) {
            for (uint64_t i = 0; i < n; ++i) {
                // In a fixed image block i lies in slot i. Adding `first` carries the numbering
                // over, so the second piece starts at 262144.
                Store32(piece + i * 4, static_cast<uint32_t>(first + i));
            }
        }
        r = file->WriteBytes(kHeaderSize + first * 4, piece, static_cast<size_t>(n * 4), nullptr,
                             0);
    }
    m_pMemMgr->Free(piece);
    const uint64_t mapEnd = kHeaderSize + uint64_t{cBlocks} * 4;
    // Rounding can leave a gap between map and data. A thousand entries take 4000 bytes, so with
    // data placed at the next multiple of 512 after the map, 96 bytes are left to cover.
    if (r == api::kOk && mapEnd < offData) {
        r = file->WriteBytes(mapEnd, nullptr, static_cast<size_t>(offData - mapEnd), nullptr,
                             0x80000000);
    }
    if (r == api::kOk) {
        r = file->Flush(0);
    }
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    *fileSize = bytes;
    return api::kOk;
}

// Builds the header in memory, has it written by CreateEmptySparseExtent and then opens an extent
// on the new file, so a fresh image passes the same map check as one opened later. The size is in
// sectors and must fit in 32 bits. The type arrives minus one, so 0 to 3 are accepted.
Result ImDiskVdi::CreateInternal(const char* path, uint32_t flags, const void*, uint32_t,
                                 ImDisk* parent, const char*, ImageCreationInfo* info) {
    if (path == nullptr || info == nullptr || info->size == 0 || info->size > 0xFFFFFFFF) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint32_t typeParam = 0;
    std::memcpy(&typeParam, info->format.rest, 4);
    if (typeParam >= 4) {
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    const bool v1 = info->format.kind != 0;
    const uint32_t type = typeParam + 1;
    uint8_t linkage[16] = {};
    uint8_t parentModify[16] = {};
    if (parent != nullptr) {
        ImageInfo pinfo;
        parent->GetInfo(&pinfo);
        auto* vdi = dynamic_cast<ImDiskVdi*>(parent);
        // A VDI parent is linked by its creation identifier, which AcceptParent compares later,
        // and its modification identifier is noted as well. For another format only its own
        // identifier is kept and parentModify stays zero.
        if (pinfo.vendor == kFormatVdi && vdi != nullptr) {
            GUID c;
            GUID m;
            vdi->GetUuids(&c, &m);
            std::memcpy(linkage, &c, 16);
            std::memcpy(parentModify, &m, 16);
        } else {
            std::memcpy(linkage, pinfo.uuid, 16);
        }
    }
    if ((type == kUndo || type == kDiff) && AllZero(linkage, 16)) {
        // A child that names no parent could never be checked against one.
        return ImBase::Report(api::kErrInvalid, kSource, __LINE__);
    }
    IMultiPartFile* file = nullptr;
    Result r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                                 (flags * 256) & kPassThrough, &file);
    if (r != api::kOk) {
        return ImBase::Report(r, kSource, __LINE__);
    }
    uint64_t seed = 0;
    file->GetTimes(&seed, nullptr, nullptr);
    m_pHeader = static_cast<uint8_t*>(m_pMemMgr->Malloc(kHeaderSize, api::kMallocZero));
    ImExtentVdi* extent = nullptr;
    // From here on there is a file to undo, so errors are collected in r and handled in one place
    // at the end.
    if (m_pHeader == nullptr) {
        r = api::kErrNoMemory;
    }
    const uint64_t sectors = info->size;
    // Rounds up, so a disk one sector larger than a block needs two blocks. The limit on the size
    // keeps the result within 32 bits.
    const uint32_t cBlocks =
        static_cast<uint32_t>((sectors + kSectorsPerBlock - 1) / kSectorsPerBlock);
    const uint64_t mapLength = RoundUp(uint64_t{cBlocks} * 4, 512);
    // The new layout stores this offset, so 512 bytes are a fine enough step: 1000 blocks give a
    // map of 4000 bytes, rounded to 4096. The old one has to match what OpenInternal computes.
    const uint64_t offData =
        v1 ? mapLength + kHeaderSize : RoundUp(uint64_t{cBlocks} * 4, kBlockBytes) + kHeaderSize;
    if (r == api::kOk) {
        uint8_t* h = m_pHeader;
        // The text goes in without its final zero. The memory was allocated zeroed, so the rest of
        // that field and every field not set below is 0.
        std::memcpy(h, kFileInfo, sizeof(kFileInfo) - 1);
        Store32(h + 64, kSignature);
        uint8_t id[16];
        generate_id(seed, id);
        const uint32_t allocated = type == kFixed ? cBlocks : 0;
        if (v1) {
            Store32(h + 68, 0x00010001);
            Store32(h + 72, 400);
            Store32(h + 76, type);
            Store32(h + 340, kHeaderSize);
            Store32(h + 344, static_cast<uint32_t>(offData));
            Store32(h + 360, 512);
            Store32(h + 364, 1);
            Store64(h + 368, sectors * 512);
            Store32(h + 376, kBlockBytes);
            Store32(h + 384, cBlocks);
            Store32(h + 388, allocated);
            std::memcpy(h + 392, id, 16);
            std::memcpy(h + 408, id, 16);
            std::memcpy(h + 424, linkage, 16);
            std::memcpy(h + 440, parentModify, 16);
            Store32(h + 456, static_cast<uint32_t>(sectors / 1008));
            Store32(h + 460, 16);
            Store32(h + 464, 63);
            Store32(h + 468, 512);
        } else {
            // Offset 68 is left at 0 here, and that is what makes IsNewLayout treat the image as
            // old.
            Store32(h + 72, type);
            Store32(h + 336, static_cast<uint32_t>(sectors / 1008));
            Store32(h + 340, 16);
            Store32(h + 344, 63);
            Store32(h + 348, 512);
            Store64(h + 352, sectors * 512);
            Store32(h + 360, kBlockBytes);
            Store32(h + 364, cBlocks);
            Store32(h + 368, allocated);
            std::memcpy(h + 372, id, 16);
            std::memcpy(h + 388, id, 16);
            std::memcpy(h + 404, linkage, 16);
        }
        uint64_t bytes = 0;
        r = CreateEmptySparseExtent(file, &bytes);
        if (r == api::kOk) {
            extent = api::MemNew<ImExtentVdi>(m_pMemMgr, this, m_pMemMgr, m_param.log);
            if (extent == nullptr) {
                r = api::kErrNoMemory;
            }
        }
        if (r == api::kOk) {
            r = extent->Open(file, bytes / 512, 512, kBlockBytes, 0, kHeaderSize, cBlocks, offData,
                             allocated);
        }
    }
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    // The extent goes first and leaves the file open. The file is then marked for deletion before
    // it is closed, so that no half-made image stays behind, and the header is dropped.
    if (r != api::kOk) {
        if (extent != nullptr) {
            extent->Close(false);
        }
        file->SetDeleteOnExit(true);
        file->Close();
        m_pMemMgr->Free(m_pHeader);
        m_pHeader = nullptr;
        return ImBase::Report(r, kSource, __LINE__);
    }
    m_blockBufferSize = kBlockBytes;
    return api::kOk;
}

// Dumps `n` bytes of the header 16 to a line, the first line labelled; a
// field all of zeros is one line of its first 8 bytes. With asText a last
// line shows the bytes as text.
void ImDiskVdi::TraceBytes(char* scratch, const char* label, uint32_t at, uint32_t n, bool asText,
                           bool shortZero) {
    // Log, header and scratch memory must exist; TraceFormatInfo checks them once for all the
    // helpers. With asText the scratch must hold n + 1 characters, and with shortZero n must be at
    // least 8.
    api::ILog* log = m_param.log;
    const uint8_t* p = m_pHeader + at;
    if (shortZero && AllZero(p, n)) {
        // The 5 bytes held back are for the four characters added next and their final zero.
        const uint32_t len = DumpBytes(p, scratch, 8, kScratch - 5);
        std::memcpy(scratch + len, " ...", 5);
        log->Trace(api::kLogInfo, 4, "%-30s%s", label, scratch);
        return;
    }
    for (uint32_t line = 0; line < n; line += 16) {
        // A field of 40 bytes comes out as lines of 16, 16 and 8. One byte of the scratch is kept
        // for the final zero set below.
        const uint32_t len =
            DumpBytes(p + line, scratch, n - line < 16 ? n - line : 16, kScratch - 1);
        scratch[len] = '\0';
        log->Trace(api::kLogInfo, 4, "%-30s%s", line == 0 ? label : "", scratch);
    }
    if (asText) {
        for (uint32_t k = 0; k < n; ++k) {
            // Anything outside printable ASCII becomes a dot; a zero byte would otherwise end the
            // line early.
            scratch[k] = p[k] >= 0x20 && p[k] < 0x7F ? static_cast<char>(p[k]) : '.';
        }
        scratch[n] = '\0';
        log->Trace(api::kLogInfo, 4, "%-30s%s", "", scratch);
    }
}

// Reads four 32-bit fields in a row, so `at` is the offset of the first: 336 in the old layout,
// 348 or 456 in the new.
void ImDiskVdi::TraceGeometry(const char* name, uint32_t at) {
    api::ILog* log = m_param.log;
    log->Trace(api::kLogInfo, 4, "%s", name);
    log->Trace(api::kLogInfo, 4, "  cCylinders:                 0x%08x", Get32(at));
    log->Trace(api::kLogInfo, 4, "  cHeads:                     0x%08x", Get32(at + 4));
    log->Trace(api::kLogInfo, 4, "  cSectors:                   0x%08x", Get32(at + 8));
    log->Trace(api::kLogInfo, 4, "  cbSector:                   0x%08x", Get32(at + 12));
}

// Shows the identifier twice: the bytes as stored, then the text form after id2uuid. uuid2str
// returns the length, which is where the final zero goes.
void ImDiskVdi::TraceId(char* scratch, const char* label, uint32_t at) {
    TraceBytes(scratch, label, at, 16, false, false);
    GUID id;
    id2uuid(m_pHeader + at, &id, true);
    scratch[uuid2str(&id, scratch)] = '\0';
    m_param.log->Trace(api::kLogInfo, 4, "%-30s%s", "", scratch);
}

// Labels and offsets follow the two header layouts, so a change to the fields CreateInternal
// writes has to be made here too. Without a log, a header or memory for the scratch it does
// nothing.
void ImDiskVdi::TraceFormatInfo() {
    api::ILog* log = m_param.log;
    if (log == nullptr || m_pHeader == nullptr) {
        return;
    }
    auto* scratch = static_cast<char*>(m_pMemMgr->Malloc(kScratch, api::kMallocZero));
    if (scratch == nullptr) {
        return;
    }
    log->Trace(api::kLogInfo, 4, "VDI Header");
    TraceBytes(scratch, "szFileInfo:", 0, 64, true, false);
    log->Trace(api::kLogInfo, 4, "u32Signature:                 0x%08x", Get32(64));
    log->Trace(api::kLogInfo, 4, "u32Version:                   0x%08x", Get32(68));
    if (IsNewLayout()) {
        log->Trace(api::kLogInfo, 4, "cbHeader:                     0x%08x", Get32(72));
        log->Trace(api::kLogInfo, 4, "u32Type:                      0x%08x", Get32(76));
        log->Trace(api::kLogInfo, 4, "fFlags:                       0x%08x", Get32(80));
        TraceBytes(scratch, "szComment:", 84, 256, true, true);
        log->Trace(api::kLogInfo, 4, "offBlocks:                    0x%08x", Get32(340));
        log->Trace(api::kLogInfo, 4, "offData:                      0x%08x", Get32(344));
        TraceGeometry("Geometry", 348);
        log->Trace(api::kLogInfo, 4, "u32Translation:               0x%08x", Get32(364));
        log->Trace(api::kLogInfo, 4, "cbDisk:                       0x%016llx",
                   static_cast<unsigned long long>(DiskBytes()));
        log->Trace(api::kLogInfo, 4, "cbBlockExtra:                 0x%08x", Get32(380));
        log->Trace(api::kLogInfo, 4, "cbBlock:                      0x%08x", Get32(376));
        log->Trace(api::kLogInfo, 4, "cBlocks:                      0x%08x", Get32(384));
        log->Trace(api::kLogInfo, 4, "cBlocksAllocated:             0x%08x", Get32(388));
        TraceId(scratch, "uuidCreate:", 392);
        TraceId(scratch, "uuidModify:", 408);
        TraceId(scratch, "uuidLinkage:", 424);
        TraceId(scratch, "uuidParentModify:", 440);
        TraceGeometry("LCHSGeometry", 456);
        // The padding closes the header at byte 512 in both layouts: 472 + 40 here, 420 + 92 in
        // the old one.
        TraceBytes(scratch, "padding:", 472, 40, false, true);
    } else {
        log->Trace(api::kLogInfo, 4, "u32Type:            0x%08x", Get32(72));
        log->Trace(api::kLogInfo, 4, "fFlags:             0x%08x", Get32(76));
        TraceBytes(scratch, "szComment:", 80, 256, true, true);
        TraceGeometry("Geometry", 336);
        log->Trace(api::kLogInfo, 4, "cbDisk:                       0x%016llx",
                   static_cast<unsigned long long>(DiskBytes()));
        log->Trace(api::kLogInfo, 4, "cbBlock                       0x%08x", Get32(360));
        log->Trace(api::kLogInfo, 4, "cBlocks                       0x%08x", Get32(364));
        log->Trace(api::kLogInfo, 4, "cBlocksAllocated              0x%08x", Get32(368));
        TraceId(scratch, "uuidCreate:", 372);
        TraceId(scratch, "uuidModify:", 388);
        TraceId(scratch, "uuidLinkage:", 404);
        TraceBytes(scratch, "padding:", 420, 92, false, true);
    }
    m_pMemMgr->Free(scratch);
}

}  // namespace imagemgm
