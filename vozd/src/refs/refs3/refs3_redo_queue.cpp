// The redo queue: one context per logged transaction, the table of each
// record resolved through the restart's open-table index, and the
// operations of the redo codes.
#include <cstring>
#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_redo_internal.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Replays logged transactions by taking queued log blocks apart into records, finding the table or
// stream each record names and applying the change its code stands for. An entry is drained inside
// the call that queues it, unless a drain is already running, which then picks it up. A
// transaction may spread over several blocks, so its context and open flag outlive a single drain.
// Records can lean on earlier ones: the current path, the saved path and the previous table carry
// over between them. The first error recorded in the restarter stops further replay, though the
// remaining entries are still freed.
constexpr const char* kSource = "logrefs";

// Copies the bytes because fields in a log record need not be aligned for a direct 32-bit read.
// The caller must have made sure that four bytes are there.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Takes 16 bytes, Start in the first eight and Length in the next eight. Callers ask Field for 16
// bytes before they come here.
RANGE ReadRange(const uint8_t* p) {
    RANGE range{};
    std::memcpy(&range.Start, p, 8);
    std::memcpy(&range.Length, p + 8, 8);
    return range;
}

}  // namespace

CmsLogRedoQueue::CmsLogRedoQueue(api::IBaseMemoryManager* mm, CmsRestarter* restarter)
    : m_mm(mm), m_restarter(restarter) {}

CmsLogRedoQueue::~CmsLogRedoQueue() {
    // The transaction goes first, since closing it still touches m_currentPath, which is freed
    // below. Entries left in the queue are freed without being replayed.
    AbortOpenTransaction();
    while (m_first != nullptr) {
        SmsRedoEntry* entry = m_first;
        m_first = entry->Next;
        FreeEntry(entry);
    }
    m_last = nullptr;
    m_currentPath.Free(m_mm);
    m_savedPath.Free(m_mm);
}

// The queue owns both the entry and its block, and both must have come from m_mm. A checkpoint
// entry may have no block.
void CmsLogRedoQueue::FreeEntry(SmsRedoEntry* entry) {
    if (entry->Block != nullptr) {
        m_mm->Free(entry->Block);
    }
    m_mm->Free(entry);
}

void CmsLogRedoQueue::QueueEntry(SmsRedoEntry* entry) {
    entry->Next = nullptr;
    if (m_last != nullptr) {
        m_last->Next = entry;
    } else {
        m_first = entry;
    }
    m_last = entry;
    // The busy flag stops a nested drain: if replaying an entry queues another one, it is just
    // linked here, and the loop already running reaches it in order.
    if (!m_busy) {
        m_busy = true;
        RedoWorkRoutine();
    }
}

void CmsLogRedoQueue::CloseTransaction() {
    m_transactionOpen = false;
    // The saved path is left alone, so the next transaction's first record can still be compared
    // with the last table used.
    m_currentPath.Length = 0;
}

// Drops the context together with any transaction still open on it. Without a context there is
// nothing to roll back, and clearing the flag is enough.
void CmsLogRedoQueue::AbortOpenTransaction() {
    if (m_ctx == nullptr) {
        m_transactionOpen = false;
        return;
    }
    // The abort has to come before the release and the destructor, as it works on the live
    // context.
    if (m_transactionOpen) {
        (void)m_ctx->Abort();
        CloseTransaction();
    }
    (void)m_ctx->Release();
    // The context was built by placement new in a block from m_mm, so its destructor is called by
    // hand and the block is given back separately.
    m_ctx->~CmsTrCtx();
    m_mm->Free(m_ctx);
    m_ctx = nullptr;
}

