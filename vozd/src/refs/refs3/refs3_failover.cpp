// The failover pair: every routed operation runs through InvokeTableMethod,
// which chooses the copies, absorbs a corrupt copy and bounds its retries.
#include "vozd/src/refs/refs3/refs3_failover.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace table_detail;

namespace {

// Bit tested in the root's RootFlags by ReadRepairMarker. RootFlags of 0x9 has it (0x9 & 0x8 is
// 0x8), while 0x7 does not.
constexpr uint16_t kRootRepairMarker = 0x8;

// A copy that answers one of these cannot be read: the B+ table's corrupt
// status, and a page that failed its checksum or page check (which the page
// read reports as kErrInconsistent) while no triage turns it into the former.
bool IsCorruptAnswer(Result status) {
    // Statuses outside these three count as ordinary failures: InvokeTableMethod hands them back
    // without marking a copy or retrying. InitializeTablesWithCaching widens the set with the CRC
    // and device data errors while it opens the copies.
    return status == api::kNtCorruptTable || status == api::kErrInconsistent ||
           status == api::kNtChecksumError;
}

enum FailoverOperation : uint32_t {
    kOpAdd = 1,
    kOpUpdate = 2,
    kOpDelete = 3,
    kOpFind = 4,
    kOpFindLast = 5,
    kOpPin = 6,
    kOpPinNext = 7,
    kOpPinRootData = 9,
    kOpUpdateRootData = 10,
    kOpEnumerate = 11,
};

}  // namespace

// The arguments of one operation on one copy.
struct SmsFailoverRecord {
    uint32_t Operation = 0;
    const CmsRow* Row = nullptr;
    const CmsKey* Key = nullptr;
    uint32_t Flags = 0;
    uint32_t Flags2 = 0;
    uint32_t Unsigned1 = 0;
    uint32_t Unsigned2 = 0;
    SmsQuickIndex* Quick = nullptr;
    SmsPreAllocatedRow* PreAllocated = nullptr;
    CmsRowWithBuffer* Buffer = nullptr;
    CmsRow* OutRow = nullptr;
    // Receives the pins of a pin operation. PinNextInIndexCleanup empties it when the attempt is
    // given up, and a null stack is allowed there.
    SmsLookupStack* Stack = nullptr;
    const void* InData = nullptr;
    uint32_t InLength = 0;
    uint32_t Offset = 0;
    bool Write = false;
    bool Option = false;
    void** OutData = nullptr;
    uint32_t* OutLength = nullptr;
    CmsTableCursor* Cursor = nullptr;
    uint8_t Level = 0;
};

// Copy selection, then one record per copy.
struct SmsFailoverParams {
    // Deletes, updates and root data updates leave this default in place, so they run on both
    // copies. Finds and enumerations narrow it to the first.
    uint32_t Selection = kRefs3FailoverBoth;
    // Carries the caller's own out-pointers. It also serves the second copy when that one answers
    // alone, so the result reaches the caller whichever copy gave it.
    SmsFailoverRecord First;
    // Used while both copies are healthy and Selection includes the second. For write pins it
    // points at scratch results, so the two copies do not overwrite each other's answers.
    SmsFailoverRecord Second;
};

namespace {

// Action and Cleanup take the record as void*, because the header does not define the record type.
// InvokeTableMethod must therefore pass nothing but the records of an SmsFailoverParams.
SmsFailoverRecord* Rec(void* record) {
    return static_cast<SmsFailoverRecord*>(record);
}

// Unsigned1 carries the split percent and Unsigned2 the zero tail, in the order AddToIndex below
// stores them. Changing one side without the other would swap the two arguments silently, as both
// are uint32_t.
Result AddToIndexAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    SmsFailoverRecord* p = Rec(r);
    return copy->AddToIndex(ctx, p->Row, p->Unsigned1, p->Unsigned2, p->Quick, p->PreAllocated,
                            nullptr, p->Flags);
}

Result DeleteFromIndexAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    return copy->DeleteFromIndex(ctx, Rec(r)->Key, Rec(r)->Flags);
}

Result UpdateInIndexAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    return copy->UpdateInIndex(ctx, Rec(r)->Row);
}

