/*
 * Gives a table access to its root node, which lives either on pages of its own or inside a row of
 * a parent table. The base container pins child nodes for both kinds and marks pages dirty or
 * deleted. The copy-on-write container keeps the root's place and checksum in its object record,
 * and updates that place whenever a write pin moves the root. The embedded container holds a key
 * and a counted reference to its parent, and reaches its root by pinning the parent's row. Page
 * and root pointers are handed out together, and the root is valid only while its page stays
 * pinned.
 */
#include "vozd/src/refs/refs1_root.h"

#include <cstring>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "cntrrefs";
// Context flag: a page was marked deleted in this transaction.
constexpr uint32_t kCtxPageDeleted = 0x4000;
// Entry flag of a parent's row that holds an embedded root.
constexpr uint16_t kEntryHoldsRoot = 0x8;
// Row pin flags of PinRow.
constexpr uint32_t kRowPinWrite = 0x1;
constexpr uint32_t kRowPinFlag20 = 0x20;
// Pin flags of a root lock: no read, take the newest copy, queue, and 0x10.
constexpr uint32_t kLockRootFlags = 0x9C;
constexpr uint32_t kEmbeddedLockFlags = 0x14;

// The bucket starts right after the page header. Offsets stored in a root or node are counted from
// here, not from the start of the page.
uint8_t* BucketOf(SmsPage1* page) {
    return page->Buffer + sizeof(SmsPageHeader1);
}

uint8_t* PageEnd(SmsPage1* page) {
    return page->Buffer + size_t{page->PageCount} * kRefs1BlockSize;
}

// The node header a bucket's first word points at, when it lies whole
// between the bucket and its end.
Result HeaderBehind(uint8_t* bucket, const uint8_t* end, SmsIndexHeader1** header) {
    // The subtraction is only meaningful once end is known not to lie before bucket, so that test
    // comes first.
    if (end < bucket || size_t(end - bucket) < 4)
        return api::kNtCorruptTable;
    uint32_t offset = 0;
    std::memcpy(&offset, bucket, 4);
    const size_t room = size_t(end - bucket);
    // An offset below 4 would overlap the offset word itself. Testing offset against room before
    // subtracting keeps the unsigned difference from wrapping: with room 100 and offset 120, room
    // - offset would come out huge and pass.
    if (offset < 4 || offset > room || room - offset < SmsIndexHeader1::kSize)
        return api::kNtCorruptTable;
    *header = reinterpret_cast<SmsIndexHeader1*>(bucket + offset);
    return api::kOk;
}

// A root whose bytes are still zero, such as a row just inserted for an embedded table, gets its
// checksum kind here. A root that already has a kind keeps it, along with its IntegrityKind.
void SetRootKinds(SmsIndexRoot1* root) {
    if (root != nullptr && root->ChildChecksumKind == 0) {
        root->ChildChecksumKind = kRefs1ChecksumCrc64;
        root->IntegrityKind = 0;
    }
}

// An allocator lock the transaction held on the old root moves to the new.
void MigrateAllocatorLocks(CmsTrCtx1* ctx, SmsPage1* previous, SmsPage1* page) {
    // A write pin can return the page it was given when no new copy was needed; the locks then
    // already name the right page.
    if (previous == page)
        return;
    for (SmsAllocatorLock1& lock : ctx->AllocatorLocks) {
        if (lock.Allocator != nullptr && lock.LockedRoot == previous)
            (void)lock.Allocator->TryMigrateTableAllocatorLock(ctx, page);
    }
}

}  // namespace

// ---- base ----

CmsContainerBase::CmsContainerBase(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm)
    : CmsReferenced(mm), m_pVolume(volume) {}

// By default a root may use everything up to the end of its page. The embedded container overrides
// this, since its root ends with the row's value.
uint8_t* CmsContainerBase::EndOfRootBucket(SmsPage1* page, uint8_t*) {
    return PageEnd(page);
}

Result CmsContainerBase::ReserveForObjectTableUpdate(CmsTrCtx1*) {
    return api::kNtNotSupported;
}

