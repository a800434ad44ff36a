// The B+ table's layout, opening and creating its index, lookup and
// enumeration. The table never reads the disk itself: its root and child
// pages come through its container. Every node pinned here is checked
// against its page before an offset in it is followed.
#include <new>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Statuses of a pin that changed under the search; a write-mode search tries
// again, a bounded number of times.
constexpr uint32_t kPinRetries = 8;
// Child references longer than this are not ones this engine writes.
constexpr uint32_t kMaxChildReference = 16 + 256;

// A child reference copied out of its parent before the parent is released.
struct ChildReference {
    uint64_t Lcn;
    uint32_t Length;
    // Aligned to eight because Blob() reads a structure in place at byte 8, right after the page
    // address.
    alignas(8) uint8_t Bytes[kMaxChildReference];

    const SmsChecksumBlob* Blob() const {
        return reinterpret_cast<const SmsChecksumBlob*>(Bytes + 8);
    }
};

// Copies the reference out of the node, so that FindFirstIndexEntry can release the parent page
// before pinning the child. The length is held against both the fixed buffer and the entry's own
// value, and on failure the output may be partly written.
Result CopyChildReference(const SmsIndexEntry1* entry, ChildReference* out) {
    // Validate made sure the value holds the head and the blob it names.
    const uint32_t length = kRefs1ChildRefHead + Refs1ChildBlobLength(entry->DataBytes());
    if (length > kMaxChildReference || length > entry->DataLength) {
        return api::kNtCorruptTable;
    }
    std::memcpy(out->Bytes, entry->DataBytes(), length);
    // The blob's entries must lie inside the copied reference.
    if (out->Blob()->TotalLength() > uint64_t(length) - 8) {
        return api::kNtCorruptTable;
    }
    out->Length = length;
    out->Lcn = Refs1ChildPageAddress(out->Bytes);
    return api::kOk;
}

// A page without a buffer counts as zero bytes, which makes the size tests in ChildNode refuse it.
uint32_t PageBytes(const SmsPage1* page) {
    return page->Buffer != nullptr ? page->Bytes() : 0;
}

// The node of a child page: the u32 at the bucket gives the node header's
// offset from it; the node must lie in the page and hold what it claims.
Result ChildNode(SmsPage1* page, uint8_t* bucket, uint32_t pageSize, SmsIndexHeader1** node) {
    // Bounds are checked from the outside in: first the page, then the bucket's eight bytes, then
    // the header, and last what the header claims about itself. Each step makes the next read
    // possible, so the order matters. The output is written only on success.
    const uint32_t bytes = PageBytes(page);
    if (bucket == nullptr || bytes < kRefs1ChildNodeOffset || pageSize > bytes) {
        return api::kNtCorruptTable;
    }
    const auto bucketOffset = uint64_t(bucket - page->Buffer);
    if (bucketOffset + 8 > pageSize) {
        return api::kNtCorruptTable;
    }
    uint32_t headerOffset;
    std::memcpy(&headerOffset, bucket, 4);
    if (headerOffset < 8 || (headerOffset & 7u) != 0 ||
        bucketOffset + headerOffset + SmsIndexHeader1::kSize > pageSize) {
        return api::kNtCorruptTable;
    }
    auto* header = reinterpret_cast<SmsIndexHeader1*>(bucket + headerOffset);
    // Validate is given the bytes from the header to the page's end, not the whole page size, so a
    // node that claims to run past the page is rejected.
    const Result status = header->Validate(uint32_t(pageSize - bucketOffset - headerOffset));
    if (status != api::kOk) {
        return status;
    }
    *node = header;
    return api::kOk;
}

// Sets or clears the index-node bit of the active expression before a
// node's keys are compared.
void MarkExpressionNode(CmsTransactionCore1* core, const SmsIndexHeader1* node) {
    // One expression serves a whole descent, so its bit has to be set anew at each level; left
    // over from the parent, it would make a leaf's keys be compared as directors.
    SmsExpression1* e = core->GetActiveExpression();
    if (e != nullptr) {
        if (node->IsIndex()) {
            e->Flags |= 0x1;
        } else {
            e->Flags &= ~0x1u;
        }
    }
}

// The stack's entry at its position, or none past the last slot.
void PositionStack(SmsLookupStack1* stack, uint32_t position) {
    // A position equal to SlotCount is legal and marks the place behind the last entry. Entry is
    // null then, and code that follows it must test for that first.
    stack->Position = position;
    stack->Entry = position < stack->Node->SlotCount ? stack->Node->EntryAt(position) : nullptr;
}

}  // namespace

// The values are matched to the fields of SmsPropertyDef1 by order alone, so a field added or
// moved there shifts the meaning of those behind it.
const SmsPropertyDef1 CmsBPlusTable1::PageTableProperty = {56,
                                                           MS_KEY_ULONGLONG,
                                                           0,
                                                           0,
                                                           0,
                                                           0,
                                                           0,
                                                           0,
                                                           0,
                                                           0,
                                                           kRefs1SchemaPageSize,
                                                           kRefs1SchemaNoRowLimit,
                                                           0,
                                                           1,
                                                           75,
                                                           0};

// ---- construction -------------------------------------------------------------

CmsBPlusTable1::CmsBPlusTable1(api::IBaseMemoryManager* mm, CmsBPlusTable1* baseTable,
                               CmsContainerBase* container, const SmsSchemaAndProperty1* schema,
                               uint64_t objectId, bool hasObjectRecord, SmsCacheInfo1* cacheInfo,
                               SmsBindable1* bindable)
    : CmsTable1(mm, schema != nullptr ? &schema->Definition : nullptr,
                hasObjectRecord ? kRefs1BtHasObjectRecord : 0),
      m_baseTable(baseTable != nullptr ? baseTable : this),
      m_allocator(nullptr),
      m_dirtyRangeTable(nullptr),
      m_cacheInfo(cacheInfo),
      m_objectId(objectId),
      m_height(0),
      m_rowCount(0),
      m_pageCount(0),
      m_parentTable(this),
      m_queuedMark(0),
      m_dirtyTableEntry(0),
      m_rootSize(0),
      m_childChecksumKind(2),
      m_integrityKind(0),
      m_integrityNotEnforced(0),
      m_bindable(bindable),
      m_cachedPins(nullptr),
      m_container(container) {
    // The reference taken here is given back by the destructor. A table made without a base is its
    // own base, and it starts as its own parent; later tests such as m_baseTable == this and the
    // end of the walk in EnterTree rest on those self references.
    if (m_container != nullptr) {
        m_container->AddRef();
    }
    if (m_bindable != nullptr) {
        m_bindable->Owner = this;
        m_bindable->Holder = this;
    }
}

// The order matters: the volume is reached through the container, so the table is struck from the
// volume and the dirty ranges are emptied while the container's reference is still held. The
// container and then the allocator are let go only at the end.
CmsBPlusTable1::~CmsBPlusTable1() {
    if (m_container != nullptr && m_container->GetVolume() != nullptr) {
        m_container->GetVolume()->ForgetDurableTable(this);
    }
    if (m_dirtyRangeTable != nullptr) {
        if (m_container != nullptr && m_container->GetVolume() != nullptr) {
            CmsTrCtx1 ctx(m_container->GetVolume(), MemoryManager(), nullptr);
            EmptyDirtyRangeTable(&ctx);
        }
        m_dirtyRangeTable->Release();
        m_dirtyRangeTable = nullptr;
    }
    // The flag tells a cache this table made in InitializeForCreateIndex from one handed to the
    // constructor. A borrowed cache is merely forgotten here; freeing it would pull it from under
    // its owner. The bindable below follows the same rule.
    if ((m_tableFlags & kRefs1BtOwnsCache) != 0 && m_cacheInfo != nullptr) {
        // The memory manager is read out first because the pointer lives inside the object that
        // the next line destroys.
        api::IBaseMemoryManager* mm = m_cacheInfo->MemoryManager;
        m_cacheInfo->~SmsCacheInfo1();
        mm->Free(m_cacheInfo);
    }
    m_cacheInfo = nullptr;
    if ((m_tableFlags & kRefs1BtOwnsBindable) != 0 && m_bindable != nullptr) {
        SmsBindable1::Destroy(m_bindable);
    }
    m_bindable = nullptr;
    if (m_container != nullptr) {
        m_container->Release();
        m_container = nullptr;
    }
    if (m_allocator != nullptr) {
        m_allocator->Release();
        m_allocator = nullptr;
    }
}