Result UpdateDataWithRootAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy,
                                void* r) {
    SmsFailoverRecord* p = Rec(r);
    return copy->UpdateDataWithRoot(ctx, p->InData, p->InLength, p->Offset);
}

Result FindInIndexAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    SmsFailoverRecord* p = Rec(r);
    return copy->FindInIndex(ctx, p->Key, p->Buffer, p->Flags, p->Quick);
}

Result FindLastInIndexAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    return copy->FindLastInIndex(ctx, Rec(r)->Buffer);
}

Result PinInIndexAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    SmsFailoverRecord* p = Rec(r);
    return copy->PinInIndex(ctx, p->Key, p->Flags, p->OutRow, p->Stack, p->Quick);
}

Result PinNextInIndexAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    SmsFailoverRecord* p = Rec(r);
    return copy->PinNextInIndex(ctx, p->Key, p->Flags, p->Flags2, p->OutRow, p->Stack, p->Quick);
}

Result PinDataWithRootAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    SmsFailoverRecord* p = Rec(r);
    return copy->PinDataWithRoot(ctx, p->Write, p->OutData, p->OutLength, p->Stack, p->Option);
}

Result EnumerateAction(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    SmsFailoverRecord* p = Rec(r);
    return copy->Enumerate(ctx, p->Cursor, p->Flags, p->Buffer, p->Level);
}

// For operations whose records hold neither a lookup stack nor a cursor: adds, deletes, updates
// and finds. Whatever they changed is dealt with by the top-level action around them.
void DefaultCleanup(CmsFailoverBPlusTable*, CmsTrCtx*, CmsBPlusTable*, void*) {}

// Shared by PinInIndex, PinNextInIndex and PinDataWithRoot. It needs no copy, since the context
// itself empties the stack.
void PinNextInIndexCleanup(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable*, void* r) {
    SmsLookupStack* stack = Rec(r)->Stack;
    if (stack != nullptr) {
        ctx->CleanupLookupStack(stack);
    }
}

// Unlike the stack cleanup this one goes through the copy that ran the action. On a retry the same
// cursor is handed to the other copy, so it has to be cleaned here first.
void EnumerateCleanup(CmsFailoverBPlusTable*, CmsTrCtx* ctx, CmsBPlusTable* copy, void* r) {
    if (Rec(r)->Cursor != nullptr) {
        copy->EnumerateWithCursorClean(ctx, Rec(r)->Cursor);
    }
}

// Runs f inside a top-level action of its own: aborted when f fails.
template <typename F>
Result InOwnAction(CmsTrCtx* ctx, F f) {
    // A failed begin returns before f runs, with nothing to release. After that both outcomes
    // reach ReleaseTopLevelAction, and a failed commit replaces the success of f in the returned
    // status.
    SmsTopLevelAction* action = nullptr;
    Result status = ctx->BeginTopLevelAction(false, &action);
    if (status != api::kOk) {
        return status;
    }
    status = f();
    if (status != api::kOk) {
        ctx->AbortTopLevelAction(action);
    } else {
        status = ctx->CommitTopLevelAction(action);
    }
    ctx->ReleaseTopLevelAction(action);
    return status;
}

}  // namespace

// ---- the object --------------------------------------------------------------------

CmsFailoverBPlusTable::CmsFailoverBPlusTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : CmsTable(mm, nullptr, 0), m_volume(volume) {}

// Two references are dropped, matching the two taken in SetCopies. m_current is an alias of one of
// the copies and holds no reference of its own.
CmsFailoverBPlusTable::~CmsFailoverBPlusTable() {
    if (m_second != nullptr) {
        m_second->Release();
    }
    if (m_first != nullptr) {
        m_first->Release();
    }
}

// The new references are taken before the old ones are dropped, so passing in a copy that is
// already held cannot destroy it on the way. Null copies are accepted here, but EnterTree refuses
// them later with kNtInvalidParameter.
void CmsFailoverBPlusTable::SetCopies(CmsBPlusTable* first, CmsBPlusTable* second,
                                      const SmsBigIdentifier& firstId,
                                      const SmsBigIdentifier& secondId) {
    if (first != nullptr) {
        first->AddRef();
    }
    if (second != nullptr) {
        second->AddRef();
    }
    if (m_first != nullptr) {
        m_first->Release();
    }
    if (m_second != nullptr) {
        m_second->Release();
    }
    m_first = first;
    m_second = second;
    // Borrowed pointer: it stays valid through the reference held by m_first or m_second, so it
    // must be one of those two or null.
    m_current = first;
    m_firstId = firstId;
    m_secondId = secondId;
}

