// The B+ table object: construction, creating or opening the root
// (CreateIndex), the caches it sets up, entering the tree of a transaction
// and joining bound sets, and the entry points of the tree update.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Root sizes stay at or below 65534 because m_bucketSize and the slot offsets are kept in 16 bits;
// CreateIndex checks its 32 and 64 bit sums against this before it narrows them.
constexpr uint32_t kMaxBucket = 0xFFFE;
constexpr uint32_t kUndoTableCreated = 19;

// The schema holds, at byte 4, the distance from its own start to the property definition: a
// stored 0x20 means the definition begins 32 bytes in. A null schema gives a null definition,
// which CreateIndex later refuses.
const SmsPropertyDef* PropertyOf(const SmsSchemaAndProperty* schema) {
    if (schema == nullptr) {
        return nullptr;
    }
    uint32_t offset;
    std::memcpy(&offset, reinterpret_cast<const uint8_t*>(schema) + 4, 4);
    return reinterpret_cast<const SmsPropertyDef*>(reinterpret_cast<const uint8_t*>(schema) +
                                                   offset);
}

// Either link may be absent; the result is then a null log, and callers pass it on to REFS_ERROR
// as it is.
api::IBaseLog* LogOf(CmsCompositeBase* composite) {
    CFileSystemRefs* volume = composite != nullptr ? composite->GetVolume() : nullptr;
    return volume != nullptr ? volume->GetLog() : nullptr;
}

}  // namespace

// A table without a master is its own master, and each table starts as its own bound parent. The
// rest of the code tests for these self links instead of null. The composite must not be null: the
// initializer list already asks it for the memory manager.
CmsBPlusTable::CmsBPlusTable(CmsBPlusTable* master, CmsCompositeBase* composite,
                             const SmsSchemaAndProperty* schema, bool trackedByObjectTable,
                             uint16_t, SmsCacheInfo* cacheInfo, SmsBindable* bindable)
    : CmsTable(composite->MemoryManager(), PropertyOf(schema),
               trackedByObjectTable ? kRefs3BtObjectTracked : 0),
      m_master(master != nullptr ? master : this),
      m_allocator(nullptr),
      m_dirtyRangeTable(nullptr),
      m_cacheInfo(cacheInfo),
      m_rootCounter2(0),
      m_rootCounter1(0),
      m_boundParent(this),
      m_bindable(bindable),
      m_composite(composite),
      m_treeUpdateMarker(0),
      m_geometryGeneration(0),
      m_viewGeneration(2),
      m_pageChecksumType(2),
      m_streamChecksumType(0),
      m_rootLevel(0),
      m_bucketSize(0),
      m_containerRangeMap(nullptr) {
    // Given back in the destructor, after the queued clusters have been handed over through this
    // composite.
    m_composite->AddRef();
    // The master keeps this table's pages in its page table: it lives as
    // long as the table (a table moved under another parent keeps it).
    if (m_master != this) {
        m_master->AddRef();
    }
    // A set passed in is bound but not owned: kRefs3BtOwnsBindable is set only where
    // InitializeForCreateIndex makes one, so the destructor leaves this one to its supplier.
    if (m_bindable != nullptr) {
        m_bindable->Bind(this);
    }
    if (m_propertyDef != nullptr && (m_propertyDef->PropertyFlags & kRefs3SchemaNoContainer) != 0) {
        m_tableFlags |= kRefs3BtRealClusters;
    }
}

// Hands the processed delete queue to the volume on each call, and the delete queues too when all
// is set. Without a volume nothing moves. A failed hand-over is logged and not returned, so the
// destructor can carry on with the rest of its teardown.
void CmsBPlusTable::HandQueuedClustersToVolume(bool all) {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    if (volume == nullptr) {
        return;
    }
    if (all && m_deleteQueues.TotalClusters() != 0) {
        Refs3HandOnDeleteQueues(m_deleteQueues, volume->HandedDeleteQueues());
    }
    if (m_object.ProcessedDeleteQueue != nullptr) {
        const Result handed = Refs3HandOnRangeMap(m_object.ProcessedDeleteQueue, volume);
        if (handed != api::kOk) {
            REFS_ERROR(LogOfTable(), handed, "fsrefs");
        }
    }
}

