// The ReFS 1.x volume information table and the making of durable and
// embedded tables.
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Reads and writes the volume information row and makes the table objects, both durable ones and
// ones embedded in a parent. GetRefsInfo and SetRefsInfo fail until m_volumeInfoTable is set,
// which InitializeVolumeInfoTable does by opening it as a durable table. Making a table follows
// one path: begin a top-level action, put a table on a new container, write a creation undo record
// if the table is new, run CreateIndex, then fold the action into the transaction or abort it.
// Durable tables are also listed in m_durableTables, which holds no references, so a walk over it
// must allow for tables leaving meanwhile.
constexpr uint32_t kChildTableSchema = 0x110;
constexpr uint64_t kEmbeddedObjectIdWithBase = 0x123;
constexpr uint64_t kEmbeddedObjectId = 0xFFFE;
// Roots larger than this many pages are not made.
constexpr uint32_t kMaxRootPages = 16;

// Row key: the 64-bit number.
struct RowKey {
    // number must stay declared before key: members are initialised in declaration order and key
    // points into number. A copied RowKey would still point at the source's number, so use it in
    // place and keep it alive as long as the search row built on it.
    uint64_t number;
    CmsKey key;
    explicit RowKey(uint64_t n) : number(n), key{8, reinterpret_cast<const uint8_t*>(&number)} {}
};

// Ends a top-level action with its changes left to the transaction: they
// commit or roll back with it (a created table's abort record among them).
void FoldTopLevelAction(CmsTrCtx1* ctx, SmsTopLevelAction1* action) {
    // The depth drops only for an action marked nested and never goes below zero.
    if (action->Nested != 0 && ctx->TopLevelDepth != 0) {
        --ctx->TopLevelDepth;
    }
    ctx->ActiveInFillMark = action->ActiveInMark;
    ctx->AcquiredFillMark = action->AcquiredMark;
}

}  // namespace

// Can be called again: an open table and a loaded label are kept, while the information row, the
// reserves and the upcase table are read anew. A failure after the table is opened leaves it in
// m_volumeInfoTable. The flags reach flagsOut before the version check, so a refused version still
// delivers them.
Result CFileSystemRefs1::InitializeVolumeInfoTable(CmsTrCtx1* ctx, uint32_t* flagsOut) {
    if (m_volumeInfoTable == nullptr) {
        const Result status = CreateDurableTableObject(
            &m_volumeInfoTable, ctx, kRefs1VolumeInfoObject, kRefs1VolumeInfoSchema, true, false);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
    }
    RefsVolumeInfo1 info{};
    Result status = GetRefsInfo(ctx, &info);
    if (status != api::kOk) {
        return status;
    }
    if (flagsOut != nullptr) {
        *flagsOut = info.Flags;
    }
    // The version is stored before it is checked, so the members also describe a volume that is
    // refused. Only the major number decides; every minor number passes.
    m_majorVersion = info.MajorVersion;
    m_minorVersion = info.MinorVersion;
    if (info.MajorVersion != 1) {
        return REFS_ERROR(m_pLog, api::kNtWrongVolume, "fsrefs");
    }
    // Wanted keeps the amount asked for by the volume, Held what the free count can cover. With
    // 100 free and a spare capacity of 150, Wanted is 150 and Held is 100.
    const uint64_t free = FreeCount();
    m_spareCapacity.Wanted = info.SpareCapacity;
    m_spareCapacity.Held = std::min(free, info.SpareCapacity);
    m_firstReserve.Wanted = info.FirstReserve;
    m_firstReserve.Held = std::min(free, info.FirstReserve);
    status = LoadUpcase(ctx, info.Flags);
    if (status != api::kOk) {
        return status;
    }

    // The label is optional: a missing row becomes kOk, and a value shorter than 2 bytes leaves
    // m_label null.
    if (m_label == nullptr) {
        CmsRowWithBuffer* row = nullptr;
        status = ctx->PopRow(&row);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        RowKey key(kRefs1LabelRow);
        // The search row carries only the key. The row popped from the context receives the
        // result.
        CmsRow search(key.key.Data, 8, nullptr, 0);
        status = m_volumeInfoTable->FindRow(ctx, &search, row, 0);
        if (status == api::kOk) {
            const uint32_t length = row->Row.ValueLength;
            // ValueLength counts bytes, so this allows at most 32767 two-byte units.
            if (length > 0xFFFE) {
                status = REFS_ERROR(m_pLog, api::kNtDiskCorrupt, "fsrefs");
            } else if (length >= 2) {
                // An odd last byte is dropped and a terminator added: a value of 7 bytes gives 3
                // units, 8 bytes allocated, 6 copied and m_label[3] set to 0. m_labelLength does
                // not count the terminator.
                const uint32_t units = length / 2;
                m_label = static_cast<uint16_t*>(m_pMM->Malloc((units + 1) * 2, api::kMallocZero));
                if (m_label == nullptr) {
                    status = REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
                } else {
                    std::memcpy(m_label, row->Row.Value, units * 2);
                    m_label[units] = 0;
                    m_labelLength = units;
                }
            }
        } else if (status == api::kNtNotFound) {
            status = api::kOk;
        } else {
            REFS_ERROR(m_pLog, status, "fsrefs");
        }
        // Every path after a successful PopRow has to come through here to give the row back,
        // which is why the branches above set status instead of returning.
        ctx->PushRow(row);
    }
    return status;
}

