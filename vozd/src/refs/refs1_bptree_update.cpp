// The copy-on-write tree update: bound sets, dirty-table slots, the write
// plan, and the update that gives every changed page a new address, points
// its parent at it, checksums the pages from the leaves up, hands the root to
// the object table and writes the pages in address runs.
#include "vozd/src/refs/refs1_bptree_update.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_write.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

// ---- bound-set record ----

SmsBindable1* SmsBindable1::Create(api::IBaseMemoryManager* mm, CmsBPlusTable1* owner,
                                   const SmsBigIdentifier1* identifier) {
    // Returns null when the manager is missing or memory runs out, and leaves nothing allocated
    // then. The owner is stored without a reference; one is taken only when the record joins
    // others in a ring.
    if (mm == nullptr) {
        return nullptr;
    }
    auto* record = static_cast<SmsBindable1*>(mm->Malloc(sizeof(SmsBindable1), api::kMallocZero));
    if (record == nullptr) {
        return nullptr;
    }
    void* map = mm->Malloc(sizeof(CmsRangeMap1), api::kMallocZero);
    if (map == nullptr) {
        mm->Free(record);
        return nullptr;
    }
    record->MemoryManager = mm;
    record->Owner = owner;
    // A lone record is a ring of one: both links and Set point at itself. Ring walks can thus run
    // as do-while loops without null tests.
    record->RingNext = record;
    record->RingPrev = record;
    record->Set = record;
    record->Holder = owner;
    record->DeleteQueue = new (map) CmsRangeMap1(mm);
    if (identifier != nullptr) {
        record->TreeId = *identifier;
    }
    return record;
}

void SmsBindable1::Destroy(SmsBindable1* record) {
    if (record == nullptr) {
        return;
    }
    api::IBaseMemoryManager* mm = record->MemoryManager;
    // Taken out of the ring first, so no neighbour still points at the record when its memory
    // goes.
    record->Unlink();
    if (record->DeleteQueue != nullptr) {
        // The map was built in place on the engine's memory, so its destructor is called by hand
        // before the block is freed.
        record->DeleteQueue->~CmsRangeMap1();
        mm->Free(record->DeleteQueue);
    }
    // Frees the chunks only. References that slots hold on tables are not dropped here, so the
    // slots have to be emptied beforehand, as AbandonTreeUpdate and UpdateBoundTrees do.
    for (SmsDirtyTableEntries1* chunk = record->FirstChunk; chunk != nullptr;) {
        SmsDirtyTableEntries1* next = chunk->Next;
        mm->Free(chunk);
        chunk = next;
    }
    if (record->PendingParentLink != nullptr) {
        mm->Free(record->PendingParentLink);
    }
    mm->Free(record);
}

void SmsBindable1::Unlink() {
    // Works on a lone record too, which then just writes its own address into its links. Other
    // records whose Set names this one are not changed, so taking a head out alone would leave
    // them with a stale Set; DissolveSet unlinks the whole ring.
    RingPrev->RingNext = RingNext;
    RingNext->RingPrev = RingPrev;
    RingNext = this;
    RingPrev = this;
    Set = this;
    Holder = Owner;
}

void SmsBindable1::JoinRing(SmsBindable1* other) {
    // Splice the other ring in behind this record.
    SmsBindable1* otherLast = other->RingPrev;
    // With ring A, B and the other ring C, D, joining C to A gives A, C, D, B. The two rings must
    // be separate: splicing a ring into itself would break it apart. Set and Holder stay as they
    // were, and the caller renews them.
    SmsBindable1* next = RingNext;
    RingNext = other;
    other->RingPrev = this;
    otherLast->RingNext = next;
    next->RingPrev = otherLast;
}

// ---- write plan ----

SmsPagePlanState1* PlanStateOf(SmsPage1* page) {
    // The plan's state lives in spare bytes of the page record, so planning needs no memory. There
    // is one PlanNext per page, hence a page can be in one plan at a time; kRefs1PageInPlan tells
    // whether it is.
    static_assert(sizeof(SmsPagePlanState1) <= sizeof(page->Reserved112));
    return reinterpret_cast<SmsPagePlanState1*>(page->Reserved112);
}

void SmsWritePlan1::Init(CFileSystemRefs1* volume, SmsBindable1* bindable,
                         CmsBPlusTable1* initiator, uint32_t mode) {
    *this = SmsWritePlan1{};
    Volume = volume;
    Bindable = bindable;
    Initiator = initiator;
    // Zero stands for a full update here, as it does in UpdateBoundTrees.
    Mode = mode == 0 ? kRefs1UpdateFull : mode;
}

void SmsWritePlan1::Append(SmsPage1* page) {
    // The page must not be in a plan yet: clearing its link would cut off whatever followed it.
    // Callers test kRefs1PageInPlan first.
    PlanStateOf(page)->PlanNext = nullptr;
    if (Tail == nullptr) {
        Head = page;
    } else {
        PlanStateOf(Tail)->PlanNext = page;
    }
    Tail = page;
    page->Flags |= kRefs1PageInPlan;
    ++PageCount;
}

void SmsWritePlan1::Remove(SmsPage1* page) {
    SmsPage1* previous = nullptr;
    // The list has no back links, so the walk carries the previous page along. A page that is not
    // in the plan changes nothing. The plan's pin stays and is the caller's to drop.
    for (SmsPage1* p = Head; p != nullptr; p = PlanStateOf(p)->PlanNext) {
        if (p == page) {
            SmsPage1* next = PlanStateOf(p)->PlanNext;
            if (previous == nullptr) {
                Head = next;
            } else {
                PlanStateOf(previous)->PlanNext = next;
            }
            if (Tail == p) {
                Tail = previous;
            }
            // A writer that stopped at this page goes on with the next one, not through a link
            // that is cleared below.
            if (Position == p) {
                Position = next;
            }
            PlanStateOf(p)->PlanNext = nullptr;
            p->Flags &= ~kRefs1PageInPlan;
            --PageCount;
            return;
        }
        previous = p;
    }
}

void SmsWritePlan1::AppendPlan(SmsWritePlan1* other) {
    // Relinks the whole list in one step. The pages keep their plan flag and pin, and the other
    // plan ends up empty, so each page has just one plan that will unpin it.
    if (other->Head == nullptr) {
        return;
    }
    if (Tail == nullptr) {
        Head = other->Head;
    } else {
        PlanStateOf(Tail)->PlanNext = other->Head;
    }
    Tail = other->Tail;
    PageCount += other->PageCount;
    other->Head = nullptr;
    other->Tail = nullptr;
    other->PageCount = 0;
}

namespace {

bool IsUnwritten(const SmsPage1* page, CmsBPlusTable1* const* tables) {
    // No table pair means that everything is to be written. A page without a table does not count
    // as unwritten either.
    if (tables == nullptr) {
        return false;
    }
    return page->Table != nullptr && (page->Table == tables[0] || page->Table == tables[1]);
}

CmsBPlusTable1* BaseOf(const SmsPage1* page) {
    return page->Table == nullptr ? nullptr : page->Table->BaseTable();
}

// Whether next continues the run that ends with last.
bool Continues(const SmsPage1* last, const SmsPage1* next, CmsBPlusTable1* const* tables) {
    // A run goes to disk in one call from one buffer, so pages must follow each other both in
    // address and in memory. A page at 40 with 4 pages is continued only by one at 44 whose buffer
    // starts right behind it. The flags and tables compared decide whether a run is written, so a
    // run cannot be half skipped.
    return last->Lcn + last->PageCount == next->Lcn &&
           (last->Flags & kRefs1PageOfDeletedTable) == (next->Flags & kRefs1PageOfDeletedTable) &&
           BaseOf(last) == BaseOf(next) && last->Buffer != nullptr && next->Buffer != nullptr &&
           last->Buffer + last->Bytes() == next->Buffer &&
           IsUnwritten(last, tables) == IsUnwritten(next, tables);
}

}  // namespace

Result SmsWritePlan1::AddRunsToIoRequest(void*, CmsBPlusTable1* const* tables, bool* wrote) {
    Result last = api::kOk;
    while (Position != nullptr) {
        SmsPage1* first = Position;
        SmsPage1* end = first;
        uint64_t pages = first->PageCount;
        while (PlanStateOf(end)->PlanNext != nullptr &&
               Continues(end, PlanStateOf(end)->PlanNext, tables)) {
            end = PlanStateOf(end)->PlanNext;
            pages += end->PageCount;
        }
        // Moved past the run before anything can skip or fail, so each pass of the loop gets
        // further down the list.
        Position = PlanStateOf(end)->PlanNext;
        // Testing the first page is enough: Continues let in only pages that agree with it on
        // these points. Skipped pages stay in the plan and are still unpinned at its end.
        if (Volume == nullptr || !Volume->IsStarted() || IsUnwritten(first, tables) ||
            (first->Flags & kRefs1PageOfDeletedTable) != 0 || first->Buffer == nullptr) {
            continue;
        }
        uint64_t offset = first->Lcn << kRefs1BlockShift;
        uint64_t bytes = pages << kRefs1BlockShift;
        // The write takes a 32-bit length, so a run of 4 GiB or more is turned into a failure
        // instead of being cut short. RunsWritten counts runs that were tried, failed ones
        // included.
        Result status = bytes > 0xFFFFFFFFu
                            ? api::kNtInvalidParameter
                            : Volume->ReadWriteBytes(offset, uint32_t(bytes), first->Buffer, 1);
        ++RunsWritten;
        if (status != api::kOk) {
            // Every write is tried; the first failure is what the update reports.
            if (WriteFailures++ == 0) {
                FirstWriteError = status;
            }
            last = status;
            continue;
        }
        // The written images are passed on page by page, each under its own address, as pages are
        // looked up singly and not by run.
        for (SmsPage1* page = first;; page = PlanStateOf(page)->PlanNext) {
            Volume->KeepWrittenPages(page->Lcn, page->PageCount, page->Buffer);
            if (page == end) {
                break;
            }
        }
        if (wrote != nullptr) {
            *wrote = true;
        }
    }
    return last;
}

Result SmsWritePlan1::WriteBindableUpdate(bool* wrote) {
    // Starts at the head each time. A full update writes all tables; otherwise the pages of the
    // two tables in Unwritten are passed over.
    Position = Head;
    return AddRunsToIoRequest(nullptr, (Mode & kRefs1UpdateFull) != 0 ? nullptr : Unwritten, wrote);
}

