// What the table sources share: borrowed rows, cursors and lookup stacks
// given back on every path, and the search expressions pushed around tree calls.
#pragma once

#include <cstring>

#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {
namespace table_detail {

// A row of the context's pool, given back when it goes out of scope.
class PooledRow {
public:
    explicit PooledRow(CmsTrCtx* ctx) : m_ctx(ctx) {
        m_status = ctx->PopRow(&m_row);
        if (m_status != api::kOk) {
            m_row = nullptr;
        }
    }
    ~PooledRow() {
        if (m_row != nullptr) {
            m_ctx->PushRow(m_row);
        }
    }
    PooledRow(const PooledRow&) = delete;
    PooledRow& operator=(const PooledRow&) = delete;
    CmsRowWithBuffer* operator->() const { return m_row; }
    CmsRowWithBuffer* get() const { return m_row; }
    explicit operator bool() const { return m_row != nullptr; }
    Result Status() const { return m_status; }

private:
    CmsTrCtx* m_ctx;
    CmsRowWithBuffer* m_row = nullptr;
    Result m_status;
};

// A lookup stack of the context's pool: cleaned (its pages unpinned) and
// given back when it goes out of scope.
class PooledStack {
public:
    explicit PooledStack(CmsTrCtx* ctx) : m_ctx(ctx) {
        m_status = ctx->PopLookupStack(&m_stack);
        if (m_status != api::kOk) {
            m_stack = nullptr;
        }
    }
    ~PooledStack() {
        if (m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
            m_ctx->PushLookupStack(m_stack);
        }
    }
    PooledStack(const PooledStack&) = delete;
    PooledStack& operator=(const PooledStack&) = delete;
    SmsLookupStack* get() const { return m_stack; }
    explicit operator bool() const { return m_stack != nullptr; }
    Result Status() const { return m_status; }
    // Unpins the pages of the last search; the stack stays lent.
    void Clean() { m_ctx->CleanupLookupStack(m_stack); }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack = nullptr;
    Result m_status;
};

// A match-all cursor of the context's pool, given back when it goes out
// of scope.
class PooledCursor {
public:
    explicit PooledCursor(CmsTrCtx* ctx) : m_ctx(ctx) {
        m_status = ctx->PopCursor(&m_cursor);
        if (m_status != api::kOk) {
            m_cursor = nullptr;
        }
    }
    ~PooledCursor() {
        if (m_cursor != nullptr) {
            m_ctx->PushCursor(m_cursor);
        }
    }
    PooledCursor(const PooledCursor&) = delete;
    PooledCursor& operator=(const PooledCursor&) = delete;
    CmsMatchAllCursor* get() const { return m_cursor; }
    explicit operator bool() const { return m_cursor != nullptr; }
    Result Status() const { return m_status; }

private:
    CmsTrCtx* m_ctx;
    CmsMatchAllCursor* m_cursor = nullptr;
    Result m_status;
};

// A cursor and a row of the context's pool for a walk over a table.
class PooledWalk {
public:
    explicit PooledWalk(CmsTrCtx* ctx) : m_cursor(ctx), m_row(ctx) {}
    CmsMatchAllCursor* cursor() const { return m_cursor.get(); }
    CmsRowWithBuffer* row() const { return m_row.get(); }
    explicit operator bool() const { return m_cursor && m_row; }
    Result Status() const { return !m_cursor ? m_cursor.Status() : m_row.Status(); }

private:
    PooledCursor m_cursor;
    PooledRow m_row;
};

// Ends a step of its own: commits on success (a failed commit is the
// answer), aborts otherwise.
inline Result EndTransaction(CmsTrCtx* ctx, Result status) {
    if (status == api::kOk) {
        return ctx->Commit();
    }
    ctx->Abort();
    return status;
}

inline CmsTransactionCore* CoreOf(CmsTrCtx* ctx) {
    return ctx;
}

inline uint32_t PropertyFlagsOf(const SmsPropertyDef* def) {
    return def->PropertyFlags;
}

inline uint32_t MaxMetaPieceOf(const SmsPropertyDef* def) {
    return def->MaxRowSize;
}

inline const SmsExpression* ActiveExpressionOf(CmsTransactionCore* core) {
    return core->GetActiveExpression();
}

inline const CmsKey* ExpressionKeyOf(const SmsExpression* e) {
    return e->Key;
}

// The push flags that give an expression these expression flags back.
inline uint32_t ExpressionFlagsOf(const SmsExpression* e) {
    uint32_t flags = e->Flags & kRefs3PushKeptBits;
    if ((e->Flags & 0x8) != 0) {
        flags |= kRefs3PushExact;
    }
    if ((e->Flags & 0x2) != 0) {
        flags |= kRefs3PushIgnoreCase;
    }
    if ((e->Flags & 0x4) != 0) {
        flags |= kRefs3PushSentinel;
    }
    return flags;
}

// Pushes the expression a tree search compares with. A full stack fails the
// operation, as does a key type without a rule.
inline Result PushExpression(CmsTransactionCore* core, CmsTable* table, const CmsKey* key,
                             const SmsPropertyDef* def, uint32_t flags) {
    SmsExpression* e = core->PushActiveExpression(table, key, def, flags);
    if (e == nullptr) {
        return api::kNtNoMemory;
    }
    if (e->KeyRule == nullptr || e->KeyRule->Compare == nullptr) {
        core->PopActiveExpression();
        return api::kNtInvalidParameter;
    }
    return api::kOk;
}

inline void PopExpression(CmsTransactionCore* core) {
    core->PopActiveExpression();
}

inline int CompareWithExpression(CmsTransactionCore* core, const SmsExpression* e,
                                 const CmsKey& key) {
    return e->KeyRule->Compare(core, e, key);
}

inline uint32_t MatchCursor(CmsTableCursor* cursor, CmsTransactionCore* core, const CmsKey* key) {
    return cursor->Match(core, key);
}

inline uint32_t CursorFlagsOf(const CmsTableCursor* cursor) {
    return cursor->Flags;
}

inline void SetCursorFlags(CmsTableCursor* cursor, uint32_t flags) {
    cursor->Flags = flags;
}

// The key a cursor searches from: the row it stands on, else its match key.
inline CmsKey CursorKeyOf(const CmsTableCursor* cursor) {
    if (cursor->CurrentRow.Key.Data != nullptr || cursor->CurrentRow.Key.Length != 0) {
        return cursor->CurrentRow.Key;
    }
    return cursor->MatchKey;
}

inline SmsLookupStack* CursorStackOf(CmsTableCursor* cursor) {
    return &cursor->LookupStack;
}

inline Result UpdateCursorFromEntry(CmsTableCursor* cursor, CmsTransactionCore* core) {
    return cursor->UpdateCursorFromFoundIndexEntry(core, false);
}

// The entry the cursor stands on: the stored one while its stack holds it,
// else the cursor's private copy.
inline const SmsIndexEntry* CursorFoundEntryOf(const CmsTableCursor* cursor) {
    return cursor->LookupStack.Entry != nullptr ? cursor->LookupStack.Entry : cursor->EntryBuffer;
}

// Whether the cursor still needs its start entry: it is fresh (flag 0x8,
// set by every start) and its current row is not yet the private copy.
inline bool CursorNeedsStart(const CmsTableCursor* cursor) {
    if ((cursor->Flags & kRefs3EnumNotPositioned) == 0) {
        return false;
    }
    const auto* buffer = reinterpret_cast<const uint8_t*>(cursor->EntryBuffer);
    const uint8_t* key = cursor->CurrentRow.Key.Data;
    if (buffer == nullptr || key == nullptr || key < buffer) {
        return true;
    }
    const uint32_t room = cursor->HasGrownEntryBuffer() ? cursor->EntryBuffer->StoredLength()
                                                        : kRefs3CursorInlineEntry;
    return key >= buffer + room;
}

}  // namespace table_detail
}  // namespace VOZD
