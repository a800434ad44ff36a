// The blocks an HFS+ volume needs for a metadata-only copy: the boot blocks
// and both headers, the journal, the special files and, on request, the
// forks of every file. Damage is counted, never fatal: the copy takes what
// can be found.
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "fshfs";

// Bits count from the low end of each byte: block 10 sets bit 2 of byte 1, value 0x04. Nothing is
// checked against the size of the map, so callers must clip the range first. A count of 0 sets
// nothing.
void MarkBits(uint8_t* bitmap, uint64_t first, uint64_t count) {
    for (uint64_t b = first; b < first + count; ++b) {
        bitmap[b >> 3] = uint8_t(bitmap[b >> 3] | (1u << (b & 7)));
    }
}

}  // namespace

// Marks the blocks of one fork and returns how many problems it met. The eight extents in the fork
// come first. If they hold fewer blocks than fork->totalBlocks, further records of eight come from
// the extents tree until sum reaches that total.
uint32_t CFileSystemHfs::MarkForkAsUsed(const HfsFork* fork, uint8_t forkType, uint32_t owner,
                                        uint8_t* bitmap) {
    const uint64_t total = m_vh.totalBlocks;
    uint32_t bad = 0;
    uint64_t sum = 0;
    HfsExtent extents[8];
    std::memcpy(extents, fork->extents, sizeof(extents));
    for (;;) {
        for (const HfsExtent& x : extents) {
            // An extent that starts past the volume marks nothing, yet its length still goes into
            // sum, because sum becomes the start block of the next lookup key.
            if (x.startBlock >= total) {
                if (x.blockCount != 0) {
                    ++bad;
                }
                sum += x.blockCount;
                continue;
            }
            if (x.blockCount == 0) {
                continue;
            }
            uint64_t n = x.blockCount;
            // The part beyond the volume is cut off. With total 100, start 90 and count 20, n
            // becomes 10 and bits 90 to 99 are set.
            if (x.startBlock + n >= total) {
                ++bad;
                n = total - x.startBlock;
            }
            MarkBits(bitmap, x.startBlock, n);
            sum += n;
        }
        // Without an open extents tree only the eight extents in the fork can be followed. The
        // extents file stops here too, since its own extents cannot be looked up in itself.
        if (m_pExtents == nullptr || sum >= fork->totalBlocks || owner == kHfsExtentsFileID) {
            return bad;
        }
        // Overflow records are keyed by fork type, file ID and the fork-relative block where their
        // first extent begins. If the first eight extents cover 40 blocks, the next record is
        // sought at 40.
        HfsExtentKey key{10, forkType, 0, owner, uint32_t(sum)};
        uint32_t length = 0;
        const uint64_t before = sum;
        if (m_pExtents->FindRecord(&key, owner, extents, sizeof(extents), &length, nullptr) !=
                api::kOk ||
            length != sizeof(extents)) {
            return bad + 1;
        }
        uint64_t got = 0;
        for (const HfsExtent& x : extents) {
            got += x.blockCount;
        }
        // A record that adds no blocks would leave sum as it was, and the same key would be looked
        // up without end.
        if (got == 0 || before + got <= before) {
            return bad + 1;
        }
    }
}