// A missing copy counts as failed, which lets callers test and dereference in one step. The state
// lives in the copy's own table flags, not in this object, so SetCopies does not reset it.
bool CmsFailoverBPlusTable::IsCopyFailed(const CmsTable* copy) {
    return copy == nullptr || (copy->TableFlags() & kRefs3TableFailed) != 0;
}

uint32_t CmsFailoverBPlusTable::VolumeFlags() const {
    // Without a volume no flag is set, so EndAttempt may not mark a copy and InvokeTableMethod
    // falls back on its bounded number of attempts.
    return m_volume != nullptr ? uint32_t(m_volume->GetVolumeFlags()) : 0;
}

// The B+ tables keep no companion record with that flag yet.
bool CmsFailoverBPlusTable::CurrentCompanionMarked() const {
    return false;
}

// The copy that answers alone: the current one while healthy, else the
// other when that one is.
CmsBPlusTable* CmsFailoverBPlusTable::HealthyCopy() {
    // Calling this can change m_current, so it is more than a query. If the first copy is current
    // and marked failed while the second is healthy, m_current moves to the second; if both are
    // failed, it becomes null.
    if (!IsCopyFailed(m_current)) {
        return m_current;
    }
    CmsBPlusTable* other = m_current == m_first ? m_second : m_first;
    m_current = IsCopyFailed(other) ? nullptr : other;
    return m_current;
}

CmsBPlusTable* CmsFailoverBPlusTable::ReadCopy() {
    // The first copy is preferred even when m_current points at the second.
    if (!IsCopyFailed(m_first)) {
        return m_first;
    }
    CmsBPlusTable* healthy = HealthyCopy();
    // With both copies failed this still returns the first rather than null, so the operations
    // passed straight on have a copy to call and its status goes to the caller. The result is null
    // if SetCopies gave no first copy.
    return healthy != nullptr ? healthy : m_first;
}

// Called once an attempt has met corruption. Either the copy is marked, and the next round sees
// one copy fewer, or the attempt is counted and the pair stays as it was.
void CmsFailoverBPlusTable::EndAttempt(CmsBPlusTable* corrupt, uint32_t attemptSeen) {
    const uint32_t v = VolumeFlags();
    const bool mayMark = (v & kRefs3VolumeMayFailCopies) != 0 ||
                         ((v & kRefs3VolumeMarkWithCompanion) != 0 && CurrentCompanionMarked());
    if (mayMark && corrupt != nullptr) {
        corrupt->SetTableFlags(kRefs3TableFailed);
        // Marking the second copy while the first is current leaves m_current alone. Marking the
        // current one moves it to the other copy, or to null when that one has failed as well.
        if (corrupt == m_current) {
            CmsBPlusTable* other = corrupt == m_first ? m_second : m_first;
            m_current = IsCopyFailed(other) ? nullptr : other;
        }
        return;
    }
    // The counter moves just once for the value the attempt started from. With 1 seen and 1 stored
    // it becomes 2; another caller that also saw 1 then finds 2 and leaves it.
    if (m_attempts == attemptSeen) {
        ++m_attempts;
    }
}