// Copies the structure out because the row buffer goes back to the context before the return. On
// failure *out is left untouched.
Result CFileSystemRefs1::GetRefsInfo(CmsTrCtx1* ctx, RefsVolumeInfo1* out) {
    if (ctx == nullptr || out == nullptr || m_volumeInfoTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopRow(&row);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    RowKey key(kRefs1VolumeInfoRow);
    CmsRow search(key.key.Data, 8, nullptr, 0);
    status = m_volumeInfoTable->FindRow(ctx, &search, row, 0);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, "fsrefs");
    } else if (row->Row.ValueLength < sizeof(RefsVolumeInfo1) || row->Row.Value == nullptr) {
        // A row longer than the structure is accepted and its extra bytes ignored. A shorter one
        // is reported as a wrong volume, not as a missing row.
        status = REFS_ERROR(m_pLog, api::kNtWrongVolume, "fsrefs");
    } else {
        std::memcpy(out, row->Row.Value, sizeof(RefsVolumeInfo1));
    }
    ctx->PushRow(row);
    return status;
}

// Replaces the whole structure, so a caller changing one field must first read the rest with
// GetRefsInfo, as RefsSetClearVolumeFlag does. With treeUpdate set it also commits ctx, including
// whatever else that transaction holds; without it the commit is left to the caller.
Result CFileSystemRefs1::SetRefsInfo(CmsTrCtx1* ctx, const RefsVolumeInfo1* info, bool treeUpdate) {
    if (ctx == nullptr || info == nullptr || m_volumeInfoTable == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    RowKey key(kRefs1VolumeInfoRow);
    CmsRow row(key.key.Data, 8, info, sizeof(RefsVolumeInfo1));
    Result status = m_volumeInfoTable->MsUpdateRows(ctx, &row);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    if (treeUpdate) {
        // The row change is committed before the bound trees are updated, and the update is
        // skipped if that commit fails. The second commit runs in either case, but its status is
        // returned only when nothing failed earlier.
        status = ctx->Commit(false);
        if (status == api::kOk) {
            status = m_volumeInfoTable->UpdateBoundTrees(ctx, nullptr, 1, nullptr);
        }
        const Result commit = ctx->Commit(false);
        if (status == api::kOk) {
            status = commit;
        }
    }
    return status;
}

// Reads, changes and rewrites the row. With Flags 0x5 and bits 0x4, clearing gives 0x1 and setting
// leaves 0x5; the row is written even when no bit changes.
Result CFileSystemRefs1::RefsSetClearVolumeFlag(CmsTrCtx1* ctx, uint32_t bits, bool set,
                                                bool treeUpdate) {
    RefsVolumeInfo1 info{};
    Result status = GetRefsInfo(ctx, &info);
    if (status != api::kOk) {
        return status;
    }
    if (set) {
        info.Flags |= bits;
    } else {
        info.Flags &= ~bits;
    }
    status = SetRefsInfo(ctx, &info, treeUpdate);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, "fsrefs");
    }
    return status;
}