void CmsLogRedoQueue::RedoWorkRoutine() {
    CFileSystemRefs* volume = m_restarter->Volume();
    // A context left from an earlier drain is reused, because it carries a transaction whose end
    // has not been seen yet. Otherwise a new one is made, and a failed Init is undone and reported
    // like a failed allocation.
    if (m_ctx == nullptr) {
        void* block = m_mm->Malloc(sizeof(CmsTrCtx), api::kMallocZero);
        if (block != nullptr) {
            m_ctx = ::new (block) CmsTrCtx(volume, m_mm, volume->GetLog());
            if (m_ctx->Init() != 0) {
                m_ctx->~CmsTrCtx();
                m_mm->Free(block);
                m_ctx = nullptr;
            }
        }
        if (m_ctx == nullptr) {
            m_restarter->RecordRedoError(api::kErrNoMemory);
        } else {
            // Set before the first record is applied, so that the whole replay runs with the
            // context marked as redo.
            m_ctx->CoreFlags |= kRefs3CoreReplayingLog;
            m_ctx->Flags |= kRefs3CtxRedo;
        }
    }
    while (m_first != nullptr) {
        SmsRedoEntry* entry = m_first;
        m_first = entry->Next;
        // The entry is unlinked before it is processed. When it was the last one, the tail must be
        // cleared too, or an entry queued meanwhile would be linked behind one that is about to be
        // freed.
        if (m_first == nullptr) {
            m_last = nullptr;
        }
        // After an error, or without a context, the remaining entries are taken off and freed but
        // not applied: later changes may build on the one that failed.
        if (m_restarter->FirstRedoError() == 0 && m_ctx != nullptr) {
            if (entry->Type == kRefs3RedoEntryBlock) {
                DrainBlock(entry);
            } else if (entry->Type == kRefs3RedoEntryCheckpoint) {
                // A checkpoint waits its turn in the queue, so the blocks queued before it have
                // been replayed by then.
                const Result status = m_restarter->FlushAndCheckpoint(m_ctx, 0);
                if (status != 0) {
                    m_restarter->RecordRedoError(status);
                }
            }
        }
        FreeEntry(entry);
    }
    // If a transaction begins in this block and ends in a later one, the context has to survive
    // until that block is drained. Otherwise it is torn down now, and the next drain makes a new
    // one.
    if (!m_transactionOpen && m_ctx != nullptr) {
        (void)m_ctx->Release();
        m_ctx->~CmsTrCtx();
        m_mm->Free(m_ctx);
        m_ctx = nullptr;
    }
    m_busy = false;
}

void CmsLogRedoQueue::DrainBlock(SmsRedoEntry* entry) {
    SmsRedoHeader header;
    // The header is checked first because the payload's position and length, used just below, are
    // taken from it.
    Result status = Refs3CheckRedoBlock(entry->Block, entry->BlockSize, &header);
    if (status == 0) {
        status = Refs3ForEachRedoRecord(entry->Block + header.HeaderLength, header.PayloadLength,
                                        [&](const CRedoRecordView& record) {
                                            return RedoOneRecord(m_ctx, entry->Lsn,
                                                                 entry->BlockIndex, record);
                                        });
    }
    if (status != 0) {
        REFS_ERROR(m_restarter->Volume()->GetLog(), status, kSource);
        m_restarter->RecordRedoError(status);
    }
}

// Keeps the transaction state: a begin record opens, an end record commits, and a single record
// may do both. For a begin, a middle and an end record, all three run on the same context, the
// commit happens at the third and the count rises by one.
Result CmsLogRedoQueue::RedoOneRecord(CmsTrCtx* ctx, SmsLsn, uint32_t,
                                      const CRedoRecordView& record) {
    if (record.IsBegin()) {
        // A begin inside an open transaction means that the earlier one never ended. It is rolled
        // back, and the block is reported as corrupt.
        if (m_transactionOpen) {
            (void)ctx->Abort();
            CloseTransaction();
            return api::kNtDiskCorrupt;
        }
        m_transactionOpen = true;
    } else if (!m_transactionOpen) {
        // Outside every transaction: not part of anything complete.
        return 0;
    }
    Result status = 0;
    // A record without keys keeps the path of the record before it, which is how several changes
    // to one table avoid repeating its path.
    if (record.KeyCount() != 0) {
        status = SaveCurrentTablePath(record);
    }
    if (status == 0) {
        status = PerformRedo(ctx, record);
    }
    // One failed record rolls back the whole transaction. As it is closed here, any later record
    // of it would find no open transaction and be skipped.
    if (status != 0) {
        (void)ctx->Abort();
        CloseTransaction();
        return status;
    }
    if (record.IsEnd()) {
        // The count goes up after a successful commit, so it holds complete transactions and not
        // those rolled back.
        status = ctx->Commit();
        if (status != 0) {
            (void)ctx->Abort();
            CloseTransaction();
            return status;
        }
        ++m_redoneTransactions;
        CloseTransaction();
    }
    return 0;
}

