// The volume's shared security descriptors: the cache slots, the security
// table's rows and the pairs that name them.
#include <cstddef>
#include <cstring>
#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_security_cache.h"

namespace VOZD {

// Turns descriptor bytes and (hash, index) pairs into shared entries, held in memory in
// m_securityCache and stored as rows of m_securityTable. Given bytes,
// RefsCacheSharedSecurityByDescriptor finds or makes an entry, and
// GetSecurityIdFromSecurityDescriptorUnsafe names it by finding an equal row or inserting one.
// Given a pair, RefsCacheSharedSecurityBySecurityId tries the slot first and then reads the row.
// Both hand the caller one counted reference, given up through
// RemoveReferenceSharedSecurityUnsafe. SecurityInitialize comes first: while m_securityTable is
// null, only the slots can answer. Several methods commit the caller's transaction themselves, so
// it must hold nothing the caller may want to abort.
static_assert(CFileSystemRefs1::kSecuritySlots == kRefs1SecurityCacheSlots);
// The refs_security helpers work on m_securityCache with their own slot count, so the constants
// must agree: a larger count there would reach past the array.
static_assert(kRefs1SecurityCacheSlots == refs_security::kCacheSlots);

namespace {

using refs_security::SameBytes;
using refs_security::SlotOf;

}  // namespace

// ---- cache primitives ----------------------------------------------------

RefsSecurityShared* CFileSystemRefs1::FindCachedSharedSecurityByHashUnsafe(const void* descriptor,
                                                                           uint32_t length,
                                                                           uint32_t hash) {
    return refs_security::FindCached(m_securityCache, descriptor, length, hash);
}

// The caller's reference is not counted here: RefsCacheSharedSecurityByDescriptor and
// RefsSetFcbSecurityFromDescriptor raise RefCount themselves after testing for null, which they
// report as out of memory.
RefsSecurityShared* CFileSystemRefs1::GetSharedSecurityFromDescriptorUnsafe(const void* descriptor,
                                                                            uint32_t length) {
    return refs_security::FindOrMakeEntry(m_securityCache, m_pMM, descriptor, length, 0);
}

void CFileSystemRefs1::AddCachedSharedSecurityUnsafe(RefsSecurityShared* entry) {
    refs_security::AddCached(m_securityCache, m_pMM, entry);
}

void CFileSystemRefs1::RemoveReferenceSharedSecurityUnsafe(RefsSecurityShared*& entry) {
    refs_security::RemoveReference(m_securityCache, m_pMM, &entry);
}

// Frees what the slots hold without looking at RefCount, so a record that still points to a cached
// entry would be left with a dangling pointer. Clearing each slot makes a second call do nothing.
void CFileSystemRefs1::FreeSecurityCache() {
    for (RefsSecurityShared*& slot : m_securityCache) {
        if (slot != nullptr) {
            m_pMM->Free(slot);
            slot = nullptr;
        }
    }
}

// ---- the security table --------------------------------------------------

Result CFileSystemRefs1::SecurityInitialize(CmsTrCtx1* ctx) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    if (m_securityTable != nullptr) {
        return api::kOk;
    }
    // The first attempt only accepts a table that is there; kNtNotFound alone leads to the second
    // call, which makes it. Other failures go to the abort below, so a table that cannot be read
    // is not replaced by an empty one.
    Result status = CreateDurableTableObject(&m_securityTable, ctx, kRefs1SecurityTableObject,
                                             kRefs1SchemaSecurity, true, false);
    if (status == api::kNtNotFound) {
        if (DeviceReadOnly() || WritesSuppressed()) {
            // The volume goes on without stored descriptors.
            return api::kOk;
        }
        status = CreateDurableTableObject(&m_securityTable, ctx, kRefs1SecurityTableObject,
                                          kRefs1SchemaSecurity, false, false);
    }
    if (status != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    status = ctx->Commit(false);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    return api::kOk;
}

// The buffer was built by placement new in memory from m_pMM, so its destructor runs by hand
// before the memory goes back to the same manager. Null is accepted.
void CFileSystemRefs1::FreeSecurityRowBuffer(CmsRowWithBuffer* rowBuffer) {
    if (rowBuffer != nullptr) {
        rowBuffer->~CmsRowWithBuffer();
        m_pMM->Free(rowBuffer);
    }
}

// On success *value points into *rowBuffer, so it is good only until the caller passes that buffer
// to FreeSecurityRowBuffer. On failure past the argument check both outputs are null and nothing
// is left to free. A missing table and a missing row give the same kNtNotFoundList.
Result CFileSystemRefs1::RefsSecurityGetDescriptorById(CmsTrCtx1* ctx, const RefsSecurity& pair,
                                                       const uint8_t** value,
                                                       CmsRowWithBuffer** rowBuffer) {
    if (ctx == nullptr || value == nullptr || rowBuffer == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    *value = nullptr;
    *rowBuffer = nullptr;
    if (m_securityTable == nullptr) {
        return api::kNtNotFoundList;
    }
    void* memory = m_pMM->Malloc(sizeof(CmsRowWithBuffer), api::kMallocZero);
    if (memory == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    auto* buffer = new (memory) CmsRowWithBuffer(m_pMM);
    // The members change places: the pair holds the hash first, the key the index. Using the
    // pair's bytes as the key would look up the hash as an index.
    const RefsSecurityKey key{pair.SecurityIndex, pair.SecurityHash};
    const CmsRow search(&key, sizeof(key), nullptr, 0);
    Result status = m_securityTable->FindRow(ctx, &search, buffer, 0);
    // A failed commit counts only when the lookup succeeded; otherwise the lookup's own status is
    // the one returned.
    if (ctx->UndoList != nullptr) {
        const Result committed = ctx->Commit(false);
        if (status == api::kOk) {
            status = committed;
        }
    }
    if (status == api::kNtNotFound) {
        status = api::kNtNotFoundList;
    } else if (status == api::kOk) {
        // The row must be the pair's and its bytes must give the pair's
        // hash: anything else is damage, never a descriptor to hand out.
        if (!refs_security::RowHoldsPair(buffer->Row, pair)) {
            status = REFS_ERROR(m_pLog, api::kNtFileCorrupt, "fsrefs");
        }
    }
    if (status != api::kOk) {
        FreeSecurityRowBuffer(buffer);
        return status;
    }
    *value = buffer->Row.Value;
    *rowBuffer = buffer;
    return api::kOk;
}

// Walks the rows that share the entry's hash until one holds the same bytes. When none does,
// *count is the number of rows passed plus one, which GetSecurityIdFromSecurityDescriptorUnsafe
// uses as the next free index: after rows 1, 2 and 3 without a match it is 4, and with no rows it
// is 1.
Result CFileSystemRefs1::RefsSecurityFindMatchingDescriptor(CmsTrCtx1* ctx,
                                                            RefsSecurityShared* entry,
                                                            uint32_t* count) {
    if (ctx == nullptr || entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    if (count != nullptr) {
        *count = 1;
    }
    if (m_securityTable == nullptr) {
        return api::kNtNotFoundList;
    }
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopRow(&row);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    // The rows of the hash, in index order: the cursor matches the upper
    // half of the key's first word.
    const RefsSecurityKey start{0, entry->Security.SecurityHash};
    // Read as one u64, the key of hash 0x11223344 and index 2 is 0x1122334400000002. Starting from
    // index 0, which no stored descriptor uses, puts the cursor ahead of all rows of the hash.
    const CmsRow startRow(&start, sizeof(start), nullptr, 0);
    CmsMatchLongCursor1 cursor(m_securityTable, &startRow, m_pMM);
    uint32_t visited = 1;
    uint32_t flags = kRefs1EnumForward;
    for (;;) {
        status = m_securityTable->Enumerate(ctx, &cursor, flags, row, 0);
        // Only the first call goes without the step flag; with it missing later, the loop would
        // not be asking for the next row.
        flags = kRefs1EnumForward | kRefs1EnumStep;
        if (status != api::kOk) {
            // Running out of rows is the ordinary answer for a new descriptor, so it is not logged
            // and gets the one status the callers test for.
            if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
                status = api::kNtNotFoundList;
            } else {
                REFS_ERROR(m_pLog, status, "fsrefs");
            }
            break;
        }
        const refs_security::RowMatch match = refs_security::MatchRow(row->Row, entry);
        if (match == refs_security::RowMatch::kDamaged) {
            status = REFS_ERROR(m_pLog, api::kNtFileCorrupt, "fsrefs");
            break;
        }
        if (match == refs_security::RowMatch::kSame) {
            status = api::kOk;
            break;
        }
        // Stops at the top value instead of wrapping to 0, so the caller can recognise a full
        // hash.
        if (visited != 0xFFFFFFFFu) {
            ++visited;
        }
    }
    // Each way out of the loop is a break, so the cursor is cleaned and the popped row returned to
    // ctx on match, damage and failure alike.
    m_securityTable->EnumerateWithCursorClean(ctx, &cursor);
    ctx->PushRow(row);
    if (count != nullptr) {
        *count = visited;
    }
    return status;
}

Result CFileSystemRefs1::GetSecurityIdFromSecurityDescriptorUnsafe(CmsTrCtx1* ctx,
                                                                   RefsSecurityShared* entry) {
    if (ctx == nullptr || entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    Result status = RefsSecurityFindMatchingDescriptor(ctx, entry, nullptr);
    if (status != api::kNtNotFoundList) {
        return status;
    }
    if (m_securityTable == nullptr || DeviceReadOnly() || WritesSuppressed()) {
        return api::kNtNotFoundList;
    }
    // The first search serves the common case of a stored descriptor. Before inserting, the
    // transaction is committed and the search repeated, so that the index comes from the same
    // transaction as the insert.
    status = ctx->Commit(false);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    uint32_t count = 0;
    status = RefsSecurityFindMatchingDescriptor(ctx, entry, &count);
    if (status != api::kNtNotFoundList) {
        return status;
    }
    if (count == 0xFFFFFFFFu) {
        // Every index of this hash is taken.
        return REFS_ERROR(m_pLog, api::kErrFormatLimit, "fsrefs");
    }
    // The index must be set before the insert, because RowValue() starts at Security and the
    // stored value repeats the pair. For a 100-byte descriptor the value is 112 bytes: 8 for the
    // pair, 4 for RowLength, 100 for the descriptor.
    entry->Security.SecurityIndex = count;
    const RefsSecurityKey key{count, entry->Security.SecurityHash};
    const CmsRow row(&key, sizeof(key), entry->RowValue(), entry->RowLength);
    status = m_securityTable->InsertRow(ctx, &row, 50, 0);
    if (status != api::kOk) {
        // The entry names no stored row after all.
        entry->Security.SecurityIndex = 0;
        // The index is derived by counting, so an existing key means the rows have a gap. With
        // rows 1 and 3 the count is 3, and that key is already taken.
        return REFS_ERROR(m_pLog, status == kNtRowExists ? api::kNtFileCorrupt : status, "fsrefs");
    }
    return api::kOk;
}

// ---- entries for pairs and for descriptors -------------------------------

RefsSecurityShared* CFileSystemRefs1::RefsCacheSharedSecurityByDescriptor(CmsTrCtx1* ctx,
                                                                          const void* descriptor,
                                                                          uint32_t length, bool) {
    RefsSecurityShared* entry = GetSharedSecurityFromDescriptorUnsafe(descriptor, length);
    if (entry == nullptr) {
        REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        return nullptr;
    }
    // Counted before the table work, so the reference is the caller's whatever the search gives.
    // Failing to find or store a row does not fail the call: the entry comes back with index 0.
    ++entry->RefCount;
    if (entry->Security.SecurityIndex == 0 && ctx != nullptr) {
        const Result status = GetSecurityIdFromSecurityDescriptorUnsafe(ctx, entry);
        if (status != api::kOk && status != api::kNtNotFoundList) {
            REFS_ERROR(m_pLog, status, "fsrefs");
        }
        if (status == api::kOk) {
            const Result committed = ctx->Commit(false);
            if (committed != api::kOk) {
                REFS_ERROR(m_pLog, committed, "fsrefs");
            }
        }
        // Only a stored entry is cached: one with index 0 names nothing.
        if (entry->Security.SecurityIndex != 0) {
            AddCachedSharedSecurityUnsafe(entry);
        }
    }
    return entry;
}

// kOk with *out null means there is no security table to ask, so callers must test the pointer as
// well as the status. RefsLoadSecurityDescriptor then uses its fallback.
Result CFileSystemRefs1::RefsCacheSharedSecurityBySecurityId(CmsTrCtx1* ctx,
                                                             const RefsSecurity& pair,
                                                             RefsSecurityShared** out) {
    if (ctx == nullptr || out == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
    }
    *out = nullptr;
    // A reference to the slot, not a copy of its pointer: the test after the table read sees what
    // the slot holds by then.
    RefsSecurityShared*& slot = m_securityCache[SlotOf(pair.SecurityHash)];
    if (slot != nullptr && slot->Security.SecurityHash == pair.SecurityHash &&
        slot->Security.SecurityIndex == pair.SecurityIndex) {
        ++slot->RefCount;
        *out = slot;
        return api::kOk;
    }
    if (m_securityTable == nullptr) {
        return api::kOk;
    }
    Result status = ctx->Commit(false);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    const uint8_t* value = nullptr;
    CmsRowWithBuffer* buffer = nullptr;
    status = RefsSecurityGetDescriptorById(ctx, pair, &value, &buffer);
    if (status != api::kOk) {
        // A descriptor the file names but the table cannot give is damage:
        // no other descriptor stands in for it (one would change access).
        REFS_ERROR(m_pLog, status, "fsrefs");
        // Out of memory says nothing about the volume and is passed on as it is. The other lookup
        // failures become kErrInconsistent, which OpenSecurityFile records as damage while the
        // volume still opens.
        return status == api::kErrNoMemory ? status : api::kErrInconsistent;
    }
    const uint32_t rowLength = buffer->Row.ValueLength;
    const uint8_t* bytes = value + kRefsSecurityRowHeadBytes;
    // Depends on RowHoldsPair having accepted the row, since a value under 12 bytes would wrap
    // here. A 224-byte value gives a 212-byte descriptor.
    const uint32_t length = rowLength - kRefsSecurityRowHeadBytes;
    RefsSecurityShared* entry = nullptr;
    if (slot != nullptr && slot->Security.SecurityHash == pair.SecurityHash &&
        slot->Security.SecurityIndex == 0 && SameBytes(slot, bytes, length)) {
        // The cached copy of these bytes had no pair yet: it takes this one.
        entry = slot;
        entry->Security = pair;
        entry->RowLength = rowLength;
    } else {
        entry = static_cast<RefsSecurityShared*>(
            m_pMM->Malloc(RefsSecuritySharedBytes(length), api::kMallocZero));
        if (entry == nullptr) {
            FreeSecurityRowBuffer(buffer);
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
        // One copy fills the pair, RowLength and the descriptor, since the entry matches the row's
        // value from Security on. For 224 bytes it runs from offset 8 to 232, exactly the 20 + 212
        // allocated. RefCount lies before it and stays 0 from the zeroed allocation.
        std::memcpy(reinterpret_cast<uint8_t*>(entry) + offsetof(RefsSecurityShared, Security),
                    value, rowLength);
    }
    // Freed only now, because value and bytes point into this buffer.
    FreeSecurityRowBuffer(buffer);
    ++entry->RefCount;
    AddCachedSharedSecurityUnsafe(entry);
    *out = entry;
    return api::kOk;
}

}  // namespace VOZD