// Returns the schema table's own entry found by SchemaId, not the definition passed in. An unknown
// id gives null, which the two Produce methods turn into a null table.
const SmsSchemaAndProperty1* CFileSystemRefs1::SchemaOf(const SmsPropertyDef1* property) const {
    if (property == nullptr || m_schemaTable == nullptr) {
        return nullptr;
    }
    return m_schemaTable->Find(property->SchemaId);
}

// rootReference is cast unchecked, so it must be null or point to an LcnWithChecksum1. Null is the
// answer to every failure, so the caller cannot tell an unknown schema from a lack of memory. The
// caller owns the returned reference.
CmsBPlusTable1* CFileSystemRefs1::ProduceBTableObject(const SmsPropertyDef1* definition,
                                                      uint64_t objectId, const void* rootReference,
                                                      uint64_t rootLcn, uint32_t rootPages,
                                                      uint32_t flag) {
    const SmsSchemaAndProperty1* property = SchemaOf(definition);
    if (property == nullptr) {
        return nullptr;
    }
    CmsCowRootContainer* container = nullptr;
    const Result status = CmsCowRootContainer::Create(
        this, static_cast<const LcnWithChecksum1*>(rootReference), rootLcn, rootPages, &container);
    if (status != api::kOk || container == nullptr) {
        return nullptr;
    }
    auto* table = new (m_pMM)
        CmsBPlusTable1(m_pMM, nullptr, container, property, objectId, flag != 0, nullptr, nullptr);
    // The table holds its own reference on the container.
    container->Release();
    return table;
}

// parent is cast to CmsBPlusTable1 and so must be one. When base is given, open and create have no
// effect.
CmsBPlusTable1* CFileSystemRefs1::ProduceEmbeddedBTable(const SmsPropertyDef1* definition,
                                                        CmsTable1* parent, const CmsKey* key,
                                                        CmsTable1* base, bool open, bool create) {
    const SmsSchemaAndProperty1* property = SchemaOf(definition);
    if (property == nullptr || parent == nullptr || key == nullptr) {
        return nullptr;
    }
    const uint32_t rootLength = property->Definition.RootSize + property->Definition.RootDataSize;
    CmsEmbeddedContainer* container = nullptr;
    if (CmsEmbeddedContainer::Create(this, parent, *key, rootLength, &container) != api::kOk ||
        container == nullptr) {
        return nullptr;
    }
    auto* parentTable = static_cast<CmsBPlusTable1*>(parent);
    // One level below the parent: a parent container at depth 2 gives 3, and a parent without a
    // container gives 1.
    container->SetNestingDepth(uint16_t(
        parentTable->Container() != nullptr ? parentTable->Container()->GetNestingDepth() + 1 : 1));
    CmsBPlusTable1* table = nullptr;
    if (base != nullptr) {
        // 18 is 0x12, the same bits the other branch sets when open and create are both false.
        container->SetFlags(18);
        table = new (m_pMM)
            CmsBPlusTable1(m_pMM, static_cast<CmsBPlusTable1*>(base), container, property,
                           kEmbeddedObjectIdWithBase, false, nullptr, nullptr);
    } else {
        // CreateDurableChildTable passes create as the opposite of open, so opening gives 0x2, 0x8
        // and 0x10 together, 0x1A, and creating gives 0x2 alone.
        container->SetFlags(0x2 | (open ? 0x8 : 0) | (create ? 0 : 0x10));
        table = new (m_pMM) CmsBPlusTable1(m_pMM, nullptr, container, property, kEmbeddedObjectId,
                                           false, nullptr, nullptr);
    }
    container->Release();
    return table;
}

