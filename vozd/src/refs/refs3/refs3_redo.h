// Log redo at mount: the restarter that brings the volume's tables up to the
// state of every transaction the volume log holds in full (an analysis scan,
// a redo scan, then a checkpoint that makes the replayed state durable before
// the log is emptied), and the redo queue that applies one redo block's
// records in a transaction context.
//
// Nothing here trusts the log: every record, key, field and table path is
// bounds-checked (kNtDiskCorrupt) before it is read. A failed analysis or
// redo keeps the log's bytes, leaves the volume read-only and is reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

class CmsDurableLog;
class CmsLogRedoQueue;
class CmsRestarter;

// ---- redo blocks and records, as the log's data entries carry them ----

// A redo block: payload length P, header length H; the records start H bytes
// into the block and fill P bytes; the next block follows H + P bytes on.
struct SmsRedoHeader {
    uint32_t PayloadLength;
    uint32_t HeaderLength;
};
static_assert(sizeof(SmsRedoHeader) == 8);

// The fixed head of a redo record (little-endian). A record is at least
// kRefs3RedoRecordMinSize bytes; the next starts RecordSize bytes on.
struct SmsRedoRecord {
    uint32_t RecordSize;
    uint32_t Operation;
    uint32_t KeyCount;  // 0: the table of the previous record
    uint32_t KeyTableOffset;
    uint32_t FieldCount;
    uint32_t FieldTableOffset;
    uint64_t Reserved18;
    uint64_t Clock;  // below the restart clock: written before the last checkpoint
    uint32_t Reserved28;
    uint32_t Flags;
};
static_assert(sizeof(SmsRedoRecord) == 0x30);
static_assert(offsetof(SmsRedoRecord, Operation) == 0x04);
static_assert(offsetof(SmsRedoRecord, KeyCount) == 0x08);
static_assert(offsetof(SmsRedoRecord, KeyTableOffset) == 0x0C);
static_assert(offsetof(SmsRedoRecord, FieldCount) == 0x10);
static_assert(offsetof(SmsRedoRecord, FieldTableOffset) == 0x14);
static_assert(offsetof(SmsRedoRecord, Clock) == 0x20);
static_assert(offsetof(SmsRedoRecord, Flags) == 0x2C);

// An entry of a record's key or field table.
struct SmsRedoReference {
    uint32_t Offset;  // from the record start
    uint32_t Length;
};
static_assert(sizeof(SmsRedoReference) == 8);

inline constexpr uint32_t kRefs3RedoRecordMinSize = 56;
inline constexpr uint32_t kRefs3RedoBlockMinPayload = 56;
inline constexpr uint32_t kRefs3RedoBlockMinSize = 8;  // H + P
// Keys of a table path: a 12-byte prefix (u32, schema id, u32) then the
// table's key bytes; the root key's bytes are its 16-byte object id.
inline constexpr uint32_t kRefs3RedoKeyPrefix = 12;
inline constexpr uint32_t kRefs3RedoRootKeyMin = 20;
// Reading the whole object id takes the prefix and 16 bytes.
inline constexpr uint32_t kRefs3RedoRootIdKeyMin = kRefs3RedoKeyPrefix + 16;

// Record flags.
inline constexpr uint32_t kRefs3RedoBegin = 0x1;
inline constexpr uint32_t kRefs3RedoEnd = 0x2;
inline constexpr uint32_t kRefs3RedoDropLastField = 0x10000;  // the last field is not redone