Result CmsFailoverBPlusTable::InvokeTableMethod(CmsTrCtx* ctx, Action action, Cleanup cleanup,
                                                SmsFailoverParams* params) {
    // Both copies are entered before one is chosen. This also rejects a pair with a null copy, so
    // the code below can use m_first and m_second directly.
    Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    // Whatever corrupt status a copy gave, the caller sees kNtCorruptTable once the attempts run
    // out, so a checksum failure does not surface under its own code.
    Result last = api::kNtCorruptTable;
    // If marking is allowed, a corrupt first copy costs one round and the next ends in the
    // single-copy branch. If not, a first copy that stays corrupt is tried four times, which takes
    // a counter of 1 to 5 when nothing else changes it.
    for (uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // Read again in each round, since EndAttempt may have marked a copy at the end of the
        // previous one.
        const bool firstFailed = IsCopyFailed(m_first);
        const bool secondFailed = IsCopyFailed(m_second);
        // Tested before the top-level action begins, so this return has nothing to abort or
        // release.
        if (firstFailed && secondFailed) {
            return api::kNtFailoverFailed;
        }
        // Must be read before the action runs: EndAttempt compares it with the counter to tell
        // whether this corruption has been counted meanwhile.
        const uint32_t seen = m_attempts;
        SmsTopLevelAction* tla = nullptr;
        // Each round has an action of its own, so the work of a corrupt attempt is aborted before
        // the next round repeats the operation.
        status = ctx->BeginTopLevelAction(false, &tla);
        if (status != api::kOk) {
            return status;
        }
        if (firstFailed || secondFailed) {
            // One copy is known bad: the other answers alone, whatever the
            // volume allows, so the attempts end.
            CmsBPlusTable* copy = HealthyCopy();
            // The First record is passed even if the copy is the second one. A write pin answered
            // by the second copy alone thus fills the caller's row and stack, not the scratch
            // ones.
            status = action(this, ctx, copy, &params->First);
            // Kept aside because status is overwritten by the commit below; the corruption test
            // concerns the answer of the action itself.
            const bool corruptAnswer = IsCorruptAnswer(status);
            if (status != api::kOk) {
                ctx->AbortTopLevelAction(tla);
            } else {
                status = ctx->CommitTopLevelAction(tla);
            }
            ctx->ReleaseTopLevelAction(tla);
            // What a successful action pinned is the caller's.
            if (status != api::kOk) {
                cleanup(this, ctx, copy, &params->First);
            }
            if (corruptAnswer) {
                // If the volume allows marking, both copies are now failed, m_current is null, and
                // later operations stop at the check at the top of the loop. The caller gets
                // kNtFailoverFailed either way, as no other copy is left to try.
                EndAttempt(copy, seen);
                return REFS_ERROR(ctx->Log(), api::kNtFailoverFailed, "fsrefs");
            }
            return status;
        }
        Result s1 = api::kOk;
        Result s2 = api::kOk;
        bool ran1 = false;
        bool ran2 = false;
        CmsBPlusTable* corrupt = nullptr;
        if ((params->Selection & kRefs3FailoverFirst) != 0) {
            s1 = action(this, ctx, m_first, &params->First);
            ran1 = true;
            if (IsCorruptAnswer(s1)) {
                corrupt = m_first;
            }
        }
        // A corrupt first copy ends the round before the second is touched. An ordinary failure of
        // the first does not: the second still runs, and the choice between the two results is
        // made below.
        if (corrupt == nullptr && (params->Selection & kRefs3FailoverSecond) != 0) {
            s2 = action(this, ctx, m_second, &params->Second);
            ran2 = true;
            if (IsCorruptAnswer(s2)) {
                corrupt = m_second;
            }
        }
        if (corrupt == nullptr) {
            // The first copy's error wins over the second's. If s1 is kOk and s2 is an error, the
            // caller gets s2 and the first copy's change is aborted with it. When a copy is not
            // selected, its status stays kOk and has no say.
            const Result result = s1 != api::kOk ? s1 : s2;
            // A failed change is taken back on both copies, so that the
            // pair never keeps what only one of them did.
            if (result == api::kOk) {
                status = ctx->CommitTopLevelAction(tla);
            } else {
                ctx->AbortTopLevelAction(tla);
                status = api::kOk;
            }
            ctx->ReleaseTopLevelAction(tla);
            // An action error takes precedence; status matters when the actions succeeded, and
            // then carries the result of the commit.
            return result != api::kOk ? result : status;
        }
        // Reached when both copies were selected and just the second answered corrupt. The round
        // is not repeated here, because a retry would run the operation on the first copy a second
        // time.
        if (corrupt == m_second && ran1 && s1 == api::kOk) {
            // The first copy did its part: it stands, and is not done twice.
            // What its action left pinned is the caller's.
            cleanup(this, ctx, m_second, &params->Second);
            status = ctx->CommitTopLevelAction(tla);
            ctx->ReleaseTopLevelAction(tla);
            EndAttempt(corrupt, seen);
            // Once marked, the second copy may lag behind, since it no longer answers. Left
            // unmarked, it would still be used as an equal, so the call fails, and for routed
            // changes InOwnAction then aborts the surrounding action.
            if (!IsCopyFailed(m_second)) {
                return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, "fsrefs");
            }
            return status;
        }
        // Clean up just the copies that ran: a corrupt first copy leaves ran2 false. Pins and
        // cursors must be gone before the loop comes round, because the next attempt reuses the
        // same records.
        if (ran1) {
            cleanup(this, ctx, m_first, &params->First);
        }
        if (ran2) {
            cleanup(this, ctx, m_second, &params->Second);
        }
        ctx->AbortTopLevelAction(tla);
        ctx->ReleaseTopLevelAction(tla);
        last = api::kNtCorruptTable;
        // Comes after the abort, so the copy is marked once its changes have been taken back. The
        // next round then uses the other copy alone, or repeats with both if marking was refused.
        EndAttempt(corrupt, seen);
    }
    // The volume allows no copy to be marked: the corruption stays the
    // caller's after a bounded number of attempts.
    return REFS_ERROR(ctx->Log(), last, "fsrefs");
}