// The order matters. Page reassignment, cluster hand-over and TopTable still need the master, the
// bound parent and the composite, so those links are dropped after them, and the master's
// reference goes last. Caches and bindable set are freed only if the ownership flags say this
// table made them.
CmsBPlusTable::~CmsBPlusTable() {
    // Pages of a table kept in its master's page table stay there (they are
    // written or freed with the master's): they must not name this table
    // once it is gone.
    if (m_master != nullptr && m_master != this && m_master->m_cacheInfo != nullptr &&
        m_master->m_cacheInfo->PageTable != nullptr) {
        // A zeroed position starts the walk at the beginning. Pages are only renamed to the
        // master, never unlinked here, so the walk is not disturbed by its own work.
        SmsHashQuickIndex position{};
        for (SmsHashEntry* e = m_master->m_cacheInfo->PageTable->Next(&position); e != nullptr;
             e = m_master->m_cacheInfo->PageTable->Next(&position)) {
            auto* page = reinterpret_cast<SmsPage*>(e);
            if (page->Table == this) {
                page->Table = m_master;
            }
        }
    }
    // Clusters still queued are owned by nothing else: the volume takes
    // them, and its next checkpoint frees them.
    HandQueuedClustersToVolume(true);
    // A queued update of this table goes with it.
    CmsBPlusTable* top = TopTable();
    // A table that is its own top has no outer set holding its queued update, so there is nothing
    // to remove.
    if (top != this && top->m_bindable != nullptr) {
        top->m_bindable->m_dirtyTables.Remove(this);
    }
    if (m_dirtyRangeTable != nullptr) {
        m_dirtyRangeTable->Release();
        m_dirtyRangeTable = nullptr;
    }
    api::IBaseMemoryManager* mm = MemoryManager();
    if ((m_tableFlags & kRefs3BtOwnsCacheInfo) != 0 && m_cacheInfo != nullptr) {
        Refs3FreeCacheInfo(mm, m_cacheInfo);
        m_cacheInfo = nullptr;
    }
    if ((m_tableFlags & kRefs3BtOwnsBindable) != 0 && m_bindable != nullptr) {
        // The volume's queued list must not name the freed set (a counted
        // membership held this table: none is left when it goes).
        (void)Refs3TakeOffQueuedList(m_bindable);
        // The set was built by placement new in a block from the memory manager, so the destructor
        // is called by hand and the block is returned separately.
        m_bindable->~SmsBindable();
        mm->Free(m_bindable);
        m_bindable = nullptr;
    }
    if (m_composite != nullptr) {
        m_composite->Release();
        m_composite = nullptr;
    }
    if (m_allocator != nullptr) {
        m_allocator->Release();
        m_allocator = nullptr;
    }
    if (m_containerRangeMap != nullptr) {
        Refs3FreeContainerRangeMap(mm, m_containerRangeMap);
        m_containerRangeMap = nullptr;
    }
    if (m_master != this) {
        CmsBPlusTable* master = m_master;
        // The self link is restored before the release, since the master may be destroyed by it
        // and must not be named from here afterwards.
        m_master = this;
        master->Release();
    }
}

// Climbs to the table whose bindable set and owner speak for the whole tree. A separate master is
// followed first; the bound parent counts only for a table that is its own master. With T under
// master M, and M bound to parent P, the walk goes T, M, P and returns P.
CmsBPlusTable* CmsBPlusTable::TopTable() {
    CmsBPlusTable* t = this;
    // Chains are short; the bound stops a damaged chain that loops.
    for (uint32_t i = 0; i < 256; ++i) {
        CmsBPlusTable* next = t->m_master != t ? t->m_master : t->m_boundParent;
        if (next == nullptr || next == t) {
            return t;
        }
        t = next;
    }
    return t;
}

// Looks one step up only: the table itself, its master and its bound parent match, a grandparent
// does not. kRefs3BtNeverDescendant makes the answer false even for the table itself.
bool CmsBPlusTable::IsDescendantOf(const CmsTable* table) const {
    if ((m_tableFlags & kRefs3BtNeverDescendant) != 0) {
        return false;
    }
    return table == this || table == m_master || table == m_boundParent;
}

void CmsBPlusTable::FillView(CmsTrCtx* ctx, SmsView* view, uint8_t level) const {
    *view = SmsView{};
    view->Table = const_cast<CmsBPlusTable*>(this);
    view->Generation = m_viewGeneration;
    // Both bits must be set, since Refs3ContextHasFlags asks for the full mask. Such a context
    // gets the generation before the current one: 1 for a table still at its initial 2. A context
    // with only one of the bits gets the current generation.
    if (ctx != nullptr && Refs3ContextHasFlags(ctx, 0x8000 | 0x20000)) {
        view->Generation = m_viewGeneration - 1;
    }
    view->Level = level;
}

// Builds what a table needs before its root is touched, then enters the tree and queues an update.
// Each step is guarded by its own pointer or flag, so a call repeated after a failure continues:
// if the page table failed to initialize, the cache info is kept and only that step runs again.
Result CmsBPlusTable::InitializeForCreateIndex(CmsTrCtx* ctx, const SmsBigIdentifier* identifier,
                                               uint64_t value, const CmsData* rootData) {
    api::IBaseMemoryManager* mm = MemoryManager();
    // Only a table that is its own master gets a cache; others keep their pages in the master's
    // page table and reach it through m_master.
    if (m_master == this && m_cacheInfo == nullptr) {
        m_cacheInfo = Refs3NewCacheInfo(mm);
        if (m_cacheInfo == nullptr) {
            return REFS_ERROR(LogOf(m_composite), api::kErrNoMemory, "fsrefs");
        }
        m_tableFlags |= kRefs3BtOwnsCacheInfo;
    }
    if (m_master == this && (m_tableFlags & kRefs3BtPageTableReady) == 0) {
        Result st = Refs3InitPageTable(m_cacheInfo, mm, SmsCacheInfo::kPageTableSize);
        if (st != api::kOk) {
            return REFS_ERROR(LogOf(m_composite), st, "fsrefs");
        }
        m_tableFlags |= kRefs3BtPageTableReady;
    }
    // A set is made only at the top of a chain. A table with a master or a bound parent finds its
    // set through TopTable instead.
    if (m_master == this && m_boundParent == this && m_bindable == nullptr) {
        void* block = mm->Malloc(sizeof(SmsBindable), api::kMallocZero);
        if (block == nullptr) {
            return REFS_ERROR(LogOf(m_composite), api::kErrNoMemory, "fsrefs");
        }
        // The flag set below tells the destructor that both the object and its block belong to
        // this table.
        m_bindable = new (block) SmsBindable(mm);
        m_bindable->Bind(this);
        m_tableFlags |= kRefs3BtOwnsBindable;
    }
    if (identifier != nullptr && m_bindable != nullptr) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        Refs3DataBytes(rootData, &data, &length);
        Result st = m_bindable->SetIdentifier(identifier, value, data, length);
        if (st != api::kOk) {
            return REFS_ERROR(LogOf(m_composite), st, "fsrefs");
        }
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    return EnqueueTreeUpdate(ctx, 0);
}

