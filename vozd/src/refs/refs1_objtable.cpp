// The object table and the parent-child table of a ReFS 1.x volume.
#include "vozd/src/refs/refs1_objtable.h"

#include <cstring>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Both insert paths, for object rows and for parent-child links, pass this same value to
// InsertRow.
constexpr uint32_t kSplitPercent = 98;
// Flags for PinRow in the two PreCow methods, which pin rows ahead of a change. The lookups that
// only read pass 0 instead.
constexpr uint32_t kPinForWrite = 0x8001;

// Holds a context flag for the length of a call.
class FlagScope {
public:
    // The old state of the flag is read in the initializer list, before the body sets it. Read
    // afterwards, it would always look set and the destructor would never clear it.
    FlagScope(CmsTrCtx1* ctx, uint32_t flag)
        : m_ctx(ctx), m_had((ctx->Flags & flag) != 0), m_flag(flag) {
        ctx->Flags |= flag;
    }
    ~FlagScope() {
        // If the flag was already set on entry it stays set, so nested scopes work: the inner one
        // leaves the flag to the outer one.
        if (!m_had) {
            m_ctx->Flags &= ~m_flag;
        }
    }
    // A copy would run the destructor a second time and could clear the flag while the original
    // scope is still open.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    CmsTrCtx1* m_ctx;
    bool m_had;
    uint32_t m_flag;
};

// Pins the row with the key into a pooled stack and releases it again;
// value (may be null) receives a copy of at most valueRoom bytes and
// valueLength the stored length.
Result PinAndRelease(CmsTrCtx1* ctx, CmsBPlusTable1* table, const void* key, uint32_t keyLength,
                     uint32_t flags, void* value, uint32_t valueRoom, uint32_t* valueLength) {
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    table->InitializeLookupStack(stack);
    CmsRow search(key, keyLength, nullptr, 0);
    CmsRow found;
    status = table->PinRow(ctx, &search, flags, &found, stack, nullptr);
    if (status == api::kOk) {
        // This is the stored length, not the copied one, so it can exceed valueRoom. Callers
        // compare it with what they need to detect short rows.
        if (valueLength != nullptr) {
            *valueLength = found.ValueLength;
        }
        if (value != nullptr) {
            uint32_t copy = found.ValueLength < valueRoom ? found.ValueLength : valueRoom;
            // The copy is made while the row is still pinned, since found.Value must not be relied
            // on once the stack is unpinned. On a failed lookup neither output is touched.
            std::memcpy(value, found.Value, copy);
        }
    }
    // Runs after a failed PinRow too. The pins go before the stack returns to the pool, or the
    // next user of the stack would receive it with pins still held.
    table->UnpinInIndex(ctx, stack, 0);
    ctx->PushLookupStack(stack);
    return status;
}

}  // namespace

// Computes the clusters to set aside for one object table update: one step per tree level plus
// one, each costing twice the allocator height plus one, rounded up to a whole granule. With
// heights 2 and 1 and a shift of 2, this gives 3 * 3 = 9, rounded up to 12.
uint64_t Refs1ObjectTableUpdateUnit(uint32_t objectTableHeight, uint32_t allocatorTableHeight,
                                    uint32_t granularityShift) {
    uint64_t unit = (uint64_t{objectTableHeight} + 1) * (2 * uint64_t{allocatorTableHeight} + 1);
    // Shifting a 64-bit value by 64 or more is undefined, so shifts from 63 up skip the rounding
    // and return the raw count.
    if (granularityShift >= 63) {
        return unit;
    }
    uint64_t granule = uint64_t{1} << granularityShift;
    return ((unit + granule - 1) >> granularityShift) << granularityShift;
}

CmsObjectTable1::CmsObjectTable1(api::IBaseMemoryManager* mm, CFileSystemRefs1* volume)
    : m_pMM(mm), m_volume(volume) {}

CmsObjectTable1::~CmsObjectTable1() {
    Shutdown();
}

// May be called more than once: each slot is cleared before its table is released, so the
// destructor finds nothing left after an explicit call. Caching is torn down first because Release
// may end the table's life.
void CmsObjectTable1::Shutdown() {
    for (CmsBPlusTable1** slot : {&m_table, &m_parentChild}) {
        CmsBPlusTable1* table = *slot;
        if (table == nullptr) {
            continue;
        }
        *slot = nullptr;
        table->UninitializeCaching();
        table->Release();
    }
}