Result CmsLogRedoQueue::SaveCurrentTablePath(const CRedoRecordView& record) {
    return Refs3BuildRedoPath(record, &m_currentPath, m_mm);
}

// Settles on a table first, then runs the operation, and remembers the table and path last. A
// failure at any step returns early and leaves the remembered state as it was.
Result CmsLogRedoQueue::PerformRedo(CmsTrCtx* ctx, const CRedoRecordView& record) {
    Result status = Refs3CheckRedoPath(m_currentPath.Buffer, m_currentPath.Length);
    if (status != 0) {
        return status;
    }
    const uint32_t code = record.Operation();
    SmsOpenTable open{};
    if (code == kRefs3RedoCreateTable) {
        // The last key of the path names a table that does not exist yet, so OpenTable is told to
        // make it. The creation is the whole effect, which is why the switch has no case for this
        // code.
        status = OpenTable(ctx, false, &open);
    } else if (!Refs3RedoCodeNeedsNoTable(code)) {
        // The lengths are compared first, so memcmp stays inside both buffers. The shortcut is for
        // begin records: a later record of the same transaction that carries keys goes through
        // OpenTable.
        const bool samePath =
            record.IsBegin() && m_savedPath.Length == m_currentPath.Length &&
            std::memcmp(m_savedPath.Buffer, m_currentPath.Buffer, m_currentPath.Length) == 0;
        if (record.KeyCount() == 0 || samePath) {
            // A record that refers back to a table needs an earlier record that found one. Without
            // it the log makes no sense.
            if (m_previousTable == nullptr) {
                return api::kNtDiskCorrupt;
            }
            open.Table = m_previousTable;
            open.Stream = m_previousStream;
        } else {
            status = OpenTable(ctx, true, &open);
        }
    }
    if (status != 0) {
        return status;
    }
    switch (code) {
        case kRefs3RedoInsertRow:
            status = RedoInsertRow(ctx, record, open.Table);
            break;
        case kRefs3RedoUpdateRootData:
            status = RedoUpdateDataWithRoot(ctx, record, open.Table);
            break;
        case kRefs3RedoFreeClusters:
            status = RedoFree(ctx, record, open.Stream);
            break;
        case kRefs3RedoSetRangeValid:
            status = RedoSetRangeState(ctx, record, open.Stream, true);
            break;
        case kRefs3RedoSetRangeNotValid:
            status = RedoSetRangeState(ctx, record, open.Stream, false);
            break;
        case kRefs3RedoSetParent:
            status = RedoSetParentId(ctx, record, open.Table);
            break;
        case kRefs3RedoSetObjectRecordPayload:
            status = RedoSetObjectRecordPayload(ctx, record, open.Table);
            break;
        case kRefs3RedoReadCacheInvalidation:
            status = RedoReadCacheInvalidation(ctx, record);
            break;
        case kRefs3RedoGenerateChecksum:
            status = RedoGenerateChecksum(ctx, record, open.Stream);
            break;
        default:
            // Create table, the table references, the reserved ranges (they
            // count in the analysis only) and the codes without a change.
            break;
    }
    if (status != 0) {
        return status;
    }
    // Table, stream and saved path are updated together, because the shortcut above takes an equal
    // path as proof that the remembered pointers fit.
    m_previousTable = open.Table;
    m_previousStream = open.Stream;
    return Refs3CopyRedoPath(m_currentPath, &m_savedPath, m_mm);
}

