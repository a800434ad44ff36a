// The table interface of the ReFS 3.x engine: index entries, meta rows,
// find, pin and enumerate; the AVL tables.
//
// Every table is a set of rows in key order. The B+ tables, the failover
// pair and the in-memory AVL tables fill the virtual operations; meta rows,
// copying rows out and enumeration are written once here on top of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "vozd/src/avl_tree.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Entry flags.
inline constexpr uint16_t kRefs3EntryEnd = 0x0002;      // inner bucket: above every key
inline constexpr uint16_t kRefs3EntryDeleted = 0x0004;  // out of the key index, bytes still there
inline constexpr uint16_t kRefs3EntryCompact = 0x0040;  // the entry is its own data
inline constexpr uint16_t kRefs3EntryCompactUnits4 = 0x0080;   // trailing 4-byte units
inline constexpr uint16_t kRefs3EntryCompactUnits32 = 0x0100;  // trailing 32-byte units
inline constexpr uint16_t kRefs3EntryNodeOwned = 0x4000;       // payload of an AVL node
// Bits of the row's flag word a compact entry keeps.
inline constexpr uint16_t kRefs3EntryCompactKept = 0x0BB0;

// Table flags of the base (the B+ table gives the other bits their meaning).
inline constexpr uint32_t kRefs3TableInMemory = 0x1;
inline constexpr uint32_t kRefs3TableCombinedBlock = 0x2;  // released through ReleaseTable
inline constexpr uint32_t kRefs3TableAllocatorAvl = 0x20001;
// A failover copy that is failed; on the failover table itself: a copy's
// root carries the repair marker.
inline constexpr uint32_t kRefs3TableFailed = 0x20000000;

// Cursor flags shared by Enumerate, OutputKey and OutputRow.
inline constexpr uint32_t kRefs3EnumForward = 0x1;
inline constexpr uint32_t kRefs3EnumBackward = 0x2;
inline constexpr uint32_t kRefs3EnumStep = 0x4;  // step past the current entry
inline constexpr uint32_t kRefs3EnumNotPositioned = 0x8;
inline constexpr uint32_t kRefs3EnumMatchOptions = 0x30;  // << 12 into the expression
inline constexpr uint32_t kRefs3EnumWithData = 0x40;      // the start row's data counts
inline constexpr uint32_t kRefs3EnumByReference = 0x80;   // pointers into the stored entry
inline constexpr uint32_t kRefs3EnumRawKeys = 0x100;      // no meta handling
inline constexpr uint32_t kRefs3EnumPositionOnly = 0x200;

// Property flags (SmsPropertyDef::PropertyFlags) beside the meta flag 0x1.
inline constexpr uint32_t kRefs3PropertyKeyHints = 0x2;
inline constexpr uint32_t kRefs3PropertyCompactLeaves = 0x4;
inline constexpr uint32_t kRefs3PropertyMasterAllocator = 0x8;
inline constexpr uint32_t kRefs3PropertySmallAllocator = 0x40;
inline constexpr uint32_t kRefs3PropertyNoContainer = 0x100;
inline constexpr uint32_t kRefs3PropertyContainerAllocator = 0x400;

// A table's schema property definition, 56 bytes, as a schema record holds
// it (the same layout as the 1.x engine's). The engine's names for the
// fields: schema words A and B are RootCheckId and SchemaId (compared with
// the index root), the fixed bucket size is RootSize (0: the whole root
// bucket), the maximum meta piece size is MaxRowSize.
struct SmsPropertyDef {
    uint32_t DefinitionLength;  // 56
    uint32_t KeyType;           // MS_KEY_* type
    uint16_t RootId;
    uint16_t Reserved10;
    uint32_t RootCheckId;  // schema word A
    uint32_t SchemaId;     // schema word B
    uint32_t Spare1;
    uint32_t RootSize;
    uint32_t RootDataSize;
    uint32_t AllocatorParameter;
    uint32_t PageSize;
    uint32_t MaxRowSize;  // the largest stored meta piece
    uint32_t PropertyFlags;
    uint32_t Spare2;
    uint16_t Spare3;
    uint16_t Reserved54;
};
static_assert(sizeof(SmsPropertyDef) == 56);
static_assert(offsetof(SmsPropertyDef, KeyType) == 4);
static_assert(offsetof(SmsPropertyDef, RootId) == 8);
static_assert(offsetof(SmsPropertyDef, RootCheckId) == 12);
static_assert(offsetof(SmsPropertyDef, SchemaId) == 16);
static_assert(offsetof(SmsPropertyDef, Spare1) == 20);
static_assert(offsetof(SmsPropertyDef, RootSize) == 24);
static_assert(offsetof(SmsPropertyDef, RootDataSize) == 28);
static_assert(offsetof(SmsPropertyDef, AllocatorParameter) == 32);
static_assert(offsetof(SmsPropertyDef, PageSize) == 36);
static_assert(offsetof(SmsPropertyDef, MaxRowSize) == 40);
static_assert(offsetof(SmsPropertyDef, PropertyFlags) == 44);
static_assert(offsetof(SmsPropertyDef, Spare2) == 48);
static_assert(offsetof(SmsPropertyDef, Spare3) == 52);