// ---- routed operations ---------------------------------------------------------------

Result CmsFailoverBPlusTable::AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                                         uint32_t zeroTail, SmsQuickIndex* quick,
                                         SmsPreAllocatedRow* preAllocated, uint64_t*,
                                         uint32_t flags) {
    SmsFailoverParams p;
    p.Selection = kRefs3FailoverBoth;
    p.First.Operation = kOpAdd;
    p.First.Row = row;
    p.First.Unsigned1 = splitPercent;
    p.First.Unsigned2 = zeroTail;
    p.First.Quick = quick;
    p.First.PreAllocated = preAllocated;
    p.First.Flags = flags;
    // Copied after the First record is complete; a field set on First below this line would not
    // reach the second copy.
    p.Second = p.First;
    // The quick index goes to the first copy alone, so the second can neither use nor overwrite
    // what the first copy's add left in it. The row and the preallocated row are shared by both.
    p.Second.Quick = nullptr;
    return InOwnAction(
        ctx, [&] { return InvokeTableMethod(ctx, &AddToIndexAction, &DefaultCleanup, &p); });
}

Result CmsFailoverBPlusTable::DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) {
    SmsFailoverParams p;
    // Selection keeps its default, so the key is deleted from both copies, and an ordinary error
    // from either one aborts the delete on both.
    p.First.Operation = kOpDelete;
    p.First.Key = key;
    p.First.Flags = flags;
    p.Second = p.First;
    return InOwnAction(
        ctx, [&] { return InvokeTableMethod(ctx, &DeleteFromIndexAction, &DefaultCleanup, &p); });
}

Result CmsFailoverBPlusTable::UpdateInIndex(CmsTrCtx* ctx, const CmsRow* row) {
    SmsFailoverParams p;
    p.First.Operation = kOpUpdate;
    p.First.Row = row;
    p.Second = p.First;
    return InOwnAction(
        ctx, [&] { return InvokeTableMethod(ctx, &UpdateInIndexAction, &DefaultCleanup, &p); });
}

Result CmsFailoverBPlusTable::UpdateDataWithRoot(CmsTrCtx* ctx, const void* data, uint32_t length,
                                                 uint32_t offset) {
    SmsFailoverParams p;
    p.First.Operation = kOpUpdateRootData;
    p.First.InData = data;
    p.First.InLength = length;
    p.First.Offset = offset;
    p.Second = p.First;
    // The pair's commit inside InvokeTableMethod is nested in this outer action. An error returned
    // after the first copy has committed, as when a corrupt second copy cannot be marked,
    // therefore still leads to an abort here.
    return InOwnAction(ctx, [&] {
        return InvokeTableMethod(ctx, &UpdateDataWithRootAction, &DefaultCleanup, &p);
    });
}