Result CmsLogRedoQueue::OpenTable(CmsTrCtx* ctx, bool openExisting, SmsOpenTable* out) {
    *out = SmsOpenTable{};
    // Works in two passes: it searches from the full path upwards for the deepest prefix already
    // open, then opens the missing levels downwards. With three keys and just the first level
    // open, it tries depths 3, 2 and 1, then instantiates levels 2 and 3 and returns level 3.
    const uint32_t full = m_currentPath.KeyCount();
    if (full == 0 || (!openExisting && full < 1)) {
        return api::kNtDiskCorrupt;
    }
    // One buffer as long as the whole path serves every prefix key built in both passes.
    auto* scratch = static_cast<uint8_t*>(m_mm->Malloc(m_currentPath.Length));
    if (scratch == nullptr) {
        return api::kErrNoMemory;
    }
    // The deepest prefix already open (for a create, below the table made).
    uint32_t depth = openExisting ? full : full - 1;
    SmsOpenTable found{};
    Result status = 0;
    while (depth > 0) {
        CmsKey key{};
        status = m_currentPath.AsKeyAtDepth(depth, scratch, m_currentPath.Length, &key);
        if (status == 0) {
            status = m_restarter->FindOpenTable(ctx, key, &found);
        }
        if (status == 0) {
            break;
        }
        // Not found means trying one level higher. Any other error is real and ends the search.
        if (status != api::kNtNotFound) {
            m_mm->Free(scratch);
            return status;
        }
        // Reset because the second pass runs just while status is 0, and a search that finds
        // nothing has to go on to open the path from the top.
        status = 0;
        --depth;
    }
    // With no open prefix the parent is null, which makes InstantiateTableForRedo treat the first
    // key as a table object of its own and not as a child.
    CmsBPlusTable* parent = depth > 0 ? found.Table : nullptr;
    SmsOpenTable last = found;
    for (uint32_t d = depth + 1; d <= full && status == 0; ++d) {
        CmsKey component{};
        // Depth counts from 1 but Key counts from 0. The component is this level's key alone,
        // whereas AsKeyAtDepth below yields the key of the whole prefix for the index.
        status = m_currentPath.Key(d - 1, &component);
        if (status == 0 && component.Length < kRefs3RedoKeyPrefix) {
            status = api::kNtDiskCorrupt;
        }
        SmsOpenTable made{};
        if (status == 0) {
            // Levels above the last must already exist, even for a create. With three keys, levels
            // 1 and 2 are opened and level 3 alone is made.
            status =
                InstantiateTableForRedo(ctx, component, parent, d < full || openExisting, &made);
        }
        if (status == 0) {
            CmsKey key{};
            status = m_currentPath.AsKeyAtDepth(d, scratch, m_currentPath.Length, &key);
            if (status == 0) {
                status = m_restarter->StoreOpenTable(ctx, key, made);
            }
            // The index did not accept the table, so it is released here; otherwise nothing would
            // hold on to it.
            if (status != 0) {
                m_restarter->ReleaseOpenTable(ctx, &made);
            }
        }
        if (status == 0) {
            parent = made.Table;
            last = made;
        }
    }
    m_mm->Free(scratch);
    if (status != 0) {
        return status;
    }
    // A stream can come without an extent table, in which case Refs3RedoStreamTable returns null.
    if (last.Table == nullptr) {
        return api::kNtDiskCorrupt;
    }
    *out = last;
    return 0;
}

