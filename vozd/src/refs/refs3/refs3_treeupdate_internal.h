// What the tree update's sources share, and its tests read: the inputs of a
// verb decision, and the roll-back of a copy on write that also restores the
// parent's reference to the page copied.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// What ShouldVerbTable decides from.
struct SmsVerbInputs {
    uint32_t UpdateFlags = 1;
    bool Base = true;         // the volume is healthy
    bool Abandoned = false;   // the plan was abandoned
    bool Owner = false;       // the table is the plan's owner
    bool OwnerAbove = false;  // the owner is its top table or a bound parent above it
    bool Gone = false;        // the table (or an ancestor) is deleted or damaged
    bool Damaged = false;
    bool EntryDeleted = false;
    bool ForwardsToMaster = false;
    bool CollapseAllowed = true;
    bool ReadOnlyComposite = false;
    bool AlwaysOptimize = false;
    uint64_t BoundSetSize = 0;
};

// The plan-mode rule of a verb of class 0 or 1.
bool Refs3PlanVerbRule(uint32_t updateFlags, uint32_t verbClass, bool base, bool abandoned,
                       bool gone, bool owner, bool ownerAbove);
// The answer of ShouldVerbTable for the inputs.
bool Refs3VerbDecision(const SmsVerbInputs& inputs, uint32_t verb);

// Puts the tree update's roll-back of a copy on write (undo 1) in front of
// the one installed, once: the parent's entry (or the root composite's
// record) that names the abandoned copy names the page copied again.
void Refs3EnsureTreeUpdateUndoHandlers();

// Where a copy's tuple is named in a dirty index page of the table's page
// table, or in its root composite's record, the old tuple is put back; the
// count of references restored.
uint32_t Refs3RestoreReferencesToCopy(CmsTrCtx* ctx, SmsPage* old, SmsPage* copy);

}  // namespace VOZD
