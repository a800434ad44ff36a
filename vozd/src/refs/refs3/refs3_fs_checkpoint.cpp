// Commit, flush and the tables written at checkpoint.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

// The flags RefsFlushVolume drops on a read-only volume, and the mount flag
// that drops them too.
constexpr uint32_t kFlushWriteBits = 0x3;
constexpr uint64_t kMountNoCheckpointWrites = 0x8000000;

uint32_t g_flushId = 0;

}  // namespace

uint32_t Refs3NextFlushId() {
    ++g_flushId;
    if (g_flushId == 0) {
        g_flushId = 1;
    }
    return g_flushId;
}

void Refs3SetFlushIdCounter(uint32_t value) {
    g_flushId = value;
}

// ---- bound-set lists ----

Result SmsBoundSetList::Append(SmsBindable* set) {
    if (Contains(set)) {
        return api::kOk;
    }
    if (Count == Capacity) {
        if (MemoryManager == nullptr) {
            return api::kErrNoMemory;
        }
        const uint32_t grown = Capacity == 0 ? 8 : Capacity * 2;
        auto* items =
            static_cast<SmsBindable**>(MemoryManager->Malloc(sizeof(SmsBindable*) * grown, 0));
        if (items == nullptr) {
            return api::kErrNoMemory;
        }
        if (Count != 0) {
            std::memcpy(items, Items, sizeof(SmsBindable*) * Count);
        }
        if (Items != nullptr) {
            MemoryManager->Free(Items);
        }
        Items = items;
        Capacity = grown;
    }
    Items[Count++] = set;
    return api::kOk;
}

void SmsBoundSetList::Remove(const SmsBindable* set) {
    for (uint32_t i = 0; i < Count; ++i) {
        if (Items[i] == set) {
            std::memmove(&Items[i], &Items[i + 1], sizeof(SmsBindable*) * (Count - i - 1));
            --Count;
            return;
        }
    }
}

bool SmsBoundSetList::Contains(const SmsBindable* set) const {
    for (uint32_t i = 0; i < Count; ++i) {
        if (Items[i] == set) {
            return true;
        }
    }
    return false;
}

Result SmsBoundSetList::MoveTo(SmsBoundSetList& other) {
    while (Count != 0) {
        const Result status = other.Append(Items[0]);
        if (status != api::kOk) {
            return status;
        }
        Remove(Items[0]);
    }
    return api::kOk;
}

void SmsBoundSetList::Free() {
    if (Items != nullptr && MemoryManager != nullptr) {
        MemoryManager->Free(Items);
    }
    Items = nullptr;
    Count = 0;
    Capacity = 0;
}

Result SmsCheckpointState::MoveTo(SmsCheckpointState& to) {
    if (FreedClusters != nullptr && to.FreedClusters != nullptr) {
        to.FreedClusters->Merge(FreedClusters);
    }
    if (ReleasedPages != nullptr && to.ReleasedPages != nullptr) {
        to.ReleasedPages->Merge(ReleasedPages);
    }
    to.FreedClusterTotal += FreedClusterTotal;
    FreedClusterTotal = 0;
    return BoundSets.MoveTo(to.BoundSets);
}

// ---- commit ----