// Operation codes.
inline constexpr uint32_t kRefs3RedoCreateTable = 0;
inline constexpr uint32_t kRefs3RedoInsertRow = 1;
inline constexpr uint32_t kRefs3RedoUpdateRootData = 4;
inline constexpr uint32_t kRefs3RedoTableReference = 5;
inline constexpr uint32_t kRefs3RedoReservedContainerRange = 6;
inline constexpr uint32_t kRefs3RedoFreeClusters = 7;
inline constexpr uint32_t kRefs3RedoSetRangeValid = 8;
inline constexpr uint32_t kRefs3RedoSetRangeNotValid = 9;
inline constexpr uint32_t kRefs3RedoTableReference2 = 10;
inline constexpr uint32_t kRefs3RedoSetParent = 14;
inline constexpr uint32_t kRefs3RedoSetObjectRecordPayload = 16;
inline constexpr uint32_t kRefs3RedoNoTable17 = 17;
inline constexpr uint32_t kRefs3RedoDurableMarker = 18;
inline constexpr uint32_t kRefs3RedoReservedRange = 19;
inline constexpr uint32_t kRefs3RedoReservedRangePair = 20;
inline constexpr uint32_t kRefs3RedoNoTable21 = 21;
inline constexpr uint32_t kRefs3RedoReadCacheInvalidation = 22;
inline constexpr uint32_t kRefs3RedoGenerateChecksum = 23;
inline constexpr uint32_t kRefs3RedoReservedRangesAndContainer = 24;

// The split percentage a redone row insert hands the table (the log's
// insert flags 90).
inline constexpr uint32_t kRefs3RedoInsertFlags = 0x5A;
// Code 6 and 19: a range whose flag byte has this bit adds nothing.
inline constexpr uint8_t kRefs3RedoRangeNotReserved = 0x20;

// Whether the code needs no table (0 and 17 to 22); every other one, 23
// included, resolves the record's table first.
bool Refs3RedoCodeNeedsNoTable(uint32_t operation);

// A bounds-checked view of one redo record. Init checks the head
// (RecordSize at least 56 and at most the bytes available); Key and Field
// check the reference against the record (its table inside the record and
// after the record start, the index below the count, the data inside the
// record and at least minLength bytes): kNtDiskCorrupt otherwise.
class CRedoRecordView {
public:
    Result Init(const uint8_t* record, uint32_t available);

    const uint8_t* Bytes() const { return m_record; }
    uint32_t Size() const { return m_head.RecordSize; }
    uint32_t Operation() const { return m_head.Operation; }
    uint32_t KeyCount() const { return m_head.KeyCount; }
    // The field count as redo sees it: one less with kRefs3RedoDropLastField.
    uint32_t FieldCount() const { return m_fieldCount; }
    uint64_t Clock() const { return m_head.Clock; }
    // The flags, kRefs3RedoDropLastField cleared.
    uint32_t Flags() const { return m_flags; }
    bool IsBegin() const { return (m_flags & kRefs3RedoBegin) != 0; }
    bool IsEnd() const { return (m_flags & kRefs3RedoEnd) != 0; }

    Result Key(uint32_t index, uint32_t minLength, CmsKey* out) const;
    Result Field(uint32_t index, uint32_t minLength, CmsKey* out) const;
    // Key 0 as a root key: its object id (a key too short to hold it is
    // kNtDiskCorrupt).
    Result RootObjectId(SmsBigIdentifier* id) const;

private:
    Result Reference(uint32_t tableOffset, uint32_t count, uint32_t index, uint32_t minLength,
                     CmsKey* out) const;

    const uint8_t* m_record = nullptr;
    SmsRedoRecord m_head{};
    uint32_t m_fieldCount = 0;
    uint32_t m_flags = 0;
};

// Calls fn(record view) for each record of a block's payload, as the redo
// walk takes them: while a record's size is not 0 and fits the bytes left
// and at least 56 bytes remain. A record whose head is refused, or a
// non-zero result of fn, ends the walk with that status.
template <typename Fn>
Result Refs3ForEachRedoRecord(const uint8_t* records, uint32_t length, Fn&& fn);

// Checks a redo block's head at `block` with `available` bytes: H + P at
// least 8, P at least 56, H + P inside the bytes (kNtDiskCorrupt).
Result Refs3CheckRedoBlock(const uint8_t* block, uint32_t available, SmsRedoHeader* header);