void SmsWritePlan1::BindableUpdateWriteCompletion(CmsTransactionCore1* core) {
    // Empties the plan and drops one pin per page. The link is read and cleared before Unpin,
    // which may free the record.
    while (Head != nullptr) {
        SmsPage1* page = Head;
        Head = PlanStateOf(page)->PlanNext;
        PlanStateOf(page)->PlanNext = nullptr;
        page->Flags &= ~kRefs1PageInPlan;
        page->Unpin(core, 0x12);
    }
    Tail = nullptr;
    Position = nullptr;
    PageCount = 0;
}

// ---- marks, slots and binding ----

CmsBPlusTable1* CmsBPlusTable1::TopTable() {
    // Prefers the base table over the parent at each step, and a table that names itself ends that
    // path. A stream's allocator table, say, goes to the stream's run table, then to the table
    // holding the stream's row, and on up. The bound-set record found there serves all tables
    // below it.
    CmsBPlusTable1* table = this;
    for (;;) {
        CmsBPlusTable1* base = table->BaseTable();
        if (base != nullptr && base != table) {
            table = base;
            continue;
        }
        CmsBPlusTable1* parent = table->ParentTable();
        if (parent != nullptr && parent != table) {
            table = parent;
            continue;
        }
        return table;
    }
}

SmsBindable1* CmsBPlusTable1::TopBindable() {
    return TopTable()->Bindable();
}

CmsBPlusTable1** CmsBPlusTable1::AllocateDirtyTableEntry() {
    // Returns a slot that is claimed but names no table yet: a later search does not take it for
    // free, and the walks that ask IsTable pass over it. The caller must store the table or the
    // slot stays taken. Emptied slots are used again before a new chunk is made.
    SmsBindable1* record = TopBindable();
    if (record == nullptr) {
        return nullptr;
    }
    for (SmsDirtyTableEntries1* chunk = record->FirstChunk; chunk != nullptr; chunk = chunk->Next) {
        for (auto& slot : chunk->Slots) {
            if (slot == nullptr) {
                slot = SmsDirtyTableEntries1::Claimed();
                return &slot;
            }
        }
    }
    SmsDirtyTableEntries1* chunk = nullptr;
    CFileSystemRefs1* volume = m_container != nullptr ? m_container->GetVolume() : nullptr;
    // Volume allocator tables try the reserved pool first and fall back to the heap when it gives
    // nothing. Pool memory is cleared here because a stale slot value would look like a queued
    // table.
    if ((TableFlags() & kRefs1BtVolumeAllocator) != 0 && volume != nullptr &&
        volume->GetReservedPools() != nullptr) {
        chunk = static_cast<SmsDirtyTableEntries1*>(
            volume->GetReservedPools()->AllocateFromPool(kRefs1DirtyEntryPool));
        if (chunk != nullptr) {
            std::memset(chunk, 0, sizeof(*chunk));
        }
    }
    if (chunk == nullptr) {
        chunk = static_cast<SmsDirtyTableEntries1*>(
            record->MemoryManager->Malloc(sizeof(SmsDirtyTableEntries1), api::kMallocZero));
    }
    if (chunk == nullptr) {
        return nullptr;
    }
    // New chunks go in front, so LastChunk is set only by the first one and stays the end of the
    // list.
    chunk->Next = record->FirstChunk;
    record->FirstChunk = chunk;
    if (record->LastChunk == nullptr) {
        record->LastChunk = chunk;
    }
    chunk->Slots[0] = SmsDirtyTableEntries1::Claimed();
    return &chunk->Slots[0];
}

Result CmsBPlusTable1::EnqueueTreeUpdate(CmsTrCtx1* ctx, uint32_t flags) {
    CmsBPlusTable1* table = this;
    // An allocator table is not queued by itself: its base table is queued in its place, since the
    // update handles both together. Only the queue flag is carried over, so a failure to get a
    // slot is reported even if the caller asked for quiet. Volume allocator tables are exempt and
    // keep their own slots.
    if ((table->TableFlags() & (kRefs1BtAllocatorTable | kRefs1BtVolumeAllocator)) ==
        kRefs1BtAllocatorTable) {
        while ((table->TableFlags() & (kRefs1BtAllocatorTable | kRefs1BtVolumeAllocator)) ==
                   kRefs1BtAllocatorTable &&
               table->BaseTable() != nullptr && table->BaseTable() != table) {
            table = table->BaseTable();
        }
        flags &= kRefs1EnqueueQueue;
    }
    if (table->m_container != nullptr &&
        (table->m_container->GetFlags() & kContainerNoAllocator) != 0) {
        return api::kOk;
    }
    // A table has at most one slot. With a slot, the only thing still to do may be the queued
    // mark.
    if (table->HasDirtyTableEntry() && ((flags & kRefs1EnqueueQueue) == 0 || table->IsQueued())) {
        return api::kOk;
    }
    CmsBPlusTable1* top = table->TopTable();
    // The top table gets its slot first, without the queued mark, so a nested table is not listed
    // while its top is missing. This goes one call deep, as the top table is its own top.
    if (top != table && !top->HasDirtyTableEntry()) {
        Result status = top->EnqueueTreeUpdate(ctx, flags & ~kRefs1EnqueueQueue);
        if (status != api::kOk) {
            return status;
        }
    }
    // Volume allocator tables get a slot only when the caller passes the checkpoint flag. Without
    // it they can still receive the queued mark below.
    if (!table->HasDirtyTableEntry() && ((table->TableFlags() & kRefs1BtVolumeAllocator) == 0 ||
                                         (flags & kRefs1EnqueueCheckpointed) != 0)) {
        SmsBindable1* record = table->TopBindable();
        CmsBPlusTable1** slot = record == nullptr ? nullptr : table->AllocateDirtyTableEntry();
        if (slot == nullptr) {
            // In quiet mode a missing slot is reported as success, and the table then has neither
            // slot nor mark.
            return (flags & kRefs1EnqueueQuiet) != 0 ? api::kOk : api::kErrNoMemory;
        }
        *slot = table;
        // The slot holds a reference, which keeps the table alive until CleanupAfterTreeUpdate or
        // AbandonTreeUpdate drops it.
        table->AddRef();
        table->m_dirtyTableEntry = 1;
        ++record->DirtyTableCount;
    }
    if ((flags & kRefs1EnqueueQueue) != 0 && !table->IsQueued()) {
        table->m_queuedMark = 1;
    }
    return api::kOk;
}

Result CmsBPlusTable1::BindToBoundTrees(CmsTrCtx1* ctx) {
    // Tables registered with the checkpoint bind only among themselves (the
    // checkpoint enters them all); they never join another set.
    if (ctx == nullptr || ctx->EnteredTree == nullptr || m_bindable == nullptr ||
        ((TableFlags() ^ ctx->EnteredTree->TableFlags()) & kRefs1BtVolumeAllocator) != 0) {
        // Having nothing to bind is success. The flag words are XORed so that the allocator bit is
        // left only when exactly one of the two tables has it, which keeps the two kinds apart.
        return api::kOk;
    }
    SmsBindable1* entered = ctx->EnteredTree->TopBindable();
    if (entered == nullptr) {
        return api::kOk;
    }
    SmsBindable1* p = entered->Set;
    SmsBindable1* s = m_bindable->Set;
    // One shared head means that both are in the same set already; joining again would break the
    // ring.
    if (p == s) {
        return api::kOk;
    }
    // A set being updated must not grow, because the update walks its ring several times. A set
    // that is draining may be joined only from one that drains as well.
    if (s->BoundWord != 0 || p->BoundWord != 0 || (s->DrainWord != 0 && p->DrainWord == 0)) {
        return api::kNtInvalidLockSequence;
    }
    // Every record of a ring of two or more holds one reference on its
    // owner; dissolving the set drops them.
    if (p->Alone() && p->Owner != nullptr) {
        p->Owner->AddRef();
    }
    if (s->Alone() && s->Owner != nullptr) {
        s->Owner->AddRef();
    }
    // The entered tree's set stays head unless it is a lone record and the other is not. A single
    // record thus joins an existing set, and the set keeps its head.
    SmsBindable1* head = (!p->Alone() || s->Alone()) ? p : s;
    SmsBindable1* other = head == p ? s : p;
    head->JoinRing(other);
    SmsBindable1* r = head;
    // Renews the whole ring, as records that came with the other ring still name their former
    // head.
    do {
        r->Set = head;
        r->Holder = head->Owner;
        r = r->RingNext;
    } while (r != head);
    // The head's owner is queued so that an update finds the set; quiet mode keeps a lack of
    // memory for the slot from failing the bind.
    return head->Owner == nullptr ? api::kOk
                                  : head->Owner->EnqueueTreeUpdate(ctx, kRefs1EnqueueQuiet);
}

Result CmsBPlusTable1::DrainBoundTrees(CmsTrCtx1*) {
    SmsBindable1* record = TopBindable();
    if (record == nullptr) {
        return api::kOk;
    }
    // Points every record of the ring at one head again, starting from this table's own record,
    // and then ends the drain. UpdateBoundTrees relies on this before it reads Set.
    SmsBindable1* head = record->Set != nullptr ? record->Set : record;
    SmsBindable1* r = record;
    do {
        if (r->Set != head) {
            r->Set = head;
            r->Holder = head->Owner;
        }
        r = r->RingNext;
    } while (r != record);
    head->DrainWord = 0;
    return api::kOk;
}

Result CmsBPlusTable1::DrainTree(CmsTrCtx1*) {
    return api::kOk;
}
Result CmsBPlusTable1::DowngradeTreeDrainToShared(CmsTrCtx1*) {
    return api::kOk;
}
void CmsBPlusTable1::AddToQueuedBindableList(CmsTrCtx1*) {}
void CmsBPlusTable1::PurgeOneTable(CmsTrCtx1*) {}

// ---- the update ----

