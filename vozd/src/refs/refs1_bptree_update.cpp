// The copy-on-write tree update: bound sets, dirty-table slots, the write
// plan, and the update that gives every changed page a new address, points
// its parent at it, checksums the pages from the leaves up, hands the root to
// the object table and writes the pages in address runs.
#include "vozd/src/refs/refs1_bptree_update.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_root.h"

namespace VOZD {

// ---- bound-set record ----

SmsBindable1* SmsBindable1::Create(api::IBaseMemoryManager* mm, CmsBPlusTable1* owner,
                                   const SmsBigIdentifier1* identifier) {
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
    record->Unlink();
    if (record->DeleteQueue != nullptr) {
        record->DeleteQueue->~CmsRangeMap1();
        mm->Free(record->DeleteQueue);
    }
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
    SmsBindable1* next = RingNext;
    RingNext = other;
    other->RingPrev = this;
    otherLast->RingNext = next;
    next->RingPrev = otherLast;
}

// ---- write plan ----

SmsPagePlanState1* PlanStateOf(SmsPage1* page) {
    static_assert(sizeof(SmsPagePlanState1) <= sizeof(page->Reserved112));
    return reinterpret_cast<SmsPagePlanState1*>(page->Reserved112);
}

void SmsWritePlan1::Init(CFileSystemRefs1* volume, SmsBindable1* bindable,
                         CmsBPlusTable1* initiator, uint32_t mode) {
    *this = SmsWritePlan1{};
    Volume = volume;
    Bindable = bindable;
    Initiator = initiator;
    Mode = mode == 0 ? kRefs1UpdateFull : mode;
}

void SmsWritePlan1::Append(SmsPage1* page) {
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
        Position = PlanStateOf(end)->PlanNext;
        if (Volume == nullptr || !Volume->IsStarted() || IsUnwritten(first, tables) ||
            (first->Flags & kRefs1PageOfDeletedTable) != 0 || first->Buffer == nullptr) {
            continue;
        }
        uint64_t offset = first->Lcn << kRefs1BlockShift;
        uint64_t bytes = pages << kRefs1BlockShift;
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
        if (wrote != nullptr) {
            *wrote = true;
        }
    }
    return last;
}

Result SmsWritePlan1::WriteBindableUpdate(bool* wrote) {
    Position = Head;
    return AddRunsToIoRequest(nullptr, (Mode & kRefs1UpdateFull) != 0 ? nullptr : Unwritten, wrote);
}

void SmsWritePlan1::BindableUpdateWriteCompletion(CmsTransactionCore1* core) {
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
    if (table->HasDirtyTableEntry() && ((flags & kRefs1EnqueueQueue) == 0 || table->IsQueued())) {
        return api::kOk;
    }
    CmsBPlusTable1* top = table->TopTable();
    if (top != table && !top->HasDirtyTableEntry()) {
        Result status = top->EnqueueTreeUpdate(ctx, flags & ~kRefs1EnqueueQueue);
        if (status != api::kOk) {
            return status;
        }
    }
    if (!table->HasDirtyTableEntry() &&
        ((table->TableFlags() & kRefs1BtVolumeAllocator) == 0 ||
         (flags & kRefs1EnqueueCheckpointed) != 0)) {
        SmsBindable1* record = table->TopBindable();
        CmsBPlusTable1** slot = record == nullptr ? nullptr : table->AllocateDirtyTableEntry();
        if (slot == nullptr) {
            return (flags & kRefs1EnqueueQuiet) != 0 ? api::kOk : api::kErrNoMemory;
        }
        *slot = table;
        table->AddRef();
        table->m_dirtyTableEntry = 1;
        ++record->DirtyTableCount;
    }
    if ((flags & kRefs1EnqueueQueue) != 0 && !table->IsQueued()) {
        table->m_queuedMark = 1;
    }
    return api::kOk;
}

}  // namespace VOZD
