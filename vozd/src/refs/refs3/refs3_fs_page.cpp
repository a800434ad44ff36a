// The volume's metadata page layer: byte and page transfers, page headers,
// the page table, pinning with copy on write, and self-checksummed blocks.
#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_page_internal.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Moves bytes between the volume's device and memory and builds pinned metadata pages on top of
// that. A pin goes from PinCommon or PinSinglePage to a shared worker, which finds or makes the
// page table entry and has ReadPage fill its buffer. ReadPage translates the cluster tuple, then
// takes the bytes from a cache of verified copies or from the device and checks them. Writing to a
// page that is not yet dirty copies it to new clusters and links the copy as its successor.
// Transfers to the device go through ReadWriteBytes, which drops cached copies that a write
// covers, so the cache stays in step with the volume. Undo records tie new pages to the
// transaction, and the handlers installed at the end take pages back on abort.
constexpr const char* kSource = "fsrefs";
// What ReadWriteBytes reports for a command it does not know.
constexpr uint32_t kLogBadCommand = 1;

// Bytes of the self-checksum families: CRC-32C per 4096 bytes, CRC-64 per
// chunk.
constexpr uint32_t kSmallChunk = 4096;
constexpr uint8_t kKindCrc32 = 1;
constexpr uint8_t kKindCrc64 = 2;
// The bool overload of the self-checksum sums fixed pieces of this size, whatever the volume's
// cluster size is.
constexpr uint32_t kLargeSelfChunk = 65536;

// Page state bits by the meaning the pin path gives them.
constexpr uint32_t kPageWritePinned = 0x1000;                // set and cleared with write pending
constexpr uint32_t kPageAbandonedNew = kRefs3PageDiscarded;  // a new page whose pin failed
constexpr uint32_t kPageReplaced = kRefs3PageOutOfTable;     // pins answer kNtNotCapable
constexpr uint32_t kPageDiscarded = kRefs3PageSuperseded;    // pins answer kNtDeletePending
// A page entry was made (transaction state), the master table has pages.
constexpr uint32_t kCtxPageEntryMade = 0x2000;
constexpr uint32_t kMasterHasPages = 0x8;
// The release of a pin: one pin, counted.
constexpr uint32_t kUnpinRelease = kRefs3UnpinCount | kRefs3UnpinDrop;
// The transaction flag of an allocator that marks it while allocating.
constexpr uint32_t kCtxInAllocation = kRefs3CtxInAllocation;

// Gives back pins one at a time, each as a counted release. The caller must hold at least this
// many pins, and a null page is accepted and does nothing.
void ReleasePins(CmsTransactionCore* core, SmsPage* page, uint32_t count) {
    for (uint32_t i = 0; i < count && page != nullptr; ++i) {
        page->UnpinCommon(core, kUnpinRelease);
    }
}

// The object id of the table's root owner (the top table's bound set);
// false when it has none.
bool RootOwnerId(CmsBPlusTable* table, SmsBigIdentifier* id) {
    // The identifier is written only on success, so a caller that ignores a false result keeps
    // whatever it had put in id.
    CmsBPlusTable* top = table != nullptr ? table->TopTable() : nullptr;
    const SmsBindable* bound = top != nullptr ? top->Bindable() : nullptr;
    if (bound == nullptr || !bound->m_hasIdentifier) {
        return false;
    }
    id->Low = bound->m_identifierLo;
    id->High = bound->m_identifierHi;
    return true;
}

// Whether the view's geometry snapshot still matches the table, its bound
// parent and that one's bound parent.
bool GeometryChanged(const SmsView* view) {
    // True means the snapshot no longer matches. A view without a snapshot or table has nothing to
    // compare and counts as unchanged.
    if (view->Geometry == nullptr || view->Table == nullptr) {
        return false;
    }
    const CmsBPlusTable* table = view->Table;
    // The snapshot runs from the outermost table inwards: slot 2 is the table itself, slot 1 its
    // bound parent and slot 0 the parent's parent.
    if (view->Geometry[2] != table->GeometryGeneration()) {
        return true;
    }
    const CmsBPlusTable* parent = table->BoundParent();
    // A table may be bound to itself, so the walk ends there instead of comparing the table's
    // generation against a slot meant for another one.
    if (parent == nullptr || parent == table) {
        return false;
    }
    if (view->Geometry[1] != parent->GeometryGeneration()) {
        return true;
    }
    const CmsBPlusTable* grand = parent->BoundParent();
    return grand != nullptr && grand != parent && view->Geometry[0] != grand->GeometryGeneration();
}

// Bytes are placed one by one, so the stored form is little-endian on any host and p needs no
// alignment: 0x11223344 becomes 44 33 22 11.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
uint32_t GetLe32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; a plain uint8_t would be promoted to
    // signed int, and a high bit shifted by 24 would land in the sign.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t GetLe64(const uint8_t* p) {
    return uint64_t(GetLe32(p)) | uint64_t(GetLe32(p + 4)) << 32;
}

// The checksums of a block: one entry of `width` bytes per `chunk` bytes
// (the last chunk may be short), written to `out`.
void SumBlock(const uint8_t* block, uint32_t length, uint32_t chunk, uint8_t kind, uint8_t* out) {
    // The caller must provide one entry for each started chunk in out. With length 10000 and chunk
    // 4096 the pieces are 4096, 4096 and 1808 bytes, so CRC-32C needs 12 bytes and CRC-64 needs
    // 24.
    const uint32_t width = kind == kKindCrc32 ? 4 : 8;
    for (uint32_t at = 0, i = 0; at < length; at += chunk, ++i) {
        const uint32_t n = length - at < chunk ? length - at : chunk;
        if (kind == kKindCrc32) {
            PutLe32(out + i * width, uint32_t(DoCrc32(block + at, n)));
        } else {
            PutLe64(out + i * width, DoCrc64(block + at, n));
        }
    }
}

}  // namespace

