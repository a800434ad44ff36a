// Cached metadata pages: pins and releases, the view tests, the
// copy-on-write chain, abandoning and discarding, page preparation for the
// tree update and the page checksums.
#include "vozd/src/refs/refs3/refs3_page.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page_internal.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"

namespace VOZD {

// A page doubles as its own hash table entry: AsEntry and Refs3FindInPageTable cast the same
// address back and forth. The chain link and the key must therefore share offsets in both types,
// and moving either field stops the build here.
static_assert(offsetof(SmsPage, PageTableLink) == offsetof(SmsHashEntry, Next));
static_assert(offsetof(SmsPage, Tuple) == offsetof(SmsHashEntry, Key));

namespace {

constexpr const char* kSource = "fsrefs";
// Bound on the walks along copy chains and table links.
constexpr uint32_t kChainBound = 64;

SmsHashEntry* AsEntry(SmsPage* page) {
    return reinterpret_cast<SmsHashEntry*>(page);
}

bool ExcludedFromPinAccounting(const CmsBPlusTable* table) {
    return Refs3TableExcludedFromPins(table);
}

api::IBaseMemoryManager* MemoryOf(const SmsPage* page) {
    return page->Table->MemoryManager();
}

// Only pages that have a cached pin are marked; the pointer itself is left in place.
void StaleCachedPin(SmsPage* page) {
    if (page->CachedPin != nullptr) {
        page->Flags |= kRefs3PagePinStale;
    }
}

// The buffer given back: the flags that describe its contents go with it.
void ReleaseBuffer(SmsPage* page, bool clearWord) {
    page->Flags &= ~(kRefs3PageValid | kRefs3PageLoaded);
    MemoryOf(page)->Free(page->Buffer);
    page->Buffer = nullptr;
    // UnpinCommon asks for the word to be cleared when the page is still in its table;
    // CleanAndUnmapPage never does, so there the word outlives the buffer.
    if (clearWord) {
        page->BufferWord = 0;
    }
    if ((page->Flags & kRefs3PageDiscarded) != 0) {
        page->Flags &= ~kRefs3PageUnwritten;
    }
    page->Flags &= ~kRefs3PageNewBuffer;
}

// The generation a view stands for on its own table (0: the current one).
uint32_t OwnGeneration(const SmsView* view) {
    return view->Generation != 0 ? view->Generation : view->Table->ViewGeneration();
}

// A view on the master table counts as a view on the table itself, so its generation is compared
// directly, without translation.
bool SameOwner(const SmsView* view, const CmsBPlusTable* table) {
    return view->Table == table || view->Table == table->Master();
}

}  // namespace

// ---- helpers shared with the composites ----

uint32_t Refs3TranslatedGeneration(const SmsView* view, const CmsBPlusTable* pageTable) {
    // With no view, or a view without a table, the page's table answers with its current
    // generation.
    if (view == nullptr || view->Table == nullptr) {
        return pageTable->ViewGeneration();
    }
    if (SameOwner(view, pageTable)) {
        return OwnGeneration(view);
    }
    // A view of another table keeps its distance from that table's current generation. A view at 7
    // on a table now at 10 is three back, so for a page table now at 25 it becomes 7 + 25 - 10 =
    // 22.
    const uint32_t translated =
        OwnGeneration(view) + pageTable->ViewGeneration() - view->Table->ViewGeneration();
    // Zero stands for "current" in a view, so a sum that comes out as 0 is replaced by the current
    // generation.
    return translated != 0 ? translated : pageTable->ViewGeneration();
}

// Null means the page has no table or its table has no cache info. The lookup and the removal
// below both take that as "not in a table".
CHashTable* Refs3PageTableOf(const SmsPage* page) {
    if (page->Table == nullptr || page->Table->CacheInfo() == nullptr) {
        return nullptr;
    }
    return page->Table->CacheInfo()->PageTable;
}

CFileSystemRefs* Refs3VolumeOf(const SmsPage* page) {
    return page->Table->GetComposite()->GetVolume();
}

// The key is the first cluster number alone, so the result may be another copy under the same key.
// Callers that need this very page compare the result with it.
SmsPage* Refs3FindInPageTable(const SmsPage* page) {
    CHashTable* table = Refs3PageTableOf(page);
    if (table == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<SmsPage*>(table->Find(page->Tuple.Lcn[0]));
}

bool Refs3RemoveFromPageTable(SmsPage* page) {
    CHashTable* table = Refs3PageTableOf(page);
    if (table == nullptr) {
        return false;
    }
    // A key is in the table once: another page under it (a discarded or
    // abandoned copy's successor) is not this page's to take out.
    SmsHashQuickIndex position{};
    if (table->Find(page->Tuple.Lcn[0], &position) != AsEntry(page)) {
        return false;
    }
    // Find has filled in the position, so Delete works on the entry just checked; keep table
    // changes out of the gap between the two calls.
    table->Delete(page->Tuple.Lcn[0], &position);
    return true;
}

// ---- pins ----

void SmsPage::Repin(CmsTransactionCore* core, uint32_t flag) {
    ++Pins;
    // Bit 0 of the flag means the pin is not charged to the transaction, as when ChaseNewPage
    // moves an existing one. Pin-only pages and excluded tables are never charged, but Pins rises
    // in every case.
    if ((flag & 1) == 0 && (Flags & kRefs3PagePinOnly) == 0 && !ExcludedFromPinAccounting(Table)) {
        Refs3CountPin(core, 1);
    }
}

void SmsPage::Unpin(CmsTransactionCore* core, uint32_t unpinFlags) {
    // If the recent-pin slots take the release, it ends here: UnpinCommon does not run and none of
    // the other unpin flags are acted on. kRefs3UnpinBypassSlots skips this step.
    if ((unpinFlags & kRefs3UnpinBypassSlots) == 0 && Refs3ReleaseRecentPin(core, this)) {
        return;
    }
    UnpinCommon(core, unpinFlags);
}

// The flags work independently: one lowers the transaction's count, one clears the unwritten mark,
// one drops the pin. Only the drop that takes Pins from 1 to 0 can free the page, so a caller must
// not touch the page afterwards unless something else holds it.
void SmsPage::UnpinCommon(CmsTransactionCore* core, uint32_t unpinFlags) {
    // Pin-only pages just lower their count; they are never torn down here, even at zero.
    if ((Flags & kRefs3PagePinOnly) != 0) {
        if ((unpinFlags & kRefs3UnpinDrop) != 0 && Pins != 0) {
            --Pins;
        }
        return;
    }
    // This comes before the drop because it reads Table from the page, which may be freed further
    // down.
    if ((unpinFlags & kRefs3UnpinCount) != 0 && !ExcludedFromPinAccounting(Table)) {
        Refs3CountPin(core, -1);
    }
    // Both bits must be set: an unwritten page that was not discarded keeps its mark.
    if ((unpinFlags & kRefs3UnpinClearNew) != 0 &&
        (Flags & (kRefs3PageDiscarded | kRefs3PageUnwritten)) ==
            (kRefs3PageDiscarded | kRefs3PageUnwritten)) {
        Flags &= ~kRefs3PageUnwritten;
    }
    // A count already at zero stops here, so it cannot go below zero and the teardown cannot run a
    // second time through a stray drop.
    if ((unpinFlags & kRefs3UnpinDrop) == 0 || Pins == 0) {
        return;
    }
    if (--Pins != 0) {
        return;
    }
    // The last pin is gone.
    const bool inTable = (Flags & kRefs3PageOutOfTable) == 0 && Refs3FindInPageTable(this) == this;
    // Dirty pages, linked copies and pages with a real deleted generation stay cached. A
    // DeletedGeneration of 1 is the bare mark DiscardPage leaves and holds nothing. A page that is
    // not the table's entry is freed whatever these fields say.
    if (inTable && (DirtyGeneration != 0 || OlderCopy != nullptr || NewerCopy != nullptr ||
                    DeletedGeneration > 1)) {
        // Kept with its buffer for the checkpoint.
        return;
    }
    Teardown = 1;
    ReleaseBuffer(this, inTable);
    // The container has to be told while the page, and so its Tuple, still exists.
    if ((Flags & kRefs3PageStationary) != 0) {
        CmsVolumeContainer* container = Refs3VolumeOf(this)->GetVolumeContainer();
        if (container != nullptr) {
            container->SetContainerStationaryVolatile(Refs3FullContext(core), Tuple, false);
        }
        Flags &= ~kRefs3PageStationary;
    }
    // The table's chain runs through the page's own memory, so the entry must come out before the
    // page is freed.
    if ((Flags & kRefs3PageOutOfTable) == 0) {
        Refs3RemoveFromPageTable(this);
    }
    MemoryOf(this)->Free(this);
}

// Returns 't' when nothing holds the page any longer and '-' otherwise. It only sets Teardown;
// taking the page out of the table and freeing it is done by TeardownPageTableEntry. Unlike
// UnpinCommon, it does not ask whether the page is in the table.
char SmsPage::DerefPageOrEnterTeardownState() {
    if (Pins != 0) {
        --Pins;
    }
    if (Pins == 0 && DirtyGeneration == 0 && OlderCopy == nullptr && NewerCopy == nullptr &&
        DeletedGeneration <= 1) {
        Teardown = 1;
        return 't';
    }
    return '-';
}

void SmsPage::TeardownPageTableEntry() {
    if ((Flags & kRefs3PageOutOfTable) == 0) {
        Refs3RemoveFromPageTable(this);
    }
    // The manager is reached through the page's table, so it is fetched before the page is freed.
    api::IBaseMemoryManager* mm = MemoryOf(this);
    mm->Free(Buffer);
    mm->Free(this);
}

// Only the buffer goes: the page stays in the table with its links, generations and BufferWord.
void SmsPage::CleanAndUnmapPage(CmsTransactionCore*) {
    ReleaseBuffer(this, false);
}

// ---- views ----

bool SmsPage::IsDirty(const SmsView* view) const {
    // Generations 0 and 1 never count as dirty. Above that the match is exact: a page dirtied in
    // 22 is dirty for a view that translates to 22, not for 21 or 23.
    if (DirtyGeneration < 2) {
        return false;
    }
    return DirtyGeneration == Refs3TranslatedGeneration(view, Table);
}

// The same test for a caller that already has a generation in the table's own numbering; 0 means
// the current one.
bool SmsPage::IsDirty(uint32_t generation) const {
    if (DirtyGeneration < 2) {
        return false;
    }
    return DirtyGeneration == (generation != 0 ? generation : Table->ViewGeneration());
}

bool SmsPage::IsDeleted(const SmsView* view) const {
    if (view != nullptr && view->Table != nullptr && SameOwner(view, Table)) {
        return DeletedGeneration == OwnGeneration(view);
    }
    // Zero means no deletion mark, so it is settled before the translated comparison. A null view
    // also comes this way and is compared with the table's current generation.
    if (DeletedGeneration == 0) {
        return false;
    }
    return DeletedGeneration == Refs3TranslatedGeneration(view, Table);
}

// Looks one link ahead only. A copy created in generation 5 is returned for views at 5 or 7, while
// a view at 4 gets null and stays on this page.
SmsPage* SmsPage::HasNewPage(const SmsView* view) const {
    if (NewerCopy == nullptr) {
        return nullptr;
    }
    const uint32_t generation = view != nullptr && view->Table != nullptr
                                    ? Refs3TranslatedGeneration(view, Table)
                                    : Table->ViewGeneration();
    return NewerCopy->CreationGeneration <= generation ? NewerCopy : nullptr;
}

// The caller must hold a pin on this page and ends up holding one on the returned page instead. If
// no newer copy is visible, that is the same page. The walk ends after kChainBound steps.
SmsPage* SmsPage::ChaseNewPage(CmsTrCtx* ctx, const SmsView* view) {
    SmsPage* page = this;
    for (uint32_t i = 0; i < kChainBound; ++i) {
        SmsPage* next = page->HasNewPage(view);
        if (next == nullptr) {
            break;
        }
        // The caller's pin moves along; the transaction's count stays.
        next->Repin(reinterpret_cast<CmsTransactionCore*>(ctx), 1);
        // The old page is let go only after the newer one is pinned. kRefs3UnpinCount is left out
        // to match the 1 given to Repin, so the move leaves the transaction's count as it was.
        page->UnpinCommon(reinterpret_cast<CmsTransactionCore*>(ctx),
                          kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        page = next;
    }
    return page;
}

// ---- changes ----

void SmsPage::MarkPageChange(SmsPage* other, uint32_t changeFlags) {
    // Only links between the two pages are cut, in both directions; links to a third copy stay.
    // With a null other just the flag is cleared.
    if ((changeFlags & kRefs3ChangeBreakLinks) != 0) {
        if (OlderCopy == other) {
            OlderCopy = nullptr;
        }
        if (NewerCopy == other) {
            NewerCopy = nullptr;
        }
        if (other != nullptr) {
            if (other->OlderCopy == this) {
                other->OlderCopy = nullptr;
            }
            if (other->NewerCopy == this) {
                other->NewerCopy = nullptr;
            }
        }
        Flags &= ~kRefs3PageCowLinked;
    }
    if ((changeFlags & kRefs3ChangeGeometry) != 0) {
        // Two pages of the same table raise its geometry generation once; pages of different
        // tables raise both.
        Table->UpdateGeometryGeneration();
        if (other != nullptr && other->Table != Table) {
            other->Table->UpdateGeometryGeneration();
        }
    }
    // This part runs for any flags, even 0: both pages get a new modification count and a stale
    // mark on their cached pins.
    StaleCachedPin(this);
    ++ModificationCount;
    if (other != nullptr) {
        StaleCachedPin(other);
        ++other->ModificationCount;
    }
}

// Meant for a page without copies, since the links are not touched; AbandonDirtyPage handles
// those. The page is not freed here: once out of the table, it goes when UnpinCommon drops its
// last pin.
void SmsPage::AbandonNewlyAllocatedPage() {
    ++ModificationCount;
    StaleCachedPin(this);
    if ((Flags & kRefs3PageOutOfTable) == 0) {
        Refs3RemoveFromPageTable(this);
    }
    Flags |= kRefs3PageAbandoned;
    DirtyGeneration = 0;
}

void SmsPage::AbandonDirtyPage() {
    SmsPage* older = OlderCopy;
    OlderCopy = nullptr;
    // Both links may name the same page, so the newer one is cleared too; otherwise this page
    // would keep a link to a page that no longer points back.
    if (older != nullptr && NewerCopy == older) {
        NewerCopy = nullptr;
    }
    Flags &= ~kRefs3PageCowLinked;
    if (older != nullptr) {
        // With this link cut, HasNewPage on the older page no longer leads readers to the
        // abandoned copy.
        if (older->NewerCopy == this) {
            older->NewerCopy = nullptr;
        }
        if (older->OlderCopy == this) {
            older->OlderCopy = nullptr;
        }
        StaleCachedPin(older);
        ++older->ModificationCount;
    }
    StaleCachedPin(this);
    ++ModificationCount;
    if ((Flags & kRefs3PageOutOfTable) == 0) {
        Refs3RemoveFromPageTable(this);
    }
    Flags |= kRefs3PageAbandoned;
    // A zero dirty generation makes both IsDirty tests answer false from now on.
    DirtyGeneration = 0;
}

void SmsPage::DiscardPage(CmsTrCtx* ctx) {
    // The flag must be set before the Unpin at the end, because UnpinCommon and ReleaseBuffer both
    // test it when they clear the unwritten mark.
    Flags |= kRefs3PageDiscarded;
    if ((Flags & kRefs3PageStationary) != 0) {
        CmsVolumeContainer* container = Refs3VolumeOf(this)->GetVolumeContainer();
        if (container != nullptr) {
            container->SetContainerStationaryVolatile(ctx, Tuple, false);
        }
        Flags &= ~kRefs3PageStationary;
    }
    // The entry under this key (this page or another copy) keeps only
    // whether it was deleted.
    SmsPage* entry = Refs3FindInPageTable(this);
    if (entry != nullptr) {
        if (entry->DeletedGeneration != 0) {
            ++entry->ModificationCount;
        }
        // The mark comes from this page, though it is written to the entry: a DeletedGeneration of
        // 9 becomes 1, and 0 stays 0. The value 1 no longer keeps a page cached in UnpinCommon,
        // whose test is for more than 1.
        entry->DeletedGeneration = DeletedGeneration != 0 ? 1 : 0;
    }
    // With the flag off, UnpinCommon looks the page up in the table itself. If another copy holds
    // the key, the removal leaves that copy alone.
    Flags &= ~kRefs3PageOutOfTable;
    // This may free the page, so nothing may use its members after the call.
    Unpin(reinterpret_cast<CmsTransactionCore*>(ctx), kRefs3UnpinDrop | kRefs3UnpinClearNew);
}

// The mark goes to whatever page the table holds under this key, which need not be this one; that
// page is returned, or null if there is none. Its modification count rises only when it already
// had a mark.
SmsPage* SmsPage::SetPageDeletedGeneration(uint32_t generation) {
    SmsPage* entry = Refs3FindInPageTable(this);
    if (entry != nullptr) {
        if (entry->DeletedGeneration != 0) {
            ++entry->ModificationCount;
        }
        entry->DeletedGeneration = generation;
    }
    return entry;
}

// ---- checkpoint bookkeeping ----

namespace {

// Whether the plan performs a verb for the table (0: write its pages in
// this pass; 8: free the pages of a table freed whole). The tree update
// that builds plans comes later; until then a plan writes every table and
// frees the pages of the tables its entries free whole.
bool ShouldVerbTable(const SmsWritePlan*, uint32_t verb, const SmsDirtyTableEntry* entry) {
    if (verb == 8) {
        return entry != nullptr && (entry->Flags & kRefs3DirtyEntryWhole) != 0;
    }
    return true;
}

// The link to use is passed as a member pointer, so a page can sit on the write list and the
// checksum list at once. Both fields of the link are overwritten, so the page must not already be
// on a list that uses it.
void Append(SmsPageList& list, SmsPage* page, SmsPageLink SmsPage::*link) {
    (page->*link).Next = nullptr;
    (page->*link).Prev = list.Last;
    if (list.Last != nullptr) {
        (list.Last->*link).Next = page;
    } else {
        list.First = page;
    }
    list.Last = page;
}

// The owner of the page's bound set: the top table of the page's table,
// again from the bindable's table until the walk stays where it is.
SmsBindable* OwningBindable(CmsBPlusTable* table) {
    CmsBPlusTable* start = table;
    for (uint32_t i = 0; start != nullptr && i < kChainBound; ++i) {
        SmsBindable* bindable = start->TopTable()->Bindable();
        // The walk ends at a bindable that is missing, has no owner or is owned by the table just
        // looked at. A chain still moving after kChainBound steps gives null.
        if (bindable == nullptr || bindable->m_owner == nullptr || bindable->m_owner == start) {
            return bindable;
        }
        start = bindable->m_owner;
    }
    return nullptr;
}

}  // namespace

void SmsPage::DetermineFreeStatusForPageInDeletedTable() {
    SmsBindable* bindable = OwningBindable(Table);
    // A page whose first cluster is already in the will-free map is left alone: no runs are
    // counted and no flag is set.
    if (Refs3BindableWillFreeMaps(bindable, 1, RANGE{Tuple.Lcn[0], 1})) {
        return;
    }
    // Runs are counted once per page; a repeated call only sets kRefs3PageToFree again, which
    // PreparePageForWriting tests later.
    if ((Flags & kRefs3PageFreeCounted) == 0) {
        Refs3BindableCountFreeRuns(bindable, LcnPages(Tuple));
        Flags |= kRefs3PageFreeCounted;
    }
    Flags |= kRefs3PageToFree;
}

void SmsPage::DetermineFreeStatusForPageAndReserveForFree(uint32_t mapSelector) {
    SmsBindable* bindable = OwningBindable(Table);
    // Any selector other than kRefs3SecondWillFreeMap picks the first map.
    const uint32_t which = mapSelector == kRefs3SecondWillFreeMap ? 1 : 0;
    if (Refs3BindableWillFreeMaps(bindable, which, RANGE{Tuple.Lcn[0], 1})) {
        return;
    }
    Refs3BindableCountFreeRuns(bindable, LcnPages(Tuple));
    // This flag keeps DetermineFreeStatusForPageInDeletedTable from counting the same runs again.
    // kRefs3PageToFree is not set on this path.
    Flags |= kRefs3PageFreeCounted;
}

Result SmsPage::AddPageToWillFreeRanges(CmsTrCtx* ctx, SmsWritePlan* plan,
                                        CmsContainerRangeMap* map, bool withChecksum,
                                        RANGE* outRanges, uint32_t* outCount) {
    CFileSystemRefs* volume = Refs3VolumeOf(this);
    RANGE runs[4] = {};
    const uint32_t count = CompactLcnToRange(Tuple, runs);
    const uint32_t shift = volume->GetClusterShift();
    const bool tracked = (Refs3IntegrityFlags(Table) & kRefs3IntegrityTracked) != 0;
    const uint32_t addFlags =
        (Table->TableFlags() & kRefs3TableFlag4000000) != 0 ? kCrmAddDeallocate : 0;
    // Translate every run before any is queued: a container that cannot be
    // pinned leaves the map as it was.
    RANGE real[4] = {};
    // Passing outRanges is what asks for translation, and the array needs room for four runs.
    // Without it the runs are queued with the page's own cluster numbers.
    if (outRanges != nullptr) {
        CmsVolumeContainer* container = volume->GetVolumeContainer();
        if (container == nullptr) {
            return REFS_ERROR(volume->GetLog(), api::kNtNotFound, kSource);
        }
        for (uint32_t i = 0; i < count; ++i) {
            const Result status =
                container->PinContainerRangeForRead(ctx, runs[i], &real[i], nullptr, 1, nullptr);
            if (status != api::kOk) {
                return REFS_ERROR(volume->GetLog(), status, kSource);
            }
            // The pin serves the translation only; the translated run is kept in real, so the
            // container can be released at once.
            container->UnpinContainer(nullptr, ctx, container->ContainerNumberOf(runs[i].Start),
                                      nullptr);
            outRanges[i] = real[i];
        }
    }
    if (withChecksum && (Flags & kRefs3PageChecksumDone) == 0) {
        const Result status = GeneratePageChecksum(ctx);
        if (status != api::kOk) {
            return status;
        }
    }
    const SmsChecksumFamily* family = volume->GetStreamChecksumRow() != nullptr
                                          ? volume->GetStreamChecksumRow()
                                          : StreamChecksumFamilyOf(volume->GetStreamChecksumKind());
    auto* blob = reinterpret_cast<SmsChecksumBlob*>(PageChecksum);
    Result last = api::kOk;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const RANGE& run = outRanges != nullptr ? real[i] : runs[i];
        const void* data = nullptr;
        uint32_t length = 0;
        if (withChecksum && family != nullptr) {
            // Lengths and offsets follow the page's contents, not the place on disk. With a
            // cluster shift of 12, runs of 1 and 3 clusters ask for the checksums of 4096 bytes at
            // offset 0 and 12288 bytes at offset 4096.
            length = family->GetChecksumLength(volume, uint32_t(runs[i].Length << shift));
            const uint32_t index = family->GetChecksumOffset(volume, uint32_t(offset << shift));
            data = family->GetChecksumPointer(blob, index);
            // If the checksums would reach past the end of the blob, the run is queued without
            // any.
            if (data == nullptr || static_cast<const uint8_t*>(data) + length >
                                       blob->Entries() + blob->ChecksumLength) {
                data = nullptr;
                length = 0;
            }
        }
        // The map may be null; the ranges, the count and the integrity counter are still filled
        // in.
        if (map != nullptr) {
            last = map->AddRange(ctx, run, data, length, volume->GetStreamChecksumKind(), addFlags,
                                 true, &plan->RangeCounters[0], &plan->RangeCounters[1]);
        }
        offset += runs[i].Length;
        if (tracked && (withChecksum || outRanges != nullptr)) {
            plan->IntegrityClusters += runs[i].Length;
        }
    }
    if (outCount != nullptr) {
        *outCount = count;
    }
    return last;
}

Result SmsPage::PreparePageForWriting(CmsTrCtx* ctx, CmsBPlusTable* table,
                                      SmsDirtyTableEntry* entry, SmsWritePlan* plan) {
    CFileSystemRefs* volume = Refs3VolumeOf(this);
    // A null entry is allowed: the page then does not count as part of a table freed whole, and
    // its header gets no identifier.
    const bool whole = entry != nullptr && (entry->Flags & kRefs3DirtyEntryWhole) != 0;
    Flags &= ~kRefs3PageNoChecksum;
    if (whole) {
        Flags |= kRefs3PageWholeTable;
    }
    if (!ShouldVerbTable(plan, 0, entry)) {
        Flags |= kRefs3PageNotThisPass;
    }
    // The old clusters are queued for freeing only if the whole table goes, the page was marked
    // for it, it is not out of the table and the plan frees this table.
    if (whole && (Flags & kRefs3PageToFree) != 0 && (Flags & kRefs3PageOutOfTable) == 0 &&
        ShouldVerbTable(plan, 8, entry)) {
        const uint32_t integrity = Refs3IntegrityFlags(Table);
        RANGE ranges[4] = {};
        const bool second = (integrity & kRefs3IntegrityTracked) != 0;
        // Tracked tables and those in container form queue their runs untranslated; for the others
        // the local array requests translation. Tracked tables also use the second will-free map.
        RANGE* wanted =
            second || (integrity & kRefs3IntegrityContainerForm) != 0 ? nullptr : ranges;
        const Result status = AddPageToWillFreeRanges(ctx, plan, plan->WillFree[second ? 1 : 0],
                                                      false, wanted, nullptr);
        if (status != api::kOk) {
            REFS_ERROR(volume->GetLog(), status, kSource);
        }
    }
    // A leaf without a header needs level 0 and the flag on both table and page. It gets no
    // formatted header and joins only LeafList. That list shares ChecksumLink with ChecksumList,
    // so a page can be on just one of the two.
    if (Level == 0 && (table->TableFlags() & kRefs3TableLeafNoHeader) != 0 &&
        (Flags & kRefs3PageLeafNoHeader) != 0) {
        Append(plan->LeafList, this, &SmsPage::ChecksumLink);
        ++plan->LeafPages;
    } else {
        SmsBigIdentifier identifier{};
        const SmsBigIdentifier* id = nullptr;
        if (entry != nullptr && entry->Object != nullptr && entry->Object->m_hasIdentifier) {
            identifier =
                SmsBigIdentifier{entry->Object->m_identifierLo, entry->Object->m_identifierHi};
            id = &identifier;
        }
        if (Buffer != nullptr) {
            // The header goes in before the page is queued for its checksum, since the checksum
            // methods read the buffer from its first byte and a later header change would not
            // match.
            volume->FormatPageHeader(reinterpret_cast<SmsPageHeader*>(Buffer), Tuple,
                                     kRefs3PageSignature, id);
        }
        Append(plan->WriteList, this, &SmsPage::WriteLink);
        Append(plan->ChecksumList, this, &SmsPage::ChecksumLink);
        ++plan->PagesToWrite;
    }
    Flags |= kRefs3PageQueued | kRefs3PageQueued2;
    return api::kOk;
}

bool LcnsContiguousInCache(CmsTrCtx* ctx, uint64_t firstA, uint64_t firstB, uint64_t countA,
                           uint64_t countB, uint32_t cacheIndex) {
    // Without a context, a volume or a cache the answer is false, so a caller simply treats the
    // runs as separate.
    if (ctx == nullptr || ctx->Volume == nullptr) {
        return false;
    }
    CmsBlockCache* cache = ctx->Volume->GetBlockCache(cacheIndex);
    return cache != nullptr && cache->RunsContiguous(ctx, firstA, firstB, countA, countB);
}

// ---- the first index entry ----

Result SmsPage::FindHeaderAndFirstIndexEntry(SmsIndexHeader** header, SmsIndexEntry** entry,
                                             CmsRow* row) const {
    *header = nullptr;
    *entry = nullptr;
    const uint64_t bytes = uint64_t{PageClusters} << Refs3VolumeOf(this)->GetClusterShift();
    // The body must hold at least the 4-byte offset of the index header, which is read next.
    if (Buffer == nullptr || bytes < kRefs3PageHeaderSize + 4) {
        return api::kNtCorruptTable;
    }
    const uint8_t* body = Buffer + kRefs3PageHeaderSize;
    const uint64_t bodyBytes = bytes - kRefs3PageHeaderSize;
    uint32_t headerOffset = 0;
    std::memcpy(&headerOffset, body, 4);
    // The sum is made in 64 bits, so a huge offset from the page cannot wrap and pass the test.
    if (uint64_t{headerOffset} + SmsIndexHeader::kSize > bodyBytes) {
        return api::kNtCorruptTable;
    }
    auto* h = reinterpret_cast<SmsIndexHeader*>(const_cast<uint8_t*>(body) + headerOffset);
    const uint64_t headerBytes = bodyBytes - headerOffset;
    // The index is an array of 4-byte slots. With KeyIndexOffset 1000 and three keys it ends at
    // 1012, which must lie within headerBytes, and the offset in front is read at 996. The lower
    // bound keeps that read behind the header.
    const uint64_t slots = h->KeyIndexOffset;
    // The key index and the 16-bit entry offset in front of it.
    if (slots < SmsIndexHeader::kSize + 4 || slots + uint64_t{h->KeyCount} * 4 > headerBytes) {
        return api::kNtCorruptTable;
    }
    uint16_t beforeArray = 0;
    std::memcpy(&beforeArray, h->Base() + slots - 4, 2);
    uint32_t entryOffset = 0;
    // An empty index has no slot to read, so its entry is found through the offset in front of the
    // array.
    if (h->KeyCount == 0) {
        entryOffset = beforeArray;
    } else {
        // Only the low 16 bits of a slot are the entry's offset: 0x00050120 gives 0x120.
        entryOffset = h->Slot(0) & 0xFFFFu;
        if (h->KeyCount == 1) {
            if (uint64_t{entryOffset} + SmsIndexEntry::kFixedSize > headerBytes) {
                return api::kNtCorruptTable;
            }
            const auto* only = reinterpret_cast<const SmsIndexEntry*>(h->Base() + entryOffset);
            // When the only key's entry is the end entry, the offset in front of the array is used
            // instead.
            if ((only->Flags & kRefs3EntryEnd) != 0) {
                entryOffset = beforeArray;
            }
        }
    }
    // The offset may have come from in front of the array, which has not been checked yet, so the
    // bound is tested for every path.
    if (uint64_t{entryOffset} + SmsIndexEntry::kFixedSize > headerBytes) {
        return api::kNtCorruptTable;
    }
    auto* e = reinterpret_cast<SmsIndexEntry*>(h->Base() + entryOffset);
    // Entry fields are relative to the entry, so they are checked against what is left after it.
    // Header and entry are handed out from here on, even if a later check returns kNtCorruptTable;
    // row is then untouched.
    const uint64_t room = headerBytes - entryOffset;
    *header = h;
    *entry = e;
    // A compact entry has its key at a fixed place, and the row's value is the whole entry.
    if ((e->Flags & kRefs3EntryCompact) != 0) {
        if (uint64_t{SmsIndexEntry::kCompactKeyOffset} + SmsIndexEntry::kCompactKeyLength > room ||
            e->CompactLength() > room) {
            return api::kNtCorruptTable;
        }
        *row = CmsRow(e->Base() + SmsIndexEntry::kCompactKeyOffset,
                      SmsIndexEntry::kCompactKeyLength, e->Base(), e->CompactLength());
        return kRefs3FirstEntryFound;
    }
    // Here the header and entry are set but row is not, so callers must tell this status from
    // kRefs3FirstEntryFound before using the row.
    if (e->KeyLength == 0) {
        return kRefs3FirstEntryEmptyKey;
    }
    // With 64 bytes of room, a key at 16 of length 8 ends at 24 and fits, while data at 40 of
    // length 32 ends at 72 and makes the table corrupt.
    if (uint64_t{e->KeyOffset} + e->KeyLength > room ||
        uint64_t{e->DataOffset} + e->DataLength > room) {
        return api::kNtCorruptTable;
    }
    *row = CmsRow(e->Base() + e->KeyOffset, e->KeyLength, e->Base() + e->DataOffset, e->DataLength);
    return kRefs3FirstEntryFound;
}

// ---- checksums ----

Result SmsPage::GeneratePageChecksum(CmsTrCtx*) {
    // While the flag stays set the stored checksum is reused, so a buffer changed afterwards is
    // not summed again by this call.
    if ((Flags & kRefs3PageChecksumDone) != 0) {
        return api::kOk;
    }
    CFileSystemRefs* volume = Refs3VolumeOf(this);
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(volume->GetStreamChecksumKind());
    auto* blob = reinterpret_cast<SmsChecksumBlob*>(PageChecksum);
    const uint32_t bytes = PageClusters << volume->GetClusterShift();
    if (family == nullptr || family->InitChecksumBlob == nullptr || Buffer == nullptr) {
        return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    family->InitChecksumBlob(volume, bytes, blob);
    // The blob lives in a fixed array inside the page. Its size is known once it is initialised,
    // so it is checked before any checksum is written.
    if (blob->TotalLength() > sizeof(PageChecksum)) {
        return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    const Result status = family->GenerateChecksumBlobe(volume, Buffer, bytes, 0, blob);
    if (status != api::kOk) {
        return REFS_ERROR(volume->GetLog(), status, kSource);
    }
    // The flag is set only on success, so a failed attempt is repeated on the next call.
    Flags |= kRefs3PageChecksumDone;
    return api::kOk;
}

Result SmsPage::ChecksumMetadataPage(CmsTrCtx* ctx, CmsRow* row) {
    CFileSystemRefs* volume = Refs3VolumeOf(this);
    const SmsChecksumFamily* family = MetadataChecksumFamilyOf(Table->PageChecksumType());
    if (family == nullptr || Buffer == nullptr || row->ValueLength < LcnWithChecksum::kHeadSize ||
        row->Value == nullptr) {
        return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    // The checksum is written straight into the row's value, past its const pointer, so the row
    // must point at memory that may be changed.
    auto* reference = reinterpret_cast<LcnWithChecksum*>(const_cast<uint8_t*>(row->Value));
    const uint32_t bytes = PageClusters << volume->GetClusterShift();
    // The blob is set up for one checksum buffer: a cluster shift of 12 and a family shift of 2
    // give 1 << 14, or 16384 bytes.
    const uint32_t shift = volume->GetClusterShift() + family->GetChecksumBufferShift(volume);
    family->InitChecksumBlob(volume, uint32_t{1} << shift, &reference->Blob);
    // The blob must fit the row's value: it is the parent's entry.
    if (LcnWithChecksum::kHeadSize + uint64_t{reference->Blob.ChecksumLength} > row->ValueLength) {
        return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    Result status = family->GenerateChecksumBlobe(volume, Buffer, bytes, 0, &reference->Blob);
    if (status != api::kOk) {
        return REFS_ERROR(volume->GetLog(), status, kSource);
    }
    // Tracked tables without kRefs3TableRealClusters also need the page's own checksum blob, the
    // one AddPageToWillFreeRanges takes its pieces from.
    if ((Table->TableFlags() & kRefs3TableRealClusters) == 0 &&
        (Refs3IntegrityFlags(Table) & kRefs3IntegrityTracked) != 0) {
        status = GeneratePageChecksum(ctx);
        if (status != api::kOk) {
            return status;
        }
    }
    // The length handed back is rounded up to a multiple of 8: a sum of 21 becomes 24, and 24
    // stays 24.
    row->ValueLength = (reference->Blob.ChecksumLength + LcnWithChecksum::kHeadSize + 7) & ~7u;
    return api::kOk;
}

Result SmsPage::UpdateIntegrityState(CmsTrCtx*, bool) {
    // The container integrity state comes with the container table: the
    // tables it tracks (integrity flag 8) are not made yet.
    return api::kOk;
}

}  // namespace VOZD
