// Helpers the sources of the B+ table's row changes share: the pooled
// stacks and rows of the table sources, a top-level action aborted unless
// committed, and the marks of undo records found again by key.
#pragma once

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {
namespace refs3_write {

// DeleteFromIndexInternal flags.
inline constexpr uint32_t kDeleteExact = 0x8;
inline constexpr uint32_t kDeleteDelayCollapse = 0x80;

// Rows of leaves are found again by their key when rolled back: later
// splits may have moved them.
inline void MarkFindByKey(SmsUndoRecord* record, const SmsLookupStack* stack) {
    if (record != nullptr && !IsRefs3UndoMarker(record) && stack->Header != nullptr &&
        stack->Header->Level == 0) {
        record->UndoFlags |= kRefs3UndoFindByKey;
    }
}

using table_detail::PooledRow;
using table_detail::PooledStack;

// A top-level action that is aborted unless committed. The stack's pins go
// before an abort, which may abandon the pages they hold.
class ActionScope {
public:
    ActionScope(CmsTrCtx* ctx, SmsLookupStack* stack) : m_ctx(ctx), m_stack(stack) {}
    ~ActionScope() { End(false); }
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;

    Result Begin() {
        if (m_action != nullptr) {
            return api::kOk;
        }
        return m_ctx->BeginTopLevelAction(false, &m_action);
    }
    bool open() const { return m_action != nullptr; }
    // Commits (or aborts) and gives the action back; the abort's own
    // failure is what the caller reports when it had none.
    Result End(bool commit) {
        if (m_action == nullptr) {
            return api::kOk;
        }
        if (!commit && m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
        }
        const Result st =
            commit ? m_ctx->CommitTopLevelAction(m_action) : m_ctx->AbortTopLevelAction(m_action);
        m_ctx->ReleaseTopLevelAction(m_action);
        m_action = nullptr;
        return st;
    }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack;
    SmsTopLevelAction* m_action = nullptr;
};

inline CmsKey KeyOfEntry(const SmsIndexEntry* e) {
    return CmsKey{e->KeyLen(), e->KeyBytes()};
}

// A copy of a key, lent from the transaction's row pool.
inline Result CopyKey(CmsRowWithBuffer* out, const CmsKey& key) {
    const Result st = out->NewLength(uint32_t(RefsAlign8(key.Length)), 0, key.Length, 0);
    if (st != api::kOk) {
        return st;
    }
    if (key.Length != 0) {
        std::memcpy(out->KeyBuffer(), key.Data, key.Length);
    }
    return api::kOk;
}

}  // namespace refs3_write
}  // namespace VOZD