Result CmsContainerBase::PinChild(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn,
                                  uint32_t byteLength, const SmsChecksumBlob* blob,
                                  uint8_t** bucket, uint32_t pinFlags, SmsPage1** page) {
    *bucket = nullptr;
    *page = nullptr;
    // Pins are counted in blocks, so a length that is zero or not a whole number of blocks can't
    // be a node and is reported as corruption before anything is pinned.
    if (byteLength == 0 || byteLength % kRefs1BlockSize != 0)
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    SmsPage1* pinned = nullptr;
    const Result status = m_pVolume->PinCommon(ctx, table, lcn, byteLength / kRefs1BlockSize,
                                               pinFlags, blob, nullptr, nullptr, &pinned, nullptr);
    if (status != api::kOk)
        return status;
    // FindIndexHeaderInPage compares Owner with itself to tell whether the page is its own or
    // holds another container's root, so Owner is set on each page pinned here.
    pinned->Owner = this;
    *bucket = BucketOf(pinned);
    *page = pinned;
    return api::kOk;
}

// Pins a child for writing. lcn is both input and output: the write may give the node a new place,
// and the caller has to store that place in the parent's entry, or the parent would go on pointing
// at the old copy.
Result CmsContainerBase::PrepareWriteChild(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t& lcn,
                                           uint32_t byteLength, const SmsChecksumBlob* blob,
                                           uint8_t** bucket, uint8_t** previousBucket,
                                           uint32_t pinFlags, SmsPage1** page,
                                           SmsPage1** previousPage) {
    *bucket = nullptr;
    *page = nullptr;
    if (previousBucket != nullptr)
        *previousBucket = nullptr;
    if (previousPage != nullptr)
        *previousPage = nullptr;
    if (byteLength == 0 || byteLength % kRefs1BlockSize != 0)
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    SmsPage1* pinned = nullptr;
    SmsPage1* previous = nullptr;
    // The old copy is asked for only when the caller passes previousPage, because it arrives
    // pinned and someone has to release it.
    const Result status = m_pVolume->PinCommon(
        ctx, table, lcn, byteLength / kRefs1BlockSize, pinFlags | kPinWrite | kPinQueueTree, blob,
        nullptr, nullptr, &pinned, previousPage != nullptr ? &previous : nullptr);
    if (status != api::kOk)
        return status;
    lcn = pinned->Lcn;
    pinned->Owner = this;
    uint8_t* b = BucketOf(pinned);
    uint32_t first = 0;
    std::memcpy(&first, b, 4);
    // A first word of zero means that the node has not been laid out yet. The offset of its header
    // is filled in now, since HeaderBehind refuses offsets below 4.
    if (first == 0) {
        first = kRefs1ChildNodeOffset - kRefs1ChildNodeDescriptor;
        std::memcpy(b, &first, 4);
    }
    *bucket = b;
    *page = pinned;
    if (previous != nullptr) {
        previous->Owner = this;
        if (previousBucket != nullptr)
            *previousBucket = BucketOf(previous);
        *previousPage = previous;
    }
    return api::kOk;
}

// Only marks the page and the transaction. The caller's pin is untouched and still has to be
// released.
Result CmsContainerBase::DeleteChild(CmsTrCtx1* ctx, SmsPage1* page) {
    page->DeletedMark = 1;
    ctx->Flags |= kCtxPageDeleted;
    return api::kOk;
}

// UpdateMark makes this cheap to repeat: the first call marks the page and queues its table for a
// tree update, and later calls return at once. A page without a table is marked but has nothing to
// queue.
Result CmsContainerBase::SetDirty(CmsTrCtx1* ctx, SmsPage1* page) {
    if (page->UpdateMark != 0)
        return api::kOk;
    page->UpdateMark = 1;
    if (page->Table == nullptr)
        return api::kOk;
    return page->Table->EnqueueTreeUpdate(ctx, 0);
}

// ---- copy-on-write root ----

CmsCowRootContainer::CmsCowRootContainer(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm)
    : CmsContainerBase(volume, mm) {
    // Tells this kind of container from the embedded one, whose constructor sets no flag.
    m_containerFlags = kContainerCopyOnWrite;
}

