// The volume's page access: device bytes, page headers, self-checksums, the
// pin protocol with copy on write, and the page and range helpers the
// allocator and the tables call back into.
#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

namespace {

// Moves metadata pages between the device and the page tables and hands them out pinned. Bytes go
// through ReadWriteBytes, which also keeps m_verifiedPages, a store of page images, in step with
// the device. PinCommon is the entry for callers: it allocates a place for a new page, lets
// PinSinglePageWorker find, load and pin the record, and for a write to an existing page allocates
// a newer copy. ReadPage fills a record's buffer from zeroes, a kept image or the device. The
// abandon helpers take pages out again when a change is undone, so the flags, copy links and pin
// counts on a record must stay consistent across all these steps.
constexpr const char* kSource = "fsrefs";
// Log code of a pin of a page known to be unusable.
constexpr uint64_t kLogDirtyPagePin = 141;

// LCN << 14 without overflow.
bool ByteOffsetOf(uint64_t lcn, uint64_t* offset) {
    // The largest LCN accepted is 2^50 - 1, since a shift by 14 would push higher bits out of 64.
    // LCN 3 gives byte offset 49152.
    if (lcn > (~uint64_t{0} >> kRefs1BlockShift))
        return false;
    *offset = lcn << kRefs1BlockShift;
    return true;
}

// Drops count pins one at a time, lowering Pins but never below zero before each UnpinCommon call.
// A null page is accepted and does nothing.
void ReleasePins(CmsTrCtx1* ctx, SmsPage1* page, uint32_t count) {
    for (uint32_t i = 0; i < count && page != nullptr; ++i) {
        if (page->Pins != 0)
            --page->Pins;
        page->UnpinCommon(ctx, 3);
    }
}

}  // namespace

