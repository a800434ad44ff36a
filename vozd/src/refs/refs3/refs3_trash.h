// The trash table of stream tables waiting to be freed, and the small
// bookkeeping around table objects, attribute keys and index buckets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// The durable trash table: object 13, schema 0xE0D0.
inline constexpr uint64_t kRefs3TrashObject = 13;
inline constexpr uint32_t kRefs3TrashSchema = 0xE0D0;
// Table flag the trash table carries.
inline constexpr uint32_t kRefs3TrashTableFlag = 0x1000000;

// One trash row loaded (or a stream table added) and waiting.
struct SmsTrashCleanerEntry {
    SmsTrashCleanerEntry* Next;
    RANGE Key;             // the 16-byte key of its trash row
    CmsBPlusTable* Table;  // referenced, or null
    CmsReferenced* Other;  // referenced, or null
};

class CmsTrashTable {
public:
    CmsTrashTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    // Releases the entries and the table still held.
    virtual ~CmsTrashTable();
    CmsTrashTable(const CmsTrashTable&) = delete;
    CmsTrashTable& operator=(const CmsTrashTable&) = delete;

    // Makes (load false) or opens and loads the durable table. A corrupt
    // table met while loading a writable volume is doomed and made again.
    Result Init(CmsTrCtx* ctx, bool load);
    // kNtCorruptTable once the trash is closed for new entries or doomed;
    // else an entry with references to both, undo record 35.
    Result AddStreamTable(CmsTrCtx* ctx, const RANGE& range, CmsBPlusTable* table,
                          CmsReferenced* other);
    void AddTrashCleanerEntry(SmsTrashCleanerEntry* entry);
    Result DoomTrashTable(CmsTrCtx* ctx);
    // Writes the table out, commits and drops it; the entries go unless
    // KeepEntries is set.
    Result Shutdown(CmsTrCtx* ctx);

    bool IsReady() const { return m_ready; }
    bool IsShutDown() const { return m_shutDown; }
    bool IsClosed() const { return m_closed; }
    bool IsDoomed() const { return m_doomed; }
    void SetKeepEntries(bool keep) { m_keepEntries = keep; }
    // The entries in list order, and the counter each added entry lowers.
    const SmsTrashCleanerEntry* Entries() const { return m_first; }
    uint32_t EntryCount() const;
    uint32_t Counter() const { return m_counter; }
    CmsBPlusTable* Table() const { return m_table; }

    // The rollback of undo 35 (the entry the record names leaves the list).
    static Result UndoAddStreamTable(CmsTrCtx* ctx, SmsUndoRecord* record);

protected:
    // Makes (open false) or opens the durable table of object 13 (the
    // volume's CreateDurableTableObject).
    virtual Result OpenTable(CmsTrCtx* ctx, bool open, CmsBPlusTable** table);

private:
    Result Load(CmsTrCtx* ctx);
    void ReleaseEntries(CmsTrCtx* ctx);
    static void FreeEntry(api::IBaseMemoryManager* mm, SmsTrashCleanerEntry* entry);

    api::IBaseMemoryManager* m_pMM;
    CFileSystemRefs* m_volume;
    CmsBPlusTable* m_table = nullptr;
    bool m_ready = false;
    bool m_shutDown = false;
    bool m_closed = false;
    bool m_doomed = false;
    bool m_keepEntries = false;
    SmsTrashCleanerEntry* m_first = nullptr;
    SmsTrashCleanerEntry* m_last = nullptr;
    uint32_t m_counter = 0;
};

// Sets the row of the undo dispatch this file owns: 35 (a stream table
// added to the trash: abort takes its entry out again).
void Refs3InstallTrashUndoHandlers();

// ---- attribute keys and contexts of file records ----

// The search key of an attribute: u16 type (0 stands for any and is stored
// as 0xFFFF), u16 0, then the UTF-16 name; a single u16 0 after the type
// when there is no name (6 bytes).
class AttributeExpression {
public:
    static constexpr uint32_t kInlineBytes = 8;

    explicit AttributeExpression(api::IBaseMemoryManager* mm) : m_pMM(mm) {}
    ~AttributeExpression();
    AttributeExpression(const AttributeExpression&) = delete;
    AttributeExpression& operator=(const AttributeExpression&) = delete;

    // kErrNoMemory when a key larger than the inline buffer cannot be had;
    // kNtInvalidParameter for a name too long for a key. `anyAttribute`
    // (may be null) is set for type 0.
    Result Init(uint16_t type, const uint16_t* name, uint32_t nameLength, CmsKey* key,
                bool* anyAttribute);
    void FreeBuffer();
    bool IsInline() const { return m_key == m_inline; }
    const uint8_t* Key() const { return m_key; }
    uint32_t KeyLength() const { return m_keyLength; }

private:
    api::IBaseMemoryManager* m_pMM;
    uint8_t* m_key = m_inline;
    alignas(8) uint8_t m_inline[kInlineBytes] = {};
    uint32_t m_keyLength = 0;
};

