// The ReFS 1.x B+ table: pages, index layout, lookup and enumeration; insert,
// split, delete and merge; undo records, root data, deletion and the delete
// queue; the tree update at checkpoint.
#pragma once

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_table.h"

namespace VOZD {

class CmsBPlusTable1 : public CmsTable1 {
public:
    // ==== layout, lookup and enumeration ====

    // ==== end of layout, lookup and enumeration ====

    // ==== insert, split, delete and merge; undo, root data, deletion ====

    // Table interface changes (a pre-allocated row is refused; an existing
    // key answers kNtRowExists and changes nothing).
    Result AddToIndex(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent, uint32_t zeroTail,
                      SmsQuickIndex1* quickIndex, SmsPreAllocatedRow* preAllocated);
    Result DeleteFromIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags);
    Result UpdateInIndex(CmsTrCtx1* ctx, const CmsRow* row);

    // Deletes the entry positioned by the key at the level (exact at level 0).
    Result DeleteFromIndexInternal(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, uint32_t level);

    // Node steps; the stack holds a writable node positioned by a search.
    Result InsertSimple(CmsTrCtx1* ctx, const CmsRow* row, SmsLookupStack1* stack, uint32_t zeroTail,
                        SmsQuickIndex1* quickIndex);
    Result InsertWithBucketSplit(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent,
                                 SmsLookupStack1* stack, CmsRowWithBuffer* separator,
                                 uint64_t* newPageAddress, uint32_t zeroTail, SmsQuickIndex1* quickIndex);
    Result PushIndexRoot(CmsTrCtx1* ctx, SmsIndexHeader1* root, SmsLookupStack1* stack,
                         SmsIndexHeader1* newNode, uint64_t newPageAddress);
    void PopIndexRoot(SmsIndexHeader1* root, const SmsIndexHeader1* child);
    Result DeleteIndexEntry(CmsTrCtx1* ctx, SmsLookupStack1* stack, bool forced);
    static void MmsMarkIndexEntryDeleted(SmsIndexHeader1* node, SmsIndexEntry1* entry, uint32_t position);
    static void UpdateSimple(const CmsRow* row, SmsLookupStack1* stack, bool withKey);

    // Merging half-empty siblings and shrinking the tree.
    Result AttemptSiblingMerge(CmsTrCtx1* ctx, const CmsKey* key, SmsLookupStack1* stack, bool toRight,
                               uint32_t* rootCapacity);
    Result TryToCollapseFromPage(CmsTrCtx1* ctx, SmsPage1* page);
    Result TryToCollapseTree(CmsTrCtx1* ctx);
    bool IsDelayCollapseTree() const;

    // Undo records of this table (and of the allocator, streams, pages and
    // durable tables that change it). AllocateUndo answers the marker
    // kRefs1UndoMarker when the context makes no records, null without
    // memory.
    SmsUndoRecord1* AllocateUndo(CmsTrCtx1* ctx, uint32_t operation, uint32_t length, uint32_t dataOffset);
    void FormatUndoRecord(CmsTrCtx1* ctx, SmsUndoRecord1* record, SmsLookupStack1* stack, const void* source);
    // Frees a record made by AllocateUndo and not linked (the marker is ignored).
    void FreeUndo(SmsUndoRecord1* record);
    // Rolls back one record of the B+ operations (2 to 10, 12, 15, 16, 17,
    // 19) at abort; the record's place was found again by the caller.
    Result UndoBPlusOperation(CmsTrCtx1* ctx, SmsUndoRecord1* record);

    // Small changes of a table outside its tree.
    Result UpdateDataWithRoot(CmsTrCtx1* ctx, const void* data, uint32_t length, uint32_t offset);
    Result SetIntegrityInformation(CmsTrCtx1* ctx, const struct MINSTORE_INTEGRITY_INFORMATION_BUFFER* info);
    Result MsReparentChildTable(CmsTrCtx1* ctx, CmsEmbeddedContainer* container, CmsBPlusTable1* newParent,
                                const CmsKey* key);
    Result DeleteTable(CmsTrCtx1* ctx);

    // The delete queue: clusters freed by a transaction wait in the bound-set
    // owner's range map until the checkpoint that releases them is durable.
    // lastRecord (may be null) lets adjacent ranges share one record.
    Result AddToDeleteQueue(CmsTrCtx1* ctx, const RANGE& range, SmsUndoRecord1** lastRecord);
    // At commit the range stays queued (nothing is discarded: the durable
    // checkpoint still names it); at abort it leaves the map again.
    Result ProcessUndoDeleteQueue(CmsTrCtx1* ctx, SmsDetails1* details, bool commit);
    // The table whose bound-set record holds the delete queue for this table.
    CmsBPlusTable1* DeleteQueueOwner();

    // ==== end of insert, split, delete and merge; undo, root data, deletion ====

    // ==== tree update at checkpoint ====

    // ==== end of tree update at checkpoint ====

protected:
    // ==== fields: layout, lookup and enumeration ====

    // ==== end of fields: layout, lookup and enumeration ====

    // ==== fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== end of fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== fields: tree update at checkpoint ====

    // ==== end of fields: tree update at checkpoint ====
};

}  // namespace VOZD