// Builds the container either from a stored reference or, when existing is null, for a new root at
// lcn. The caller receives the reference to the new container; on failure *out stays null.
Result CmsCowRootContainer::Create(CFileSystemRefs1* volume, const LcnWithChecksum1* existing,
                                   uint64_t lcn, uint32_t pageCount, CmsCowRootContainer** out) {
    *out = nullptr;
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    if (existing != nullptr) {
        // A reference from disk: a known kind, and entries that fit the
        // room the record has for them.
        const SmsChecksumBlob* blob = existing->ChecksumBlob();
        if (CheckChecksumBlob(blob, blob->TotalLength()) != api::kOk ||
            blob->ChecksumLength > kEntryRoom)
            return REFS_ERROR(volume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    auto* c = new (mm) CmsCowRootContainer(volume, mm);
    if (c == nullptr)
        return api::kErrNoMemory;
    auto* record = reinterpret_cast<LcnWithChecksum1*>(c->m_objectRecord);
    auto* blob = record->ChecksumBlob();
    if (existing != nullptr) {
        const SmsChecksumBlob* from = existing->ChecksumBlob();
        record->Lcn = existing->Lcn;
        *blob = *from;
        // The header copied from disk may place its entries at another offset. The record keeps
        // them right behind the header, so the offset is reset before Entries() is used to find
        // the target of the copy.
        blob->ChecksumOffset = kRefs1ChecksumHeader;
        std::memcpy(blob->Entries(), from->Entries(), from->ChecksumLength);
        // A stored root given with a page count of 0 is taken to be one page long. A new root uses
        // the count as passed.
        c->m_pageCount = pageCount != 0 ? pageCount : 1;
    } else {
        record->Lcn = lcn;
        c->m_pageCount = pageCount;
        // Lets PinRoot skip the read it otherwise insists on before the first write, since a new
        // root has nothing stored yet.
        c->m_newRoot = 1;
        const SmsChecksumOps* ops = ChecksumOpsOf(volume->GetChecksumKind());
        if (ops != nullptr)
            ops->InitChecksumBlob(uint64_t{pageCount} * kRefs1BlockSize, blob);
    }
    *out = c;
    return api::kOk;
}

uint64_t CmsCowRootContainer::GetRootLcn() const {
    uint64_t lcn = 0;
    std::memcpy(&lcn, m_objectRecord, 8);
    return lcn;
}

// Reads the stored root with the new, write and queue flags removed, then drops the pin at once.
// What remains is m_pinnedOnce, which sends PinRoot down its copying path with the old contents
// already read.
Result CmsCowRootContainer::PinStoredRootOnce(CmsTrCtx1* ctx, CmsBPlusTable1* table,
                                              uint32_t pinFlags) {
    auto* record = GetObjectRecord();
    uint32_t pins = 1;
    SmsPage1* first = nullptr;
    const Result status = m_pVolume->PinSinglePageWorker(
        ctx, table, record->Lcn, m_pageCount, pinFlags & ~(kPinNew | kPinWrite | kPinQueueTree),
        pins, record->ChecksumBlob(), nullptr, &first, nullptr);
    if (status != api::kOk)
        return status;
    m_pinnedOnce = 1;
    first->Unpin(ctx, 0x12);
    return api::kOk;
}

// Takes one of three paths: a first pin goes straight to the single-page worker, a later read pins
// the current place, and a later write makes a copy and moves the root there. The caller owns the
// pin in *page, and on failure both outputs are null.
Result CmsCowRootContainer::PinRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsIndexRoot1** root,
                                    uint32_t pinFlags, SmsPage1** page) {
    *root = nullptr;
    *page = nullptr;
    auto* record = GetObjectRecord();
    SmsPage1* pinned = nullptr;
    Result status = api::kOk;
    // A stored root is never written before it was read: its first write
    // pin reads it, then copies it like every later one.
    if (m_pinnedOnce == 0 && m_newRoot == 0 && (pinFlags & kPinQueueTree) != 0) {
        status = PinStoredRootOnce(ctx, table, pinFlags);
        if (status != api::kOk)
            return status;
    }
    if (m_pinnedOnce == 0) {
        uint32_t pins = 1;
        status =
            m_pVolume->PinSinglePageWorker(ctx, table, record->Lcn, m_pageCount, pinFlags, pins,
                                           record->ChecksumBlob(), nullptr, &pinned, nullptr);
    } else if ((pinFlags & kPinQueueTree) == 0) {
        // A local copy of the place is passed, so the record itself changes only after a pin has
        // succeeded.
        uint64_t lcn = record->Lcn;
        status = m_pVolume->PinCommon(ctx, table, lcn, m_pageCount, pinFlags,
                                      record->ChecksumBlob(), nullptr, nullptr, &pinned, nullptr);
    } else {
        // Moving the root of such a table also changes its row in the object table. Room for that
        // is reserved before the pin, so a failed reservation leaves the root where it was.
        if ((table->TableFlags() & kRefs1BtHasObjectRecord) != 0) {
            status = ReserveForObjectTableUpdate(ctx);
            if (status != api::kOk)
                return status;
        }
        uint64_t lcn = record->Lcn;
        SmsPage1* previous = nullptr;
        status =
            m_pVolume->PinCommon(ctx, table, lcn, m_pageCount, pinFlags | kPinWrite | kPinQueueTree,
                                 record->ChecksumBlob(), nullptr, nullptr, &pinned, &previous);
        if (status == api::kOk) {
            // The copy's new place is the root's from now on.
            record->Lcn = pinned->Lcn;
            // The locks are matched by the old page's address, so they move while that page is
            // still pinned. Its pin is given back only afterwards, and not when old and new are
            // the same page.
            MigrateAllocatorLocks(ctx, previous, pinned);
            if (previous != nullptr && previous != pinned)
                previous->Unpin(ctx, 0x12);
        }
    }
    if (status != api::kOk)
        return status;
    // Set only after a successful pin, so a failed first pin is tried again as a first pin.
    m_pinnedOnce = 1;
    *page = pinned;
    *root = reinterpret_cast<SmsIndexRoot1*>(BucketOf(pinned));
    return api::kOk;
}

// Pins the root for writing and can also return the page it was copied from, which PinRoot
// releases itself. Both PinRoot and this method keep the record's place in step with the copy, and
// here the root's checksum kind is settled too.
Result CmsCowRootContainer::PrepareWriteRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table,
                                             SmsIndexRoot1** root, SmsIndexRoot1** previousRoot,
                                             uint32_t pinFlags, SmsPage1** page,
                                             SmsPage1** previousPage) {
    *root = nullptr;
    *page = nullptr;
    if (previousRoot != nullptr)
        *previousRoot = nullptr;
    if (previousPage != nullptr)
        *previousPage = nullptr;
    auto* record = GetObjectRecord();
    if ((table->TableFlags() & kRefs1BtHasObjectRecord) != 0) {
        const Result status = ReserveForObjectTableUpdate(ctx);
        if (status != api::kOk)
            return status;
    }
    SmsPage1* pinned = nullptr;
    SmsPage1* previous = nullptr;
    Result status = api::kOk;
    if (m_pinnedOnce != 0) {
        uint64_t lcn = record->Lcn;
        status =
            m_pVolume->PinCommon(ctx, table, lcn, m_pageCount, pinFlags | kPinQueueTree | kPinWrite,
                                 record->ChecksumBlob(), nullptr, nullptr, &pinned, &previous);
        // The same place means that the root was not moved, so neither the record nor the
        // allocator locks need to change.
        if (status == api::kOk && pinned->Lcn != record->Lcn) {
            record->Lcn = pinned->Lcn;
            MigrateAllocatorLocks(ctx, previous, pinned);
        }
    } else {
        uint32_t pins = 1;
        status = m_pVolume->PinSinglePageWorker(
            ctx, table, record->Lcn, m_pageCount, pinFlags | kPinNew | kPinWrite | kPinQueueTree,
            pins, record->ChecksumBlob(), nullptr, &pinned, nullptr);
    }
    if (status != api::kOk)
        return status;
    m_pinnedOnce = 1;
    *page = pinned;
    *root = reinterpret_cast<SmsIndexRoot1*>(BucketOf(pinned));
    SetRootKinds(*root);
    if (previousPage != nullptr)
        *previousPage = previous;
    // Without an older page the previous root is the new root itself, so a caller that compares or
    // reads the two needs no null test.
    if (previousRoot != nullptr) {
        *previousRoot =
            previous != nullptr ? reinterpret_cast<SmsIndexRoot1*>(BucketOf(previous)) : *root;
    }
    return api::kOk;
}

