// The composite of a table whose root lives in a row of a parent table:
// pinning the row, inserting it, finding its header, moving it to another
// parent (undo 18).
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page_internal.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Serves a table whose root is stored in the value of one row of a parent table. Pinning the root
// means looking that row up through the parent and handing the page that holds it to the caller; a
// write pin may also queue a tree update. PrepareWriteRoot inserts the row first when it is not
// yet known to exist. Finding a header in a page climbs the chain of parent composites and comes
// back down one row per level. A reparent moves the row and leaves the old key and the old parent
// reference in the undo record, until the abort or commit handler settles them.
constexpr const char* kSource = "fsrefs";
constexpr uint32_t kPinQueue = 0x4;
constexpr uint32_t kPin200 = 0x200;
constexpr uint32_t kRowPinWrite = 0x1;
constexpr uint32_t kRowPin20 = 0x20;
constexpr uint32_t kEmbeddedLockFlags = 0x14;
constexpr uint32_t kEmbeddedLockReadFlags = 0x10;
constexpr uint32_t kInsertSplitPercent = 90;
constexpr uint32_t kReparentSplitPercent = 50;

// The quick index the context keeps for this composite, or null.
SmsQuickIndex* QuickIndexOf(CmsTrCtx* ctx, const CmsCompositeBase* composite) {
    // The slot number ties the two arrays together: owner i belongs to quick index i. Without a
    // matching owner the row lookup is given null.
    for (uint32_t i = 0; i < kRefs3QuickIndexSlots; ++i) {
        if (ctx->QuickIndexOwners[i] == composite) {
            return &ctx->QuickIndexes[i];
        }
    }
    return nullptr;
}

// Meta tables take their rows through calls of their own, so both helpers must ask the table
// first. The split value is passed on unchanged: 90 for a plain insert, 50 for a reparent.
Result InsertInto(CmsTrCtx* ctx, CmsTable* table, const CmsRow& row, uint32_t split) {
    if (table->IsMetaTable()) {
        return table->InsertMetaRow(ctx, &row, split, 0, nullptr, nullptr);
    }
    return table->AddToIndex(ctx, &row, split, 0, nullptr, nullptr, nullptr, 0);
}

Result DeleteFrom(CmsTrCtx* ctx, CmsTable* table, const CmsKey& key) {
    if (table->IsMetaTable()) {
        return table->DeleteMetaRow(ctx, &key, 0);
    }
    return table->DeleteFromIndex(ctx, &key, 0);
}

}  // namespace

CmsEmbeddedComposite::CmsEmbeddedComposite(CFileSystemRefs* volume, api::IBaseMemoryManager* mm)
    : CmsCompositeBase(volume, mm) {}

Result CmsEmbeddedComposite::Create(CFileSystemRefs* volume, CmsTable* parent, const CmsKey& key,
                                    uint32_t rootLength, CmsEmbeddedComposite** out) {
    *out = nullptr;
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    // The root length must cover at least the fixed root structure. PinRoot later checks the row
    // against this length alone before it treats the value as a root.
    if (parent == nullptr || key.Length == 0 || rootLength < SmsIndexRoot::kSize) {
        return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    auto* c = new (mm) CmsEmbeddedComposite(volume, mm);
    if (c == nullptr) {
        return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, kSource);
    }
    c->m_pKey = static_cast<uint8_t*>(mm->Malloc(key.Length, 0));
    if (c->m_pKey == nullptr) {
        // The parent is stored and referenced only after the last step that can fail, so at this
        // point there is no parent reference to give back.
        c->Release();
        return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, kSource);
    }
    std::memcpy(c->m_pKey, key.Data, key.Length);
    c->m_keyLength = key.Length;
    c->m_rootLength = rootLength;
    c->m_pParent = parent;
    parent->AddRef();
    CmsCompositeBase* above = parent->GetComposite();
    // A parent without a composite counts as depth 0, so its child gets 1; a parent whose
    // composite has depth 2 gives 3. GetCanonicalKeyPart matches levels against this number.
    c->m_depth = (above != nullptr ? above->GetDepth() : 0) + 1;
    *out = c;
    return api::kOk;
}