// The stored form of one row, the same in B+ buckets and AVL nodes.
//
// Normal form: the 16 bytes below, then key and data at their offsets.
// Compact form (flag 0x40): the entry is its own data; the u16 at 0x0A is
// the compact length (the data length, at least 24), the key is the 12 bytes
// at 0x0C, and the entry takes the compact length rounded up to 8.
struct SmsIndexEntry {
    uint32_t Length;  // normal form: whole entry, a multiple of 8
    uint16_t KeyOffset;
    uint16_t KeyLength;
    uint16_t Flags;
    uint16_t DataOffset;  // compact form: the compact length
    uint32_t DataLength;

    static constexpr uint32_t kFixedSize = 16;
    static constexpr uint32_t kCompactKeyOffset = 0x0C;
    static constexpr uint32_t kCompactKeyLength = 12;
    static constexpr uint32_t kCompactMinLength = 24;

    uint8_t* Base() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(this); }
    bool IsCompact() const { return (Flags & kRefs3EntryCompact) != 0; }
    bool IsEnd() const { return (Flags & kRefs3EntryEnd) != 0; }
    bool IsDeleted() const { return (Flags & kRefs3EntryDeleted) != 0; }
    uint16_t CompactLength() const { return DataOffset; }

    // Key and data in either form.
    uint32_t KeyLen() const { return IsCompact() ? kCompactKeyLength : KeyLength; }
    const uint8_t* KeyBytes() const {
        return Base() + (IsCompact() ? kCompactKeyOffset : KeyOffset);
    }
    uint8_t* KeyBytes() { return Base() + (IsCompact() ? kCompactKeyOffset : KeyOffset); }
    uint32_t DataLen() const { return IsCompact() ? CompactLength() : DataLength; }
    const uint8_t* DataBytes() const { return Base() + (IsCompact() ? 0 : DataOffset); }
    uint8_t* DataBytes() { return Base() + (IsCompact() ? 0 : DataOffset); }
    // Bytes the entry occupies.
    uint32_t StoredLength() const {
        return IsCompact() ? uint32_t(RefsAlign8(CompactLength())) : Length;
    }
    // The row the entry holds, pointing into it.
    CmsRow AsRow() const { return CmsRow(KeyBytes(), KeyLen(), DataBytes(), DataLen()); }

    // Bytes MmsInitializeIndexEntry writes for the row in the given form; 0
    // when the row cannot be stored (a key or data offset beyond 16 bits).
    static uint32_t SizeFor(const CmsRow* row, bool compact);
    // Builds the entry from the row into storage of SizeFor bytes; the last
    // zeroTail data bytes are written as zeros. The manager is not used (the
    // storage is the caller's).
    void MmsInitializeIndexEntry(const CmsRow* row, uint32_t zeroTail, bool compact,
                                 api::IBaseMemoryManager* mm);
    // Whether the fixed part, the key and the data all lie inside the first
    // `available` bytes from the entry start and the lengths agree with the
    // form (the bounds check every entry read from disk passes).
    bool FitsIn(uint32_t available) const;
};
static_assert(sizeof(SmsIndexEntry) == 16);
static_assert(offsetof(SmsIndexEntry, Length) == 0x00);
static_assert(offsetof(SmsIndexEntry, KeyOffset) == 0x04);
static_assert(offsetof(SmsIndexEntry, KeyLength) == 0x06);
static_assert(offsetof(SmsIndexEntry, Flags) == 0x08);
static_assert(offsetof(SmsIndexEntry, DataOffset) == 0x0A);
static_assert(offsetof(SmsIndexEntry, DataLength) == 0x0C);

// The 3.x entry behind a pre-allocated row (the shared record names the
// entry with the 1.x type; both have this layout).
inline SmsIndexEntry* PreAllocatedEntry(const SmsPreAllocatedRow* pre) {
    return reinterpret_cast<SmsIndexEntry*>(pre->Entry);
}