// Opens or creates the table of objectId and hands the caller a reference. Once the action has
// begun, every exit must either abort or fold it. After the parameter check *out is null unless
// the call succeeds.
Result CFileSystemRefs1::CreateDurableTableObject(CmsBPlusTable1** out, CmsTrCtx1* ctx,
                                                  uint64_t objectId, uint32_t schemaId, bool open,
                                                  bool removeOnFailure) {
    if (out == nullptr || ctx == nullptr || m_schemaTable == nullptr || m_objectTable == nullptr ||
        m_mediumAllocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    *out = nullptr;
    const SmsSchemaAndProperty1* property = m_schemaTable->Find(schemaId);
    if (property == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    SmsTopLevelAction1 action{};
    ctx->BeginTopLevelAction(&action, false);
    const uint32_t rootSize = property->Definition.RootSize;
    // A root smaller than a block still takes one page; larger sizes are rounded down to whole
    // blocks, so two and a half blocks give 2.
    uint32_t pages = rootSize == 2 || rootSize < kRefs1BlockSize ? 1 : rootSize >> kRefs1BlockShift;
    if (pages > kMaxRootPages) {
        ctx->AbortTopLevelAction(&action);
        return REFS_ERROR(m_pLog, api::kNtCorruptTable, "fsrefs");
    }
    LcnWithChecksum1 reference{};
    uint64_t lcn = 0;
    Result status = api::kOk;
    // An existing table's root place and checksum come from the object table. A new one gets a
    // fresh run of at least the allocator's granularity: with granularity 4 and a 1-page root, 4
    // clusters are asked for, while the table is still told 1 page.
    if (open) {
        status = m_objectTable->GetObjectRecordOfIdentifier(ctx, objectId, &reference);
        lcn = reference.Lcn;
    } else {
        RANGE run{};
        const uint64_t size = std::max<uint64_t>(m_mediumAllocator->Granularity(), pages);
        status = m_mediumAllocator->AllocateLcns(ctx, &run, RANGE{0, size}, objectId, true, nullptr,
                                                 nullptr);
        lcn = run.Start;
    }
    if (status != api::kOk) {
        // Not found goes back to the caller without a log entry, since the object may simply not
        // exist.
        if (status != api::kNtNotFound) {
            REFS_ERROR(m_pLog, status, "fsrefs");
        }
        ctx->AbortTopLevelAction(&action);
        return status;
    }
    CmsBPlusTable1* table = ProduceBTableObject(&property->Definition, objectId,
                                                open ? &reference : nullptr, lcn, pages, 1);
    if (table == nullptr) {
        ctx->AbortTopLevelAction(&action);
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    if (TrackDurableTable(table) != api::kOk) {
        ctx->AbortTopLevelAction(&action);
        table->Release();
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    // Only a new table needs a creation undo record. It is written before CreateIndex so that
    // aborting the action can take back a creation that failed halfway.
    if (!open) {
        SmsUndoRecord1* record = table->AllocateUndo(ctx, kRefs1UndoCreateTable, 0, 0);
        if (record == nullptr) {
            ctx->AbortTopLevelAction(&action);
            table->Release();
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
        if (!IsRefs1UndoMarker(record)) {
            table->FormatUndoRecord(ctx, record, nullptr, nullptr);
        }
    }
    SmsBigIdentifier1 identifier{};
    identifier.High = 0;
    identifier.Low = objectId;
    status = table->CreateIndex(ctx, nullptr, &identifier, open, 0, nullptr, false);
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, "fsrefs");
        // The order matters: an opened table drops its pages before the abort and its caching
        // after it, and Release comes last because both calls still use the table. A new table has
        // its undo record for the abort instead.
        if (open) {
            if (removeOnFailure) {
                RemoveTableFromCheckpoint(table);
            }
            table->DiscardAllPages(ctx);
        }
        ctx->AbortTopLevelAction(&action);
        if (open) {
            table->UninitializeCaching();
        }
        table->Release();
        return status;
    }
    FoldTopLevelAction(ctx, &action);
    *out = table;
    return api::kOk;
}

// Takes no reference: the list must not keep a table alive. Capacity grows 16, 32, 64 and so on,
// and the old array is freed only after the new one is filled, so a failed allocation leaves the
// list as it was.
Result CFileSystemRefs1::TrackDurableTable(CmsBPlusTable1* table) {
    if (m_durableCount == m_durableCapacity) {
        const uint32_t capacity = m_durableCapacity == 0 ? 16 : m_durableCapacity * 2;
        auto* grown =
            static_cast<CmsBPlusTable1**>(m_pMM->Malloc(sizeof(CmsBPlusTable1*) * capacity, 0));
        if (grown == nullptr) {
            return api::kErrNoMemory;
        }
        if (m_durableCount != 0) {
            std::memcpy(grown, m_durableTables, sizeof(CmsBPlusTable1*) * m_durableCount);
        }
        if (m_durableTables != nullptr) {
            m_pMM->Free(m_durableTables);
        }
        m_durableTables = grown;
        m_durableCapacity = capacity;
    }
    m_durableTables[m_durableCount++] = table;
    return api::kOk;
}

// The last entry fills the gap, so the order is not kept: forgetting A in A, B, C leaves C, B. A
// table that is not listed is ignored.
void CFileSystemRefs1::ForgetDurableTable(CmsBPlusTable1* table) {
    for (uint32_t i = 0; i < m_durableCount; ++i) {
        if (m_durableTables[i] == table) {
            m_durableTables[i] = m_durableTables[--m_durableCount];
            return;
        }
    }
}

// One table's failure does not stop the others; the first error is logged and returned at the end.
Result CFileSystemRefs1::UpdateDurableTables(CmsTrCtx1* ctx) {
    Result result = api::kOk;
    // An update may let tables go (and so shrink the list): walk from the end.
    for (uint32_t i = m_durableCount; i > 0; --i) {
        // If handling entry 5 shrinks the list to 3, index 4 is past the end and skipped, and the
        // walk goes on at 3.
        if (i > m_durableCount) {
            continue;
        }
        CmsBPlusTable1* table = m_durableTables[i - 1];
        if (!table->HasDirtyTableEntry()) {
            continue;
        }
        Result status = table->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
        // Commits after each table, even when its update failed, so the next table does not start
        // with this one's changes pending.
        const Result commit = ctx->Commit(false);
        if (status == api::kOk) {
            status = commit;
        }
        if (status != api::kOk && result == api::kOk) {
            result = REFS_ERROR(m_pLog, status, "fsrefs");
        }
    }
    return result;
}

// Drops the references held by queued updates, not those of owners such as m_volumeInfoTable, so a
// table that is still owned stays listed.
void CFileSystemRefs1::ReleaseDurableTables() {
    // Every table is held while the queues are emptied: one that went in the
    // middle would take its record, and the references its queue holds on
    // other tables (a failed update re-queued them there), with it.
    const uint32_t count = m_durableCount;
    auto** held =
        count == 0
            ? nullptr
            : static_cast<CmsBPlusTable1**>(m_pMM->Malloc(sizeof(CmsBPlusTable1*) * count, 0));
    if (held != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            // The pointers are copied because m_durableTables can shrink and be reordered while
            // tables go. The later loops use only this copy and the count taken at the start.
            held[i] = m_durableTables[i];
            held[i]->AddRef();
        }
        // All tables abandon their updates before any forgets its queue entry; the holds taken
        // above keep each pointer valid through both passes.
        for (uint32_t i = 0; i < count; ++i) {
            held[i]->AbandonTreeUpdate();
        }
        for (uint32_t i = 0; i < count; ++i) {
            held[i]->ForgetQueuedTreeUpdate();
        }
        for (uint32_t i = count; i > 0; --i) {
            // May be the last reference: the table then leaves the list.
            held[i - 1]->Release();
        }
        m_pMM->Free(held);
        return;
    }
    // Without memory for the hold, the tables one by one.
    for (uint32_t i = m_durableCount; i > 0; --i) {
        if (i > m_durableCount) {
            continue;
        }
        // May be the last reference: the table then leaves the list itself.
        m_durableTables[i - 1]->ForgetQueuedTreeUpdate();
    }
    // A failed update leaves the other tables of a set queued and the set
    // bound: their references go too, or the tables and their pages stay.
    for (uint32_t i = m_durableCount; i > 0; --i) {
        if (i > m_durableCount) {
            continue;
        }
        m_durableTables[i - 1]->AbandonTreeUpdate();
    }
}

// Makes a child table inside parent under key, always with schema kChildTableSchema. Unlike
// durable tables it is not added to m_durableTables. An unbound child gets no base table, no undo
// record and no CreateIndex call, so the caller receives only the table object.
Result CFileSystemRefs1::CreateDurableChildTable(CmsBPlusTable1** out, CmsTrCtx1* ctx,
                                                 CmsTable1* parent, const CmsKey* key, bool open,
                                                 bool unbound) {
    if (out == nullptr || ctx == nullptr || m_schemaTable == nullptr || parent == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    *out = nullptr;
    SmsTopLevelAction1 action{};
    ctx->BeginTopLevelAction(&action, false);
    const SmsSchemaAndProperty1* property = m_schemaTable->Find(kChildTableSchema);
    if (property == nullptr) {
        ctx->AbortTopLevelAction(&action);
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    auto* parentTable = static_cast<CmsBPlusTable1*>(parent);
    // A bound child shares the parent's base table. If the parent has none, ProduceEmbeddedBTable
    // takes its path without a base.
    CmsTable1* base = unbound ? nullptr : parentTable->BaseTable();
    CmsBPlusTable1* table =
        ProduceEmbeddedBTable(&property->Definition, parent, key, base, open, !open);
    if (table == nullptr) {
        ctx->AbortTopLevelAction(&action);
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    table->SetParentTable(parentTable);
    if (!unbound) {
        if (!open) {
            SmsUndoRecord1* record = table->AllocateUndo(ctx, kRefs1UndoCreateTable, 0, 0);
            if (record == nullptr) {
                ctx->AbortTopLevelAction(&action);
                table->Release();
                return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
            }
            if (!IsRefs1UndoMarker(record)) {
                table->FormatUndoRecord(ctx, record, nullptr, nullptr);
            }
        }
        CmsBPlusTable1* parentBase = parentTable->BaseTable();
        // The allocator comes from the parent's base table, and no identifier is passed, whereas a
        // durable table passes its object id.
        const Result status =
            table->CreateIndex(ctx, parentBase != nullptr ? parentBase->Allocator() : nullptr,
                               nullptr, open, 0, nullptr, false);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, "fsrefs");
            if (open) {
                table->DiscardAllPages(ctx);
            }
            ctx->AbortTopLevelAction(&action);
            if (open) {
                table->UninitializeCaching();
            }
            table->Release();
            return status;
        }
    }
    FoldTopLevelAction(ctx, &action);
    *out = table;
    return api::kOk;
}

// Finds the data behind the index root in area. *data points into area and nothing is copied, so
// it is valid only as long as area is. Both outputs are written only on success, and errors are
// returned without logging.
Result CFileSystemRefs1::FindEmbeddedDataWithRoot(uint32_t schemaId, const void* area,
                                                  uint32_t size, const void** data,
                                                  uint32_t* length) {
    if (m_schemaTable == nullptr || area == nullptr || data == nullptr || length == nullptr) {
        return api::kNtInvalidParameter;
    }
    const SmsSchemaAndProperty1* property = m_schemaTable->Find(schemaId);
    if (property == nullptr) {
        return api::kNtInvalidParameter;
    }
    auto* first = static_cast<SmsIndexRoot1*>(const_cast<void*>(area));
    const SmsIndexRoot1* root =
        SelectIndexRoot(first, property->Definition.RootId, nullptr, nullptr, size);
    if (root == nullptr) {
        return api::kNtFileCorrupt;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(root);
    const uint32_t rootLength = root->Length;
    const uint16_t dataOffset = root->DataOffset;
    // Counted from the start of area in 64 bits, so the sum below cannot wrap. A root 64 bytes in
    // with Length 200 ends at 264 and is refused when size is 256.
    const uint64_t used = uint64_t(bytes - static_cast<const uint8_t*>(area));
    // Keeping dataOffset within rootLength stops the length below from wrapping: Length 200 and
    // offset 40 give 160 bytes, and equal values give an empty result.
    if (dataOffset > rootLength || used + rootLength > size) {
        return api::kNtFileCorrupt;
    }
    *data = bytes + dataOffset;
    *length = rootLength - dataOffset;
    return api::kOk;
}

}  // namespace VOZD