// Goes to the worker directly and leaves m_pinnedOnce alone, so a lock does not count as the first
// pin of the root.
Result CmsCowRootContainer::LockRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsPage1** page) {
    uint32_t pins = 1;
    auto* record = GetObjectRecord();
    return m_pVolume->PinSinglePageWorker(ctx, table, record->Lcn, m_pageCount, kLockRootFlags,
                                          pins, record->ChecksumBlob(), nullptr, page, nullptr);
}

Result CmsCowRootContainer::FindIndexHeaderInPage(CmsTrCtx1*, SmsPage1* page, uint32_t rootKind,
                                                  SmsIndexHeader1** header) {
    *header = nullptr;
    if (page == nullptr || page->Buffer == nullptr)
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    uint8_t* root = BucketOf(page);
    uint8_t* end = PageEnd(page);
    // The page belongs to another container when this table's root lies inside it. rootKind
    // selects the root, and the end is narrowed to what the owner allows, which for an embedded
    // owner is the end of the row and not of the page.
    if (page->Owner != nullptr && page->Owner != this) {
        // A page shared by several roots: find this table's.
        SmsIndexRoot1* found =
            SelectIndexRoot(reinterpret_cast<SmsIndexRoot1*>(root), uint16_t(rootKind), page,
                            page->Owner, uint32_t(end - root));
        if (found == nullptr)
            return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
        root = found->Base();
        end = page->Owner->EndOfRootBucket(page, root);
    }
    const Result status = HeaderBehind(root, end, header);
    if (status != api::kOk)
        return REFS_ERROR(m_pVolume->GetLog(), status, kSource);
    return api::kOk;
}