class CmsTable : public CmsReferenced {
public:
    // ---- virtual operations, in slot order ----
    ~CmsTable() override;
    // A table in a combined block goes through ReleaseTable; any other
    // returns to its memory manager.
    static void operator delete(CmsTable* table, std::destroying_delete_t);

    // Drops the cached pages and pins of the table.
    virtual Result UninitializeCaching(CmsBPlusTable* table) = 0;
    // Writes bytes into the data kept with the table's root.
    virtual Result UpdateDataWithRoot(CmsTrCtx* ctx, const void* data, uint32_t length,
                                      uint32_t offset) = 0;
    // Pins and returns the data kept with the root.
    virtual Result PinDataWithRoot(CmsTrCtx* ctx, bool write, void** data, uint32_t* length,
                                   SmsLookupStack* stack, bool flag) = 0;
    // The next row (or key) the cursor matches, into out (flags kRefs3Enum…);
    // kNtNoMoreMatches at the end, kNtInvalidParameter without a direction.
    virtual Result Enumerate(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags,
                             CmsRowWithBuffer* out, uint8_t level);
    // 0 when the table holds no row, kNtNotEmpty when it holds rows.
    virtual Result IsEmpty(CmsTrCtx* ctx) = 0;
    // Whether the table is the given one or lies below it in a chain.
    virtual bool IsDescendantOf(const CmsTable* table) const = 0;
    virtual CmsCompositeBase* GetComposite() = 0;
    // Registers the table's tree with the transaction before use.
    virtual Result EnterTree(CmsTrCtx* ctx) = 0;
    // Writes the table's changes (checkpoint).
    virtual Result UpdateTree(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint, uint32_t flags,
                              uint64_t* value, bool* done) = 0;
    virtual Result UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, uint32_t flags, bool* done) = 0;
    // Creates (open false) or opens the table's index.
    virtual Result CreateIndex(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                               const SmsBigIdentifier* identifier, bool open, uint8_t level,
                               SmsIndexEntry* entry, bool force, const CmsData* data) = 0;
    // The row with the key, copied into out (by reference on an AVL table).
    virtual Result FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out,
                               uint32_t flags, SmsQuickIndex* quick) = 0;
    // The row with the greatest key.
    virtual Result FindLastInIndex(CmsTrCtx* ctx, CmsRowWithBuffer* out) = 0;
    // Pointers to the stored row, valid until the lookup stack is cleaned.
    virtual Result PinInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                              SmsLookupStack* stack, SmsQuickIndex* quick) = 0;
    // The row that follows (flags 0x1) or precedes a key.
    virtual Result PinNextInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, uint32_t flags2,
                                  CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick) = 0;
    // Moves a cursor to its next entry.
    virtual Result EnumerateWithCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, int8_t level) = 0;
    // Releases what a cursor holds in the table.
    virtual void EnumerateWithCursorClean(CmsTransactionCore* core, CmsTableCursor* cursor) = 0;
    // Inserts a row; kNtRowExists when the key is there (nothing changes).
    virtual Result AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                              uint32_t zeroTail, SmsQuickIndex* quick,
                              SmsPreAllocatedRow* preAllocated, uint64_t* limit,
                              uint32_t flags) = 0;
    virtual Result DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) = 0;
    // Replaces the data of the row with the row's key.
    virtual Result UpdateInIndex(CmsTrCtx* ctx, const CmsRow* row) = 0;

    // ---- operations written once for every kind ----
    // Drops the reference of the combined block that holds the table.
    void ReleaseTable();
    // FindInIndex / PinInIndex / PinNextInIndex with the meta prefix put on
    // the key and taken off the result; a meta row of several pieces cannot
    // be pinned (kNtNotSupported).
    Result FindRow(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags);
    Result PinRow(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* out,
                  SmsLookupStack* stack, SmsQuickIndex* quick);
    Result PinNextRow(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, uint32_t flags2,
                      CmsRow* out, SmsLookupStack* stack, SmsQuickIndex* quick);
    // One logical row of any length stored as pieces of at most the
    // property's maximum meta piece size.
    Result InsertMetaRow(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail,
                         SmsQuickIndex* quick, SmsPreAllocatedRow* preAllocated);
    Result UpdateMetaRow(CmsTrCtx* ctx, const CmsRow* row);
    Result DeleteMetaRow(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags);
    // Copies an entry's key / row into out; on a meta table (without flag
    // 0x100) the prefix is taken off and OutputRow gathers every piece.
    Result OutputKey(const SmsIndexEntry* entry, uint32_t flags, CmsRowWithBuffer* out);
    Result OutputRow(CmsTrCtx* ctx, const SmsIndexEntry* entry, uint32_t flags,
                     CmsRowWithBuffer* out);
    // Binary search of the stack's bucket for the active expression (the
    // meta prefix put on its key); kNtNotSupported on an in-memory table.
    Result SearchIndex(CmsTrCtx* ctx, SmsLookupStack* stack, bool* found);

    const SmsPropertyDef* PropertyDef() const { return m_propertyDef; }
    void SetPropertyDef(const SmsPropertyDef* def) { m_propertyDef = def; }
    bool IsMetaTable() const;
    uint32_t MaxMetaPieceSize() const;
    uint32_t TableFlags() const { return m_tableFlags; }
    void SetTableFlags(uint32_t bits) { m_tableFlags |= bits; }
    void ClearTableFlags(uint32_t bits) { m_tableFlags &= ~bits; }
    // The object whose count is the life of the combined block holding this
    // table (set by whoever builds the block).
    void SetCombinedBlock(CmsReferenced* block) { m_combinedBlock = block; }
    CmsReferenced* CombinedBlock() const { return m_combinedBlock; }