CmsEmbeddedComposite::~CmsEmbeddedComposite() {
    m_pMM->Free(m_pKey);
    if (m_pParent != nullptr) {
        m_pParent->Release();
    }
}

// The bucket ends with the root's own bytes, not with the page, because other rows of the parent
// share that page. A root at offset 0x200 with a root length of 0x100 ends at 0x300.
uint8_t* CmsEmbeddedComposite::EndOfRootBucket(SmsPage*, uint8_t* root) {
    return root + m_rootLength;
}

void CmsEmbeddedComposite::UpdateRootForTreeUpdate(SmsPage* page) {
    SmsPage* newest = page;
    // Follows the chain of newer copies so that the tuple kept is that of the latest page. The
    // walk takes at most 64 steps, which bounds it even if the links formed a ring.
    for (uint32_t i = 0; newest->NewerCopy != nullptr && i < 64; ++i) {
        newest = newest->NewerCopy;
    }
    m_memorizedTuple = newest->Tuple;
}

void CmsEmbeddedComposite::GetCanonicalKeyPart(uint32_t level, CmsKey* key,
                                               uint32_t* keyKind) const {
    // Each composite answers for its own depth and sends lower levels to its parent's composite.
    // At depth 2, level 2 gives this row's key, level 1 is asked of the parent's composite, and
    // level 3 gets the base class answer.
    if (level == m_depth) {
        *key = GetKey();
        *keyKind = Refs3KeyKindOf(m_pParent);
        return;
    }
    CmsCompositeBase* above = m_pParent->GetComposite();
    if (above == nullptr || level > m_depth) {
        CmsCompositeBase::GetCanonicalKeyPart(level, key, keyKind);
        return;
    }
    above->GetCanonicalKeyPart(level, key, keyKind);
}

Result CmsEmbeddedComposite::PinRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
                                     uint32_t pinFlags, SmsPage** page) {
    *root = nullptr;
    *page = nullptr;
    const bool write = (pinFlags & kPinQueue) != 0;
    // An older view must see the root as memorized, while the parent's row shows the current
    // state, so the parent is not searched here. The extra pin belongs to the caller; the
    // memorized one stays in place.
    if (IsOlderView(view)) {
        m_memorized.Page->Repin(ctx, write ? 4 : 6);
        *page = m_memorized.Page;
        *root = m_memorized.Root;
        return api::kOk;
    }
    SmsLookupStack* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    // Translates the caller's pin flags into those of the row lookup: 0x204 becomes 0x21, 0x14
    // becomes 0x1, and 0x10 becomes 0.
    const uint32_t rowFlags =
        (write ? kRowPinWrite : 0) | ((pinFlags & kPin200) != 0 ? kRowPin20 : 0);
    const CmsKey key = GetKey();
    CmsRow row;
    status = m_pParent->PinRow(ctx, &key, rowFlags, &row, stack, QuickIndexOf(ctx, this));
    if (status == api::kOk) {
        // A row that was found proves its existence, so a later PrepareWriteRoot will not try to
        // insert it again.
        m_compositeFlags |= kCompositeRowExists;
        // The value is used in place as the root, so a row shorter than the root length counts as
        // corruption, as does a lookup that left no page behind.
        if (row.ValueLength < m_rootLength || stack->Page == nullptr) {
            status = REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
        } else if (write && (ctx->Flags & kRefs3CtxAborting) == 0 && view != nullptr &&
                   view->Table != nullptr && view->NoTreeUpdate == 0) {
            // Only a write pin outside an abort gets here, and only when the view has a table that
            // does not suppress tree updates. A failure to queue fails the whole pin, and the page
            // then stays with the stack for the cleanup below.
            status = view->Table->EnqueueTreeUpdate(ctx, 0);
            if (status == api::kOk) {
                m_compositeFlags |= kCompositeTreeQueued;
            }
        }
    }
    if (status == api::kOk) {
        // The caller takes the row's page with the stack's pin on it.
        *page = stack->Page;
        // Taken out of the stack so that the cleanup below does not drop the pin the caller now
        // owns.
        stack->Page = nullptr;
        *root = reinterpret_cast<SmsIndexRoot*>(const_cast<uint8_t*>(row.Value));
        (*page)->Composite = m_pParent->GetComposite();
        if (write) {
            m_compositeFlags |= kCompositeWritePinned;
        }
    }
    // Success and failure both pass through here, so the stack taken above goes back to the
    // context on each path after the pop.
    ctx->CleanupLookupStack(stack);
    ctx->PushLookupStack(stack);
    return status;
}