// ---- the root -------------------------------------------------------------------

Result CmsBPlusTable1::FindRootRecord(SmsPage1* page, SmsIndexRoot1* first,
                                      SmsIndexRoot1** record) {
    *record = nullptr;
    // Finds this table's own record among the roots a bucket may hold, by the property's RootId,
    // and checks its node before handing it out. On success the caller may follow the node's
    // slots; on failure the record is null and the page is still pinned, so releasing it is the
    // caller's task.
    if (first == nullptr || m_container == nullptr || m_propertyDef == nullptr) {
        return api::kNtFileCorrupt;
    }
    uint8_t* end = m_container->EndOfRootBucket(page, first->Base());
    if (page != nullptr && page->Buffer != nullptr) {
        // Never beyond the page image, whatever the container says.
        uint8_t* pageEnd = page->Buffer + page->Bytes();
        if (end == nullptr || end > pageEnd) {
            end = pageEnd;
        }
    }
    SmsIndexRoot1* root =
        FindIndexRootInBucket(first->Base(), first->Base(), end, m_propertyDef->RootId);
    if (root == nullptr) {
        return api::kNtFileCorrupt;
    }
    const uint64_t room = uint64_t(end - root->Node()->Base());
    // Validate takes 32 bits, so a larger room is capped instead of being cut down to its low
    // bits, which could turn a big room into a tiny one.
    const Result status = root->Node()->Validate(uint32_t(room > 0xFFFFFFFFu ? 0xFFFFFFFFu : room));
    if (status != api::kOk) {
        return status;
    }
    *record = root;
    return api::kOk;
}

// On success the page stays pinned through the stack, and the data pointer reaches into that page,
// so it is good only until the stack is cleaned up. On failure nothing stays pinned and the stack
// is not touched. Even for writing this goes through PinRoot with an extra flag, not through
// PrepareWriteRoot, so there is no previous version to hand out.
Result CmsBPlusTable1::PinDataWithRoot(CmsTrCtx1* ctx, bool forWrite, uint8_t** data,
                                       uint32_t* length, SmsLookupStack1* stack, bool flag) {
    Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    const uint32_t pinFlags = 0x10 | (forWrite ? 0x4u : 0u) | (flag ? 0x200u : 0u);
    SmsIndexRoot1* first = nullptr;
    SmsPage1* page = nullptr;
    status = m_container->PinRoot(ctx, this, &first, pinFlags, &page);
    if (status != api::kOk) {
        MsIsTotalDeviceFailure(status);
        return status;
    }
    SmsIndexRoot1* root = nullptr;
    status = FindRootRecord(page, first, &root);
    if (status != api::kOk) {
        if (page != nullptr) {
            page->Cancel(ctx);
        }
        return status;
    }
    stack->Page = page;
    stack->OldPage = nullptr;
    stack->Node = root->Node();
    *data = root->RootData();
    *length = root->RootDataLength();
    return api::kOk;
}

// The answer is the status itself: kOk means empty and kNtNotEmpty means not, while other codes
// are real failures. Only the root is looked at, so an index root with a single director counts as
// not empty, whatever its leaves hold.
Result CmsBPlusTable1::IsEmpty(CmsTrCtx1* ctx) {
    Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    SmsIndexRoot1* first = nullptr;
    SmsPage1* page = nullptr;
    status = m_container->PinRoot(ctx, this, &first, 0x10, &page);
    if (status != api::kOk) {
        MsIsTotalDeviceFailure(status);
        return status;
    }
    SmsIndexRoot1* root = nullptr;
    status = FindRootRecord(page, first, &root);
    if (status == api::kOk) {
        // This table's own record: a bucket may hold several tables' roots.
        status = root->Node()->SlotCount != 0 ? api::kNtNotEmpty : api::kOk;
        // An index root without slots is still not empty when its record counts rows.
        if (status == api::kOk && root->Node()->Level > 0 && root->RowCount != 0) {
            status = api::kNtNotEmpty;
        }
    }
    if (page != nullptr) {
        page->Unpin(ctx, 3);
    }
    return status;
}

// Looks only at the table itself and its base, not up the chain of parents. The flag overrules
// both, even for the table compared with itself.
bool CmsBPlusTable1::IsDescendantOf(const CmsTable1* table) const {
    if ((m_tableFlags & kRefs1BtNeverDescendant) != 0) {
        return false;
    }
    return table == this || table == m_baseTable;
}

// Walks the bucket's records and ends in one of three ways: a blank record is claimed, a record
// with this id is returned as it stands, or a new one is appended behind the last. Room is checked
// before anything is written, so a refusal leaves the bucket as it was. Only the id and the last
// mark are set here; CreateIndex fills in the rest.
Result CmsBPlusTable1::CreateIndexRoot(SmsPage1* page, SmsIndexRoot1* first, uint16_t rootId,
                                       SmsIndexRoot1** record) {
    *record = nullptr;
    if (first == nullptr) {
        return api::kNtFileCorrupt;
    }
    uint8_t* end = m_container->EndOfRootBucket(page, first->Base());
    if (page != nullptr && page->Buffer != nullptr) {
        uint8_t* pageEnd = page->Buffer + page->Bytes();
        if (end == nullptr || end > pageEnd) {
            end = pageEnd;
        }
    }
    const auto hi = reinterpret_cast<uintptr_t>(end);
    auto cur = reinterpret_cast<uintptr_t>(first->Base());
    uint8_t* base = first->Base();
    for (;;) {
        // The first test guards the second: with cur beyond hi the unsigned difference would wrap
        // to a huge number and pass.
        if (cur >= hi || hi - cur < SmsIndexRoot1::kMinimum) {
            return api::kNtFileCorrupt;
        }
        auto* root =
            reinterpret_cast<SmsIndexRoot1*>(base + (cur - reinterpret_cast<uintptr_t>(base)));
        // All three fields must be zero for the record to count as blank.
        if (root->RootId == 0 && root->Length == 0 && root->SchemaId == 0) {
            root->Flags |= kRefs1RootLast;
            root->RootId = rootId;
            *record = root;
            return api::kOk;
        }
        // A length of at least kSize also guarantees that the walk moves on with each round and
        // cannot stay on one record.
        if (root->Length < SmsIndexRoot1::kSize || (root->Length & 7u) != 0 ||
            uint64_t(root->Length) + SmsIndexHeader1::kSize > hi - cur) {
            return api::kNtFileCorrupt;
        }
        if (root->RootId == rootId) {
            *record = root;
            return api::kOk;
        }
        const uint32_t nodeEnd = root->Node()->NodeEnd;
        if (nodeEnd < SmsIndexHeader1::kSize || uint64_t(root->Length) + nodeEnd > hi - cur) {
            return api::kNtFileCorrupt;
        }
        // A record is followed by its node, and the next record starts on an eight-byte boundary.
        // A length of 48 and a node end of 205 give 48 + 208 = 256.
        const uint64_t step = uint64_t(root->Length) + Refs1Align8(uint64_t{nodeEnd});
        if ((root->Flags & kRefs1RootLast) != 0) {
            if (step >= hi - cur || hi - cur - step < SmsIndexRoot1::kMinimum) {
                return api::kNtFileCorrupt;
            }
            auto* next = reinterpret_cast<SmsIndexRoot1*>(root->Base() + step);
            // The last mark moves from the old tail to the new record. Both changes belong
            // together, since a walk over the bucket stops at the mark: with the old one left set,
            // the new root would never be reached.
            root->Flags &= ~kRefs1RootLast;
            std::memset(next, 0, SmsIndexRoot1::kSize);
            next->Flags = kRefs1RootLast;
            next->RootId = rootId;
            *record = next;
            return api::kOk;
        }
        if (step >= hi - cur) {
            return api::kNtFileCorrupt;
        }
        cur += uintptr_t(step);
    }
}