// Finds the place for a root id in the bucket. A free slot is claimed, a root that already has
// this id is returned as it is, and otherwise a new one is started behind the last root. On
// failure *root stays null. The caller fills in lengths, types and schema words.
Result CmsBPlusTable::CreateIndexRoot(SmsPage* page, SmsIndexRoot* first, uint16_t rootId,
                                      SmsIndexRoot** root) {
    *root = nullptr;
    uint8_t* end = m_composite->EndOfRootBucket(page, first->Base());
    SmsIndexRoot* at = first;
    // A walk bounded by the bucket: every step moves forward by at least a
    // root's fixed part.
    for (;;) {
        // The pointer order is tested first: a negative distance cast to 64 bits would become huge
        // and pass the size test.
        if (end < at->Base() || uint64_t(end - at->Base()) < SmsIndexRoot::kMinimum) {
            return api::kNtFileCorrupt;
        }
        if (at->IsFree()) {
            at->RootFlags = kRefs3RootLast;
            at->RootId = rootId;
            *root = at;
            return api::kOk;
        }
        // Finding the same id is no error: a rebuild gets its present root back here and writes
        // over it.
        if (at->RootId == rootId) {
            *root = at;
            return api::kOk;
        }
        if (at->RootLength < SmsIndexRoot::kSize) {
            return api::kNtFileCorrupt;
        }
        uint8_t* next = at->Base() + at->RootLength;
        bool nextValid = next < end && uint64_t(end - next) >= SmsIndexRoot::kMinimum;
        if ((at->RootFlags & kRefs3RootLast) != 0) {
            if (!nextValid) {
                return api::kNtFileCorrupt;
            }
            auto* fresh = reinterpret_cast<SmsIndexRoot*>(next);
            std::memset(fresh, 0, SmsIndexRoot::kSize);
            // The end mark moves from the old last root to the new one, so a later walk goes on
            // past the old root.
            at->RootFlags &= uint16_t(~kRefs3RootLast);
            fresh->RootFlags = kRefs3RootLast;
            fresh->RootId = rootId;
            *root = fresh;
            return api::kOk;
        }
        if (!nextValid) {
            return api::kNtFileCorrupt;
        }
        at = reinterpret_cast<SmsIndexRoot*>(next);
    }
}