Result CmsLogRedoQueue::InstantiateTableForRedo(CmsTrCtx* ctx, const CmsKey& key,
                                                CmsBPlusTable* parent, bool openExisting,
                                                SmsOpenTable* out) {
    *out = SmsOpenTable{};
    CFileSystemRefs* volume = m_restarter->Volume();
    if (key.Length < kRefs3RedoKeyPrefix) {
        return api::kNtDiskCorrupt;
    }
    // The schema number sits in bytes 4 to 7 of the key. What follows the prefix depends on the
    // parent: the row key for a child, or the 16-byte object id when there is no parent.
    const uint32_t schemaId = ReadU32(key.Data + 4);
    Result status = 0;
    if (parent != nullptr) {
        // The schema decides how a child is opened: as a stream's extent table when it has compact
        // leaves, otherwise as a durable child table.
        CmsSchemaTable* schemas = volume->GetSchemaTable();
        const SmsSchemaAndProperty* schema = schemas != nullptr ? schemas->Find(schemaId) : nullptr;
        if (schema == nullptr) {
            // A log that names a schema the volume does not have.
            return REFS_ERROR(volume->GetLog(), api::kNtDiskCorrupt, kSource);
        }
        const uint32_t flags = schema->Definition.PropertyFlags;
        const bool ownAllocator = (flags & kRefs3PropertyMasterAllocator) != 0;
        const CmsKey rowKey{key.Length - kRefs3RedoKeyPrefix, key.Data + kRefs3RedoKeyPrefix};
        if ((flags & kRefs3PropertyCompactLeaves) != 0) {
            // A stream's extent table lives in the stream's own composite in
            // the parent's row: the stream is opened (or made) there and the
            // table is its extent table.
            CmsStream* stream = nullptr;
            status = Refs3RedoOpenRowStream(ctx, parent, rowKey, openExisting, &stream);
            if (status != 0) {
                return status;
            }
            // The table carries its own reference besides the stream's, so the caller now holds
            // both.
            out->Table = Refs3RedoStreamTable(stream);
            out->Stream = stream;
            return 0;
        }
        CmsBPlusTable* table = nullptr;
        status = volume->CreateDurableChildTable(
            &table, ctx, parent, key.Data + kRefs3RedoKeyPrefix, key.Length - kRefs3RedoKeyPrefix,
            schema, openExisting, ownAllocator);
        if (status != 0) {
            return status;
        }
        // A table with its own allocator skips this caching step.
        if (!ownAllocator) {
            status = table->MsInitializeTableCaching(ctx, true);
        }
        // Undoes the open when caching could not be set up: caching is taken down while the table
        // still exists, and then the reference is dropped.
        if (status != 0) {
            (void)table->UninitializeCaching(table);
            table->Release();
            return status;
        }
        out->Table = table;
        return 0;
    }
    // The id is read as two 8-byte halves, so the key must be long enough for both after the
    // prefix.
    if (key.Length < kRefs3RedoRootIdKeyMin) {
        return api::kNtDiskCorrupt;
    }
    SmsBigIdentifier id{};
    std::memcpy(&id.Low, key.Data + kRefs3RedoKeyPrefix, 8);
    std::memcpy(&id.High, key.Data + kRefs3RedoKeyPrefix + 8, 8);
    CmsBPlusTable* table = nullptr;
    // The object is looked up or made by the high half of the id alone.
    status = volume->CreateDurableTableObject(&table, ctx, id.High, schemaId, openExisting, false);
    if (status != 0) {
        return status;
    }
    // Reported for opened tables as well as for created ones, and with both halves of the id.
    m_restarter->NoteCreatedObjectId(id);
    out->Table = table;
    return 0;
}

// ---- the operations ----