// Prepares what a first open needs before the root is touched: a cache for a base table, a
// bindable for a table that is its own base and parent, entry into the tree, and a place in the
// update queue. Each ownership flag is set as soon as its object exists, so after a later failure
// the destructor still frees it and a repeated call does not make it twice.
Result CmsBPlusTable1::InitializeForCreateIndex(CmsTrCtx1* ctx,
                                                const SmsBigIdentifier1* identifier) {
    api::IBaseMemoryManager* mm = MemoryManager();
    if (m_baseTable == this && m_cacheInfo == nullptr) {
        void* memory = mm->Malloc(sizeof(SmsCacheInfo1), api::kMallocZero);
        if (memory == nullptr) {
            return api::kErrNoMemory;
        }
        m_cacheInfo = new (memory) SmsCacheInfo1(mm);
        m_tableFlags |= kRefs1BtOwnsCache;
    }
    if (m_baseTable == this && m_parentTable == this && m_bindable == nullptr) {
        m_bindable = SmsBindable1::Create(mm, this, identifier);
        if (m_bindable == nullptr) {
            return api::kErrNoMemory;
        }
        m_tableFlags |= kRefs1BtOwnsBindable;
    } else if (m_bindable != nullptr && identifier != nullptr) {
        // A bindable that already exists is kept and only takes over the identifier, when one is
        // given.
        m_bindable->TreeId = *identifier;
    }
    Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    return EnqueueTreeUpdate(ctx, 0);
}

