// The composites that hold table roots: the base operations shared by both
// kinds and the copy-on-write root on pages of its own.
#include "vozd/src/refs/refs3/refs3_root.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
// Table flags under which a root or child may not be written: deleted, and
// the one the failover and trash paths set.
constexpr uint32_t kNoWriteTableFlags = 0x40 | 0x200000;
// Pin flags: a new location, a write, a queued tree update; a lock.
constexpr uint32_t kPinNewWriteQueue = 0x7;
constexpr uint32_t kPinWriteQueue = 0x6;
constexpr uint32_t kPinQueue = 0x4;
constexpr uint32_t kLockRootFlags = 0x8C;
constexpr uint32_t kLockRootReadOnlyFlags = 0x88;
constexpr uint32_t kMemorizePinFlags = 0x280;
// Root-table state: pages of the tree were marked deleted.
constexpr uint32_t kRootTablePagesDeleted = 0x10;
// Bound on the walks along table and copy chains (they end far sooner).
constexpr uint32_t kChainBound = 64;

}  // namespace

void Refs3SetRootChecksumTypes(SmsIndexRoot* root) {
    if (root->PageChecksumType == 0) {
        root->PageChecksumType = 2;
        root->StreamChecksumType = 0;
    }
}

bool Refs3TableRefusesWrite(CmsBPlusTable* table) {
    CmsBPlusTable* t = table;
    for (uint32_t i = 0; t != nullptr && i < kChainBound; ++i) {
        if ((t->TableFlags() & kNoWriteTableFlags) != 0) {
            return true;
        }
        CmsBPlusTable* next = t->BoundParent() != t ? t->BoundParent() : t->Master();
        if (next == t) {
            break;
        }
        t = next;
    }
    return false;
}

SmsIndexRoot* Refs3RootBehindHeader(SmsPage* page) {
    return reinterpret_cast<SmsIndexRoot*>(page->Buffer + kRefs3PageHeaderSize);
}

// ---- base ----

CmsCompositeBase::CmsCompositeBase(CFileSystemRefs* volume, api::IBaseMemoryManager* mm)
    : CmsReferenced(mm), m_pVolume(volume) {}

CmsCompositeBase::~CmsCompositeBase() {
    // A memorized page still held goes with its page table, which its table
    // has already torn down by now: the pointer is only dropped.
    m_memorized = SmsMemorizedRoot{};
}

uint8_t* CmsCompositeBase::EndOfRootBucket(SmsPage* page, uint8_t*) {
    return page->Buffer + (size_t{page->PageClusters} << m_pVolume->GetClusterShift());
}

Result CmsCompositeBase::DeleteChild(CmsTrCtx* ctx, SmsPage* page) {
    page->DeletedGeneration = page->Table->ViewGeneration();
    if (ctx != nullptr) {
        Refs3MarkPageDeleted(ctx);
    }
    // The root table learns that pages of its tree were deleted, and the
    // outermost table's bound set counts their runs as freed.
    page->Table->Master()->SetStateFlags(kRootTablePagesDeleted);
    CmsBPlusTable* top = page->Table->TopTable();
    Refs3BindableCountFreeRuns(top != nullptr ? top->Bindable() : nullptr, LcnPages(page->Tuple));
    page->Flags |= kRefs3PageWritePending;
    return api::kOk;
}

Result CmsCompositeBase::SetDirty(CmsTrCtx* ctx, SmsView* view, SmsPage* page) {
    if (page->DirtyGeneration >= 2 && page->IsDirty(view)) {
        return api::kOk;
    }
    page->DirtyGeneration = Refs3TranslatedGeneration(view, page->Table);
    return page->Table->EnqueueTreeUpdate(ctx, 0);
}

void CmsCompositeBase::GetCanonicalKeyPart(uint32_t, CmsKey* key, uint32_t* keyKind) const {
    *key = CmsKey{0, nullptr};
    *keyKind = kCompositeNoKeyKind;
}

bool CmsCompositeBase::IsRootPage(const SmsPage*) const {
    return false;
}

