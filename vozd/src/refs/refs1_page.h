// Metadata pages of the ReFS 1.x engine: the header that starts every page,
// the page record through which tables pin pages, the per-table page table,
// and the small device and bitmap helpers that page access is built from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "vozd/src/avl_tree.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

// The first 48 bytes of every metadata page, little-endian.
struct SmsPageHeader1 {
    uint64_t Lcn;                 // the page's own LCN
    uint64_t CheckpointSequence;  // of the volume when the header was formatted
    uint64_t TableHigh;           // identifier of the owning table, High then Low
    uint64_t TableLow;
    uint64_t One;   // 1
    uint64_t Zero;  // 0
};
static_assert(sizeof(SmsPageHeader1) == 48);
static_assert(offsetof(SmsPageHeader1, CheckpointSequence) == 0x08);
static_assert(offsetof(SmsPageHeader1, TableHigh) == 0x10);
static_assert(offsetof(SmsPageHeader1, One) == 0x20);
static_assert(offsetof(SmsPageHeader1, Zero) == 0x28);

// Record flags of SmsPage1::Flags.
inline constexpr uint64_t kPagePrepared = 0x8;        // prepared for update
inline constexpr uint64_t kPageNotInTable = 0x20;     // not in the page table
inline constexpr uint64_t kPageDirty = 0x40;          // a pin of it fails
inline constexpr uint64_t kPageImageInMemory = 0x80;  // image made in memory
inline constexpr uint64_t kPageNoDiskContent = 0x100;
inline constexpr uint64_t kPageNewerCopy = 0x1000;  // newer copy allocated
inline constexpr uint64_t kPageDiscarded = 0x2000;
inline constexpr uint64_t kPageUnusable = 0x10000;
// Abandoned: discarded and unusable.
inline constexpr uint64_t kPageAbandoned = kPageDiscarded | kPageUnusable;

// The level mark of a fresh record; the B+ descent stores the tree level.
inline constexpr uint8_t kPageLevelUnknown = 0xF8;

// Pin flags of PinSinglePageWorker and PinCommon.
inline constexpr uint32_t kPinNew = 0x1;                 // new page: dirty at once, read nothing
inline constexpr uint32_t kPinWrite = 0x2;               // PinCommon turns it into kPinPrepare
inline constexpr uint32_t kPinQueueTree = 0x4;           // queue a tree update first
inline constexpr uint32_t kPinNewest = 0x8;              // take the newer copy when there is one
inline constexpr uint32_t kPinPrepare = 0x40;            // prepare for update (copy on write)
inline constexpr uint32_t kPinNoRead = 0x80;             // do not read the image
inline constexpr uint32_t kPinCachedOnly = 0x100;        // else kNtDeletePending
inline constexpr uint32_t kPinCachedOnlyStrict = 0x200;  // else kNtNoneMapped

// The page record, one per cached page. Its first 8 bytes are the page
// table's key. Cancel, Unpin and UnpinCommon belong to the transaction
// context (refs1_trctx_page.cpp); TeardownPageTableEntry is here.
struct SmsPage1 {
    uint64_t Lcn;
    SmsPage1* ListNext;  // cached-pin list
    SmsPage1* ListPrev;
    CmsBPlusTable1* Table;
    uint8_t* Buffer;      // the image (starts with SmsPageHeader1), null while not loaded
    SmsPage1* BaseCopy;   // for a newer copy: the page it was copied from
    SmsPage1* NewerCopy;  // the copy-on-write copy of this page
    uint32_t Version;     // raised by changes that move entries
    uint32_t Generation;  // raised by every change
    CmsContainerBase* Owner;
    uint32_t PageCount;
    uint32_t Pins;
    uint32_t UndoHolds;
    uint8_t LevelMark;
    uint8_t UpdateMark;
    uint8_t DeletedMark;
    uint8_t InTable;  // linked in PageTable's tree
    uint64_t Flags;
    uint32_t Stamp;  // the transaction's counter when the record was made
    uint32_t Reserved100;
    class CmsPageTable1* PageTable;  // the page table the record belongs to
    uint8_t Reserved112[40];

    uint32_t Bytes() const { return PageCount * kRefs1BlockSize; }

    void Cancel(CmsTransactionCore1* core);
    void Unpin(CmsTransactionCore1* core, uint32_t unpinFlags);
    void UnpinCommon(CmsTransactionCore1* core, uint32_t unpinFlags);
    // Takes the record out of its page table (when still in it) and frees
    // it with its image.
    void TeardownPageTableEntry(CmsTransactionCore1* core);
};
static_assert(sizeof(void*) != 8 || sizeof(SmsPage1) == 152);
static_assert(offsetof(SmsPage1, Lcn) == 0);

// The cached pages of one base table, by LCN. Records come from the table's
// memory manager; the table owns them until they are removed.
class CmsPageTable1 {
public:
    void Init(api::IBaseMemoryManager* mm);
    // Frees every record and its image.
    void DeleteAll();

    SmsPage1* Lookup(uint64_t lcn) const;
    // A zeroed record for the LCN with level mark 0xF8 and the page count,
    // inserted; null without memory or when the LCN is present.
    SmsPage1* Insert(CmsBPlusTable1* table, uint64_t lcn, uint32_t pageCount);
    // Unlinks (when linked) and frees the record and its image.
    void Remove(SmsPage1* page);
    // Takes the record out of the tree; it stays valid for those still
    // holding it, and Remove frees it later (an abandoned page).
    void Unlink(SmsPage1* page);

    SmsPage1* First() const;
    SmsPage1* Next(const SmsPage1* page) const;
    uint32_t Count() const { return m_tree.count; }
    api::IBaseMemoryManager* GetMemMgr() const { return m_pMM; }

private:
    api::IBaseMemoryManager* m_pMM = nullptr;
    avl_tree m_tree{};
};

// False for success and the statuses of damaged data (CRC error, device
// data error, checksum error); true for every other status.
bool MsIsTotalDeviceFailure(Result status);

// Sets the bits of LCNs [lcn, lcn + count) in a metadata bitmap of one bit
// per LCN, or per 4 LCNs when pageCount is 2^32 or more; false when the
// range leaves the volume.
bool MarkLcnBits(uint8_t* bitmap, uint64_t pageCount, uint64_t lcn, uint64_t count);

// Sets, for each part of [start, start + length) inside the region
// [regionStart, regionStart + regionLength), the bits of the units of
// 2^shift LCNs it touches (offsets from the region start).
void MarkRegionUnits(uint8_t* bitmap, uint64_t regionStart, uint64_t regionLength, uint32_t shift,
                     uint64_t start, uint64_t length);

// The rollback of a page allocated for copy on write (undo kind 14): the
// page held by the record is abandoned. For the undo dispatch.
Result Refs1UndoNewPage(CmsTrCtx1* ctx, SmsUndoRecord1* record);

// Writes the header of a page: its LCN, the sequence, the owner (or zeros).
void FormatPageHeaderBytes(SmsPageHeader1* header, uint64_t lcn, uint64_t sequence,
                           const SmsBigIdentifier1* identifier);

}  // namespace VOZD