// Serves both opening and creating, chosen by the open argument. Either way it goes through
// set-up, pins the root page, reads or writes the root record, copies its settings into the table
// and sets up the allocator. Calling it on an opened table does nothing unless force is set; a
// forced call works on the root again but skips the set-up and keeps the allocator.
Result CmsBPlusTable1::CreateIndex(CmsTrCtx1* ctx, CmsAllocator* allocator,
                                   const SmsBigIdentifier1* identifier, bool open, uint8_t level,
                                   const SmsIndexEntry1* firstEntry, bool force) {
    const bool opened = (m_tableFlags & kRefs1BtOpened) != 0;
    if (opened && !force) {
        return api::kOk;
    }
    if (m_propertyDef == nullptr || m_container == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status;
    // A failed first open must not leave the table queued: the queue holds a
    // reference on it, which would keep a table nobody can reach alive.
    const bool wasQueued = HasDirtyTableEntry();
    if (!opened) {
        status = InitializeForCreateIndex(ctx, identifier);
        if (status != api::kOk) {
            if (!wasQueued) {
                ForgetOwnTreeUpdate();
            }
            return status;
        }
    }
    status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    SmsPage1* page = nullptr;
    SmsIndexRoot1* root = nullptr;
    if (open) {
        SmsIndexRoot1* first = nullptr;
        status = m_container->PinRoot(ctx, this, &first, 0x10, &page);
        if (status != api::kOk) {
            MsIsTotalDeviceFailure(status);
            return status;
        }
        status = FindRootRecord(page, first, &root);
        // The record was found by its id alone, so its schema and check id are compared as well. A
        // mismatch is reported as a wrong parameter, not as damage, because the caller may have
        // used the wrong property for a healthy root.
        if (status == api::kOk && (root->SchemaId != m_propertyDef->SchemaId ||
                                   root->RootCheckId != m_propertyDef->RootCheckId)) {
            status = api::kNtInvalidParameter;
        }
        if (status == api::kOk) {
            // From here on the table carries copies of the root's size, height and counts, taken
            // while the page is pinned.
            m_rootSize = root->Length + root->Node()->NodeEnd;
            m_height = root->Node()->Level;
            m_rowCount = root->RowCount;
            m_pageCount = root->PageCount;
        }
    } else {
        SmsIndexRoot1* first = nullptr;
        SmsIndexRoot1* previous = nullptr;
        SmsPage1* previousPage = nullptr;
        status =
            m_container->PrepareWriteRoot(ctx, this, &first, &previous, 0x10, &page, &previousPage);
        if (status != api::kOk) {
            MsIsTotalDeviceFailure(status);
            return status;
        }
        // The root is written afresh below, so its previous version is not needed. Releasing it
        // now leaves a single page for the common exit to handle.
        if (previousPage != nullptr && previousPage != page) {
            previousPage->Unpin(ctx, 3);
        }
        uint8_t* end =
            m_container->EndOfRootBucket(page, first != nullptr ? first->Base() : nullptr);
        status = CreateIndexRoot(page, first, m_propertyDef->RootId, &root);
        if (status == api::kOk) {
            // The fixed record and the property's own root data come first, and the node takes
            // what is left of the root size. A RootSize of zero means the rest of the bucket, and
            // a larger one is cut to it: 4096 asked with 1000 available gives 1000, and with a
            // record of 120 bytes the node gets 880.
            const uint32_t recordLength = SmsIndexRoot1::kSize + m_propertyDef->RootDataSize;
            const uint64_t available = uint64_t(end - root->Base());
            uint64_t rootSize = m_propertyDef->RootSize != 0 ? m_propertyDef->RootSize : available;
            if (rootSize > available) {
                rootSize = available;
            }
            // An uneven record length would leave the node off its eight-byte boundary, and a root
            // size below record plus header would make the subtraction that follows wrap.
            if ((recordLength & 7u) != 0 ||
                rootSize < uint64_t(recordLength) + SmsIndexHeader1::kSize) {
                status = api::kNtFileCorrupt;
            } else {
                const auto nodeLength = uint32_t(rootSize - recordLength);
                root->Length = recordLength;
                root->DataOffset = SmsIndexRoot1::kSize;
                root->SchemaId = m_propertyDef->SchemaId;
                root->RootCheckId = m_propertyDef->RootCheckId;
                // For an allocator table these two fields keep what the record already holds.
                if ((m_tableFlags & kRefs1BtAllocatorTable) == 0) {
                    root->ChildChecksumKind = 2;
                    root->IntegrityKind = 0;
                }
                SmsIndexHeader1* node = root->Node();
                node->InitEmpty(
                    nodeLength, level,
                    firstEntry != nullptr ? (kRefs1NodeRoot | kRefs1NodeIndex) : kRefs1NodeRoot);
                // A first entry means the old root was pushed down: the new root is an index node
                // from the start and needs its one child reference before a search may pass
                // through it.
                if (firstEntry != nullptr) {
                    status = PlaceFirstEntry(node, firstEntry);
                }
                m_rootSize = uint32_t(rootSize);
                m_height = level;
            }
        }
    }
    if (status == api::kOk) {
        // The member is a single byte, so a kind of 256 would silently turn into 0 if it were
        // copied without this test.
        if (root->IntegrityKind >= 256) {
            status = api::kNtDiskCorrupt;
        } else {
            m_childChecksumKind = 2;
            m_integrityKind = uint8_t(root->IntegrityKind);
            m_integrityNotEnforced = (root->Flags & kRefs1RootNotEnforced) != 0 ? 1 : 0;
        }
    }
    // A forced second call and a table that already has an allocator both skip this step, so the
    // reference is taken once.
    if (status == api::kOk && !opened && m_allocator == nullptr) {
        status = SetUpAllocator(ctx, allocator, identifier, open);
    }
    // Both branches meet here with at most one pinned page. It is unpinned after success, and
    // cancelled after a failure because the record may be half written.
    if (page != nullptr) {
        if (status == api::kOk) {
            page->Unpin(ctx, 3);
        } else {
            page->Cancel(ctx);
        }
    }
    if (status == api::kOk) {
        // The opened flag is set last, so a table whose allocator could not be set up does not
        // pass for open. A table that was queued before this call stays queued after a failure, as
        // that entry was not made here.
        m_tableFlags |= kRefs1BtOpened;
    } else if (!opened && !wasQueued) {
        ForgetOwnTreeUpdate();
    }
    return status;
}

// Undoes the queueing of this table when its first open fails. It searches the chunks held by the
// top table's bindable, empties the one slot that names this table and lowers the count. The slot
// is left null instead of being closed up, so other tables keep their places.
void CmsBPlusTable1::ForgetOwnTreeUpdate() {
    if (!HasDirtyTableEntry()) {
        return;
    }
    SmsBindable1* record = TopBindable();
    if (record == nullptr) {
        return;
    }
    for (SmsDirtyTableEntries1* chunk = record->FirstChunk; chunk != nullptr; chunk = chunk->Next) {
        for (auto& slot : chunk->Slots) {
            if (slot == this) {
                slot = nullptr;
                if (record->DirtyTableCount != 0) {
                    --record->DirtyTableCount;
                }
                // The table's own marks are reset before the reference goes, so HasDirtyTableEntry
                // no longer claims a slot that is empty.
                m_dirtyTableEntry = 0;
                m_queuedMark = 0;
                Release();  // the queue's reference; the caller still holds one
                return;
            }
        }
    }
}

// Works only on a node fresh from InitEmpty, since it writes straight behind the header and sets
// the slot count to 1. It keeps the accounting that Refs1NodeMakeRoom would: entry bytes at the
// end, four bytes for the slot.
Result CmsBPlusTable1::PlaceFirstEntry(SmsIndexHeader1* node, const SmsIndexEntry1* firstEntry) {
    // The first entry of a pushed root: its child reference gets a blob for
    // one 16 KiB page of the child checksum kind, its checksum bytes zero.
    const SmsChecksumOps* kind = ChecksumOpsOf(m_childChecksumKind);
    if (kind == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsChecksumBlob blob{};
    kind->InitChecksumBlob(kRefs1BlockSize, &blob);
    const uint32_t grow = Refs1Align8(blob.ChecksumLength);
    const uint64_t length = uint64_t(firstEntry->Length) + grow;
    // The given entry must hold at least a page address, there must be room for address and blob
    // head within the grown length, and the node must take the entry together with its slot. All
    // of this is settled before the first byte is copied.
    if (firstEntry->Length < SmsIndexEntry1::kFixedSize || firstEntry->DataLength < 8 ||
        uint64_t(firstEntry->DataOffset) + 16 > length || length + 4 > node->FreeBytes) {
        return api::kNtFileCorrupt;
    }
    auto* entry = reinterpret_cast<SmsIndexEntry1*>(node->Base() + SmsIndexHeader1::kSize);
    std::memcpy(entry, firstEntry, firstEntry->Length);
    std::memset(entry->Base() + firstEntry->Length, 0, grow);
    // The blob goes behind the eight-byte page address at the start of the value and replaces what
    // the given entry held there.
    std::memcpy(entry->DataBytes() + 8, &blob, sizeof(blob));
    entry->Length = uint32_t(length);
    // The entry's length grows by the rounded checksum size, while the value's length counts the
    // exact one. A checksum of 4 bytes adds 8 to the entry and gives a value of 20.
    entry->DataLength = 16 + blob.ChecksumLength;
    node->EntryEnd += entry->Length;
    node->FreeBytes -= entry->Length + 4;
    node->SlotOffset -= 4;
    node->SlotCount = 1;
    node->SetSlotValue(0, uint16_t(SmsIndexHeader1::kSize));
    return api::kOk;
}

// The choice runs in a fixed order: none when the container forbids it, the base table's when the
// schema shares it, the one passed in, and else a new one. In the last three cases the table ends
// up holding one reference, which the destructor returns. On failure m_allocator stays null.
Result CmsBPlusTable1::SetUpAllocator(CmsTrCtx1* ctx, CmsAllocator* allocator,
                                      const SmsBigIdentifier1* identifier, bool open) {
    if ((m_container->GetFlags() & kContainerNoAllocator) != 0) {
        return api::kOk;
    }
    if ((m_propertyDef->PropertyFlags & kRefs1SchemaSharedAllocator) != 0) {
        // Sharing needs another table as base, and that base must already have its allocator, so
        // the base has to be opened first.
        if (m_baseTable == this || m_baseTable->m_allocator == nullptr) {
            return api::kNtInvalidParameter;
        }
        m_allocator = m_baseTable->m_allocator;
        m_allocator->AddRef();
        return api::kOk;
    }
    if (allocator != nullptr) {
        m_allocator = allocator;
        m_allocator->AddRef();
        return api::kOk;
    }
    CFileSystemRefs1* volume = m_container->GetVolume();
    // A table allocator grows from, and gives whole regions back to, the
    // medium allocator.
    CmsAllocator* parent = volume != nullptr ? volume->GetMediumAllocator() : nullptr;
    auto* made = new (MemoryManager()) CmsAllocator(m_container, 0, parent, 10, 0, 2, false);
    if (made == nullptr) {
        return api::kErrNoMemory;
    }
    const Result status = made->Init(ctx, this, parent, m_objectId, identifier, open);
    // A half-made allocator is dropped here and never stored, so a later attempt starts over.
    if (status != api::kOk) {
        made->Release();
        return status;
    }
    m_allocator = made;
    return api::kOk;
}

// ---- tree entry -------------------------------------------------------------------

Result CmsBPlusTable1::EnterTree(CmsTrCtx1* ctx) {
    // The table and its ancestors: each one's base table is active in this
    // transaction.
    uint32_t guard = 0;
    // The walk ends at the table that is its own parent. The guard stops it after 65 tables, so a
    // ring among the parents cannot hold it forever. Tables already active are passed over, which
    // makes repeated entry cheap and harmless.
    for (CmsBPlusTable1* t = this;; t = t->m_parentTable) {
        CmsBPlusTable1* base = t->m_baseTable;
        if (!ctx->IsActiveInTree(base)) {
            const Result status = ctx->AddActiveInTree(base);
            if (status != api::kOk) {
                return status;
            }
        }
        if (t->m_parentTable == t || ++guard > 64) {
            break;
        }
    }
    // The tree is represented by its top table, or by the owner its bindable names. Tables below
    // the same top therefore count as one tree in the steps that follow.
    CmsBPlusTable1* top = TopTable();
    SmsBindable1* bindable = top != nullptr ? top->m_bindable : nullptr;
    CmsBPlusTable1* owner =
        bindable != nullptr && bindable->Owner != nullptr ? bindable->Owner : top;
    // The first ordinary tree a transaction enters is remembered, and later ones are measured
    // against it. A tree of the same bound set needs nothing more. When just one of the two
    // belongs to the volume allocator, the new one is simply acquired. Otherwise the new tree has
    // to be bound to those already bound.
    CmsBPlusTable1* entered = ctx->EnteredTree;
    if (owner != nullptr) {
        if (entered != nullptr) {
            const SmsBindable1* enteredSet =
                entered->m_bindable != nullptr ? entered->m_bindable->Set : nullptr;
            const SmsBindable1* ownSet = bindable != nullptr ? bindable->Set : nullptr;
            // Two trees without a set are not taken as sharing one; the null test comes first for
            // that reason.
            if (ownSet == nullptr || ownSet != enteredSet) {
                if (((owner->m_tableFlags ^ entered->m_tableFlags) & kRefs1BtVolumeAllocator) !=
                    0) {
                    if (!ctx->IsTreeAcquired(owner)) {
                        const Result status = ctx->AddAcquiredTree(owner);
                        if (status != api::kOk) {
                            return status;
                        }
                    }
                } else if (bindable != nullptr) {
                    Result status;
                    uint32_t tries = 0;
                    do {
                        status = owner->BindToBoundTrees(ctx);
                    } while (status == api::kNtInvalidLockSequence && ++tries < kPinRetries);
                    if (status != api::kOk) {
                        return status;
                    }
                }
            }
        } else {
            if (!ctx->IsTreeAcquired(owner)) {
                const Result status = ctx->AddAcquiredTree(owner);
                if (status != api::kOk) {
                    return status;
                }
            }
            // A volume allocator tree is acquired but not remembered, so the next ordinary tree
            // can still become the entered one.
            if ((owner->m_tableFlags & kRefs1BtVolumeAllocator) == 0) {
                ctx->EnteredTree = owner;
            }
        }
    }
    // The table itself is listed once, as unacquired, unless the steps above or an earlier call
    // already put it on either list.
    if (!ctx->IsTreeAcquired(this) && !ctx->IsTreeUnacquired(this)) {
        return ctx->AddUnacquiredTree(this);
    }
    return api::kOk;
}

// The tree is entered before the container is asked for the page. A page obtained here goes back
// through UnlockRoot.
Result CmsBPlusTable1::LockRoot(CmsTrCtx1* ctx, SmsPage1** page) {
    const Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    return m_container->LockRoot(ctx, this, page);
}

void CmsBPlusTable1::UnlockRoot(CmsTrCtx1* ctx, SmsPage1* page) {
    if (page != nullptr) {
        page->Unpin(ctx, 3);
    }
}

// No checksum is computed here. The page's first eight bytes must repeat its own address, which
// shows up a page that was read from, or written to, the wrong place.
Result CmsBPlusTable1::CheckPage(CmsTrCtx1*, SmsPage1* page) {
    if (page == nullptr || page->Buffer == nullptr || page->Bytes() < 8) {
        return api::kNtChecksumError;
    }
    uint64_t first;
    std::memcpy(&first, page->Buffer, 8);
    return first == page->Lcn ? api::kOk : api::kNtChecksumError;
}

// ---- lookup stacks ------------------------------------------------------------------

void CmsBPlusTable1::InitializeLookupStack(SmsLookupStack1* stack) {
    if (stack != nullptr) {
        stack->Clear();
    }
}

// Releases whatever the stack has pinned and clears the pointers into it, so a second call does
// nothing. Position, PageAddress and KeyPrefix survive on purpose of the callers' logic:
// FindFirstIndexEntry cleans the stack between two levels and still relies on the prefix gathered
// above.
void CmsBPlusTable1::CleanupLookupStack(CmsTransactionCore1* core, SmsLookupStack1* stack,
                                        bool cancel) {
    if (stack == nullptr) {
        return;
    }
    // Without a separate previous version OldPage and Page are the same page, which holds one pin;
    // releasing both would drop it twice.
    if (stack->OldPage != nullptr && stack->OldPage != stack->Page) {
        if (cancel) {
            stack->OldPage->Cancel(core);
        } else {
            stack->OldPage->Unpin(core, 3);
        }
    }
    if (stack->Page != nullptr) {
        if (cancel) {
            stack->Page->Cancel(core);
        } else {
            stack->Page->Unpin(core, 3);
        }
    }
    stack->Page = nullptr;
    stack->OldPage = nullptr;
    stack->Node = nullptr;
    stack->OldNode = nullptr;
    stack->Entry = nullptr;
}

// The last argument is a status, not a flag: anything but kOk cancels the pages instead of
// unpinning them. The release itself always reports kOk.
Result CmsBPlusTable1::UnpinInIndex(CmsTrCtx1* ctx, SmsLookupStack1* stack, Result cancel) {
    CleanupLookupStack(ctx, stack, cancel != api::kOk);
    return api::kOk;
}

// ---- the descent ----------------------------------------------------------------------

Result CmsBPlusTable1::PinRootInto(CmsTrCtx1* ctx, SmsLookupStack1* stack, bool write,
                                   uint32_t extraPinFlags) {
    // On success the stack holds the page, the previous page and the matching nodes; on failure it
    // holds nothing. A write that meets a root about to be deleted tries again, up to eight
    // attempts, while a read returns that status at once.
    Result status = api::kOk;
    for (uint32_t attempt = 0;; ++attempt) {
        SmsIndexRoot1* first = nullptr;
        SmsIndexRoot1* previous = nullptr;
        SmsPage1* page = nullptr;
        SmsPage1* previousPage = nullptr;
        if (write) {
            status = m_container->PrepareWriteRoot(ctx, this, &first, &previous,
                                                   0x10 | extraPinFlags, &page, &previousPage);
        } else {
            status = m_container->PinRoot(ctx, this, &first, 0x10 | extraPinFlags, &page);
        }
        if (status == api::kNtDeletePending && write && attempt + 1 < kPinRetries) {
            continue;
        }
        if (status != api::kOk) {
            MsIsTotalDeviceFailure(status);
            return status;
        }
        stack->Page = page;
        // With no separate previous version the page stands in for it, so OldPage is usable in
        // either case and CleanupLookupStack recognises the pair by their equality.
        stack->OldPage = previousPage != nullptr ? previousPage : page;
        stack->PageAddress = page != nullptr ? page->Lcn : 0;
        SmsIndexRoot1* root = nullptr;
        status = FindRootRecord(page, first, &root);
        // The previous version is a page of its own, so its record is searched for and checked
        // just like the new one. Otherwise old and new node are the same.
        if (status == api::kOk && write && previous != nullptr && previousPage != page) {
            SmsIndexRoot1* old = nullptr;
            status = FindRootRecord(previousPage, previous, &old);
            stack->OldNode = old != nullptr ? old->Node() : nullptr;
        } else if (write) {
            stack->OldNode = root != nullptr ? root->Node() : nullptr;
        }
        if (status != api::kOk) {
            CleanupLookupStack(ctx, stack, true);
            return status;
        }
        stack->Node = root->Node();
        if (page != nullptr) {
            page->LevelMark = root->Node()->Level;
        }
        // The height is refreshed with each pin of the root, because the tree may have grown or
        // shrunk since the table was opened.
        m_height = root->Node()->Level;
        return api::kOk;
    }
}

// Counterpart of PinRootInto for the levels below. The reference is only a view, so the blob it
// points to must live until this call returns. On failure both pages are cancelled and the stack
// is left empty.
Result CmsBPlusTable1::PinChildInto(CmsTrCtx1* ctx, SmsLookupStack1* stack,
                                    const ChildReferenceView& child, bool write,
                                    uint32_t extraPinFlags, uint8_t expectedLevel) {
    const uint32_t pageSize =
        m_propertyDef->PageSize != 0 ? m_propertyDef->PageSize : kRefs1BlockSize;
    uint64_t lcn = child.Lcn;
    uint8_t* bucket = nullptr;
    uint8_t* previousBucket = nullptr;
    SmsPage1* page = nullptr;
    SmsPage1* previousPage = nullptr;
    Result status;
    if (write) {
        status = m_container->PrepareWriteChild(ctx, this, lcn, pageSize, child.Blob, &bucket,
                                                &previousBucket, 0x10 | extraPinFlags, &page,
                                                &previousPage);
    } else {
        status = m_container->PinChild(ctx, this, lcn, pageSize, child.Blob, &bucket,
                                       0x10 | extraPinFlags, &page);
    }
    if (status != api::kOk) {
        MsIsTotalDeviceFailure(status);
        return status;
    }
    // The pages go into the stack before their nodes are checked, so that the common failure path
    // below can find and cancel them.
    stack->Page = page;
    stack->OldPage = previousPage != nullptr ? previousPage : page;
    stack->PageAddress = lcn;
    SmsIndexHeader1* node = nullptr;
    status = ChildNode(page, bucket, pageSize, &node);
    if (status == api::kOk && node->Level != expectedLevel) {
        // A child must lie exactly one level below its parent: anything else
        // is a damaged tree (and could make the descent loop).
        status = api::kNtCorruptTable;
    }
    SmsIndexHeader1* oldNode = nullptr;
    // The previous version gets the same bounds check, since writers read their old rows from it.
    if (status == api::kOk && write && previousPage != nullptr && previousPage != page) {
        status = ChildNode(previousPage, previousBucket, pageSize, &oldNode);
    }
    if (status != api::kOk) {
        CleanupLookupStack(ctx, stack, true);
        return status;
    }
    stack->Node = node;
    // For a write the old node is the current one when no separate version exists; for a read
    // there is none.
    stack->OldNode = write ? (oldNode != nullptr ? oldNode : node) : nullptr;
    page->LevelMark = expectedLevel;
    if (previousPage != nullptr) {
        previousPage->LevelMark = expectedLevel;
    }
    return api::kOk;
}

// Walks from the root to the asked level, 0 being the leaves, with one level pinned at a time. On
// success the stack stays pinned even when nothing was found, and its position is where the search
// ended. On failure nothing is pinned. The active expression is popped on each way out after the
// push, so the transaction's stack of expressions stays balanced.
Result CmsBPlusTable1::FindFirstIndexEntry(CmsTrCtx1* ctx, const CmsKey* key,
                                           SmsLookupStack1* stack, uint32_t flags, uint8_t level,
                                           bool* found, SmsQuickIndex1* quick) {
    *found = false;
    stack->KeyPrefix = ~uint64_t{0};
    // No 1.x operation makes a cached pin: a quick index never short-cuts
    // the descent.
    if (quick != nullptr && quick->Node != nullptr) {
        quick->Clear();
    }
    const bool write = (flags & kRefs1FindWrite) != 0;
    const bool edge = (flags & (kRefs1FindFirst | kRefs1FindLast)) != 0;
    // Cursors of the table may hold pinned nodes and positions that a write would make wrong. They
    // are released first, and FindNextIndexEntry counts on that.
    if (write) {
        ctx->CleanActiveCursor(m_baseTable, nullptr);
    }
    // Only a search for the first or last entry can do without a key.
    if (key == nullptr && !edge) {
        return api::kNtInvalidParameter;
    }
    SmsExpression1* e = ctx->PushActiveExpression(this, key, m_propertyDef, flags);
    if (e == nullptr) {
        return api::kNtNoMemory;
    }
    if (!edge && (e->KeyRule == nullptr || e->KeyRule->Compare == nullptr)) {
        ctx->PopActiveExpression();
        return api::kNtInvalidParameter;
    }
    const uint32_t extra = (flags & kRefs1FindPinFlag200) != 0 ? 0x200u : 0u;
    Result status = PinRootInto(ctx, stack, write, extra);
    if (status != api::kOk) {
        ctx->PopActiveExpression();
        return status;
    }
    // A level above the root does not exist, and the descent would never meet it on the way down.
    if (level > stack->Node->Level) {
        CleanupLookupStack(ctx, stack, true);
        ctx->PopActiveExpression();
        return api::kNtInvalidParameter;
    }
    const bool keepPrefix = (m_propertyDef->PropertyFlags & kRefs1SchemaKeepPrefix) != 0;
    for (;;) {
        SmsIndexHeader1* node = stack->Node;
        MarkExpressionNode(ctx, node);
        // An edge search takes the first or last slot without comparing keys, and it reports not
        // found even though the stack stands on an entry. An empty node has no such slot and goes
        // to the binary search instead.
        if (edge && node->SlotCount > 0) {
            PositionStack(stack, (flags & kRefs1FindFirst) != 0 ? 0 : node->SlotCount - 1);
            *found = false;
        } else {
            *found = BinarySearchIndex(ctx, stack);
        }
        if (node->Level == level) {
            break;
        }
        if (!node->IsIndex() || stack->Entry == nullptr) {
            // An index level whose search leads nowhere: a missing end entry
            // or a leaf standing where a director was expected.
            status = api::kNtCorruptTable;
        }
        ChildReference child{};
        if (status == api::kOk) {
            // Keeps the first eight key bytes of the closest director that has a key. An end entry
            // has none to offer, so the value from a higher level stays, or all ones when there
            // was none.
            if (keepPrefix && !stack->Entry->IsEnd() && stack->Entry->KeyLength >= 8) {
                std::memcpy(&stack->KeyPrefix, stack->Entry->KeyBytes(), 8);
            }
            status = CopyChildReference(stack->Entry, &child);
        }
        if (status != api::kOk) {
            CleanupLookupStack(ctx, stack, true);
            ctx->PopActiveExpression();
            return status;
        }
        // Worked out before the cleanup, because the node lies in the page about to be released.
        // The child's address and blob were copied for the same reason. A parent at level 2 asks
        // for a child at level 1.
        const uint8_t childLevel = uint8_t(node->Level - 1);
        CleanupLookupStack(ctx, stack, false);
        status = PinChildInto(ctx, stack, ChildReferenceView{child.Lcn, child.Blob()}, write, extra,
                              childLevel);
        if (status != api::kOk) {
            ctx->PopActiveExpression();
            return status;
        }
    }
    // A row marked deleted may still sit where the search ends. The position is kept, but the row
    // does not count as found.
    if (*found && stack->Entry != nullptr && stack->Entry->IsDeleted()) {
        *found = false;
    }
    if (level == 0 && quick != nullptr) {
        // Node is left null, so the entry is only a note of the last hit and is not used to skip a
        // later descent.
        quick->Node = nullptr;
        quick->Entry = *found ? stack->Entry : nullptr;
    }
    ctx->PopActiveExpression();
    return api::kOk;
}

// ---- single rows ------------------------------------------------------------------------

Result CmsBPlusTable1::FindInIndex(CmsTrCtx1* ctx, const CmsKey* key, CmsRowWithBuffer* out,
                                   uint32_t flags, SmsQuickIndex1* quick) {
    // The stack is borrowed from the transaction and handed back at the single exit below,
    // whatever the outcome. Leaving in between would keep it from the pool.
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    InitializeLookupStack(stack);
    status = EnterTree(ctx);
    bool found = false;
    if (status == api::kOk) {
        status = FindFirstIndexEntry(ctx, key, stack, flags | kRefs1FindExact, 0, &found, quick);
    }
    if (status == api::kOk) {
        // The entry lies in the pinned page, so the row must be output before the cleanup that
        // follows.
        status = found ? OutputRow(ctx, stack->Entry, out) : api::kNtNotFound;
    }
    // A missing row is a normal answer, so its pages are unpinned; only real failures cancel them.
    CleanupLookupStack(ctx, stack, status != api::kOk && status != api::kNtNotFound);
    ctx->PushLookupStack(stack);
    return status;
}

// Hands out the row in place: key and value point into the pinned page and are good until the
// caller cleans up the stack. That cleanup is also due after kNtNotFound, when the leaf is still
// pinned at the place where the search ended.
Result CmsBPlusTable1::PinInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                                  SmsLookupStack1* stack, SmsQuickIndex1* quick) {
    InitializeLookupStack(stack);
    Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    bool found = false;
    status = FindFirstIndexEntry(ctx, key, stack, flags | kRefs1FindExact, 0, &found, quick);
    if (status != api::kOk) {
        return status;
    }
    if (!found) {
        return api::kNtNotFound;
    }
    SmsIndexEntry1* entry = stack->Entry;
    row->Key.Length = entry->KeyLength;
    row->Key.Data = entry->KeyBytes();
    row->ValueLength = entry->DataLength;
    row->Value = entry->DataBytes();
    return api::kOk;
}

// Gives the row with the highest key. It goes through SeekRow instead of an edge search because
// the last leaf may hold no live row, and then the one before it has to be tried.
Result CmsBPlusTable1::FindLastInIndex(CmsTrCtx1* ctx, CmsRowWithBuffer* out) {
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    InitializeLookupStack(stack);
    status = EnterTree(ctx);
    if (status == api::kOk) {
        // Backward from the end, passing over leaves emptied by deletions.
        status = SeekRow(ctx, nullptr, false, true, 0, stack);
    }
    // Running out of rows here means that the whole table has no live row.
    if (status == api::kNtNoMoreMatches) {
        status = api::kNtNotFound;
    }
    if (status == api::kOk) {
        status = OutputRow(ctx, stack->Entry, out);
    }
    CleanupLookupStack(ctx, stack, status != api::kOk && status != api::kNtNotFound);
    ctx->PushLookupStack(stack);
    return status;
}

// Moves a caller's stack to the neighbour of a key. The old page is released before the search, so
// the key must not depend on that page staying pinned. Like PinInIndex, it returns pointers into
// the newly pinned page.
Result CmsBPlusTable1::PinNextInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, uint32_t,
                                      CmsRow* row, SmsLookupStack1* stack, SmsQuickIndex1* quick) {
    if (quick != nullptr) {
        quick->Clear();
    }
    CleanupLookupStack(ctx, stack, false);
    InitializeLookupStack(stack);
    Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    if (key == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The row after the key (before it with flag 2), never the key's own.
    status = SeekRow(ctx, key, (flags & 0x2) == 0, false, 0, stack);
    if (status != api::kOk) {
        return status == api::kNtNoMoreMatches ? api::kNtNotFound : status;
    }
    SmsIndexEntry1* entry = stack->Entry;
    row->Key.Length = entry->KeyLength;
    row->Key.Data = entry->KeyBytes();
    row->ValueLength = entry->DataLength;
    row->Value = entry->DataBytes();
    return api::kOk;
}

// ---- enumeration ----------------------------------------------------------------------

Result CmsBPlusTable1::SeekRow(CmsTrCtx1* ctx, const CmsKey* key, bool forward, bool inclusive,
                               uint8_t level, SmsLookupStack1* stack) {
    // The seek starts at the root each time. A null key means from one end: the first row going
    // forward, the last going backward. On success the caller's stack holds the page of the row;
    // when no row is left the status is kNtNoMoreMatches and that stack is unchanged.
    SmsExpression1* e = ctx->PushActiveExpression(this, key, m_propertyDef, 0);
    if (e == nullptr) {
        return api::kNtNoMemory;
    }
    if (key != nullptr && (e->KeyRule == nullptr || e->KeyRule->Compare == nullptr)) {
        ctx->PopActiveExpression();
        return api::kNtInvalidParameter;
    }
    // A stack of its own keeps the caller's untouched until a row is found. SeekInNode takes it
    // over and releases it on each of its ways out.
    SmsLookupStack1 root{};
    root.KeyPrefix = ~uint64_t{0};
    Result status = PinRootInto(ctx, &root, false, 0);
    if (status == api::kOk && level > root.Node->Level) {
        CleanupLookupStack(ctx, &root, false);
        status = api::kNtInvalidParameter;
    }
    bool got = false;
    if (status == api::kOk) {
        status = SeekInNode(ctx, &root, key, forward, inclusive, level, stack, &got);
    }
    ctx->PopActiveExpression();
    // SeekInNode returns kOk with got unset when it ran out of entries, so only the top of the
    // recursion turns this into a status.
    if (status == api::kOk && !got) {
        status = api::kNtNoMoreMatches;
    }
    return status;
}

// Searches one node and, for an index node, its children by recursion. The depth is bounded
// because PinChildInto accepts only a child exactly one level lower. Unlike FindFirstIndexEntry it
// keeps the parents pinned, so it can move on to the next child when one yields nothing. The node
// passed in is released or handed over before returning.
Result CmsBPlusTable1::SeekInNode(CmsTrCtx1* ctx, SmsLookupStack1* here, const CmsKey* key,
                                  bool forward, bool inclusive, uint8_t level, SmsLookupStack1* out,
                                  bool* got) {
    *got = false;
    SmsIndexHeader1* node = here->Node;
    const int64_t count = node->SlotCount;
    const int64_t step = forward ? 1 : -1;
    if (node->Level == level) {
        int64_t position;
        if (key != nullptr) {
            MarkExpressionNode(ctx, node);
            const bool found = BinarySearchIndex(ctx, here);
            position = here->Position;
            // Turns the search result into a starting slot. With keys 10, 20 and 30, a search for
            // 20 ends at position 1: forward starts at 1 if inclusive and at 2 if not, backward at
            // 1 or at 0. A search for 25 ends at 2 without a hit, so forward starts at 30 and
            // backward at 20.
            if (forward) {
                position += found && !inclusive ? 1 : 0;
            } else {
                position -= found && inclusive ? 0 : 1;
            }
        } else {
            position = forward ? 0 : count - 1;
        }
        // Deleted entries are passed over in the direction of travel, which may lead off the
        // node's end.
        while (position >= 0 && position < count &&
               node->EntryAt(uint32_t(position))->IsDeleted()) {
            position += step;
        }
        // Nothing left here is no error: kOk with got unset tells the parent to try the next
        // child.
        if (position < 0 || position >= count) {
            CleanupLookupStack(ctx, here, false);
            return api::kOk;
        }
        // The caller's stack takes the pinned page over.
        CleanupLookupStack(ctx, out, false);
        *out = *here;
        // Entry is set again from the chosen slot, since the copied stack still has the one the
        // search ended on. The old stack is then emptied so that the page, now owned by the
        // caller's stack, is not unpinned a second time.
        PositionStack(out, uint32_t(position));
        *here = SmsLookupStack1{};
        *got = true;
        return api::kOk;
    }
    // Above the wanted level a node must be an index and must have at least one director to
    // follow.
    if (!node->IsIndex() || count == 0) {
        CleanupLookupStack(ctx, here, false);
        return api::kNtCorruptTable;
    }
    int64_t first;
    if (key != nullptr) {
        MarkExpressionNode(ctx, node);
        BinarySearchIndex(ctx, here);
        first = here->Position;
        if (first >= count) {
            // Past every director: nothing above the key lies here; below it,
            // the last child.
            if (forward) {
                CleanupLookupStack(ctx, here, false);
                return api::kOk;
            }
            first = count - 1;
        }
    } else {
        first = forward ? 0 : count - 1;
    }
    const bool keepPrefix = (m_propertyDef->PropertyFlags & kRefs1SchemaKeepPrefix) != 0;
    // Starts with the child that should contain the key and goes on to its neighbours while they
    // have nothing to offer. This is how leaves emptied by deletions are crossed.
    for (int64_t i = first; i >= 0 && i < count; i += step) {
        const SmsIndexEntry1* director = node->EntryAt(uint32_t(i));
        ChildReference child{};
        Result status = CopyChildReference(director, &child);
        if (status != api::kOk) {
            CleanupLookupStack(ctx, here, false);
            return status;
        }
        SmsLookupStack1 below{};
        // The child inherits the prefix of this level and replaces it only when its own director
        // has a key of at least eight bytes.
        below.KeyPrefix = here->KeyPrefix;
        if (keepPrefix && !director->IsEnd() && director->KeyLength >= 8) {
            std::memcpy(&below.KeyPrefix, director->KeyBytes(), 8);
        }
        status = PinChildInto(ctx, &below, ChildReferenceView{child.Lcn, child.Blob()}, false, 0,
                              uint8_t(node->Level - 1));
        if (status == api::kOk) {
            // Only the first child is searched by key. Its neighbours lie wholly beyond the key,
            // so they are entered from their near end: a search past 20 runs off a leaf of 10 and
            // 20, and the next leaf of 30 and 40 is entered with a null key and gives 30.
            status = SeekInNode(ctx, &below, i == first ? key : nullptr, forward, inclusive, level,
                                out, got);
        }
        // A hit or a failure ends the loop at each level on the way up. The parents are released,
        // and after a hit only the page with the row remains pinned, in the caller's stack.
        if (status != api::kOk || *got) {
            CleanupLookupStack(ctx, here, false);
            return status;
        }
    }
    CleanupLookupStack(ctx, here, false);
    return api::kOk;
}

// One call makes one step of the enumeration. A fresh cursor is placed by its match key, and a
// used one moves on from its current row. Flag 0x2 goes backward and 0x4 steps past the current
// row. The found entry is then taken over into the cursor.
Result CmsBPlusTable1::EnumerateWithCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint8_t level) {
    Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    const bool forward = (cursor->Flags & 0x2) == 0;
    SmsLookupStack1* stack = &cursor->LookupStack;
    if ((cursor->Flags & kRefs1CursorFresh) != 0) {
        const SmsKeyRule1* rule =
            CmsKeyRules1::SelectRule(m_propertyDef->KeyType, m_propertyDef->PropertyFlags);
        if (rule == nullptr ||
            (rule->IsValidKey != nullptr && !rule->IsValidKey(cursor->MatchKey))) {
            return api::kNtInvalidParameter;
        }
        CleanupLookupStack(ctx, stack, false);
        status = SeekRow(ctx, &cursor->MatchKey, forward, true, level, stack);
        // Cleared even when the seek found nothing, so the next call takes the other branch. There
        // a cursor with neither a current row nor a page answers kNtNoMoreMatches.
        cursor->Flags &= ~kRefs1CursorFresh;
    } else {
        if (cursor->CurrentRow.Key.Data == nullptr && cursor->CurrentRow.Key.Length == 0 &&
            stack->Page == nullptr) {
            return api::kNtNoMoreMatches;
        }
        status = FindNextIndexEntry(ctx, cursor, cursor->Flags, level);
        if (status == api::kOk) {
            // Each step must move the way the enumeration goes: directors out
            // of order (a damaged tree whose checksums still match) could
            // otherwise send it round in a circle.
            const bool stepPast = (cursor->Flags & 0x4) != 0;
            const CmsKey next{stack->Entry->KeyLength, stack->Entry->KeyBytes()};
            int32_t order = 0;
            status = CompareKeys(ctx, &cursor->CurrentRow.Key, &next, &order);
            // The order is negative when the current row sorts before the next. Going forward past
            // 20, another 20 gives 0 and is refused as damage; without stepping past, 0 is fine,
            // because the cursor may still stand on its own row.
            const bool onward =
                forward ? (stepPast ? order < 0 : order <= 0) : (stepPast ? order > 0 : order >= 0);
            if (status == api::kOk && !onward) {
                status = api::kNtCorruptTable;
            }
            if (status != api::kOk) {
                CleanupLookupStack(ctx, stack, false);
            }
        }
    }
    if (status == api::kOk) {
        status = cursor->UpdateCursorFromFoundIndexEntry(ctx);
    }
    if (cursor->EnumeratedTable == nullptr) {
        cursor->EnumeratedTable = this;
    }
    // Listing lets a write in this transaction find the cursor and release its page. It is done
    // even after a failed step, and again when the cursor was listed by another transaction.
    if (!cursor->ListNode.Listed() || cursor->Transaction != ctx) {
        ctx->ListActiveCursor(cursor);
    }
    return status;
}