Result CFileSystemRefs::CommitTx(CmsTrCtx* ctx, bool, bool, SmsLsn*, CmsTable** tableOut) {
    if (tableOut != nullptr) {
        *tableOut = nullptr;
    }
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // Cached pins move to the tables' caches: they outlive the transaction.
    if (ctx->PinCache != nullptr) {
        CmsPinCache::TransferTransactionCachedPins(ctx);
    }
    if (ctx->UndoList == nullptr) {
        return api::kOk;
    }
    if (tableOut != nullptr && ctx->UndoList->Table != nullptr) {
        ctx->UndoList->Table->AddRef();
        *tableOut = ctx->UndoList->Table;
    }
    const Result status = ctx->CommitUndoRecords(nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

Result CFileSystemRefs::Commit(CmsTrCtx* ctx, CmsTable** tableOut) {
    return CommitTx(ctx, false, false, nullptr, tableOut);
}

// ---- checkpoints (least forms until the tree update lands) ----

Result CFileSystemRefs::Checkpoint(CmsTrCtx*, uint32_t, const void*, uint32_t, bool* recorded) {
    if (recorded != nullptr) {
        *recorded = false;
    }
    return api::kNtNotSupported;
}

Result CFileSystemRefs::vFlush(CmsTrCtx*, uint32_t flags, const void*, uint32_t, bool* outFlag) {
    if (outFlag != nullptr) {
        *outFlag = false;
    }
    // No checkpoint is written yet: what reached the device is made durable.
    ++m_flushCount;
    if (m_pDevice == nullptr || WritesSuppressed() || m_readOnly) {
        return api::kOk;
    }
    Result status = m_pDevice->Flush(0);
    if (status == api::kOk && (flags & 0x10) != 0) {
        ++m_flushCount;
        status = m_pDevice->Flush(0);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

Result CFileSystemRefs::RefsFlushVolume(CmsTrCtx* ctx, uint32_t flags) {
    if (m_readOnly || (m_mountFlags & kMountNoCheckpointWrites) != 0) {
        flags &= ~kFlushWriteBits;
    }
    m_flushPending = false;
    return vFlush(ctx, flags, nullptr, 0, nullptr);
}

Result CFileSystemRefs::Flush(bool) {
    return api::kOk;
}

Result CFileSystemRefs::RefsCheckpointVolume(CmsTrCtx*, bool, bool, bool, bool* outFlag) {
    if (outFlag != nullptr) {
        *outFlag = false;
    }
    return api::kNtNotSupported;
}

Result CFileSystemRefs::LazyWrite(CmsTrCtx*) {
    return api::kOk;
}

Result CFileSystemRefs::OnFullLog(CmsTrCtx*) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::RewriteCheckpointRecord(CmsTrCtx*) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::FormatCheckpointRecord(uint8_t*, const void*, uint32_t) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::SealCheckpointRecord(CmsTrCtx*, uint8_t*, uint32_t,
                                             const SmsCheckpointLocation&) {
    return api::kNtNotSupported;
}

void CFileSystemRefs::TransitionCheckpointState(SmsCheckpointContext*, SmsLsn,
                                                SmsCheckpointLocation*, bool) {}

Result CFileSystemRefs::UpdateTreesBoundToCheckpoint(CmsTrCtx*) {
    return api::kOk;
}

CmsBPlusTable* CFileSystemRefs::BindAndQueueGlobalTablesForCheckpoint(CmsTrCtx*, uint64_t* token,
                                                                      Result* status) {
    if (token != nullptr) {
        *token = 0;
    }
    if (status != nullptr) {
        *status = api::kOk;
    }
    return nullptr;
}

void CFileSystemRefs::EmptyRecentlyDeallocated(CmsTrCtx*, SmsCheckpointState*,
                                               CmsContainerRangeMap*, CmsContainerRangeMap*) {}

uint32_t CFileSystemRefs::NotifyCheckpointFlushStart() {
    return 0;
}

void CFileSystemRefs::NotifyCheckpointFlushCompletion(CmsTrCtx*, uint32_t, bool,
                                                      CmsContainerRangeMap*,
                                                      CmsContainerRangeMap*) {}

Result CFileSystemRefs::AddTableToCheckpoint(CmsTable*) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::BindTableToCheckpoint(uint32_t slot, CmsTable* table) {
    if (slot >= kCheckpointSlots || table == nullptr || m_checkpointTables[slot] != nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    table->AddRef();
    m_checkpointTables[slot] = table;
    return api::kOk;
}

Result CFileSystemRefs::RemoveTableFromCheckpoint(CmsTable* table) {
    bool found = false;
    for (CmsTable*& slot : m_checkpointTables) {
        if (table != nullptr && slot == table) {
            slot = nullptr;
            found = true;
            table->Release();
        }
    }
    return found ? api::kOk : api::kNtNotFoundList;
}

// ---- state ----

Result CFileSystemRefs::InitCheckpointState() {
    return api::kNtNotSupported;
}

void CFileSystemRefs::ReleaseCheckpointState() {}

Result CFileSystemRefs::AllocateCheckpointRecord(uint32_t) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::FormatCheckpointTemplate() {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::SetLogRestartData(const void*, uint32_t) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::SetExtraReferences(const void*, uint32_t, uint32_t) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::SetGlobalTable(uint32_t, CmsBPlusTable*) {
    return api::kNtNotSupported;
}

}  // namespace VOZD