// ---- table paths ----

// A table path buffer: u32 key count, u32 offset of the entry table (8),
// key count entries {u32 offset from the buffer start, u32 length}, then the
// key bytes, each padded to a multiple of 8. The key type MS_KEY_TABLE_PATH
// orders such buffers, so one serves as the open-table index's key.
struct SmsRedoPath {
    uint8_t* Buffer = nullptr;
    uint32_t Length = 0;    // bytes in use
    uint32_t Capacity = 0;  // bytes allocated

    // Frees the buffer.
    void Free(api::IBaseMemoryManager* mm);
    // The key count (0 when empty).
    uint32_t KeyCount() const;
    // Key `index` (its bytes inside the buffer).
    Result Key(uint32_t index, CmsKey* out) const;
    // The buffer with its key count lowered to depth, as a key (the bytes
    // behind the lowered count are not compared). kNtInvalidParameter for a
    // depth above the count.
    Result AsKeyAtDepth(uint32_t depth, uint8_t* scratch, uint32_t scratchLength,
                        CmsKey* out) const;
};

// Builds the path of a record that has keys into `path` (grown through mm;
// kErrNoMemory): each key at least 12 bytes and inside the record.
Result Refs3BuildRedoPath(const CRedoRecordView& record, SmsRedoPath* path,
                          api::IBaseMemoryManager* mm);
// Copies one path into another (grown through mm; kErrNoMemory).
Result Refs3CopyRedoPath(const SmsRedoPath& from, SmsRedoPath* to, api::IBaseMemoryManager* mm);
// A path buffer as a record's field 0 holds one (codes 5 and 10) or as the
// queue keeps one: at least 8 bytes, key count not 0, the entry table
// inside it, key 0 at least 20 bytes and inside it (kNtDiskCorrupt).
Result Refs3CheckRedoPath(const uint8_t* buffer, uint32_t length);

// ---- the restart ----

// The value of an open-table row: two words redo does not use, the table
// and the table's stream (or null). Each object holds one reference for the
// index.
struct SmsOpenTable {
    uint64_t Unused0;
    uint64_t Unused1;
    CmsBPlusTable* Table;
    CmsStream* Stream;
};

// A queue entry.
inline constexpr uint32_t kRefs3RedoEntryBlock = 0;
inline constexpr uint32_t kRefs3RedoEntrySignal = 1;
inline constexpr uint32_t kRefs3RedoEntryWait = 2;
inline constexpr uint32_t kRefs3RedoEntryCheckpoint = 3;
struct SmsRedoEntry {
    uint32_t Type;
    SmsLsn Lsn;
    uint32_t BlockIndex;
    uint8_t* Block;  // a copy, freed with the entry
    uint32_t BlockSize;
    SmsRedoEntry* Next;
};

// Restarter states.
inline constexpr uint32_t kRefs3RestartBuilt = 1;
inline constexpr uint32_t kRefs3RestartAnalysing = 3;
inline constexpr uint32_t kRefs3RestartRedoing = 4;
inline constexpr uint32_t kRefs3RestartFinished = 5;

// Mount-info flags the restart sets.
inline constexpr uint64_t kRefs3MountJournalReplayed = 0x2000000;
inline constexpr uint64_t kRefs3MountJournalNotReplayed = 0x4000000;
// The volume option set until the log has started.
inline constexpr uint32_t kRefs3OptionLogNotStarted = 0x40000000;

// Object ids (hi halves, lo 0) the redo decision treats apart.
inline constexpr uint64_t kRefs3RedoNeverTable = 2;
inline constexpr uint64_t kRefs3RedoAlwaysTable = 256;