namespace {

// The way a plan's pin is given back. BindableUpdateWriteCompletion spells out the same value, so
// the two must change together.
constexpr uint32_t kUnpinPlan = 0x12;
constexpr uint32_t kUnpinDiscard = 0x10;
// Rounds in a row that plan nothing new while pages stay pending before the
// update gives up: the plan no longer approaches its fixed point. The chain
// of allocator leaves a round's frees reach is as long as the leaves are
// many, so only a bound far past any such chain ends one that never settles.
constexpr uint32_t kMaxIdleRounds = 3;
// Ends the preparation even if each round still makes some progress.
constexpr uint32_t kMaxRounds = 4096;

CFileSystemRefs1* VolumeOf(CmsBPlusTable1* table) {
    return table->Container() != nullptr ? table->Container()->GetVolume() : nullptr;
}

// An array of pages or tables on the engine's memory manager.
template <typename T>
class EngineArray {
public:
    explicit EngineArray(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~EngineArray() {
        // Only the array's block is freed. The items are bare pointers without references, so
        // whoever walks the array must clear entries whose record may go.
        if (m_items != nullptr) {
            m_mm->Free(m_items);
        }
    }
    EngineArray(const EngineArray&) = delete;
    EngineArray& operator=(const EngineArray&) = delete;

    bool Push(T item) {
        // Grows to 16, 32, 64 and so on. A failed allocation leaves the old items in place. Items
        // are moved with memcpy, so only plain values such as pointers may be stored.
        if (m_count == m_capacity) {
            uint32_t capacity = m_capacity == 0 ? 16 : m_capacity * 2;
            auto* grown = static_cast<T*>(m_mm->Malloc(sizeof(T) * capacity, 0));
            if (grown == nullptr) {
                return false;
            }
            if (m_items != nullptr) {
                std::memcpy(grown, m_items, sizeof(T) * m_count);
                m_mm->Free(m_items);
            }
            m_items = grown;
            m_capacity = capacity;
        }
        m_items[m_count++] = item;
        return true;
    }
    bool Contains(T item) const {
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_items[i] == item) {
                return true;
            }
        }
        return false;
    }
    uint32_t Count() const { return m_count; }
    T& operator[](uint32_t i) { return m_items[i]; }

private:
    api::IBaseMemoryManager* m_mm;
    T* m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

using PageArray = EngineArray<SmsPage1*>;
using TableArray = EngineArray<CmsBPlusTable1*>;

// The pages of the page table that belong to one table (the owner's table
// or its allocator table, which share the owner's cache), copied out first:
// pinning parents while walking may insert records.
Result CollectPages(CmsBPlusTable1* owner, CmsBPlusTable1* table, PageArray* out) {
    // The owner's cache comes first, since an allocator table's pages are kept there. Without any
    // cache there are no pages, which counts as success with an empty array.
    SmsCacheInfo1* cache = owner->CacheInfo() != nullptr ? owner->CacheInfo() : table->CacheInfo();
    if (cache == nullptr) {
        return api::kOk;
    }
    for (SmsPage1* page = cache->PageTable.First(); page != nullptr;
         page = cache->PageTable.Next(page)) {
        if (page->Table == table && !out->Push(page)) {
            return api::kErrNoMemory;
        }
    }
    return api::kOk;
}

// The allocator table of a base table's own allocator, when it is another
// table.
CmsBPlusTable1* OwnAllocatorTable(CmsBPlusTable1* table) {
    // Only a base table answers for an allocator. A stream that shares its owner's allocator gets
    // null here, so the shared allocator's pages are handled once, with the owner.
    if (table->BaseTable() != table || table->Allocator() == nullptr) {
        return nullptr;
    }
    CmsBPlusTable1* allocatorTable = table->Allocator()->AllocatorTable();
    return allocatorTable == table ? nullptr : allocatorTable;
}

// The root page of a table with a root page of its own: its record, or a
// copy of it, sits at the address the container names.
bool IsRootOf(CmsBPlusTable1* table, const SmsPage1* page) {
    CmsContainerBase* container = table->Container();
    if (container == nullptr) {
        return false;
    }
    uint64_t root = container->GetRootLcn();
    // Without a root address the container is asked directly. Otherwise both copies count: if the
    // root moves from 500 to 720, the new page matches through its base copy while the container
    // still names 500, and the old page matches through its newer copy once the container names
    // 720.
    if (root == 0) {
        return container->IsRootPage(page);
    }
    return page->Lcn == root || (page->BaseCopy != nullptr && page->BaseCopy->Lcn == root) ||
           (page->NewerCopy != nullptr && page->NewerCopy->Lcn == root);
}

// A deleted table, or the allocator table of one.
bool IsDeletedTree(const CmsBPlusTable1* table) {
    if ((table->TableFlags() & kRefs1BtDeleted) != 0) {
        return true;
    }
    // An allocator table is judged by its parent's mark, but only if it really is the parent's
    // allocator table; other children of a deleted table do not count as deleted here.
    const CmsBPlusTable1* parent = table->ParentTable();
    return parent != nullptr && parent != table && (parent->TableFlags() & kRefs1BtDeleted) != 0 &&
           parent->Allocator() != nullptr && parent->Allocator()->AllocatorTable() == table;
}

bool IsVolumeTable(CFileSystemRefs1* volume, const CmsBPlusTable1* table) {
    CmsObjectTable1* objects = volume == nullptr ? nullptr : volume->GetObjectTable();
    return objects != nullptr &&
           (objects->Table() == table || objects->ParentChildTable() == table);
}

// A page whose place was given back leaves the page table at once, so that
// the place can be handed out again; a holder keeps the record until it lets
// go (the last release frees it).
void ForgetFreedPage(CmsTransactionCore1* core, SmsPage1* page) {
    page->UpdateMark = 0;  // never written
    page->Flags |= kPageDiscarded;
    page->Flags &= ~(kPageNewerCopy | kPagePrepared);
    // A record that is still held outlives the Unpin below, and a lookup of the reused address
    // would then find the old image. Taking it out of the page table first prevents that.
    if ((page->Pins != 0 || page->UndoHolds != 0) && page->PageTable != nullptr) {
        page->PageTable->Unlink(page);
    }
    page->Unpin(core, kUnpinDiscard);
}

// A child page's level, from its node (the record's level mark may not be
// known for a copy); -1 when the image holds no valid node.
int32_t LevelOf(SmsPage1* page) {
    // Callers must test for the negative value before comparing levels as unsigned numbers: -1
    // would become the highest level of all.
    SmsIndexHeader1* node = Refs1ChildPageNode(page);
    return node == nullptr ? -1 : node->Level;
}

}  // namespace

// Finds the entry of the parent node (level + 1) that refers to the page,
// left pinned for writing in the stack. 0, or the search's status;
// kNtCorruptTable when the entry found names another page.
static Result FindParentReference(CmsBPlusTable1* table, CmsTrCtx1* ctx, SmsPage1* page,
                                  uint32_t level, SmsLookupStack1* stack,
                                  LcnWithChecksum1** reference, uint32_t* room) {
    SmsIndexHeader1* node = Refs1ChildPageNode(page);
    if (node == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, "fsrefs");
    }
    CmsKey key{0, nullptr};
    uint32_t flags = kRefs1FindWrite;
    if (node->SlotCount != 0) {
        // The first key of the child leads the search to the entry that covers it. A child that is
        // empty, or whose first entry has no key, offers nothing to search by, so the last entry
        // is tried.
        const SmsIndexEntry1* first = node->EntryAt(0);
        if (first->KeyLength == 0) {
            flags |= kRefs1FindLast;
        } else {
            key = {first->KeyLength, first->KeyBytes()};
        }
    } else {
        flags |= kRefs1FindLast;
    }
    table->InitializeLookupStack(stack);
    bool found = false;
    // The search stops one level above the child: for a leaf at level 0 it ends in a node of level
    // 1. It pins for writing, so the parent may become a changed page itself.
    Result status = table->FindFirstIndexEntry(ctx, key.Data != nullptr ? &key : nullptr, stack,
                                               flags, uint8_t(level + 1), &found, nullptr);
    if (status != api::kOk) {
        return status;
    }
    SmsIndexEntry1* entry = stack->Entry;
    if (entry == nullptr || entry->DataLength < LcnWithChecksum1::kHeadLength) {
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, "fsrefs");
    }
    // The parent may name the page by its present address, by that of its base copy, or by the one
    // noted when the reference was last changed. All three count, because the search runs both
    // before and after the parent has been updated.
    uint64_t oldLcn = page->BaseCopy != nullptr ? page->BaseCopy->Lcn : page->Lcn;
    auto names = [&](const SmsIndexEntry1* e) {
        if (e->DataLength < LcnWithChecksum1::kHeadLength) {
            return false;
        }
        uint64_t stored = 0;
        std::memcpy(&stored, e->DataBytes(), sizeof(stored));
        return stored == page->Lcn || stored == oldLcn || stored == PlanStateOf(page)->OldChildLcn;
    };
    if (!names(entry)) {
        // A node without a key of its own (one child under an end entry)
        // leads the search to a neighbour: the parent node holds the
        // reference all the same.
        SmsIndexHeader1* parent = stack->Node;
        entry = nullptr;
        for (uint32_t i = 0; parent != nullptr && i < parent->SlotCount; ++i) {
            if (names(parent->EntryAt(i))) {
                entry = parent->EntryAt(i);
                stack->Entry = entry;
                stack->Position = i;
                break;
            }
        }
        if (entry == nullptr) {
            return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, "fsrefs");
        }
    }
    // Hands out a pointer into the pinned parent, good only until the stack is cleaned up. The
    // room returned with it is the entry's data length, against which the caller checks the
    // checksum's size.
    auto* ref = reinterpret_cast<LcnWithChecksum1*>(entry->DataBytes());
    *reference = ref;
    *room = entry->DataLength;
    return api::kOk;
}

