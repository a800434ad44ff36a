// The volume container table: translation, creation, pins, per-container
// state and its persistence at the checkpoint.
#include "vozd/src/refs/refs3/refs3_container.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cachedruns.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_integrity.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Translates between real clusters of the volume and container clusters, and keeps the state row
// of each container. Real to container goes through the slot array m_realToContainer, filled from
// the container table when it is attached and extended by MakeContainer. The way back pins the
// container's entry and walks its extents. Entries live in m_hash and are shared by reference
// count; changes to their rows mark them dirty until the checkpoint writes them. Inserts, updates
// and deletes of container rows run in an ActionScope, and the slot array changes only after that
// action has succeeded.
constexpr const char* kSource = "cntrrefs";
// Rows an enumeration of the container table reads at most before it is
// taken for a loop.
constexpr uint64_t kMaxEnumeratedRows = uint64_t{1} << 24;
// Bytes of the undo 36 payload before the checksums.
constexpr uint32_t kValidUndoHeader = 24;
// Where an enumeration of the container table starts: every row.
constexpr SmsContainerKey kEnumerateStart{0, 0, kRefs3ContainerKindRow};

// The transaction's log is preferred to the volume's. With neither at hand the result is null and
// goes to REFS_ERROR as it is.
api::IBaseLog* LogOf(CmsTrCtx* ctx, CFileSystemRefs* volume) {
    if (ctx != nullptr) {
        return ctx->Log();
    }
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// A top-level action that ends with the operation: commit on success,
// abort otherwise.
class ActionScope {
public:
    explicit ActionScope(CmsTrCtx* ctx) : m_ctx(ctx) {}
    // Aborts an action that is still open when the scope is left early. After End, m_action is
    // null and this does nothing.
    ~ActionScope() { (void)End(api::kNtUnsuccessful); }
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;

    // A null context is refused here, so a method that opens its scope first may hand ctx on
    // unchecked.
    Result Begin() {
        if (m_ctx == nullptr) {
            return api::kNtInvalidParameter;
        }
        return m_ctx->BeginTopLevelAction(false, &m_action);
    }
    // The operation's status, or the commit's failure.
    Result End(Result status) {
        // With no open action, because Begin was not called or End has already run, the status
        // passes through unchanged. SetContainerRangeValid relies on this when the undo records
        // are to stay with the transaction.
        if (m_action == nullptr) {
            return status;
        }
        SmsTopLevelAction* action = m_action;
        // Cleared before the commit or abort, so that the destructor cannot end the same action a
        // second time.
        m_action = nullptr;
        Result result = status;
        // A failed commit replaces the good status, so callers must use the returned value and not
        // the one they passed in. The abort's own result is dropped, which keeps the first error
        // visible.
        if (status == api::kOk) {
            result = m_ctx->CommitTopLevelAction(action);
        } else {
            (void)m_ctx->AbortTopLevelAction(action);
        }
        m_ctx->ReleaseTopLevelAction(action);
        return result;
    }

private:
    CmsTrCtx* m_ctx;
    SmsTopLevelAction* m_action = nullptr;
};

uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Bits set in bitmap before bit `end`.
uint64_t CountSetBits(const uint8_t* bitmap, uint64_t end) {
    uint64_t count = 0;
    // Whole bytes are counted first, then the low bits of the next one. For end = 13 that is byte
    // 0 and, with the mask 0x1F, bits 0 to 4 of byte 1. When end is a multiple of 8 the byte
    // behind it is not read, so the bitmap may stop there.
    const uint64_t whole = end / 8;
    for (uint64_t i = 0; i < whole; ++i) {
        count += uint64_t(__builtin_popcount(bitmap[i]));
    }
    if ((end & 7) != 0) {
        count += uint64_t(__builtin_popcount(bitmap[whole] & ((1u << (end & 7)) - 1)));
    }
    return count;
}

// Bits count from the lowest bit of byte 0, so bit 10 is bit 2 of byte 1. The caller keeps the
// index inside the bitmap.
bool BitSet(const uint8_t* bitmap, uint64_t bit) {
    return (bitmap[bit / 8] & (1u << (bit & 7))) != 0;
}

// The consecutive runs of a tuple's nonzero entries.
uint32_t TupleRuns(const LcnTuple& tuple, RANGE runs[4]) {
    uint32_t count = 0;
    for (uint64_t lcn : tuple.Lcn) {
        if (lcn == 0) {
            continue;
        }
        // An entry that continues the last run lengthens it, and a zero between two entries does
        // not break a run. The tuple 100, 101, 0, 200 gives {100, 2} and {200, 1}; four entries
        // make at most four runs, which is what the array holds.
        if (count != 0 && runs[count - 1].Start + runs[count - 1].Length == lcn) {
            ++runs[count - 1].Length;
        } else {
            runs[count++] = RANGE{lcn, 1};
        }
    }
    return count;
}

// Rolls a validity change back by replaying the payload written in ApplyValidRuns: the range at
// the front, the state to restore in byte 16, the checksum kind in byte 17, the checksum length
// from byte 20 and the entries from byte 24. A record shorter than this header is refused.
Result AbortValidUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    if (ctx == nullptr || ctx->Volume == nullptr || record == nullptr ||
        record->DataLength < kValidUndoHeader) {
        return api::kNtInvalidParameter;
    }
    CmsVolumeContainer* containers = ctx->Volume->GetVolumeContainer();
    if (containers == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint8_t* payload = record->SavedBytes();
    RANGE range;
    std::memcpy(&range, payload, sizeof(range));
    uint32_t checksumLength = 0;
    std::memcpy(&checksumLength, payload + 20, 4);
    // The stored length counts only when it fits into the record behind the header; a record of 40
    // bytes has room for 16. Otherwise the state is still restored, but no checksums are passed
    // and the parity stays as it is.
    const bool hasChecksums =
        checksumLength != 0 && checksumLength <= record->DataLength - kValidUndoHeader;
    // The payload holds the entries from index 0, hence the checksum offset 0. The last argument
    // marks the call as an undo, so it makes no new undo record and does not narrow the range by
    // the integrity bits.
    return containers->SetContainerRangeValid(ctx, range, payload[16] != 0, payload[17], 0,
                                              hasChecksums ? payload + kValidUndoHeader : nullptr,
                                              true);
}

}  // namespace

// Must have run before a transaction with a record of this kind is rolled back, since the
// dispatcher reaches AbortValidUndo only through this entry.
void Refs3InstallContainerUndoHandlers() {
    CmsUndoDispatch::SetHandler(kRefs3UndoContainerValidState,
                                SmsUndoHandler{nullptr, AbortValidUndo, nullptr});
}

// ---- life ----

CmsVolumeContainer::CmsVolumeContainer(api::IBaseMemoryManager* mm, CFileSystemRefs* volume,
                                       uint64_t clustersPerContainer, uint32_t maxReserved, bool)
    : UMemBased(mm),
      m_volume(volume),
      m_clustersPerContainer(clustersPerContainer),
      m_maxReserved(maxReserved),
      m_hash(mm) {
    // Raises the shift until the power of two reaches the container size; 16384 clusters give 14.
    // The offset masks elsewhere are m_clustersPerContainer - 1 and agree with this shift only for
    // a power of two.
    while (m_containerShift < 62 && (uint64_t{1} << m_containerShift) < clustersPerContainer) {
        ++m_containerShift;
    }
    // This kind selects the row with which ApplyValidRuns copies and merges checksums. A null
    // volume falls to the 64-bit kind.
    m_checksumKind = volume != nullptr && volume->GetClusterSize() == kRefs3SmallClusterSize
                         ? kRefs3Checksum32
                         : kRefs3Checksum64;
    const SmsChecksumFamily* family = volume != nullptr ? volume->GetStreamChecksumRow() : nullptr;
    if (family == nullptr) {
        family = StreamChecksumFamilyOf(m_checksumKind);
    }
    // A slot has the width of one entry: a shift of 2 gives 4 bytes, 3 gives 8. Row lengths and
    // the place of the extents behind the slots are computed from this width, so it has to agree
    // with the rows in the table.
    if (family != nullptr && family->GetChecksumShift != nullptr) {
        m_checksumSlotBytes = 1u << family->GetChecksumShift(volume);
    }
}

CmsVolumeContainer::~CmsVolumeContainer() {
    Shutdown();
}

// The object is gone on return, so the caller must drop its pointer.
void CmsVolumeContainer::Destroy() {
    delete this;
}