// Command 0 reads, 1 writes, 2 succeeds without doing anything, and other values are refused. The
// offset is taken by reference but is not changed here.
Result CFileSystemRefs1::ReadWriteBytes(uint64_t& offset, uint32_t length, void* buffer,
                                        uint32_t command) {
    api::IDeviceRWBlock* device = m_pDevice;
    switch (command) {
        case 0: {
            // While a metadata bitmap is attached, the pages a read touches are marked in it,
            // partly covered ones included. A range that wraps or passes the last page is only
            // counted, because marking it would go past the bitmap; the read itself still goes to
            // the device.
            if (m_pMetaBitmap != nullptr && length != 0) {
                const uint64_t first = offset >> kRefs1BlockShift;
                const uint64_t end = offset + length;
                if (end < offset || first >= m_pageCount ||
                    ((end - 1) >> kRefs1BlockShift) >= m_pageCount) {
                    ++m_readsOutsideVolume;
                } else {
                    MarkLcnBits(m_pMetaBitmap, m_pageCount, first,
                                ((end - 1) >> kRefs1BlockShift) - first + 1);
                }
            }
            if (device == nullptr)
                return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
            const Result status = device->ReadBytes(offset, buffer, length, 0);
            if (status != api::kOk)
                return REFS_ERROR(m_pLog, status, kSource);
            return api::kOk;
        }
        case 1: {
            // Kept images of the pages touched are dropped before anything is written, so a failed
            // write cannot leave an old image behind. The remainder inside the first page is part
            // of the count: offset 28672 with length 16384 starts in page 1 at byte 12288, and
            // (16383 + 12288) >> 14 is 1, plus 1 makes two pages.
            if (length != 0)
                m_verifiedPages.Forget(offset >> kRefs1BlockShift,
                                       ((uint64_t{length} - 1 + (offset & (kRefs1BlockSize - 1))) >>
                                        kRefs1BlockShift) +
                                           1);
            // A suppressed write reports success although nothing reaches the device. This comes
            // before the device check, so no device is needed in that state.
            if (WritesSuppressed())
                return api::kOk;
            if (device == nullptr)
                return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
            // A null buffer asks the device to fill the range with zeroes.
            const Result status = buffer != nullptr
                                      ? device->WriteBytes(offset, buffer, length, 0)
                                      : device->WriteBytes(offset, nullptr, length, api::kRwZero);
            if (status != api::kOk)
                return REFS_ERROR(m_pLog, status, kSource);
            return api::kOk;
        }
        case 2:
            return api::kOk;
        default:
            return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
}

bool CFileSystemRefs1::MarkLcn(uint8_t* bitmap, uint64_t lcn, uint64_t count) const {
    return MarkLcnBits(bitmap, m_pageCount, lcn, count);
}

// Returns kErrNotSupported without logging once the device has refused a discard, so callers must
// take that result as normal. Other failures are logged.
Result CFileSystemRefs1::DiscardClusters(uint64_t lcn, uint64_t count) {
    if ((m_volumeFlags & kRefs1NoDiscard) != 0)
        return api::kErrNotSupported;
    // A discard destroys data as a write does: none while writes are
    // suppressed.
    if (WritesSuppressed() || count == 0)
        return api::kOk;
    m_verifiedPages.Forget(lcn, count);
    uint64_t offset = 0;
    uint64_t length = 0;
    // Both shifts and the sum are checked, because a wrapped range would discard unrelated
    // clusters.
    if (!ByteOffsetOf(lcn, &offset) || !ByteOffsetOf(count, &length) || offset + length < offset)
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    if (m_pDevice == nullptr)
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    const Result status = m_pDevice->DiscardRange(offset, length);
    if (status == api::kErrNotSupported) {
        // The refusal is remembered in the volume flags, and later calls return at the top without
        // asking the device again.
        m_volumeFlags |= kRefs1NoDiscard;
        return status;
    }
    if (status != api::kOk)
        return REFS_ERROR(m_pLog, status, kSource);
    return api::kOk;
}

// Keeps an image under no checksum reference, so ReadPage still verifies it against the parent's
// blob before use. Call it after the write, because ReadWriteBytes forgets the pages it writes.
// Nothing is kept while writes are suppressed, as the device does not hold those bytes.
void CFileSystemRefs1::KeepWrittenPages(uint64_t lcn, uint32_t pages, const uint8_t* image) {
    if (!WritesSuppressed() && image != nullptr && pages != 0)
        m_verifiedPages.Keep(lcn, uint64_t{pages} * kRefs1BlockSize, nullptr, 0, image);
}

// Stamps the header with the volume's current checkpoint sequence, so the sequence must be up to
// date before pages are formatted.
void CFileSystemRefs1::FormatPageHeader(SmsPageHeader1* header, uint64_t lcn,
                                        const SmsBigIdentifier1* identifier) {
    FormatPageHeaderBytes(header, lcn, m_checkpointSequence, identifier);
}

// Handles a checksum stored inside the data it covers. The blob is moved to the context's scratch
// area, its block is zeroed, the checksum is generated or verified over the whole data, and then
// LCN and blob are put back. Even a verify changes data for a while, so the buffer must be
// writable and not read by others meanwhile.
Result CFileSystemRefs1::ComputeOrVerifySelfChecksumBlock(CmsTrCtx1* ctx, uint8_t* data,
                                                          uint32_t dataLength, uint64_t lcn,
                                                          uint32_t blockOffset,
                                                          uint32_t blockLength, bool verify) {
    // A block that does not fit counts as damaged data when verifying, but as an internal error
    // when generating.
    const Result outside = verify ? api::kNtCrcError : api::kNtInternalError;
    // The block: an 8-byte LCN then the blob header, inside the data.
    if (data == nullptr || blockLength < 8 + sizeof(SmsChecksumBlob) || blockOffset > dataLength ||
        blockLength > dataLength - blockOffset)
        return outside;
    // Claims the context's single scratch blob; each return below must set this back to 0.
    ctx->ScratchBusy = kRefs1ScratchSelfChecksum;
    uint8_t* block = data + blockOffset;
    auto* blob = reinterpret_cast<SmsChecksumBlob*>(block + 8);
    const uint32_t blobRoom = blockLength - 8;
    const SmsChecksumOps* ops = nullptr;
    if (!verify) {
        ops = ChecksumOpsOf(m_checksumKind);
        if (ops == nullptr) {
            ctx->ScratchBusy = 0;
            return outside;
        }
        // The fresh blob is laid out in place first, so that generating and verifying share the
        // checks and the copy below.
        ops->InitChecksumBlob(dataLength, blob);
    }
    // A stored blob is checked before it is believed: a known kind, entries
    // inside the block and within the scratch blob.
    const uint64_t scratchRoom = sizeof(SmsChecksumBlob) + CmsTrCtx1::ScratchBlobCapacity();
    if (ChecksumOpsOfBlob(blob, blobRoom, &ops) != api::kOk || blob->TotalLength() > scratchRoom ||
        blob->ChecksumLength > CmsTrCtx1::ScratchBlobCapacity()) {
        ctx->ScratchBusy = 0;
        return api::kNtCrcError;
    }
    SmsChecksumBlob* scratch = ctx->ScratchBlob();
    const uint64_t blobBytes = blob->TotalLength();
    // The copy must come before the clearing, since blob points into the block that is about to be
    // zeroed.
    std::memcpy(scratch, blob, blobBytes);
    // The checksum treats its own block as zeroes. Generating and verifying must both clear the
    // full blockLength, or the same page would give two different results.
    std::memset(block, 0, blockLength);
    Result status = api::kOk;
    if (verify) {
        status = ops->VerifyChecksum(data, dataLength, 0, scratch, nullptr, nullptr);
    } else {
        status = ops->GenerateChecksum(data, dataLength, 0, scratch);
    }
    std::memcpy(block, &lcn, 8);
    std::memcpy(block + 8, scratch, blobBytes);
    ctx->ScratchBusy = 0;
    return status;
}

// Works on a reference kept apart from the data, with one CRC64 for each page. The reference holds
// 8 bytes of LCN, the blob head, and from byte 16 an 8-byte slot per page, so three pages need 16
// + 24 = 40 bytes. The data length must be a nonzero multiple of the block size; the caller
// provides the room in reference.
bool CFileSystemRefs1::ComputeOrVerifySelfChecksumBlock(CmsTrCtx1*, const uint8_t* data,
                                                        uint32_t dataLength, uint64_t lcn,
                                                        uint8_t* reference, bool verify) {
    if (data == nullptr || reference == nullptr || dataLength == 0 ||
        dataLength % kRefs1BlockSize != 0)
        return false;
    const uint32_t pages = dataLength / kRefs1BlockSize;
    uint8_t* slots = reference + 16;
    bool same = true;
    if (!verify)
        std::memset(reference, 0, 16 + size_t{8} * pages);
    for (uint32_t i = 0; i < pages; ++i) {
        const uint64_t crc = DoCrc64(data + size_t{i} * kRefs1BlockSize, kRefs1BlockSize);
        if (verify) {
            uint64_t stored = 0;
            std::memcpy(&stored, slots + size_t{8} * i, 8);
            // One differing page settles the result, so the remaining pages are not computed.
            if (stored != crc) {
                same = false;
                break;
            }
        } else {
            std::memcpy(slots + size_t{8} * i, &crc, 8);
        }
    }
    const SmsChecksumBlob head = {0, kRefs1ChecksumCrc64, kRefs1ChecksumHeader, 8 * pages};
    std::memcpy(reference, &lcn, 8);
    std::memcpy(reference + 8, &head, sizeof(head));
    return same;
}

// The result tells only whether the read worked; whether the content is good comes back in valid.
// That flag is also an input: when validate is null or rejects the data, its earlier value stays
// and decides if the buffer is overwritten, so the caller must set it first.
Result CFileSystemRefs1::ReadAndRepairSelfChecksumBlock(CmsTrCtx1* ctx, uint64_t lcn,
                                                        uint32_t pages, uint8_t* buffer,
                                                        ValidateBlockFn validate, void* argument,
                                                        bool* valid) {
    uint64_t offset = 0;
    // Limits the byte count to 32 bits: at most 262143 pages, which is 4294950912 bytes.
    if (pages == 0 || pages > (~uint32_t{0} >> kRefs1BlockShift) || buffer == nullptr ||
        !ByteOffsetOf(lcn, &offset))
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    const uint32_t bytes = pages * kRefs1BlockSize;
    const Result status = ReadWriteBytes(offset, bytes, buffer, 0);
    if (status != api::kOk) {
        *valid = false;
        // The fixed fill keeps leftover or partly read bytes from being taken for a page.
        std::memset(buffer, 0xEF, bytes);
        return status;
    }
    if (validate != nullptr && validate(ctx, this, buffer, bytes, lcn, argument)) {
        *valid = true;
    } else if (!*valid) {
        std::memset(buffer, 0xEF, bytes);
    }
    return status;
}

// Looks in the table's cache only: it neither reads nor pins here, and a null result can mean
// either no cache or no record.
SmsPage1* CFileSystemRefs1::LookupPageTableEntry(CmsTrCtx1*, CmsBPlusTable1* table, uint64_t lcn) {
    SmsCacheInfo1* cache = table != nullptr ? table->CacheInfo() : nullptr;
    return cache != nullptr ? cache->PageTable.Lookup(lcn) : nullptr;
}

SmsPage1* CFileSystemRefs1::InsertNewPageTableEntry(CmsTrCtx1* ctx, CmsBPlusTable1* table,
                                                    uint64_t lcn, uint32_t pages) {
    SmsCacheInfo1* cache = table != nullptr ? table->CacheInfo() : nullptr;
    if (cache == nullptr)
        return nullptr;
    SmsPage1* page = cache->PageTable.Insert(table, lcn, pages);
    // The stamp takes the next value of the context's counter; without a context the record keeps
    // the stamp it was inserted with.
    if (page != nullptr && ctx != nullptr)
        page->Stamp = ++ctx->Counter;
    return page;
}

// Gives the record a buffer if it has none, so a second call is free. On failure the record is
// left without a buffer, and the memory allocated here is freed.
Result CFileSystemRefs1::ReadPage(CmsTrCtx1* ctx, CmsBPlusTable1*, SmsPage1* page,
                                  const SmsChecksumBlob* blob) {
    if (page->Buffer != nullptr)
        return api::kOk;
    const uint64_t bytes = uint64_t{page->PageCount} * kRefs1BlockSize;
    // ReadWriteBytes takes a 32-bit length, so a larger page would be cut short by the cast below.
    if (bytes == 0 || bytes > (~uint32_t{0}))
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    auto* buffer = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bytes), uint32_t{0}));
    if (buffer == nullptr)
        return api::kErrNoMemory;
    // No blob means there is no disk content to fetch: the page starts as zeroes, with no device
    // access and no page check.
    if (blob == nullptr) {
        std::memset(buffer, 0, size_t(bytes));
        page->Buffer = buffer;
        return api::kOk;
    }
    Result status = api::kOk;
    uint64_t offset = 0;
    bool cached = false;
    const SmsChecksumOps* ops = nullptr;
    // A reference from disk may name pages outside the volume.
    if (!ByteOffsetOf(page->Lcn, &offset) || page->Lcn >= m_pageCount ||
        page->PageCount > m_pageCount - page->Lcn) {
        status = api::kNtFileCorrupt;
    } else if (ChecksumOpsOfBlob(blob, blob->TotalLength(), &ops) != api::kOk) {
        status = api::kNtFileCorrupt;
    } else {
        // An image verified under this very reference, or one this volume
        // wrote there (checked like a read); the device has not been
        // written there since.
        const auto kind = m_verifiedPages.Find(page->Lcn, bytes, blob, blob->TotalLength(), buffer);
        if (kind == CmsVerifiedPages1::kWritten &&
            ops->VerifyChecksum(buffer, bytes, 0, blob, nullptr, nullptr) != api::kOk) {
            // The image does not match the reference being followed, so it is dropped and the
            // device is read instead.
            m_verifiedPages.Forget(page->Lcn, page->PageCount);
        } else if (kind != CmsVerifiedPages1::kMissing) {
            cached = true;
            // A page served from a kept image bypasses ReadWriteBytes, so it is marked here;
            // otherwise the bitmap would lack pages that are in use.
            if (m_pMetaBitmap != nullptr)
                MarkLcnBits(m_pMetaBitmap, m_pageCount, page->Lcn, page->PageCount);
            // Now that the image has passed under this blob, it is kept again together with the
            // blob, so a later lookup by the same reference can skip the verification.
            if (kind == CmsVerifiedPages1::kWritten)
                m_verifiedPages.Keep(page->Lcn, bytes, blob, blob->TotalLength(), buffer);
        }
        if (!cached)
            status = ReadWriteBytes(offset, uint32_t(bytes), buffer, 0);
    }
    if (status == api::kOk && !cached)
        status = ops->VerifyChecksum(buffer, bytes, 0, blob, nullptr, nullptr);
    if (status == api::kOk) {
        // CheckPage looks at the record, so the buffer is attached before the check and detached
        // again if it fails; otherwise the record would point to freed memory.
        page->Buffer = buffer;
        status = CmsBPlusTable1::CheckPage(ctx, page);
        if (status != api::kOk)
            page->Buffer = nullptr;
        else if (!cached)
            m_verifiedPages.Keep(page->Lcn, bytes, blob, blob->TotalLength(), buffer);
    }
    if (status != api::kOk) {
        m_pMM->Free(buffer);
        // Callers see a checksum mismatch as kErrInconsistent, not as the raw checksum code.
        if (status == api::kNtChecksumError)
            status = api::kErrInconsistent;
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Finds or inserts the record, chooses between it and its newer copy, pins the choice, then checks
// and loads it. On failure the pins added here are released and the prepare mark is taken back.
// newlyPrepared becomes true only when this call set kPagePrepared, which obliges the caller to
// provide the newer copy.
Result CFileSystemRefs1::PinSinglePageWorker(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn,
                                             uint32_t pages, uint32_t flags, uint32_t& pinCount,
                                             const SmsChecksumBlob* blob, SmsPageHeader1** header,
                                             SmsPage1** out, bool* newlyPrepared) {
    if (header != nullptr)
        *header = nullptr;
    if (out != nullptr)
        *out = nullptr;
    if (newlyPrepared != nullptr)
        *newlyPrepared = false;
    SmsCacheInfo1* cache = table != nullptr ? table->CacheInfo() : nullptr;
    if (cache == nullptr || pages == 0)
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);

    SmsPage1* record = cache->PageTable.Lookup(lcn);
    bool madeDirty = false;
    bool preparedHere = false;
    bool failAfterLoad = false;
    uint32_t added = 0;
    SmsPage1* chosen = nullptr;
    Result status = api::kOk;

    if (record == nullptr) {
        // A miss under the cached-only flags is an expected answer and is not logged; the two
        // flags differ just in the code returned.
        if ((flags & kPinCachedOnly) != 0)
            return api::kNtDeletePending;
        if ((flags & kPinCachedOnlyStrict) != 0)
            return api::kNtNoneMapped;
        record = cache->PageTable.Insert(table, lcn, pages);
        if (record == nullptr)
            return api::kErrNoMemory;
        record->Stamp = ++ctx->Counter;
        // A new page is made dirty through the table's container before it is pinned. If that
        // fails, the record just inserted is torn down so later lookups do not find it.
        if ((flags & kPinNew) != 0) {
            CmsContainerBase* container = table->Container();
            status = container != nullptr ? container->SetDirty(ctx, record) : api::kOk;
            if (status != api::kOk) {
                record->TeardownPageTableEntry(ctx);
                return REFS_ERROR(m_pLog, status, kSource);
            }
            // kPageNoDiskContent makes the load below pass a null blob to ReadPage, which yields a
            // zeroed buffer instead of a read.
            record->Flags |= kPageImageInMemory | kPageNoDiskContent;
            madeDirty = true;
            chosen = record;
        }
    } else if (record->DeletedMark != 0) {
        return api::kNtDeletePending;
    }

    if (chosen == nullptr) {
        chosen = record;
        if ((flags & kPinNewest) != 0 && record->NewerCopy != nullptr) {
            // Only one step is followed along the copy links; if the newer copy itself has a newer
            // one, the check after pinning fails the call.
            chosen = record->NewerCopy;
        } else if ((flags & kPinPrepare) != 0 && record->UpdateMark == 0) {
            // Preparation happens once per page. A page with a nonzero UpdateMark skips this
            // branch and is handed out as it is, without another copy.
            if ((record->Flags & (kPagePrepared | kPageNewerCopy)) == 0) {
                record->Flags |= kPagePrepared;
                preparedHere = true;
                // The count goes back to the caller by reference: a page prepared here gets one
                // pin even if two were asked for, because the second pin will belong to the newer
                // copy.
                pinCount = 1;
                if (newlyPrepared != nullptr)
                    *newlyPrepared = true;
            } else {
                // Already prepared or flagged as a newer copy, yet no newer copy was followed, so
                // no second preparation may start. The page is still loaded, then the call fails.
                failAfterLoad = true;
            }
        }
    }

    // Pinned before the state checks and the read, so the record is held during the load and each
    // failure from here on leaves through the single release at the end.
    chosen->Pins += pinCount;
    added = pinCount;

    if (chosen->DeletedMark != 0) {
        status = api::kNtDeletePending;
    } else if ((flags & kPinNewest) != 0 && chosen->NewerCopy != nullptr) {
        status = api::kNtUnsuccessful;
    } else if ((chosen->Flags & kPageUnusable) != 0) {
        status = api::kNtUnsuccessful;
    } else if ((chosen->Flags & kPageDirty) != 0) {
        if (m_pLog != nullptr)
            m_pLog->Error(int32_t(api::kNtChecksumError), kSource, kLogDirtyPagePin);
        status = api::kNtChecksumError;
    }
    // With kPinNoRead the buffer may stay null, so a successful pin can return a null header.
    if (status == api::kOk && (flags & kPinNoRead) == 0 && chosen->Buffer == nullptr) {
        const SmsChecksumBlob* use = (chosen->Flags & kPageNoDiskContent) != 0 ? nullptr : blob;
        status = ReadPage(ctx, table, chosen, use);
        if (status != api::kOk)
            REFS_ERROR(m_pLog, status, kSource);
    }
    if (status == api::kOk && failAfterLoad)
        status = api::kNtUnsuccessful;

    if (status == api::kOk) {
        if (out != nullptr)
            *out = chosen;
        if (header != nullptr)
            *header = reinterpret_cast<SmsPageHeader1*>(chosen->Buffer);
        return api::kOk;
    }

    // If the mark stayed without a newer copy being made, later write pins of this page would all
    // fail.
    if (preparedHere) {
        record->Flags &= ~kPagePrepared;
        if (newlyPrepared != nullptr)
            *newlyPrepared = false;
    }
    if (madeDirty) {
        record->UpdateMark = 0;
        record->Flags &= ~kPageImageInMemory;
    }
    ReleasePins(ctx, chosen, added);
    return status;
}