Result CmsCompositeBase::ReserveForObjectTableUpdate(CmsTrCtx*) {
    return api::kNtNotSupported;
}

Result CmsCompositeBase::ReserveForParentChildTableUpdate(CmsTrCtx*) {
    return api::kNtNotSupported;
}

Result CmsCompositeBase::PinChild(CmsTrCtx* ctx, SmsView* view, LcnTuple& tuple,
                                  uint32_t byteLength, const SmsChecksumBlob* blob,
                                  uint8_t** bucket, uint32_t pinFlags, SmsPage** page,
                                  SmsPage* handedOver) {
    *bucket = nullptr;
    *page = nullptr;
    // A reference read from a parent never names cluster 0: pinning it
    // would make a new page where a read wanted an existing one.
    if (tuple.Lcn[0] == 0) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtCorruptTable, kSource);
    }
    const uint32_t clusters = byteLength >> m_pVolume->GetClusterShift();
    SmsPageHeader* header = nullptr;
    SmsPage* handed = handedOver;
    const Result status = m_pVolume->PinCommon(ctx, view, &tuple, clusters, pinFlags, blob, &header,
                                               nullptr, page, nullptr, &handed);
    if (status != api::kOk) {
        return status;
    }
    (*page)->Composite = this;
    *bucket = (*page)->Buffer + kRefs3PageHeaderSize;
    return api::kOk;
}

Result CmsCompositeBase::PrepareWriteChild(CmsTrCtx* ctx, SmsView* view, LcnTuple& tuple,
                                           uint32_t byteLength, const SmsChecksumBlob* blob,
                                           uint8_t** bucket, uint8_t** previousBucket,
                                           uint32_t pinFlags, SmsPage** page,
                                           SmsPage** previousPage, SmsPage* handedOver) {
    *bucket = nullptr;
    *page = nullptr;
    if (previousBucket != nullptr) {
        *previousBucket = nullptr;
    }
    if (previousPage != nullptr) {
        *previousPage = nullptr;
    }
    CmsBPlusTable* table = view->Table;
    const bool refused =
        IsOlderView(view) ? m_memorized.Root != nullptr && (m_memorized.Root->RootFlags & 0x40) != 0
                          : Refs3TableRefusesWrite(table);
    // An empty tuple asks for a new page only from a caller that has no
    // reference: one read from a parent (it comes with its blob) is damaged.
    if (refused || (tuple.Lcn[0] == 0 && blob != nullptr)) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtCorruptTable, kSource);
    }
    const uint32_t clusters = byteLength >> m_pVolume->GetClusterShift();
    SmsPageHeader* header = nullptr;
    SmsPageHeader* oldHeader = nullptr;
    SmsPage* old = nullptr;
    SmsPage* handed = handedOver;
    const Result status =
        m_pVolume->PinCommon(ctx, view, &tuple, clusters, pinFlags | kPinWriteQueue, blob, &header,
                             previousPage != nullptr ? &oldHeader : nullptr, page,
                             previousPage != nullptr ? &old : nullptr, &handed);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* body = (*page)->Buffer + kRefs3PageHeaderSize;
    uint32_t first = 0;
    std::memcpy(&first, body, sizeof(first));
    if (first == 0) {
        first = kRefs3ChildHeaderOffset;
        std::memcpy(body, &first, sizeof(first));
    }
    (*page)->Composite = this;
    *bucket = body;
    if (previousPage != nullptr) {
        *previousPage = old;
        if (old != nullptr) {
            old->Composite = this;
        }
    }
    if (previousBucket != nullptr) {
        *previousBucket = old != nullptr ? old->Buffer + kRefs3PageHeaderSize : body;
    }
    return api::kOk;
}

bool CmsCompositeBase::IsOlderView(const SmsView* view) const {
    if (view == nullptr || view->Generation == 0 || view->Table == nullptr) {
        return false;
    }
    return view->Generation != view->Table->ViewGeneration() && m_memorized.Page != nullptr &&
           m_memorized.Generation == view->Generation;
}