Result CmsLogRedoQueue::RedoInsertRow(CmsTrCtx* ctx, const CRedoRecordView& record,
                                      CmsBPlusTable* table) {
    // Field 0 is the key and field 1 the value. An optional field 2 gives a number of extra bytes
    // beyond the logged value. With a value of 40 bytes and 24 extra, the row is 64 bytes long.
    CmsKey key{};
    CmsKey value{};
    Result status = record.Field(0, 0, &key);
    if (status == 0) {
        status = record.Field(1, 0, &value);
    }
    uint32_t extra = 0;
    if (status == 0 && record.FieldCount() > 2) {
        CmsKey tail{};
        status = record.Field(2, 4, &tail);
        if (status == 0) {
            extra = ReadU32(tail.Data);
        }
    }
    if (status != 0) {
        return status;
    }
    // Added in 64 bits because a 32-bit sum could wrap: 0xFFFFFFF0 plus 0x10 would become 0, and
    // the row would seem empty.
    if (uint64_t{value.Length} + extra > 0xFFFFFFFFu) {
        return api::kNtDiskCorrupt;
    }
    // The extra bytes are stored as zeros: only the field's bytes are read.
    const CmsRow row(key.Data, key.Length, value.Data, value.Length + extra);
    status =
        table->AddToIndex(ctx, &row, kRefs3RedoInsertFlags, extra, nullptr, nullptr, nullptr, 0);
    // A row that is there already was not inserted by this record.
    return status == kNtRowExists ? api::kNtObjectNameCollision : status;
}

Result CmsLogRedoQueue::RedoUpdateDataWithRoot(CmsTrCtx* ctx, const CRedoRecordView& record,
                                               CmsBPlusTable* table) {
    // Field 0 holds the new bytes and an optional field 1 the offset they go to. Without it they
    // are written from offset 0.
    CmsKey data{};
    Result status = record.Field(0, 0, &data);
    uint32_t offset = 0;
    if (status == 0 && record.FieldCount() > 1) {
        CmsKey field{};
        status = record.Field(1, 4, &field);
        if (status == 0) {
            offset = ReadU32(field.Data);
        }
    }
    if (status != 0) {
        return status;
    }
    return table->UpdateDataWithRoot(ctx, data.Data, data.Length, offset);
}

Result CmsLogRedoQueue::RedoFree(CmsTrCtx* ctx, const CRedoRecordView& record, CmsStream* stream) {
    CmsKey field{};
    Result status = record.Field(0, 16, &field);
    if (status == 0) {
        // The second field has to be present, but its value plays no part in what is freed.
        CmsKey flags{};
        status = record.Field(1, 4, &flags);
    }
    if (status != 0) {
        return status;
    }
    RANGE range = ReadRange(field.Data);
    // A third field replaces the start and keeps the length: {100, 8} with a third field of 40
    // frees {40, 8}.
    if (record.FieldCount() > 2) {
        CmsKey start{};
        status = record.Field(2, 8, &start);
        if (status != 0) {
            return status;
        }
        std::memcpy(&range.Start, start.Data, 8);
    }
    // A record that frees clusters must name a stream's table, and any other kind of table leaves
    // this pointer null.
    if (stream == nullptr) {
        return api::kNtDiskCorrupt;
    }
    return Refs3RedoDeleteAllocation(ctx, stream, range);
}

Result CmsLogRedoQueue::RedoSetRangeState(CmsTrCtx* ctx, const CRedoRecordView& record,
                                          CmsStream* stream, bool valid) {
    CmsKey field{};
    Result status = record.Field(0, 16, &field);
    if (status != 0) {
        return status;
    }
    if (stream == nullptr) {
        return api::kNtDiskCorrupt;
    }
    const RANGE range = ReadRange(field.Data);
    status = Refs3RedoSetRangeValidState(ctx, stream, range, valid);
    // Marking a range not valid ends here. Making it valid goes on to drop what the read cache
    // holds for the clusters, so that no older content is served for them.
    if (status != 0 || !valid) {
        return status;
    }
    CmsReadCache* cache = m_restarter->Volume()->GetReadCache();
    const uint8_t shift = m_restarter->Volume()->GetClusterShift();
    uint64_t at = range.Start;
    const uint64_t end = range.Start + range.Length;
    // The cache is addressed by real bytes, so the range is walked run by run. With 4 KiB
    // clusters, a run of 3 clusters at real cluster 500 gives the byte range {2048000, 12288}.
    while (at < end) {
        uint64_t real = 0;
        uint64_t count = 0;
        status = Refs3RedoLookupRun(ctx, stream, at, &real, &count);
        if (status != 0) {
            return status;
        }
        // A run of no clusters would leave the position where it is, and the loop would not end.
        if (count == 0) {
            return api::kNtDiskCorrupt;
        }
        if (count > end - at) {
            count = end - at;
        }
        // Holes have no data on the disk and so nothing to drop, yet their length still moves the
        // position on.
        if (real != 0 && cache != nullptr) {
            status =
                cache->InvalidateCacheInformation(ctx, RANGE{real << shift, count << shift}, 0);
            if (status != 0) {
                return status;
            }
        }
        at += count;
    }
    return 0;
}