Result CmsBPlusTable1::PreparePageForDiscard(CmsTransactionCore1* core, SmsPage1* page, bool free) {
    // Read before the flags are cleared below, since it decides whether the place may be given
    // back.
    bool hadDirty = (page->Flags & (kPageDirty | kPageUnusable)) != 0;
    RANGE range{page->Lcn, page->PageCount};
    CmsBPlusTable1* table = page->Table != nullptr ? page->Table : this;
    // The freed bit makes this happen once: the same page can be reached as a deleted page, as a
    // base copy or as a newer copy, and a second free would hand its clusters out twice. A page
    // without disk content has no place to free.
    bool freeIt = free && !hadDirty && (PlanStateOf(page)->FreeState & kRefs1PageFreed) == 0 &&
                  (page->Flags & kPageNoDiskContent) == 0;
    if (freeIt) {
        PlanStateOf(page)->FreeState |= kRefs1PageFreed;
    }
    page->DeletedMark = 0;
    page->UpdateMark = 0;  // a discarded page is not written
    page->Flags &= ~(kPageDirty | kPageUnusable | kPageNewerCopy);
    if (page->BaseCopy != nullptr && page->BaseCopy->NewerCopy == page) {
        // The copy it was made from has no newer copy any more.
        page->BaseCopy->NewerCopy = nullptr;
        page->BaseCopy->Flags &= ~(kPageNewerCopy | kPagePrepared);
    }
    // Both directions are cut, so neither neighbour points at a record that may be gone after the
    // release below.
    if (page->NewerCopy != nullptr && page->NewerCopy->BaseCopy == page) {
        page->NewerCopy->BaseCopy = nullptr;
    }
    page->BaseCopy = nullptr;
    page->NewerCopy = nullptr;
    page->Flags |= kPageDiscarded;
    Result status = api::kOk;
    // The page is already marked and unlinked from its copies when the allocator runs, because the
    // free changes allocator pages of its own. A failure is returned, but the page is dropped all
    // the same.
    if (freeIt && table->Allocator() != nullptr) {
        CmsTrCtx1* ctx = core != nullptr ? core->FullContext() : nullptr;
        status = table->Allocator()->FreeLcns(ctx, range, table->ObjectId(), nullptr);
    }
    // The record may leave the page table here: nothing touches it after.
    if (freeIt || (page->Flags & kPageNoDiskContent) != 0) {
        ForgetFreedPage(core, page);
    } else {
        page->Unpin(core, kUnpinDiscard);
    }
    return status;
}

Result CmsBPlusTable1::FailableTreeUpdate(CmsTrCtx1* ctx, CmsRangeMap1* released,
                                          bool* releasedAny) {
    // The part of the update that may still fail without harm: no page has a new place yet, and
    // the slots are untouched. UpdateBoundTrees runs this for each dirty table before the first
    // PrepareTreeUpdate.
    ReleaseCachedPinList(ctx);
    if (releasedAny != nullptr) {
        *releasedAny = false;
    }
    CFileSystemRefs1* volume = VolumeOf(this);
    if ((TableFlags() & kRefs1BtDeleted) == 0) {
        if ((TableFlags() & (kRefs1BtAllocatorTable | kRefs1BtDeleted)) == 0 &&
            m_container != nullptr && (m_container->GetFlags() & kContainerDeleteFlag) == 0) {
            // Collapsing comes first because it can take pages out of the tree, and the walk below
            // has to see those as leaving.
            Result status = TryToCollapseTree(ctx);
            if (status != api::kOk) {
                return status;
            }
        }
        ctx->Flags &= ~(kRefs1CtxAllocated | kRefs1CtxDeallocated);
        // The old places of pages that this update rewrites or drops: they
        // leave the tree with the checkpoint being written.
        for (CmsBPlusTable1* table : {this, OwnAllocatorTable(this)}) {
            if (table == nullptr) {
                continue;
            }
            PageArray pages(MemoryManager());
            Result status = CollectPages(this, table, &pages);
            if (status != api::kOk) {
                return status;
            }
            for (uint32_t i = 0; i < pages.Count(); ++i) {
                SmsPage1* page = pages[i];
                // Only pages that were superseded or deleted and have a place on disk count. The
                // range bit keeps a page from being listed again if the update fails later and is
                // repeated.
                if ((page->Flags & (kPageDirty | kRefs1PageKeep | kPageNoDiskContent)) != 0 ||
                    (page->NewerCopy == nullptr && page->DeletedMark == 0) ||
                    (PlanStateOf(page)->FreeState & kRefs1PageFreedRange) != 0) {
                    continue;
                }
                if (table->Allocator() != nullptr) {
                    status =
                        table->Allocator()->PreCowForFree(ctx, RANGE{page->Lcn, page->PageCount});
                    // No match is not an error here; the allocator simply has nothing to prepare
                    // for this range.
                    if (status != api::kOk && status != api::kNtNoMoreMatches) {
                        return status;
                    }
                }
                // Gathered in the update's own map for now. It goes into the checkpoint's map only
                // after every table has passed these steps.
                if (released != nullptr) {
                    status =
                        released->AddEntry(ctx, {page->Lcn, page->PageCount, page->Lcn}, nullptr);
                    if (status != api::kOk) {
                        return status;
                    }
                }
                // PrepareTreeUpdate looks at this bit and adds the range itself only when it is
                // missing.
                PlanStateOf(page)->FreeState |= kRefs1PageFreedRange;
                if (releasedAny != nullptr) {
                    *releasedAny = true;
                }
            }
        }
    }

    CmsObjectTable1* objects = volume == nullptr ? nullptr : volume->GetObjectTable();
    SmsBindable1* record = TopBindable();
    if ((TableFlags() & kRefs1BtHasObjectRecord) != 0 && m_container != nullptr &&
        (m_container->GetFlags() & kContainerObjectTableReserved) != 0 && objects != nullptr &&
        objects->Table() != nullptr && !IsVolumeTable(volume, this) && record != nullptr &&
        m_container->GetObjectRecord() != nullptr) {
        Result status = objects->PreCowIdentifier(ctx, record->TreeId);
        // A live table without a row gets one now, while a failure can still be reported without
        // loss, so the later update of its root finds a row. For a deleted table a missing row is
        // what is wanted, so it counts as success.
        if (status == api::kNtNotFound && (TableFlags() & kRefs1BtDeleted) == 0) {
            status =
                objects->AddIdentifierAtLcn(ctx, record->TreeId, *m_container->GetObjectRecord());
        } else if (status == api::kNtNotFound) {
            status = api::kOk;
        }
        if (status != api::kOk) {
            return status;
        }
    }
    if ((TableFlags() & kRefs1BtParentLinks) != 0 &&
        (TableFlags() & kRefs1BtParentLinkPending) != 0 && objects != nullptr &&
        record != nullptr && record->PendingParentLink != nullptr) {
        // The pending link holds the identifier of the old parent; the record's ParentId is
        // already the new one. Both are needed to prepare the old row and the new one.
        const auto* oldParent = static_cast<const SmsBigIdentifier1*>(record->PendingParentLink);
        return objects->PreCowParentChildLink(ctx, *oldParent, record->TreeId, record->ParentId);
    }
    return api::kOk;
}

Result CmsBPlusTable1::PreparePageForWriting(CmsTrCtx1* ctx, SmsWritePlan1* plan, SmsPage1* page,
                                             uint32_t mode, uint32_t level) {
    CFileSystemRefs1* volume = VolumeOf(this);
    if (page->Buffer == nullptr || volume == nullptr) {
        return api::kNtFileCorrupt;
    }
    SmsBindable1* record = TopBindable();
    // The header carries the page's own address and the tree's identifier, so it is written after
    // the page has its new place and before its checksum is taken.
    volume->FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(page->Buffer), page->Lcn,
                             record != nullptr ? &record->TreeId : nullptr);
    // Keeps the page in memory until it is written. The pin is dropped when the plan is completed
    // or when TakeDeletedPagesOutOfPlan removes the page.
    ++page->Pins;  // the plan's pin
    plan->Append(page);
    // Pages of a deleted tree are planned but not written and need no parent reference. The flag
    // makes AddRunsToIoRequest skip them and lets UpdateBoundTrees count them as finished.
    if (IsDeletedTree(this)) {
        page->Flags |= kRefs1PageOfDeletedTable;
        return api::kOk;
    }
    // Without a full update the page is placed but its parent still names the old address, so the
    // table has to be queued again later.
    if ((mode & kRefs1UpdateFull) == 0) {
        return api::kOk;
    }
    // No node in the tree refers to the root. Its address goes into the container's record, from
    // where UpdateObjectTable takes it.
    if (IsRootOf(this, page)) {
        if (m_container->GetObjectRecord() != nullptr) {
            m_container->GetObjectRecord()->Lcn = page->Lcn;
        }
        return api::kOk;
    }
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    LcnWithChecksum1* reference = nullptr;
    uint32_t room = 0;
    status = FindParentReference(this, ctx, page, level, stack, &reference, &room);
    if (status == api::kOk) {
        uint64_t old = 0;
        std::memcpy(&old, &reference->Lcn, sizeof(old));
        SmsPagePlanState1* state = PlanStateOf(page);
        // Notes the address the parent held so that later searches still recognise the entry. If a
        // child moves from 40 to 96, the entry changes from 40 to 96 and OldChildLcn keeps 40. The
        // parent was pinned for writing and so gets planned in its turn.
        state->OldChildLcn = old;
        state->ParentLcn = stack->PageAddress;
        std::memcpy(&reference->Lcn, &page->Lcn, sizeof(page->Lcn));
    }
    // Runs on failure too: the pinned parent has to be let go before the stack returns to the
    // context.
    CleanupLookupStack(ctx, stack, false);
    ctx->PushLookupStack(stack);
    return status;
}