Result CmsCompositeBase::MemorizeRoot(CmsTrCtx* ctx, SmsView* view, SmsDirtyTableEntry*) {
    SmsIndexRoot* root = nullptr;
    SmsPage* page = nullptr;
    SmsView current = *view;
    current.Generation = 0;
    const Result status = PinRoot(ctx, &current, &root, kMemorizePinFlags, &page);
    if (status != api::kOk) {
        return status;
    }
    UpdateRootForTreeUpdate(page);
    ForgetMemorizedRoot(ctx);
    // The memorized root keeps the pin it was taken with: an older view
    // reaches it for as long as it is memorized.
    m_memorized.Generation =
        view->Generation != 0 ? view->Generation : view->Table->ViewGeneration();
    m_memorized.Page = page;
    m_memorized.Root = root;
    return api::kOk;
}

void CmsCompositeBase::ForgetMemorizedRoot(CmsTransactionCore* core) {
    if (m_memorized.Page != nullptr) {
        m_memorized.Page->UnpinCommon(core, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
    }
    m_memorized = SmsMemorizedRoot{};
}

uint32_t CmsCompositeBase::CanonicalKeyLength() const {
    uint32_t length = 40;
    for (uint32_t level = 1; level <= m_depth; ++level) {
        CmsKey key{0, nullptr};
        uint32_t kind = 0;
        GetCanonicalKeyPart(level, &key, &kind);
        length += (key.Length + 31) & ~7u;
    }
    return length;
}

void CmsCompositeBase::ReleaseContainer() {
    // The composite lives inside its table's allocation, which the table
    // releases with itself: nothing of its own to free.
}

// ---- copy-on-write root ----

CmsCowRootComposite::CmsCowRootComposite(CFileSystemRefs* volume, api::IBaseMemoryManager* mm)
    : CmsCompositeBase(volume, mm) {
    m_compositeFlags = kCompositeCopyOnWrite;
}

Result CmsCowRootComposite::Create(CFileSystemRefs* volume, const LcnWithChecksum* existing,
                                   const LcnTuple& tuple, uint32_t clusters,
                                   CmsCowRootComposite** out) {
    *out = nullptr;
    api::IBaseMemoryManager* mm = volume->GetMemMgr();
    auto* c = new (mm) CmsCowRootComposite(volume, mm);
    if (c == nullptr) {
        return REFS_ERROR(volume->GetLog(), api::kErrNoMemory, kSource);
    }
    auto* record = c->GetObjectRecord();
    if (existing != nullptr) {
        const SmsChecksumBlob& blob = existing->Blob;
        // A stored root has clusters; its entries lie behind the blob header
        // and inside the room.
        if (existing->Tuple.Lcn[0] == 0 || blob.ChecksumOffset < sizeof(SmsChecksumBlob) ||
            blob.TotalLength() > sizeof(SmsChecksumBlob) + kEntryRoom) {
            c->Release();
            return REFS_ERROR(volume->GetLog(), api::kNtFileCorrupt, kSource);
        }
        record->Tuple = existing->Tuple;
        record->Blob = blob;
        std::memcpy(record->Blob.Entries(), blob.Entries(), blob.ChecksumLength);
    } else {
        const SmsChecksumFamily* family =
            MetadataChecksumFamilyOf(volume->GetMetadataChecksumKind());
        if (family == nullptr || family->InitChecksumBlob == nullptr) {
            c->Release();
            return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
        }
        record->Tuple = tuple;
        family->InitChecksumBlob(volume, clusters << volume->GetClusterShift(), &record->Blob);
        if (record->Blob.TotalLength() > sizeof(SmsChecksumBlob) + kEntryRoom) {
            c->Release();
            return REFS_ERROR(volume->GetLog(), api::kNtInvalidParameter, kSource);
        }
        c->m_newRoot = 1;
    }
    c->m_clusterCount = clusters;
    *out = c;
    return api::kOk;
}

const SmsChecksumBlob* CmsCowRootComposite::GetBlob() const {
    return &reinterpret_cast<const LcnWithChecksum*>(m_objectRecord)->Blob;
}

uint64_t CmsCowRootComposite::GetRootLcn() const {
    return reinterpret_cast<const LcnWithChecksum*>(m_objectRecord)->Tuple.Lcn[0];
}

LcnTuple CmsCowRootComposite::GetRootLcnTuple() const {
    return reinterpret_cast<const LcnWithChecksum*>(m_objectRecord)->Tuple;
}

bool CmsCowRootComposite::IsRootPage(const SmsPage* page) const {
    const uint64_t root = GetRootLcn();
    if (page->Tuple.Lcn[0] == root ||
        (page->NewerCopy != nullptr && page->NewerCopy->Tuple.Lcn[0] == root) ||
        (page->OlderCopy != nullptr && page->OlderCopy->Tuple.Lcn[0] == root)) {
        return true;
    }
    return page->Level == kRefs3LevelUnknown;
}

void CmsCowRootComposite::UpdateRootForTreeUpdate(SmsPage* page) {
    SmsPage* newest = page;
    for (uint32_t i = 0; newest->NewerCopy != nullptr && i < kChainBound; ++i) {
        newest = newest->NewerCopy;
    }
    GetObjectRecord()->Tuple = newest->Tuple;
}

Result CmsCowRootComposite::ReserveForObjectTableUpdate(CmsTrCtx*) {
    // The object table is not built yet: there is nothing to reserve in it.
    m_compositeFlags |= kCompositeObjectReserved;
    return api::kOk;
}

Result CmsCowRootComposite::ReserveForParentChildTableUpdate(CmsTrCtx*) {
    m_compositeFlags |= kCompositeParentChildReserved;
    return api::kOk;
}

Result CmsCowRootComposite::FindIndexHeaderInPage(CmsTrCtx*, SmsPage* page, uint32_t,
                                                  SmsIndexHeader** header) {
    *header = nullptr;
    if (page == nullptr || page->Buffer == nullptr) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    const uint64_t bytes = uint64_t{page->PageClusters} << m_pVolume->GetClusterShift();
    const SmsIndexRoot* root = Refs3RootBehindHeader(page);
    // Root and header must lie whole inside the page, whatever the page says.
    if (bytes < kRefs3PageHeaderSize + SmsIndexRoot::kSize ||
        uint64_t{kRefs3PageHeaderSize} + root->RootLength + SmsIndexHeader::kSize > bytes ||
        root->RootLength < SmsIndexRoot::kSize) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtFileCorrupt, kSource);
    }
    *header = const_cast<SmsIndexRoot*>(root)->Header();
    return api::kOk;
}