// Uses up the caller's pin and clears *page. UpdateMark is reset so that the page no longer counts
// as waiting for an update, and a null page is accepted as nothing to do.
Result CmsCowRootContainer::DeleteRoot(CmsTrCtx1* ctx, SmsPage1** page) {
    SmsPage1* p = *page;
    if (p != nullptr) {
        p->UpdateMark = 0;
        p->DeletedMark = 1;
        ctx->Flags |= kCtxPageDeleted;
        p->Unpin(ctx, 3);
    }
    *page = nullptr;
    return api::kOk;
}

// During a copy the record may name either the old or the new place, so a page also counts as the
// root when its newer or base copy lies there. A page of unknown level is treated as a root too.
bool CmsCowRootContainer::IsRootPage(const SmsPage1* page) const {
    const uint64_t lcn = GetRootLcn();
    if (page->Lcn == lcn)
        return true;
    if (page->NewerCopy != nullptr && page->NewerCopy->Lcn == lcn)
        return true;
    if (page->BaseCopy != nullptr && page->BaseCopy->Lcn == lcn)
        return true;
    return page->LevelMark == kPageLevelUnknown;
}

Result CmsCowRootContainer::ReserveForObjectTableUpdate(CmsTrCtx1* ctx) {
    // The reservation is made once per container. The flag is set only after success, so a failed
    // attempt is repeated next time, and a volume without an object table needs none.
    if ((m_containerFlags & kContainerObjectTableReserved) != 0)
        return api::kOk;
    CmsObjectTable1* objects = m_pVolume->GetObjectTable();
    if (objects == nullptr)
        return api::kOk;
    const Result status = objects->ReserveForObjectTableUpdate(ctx);
    if (status != api::kOk)
        return status;
    m_containerFlags |= kContainerObjectTableReserved;
    return api::kOk;
}

// ---- embedded root ----

CmsEmbeddedContainer::CmsEmbeddedContainer(CFileSystemRefs1* volume, api::IBaseMemoryManager* mm)
    : CmsContainerBase(volume, mm) {}

// The key copy and the parent reference both belong to the container. Null tests let a container
// that Create gave up on halfway be destroyed as well.
CmsEmbeddedContainer::~CmsEmbeddedContainer() {
    if (m_pKey != nullptr)
        m_pMM->Free(m_pKey);
    if (m_pParent != nullptr)
        m_pParent->Release();
}

// The key is copied, so the caller may free its own after the call. rootLength is the least size a
// row's value must have to hold the root.
Result CmsEmbeddedContainer::Create(CFileSystemRefs1* volume, CmsTable1* parent, const CmsKey& key,
                                    uint32_t rootLength, CmsEmbeddedContainer** out) {
    *out = nullptr;
    if (parent == nullptr || key.Length == 0 || key.Data == nullptr)
        return api::kNtInvalidParameter;
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    auto* c = new (mm) CmsEmbeddedContainer(volume, mm);
    if (c == nullptr)
        return api::kErrNoMemory;
    c->m_pKey = static_cast<uint8_t*>(mm->Malloc(key.Length, uint32_t{0}));
    if (c->m_pKey == nullptr) {
        c->Release();
        return api::kErrNoMemory;
    }
    std::memcpy(c->m_pKey, key.Data, key.Length);
    c->m_keyLength = key.Length;
    c->m_rootLength = rootLength;
    // Taken after the last step that can fail, so the error paths above have no parent reference
    // to give back.
    parent->AddRef();
    c->m_pParent = parent;
    *out = c;
    return api::kOk;
}

// The returned key points at the container's own copy, which UndoReparent may free and Reparent
// replaces; don't keep it across either.
CmsKey CmsEmbeddedContainer::GetKey() const {
    return CmsKey{m_keyLength, m_pKey};
}