// Shared setup for both tables. When opening, root is input and says where the tree lives; when
// creating, root is output and receives the newly allocated cluster. Past the argument check, each
// failure aborts the transaction here, so callers just pass the status on.
Result CmsObjectTable1::InitializeOne(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root,
                                      uint64_t objectNumber, uint32_t schemaId,
                                      CmsBPlusTable1** target) {
    // A target that is already filled is refused, as overwriting it would lose the reference to
    // the existing table.
    if (ctx == nullptr || root == nullptr || m_volume == nullptr || *target != nullptr) {
        return api::kNtInvalidParameter;
    }
    if (!open) {
        CmsAllocator* allocator = m_volume->GetMediumAllocator();
        if (allocator == nullptr) {
            ctx->Abort();
            return api::kNtInvalidParameter;
        }
        RANGE run{0, 0};
        // Asks for one granule, or for a single cluster when the allocator reports a granularity
        // of 0.
        RANGE request{0, allocator->Granularity() == 0 ? 1 : allocator->Granularity()};
        Result status =
            allocator->AllocateLcns(ctx, &run, request, objectNumber, false, nullptr, nullptr);
        if (status != api::kOk) {
            ctx->Abort();
            return status;
        }
        // The rest of the reference is zeroed so that a new root carries no leftover checksum data
        // from the caller.
        std::memset(root, 0, sizeof(*root));
        root->Lcn = run.Start;
    }
    CmsSchemaTable1* schemas = m_volume->GetSchemaTable();
    const SmsPropertyDef1* def = schemas == nullptr ? nullptr : schemas->FindDefinition(schemaId);
    // A new tree gets a null root reference but still the cluster number just allocated; an
    // existing one gets both.
    CmsBPlusTable1* table =
        m_volume->ProduceBTableObject(def, objectNumber, open ? root : nullptr, root->Lcn, 1, 0);
    if (table == nullptr) {
        ctx->Abort();
        return api::kErrNoMemory;
    }
    table->SetTableFlags(kRefs1BtVolumeAllocator);
    SmsBigIdentifier1 identifier{0, objectNumber};
    Result status = table->CreateIndex(ctx, nullptr, &identifier, open, 0, nullptr, false);
    if (status != api::kOk) {
        ctx->Abort();
        // The target is still null here, so this release is the only one and Shutdown will not see
        // the table.
        table->Release();
        return status;
    }
    *target = table;
    return api::kOk;
}

Result CmsObjectTable1::InitializeTable(CmsTrCtx1* ctx, bool open, LcnWithChecksum1* root) {
    Result status =
        InitializeOne(ctx, open, root, kRefs1ObjectTableObject, kRefs1SchemaObjectTable, &m_table);
    if (status != api::kOk) {
        return status;
    }
    // Only an existing table can hold identifiers, so the highest one in use is recovered from its
    // last row.
    if (open) {
        CmsRowWithBuffer* row = nullptr;
        status = ctx->PopRow(&row);
        if (status != api::kOk) {
            ctx->Abort();
            return status;
        }
        status = m_table->FindLastInIndex(ctx, row);
        if (status == api::kOk) {
            SmsBigIdentifier1 last{0, 0};
            if (row->Row.Key.Length < sizeof(last)) {
                status = api::kNtFileCorrupt;
            } else {
                std::memcpy(&last, row->Row.Key.Data, sizeof(last));
                // A last identifier at or below the floor is not kept; the field is then zero,
                // just as for an empty table.
                m_lastObjectId = last.Low > kRefs1LastObjectFloor ? last : SmsBigIdentifier1{0, 0};
            }
        } else if (status == api::kNtNotFound) {
            // An empty table is a valid state, so not-found is turned into success.
            m_lastObjectId = {0, 0};
            status = api::kOk;
        }
        // The row goes back to the pool before the status is tested, so the failure path returns
        // it as well.
        ctx->PushRow(row);
        if (status != api::kOk) {
            ctx->Abort();
            return status;
        }
    }
    return ctx->Commit(false);
}

Result CmsObjectTable1::InitializeParentChildTable(CmsTrCtx1* ctx, bool open,
                                                   LcnWithChecksum1* root) {
    Result status = InitializeOne(ctx, open, root, kRefs1ParentChildObject, kRefs1SchemaParentChild,
                                  &m_parentChild);
    if (status != api::kOk) {
        return status;
    }
    return ctx->Commit(false);
}

// Missing parts count as 0, so without a table and a volume the unit is (0 + 1) * (0 + 1) = 1.
uint64_t CmsObjectTable1::UpdateUnit() const {
    uint32_t height = m_table == nullptr ? 0 : m_table->Height();
    uint32_t allocatorHeight = 0;
    if (m_table != nullptr && m_table->Allocator() != nullptr &&
        m_table->Allocator()->AllocatorTable() != nullptr) {
        allocatorHeight = m_table->Allocator()->AllocatorTable()->Height();
    }
    uint32_t shift = 0;
    if (m_volume != nullptr && m_volume->GetMediumAllocator() != nullptr) {
        shift = m_volume->GetMediumAllocator()->GranularityShift();
    }
    return Refs1ObjectTableUpdateUnit(height, allocatorHeight, shift);
}