Result CmsCowRootComposite::LockRoot(CmsTrCtx* ctx, SmsView* view, SmsPage** page) {
    const uint32_t flags = (m_pVolume->GetVolumeOptions() & kRefs3OptionReadOnlyRootLock) != 0
                               ? kLockRootReadOnlyFlags
                               : kLockRootFlags;
    auto* record = GetObjectRecord();
    return m_pVolume->PinSinglePage(ctx, view, record->Tuple, m_clusterCount, flags, &record->Blob,
                                    nullptr, page);
}

Result CmsCowRootComposite::PinMemorizedRoot(CmsTrCtx* ctx, SmsView*, SmsIndexRoot** root,
                                             SmsIndexRoot** previousRoot, uint32_t pinFlags,
                                             SmsPage** page, SmsPage** previousPage) {
    SmsPage* memorized = m_memorized.Page;
    memorized->Repin(ctx, (pinFlags & kPinQueue) != 0 ? 4 : 6);
    *page = memorized;
    *root = m_memorized.Root;
    if (previousPage != nullptr) {
        memorized->Repin(ctx, (pinFlags & kPinQueue) != 0 ? 4 : 6);
        *previousPage = memorized;
    }
    if (previousRoot != nullptr) {
        *previousRoot = m_memorized.Root;
    }
    return api::kOk;
}