Result CmsBPlusTable1::PrepareTreeUpdate(CmsTrCtx1* ctx, uint32_t mode, SmsWritePlan1* plan) {
    CFileSystemRefs1* volume = VolumeOf(this);
    bool deleted = (TableFlags() & kRefs1BtDeleted) != 0;
    // Old places are given back only by a full update on a started volume. A deleted table is left
    // out, as its clusters are released in another way.
    bool free =
        (mode & kRefs1UpdateFull) != 0 && !deleted && volume != nullptr && volume->IsStarted();
    for (CmsBPlusTable1* table : {this, OwnAllocatorTable(this)}) {
        if (table == nullptr) {
            continue;
        }
        // A snapshot: parents that are copied during this walk are not in it and are picked up by
        // the next round of PrepareBoundSetUpdate.
        PageArray pages(MemoryManager());
        Result status = CollectPages(this, table, &pages);
        if (status != api::kOk) {
            return status;
        }
        // Deleted pages first; then the pages to write from the leaves up,
        // roots last, so that a parent is pinned for writing (and so becomes
        // a page to write) before its own level is taken; superseded pages
        // last.
        bool superseded = false;
        for (uint32_t i = 0; i < pages.Count(); ++i) {
            SmsPage1* page = pages[i];
            if (page == nullptr || (page->Flags & kRefs1PageInPlan) != 0) {
                continue;
            }
            if ((page->Flags & (kPageDiscarded | kPageUnusable)) != 0) {
                // Abandoned by the change that made it: nothing to write; it
                // leaves the cache once nothing holds it.
                if (page->UpdateMark != 0) {
                    page->UpdateMark = 0;
                    pages[i] = nullptr;
                    page->Unpin(ctx, kUnpinDiscard);
                }
                pages[i] = nullptr;
                continue;
            }
            if (page->DeletedMark != 0) {
                // The page left the tree: it, the copy it was made from and
                // its newer copy all go. A discard may free a record: each
                // leaves the walk first.
                SmsPage1* newer = page->NewerCopy;
                SmsPage1* base = page->BaseCopy;
                for (uint32_t j = 0; j < pages.Count(); ++j) {
                    if (pages[j] == newer || pages[j] == base) {
                        pages[j] = nullptr;
                    }
                }
                if (newer != nullptr) {
                    status = table->PreparePageForDiscard(ctx, newer, false);
                    if (status != api::kOk) {
                        return status;
                    }
                }
                if (base != nullptr) {
                    status = table->PreparePageForDiscard(ctx, base, free);
                    if (status != api::kOk) {
                        return status;
                    }
                }
                status = table->PreparePageForDiscard(ctx, page, free);
                if (status != api::kOk) {
                    return status;
                }
                pages[i] = nullptr;
            } else if (page->NewerCopy != nullptr && page->UpdateMark == 0) {
                // Superseded: given up once every level is pointed at its
                // newer copy (below). Until then the search from the root
                // still reaches it by its old place, and only its record
                // leads on to the newer copy: without it the old image
                // would be read back from disk.
                superseded = true;
            }
        }
        uint32_t height = table->Height();
        // The pass after the last level is kept for the root. With height 2, child pages have
        // level 0 or 1 and go in passes 0 and 1, and the root page goes in pass 3.
        for (uint32_t level = 0; level <= height + 1; ++level) {
            for (uint32_t i = 0; i < pages.Count(); ++i) {
                SmsPage1* page = pages[i];
                if (page == nullptr || page->UpdateMark == 0 || page->DeletedMark != 0 ||
                    (page->Flags & kRefs1PageInPlan) != 0) {
                    continue;
                }
                bool root = IsRootOf(table, page);
                int32_t nodeLevel = root ? int32_t(height + 1) : LevelOf(page);
                // A child at or above the root's level would be left out of every pass and stay
                // unwritten without notice, so it is reported as damage.
                if (nodeLevel < 0 || (!root && uint32_t(nodeLevel) >= height)) {
                    // A child page's node is below the root's level.
                    return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, "fsrefs");
                }
                if (uint32_t(nodeLevel) != level) {
                    continue;
                }
                status = table->PreparePageForWriting(ctx, plan, page, mode, root ? height : level);
                if (status != api::kOk) {
                    return status;
                }
            }
        }
        for (uint32_t i = 0; superseded && i < pages.Count(); ++i) {
            SmsPage1* page = pages[i];
            if (page == nullptr || page->NewerCopy == nullptr || page->UpdateMark != 0 ||
                page->DeletedMark != 0 || (page->Flags & kRefs1PageInPlan) != 0) {
                continue;
            }
            pages[i] = nullptr;
            SmsPagePlanState1* state = PlanStateOf(page);
            // Pages that this round has put in the plan have already had their parents pointed at
            // the new place, so the old place is no longer needed by the new tree.
            if (free && (state->FreeState & kRefs1PageFreed) == 0 &&
                (page->Flags & (kPageDirty | kPageNoDiskContent)) == 0) {
                state->FreeState |= kRefs1PageFreed;
                // FailableTreeUpdate listed the pages that were superseded at that time. One
                // superseded since then, such as a parent copied by this update, is added to the
                // checkpoint's map here.
                if ((state->FreeState & kRefs1PageFreedRange) == 0 && plan->Checkpoint != nullptr &&
                    plan->Checkpoint->RecentlyDeallocated != nullptr) {
                    state->FreeState |= kRefs1PageFreedRange;
                    status = plan->Checkpoint->RecentlyDeallocated->AddEntry(
                        ctx, {page->Lcn, page->PageCount, page->Lcn}, nullptr);
                    if (status != api::kOk) {
                        return status;
                    }
                }
                if (table->Allocator() != nullptr) {
                    status = table->Allocator()->FreeLcns(ctx, RANGE{page->Lcn, page->PageCount},
                                                          table->ObjectId(), nullptr);
                    if (status != api::kOk) {
                        return status;
                    }
                }
                // The newer copy is the page now; its parent names the new
                // place already, or still the old one until a later round
                // points it there.
                SmsPage1* newer = page->NewerCopy;
                PlanStateOf(newer)->OldChildLcn = page->Lcn;
                // Must be asked while the copy links still stand, because IsRootOf follows them to
                // tell that either page is the root.
                if (IsRootOf(table, page) && !IsRootOf(table, newer) &&
                    table->Container()->GetObjectRecord() != nullptr) {
                    table->Container()->GetObjectRecord()->Lcn = newer->Lcn;
                }
                // Both links go before the old page is released, so the newer copy does not keep a
                // pointer to a record that may be freed.
                newer->BaseCopy = nullptr;
                page->NewerCopy = nullptr;
                ForgetFreedPage(ctx, page);
            }
        }
        table->ClearTableFlags(kRefs1BtPagesToProcess);
    }
    return api::kOk;
}

Result CmsBPlusTable1::ChecksumWritePlan(CmsTrCtx1* ctx, SmsWritePlan1* plan,
                                         CmsBPlusTable1* allocatorTable) {
    // Pages of a deleted table are not written, so they need no checksums.
    if ((TableFlags() & kRefs1BtDeleted) != 0) {
        return api::kOk;
    }
    // Takes the taller of the two tables, so one walk covers both. The root of the shorter one
    // waits for the last pass as well.
    uint32_t height = Height();
    if (allocatorTable != nullptr && allocatorTable->Height() > height) {
        height = allocatorTable->Height();
    }
    // Storing a child's checksum changes the bytes of its parent, so a parent may be summed only
    // after all its children. With height 1 the leaves go first, and the root page follows when it
    // holds their checksums.
    for (uint32_t level = 0; level <= height + 1; ++level) {
        for (SmsPage1* page = plan->Head; page != nullptr; page = PlanStateOf(page)->PlanNext) {
            CmsBPlusTable1* table = page->Table;
            // The plan covers the whole bound set; pages of other tables are summed when their own
            // table calls this.
            if (table != this && (allocatorTable == nullptr || table != allocatorTable)) {
                continue;
            }
            const SmsChecksumOps* ops = ChecksumOpsOf(table->ChildChecksumKind());
            if (ops == nullptr || page->Buffer == nullptr) {
                return api::kNtFileCorrupt;
            }
            bool root = IsRootOf(table, page);
            if (root != (level == height + 1)) {
                continue;
            }
            if (root) {
                SmsIndexRoot1* first =
                    reinterpret_cast<SmsIndexRoot1*>(page->Buffer + sizeof(SmsPageHeader1));
                // The root page can hold the root records of the table and of its allocator table,
                // so both get their page and row counts. This has to precede the checksum, which
                // covers these fields.
                for (CmsBPlusTable1* owner : {this, allocatorTable}) {
                    if (owner == nullptr || owner->PropertyDef() == nullptr) {
                        continue;
                    }
                    SmsIndexRoot1* record = SelectIndexRoot(first, owner->PropertyDef()->RootId,
                                                            page, table->Container(), 0);
                    if (record != nullptr) {
                        record->PageCount = owner->PageCount();
                        record->RowCount = owner->RowCount();
                    }
                }
                LcnWithChecksum1* objectRecord = table->Container()->GetObjectRecord();
                if (objectRecord != nullptr) {
                    objectRecord->Lcn = page->Lcn;
                    ops->InitChecksumBlob(page->Bytes(), &objectRecord->Blob);
                    // Checked before the checksum is generated, because a longer one would run
                    // past the end of the record.
                    if (objectRecord->CopyLength() > sizeof(LcnWithChecksum1)) {
                        return api::kNtFileCorrupt;
                    }
                    Result status =
                        ops->GenerateChecksum(page->Buffer, page->Bytes(), 0, &objectRecord->Blob);
                    if (status != api::kOk) {
                        return status;
                    }
                }
                // UpdateBoundTrees takes this mark as the sign that the page is complete and
                // clears its update mark only then.
                PlanStateOf(page)->WriteState |= kRefs1PageChecksummed;
                continue;
            }
            if (level >= height + 1 || LevelOf(page) != int32_t(level)) {
                continue;
            }
            SmsLookupStack1* stack = nullptr;
            Result status = ctx->PopLookupStack(&stack);
            if (status != api::kOk) {
                return status;
            }
            LcnWithChecksum1* reference = nullptr;
            uint32_t room = 0;
            // The search pins the parent for writing again. If that makes a new changed page,
            // PrepareBoundSetUpdate notices it afterwards and runs another round.
            status = FindParentReference(table, ctx, page, level, stack, &reference, &room);
            if (status == api::kOk) {
                ops->InitChecksumBlob(page->Bytes(), &reference->Blob);
                if (LcnWithChecksum1::kHeadLength + uint64_t{reference->Blob.ChecksumLength} >
                    room) {
                    // A reference without room for its checksum.
                    status = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, "fsrefs");
                } else {
                    // The address is stored again next to the checksum, so both describe the same
                    // image even if the page was placed by an earlier round.
                    std::memcpy(&reference->Lcn, &page->Lcn, sizeof(page->Lcn));
                    status =
                        ops->GenerateChecksum(page->Buffer, page->Bytes(), 0, &reference->Blob);
                    PlanStateOf(page)->WriteState |= kRefs1PageChecksummed;
                }
            }
            CleanupLookupStack(ctx, stack, false);
            ctx->PushLookupStack(stack);
            if (status != api::kOk) {
                return status;
            }
        }
    }
    return api::kOk;
}

