// Cached metadata pages and table views: pins, generations, copy on write, free status, checksums.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// State bits of SmsPage::Flags. The pin path and the B+ table own the bits
// not named here.
inline constexpr uint32_t kRefs3PageLoaded = 0x1;        // the buffer holds the page's bytes
inline constexpr uint32_t kRefs3PageValid = 0x2;         // the bytes were verified or formatted
inline constexpr uint32_t kRefs3PageWritePending = 0x8;  // pinned to receive new contents
inline constexpr uint32_t kRefs3PageQueued = 0x10;       // queued in a write plan (with 0x40)
inline constexpr uint32_t kRefs3PagePinOnly = 0x20;      // pins not counted in the transaction
inline constexpr uint32_t kRefs3PageQueued2 = 0x40;
inline constexpr uint32_t kRefs3PageNewBuffer = 0x80;     // buffer made for a new page, not read
inline constexpr uint32_t kRefs3PageNoChecksum = 0x100;   // nothing stored to verify on read
inline constexpr uint32_t kRefs3PageFreeCounted = 0x800;  // runs counted into the free reservation
inline constexpr uint32_t kRefs3PageCowLinked = 0x1000;   // linked to a copy-on-write partner
inline constexpr uint32_t kRefs3PageDiscarded = 0x2000;
inline constexpr uint32_t kRefs3PageOutOfTable = 0x10000;  // no longer in the page table
inline constexpr uint32_t kRefs3PageWholeTable = 0x20000;  // whole-table pass of its dirty entry
inline constexpr uint32_t kRefs3PageNotThisPass = 0x40000;
inline constexpr uint32_t kRefs3PageToFree = 0x80000;        // freed at the checkpoint
inline constexpr uint32_t kRefs3PageSuperseded = 0x100000;   // a newer written copy exists
inline constexpr uint32_t kRefs3PagePinStale = 0x400000;     // its cached pin must be re-validated
inline constexpr uint32_t kRefs3PageUnwritten = 0x2000000;   // new contents not written yet
inline constexpr uint32_t kRefs3PageStationary = 0x4000000;  // containers held stationary
inline constexpr uint32_t kRefs3PageChecksumDone = 0x10000000;  // page checksum blob up to date
inline constexpr uint32_t kRefs3PageLeafNoHeader = 0x20000000;  // leaf written without a header
inline constexpr uint32_t kRefs3PagePreFreed = 0x40000000;      // clusters freed for the checkpoint
// The flags a page made for new contents starts with.
inline constexpr uint32_t kRefs3PageNewFlags =
    kRefs3PageUnwritten | kRefs3PageNoChecksum | kRefs3PageNewBuffer;
// Abandoned: unwritten, out of the page table, discarded.
inline constexpr uint32_t kRefs3PageAbandoned =
    kRefs3PageUnwritten | kRefs3PageOutOfTable | kRefs3PageDiscarded;

// The level of a fresh page entry; a view of level 0xF9 leaves it as it is.
inline constexpr uint8_t kRefs3LevelUnknown = 0xF8;
inline constexpr uint8_t kRefs3ViewLevelUnknown = 0xF9;

// Bits of the unpin flags of UnpinCommon and Unpin.
inline constexpr uint32_t kRefs3UnpinCount = 0x1;  // lower the core's pinned-page count
inline constexpr uint32_t kRefs3UnpinDrop = 0x2;   // drop one pin
inline constexpr uint32_t kRefs3UnpinClearNew =
    0x8;  // clear the unwritten mark of a discarded page
inline constexpr uint32_t kRefs3UnpinBypassSlots = 0x10;  // not through the recently-pinned slots

// MarkPageChange bits.
inline constexpr uint32_t kRefs3ChangeBreakLinks = 0x4;
inline constexpr uint32_t kRefs3ChangeGeometry = 0x10;

// Table flags and schema-property flags a page looks at.
inline constexpr uint32_t kRefs3TableNoPinAccounting = 0x40000;
inline constexpr uint32_t kRefs3TableLeafNoHeader = 0x2000000;
inline constexpr uint32_t kRefs3TableFlag4000000 = 0x4000000;
inline constexpr uint32_t kRefs3TableRealClusters = 0x8000000;
inline constexpr uint32_t kRefs3PropertyNoPinAccounting = 0x80;
// Integrity flags of a table.
inline constexpr uint32_t kRefs3IntegrityContainerForm = 0x4;  // will-free runs in container form
inline constexpr uint32_t kRefs3IntegrityTracked = 0x8;  // pages in the container integrity state

// The "MSB+" signature stamped into B+ table page headers.
inline constexpr uint32_t kRefs3PageSignature = 0x2B42534D;

// The free-status map selector that takes the bindable's second will-free map.
inline constexpr uint32_t kRefs3SecondWillFreeMap = 112;

// A tuple compacted into at most four runs: four starts, then four counts.
struct CRANGE_TUPLE {
    uint64_t Start[4];
    uint32_t Count[4];
};
static_assert(sizeof(CRANGE_TUPLE) == 48);

// A table view: the table through which a page is seen and that table's
// generation at the time (0 = its current one; another value names an older
// state whose root was memorized), with the tree level of the lookup.
struct SmsView {
    CmsBPlusTable* Table = nullptr;
    const uint32_t* Geometry = nullptr;  // three geometry generations, may be null
    uint32_t Generation = 0;
    uint8_t NoTreeUpdate = 0;  // write pins do not queue a tree update
    uint8_t Level = kRefs3ViewLevelUnknown;
};

// A link into one of a write plan's lists of pages.
struct SmsPageLink {
    SmsPage* Next;
    SmsPage* Prev;
};

