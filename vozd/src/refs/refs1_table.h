// The table interface of the ReFS 1.x engine with its meta rows, and the AVL
// tables in memory.
//
// Every table is a set of rows (a key and a data part) in key order. The
// virtual operations are filled by the on-disk B+ table and the in-memory
// AVL table; meta rows, lookup into a caller's row buffer and enumeration
// are written once here on top of them.
#pragma once

#include <cstdint>
#include <new>

#include "vozd/src/avl_tree.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Table flags of the base (the B+ table gives the other bits their meaning).
inline constexpr uint32_t kRefs1TableInMemory = 0x1;       // rows by reference, no SearchIndex
inline constexpr uint32_t kRefs1TablePooled = 0x2;         // lives in a pooled table block
inline constexpr uint32_t kRefs1TablePoolAllocator = 0x4;  // the block's allocator table

// Flags of Enumerate.
inline constexpr uint32_t kRefs1EnumForward = 0x1;
inline constexpr uint32_t kRefs1EnumBackward = 0x2;
inline constexpr uint32_t kRefs1EnumStep = 0x4;          // step past the current position
inline constexpr uint32_t kRefs1EnumWithData = 0x40;     // the search row's data is part of it
inline constexpr uint32_t kRefs1EnumByReference = 0x80;  // no copy into the row buffer

// Transaction-context flag held while MsUpdateRows runs.
inline constexpr uint32_t kRefs1CtxUpdatingRows = 0x10;

class CmsTable1 : public CmsReferenced {
public:
    // ---- virtual operations, in slot order ----
    // A pooled table goes through ReleaseTable; any other returns to its
    // memory manager (CmsReferenced).
    ~CmsTable1() override;

    // Pins the data kept with the table's root for reading or writing.
    virtual Result PinDataWithRoot(CmsTrCtx1* ctx, bool forWrite, uint8_t** data, uint32_t* length,
                                   SmsLookupStack1* stack, bool flag) = 0;
    // 0 when the table has no row, api::kNtNotEmpty when it has one.
    virtual Result IsEmpty(CmsTrCtx1* ctx) = 0;
    virtual bool IsDescendantOf(const CmsTable1* table) const = 0;
    // Opens (open true) or creates the table's index; force rewrites an
    // opened one (root push).
    virtual Result CreateIndex(CmsTrCtx1* ctx, CmsAllocator* allocator,
                               const SmsBigIdentifier1* identifier, bool open, uint8_t level,
                               const SmsIndexEntry1* firstEntry, bool force) = 0;
    // The row with the key, copied into the caller's buffer (by reference for
    // an in-memory table).
    virtual Result FindInIndex(CmsTrCtx1* ctx, const CmsKey* key, CmsRowWithBuffer* out,
                               uint32_t flags, SmsQuickIndex1* quick) = 0;
    virtual Result FindLastInIndex(CmsTrCtx1* ctx, CmsRowWithBuffer* out) = 0;
    // Finds a row and keeps it pinned in the stack; the row refers to table
    // memory until UnpinInIndex.
    virtual Result PinInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                              SmsLookupStack1* stack, SmsQuickIndex1* quick) = 0;
    // The row after (flags 1) or before the one last pinned.
    virtual Result PinNextInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags,
                                  uint32_t flags2, CmsRow* row, SmsLookupStack1* stack,
                                  SmsQuickIndex1* quick) = 0;
    // Releases what PinInIndex and PinNextInIndex pinned; a non-zero cancel
    // cancels the pages instead of unpinning them.
    virtual Result UnpinInIndex(CmsTrCtx1* ctx, SmsLookupStack1* stack, Result cancel) = 0;
    // The next row that satisfies the cursor.
    virtual Result EnumerateWithCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint8_t level) = 0;
    virtual void EnumerateWithCursorClean(CmsTransactionCore1* core, CmsTableCursor1* cursor) = 0;
    virtual void InitializeLookupStack(SmsLookupStack1* stack) = 0;
    // Inserts a physical row; kNtRowExists when the key is there (nothing
    // changes).
    virtual Result AddToIndex(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent,
                              uint32_t zeroTail, SmsQuickIndex1* quick,
                              SmsPreAllocatedRow* preAllocated) = 0;
    virtual Result DeleteFromIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags) = 0;
    // Replaces the data of the row with the same key.
    virtual Result UpdateInIndex(CmsTrCtx1* ctx, const CmsRow* row) = 0;

    // A pooled table only drops its block's reference; any other is freed.
    static void operator delete(CmsTable1* table, std::destroying_delete_t);

    // ---- operations written once for both kinds ----
    // Drops one reference of the pooled block that holds the table.
    void ReleaseTable();
    // Binary search of the stack's current node for the context's active
    // expression; refused for in-memory tables.
    Result SearchIndex(CmsTrCtx1* ctx, SmsLookupStack1* stack, bool* found);
    // FindInIndex with the row's key (a meta search key in a meta table).
    Result FindRow(CmsTrCtx1* ctx, const CmsRow* row, CmsRowWithBuffer* out, uint32_t flags);
    // PinInIndex / PinNextInIndex with the meta prefix put on the search key
    // and taken off the result in a meta table; a meta row of several chunks
    // cannot be pinned (api::kNtNotSupported).
    Result PinRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags, CmsRow* out,
                  SmsLookupStack1* stack, SmsQuickIndex1* quick);
    Result PinNextRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags, uint32_t flags2,
                      CmsRow* out, SmsLookupStack1* stack, SmsQuickIndex1* quick);
    // The next row the cursor accepts, into the buffer (flags: kRefs1Enum…).
    Result Enumerate(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t flags, CmsRowWithBuffer* out,
                     uint8_t level);
    // Copies one row out of table memory, joining the chunks of a meta row.
    Result OutputRow(CmsTrCtx1* ctx, const SmsIndexEntry1* entry, CmsRowWithBuffer* out);
    // The meta-row forms of AddToIndex, UpdateInIndex and DeleteFromIndex.
    Result InsertMetaRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent,
                         uint32_t zeroTail, SmsQuickIndex1* quick,
                         SmsPreAllocatedRow* preAllocated);
    Result UpdateMetaRow(CmsTrCtx1* ctx, const CmsRow* row);
    Result DeleteMetaRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags);
    // Update of one logical row in either kind of table.
    Result MsUpdateRows(CmsTrCtx1* ctx, const CmsRow* row);
    // Insert and delete of one logical row, choosing the meta or the plain
    // form by the table's definition.
    Result InsertRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail);
    Result DeleteRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags);

    const SmsPropertyDef1* PropertyDef() const { return m_propertyDef; }
    bool HasMetaKeys() const;
    uint32_t MaxRowSize() const;
    uint32_t TableFlags() const { return m_tableFlags; }
    void SetTableFlags(uint32_t bits) { m_tableFlags |= bits; }
    void ClearTableFlags(uint32_t bits) { m_tableFlags &= ~bits; }
    // The reference-counted object whose count is the life of the pooled
    // block holding this table (set by whoever builds the block).
    void SetPoolBlock(CmsReferenced* block) { m_poolBlock = block; }
    CmsReferenced* PoolBlock() const { return m_poolBlock; }