Result CmsBPlusTable1::UpdateObjectTable(CmsTrCtx1* ctx) {
    CFileSystemRefs1* volume = VolumeOf(this);
    CmsObjectTable1* objects = volume == nullptr ? nullptr : volume->GetObjectTable();
    SmsBindable1* record = TopBindable();
    // The object table and the parent-child table do not list themselves here. Having no object
    // table or no bound-set record means there is nothing to update, not an error.
    if (objects == nullptr || objects->Table() == nullptr || record == nullptr ||
        IsVolumeTable(volume, this) || m_container == nullptr) {
        return api::kOk;
    }
    bool hasRecord =
        (TableFlags() & kRefs1BtHasObjectRecord) != 0 && m_container->GetObjectRecord() != nullptr;
    if ((TableFlags() & kRefs1BtDeleted) != 0) {
        // The flag set below makes the removal happen once, although several rounds may come
        // through here. A row that is already missing is accepted.
        if (hasRecord && (TableFlags() & kRefs1BtObjectRowRemoved) == 0 &&
            (m_container->GetFlags() & kContainerObjectTableReserved) != 0) {
            Result status = objects->DeleteIdentifier(ctx, record->TreeId);
            if (status != api::kOk && status != api::kNtNotFound) {
                return status;
            }
        }
        SetTableFlags(kRefs1BtObjectRowRemoved);
        return api::kOk;
    }
    if (hasRecord) {
        const LcnWithChecksum1& value = *m_container->GetObjectRecord();
        Result status = objects->UpdateIdentifier(ctx, record->TreeId, value);
        // A table written for the first time may have no row yet, so it is added with the same
        // value.
        if (status == api::kNtNotFound) {
            status = objects->AddIdentifierAtLcn(ctx, record->TreeId, value);
        }
        if (status != api::kOk) {
            return status;
        }
        // The row is read back and its address compared. A mismatch would mean that the checkpoint
        // leads to an old root, so the update stops before anything is written.
        uint64_t lcn = 0;
        status = objects->GetLcnOfIdentifier(ctx, record->TreeId, &lcn);
        if (status != api::kOk) {
            return status;
        }
        if (lcn != value.Lcn) {
            return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, "fsrefs");
        }
    }
    if ((TableFlags() & kRefs1BtParentLinks) != 0) {
        if ((TableFlags() & kRefs1BtParentLinkPending) != 0 &&
            record->PendingParentLink != nullptr) {
            const auto* oldParent =
                static_cast<const SmsBigIdentifier1*>(record->PendingParentLink);
            Result status =
                objects->UpdateParentChildLink(ctx, *oldParent, record->TreeId, record->ParentId);
            // The pending link is used up before the status is looked at, so a further round does
            // not find it again. The identifier was needed up to the call above and is freed only
            // here.
            record->MemoryManager->Free(record->PendingParentLink);
            record->PendingParentLink = nullptr;
            ClearTableFlags(kRefs1BtParentLinkPending);
            if (status != api::kOk) {
                return status;
            }
        }
        if ((TableFlags() & kRefs1BtParentLinkInsert) != 0) {
            Result status = objects->AddParentChildLink(ctx, record->ParentId, record->TreeId);
            if (!RefsSucceeded(status)) {
                return status;
            }
            // Cleared only after the link was added, so a failed insert is still due at the next
            // update.
            ClearTableFlags(kRefs1BtParentLinkInsert);
        }
    }
    return api::kOk;
}

namespace {

// Whether any page of the table still needs a round: changed and in no
// plan, or taken out of the tree (in a plan or not) and not yet discarded.
bool HasUnplannedPages(CmsBPlusTable1* table) {
    SmsCacheInfo1* cache = table->CacheInfo();
    if (cache == nullptr) {
        return false;
    }
    for (SmsPage1* page = cache->PageTable.First(); page != nullptr;
         page = cache->PageTable.Next(page)) {
        // The allocator table's pages lie in the same cache and count too. Discarded and unusable
        // pages do not, as they are not going to be written and would keep the rounds running for
        // nothing.
        if ((page->Table == table || page->Table == OwnAllocatorTable(table)) &&
            (page->Flags & (kPageDiscarded | kPageUnusable)) == 0 &&
            ((page->UpdateMark != 0 && (page->Flags & kRefs1PageInPlan) == 0) ||
             page->DeletedMark != 0)) {
            return true;
        }
    }
    return false;
}

// Planned pages that left their tree since they were planned (the allocator
// table merging a leaf while its own frees are applied) leave the plan with
// their plan pin, so that the next preparation discards them and frees their
// place. Returns how many left.
uint32_t TakeDeletedPagesOutOfPlan(CmsTrCtx1* ctx, SmsWritePlan1* plan) {
    uint32_t taken = 0;
    for (SmsPage1* page = plan->Head; page != nullptr;) {
        // Taken before Remove clears the link, and before Unpin may free the record.
        SmsPage1* next = PlanStateOf(page)->PlanNext;
        if (page->DeletedMark != 0) {
            plan->Remove(page);
            // Without this the page would still look complete if it were planned again later with
            // other contents.
            PlanStateOf(page)->WriteState &= uint8_t(~kRefs1PageChecksummed);
            page->Unpin(ctx, kUnpinPlan);
            ++taken;
        }
        page = next;
    }
    return taken;
}

uint32_t DepthOf(CmsBPlusTable1* table) {
    return table->Container() != nullptr ? table->Container()->GetNestingDepth() : 0;
}

// The tables of the chunks in the order of preparation: deepest container
// first, so that a parent's row holds its children's new roots; within a
// depth the object table and the parent-child table last, since every other
// table's new root is written into them.
Result OrderTables(CFileSystemRefs1* volume, SmsDirtyTableEntries1* chunks, TableArray* out) {
    uint32_t deepest = 0;
    for (SmsDirtyTableEntries1* chunk = chunks; chunk != nullptr; chunk = chunk->Next) {
        for (CmsBPlusTable1* slot : chunk->Slots) {
            if (SmsDirtyTableEntries1::IsTable(slot) && DepthOf(slot) > deepest) {
                deepest = DepthOf(slot);
            }
        }
    }
    // Counts down through zero without letting the unsigned depth wrap: with deepest 2 the passes
    // are 2, 1 and 0. A stream at depth 2 thus comes before the table at depth 1 whose row holds
    // its root.
    for (uint32_t depth = deepest + 1; depth-- > 0;) {
        for (int late = 0; late < 2; ++late) {
            for (SmsDirtyTableEntries1* chunk = chunks; chunk != nullptr; chunk = chunk->Next) {
                for (CmsBPlusTable1* slot : chunk->Slots) {
                    // A table may appear in more than one slot of the joined chunks; Contains
                    // keeps it from being prepared twice in a round.
                    if (!SmsDirtyTableEntries1::IsTable(slot) || DepthOf(slot) != depth ||
                        IsVolumeTable(volume, slot) != (late == 1) || out->Contains(slot)) {
                        continue;
                    }
                    if (!out->Push(slot)) {
                        return api::kErrNoMemory;
                    }
                }
            }
        }
    }
    return api::kOk;
}

}  // namespace

Result CmsBPlusTable1::PrepareBoundSetUpdate(CmsTrCtx1* ctx, SmsDirtyTableEntries1* chunks,
                                             uint32_t mode, SmsWritePlan1* plan) {
    CFileSystemRefs1* volume = VolumeOf(this);
    TableArray tables(MemoryManager());
    Result status = OrderTables(volume, chunks, &tables);
    if (status != api::kOk) {
        return status;
    }
    auto modeOf = [&](CmsBPlusTable1* table) {
        // When the set is dissolved late and the update is not limited to the initiator, the other
        // tables get a full update while the initiator keeps the given mode. Its pages are then
        // placed, but its parents are not pointed at them.
        if (table != this && (mode & kRefs1UpdateDissolveLate) != 0 &&
            (mode & kRefs1UpdateOnlyInitiator) == 0) {
            return (mode & ~kRefs1UpdateDissolveLate) | kRefs1UpdateFull;
        }
        return mode;
    };
    // New places and parent references until nothing more changes: each
    // parent pinned for writing and every allocation or free may dirty pages
    // of an allocator table, whose own new places dirty more. Every round
    // plans only what is new since the last one; the chain ends once every
    // page it reaches is planned, so rounds that plan nothing new while
    // pages stay pending mean that no fixed point will come.
    uint32_t idle = 0;
    for (uint32_t round = 0;; ++round) {
        if (round == kMaxRounds) {
            return REFS_ERROR(ctx->Log(), api::kNtUnsuccessful, "fsrefs");
        }
        // Done at the start of the round, so that the preparation below finds these pages outside
        // the plan and discards them.
        uint32_t progress = TakeDeletedPagesOutOfPlan(ctx, plan);
        const uint32_t planned = plan->PageCount;
        for (uint32_t i = 0; i < tables.Count(); ++i) {
            CmsBPlusTable1* table = tables[i];
            table->ReleaseCachedPinList(ctx);
            SmsWritePlan1 own;
            own.Init(plan->Volume, plan->Bindable, plan->Initiator, modeOf(table));
            own.Checkpoint = plan->Checkpoint;
            status = table->PrepareTreeUpdate(ctx, modeOf(table), &own);
            // Joined before the status is tested: pages planned before a failure carry a plan pin,
            // and only the main plan gets them unpinned.
            plan->AppendPlan(&own);
            if (status != api::kOk) {
                return status;
            }
            CmsAllocator* allocator = table->Allocator();
            // The preparation has just allocated and freed clusters, so the allocator's summary is
            // brought up to date now. That can change allocator pages again, which the next round
            // picks up.
            if ((modeOf(table) & kRefs1UpdateFull) != 0 &&
                (table->TableFlags() & kRefs1BtDeleted) == 0 && allocator != nullptr &&
                OwnAllocatorTable(table) != nullptr) {
                status = allocator->CommitAllocatorSummary(ctx);
                if (status != api::kOk) {
                    return status;
                }
            }
            // The volume's shared allocators are committed only when their own table is part of
            // this set, and then right after that table was prepared.
            if (volume != nullptr) {
                for (CmsAllocator* shared :
                     {volume->GetLargeAllocator(), volume->GetMediumAllocator(),
                      volume->GetSmallAllocator()}) {
                    if (shared != nullptr && shared->AllocatorTable() == table &&
                        (modeOf(table) & kRefs1UpdateFull) != 0) {
                        status = shared->CommitAllocatorSummary(ctx);
                        if (status != api::kOk) {
                            return status;
                        }
                    }
                }
            }
        }
        if (plan->PageCount != planned) {
            ++progress;
        }
        // Any planned or removed page sets the count back. Rounds that plan 5, 2, 0, 0 and 0 pages
        // give idle 0, 0, 1, 2 and 3, and the last one gives up if pages are still pending.
        idle = progress != 0 ? 0 : idle + 1;
        bool pending = false;
        for (uint32_t i = 0; i < tables.Count() && !pending; ++i) {
            pending = HasUnplannedPages(tables[i]);
        }
        if (pending) {
            if (idle >= kMaxIdleRounds) {
                return REFS_ERROR(ctx->Log(), api::kNtUnsuccessful, "fsrefs");
            }
            continue;
        }
        // Checksums from the leaves up and the roots into their records,
        // then the roots into the object table; its own pages last.
        for (uint32_t i = 0; i < tables.Count(); ++i) {
            CmsBPlusTable1* table = tables[i];
            if ((modeOf(table) & kRefs1UpdateFull) == 0) {
                continue;
            }
            // Runs in the prepared order, children before the tables that hold their roots, so
            // each root is final before it is copied further up.
            status = table->ChecksumWritePlan(ctx, plan, OwnAllocatorTable(table));
            if (status != api::kOk) {
                return status;
            }
            status = table->UpdateObjectTable(ctx);
            if (status != api::kOk) {
                return status;
            }
        }
        // Checksums and object table rows are written into pages too, and may have made new
        // copies. If so, another round plans those and the checksums are taken once more.
        for (uint32_t i = 0; i < tables.Count() && !pending; ++i) {
            pending = HasUnplannedPages(tables[i]);
        }
        if (!pending) {
            return api::kOk;
        }
    }
}