// Finds the parent's row by key and returns a pointer into its value as the root. The page handed
// back is therefore the parent's, shared with its other rows, and the caller's pin on it keeps the
// root in place.
Result CmsEmbeddedContainer::PinRoot(CmsTrCtx1* ctx, CmsBPlusTable1*, SmsIndexRoot1** root,
                                     uint32_t pinFlags, SmsPage1** page) {
    *root = nullptr;
    *page = nullptr;
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk)
        return status;
    m_pParent->InitializeLookupStack(stack);
    // The last known position of the row is offered to the parent as a hint and stored again after
    // a successful pin.
    SmsQuickIndex1 quick = {};
    if (const SmsQuickIndex1* cached = ctx->FindQuickIndex(this))
        quick = *cached;
    uint32_t rowFlags = 0;
    if ((pinFlags & kPinQueueTree) != 0)
        rowFlags |= kRowPinWrite;
    if ((pinFlags & kPinCachedOnlyStrict) != 0)
        rowFlags |= kRowPinFlag20;
    const CmsRow keyRow(m_pKey, m_keyLength, nullptr, 0);
    CmsRow row;
    status = m_pParent->PinRow(ctx, &keyRow, rowFlags, &row, stack, &quick);
    if (status != api::kOk) {
        // The failure is copied from the stack before UnpinInIndex gets the stack, as its pages
        // may no longer be usable afterwards.
        ctx->LastPinFailure.Lcn = stack->Page != nullptr ? stack->Page->Lcn : kRefs1NoPinFailure;
        ctx->LastPinFailure.Page = stack->Page;
        ctx->LastPinFailure.OtherPage = stack->OldPage;
        ctx->LastPinFailure.Stack = *stack;
        m_pParent->UnpinInIndex(ctx, stack, status);
        ctx->PushLookupStack(stack);
        return status;
    }
    if (row.ValueLength < m_rootLength || row.Value == nullptr) {
        m_pParent->UnpinInIndex(ctx, stack, api::kNtFileCorrupt);
        ctx->PushLookupStack(stack);
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    // A write pin may bring along the page from before the copy. Callers of this method only learn
    // about the current page, so the older one is released here.
    if (stack->OldPage != nullptr && stack->OldPage != stack->Page)
        stack->OldPage->Unpin(ctx, 2);
    // The parent's entry is marked on the first write pin only, when its page may be changed; the
    // container flag saves doing it again.
    if ((rowFlags & kRowPinWrite) != 0 && (m_containerFlags & kContainerEntryMarked) == 0) {
        if (stack->Entry != nullptr)
            stack->Entry->Flags |= kEntryHoldsRoot;
        m_containerFlags |= kContainerEntryMarked;
    }
    *page = stack->Page;
    *root = reinterpret_cast<SmsIndexRoot1*>(const_cast<uint8_t*>(row.Value));
    ctx->StoreQuickIndex(this, &quick);
    // The pin now belongs to the caller. Clearing the stack before it goes back to the pool keeps
    // the next user from finding this page in it.
    stack->Clear();
    ctx->PushLookupStack(stack);
    return api::kOk;
}

// Creates the parent's row that holds the root. Without data the value is m_rootLength zero bytes;
// given data may be longer than that but not shorter.
Result CmsEmbeddedContainer::InsertRowInParent(CmsTrCtx1* ctx, const CmsRow* data) {
    uint8_t* zeros = nullptr;
    CmsRow row(m_pKey, m_keyLength, nullptr, m_rootLength);
    if (data != nullptr) {
        if (data->ValueLength < m_rootLength)
            return api::kNtInvalidParameter;
        row.Value = data->Value;
        row.ValueLength = data->ValueLength;
    } else {
        zeros = static_cast<uint8_t*>(
            m_pMM->Malloc(m_rootLength != 0 ? m_rootLength : 1, api::kMallocZero));
        if (zeros == nullptr)
            return api::kErrNoMemory;
        std::memset(zeros, 0, m_rootLength);
        row.Value = zeros;
    }
    SmsQuickIndex1 quick = {};
    const Result status = m_pParent->HasMetaKeys()
                              ? m_pParent->InsertMetaRow(ctx, &row, 90, 0, &quick, nullptr)
                              : m_pParent->AddToIndex(ctx, &row, 90, 0, &quick, nullptr);
    if (zeros != nullptr)
        m_pMM->Free(zeros);
    if (status == api::kOk) {
        // If the row was already there its entry is not marked here. kContainerEntryMarked then
        // stays clear, and the next write pin in PinRoot does the marking.
        if (quick.Entry != nullptr)
            quick.Entry->Flags |= kEntryHoldsRoot;
        m_containerFlags |= kContainerEntryMarked;
        ctx->StoreQuickIndex(this, &quick);
    } else if (status != kNtRowExists) {
        return status;
    }
    // Reached both for a new row and for kNtRowExists, since either way the row is there. The
    // status still tells the caller which it was.
    m_containerFlags |= kContainerRowExists;
    return status;
}

