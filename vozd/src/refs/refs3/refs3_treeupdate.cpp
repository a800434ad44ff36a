// The tree update at checkpoint: queuing a table, writing a bound set's
// changed pages copy-on-write from the leaves up, and the durability-only
// form.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_page_internal.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_treeupdate_internal.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"

namespace VOZD {

namespace {

// Marks a changed table once per generation, lists it on its top table's bound set and, outside a
// checkpoint, puts that set on the volume's queue. The update entry points then commit the
// caller's context, and the full one goes on to write the whole bound set. m_inTreeUpdate stops an
// update from queueing itself, while m_treeUpdateMarker and m_durableMark make repeated requests
// cheap until the finished update resets them. The rest serves that update: verb rules that decide
// from flags alone, cluster-order sorting of write lists, and a check that the set's links are
// sound.
constexpr const char* kSource = "fsrefs";

// Chains that cannot be longer in a sound state: bound-set chains, copy
// chains, rings of bound sets, tree depth.
constexpr uint32_t kChainBound = 64;

api::IBaseLog* LogOf(CmsCompositeBase* composite) {
    CFileSystemRefs* volume = composite != nullptr ? composite->GetVolume() : nullptr;
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// The link is a parameter so that one page can sit in a list through its write link and in another
// through its checksum link. A page already linked through the same member must not be added
// again: clearing Next would cut the first list behind it.
void Link(SmsPageList& list, SmsPage* page, SmsPageLink SmsPage::*link) {
    (page->*link).Next = nullptr;
    (page->*link).Prev = list.Last;
    if (list.Last != nullptr) {
        (list.Last->*link).Next = page;
    } else {
        list.First = page;
    }
    list.Last = page;
}

// A zero first cluster in RealTuple counts as unset, so a page with RealTuple 0 and Tuple 900
// sorts at 900.
uint64_t SortKey(const SmsPage* page) {
    return page->RealTuple.Lcn[0] != 0 ? page->RealTuple.Lcn[0] : page->Tuple.Lcn[0];
}

// Merge sort of a list linked through the write link, by first cluster.
SmsPage* SortByCluster(SmsPage* head, uint32_t count) {
    // The count must not exceed the real length, because the walk to the middle does not test for
    // null.
    if (count <= 1) {
        return head;
    }
    const uint32_t half = count / 2;
    SmsPage* middle = head;
    // For a count of 5, half is 2 and the loop runs once, so middle is the second page and the
    // parts hold 2 and 3 pages.
    for (uint32_t i = 1; i < half; ++i) {
        middle = middle->WriteLink.Next;
    }
    SmsPage* second = middle->WriteLink.Next;
    // Without this cut the merge would run from the first half on into the second.
    middle->WriteLink.Next = nullptr;
    SmsPage* a = SortByCluster(head, half);
    SmsPage* b = SortByCluster(second, count - half);
    SmsPage* out = nullptr;
    SmsPage** tail = &out;
    while (a != nullptr && b != nullptr) {
        // The strict comparison takes the first half on a tie, so pages with equal keys keep their
        // order. Holding the address of the chosen head lets the same lines advance either half.
        SmsPage** pick = SortKey(b) < SortKey(a) ? &b : &a;
        *tail = *pick;
        // The tail must move before the head does, or it would point into the page after the one
        // just taken.
        tail = &(*pick)->WriteLink.Next;
        *pick = (*pick)->WriteLink.Next;
    }
    *tail = a != nullptr ? a : b;
    // Only the Next links are right at this point; SortWritePlanList rebuilds the Prev links and
    // the list's ends.
    return out;
}

}  // namespace

// ---- queueing ----

Result CmsBPlusTable::EnqueueTreeUpdate(CmsTrCtx* ctx, uint32_t flags) {
    // Every copy on write comes through here first: the roll-back of a copy
    // must also restore the parent's reference to the page copied.
    Refs3EnsureTreeUpdateUndoHandlers();
    CmsBPlusTable* top = TopTable();
    if (top->m_inTreeUpdate != 0) {
        // The update's own pins change nothing that needs another update.
        return api::kOk;
    }
    // A marked table returns here unless this is its first durable request. With the marker at 1,
    // the durable mark at 0 and the durable flag given, the call goes on, skips the listing below
    // and only sets the durable mark.
    if (m_treeUpdateMarker != 0 && ((flags & kRefs3EnqueueDurable) == 0 || m_durableMark != 0)) {
        return api::kOk;
    }
    // The top table is queued first, and a failure leaves this table unmarked so that a later
    // change tries again. The durable flag is removed because the request concerns this table, not
    // the top one.
    if (top != this && top->m_treeUpdateMarker == 0) {
        const Result st = top->EnqueueTreeUpdate(ctx, flags & ~kRefs3EnqueueDurable);
        if (st != api::kOk) {
            return st;
        }
    }
    if (m_master != this && m_master != top) {
        const Result st = m_master->EnqueueTreeUpdate(ctx, flags);
        if (st != api::kOk) {
            return st;
        }
    }
    SmsBindable* set = top->m_bindable;
    // A table kept for the checkpoint is queued by the checkpoint's binding
    // (or when forced), never by its own changes.
    const bool checkpointBinding =
        ctx != nullptr && ((ctx->Flags2 & kRefs3Ctx2CheckpointBinding) != 0 ||
                           (ctx->Flags & kRefs3CtxCheckpointMode) != 0);
    if (m_treeUpdateMarker == 0 && ((flags & kRefs3EnqueueForce) != 0 || checkpointBinding ||
                                    (TableFlags() & kRefs3BtBindOnlyWhenAllowed) == 0)) {
        if (set != nullptr) {
            // A table already listed keeps its single entry and gathers the new flags in Verb. The
            // pending count is kept on the list head and rises in either case.
            SmsDirtyTableEntry* entry = set->m_dirtyTables.Find(this);
            if (entry == nullptr) {
                entry = set->m_dirtyTables.Append(set->m_memoryManager);
                if (entry == nullptr) {
                    if ((flags & kRefs3EnqueueTolerateNoMemory) != 0) {
                        // Unqueued, but its set is on the list: the next
                        // lazy write still finds the changed pages.
                        (void)AddToQueuedBindableList(ctx);
                        return api::kOk;
                    }
                    return REFS_ERROR(LogOf(m_composite), api::kErrNoMemory, kSource);
                }
                entry->Table = this;
                entry->Object = set;
            }
            entry->Verb |= flags;
            ++set->ListHead()->m_pendingCount;
        }
        // Set only after the entry exists: when memory runs out the marker stays 0, and the next
        // change tries to list the table again.
        m_treeUpdateMarker |= 1;
        if (!checkpointBinding) {
            const Result st = AddToQueuedBindableList(ctx);
            if (st != api::kOk) {
                return REFS_ERROR(LogOf(m_composite), st, kSource);
            }
        }
    }
    if ((flags & kRefs3EnqueueDurable) != 0 && m_durableMark == 0) {
        m_durableMark = 1;
    }
    return api::kOk;
}

// One member kept for the checkpoint holds back the whole ring, since an update takes all of a
// ring's tables together. A null set also answers true.
bool Refs3RingKeptForCheckpoint(const SmsBindable* set) {
    const SmsBindable* b = set;
    for (uint32_t i = 0; b != nullptr && i < kChainBound * 64; ++i) {
        if (b->m_owner != nullptr &&
            (b->m_owner->TableFlags() & kRefs3BtBindOnlyWhenAllowed) != 0) {
            return true;
        }
        b = b->m_next;
        // Back at the start with no such member found. A null link ends the loop instead and gives
        // the cautious answer below.
        if (b == set) {
            return false;
        }
    }
    // A ring that does not close is not walked by an update either.
    return true;
}

// A set that does not qualify is skipped with kOk, so callers cannot tell it from a queued one;
// only a failure of the queueing itself is returned.
Result CmsBPlusTable::AddToQueuedBindableList(CmsTrCtx*) {
    // Only a top table that is its own bound-set root owns what the list
    // names; the tables kept for the checkpoint are written by it.
    if (m_master != this || m_boundParent != this || m_bindable == nullptr ||
        (TableFlags() & kRefs3BtBindOnlyWhenAllowed) != 0 || m_composite == nullptr) {
        return api::kOk;
    }
    CFileSystemRefs* volume = m_composite->GetVolume();
    if (volume == nullptr || volume->WritesForbidden()) {
        return api::kOk;
    }
    // The low half of the identifier must be zero and the high half at least
    // kRefs3FirstQueuedObject. The ring walk comes last, as it is the costly test.
    if (!m_bindable->m_hasIdentifier || m_bindable->m_identifierLo != 0 ||
        m_bindable->m_identifierHi < kRefs3FirstQueuedObject ||
        Refs3RingKeptForCheckpoint(m_bindable)) {
        return api::kOk;
    }
    return Refs3QueueBoundSet(volume, m_bindable);
}

Result CmsBPlusTable::UpdateTree(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint,
                                 uint32_t updateFlags, uint64_t* value, bool* written) {
    if (value != nullptr) {
        *value = 0;
    }
    // This bit asks for the caller's changes to be committed before the bound set is updated. It
    // is masked off afterwards, so 0x43 reaches the update as 3.
    if ((updateFlags & 0x40) != 0) {
        Result entered = EnterTree(ctx);
        if (entered != api::kOk) {
            return entered;
        }
        if (written != nullptr) {
            *written = true;
        }
        Result st = Refs3CommitContext(ctx);
        if (st != api::kOk) {
            return st;
        }
    }
    // UpdateBoundTrees clears its written flag on entry, so it gets a local one; given the
    // caller's pointer, it would erase the true stored above.
    bool wrote = false;
    const Result st = UpdateBoundTrees(ctx, checkpoint, updateFlags & ~0x40u, &wrote, nullptr, 0);
    if (written != nullptr && wrote) {
        *written = true;
    }
    return st;
}

// Writes no tree pages itself: it enters the tree and commits the context. The entered flag stays
// true when the commit fails, so the caller can tell the two failures apart.
Result CmsBPlusTable::UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, SmsCheckpointContext*, uint64_t,
                                                  uint64_t* out, bool* written, bool* entered) {
    if (out != nullptr) {
        *out = 0;
    }
    if (entered != nullptr) {
        *entered = false;
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    if (entered != nullptr) {
        *entered = true;
    }
    if (written != nullptr) {
        *written = true;
    }
    CFileSystemRefs* volume = m_composite->GetVolume();
    // Read before the commit: a failure already present replaces the commit's result, while one
    // arising during the commit shows only in that result.
    bool failed = volume != nullptr && volume->IsMetadataWriteFailed();
    st = Refs3CommitContext(ctx);
    if (failed) {
        return api::kNtVolumeDismounted;
    }
    return st;
}

Result CmsBPlusTable::UpdateTreeForDurabilityOnly(CmsTrCtx*, uint32_t, bool*) {
    return api::kErrUndefined;
}

// ---- generations ----

uint32_t CmsBPlusTable::NextViewGeneration(uint32_t generation) {
    // Generations 0 and 1 are skipped because the page tests count a dirty or deleted generation
    // below 2 as unset. So 5 gives 6, while 0, 1 and the wrapped 0xFFFFFFFF all give 2.
    const uint32_t next = generation + 1;
    return next < 2 ? 2 : next;
}

// Pages deleted under the old generation stop matching the table's view once this has run, so the
// update collects and drops them first.
void CmsBPlusTable::IncrementPersistGeneration(CmsTrCtx*) {
    m_viewGeneration = NextViewGeneration(m_viewGeneration);
}

// Reopens queueing. Were the marker left set, the table's next change would return early from
// EnqueueTreeUpdate and never be listed.
void CmsBPlusTable::ResetStateForNextGeneration(CmsTrCtx*) {
    m_durableMark = 0;
    m_treeUpdateMarker = 0;
}

// ---- verbs ----

bool Refs3PlanVerbRule(uint32_t updateFlags, uint32_t verbClass, bool base, bool abandoned,
                       bool gone, bool owner, bool ownerAbove) {
    // Only the low three bits choose the rule, so 0x0A is judged as 2; the values 0, 4 and 5
    // refuse every verb.
    switch (updateFlags & 7) {
        case 1:
            return verbClass == 0 ? base && !abandoned && !gone : false;
        case 2:
            // Class 1 goes to the owner alone. The other class goes to tables that are neither the
            // owner nor below it.
            if (verbClass == 1) {
                return owner;
            }
            if (gone || owner || abandoned || ownerAbove) {
                return false;
            }
            return base;
        case 3:
            return verbClass == 0 ? base && !abandoned && !gone : owner;
        case 6:
            return verbClass != 0;
        case 7:
            // Class 0 needs a sound table here, but the other class passes even for one that is
            // gone or abandoned.
            return verbClass == 0 ? base && !gone && !abandoned : true;
        default:
            return false;
    }
}

bool Refs3VerbDecision(const SmsVerbInputs& in, uint32_t verb) {
    switch (verb) {
        case 2:
            // With bit 1 set the owner is admitted, so flags 3 pass it and flags 2 refuse it;
            // flags 6 refuse every table through bit 4. Damage is tested rather than Gone, so
            // deletion alone does not refuse this verb.
            if ((in.UpdateFlags & 1) != 0) {
                return in.Base && !in.Abandoned && !in.Damaged;
            }
            return in.Base && !in.Abandoned && !in.Damaged && !in.Owner &&
                   (in.UpdateFlags & 4) == 0;
        case 4:
            if (in.ForwardsToMaster && !in.CollapseAllowed) {
                return false;
            }
            if (!in.ForwardsToMaster && !in.CollapseAllowed && in.ReadOnlyComposite) {
                return false;
            }
            return Refs3PlanVerbRule(in.UpdateFlags, 0, in.Base, in.Abandoned, in.Gone, in.Owner,
                                     in.OwnerAbove);
        case 6:
            // ShouldVerbTable passes a set size of 0, so through it only run tables get past this
            // test.
            if (!in.AlwaysOptimize && in.BoundSetSize != 5) {
                return false;
            }
            return Refs3PlanVerbRule(in.UpdateFlags, 0, in.Base, in.Abandoned, in.Gone, in.Owner,
                                     in.OwnerAbove);
        case 7:
            return !in.Gone && !in.EntryDeleted;
        case 8:
            // A table that is gone would be refused by the class 0 rules, so it is decided here by
            // whether the volume can still be written.
            if (in.Gone || in.EntryDeleted) {
                return in.Base;
            }
            return Refs3PlanVerbRule(in.UpdateFlags, 0, in.Base, in.Abandoned, in.Gone, in.Owner,
                                     in.OwnerAbove);
        case 0:
        case 1:
        case 5:
            return Refs3PlanVerbRule(in.UpdateFlags, 0, in.Base, in.Abandoned, in.Gone, in.Owner,
                                     in.OwnerAbove);
        default:
            return Refs3PlanVerbRule(in.UpdateFlags, 1, in.Base, in.Abandoned, in.Gone, in.Owner,
                                     in.OwnerAbove);
    }
}

bool CmsBPlusTable::ShouldVerbTable(const SmsWritePlan* plan, uint32_t verb,
                                    const SmsDirtyTableEntry* entry) const {
    SmsVerbInputs in;
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    in.Base = volume != nullptr && !volume->IsMetadataWriteFailed();
    in.UpdateFlags = plan != nullptr ? plan->UpdateFlags : kRefs3UpdateDurable;
    in.Abandoned = plan != nullptr && (plan->State & kRefs3PlanAbandoned) != 0;
    in.Owner = plan != nullptr && plan->Owner == this;
    const bool deleted = (TableFlags() & kRefs3BtDeleted) != 0;
    in.Damaged = (TableFlags() & kRefs3BtCorrupt) != 0;
    in.Gone = deleted || in.Damaged;
    // A given entry decides by its own flag, even when the table itself is marked deleted.
    in.EntryDeleted = entry != nullptr ? (entry->Flags & kRefs3DirtyEntryWhole) != 0 : deleted;
    // The owner is this table's top table or a bound parent above it.
    if (plan != nullptr && plan->Owner != nullptr && plan->Owner != this) {
        const CmsBPlusTable* t = this;
        for (uint32_t i = 0; t != nullptr && i < kChainBound; ++i) {
            if (t == plan->Owner || t->m_master == plan->Owner) {
                in.OwnerAbove = true;
                break;
            }
            if (t->m_boundParent == t) {
                // The root of a bound chain is its own parent, so the climb ends here.
                break;
            }
            t = t->m_boundParent;
        }
    }
    in.CollapseAllowed = true;
    // A stream's run table may always merge its listed leaves.
    in.AlwaysOptimize = (TableFlags() & kRefs3BtRunTable) != 0;
    in.BoundSetSize = 0;
    return Refs3VerbDecision(in, verb);
}

// ---- write lists ----

void Refs3AppendToPlanList(SmsPageList& list, SmsPage* page, bool checksumLink) {
    // Only the links change; the caller raises the plan's matching page count itself.
    Link(list, page, checksumLink ? &SmsPage::ChecksumLink : &SmsPage::WriteLink);
}

void CmsBPlusTable::SortWritePlanList(SmsWritePlan* plan, uint32_t list) {
    if (plan == nullptr || list > 1) {
        return;
    }
    SmsPageList& pages = list == 0 ? plan->FirstWriteList : plan->WriteList;
    const uint32_t count = list == 0 ? plan->FirstPagesToWrite : plan->PagesToWrite;
    // A list over the limit keeps the order in which it was filled and is still complete.
    if (count > kRefs3SortedWriteListMax || pages.First == nullptr) {
        return;
    }
    // The count is the plan's; the list is measured again so that a stale
    // count cannot cut it.
    uint32_t measured = 0;
    for (SmsPage* p = pages.First; p != nullptr && measured <= kRefs3SortedWriteListMax;
         p = p->WriteLink.Next) {
        ++measured;
    }
    if (measured > kRefs3SortedWriteListMax) {
        return;
    }
    // The measured count equals the full length, which is what the sort's unchecked walk relies
    // on.
    SmsPage* head = SortByCluster(pages.First, measured);
    SmsPage* previous = nullptr;
    for (SmsPage* p = head; p != nullptr; p = p->WriteLink.Next) {
        p->WriteLink.Prev = previous;
        previous = p;
    }
    pages.First = head;
    pages.Last = previous;
}

// ---- bound sets ----

Result CmsBPlusTable::DrainBoundTrees(CmsTrCtx*) {
    // Changes nothing: it only proves that the links can be followed before an update walks them,
    // and reports a corrupt table otherwise.
    CmsBPlusTable* top = TopTable();
    SmsBindable* set = top != nullptr ? top->m_bindable : nullptr;
    if (set == nullptr) {
        return api::kOk;
    }
    // A current set is its own head. An older one leads to it in at most 64 steps, and a null or
    // longer chain is an error.
    SmsBindable* current = set;
    for (uint32_t i = 0; current->m_head != current; ++i) {
        if (i == kChainBound || current->m_head == nullptr) {
            return REFS_ERROR(LogOf(m_composite), api::kNtCorruptTable, kSource);
        }
        current = current->m_head;
    }
    // Every member of the ring names the current set; a member that does
    // not would be read again forever: in one thread nothing changes it.
    SmsBindable* b = current;
    // The null test precedes the read of m_head, and the bound of 4096 members stops a ring that
    // closes without passing through the current set.
    for (uint32_t i = 0;; ++i) {
        if (i == kChainBound * 64 || b == nullptr || b->m_head != current) {
            return REFS_ERROR(LogOf(m_composite), api::kNtCorruptTable, kSource);
        }
        b = b->m_next;
        if (b == current) {
            break;
        }
    }
    return api::kOk;
}

}  // namespace VOZD