Result CmsEmbeddedComposite::InsertRowInParent(CmsTrCtx* ctx, const CmsRow* data) {
    // The row is stored under the composite's own key; of the data passed in, only the value and
    // its length are used. A value longer than the root length goes in whole.
    const CmsKey key = GetKey();
    Result status = api::kOk;
    if (data != nullptr) {
        if (data->ValueLength < m_rootLength) {
            return REFS_ERROR(m_pVolume->GetLog(), api::kNtInvalidParameter, kSource);
        }
        status =
            InsertInto(ctx, m_pParent, CmsRow(key.Data, key.Length, data->Value, data->ValueLength),
                       kInsertSplitPercent);
    } else {
        auto* zeros = static_cast<uint8_t*>(m_pMM->Malloc(m_rootLength, api::kMallocZero));
        if (zeros == nullptr) {
            return REFS_ERROR(m_pVolume->GetLog(), api::kErrNoMemory, kSource);
        }
        status = InsertInto(ctx, m_pParent, CmsRow(key.Data, key.Length, zeros, m_rootLength),
                            kInsertSplitPercent);
        m_pMM->Free(zeros);
    }
    // A status accepted by RefsSucceeded marks the row as existing and is returned as it is, so
    // callers test it the same way and not against kOk alone.
    if (!RefsSucceeded(status)) {
        return status;
    }
    m_compositeFlags |= kCompositeRowExists;
    return status;
}

Result CmsEmbeddedComposite::PrepareWriteRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
                                              SmsIndexRoot** previousRoot, uint32_t pinFlags,
                                              SmsPage** page, SmsPage** previousPage) {
    *root = nullptr;
    *page = nullptr;
    if (previousRoot != nullptr) {
        *previousRoot = nullptr;
    }
    if (previousPage != nullptr) {
        *previousPage = nullptr;
    }
    // A table that has never been written may have no row yet. It is created with zeros first,
    // because the pin below can only find an existing row.
    if ((m_compositeFlags & kCompositeRowExists) == 0) {
        const Result status = InsertRowInParent(ctx, nullptr);
        if (!RefsSucceeded(status)) {
            return status;
        }
    }
    // The queue flag is forced on, so PinRoot takes its write path whatever the caller passed.
    const Result status = PinRoot(ctx, view, root, pinFlags | kPinQueue, page);
    if (status != api::kOk) {
        return status;
    }
    // There is no separate earlier copy here: the previous page is the same page with a second
    // pin, and the previous root is the same pointer. The caller therefore has two pins to
    // release, and changes to the root show through both pointers.
    if (previousPage != nullptr) {
        (*page)->Repin(ctx, 0);
        *previousPage = *page;
    }
    if (previousRoot != nullptr) {
        *previousRoot = *root;
    }
    Refs3SetRootChecksumTypes(*root);
    return api::kOk;
}

Result CmsEmbeddedComposite::LockRoot(CmsTrCtx* ctx, SmsView* view, SmsPage** page) {
    SmsIndexRoot* root = nullptr;
    // The usual flags, 0x14, contain the 0x4 bit, so locking pins the row for writing and may
    // queue a tree update. With the read-only option the flags are 0x10 and PinRoot only reads.
    // The root pointer is dropped; the caller gets just the page.
    const uint32_t flags = (m_pVolume->GetVolumeOptions() & kRefs3OptionReadOnlyRootLock) != 0
                               ? kEmbeddedLockReadFlags
                               : kEmbeddedLockFlags;
    return PinRoot(ctx, view, &root, flags, page);
}

