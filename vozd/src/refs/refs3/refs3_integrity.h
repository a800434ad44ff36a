// The integrity state: for every real cluster, whether the data there is
// covered by a valid checksum in its container's checksum area (set bit:
// valid; a cluster no row describes counts as set). The bits live in a B+
// table of allocation regions (bitmap or uniform); a filtered view caches
// the rows being read or changed, and the checkpoint writes the changed
// ones.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

inline constexpr uint32_t kRefs3IntegrityTableSchema = 57472;
inline constexpr uint32_t kRefs3IntegrityTableFlags = 0x1060000;
// The table's object identifier (high word).
inline constexpr uint64_t kRefs3IntegrityTableObject = 0x0F;
// The checkpoint record flag a 3.2 or later volume gets at Init.
inline constexpr uint32_t kRefs3CheckpointIntegrityFlag = 0x2;
// Rows past which a checkpoint empties the view.
inline constexpr uint32_t kRefs3IntegrityViewLimit = 10000;
// Where the unrecoverable-metadata report says the failure happened.
inline constexpr uint64_t kRefs3IntegrityPersistLocation = 0x3240130297;
// A checkpoint transaction (second flags word) and the mark persisting sets.
inline constexpr uint32_t kRefs3Ctx2Checkpoint = 0x8000;
inline constexpr uint32_t kRefs3Ctx2PersistingView = 0x10;

class CmsIntegrityState : public UMemBased {
public:
    CmsIntegrityState(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    ~CmsIntegrityState();
    CmsIntegrityState(const CmsIntegrityState&) = delete;
    CmsIntegrityState& operator=(const CmsIntegrityState&) = delete;

    // The view, the range map and the table over root (a new volume
    // allocates the root page unless the reference names one, and creates
    // the table's index). kErrNoMemory.
    Result Init(CmsTrCtx* ctx, bool existing, LcnWithChecksum* root);
    // Takes the table as made elsewhere (one reference) and makes the view.
    Result AttachTable(CmsTrCtx* ctx, CmsTable* table);

    // The range's bits into bitmap (bitCount bits, at most the range).
    Result GetRangeBitmap(CmsTrCtx* ctx, const RANGE& range, uint8_t* bitmap, uint32_t bitCount);
    Result SetClearIntegrityState(CmsTrCtx* ctx, const RANGE& range, bool set, bool* changed,
                                  bool undoing);
    // The bitmap part (the container range maps call it directly).
    Result SetClearIntegrityStateBitmapRegion(const RANGE& range, SmsAllocationRegion* region,
                                              bool set, bool* changed);
    Result PopulateAndCreateBitmapRegionInFilteredView(CmsTrCtx* ctx, const RANGE& range,
                                                       SmsAllocationRegion** out);
    Result PopulateAndPinRowInFilteredView(CmsTrCtx* ctx, const RANGE& range,
                                           SmsAllocationRegion** out, SmsQuickIndex* quick);
    // Loads the regions of a page's real clusters before it is written.
    Result PreCowForWrite(CmsTrCtx* ctx, SmsPage* page);
    // At the checkpoint: the view's changed rows into the table.
    Result PersistFilteredView(CmsTrCtx* ctx);
    Result PurgeFilteredView(CmsTrCtx* ctx);
    // A corrupt row of this table: kNtFailoverFailed.
    Result TriageCorruptChildInt(CmsTrCtx* ctx);

    CmsTable* Table() const { return m_table; }
    CmsRangeMap* UniformRegions() const { return m_uniform; }
    CmsAvlTable* View() const { return m_view; }
    uint32_t ViewRowCount() const;

private:
    Result MakeView(CmsTrCtx* ctx);
    // The view row holding the cluster, pinned in place.
    Result PinViewRow(CmsTrCtx* ctx, uint64_t cluster, SmsAllocationRegion** out,
                      uint32_t* rowLength);
    // The view made to hold the region of the cluster (a gap: set rows).
    Result Populate(CmsTrCtx* ctx, uint64_t cluster, uint64_t length, RANGE* populated);
    // One changed view row into the table, replacing the rows it overlaps.
    Result WriteViewRow(CmsTrCtx* ctx, const CmsRow& row);

    CFileSystemRefs* m_volume;
    CmsRangeMap* m_uniform = nullptr;
    CmsTable* m_table = nullptr;
    CmsAvlTable* m_view = nullptr;
};

}  // namespace VOZD