// The queue that applies redo blocks: drained in place as soon as an entry
// is added, one transaction context per logged transaction (kept across
// drains until the transaction's end record).
class CmsLogRedoQueue {
public:
    CmsLogRedoQueue(api::IBaseMemoryManager* mm, CmsRestarter* restarter);
    // Frees the entries left and both paths; aborts and frees a context
    // still open.
    ~CmsLogRedoQueue();
    CmsLogRedoQueue(const CmsLogRedoQueue&) = delete;
    CmsLogRedoQueue& operator=(const CmsLogRedoQueue&) = delete;

    // Appends the entry (taken over) and drains when not busy.
    void QueueEntry(SmsRedoEntry* entry);
    // Drains the queue; failures become the restarter's first redo error.
    void RedoWorkRoutine();
    // Aborts and releases the context of a transaction still open (the end
    // of a redo pass).
    void AbortOpenTransaction();

    // Redo of one record; the LSN and index are not used.
    Result RedoOneRecord(CmsTrCtx* ctx, SmsLsn lsn, uint32_t index, const CRedoRecordView& record);
    Result SaveCurrentTablePath(const CRedoRecordView& record);
    Result PerformRedo(CmsTrCtx* ctx, const CRedoRecordView& record);
    // Resolves the current path to a table (open-existing clear: creates
    // the last table of the path).
    Result OpenTable(CmsTrCtx* ctx, bool openExisting, SmsOpenTable* out);
    // One table of a path: a child of parent (parent given) or a root
    // table named by the key's object id.
    Result InstantiateTableForRedo(CmsTrCtx* ctx, const CmsKey& key, CmsBPlusTable* parent,
                                   bool openExisting, SmsOpenTable* out);

    // The operations.
    Result RedoInsertRow(CmsTrCtx* ctx, const CRedoRecordView& record, CmsBPlusTable* table);
    Result RedoUpdateDataWithRoot(CmsTrCtx* ctx, const CRedoRecordView& record,
                                  CmsBPlusTable* table);
    Result RedoFree(CmsTrCtx* ctx, const CRedoRecordView& record, CmsStream* stream);
    Result RedoSetRangeState(CmsTrCtx* ctx, const CRedoRecordView& record, CmsStream* stream,
                             bool valid);
    Result RedoSetParentId(CmsTrCtx* ctx, const CRedoRecordView& record, CmsBPlusTable* table);
    Result RedoSetObjectRecordPayload(CmsTrCtx* ctx, const CRedoRecordView& record,
                                      CmsBPlusTable* table);
    Result RedoReadCacheInvalidation(CmsTrCtx* ctx, const CRedoRecordView& record);
    Result RedoGenerateChecksum(CmsTrCtx* ctx, const CRedoRecordView& record, CmsStream* stream);

    uint32_t RedoneTransactions() const { return m_redoneTransactions; }
    bool IsTransactionOpen() const { return m_transactionOpen; }
    const SmsRedoPath& CurrentPath() const { return m_currentPath; }
    bool IsEmpty() const { return m_first == nullptr; }

private:
    void DrainBlock(SmsRedoEntry* entry);
    void CloseTransaction();
    void FreeEntry(SmsRedoEntry* entry);

    api::IBaseMemoryManager* m_mm;
    uint32_t m_redoneTransactions = 0;
    SmsRedoEntry* m_first = nullptr;
    SmsRedoEntry* m_last = nullptr;
    bool m_busy = false;
    SmsRedoPath m_currentPath;
    CmsBPlusTable* m_previousTable = nullptr;  // not referenced: the index holds it
    CmsStream* m_previousStream = nullptr;
    SmsRedoPath m_savedPath;
    bool m_transactionOpen = false;
    CmsRestarter* m_restarter;
    CmsTrCtx* m_ctx = nullptr;  // the open transaction's context
};

class CmsRestarter {
public:
    CmsRestarter(CFileSystemRefs* volume, CmsDurableLog* log);
    // Frees the table LSN hash, the range maps and the queue.
    ~CmsRestarter();
    CmsRestarter(const CmsRestarter&) = delete;
    CmsRestarter& operator=(const CmsRestarter&) = delete;