Result CmsEmbeddedComposite::FindIndexHeaderInPage(CmsTrCtx* ctx, SmsPage* page, uint32_t keyKind,
                                                   SmsIndexHeader** header) {
    *header = nullptr;
    if (page == nullptr || page->Buffer == nullptr) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    CmsCompositeBase* above = m_pParent->GetComposite();
    if (above == nullptr) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    // The parent's bucket in the page, then this composite's row in it.
    SmsIndexHeader* parentHeader = nullptr;
    // The parent's composite finds its own header in the same page first. If the parent is
    // embedded too, it does the same one level up, and the key kind is passed along without being
    // looked at here.
    Result status = above->FindIndexHeaderInPage(ctx, page, keyKind, &parentHeader);
    if (status != api::kOk) {
        return status;
    }
    // With 4 clusters and a shift of 12 the page has 16384 bytes. A header whose base lies 80
    // bytes in leaves 16304 for the bucket.
    const uint8_t* pageEnd =
        page->Buffer + (size_t{page->PageClusters} << m_pVolume->GetClusterShift());
    const uint64_t available = uint64_t(pageEnd - parentHeader->Base());
    // The bucket is checked against the bytes left in the page before the search, which relies on
    // the bucket's contents.
    status = parentHeader->CheckBucket(uint32_t(available));
    if (status != api::kOk) {
        return REFS_ERROR(m_pVolume->GetLog(), status, kSource);
    }
    SmsLookupStack* stack = nullptr;
    status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    // The search starts in this bucket directly, without pinning anything: the header lies in the
    // page the caller already holds.
    stack->Header = parentHeader;
    bool found = false;
    const CmsKey key = GetKey();
    // SearchIndex is not given the key as an argument; it comes from the active expression. That
    // is why the push precedes the search, and the pop happens only when the push succeeded.
    SmsExpression* expression =
        ctx->PushActiveExpression(m_pParent, &key, m_pParent->PropertyDef(), 0);
    if (expression == nullptr) {
        status = REFS_ERROR(m_pVolume->GetLog(), api::kErrNoMemory, kSource);
    } else {
        status = m_pParent->SearchIndex(ctx, stack, &found);
        ctx->PopActiveExpression();
    }
    // The entry is read before the stack is cleared. Both pointers lead into the caller's page and
    // must not stay in a stack that goes back for reuse.
    SmsIndexEntry* entry = stack->Entry;
    stack->Header = nullptr;
    stack->Entry = nullptr;
    ctx->PushLookupStack(stack);
    if (status != api::kOk) {
        return status;
    }
    if (!found || entry == nullptr || entry->DataLen() < m_rootLength) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    auto* root = reinterpret_cast<SmsIndexRoot*>(entry->DataBytes());
    // The root length comes from the row itself: it must cover the root structure and leave room
    // for the index header behind it. The sum is made in 64 bits, since a length near 0xFFFFFFFF
    // would wrap to a small number in 32.
    if (root->RootLength < SmsIndexRoot::kSize ||
        uint64_t{root->RootLength} + SmsIndexHeader::kSize > entry->DataLen()) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    *header = root->Header();
    return api::kOk;
}

