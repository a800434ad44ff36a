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

    // ==== end of insert, split, delete and merge; undo, root data, deletion ====

    // ==== tree update at checkpoint ====

    // Records that the tree must be written (flags kRefs1Enqueue…): a slot in
    // the bound set's dirty-table chunks, holding a reference, and the
    // queued mark. An allocator table hands the request to its base table.
    Result EnqueueTreeUpdate(CmsTrCtx1* ctx, uint32_t flags);
    // A claimed free slot of the bound set's chunks; null without memory.
    CmsBPlusTable1** AllocateDirtyTableEntry();
    // Joins this table's bound set to the set of the tree the transaction
    // entered; kNtInvalidLockSequence while a set is held (the caller retries).
    Result BindToBoundTrees(CmsTrCtx1* ctx);
    // Settles the table's current bound set before an update.
    Result DrainBoundTrees(CmsTrCtx1* ctx);
    Result DrainTree(CmsTrCtx1* ctx);
    Result DowngradeTreeDrainToShared(CmsTrCtx1* ctx);
    void AddToQueuedBindableList(CmsTrCtx1* ctx);
    void PurgeOneTable(CmsTrCtx1* ctx);

    // Writes every dirty tree of the table's bound set (modes
    // kRefs1Update…). checkpoint null: the volume's current context. Any
    // failure, a page write's among them, is returned; the caller then writes
    // no checkpoint record. wrote (may be null) is set when pages went out.
    Result UpdateBoundTrees(CmsTrCtx1* ctx, SmsCheckpointContext1* checkpoint, uint32_t mode,
                            bool* wrote);
    // The steps of one table that may fail: collapse, freed-range and
    // object-table preparation.
    Result FailableTreeUpdate(CmsTrCtx1* ctx, CmsRangeMap1* released, bool* releasedAny);
    Result PrepareBoundSetUpdate(CmsTrCtx1* ctx, SmsDirtyTableEntries1* chunks, uint32_t mode,
                                 SmsWritePlan1* plan);
    Result PrepareTreeUpdate(CmsTrCtx1* ctx, uint32_t mode, SmsWritePlan1* plan);
    Result PreparePageForWriting(CmsTrCtx1* ctx, SmsWritePlan1* plan, SmsPage1* page,
                                 uint32_t mode, uint32_t level);
    Result PreparePageForDiscard(CmsTransactionCore1* core, SmsPage1* page, bool free);
    Result ChecksumWritePlan(CmsTrCtx1* ctx, SmsWritePlan1* plan, CmsBPlusTable1* allocatorTable);
    Result UpdateObjectTable(CmsTrCtx1* ctx);
    void PostRunTableTreeUpdate(CmsTrCtx1* ctx);
    void CleanupAfterTreeUpdate();

    // Caching switches and the release of cached pins.
    Result EmptyDirtyRangeTable(CmsTrCtx1* ctx);
    Result MsInitializeTableCaching(CmsTrCtx1* ctx, bool open);
    void DiscardAllPages(CmsTrCtx1* ctx);
    void UninitializeCaching();
    void ReleaseCachedPinList(CmsTransactionCore1* core);

    // The tree-update marks.
    bool IsQueued() const { return m_treeUpdateQueued != 0; }
    bool HasDirtyTableEntry() const { return m_dirtyTableEntry != 0; }
    void ClearTreeUpdateMarks() {
        m_treeUpdateQueued = 0;
        m_dirtyTableEntry = 0;
    }
    // The top table: base tables, then parents, followed to their ends.
    CmsBPlusTable1* TopTable();
    // The bound-set record of the top table (null before the first open).
    SmsBindable1* TopBindable();

    // ==== end of tree update at checkpoint ====

protected:
    // ==== fields: layout, lookup and enumeration ====

    // ==== end of fields: layout, lookup and enumeration ====

    // ==== fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== end of fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== fields: tree update at checkpoint ====

    uint64_t m_treeUpdateQueued = 0;
    uint64_t m_dirtyTableEntry = 0;

    // ==== end of fields: tree update at checkpoint ====
};

}  // namespace VOZD