protected:
    CmsTable1(api::IBaseMemoryManager* mm, const SmsPropertyDef1* propertyDef, uint32_t tableFlags);

    const SmsPropertyDef1* m_propertyDef;
    uint32_t m_tableFlags;
    CmsReferenced* m_poolBlock = nullptr;
};

// The in-memory ordered row map: one allocation per node, the AVL link
// followed by the row's SmsIndexEntry1; rows handed out point into the entry.
// Keys are compared through the core's active expression with the property
// definition passed on each call. Duplicate keys are not stored.
class CmsAvlTableLite1 {
public:
    explicit CmsAvlTableLite1(api::IBaseMemoryManager* mm);
    // Frees every node still in the tree.
    ~CmsAvlTableLite1();
    CmsAvlTableLite1(const CmsAvlTableLite1&) = delete;
    CmsAvlTableLite1& operator=(const CmsAvlTableLite1&) = delete;

    // With flags 2 or 4 the smallest row, else the row with the key; the
    // quick index receives where the search ended. api::kNtNotFound.
    Result PinInIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def, const CmsKey* key,
                      uint32_t flags, CmsRow* row, SmsLookupStack1* stack, SmsQuickIndex1* quick);
    // From the quick index: forward (flags 1) or backward.
    Result PinNextInIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def, uint32_t flags,
                          CmsRow* row, SmsLookupStack1* stack, SmsQuickIndex1* quick);
    // The greatest row; the buffer is sized for it but its row points into
    // the node.
    Result FindLastInIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def,
                           CmsRowWithBuffer* out);
    Result EnumerateWithCursor(CmsTransactionCore1* core, const SmsPropertyDef1* def,
                               CmsTableCursor1* cursor, CmsRow* rowOut);
    Result AddToIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def, const CmsRow* row,
                      uint32_t zeroTail, SmsQuickIndex1* quick, SmsPreAllocatedRow* preAllocated);
    // Flag 1: the node is unlinked but not freed (the caller frees it with
    // FreeDeletedRow).
    Result DeleteFromIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def, const CmsKey* key,
                           uint32_t flags);
    Result UpdateInIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def, const CmsRow* row);
    void DeleteNodeByReference(CmsTransactionCore1* core, SmsQuickIndex1* quick);
    // Frees the node of a row deleted with flag 1; row is as it was handed
    // out (key and data pointing into the node's entry).
    void FreeDeletedRow(const CmsRow* row);
    // Builds a node for the row now (entry flags 0x4000) and fills the
    // pre-allocated row; null when memory is short.
    static SmsIndexEntry1* PreAllocateForInsert(const CmsRow* row, SmsPreAllocatedRow* preAllocated,
                                                api::IBaseMemoryManager* mm);
    // Frees a pre-allocated node that was not consumed and clears the row.
    static void CleanupPreAllocatedRow(SmsPreAllocatedRow* preAllocated,
                                       api::IBaseMemoryManager* mm);
    void CleanupPreAllocatedRow(SmsPreAllocatedRow* preAllocated) {
        CleanupPreAllocatedRow(preAllocated, m_mm);
    }

    bool IsEmpty() const { return m_tree.count == 0; }
    uint32_t Count() const { return m_tree.count; }
    // Frees every node.
    void DeleteAll();
    // The entry of a node-held row (as handed out) and the node of an entry.
    static SmsIndexEntry1* EntryOfRow(const CmsRow* row);
    static avl_link* NodeOfEntry(SmsIndexEntry1* entry) { return avl_link::of(entry); }

    // A quick index is followed only while the tree is as it was when the
    // index was made: its third word carries the search result in the low
    // half and the tree's change count in the high half.
    bool IsQuickCurrent(const SmsQuickIndex1* quick) const {
        return quick != nullptr && (quick->Result >> 32) == m_changes;
    }
    static uint32_t QuickResult(const SmsQuickIndex1* quick) { return uint32_t(quick->Result); }

