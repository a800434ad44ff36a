// Wires the owners of each kind of undo record into the transaction's
// handler table: the B+ table rolls back its own changes, the allocator its
// allocations and counters, page access its new pages, the volume its
// reservations and new tables. The B+ changes' places are found again here
// before the owner undoes them (the root data the owner pins again itself).
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// The pages the new stack pinned become the record's; the old ones are let
// go. Each recorded page carries one hold (a pin from the search here).
void AdoptStack(CmsTrCtx1* ctx, SmsUndoRecord1* record, const SmsLookupStack1& stack) {
    for (uint32_t i = 0; i < 2; ++i) {
        ctx->ReleaseUndoPage(record, i);
    }
    record->Stack = stack;
    record->Pages[0] = stack.OldPage != nullptr ? stack.OldPage : stack.Page;
    record->Pages[1] = stack.Page != record->Pages[0] ? stack.Page : nullptr;
}

// The saved entry's key; false when the saved bytes do not hold one.
bool SavedKey(const SmsUndoRecord1* record, CmsKey* key) {
    if (record->Data == nullptr || record->DataLength < SmsIndexEntry1::kFixedSize) {
        return false;
    }
    const auto* entry = static_cast<const SmsIndexEntry1*>(record->Data);
    if (uint64_t{entry->KeyOffset} + entry->KeyLength > record->DataLength) {
        return false;
    }
    key->Length = entry->KeyLength;
    key->Data = entry->KeyBytes();
    return true;
}

Result RefindBPlus(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    CmsBPlusTable1* table = record->Table;
    if (table == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t op = record->Operation;
    if ((record->UndoFlags & kRefs1UndoFindByKey) != 0 &&
        (op == kRefs1UndoDeleteEntry || op == kRefs1UndoInsertEntry ||
         op == kRefs1UndoUpdateEntry)) {
        CmsKey key;
        if (!SavedKey(record, &key)) {
            return api::kNtCorruptTable;
        }
        SmsLookupStack1 stack{};
        table->InitializeLookupStack(&stack);
        bool found = false;
        const Result status = table->FindFirstIndexEntry(
            ctx, &key, &stack, kRefs1FindWrite | kRefs1FindExact, 0, &found, nullptr);
        // A re-inserted row must be absent, a removed or restored one present.
        const bool placeOk = op == kRefs1UndoDeleteEntry ? !found : found;
        if (status != api::kOk || !placeOk) {
            CmsBPlusTable1::CleanupLookupStack(ctx, &stack, true);
            return status != api::kOk ? status : api::kNtNotFound;
        }
        AdoptStack(ctx, record, stack);
        return api::kOk;
    }
    // Root data: the owner pins it again itself when it puts the bytes back.
    if (op == kRefs1UndoRootData) {
        return api::kOk;
    }
    // The node header again, in the page or in the page it was copied from.
    SmsPage1* page = record->Pages[0];
    CmsContainerBase* container = table->Container();
    if (page == nullptr || container == nullptr || page->Buffer == nullptr) {
        return api::kOk;
    }
    SmsPage1* lookIn = page->BaseCopy != nullptr ? page->BaseCopy : page;
    if (lookIn->Buffer == nullptr || !container->IsRootPage(lookIn)) {
        return api::kOk;
    }
    // A root page may hold several tables' roots (a table's and its
    // allocator's): the record's table takes its own, by its root id.
    SmsIndexHeader1* header = nullptr;
    const uint32_t rootKind = table->PropertyDef() != nullptr ? table->PropertyDef()->RootId : 0;
    SmsIndexRoot1* own = nullptr;
    if (table->PropertyDef() != nullptr && lookIn->Bytes() > sizeof(SmsPageHeader1)) {
        auto* first = reinterpret_cast<SmsIndexRoot1*>(lookIn->Buffer + sizeof(SmsPageHeader1));
        own = SelectIndexRoot(first, uint16_t(rootKind), lookIn, container, 0);
    }
    if (own != nullptr) {
        header = own->Node();
    } else {
        const Result status = container->FindIndexHeaderInPage(ctx, lookIn, rootKind, &header);
        if (status != api::kOk) {
            return status;
        }
    }
    if (lookIn == record->Stack.OldPage) {
        record->Stack.OldNode = header;
    }
    if (lookIn == record->Stack.Page) {
        record->Stack.Node = header;
    }
    return api::kOk;
}

Result AbortBPlus(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    return record->Table != nullptr ? record->Table->UndoBPlusOperation(ctx, record)
                                    : api::kNtInvalidParameter;
}

void CommitDeleteQueue(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    if (record->Table != nullptr && record->Data != nullptr) {
        record->Table->ProcessUndoDeleteQueue(ctx, static_cast<SmsDetails1*>(record->Data), true);
    }
}

void CommitReparent(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    const auto* payload = static_cast<const SmsReparentUndoRecord1*>(record->Data);
    if (payload != nullptr && payload->Container != nullptr) {
        CmsEmbeddedContainer::CommitReparent(ctx->MemoryManager(), *payload);
    }
}

Result AbortClusterAllocation(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    CFileSystemRefs1* volume = ctx->Volume;
    // The abandoned page leaves the page table; the record's release of its
    // hold then frees it.
    if (record->Pages[1] != nullptr && volume != nullptr) {
        volume->AbandonDirtyPage(ctx, record->Pages[1]);
    }
    if (record->Pages[0] != nullptr) {
        record->Pages[0]->Flags &= ~kPageNewerCopy;
    }
    if (record->Data != nullptr && volume != nullptr) {
        volume->ProcessReservationUndo(static_cast<ResrvUndo1*>(record->Data));
    }
    return api::kOk;
}

Result AbortTableAllocation(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    if (record->Data == nullptr || record->DataLength < sizeof(SmsAllocRunUndo1)) {
        return api::kNtInvalidParameter;
    }
    return CmsAllocator::UndoAllocation(ctx, *static_cast<const SmsAllocRunUndo1*>(record->Data));
}

Result AbortRegionCounters(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    if (record->Data == nullptr || record->DataLength < sizeof(SmsAllocCountersUndo1)) {
        return api::kNtInvalidParameter;
    }
    return CmsAllocator::UndoCounters(ctx,
                                      *static_cast<const SmsAllocCountersUndo1*>(record->Data));
}

Result AbortCreateTable(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    CmsBPlusTable1* table = record->Table;
    if (table == nullptr) {
        return api::kOk;
    }
    Result status = api::kOk;
    if ((table->TableFlags() & kRefs1BtDeleted) == 0) {
        status = table->DeleteTable(ctx);
    }
    if ((table->TableFlags() & kRefs1BtVolumeAllocator) != 0 && ctx->Volume != nullptr) {
        ctx->Volume->RemoveTableFromCheckpoint(table);
    }
    return status;
}

}  // namespace

