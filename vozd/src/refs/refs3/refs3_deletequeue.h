// Delete queues of the tree update and the triage of corrupt children.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// One delete queue: the cluster ranges a bound set released, and a running
// cluster total (a count-only release grows the total without a range).
struct SmsDeleteQueue {
    CmsContainerRangeMap* Map = nullptr;  // made on first use
    uint64_t Total = 0;
};

// The four queues a bound set's owner table keeps. The current queue and the
// processed delete queue fill inside transactions; each tree update moves
// them into their previous-generation counterparts; a checkpoint pass hands
// the previous generation to the allocators.
struct SmsDeleteQueues {
    SmsDeleteQueues() = default;
    ~SmsDeleteQueues();
    SmsDeleteQueues(const SmsDeleteQueues&) = delete;
    SmsDeleteQueues& operator=(const SmsDeleteQueues&) = delete;

    // Frees every map (the owner goes away).
    void Destroy();
    // All four totals, for tests and the checkpoint's counters.
    uint64_t TotalClusters() const {
        return Current.Total + Processed.Total + PreviousCurrent.Total + PreviousProcessed.Total;
    }

    SmsDeleteQueue Current;
    SmsDeleteQueue Processed;
    SmsDeleteQueue PreviousCurrent;
    SmsDeleteQueue PreviousProcessed;
};

// The undo 16 payload (SmsDeleteQueueUndo, refs3_trctx.h) names the queue
// and its total; a count-only release names no queue, only the total.
struct SmsDeleteQueueUndo;

// Moves every queue of `from` into its counterpart in `to` (`from` ends
// empty): a table that goes hands its queued clusters to the volume.
void Refs3HandOnDeleteQueues(SmsDeleteQueues& from, SmsDeleteQueues& to);
// Adds the runs of a table's processed delete queue (pages of deleted
// tables, past the reference counts) to the volume's; `from` ends empty.
Result Refs3HandOnRangeMap(CmsContainerRangeMap* from, CFileSystemRefs* volume);
// Frees, with the checkpoint context, what torn-down tables handed to the
// volume (CFileSystemRefs::HandedDeleteQueues).
Result Refs3ProcessHandedDeleteQueues(CmsTrCtx* ctx, CFileSystemRefs* volume,
                                      SmsCheckpointContext* checkpoint, uint32_t updateFlags);

// Flags of a triage context.
inline constexpr uint32_t kRefs3TriageFatal = 0x1;
inline constexpr uint32_t kRefs3TriageFatalForParent = 0x2;
inline constexpr uint32_t kRefs3TriageLowerBoundOpen = 0x4;
inline constexpr uint32_t kRefs3TriageNoKey = 0x8;
// Cutting the corrupt child out of its table is a repair: only a caller
// that asks for one sets this; without it a triage reports and drops nothing.
inline constexpr uint32_t kRefs3TriageRepair = 0x100;
// Triage state bits.
inline constexpr uint32_t kRefs3TriageEndOfTable = 0x4;
inline constexpr uint32_t kRefs3TriageResolved = 0xC;
inline constexpr uint32_t kRefs3TriageFoundAtLeaf = 0x10;

// A bound of the range a triage gives up: a cluster range row (start and
// length, the allocator tables' row key form).
struct SmsTriageBound {
    uint64_t Start = 0;
    uint64_t Length = 0;
    bool Present = false;
};

// The transaction's triage context for a corrupt child: left by a lookup
// (or an allocator's pre-free) that met a child page it cannot use. Made and
// freed through the memory manager it names.
struct SmsTriageContextNonOpaque {
    api::IBaseMemoryManager* MemoryManager = nullptr;
    uint32_t Flags = 0;  // kRefs3Triage…
    uint32_t State = 0;  // kRefs3TriageEndOfTable, …Resolved, …FoundAtLeaf
    uint8_t Level = 0;   // level of the corrupt page
    uint8_t HasLevel = 0;
    uint32_t KeyLength = 0;
    uint8_t Key[64] = {};  // the key that leads to the corrupt child (kept up to 64 bytes)
    SmsTriageBound Lower;
    SmsTriageBound Upper;
    uint64_t Location = 0;  // first cluster of the corrupt page, 0 when unknown

    // A context from mm (null when memory runs out) and its release.
    static SmsTriageContextNonOpaque* Create(api::IBaseMemoryManager* mm);
    static void Destroy(SmsTriageContextNonOpaque* context);
};

// Destroys the transaction's triage context, if any.
void Refs3DestroyTriageContext(CmsTrCtx* ctx);
// The roll-back of undo 16 as the delete queues record it: a range leaves
// its queue, a count-only release leaves the total (never below 0).
Result Refs3AbortQueuedRelease(CmsTrCtx* ctx, SmsUndoRecord* record);

}  // namespace VOZD