// An LCN of 0 asks for a new page, and the chosen LCN is written back through the reference. For
// an existing page, kPinWrite leads to copy on write: out is the page to change and oldOut the one
// it came from. Without a copy both are the same record.
Result CFileSystemRefs1::PinCommon(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t& lcn,
                                   uint32_t pages, uint32_t flags, const SmsChecksumBlob* blob,
                                   SmsPageHeader1** header, SmsPageHeader1** oldHeader,
                                   SmsPage1** out, SmsPage1** oldOut) {
    if (header != nullptr)
        *header = nullptr;
    if (oldHeader != nullptr)
        *oldHeader = nullptr;
    if (out != nullptr)
        *out = nullptr;
    if (oldOut != nullptr)
        *oldOut = nullptr;
    if (table == nullptr || pages == 0)
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);

    // The tree is queued for update before any page is pinned or allocated, so a failure here
    // leaves nothing to undo.
    if ((flags & (kPinWrite | kPinQueueTree)) != 0) {
        const Result status = table->EnqueueTreeUpdate(ctx, 0);
        if (status != api::kOk)
            return REFS_ERROR(m_pLog, status, kSource);
    }

    SmsUndoRecord1* undo = nullptr;
    const bool isNew = lcn == 0;
    if (isNew) {
        // The undo record is obtained first, so running out of memory for it cannot strand an
        // allocated page. This method owns it until FormatUndoRecord takes it over, and the
        // failure paths before that free it.
        undo = table->AllocateUndo(ctx, kRefs1UndoNewPage, 0, 0);
        if (undo == nullptr)
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        CmsAllocator* allocator = table->Allocator();
        RANGE run = {};
        const Result status = allocator != nullptr ? allocator->AllocateLcns(
                                                         ctx, &run, RANGE{0, pages},
                                                         table->ObjectId(), true, nullptr, nullptr)
                                                   : api::kErrInvalid;
        if (status != api::kOk) {
            table->FreeUndo(undo);
            return REFS_ERROR(m_pLog, status, kSource);
        }
        lcn = run.Start;
        flags |= kPinNew;
    } else if ((flags & kPinWrite) != 0) {
        flags |= kPinPrepare;
    }

    // The second pin is for the old page, in case the caller wants both.
    uint32_t pinCount = oldOut != nullptr ? 2 : 1;
    SmsPage1* pinned = nullptr;
    SmsPageHeader1* pinnedHeader = nullptr;
    bool newly = false;
    Result status = PinSinglePageWorker(ctx, table, lcn, pages, flags | kPinNewest, pinCount, blob,
                                        &pinnedHeader, &pinned, &newly);
    // The worker has already released its pins, so only the undo record is left to clean up.
    if (status != api::kOk) {
        if (undo != nullptr)
            table->FreeUndo(undo);
        return status;
    }

    if (isNew) {
        // The record abandons the page if the transaction is rolled back.
        SmsLookupStack1 stack;
        stack.Clear();
        stack.Page = pinned;
        stack.OldPage = pinned;
        stack.PageAddress = lcn;
        table->FormatUndoRecord(ctx, undo, &stack, nullptr);
        undo = nullptr;
    }

    if (newly) {
        // Copy on write: a new place for the page, which becomes its newer
        // copy.
        ctx->ScratchBusy = 0;
        SmsTopLevelAction1 action = {};
        // The allocation runs in a top-level action of its own, committed or aborted right here.
        // Tables flagged as allocator tables go without one and allocate directly in the caller's
        // context.
        const bool ownAction = (table->TableFlags() & kRefs1BtAllocatorTable) == 0;
        if (ownAction)
            ctx->BeginTopLevelAction(&action, false);
        CmsAllocator* allocator = table->Allocator();
        RANGE run = {};
        // The pinned page is passed along so that the allocation can attach the newer copy to it;
        // the check on NewerCopy below depends on that.
        status = allocator != nullptr
                     ? allocator->AllocateLcns(ctx, &run, RANGE{0, pages}, table->ObjectId(), true,
                                               pinned, nullptr)
                     : api::kErrInvalid;
        if (ownAction) {
            if (status == api::kOk) {
                status = ctx->CommitTopLevelAction(&action);
            } else {
                ctx->AbortTopLevelAction(&action);
            }
        }
        if (status == api::kOk && pinned->DeletedMark != 0)
            status = api::kNtDeletePending;
        // Without a newer copy the page would be changed in place, under
        // the durable checkpoint that still names it.
        if (status == api::kOk && pinned->NewerCopy == nullptr)
            status = api::kNtUnsuccessful;
        if (status != api::kOk) {
            // The prepare mark is cleared only while there is no newer copy, so that a later write
            // can try again. With a copy attached, the page really is prepared.
            if (pinned->NewerCopy == nullptr)
                pinned->Flags &= ~kPagePrepared;
            ReleasePins(ctx, pinned, pinCount);
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }

    // The caller holds one pin on the page out, and one on the old page
    // when it asked for it and it is another page.
    SmsPage1* result = pinned->NewerCopy != nullptr ? pinned->NewerCopy : pinned;
    if (result != pinned) {
        // A copy without pins gets the caller's one; a count already present is left alone.
        if (result->Pins == 0)
            result->Pins = 1;
        const uint32_t keep = oldOut != nullptr ? 1 : 0;
        // A fresh copy comes with pinCount 1: when the old page was asked for, that pin stays on
        // it, otherwise it is released here.
        if (pinCount > keep)
            ReleasePins(ctx, pinned, pinCount - keep);
    } else if (pinCount > 1) {
        // No copy was made, so of the two pins taken one is dropped. Plain subtraction is enough
        // because the page stays pinned.
        pinned->Pins -= pinCount - 1;
    }
    if (out != nullptr)
        *out = result;
    if (header != nullptr)
        *header = reinterpret_cast<SmsPageHeader1*>(result->Buffer);
    // This may be the same record as out, and then there is one pin for both, which the caller
    // must release only once.
    if (oldOut != nullptr)
        *oldOut = pinned;
    if (oldHeader != nullptr)
        *oldHeader = pinnedHeader;
    return api::kOk;
}