// Opens an existing root or writes a new one, then takes level, bucket size and counters into the
// table. An opened table returns at once unless rebuild is set. A rebuild skips the initialization
// and keeps its allocator; with initialEntry it yields an inner root holding that single entry.
Result CmsBPlusTable::CreateIndex(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                                  const SmsBigIdentifier* identifier, bool open, uint8_t level,
                                  SmsIndexEntry* initialEntry, bool rebuild,
                                  const CmsData* rootData) {
    api::IBaseLog* log = LogOf(m_composite);
    const SmsPropertyDef* def = m_propertyDef;
    // Refused before any cache, set or tree entry is made, so a bad definition leaves no state
    // behind.
    if (def == nullptr || def->RootSize > kMaxBucket) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
    bool isNew = false;
    if ((m_tableFlags & kRefs3BtOpened) != 0) {
        if (!rebuild) {
            return api::kOk;
        }
    } else {
        Result st = InitializeForCreateIndex(ctx, identifier, 0, rootData);
        if (st != api::kOk) {
            return st;
        }
        isNew = true;
    }
    // A rebuild does not pass through InitializeForCreateIndex, so this call is what enters the
    // tree for it.
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return REFS_ERROR(log, entered, "fsrefs");
    }

    SmsView view;
    // The level is not known yet: opening reads it from the root header further down.
    FillView(ctx, &view, kRefs3LevelUnknown);
    SmsIndexRoot* first = nullptr;
    SmsIndexRoot* previous = nullptr;
    SmsPage* page = nullptr;
    SmsPage* previousPage = nullptr;
    SmsIndexRoot* root = nullptr;
    Result st = api::kOk;
    // Must run before each return once a page is pinned. The pointers are cleared, so a second
    // call does nothing, and opening leaves previousPage null, which is skipped.
    auto unpin = [&]() {
        if (page != nullptr) {
            page->Unpin(ctx, 3);
            page = nullptr;
        }
        if (previousPage != nullptr) {
            previousPage->Unpin(ctx, 3);
            previousPage = nullptr;
        }
    };

    if (open) {
        st = m_composite->PinRoot(ctx, &view, &first, 0, &page);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, "fsrefs");
        }
        uint8_t* end = m_composite->EndOfRootBucket(page, first->Base());
        // The bucket may hold several roots; this table's is picked by the id in its property
        // definition.
        root = FindIndexRootInBucket(first->Base(), end, def->RootId);
        if (root == nullptr) {
            unpin();
            return REFS_ERROR(log, api::kNtFileCorrupt, "fsrefs");
        }
        // The root must belong to the same schema as the caller's definition. Bit 0x8000 is left
        // out of the second comparison, so a stored 0x8012 matches 0x0012, while the check id has
        // to match exactly.
        if (root->SchemaWordA != def->RootCheckId ||
            (root->SchemaWordB & ~0x8000u) != (def->SchemaId & ~0x8000u)) {
            unpin();
            return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
        }
        SmsIndexHeader* header = root->Header();
        uint32_t available = uint32_t(end - header->Base());
        // Added in 64 bits because both lengths come from the page: 0xFFFFFFF0 plus 0x20 would
        // wrap to 0x10 in 32 bits and pass. The bound also lets the later cast to uint16_t keep
        // the full bucket length.
        if (uint64_t{root->RootLength} + header->BucketLength > kMaxBucket) {
            unpin();
            return REFS_ERROR(log, api::kNtDiskCorrupt, "fsrefs");
        }
        st = header->CheckBucket(available);
        if (st != api::kOk) {
            unpin();
            return REFS_ERROR(log, st, "fsrefs");
        }
        m_bucketSize = uint16_t(header->BucketLength);
        m_rootLevel = header->Level;
        m_rootCounter1 = root->RootCounter1;
        m_rootCounter2 = root->RootCounter2;
    } else {
        // Bit 0x1 is raised for the PrepareWriteRoot call only. It is dropped before the status is
        // looked at, so a failure does not leave it set, and a context that already carried it
        // keeps it.
        bool setRedo = !Refs3ContextHasFlags(ctx, 0x1);
        if (setRedo) {
            Refs3ContextSetFlags(ctx, 0x1, true);
        }
        st = m_composite->PrepareWriteRoot(ctx, &view, &first, &previous, 0, &page, &previousPage);
        if (setRedo) {
            Refs3ContextSetFlags(ctx, 0x1, false);
        }
        if (st != api::kOk) {
            return REFS_ERROR(log, st, "fsrefs");
        }
        st = CreateIndexRoot(page, first, def->RootId, &root);
        if (st != api::kOk) {
            unpin();
            return REFS_ERROR(log, st, "fsrefs");
        }
        uint8_t* end = m_composite->EndOfRootBucket(page, first->Base());
        uint64_t rootLength = uint64_t{SmsIndexRoot::kSize} + def->RootDataSize;
        // The root's fixed part, its root data and at least an empty bucket header have to fit,
        // both in the bucket of roots and under the 16 bit limit.
        if (root->Base() + rootLength + SmsIndexHeader::kSize > end ||
            rootLength + SmsIndexHeader::kSize > kMaxBucket) {
            unpin();
            return REFS_ERROR(log, api::kNtFileCorrupt, "fsrefs");
        }
        root->RootLength = uint32_t(rootLength);
        root->RootDataOffset = SmsIndexRoot::kSize;
        if ((m_tableFlags & kRefs3BtKeepRootTypes) == 0) {
            // A rebuilt root (a root push) keeps the table's own types, so
            // a table that grows a level keeps its integrity setting.
            root->PageChecksumType = m_pageChecksumType;
            root->StreamChecksumType = m_streamChecksumType;
            if ((m_tableFlags & kRefs3BtIntegrity) != 0) {
                root->RootFlags |= kRefs3RootIntegrity;
            } else {
                // Cleared explicitly, as CreateIndexRoot may have returned an existing root that
                // still carries the bit.
                root->RootFlags &= uint16_t(~kRefs3RootIntegrity);
            }
        }
        root->SchemaWordA = def->RootCheckId;
        root->SchemaWordB = def->SchemaId;
        SmsIndexHeader* header = root->Header();
        uint32_t room = uint32_t(end - header->Base());
        // A RootSize of 0 takes all the room. With 4000 bytes of room, RootSize 0 gives 4000 and
        // 1024 gives 1024; 5000 is cut to 4000 in an embedded composite and refused below in any
        // other.
        uint32_t bucketLength = def->RootSize != 0 ? def->RootSize : room;
        // An embedded root's size is the whole row (index root, root data
        // and bucket): its bucket is what the row leaves.
        if (bucketLength > room && dynamic_cast<CmsEmbeddedComposite*>(m_composite) != nullptr &&
            room >= SmsIndexHeader::kSize) {
            bucketLength = room;
        }
        if (bucketLength > room || bucketLength < SmsIndexHeader::kSize ||
            bucketLength + rootLength > kMaxBucket) {
            unpin();
            return REFS_ERROR(log, api::kNtFileCorrupt, "fsrefs");
        }
        // Clears at most 40 bytes behind a new bucket: with 1000 bytes of room, a bucket of 990
        // clears 10 and one of 900 clears 40. A rebuild leaves the bytes behind its bucket alone.
        if (bucketLength < room && !rebuild) {
            uint32_t tail = room - bucketLength < 40 ? room - bucketLength : 40;
            std::memset(header->Base() + bucketLength, 0, tail);
        }
        uint8_t bucketFlags = kRefs3BucketRootMade;
        if ((def->PropertyFlags & kRefs3SchemaKeyHints) != 0) {
            bucketFlags |= kRefs3BucketRangeTable;
        }
        if (initialEntry != nullptr) {
            bucketFlags |= kRefs3BucketInner;
        }
        // Has to come before PlaceInitialEntry, which takes the entry position, free bytes and key
        // index from this header.
        header->InitEmpty(bucketLength, level, bucketFlags);
        if (initialEntry != nullptr) {
            st = PlaceInitialEntry(header, initialEntry);
            if (st != api::kOk) {
                unpin();
                return REFS_ERROR(log, st, "fsrefs");
            }
        }
        m_bucketSize = uint16_t(bucketLength);
        m_rootLevel = level;
        m_rootCounter1 = root->RootCounter1;
        m_rootCounter2 = root->RootCounter2;
    }

    m_pageChecksumType = 2;
    // The member has 8 bits: a stored 256 would turn into type 0 when narrowed, so larger values
    // are refused as corruption.
    if (root->StreamChecksumType > 255) {
        unpin();
        return REFS_ERROR(log, api::kNtDiskCorrupt, "fsrefs");
    }
    m_streamChecksumType = uint8_t(root->StreamChecksumType);
    if ((root->RootFlags & kRefs3RootIntegrity) != 0) {
        m_tableFlags |= kRefs3BtIntegrity;
    }
    // Chosen once, at the first opening or creation, unless the composite rules an allocator out.
    // A rebuild or an allocator already held skips this.
    if (isNew && m_allocator == nullptr && (m_composite->GetFlags() & kCompositeNoAllocator) == 0) {
        st = ChooseAllocator(allocator);
        if (st != api::kOk) {
            unpin();
            return REFS_ERROR(log, st, "fsrefs");
        }
    }
    unpin();
    // Set last, so a failed first call leaves the table unopened and the next call goes through
    // the initialization again.
    m_tableFlags |= kRefs3BtOpened;
    return api::kOk;
}