void Refs1InstallUndoHandlers() {
    const SmsUndoHandler1 bplus{RefindBPlus, AbortBPlus, nullptr};
    for (uint32_t op : {kRefs1UndoDeleteEntry, kRefs1UndoDeleteEntryForced, kRefs1UndoInsertEntry,
                        kRefs1UndoCollapseRoot, kRefs1UndoPushRoot, kRefs1UndoUpdateEntry,
                        kRefs1UndoRaiseDirector, kRefs1UndoMergeSiblings, kRefs1UndoBucketSplit,
                        kRefs1UndoRootData, kRefs1UndoCollapseFreedPage, kRefs1UndoDeleteTable}) {
        CmsUndoDispatch1::SetHandler(op, bplus);
    }
    CmsUndoDispatch1::SetHandler(kRefs1UndoDeleteQueue,
                                 {RefindBPlus, AbortBPlus, CommitDeleteQueue});
    CmsUndoDispatch1::SetHandler(kRefs1UndoReparent, {RefindBPlus, AbortBPlus, CommitReparent});
    CmsUndoDispatch1::SetHandler(kRefs1UndoAllocateClusters,
                                 {nullptr, AbortClusterAllocation, nullptr});
    CmsUndoDispatch1::SetHandler(kRefs1UndoTableAllocation,
                                 {nullptr, AbortTableAllocation, nullptr});
    CmsUndoDispatch1::SetHandler(kRefs1UndoRegionCounters, {nullptr, AbortRegionCounters, nullptr});
    CmsUndoDispatch1::SetHandler(kRefs1UndoNewPage, {nullptr, Refs1UndoNewPage, nullptr});
    CmsUndoDispatch1::SetHandler(kRefs1UndoCreateTable, {nullptr, AbortCreateTable, nullptr});
    CmsUndoDispatch1::SetTreeUpdate([](CmsTrCtx1* ctx, CmsTable1* table) -> Result {
        auto* bplus = static_cast<CmsBPlusTable1*>(table);
        return bplus->UpdateBoundTrees(ctx, nullptr, 0, nullptr);
    });
}

}  // namespace VOZD