// Reserves a run for a page through the table's allocator, passing the record along. The LCN is
// written only on success.
Result CFileSystemRefs1::AllocateLcnForPage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* lcn,
                                            uint32_t pages, SmsPage1* page) {
    CmsAllocator* allocator = table != nullptr ? table->Allocator() : nullptr;
    if (allocator == nullptr)
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    RANGE run = {};
    const Result status =
        allocator->AllocateLcns(ctx, &run, RANGE{0, pages}, table->ObjectId(), true, page, nullptr);
    if (status != api::kOk)
        return REFS_ERROR(m_pLog, status, kSource);
    *lcn = run.Start;
    return api::kOk;
}

// Sets the bits of clusters found in the RecentlyDeallocated map of each checkpoint context, so
// that whoever searches the bitmap passes them over. Bits are only added, and contexts without a
// map are skipped.
void CFileSystemRefs1::MaskOutRecentlyDeallocated(CmsTrCtx1* ctx, const RANGE& region,
                                                  uint32_t shift, uint8_t* bitmap) {
    if (bitmap == nullptr || region.Length == 0)
        return;
    // A region that would wrap is cut at the largest 64-bit value, so the walk below still ends.
    const uint64_t end =
        region.Start + region.Length < region.Start ? ~uint64_t{0} : region.Start + region.Length;
    for (SmsCheckpointContext1& context : m_checkpoints) {
        CmsRangeMap1* map = context.RecentlyDeallocated;
        if (map == nullptr)
            continue;
        SmsRangeMapPosition position = {};
        for (uint64_t at = region.Start; at < end;) {
            RANGE stretch = {};
            // Each call returns the next stretch, in the map or a gap. For a region at 100 with
            // length 50, a gap of 20 moves on to 120, a mapped stretch of 10 is marked there, and
            // the walk continues at 130.
            const bool mapped = map->FindMappedValue(ctx, RANGE{at, end - at}, &stretch, &position);
            // An empty stretch would never advance, so it ends the walk of this map.
            if (stretch.Length == 0)
                break;
            if (mapped)
                MarkRegionUnits(bitmap, region.Start, region.Length, shift, at, stretch.Length);
            at += stretch.Length;
        }
    }
}