// Copies one entry into the empty bucket and lengthens its data by room for a fresh checksum blob.
// An entry of 64 bytes with a 12 byte checksum grows by 16 to 80: EntryEnd rises by 80, FreeBytes
// falls by 84 and KeyIndexOffset falls by 4, the extra 4 being the slot.
Result CmsBPlusTable::PlaceInitialEntry(SmsIndexHeader* header, const SmsIndexEntry* entry) {
    const SmsChecksumFamily* family = MetadataChecksumFamilyOf(m_pageChecksumType);
    CFileSystemRefs* volume = m_composite->GetVolume();
    if (family == nullptr || volume == nullptr || entry->IsCompact() ||
        entry->DataLength < LcnWithChecksum::kHeadSize) {
        return api::kNtInvalidParameter;
    }
    uint32_t pageBytes = volume->GetMetadataPageSize();
    uint32_t checksumLength = family->GetChecksumLength(volume, pageBytes);
    uint32_t grow = RefsAlign8(checksumLength);
    uint64_t length = uint64_t{entry->Length} + grow;
    // The data has to be the last part of the entry, ending exactly at its length; only then can
    // bytes added at the end become data without moving anything. The free space must hold the
    // grown entry and its 4 byte slot.
    if (entry->Length < SmsIndexEntry::kFixedSize ||
        uint64_t{entry->DataOffset} + entry->DataLength != entry->Length ||
        length + 4 > header->FreeBytes) {
        return api::kNtFileCorrupt;
    }
    uint8_t* at = header->Base() + header->EntryEnd;
    std::memcpy(at, entry, entry->Length);
    // The added bytes are zeroed before the blob is set up, so alignment padding never carries old
    // page content.
    std::memset(at + entry->Length, 0, grow);
    auto* placed = reinterpret_cast<SmsIndexEntry*>(at);
    // The blob sits directly behind the LcnTuple at the start of the data, where InitChecksumBlob
    // prepares it for a page of the volume's metadata size.
    auto* blob = reinterpret_cast<SmsChecksumBlob*>(placed->DataBytes() + sizeof(LcnTuple));
    family->InitChecksumBlob(volume, pageBytes, blob);
    placed->Length = uint32_t(length);
    placed->DataLength += grow;
    uint32_t offset = header->EntryEnd;
    header->EntryEnd += uint32_t(length);
    header->FreeBytes -= uint32_t(length) + 4;
    header->KeyIndexOffset -= 4;
    header->KeyCount = 1;
    // The slot says there is no hint unless schema and bucket both use hints and the entry is not
    // an end entry.
    uint16_t hint = kRefs3NoKeyHint;
    if ((m_propertyDef->PropertyFlags & kRefs3SchemaKeyHints) != 0 &&
        (header->BucketFlags & kRefs3BucketKeyHints) != 0 && !placed->IsEnd()) {
        uint32_t first = 0;
        // Up to four key bytes are read and a shorter key is filled with zeros. The hint is their
        // distance from the base in 16 bits: 0x1234 over a base of 0x1000 gives 0x0234.
        std::memcpy(&first, placed->KeyBytes(), placed->KeyLen() < 4 ? placed->KeyLen() : 4);
        hint = uint16_t(first - header->KeyHintBase);
    }
    header->SetSlot(0, uint16_t(offset), hint);
    return api::kOk;
}