// Gives a negative, zero or positive order as the search key sorts before, equal to or after the
// row. It pushes an expression of its own, because the one used for the seek has been popped by
// then.
Result CmsBPlusTable1::CompareKeys(CmsTrCtx1* ctx, const CmsKey* search, const CmsKey* row,
                                   int32_t* order) {
    SmsExpression1* e = ctx->PushActiveExpression(this, search, m_propertyDef, 0);
    if (e == nullptr) {
        return api::kNtNoMemory;
    }
    if (e->KeyRule == nullptr || e->KeyRule->Compare == nullptr) {
        ctx->PopActiveExpression();
        return api::kNtInvalidParameter;
    }
    *order = e->KeyRule->Compare(ctx, e, *row);
    ctx->PopActiveExpression();
    return api::kOk;
}

// Moves within the pinned node when it can and falls back to a new seek from the root when it
// cannot. Either way a good status leaves the stack standing on a live entry.
Result CmsBPlusTable1::FindNextIndexEntry(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t flags,
                                          uint8_t level) {
    const bool forward = (flags & 0x2) == 0;
    const bool stepPast = (flags & 0x4) != 0;
    SmsLookupStack1* stack = &cursor->LookupStack;
    if (stack->Page != nullptr && stack->Node != nullptr && stack->Entry != nullptr) {
        // Still pinned: no change touched the node since (a write cleans the
        // cursors of its table first).
        SmsIndexHeader1* node = stack->Node;
        int64_t position = stack->Position;
        // Without stepping past, the search begins at the current slot itself, so the same row
        // comes back as long as it is not deleted.
        if (stepPast) {
            position += forward ? 1 : -1;
        }
        while (position >= 0 && position < int64_t(node->SlotCount) &&
               node->EntryAt(uint32_t(position))->IsDeleted()) {
            position += forward ? 1 : -1;
        }
        if (position >= 0 && position < int64_t(node->SlotCount)) {
            PositionStack(stack, uint32_t(position));
            return api::kOk;
        }
        // The seek is exclusive here: the current row was either stepped past or found deleted, so
        // it must not come back. Neighbouring nodes are reached through the root again, by the
        // current row's key.
        CleanupLookupStack(ctx, stack, false);
        // Off the node's end: on from the row the cursor stands on.
        return SeekRow(ctx, &cursor->CurrentRow.Key, forward, false, level, stack);
    }
    CleanupLookupStack(ctx, stack, false);
    // Released between two steps: the row it stood on (when still there
    // and not stepped past), else the one after it.
    return SeekRow(ctx, &cursor->CurrentRow.Key, forward, !stepPast, level, stack);
}