Result CmsEmbeddedContainer::PrepareWriteRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table,
                                              SmsIndexRoot1** root, SmsIndexRoot1** previousRoot,
                                              uint32_t pinFlags, SmsPage1** page,
                                              SmsPage1** previousPage) {
    if (previousRoot != nullptr)
        *previousRoot = nullptr;
    if (previousPage != nullptr)
        *previousPage = nullptr;
    // The row is created on the first write, so a table that was never written takes no room in
    // its parent. A row that already exists is as good as a new one.
    if ((m_containerFlags & kContainerRowExists) == 0) {
        const Result status = InsertRowInParent(ctx, nullptr);
        if (status != api::kOk && status != kNtRowExists)
            return REFS_ERROR(m_pVolume->GetLog(), status, kSource);
    }
    const Result status = PinRoot(ctx, table, root, pinFlags | kPinQueueTree, page);
    if (status != api::kOk)
        return status;
    // The previous page is the page itself; the caller's one release of a
    // page that is both gives back the one pin it holds.
    if (previousPage != nullptr)
        *previousPage = *page;
    if (previousRoot != nullptr)
        *previousRoot = *root;
    SetRootKinds(*root);
    return api::kOk;
}

// The root has no page of its own, so locking it means pinning the parent's page that holds the
// row.
Result CmsEmbeddedContainer::LockRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsPage1** page) {
    SmsIndexRoot1* root = nullptr;
    return PinRoot(ctx, table, &root, kEmbeddedLockFlags, page);
}

// Finds the header on a page the caller already has, without pinning anything. A page owned by
// this container is read directly; otherwise the parent's node on it is searched for the row. With
// nested embedded tables the call climbs from parent to parent.
Result CmsEmbeddedContainer::FindIndexHeaderInPage(CmsTrCtx1* ctx, SmsPage1* page,
                                                   uint32_t rootKind, SmsIndexHeader1** header) {
    *header = nullptr;
    if (page == nullptr || page->Buffer == nullptr)
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    if (page->Owner == this) {
        const Result status = HeaderBehind(BucketOf(page), PageEnd(page), header);
        return status != api::kOk ? REFS_ERROR(m_pVolume->GetLog(), status, kSource) : status;
    }
    // The root lives in the parent's row on this page: search the page for
    // the row and take the root from its value.
    if ((m_pParent->TableFlags() & kRefs1TableInMemory) != 0)
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    // The cast relies on the test above: only a table that is not in memory is taken to be a
    // CmsBPlusTable1.
    auto* parent = static_cast<CmsBPlusTable1*>(m_pParent);
    CmsContainerBase* parentContainer = parent->Container();
    if (parentContainer == nullptr)
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk)
        return status;
    m_pParent->InitializeLookupStack(stack);
    SmsIndexHeader1* node = nullptr;
    status =
        parentContainer->FindIndexHeaderInPage(ctx, page, m_pParent->PropertyDef()->RootId, &node);
    bool found = false;
    if (status == api::kOk) {
        stack->Page = page;
        stack->Node = node;
        const CmsKey key = GetKey();
        // The search takes its key from the active expression, so it is pushed first and popped
        // again whether or not the search succeeds.
        if (ctx->PushActiveExpression(m_pParent, &key, m_pParent->PropertyDef(), 0) == nullptr) {
            status = api::kNtInvalidParameter;
        } else {
            status = m_pParent->SearchIndex(ctx, stack, &found);
            ctx->PopActiveExpression();
        }
    }
    SmsIndexRoot1* root = nullptr;
    // The entry's data must be at least m_rootLength long before its bytes may be treated as a
    // root.
    if (status == api::kOk && found && stack->Entry != nullptr &&
        stack->Entry->DataLength >= m_rootLength) {
        root = SelectIndexRoot(reinterpret_cast<SmsIndexRoot1*>(stack->Entry->DataBytes()),
                               uint16_t(rootKind), nullptr, nullptr, m_rootLength);
    }
    // The page was lent by the caller and not pinned here, so the stack is cleared without an
    // unpin.
    stack->Clear();
    ctx->PushLookupStack(stack);
    if (status != api::kOk)
        return status;
    // Length is tested first so that the subtraction can't wrap. With m_rootLength 200, a Length
    // of 220 is refused at once, and smaller ones must still leave room for a whole header.
    if (root == nullptr || root->Length > m_rootLength ||
        m_rootLength - root->Length < SmsIndexHeader1::kSize)
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    *header = root->Node();
    return api::kOk;
}