Result CmsFailoverBPlusTable::FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out,
                                          uint32_t flags, SmsQuickIndex* quick) {
    SmsFailoverParams p;
    // Names the copy to ask while both are healthy. When the first copy proves corrupt and gets
    // marked, the next round asks the second with this same First record, so out is filled by
    // whichever copy answered.
    p.Selection = kRefs3FailoverFirst;
    p.First.Operation = kOpFind;
    p.First.Key = key;
    p.First.Buffer = out;
    p.First.Flags = flags;
    p.First.Quick = quick;
    p.Second = p.First;
    p.Second.Quick = nullptr;
    return InvokeTableMethod(ctx, &FindInIndexAction, &DefaultCleanup, &p);
}

Result CmsFailoverBPlusTable::FindLastInIndex(CmsTrCtx* ctx, CmsRowWithBuffer* out) {
    SmsFailoverParams p;
    p.Selection = kRefs3FailoverFirst;
    p.First.Operation = kOpFindLast;
    p.First.Buffer = out;
    p.Second = p.First;
    return InvokeTableMethod(ctx, &FindLastInIndexAction, &DefaultCleanup, &p);
}

Result CmsFailoverBPlusTable::PinInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags,
                                         CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick) {
    // Bit 0 of the flags asks for a write pin, which has to reach both copies. Flags of 0x1 select
    // both, while 0x0 selects the first.
    const bool write = (flags & 0x1) != 0;
    PooledStack second(ctx);
    // A read pin does not use the second stack, so failing to get one matters for writes alone.
    if (write && !second) {
        return second.Status();
    }
    CmsRow secondRow;
    SmsFailoverParams p;
    p.Selection = write ? kRefs3FailoverBoth : kRefs3FailoverFirst;
    p.First.Operation = kOpPin;
    p.First.Key = key;
    p.First.Flags = flags;
    p.First.OutRow = row;
    p.First.Stack = stack;
    p.First.Quick = quick;
    // The second copy pins into a stack of its own, released at the end.
    p.Second = p.First;
    // The caller sees the first copy's row; this one is scratch that ends with the call, and so do
    // the second copy's pins.
    p.Second.OutRow = &secondRow;
    p.Second.Stack = second.get();
    p.Second.Quick = nullptr;
    return InvokeTableMethod(ctx, &PinInIndexAction, &PinNextInIndexCleanup, &p);
}

Result CmsFailoverBPlusTable::PinNextInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags,
                                             uint32_t flags2, CmsRow* row, SmsLookupStack* stack,
                                             SmsQuickIndex* quick) {
    SmsFailoverParams p;
    // Unlike PinInIndex the selection does not look at the flags: while both copies are healthy,
    // the first is the one asked.
    p.Selection = kRefs3FailoverFirst;
    p.First.Operation = kOpPinNext;
    p.First.Key = key;
    p.First.Flags = flags;
    p.First.Flags2 = flags2;
    p.First.OutRow = row;
    p.First.Stack = stack;
    p.First.Quick = quick;
    p.Second = p.First;
    return InvokeTableMethod(ctx, &PinNextInIndexAction, &PinNextInIndexCleanup, &p);
}

Result CmsFailoverBPlusTable::PinDataWithRoot(CmsTrCtx* ctx, bool write, void** data,
                                              uint32_t* length, SmsLookupStack* stack, bool flag) {
    PooledStack second(ctx);
    if (write && !second) {
        return second.Status();
    }
    // The caller's out-parameters get the first copy's root data, which its
    // own stack keeps pinned; the second copy answers into scratch.
    void* secondData = nullptr;
    uint32_t secondLength = 0;
    SmsFailoverParams p;
    // Writes pin the root data of both copies, but the caller is given the address and length from
    // the first. Reads ask one copy and leave the scratch variables untouched.
    p.Selection = write ? kRefs3FailoverBoth : kRefs3FailoverFirst;
    p.First.Operation = kOpPinRootData;
    p.First.Write = write;
    p.First.OutData = data;
    p.First.OutLength = length;
    p.First.Stack = stack;
    p.First.Option = flag;
    p.Second = p.First;
    p.Second.OutData = &secondData;
    p.Second.OutLength = &secondLength;
    p.Second.Stack = second.get();
    return InvokeTableMethod(ctx, &PinDataWithRootAction, &PinNextInIndexCleanup, &p);
}