private:
    void Remember(SmsQuickIndex1* quick, SmsIndexEntry1* entry, avl_link* node,
                  uint32_t result) const;

    api::IBaseMemoryManager* m_mm;
    avl_tree m_tree;
    uint32_t m_changes = 0;  // inserts and deletions
};

// A CmsTable1 over an embedded lite table, with its own property definition.
class CmsAvlTable1 : public CmsTable1 {
public:
    CmsAvlTable1(api::IBaseMemoryManager* mm, const SmsPropertyDef1* propertyDef);
    ~CmsAvlTable1() override;

    Result PinDataWithRoot(CmsTrCtx1* ctx, bool forWrite, uint8_t** data, uint32_t* length,
                           SmsLookupStack1* stack, bool flag) override;
    Result IsEmpty(CmsTrCtx1* ctx) override;
    bool IsDescendantOf(const CmsTable1* table) const override;
    Result CreateIndex(CmsTrCtx1* ctx, CmsAllocator* allocator, const SmsBigIdentifier1* identifier,
                       bool open, uint8_t level, const SmsIndexEntry1* firstEntry,
                       bool force) override;
    Result FindInIndex(CmsTrCtx1* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags,
                       SmsQuickIndex1* quick) override;
    Result FindLastInIndex(CmsTrCtx1* ctx, CmsRowWithBuffer* out) override;
    Result PinInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                      SmsLookupStack1* stack, SmsQuickIndex1* quick) override;
    Result PinNextInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, uint32_t flags2,
                          CmsRow* row, SmsLookupStack1* stack, SmsQuickIndex1* quick) override;
    Result UnpinInIndex(CmsTrCtx1* ctx, SmsLookupStack1* stack, Result cancel) override;
    Result EnumerateWithCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint8_t level) override;
    void EnumerateWithCursorClean(CmsTransactionCore1* core, CmsTableCursor1* cursor) override;
    void InitializeLookupStack(SmsLookupStack1* stack) override;
    Result AddToIndex(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail,
                      SmsQuickIndex1* quick, SmsPreAllocatedRow* preAllocated) override;
    Result DeleteFromIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags) override;
    Result UpdateInIndex(CmsTrCtx1* ctx, const CmsRow* row) override;

    CmsAvlTableLite1& Lite() { return m_lite; }

private:
    CmsAvlTableLite1 m_lite;
};

// Finds one table's index root in an area holding several roots laid one
// after another. With both page and container the end bound is the
// container's EndOfRootBucket (no lower bound); otherwise first + areaSize,
// with first as the lower bound. Null when the id is not in the chain or a
// record would leave the area.
SmsIndexRoot1* SelectIndexRoot(SmsIndexRoot1* first, uint16_t tableId, SmsPage1* page,
                               CmsContainerBase* container, uint32_t areaSize);

// The callbacks of the lite tables' avl_func, and the match callback.
int AvlTableLite_CompareDispatch(const void* key, const void* entry, void* context);
void* AvlTableLite_AllocateDispatch(uint64_t size, void* context);
uint32_t AvlTableLite_MatchDispatch(void* entry, void* cursor, void* context);

}  // namespace VOZD