protected:
    Result BuildCursorStartEntry(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags, bool meta);
    // Fills out's data from the pieces after the first of a meta row.
    Result GatherMetaPieces(CmsTrCtx* ctx, CmsRowWithBuffer* out, uint32_t firstOffset,
                            uint32_t firstLength, uint32_t total);

    explicit CmsTable(api::IBaseMemoryManager* mm, const SmsPropertyDef* propertyDef = nullptr,
                      uint32_t tableFlags = 0);

    const SmsPropertyDef* m_propertyDef;
    uint32_t m_tableFlags;
    CmsReferenced* m_combinedBlock = nullptr;
};

// The light in-memory table: nodes of the AVL tree are one allocation each,
// the avl_link followed by the row's index entry (normal form, flag 0x4000).
// Keys are ordered by the core's active expression, pushed with the
// property definition passed on each call. Duplicate keys are not stored.
class CmsAvlTableLite {
public:
    explicit CmsAvlTableLite(api::IBaseMemoryManager* mm);
    // Does not free the nodes: owners call DeleteAll first.
    ~CmsAvlTableLite() = default;
    CmsAvlTableLite(const CmsAvlTableLite&) = delete;
    CmsAvlTableLite& operator=(const CmsAvlTableLite&) = delete;

    // Flags 0x2 or 0x4: the smallest row; else the row with the key. The
    // quick index receives where the search ended. kNtNotFound.
    Result PinInIndex(CmsTransactionCore* core, const SmsPropertyDef* def, const CmsKey* key,
                      uint32_t flags, CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick);
    // Steps forward (flags 0x1) or backward from the quick index;
    // kNtInvalidParameter without one, kNtNotFound past either end.
    Result PinNextInIndex(uint32_t flags, CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick);
    // The greatest row: the buffer is sized for it, its row points into the
    // node. kNtNotFound on an empty tree.
    Result FindLastInIndex(CmsRowWithBuffer* out);
    // The next entry the cursor matches; kNtNoMoreMatches when none.
    Result EnumerateWithCursor(CmsTransactionCore* core, const SmsPropertyDef* def,
                               CmsTableCursor* cursor, CmsRow* rowOut);
    // 0 (the quick index's entry is the new one), kNtRowExists (nothing
    // changes; a pre-allocated row stays the caller's), kErrNoMemory.
    Result AddToIndex(CmsTransactionCore* core, const SmsPropertyDef* def, const CmsRow* row,
                      uint32_t zeroTail, SmsQuickIndex* quick, SmsPreAllocatedRow* preAllocated);
    // Flag 0x1: the node is unlinked but not freed (FreeDeletedRow frees it).
    Result DeleteFromIndex(CmsTransactionCore* core, const SmsPropertyDef* def, const CmsKey* key,
                           uint32_t flags);
    // Replaces the row's data; a new length builds the new node before the
    // old one goes, so a shortage of memory leaves the row as it was.
    Result UpdateInIndex(CmsTransactionCore* core, const SmsPropertyDef* def, const CmsRow* row);
    void DeleteNodeByReference(SmsQuickIndex* quick);
    // Frees the node of a row deleted with flag 0x1, found from the row's
    // data pointer and key length.
    // The entry is taken to start 16 + (key length rounded up to 8) bytes
    // before the data: rows whose key is stored apart from their data.
    void FreeDeletedRow(const void* data, uint32_t keyLength, uint32_t unused = 0);
    // The same for any row as it was handed out (a key inside the data
    // included).
    void FreeDeletedRow(const CmsRow* row);
    // Builds a node for the row now and fills the pre-allocated row; null
    // when memory is short.
    static SmsIndexEntry* PreAllocateForInsert(const CmsRow* row, SmsPreAllocatedRow* preAllocated,
                                               api::IBaseMemoryManager* mm);
    // Frees a pre-allocated node that was not consumed and clears the row.
    static void CleanupPreAllocatedRow(SmsPreAllocatedRow* preAllocated,
                                       api::IBaseMemoryManager* mm);
    // Unlinks and frees every node, in ascending order.
    void DeleteAll();