// Generation goes up on each call, Version only with bit 0x1, and bit 0x4 cuts the copy links.
// Either page may be null, but one record passed twice is counted twice.
void CFileSystemRefs1::MarkPageChange(SmsPage1* page, SmsPage1* other, uint32_t flags) {
    for (SmsPage1* p : {page, other}) {
        if (p == nullptr)
            continue;
        if ((flags & 0x4) != 0) {
            p->BaseCopy = nullptr;
            p->NewerCopy = nullptr;
        }
        if ((flags & 0x1) != 0)
            ++p->Version;
        ++p->Generation;
    }
}

// Used to roll back a page allocated by the transaction. Version and Generation both move, so a
// holder comparing them sees the change, and no copy links are touched.
void CFileSystemRefs1::AbandonNewlyAllocatedPage(CmsTrCtx1*, SmsPage1* page) {
    ++page->Version;
    ++page->Generation;
    page->Flags |= kPageAbandoned;
    page->UpdateMark = 0;
    page->DeletedMark = 0;
    // Out of the table at once; the last holder's unpin frees it.
    if (page->PageTable != nullptr)
        page->PageTable->Unlink(page);
}

// Takes a page out of the middle of a copy chain. Both neighbours get a new Generation, and their
// links are cleared but not joined to each other.
void CFileSystemRefs1::AbandonDirtyPage(CmsTrCtx1* ctx, SmsPage1* page) {
    if (SmsPage1* base = page->BaseCopy) {
        // The base may already point to a different newer copy, and that link must survive.
        if (base->NewerCopy == page)
            base->NewerCopy = nullptr;
        ++base->Generation;
    }
    if (SmsPage1* newer = page->NewerCopy) {
        if (newer->BaseCopy == page)
            newer->BaseCopy = nullptr;
        ++newer->Generation;
    }
    page->BaseCopy = nullptr;
    page->NewerCopy = nullptr;
    ++page->Generation;
    page->Flags |= kPageAbandoned;
    page->UpdateMark = 0;
    page->DeletedMark = 0;
    if (page->PageTable != nullptr)
        page->PageTable->Unlink(page);
    (void)ctx;
}

// Runs for the record PinCommon formats for a new page. The page is taken from slot 0, or from
// slot 2 if that is empty; with no page or no volume there is nothing to abandon, and the undo
// still succeeds.
Result Refs1UndoNewPage(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    SmsPage1* page = record->Pages[0] != nullptr ? record->Pages[0] : record->Pages[2];
    if (page != nullptr && ctx->Volume != nullptr)
        ctx->Volume->AbandonNewlyAllocatedPage(ctx, page);
    return api::kOk;
}

}  // namespace VOZD
