// Commit, flush and the tables written at checkpoint.
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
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

}  // namespace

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

}  // namespace VOZD