// Schema flags win over the caller's choice: master, then small, then container allocator; only
// without these flags does the given one count, and the medium allocator is the fallback. If the
// volume has none to offer, the result is still kOk and m_allocator stays null.
Result CmsBPlusTable::ChooseAllocator(CmsAllocatorBase* given) {
    CFileSystemRefs* volume = m_composite->GetVolume();
    uint32_t flags = m_propertyDef->PropertyFlags;
    CmsAllocatorBase* chosen = nullptr;
    if ((flags & kRefs3SchemaMasterAllocator) != 0) {
        // Sharing the master's allocator needs a separate master that already has one, so the
        // master must have been set up first.
        if (m_master == this || m_master->m_allocator == nullptr) {
            return api::kNtInvalidParameter;
        }
        chosen = m_master->m_allocator;
    } else if ((flags & kRefs3SchemaSmallAllocator) != 0) {
        chosen = volume != nullptr ? volume->GetSmallAllocator() : nullptr;
    } else if ((flags & kRefs3SchemaContainerAllocator) != 0) {
        chosen = volume != nullptr ? volume->GetContainerAllocator() : nullptr;
    } else if (given != nullptr) {
        chosen = given;
    } else {
        chosen = volume != nullptr ? volume->GetMediumAllocator() : nullptr;
    }
    if (chosen != nullptr) {
        // The table holds its own reference, which the destructor releases.
        chosen->AddRef();
        m_allocator = chosen;
    }
    return api::kOk;
}

// Creates or opens the table within a top level action, so a failed CreateIndex is aborted as a
// unit. The undo record is written before the action begins, and only for a creation; an open has
// nothing to record.
Result CmsBPlusTable::MsInitializeTableCaching(CmsTrCtx* ctx, bool open) {
    api::IBaseLog* log = LogOf(m_composite);
    if (!open) {
        Result st = Refs3RecordUndo(ctx, this, kUndoTableCreated);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, "fsrefs");
        }
    }
    SmsTopLevelAction* action = nullptr;
    Result st = Refs3BeginAction(ctx, &action);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, "fsrefs");
    }
    st = CreateIndex(ctx, nullptr, nullptr, open, 0, nullptr, false, nullptr);
    if (st != api::kOk) {
        // The action is null without a context or in redo, and Refs3EndAction then does nothing.
        Refs3EndAction(ctx, action, false);
        if (open) {
            // A failed open drops the pages and cached pins it may have left; the pins are doomed
            // inside DiscardAllPages before the pages go.
            DiscardAllPages(ctx);
            UninitializeCaching(nullptr);
        }
        return st;
    }
    Refs3EndAction(ctx, action, true);
    return api::kOk;
}

void CmsBPlusTable::DiscardAllPages(CmsTrCtx* ctx) {
    if ((m_master->m_tableFlags & kRefs3BtPageTableReady) == 0 ||
        m_master->m_cacheInfo == nullptr) {
        return;
    }
    // Cached pins go first, because Refs3DiscardTablePages passes over a page whose pin count is
    // not zero.
    m_master->ReleaseCachedPinList(ctx, nullptr, true, 0);
    Refs3DiscardTablePages(ctx, m_master->m_cacheInfo, this);
}

// The request climbs to the table that is its own master, as that one holds the pin cache. With
// doomAll the table argument is ignored and null is passed on. No cache info or no pin cache means
// there is nothing to do.
void CmsBPlusTable::ReleaseCachedPinList(CmsTransactionCore* core, CmsBPlusTable* table,
                                         bool doomAll, uint32_t value) {
    if (m_master != this) {
        m_master->ReleaseCachedPinList(core, table, doomAll, value);
        return;
    }
    if (m_cacheInfo == nullptr || m_cacheInfo->PinCache == nullptr) {
        return;
    }
    Refs3DoomTablePins(core, m_cacheInfo->PinCache, doomAll ? nullptr : table, value);
}

// Climbs the masters to the nearest table with cache info and dooms pins in its pin cache. A
// missing cache or volume counts as success, since nothing can be released then.
Result CmsBPlusTable::UninitializeCaching(CmsBPlusTable* table) {
    CmsBPlusTable* holder = this;
    CmsBPlusTable* released = table;
    for (uint32_t i = 0; i < 256 && holder != nullptr; ++i) {
        if (holder->m_cacheInfo != nullptr) {
            break;
        }
        // With no table given, the first master passed without a cache is named. For T under M1
        // under M2, with the cache at M2, that is M1; if M1 itself holds the cache, the argument
        // stays null.
        if (released == nullptr && holder != this) {
            released = holder;
        }
        if (holder->m_master == holder) {
            holder = nullptr;
            break;
        }
        holder = holder->m_master;
    }
    if (holder == nullptr || holder->m_cacheInfo == nullptr ||
        holder->m_cacheInfo->PinCache == nullptr) {
        return api::kOk;
    }
    CFileSystemRefs* volume = m_composite->GetVolume();
    if (volume == nullptr) {
        return api::kOk;
    }
    // The pins' pages are given back through a core of the volume's own.
    CmsTransactionCore core(volume, volume->GetMemMgr(), volume->GetLog());
    Refs3DoomTablePins(&core, holder->m_cacheInfo->PinCache, released, 0);
    return api::kOk;
}