// Expects *count to be set by the caller, as it only adds to it. Once *bitmap is set the caller
// owns the map, even when a later step returns an error.
Result CFileSystemHfs::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink,
                                           uint32_t flags, uint8_t** bitmap, uint64_t* blocks,
                                           uint32_t* shift, uint32_t* count) {
    m_pDevice = device;
    m_readOnly = false;
    m_mounted = false;
    // Fills m_vh, on which all sizes below rest. A volume of another kind is an ordinary answer
    // and goes back without a log entry.
    Result r = ReadVolumeHeaderAndJournal(true, nullptr);
    if (r == api::kErrNotRecognised) {
        return r;
    }
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // The buffer is made anew because the volume's block size is known only after the header has
    // been read. It later receives the journal info block.
    m_pMM->Free(m_pBlock);
    m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(m_vh.blockSize, api::kMallocZero));
    const uint64_t total = m_vh.totalBlocks;
    uint8_t* map = static_cast<uint8_t*>(m_pMM->Malloc((total + 7) / 8, api::kMallocZero));
    if (m_pBlock == nullptr || map == nullptr) {
        m_pMM->Free(map);
        return api::kErrNoMemory;
    }
    *bitmap = map;
    *blocks = total;
    *shift = m_blockShift;
    // Boot blocks and the primary header; the alternate header's tail.
    MarkBits(map, 0, std::min<uint64_t>(total, (uint64_t{m_vh.blockSize} + 1535) >> m_blockShift));
    // The smaller of the two counts is used so that the subtraction cannot fall below block 0 on a
    // tiny volume.
    MarkBits(map, total - std::min<uint64_t>(total, m_tailBlocks),
             std::min<uint64_t>(total, m_tailBlocks));
    if ((m_vh.attributes & kHfsVolJournaled) != 0) {
        const uint32_t info = m_vh.journalInfoBlock;
        if (info >= total) {
            ++*count;
        } else {
            MarkBits(map, info, 1);
            if (DoIo(uint64_t(info) << m_blockShift, m_vh.blockSize, m_pBlock, 0) != api::kOk) {
                ++*count;
            } else if ((base::LoadBe32(m_pBlock) & 7) == 1) {
                // Reached only when the low three flag bits equal 1: the journal lies on this
                // volume and is already set up. A fresh volume from the formatter holds 5 there,
                // so its journal area is not marked.
                const uint64_t offset = base::LoadBe64(m_pBlock + 36);
                const uint64_t size = base::LoadBe64(m_pBlock + 44);
                const uint64_t first = offset >> m_blockShift;
                // Rounds up so that a partly used last block counts. With 4096-byte blocks, offset
                // 0x8000 and size 0x1800 give first 8 and end 10, which marks blocks 8 and 9.
                uint64_t end = (offset + size + m_vh.blockSize - 1) >> m_blockShift;
                if (first >= total) {
                    ++*count;
                } else {
                    if (end > total) {
                        ++*count;
                        end = total;
                    }
                    MarkBits(map, first, end - first);
                }
            }
        }
    }
    // Opened before any fork is walked, because MarkForkAsUsed reads m_pExtents to find extents
    // beyond the first eight.
    m_pExtents = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsExtentsFileID);
    if (m_pExtents == nullptr) {
        return api::kErrNoMemory;
    }
    if (m_pExtents->Init() != api::kOk) {
        if (sink != nullptr) {
            sink->PutMessage(1, "Failed to open extents tree. The image may be not full!");
        }
        // The null pointer tells MarkForkAsUsed to stop after the extents held in the fork itself,
        // so the copy goes on with what it can reach.
        delete m_pExtents;
        m_pExtents = nullptr;
    }
    for (uint32_t id : {kHfsAllocationFileID, kHfsExtentsFileID, kHfsCatalogFileID,
                        kHfsAttributesFileID, kHfsStartupFileID}) {
        *count += MarkForkAsUsed(TreeFork(id), 0, id, map);
    }
    // Bit 0 asks for data forks and bit 1 for resource forks. With neither set the catalog need
    // not be walked.
    if ((flags & 3) == 0) {
        m_readOnly = true;
        return api::kOk;
    }
    m_pCatalog = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsCatalogFileID);
    if (m_pCatalog == nullptr) {
        return api::kErrNoMemory;
    }
    if (m_pCatalog->Init() != api::kOk) {
        if (sink != nullptr) {
            sink->PutMessage(1, "Failed to open catalog tree. Can't add data or forks to image!");
        }
        m_readOnly = true;
        return api::kOk;
    }
    // Every file record, in key order.
    HfsCatalogKey key = {};
    // Six bytes cover the parent ID and the name length. Parent 0 with an empty name sorts ahead
    // of the real catalog records, so the walk begins at the front.
    key.keyLength = 6;
    HfsFindData path;
    bool hit = false;
    HfsCatalogRec rec;
    HfsCatalogKey at;
    uint32_t got = sizeof(rec);
    uint32_t keyLength = sizeof(at);
    r = m_pCatalog->FindEntry(&key, 0, &path, &hit, &rec, &got, &at, &keyLength);
    for (int32_t step = hit ? 1 : 0; r == api::kOk; step = 1) {
        // Both lengths are passed by address and may be changed by the call, so they are set again
        // on each pass.
        got = sizeof(rec);
        keyLength = sizeof(at);
        r = m_pCatalog->IncPos(step, &rec, sizeof(rec), &got, &at, sizeof(at), &keyLength, &path);
        if (r == api::kOk && rec.recordType == kHfsFileRecord) {
            if ((flags & 1) != 0) {
                *count += MarkForkAsUsed(&rec.file.dataFork, 0, rec.file.fileID, map);
            }
            if ((flags & 2) != 0) {
                *count += MarkForkAsUsed(&rec.file.resourceFork, 0xFF, rec.file.fileID, map);
            }
        }
        if (r == api::kOk && sink != nullptr && sink->IsBreak(false)) {
            r = api::kErrCancelled;
        }
    }
    m_pCatalog->ClearPath(&path);
    // What the replay left in memory is not written on the way out.
    m_readOnly = true;
    // Any other error from IncPos simply ends the walk, and the bits gathered so far are returned
    // as a success.
    return r == api::kErrCancelled ? r : api::kOk;
}

// Runs the scan on a temporary volume object that has no string manager, clock or log. On success
// the caller owns *bitmap and frees it through mm; on failure *bitmap is null. *blocks and *shift
// have a meaning only on success.
Result HfsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                              api::IMessage* sink, uint32_t flags, uint8_t** bitmap,
                              uint64_t* blocks, uint32_t* shift, uint32_t* count) {
    *bitmap = nullptr;
    *count = 0;
    CFileSystemHfs* fs = CFileSystemHfs::New(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr) {
        return api::kErrNoMemory;
    }
    const Result r = fs->GetVolumeMetaBitmap(device, sink, flags, bitmap, blocks, shift, count);
    fs->Destroy();
    if (r != api::kOk) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    return r;
}

}  // namespace VOZD