Result CmsFailoverBPlusTable::Enumerate(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags,
                                        CmsRowWithBuffer* out, uint8_t level) {
    SmsFailoverParams p;
    p.Selection = kRefs3FailoverFirst;
    p.First.Operation = kOpEnumerate;
    // The cursor belongs to the copy being walked. EnumerateCleanup detaches it from a corrupt
    // copy before the retry passes it to the other.
    p.First.Cursor = cursor;
    p.First.Flags = flags;
    p.First.Buffer = out;
    p.First.Level = level;
    p.Second = p.First;
    return InvokeTableMethod(ctx, &EnumerateAction, &EnumerateCleanup, &p);
}

// ---- passed straight on -----------------------------------------------------------------

Result CmsFailoverBPlusTable::IsEmpty(CmsTrCtx* ctx) {
    // Entering first also proves that both copies exist, so ReadCopy cannot return null here. The
    // answer is not routed: a corrupt status goes to the caller with no marking and no retry.
    const Result status = EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    return ReadCopy()->IsEmpty(ctx);
}

bool CmsFailoverBPlusTable::IsDescendantOf(const CmsTable* table) const {
    // The first copy stands for the pair in this question, and the second is not consulted.
    return table == this || (m_first != nullptr && m_first->IsDescendantOf(table));
}

CmsCompositeBase* CmsFailoverBPlusTable::GetComposite() {
    return m_first != nullptr ? m_first->GetComposite() : nullptr;
}