    bool IsEmpty() const { return m_tree.count == 0; }
    uint32_t Count() const { return m_tree.count; }
    // Bumped by every delete: a cursor's saved node is trusted only while
    // its copy of this is current.
    uint32_t ChangeCounter() const { return m_tree.stamp; }
    api::IBaseMemoryManager* MemoryManager() const { return m_mm; }
    static avl_link* NodeOfEntry(SmsIndexEntry* entry) { return avl_link::of(entry); }
    static SmsIndexEntry* EntryOfNode(avl_link* node) {
        return static_cast<SmsIndexEntry*>(node->payload());
    }

private:
    Result Insert(CmsTransactionCore* core, const SmsPropertyDef* def, avl_link* node,
                  SmsQuickIndex* quick);
    Result FindNode(CmsTransactionCore* core, const SmsPropertyDef* def, const CmsKey* key,
                    avl_link** node);

    api::IBaseMemoryManager* m_mm;
    avl_tree m_tree;
};

// A full table over an embedded lite table.
class CmsAvlTable : public CmsTable {
public:
    CmsAvlTable(api::IBaseMemoryManager* mm, const SmsPropertyDef* propertyDef,
                uint32_t tableFlags = kRefs3TableInMemory);
    ~CmsAvlTable() override;

    Result UninitializeCaching(CmsBPlusTable* table) override;
    Result UpdateDataWithRoot(CmsTrCtx* ctx, const void* data, uint32_t length,
                              uint32_t offset) override;
    Result PinDataWithRoot(CmsTrCtx* ctx, bool write, void** data, uint32_t* length,
                           SmsLookupStack* stack, bool flag) override;
    Result IsEmpty(CmsTrCtx* ctx) override;
    bool IsDescendantOf(const CmsTable* table) const override;
    CmsCompositeBase* GetComposite() override;
    Result EnterTree(CmsTrCtx* ctx) override;
    Result UpdateTree(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint, uint32_t flags,
                      uint64_t* value, bool* done) override;
    Result UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, uint32_t flags, bool* done) override;
    Result CreateIndex(CmsTrCtx* ctx, CmsAllocatorBase* allocator,
                       const SmsBigIdentifier* identifier, bool open, uint8_t level,
                       SmsIndexEntry* entry, bool force, const CmsData* data) override;
    Result FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags,
                       SmsQuickIndex* quick) override;
    Result FindLastInIndex(CmsTrCtx* ctx, CmsRowWithBuffer* out) override;
    Result PinInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                      SmsLookupStack* stack, SmsQuickIndex* quick) override;
    Result PinNextInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, uint32_t flags2,
                          CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick) override;
    Result EnumerateWithCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, int8_t level) override;
    void EnumerateWithCursorClean(CmsTransactionCore* core, CmsTableCursor* cursor) override;
    Result AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail,
                      SmsQuickIndex* quick, SmsPreAllocatedRow* preAllocated, uint64_t* limit,
                      uint32_t flags) override;
    Result DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) override;
    Result UpdateInIndex(CmsTrCtx* ctx, const CmsRow* row) override;

    CmsAvlTableLite& Lite() { return m_lite; }

private:
    CmsAvlTableLite m_lite;
};

// The callbacks of the lite tables' avl_func (context: the call's record
// holding the core), and the cursor match callback.
int Refs3AvlTableLite_CompareDispatch(const void* key, const void* entry, void* context);
void* Refs3AvlTableLite_AllocateDispatch(uint64_t size, void* context);
uint32_t Refs3AvlTableLite_MatchDispatch(void* entry, void* cursor, void* context);

}  // namespace VOZD