// Lets go of the page and of the transaction, but leaves the current row in place. A later step
// can therefore go on from its key through the released path of FindNextIndexEntry.
void CmsBPlusTable1::EnumerateWithCursorClean(CmsTransactionCore1* core, CmsTableCursor1* cursor) {
    CleanupLookupStack(core, &cursor->LookupStack, false);
    if (cursor->ListNode.Listed()) {
        cursor->ListNode.Unlink();
    }
    cursor->Transaction = nullptr;
    if (cursor->PositionWord != nullptr) {
        *cursor->PositionWord = 0;
    }
}

// ---- quick index and cached pins ----------------------------------------------------------

Result CmsBPlusTable1::LocateBucketViaCachedPins(CmsTrCtx1*, CmsBPlusTable1*, SmsLookupStack1*,
                                                 SmsQuickIndex1* quick, uint8_t, bool, uint64_t*) {
    // Nothing is ever located here, so the caller has to make the full descent. The entry is
    // cleared so that no old hit is taken for the result.
    if (quick != nullptr) {
        quick->Entry = nullptr;
    }
    return api::kNtUnsuccessful;
}

// Reports failure without looking at its arguments, which leaves the search to the normal descent.
Result CmsBPlusTable1::AttemptPinFromQuickIndexEntry(CmsTrCtx1*, const CmsKey*, SmsLookupStack1*,
                                                     SmsQuickIndex1*) {
    return api::kNtUnsuccessful;
}

// No pin is kept. At most the entry is noted, and since it points into the stack's page it is of
// use only while that page stays pinned.
void CmsBPlusTable1::AddToCachedPinList(CmsTrCtx1*, CmsBPlusTable1*, SmsLookupStack1* stack,
                                        CmsKeyRange1*, bool keepEntry, uint32_t,
                                        SmsQuickIndex1* quick) {
    if (quick != nullptr) {
        quick->Node = nullptr;
        quick->Entry = keepEntry && stack != nullptr ? stack->Entry : nullptr;
    }
}

void CmsBPlusTable1::GenerateQuickIndex(CmsTrCtx1*, SmsLookupStack1*, SmsIndexEntry1* entry,
                                        SmsQuickIndex1* quick) {
    if (quick != nullptr) {
        quick->Entry = entry;
        // FindFirstIndexEntry tests Node to see whether there is something to clear, so an index
        // with only an entry passes it unchanged.
        quick->Node = nullptr;
    }
}

// With no cached pins to compare, no expression can match one.
bool CmsBPlusTable1::DoesCachedPinMatchExpression(CmsTrCtx1*, CmsBPlusTable1*, CmsCachedPin1*,
                                                  uint8_t) {
    return false;
}

}  // namespace VOZD