Result CmsFailoverBPlusTable::EnterTree(CmsTrCtx* ctx) {
    if (m_first == nullptr || m_second == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The first error ends the call, so the second copy is not entered when the first one fails
    // to.
    const Result status = m_first->EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    return m_second->EnterTree(ctx);
}

Result CmsFailoverBPlusTable::UpdateTree(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint,
                                         uint32_t flags, uint64_t* value, bool* done) {
    // Goes to one copy, whose answers fill value and done. SetCopies must have supplied the first
    // copy, as the result of ReadCopy is not tested.
    return ReadCopy()->UpdateTree(ctx, checkpoint, flags, value, done);
}

Result CmsFailoverBPlusTable::UpdateTreeForDurabilityOnly(CmsTrCtx* ctx, uint32_t flags,
                                                          bool* done) {
    return ReadCopy()->UpdateTreeForDurabilityOnly(ctx, flags, done);
}

Result CmsFailoverBPlusTable::EnumerateWithCursor(CmsTrCtx* ctx, CmsTableCursor* cursor,
                                                  int8_t level) {
    // The status of the copy is returned as it is; marking and retrying are left to Enumerate,
    // which goes through InvokeTableMethod.
    return ReadCopy()->EnumerateWithCursor(ctx, cursor, level);
}

void CmsFailoverBPlusTable::EnumerateWithCursorClean(CmsTransactionCore* core,
                                                     CmsTableCursor* cursor) {
    ReadCopy()->EnumerateWithCursorClean(core, cursor);
}

Result CmsFailoverBPlusTable::CreateIndex(CmsTrCtx*, CmsAllocatorBase*, const SmsBigIdentifier*,
                                          bool, uint8_t, SmsIndexEntry*, bool, const CmsData*) {
    return api::kErrNotSupported;
}

Result CmsFailoverBPlusTable::UninitializeCaching(CmsBPlusTable* table) {
    Result status = api::kOk;
    if (m_first != nullptr) {
        status = m_first->UninitializeCaching(table);
    }
    if (m_second != nullptr) {
        status = m_second->UninitializeCaching(table);
    }
    return status;
}

Result CmsFailoverBPlusTable::EnqueueTreeUpdate(CmsTrCtx* ctx) {
    // Holds the first error met, not the state of the first copy. If queueing the second copy
    // fails, the first is still queued and the second's error is returned.
    Result first = api::kOk;
    if (m_second != nullptr) {
        first = m_second->EnqueueTreeUpdate(ctx, 2);
    }
    if (m_first != nullptr) {
        const Result status = m_first->EnqueueTreeUpdate(ctx, 2);
        if (first == api::kOk) {
            first = status;
        }
    }
    return first;
}

// Pins the copy's root, reads its repair marker into the failover's flag,
// unpins.
Result CmsFailoverBPlusTable::ReadRepairMarker(CmsTrCtx* ctx, CmsBPlusTable* copy) {
    CmsCompositeBase* composite = copy->GetComposite();
    // The property definition supplies the RootId for the search below, and without a composite
    // there is no root to pin.
    if (composite == nullptr || copy->PropertyDef() == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsView view;
    copy->FillView(ctx, &view, 0);
    SmsIndexRoot* first = nullptr;
    SmsPage* page = nullptr;
    Result status = composite->PinRoot(ctx, &view, &first, 0, &page);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* end = composite->EndOfRootBucket(page, first->Base());
    // The bucket may hold other roots, so the copy's own is looked up by RootId between the base
    // and the end. Root and end point into the pinned page and must not be used after the unpin.
    const SmsIndexRoot* root =
        FindIndexRootInBucket(first->Base(), end, copy->PropertyDef()->RootId);
    if (root == nullptr) {
        status = api::kNtCorruptTable;
    } else if ((root->RootFlags & kRootRepairMarker) != 0) {
        // The flag lands on this failover table, not on the copy, so IsCopyFailed(copy) is
        // unaffected and the call still returns kOk.
        SetTableFlags(kRefs3TableFailed);
    }
    // Runs for a missing root as well, so a successful PinRoot is balanced on each path; a null
    // page means there is nothing to unpin.
    if (page != nullptr) {
        page->Unpin(ctx, 3);
    }
    return status;
}

Result CmsFailoverBPlusTable::TriageQueryRepairMarker(CmsTrCtx* ctx, CmsBPlusTable* copy) {
    if (copy == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The tree has to be entered before its root is pinned; InitializeTablesWithCaching keeps the
    // same order.
    const Result status = copy->EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    return ReadRepairMarker(ctx, copy);
}

Result CmsFailoverBPlusTable::InitializeTablesWithCaching(CmsTrCtx* ctx, bool open, uint32_t) {
    CmsBPlusTable* copies[2] = {m_first, m_second};
    const SmsBigIdentifier* ids[2] = {&m_firstId, &m_secondId};
    for (int i = 0; i < 2; ++i) {
        CmsBPlusTable* copy = copies[i];
        if (copy == nullptr) {
            return api::kNtInvalidParameter;
        }
        SmsTopLevelAction* tla = nullptr;
        // One action per copy: aborting a corrupt copy leaves the work already committed for the
        // other in place.
        Result status = ctx->BeginTopLevelAction(false, &tla);
        if (status != api::kOk) {
            return status;
        }
        status = copy->CreateIndex(ctx, nullptr, ids[i], open, 0, nullptr, false, nullptr);
        if (status == api::kOk) {
            status = copy->EnterTree(ctx);
        }
        if (status == api::kOk) {
            status = ReadRepairMarker(ctx, copy);
        }
        if (status == api::kOk) {
            status = ctx->CommitTopLevelAction(tla);
            ctx->ReleaseTopLevelAction(tla);
            if (status != api::kOk) {
                return status;
            }
            continue;
        }
        // Marked without asking the volume flags, unlike in EndAttempt, and for any failure of the
        // three steps above, not just corruption.
        copy->SetTableFlags(kRefs3TableFailed);
        // While opening, a CRC or device read error is folded into corruption, so one unreadable
        // copy does not stop the pair from opening.
        if (status == api::kNtCrcError || status == api::kNtDeviceDataError ||
            IsCorruptAnswer(status)) {
            status = api::kNtCorruptTable;
        }
        ctx->AbortTopLevelAction(tla);
        ctx->ReleaseTopLevelAction(tla);
        if (!open) {
            copy->UninitializeCaching(nullptr);
        }
        // Errors other than corruption end the loop at once: if the first copy fails with
        // kNtInvalidParameter, the second is not opened.
        if (status != api::kNtCorruptTable) {
            return REFS_ERROR(ctx->Log(), status, "fsrefs");
        }
        REFS_ERROR(ctx->Log(), status, "fsrefs");
    }
    // Moves m_current off a copy marked in the loop. If both were corrupt it becomes null and kOk
    // is still returned; the failure then shows up in the routed operations, as kNtFailoverFailed.
    if (IsCopyFailed(m_current)) {
        HealthyCopy();
    }
    return api::kOk;
}

}  // namespace VOZD