Result CmsEmbeddedComposite::Reparent(CmsTrCtx* ctx, CmsBPlusTable* moved,
                                      SmsReparentUndoRecord* undo, CmsTable* newParent,
                                      const CmsKey& newKey) {
    if (newParent == nullptr || newKey.Length == 0 || undo == nullptr) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    CmsRowWithBuffer* buffer = nullptr;
    Result status = ctx->PopRow(&buffer);
    if (status != api::kOk) {
        return status;
    }
    // The flag may already be set by an outer reparent in this context. Its former state is kept
    // so that only the call that set it clears it.
    const bool wasReparenting = (ctx->Flags2 & kRefs3Ctx2Reparenting) != 0;
    ctx->Flags2 |= kRefs3Ctx2Reparenting;
    uint8_t* keyCopy = nullptr;
    const CmsKey oldKey = GetKey();
    status = m_pParent->FindRow(ctx, &oldKey, buffer, 0);
    // The row goes into the new parent before it leaves the old one: a key
    // already taken there fails the move with nothing changed.
    if (status == api::kOk) {
        const CmsRow row(newKey.Data, newKey.Length, buffer->Row.Value, buffer->Row.ValueLength);
        status = InsertInto(ctx, newParent, row, kReparentSplitPercent);
        if (status == kNtRowExists) {
            status = REFS_ERROR(m_pVolume->GetLog(), api::kNtObjectNameCollision, kSource);
        } else if (status == api::kOk) {
            status = DeleteFrom(ctx, m_pParent, oldKey);
            if (status != api::kOk) {
                // The old row could not be removed, so the new one is taken out again. The result
                // of this second delete is dropped, and the caller sees the first error.
                DeleteFrom(ctx, newParent, newKey);
            }
        }
    }
    if (status == api::kOk) {
        keyCopy = static_cast<uint8_t*>(m_pMM->Malloc(newKey.Length, 0));
        if (keyCopy == nullptr) {
            status = REFS_ERROR(m_pVolume->GetLog(), api::kErrNoMemory, kSource);
        }
    }
    if (status == api::kOk && moved != nullptr) {
        status = moved->EnqueueTreeUpdate(ctx, 0);
    }
    // The members change only after every step that can fail. The undo record takes the old key
    // and the old parent with its reference, so neither is freed nor released here.
    if (status == api::kOk) {
        std::memcpy(keyCopy, newKey.Data, newKey.Length);
        undo->OldParent = m_pParent;
        undo->OldKeyLength = m_keyLength;
        undo->OldKey = m_pKey;
        undo->Composite = this;
        undo->MovedTable = moved;
        newParent->AddRef();
        m_pParent = newParent;
        m_pKey = keyCopy;
        m_keyLength = newKey.Length;
        // The composite owns the copy from here on; clearing the local keeps the Free below from
        // freeing the key in use.
        keyCopy = nullptr;
    }
    m_pMM->Free(keyCopy);
    if (!wasReparenting) {
        ctx->Flags2 &= ~kRefs3Ctx2Reparenting;
    }
    buffer->Clear();
    ctx->PushRow(buffer);
    return status;
}

// Drops the new key and the new parent reference and takes the old ones back from the record. No
// AddRef is needed, because the record still held the old reference. Rows are not touched here.
void CmsEmbeddedComposite::UndoReparent(const SmsReparentUndoRecord& undo) {
    m_pMM->Free(m_pKey);
    m_pKey = undo.OldKey;
    m_keyLength = undo.OldKeyLength;
    if (m_pParent != nullptr) {
        m_pParent->Release();
    }
    m_pParent = undo.OldParent;
}

// The move is final, so the old key and the old parent reference, held only by the record, are
// given up.
void CmsEmbeddedComposite::CommitReparent(api::IBaseMemoryManager* mm,
                                          const SmsReparentUndoRecord& undo) {
    mm->Free(undo.OldKey);
    if (undo.OldParent != nullptr) {
        undo.OldParent->Release();
    }
}

namespace {

Result AbortReparent(CmsTrCtx*, SmsUndoRecord* record) {
    auto* undo = static_cast<SmsReparentUndoRecord*>(record->Data);
    if (undo != nullptr && undo->Composite != nullptr) {
        undo->Composite->UndoReparent(*undo);
        // A null composite marks the record as settled. A second abort or a later commit of it
        // then does nothing, which prevents a double free of the old key.
        undo->Composite = nullptr;
    }
    return api::kOk;
}

Result CommitReparentRecord(CmsTrCtx*, SmsUndoRecord* record) {
    auto* undo = static_cast<SmsReparentUndoRecord*>(record->Data);
    if (undo != nullptr && undo->Composite != nullptr) {
        // The memory manager is reached through the composite, so the composite must still be
        // alive when the record is committed.
        CmsEmbeddedComposite::CommitReparent(undo->Composite->MemoryManager(), *undo);
        undo->Composite = nullptr;
    }
    return api::kOk;
}

}  // namespace

Result Refs3UndoReparent(CmsTrCtx* ctx, SmsUndoRecord* record) {
    return AbortReparent(ctx, record);
}

// Must run before a reparent record is undone or committed through the dispatch, as this is what
// ties the record kind to its two handlers.
void Refs3InstallRootUndoHandlers() {
    CmsUndoDispatch::SetHandler(kRefs3UndoReparent,
                                SmsUndoHandler{nullptr, AbortReparent, CommitReparentRecord});
}

}  // namespace VOZD
