// The ReFS 1.x volume: mount, page access, volume information, checkpoints,
// flush and shutdown.
#pragma once

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_page.h"

namespace VOZD {

class CFileSystemRefs1 : public CFileSystem {
public:
    // ==== mount, volume information, checkpoint and shutdown ====

    // ==== end of mount, volume information, checkpoint and shutdown ====

    // ==== page access ====

    // Mount flags read by page access.
    static constexpr uint64_t kMountWritesSuppressed = 0x800;
    static constexpr uint64_t kMountNoDiscard = 0x8000;

    // Command 0 reads, 1 writes (a null buffer writes zeros), 2 writes
    // nothing; any other is kErrInvalid. Writes succeed untouched while
    // writes are suppressed.
    Result ReadWriteBytes(uint64_t& offset, uint32_t length, void* buffer, uint32_t command);
    bool MarkLcn(uint8_t* bitmap, uint64_t lcn, uint64_t count) const;
    Result DiscardClusters(uint64_t lcn, uint64_t count);
    void FormatPageHeader(SmsPageHeader* header, uint64_t lcn, const SmsBigIdentifier1* identifier);
    // The self-checksum block of a record at blockOffset (u64 LCN, then the
    // blob), over the whole record with the block zeroed.
    Result ComputeOrVerifySelfChecksumBlock(CmsTrCtx1* ctx, uint8_t* data, uint32_t dataLength,
                                            uint64_t lcn, uint32_t blockOffset,
                                            uint32_t blockLength, bool verify);
    // The per-page CRC-64 reference (16 bytes + 8 per page) of whole pages.
    bool ComputeOrVerifySelfChecksumBlock(CmsTrCtx1* ctx, const uint8_t* data,
                                          uint32_t dataLength, uint64_t lcn, uint8_t* reference,
                                          bool verify);
    using ValidateBlockFn = bool (*)(CmsTrCtx1* ctx, CFileSystemRefs1* volume, uint8_t* buffer,
                                     uint32_t bytes, uint64_t lcn, void* argument);
    Result ReadAndRepairSelfChecksumBlock(CmsTrCtx1* ctx, uint64_t lcn, uint32_t pages,
                                          uint8_t* buffer, ValidateBlockFn validate,
                                          void* argument, bool* valid);
    // LCN 0 allocates a new page. Outputs may be null.
    Result PinCommon(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t& lcn, uint32_t pages,
                     uint32_t flags, const SmsChecksumBlob* blob, SmsPageHeader** header,
                     SmsPageHeader** oldHeader, SmsPage1** page, SmsPage1** oldPage);
    Result PinSinglePageWorker(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn,
                               uint32_t pages, uint32_t flags, uint32_t& pinCount,
                               const SmsChecksumBlob* blob, SmsPageHeader** header,
                               SmsPage1** page, bool* newlyPrepared);
    Result ReadPage(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsPage1* page,
                    const SmsChecksumBlob* blob);
    Result AllocateLcnForPage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* lcn,
                              uint32_t pages, SmsPage1* page);
    SmsPage1* InsertNewPageTableEntry(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn,
                                      uint32_t pages);
    SmsPage1* LookupPageTableEntry(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn);
    // Sets the bits of the 2^shift-LCN units of the region that either
    // checkpoint context's recently-deallocated map touches.
    void MaskOutRecentlyDeallocated(CmsTrCtx1* ctx, const RANGE& region, uint32_t shift,
                                    uint8_t* bitmap);
    static void MarkPageChange(SmsPage1* page, SmsPage1* other, uint32_t flags);
    void AbandonNewlyAllocatedPage(CmsTrCtx1* ctx, SmsPage1* page);
    void AbandonDirtyPage(CmsTrCtx1* ctx, SmsPage1* page);

    // The metadata bitmap that reads mark (one bit per page), null when none.
    void SetVolumeMetaBitmap(uint8_t* bitmap) { m_pMetaBitmap = bitmap; }
    uint64_t GetReadsOutsideVolume() const { return m_readsOutsideVolume; }

    // ==== end of page access ====

protected:
    // ==== fields: mount, volume information, checkpoint and shutdown ====

    // ==== end of fields: mount, volume information, checkpoint and shutdown ====

    // ==== fields: page access ====

    uint8_t* m_pMetaBitmap = nullptr;
    uint64_t m_readsOutsideVolume = 0;

    // ==== end of fields: page access ====
};

}  // namespace VOZD