// Announces one coming update and makes sure the volume's second reserve covers it along with
// those already pending. PreCowIdentifier or AddIdentifierAtLcn later takes the announcement back
// by lowering m_pendingUpdates.
Result CmsObjectTable1::ReserveForObjectTableUpdate(CmsTrCtx1* ctx) {
    if (m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    uint64_t unit = UpdateUnit();
    // The extra one is the update being announced. With a unit of 12 and 2 pending, the total is
    // 36; if the reserve already holds that much, only the counter changes. A negative counter is
    // taken as 0, since the cast would turn it into a huge number.
    uint64_t total = unit * (uint64_t(m_pendingUpdates < 0 ? 0 : m_pendingUpdates) + 1);
    if (m_volume->SecondReservedCount() >= total) {
        ++m_pendingUpdates;
        return api::kOk;
    }
    ResrvUndo1 record{0, m_table == nullptr ? nullptr : m_table->Allocator(), 0};
    uint64_t amount = total;
    Result status = m_volume->ReserveForFailableOperation(ctx, amount, true, &record);
    if (status == api::kOk) {
        m_volume->SecondReservedCount() += total;
        ++m_pendingUpdates;
    }
    // The undo record is processed on success and on failure alike, after the counters are
    // settled.
    m_volume->ProcessReservationUndo(&record);
    return status;
}

// Rebalances the second reserve against the context's deallocated count to match the pending
// updates. Clusters only move between the two, so their sum stays the same.
void CmsObjectTable1::AdjustReservationForObjectTableUpdate(CFileSystemRefs1* volume,
                                                            SmsCheckpointContext1* context) {
    if (volume == nullptr || context == nullptr) {
        return;
    }
    uint64_t unit = UpdateUnit();
    uint64_t needed = unit * uint64_t(m_pendingUpdates < 0 ? 0 : m_pendingUpdates);
    uint64_t& second = volume->SecondReservedCount();
    if (second < needed) {
        uint64_t shortfall = needed - second;
        // The move is capped by what the context has, which keeps the unsigned count from
        // wrapping. With 24 needed, 20 reserved and 3 deallocated, 3 move and the reserve ends at
        // 23.
        uint64_t move =
            shortfall < context->DeallocatedCount ? shortfall : context->DeallocatedCount;
        context->DeallocatedCount -= move;
        second += move;
    } else if (second > needed) {
        context->DeallocatedCount += second - needed;
        second = needed;
    }
}

// Pins the identifier's row for writing and releases it at once, without changing its contents,
// ahead of a later UpdateIdentifier or DeleteIdentifier. Those two leave the pending count alone.
Result CmsObjectTable1::PreCowIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status;
    {
        FlagScope scope(ctx, kRefs1CtxObjectTableUpdate);
        status = PinAndRelease(ctx, m_table, &identifier, sizeof(identifier), kPinForWrite, nullptr,
                               0, nullptr);
    }
    // When the row does not exist the update stays pending; AddIdentifierAtLcn lowers the count
    // itself when it adds the row.
    if (status != api::kNtNotFound) {
        --m_pendingUpdates;
    }
    return status;
}

// Prepares the two places that UpdateParentChildLink touches: the row it deletes under the old
// parent and the spot where it inserts under the new one. The keys are built the same way in both
// methods.
Result CmsObjectTable1::PreCowParentChildLink(CmsTrCtx1* ctx, const SmsBigIdentifier1& oldParent,
                                              const SmsBigIdentifier1& child,
                                              const SmsBigIdentifier1& newParent) {
    if (ctx == nullptr || m_parentChild == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsParentChildRow1 before{oldParent, child};
    SmsParentChildRow1 after{newParent, child};
    PinAndRelease(ctx, m_parentChild, &before, sizeof(before), kPinForWrite, nullptr, 0, nullptr);
    return PinAndRelease(ctx, m_parentChild, &after, sizeof(after), kPinForWrite, nullptr, 0,
                         nullptr);
}

Result CmsObjectTable1::GetLcnOfIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier,
                                           uint64_t* lcn) {
    if (ctx == nullptr || m_table == nullptr || lcn == nullptr) {
        return api::kNtInvalidParameter;
    }
    uint64_t value = 0;
    uint32_t length = 0;
    Result status = PinAndRelease(ctx, m_table, &identifier, sizeof(identifier), 0, &value,
                                  sizeof(value), &length);
    if (status == api::kOk) {
        // Only the first eight bytes of the row are wanted, so longer values are fine, while a
        // shorter one would leave part of the number unset.
        if (length < sizeof(value)) {
            return api::kNtFileCorrupt;
        }
        *lcn = value;
    }
    return status;
}