// Registers the table's tree with the transaction. A null context, or one with bit 0x400000,
// passes without any registration. The set found at the top of the chain names the owner that is
// acquired; without a set or an owner in it, the top table stands in.
Result CmsBPlusTable::EnterTree(CmsTrCtx* ctx) {
    if (ctx == nullptr || Refs3ContextHasFlags(ctx, 0x400000)) {
        return api::kOk;
    }
    // The masters of the table and of every bound parent up the chain.
    CmsBPlusTable* t = this;
    for (uint32_t i = 0; i < 256 && t != nullptr; ++i) {
        Refs3AddActiveInTree(ctx, t->m_master);
        if (t->m_boundParent == t) {
            break;
        }
        t = t->m_boundParent;
    }
    CmsBPlusTable* top = TopTable();
    SmsBindable* set = top->m_bindable;
    CmsBPlusTable* owner = set != nullptr && set->m_owner != nullptr ? set->m_owner : top;
    return Refs3AcquireTree(ctx, this, owner);
}

// Tries to join this table's set with the one of the tree the context entered. A missing set, a
// shared list or a context that does not permit binding is kOk with nothing done, so kOk does not
// prove that a join took place.
Result CmsBPlusTable::BindToBoundTrees(CmsTrCtx* ctx) {
    if ((m_tableFlags & kRefs3BtBindOnlyWhenAllowed) != 0 && !Refs3ContextAllowsBinding(ctx)) {
        return api::kOk;
    }
    SmsBindable* mine = TopTable()->m_bindable;
    SmsBindable* theirs = Refs3ContextBoundSet(ctx);
    if (mine == nullptr || theirs == nullptr || mine->SharesListWith(theirs)) {
        return api::kOk;
    }
    SmsBindable* myHead = mine->ListHead();
    SmsBindable* theirHead = theirs->ListHead();
    // The state is read from the heads of both lists. A pending update on this side refuses the
    // join, as does being busy while the other side is not; if both are busy it goes ahead.
    // Refs3AcquireTree takes this status as a cue to acquire the tree separately.
    if ((myHead->m_flags & kRefs3BindUpdatePending) != 0 ||
        ((myHead->m_flags & kRefs3BindBusy) != 0 && (theirHead->m_flags & kRefs3BindBusy) == 0)) {
        return api::kNtInvalidLockSequence;
    }
    theirs->JoinList(mine);
    return EnqueueTreeUpdate(ctx, 4);
}

// ---- the calls into the transaction context and the caches ----

bool Refs3ContextHasFlags(CmsTrCtx* ctx, uint32_t flags) {
    // All bits of the mask are needed: a context with 0x8000 alone does not satisfy 0x28000. A
    // null context has no flags, so the answer is false.
    return ctx != nullptr && (ctx->Flags & flags) == flags;
}

void Refs3ContextSetFlags(CmsTrCtx* ctx, uint32_t flags, bool set) {
    if (ctx == nullptr) {
        return;
    }
    if (set) {
        ctx->Flags |= flags;
    } else {
        ctx->Flags &= ~flags;
    }
}

// Without a context there is nothing to undo into, and the call succeeds. A null record from
// AllocateUndo is reported as lack of memory before anything is formatted.
Result Refs3RecordUndo(CmsTrCtx* ctx, CmsBPlusTable* table, uint32_t operation) {
    if (ctx == nullptr) {
        return api::kOk;
    }
    SmsUndoRecord* record = ctx->AllocateUndo(table, REFS_UNDO_OPERATION(operation), 0, 0);
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    ctx->FormatUndoRecord(record, nullptr, nullptr);
    return api::kOk;
}

// kOk with a null action is a normal result, for a null context or one in redo. Callers hand the
// pointer to Refs3EndAction unchecked.
Result Refs3BeginAction(CmsTrCtx* ctx, SmsTopLevelAction** action) {
    *action = nullptr;
    if (ctx == nullptr || (ctx->Flags & kRefs3CtxRedo) != 0) {
        return api::kOk;
    }
    return ctx->BeginTopLevelAction(false, action);
}

void Refs3EndAction(CmsTrCtx* ctx, SmsTopLevelAction* action, bool commit) {
    if (ctx == nullptr || action == nullptr) {
        return;
    }
    if (commit) {
        ctx->CommitTopLevelAction(action);
    } else {
        ctx->AbortTopLevelAction(action);
    }
    // The action is released after a commit and after an abort alike, so the caller must not use
    // the pointer again.
    ctx->ReleaseTopLevelAction(action);
}

Result Refs3CommitContext(CmsTrCtx* ctx) {
    return ctx != nullptr ? ctx->Commit() : api::kOk;
}

void Refs3AddActiveInTree(CmsTrCtx* ctx, CmsBPlusTable* table) {
    // A full set leaves the table unregistered; the acquisition below
    // answers for the operation.
    (void)ctx->AddActiveInTreeEx(table);
}