Result CmsLogRedoQueue::RedoSetParentId(CmsTrCtx* ctx, const CRedoRecordView& record,
                                        CmsBPlusTable* table) {
    CmsKey field{};
    Result status = record.Field(0, 16, &field);
    // When there is more than one field, the second must hold a 16-byte id. It is checked but not
    // passed on.
    if (status == 0 && record.FieldCount() != 1) {
        CmsKey prior{};
        status = record.Field(1, 16, &prior);
    }
    if (status != 0) {
        return status;
    }
    SmsBigIdentifier id{};
    std::memcpy(&id.Low, field.Data, 8);
    std::memcpy(&id.High, field.Data + 8, 8);
    // The last argument tells the two record forms apart: 1 for a record with a single field, 0
    // for one that also carries the second id.
    return table->SetParentObjectId(ctx, &id, record.FieldCount() == 1 ? 1 : 0);
}

Result CmsLogRedoQueue::RedoSetObjectRecordPayload(CmsTrCtx* ctx, const CRedoRecordView& record,
                                                   CmsBPlusTable* table) {
    CmsKey field{};
    const Result status = record.Field(0, 0, &field);
    if (status != 0) {
        return status;
    }
    CmsData payload;
    payload.Length = field.Length;
    // The payload points straight into the log block, so it is valid just as long as the queue
    // entry is. The cast is there because CmsData has no const form of the pointer.
    payload.Data = const_cast<uint8_t*>(field.Data);
    return table->SetObjectRecordPayload(ctx, &payload);
}

Result CmsLogRedoQueue::RedoReadCacheInvalidation(CmsTrCtx* ctx, const CRedoRecordView& record) {
    CmsKey field{};
    // The field is checked before the cache is looked for, so a malformed record fails even on a
    // volume without a read cache.
    const Result status = record.Field(0, 16, &field);
    if (status != 0) {
        return status;
    }
    CmsReadCache* cache = m_restarter->Volume()->GetReadCache();
    if (cache == nullptr) {
        return 0;
    }
    const RANGE range = ReadRange(field.Data);
    if (range.Length == 0) {
        return cache->InvalidateCacheLineForRedo(ctx, range.Start & 0xFFFFFFFFu);
    }
    return cache->InvalidateCacheInformation(ctx, range, 0);
}

Result CmsLogRedoQueue::RedoGenerateChecksum(CmsTrCtx* ctx, const CRedoRecordView& record,
                                             CmsStream* stream) {
    CmsKey field{};
    Result status = record.Field(0, 16, &field);
    CmsKey kind{};
    if (status == 0) {
        status = record.Field(1, 1, &kind);
    }
    // The two kinds accepted here are the ones Refs3RedoGenerateChecksum takes, and anything else
    // is treated as a damaged record.
    if (status == 0 && kind.Data[0] != 1 && kind.Data[0] != 2) {
        status = api::kNtDiskCorrupt;
    }
    if (status == 0) {
        CmsKey extra{};
        // The third field must be there for the record to count as well formed, though its value
        // is not used.
        status = record.Field(2, 4, &extra);
    }
    if (status != 0) {
        return status;
    }
    if (stream == nullptr) {
        return api::kNtDiskCorrupt;
    }
    // Every cluster of the range must be mapped, and its checksums are
    // written again from the data on the disk.
    return Refs3RedoGenerateChecksum(ctx, stream, ReadRange(field.Data), kind.Data[0]);
}

}  // namespace VOZD