// One gate for reads, writes and ignored transfers. The tests run in a fixed order: command, read
// map, bounds, suppressed writes, read-only start, then device. A write with a null buffer asks
// the device to write zeros.
Result CFileSystemRefs::ReadWriteBytes(uint64_t& offset, uint32_t length, void* buffer,
                                       uint32_t command) {
    if (command > RwCmdIgnore) {
        REFS_ERROR(m_pLog, kLogBadCommand, kSource);
        return api::kErrInvalid;
    }
    if (command == RwCmdRead && m_readMap != nullptr && length != 0) {
        const uint64_t first = offset >> m_clusterShift;
        const uint64_t last = offset + length - 1;
        // If offset plus length wraps past 64 bits, the end is set to the largest value, which
        // fails the test below and counts the read as outside the volume.
        const uint64_t end = last < offset ? ~uint64_t{0} : (last >> m_clusterShift) + 1;
        if (first >= m_clusterCount || end > m_clusterCount) {
            ++m_readsOutsideVolume;
        } else {
            for (uint64_t c = first; c < end; ++c) {
                // One bit per cluster, lowest bit first: cluster 10 sets bit 2 of byte 1. The bit
                // is set before the read is tried, so it records that the cluster was asked for,
                // not that its read succeeded.
                m_readMap[c >> 3] |= uint8_t(1u << (c & 7));
            }
        }
    }
    // An ignored transfer succeeds before the bounds test, so its offset and length are not
    // judged.
    if (command == RwCmdIgnore) {
        return api::kOk;
    }
    // Cluster numbers come from disk metadata and container translation:
    // nothing past the volume's last byte reaches the device.
    const uint64_t volumeBytes = GetVolumeBytes();
    // Comparing length with the space left after offset avoids adding the two, which could wrap
    // and let a huge offset pass.
    if (offset > volumeBytes || length > volumeBytes - offset) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // A suppressed write reports success without reaching the device. It comes before the
    // read-only test, so on a read-only start it still returns kOk. Verified copies are kept,
    // since the device bytes did not change.
    if (command == RwCmdWrite && WritesSuppressed()) {
        return api::kOk;
    }
    // A read-only start writes nothing, whoever asks.
    if (command == RwCmdWrite && m_readOnlyMount) {
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    if (m_pDevice == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtVolumeDismounted, kSource);
    }
    Result status;
    if (command == RwCmdRead) {
        status = m_pDevice->ReadBytes(offset, buffer, length, 0);
    } else {
        // The copies are forgotten before the device is called, so even a write that fails halfway
        // leaves no copy of the old contents. The length test keeps offset + length - 1 from
        // falling below offset. With 4096-byte clusters, offset 8192 and length 4096 give first
        // cluster 2 and a count of 1.
        if (length != 0) {
            const uint64_t first = offset >> m_clusterShift;
            ForgetVerifiedPages(first, ((offset + length - 1) >> m_clusterShift) + 1 - first);
        }
        status =
            m_pDevice->WriteBytes(offset, buffer, length, buffer == nullptr ? api::kRwZero : 0);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

void CFileSystemRefs::FormatPageHeader(SmsPageHeader* header, const LcnTuple& tuple,
                                       uint32_t signature, const SmsBigIdentifier* objectId) const {
    // Zeroing first means that fields not set below, and the object id when none is passed, are
    // stored as zero rather than as leftover memory.
    std::memset(header, 0, sizeof(*header));
    header->Signature = signature;
    header->Version = kRefs3PageVersion;
    // The counter is wider than its header byte, so it stops at 255; a plain cast would turn 256
    // into 0.
    header->UpdateFailureCount = uint8_t(m_updateFailureCount > 255 ? 255 : m_updateFailureCount);
    header->VolumeSignature = m_volumeSignature;
    header->CheckpointSequence = m_checkpointSequence;
    header->TreeUpdateCount = m_treeUpdateCount;
    header->Tuple = tuple;
    if (objectId != nullptr) {
        header->ObjectIdLow = objectId->Low;
        header->ObjectIdHigh = objectId->High;
    }
}

// Computes or checks the checksums of a block that carries its own record. The record lies inside
// the summed bytes, so it is set aside and zeroed first; both directions then sum the same bytes.
// The block is modified even when verifying, so the buffer must be writable and not in use
// elsewhere.
Result CFileSystemRefs::ComputeOrVerifySelfChecksumBlock(CmsTrCtx*, uint8_t* block, uint32_t length,
                                                         const LcnTuple& tuple,
                                                         uint32_t recordOffset,
                                                         uint32_t recordLength, bool verify) {
    // The family follows from the cluster size: 4096-byte clusters take CRC-32C per 4096 bytes,
    // others CRC-64 per metadata chunk.
    const uint8_t kind = m_clusterShift == 12 ? kKindCrc32 : kKindCrc64;
    const uint32_t chunk = kind == kKindCrc32 ? kSmallChunk : m_metadataChunkLength;
    const uint32_t width = kind == kKindCrc32 ? 4 : 8;
    // Bad bounds mean a damaged block when verifying, but a caller's mistake when computing, so
    // the two directions report different errors.
    const Result boundsStatus = verify ? api::kNtChecksumError : api::kNtInternalError;
    if (block == nullptr || chunk == 0 || recordLength < kRefs3SelfRecordMinLength ||
        recordOffset > length || recordLength > length - recordOffset) {
        return REFS_ERROR(m_pLog, boundsStatus, kSource);
    }
    uint8_t* record = block + recordOffset;
    uint8_t* blob = record + kRefs3SelfRecordBlobOffset;
    // Rounds up to whole chunks, in 64 bits so that the addition cannot wrap. A 16384-byte block
    // with 4096-byte chunks needs 4 entries, or 16 bytes of CRC-32C.
    const uint32_t needed = uint32_t((uint64_t{length} + chunk - 1) / chunk) * width;
    uint32_t checksumOffset;
    uint32_t checksumLength;
    if (verify) {
        // The offset and length come from the block itself, so they are tested against the record
        // before use. The sum is taken in 64 bits, because a large stored length would wrap in 32
        // and seem to fit. An offset below 8 would place the checksums over the blob's own head.
        checksumOffset = blob[3];
        checksumLength = GetLe32(blob + 4);
        const uint64_t areaEnd =
            uint64_t{kRefs3SelfRecordBlobOffset} + checksumOffset + checksumLength;
        if (areaEnd > recordLength || areaEnd <= kRefs3SelfRecordBlobOffset || checksumOffset < 8) {
            return REFS_ERROR(m_pLog, api::kNtChecksumError, kSource);
        }
    } else {
        checksumOffset = 8;
        checksumLength = needed;
    }
    // Both local arrays below are sized by this limit, so the copies into them depend on this test
    // coming first.
    if (checksumLength > kRefs3SelfRecordMaxChecksumBytes) {
        return REFS_ERROR(m_pLog, api::kNtCrcError, kSource);
    }
    // The checksums a computation writes must stay inside the record.
    if (!verify &&
        uint64_t{kRefs3SelfRecordBlobOffset} + checksumOffset + checksumLength > recordLength) {
        return REFS_ERROR(m_pLog, boundsStatus, kSource);
    }
    // The blob header and checksums, kept aside while the record is zeroed.
    uint8_t saved[256 + kRefs3SelfRecordMaxChecksumBytes] = {};
    const uint32_t savedLength = verify ? checksumOffset + checksumLength : 8 + checksumLength;
    if (verify) {
        if (savedLength > sizeof(saved)) {
            return REFS_ERROR(m_pLog, api::kNtChecksumError, kSource);
        }
        std::memcpy(saved, blob, savedLength);
    } else {
        saved[2] = kind;
        saved[3] = uint8_t(checksumOffset);
        PutLe32(saved + 4, checksumLength);
    }
    const uint64_t entry0 = tuple.Lcn[0];
    // The stored checksums must be zero while summing: the sum cannot cover its own value, and
    // both directions have to see the same bytes here.
    std::memset(record, 0, recordLength);
    Result status = api::kOk;
    uint8_t sums[kRefs3SelfRecordMaxChecksumBytes] = {};
    // A computation has already returned for this case, since its length equals needed. A
    // verification still gets here when the stored length is small but the block needs more
    // entries than the array holds.
    if (needed > sizeof(sums)) {
        status = verify ? api::kNtChecksumError : api::kNtCrcError;
    } else {
        SumBlock(block, length, chunk, kind, sums);
        if (verify) {
            // The length is compared before memcmp, so the comparison stays within checksums that
            // were really stored. A longer stored area is accepted and its extra bytes are
            // ignored.
            if (saved[2] != kind || checksumLength < needed ||
                std::memcmp(sums, saved + checksumOffset, needed) != 0) {
                status = api::kNtChecksumError;
            }
        } else {
            std::memcpy(saved + 8, sums, needed);
        }
    }
    // The record is rebuilt on failure as well. Its first entry is taken from the tuple passed in,
    // not from what the block held, and bytes outside that entry and the saved blob stay zero.
    PutLe64(record, entry0);
    std::memcpy(blob, saved, savedLength);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// A variant whose record is passed separately and whose block is only read, so nothing is zeroed
// for the sum. The length must be a non-zero multiple of 64 KiB. No record size is passed: the
// caller must provide room for the blob offset, an 8-byte head and 8 bytes per 64 KiB.
bool CFileSystemRefs::ComputeOrVerifySelfChecksumBlock(CmsTrCtx*, const uint8_t* block,
                                                       uint32_t length, const LcnTuple& tuple,
                                                       LcnWithChecksum* record, bool verify) {
    if (block == nullptr || record == nullptr || length == 0 || length % kLargeSelfChunk != 0) {
        return false;
    }
    auto* out = reinterpret_cast<uint8_t*>(record);
    const uint32_t count = length / kLargeSelfChunk;
    uint8_t* sums = out + kRefs3SelfRecordBlobOffset + 8;
    if (verify) {
        // The record was read from disk: its blob must hold a CRC-64 for
        // every 64 KiB before any is compared.
        const uint8_t* blob = out + kRefs3SelfRecordBlobOffset;
        // The count is widened before multiplying, so the comparison with the stored length is
        // made in 64 bits.
        if (blob[2] != kKindCrc64 || blob[3] != 8 || GetLe32(blob + 4) < uint64_t{count} * 8) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t crc = DoCrc64(block + uint64_t{i} * kLargeSelfChunk, kLargeSelfChunk);
            if (GetLe64(sums + 8 * i) != crc) {
                return false;
            }
        }
        return true;
    }
    // Clears exactly the part written below, including blob bytes that get no value of their own.
    // A 128 KiB block has count 2, so the blob head is followed by 16 checksum bytes.
    std::memset(out, 0, kRefs3SelfRecordBlobOffset + 8 + size_t{count} * 8);
    PutLe64(out, tuple.Lcn[0]);
    out[kRefs3SelfRecordBlobOffset + 2] = kKindCrc64;
    out[kRefs3SelfRecordBlobOffset + 3] = 8;
    PutLe32(out + kRefs3SelfRecordBlobOffset + 4, count * 8);
    for (uint32_t i = 0; i < count; ++i) {
        PutLe64(sums + 8 * i, DoCrc64(block + uint64_t{i} * kLargeSelfChunk, kLargeSelfChunk));
    }
    return true;
}

// Reads a block and lets the given callback judge it. The returned status is that of the read
// alone: a block that reads well but fails its check still returns kOk, so callers must look at
// valid to tell the two apart.
Result CFileSystemRefs::ReadAndRepairSelfChecksumBlock(CmsTrCtx* ctx, const LcnTuple& tuple,
                                                       uint32_t clusters, uint8_t* buffer,
                                                       Refs3SelfCheckFn check, Refs3SelfCompareFn,
                                                       bool* valid) {
    if (valid != nullptr) {
        *valid = false;
    }
    const uint64_t bytes = uint64_t{clusters} << m_clusterShift;
    // The transfer length is a 32-bit value, so larger blocks are refused instead of being cut
    // short. The cluster test keeps the shift below from losing high bits.
    if (buffer == nullptr || bytes == 0 || bytes > 0xFFFFFFFFu ||
        tuple.Lcn[0] > (~uint64_t{0} >> m_clusterShift)) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    uint64_t offset = tuple.Lcn[0] << m_clusterShift;
    const Result status = ReadWriteBytes(offset, uint32_t(bytes), buffer, RwCmdRead);
    // A missing check counts as a failed one, so a caller cannot get a valid block without passing
    // a callback.
    const bool good =
        status == api::kOk && check != nullptr && check(ctx, this, buffer, uint32_t(bytes), tuple);
    if (!good) {
        // No other copy is tried: the caller sees a block that checks as
        // nothing.
        std::memset(buffer, 0xEF, size_t(bytes));
    } else if (valid != nullptr) {
        *valid = true;
    }
    return status;
}

// ==== the page table and pins ====

Result CFileSystemRefs::ReadWritePage(SmsPage* page, uint32_t command) {
    // A page has at most four clusters, the size of a tuple. A page of zero clusters passes
    // without a buffer, and the loop then moves nothing.
    if (page == nullptr || page->PageClusters > 4 || (page->PageClusters != 0 && !page->Buffer)) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // Clusters are moved one by one because a tuple need not be contiguous. An error on a later
    // cluster leaves the earlier ones already transferred, so after a failed read the buffer may
    // be partly filled.
    for (uint32_t i = 0; i < page->PageClusters; ++i) {
        const uint64_t lcn = page->RealTuple.Lcn[i];
        // Tested before the shift: with a shift of 12, cluster numbers from 2^52 upwards would
        // lose high bits and point at a different, valid-looking offset.
        if (lcn > (~uint64_t{0} >> m_clusterShift)) {
            return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
        }
        uint64_t offset = lcn << m_clusterShift;
        const Result status = ReadWriteBytes(offset, m_clusterSize,
                                             page->Buffer + size_t{i} * m_clusterSize, command);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    return api::kOk;
}

// ==== verified pages ====

// A table object's pages leave with it, and a later open of the same file or
// folder would read and verify them again. Copies of verified pages stay
// here, found by their first real cluster and used only when the reference
// names the same clusters and the same checksums: a page rewritten elsewhere
// carries other checksums, and every write or discard through the volume
// forgets what it covers. The oldest copies go first past the budget.
struct CFileSystemRefs::VerifiedPages {
    // One allocation holds the entry, then SumBytes of checksums, then the page data, so a single
    // Free releases it all. Hash must stay the first member, because Find casts the hash entry
    // back to an Entry.
    struct Entry {
        SmsHashEntry Hash;  // key: the first real cluster
        Entry* Newer;
        Entry* Older;
        // The tuple as the reference names it, while the key is the translated cluster. A hit
        // needs both to agree, so a tuple now translated to another place, or a place now named by
        // another tuple, does not match.
        LcnTuple Tuple;
        uint32_t Clusters;
        uint8_t ChecksumType;
        uint32_t SumBytes;
        uint8_t* Sums() { return reinterpret_cast<uint8_t*>(this + 1); }
        uint8_t* Data() { return Sums() + SumBytes; }
    };
    // Counts page data only, not the entries or their checksums. With 16 KiB pages, 64 MiB holds
    // 4096 copies.
    static constexpr uint64_t kBudget = uint64_t{64} << 20;

    explicit VerifiedPages(api::IBaseMemoryManager* mm) : Mm(mm), Index(mm) {}
    ~VerifiedPages() {
        while (Oldest != nullptr) {
            Drop(Oldest);
        }
    }

    // Either neighbour may be missing, in which case the list's own end pointer is moved instead.
    // The byte count is reduced from Clusters and Shift, so Shift must be the value that was in
    // force when the entry was added.
    void Unlink(Entry* e) {
        (e->Newer != nullptr ? e->Newer->Older : Newest) = e->Older;
        (e->Older != nullptr ? e->Older->Newer : Oldest) = e->Newer;
        Bytes -= uint64_t{e->Clusters} << Shift;
    }
    void Drop(Entry* e) {
        // The index entry lives inside the allocation, so it has to leave the index and the list
        // before the memory is freed.
        Index.Delete(e->Hash.Key);
        Unlink(e);
        Mm->Free(e);
    }
    Entry* Find(uint64_t firstCluster) const {
        // A lookup does not move the entry in the list, so age means time since it was kept, not
        // since it was last used.
        return reinterpret_cast<Entry*>(Index.Find(firstCluster));
    }

    api::IBaseMemoryManager* Mm;
    CHashTable Index;
    Entry* Newest = nullptr;
    Entry* Oldest = nullptr;
    uint64_t Bytes = 0;
    // A placeholder until KeepVerifiedPage stores the volume's own shift, which it does before the
    // first entry is added.
    uint8_t Shift = 12;
};

// Drops kept copies that overlap the given clusters. It either walks the list or probes the index
// cluster by cluster, depending on which looks shorter.
void CFileSystemRefs::ForgetVerifiedPages(uint64_t firstCluster, uint64_t clusters) {
    VerifiedPages* cache = m_verifiedPages;
    if (cache == nullptr || cache->Oldest == nullptr || clusters == 0) {
        return;
    }
    // A kept page's clusters follow its first one (see ReadPage): a page
    // starting up to three clusters before the range may reach into it.
    const uint64_t from = firstCluster > 3 ? firstCluster - 3 : 0;
    // A range that wraps past the last cluster number is extended to the largest value instead of
    // ending before it starts.
    const uint64_t to =
        firstCluster + clusters < firstCluster ? ~uint64_t{0} : firstCluster + clusters;
    if (to - from > uint64_t{cache->Index.EntryCount()} * 4) {
        // A long range: the kept pages are fewer than its clusters.
        for (VerifiedPages::Entry* e = cache->Oldest; e != nullptr;) {
            // Drop frees the entry, so the link to the next one has to be read first.
            VerifiedPages::Entry* newer = e->Newer;
            const uint64_t first = e->Hash.Key;
            if (first < to && first + e->Clusters > firstCluster) {
                cache->Drop(e);
            }
            e = newer;
        }
        return;
    }
    for (uint64_t c = from; c < to; ++c) {
        VerifiedPages::Entry* e = cache->Find(c);
        // For a range starting at cluster 10, probing begins at 7. A four-cluster page at 7 covers
        // 7 to 10 and goes; a three-cluster page at 7 ends at 9 and stays.
        if (e != nullptr && c + e->Clusters > firstCluster) {
            cache->Drop(e);
        }
    }
}

void CFileSystemRefs::DropVerifiedPages() {
    if (m_verifiedPages != nullptr) {
        // The object was built with placement new in memory from m_pMM, so its destructor is
        // called by hand, which frees the entries, before the block itself is returned.
        m_verifiedPages->~VerifiedPages();
        m_pMM->Free(m_verifiedPages);
        m_verifiedPages = nullptr;
    }
}

// Saves a copy of a page that has passed its checks. Nothing is reported on failure: each
// allocation or index error just leaves the page out of the cache. The caller must pass a
// contiguous page, as ForgetVerifiedPages relies on that.
void CFileSystemRefs::KeepVerifiedPage(const SmsPage* page, uint8_t checksumType,
                                       const uint8_t* sums, uint32_t sumBytes) {
    const uint64_t bytes = uint64_t{page->PageClusters} << m_clusterShift;
    if (m_verifiedPages == nullptr) {
        void* memory = m_pMM->Malloc(sizeof(VerifiedPages), 0);
        if (memory == nullptr) {
            return;
        }
        auto* made = ::new (memory) VerifiedPages(m_pMM);
        // The cache is published in m_verifiedPages only after its index is ready, so other
        // methods see either null or a usable cache.
        if (made->Index.Init(4096) != api::kOk) {
            made->~VerifiedPages();
            m_pMM->Free(memory);
            return;
        }
        m_verifiedPages = made;
    }
    VerifiedPages* cache = m_verifiedPages;
    cache->Shift = m_clusterShift;
    // An older copy under the same first cluster has already been judged not to match, and the
    // index lookup answers with one entry per key, so it is replaced.
    if (VerifiedPages::Entry* old = cache->Find(page->RealTuple.Lcn[0])) {
        cache->Drop(old);
    }
    // Room is made before the new copy is allocated. If that allocation then fails, the copies
    // dropped here stay gone, which costs only later reads.
    while (cache->Oldest != nullptr && cache->Bytes + bytes > VerifiedPages::kBudget) {
        cache->Drop(cache->Oldest);
    }
    void* memory = m_pMM->Malloc(sizeof(VerifiedPages::Entry) + sumBytes + size_t(bytes), 0);
    if (memory == nullptr) {
        return;  // a page not kept is only read again
    }
    auto* e = static_cast<VerifiedPages::Entry*>(memory);
    e->Hash.Next = nullptr;
    e->Hash.Key = page->RealTuple.Lcn[0];
    e->Tuple = page->Tuple;
    e->Clusters = page->PageClusters;
    e->ChecksumType = checksumType;
    e->SumBytes = sumBytes;
    std::memcpy(e->Sums(), sums, sumBytes);
    std::memcpy(e->Data(), page->Buffer, size_t(bytes));
    // The entry is not in the list or in the byte count yet, so on failure freeing the memory is
    // the whole cleanup.
    if (!cache->Index.Add(&e->Hash)) {
        m_pMM->Free(memory);
        return;
    }
    // The new entry joins at the newest end. If the list was empty it becomes the oldest as well,
    // which is where eviction starts.
    e->Older = cache->Newest;
    e->Newer = nullptr;
    (cache->Newest != nullptr ? cache->Newest->Newer : cache->Oldest) = e;
    cache->Newest = e;
    cache->Bytes += bytes;
}

namespace {

// Clusters one after the other from the first: the only pages kept.
bool ContiguousTuple(const LcnTuple& tuple, uint32_t clusters) {
    // The tuple 100, 101, 102, 103 passes and 100, 101, 200, 201 does not. Kept pages must be
    // contiguous because a write looks for them only up to three clusters before its range.
    for (uint32_t i = 1; i < clusters; ++i) {
        if (tuple.Lcn[i] != tuple.Lcn[0] + i) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Fills a page's buffer in one of two ways. With a checksum blob, the contents come from the cache
// or the device and must pass the blob and the table's own check. Without one, the page is taken
// as new and gets a zeroed buffer with a fresh header, with no read. On failure the buffer is
// freed and the page entry stays, so a later pin can try again.
Result CFileSystemRefs::ReadPage(CmsTrCtx* ctx, CmsBPlusTable* table, SmsPage* page,
                                 const SmsChecksumBlob* blob) {
    if (page == nullptr || table == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (page->Buffer != nullptr) {
        return api::kOk;
    }
    const uint64_t bytes = uint64_t{page->PageClusters} << m_clusterShift;
    if (bytes == 0 || page->PageClusters > 4) {
        REFS_ERROR(m_pLog, kLogBadCommand, kSource);
        return api::kErrInvalid;
    }
    Result status = api::kOk;
    // Tables with this flag name real clusters directly, so their pages can be reached without the
    // container translation.
    if ((table->TableFlags() & kRefs3TableRealClusters) != 0) {
        page->RealTuple = page->Tuple;
    } else {
        if (m_container == nullptr) {
            return REFS_ERROR(m_pLog, api::kNtVolumeDismounted, kSource);
        }
        // This step applies to new pages, which come without a blob. The flag on the page records
        // that the container was marked, so the call is not repeated for the same page.
        if (blob == nullptr && (page->Flags & kRefs3PageStationary) == 0) {
            status = m_container->SetContainerStationaryVolatile(ctx, page->Tuple, true);
            if (status != api::kOk) {
                return REFS_ERROR(m_pLog, status, kSource);
            }
            page->Flags |= kRefs3PageStationary;
        }
        status =
            m_container->ContainerLcnTupleToRealLcnTupleUnsafe(ctx, page->Tuple, &page->RealTuple);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    auto* buffer = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bytes), 0));
    if (buffer == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    // Leaves the page without a buffer, so the early return at the top does not mistake it for a
    // loaded one. A checksum mismatch is passed on as kErrInconsistent; other errors keep their
    // value.
    auto fail = [&](Result why) {
        m_pMM->Free(buffer);
        page->Buffer = nullptr;
        page->Flags &= ~kRefs3PageLoaded;
        return REFS_ERROR(m_pLog, why == api::kNtChecksumError ? api::kErrInconsistent : why,
                          kSource);
    };
    if (blob != nullptr) {
        // Attached before the contents are known, because ReadWritePage and CheckPage work through
        // the page. From here on, an error has to leave through fail, which detaches the buffer
        // again.
        page->Buffer = buffer;
        const SmsChecksumFamily* family = MetadataChecksumFamilyOf(blob->ChecksumType);
        // GetChecksumLength is called only after the family and its functions are known to exist,
        // and the blob must hold at least that many bytes. A malformed blob is still read from the
        // device first, so a read error is reported ahead of it.
        const bool wellFormed =
            family != nullptr && family->VerifyChecksum != nullptr &&
            family->GetChecksumLength != nullptr &&
            blob->ChecksumOffset == sizeof(SmsChecksumBlob) &&
            blob->ChecksumLength >= family->GetChecksumLength(this, uint32_t(bytes));
        const uint32_t sumBytes = wellFormed ? family->GetChecksumLength(this, uint32_t(bytes)) : 0;
        // A check's read map learns of every page from the device.
        const bool keepable = wellFormed && m_readMap == nullptr &&
                              ContiguousTuple(page->RealTuple, page->PageClusters);
        VerifiedPages::Entry* kept = keepable && m_verifiedPages != nullptr
                                         ? m_verifiedPages->Find(page->RealTuple.Lcn[0])
                                         : nullptr;
        // The key proves only the first real cluster. Size, tuple, checksum type and the checksum
        // bytes must agree too, otherwise the page is read from the device as if nothing had been
        // kept.
        if (kept != nullptr &&
            (kept->Clusters != page->PageClusters || !(kept->Tuple == page->Tuple) ||
             kept->ChecksumType != blob->ChecksumType || kept->SumBytes != sumBytes ||
             std::memcmp(kept->Sums(), blob->Entries(), sumBytes) != 0)) {
            kept = nullptr;
        }
        if (kept != nullptr) {
            std::memcpy(buffer, kept->Data(), size_t(bytes));
            page->Flags |= kRefs3PageLoaded;
        } else {
            status = ReadWritePage(page, RwCmdRead);
            if (status != api::kOk) {
                return fail(status);
            }
            page->Flags |= kRefs3PageLoaded;
            // The blob comes from the parent's reference: its kind picks the
            // family, its entries follow its 8-byte head (the reference's
            // length covers no other form) and must cover the whole page.
            if (!wellFormed) {
                return fail(api::kNtChecksumError);
            }
            uint32_t firstBad = 0;
            uint32_t badLength = 0;
            status = family->VerifyChecksum(this, buffer, uint32_t(bytes), 0,
                                            const_cast<uint8_t*>(blob->Entries()), &firstBad,
                                            &badLength);
            if (status != api::kOk) {
                return fail(status);
            }
        }
        // Runs for cached copies as well, because it judges the page against the table that is
        // opening it, which may not be the table it was first read for.
        status = table->CheckPage(ctx, page);
        if (status != api::kOk) {
            return fail(status);
        }
        // Keeping waits until both checks have passed. A page that came from the cache is already
        // there and is not copied again.
        if (kept == nullptr && keepable) {
            KeepVerifiedPage(page, blob->ChecksumType, blob->Entries(), sumBytes);
        }
    } else {
        std::memset(buffer, 0, size_t(bytes));
        page->Buffer = buffer;
        page->Flags |= kRefs3PageLoaded;
        SmsBigIdentifier id = {};
        const bool hasId = RootOwnerId(table, &id);
        FormatPageHeader(reinterpret_cast<SmsPageHeader*>(buffer), page->Tuple,
                         kRefs3SignatureBTable, hasId ? &id : nullptr);
    }
    // Set last, after every check. PinSinglePageWorker calls ReadPage while this flag is missing,
    // so a page that failed is not handed out as ready.
    page->Flags |= kRefs3PageValid;
    return api::kOk;
}

// Makes a page entry and adds it to the table's page table. The returned page carries one pin that
// belongs to the caller; null means failure, with nothing left behind. The buffer is not allocated
// here.
SmsPage* CFileSystemRefs::InsertNewPageTableEntry(CmsTrCtx* ctx, SmsView* view,
                                                  const LcnTuple& tuple, uint32_t clusters,
                                                  bool newDirty, bool) {
    CmsBPlusTable* table = view != nullptr ? view->Table : nullptr;
    SmsCacheInfo* cache = table != nullptr ? table->CacheInfo() : nullptr;
    if (cache == nullptr || cache->PageTable == nullptr) {
        return nullptr;
    }
    auto* page = static_cast<SmsPage*>(m_pMM->Malloc(sizeof(SmsPage), 0));
    if (page == nullptr) {
        return nullptr;
    }
    std::memset(page, 0, sizeof(SmsPage));
    page->Tuple = tuple;
    page->Table = table;
    page->Level = kRefs3LevelUnknown;
    page->Pins = 1;
    page->CreationGeneration = view->Generation;
    page->PageClusters = clusters;
    // The page's head is the hash entry: its link, then the first cluster.
    static_assert(offsetof(SmsPage, Tuple) == offsetof(SmsHashEntry, Key));
    // Until Add succeeds nothing else refers to the page, so it can simply be freed on failure.
    if (!cache->PageTable->Add(reinterpret_cast<SmsHashEntry*>(page))) {
        m_pMM->Free(page);
        return nullptr;
    }
    // A new page is made dirty at once. If that fails, the entry leaves the page table before it
    // is freed, or a later lookup would find freed memory.
    if (newDirty) {
        page->Flags |= kRefs3PageNewFlags;
        CmsCompositeBase* composite = table->GetComposite();
        const Result status =
            composite != nullptr ? composite->SetDirty(ctx, view, page) : api::kNtInvalidParameter;
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
            cache->PageTable->Delete(tuple.Lcn[0]);
            m_pMM->Free(page);
            return nullptr;
        }
    }
    // The pin is counted against the transaction only once nothing more can fail, so the error
    // paths above have no count to take back.
    if (!Refs3TableExcludedFromPins(table)) {
        Refs3CountPin(ctx, 1);
    }
    if (ctx != nullptr) {
        ctx->Flags |= kCtxPageEntryMade;
    }
    table->Master()->SetStateFlags(kMasterHasPages);
    return page;
}

// Finds a page and adds a pin, which the caller must release. The pin is not counted against the
// transaction here; PinSinglePageWorker does that.
SmsPage* CFileSystemRefs::LookupPageTableEntry(CmsTrCtx*, CmsBPlusTable* table,
                                               const LcnTuple& tuple) {
    SmsCacheInfo* cache = table != nullptr ? table->CacheInfo() : nullptr;
    if (cache == nullptr || cache->PageTable == nullptr) {
        return nullptr;
    }
    auto* page = reinterpret_cast<SmsPage*>(cache->PageTable->Find(tuple.Lcn[0]));
    // The index knows only the first cluster, so the whole tuple is compared. A page being torn
    // down is treated as absent.
    if (page == nullptr || page->Teardown != 0 || !(page->Tuple == tuple)) {
        return nullptr;
    }
    ++page->Pins;
    return page;
}

// Pins one page for a view and loads it if needed. pinCount asks for a number of pins on entry and
// tells how many are held on success. writePending reports that the page must be copied before it
// is changed, and retry that the caller may look the page up again. On failure no pins remain, and
// a page passed in handedOver has lost its pin too.
Result CFileSystemRefs::PinSinglePageWorker(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple,
                                            uint32_t clusters, uint32_t flags, uint16_t& pinCount,
                                            const SmsChecksumBlob* blob, SmsPageHeader** header,
                                            SmsPage** page, bool* writePending, bool* retry,
                                            SmsPage** handedOver) {
    if (writePending != nullptr) {
        *writePending = false;
    }
    if (retry != nullptr) {
        *retry = false;
    }
    if (header != nullptr) {
        *header = nullptr;
    }
    if (page != nullptr) {
        *page = nullptr;
    }
    if (view == nullptr || view->Table == nullptr || page == nullptr || pinCount == 0 ||
        clusters == 0 || clusters > 4) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    CmsBPlusTable* table = view->Table;
    uint32_t requested = pinCount;
    SmsPage* p = nullptr;
    bool created = false;
    bool handed = false;
    if (handedOver != nullptr && *handedOver != nullptr) {
        // The caller's pin moves into this call. Clearing the pointer keeps the caller from
        // releasing it a second time.
        p = *handedOver;
        *handedOver = nullptr;
        handed = true;
    } else {
        p = LookupPageTableEntry(ctx, table, tuple);
        if (p == nullptr) {
            if ((flags & kRefs3PinCachedOnly) != 0) {
                return api::kNtDeletePending;
            }
            if ((flags & kRefs3PinCachedOnlyQuiet) != 0) {
                return api::kNtNoneMapped;
            }
            // An entry under the first cluster that is going away, or that
            // names other clusters, cannot be pinned under this tuple.
            SmsCacheInfo* cache = table->CacheInfo();
            const auto* present =
                cache != nullptr && cache->PageTable != nullptr
                    ? reinterpret_cast<const SmsPage*>(cache->PageTable->Find(tuple.Lcn[0]))
                    : nullptr;
            if (present != nullptr) {
                // A page being torn down will leave the table, so trying again can succeed. A live
                // entry that shares the first cluster but not the rest means two references
                // disagree, which is reported as corruption.
                if (present->Teardown != 0) {
                    if (retry != nullptr) {
                        *retry = true;
                    }
                    return api::kNtDeletePending;
                }
                return REFS_ERROR(m_pLog, api::kNtCorruptTable, kSource);
            }
            p = InsertNewPageTableEntry(ctx, view, tuple, clusters, (flags & kRefs3PinNew) != 0,
                                        false);
            if (p == nullptr) {
                return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
            }
            created = true;
        }
    }
    const bool createdNew = created && (flags & kRefs3PinNew) != 0;
    uint32_t held = 1;
    bool stale = false;
    bool markedPending = false;
    // Skipped for a page just made as new and for one handed over; these are judged only by the
    // status tests further down.
    if (!createdNew && !handed) {
        if ((p->DeletedGeneration != 0 && p->IsDeleted(view)) || (p->Flags & kPageDiscarded) != 0) {
            stale = true;
        } else {
            if ((flags & kRefs3PinChase) != 0 && p->NewerCopy != nullptr) {
                // From here p may be a newer copy than the one the tuple names, so the later
                // flags, pins and tests apply to that copy.
                p = p->ChaseNewPage(ctx, view);
            }
            // A page already dirty for this view can be changed in place. Otherwise it is marked,
            // and the caller has to make the copy.
            if ((flags & kRefs3PinWritePin) != 0 &&
                (p->DirtyGeneration == 0 || !p->IsDirty(view))) {
                p->Flags |= kRefs3PageWritePending | kPageWritePinned;
                markedPending = true;
                // A page about to be copied gets a single pin, even if two were asked for, because
                // the copy will take the place of the second one. pinCount tells the caller about
                // the change.
                requested = 1;
                if (writePending != nullptr) {
                    *writePending = true;
                }
            }
        }
    }
    // The lookup, the insertion or the handover already supplied one pin. A request for 2 adds one
    // more and holds 2.
    if (requested > 1) {
        p->Pins += requested - 1;
        held = requested;
    }
    // The entry made here, or the caller's pin handed over, is counted
    // already.
    const uint32_t counted = held - ((created || handed) ? 1 : 0);
    if (counted != 0 && !Refs3TableExcludedFromPins(table)) {
        Refs3CountPin(ctx, int32_t(counted));
    }
    if (view->Level != kRefs3ViewLevelUnknown && view->Level != p->Level) {
        p->Level = view->Level;
    }

    Result status = api::kOk;
    // Tested after pinning, and again for a chased page, since the checks above looked at the page
    // first found.
    const bool geometry = (p->Flags & kPageDiscarded) != 0 || GeometryChanged(view);
    const bool deleted = p->DeletedGeneration != 0 && p->IsDeleted(view);
    if (stale || geometry || deleted) {
        status = api::kNtDeletePending;
        // Retry is offered when the geometry changed but the page is not deleted, or when the page
        // was stale and the geometry is unchanged. A page that is deleted while the geometry has
        // changed as well gets no retry.
        if (retry != nullptr && ((geometry && !deleted) || (!geometry && stale))) {
            *retry = true;
        }
    } else if (((flags & kRefs3PinChase) != 0 && p->HasNewPage(view) != nullptr) ||
               (p->Flags & kPageReplaced) != 0) {
        // A newer copy exists or the page has left the table. The page itself was pinned
        // correctly, but the caller should descend again to reach its replacement.
        status = api::kNtNotCapable;
        if (retry != nullptr) {
            *retry = true;
        }
    } else if ((flags & kRefs3PinNoRead) == 0 && (p->Flags & kRefs3PageValid) == 0) {
        // After a failed metadata write nothing more is loaded; pages that are already valid do
        // not reach this branch and can still be pinned.
        if (IsMetadataWriteFailed()) {
            status = REFS_ERROR(m_pLog, api::kNtVolumeDismounted, kSource);
        } else {
            // Passing no blob makes ReadPage build an empty page instead of reading one, so this
            // flag decides between fresh and stored contents.
            status =
                ReadPage(ctx, table, p, (p->Flags & kRefs3PageNoChecksum) != 0 ? nullptr : blob);
            if (status != api::kOk) {
                REFS_ERROR(m_pLog, status, kSource);
            }
        }
    }
    if (status != api::kOk) {
        // The marks are removed only if this call set them; another holder may have a write
        // pending on the same page.
        if (markedPending) {
            p->Flags &= ~(kRefs3PageWritePending | kPageWritePinned);
            if (writePending != nullptr) {
                *writePending = false;
            }
        }
        // A new page that could not be completed must not be written out as dirty, so its dirty
        // state is cleared and it is flagged as abandoned before the pins go.
        if (createdNew) {
            p->DirtyGeneration = 0;
            p->Flags &= ~kRefs3PageNewBuffer;
            p->Flags |= kPageAbandonedNew;
        }
        ReleasePins(ctx, p, held);
        return status;
    }
    pinCount = uint16_t(held);
    *page = p;
    if (header != nullptr) {
        *header = reinterpret_cast<SmsPageHeader*>(p->Buffer);
    }
    return api::kOk;
}

// Pins a page with exactly one pin, without allocating clusters or copying. For a new page it also
// records an undo entry, so that an abort takes the page back.
Result CFileSystemRefs::PinSinglePage(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple,
                                      uint32_t clusters, uint32_t flags,
                                      const SmsChecksumBlob* blob, SmsPageHeader** header,
                                      SmsPage** page) {
    if (ctx == nullptr || view == nullptr || page == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    SmsUndoRecord* undo = nullptr;
    if ((flags & kRefs3PinNew) != 0) {
        // Allocated before the pin, so running out of memory here leaves no page to take back.
        undo = ctx->AllocateUndo(view->Table, kRefs3UndoNewPage, 0, 0);
        if (undo == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
    }
    auto dropUndo = [&]() {
        // AllocateUndo can answer with a marker instead of a real record. A marker is neither
        // filled in nor freed.
        if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
            ctx->FreeUndoRecord(undo);
        }
    };
    uint16_t pins = 1;
    Result status = PinSinglePageWorker(ctx, view, tuple, clusters, flags, pins, blob, header, page,
                                        nullptr, nullptr, nullptr);
    if (status != api::kOk) {
        dropUndo();
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
        SmsLookupStack* stack = nullptr;
        status = ctx->PopLookupStack(&stack);
        if (status != api::kOk) {
            dropUndo();
            // The outputs are cleared before the pin is released, so the caller does not see a
            // page it no longer holds.
            SmsPage* taken = *page;
            *page = nullptr;
            if (header != nullptr) {
                *header = nullptr;
            }
            taken->DirtyGeneration = 0;
            taken->Flags = (taken->Flags & ~kRefs3PageNewBuffer) | kPageAbandonedNew;
            ReleasePins(ctx, taken, 1);
            return REFS_ERROR(m_pLog, status, kSource);
        }
        // The lookup stack is borrowed to carry the page into the undo record. The pointer is
        // reset before the stack goes back, so its next user does not find this page in it.
        stack->Page = *page;
        ctx->FormatUndoRecord(undo, stack, nullptr);
        stack->Page = nullptr;
        ctx->PushLookupStack(stack);
    }
    return api::kOk;
}

// Allocation and release both ask here, so clusters go back to the allocator they came from. A
// table whose master has no allocator falls back to the small one.
CmsAllocatorBase* CFileSystemRefs::AllocatorFor(CmsBPlusTable* table) const {
    CmsBPlusTable* master = table != nullptr ? table->Master() : nullptr;
    CmsAllocatorBase* allocator = master != nullptr ? master->Allocator() : nullptr;
    return allocator != nullptr ? allocator : m_smallAllocator;
}

// Allocates the clusters of one page and lays them out as a tuple. The caller's tuple is written
// only on success, and each later failure gives the clusters back.
Result CFileSystemRefs::AllocatePageTuple(CmsTrCtx* ctx, CmsBPlusTable* table, uint32_t clusters,
                                          LcnTuple* tuple) {
    CmsAllocatorBase* allocator = AllocatorFor(table);
    if (allocator == nullptr || clusters == 0 || clusters > 4) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    const RANGE request = {0, clusters};
    uint32_t allocationFlags = kRefs3AllocMetadata;
    if ((table->TableFlags() & kRefs3TableFlag4000000) != 0) {
        allocationFlags |= kRefs3AllocSpecialTable;
    }
    Result status =
        allocator->AllocateLcns(ctx, runs, request, allocationFlags, m_metadataTier, nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    LcnTuple laid = {};
    uint32_t at = 0;
    uint32_t runCount = 0;
    bool tooMany = false;
    // Runs are unrolled in order: a run of 2 at 100 and a run of 2 at 200 become 100, 101, 200,
    // 201. Unused tuple slots stay 0.
    for (const RANGE& run : runs) {
        if (run.Length == 0) {
            continue;
        }
        ++runCount;
        for (uint64_t c = 0; c < run.Length; ++c) {
            if (at < 4) {
                laid.Lcn[at++] = run.Start + c;
            } else {
                tooMany = true;
            }
        }
    }
    // An allocator that answers other than the clusters asked, or a cluster
    // 0 (no location), gives them back.
    if (tooMany || at != clusters || laid.Lcn[0] == 0) {
        allocator->FreeLcns(ctx, runs, runCount, 0, nullptr, nullptr);
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // The translation for the new clusters is loaded now, while a failure can still be answered by
    // freeing them.
    if ((table->TableFlags() & kRefs3TableRealClusters) == 0 && m_container != nullptr) {
        status = m_container->PopulateContainerCache(ctx, laid);
        if (status != api::kOk) {
            allocator->FreeLcns(ctx, runs, runCount, 0, nullptr, nullptr);
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    *tuple = laid;
    return api::kOk;
}

// Pins a page for reading or writing, with three outcomes. A tuple whose first cluster is 0 gets
// clusters and a new page. A page that needs no copy is returned as it is, for oldPage too.
// Otherwise the page is copied to new clusters, tuple receives the new location, page the copy and
// oldPage the original. Each page returned carries a pin for the caller to release.
Result CFileSystemRefs::PinCommon(CmsTrCtx* ctx, SmsView* view, LcnTuple* tuple, uint32_t clusters,
                                  uint32_t flags, const SmsChecksumBlob* blob,
                                  SmsPageHeader** header, SmsPageHeader** oldHeader, SmsPage** page,
                                  SmsPage** oldPage, SmsPage** handedOver) {
    if (header != nullptr) {
        *header = nullptr;
    }
    if (oldHeader != nullptr) {
        *oldHeader = nullptr;
    }
    if (page != nullptr) {
        *page = nullptr;
    }
    if (oldPage != nullptr) {
        *oldPage = nullptr;
    }
    if (ctx == nullptr || view == nullptr || view->Table == nullptr || tuple == nullptr ||
        page == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    CmsBPlusTable* table = view->Table;
    Result status = api::kOk;
    // Queued before anything is allocated or pinned, so a failure here needs no cleanup.
    if ((flags & (kRefs3PinWrite | kRefs3PinWriteIntent)) != 0 && view->NoTreeUpdate == 0) {
        status = table->EnqueueTreeUpdate(ctx, 0);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // Cluster 0 stands for no location. AllocatePageTuple refuses to hand it out as a first
    // cluster, so a real page cannot be mistaken for a request for a new one.
    const bool newPage = tuple->Lcn[0] == 0;
    SmsUndoRecord* undo = nullptr;
    auto dropUndo = [&]() {
        if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
            ctx->FreeUndoRecord(undo);
        }
        undo = nullptr;
    };
    if (!newPage && (flags & kRefs3PinWrite) != 0) {
        flags |= kRefs3PinWritePin;
    }
    if (newPage) {
        // The undo record comes first, so that once clusters are taken no later allocation of the
        // record can fail.
        undo = ctx->AllocateUndo(table, kRefs3UndoNewPage, 0, 0);
        if (undo == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        status = AllocatePageTuple(ctx, table, clusters, tuple);
        if (status != api::kOk) {
            dropUndo();
            return REFS_ERROR(m_pLog, status, kSource);
        }
        flags |= kRefs3PinNew;
    }
    flags |= kRefs3PinChase;
    // When oldPage is wanted, page and oldPage may be the same page, and each needs its own pin.
    // If a copy is due, the worker lowers this to 1 for the original.
    uint16_t pins = oldPage != nullptr ? 2 : 1;
    SmsPage* pinned = nullptr;
    SmsPageHeader* pinnedHeader = nullptr;
    bool writePending = false;
    status = PinSinglePageWorker(ctx, view, *tuple, clusters, flags, pins, blob, &pinnedHeader,
                                 &pinned, &writePending, nullptr, handedOver);
    if (status != api::kOk) {
        dropUndo();
        if (newPage) {
            // The clusters just taken go back: nothing holds them.
            RANGE runs[kRefs3MaxAllocationRuns] = {};
            // The tuple is turned back into runs for the allocator and then cleared, so the caller
            // sees a page without a location again, not clusters already returned.
            const uint32_t count = CompactLcnToRange(*tuple, runs);
            AllocatorFor(table)->FreeLcns(ctx, runs, count, 0, nullptr, nullptr);
            *tuple = LcnTuple{};
        }
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (newPage) {
        if (undo != nullptr && !IsRefs3UndoMarker(undo)) {
            SmsLookupStack* stack = nullptr;
            status = ctx->PopLookupStack(&stack);
            if (status != api::kOk) {
                dropUndo();
                pinned->DirtyGeneration = 0;
                pinned->Flags = (pinned->Flags & ~kRefs3PageNewBuffer) | kPageAbandonedNew;
                ReleasePins(ctx, pinned, pins);
                return REFS_ERROR(m_pLog, status, kSource);
            }
            stack->Page = pinned;
            ctx->FormatUndoRecord(undo, stack, nullptr);
            stack->Page = nullptr;
            ctx->PushLookupStack(stack);
        }
        *page = pinned;
        if (header != nullptr) {
            *header = pinnedHeader;
        }
        if (oldPage != nullptr) {
            *oldPage = pinned;
            if (oldHeader != nullptr) {
                *oldHeader = pinnedHeader;
            }
        }
        return api::kOk;
    }
    // The page was not opened for writing, or is already dirty for this view, so no copy is made.
    if (!writePending) {
        *page = pinned;
        if (header != nullptr) {
            *header = pinnedHeader;
        }
        if (oldPage != nullptr) {
            *oldPage = pinned;
            if (oldHeader != nullptr) {
                *oldHeader = pinnedHeader;
            }
        }
        return api::kOk;
    }

    // Copy on write: the page moves to new clusters; the old one stays,
    // reserved for freeing, for views older than its successor.
    SmsTopLevelAction* action = nullptr;
    // Allocation and copy normally run in their own top-level action. If the table belongs to one
    // of the volume's allocators, the action is used only when that allocator marks the
    // transaction and no allocation is already under way in it.
    bool wantAction = true;
    for (CmsAllocatorBase* owner : {m_containerAllocator, m_mediumAllocator, m_smallAllocator}) {
        if (owner != nullptr && owner->GetTable() == table) {
            wantAction = (owner->GetAllocatorFlags() & kRefs3AllocatorMarksTransaction) != 0 &&
                         (ctx->Flags & kCtxInAllocation) == 0;
            break;
        }
    }
    if (wantAction) {
        status = ctx->BeginTopLevelAction(false, &action);
        if (status != api::kOk) {
            pinned->Flags &= ~(kRefs3PageWritePending | kPageWritePinned);
            ReleasePins(ctx, pinned, pins);
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    // The old page's clusters are freed at the checkpoint: its runs count
    // into the root owner's reserved-free runs.
    pinned->Flags |= kRefs3PageFreeCounted;
    CmsBPlusTable* top = table->TopTable();
    Refs3BindableCountFreeRuns(top != nullptr ? top->Bindable() : nullptr, LcnPages(pinned->Tuple));
    LcnTuple newTuple = {};
    // Remembered because the allocation below can itself change this table and give the page a
    // successor.
    SmsPage* const successorBefore = pinned->NewerCopy;
    status = AllocatePageTuple(ctx, table, clusters, &newTuple);
    if (status == api::kOk && pinned->NewerCopy != successorBefore) {
        // The allocation changed this very table (an allocator whose pages
        // come from itself) and copied the page meanwhile. A second copy
        // would lose that change and leave the first unreachable: the
        // clusters go back and the descent starts again at the newest copy.
        RANGE runs[kRefs3MaxAllocationRuns] = {};
        const uint32_t count = CompactLcnToRange(newTuple, runs);
        AllocatorFor(table)->FreeLcns(ctx, runs, count, 0, nullptr, nullptr);
        pinned->Flags &= ~kRefs3PageWritePending;
        status = api::kNtDeletePending;
    } else if (status == api::kOk) {
        status = AllocatorFor(table)->AllocateAndCopy(ctx, &newTuple, pinned);
    } else {
        pinned->Flags &= ~kRefs3PageWritePending;
    }
    // AllocateAndCopy hands back the copy through the old page's NewerCopy link, so success
    // without that link is treated as an error.
    SmsPage* successor = status == api::kOk ? pinned->NewerCopy : nullptr;
    if (status == api::kOk && successor == nullptr) {
        status = api::kNtInvalidParameter;
    }
    // The allocation may have changed the tree, so both pages are tested against the view again
    // before the copy is handed out.
    if (status == api::kOk && (pinned->IsDeleted(view) || successor->IsDeleted(view))) {
        status = api::kNtDeletePending;
    }
    if (action != nullptr) {
        // A failed commit replaces the status, so it takes the same cleanup path below as a failed
        // copy. The action is released in either case.
        if (status == api::kOk) {
            status = ctx->CommitTopLevelAction(action);
        } else {
            ctx->AbortTopLevelAction(action);
        }
        ctx->ReleaseTopLevelAction(action);
    }
    if (status != api::kOk) {
        // The link is tested first because an abort can already have cut it, as AbortCopyPage
        // does. Cutting it twice would lower the successor count once too often.
        if (successor != nullptr && pinned->NewerCopy == successor) {
            pinned->NewerCopy = nullptr;
            successor->OlderCopy = nullptr;
            if (pinned->SuccessorCount != 0) {
                --pinned->SuccessorCount;
            }
            ReleasePins(ctx, successor, 1);
        }
        ReleasePins(ctx, pinned, pins);
        return REFS_ERROR(m_pLog, status, kSource);
    }
    *tuple = newTuple;
    *page = successor;
    if (header != nullptr) {
        *header = reinterpret_cast<SmsPageHeader*>(successor->Buffer);
    }
    // The old page's pin goes to the caller if it asked for that page; otherwise it is released
    // here.
    if (oldPage != nullptr) {
        *oldPage = pinned;
        if (oldHeader != nullptr) {
            *oldHeader = pinnedHeader;
        }
    } else {
        ReleasePins(ctx, pinned, pins);
    }
    return api::kOk;
}

// ---- undo operations of the pins ----

namespace {

// Abort of a new page: the page is taken back (its clusters are the
// allocation's undo to give back).
Result AbortNewPage(CmsTrCtx*, SmsUndoRecord* record) {
    // A record without a page has nothing to take back and counts as done.
    if (SmsPage* page = record->Pages[0]) {
        page->AbandonNewlyAllocatedPage();
    }
    return api::kOk;
}

// Abort of a copy on write: the old page loses its successor and its write
// pin; the copy is abandoned.
Result AbortCopyPage(CmsTrCtx*, SmsUndoRecord* record) {
    // Slot 0 holds the original and slot 1 the copy. Either may be null, and the links are cut
    // only while they still join these two pages, so a later successor of the original is left
    // alone.
    SmsPage* old = record->Pages[0];
    SmsPage* copy = record->Pages[1];
    if (old != nullptr && copy != nullptr && old->NewerCopy == copy) {
        old->NewerCopy = nullptr;
        if (old->SuccessorCount != 0) {
            --old->SuccessorCount;
        }
    }
    if (copy != nullptr && copy->OlderCopy == old) {
        copy->OlderCopy = nullptr;
    }
    if (old != nullptr) {
        old->Flags &= ~kPageWritePinned;
    }
    if (copy != nullptr) {
        // Abandoned last, after both links are cut, so the original no longer points at the copy
        // when it is given up.
        copy->AbandonNewlyAllocatedPage();
    }
    return api::kOk;
}

}  // namespace

// Registers abort handlers for the two kinds of page undo record. The other two slots of each
// handler stay null. It has to run before a transaction that holds such records is aborted.
void Refs3InstallVolumeUndoHandlers() {
    CmsUndoDispatch::SetHandler(kRefs3UndoCopyPage,
                                SmsUndoHandler{nullptr, AbortCopyPage, nullptr});
    CmsUndoDispatch::SetHandler(kRefs3UndoNewPage, SmsUndoHandler{nullptr, AbortNewPage, nullptr});
}

// ==== end of the page table and pins ====

void CFileSystemRefs::MaskOutRecentlyDeallocated(CmsTrCtx*, const RANGE*, uint32_t, uint8_t*,
                                                 uint64_t) {}

}  // namespace VOZD