// One cached metadata page. The volume's pin path makes it (zero-filled,
// through the volume's memory manager) and keys it in the page table of its
// table's cache by the first container cluster.
struct SmsPage {
    void* PageTableLink;       // the page table's chain
    LcnTuple Tuple;            // container clusters; Tuple.Lcn[0] is the page-table key
    LcnTuple RealTuple;        // the same translated to real clusters when read
    SmsPageLink WriteLink;     // header-stamped list of a write plan
    SmsPageLink ChecksumLink;  // a write plan's list of pages to checksum
    CmsBPlusTable* Table;
    uint8_t* Buffer;  // the page's bytes (the header first); null while not read
    uint64_t BufferWord;
    SmsPage* OlderCopy;  // the copy this page replaced by copy on write
    SmsPage* NewerCopy;  // the copy that replaced this page
    uint32_t CreationGeneration;
    uint32_t ModificationCount;  // raised by every recorded change; cached pins compare it
    uint32_t PageClusters;
    uint32_t Pins;
    uint8_t Level;                        // 0 = leaf; kRefs3LevelUnknown at creation
    uint8_t Teardown;                     // the last pin is gone and the page is being released
    uint8_t OptimizeMark;                 // a run-table leaf offered for its runs' merge
    uint32_t DirtyGeneration;             // 0 and 1: not dirty
    uint32_t DeletedGeneration;           // 0: live
    alignas(8) uint8_t PageChecksum[60];  // a SmsChecksumBlob of the container table's kind
    uint32_t Flags;
    CmsCachedPin* CachedPin;
    uint32_t SuccessorCount;      // newer copies linked from this page
    CmsCompositeBase* Composite;  // the composite that pinned it last

    uint32_t Bytes(uint32_t clusterShift) const { return PageClusters << clusterShift; }

    // Pins and unpins. Unpin gives a full context's recently-pinned slot its
    // use back first; the last pin releases a page nothing keeps (clean, not
    // linked to a copy, not deleted above generation 1).
    void Repin(CmsTransactionCore* core, uint32_t flag);
    void Unpin(CmsTransactionCore* core, uint32_t unpinFlags);
    void UnpinCommon(CmsTransactionCore* core, uint32_t unpinFlags);
    // Drops one pin; 't' when that released a page nothing keeps (the
    // teardown flag is then set), else '-'.
    char DerefPageOrEnterTeardownState();
    // Out of the page table (unless already out) and freed.
    void TeardownPageTableEntry();
    void CleanAndUnmapPage(CmsTransactionCore* core);
    void CleanBackingPage(CmsTransactionCore*) {}

    // View tests.
    bool IsDirty(const SmsView* view) const;
    bool IsDirty(uint32_t generation) const;
    bool IsDeleted(const SmsView* view) const;
    SmsPage* HasNewPage(const SmsView* view) const;
    // Follows newer copies inside the view; the page answered carries the
    // caller's pin.
    SmsPage* ChaseNewPage(CmsTrCtx* ctx, const SmsView* view);

    // Changes.
    void MarkPageChange(SmsPage* other, uint32_t changeFlags);
    void AbandonNewlyAllocatedPage();
    void AbandonDirtyPage();
    void DiscardPage(CmsTrCtx* ctx);
    SmsPage* SetPageDeletedGeneration(uint32_t generation);

    // Checkpoint bookkeeping.
    void DetermineFreeStatusForPageInDeletedTable();
    void DetermineFreeStatusForPageAndReserveForFree(uint32_t mapSelector);
    // Adds the page's runs to a container range map of the plan; answers
    // the last AddRange status, or a failed container pin (then nothing is
    // added).
    Result AddPageToWillFreeRanges(CmsTrCtx* ctx, SmsWritePlan* plan, CmsContainerRangeMap* map,
                                   bool withChecksum, RANGE* outRanges, uint32_t* outCount);
    Result PreparePageForWriting(CmsTrCtx* ctx, CmsBPlusTable* table, SmsDirtyTableEntry* entry,
                                 SmsWritePlan* plan);
    // 8 with the row describing the first entry; 4 when its key is empty;
    // kNtCorruptTable when an offset leaves the page.
    Result FindHeaderAndFirstIndexEntry(SmsIndexHeader** header, SmsIndexEntry** entry,
                                        CmsRow* row) const;

    // Checksums.
    Result GeneratePageChecksum(CmsTrCtx* ctx);
    Result ChecksumMetadataPage(CmsTrCtx* ctx, CmsRow* row);
    Result UpdateIntegrityState(CmsTrCtx* ctx, bool valid);
};
static_assert(offsetof(SmsPage, Tuple) == 8);

// The answers of FindHeaderAndFirstIndexEntry.
inline constexpr uint32_t kRefs3FirstEntryFound = 8;
inline constexpr uint32_t kRefs3FirstEntryEmptyKey = 4;

// Tuple operations: runs of consecutive clusters, in tuple order, up to the
// first 0 entry (1 to 4 runs).
uint32_t CompactLcnToRange(const LcnTuple& tuple, RANGE* ranges);
uint32_t CompactLcnToCRange(const LcnTuple& tuple, CRANGE_TUPLE* ranges);
uint32_t LcnPages(const LcnTuple& tuple);
// Whether run B lies right behind run A inside one segment of the block
// cache the index selects (0 the first, 1 the second).
bool LcnsContiguousInCache(CmsTrCtx* ctx, uint64_t firstA, uint64_t firstB, uint64_t countA,
                           uint64_t countB, uint32_t cacheIndex);

}  // namespace VOZD
