// The delete queue at a checkpoint: clusters the bound set's transactions
// freed move into the checkpoint's map of recently freed ranges and go back
// to the allocator, which keeps them from reuse until that checkpoint is on
// disk.
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

void CmsTrCtx1::ProcessDeleteQueue(SmsCheckpointContext1* checkpoint, SmsBindable1* bindable) {
    if (bindable == nullptr || bindable->DeleteQueue == nullptr || bindable->DeleteQueue->Empty()) {
        return;
    }
    CmsRangeMap1* queue = bindable->DeleteQueue;
    if (checkpoint == nullptr || checkpoint->RecentlyDeallocated == nullptr) {
        // Without the checkpoint's map the ranges stay queued: freeing them
        // now would let them be reused while the last checkpoint names them.
        REFS_ERROR(m_log, api::kNtInvalidParameter, "fsrefs");
        return;
    }
    CmsBPlusTable1* owner = bindable->Owner;
    CmsAllocator* allocator = owner != nullptr ? owner->Allocator() : nullptr;
    if (allocator == nullptr && Volume != nullptr) {
        allocator = Volume->GetMediumAllocator();
    }
    const uint64_t ownerId = owner != nullptr ? owner->ObjectId() : 0;
    // Each pass takes the first queued range, so the walk covers the whole
    // cluster space in order and ends once the queue is empty.
    while (const SmsRangeMapEntry* first = queue->First()) {
        const RANGE range{first->Start, first->Length};
        const uint32_t before = queue->Count();
        SmsTopLevelAction1 action{};
        BeginTopLevelAction(&action, false);
        checkpoint->RecentlyDeallocated->Merge(this, queue, range.Start + range.Length);
        Result status = allocator != nullptr ? allocator->FreeLcns(this, range, ownerId, checkpoint)
                                             : api::kNtInvalidParameter;
        if (status == api::kOk) {
            CommitTopLevelAction(&action);
        } else {
            AbortTopLevelAction(&action);
            REFS_ERROR(m_log, status, "fsrefs");
            ++FreeLcnsFailures;
        }
        if (queue->Count() >= before) {
            // The map did not take the entry: stop rather than loop.
            REFS_ERROR(m_log, api::kNtCorruptTable, "fsrefs");
            break;
        }
    }
}

}  // namespace VOZD