// Flags of an attribute context.
inline constexpr uint32_t kRefs3AttrRowPinned = 0x1;
inline constexpr uint32_t kRefs3AttrCursor = 0x2;
inline constexpr uint32_t kRefs3AttrEnumRow = 0x4;
inline constexpr uint32_t kRefs3AttrRowBuffer = 0x10;
inline constexpr uint8_t kRefs3AttrMapped = 0x8;  // in the second flag byte

struct AttributeContext {
    explicit AttributeContext(api::IBaseMemoryManager* mm) : MemoryManager(mm), SearchKey(mm) {}
    AttributeContext(const AttributeContext&) = delete;
    AttributeContext& operator=(const AttributeContext&) = delete;

    // The row's key and value become the found attribute (for type 0x80
    // the value starts after its header, by the u16 at value byte 4);
    // without a row all four are cleared. kNtFileCorrupt (nothing changes)
    // for a header offset outside the value.
    Result ConvertFoundRowToAttribute(CmsTrCtx* ctx, const CmsRow* row);
    void UnpinPinnedRowInContext(CmsTrCtx* ctx);
    void EndAndCleanupEnumeration();
    void RefsCleanupAttributeContext(CmsTrCtx* ctx);
    void RefsUnmapAttribute(CmsRowWithBuffer* row);

    api::IBaseMemoryManager* MemoryManager;
    const uint8_t* FoundValue = nullptr;
    uint32_t FoundKeyLength = 0;
    const uint8_t* FoundKey = nullptr;
    uint32_t FoundValueLength = 0;
    uint32_t Flags = 0;
    uint8_t Flags2 = 0;
    CmsTableCursor* Cursor = nullptr;  // owned with kRefs3AttrCursor
    CmsTable* CursorTable = nullptr;   // the table that cleans the cursor
    SmsLookupStack* Stack = nullptr;   // pooled, with kRefs3AttrRowPinned
    AttributeExpression SearchKey;
    // Rows made from MemoryManager (Malloc and placement new), freed here.
    CmsRowWithBuffer* Row = nullptr;      // owned with kRefs3AttrRowBuffer
    CmsRowWithBuffer* EnumRow = nullptr;  // owned with kRefs3AttrEnumRow
};

// ---- stream run rows ----

// The value of one extent-table row: the run header's 24 bytes (first
// container cluster, run flags, value length, first virtual cluster, count),
// then the checksum area. The same record as the run header, with the tests
// the tables ask of it.
struct SmsRun : SmsRunHeader {
    // Whether the next run can join this one into one row.
    bool CanMergeRuns(const CFileSystemRefs* volume, const SmsRun* next) const;
    // 2 for flag 0x100, 1 for 0x80, else 0.
    uint32_t ChecksumKind() const;
};
static_assert(sizeof(SmsRun) == 24);
static_assert(offsetof(SmsRun, Flags) == 8);
static_assert(offsetof(SmsRun, HeaderLength) == 10);
static_assert(offsetof(SmsRun, FirstVirtualCluster) == 12);
static_assert(offsetof(SmsRun, ClusterCount) == 20);

inline constexpr uint16_t kRefs3RunValid = 0x10;
inline constexpr uint16_t kRefs3RunUnbacked = 0x20;
inline constexpr uint16_t kRefs3RunGhosted = 0x200;
inline constexpr uint16_t kRefs3RunMergeMask = 0xBB0;

// ---- index bucket edits ----

// Marks the entry of the slot deleted and takes its slot out; in a leaf the
// row counter of the record's table drops (while above 1). Answers whether
// the entry carried the end flag in a bucket with flag 0x1 and a value.
// kNtCorruptTable (nothing changed) for a slot or entry outside the bucket.
Result Refs3DeleteSimpleForUndo(SmsIndexHeader* header, SmsUndoRecord* undo, uint32_t slot,
                                bool* endEntry);
// Moves every live entry down over the deleted ones.
Result Refs3CompressIndexBucket(SmsIndexHeader* header);
// Appends the first `count` entries (slot order) of the source bucket.
// kNtBufferTooSmall (nothing changed) when they do not fit.
Result Refs3MoveIndexEntriesCollateHigh(SmsIndexHeader* header, const SmsIndexHeader* source,
                                        uint32_t count, bool collate);

// ---- table paths ----

// The component `index` of a table path in the buffer: the path's value
// pointer {u32 offset, u32 length} and the component it points to (at least
// 12 bytes). kNtInvalidParameter for an index at or beyond the count,
// kNtDiskCorrupt for anything outside the buffer.
Result GetTableKeyComponent(const uint8_t* buffer, uint32_t bufferLength, uint32_t pathOffset,
                            uint32_t index, const uint8_t** valuePointer,
                            const uint8_t** component);

}  // namespace VOZD