// The context must not be null. The first tree becomes EnteredTree and stays so. With A entered
// and an owner B not yet acquired, binding is tried first; if the lock sequence forbids it, B is
// acquired beside A, and any other error ends the call.
Result Refs3AcquireTree(CmsTrCtx* ctx, CmsBPlusTable* table, CmsBPlusTable* owner) {
    if (ctx->EnteredTree != owner) {
        if (ctx->EnteredTree == nullptr) {
            Result st = ctx->AddAcquiredTree(owner);
            if (st != api::kOk) {
                return st;
            }
            ctx->EnteredTree = owner;
        } else if (!ctx->IsTreeAcquired(owner)) {
            Result st = table->BindToBoundTrees(ctx);
            if (st != api::kOk && st != api::kNtInvalidLockSequence) {
                return st;
            }
            if (st == api::kNtInvalidLockSequence) {
                st = ctx->AddAcquiredTree(owner);
                if (st != api::kOk) {
                    return st;
                }
            }
        }
    }
    // The table itself is noted as unacquired once; being on either list already is enough.
    if (!ctx->IsTreeAcquired(table) && !ctx->IsTreeUnacquired(table)) {
        return ctx->AddUnacquiredTree(table);
    }
    return api::kOk;
}

bool Refs3ContextAllowsBinding(CmsTrCtx* ctx) {
    // The checkpoint's binding of the global tables joins them into one set.
    return ctx != nullptr && (ctx->Flags2 & kRefs3Ctx2CheckpointBinding) != 0;
}

// The set is taken from the top of the entered tree's chain and may be null, which
// BindToBoundTrees checks.
SmsBindable* Refs3ContextBoundSet(CmsTrCtx* ctx) {
    if (ctx == nullptr || ctx->EnteredTree == nullptr) {
        return nullptr;
    }
    return ctx->EnteredTree->TopTable()->Bindable();
}

SmsCacheInfo* Refs3NewCacheInfo(api::IBaseMemoryManager* mm) {
    void* block = mm->Malloc(sizeof(SmsCacheInfo), api::kMallocZero);
    // Built in a block from the memory manager, so it has to be freed through Refs3FreeCacheInfo
    // and not with delete.
    return block != nullptr ? new (block) SmsCacheInfo() : nullptr;
}

// Empties and frees the page table, then the pin cache, then the block itself. The info pointer is
// dead afterwards, so the destructor of the table clears its member after the call.
void Refs3FreeCacheInfo(api::IBaseMemoryManager* mm, SmsCacheInfo* info) {
    if (info->PageTable != nullptr) {
        // Pages still cached (dirty pages of a table that goes without a
        // tree update) leave with the table.
        info->PageTable->DeleteAll(
            [](SmsHashEntry* entry, void*) {
                auto* page = reinterpret_cast<SmsPage*>(entry);
                // Marked as out of the table before its entry is torn down, so the page already
                // carries the mark while TeardownPageTableEntry runs.
                page->Flags |= kRefs3PageOutOfTable;
                page->TeardownPageTableEntry();
            },
            nullptr);
        delete info->PageTable;
        info->PageTable = nullptr;
    }
    if (info->PinCache != nullptr) {
        info->PinCache->~CmsPinCache();
        mm->Free(info->PinCache);
        info->PinCache = nullptr;
    }
    info->~SmsCacheInfo();
    mm->Free(info);
}

Result Refs3InitPageTable(SmsCacheInfo* info, api::IBaseMemoryManager* mm, uint32_t size) {
    // A page table left from an earlier attempt is reused, and only Init runs again on it.
    if (info->PageTable == nullptr) {
        info->PageTable = new (mm) CHashTable(mm);
        if (info->PageTable == nullptr) {
            return api::kErrNoMemory;
        }
    }
    return info->PageTable->Init(size);
}

void Refs3FreeContainerRangeMap(api::IBaseMemoryManager*, CmsContainerRangeMap* map) {
    delete map;
}

void Refs3DiscardTablePages(CmsTrCtx* ctx, SmsCacheInfo* info, CmsBPlusTable* table) {
    if (info->PageTable == nullptr) {
        return;
    }
    // Collect first: discarding unlinks pages from the table being walked.
    SmsHashQuickIndex position{};
    SmsHashEntry* entry = info->PageTable->Next(&position);
    while (entry != nullptr) {
        auto* page = reinterpret_cast<SmsPage*>(entry);
        // The next entry is fetched before the current page may be discarded, so the walk does not
        // step on from a page that is gone.
        entry = info->PageTable->Next(&position);
        // Pages of other tables sharing the cache stay, and so do this table's pages that are
        // still pinned.
        if (page->Table == table && page->Pins == 0) {
            page->DiscardPage(ctx);
        }
    }
}

// Works in two steps: the matching pins are gathered on a local list, then destroyed together. The
// list head lives on the stack, so the list has to be emptied before returning.
void Refs3DoomTablePins(CmsTransactionCore* core, CmsPinCache* cache, CmsBPlusTable* table,
                        uint32_t value) {
    SmsPinLink doomed;
    doomed.InitSelf();
    cache->DoomCachedPinsForTable(core, table, &doomed, value);
    CmsPinCache::DestroyDoomList(core, &doomed);
}

// Yields either a pointer with a length above zero or null with 0. Null data, a zero length and a
// null Data pointer all give the second form, so callers never see a length without bytes.
void Refs3DataBytes(const CmsData* data, const uint8_t** bytes, uint32_t* length) {
    *bytes = data != nullptr && data->Length != 0 ? data->Data : nullptr;
    *length = *bytes != nullptr ? data->Length : 0;
}

}  // namespace VOZD
