// The roll-back of a copy on write as the tree update needs it: a descent
// that copies a child writes the copy's clusters into the parent's entry
// (or the root composite's record) without a record of its own. When the
// parent was dirty already, aborting the copy would leave the parent naming
// clusters nobody writes; the abort puts the old clusters back first.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_deletequeue.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_treeupdate_internal.h"

namespace VOZD {

namespace {

// The abort the page I/O installed for copies, called after ours.
SmsUndoHandler g_copyAbort{};

SmsIndexHeader* IndexHeaderOf(CmsBPlusTable* table, SmsPage* page, uint32_t pageBytes) {
    if (page->Buffer == nullptr || pageBytes <= kRefs3PageHeaderSize) {
        return nullptr;
    }
    CmsCompositeBase* composite = table->GetComposite();
    if (composite != nullptr && composite->GetDepth() == 0 && composite->IsRootPage(page) &&
        page->Level == kRefs3LevelUnknown) {
        // A root page of its own: the header of the table's root in its bucket.
        const SmsPropertyDef* def = table->PropertyDef();
        SmsIndexRoot* root =
            FindIndexRootInBucket(page->Buffer + kRefs3PageHeaderSize, page->Buffer + pageBytes,
                                  def != nullptr ? def->RootId : 0);
        return root != nullptr ? root->Header() : nullptr;
    }
    uint8_t* bucket = page->Buffer + kRefs3PageHeaderSize;
    const uint32_t available = pageBytes - kRefs3PageHeaderSize;
    uint32_t offset = 0;
    std::memcpy(&offset, bucket, 4);
    if (offset < kRefs3ChildHeaderOffset || (offset & 7u) != 0 ||
        uint64_t{offset} + SmsIndexHeader::kSize > available) {
        return nullptr;
    }
    auto* header = reinterpret_cast<SmsIndexHeader*>(bucket + offset);
    if (header->CheckBucket(available - offset) != api::kOk) {
        return nullptr;
    }
    return header;
}

uint32_t RestoreInHeader(SmsIndexHeader* header, const LcnTuple& from, const LcnTuple& to) {
    if (header == nullptr || header->Level == 0) {
        return 0;
    }
    uint32_t restored = 0;
    for (uint32_t i = 0; i < header->KeyCount; ++i) {
        SmsIndexEntry* entry = header->EntryAt(i);
        if (entry->IsCompact() || entry->DataLen() < sizeof(LcnTuple)) {
            continue;
        }
        LcnTuple named;
        std::memcpy(&named, entry->DataBytes(), sizeof(named));
        if (named == from) {
            std::memcpy(entry->DataBytes(), &to, sizeof(to));
            ++restored;
        }
    }
    return restored;
}

Result AbortCopyRestoringParent(CmsTrCtx* ctx, SmsUndoRecord* record) {
    SmsPage* old = record->Pages[0];
    SmsPage* copy = record->Pages[1];
    if (old != nullptr && copy != nullptr && old != copy && !(old->Tuple == copy->Tuple)) {
        Refs3RestoreReferencesToCopy(ctx, old, copy);
    }
    return g_copyAbort.Abort != nullptr ? g_copyAbort.Abort(ctx, record) : api::kOk;
}

}  // namespace

uint32_t Refs3RestoreReferencesToCopy(CmsTrCtx*, SmsPage* old, SmsPage* copy) {
    CmsBPlusTable* table = old->Table;
    if (table == nullptr) {
        return 0;
    }
    uint32_t restored = 0;
    CmsCompositeBase* composite = table->GetComposite();
    if (composite != nullptr) {
        LcnWithChecksum* record = composite->GetObjectRecord();
        if (record != nullptr && record->Tuple == copy->Tuple) {
            record->Tuple = old->Tuple;
            ++restored;
        }
    }
    SmsCacheInfo* cache = table->CacheInfo();
    CFileSystemRefs* volume = composite != nullptr ? composite->GetVolume() : nullptr;
    if (cache == nullptr || cache->PageTable == nullptr || volume == nullptr) {
        return restored;
    }
    const uint32_t pageBytes = volume->GetMetadataPageSize();
    // Only a parent dirty in its generation can name the copy; the copy's
    // own clusters are new, so no other page names them.
    SmsHashQuickIndex position{};
    for (SmsHashEntry* e = cache->PageTable->Next(&position); e != nullptr;
         e = cache->PageTable->Next(&position)) {
        auto* page = reinterpret_cast<SmsPage*>(e);
        if (page == copy || page->Buffer == nullptr || page->DirtyGeneration < 2 ||
            page->Level == 0 || page->Table == nullptr) {
            continue;
        }
        restored +=
            RestoreInHeader(IndexHeaderOf(page->Table, page, pageBytes), copy->Tuple, old->Tuple);
    }
    return restored;
}

void Refs3EnsureTreeUpdateUndoHandlers() {
    const SmsUndoHandler& current = CmsUndoDispatch::Handler(kRefs3UndoCopyPage);
    if (current.Abort != AbortCopyRestoringParent) {
        g_copyAbort = current;
        SmsUndoHandler ours = current;
        ours.Abort = AbortCopyRestoringParent;
        CmsUndoDispatch::SetHandler(kRefs3UndoCopyPage, ours);
    }
    // Queued releases: the count-only form leaves the total too.
    const SmsUndoHandler& queued = CmsUndoDispatch::Handler(kRefs3UndoDeleteQueue);
    if (queued.Abort != Refs3AbortQueuedRelease) {
        SmsUndoHandler ours = queued;
        ours.Abort = Refs3AbortQueuedRelease;
        CmsUndoDispatch::SetHandler(kRefs3UndoDeleteQueue, ours);
    }
}

}  // namespace VOZD