    // Analysis, redo and end. A writable volume is checkpointed, and its
    // log emptied after that, only when every complete transaction was
    // replayed. A failed analysis or redo keeps the log's bytes, leaves the
    // volume read-only with the status kept (GetRedoStatus), sets
    // kRefs3MountJournalNotReplayed after a redo, and answers 0 so that the
    // mount goes on read-only; kNtNoMemory and kNtWorkingSetQuota also put
    // the volume in its failed state and are the result. A read-only volume
    // replays nothing and writes nothing.
    Result Restart(CmsTrCtx* ctx, SmsLsn oldestLsn, uint64_t unused, uint64_t* infoFlags);

    // The scans over the volume's log.
    Result AnalyzePass(CmsTrCtx* ctx);
    Result RedoPass(CmsTrCtx* ctx);
    // The redo pass in steps, for a caller that hands the entries itself:
    // Begin makes the queue and the open-table index; End drains what is
    // left and checks that every complete transaction was redone or
    // skipped (kNtDiskCorrupt otherwise).
    Result BeginRedoPass();
    Result EndRedoPass(Result scanStatus);

    // The log scan callbacks: one log entry's payload.
    Result AnalyzeOneMergedRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, const void* payload,
                                       uint32_t length);
    Result RedoOneMergedRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, const void* payload,
                                    uint32_t length);
    // Analysis steps.
    Result AnalyzeOneRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, uint32_t index, const uint8_t* block,
                                 uint32_t length);
    Result AnalyzeOneRecord(CmsTrCtx* ctx, SmsLsn lsn, uint32_t index,
                            const CRedoRecordView& record);
    Result PreAnalyzeOneRecord(CmsTrCtx* ctx, SmsLsn lsn, const CRedoRecordView& record);
    Result AnalyzeRecordForReservedRanges(CmsTrCtx* ctx, const CRedoRecordView& record,
                                          CmsRangeMap* map);
    // Redo steps.
    Result RedoOneRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, uint32_t index, const uint8_t* block,
                              uint32_t length);
    Result ShouldPerformRedo(CmsTrCtx* ctx, SmsLsn lsn, const CRedoRecordView& record, bool* redo);

    // The open-table index: a copy of the stored value (kNtNotFound when
    // absent); Store takes over the objects' references.
    Result FindOpenTable(CmsTrCtx* ctx, const CmsKey& pathKey, SmsOpenTable* out);
    Result StoreOpenTable(CmsTrCtx* ctx, const CmsKey& pathKey, const SmsOpenTable& table);
    // Drops the references of one value (without a tree update).
    void ReleaseOpenTable(CmsTrCtx* ctx, SmsOpenTable* table);

    // The table LSN hash: kNtNotFound when absent; kNtRowExists (nothing
    // changes) when the table has an LSN already.
    Result StoreObjectTableLSN(uint64_t objectIdHigh, SmsLsn lsn);
    Result FindObjectTableLSN(uint64_t objectIdHigh, SmsLsn* lsn) const;

    // Makes the replayed tables durable, checkpoints the volume and then
    // (end LSN not 0) empties the log.
    Result FlushAndCheckpoint(CmsTrCtx* ctx, SmsLsn endLsn);
    Result RedoTUTables(const SmsOpenTable& table);
    // Releases every table and index of the restart.
    void Teardown(CmsTrCtx* ctx);

    // Raises the minimum new object id above a table redo created.
    void NoteCreatedObjectId(const SmsBigIdentifier& id);

    CFileSystemRefs* Volume() const { return m_volume; }
    CmsDurableLog* DurableLog() const { return m_log; }
    api::IBaseMemoryManager* MemoryManager() const { return m_mm; }
    uint32_t State() const { return m_state; }
    uint32_t CompleteTransactions() const { return m_completeTransactions; }
    uint32_t SkippedTransactions() const { return m_skippedTransactions; }
    SmsLsn StartLsn() const { return m_startLsn; }
    SmsLsn EndLsn() const { return m_endLsn; }
    // While a restart runs the durable log answers LSN questions with this.
    SmsLsn CurrentLsn() const { return m_currentLsn; }
    uint64_t RestartClock() const { return m_restartClock; }
    void SetRestartClock(uint64_t clock) { m_restartClock = clock; }
    SmsLsn FirstTransactionLsn() const { return m_firstLsn; }
    uint32_t FirstTransactionBlock() const { return m_firstBlock; }
    SmsLsn LastTransactionLsn() const { return m_lastLsn; }
    uint32_t LastTransactionBlock() const { return m_lastBlock; }
    const SmsBigIdentifier& MinimumNewObjectId() const { return m_minimumNewObjectId; }
    Result FirstRedoError() const { return m_firstRedoError; }
    // Records the status as the first redo error unless one is recorded.
    void RecordRedoError(Result status) {
        if (m_firstRedoError == 0) {
            m_firstRedoError = status;
        }
    }
    CmsRangeMap* ReservedRanges() const { return m_reservedRanges; }
    CmsRangeMap* VolumeReservedRanges() const { return m_volumeReservedRanges; }
    CmsLogRedoQueue* Queue() const { return m_queue; }
    uint32_t OpenTableCount() const;
    // The open-table index's row definition (key type MS_KEY_TABLE_PATH).
    static const SmsPropertyDef* OpenTableProperty();

    // Step 1 of Restart: the hash and maps (kErrNoMemory), the LSNs, the
    // restart clock and the minimum new object id from the volume. A caller
    // that hands the log's payloads itself starts here.
    Result Prepare(SmsLsn oldestLsn);

