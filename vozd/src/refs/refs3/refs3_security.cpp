// The volume's shared security descriptors: the cache slots, the security
// table and its rows, and the entries that pairs and descriptors give.
#include "vozd/src/refs/refs3/refs3_security.h"

#include <cstddef>
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_security_cache.h"

namespace VOZD {

// Finds, stores and shares security descriptors: equal descriptors resolve to one entry, named on
// disk by a pair of index and hash. A descriptor goes to the cache first, then to a search of the
// security table's rows of its hash, and gets a new row if none matches and writing is possible. A
// pair goes the other way, from cache slot to table row to entry. Both paths meet in
// m_securityCache and count references on the entries they return. SecurityInitialize has to run
// before rows can be read or written, and ReleaseSecurity undoes it. Index 0 means that the entry
// has no stored id yet.
static_assert(CFileSystemRefs::kRefs3SecurityCacheSlotCount == kRefs3SecurityCacheSlots);
// SlotOf comes from the shared cache helpers but indexes this class's m_securityCache, so the
// counts must agree or the index could run past the array.
static_assert(kRefs3SecurityCacheSlots == refs_security::kCacheSlots);

// Owner Everyone, group 513 of the domain 21-0x2B1C3A51-0x1D8F2E04-0x3C6A2D17
// (the same domain the NTFS driver's built-in file descriptor names), one
// entry: Everyone full control.
const uint8_t s_FileSecurity[kFileSecurityLength] = {
    0x01, 0x00, 0x04, 0x94, 0x30, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x14, 0x00, 0x00, 0x00, 0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x15, 0x00, 0x00, 0x00, 0x51, 0x3A, 0x1C,
    0x2B, 0x04, 0x2E, 0x8F, 0x1D, 0x17, 0x2D, 0x6A, 0x3C, 0x01, 0x02, 0x00, 0x00,
};

namespace {

constexpr const char* kSource = "fsrefs";

using refs_security::SameBytes;
using refs_security::SlotOf;

}  // namespace

// ---- cache primitives ----------------------------------------------------

RefsSecurityShared* CFileSystemRefs::FindCachedSharedSecurityByHashUnsafe(const void* descriptor,
                                                                          uint32_t length,
                                                                          uint32_t hash) {
    return refs_security::FindCached(m_securityCache, descriptor, length, hash);
}

// Adds no reference of its own; CacheSharedSecurityByDescriptor counts the caller's after the call
// and reads null as out of memory. The bool is ignored.
RefsSecurityShared* CFileSystemRefs::GetSharedSecurityFromDescriptorUnsafe(const void* descriptor,
                                                                           uint32_t length, bool) {
    return refs_security::FindOrMakeEntry(m_securityCache, m_pMM, descriptor, length,
                                          kRefs3SecurityFromMemory);
}

// The entry passed in may already sit in its slot: RefsCacheSharedSecurityBySecurityId passes the
// slot's own entry back after giving it a stored pair.
void CFileSystemRefs::AddCachedSharedSecurityUnsafe(RefsSecurityShared* entry) {
    refs_security::AddCached(m_securityCache, m_pMM, entry);
}

void CFileSystemRefs::RemoveReferenceSharedSecurityUnsafe(RefsSecurityShared** entry) {
    refs_security::RemoveReference(m_securityCache, m_pMM, entry);
}

// Drops the volume's own references: the table's, the default descriptor's and those of the cache
// slots. It can run when SecurityInitialize left no table, and a second run finds the table
// pointer and the slots already null.
void CFileSystemRefs::ReleaseSecurity() {
    if (m_securityTable != nullptr) {
        // Caching is stopped while the table reference is still held; after Release the pointer
        // may no longer be used.
        m_securityTable->UninitializeCaching(nullptr);
        m_securityTable->Release();
        m_securityTable = nullptr;
    }
    m_securityTableCreated = false;
    RemoveReferenceSharedSecurityUnsafe(&m_defaultSecurity);
    for (RefsSecurityShared*& slot : m_securityCache) {
        RefsSecurityShared* entry = slot;
        // The slot is emptied before its reference is dropped, so the cache does not point at an
        // entry that the drop may free.
        slot = nullptr;
        RemoveReferenceSharedSecurityUnsafe(&entry);
    }
}

// ---- the security table --------------------------------------------------

Result CFileSystemRefs::SecurityInitialize(CmsTrCtx* ctx) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (m_securityTable != nullptr) {
        return api::kOk;
    }
    Result status = CreateDurableTableObject(&m_securityTable, ctx, kRefs3SecurityTableId,
                                             kRefs3SecuritySchema, true, false);
    // Just kNtNotFound leads to creation. Another failure, such as a damaged table, is reported
    // below instead of being covered by a new empty table.
    if (status == api::kNtNotFound) {
        if (WritesForbidden()) {
            // The volume goes on without stored descriptors; a file that
            // names one is then refused its descriptor, never given another.
            return api::kOk;
        }
        status = CreateDurableTableObject(&m_securityTable, ctx, kRefs3SecurityTableId,
                                          kRefs3SecuritySchema, false, false);
        // Set when this mount made the table; a table that was found leaves the flag as it was.
        m_securityTableCreated = status == api::kOk;
    }
    if (status != api::kOk) {
        m_securityTable = nullptr;
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = ctx->Commit();
    // The transaction is renewed whatever the commit answered, so the context is made ready again
    // before a failure is returned.
    ctx->ReuseTransaction();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Reads the row of one pair. On success *value points into the row buffer, and the caller must
// give *rowBuffer back with PushRow once it has finished with the bytes. On failure the buffer is
// already back and both outputs are null.
Result CFileSystemRefs::RefsSecurityGetDescriptorById(CmsTrCtx* ctx, const RefsSecurity& pair,
                                                      const uint8_t** value,
                                                      CmsRowWithBuffer** rowBuffer) {
    if (ctx == nullptr || value == nullptr || rowBuffer == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    *value = nullptr;
    *rowBuffer = nullptr;
    if (m_securityTable == nullptr) {
        return api::kNtNotFoundList;
    }
    CmsRowWithBuffer* buffer = nullptr;
    Result status = ctx->PopRow(&buffer);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    // Sampled before the read: a context that came in with undo records is committed after
    // FindRow, one without them is left alone. A failed commit replaces a successful read, but a
    // failed read keeps its own status.
    const bool heldUndo = ctx->HasUndoRecords();
    const RefsSecurityKey key{pair.SecurityIndex, pair.SecurityHash};
    const CmsKey search{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
    status = m_securityTable->FindRow(ctx, &search, buffer, 0);
    if (heldUndo) {
        const Result committed = ctx->Commit();
        if (status == api::kOk) {
            status = committed;
        }
    }
    if (status == api::kNtNotFound) {
        // A missing row and a missing table give the same status, so callers test for one code.
        status = api::kNtNotFoundList;
    } else if (status == api::kOk) {
        // The row must be the pair's and its bytes must give the pair's
        // hash: anything else is damage, never a descriptor to hand out.
        if (!refs_security::RowHoldsPair(buffer->Row, pair)) {
            status = REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
        }
    }
    if (status != api::kOk) {
        ctx->PushRow(buffer);
        return status;
    }
    *value = buffer->Row.Value;
    *rowBuffer = buffer;
    return api::kOk;
}

// Walks the rows that share the entry's hash until one matches. The count starts at 1 and grows by
// one per row that differs, so when none matches it is the next index to use: rows 1, 2 and 3 give
// 4, and an empty table gives 1.
Result CFileSystemRefs::RefsSecurityFindMatchingDescriptor(CmsTrCtx* ctx, RefsSecurityShared* entry,
                                                           uint32_t* count) {
    if (ctx == nullptr || entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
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
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    // The rows of the hash in id order: the cursor matches the key's
    // second word.
    const RefsSecurityKey start{0, entry->Security.SecurityHash};
    const CmsRow startRow(&start, sizeof(start), nullptr, 0);
    CmsMatchLongCursor cursor(m_securityTable, &startRow, m_pMM);
    uint32_t visited = 1;
    uint32_t flags = kRefs3EnumForward;
    for (;;) {
        status = m_securityTable->Enumerate(ctx, &cursor, flags, row, 0);
        // The first call positions the cursor and later ones step it. Without the step flag the
        // loop would not be asked to move on from the row it has just compared.
        flags = kRefs3EnumForward | kRefs3EnumStep;
        if (status != api::kOk) {
            // Running out of rows is the normal end of the search, so it is turned into the
            // not-found answer and not logged.
            if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
                status = api::kNtNotFoundList;
            } else {
                REFS_ERROR(m_pLog, status, kSource);
            }
            break;
        }
        const refs_security::RowMatch match = refs_security::MatchRow(row->Row, entry);
        if (match == refs_security::RowMatch::kDamaged) {
            status = REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
            break;
        }
        if (match == refs_security::RowMatch::kSame) {
            status = api::kOk;
            break;
        }
        // The count stops at the top value and does not wrap to 0, which would read as an unstored
        // index. The caller takes the top value to mean that the hash is full.
        if (visited != 0xFFFFFFFFu) {
            ++visited;
        }
    }
    // The loop is left by break alone, so match, end and error all come through here to clean up
    // the cursor and return the row.
    m_securityTable->EnumerateWithCursorClean(ctx, &cursor);
    ctx->PushRow(row);
    if (count != nullptr) {
        *count = visited;
    }
    return status;
}

// Inserts the row under the pair as key. It neither commits nor aborts; the caller has to undo a
// failed insert.
Result CFileSystemRefs::RefsSecurityAddDescriptorToTable(CmsTrCtx* ctx, const RefsSecurity& pair,
                                                         const void* value, uint32_t length) {
    if (ctx == nullptr || m_securityTable == nullptr || value == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    const RefsSecurityKey key{pair.SecurityIndex, pair.SecurityHash};
    const CmsRow row(&key, sizeof(key), value, length);
    Result status;
    // Meta tables have their own insert routine; the row and the flags are the same either way.
    if (m_securityTable->IsMetaTable()) {
        status = m_securityTable->InsertMetaRow(ctx, &row, kRefs3SecurityInsertFlags, 0, nullptr,
                                                nullptr);
    } else {
        status = m_securityTable->AddToIndex(ctx, &row, kRefs3SecurityInsertFlags, 0, nullptr,
                                             nullptr, nullptr, 0);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

// Finds the entry's row or adds one. kNtNotFoundList means that the descriptor is not stored and
// cannot be now, for example on a volume that forbids writes; the entry then stays usable with
// index 0.
Result CFileSystemRefs::GetSecurityIdFromSecurityDescriptorUnsafe(CmsTrCtx* ctx,
                                                                  RefsSecurityShared* entry) {
    if (ctx == nullptr || entry == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    Result status = RefsSecurityFindMatchingDescriptor(ctx, entry, nullptr);
    if (status != api::kNtNotFoundList) {
        return status;
    }
    if (m_securityTable == nullptr || WritesForbidden() || IsMetadataWriteFailed()) {
        return api::kNtNotFoundList;
    }
    // Earlier work in ctx is committed first, so the Abort below undoes the insert and not the
    // caller's changes. The search is then repeated, because the new index must come from the
    // table as it stands after the commit.
    status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint32_t count = 0;
    status = RefsSecurityFindMatchingDescriptor(ctx, entry, &count);
    if (status != api::kNtNotFoundList) {
        return status;
    }
    if (count == 0xFFFFFFFFu) {
        // Every id of this hash is taken.
        return REFS_ERROR(m_pLog, api::kErrFormatLimit, kSource);
    }
    // The index is set before the insert because the call takes both the key and the row value
    // from the entry.
    entry->Security.SecurityIndex = count;
    status =
        RefsSecurityAddDescriptorToTable(ctx, entry->Security, entry->RowValue(), entry->RowLength);
    if (status != api::kOk) {
        // No row holds the id: the entry must not name it, or the next
        // descriptor of the hash would take the same id and a file would
        // silently take on another file's descriptor.
        entry->Security.SecurityIndex = 0;
        ctx->Abort();
        // The count is a free index just while the indexes of a hash run without gaps. With rows 1
        // and 3 the search answers 3, the insert meets the existing row, and the table is reported
        // as inconsistent.
        return status == kNtRowExists ? api::kErrInconsistent : status;
    }
    // The new row's tree waits on the volume's queued list, like every
    // changed table's, for the lazy write or the checkpoint.
    return api::kOk;
}

// ---- entries for pairs and for descriptors -------------------------------

RefsSecurityShared* CFileSystemRefs::CacheSharedSecurityByDescriptor(CmsTrCtx* ctx,
                                                                     const void* descriptor,
                                                                     uint32_t length,
                                                                     Result* stored) {
    if (stored != nullptr) {
        *stored = api::kOk;
    }
    RefsSecurityShared* entry = GetSharedSecurityFromDescriptorUnsafe(descriptor, length, false);
    if (entry == nullptr) {
        REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        if (stored != nullptr) {
            *stored = api::kErrNoMemory;
        }
        return nullptr;
    }
    ++entry->RefCount;
    // An entry that already has an index needs no table work. Without a context none is possible,
    // so the entry is returned as it is and `stored` stays kOk.
    if (entry->Security.SecurityIndex == 0 && ctx != nullptr) {
        Result status = GetSecurityIdFromSecurityDescriptorUnsafe(ctx, entry);
        if (status != api::kOk && status != api::kNtNotFoundList) {
            REFS_ERROR(m_pLog, status, kSource);
        }
        // The commit runs after a failed search or insert too, and its own failure is passed on
        // just when nothing failed earlier.
        const Result committed = ctx->Commit();
        if (committed != api::kOk) {
            REFS_ERROR(m_pLog, committed, kSource);
            if (status == api::kOk) {
                status = committed;
            }
        }
        if (stored != nullptr) {
            *stored = status;
        }
        // An entry whose id is still 0 is cached all the same and tries
        // again at its next use.
        AddCachedSharedSecurityUnsafe(entry);
    }
    return entry;
}

RefsSecurityShared* CFileSystemRefs::RefsCacheSharedSecurityByDescriptor(CmsTrCtx* ctx,
                                                                         const void* descriptor,
                                                                         uint32_t length, bool) {
    // The storing status is dropped here: null tells the caller about memory, not about a failed
    // write.
    return CacheSharedSecurityByDescriptor(ctx, descriptor, length, nullptr);
}

// Turns a stored pair into an entry with one reference for the caller. A cache hit leaves ctx
// untouched; a miss commits it before reading the table.
Result CFileSystemRefs::RefsCacheSharedSecurityBySecurityId(CmsTrCtx* ctx, const RefsSecurity& pair,
                                                            RefsSecurityShared** out) {
    if (ctx == nullptr || out == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    *out = nullptr;
    RefsSecurityShared* slot = m_securityCache[SlotOf(pair.SecurityHash)];
    // Different pairs can fall into one slot, so both hash and index are compared before the
    // slot's entry is taken.
    if (slot != nullptr && slot->Security.SecurityHash == pair.SecurityHash &&
        slot->Security.SecurityIndex == pair.SecurityIndex) {
        ++slot->RefCount;
        *out = slot;
        return api::kOk;
    }
    if (m_securityTable == nullptr) {
        // Without a table the answer is success with a null entry, so callers must test *out as
        // well as the status.
        return api::kOk;
    }
    Result status = ctx->Commit();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    const uint8_t* value = nullptr;
    CmsRowWithBuffer* buffer = nullptr;
    status = RefsSecurityGetDescriptorById(ctx, pair, &value, &buffer);
    if (status != api::kOk) {
        // A descriptor the file names but the table cannot give is damage:
        // no other descriptor stands in for it (one would change access).
        REFS_ERROR(m_pLog, status, kSource);
        // The lookup has already returned its row buffer on failure. Lack of memory keeps its own
        // code because it says nothing about the volume; the rest, a missing row included, becomes
        // kErrInconsistent.
        return status == api::kErrNoMemory ? status : api::kErrInconsistent;
    }
    const uint32_t rowLength = buffer->Row.ValueLength;
    const uint8_t* bytes = value + kRefsSecurityRowHeadBytes;
    // The row value starts with a head and the descriptor follows it, so the byte comparison uses
    // the shorter length and RowLength the full one.
    const uint32_t length = rowLength - kRefsSecurityRowHeadBytes;
    RefsSecurityShared* entry = nullptr;
    // This happens, for example, when the descriptor was cached with index 0 and its row was found
    // later: same hash and bytes, but the pair did not match above.
    if (slot != nullptr && slot->Security.SecurityHash == pair.SecurityHash &&
        SameBytes(slot, bytes, length)) {
        // The cached copy of these bytes takes the stored pair.
        entry = slot;
        entry->Security = pair;
        entry->RowLength = rowLength;
    } else {
        entry = static_cast<RefsSecurityShared*>(
            m_pMM->Malloc(RefsSecuritySharedBytes(length), api::kMallocZero));
        if (entry == nullptr) {
            ctx->PushRow(buffer);
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        std::memset(entry, 0, offsetof(RefsSecurityShared, Security));
        std::memcpy(reinterpret_cast<uint8_t*>(entry) + offsetof(RefsSecurityShared, Security),
                    value, rowLength);
    }
    // `value` and `bytes` point into this buffer, so it goes back after the last use of them.
    ctx->PushRow(buffer);
    AddCachedSharedSecurityUnsafe(entry);
    ++entry->RefCount;
    *out = entry;
    return api::kOk;
}

// Made at the first call and kept. The reference belongs to m_defaultSecurity until
// ReleaseSecurity drops it, so a caller that keeps the pointer longer must count its own. After a
// null result the next call tries again.
RefsSecurityShared* CFileSystemRefs::DefaultSecurity(CmsTrCtx* ctx) {
    if (m_defaultSecurity == nullptr) {
        m_defaultSecurity =
            RefsCacheSharedSecurityByDescriptor(ctx, s_FileSecurity, kFileSecurityLength, false);
    }
    return m_defaultSecurity;
}

}  // namespace VOZD