Result CmsCowRootComposite::PinCurrent(CmsTrCtx* ctx, SmsView* view, uint32_t pinFlags,
                                       SmsPage** page, SmsPage** previousPage) {
    auto* record = GetObjectRecord();
    const bool write = (pinFlags & kPinQueue) != 0;
    if (write && view->Table != nullptr &&
        (view->Table->TableFlags() & kRefs3BtObjectTracked) != 0 &&
        (m_compositeFlags & kCompositeObjectReserved) == 0) {
        const Result status = ReserveForObjectTableUpdate(ctx);
        if (status != api::kOk) {
            return status;
        }
    }
    if (m_pinnedOnce == 0 && (!write || m_newRoot != 0)) {
        // The first pin reads and verifies the root, or (a new root written
        // first) makes its page.
        const uint32_t flags = write ? pinFlags | kPinNewWriteQueue : pinFlags;
        const Result status = m_pVolume->PinSinglePage(ctx, view, record->Tuple, m_clusterCount,
                                                       flags, &record->Blob, nullptr, page);
        if (status == api::kOk) {
            m_pinnedOnce = 1;
        }
        return status;
    }
    if (m_pinnedOnce == 0) {
        // A stored root written before it was read: read it first, so the
        // copy on write starts from its bytes.
        SmsPage* read = nullptr;
        const Result status = m_pVolume->PinSinglePage(ctx, view, record->Tuple, m_clusterCount, 0,
                                                       &record->Blob, nullptr, &read);
        if (status != api::kOk) {
            return status;
        }
        m_pinnedOnce = 1;
        read->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    LcnTuple tuple = record->Tuple;
    SmsPageHeader* header = nullptr;
    SmsPageHeader* oldHeader = nullptr;
    SmsPage* old = nullptr;
    const uint32_t flags = write ? pinFlags | kPinWriteQueue : pinFlags;
    const Result status =
        m_pVolume->PinCommon(ctx, view, &tuple, m_clusterCount, flags, &record->Blob, &header,
                             write ? &oldHeader : nullptr, page, write ? &old : nullptr, nullptr);
    if (status != api::kOk) {
        return status;
    }
    record->Tuple = tuple;
    if (previousPage != nullptr) {
        *previousPage = old;
    } else if (old != nullptr) {
        old->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    return api::kOk;
}

Result CmsCowRootComposite::PinRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
                                    uint32_t pinFlags, SmsPage** page) {
    *root = nullptr;
    *page = nullptr;
    if (IsOlderView(view)) {
        return PinMemorizedRoot(ctx, view, root, nullptr, pinFlags, page, nullptr);
    }
    const Result status = PinCurrent(ctx, view, pinFlags, page, nullptr);
    if (status != api::kOk) {
        return status;
    }
    *root = Refs3RootBehindHeader(*page);
    return api::kOk;
}

Result CmsCowRootComposite::PrepareWriteRoot(CmsTrCtx* ctx, SmsView* view, SmsIndexRoot** root,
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
    if (IsOlderView(view)) {
        return PinMemorizedRoot(ctx, view, root, previousRoot, kPinQueue, page, previousPage);
    }
    if (Refs3TableRefusesWrite(view->Table)) {
        return REFS_ERROR(m_pVolume->GetLog(), api::kNtCorruptTable, kSource);
    }
    SmsPage* previous = nullptr;
    const Result status = PinCurrent(ctx, view, pinFlags | kPinQueue, page, &previous);
    if (status != api::kOk) {
        return status;
    }
    *root = Refs3RootBehindHeader(*page);
    Refs3SetRootChecksumTypes(*root);
    if (previousPage != nullptr) {
        *previousPage = previous;
    } else if (previous != nullptr) {
        previous->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    if (previousRoot != nullptr) {
        *previousRoot = previous != nullptr && previousPage != nullptr
                            ? Refs3RootBehindHeader(previous)
                            : *root;
    }
    return api::kOk;
}

}  // namespace VOZD