private:
    // Step 6 on a successful analysis and redo: minimum object id, then
    // FlushAndCheckpoint.
    Result Finish(CmsTrCtx* ctx);
    void AttachReservedRanges(bool attach);
    void FreeTableLsns();

    api::IBaseMemoryManager* m_mm;
    CmsDurableLog* m_log;
    CFileSystemRefs* m_volume;
    uint32_t m_state = kRefs3RestartBuilt;
    uint32_t m_completeTransactions = 0;
    SmsLsn m_firstLsn = 0;
    uint32_t m_firstBlock = 0;
    bool m_haveFirst = false;
    SmsLsn m_lastLsn = 0;
    uint32_t m_lastBlock = 0;
    SmsLsn m_openTransaction = 0;
    uint32_t m_openBlock = 0;
    bool m_inTransaction = false;
    CmsRangeMap* m_reservedRanges = nullptr;  // the transaction being read
    // The volume-wide map the allocators check while the restart runs.
    CmsRangeMap* m_volumeReservedRanges = nullptr;
    SmsLsn m_startLsn = 0;
    SmsLsn m_endLsn = ~SmsLsn{0};
    SmsLsn m_currentLsn = 0;
    uint64_t m_restartClock = 0;
    CmsAvlTableLite* m_openTables = nullptr;
    CHashTable* m_tableLsns = nullptr;
    uint32_t m_skippedTransactions = 0;
    SmsBigIdentifier m_minimumNewObjectId{};
    Result m_firstRedoError = 0;
    CmsLogRedoQueue* m_queue = nullptr;
    bool m_redoDecision = false;
};

template <typename Fn>
Result Refs3ForEachRedoRecord(const uint8_t* records, uint32_t length, Fn&& fn) {
    uint32_t at = 0;
    while (length - at >= kRefs3RedoRecordMinSize) {
        uint32_t size = 0;
        __builtin_memcpy(&size, records + at, sizeof(size));
        if (size == 0 || size > length - at) {
            break;
        }
        CRedoRecordView view;
        Result status = view.Init(records + at, length - at);
        if (status == 0) {
            status = fn(view);
        }
        if (status != 0) {
            return status;
        }
        at += size;
    }
    return 0;
}

}  // namespace VOZD