void CmsBPlusTable1::PostRunTableTreeUpdate(CmsTrCtx1* ctx) {
    // Runs for every table of the update whether the preparation succeeded or not, since the
    // reservation and the container flag must not outlast it.
    if (m_dirtyRangeTable != nullptr) {
        EmptyDirtyRangeTable(ctx);
    }
    CFileSystemRefs1* volume = VolumeOf(this);
    if (BaseTable() == this && m_allocator != nullptr && volume != nullptr) {
        uint64_t& reserved = volume->ReservedCount();
        uint64_t& held = m_allocator->TreeUpdateReservation();
        // Gives back what the allocator had reserved for this update, with zero as the floor: 10
        // reserved and 4 held leaves 6, while 12 held leaves 0. Clearing the allocator's share
        // keeps it from being taken off twice.
        reserved = held > reserved ? 0 : reserved - held;
        held = 0;
    }
    if (m_container != nullptr) {
        m_container->ClearFlags(kContainerObjectTableReserved);
    }
}

void CmsBPlusTable1::CleanupAfterTreeUpdate() {
    // Cached pins go when the slot's reference is the last one or the table is deleted. A table
    // that was queued again keeps them for now.
    if ((RefCount() == 1 || (TableFlags() & kRefs1BtDeleted) != 0) && !IsQueued() &&
        m_cachedPins != nullptr) {
        ReleaseCachedPinList(nullptr);
    }
    // Drops the reference that the dirty-table slot held. The table may be gone after this, so
    // nothing may follow it.
    Release();
}

namespace {

void DissolveSet(SmsBindable1* head) {
    // A lone record holds no reference on its owner, so only the busy mark is cleared and nothing
    // is released.
    if (head->Alone()) {
        head->BoundWord = 0;
        return;
    }
    // Unlink everything first: dropping an owner may destroy its record.
    SmsBindable1* list = nullptr;
    while (!head->Alone()) {
        SmsBindable1* r = head->RingNext;
        r->Unlink();
        // The ring links are already in use for the record's own ring of one, so the removed
        // records are chained through a link of their own.
        r->CollectedNext = list;
        list = r;
    }
    head->Unlink();
    head->BoundWord = 0;
    head->CollectedNext = list;
    for (SmsBindable1* r = head; r != nullptr;) {
        // Read before the release, which may destroy the record along with its owner.
        SmsBindable1* next = r->CollectedNext;
        r->CollectedNext = nullptr;
        if (r->Owner != nullptr) {
            r->Owner->Release();
        }
        r = next;
    }
}

void FreeChunks(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm,
                SmsDirtyTableEntries1* chunks) {
    while (chunks != nullptr) {
        SmsDirtyTableEntries1* next = chunks->Next;
        // The pool tells by its result whether the chunk was one of its own. Heap chunks get false
        // and go back to the memory manager.
        bool pooled = volume != nullptr && volume->GetReservedPools() != nullptr &&
                      volume->GetReservedPools()->FreeToPool(kRefs1DirtyEntryPool, chunks);
        if (!pooled) {
            mm->Free(chunks);
        }
        chunks = next;
    }
}

}  // namespace

void CmsBPlusTable1::AbandonTreeUpdate() {
    // Only the table that owns its bound-set record may clear it; a nested table would throw away
    // the queue of all the others.
    if ((TableFlags() & kRefs1BtOwnsBindable) == 0 || m_bindable == nullptr) {
        return;
    }
    // The releases below may let this table go too: it stays until the end.
    AddRef();
    SmsBindable1* record = m_bindable;
    SmsDirtyTableEntries1* chunks = record->FirstChunk;
    // The record is emptied before any table is released, so code that runs during a release does
    // not meet chunks that are being taken apart.
    record->FirstChunk = nullptr;
    record->LastChunk = nullptr;
    record->DirtyTableCount = 0;
    for (SmsDirtyTableEntries1* chunk = chunks; chunk != nullptr; chunk = chunk->Next) {
        for (CmsBPlusTable1*& slot : chunk->Slots) {
            CmsBPlusTable1* table = slot;
            slot = nullptr;
            if (SmsDirtyTableEntries1::IsTable(table)) {
                // The marks go together with the slot. If they stayed, EnqueueTreeUpdate would
                // take the table for queued and skip it.
                table->ClearTreeUpdateMarks();
                table->Release();
            }
        }
    }
    FreeChunks(VolumeOf(this), record->MemoryManager, chunks);
    if (!record->Alone()) {
        DissolveSet(record->Set);
    }
    record->BoundWord = 0;
    Release();
}

Result CmsBPlusTable1::UpdateBoundTrees(CmsTrCtx1* ctx, SmsCheckpointContext1* checkpoint,
                                        uint32_t mode, bool* wrote) {
    if (wrote != nullptr) {
        *wrote = false;
    }
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Volume allocator tables are written only as part of a checkpoint. Without one this is a
    // quiet success and nothing is written.
    if ((TableFlags() & kRefs1BtVolumeAllocator) != 0 && checkpoint == nullptr) {
        return api::kOk;
    }
    SmsBindable1* record = TopBindable();
    if (record == nullptr) {
        return api::kOk;
    }
    CFileSystemRefs1* volume = VolumeOf(this);
    if (checkpoint == nullptr && volume != nullptr) {
        checkpoint = volume->GetCheckpointContext(volume->GetCurrentCheckpoint());
    }
    mode = mode == 0 ? kRefs1UpdateFull : mode;
    DrainBoundTrees(ctx);
    SmsBindable1* set = record->Set;
    // The busy mark keeps a second update off the same set and stops BindToBoundTrees from adding
    // to it. Each way out below has to clear it, directly or through DissolveSet.
    if (set->BoundWord != 0) {
        return api::kNtInvalidLockSequence;
    }
    set->BoundWord = 1;
    api::IBaseMemoryManager* mm = set->MemoryManager;
    // Remembered so that an update running inside another one does not clear the flag for the
    // outer one.
    bool hadTreeUpdate = (ctx->Flags & kRefs1CtxTreeUpdate) != 0;
    ctx->Flags |= kRefs1CtxTreeUpdate;
    CmsRangeMap1 released(mm);

    // The failable steps of every dirty table; any failure leaves all trees
    // queued as they were.
    Result failure = api::kOk;
    // Goes on through all tables after a failure but keeps the first status. Nothing has been
    // placed yet, so the later tables lose nothing by it.
    SmsBindable1* r = set;
    do {
        for (SmsDirtyTableEntries1* chunk = r->FirstChunk; chunk != nullptr; chunk = chunk->Next) {
            for (CmsBPlusTable1* slot : chunk->Slots) {
                if (SmsDirtyTableEntries1::IsTable(slot)) {
                    bool any = false;
                    Result status = slot->FailableTreeUpdate(ctx, &released, &any);
                    if (status != api::kOk && failure == api::kOk) {
                        failure = status;
                    }
                }
            }
        }
        r = r->RingNext;
    } while (r != set);
    if (failure == api::kOk) {
        failure = ctx->Commit(false);
    }
    // The chunks are still on their records at this point, so every table keeps its slot and a
    // later update can try again. The collected ranges are dropped because no page has left its
    // place.
    if (failure != api::kOk) {
        ctx->ReleaseBoundTreesWithoutUnbinding(set);
        set->BoundWord = 0;
        released.DeleteAll(ctx);
        if (!hadTreeUpdate) {
            ctx->Flags &= ~kRefs1CtxTreeUpdate;
        }
        return failure;
    }

    // One list of every record's chunks, taken from the records.
    SmsDirtyTableEntries1* chunks = nullptr;
    SmsDirtyTableEntries1* last = nullptr;
    r = set;
    do {
        // Walks to the end of each record's list and hangs the next one there: chunks A, B on one
        // record and C on another become A, B, C.
        if (r->FirstChunk != nullptr) {
            if (last == nullptr) {
                chunks = r->FirstChunk;
            } else {
                last->Next = r->FirstChunk;
            }
            last = r->FirstChunk;
            while (last->Next != nullptr) {
                last = last->Next;
            }
        }
        // Emptied before the preparation, so a table that gets queued during it starts a new
        // chunk, which this update does not touch and a later one takes.
        r->FirstChunk = nullptr;
        r->LastChunk = nullptr;
        r->DirtyTableCount = 0;
        r = r->RingNext;
    } while (r != set);

    // The ranges go to the checkpoint only now, after every table has passed the failable steps.
    if (checkpoint != nullptr && checkpoint->RecentlyDeallocated != nullptr) {
        checkpoint->RecentlyDeallocated->Merge(ctx, &released, ~uint64_t{0});
    }
    // The clusters the set's transactions queued for freeing go to the
    // checkpoint's map and back to their allocators now, before the tables
    // are prepared, so that the allocator pages those frees change are part
    // of this update.
    r = set;
    do {
        ctx->ProcessDeleteQueue(checkpoint, r);
        r = r->RingNext;
    } while (r != set);
    SmsWritePlan1 plan;
    plan.Init(volume, set, this, mode);
    plan.Checkpoint = checkpoint;
    Result result = api::kOk;
    // From here on changes leave no undo records. The caller's own setting is remembered and put
    // back right after the preparation.
    bool hadNoUndo = (ctx->Flags & kRefs1CtxNoUndo) != 0;
    ctx->Flags |= kRefs1CtxNoUndo;
    if (chunks != nullptr) {
        result = PrepareBoundSetUpdate(ctx, chunks, mode, &plan);
    }
    if (!hadNoUndo) {
        ctx->Flags &= ~kRefs1CtxNoUndo;
    }
    if (result == api::kOk) {
        result = ctx->Commit(false);
    }
    for (SmsDirtyTableEntries1* chunk = chunks; chunk != nullptr; chunk = chunk->Next) {
        for (CmsBPlusTable1* slot : chunk->Slots) {
            if (SmsDirtyTableEntries1::IsTable(slot)) {
                slot->PostRunTableTreeUpdate(ctx);
            }
        }
    }
    // Without the late mode the set is given up before the writes, so its trees can be bound again
    // while the pages go to disk. In the late mode that waits until the plan is done.
    if ((mode & kRefs1UpdateDissolveLate) == 0) {
        DissolveSet(set);
    }
    if ((mode & kRefs1UpdateFull) == 0) {
        plan.Unwritten[0] = this;
        plan.Unwritten[1] = OwnAllocatorTable(this);
    }

    // A failed preparation writes nothing: the pages stay dirty for a later
    // update, and the caller writes no checkpoint record.
    if (result == api::kOk) {
        // The returned status is that of the last failed run; the update reports the first
        // failure, kept in the plan.
        plan.WriteBindableUpdate(wrote);
        if (plan.WriteFailures != 0) {
            result = plan.FirstWriteError;
        }
    }
    // Written pages leave their update mark and may leave the cache. Pages
    // whose write failed keep it, and so do pages that this update placed
    // without pointing their parents at them (no full update): their tables
    // are queued again.
    for (SmsPage1* page = plan.Head; page != nullptr; page = PlanStateOf(page)->PlanNext) {
        // Complete means checksummed, or belonging to a deleted table. The checksum mark is
        // cleared in any case, so it cannot speak for a later version of the page.
        SmsPagePlanState1* state = PlanStateOf(page);
        bool complete = (state->WriteState & kRefs1PageChecksummed) != 0 ||
                        (page->Flags & kRefs1PageOfDeletedTable) != 0;
        state->WriteState &= uint8_t(~kRefs1PageChecksummed);
        if (result == api::kOk && complete) {
            page->UpdateMark = 0;
            state->WriteState |= kRefs1PageWritten;
            // On disk now, and the tree's only copy: a later change copies
            // it anew.
            page->Flags &= ~(kPageNoDiskContent | kPagePrepared | kPageNewerCopy);
            if (SmsPage1* base = page->BaseCopy) {
                // The copy it was made from names a place the tree left; it
                // goes once nothing holds it.
                if (base->NewerCopy == page) {
                    base->NewerCopy = nullptr;
                }
                page->BaseCopy = nullptr;
                base->Flags |= kPageDiscarded;
                base->Flags &= ~(kPagePrepared | kPageNewerCopy);
                // Its place is free again and may be handed out anew: a
                // holder keeps the record, the page table forgets it now.
                if ((base->Pins != 0 || base->UndoHolds != 0) && base->PageTable != nullptr) {
                    base->PageTable->Unlink(base);
                }
                base->Unpin(ctx, kUnpinDiscard);
            }
        }
    }
    // Comes after the loop above, which still follows the plan's links and reads pages that only
    // the plan's pin may be holding.
    plan.BindableUpdateWriteCompletion(ctx);
    if ((mode & kRefs1UpdateDissolveLate) != 0) {
        DissolveSet(set);
    }
    for (SmsDirtyTableEntries1* chunk = chunks; chunk != nullptr; chunk = chunk->Next) {
        for (CmsBPlusTable1*& slot : chunk->Slots) {
            if (!SmsDirtyTableEntries1::IsTable(slot)) {
                continue;
            }
            CmsBPlusTable1* table = slot;
            slot = nullptr;
            // Both marks are cleared before the table may be queued again, as EnqueueTreeUpdate
            // returns early for a table that still has them.
            table->m_dirtyTableEntry = 0;
            table->m_queuedMark = 0;
            if ((table->TableFlags() & kRefs1BtDeleted) != 0) {
                // Nothing of a deleted tree goes to disk any more, not even
                // what the release of its clusters changed after the plan.
                table->DiscardAllPages(ctx);
            } else if (result != api::kOk || HasUnplannedPages(table)) {
                // A table queued again gets a new slot with a reference of its own, so the release
                // in CleanupAfterTreeUpdate below drops just the old slot's.
                table->EnqueueTreeUpdate(
                    ctx, kRefs1EnqueueQueue | kRefs1EnqueueCheckpointed | kRefs1EnqueueQuiet);
            }
            table->CleanupAfterTreeUpdate();
        }
    }
    // Every slot has been emptied above, so the chunks no longer hold any table when they go.
    FreeChunks(volume, mm, chunks);
    if (!hadTreeUpdate) {
        ctx->Flags &= ~kRefs1CtxTreeUpdate;
    }
    released.DeleteAll(ctx);
    return result;
}