uint8_t* CmsEmbeddedContainer::EndOfRootBucket(SmsPage1*, uint8_t* root) {
    return root + m_rootLength;
}

// The root is part of a parent's row, so there is no page to delete here.
Result CmsEmbeddedContainer::DeleteRoot(CmsTrCtx1*, SmsPage1**) {
    return api::kNtUnsuccessful;
}

// Moves the root's row from the old parent to newParent under newKey, then switches the container
// over. The container's fields change only after each step has succeeded, and undo receives what
// is needed to switch back.
Result CmsEmbeddedContainer::Reparent(CmsTrCtx1* ctx, CmsBPlusTable1* moved,
                                      SmsReparentUndoRecord1* undo, CmsTable1* newParent,
                                      const CmsKey& newKey) {
    if (newParent == nullptr || newKey.Length == 0 || newKey.Data == nullptr)
        return api::kNtInvalidParameter;
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopRow(&row);
    if (status != api::kOk)
        return status;
    const CmsRow keyRow(m_pKey, m_keyLength, nullptr, 0);
    // The value is fetched before the delete, because the insert below needs it once the old row
    // is gone.
    status = m_pParent->FindRow(ctx, &keyRow, row, 0);
    if (status == api::kOk) {
        status = m_pParent->HasMetaKeys() ? m_pParent->DeleteMetaRow(ctx, &keyRow, 0)
                                          : m_pParent->DeleteFromIndex(ctx, &keyRow.Key, 0);
    }
    if (status == api::kOk) {
        const CmsRow moving(newKey.Data, newKey.Length, row->Row.Value, row->Row.ValueLength);
        status = newParent->HasMetaKeys()
                     ? newParent->InsertMetaRow(ctx, &moving, 50, 0, nullptr, nullptr)
                     : newParent->AddToIndex(ctx, &moving, 50, 0, nullptr, nullptr);
    }
    uint8_t* key = nullptr;
    if (status == api::kOk) {
        key = static_cast<uint8_t*>(m_pMM->Malloc(newKey.Length, uint32_t{0}));
        if (key == nullptr)
            status = api::kErrNoMemory;
    }
    if (status == api::kOk) {
        std::memcpy(key, newKey.Data, newKey.Length);
        // The old key and parent stay with the undo payload until commit.
        undo->OldParent = m_pParent;
        // Ownership of the old key and of the reference on the old parent passes to undo, so
        // neither is freed or released here. Exactly one of UndoReparent and CommitReparent must
        // take them over.
        undo->OldKeyLength = m_keyLength;
        undo->OldKey = m_pKey;
        undo->Container = this;
        undo->MovedTable = moved;
        if (moved != nullptr && (newParent->TableFlags() & kRefs1TableInMemory) == 0)
            moved->SetParentTable(static_cast<CmsBPlusTable1*>(newParent));
        newParent->AddRef();
        m_pParent = newParent;
        m_pKey = key;
        m_keyLength = newKey.Length;
    }
    // Returned on each path after PopRow, and only now, because the inserted row pointed at its
    // value.
    ctx->PushRow(row);
    return status;
}

// Frees the new key, releases the new parent and takes the old pair back. There is no AddRef,
// since undo already held that reference. Only the pointers are restored; the rows in the two
// tables are not touched here.
void CmsEmbeddedContainer::UndoReparent(const SmsReparentUndoRecord1& undo) {
    if (undo.Container != this)
        return;
    if (m_pKey != nullptr)
        m_pMM->Free(m_pKey);
    m_pKey = undo.OldKey;
    m_keyLength = undo.OldKeyLength;
    if (m_pParent != nullptr)
        m_pParent->Release();
    m_pParent = undo.OldParent;
    if (undo.MovedTable != nullptr && (undo.OldParent->TableFlags() & kRefs1TableInMemory) == 0)
        undo.MovedTable->SetParentTable(static_cast<CmsBPlusTable1*>(undo.OldParent));
}

// Ends the life of the old key and the old parent reference once the move is final. A record
// without a container was not filled by Reparent and is skipped.
void CmsEmbeddedContainer::CommitReparent(api::IBaseMemoryManager* mm,
                                          const SmsReparentUndoRecord1& undo) {
    if (undo.Container == nullptr)
        return;
    if (undo.OldKey != nullptr)
        mm->Free(undo.OldKey);
    if (undo.OldParent != nullptr)
        undo.OldParent->Release();
}

}  // namespace VOZD