// Builds the container table as a failover pair over two roots and attaches it. An existing table
// is opened with the whole root, checksum included. A new one gets only the root's clusters, and a
// root page is allocated first when the root names none. A second call is refused while a table is
// attached.
Result CmsVolumeContainer::Init(CmsTrCtx* ctx, bool existing, LcnWithChecksum* firstRoot,
                                LcnWithChecksum* secondRoot) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    CmsSchemaTable* schemas = m_volume != nullptr ? m_volume->GetSchemaTable() : nullptr;
    const SmsSchemaAndProperty* schema =
        schemas != nullptr ? schemas->Find(kRefs3ContainerTableSchema) : nullptr;
    if (ctx == nullptr || schema == nullptr || firstRoot == nullptr || secondRoot == nullptr ||
        m_table != nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    auto* pair = new (m_pMM) CmsFailoverBPlusTable(m_pMM, m_volume);
    if (pair == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    LcnWithChecksum* roots[2] = {firstRoot, secondRoot};
    CmsBPlusTable* copies[2] = {nullptr, nullptr};
    Result status = api::kOk;
    // The first failure ends the loop and leaves the later copies null, which the release loop
    // below allows for.
    for (int i = 0; i < 2 && status == api::kOk; ++i) {
        if (!existing && roots[i]->Tuple.Lcn[0] == 0) {
            status = Refs3AllocateRootPage(ctx, m_volume, roots[i], TierMediaAny);
            if (status != api::kOk) {
                break;
            }
        }
        copies[i] = m_volume->ProduceBTableObject(schema, existing ? roots[i] : nullptr,
                                                  existing ? nullptr : &roots[i]->Tuple,
                                                  m_volume->GetClustersPerMetadataPage(), false);
        if (copies[i] == nullptr) {
            status = REFS_ERROR(log, api::kErrNoMemory, kSource);
            break;
        }
        copies[i]->SetTableFlags(kRefs3ContainerTableFlags);
    }
    if (status == api::kOk) {
        pair->SetCopies(copies[0], copies[1], SmsBigIdentifier{0, kRefs3ContainerTableCopy1},
                        SmsBigIdentifier{0, kRefs3ContainerTableCopy2});
        // Both copies are produced from one schema, so the first one's property definition serves
        // for the pair.
        pair->SetPropertyDef(copies[0]->PropertyDef());
    }
    // The local references are dropped on success and on failure alike.
    for (CmsBPlusTable* copy : copies) {
        if (copy != nullptr) {
            copy->Release();
        }
    }
    if (status == api::kOk) {
        status = pair->InitializeTablesWithCaching(ctx, existing, TierMediaAny);
        // Initialization may have stopped halfway, so caching is taken down again before the pair
        // is released.
        if (status != api::kOk) {
            (void)pair->UninitializeCaching(nullptr);
        }
    }
    if (status == api::kOk) {
        status = AttachTables(ctx, existing, pair);
    }
    // AttachTables took its own reference.
    pair->Release();
    return status;
}

// Takes a reference to the table, sizes the slot array, then creates the root data or reads it
// together with the slots. The returns before AddRef leave the table alone; from there on a
// failure goes through Shutdown, which drops the table and the slot array again.
Result CmsVolumeContainer::AttachTables(CmsTrCtx* ctx, bool existing, CmsTable* containerTable) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (ctx == nullptr || containerTable == nullptr || m_volume == nullptr || m_table != nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    // A limit of 0 asks for the volume's default.
    if (m_maxReserved == 0) {
        m_maxReserved = m_volume->GetDefaultMaxReservedContainerCount(ctx, m_volume->GetTierMap());
    }
    Result status = m_hash.Init(kRefs3ContainerHashEntries);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    // One slot for each container-sized piece of the volume and one more for a partial piece at
    // its end. With 16384 clusters per container, 100000 clusters give 6 + 1 = 7 slots.
    m_realSlots = (m_volume->GetClusterCount() >> m_containerShift) + 1;
    // The zero fill matters: 0 marks a slot without a container, which is why 0 is refused as a
    // container number when rows are read or made.
    m_realToContainer = static_cast<uint64_t*>(
        m_pMM->Malloc(size_t(m_realSlots) * sizeof(uint64_t), api::kMallocZero));
    if (m_realToContainer == nullptr) {
        // With no array the slot count has to be 0, so that the bounds checks reject each slot.
        m_realSlots = 0;
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    containerTable->AddRef();
    m_table = containerTable;
    if (!existing) {
        m_rootData = SmsContainerRootData{};
        m_rootData.Counter = kRefs3ContainerFirstCounter;
        // The larger the container, the fewer numbers fit: a shift of 14 gives 2^47 less the
        // margin. Container numbers must stay below this limit.
        m_rootData.Limit = (uint64_t{1} << (61 - m_containerShift)) - kRefs3ContainerLimitMargin;
        status = m_table->UpdateDataWithRoot(ctx, &m_rootData, sizeof(m_rootData), 0);
    } else {
        void* data = nullptr;
        uint32_t length = 0;
        SmsLookupStack stack{};
        status = m_table->PinDataWithRoot(ctx, false, &data, &length, &stack, false);
        if (status == api::kOk) {
            if (data == nullptr || length < sizeof(m_rootData)) {
                status = api::kNtFileCorrupt;
            } else {
                // Copied while the lookup stack still holds the data; the pointer must not be used
                // after the cleanup below.
                std::memcpy(&m_rootData, data, sizeof(m_rootData));
                // MapSlotsFromRows and MakeContainer measure container numbers against the limit,
                // so root data without a usable limit is refused before the first row is read.
                if (m_rootData.Limit == 0 || m_rootData.Counter >= m_rootData.Limit) {
                    status = api::kNtFileCorrupt;
                }
            }
        }
        (void)ctx->CleanupLookupStack(&stack);
        if (status == api::kOk) {
            status = MapSlotsFromRows(ctx);
        }
    }
    if (status != api::kOk) {
        Shutdown();
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// Fills the slot array by walking the container rows from the lowest key; the start of a row's
// first extent picks the slot. The first row that fails a check ends the walk with an error, and
// AttachTables then detaches everything again.
Result CmsVolumeContainer::MapSlotsFromRows(CmsTrCtx* ctx) {
    CmsMatchAllCursor* cursor = nullptr;
    Result status = ctx->PopCursor(&cursor);
    if (status != api::kOk) {
        return status;
    }
    const SmsContainerKey start{0, 0, kRefs3ContainerKindRow};
    const CmsRow startRow(&start, sizeof(start), nullptr, 0);
    cursor->ReInit(m_table, &startRow);
    CmsRowWithBuffer out(m_pMM);
    uint32_t flags = kRefs3EnumForward;
    // Bytes in front of the first extent: the fixed row and the checksum slots.
    const uint32_t minimum =
        uint32_t(sizeof(SmsContainerRow)) + kRefs3ContainerChecksumSlots * m_checksumSlotBytes;
    for (uint64_t rows = 0;; ++rows) {
        if (rows == kMaxEnumeratedRows) {
            status = api::kNtCorruptTable;
            break;
        }
        status = m_table->Enumerate(ctx, cursor, flags, &out, 0);
        // Added after the first call, so that only the later calls step on from where the cursor
        // stands.
        flags |= kRefs3EnumStep;
        if (status != api::kOk) {
            // Running out of rows is the normal end of the walk and not an error.
            if (status == api::kNtNoMoreMatches) {
                status = api::kOk;
            }
            break;
        }
        if (out.Row.ValueLength < minimum + sizeof(SmsContainerExtent)) {
            status = api::kNtCorruptTable;
            break;
        }
        SmsContainerRow row;
        std::memcpy(&row, out.Row.Value, sizeof(row));
        // The count is held against the room by division, since a product with a damaged count
        // could overflow and pass. The length test above keeps the subtraction from wrapping.
        if (row.ExtentCount == 0 ||
            row.ExtentCount > (out.Row.ValueLength - minimum) / sizeof(SmsContainerExtent) ||
            row.Number == 0 || row.Number >= m_rootData.Limit) {
            status = api::kNtCorruptTable;
            break;
        }
        // A compacted container has no slot of its own: its extents name clusters of other
        // containers and not real ones.
        if ((row.Flags & kRefs3ContainerCompacted) != 0) {
            continue;
        }
        SmsContainerExtent first;
        // Copied out, so that nothing depends on the alignment of the row value.
        std::memcpy(&first, static_cast<const uint8_t*>(out.Row.Value) + minimum, sizeof(first));
        // With a shift of 14, an extent that starts at cluster 40000 belongs to slot 2. A slot at
        // or past m_realSlots would be written behind the array, hence the check that follows.
        const uint64_t slot = first.Start >> m_containerShift;
        if (slot >= m_realSlots) {
            status = api::kNtDiskCorrupt;
            break;
        }
        m_realToContainer[slot] = row.Number;
    }
    // The breaks above all lead here, so the cursor goes back to the transaction on errors too.
    ctx->PushCursor(cursor);
    return status;
}

// Opens or creates the table for the rows that belong to compacted and compressed containers. When
// a new table has no root page yet, one is allocated and written to *root, so the caller's root
// changes.
Result CmsVolumeContainer::InitializeIndex(CmsTrCtx* ctx, bool existing, LcnWithChecksum* root,
                                           TIER_MEDIA_TYPE media) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    CmsSchemaTable* schemas = m_volume != nullptr ? m_volume->GetSchemaTable() : nullptr;
    const SmsSchemaAndProperty* schema =
        schemas != nullptr ? schemas->Find(kRefs3ContainerIndexSchema) : nullptr;
    if (ctx == nullptr || schema == nullptr || root == nullptr || m_indexTable != nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint32_t clusters = m_volume->GetClustersPerMetadataPage();
    if (!existing && root->Tuple.Lcn[0] == 0) {
        CmsAllocatorBase* allocator = m_volume->GetMediumAllocator();
        if (allocator == nullptr) {
            return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
        }
        RANGE runs[kRefs3MaxAllocationRuns] = {};
        uint64_t hint = 0;
        Result status = allocator->AllocateLcns(ctx, runs, RANGE{0, clusters},
                                                kRefs3IndexAllocationFlags, media, &hint);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        LcnTuple tuple{};
        // Flattens the allocated runs into single clusters, at most four: {500, 2} and {800, 2}
        // become 500, 501, 800, 801.
        uint32_t at = 0;
        for (const RANGE& run : runs) {
            for (uint64_t c = 0; c < run.Length && at < 4; ++c) {
                tuple.Lcn[at++] = run.Start + c;
            }
        }
        // Only a whole page, never cluster 0.
        if (at != clusters || tuple.Lcn[0] == 0) {
            return REFS_ERROR(log, api::kNtDiskFull, kSource);
        }
        // The whole root is cleared first, so that no old checksum stays beside the new clusters.
        std::memset(root, 0, sizeof(*root));
        root->Tuple = tuple;
    }
    CmsBPlusTable* table = m_volume->ProduceBTableObject(
        schema, existing ? root : nullptr, existing ? nullptr : &root->Tuple, clusters, false);
    if (table == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    table->SetTableFlags(kRefs3ContainerTableFlags);
    const SmsBigIdentifier id{0, kRefs3ContainerIndexSchema};
    const Result status =
        table->CreateIndex(ctx, nullptr, &id, existing, 0, nullptr, false, nullptr);
    if (status != api::kOk) {
        table->Release();
        return REFS_ERROR(log, status, kSource);
    }
    // The index table takes a reference of its own there, so the local one can go.
    AttachIndexTable(table);
    table->Release();
    return api::kOk;
}

// The first table stays: a null or second one is ignored without an error. The ready flag is set
// together with the pointer, and Shutdown clears both.
void CmsVolumeContainer::AttachIndexTable(CmsTable* indexTable) {
    if (indexTable == nullptr || m_indexTable != nullptr) {
        return;
    }
    indexTable->AddRef();
    m_indexTable = indexTable;
    m_tableFlags |= kIndexReady;
}

// A failover pair matches through either of its copies as well, so a caller that holds just one
// copy gets the same answer as one that holds the pair.
bool CmsVolumeContainer::IsContainerTable(const CmsTable* table) const {
    if (table == nullptr || m_table == nullptr) {
        return false;
    }
    if (table == m_table) {
        return true;
    }
    const auto* pair = dynamic_cast<const CmsFailoverBPlusTable*>(m_table);
    return pair != nullptr && (table == pair->FirstCopy() || table == pair->SecondCopy());
}

// Returns null without a table or without memory. The cursor belongs to the caller.
CmsContainerCursor* CmsVolumeContainer::CreateContainerEnumerateCursor() {
    if (m_table == nullptr) {
        return nullptr;
    }
    // The cursor keeps pointing at its start key: it outlives this call.
    const CmsRow startRow(&kEnumerateStart, sizeof(kEnumerateStart), nullptr, 0);
    return new (m_pMM) CmsContainerCursor(m_table, &startRow, m_pMM);
}

// Entry and row are one block (see LoadContainer), so a single Free covers both.
void CmsVolumeContainer::FreeEntry(SmsContainer* container) {
    m_pMM->Free(container);
}

void CmsVolumeContainer::FreeEntries() {
    m_hash.DeleteAll(
        [](SmsHashEntry* entry, void* self) {
            // This cast, like those in the hash walks, needs the hash entry to stay at the front
            // of SmsContainer.
            static_cast<CmsVolumeContainer*>(self)->FreeEntry(
                reinterpret_cast<SmsContainer*>(entry));
        },
        this);
}

// Overflow pins go first, because they point at entries that FreeEntries deletes. Pins in a
// transaction's own slots are not reached from here, so transactions have to release theirs
// beforehand. Pointers, slot count and flags are reset, which lets the destructor call this again
// after a failed attach.
void CmsVolumeContainer::Shutdown() {
    FreeOverflow(nullptr);
    if (m_table != nullptr) {
        (void)m_table->UninitializeCaching(nullptr);
        m_table->Release();
        m_table = nullptr;
    }
    if (m_realToContainer != nullptr) {
        m_pMM->Free(m_realToContainer);
        m_realToContainer = nullptr;
    }
    m_realSlots = 0;
    if (m_indexTable != nullptr) {
        (void)m_indexTable->UninitializeCaching(nullptr);
        m_indexTable->Release();
        m_indexTable = nullptr;
    }
    FreeEntries();
    m_tableFlags = 0;
    // The run cache in use is not necessarily the one made here. Only the object's own is deleted,
    // and m_cachedRuns is cleared when it pointed to it, so that it does not dangle.
    if (m_ownRuns != nullptr) {
        if (m_cachedRuns == m_ownRuns) {
            m_cachedRuns = nullptr;
        }
        delete m_ownRuns;
        m_ownRuns = nullptr;
    }
}

// ---- translation ----

Result CmsVolumeContainer::RealRangeToContainerRange(CmsTrCtx* ctx, const RANGE& real, RANGE* out,
                                                     bool create, const uint64_t* wanted) {
    if (out == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    if (!IsTranslating()) {
        *out = real;
        return api::kOk;
    }
    // Only the slot of the first cluster is looked up, so the answer never reaches beyond one
    // container. Callers with longer ranges loop, as AllocateDeallocateRange does.
    const uint64_t slot = real.Start >> m_containerShift;
    if (slot >= m_realSlots) {
        *out = real;
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    const uint64_t mask = m_clustersPerContainer - 1;
    const uint64_t slotEnd = (slot << m_containerShift) + m_clustersPerContainer;
    const uint64_t number = m_realToContainer[slot];
    if (number != 0) {
        // With 16384 clusters per container, the real range {16380, 10} lies in slot 0 at offset
        // 16380 and is cut to 4 clusters. The OR acts as an addition because the offset fills only
        // the low bits of the window.
        out->Start = WindowStart(number) | (real.Start & mask);
        out->Length = Min(real.Length, slotEnd - real.Start);
        return api::kOk;
    }
    // Without create, an empty slot is an ordinary answer: the status says not found and *out
    // repeats the real range.
    if (!create) {
        *out = real;
        return api::kNtNotFoundList;
    }
    return MakeContainer(ctx, real, out, wanted);
}

// Adds a container for the slot of the real range. Without a wanted number it takes the next one,
// and the container covers the whole slot. With a wanted number the caller's range itself becomes
// the extent.
Result CmsVolumeContainer::MakeContainer(CmsTrCtx* ctx, const RANGE& real, RANGE* out,
                                         const uint64_t* wanted) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    const uint64_t slot = real.Start >> m_containerShift;
    const uint64_t mask = m_clustersPerContainer - 1;
    const uint64_t slotStart = slot << m_containerShift;
    const uint64_t number = wanted != nullptr ? *wanted : m_rootData.Counter + 1;
    // 0 would read as an empty slot in the array, and numbers from the limit on do not exist.
    // Running out of numbers is reported as a full disk.
    if (number == 0 || number >= m_rootData.Limit) {
        return REFS_ERROR(log, api::kNtDiskFull, kSource);
    }
    const uint32_t length = NewRowLength();
    // Zeroed, so that the flags, the allocation counts and the checksum slots start at 0.
    auto* bytes = static_cast<uint8_t*>(m_pMM->Malloc(length, api::kMallocZero));
    if (bytes == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    auto* row = reinterpret_cast<SmsContainerRow*>(bytes);
    row->Number = number;
    row->KeyIndex = 0;
    row->KeyKind = kRefs3ContainerKindRow;
    row->Version = kRefs3ContainerTableVersion;
    row->ExtentCount = 1;
    SmsContainerExtent extent;
    RANGE made;
    if (wanted != nullptr) {
        extent = SmsContainerExtent{real.Start, real.Length};
        made = RANGE{WindowStart(number), real.Length};
    } else {
        // The container takes the whole slot even when less was asked for. For {32800, 8} with
        // 16384 clusters per container, the extent is {32768, 16384}, while the range handed back
        // has offset 32 and length 8.
        extent = SmsContainerExtent{slotStart, m_clustersPerContainer};
        made = RANGE{WindowStart(number) | (real.Start & mask),
                     Min(real.Length, slotStart + m_clustersPerContainer - real.Start)};
    }
    row->Length = extent.Length;
    // The only extent fills the end of the row, which is where Extents() must find it behind the
    // checksum slots.
    std::memcpy(bytes + length - sizeof(extent), &extent, sizeof(extent));

    ActionScope action(ctx);
    Result status = action.Begin();
    if (status == api::kOk) {
        // The key is the front of the row itself, so key and value point at the same buffer.
        const CmsRow tableRow(bytes, sizeof(SmsContainerKey), bytes, length);
        // Meta tables take rows through calls of their own; updates and deletes below make the
        // same choice.
        status = m_table->IsMetaTable()
                     ? m_table->InsertMetaRow(ctx, &tableRow, kRefs3ContainerInsertFlags, 0,
                                              nullptr, nullptr)
                     : m_table->AddToIndex(ctx, &tableRow, kRefs3ContainerInsertFlags, 0, nullptr,
                                           nullptr, nullptr, 0);
    }
    status = action.End(status);
    m_pMM->Free(bytes);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    // The counter moves only for a container that is in the table.
    if (wanted == nullptr || number >= m_rootData.Counter) {
        // An automatic number becomes the counter, a wanted one sets it one higher. With the
        // counter at 12, a wanted 20 gives 21, and the next automatic number is 22.
        m_rootData.Counter = wanted != nullptr ? number + 1 : number;
        m_tableFlags |= kRootDataChanged;
    }
    // Entered only after the action has succeeded; a failed insert leaves the slot empty, and a
    // later call can try again.
    m_realToContainer[slot] = number;
    *out = made;
    return api::kOk;
}

// Looks up without making a container: an empty slot or one past the volume gives kNtNotFoundList
// and number 0. Without translation the number follows from the cluster address alone.
Result CmsVolumeContainer::GetContainerIdFromRealRange(CmsTrCtx* ctx, const RANGE& real,
                                                       uint64_t* number) {
    if (number == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    *number = 0;
    if (!IsTranslating()) {
        *number = ContainerNumberOf(real.Start);
        return api::kOk;
    }
    const uint64_t slot = real.Start >> m_containerShift;
    if (slot >= m_realSlots || m_realToContainer[slot] == 0) {
        return api::kNtNotFoundList;
    }
    *number = m_realToContainer[slot];
    return api::kOk;
}

// Translates a range of a pinned container. For a container with backing, range changes too: it
// becomes the offset in the container, counted in stored clusters when compacted, and is cut to
// one extent. A compacted container needs a second pin on the container behind the extent; its
// number goes to *pinned so that the caller can release it.
Result CmsVolumeContainer::TranslateFromContainer(CmsTrCtx* ctx, SmsContainer* container,
                                                  RANGE* range, RANGE* real,
                                                  SmsContainerOverflowPinList* node,
                                                  uint64_t* pinned) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    SmsContainerRow* row = container->Row();
    // There are no real clusters to name. The marker bit is taken off for the check against the
    // row's length and set again in the result, so that the address stays recognizable as
    // unbacked.
    if ((row->Flags & kRefs3ContainerNoBacking) != 0) {
        const uint64_t start = range->Start & ~kRefs3ContainerUnbackedBit;
        const uint64_t windowEnd = WindowStart(container->Number()) + row->Length;
        if (start >= windowEnd) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        real->Start = start | kRefs3ContainerUnbackedBit;
        real->Length = Min(range->Length, windowEnd - start);
        return api::kOk;
    }
    // The upper half of a window is never used: such a cluster came from
    // a damaged reference.
    if ((range->Start & m_clustersPerContainer) != 0) {
        return REFS_ERROR(log, api::kNtCorruptTable, kSource);
    }
    uint64_t offset = range->Start & (m_clustersPerContainer - 1);
    const bool compacted = (row->Flags & kRefs3ContainerCompacted) != 0;
    // The extents of a compacted container hold only the stored clusters, so the offset must be
    // converted before the extents are walked.
    if (compacted) {
        RANGE compact;
        const Result status =
            ContainerRangeToCompactedRange(ctx, RANGE{offset, range->Length}, container, &compact);
        if (status != api::kOk) {
            return status;
        }
        offset = compact.Start;
    }
    range->Start = offset;
    SmsContainerExtent* extents = container->Extents(m_checksumSlotBytes);
    // Each extent passed takes its length off the offset: with extents of 100 and 50 clusters,
    // offset 120 ends in the second one at 20.
    uint32_t i = 0;
    for (; i < row->ExtentCount; ++i) {
        if (offset < extents[i].Length) {
            break;
        }
        offset -= extents[i].Length;
    }
    if (i == row->ExtentCount) {
        // Every offset below the container length lies in an extent.
        return REFS_ERROR(log, api::kNtCorruptTable, kSource);
    }
    // Cut at the end of the extent, since the next one may lie somewhere else on the volume.
    const uint64_t length = Min(range->Length, extents[i].Length - offset);
    range->Length = length;
    uint64_t base = extents[i].Start;
    // Here the extent names clusters of another container. That container is pinned and its real
    // start becomes the base, with the extent's place inside it added to the offset.
    if (compacted) {
        const uint64_t other = ContainerNumberOf(extents[i].Start);
        SmsContainer* backing = nullptr;
        Result status = PinContainer(ctx, other, &backing, node);
        if (status != api::kOk) {
            return status;
        }
        // The container behind must be an ordinary one with an extent; if it were compacted
        // itself, its extents would again not be real clusters.
        if ((backing->Row()->Flags & (kRefs3ContainerCompacted | kRefs3ContainerNoBacking)) != 0 ||
            backing->Row()->ExtentCount == 0) {
            // Released here because *pinned has not been set yet, so the caller could not know of
            // this pin.
            UnpinContainer(nullptr, ctx, other, node);
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        if (pinned != nullptr) {
            *pinned = other;
        }
        offset += extents[i].Start & (m_clustersPerContainer - 1);
        base = backing->Extents(m_checksumSlotBytes)[0].Start;
    }
    real->Start = base + offset;
    real->Length = length;
    return api::kOk;
}

// Pins the container of the first cluster and translates as far as one extent goes. On success the
// pin stays, and the caller gives it back through UnpinContainer with the same number and node.
// When the translation fails it is given back here. A null real asks for the pin alone.
Result CmsVolumeContainer::PinContainerRangeForRead(CmsTrCtx* ctx, RANGE* range, RANGE* real,
                                                    SmsContainerOverflowPinList* node,
                                                    uint32_t mode, bool* unusedContainer) {
    if (range == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    if (unusedContainer != nullptr) {
        *unusedContainer = false;
    }
    if (!IsTranslating()) {
        if (real != nullptr) {
            // Up to the end of the first cluster's container.
            const uint64_t end = (range->Start | (m_clustersPerContainer - 1)) + 1;
            real->Start = range->Start;
            real->Length = Min(end - range->Start, range->Length);
        }
        // Without translation there is no entry to hold. Pins are then a plain count, raised for
        // mode 1 only and lowered by UnpinContainer.
        if (mode == 1) {
            ++m_readPins;
        }
        return api::kOk;
    }
    const uint64_t number = ContainerNumberOf(range->Start);
    SmsContainer* container = nullptr;
    Result status = PinContainer(ctx, number, &container, node);
    if (status != api::kOk) {
        return status;
    }
    if (real != nullptr) {
        status = TranslateFromContainer(ctx, container, range, real, node, nullptr);
        if (status != api::kOk) {
            UnpinContainer(nullptr, ctx, number, node);
            return status;
        }
    }
    // A container marked unused does not count as unused while a stationary hold is on it.
    if (unusedContainer != nullptr) {
        *unusedContainer =
            (container->MemFlags & kRefs3ContainerUnused) != 0 && container->StationaryHolds == 0;
    }
    return api::kOk;
}

// Works on a copy, since the other overload overwrites the start and length of the range it is
// given.
Result CmsVolumeContainer::PinContainerRangeForRead(CmsTrCtx* ctx, const RANGE& container,
                                                    RANGE* real, void* node, uint32_t mode,
                                                    bool* unusedContainer) {
    RANGE range = container;
    return PinContainerRangeForRead(
        ctx, &range, real, static_cast<SmsContainerOverflowPinList*>(node), mode, unusedContainer);
}

// Pins only for the time of the translation. On return nothing keeps the mapping in place, so the
// result holds only as long as the caller has other grounds to rely on it.
Result CmsVolumeContainer::ContainerRangeToRealRangeUnsafe(CmsTrCtx* ctx, const RANGE& container,
                                                           RANGE* real) {
    if (real == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    if (!IsTranslating()) {
        *real = container;
        return api::kOk;
    }
    const uint64_t number = ContainerNumberOf(container.Start);
    SmsContainer* entry = nullptr;
    Result status = PinContainer(ctx, number, &entry, nullptr);
    if (status != api::kOk) {
        return status;
    }
    RANGE range = container;
    uint64_t other = 0;
    status = TranslateFromContainer(ctx, entry, &range, real, nullptr, &other);
    // A compacted container has had a second one pinned behind it. Both pins go back, whether or
    // not the translation succeeded.
    if (other != 0) {
        UnpinContainer(nullptr, ctx, other, nullptr);
    }
    UnpinContainer(nullptr, ctx, number, nullptr);
    return status;
}

Result CmsVolumeContainer::ContainerLcnTupleToRealLcnTupleUnsafe(CmsTrCtx* ctx,
                                                                 const LcnTuple& tuple,
                                                                 LcnTuple* real) {
    if (real == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    if (!IsTranslating()) {
        *real = tuple;
        return api::kOk;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        // The first zero ends the tuple, and the entries of real from there on keep what the
        // caller had in them. PinContainerRangeForWrite, by contrast, skips a zero and goes on.
        if (tuple.Lcn[i] == 0) {
            break;
        }
        RANGE out;
        const Result status = ContainerRangeToRealRangeUnsafe(ctx, RANGE{tuple.Lcn[i], 1}, &out);
        if (status != api::kOk) {
            return status;
        }
        real->Lcn[i] = out.Start;
    }
    return api::kOk;
}

// Takes one pin for each nonzero entry. Two entries in one container raise its count by two and
// need two unpins. The real tuple is written only when all entries have been translated.
Result CmsVolumeContainer::PinContainerRangeForWrite(CmsTrCtx* ctx, const LcnTuple& tuple,
                                                     LcnTuple* real) {
    LcnTuple out{};
    for (uint32_t i = 0; i < 4; ++i) {
        if (tuple.Lcn[i] == 0) {
            continue;
        }
        RANGE range{tuple.Lcn[i], 1};
        RANGE translated;
        const Result status =
            PinContainerRangeForRead(ctx, &range, &translated, nullptr, 1, nullptr);
        if (status != api::kOk) {
            // The pins taken so far go back.
            for (uint32_t j = 0; j < i; ++j) {
                // Entry i needs no unpin, because the failed call has already released its own.
                if (tuple.Lcn[j] != 0) {
                    UnpinContainer(nullptr, ctx, ContainerNumberOf(tuple.Lcn[j]), nullptr);
                }
            }
            return status;
        }
        out.Lcn[i] = translated.Start;
    }
    if (real != nullptr) {
        *real = out;
    }
    return api::kOk;
}

// Finds where a cluster sits among the stored ones by counting the set bits before it in the
// bitmap of the container's unit offsets row. If 40 of the first 100 clusters are stored, offset
// 100 becomes 40. The length is passed through, and the caller cuts it to the extent.
Result CmsVolumeContainer::ContainerRangeToCompactedRange(CmsTrCtx* ctx, const RANGE& range,
                                                          SmsContainer* container, RANGE* out) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (container == nullptr || out == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (m_indexTable == nullptr) {
        return REFS_ERROR(log, api::kNtNotSupported, kSource);
    }
    ActionScope action(ctx);
    Result status = action.Begin();
    if (status != api::kOk) {
        return status;
    }
    const SmsContainerKey key{container->Number(), 0, kRefs3ContainerKindUnitOffsets};
    const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
    CmsRow row;
    SmsLookupStack stack{};
    status = m_indexTable->PinRow(ctx, &k, 0, &row, &stack, nullptr);
    if (status == api::kOk) {
        const uint64_t offset = range.Start & (m_clustersPerContainer - 1);
        const auto* value = static_cast<const uint8_t*>(row.Value);
        const uint32_t bitmapBytes = uint32_t(m_clustersPerContainer / 8);
        // Byte 40 says where in the value the bitmap starts, so the value must reach past that
        // byte and hold the full bitmap from there, 2048 bytes for 16384 clusters. The sum is
        // formed in 64 bits and cannot wrap.
        if (value == nullptr || row.ValueLength <= 40 ||
            uint64_t{value[40]} + bitmapBytes > row.ValueLength) {
            status = api::kNtCorruptTable;
        } else {
            out->Start = CountSetBits(value + value[40], offset);
            out->Length = range.Length;
        }
    }
    (void)ctx->CleanupLookupStack(&stack);
    status = action.End(status);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// ---- container access ----

SmsContainer* CmsVolumeContainer::FindLoaded(uint64_t number) const {
    // Looks at loaded entries only and takes no reference. The pointer may be used while someone
    // else holds the entry, since DeleteContainer can free one that nobody holds.
    if (!m_hash.IsInitialized()) {
        return nullptr;
    }
    return reinterpret_cast<SmsContainer*>(m_hash.Find(number));
}

// Returns the loaded entry with one more reference, or loads it. Such a reference is not tied to a
// transaction, and the caller gives it back through ReleaseContainerReference. Code that wants the
// transaction to keep track uses PinContainer.
Result CmsVolumeContainer::GetContainerReference(CmsTrCtx* ctx, uint64_t number,
                                                 SmsContainer** out) {
    if (out == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    *out = nullptr;
    if (!IsTranslating()) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtNotSupported, kSource);
    }
    if (SmsContainer* loaded = FindLoaded(number)) {
        ++loaded->RefCount;
        *out = loaded;
        return api::kOk;
    }
    return LoadContainer(ctx, number, out);
}

// Reads the container's row into a new hash entry that starts with one reference, the caller's.
// The entry stays in the hash when that reference goes, so later calls see its in-memory state,
// including changes not yet written.
Result CmsVolumeContainer::LoadContainer(CmsTrCtx* ctx, uint64_t number, SmsContainer** out) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    ActionScope action(ctx);
    Result status = action.Begin();
    if (status != api::kOk) {
        return status;
    }
    const SmsContainerKey key{number, 0, kRefs3ContainerKindRow};
    const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
    CmsRow row;
    SmsLookupStack stack{};
    SmsContainer* entry = nullptr;
    status = m_table->PinRow(ctx, &k, 0, &row, &stack, nullptr);
    if (status == api::kOk) {
        const uint32_t fixed =
            uint32_t(sizeof(SmsContainerRow)) + kRefs3ContainerChecksumSlots * m_checksumSlotBytes;
        SmsContainerRow head{};
        if (row.Value == nullptr || row.ValueLength < 88) {
            status = api::kNtNotSupported;
        } else if (row.ValueLength < fixed + sizeof(SmsContainerExtent)) {
            status = api::kNtCorruptTable;
        } else {
            std::memcpy(&head, row.Value, sizeof(head));
            // The number of extents the value has room for. The count in the row must not exceed
            // it, because the copy below takes its length from that count.
            const uint64_t room = (row.ValueLength - fixed) / sizeof(SmsContainerExtent);
            if (head.Number != number || head.ExtentCount == 0 || head.ExtentCount > room) {
                status = api::kNtCorruptTable;
            }
        }
        if (status == api::kOk) {
            // Covers the counted extents only; bytes behind them are not taken over. RowLength
            // remembers this size, and WriteRow stays within it.
            const uint32_t length = fixed + head.ExtentCount * uint32_t(sizeof(SmsContainerExtent));
            entry = static_cast<SmsContainer*>(
                m_pMM->Malloc(sizeof(SmsContainer) + length, api::kMallocZero));
            if (entry == nullptr) {
                status = api::kErrNoMemory;
            } else {
                std::memcpy(entry->Row(), row.Value, length);
                // From here on the row carries the current version, which the next write also
                // stores.
                entry->Row()->Version = kRefs3ContainerTableVersion;
                entry->RowLength = length;
                entry->RefCount = 1;
                entry->Hash.Key = number;
                // Checked before the entry enters the hash, so that translations work only on
                // extents that passed.
                status = CheckExtents(entry);
            }
        }
    }
    (void)ctx->CleanupLookupStack(&stack);
    if (status == api::kOk && !m_hash.Add(&entry->Hash)) {
        status = api::kNtCorruptTable;
    }
    // At this point a failure means that the entry did not get into the hash, so it can be freed.
    // Once it is in, it must stay, as the branch after the action shows.
    if (status != api::kOk && entry != nullptr) {
        FreeEntry(entry);
        entry = nullptr;
    }
    status = action.End(status);
    if (status != api::kOk) {
        if (entry != nullptr) {
            // The action failed after the entry went in: it stays loaded.
            --entry->RefCount;
        }
        // A missing row is an ordinary answer and passes as it is.
        return status == api::kNtNotFound ? status : REFS_ERROR(log, status, kSource);
    }
    *out = entry;
    return api::kOk;
}

// Keeps real extents within the slots of the volume. Compacted and unbacked containers are left
// out, as their extents are not real clusters.
Result CmsVolumeContainer::CheckExtents(SmsContainer* entry) const {
    const SmsContainerRow* row = entry->Row();
    if ((row->Flags & (kRefs3ContainerCompacted | kRefs3ContainerNoBacking)) != 0) {
        return api::kOk;
    }
    // Real extents end inside the last real slot.
    const uint64_t limit = m_realSlots << m_containerShift;
    const SmsContainerExtent* extents = entry->Extents(m_checksumSlotBytes);
    for (uint32_t i = 0; i < row->ExtentCount; ++i) {
        // The start is tested first, so the difference cannot wrap, and no sum is formed that
        // might overflow. With a limit of 100, start 90 passes with length 10 and fails with 11.
        if (extents[i].Length == 0 || extents[i].Start >= limit ||
            extents[i].Length > limit - extents[i].Start) {
            return api::kNtDiskCorrupt;
        }
    }
    return api::kOk;
}

// Reaching 0 does not free the entry; it stays loaded until it is deleted or the object shuts
// down. At 0 the count stays, so a surplus release cannot wrap it.
void CmsVolumeContainer::ReleaseContainerReference(SmsContainer* container) {
    if (container != nullptr && container->RefCount != 0) {
        --container->RefCount;
    }
}

SmsContainerOverflowPinList* CmsVolumeContainer::FindOverflow(CmsTrCtx* ctx,
                                                              SmsContainerOverflowPinList* from,
                                                              SmsContainer* container) {
    for (SmsContainerOverflowPinList* n = from; n != nullptr; n = n->Next) {
        if ((n->Owner == ctx || n == from) && n->Container == container) {
            return n;
        }
    }
    return nullptr;
}

// Looks for a place in a fixed order: a pin the transaction already has on this container, a free
// slot of the transaction, the caller's empty node, an emptied overflow node of the transaction,
// and last a new overflow node. A place holds one reference however high its count goes, and gives
// it up when the count returns to 0.
Result CmsVolumeContainer::PinContainer(CmsTrCtx* ctx, uint64_t number, SmsContainer** out,
                                        SmsContainerOverflowPinList* node) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (ctx == nullptr || out == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    *out = nullptr;
    if (!IsTranslating()) {
        return REFS_ERROR(log, api::kNtNotSupported, kSource);
    }
    for (SmsContainerPin& pin : ctx->ContainerPins) {
        auto* held = static_cast<SmsContainer*>(pin.Container);
        if (held != nullptr && held->Number() == number) {
            ++pin.Count;
            *out = held;
            return api::kOk;
        }
    }
    for (SmsContainerOverflowPinList* n = m_overflow; n != nullptr; n = n->Next) {
        // Emptied nodes stay linked for reuse, so the container is tested for null before its
        // number is read.
        if (n->Owner == ctx && n->Container != nullptr && n->Container->Number() == number) {
            ++n->Count;
            *out = n->Container;
            return api::kOk;
        }
    }
    SmsContainer* container = nullptr;
    Result status = GetContainerReference(ctx, number, &container);
    if (status != api::kOk) {
        return status;
    }
    for (SmsContainerPin& pin : ctx->ContainerPins) {
        if (pin.Container == nullptr) {
            pin.Container = container;
            pin.Count = 1;
            *out = container;
            return api::kOk;
        }
    }
    // A caller's node that holds another container is not overwritten.
    if (node != nullptr && node->Container == nullptr) {
        node->Container = container;
        node->Count = 1;
        node->Next = nullptr;
        // The caller's node gets no owner and is not linked into m_overflow, so FreeOverflow never
        // frees memory that belongs to the caller.
        node->Owner = nullptr;
        *out = container;
        return api::kOk;
    }
    for (SmsContainerOverflowPinList* n = m_overflow; n != nullptr; n = n->Next) {
        if (n->Owner == ctx && n->Container == nullptr) {
            n->Container = container;
            n->Count = 1;
            *out = container;
            return api::kOk;
        }
    }
    auto* made = static_cast<SmsContainerOverflowPinList*>(
        m_pMM->Malloc(sizeof(SmsContainerOverflowPinList), api::kMallocZero));
    if (made == nullptr) {
        // With no place to record the pin, the reference taken above has to go back.
        ReleaseContainerReference(container);
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    made->Container = container;
    made->Count = 1;
    made->Owner = ctx;
    made->Next = m_overflow;
    m_overflow = made;
    *out = container;
    return api::kOk;
}

// Takes back one pin, looking in the transaction's slots before the node or the overflow list. The
// reference is released only when the count of that place reaches 0. A number that is not found
// changes nothing.
void CmsVolumeContainer::UnpinContainer(void*, CmsTrCtx* ctx, uint64_t number,
                                        SmsContainerOverflowPinList* node) {
    if (!IsTranslating()) {
        if (m_readPins > 0) {
            --m_readPins;
        }
        return;
    }
    if (ctx == nullptr) {
        return;
    }
    for (SmsContainerPin& pin : ctx->ContainerPins) {
        auto* held = static_cast<SmsContainer*>(pin.Container);
        if (held != nullptr && held->Number() == number) {
            if (--pin.Count == 0) {
                pin.Container = nullptr;
                ReleaseContainerReference(held);
            }
            return;
        }
    }
    SmsContainerOverflowPinList* from =
        node != nullptr && node->Container != nullptr ? node : m_overflow;
    for (SmsContainerOverflowPinList* n = from; n != nullptr; n = n->Next) {
        // The caller's node matches without an owner, since PinContainer leaves its Owner null;
        // the other nodes must belong to this transaction.
        if ((n == node || n->Owner == ctx) && n->Container != nullptr &&
            n->Container->Number() == number) {
            if (--n->Count == 0) {
                SmsContainer* held = n->Container;
                // The node itself stays in the list, and the transaction's next pin can use it
                // again.
                n->Container = nullptr;
                ReleaseContainerReference(held);
            }
            return;
        }
    }
}

// Gives up all pins the transaction holds in its slots and overflow nodes, whatever their counts.
// A pin in a caller's node is not covered and still needs its own UnpinContainer.
void CmsVolumeContainer::ReleaseTransactionPins(CmsTrCtx* ctx) {
    if (ctx == nullptr) {
        return;
    }
    for (SmsContainerPin& pin : ctx->ContainerPins) {
        // A slot holds one reference however often it was pinned.
        ReleaseContainerReference(static_cast<SmsContainer*>(pin.Container));
        pin = SmsContainerPin{};
    }
    FreeOverflow(ctx);
}

// Frees the overflow nodes of one transaction, or those of all when ctx is null, as Shutdown
// wants. Going through the address of the link lets the head and the inner nodes be removed in the
// same way.
void CmsVolumeContainer::FreeOverflow(CmsTrCtx* ctx) {
    SmsContainerOverflowPinList** link = &m_overflow;
    while (*link != nullptr) {
        SmsContainerOverflowPinList* n = *link;
        if (ctx != nullptr && n->Owner != ctx) {
            link = &n->Next;
            continue;
        }
        // The container is null in an emptied node, which the release accepts.
        ReleaseContainerReference(n->Container);
        *link = n->Next;
        m_pMM->Free(n);
    }
}

// Emptied nodes count too, as they stay linked until FreeOverflow.
uint32_t CmsVolumeContainer::OverflowNodeCount() const {
    uint32_t count = 0;
    for (SmsContainerOverflowPinList* n = m_overflow; n != nullptr; n = n->Next) {
        ++count;
    }
    return count;
}

// Loads the entry and drops the reference at once. The gain is that the entry stays in the hash,
// so a later pin needs no table lookup. The counter counts calls, including those that load
// nothing.
Result CmsVolumeContainer::PopulateContainerCache(CmsTrCtx* ctx, uint64_t containerCluster) {
    ++m_cacheFills;
    if (!IsTranslating() || containerCluster == 0) {
        return api::kOk;
    }
    SmsContainer* container = nullptr;
    const Result status =
        GetContainerReference(ctx, ContainerNumberOf(containerCluster), &container);
    if (status == api::kOk) {
        ReleaseContainerReference(container);
    }
    return status;
}

Result CmsVolumeContainer::PopulateContainerCache(CmsTrCtx* ctx, const LcnTuple& tuple) {
    if (!IsTranslating()) {
        ++m_cacheFills;
        return api::kOk;
    }
    // Each nonzero cluster is counted by the other overload, so a tuple may add up to four here,
    // but only one when there is no translation.
    for (uint64_t lcn : tuple.Lcn) {
        if (lcn == 0) {
            continue;
        }
        const Result status = PopulateContainerCache(ctx, lcn);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// ---- container state ----

Result CmsVolumeContainer::AllocateDeallocateRange(CmsTrCtx* ctx, RANGE real, bool allocate,
                                                   bool count) {
    if (!IsTranslating()) {
        return api::kOk;
    }
    // Each round covers the part inside one container. With 16384 clusters per container, {16000,
    // 1000} is handled as 384 and then 616 clusters. A failure returns at once, and the parts
    // counted before it keep their change.
    while (real.Length != 0) {
        RANGE translated;
        // An allocation in a slot without a container makes one.
        Result status = RealRangeToContainerRange(ctx, real, &translated, allocate, nullptr);
        if (status != api::kOk) {
            return status;
        }
        SmsContainer* container = nullptr;
        status = GetContainerReference(ctx, ContainerNumberOf(translated.Start), &container);
        if (status != api::kOk) {
            return status;
        }
        SmsContainerRow* row = container->Row();
        if (allocate) {
            row->AllocatedClusters += translated.Length;
            // Counts once per container touched, so a range over two containers adds one to each.
            row->AllocationCount += count ? 1 : 0;
        } else {
            // Both counters stop at 0 instead of wrapping when more is freed than was counted.
            row->AllocatedClusters -= Min(row->AllocatedClusters, translated.Length);
            if (count && row->AllocationCount != 0) {
                --row->AllocationCount;
            }
        }
        container->MemFlags |= kRefs3ContainerDirty;
        ReleaseContainerReference(container);
        real.Start += translated.Length;
        real.Length -= translated.Length;
    }
    return api::kOk;
}

// Sets the stationary flag on each container under the real range. A slot without a container is
// an error here, whereas an allocation would make one.
Result CmsVolumeContainer::SetContainersInRealRangeStationary(CmsTrCtx* ctx, RANGE real) {
    if (!IsTranslating()) {
        return api::kOk;
    }
    while (real.Length != 0) {
        RANGE translated;
        Result status = RealRangeToContainerRange(ctx, real, &translated, false, nullptr);
        if (status != api::kOk) {
            return REFS_ERROR(LogOf(ctx, m_volume), status, kSource);
        }
        status =
            SetFlagOnContainer(ctx, ContainerNumberOf(translated.Start), kRefs3ContainerStationary);
        if (status != api::kOk) {
            return status;
        }
        real.Start += translated.Length;
        real.Length -= translated.Length;
    }
    return api::kOk;
}

// Sets a flag in the row, which the next checkpoint stores. A compacted container refuses it with
// kNtNotSupported. A flag that is already set does not mark the entry dirty, which spares a
// needless row write.
Result CmsVolumeContainer::SetFlagOnContainer(CmsTrCtx* ctx, uint64_t number, uint32_t flag) {
    SmsContainer* container = nullptr;
    Result status = GetContainerReference(ctx, number, &container);
    if (status != api::kOk) {
        return status;
    }
    SmsContainerRow* row = container->Row();
    if ((row->Flags & kRefs3ContainerCompacted) != 0) {
        status = REFS_ERROR(LogOf(ctx, m_volume), api::kNtNotSupported, kSource);
    } else if ((row->Flags & flag) == 0) {
        row->Flags |= flag;
        container->MemFlags |= kRefs3ContainerDirty;
    }
    ReleaseContainerReference(container);
    return status;
}

// The lasting form: it sets a flag in the stored row, while SetContainerStationaryVolatile only
// counts holds in memory.
Result CmsVolumeContainer::SetContainerStationary(CmsTrCtx* ctx, uint64_t number) {
    return SetFlagOnContainer(ctx, number, kRefs3ContainerStationary);
}

Result CmsVolumeContainer::SetContainerHasGlobalTableData(CmsTrCtx* ctx, uint64_t number) {
    return SetFlagOnContainer(ctx, number, kRefs3ContainerGlobalTableData);
}

namespace {

// Holds add up, so each one set needs one release. A release at 0 is ignored.
void MoveHold(SmsContainer* container, bool set) {
    if (set) {
        ++container->StationaryHolds;
    } else if (container->StationaryHolds != 0) {
        --container->StationaryHolds;
    }
}

}  // namespace

// Moves the hold count of a container and, if it is compacted, of the containers its extents lie
// in, because its clusters are really stored there. The checkpoint does not delete a container
// with holds, and ReserveContainers passes over it.
Result CmsVolumeContainer::SetContainerStationaryVolatile(CmsTrCtx* ctx, uint64_t number,
                                                          bool set) {
    if (!IsTranslating()) {
        m_stationaryHolds += set ? 1 : -1;
        return api::kOk;
    }
    if (ctx == nullptr) {
        // A release without a transaction (a page dropped by its cache):
        // the entry is loaded, since the hold was taken on it.
        SmsContainer* container = FindLoaded(number);
        if (container == nullptr) {
            return api::kNtNotFound;
        }
        MoveHold(container, set);
        if ((container->Row()->Flags & kRefs3ContainerCompacted) != 0) {
            const SmsContainerExtent* extents = container->Extents(m_checksumSlotBytes);
            for (uint32_t i = 0; i < container->Row()->ExtentCount; ++i) {
                // Without a transaction nothing can be read from the table, so containers that are
                // not loaded are passed over.
                if (SmsContainer* other = FindLoaded(ContainerNumberOf(extents[i].Start))) {
                    MoveHold(other, set);
                }
            }
        }
        return api::kOk;
    }
    SmsContainer* container = nullptr;
    Result status = PinContainer(ctx, number, &container, nullptr);
    if (status != api::kOk) {
        return status;
    }
    const SmsContainerRow* row = container->Row();
    const SmsContainerExtent* extents = container->Extents(m_checksumSlotBytes);
    const bool compacted = (row->Flags & kRefs3ContainerCompacted) != 0;
    // Counts the extents whose container has been pinned. Holds move only after all pins have
    // succeeded, so a failure changes none, and the cleanup releases exactly this many pins.
    uint32_t pinned = 0;
    if (compacted) {
        for (; pinned < row->ExtentCount; ++pinned) {
            SmsContainer* other = nullptr;
            status = PinContainer(ctx, ContainerNumberOf(extents[pinned].Start), &other, nullptr);
            if (status != api::kOk) {
                break;
            }
        }
    }
    if (status == api::kOk) {
        MoveHold(container, set);
        for (uint32_t i = 0; i < pinned; ++i) {
            if (SmsContainer* other = FindLoaded(ContainerNumberOf(extents[i].Start))) {
                MoveHold(other, set);
            }
        }
    }
    for (uint32_t i = 0; i < pinned; ++i) {
        UnpinContainer(nullptr, ctx, ContainerNumberOf(extents[i].Start), nullptr);
    }
    UnpinContainer(nullptr, ctx, number, nullptr);
    return status;
}

// With translation one hold is taken per run of adjacent clusters: a page of four adjacent
// clusters holds its container once. The release has to pass the same tuple, so that it forms the
// same runs.
Result CmsVolumeContainer::SetContainerStationaryVolatile(CmsTrCtx* ctx, const LcnTuple& tuple,
                                                          bool set) {
    if (!IsTranslating()) {
        for (uint64_t lcn : tuple.Lcn) {
            if (lcn != 0) {
                (void)SetContainerStationaryVolatile(ctx, ContainerNumberOf(lcn), set);
            }
        }
        return api::kOk;
    }
    RANGE runs[4];
    const uint32_t count = TupleRuns(tuple, runs);
    for (uint32_t i = 0; i < count; ++i) {
        const Result status =
            SetContainerStationaryVolatile(ctx, ContainerNumberOf(runs[i].Start), set);
        if (status != api::kOk) {
            // Turns the runs already done back the other way, so that a failed call does not leave
            // the tuple half held.
            for (uint32_t j = 0; j < i; ++j) {
                (void)SetContainerStationaryVolatile(ctx, ContainerNumberOf(runs[j].Start), !set);
            }
            return status;
        }
    }
    return api::kOk;
}

// Changes the integrity state of a container range and merges its checksums into the container's
// parity. The range must lie within one extent, since only the part covered by a single
// translation is worked on. Containers that are not tracked answer kOk without a change.
Result CmsVolumeContainer::SetContainerRangeValid(CmsTrCtx* ctx, const RANGE& range, bool valid,
                                                  uint8_t checksumType, uint32_t checksumOffset,
                                                  const void* checksums, bool undoing) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (!IsTranslating() || range.Length == 0) {
        return api::kOk;
    }
    // Inside an action only when the transaction commits its actions;
    // otherwise the undo records stay with the transaction.
    ActionScope action(ctx);
    Result status = api::kOk;
    if ((ctx->CoreFlags & kRefs3CoreStreamUndo) != 0) {
        status = action.Begin();
        if (status != api::kOk) {
            return status;
        }
    }
    // The translation overwrites the range it gets, while ApplyValidRuns still needs the container
    // address, so it works on a copy.
    RANGE offsetRange = range;
    RANGE real;
    const uint64_t number = ContainerNumberOf(range.Start);
    status = PinContainerRangeForRead(ctx, &offsetRange, &real, nullptr, 0, nullptr);
    if (status != api::kOk) {
        return action.End(status);
    }
    // The pin above has loaded the entry, so this needs no reference of its own; the pin keeps it
    // until the work is done.
    SmsContainer* container = FindLoaded(number);
    if (container == nullptr) {
        status = api::kNtNotFound;
    } else if ((container->Row()->Flags & kRefs3ContainerIntegrityFree) != 0) {
        status = api::kOk;  // not tracked
    } else if (m_integrity == nullptr) {
        status = REFS_ERROR(log, api::kNtNotSupported, kSource);
    } else {
        status = ApplyValidRuns(ctx, container, range, real, valid, checksumType, checksumOffset,
                                checksums, undoing);
    }
    UnpinContainer(nullptr, ctx, number, nullptr);
    return action.End(status);
}

// Handles one run after another: obtain the undo record, change the integrity bits, fill the
// record, merge the checksums. A failure ends the loop. Runs finished before it keep their
// records, from which the rollback restores them.
Result CmsVolumeContainer::ApplyValidRuns(CmsTrCtx* ctx, SmsContainer* container,
                                          const RANGE& range, const RANGE& real, bool valid,
                                          uint8_t checksumType, uint32_t checksumOffset,
                                          const void* checksums, bool undoing) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(m_checksumKind);
    const uint8_t shift = m_volume->GetClusterShift();
    // The runs to change: the whole translated range, or the runs of set
    // integrity bits when invalidating.
    if (real.Length > (uint64_t{1} << 24)) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    uint8_t* bits = nullptr;
    // Invalidation concerns only clusters whose bit is set now. An undo replays exactly the run in
    // its record and so needs no bitmap.
    if (!valid && !undoing) {
        // One bit per cluster; the limit of 2^24 clusters keeps this at 2 MiB or less.
        bits =
            static_cast<uint8_t*>(m_pMM->Malloc(size_t((real.Length + 7) / 8), api::kMallocZero));
        if (bits == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        const Result status = m_integrity->GetRangeBitmap(ctx, real, bits, uint32_t(real.Length));
        if (status != api::kOk) {
            m_pMM->Free(bits);
            return status;
        }
    }
    // Two origins are in play: at counts from the start of the range and gives the index into
    // checksums, while this offset counts from the start of the container and gives the position
    // in the parity.
    const uint64_t inContainer = range.Start & (m_clustersPerContainer - 1);
    Result status = api::kOk;
    uint64_t at = 0;
    while (status == api::kOk && at < real.Length) {
        uint64_t runLength = real.Length - at;
        if (bits != nullptr) {
            // Skips clear bits, then collects the set ones: bits 0, 1, 1, 0, 1 give a run of two
            // at 1 and a run of one at 4. An empty run means that no set bit is left.
            while (at < real.Length && !BitSet(bits, at)) {
                ++at;
            }
            uint64_t end = at;
            while (end < real.Length && BitSet(bits, end)) {
                ++end;
            }
            runLength = end - at;
            if (runLength == 0) {
                break;
            }
        }
        // The checksum rows calculate in bytes. With a cluster shift of 12, three clusters are
        // 12288 bytes, which at a chunk shift of 12 means three entries.
        const uint32_t runBytes = uint32_t(runLength << shift);
        const uint32_t runIndex = family->GetChecksumOffset(m_volume, uint32_t(at << shift));
        const uint32_t checksumLength =
            checksums != nullptr ? family->GetChecksumLength(m_volume, runBytes) : 0;
        SmsUndoRecord* record = nullptr;
        uint8_t* payload = nullptr;
        // Payload and record are obtained before the state changes, so that running out of memory
        // leaves this run untouched.
        if (!undoing) {
            payload = static_cast<uint8_t*>(
                m_pMM->Malloc(kValidUndoHeader + checksumLength, api::kMallocZero));
            record = payload != nullptr ? ctx->AllocateUndo(nullptr, kRefs3UndoContainerValidState,
                                                            kValidUndoHeader + checksumLength, 0)
                                        : nullptr;
            if (record == nullptr) {
                if (payload != nullptr) {
                    m_pMM->Free(payload);
                }
                status = REFS_ERROR(log, api::kErrNoMemory, kSource);
                break;
            }
        }
        bool changed = false;
        status = m_integrity->SetClearIntegrityState(ctx, RANGE{real.Start + at, runLength}, valid,
                                                     &changed, undoing);
        if (status == api::kOk && payload != nullptr) {
            // The run alone: its rollback must not touch the clusters of the
            // range that kept their state.
            const RANGE run{range.Start + at, runLength};
            std::memcpy(payload, &run, sizeof(run));
            // Stores the opposite of the new state, which is what a rollback has to set.
            payload[16] = valid ? 0 : 1;
            payload[17] = checksumType;
            std::memcpy(payload + 20, &checksumLength, 4);
            if (checksums != nullptr && checksumLength != 0) {
                // The run's entries are moved to index 0 of the payload, where AbortValidUndo
                // expects them.
                status = family->CopyChecksum(m_volume, checksumOffset + runIndex, checksums,
                                              runBytes, 0, payload + kValidUndoHeader);
            }
        }
        // AllocateUndo can return a marker in place of a real record; a marker is neither filled
        // nor freed.
        if (record != nullptr && !IsRefs3UndoMarker(record)) {
            if (status == api::kOk) {
                ctx->FormatUndoRecord(record, nullptr, payload);
            } else {
                ctx->FreeUndoRecord(record);
            }
        }
        if (payload != nullptr) {
            m_pMM->Free(payload);
        }
        if (status == api::kOk && checksums != nullptr && checksumLength != 0) {
            // Position of the run in the container, in entries: cluster offset 5 with cluster and
            // chunk shift 12 is byte 20480 and entry 5. Parity adds in a field of characteristic
            // 2, so merging the same entries at the same position again takes them out. That is
            // why setting, invalidating and undoing share this step.
            const uint32_t position =
                family->GetChecksumOffset(m_volume, uint32_t((inContainer + at) << shift));
            status = family->MergeChecksums(m_volume, checksumOffset + runIndex, checksums,
                                            runBytes, position, container->ChecksumArea());
            container->MemFlags |= kRefs3ContainerDirty;
        }
        at += runLength;
    }
    if (bits != nullptr) {
        m_pMM->Free(bits);
    }
    return status;
}

// Clears the range's bits in the allocation bitmap of a compacted container and lowers its cluster
// count. Other containers are left alone with kOk. Once the count is 0 the checkpoint may delete
// the container.
Result CmsVolumeContainer::UpdateCompactedAllocationBitmap(CmsTrCtx* ctx, const RANGE& range) {
    if (!IsTranslating()) {
        return api::kOk;
    }
    SmsContainer* container = nullptr;
    Result status = GetContainerReference(ctx, ContainerNumberOf(range.Start), &container);
    if (status != api::kOk) {
        return status;
    }
    if ((container->Row()->Flags & kRefs3ContainerCompacted) == 0 || m_indexTable == nullptr) {
        ReleaseContainerReference(container);
        return api::kOk;
    }
    ActionScope action(ctx);
    status = action.Begin();
    if (status == api::kOk) {
        SmsContainerRow* row = container->Row();
        row->AllocatedClusters -= Min(row->AllocatedClusters, range.Length);
        container->MemFlags |= kRefs3ContainerDirty;
        const SmsContainerKey key{container->Number(), 0, kRefs3ContainerKindCompactedAlloc};
        const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
        CmsRow pinned;
        SmsLookupStack stack{};
        // The bitmap is changed in place below, so this pin passes 1 where the lookups that only
        // read pass 0.
        status = m_indexTable->PinRow(ctx, &k, 1, &pinned, &stack, nullptr);
        if (status == api::kOk) {
            auto* value = const_cast<uint8_t*>(static_cast<const uint8_t*>(pinned.Value));
            const uint64_t offset = range.Start & (m_clustersPerContainer - 1);
            const uint64_t bitmapBytes = m_clustersPerContainer / 8;
            // Byte 20 says where the bitmap starts. Both the bitmap and the range must fit, or the
            // loop would write past the row value.
            if (value == nullptr || pinned.ValueLength <= 20 ||
                value[20] + bitmapBytes > pinned.ValueLength ||
                offset + range.Length > m_clustersPerContainer) {
                status = api::kNtCorruptTable;
            } else {
                uint8_t* bitmap = value + value[20];
                for (uint64_t b = offset; b < offset + range.Length; ++b) {
                    // Clears one bit and leaves its neighbours: cluster 10 is bit 2 of byte 1, so
                    // that byte is masked with 0xFB.
                    bitmap[b / 8] = uint8_t(bitmap[b / 8] & ~(1u << (b & 7)));
                }
            }
        } else {
            // The cluster count has already been lowered while the bitmap could not be reached;
            // the flag records this in the row.
            container->Row()->Flags |= kRefs3ContainerCompactBitmapFailed;
        }
        (void)ctx->CleanupLookupStack(&stack);
    }
    status = action.End(status);
    ReleaseContainerReference(container);
    return status;
}

// Transfers no data. It answers whether the clusters of the byte range, widened to whole
// compression units, are set in the container's bitmap: kOk if they are, kNtUnsuccessful if one is
// missing.
Result CmsVolumeContainer::ReadCompressedContainerRange(CmsTrCtx* ctx, uint64_t bytePosition,
                                                        uint32_t byteLength, bool*) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (!IsTranslating() || m_indexTable == nullptr) {
        return REFS_ERROR(log, api::kNtNotSupported, kSource);
    }
    const uint64_t unit = m_volume->GetCompressionUnitSize();
    if (unit == 0) {
        return REFS_ERROR(log, api::kNtNotSupported, kSource);
    }
    const uint8_t shift = m_volume->GetClusterShift();
    // Start and end fall on unit borders. With a unit of 65536 and a rounding of 65535, position
    // 70000 and length 1000 give first = 65536 and last = 131072, which at a cluster shift of 12
    // is a span of 16 clusters.
    const uint64_t first = bytePosition / unit * unit;
    const uint64_t last =
        (bytePosition + byteLength + m_volume->GetCompressionRounding()) / unit * unit;
    const uint64_t cluster = first >> shift;
    const uint64_t number = ContainerNumberOf(cluster);
    SmsContainer* container = nullptr;
    Result status = PinContainer(ctx, number, &container, nullptr);
    if (status != api::kOk) {
        return status;
    }
    const SmsContainerKey key{number, 0, kRefs3ContainerKindCompressed};
    const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
    CmsRow row;
    SmsLookupStack stack{};
    status = m_indexTable->PinRow(ctx, &k, 0, &row, &stack, nullptr);
    if (status == api::kOk) {
        const auto* value = static_cast<const uint8_t*>(row.Value);
        const uint64_t bitmapBytes = m_clustersPerContainer / 8;
        const uint64_t offset = cluster & (m_clustersPerContainer - 1);
        // An end that is not past the start gives 0 instead of a wrapped difference; the first
        // cluster is tested all the same.
        const uint64_t span = last > first ? (last - first) >> shift : 0;
        if (value == nullptr || row.ValueLength <= 40 ||
            value[40] + bitmapBytes > row.ValueLength) {
            status = api::kNtCorruptTable;
        } else {
            const uint8_t* bitmap = value + value[40];
            status = BitSet(bitmap, offset) ? api::kOk : api::kNtUnsuccessful;
            for (uint64_t b = offset; status == api::kOk && b < offset + span; ++b) {
                // The bitmap covers a single container, so a range that runs over its end counts
                // as missing.
                if (b >= m_clustersPerContainer || !BitSet(bitmap, b)) {
                    status = api::kNtUnsuccessful;
                }
            }
        }
    }
    (void)ctx->CleanupLookupStack(&stack);
    UnpinContainer(nullptr, ctx, number, nullptr);
    return status;
}

// ---- population, reservation, checkpoint ----

Result CmsVolumeContainer::PrePopulateContainers(CmsTrCtx* ctx) {
    if (!IsTranslating()) {
        return api::kOk;
    }
    const uint64_t clusters = m_volume->GetClusterCount();
    // Starts once in each slot, including a partial one at the end of the volume. Slots that
    // already have a container keep it, so the call can be repeated.
    for (uint64_t start = 0; start < clusters; start += m_clustersPerContainer) {
        RANGE out;
        const Result status = RealRangeToContainerRange(ctx, RANGE{start, m_clustersPerContainer},
                                                        &out, true, nullptr);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Makes a run cache unless one is already set. m_ownRuns records that this one belongs to the
// object and is deleted in Shutdown.
Result CmsVolumeContainer::InitializeCachedRuns(CmsTrCtx* ctx) {
    if (m_cachedRuns != nullptr) {
        return api::kOk;
    }
    auto* runs = new (m_pMM) CmsCachedRuns(m_pMM);
    if (runs == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kErrNoMemory, kSource);
    }
    const Result status = runs->Init(ctx, m_pMM);
    if (status != api::kOk) {
        delete runs;
        return REFS_ERROR(LogOf(ctx, m_volume), status, kSource);
    }
    m_ownRuns = runs;
    m_cachedRuns = runs;
    return api::kOk;
}

// Counts a reserved range for its storage tier, against which ReserveContainers holds the limit.
// Tiers above TierMediaSsd are returned but not counted, which keeps the index inside the array.
TIER_MEDIA_TYPE CmsVolumeContainer::AddReservedContainer(CmsTrCtx* ctx, const RANGE& real) {
    const TIER_MEDIA_TYPE tier = m_volume->GetStorageTierForRange(ctx, real);
    if (tier <= TierMediaSsd) {
        ++m_reservedPerTier[tier];
    }
    return tier;
}

uint32_t CmsVolumeContainer::ReservationLimit(TIER_MEDIA_TYPE media) const {
    uint32_t limit = m_maxReserved;
    if (media == TierMediaSsd) {
        // For SSD the limit is lowered by a fiftieth, but by at least 1: 200 gives 196, 30 gives
        // 29, and 1 gives 0.
        const uint32_t cut = m_maxReserved / 50 > 1 ? m_maxReserved / 50 : 1;
        limit = limit > cut ? limit - cut : 0;
    }
    return limit;
}

// Falls back to the container size when there is no global allocator or its region size is 0.
// ReserveContainers divides by the result, so it must not be 0.
uint64_t CmsVolumeContainer::ReservationGranule() const {
    const CmsAllocatorBase* global = m_volume->GetGlobalAllocator();
    const uint64_t granule = global != nullptr ? global->GetRegionClusters() : 0;
    return granule != 0 ? granule : m_clustersPerContainer;
}

Result CmsVolumeContainer::IsChunkFree(CmsTrCtx* ctx, const RANGE& chunk, bool* isFree) {
    return m_volume->IsRangeFree(ctx, chunk, isFree, 0);
}

Result CmsVolumeContainer::ReserveChunk(CmsTrCtx* ctx, const RANGE& chunk) {
    CmsGlobalAllocator* global = m_volume->GetGlobalAllocator();
    if (global == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    return global->ReserveAllocatorRange(ctx, chunk);
}

// Without a global allocator there is nothing to lock and the answer is kOk. Each success is
// paired with UnlockReservations.
Result CmsVolumeContainer::LockReservations(CmsTrCtx* ctx) {
    CmsGlobalAllocator* global = m_volume->GetGlobalAllocator();
    return global != nullptr ? global->LockTableAllocator(ctx) : api::kOk;
}

void CmsVolumeContainer::UnlockReservations(CmsTrCtx* ctx) {
    if (CmsGlobalAllocator* global = m_volume->GetGlobalAllocator()) {
        global->UnlockTableAllocator(ctx);
    }
}

// Settles open reservation targets, then has the global allocator store its view.
// ReserveContainers calls this inside its own action, so a failure here aborts the whole pass.
Result CmsVolumeContainer::FinishReservations(CmsTrCtx* ctx) {
    SmsVolumeReservations& held = m_volume->Reservations();
    if (held.FirstTarget != 0 || held.SecondTarget != 0) {
        uint64_t none = 0;
        SmsReservationRecord record{};
        const Result status =
            m_volume->ReserveForFailableOperationSlow(ctx, none, false, &record, false, false);
        if (status != api::kOk) {
            return status;
        }
        // The request was for an amount of 0, so whatever the slow path recorded is not needed and
        // is given back at once.
        if (record.Amount != 0) {
            m_volume->ProcessReservationUndo(&record);
        }
    }
    CmsGlobalAllocator* global = m_volume->GetGlobalAllocator();
    if (global == nullptr) {
        return api::kOk;
    }
    Result status = global->LockTableAllocator(ctx);
    // The view is stored under the lock, which is released whether or not the store succeeded.
    if (status == api::kOk) {
        status = global->PersistFilteredView(ctx);
        global->UnlockTableAllocator(ctx);
    }
    return status;
}

// Goes through the cached runs granule by granule, gives each granule a container and reserves
// those that are free, until the tier's limit is reached. InitializeCachedRuns must have run
// before. The whole pass is one action.
Result CmsVolumeContainer::ReserveContainers(CmsTrCtx* ctx, TIER_MEDIA_TYPE media) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (!IsTranslating()) {
        return api::kOk;
    }
    if (ctx == nullptr || m_cachedRuns == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint32_t limit = ReservationLimit(media);
    const uint64_t granule = ReservationGranule();
    const uint64_t clusters = m_volume->GetClusterCount();
    ActionScope action(ctx);
    Result status = action.Begin();
    if (status != api::kOk) {
        return status;
    }
    for (uint32_t i = 0; status == api::kOk && i < m_cachedRuns->RunCount(); ++i) {
        const SmsCachedRun* run = m_cachedRuns->Run(i);
        // Runs on TierMediaSsd or above are left out, so the tier index used in the loop below
        // stays within the array.
        if ((media != TierMediaAny && run->AllocationMedia != media) ||
            run->TierMedia == TierMediaSsd || run->TierMedia > TierMediaSsd) {
            continue;
        }
        // The run inside the volume, on whole granules.
        const uint64_t end = Min(run->Start + run->Length, clusters) / granule * granule;
        // The start is rounded up and the end down: with a granule of 16384, the run {10000,
        // 60000} leaves 16384 to 65536, which is three granules. A run without a whole granule
        // yields no round.
        const uint64_t first = (run->Start + granule - 1) / granule * granule;
        for (uint64_t at = first;
             status == api::kOk && at + granule <= end && m_reservedPerTier[run->TierMedia] < limit;
             at += granule) {
            const RANGE chunk{at, granule};
            RANGE translated;
            status = RealRangeToContainerRange(ctx, chunk, &translated, true, nullptr);
            if (status != api::kOk) {
                break;
            }
            SmsContainer* container = nullptr;
            status = GetContainerReference(ctx, ContainerNumberOf(translated.Start), &container);
            if (status != api::kOk) {
                break;
            }
            // A container that is held in place or carries the skip flag is passed over, and the
            // walk goes on with the next granule. Both are read before the reference is released.
            const bool skip = container->StationaryHolds != 0 ||
                              (container->Row()->Flags & kRefs3ContainerReserveSkip) != 0;
            ReleaseContainerReference(container);
            if (skip) {
                continue;
            }
            // The test for free space and the reservation share one lock, so that nobody else can
            // take the chunk between the two.
            status = LockReservations(ctx);
            if (status != api::kOk) {
                break;
            }
            bool isFree = false;
            status = IsChunkFree(ctx, chunk, &isFree);
            if (status == api::kOk && isFree) {
                status = ReserveChunk(ctx, chunk);
                if (status == api::kOk) {
                    // A reservation is booked in three places: the volume's reservations, the root
                    // data and the count per tier. The root data is only marked as changed and
                    // waits for the checkpoint.
                    m_volume->Reservations().Container += granule;
                    m_rootData.ReservedClusters += granule;
                    m_tableFlags |= kRootDataChanged;
                    (void)AddReservedContainer(ctx, chunk);
                }
            }
            UnlockReservations(ctx);
        }
    }
    if (status == api::kOk) {
        status = FinishReservations(ctx);
    }
    status = action.End(status);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// The flag is cleared only after a successful write, so the next checkpoint tries again after a
// failure.
Result CmsVolumeContainer::WriteRootData(CmsTrCtx* ctx) {
    const Result status = m_table->UpdateDataWithRoot(ctx, &m_rootData, sizeof(m_rootData), 0);
    if (status == api::kOk) {
        m_tableFlags &= ~kRootDataChanged;
    }
    return status;
}

// Works in a fixed order: the root data, then the deletion of empty compacted containers, then the
// dirty rows. With deletion first, no row is written for a container that is about to go.
Result CmsVolumeContainer::PersistContainerInfoDuringCheckpoint(CmsTrCtx* ctx) {
    if (!IsTranslating()) {
        return api::kOk;
    }
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if ((m_tableFlags & kRootDataChanged) != 0) {
        const Result status = WriteRootData(ctx);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    // Empty compacted containers without holds go, one walk each (the walk
    // does not survive a deletion).
    for (uint32_t round = 0, rounds = m_hash.EntryCount(); round < rounds; ++round) {
        // Each round starts a fresh walk and deletes at most one container. The number of rounds
        // is fixed by the entry count at the start, so the loop ends.
        SmsHashQuickIndex position{};
        SmsContainer* doomed = nullptr;
        for (SmsHashEntry* e = m_hash.Next(&position); e != nullptr; e = m_hash.Next(&position)) {
            auto* container = reinterpret_cast<SmsContainer*>(e);
            const SmsContainerRow* row = container->Row();
            // A reference count of 0 matters because DeleteContainer takes one itself and goes
            // through only if that is the sole one.
            if ((row->Flags & kRefs3ContainerCompacted) != 0 && row->AllocatedClusters == 0 &&
                container->StationaryHolds == 0 && container->RefCount == 0 &&
                (container->MemFlags & kDeleteRefused) == 0) {
                doomed = container;
                break;
            }
        }
        if (doomed == nullptr) {
            break;
        }
        if (DeleteContainer(ctx, doomed->Number()) != api::kOk) {
            // Kept; not tried again in this checkpoint.
            doomed->MemFlags |= kDeleteRefused;
        }
    }
    {
        // Removes the marks again, so that the next checkpoint gives the refused containers
        // another try.
        SmsHashQuickIndex position{};
        for (SmsHashEntry* e = m_hash.Next(&position); e != nullptr; e = m_hash.Next(&position)) {
            reinterpret_cast<SmsContainer*>(e)->MemFlags &= ~kDeleteRefused;
        }
    }
    SmsHashQuickIndex position{};
    for (SmsHashEntry* e = m_hash.Next(&position); e != nullptr; e = m_hash.Next(&position)) {
        auto* container = reinterpret_cast<SmsContainer*>(e);
        if ((container->MemFlags & kRefs3ContainerDirty) == 0) {
            continue;
        }
        // The entry is already loaded, so this call does not change the hash under the walk. A
        // failure stops here, and the containers not yet written stay dirty.
        const Result status = PersistContainer(ctx, container->Number());
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Writes the in-memory row over the one in the table. The length follows the extent count but
// never exceeds RowLength, the size of the row behind the entry.
Result CmsVolumeContainer::WriteRow(CmsTrCtx* ctx, SmsContainer* container) {
    const uint32_t length = uint32_t(sizeof(SmsContainerRow)) +
                            kRefs3ContainerChecksumSlots * m_checksumSlotBytes +
                            container->Row()->ExtentCount * uint32_t(sizeof(SmsContainerExtent));
    const CmsRow row(container->Row(), sizeof(SmsContainerKey), container->Row(),
                     length <= container->RowLength ? length : container->RowLength);
    return m_table->IsMetaTable() ? m_table->UpdateMetaRow(ctx, &row)
                                  : m_table->UpdateInIndex(ctx, &row);
}

Result CmsVolumeContainer::PersistContainer(CmsTrCtx* ctx, uint64_t number) {
    if (!IsTranslating()) {
        return api::kOk;
    }
    ActionScope action(ctx);
    Result status = action.Begin();
    if (status != api::kOk) {
        return status;
    }
    SmsContainer* container = nullptr;
    status = GetContainerReference(ctx, number, &container);
    if (status == api::kOk) {
        status = WriteRow(ctx, container);
    }
    status = action.End(status);
    if (container != nullptr) {
        // The mark goes only after the action has succeeded; otherwise the row is written again at
        // a later checkpoint.
        if (status == api::kOk) {
            container->MemFlags &= ~kRefs3ContainerDirty;
        }
        ReleaseContainerReference(container);
    }
    if (status != api::kOk) {
        return REFS_ERROR(LogOf(ctx, m_volume), status, kSource);
    }
    return api::kOk;
}

// A missing row counts as deleted, and without an index table there is nothing to delete. Callers
// can thus remove rows that a container may never have had.
Result CmsVolumeContainer::DeleteIndexRow(CmsTrCtx* ctx, uint64_t number, uint32_t index,
                                          uint32_t kind) {
    if (m_indexTable == nullptr) {
        return api::kOk;
    }
    const SmsContainerKey key{number, index, kind};
    const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
    const Result status = m_indexTable->IsMetaTable() ? m_indexTable->DeleteMetaRow(ctx, &k, 0)
                                                      : m_indexTable->DeleteFromIndex(ctx, &k, 0);
    return status == api::kNtNotFound ? api::kOk : status;
}

Result CmsVolumeContainer::DeleteCompressionUnitOffsetsForContainer(CmsTrCtx* ctx,
                                                                    SmsContainer* container) {
    if (container == nullptr) {
        return REFS_ERROR(LogOf(ctx, m_volume), api::kNtInvalidParameter, kSource);
    }
    // One row covers a fixed number of clusters, so the row indexes follow from the container
    // size: if it were 1024 clusters, a container of 16384 would have the rows 0 to 15.
    const uint32_t rows = uint32_t(m_clustersPerContainer / kRefs3ContainerClustersPerUnitRow);
    for (uint32_t i = 0; i < rows; ++i) {
        const Result status =
            DeleteIndexRow(ctx, container->Number(), i, kRefs3ContainerKindUnitOffsets);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Removes the index rows and the container row in one action, and only after it has succeeded the
// slot and the entry. If someone else holds a reference, the action is aborted and the answer is
// kNtConnectionActive, with table and entry as before.
Result CmsVolumeContainer::DeleteContainer(CmsTrCtx* ctx, uint64_t number) {
    api::IBaseLog* log = LogOf(ctx, m_volume);
    if (!IsTranslating()) {
        return REFS_ERROR(log, api::kNtNotSupported, kSource);
    }
    ActionScope action(ctx);
    Result status = action.Begin();
    if (status != api::kOk) {
        return status;
    }
    SmsContainer* container = nullptr;
    status = GetContainerReference(ctx, number, &container);
    if (status == api::kOk) {
        status = DeleteIndexRow(ctx, number, 0, kRefs3ContainerKindUnitOffsets);
    }
    if (status == api::kOk) {
        status = DeleteCompressionUnitOffsetsForContainer(ctx, container);
    }
    if (status == api::kOk) {
        const SmsContainerKey key{number, 0, kRefs3ContainerKindRow};
        const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
        status = m_table->IsMetaTable() ? m_table->DeleteMetaRow(ctx, &k, 0)
                                        : m_table->DeleteFromIndex(ctx, &k, 0);
        if (status == api::kNtNotFound) {
            status = api::kOk;
        }
    }
    // The count includes the reference taken above, so 1 means nobody else. Another holder would
    // be left with a pointer to freed memory.
    if (status == api::kOk && container->RefCount != 1) {
        status = api::kNtConnectionActive;
    }
    status = action.End(status);
    if (container == nullptr) {
        return status;
    }
    if (status != api::kOk) {
        ReleaseContainerReference(container);
        return status == api::kNtConnectionActive ? status : REFS_ERROR(log, status, kSource);
    }
    // Gone from the table: the slot it backed is free again.
    if ((container->Row()->Flags & kRefs3ContainerCompacted) == 0 && m_realToContainer != nullptr) {
        // The whole array is searched for the number. Compacted containers skip this, because they
        // are not entered in it when the rows are read.
        for (uint64_t slot = 0; slot < m_realSlots; ++slot) {
            if (m_realToContainer[slot] == number) {
                m_realToContainer[slot] = 0;
            }
        }
    }
    (void)m_hash.Delete(number);
    // The reference taken above ends with the entry itself, so it is not released separately.
    // Pointers to this container are dead from here on.
    FreeEntry(container);
    return api::kOk;
}

}  // namespace VOZD