Result CmsObjectTable1::AddIdentifierAtLcn(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier,
                                           const LcnWithChecksum1& record) {
    // CopyLength decides how many bytes are taken from the record, so a length beyond the
    // structure would read past its end.
    if (ctx == nullptr || m_table == nullptr || record.CopyLength() > sizeof(LcnWithChecksum1)) {
        return api::kNtInvalidParameter;
    }
    Result status;
    {
        FlagScope scope(ctx, kRefs1CtxObjectTableUpdate);
        CmsRow row(&identifier, sizeof(identifier), &record, uint32_t(record.CopyLength()));
        status = m_table->InsertRow(ctx, &row, kSplitPercent, 0);
    }
    // The announced update is used up whatever InsertRow returned. Only the argument check above
    // leaves the count as it was.
    --m_pendingUpdates;
    return status;
}

Result CmsObjectTable1::UpdateIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier,
                                         const LcnWithChecksum1& record) {
    if (ctx == nullptr || m_table == nullptr || record.CopyLength() > sizeof(LcnWithChecksum1)) {
        return api::kNtInvalidParameter;
    }
    // The scope lasts until the return, so the flag is set for the whole of MsUpdateRows.
    FlagScope scope(ctx, kRefs1CtxObjectTableUpdate);
    CmsRow row(&identifier, sizeof(identifier), &record, uint32_t(record.CopyLength()));
    return m_table->MsUpdateRows(ctx, &row);
}

Result CmsObjectTable1::DeleteIdentifier(CmsTrCtx1* ctx, const SmsBigIdentifier1& identifier) {
    if (ctx == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    FlagScope scope(ctx, kRefs1CtxObjectTableUpdate);
    CmsRow row(&identifier, sizeof(identifier), nullptr, 0);
    return m_table->DeleteRow(ctx, &row, 0);
}

// Reads the full stored reference of an object, checksum included, where GetLcnOfIdentifier takes
// just the cluster number. The caller's structure is written only after every length check has
// passed.
Result CmsObjectTable1::GetObjectRecordOfIdentifier(CmsTrCtx1* ctx, uint64_t objectNumber,
                                                    LcnWithChecksum1* out) {
    if (ctx == nullptr || m_table == nullptr || out == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsBigIdentifier1 identifier{0, objectNumber};
    alignas(8) uint8_t value[sizeof(LcnWithChecksum1)] = {};
    uint32_t length = 0;
    Result status = PinAndRelease(ctx, m_table, &identifier, sizeof(identifier), 0, value,
                                  sizeof(value), &length);
    if (status != api::kOk) {
        return status;
    }
    // The row is from disk: its blob must fit the row and the reference.
    if (length < LcnWithChecksum1::kHeadLength) {
        return api::kNtFileCorrupt;
    }
    uint32_t checksumLength = 0;
    std::memcpy(&checksumLength, value + 12, sizeof(checksumLength));
    // The sum is formed in 64 bits; in 32 bits a length near the maximum would wrap to a small
    // number and pass the checks below.
    uint64_t copy = LcnWithChecksum1::kHeadLength + uint64_t{checksumLength};
    // The first test keeps the copy within the stored row, the second within both the local buffer
    // and the caller's structure.
    if (copy > length || copy > sizeof(LcnWithChecksum1)) {
        return api::kNtFileCorrupt;
    }
    // Clears the tail beyond the copied bytes, so a short checksum is followed by zeros.
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out, value, size_t(copy));
    return api::kOk;
}

// The parent is part of the key, so a move cannot be done in place: the old row is deleted and a
// new one inserted. If the old link cannot be deleted, no new one is added. If the insert fails,
// the delete is not undone here.
Result CmsObjectTable1::UpdateParentChildLink(CmsTrCtx1* ctx, const SmsBigIdentifier1& oldParent,
                                              const SmsBigIdentifier1& child,
                                              const SmsBigIdentifier1& newParent) {
    if (ctx == nullptr || m_parentChild == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsParentChildRow1 before{oldParent, child};
    CmsRow oldRow(&before, sizeof(before), &before, sizeof(before));
    Result status = m_parentChild->DeleteRow(ctx, &oldRow, 0);
    if (status != api::kOk) {
        return status;
    }
    return AddParentChildLink(ctx, newParent, child);
}

Result CmsObjectTable1::AddParentChildLink(CmsTrCtx1* ctx, const SmsBigIdentifier1& parent,
                                           const SmsBigIdentifier1& child) {
    if (ctx == nullptr || m_parentChild == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsParentChildRow1 link{parent, child};
    // The link serves as both key and value, the same layout that UpdateParentChildLink uses for
    // the row it deletes.
    CmsRow row(&link, sizeof(link), &link, sizeof(link));
    return m_parentChild->InsertRow(ctx, &row, kSplitPercent, 0);
}

}  // namespace VOZD