// ---- caching switches and cached pins ----

Result CmsBPlusTable1::EmptyDirtyRangeTable(CmsTrCtx1* ctx) {
    if (m_dirtyRangeTable == nullptr || ctx == nullptr) {
        return api::kOk;
    }
    CmsMatchAllCursor1* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopCursor(&cursor);
    if (status != api::kOk) {
        return status;
    }
    status = ctx->PopRow(&row);
    if (status != api::kOk) {
        // The cursor has already been taken from the context, so it goes back even though no row
        // was available.
        ctx->PushCursor(cursor);
        return status;
    }
    // Starts at an 8-byte key of zero, the lowest there is, so that the walk covers the whole
    // table.
    uint64_t zero = 0;
    CmsRow start(&zero, sizeof(zero), nullptr, 0);
    cursor->ReInit(m_dirtyRangeTable, &start);
    uint32_t flags = kRefs1EnumForward;
    for (;;) {
        status = m_dirtyRangeTable->Enumerate(ctx, cursor, flags, row, 0);
        // The first call finds the start and the later ones step on from it. The row just read is
        // deleted between two steps.
        flags = kRefs1EnumForward | kRefs1EnumStep;
        if (status != api::kOk) {
            break;
        }
        status = m_dirtyRangeTable->DeleteRow(ctx, &row->Row, 0);
        if (status != api::kOk) {
            break;
        }
    }
    // Unhooked from the table before it goes back to the context, so that its next user does not
    // inherit a position in this one.
    cursor->ReInit(nullptr, nullptr);
    ctx->PushCursor(cursor);
    ctx->PushRow(row);
    // Running out of rows is the normal end and counts as success; other statuses are passed on.
    return status == api::kNtNoMoreMatches ? api::kOk : status;
}

Result CmsBPlusTable1::MsInitializeTableCaching(CmsTrCtx1* ctx, bool open) {
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The index is created or opened as an action of its own, so a failure undoes this step and
    // leaves the rest of the transaction alone.
    SmsTopLevelAction1 action = {};
    ctx->BeginTopLevelAction(&action, false);
    Result status = CreateIndex(ctx, nullptr, nullptr, open, 0, nullptr, false);
    if (status != api::kOk) {
        // Pages read by a failed open are dropped before the abort. Pages of a failed creation are
        // left to the undo records.
        if (open) {
            DiscardAllPages(ctx);
        }
        ctx->AbortTopLevelAction(&action);
        if (open && !IsQueued()) {
            ReleaseCachedPinList(ctx);
        }
        return status;
    }
    return ctx->CommitTopLevelAction(&action);
}

void CmsBPlusTable1::DiscardAllPages(CmsTrCtx1* ctx) {
    ReleaseCachedPinList(ctx);
    for (CmsBPlusTable1* table : {this, OwnAllocatorTable(this)}) {
        if (table == nullptr) {
            continue;
        }
        PageArray pages(MemoryManager());
        // Without memory for the list nothing more is dropped, and the caller is not told, as the
        // function returns no status.
        if (CollectPages(this, table, &pages) != api::kOk) {
            return;
        }
        bool deleted = IsDeletedTree(table);
        // A newer copy is handled with its base copy, whose release may free
        // both records: the bases are picked out before anything is released,
        // so no record is read after its release.
        uint32_t bases = 0;
        // Moves the bases to the front of the same array. The write index does not pass the read
        // index, so no entry is lost before it was looked at.
        for (uint32_t i = 0; i < pages.Count(); ++i) {
            if (pages[i]->BaseCopy == nullptr) {
                pages[bases++] = pages[i];
            }
        }
        for (uint32_t i = 0; i < bases; ++i) {
            SmsPage1* base = pages[i];
            SmsPage1* newer = base->NewerCopy;
            if (deleted) {
                // A deleted tree's changes are dropped with it.
                base->UpdateMark = 0;
                if (newer != nullptr) {
                    newer->UpdateMark = 0;
                }
            }
            // Either release may free both records: take what is needed first.
            bool newerPinned = newer != nullptr && newer->Pins != 0;
            bool basePinned = base->Pins != 0;
            // A pinned page loses one pin whether the tree is deleted or not. An unpinned one is
            // discarded only for a deleted tree; otherwise it stays in the cache with its changes.
            // The base is not discarded along with a newer copy, whose release deals with both.
            if (newerPinned) {
                newer->Unpin(ctx, kUnpinPlan);
            } else if (newer != nullptr && deleted) {
                newer->Unpin(ctx, kUnpinDiscard);
            }
            if (basePinned) {
                base->Unpin(ctx, kUnpinPlan);
            } else if (deleted && newer == nullptr) {
                base->Unpin(ctx, kUnpinDiscard);
            }
        }
    }
}

void CmsBPlusTable1::UninitializeCaching() {
    // A queued table keeps its pins, as its update is still to come and releases them as its first
    // step.
    if (m_cachedPins != nullptr && !IsQueued()) {
        ReleaseCachedPinList(nullptr);
    }
}

void CmsBPlusTable1::ReleaseCachedPinList(CmsTransactionCore1* core) {
    // The pins are kept on the base table, so a table that shares one releases the pins of all
    // that share it.
    CmsBPlusTable1* base = BaseTable() != nullptr ? BaseTable() : this;
    while (base->m_cachedPins != nullptr) {
        CmsCachedPin1* pin = base->m_cachedPins;
        // Taken off the list before Unpin, so the list is whole if the release leads back here.
        // The object was built on the engine's memory, hence the destructor call before Free.
        base->m_cachedPins = pin->Next;
        pin->Next = nullptr;
        pin->Unpin(core);
        api::IBaseMemoryManager* mm = MemoryManager();
        pin->~CmsCachedPin1();
        mm->Free(pin);
    }
}

}  // namespace VOZD
