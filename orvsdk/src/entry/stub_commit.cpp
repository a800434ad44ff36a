// Applying a step: the pending operations of every step up to it replayed
// against the first manager's model with writes on, the clean-up after a
// successful apply, and act 545.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "macxio/bio_sysinfo.h"
#include "mail_logger.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/log_file.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/ptrs_list.h"
#include "stub1/teletype.h"
#include "stub1/vd_arc.h"
#include "stub1man.h"
#include "stub_action.h"
#include "stub_break.h"
#include "stub_entry.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace {

constexpr uint32_t kLockFailed = kBioErrRestartNeeded;  // 0x1100B
constexpr uint32_t kNeedsRestart = api::kEngRestartToVsrNeeded;
constexpr uint32_t kMsgAllFinished = 101;
constexpr uint32_t kMsgInterrupted = 869;
constexpr uint32_t kMsgQueueInterrupted = 870;
constexpr int32_t kQuestionLocked = 289;
constexpr int32_t kQuestionMessage = 273;
constexpr int32_t kKeyFaultTolerant = 130;
constexpr int32_t kKeyNoBootIni = 95;
constexpr int32_t kKeyLogsWriteMode = 50;
constexpr uint64_t kLogsPerOperation = 3;
constexpr size_t kMoveRecordSize = 188;
constexpr size_t kCopyRecordSize = 8630;
constexpr uint32_t kMessageStyle = 0x80000000u;

uint64_t Setting(int32_t key) {
    return GetLayoutKeyValue(CStubMan::GetLayout(), key);
}

// Question 273: a message the caller acknowledges.
void Tell(uint32_t messageId) {
    _CRIT_MESSAGE m{getMessage(messageId), kMessageStyle};
    if (CritAns != nullptr) {
        CritAns(kQuestionMessage, reinterpret_cast<int32_t*>(&m));
    }
}

// The pair does not restore an earlier state: WritesOff sets the flag to 0 whatever it was before.
// CommitChanges therefore completes its recursion into earlier steps before it turns writes on for
// its own.
void WritesOn() {
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    BrkEnable();
}

void WritesOff() {
    BrkDisable();
    --CBaseObj::m_lockEnable;
    CBaseObj::m_writeEnable = 0;
}

// Frees a pending operation that is no longer in any list.
void FreeNode(_STUBACTION* a) {
    CStubMan::DeleteStubAct(a->actCode, a->params);
    delete a;
}

}  // namespace

// Unlinks the head and hands it to the caller, who has to free it; an empty list gives null. The
// node's next is cleared, so a successor must be read before the call.
_STUBACTION* CStubMan::TakeFirstAction() {
    _STUBACTION* h = m_pActionList;
    if (h != nullptr) {
        m_pActionList = h->next;
        if (m_pActionList != nullptr) {
            m_pActionList->prev = nullptr;
        }
        h->next = nullptr;
    }
    return h;
}

// Above 0 while a pending operation is inside ActCodes. Being a count, it stays right if replays
// nest.
int CStubMan::m_replaying = 0;

// Replays one operation on the target's model. The loop repeats only after a refused volume lock,
// when the caller chose to try again; any other result returns on the first pass. *aborted reports
// an act that failed while a break was in force: the act's own error is returned, yet
// CommitChanges still ends the queue as interrupted.
uint32_t CStubMan::RunPendingOperation(CStubMan* target, _STUBACTION* h, bool more, bool* aborted) {
    *aborted = false;
    for (;;) {
        // Fresh for each pass, because SetBreakEnable writes only a 1 and would leave an old one
        // standing.
        int restore = 0;
        const bool breakable = IsActCodeBreakEnable(h->actCode, h->params, h->paramsLength);
        if (!breakable) {
            SetBreakEnable(0, &restore);
        }
        _StubZuvObj* times = m_pCommitTimes;
        const bool shown = !IsActCodeHidden(h->actCode);
        if (times != nullptr && shown && times->startTime == 0) {
            times->startTime = GetCurTime();
        }
        ++m_replaying;
        const uint32_t e = target->ActCodes(h->actCode, h->params, size_t(h->paramsLength));
        --m_replaying;
        if (times != nullptr && shown) {
            times->endTime = GetCurTime();
        }
        if (!breakable) {
            SetBreakEnable(1, &restore);
        }
        // Requests made between two operations are accepted, whichever kind of act has just run.
        m_bBreakEnable.store(1);
        const bool broken = BrokenOp.load() != 0;
        uint32_t r = e;
        if (e == 0 && broken) {
            // The act finished in spite of the break. With more to come, the queue stops here as
            // aborted; after the last operation nothing is left to cancel, so success is reported.
            r = more ? kBioErrAborted : 0;
        } else if (e != 0 && broken) {
            *aborted = true;
        }
        if (r != kLockFailed) {
            return r;
        }
        // A volume that refused its lock: the caller may force a dismount.
        CPartition* p = target->GetLockedPartition();
        // With no usable partition, a system one or nobody to ask, the lock error goes back to
        // CommitChanges, which forms the restart log for it.
        if (p == nullptr || !CPartition::Valid(p) || p->IsSystem() || CritAns == nullptr) {
            return r;
        }
        // The question holds the device name in bytes 0 to 255 and the current force setting as an
        // int32 at 256, together 260. The zero fill leaves the name empty if GetInfo fails.
        uint8_t question[260] = {};
        _PARTITION_INFO info{};
        if (p->GetInfo(&info, 0, 0, 0) == 0) {
            const char* name =
                reinterpret_cast<const char*>(info.raw + _PARTITION_INFO::kOffDeviceName);
            std::strncpy(reinterpret_cast<char*>(question), name, 256);
        }
        const int32_t force = p->IsForceDismount() ? 1 : 0;
        std::memcpy(question + 256, &force, 4);
        const int32_t answer = CritAns(kQuestionLocked, reinterpret_cast<int32_t*>(question));
        if (answer != 1 && answer != 2) {
            return r;
        }
        // Answer 1 makes the next pass force the dismount, 2 tries again without force; any other
        // answer has already returned the lock error.
        p->SetForceDismount(answer == 1 ? 1 : 0);
    }
}

// Applies the earlier steps first, by recursion, then this step's own list from its head. On
// success a step other than the first manager deletes itself, so after a 0 the object may be gone.
// On an error the recursion unwinds at once and the later steps keep their operations.
uint32_t CStubMan::CommitChanges(uint32_t* firstError, _StubZuvObj* times) {
    if (m_pPrevMan != nullptr) {
        if (uint32_t r = m_pPrevMan->CommitChanges(firstError, times); r != 0) {
            // This step's operations stay pending.
            return r;
        }
    }
    // A successful recursion destroyed every earlier step but the first
    // manager: the target stands for the real disks.
    CStubMan* target = m_pPrevMan != nullptr ? m_pPrevMan : this;
    // RunPendingOperation stamps the times through this pointer. Both ways out below reset it to
    // null, since the object belongs to the caller and may not outlive the call.
    m_pCommitTimes = times;
    WritesOn();
    uint32_t r = 0;
    for (;;) {
        // The head stays linked while it runs and is freed only once it is dealt with. When the
        // loop breaks on an error, it and its followers are still pending, which FormRestartLog
        // relies on.
        _STUBACTION* h = m_pActionList;
        if (h == nullptr) {
            WritesOff();
            m_pCommitTimes = nullptr;
            if (m_pPrevMan != nullptr) {
                delete this;  // leaves the chain
            }
            return 0;
        }
        if (h->result != 0) {
            // Failed in virtual mode: never replayed.
            FreeNode(TakeFirstAction());
            continue;
        }
        // Noted before the run, so the flag is set whether or not the operation succeeds;
        // ApplyStepEx reads it after the queue has ended.
        if (IsActCodeNeedReInitStub(h->actCode)) {
            m_reinitStub = 1;
        }
        bool aborted = false;
        // A break agreed to between operations. The head never runs, but two log entries name it,
        // the second with the aborted code, to show where the queue stopped.
        if (SyncCheckBreak() != 0) {
            BrkClear();
            LogStubAct(h->actCode, h->params, h->paramsLength, 0, 0);
            LogStubAct(h->actCode, nullptr, 0, kBioErrAborted, 1);
            r = kBioErrAborted;
            aborted = true;
        } else {
            BrkClear();
            // Only the last operation of a step has its successor in another list, so only there
            // is the pair compared across steps. On a 1 this operation is freed without being run.
            if (h->next == nullptr && m_pNextMan != nullptr &&
                m_pNextMan->m_pActionList != nullptr &&
                target->ShrinkMoveOperations(h, m_pNextMan->m_pActionList, this) == 1) {
                // The next step's first operation repeats this one.
                FreeNode(TakeFirstAction());
                continue;
            }
            // A following step counts as more work even if its list is empty.
            const bool more = h->next != nullptr || m_pNextMan != nullptr;
            r = RunPendingOperation(target, h, more, &aborted);
        }
        if (r == 0) {
            // Hidden acts do not advance the statistic, because ApplyStepEx leaves them out of the
            // operation list it was given.
            if (!IsActCodeHidden(h->actCode) && g_pOperStat != nullptr) {
                g_pOperStat->NextOperation();
            }
            FreeNode(TakeFirstAction());
            continue;
        }
        const bool more = h->next != nullptr || m_pNextMan != nullptr;
        if (!IsActCodeHidden(h->actCode) && g_pOperStat != nullptr) {
            g_pOperStat->SetOperError(r);
        }
        // These results end the queue before the fault-tolerance test, so the operation is neither
        // skipped nor freed. The last two also lead to the restart log below.
        if (r == api::kEngRestartPending || r == kLockFailed || r == kNeedsRestart) {
            break;
        }
        if (aborted || r == kBioErrAborted) {
            CStub1Teletype(0, more ? kMsgQueueInterrupted : kMsgInterrupted);
            break;
        }
        if (!more || (Setting(kKeyFaultTolerant) == 0)) {
            break;
        }
        // Fault tolerant: the first error is kept and the replay goes on.
        // Later operations of the same disk were planned on a model that
        // assumed this one worked, so they stop here as well.
        if (firstError != nullptr && *firstError == 0) {
            *firstError = r;
        }
        // Looked up before the node is freed, because the disk is found through the node's record.
        CDisk* failedDisk = OperationDisk(target, h);
        FreeNode(TakeFirstAction());
        DropOperationsOfDisk(target, failedDisk, r);
        // The loop continues as after a success; the error survives in firstError, from which
        // ApplyStepEx takes it back.
        r = 0;
    }
    WritesOff();
    m_pCommitTimes = nullptr;
    // Only the step whose own operation stopped gets here. Later steps have returned at the top of
    // their call, so the log is formed once per apply.
    if (r == kNeedsRestart || r == kLockFailed) {
        FormRestartLog(nullptr);
    }
    return r;
}

// Finds the disk an operation belongs to, in the target's model. The first object decides and the
// second counts only when there is no first; the head of a list is tried when these yield no disk.
// Null means no disk could be named, and DropOperationsOfDisk then drops nothing on its account.
CDisk* CStubMan::OperationDisk(CStubMan* target, _STUBACTION* a) {
    CBaseObj* first = nullptr;
    CBaseObj* second = nullptr;
    int isList = 0;
    PtrsList<CBaseObj> list;
    if (target->GetStubActObjects(a->actCode, a->params, &first, &second, &isList, &list, 0) == 0) {
        return nullptr;
    }
    CDisk* d = GetObjDisk(first != nullptr ? first : second);
    if (d == nullptr && isList != 0 && list.Get(0) != nullptr) {
        d = GetObjDisk(list.Get(0));
    }
    return d;
}

void CStubMan::DropOperationsOfDisk(CStubMan* target, CDisk* disk, uint32_t failure) {
    if (disk == nullptr) {
        return;
    }
    // Starts at the step being applied and runs to the end of the chain, so steps beyond the one
    // the caller asked for are marked as well.
    for (CStubMan* m = this; m != nullptr; m = m->m_pNextMan) {
        _STUBACTION* a = m->m_pActionList;
        while (a != nullptr) {
            _STUBACTION* next = a->next;
            // The later steps' records name objects of their own models;
            // the identifiers resolve in the target's.
            if (a->result == 0 && OperationDisk(target, a) == disk) {
                logprintf("Act %d dropped: an earlier operation on its disk failed\n", a->actCode);
                // Nothing is unlinked here: a nonzero result is enough, since CommitChanges frees
                // such a node without running it. That path does not advance the statistic, so it
                // is advanced here.
                a->result = failure;
                if (g_pOperStat != nullptr && !IsActCodeHidden(a->actCode)) {
                    g_pOperStat->NextOperation();
                }
            }
            a = next;
        }
    }
}

// Applies every step from the first manager up to this one or, with mode 1, only forms the restart
// log and returns kEngRestartPending. The shown operations are counted first, because the replay
// frees their nodes; the count decides whether there is a statistic and whether the state is
// logged at the end.
uint32_t CStubMan::ApplyStepEx(int mode) {
    CStubMan* first = GetFirstMan();
    std::vector<uint32_t> operations;
    for (CStubMan* m = first; m != nullptr; m = m->m_pNextMan) {
        for (_STUBACTION* a = m->m_pActionList; a != nullptr; a = a->next) {
            if (!IsActCodeHidden(a->actCode)) {
                operations.push_back(uint32_t(a->actCode));
            }
        }
        if (m == this) {
            break;
        }
    }
    if (mode == 1) {
        // A password, passphrase or credential would reach the file in the
        // clear: refused before anything is written.
        for (CStubMan* m = this; m != nullptr; m = m->GetNextMan()) {
            for (_STUBACTION* a = m->GetActionList(); a != nullptr; a = a->next) {
                if (a->result == 0 && IsActRecordSecret(a->actCode, a->params, a->paramsLength)) {
                    logprintf("Act %d holds a secret: not written to the restart log\n",
                              a->actCode);
                    return api::kEngAccessDenied;
                }
            }
        }
    }
    // Declared outside the block below because the statistic is given a pointer into it and is
    // used until the end of the function.
    std::vector<uint32_t> list;
    COperStatistic* stat = nullptr;
    if (!operations.empty()) {
        if (m_pActionLog != nullptr) {
            m_pActionLog->PutStubApply();
        }
        // Size in bytes, count, codes and a closing 0. Two shown operations give 4 * 2 + 12 = 20
        // bytes, which is five words.
        list.push_back(uint32_t(4 * operations.size() + 12));
        list.push_back(uint32_t(operations.size()));
        list.insert(list.end(), operations.begin(), operations.end());
        list.push_back(0);
        delete g_pOperStat;
        stat = new (std::nothrow) COperStatistic(&g_progressFuncs, nullptr, &Layers());
        if (stat != nullptr) {
            stat->Create(&g_progressFuncs);
            stat->SetOperations(reinterpret_cast<const _PROGRESS_OPERATION_LIST*>(list.data()));
            stat->Open();
            // Cancelling is allowed only around CommitChanges; the preparation and the clean-up
            // run with it off.
            stat->DisableCancel();
        }
    }
    uint32_t r = 0;
    if (mode == 1) {
        FormRestartLog(nullptr);
        r = api::kEngRestartPending;
    } else {
        for (CBaseObj* o = first->GetComputer() ? first->GetComputer()->GetHead() : nullptr;
             o != nullptr; o = first->GetComputer()->GetNextObj(o)) {
            if (CDisk::Valid(o)) {
                Flush(long(static_cast<CDisk*>(o)->GetDiskNumber()));
            }
        }
        ZUV_ClearNotification();
        ZUV_ClearReporting();
        _StubZuvObj times{};
        if (stat != nullptr) {
            stat->EnableCancel();
        }
        ChangePowerSafeMode(1);
        uint32_t firstError = 0;
        if (m_pMailLog != nullptr) {
            m_pMailLog->setManager(this);
            m_pMailLog->logActionStart(-1, nullptr, 0, false);
        }
        r = CommitChanges(&firstError, &times);
        // An error passed over by a fault-tolerant run wins over the final result: if the first
        // failure gave 5 and the last operation 7, the caller gets 5.
        if (firstError != 0) {
            r = firstError;
        }
        if (m_pMailLog != nullptr) {
            m_pMailLog->setManager(this);
            m_pMailLog->logActionEnd(-1, nullptr, 0, false, r);
        }
        ChangePowerSafeMode(0);
        if (stat != nullptr) {
            stat->DisableCancel();
        }
        ZUV_ClearNotification();
        ZUV_ClearReporting();
    }
    VOZD_FreeDedupService();
    // The engine is initialised again only when an applied act asked for it, no restart or lock
    // error is outstanding, and the step after the first manager, if there is one, has no pending
    // operations that a new model would lose.
    if (m_pMan != nullptr && r != kNeedsRestart && r != kLockFailed && m_reinitStub != 0 &&
        (m_pMan->m_pNextMan == nullptr || m_pMan->m_pNextMan->m_pActionList == nullptr)) {
        // Handles the caller kept die here.
        const uint32_t s = stubInit(kStubInitReinit, nullptr);
        m_reinitStub = 0;
        // Initialising can leave no manager. Its error then becomes the result, or kBioErrInternal
        // if it gave 0; with a manager present, the result of the apply stands. The null tests
        // further down exist for this case.
        if (m_pMan == nullptr) {
            r = s != 0 ? s : kBioErrInternal;
        }
    }
    if (m_pMan != nullptr) {
        m_pMan->ClearExtRWBlocksListToDestroy();
    }
    // A run that passed over an error has a nonzero r here, so the fix-up follows only a fully
    // successful apply.
    if (r == 0 && m_pMan != nullptr) {
        m_pMan->DoPostOperFixUp();
    }
    ClearCustomLists();
    VD_ArcSuppSync::VD_ArcSuppSync_Lock_CloseVDArcLocks();
    // The local pointer is used only while it is still the global statistic; if that was replaced
    // in the meantime, the object may already be deleted.
    if (stat != nullptr && g_pOperStat == stat) {
        stat->EnableCancel();
        stat->SetSubOperPercent(100);
        stat->SetOperPercent(100, nullptr);
        stat->SetMainPercent(100);
        if (r == 0) {
            CStub1Teletype(0, kMsgAllFinished);
        }
        stat->Close();
        delete stat;
    }
    if (!operations.empty() && m_pMan != nullptr) {
        CComputer* comp = m_pMan->GetComputer();
        if (comp != nullptr) {
            comp->SaveStateToLog(nullptr, 0);
        } else {
            m_pMan->SetLastError(kBioErrInternal);
        }
        if (Setting(kKeyLogsWriteMode) == kLogsPerOperation) {
            FlushLogs();
        }
    }
    BrkClearIO();
    return r;
}

// Lets every disk of the first manager's computer correct its start-up data, then tells the caller
// what was changed. The results are gathered over all disks, so each message appears at most once.
void CStubMan::DoPostOperFixUp() {
    CComputer* comp = GetFirstMan()->GetComputer();
    if (comp == nullptr) {
        GetFirstMan()->SetLastError(kBioErrInternal);
        return;
    }
    // A nonzero setting 95 turns off only the boot.ini correction; the other two still run.
    const bool correctBootIni = Setting(kKeyNoBootIni) == 0;
    bool linux = false;
    bool ldm = false;
    for (CBaseObj* o = comp->GetHead(); o != nullptr; o = comp->GetNextObj(o)) {
        if (!CDisk::Valid(o)) {
            continue;
        }
        auto* disk = static_cast<CDisk*>(o);
        if (correctBootIni) {
            disk->BootIni_CorrectErrors(0);
        }
        // The call has to run for each disk. A short-circuit "or" would skip it on all disks after
        // the first that reported a change.
        linux |= disk->LinuxBoot_CorrectErrors() != 0;
        ldm |= disk->LdmImport_CorrectErrors() != 0;
    }
    if (ldm) {
        Tell(938);
    }
    if (linux) {
        Tell(854);
    }
    if (m_FileLockRestart != 0) {
        Tell(1208);
        // Cleared once told, so a later fix-up does not repeat the message for the same event.
        m_FileLockRestart = 0;
    }
}

uint32_t CStubMan::TruncateLog(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The minimum is the 12 bytes before the path plus its 256, together 268.
    if (length < kTruncateLogRecordSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    // The request is read into a record of its own: the caller's may end
    // right after the path's 256 bytes, and its path need not be ended.
    TruncateLogInfo request{};
    std::memcpy(&request, record, std::min(length, sizeof request));
    // Ends the path inside the copy whatever the caller sent; strstr below depends on it.
    request.path[sizeof request.path - 1] = 0;
    if (TruncateLogFile(&request) != 1) {
        return kBioErrInternal;
    }
    if (request.truncate == 0) {
        return 0;
    }
    // When the file was the action log, it is begun again with an init entry and the computer's
    // present state, so that later entries have a starting point. The test is for a substring, so
    // any path containing this name matches.
    if (m_pActionLog != nullptr && std::strstr(request.path, "stubact.log") != nullptr) {
        m_pActionLog->PutStubInit(0);
        if (m_pComputer != nullptr) {
            m_pComputer->SaveStateToLog(m_pActionLog, 0);
        } else {
            SetLastError(kBioErrInternal);
        }
    }
    return 0;
}

// Tries an act in a step opened for the purpose and closed straight after, so its result is known
// while the current model stays as it was. The caller's record does not: its handles are replaced
// by identifiers.
uint32_t CStubMan::TrialRun(int32_t act, void* record, size_t length, size_t minLength,
                            std::initializer_list<size_t> handles) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < minLength) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    // The operation finds its objects again by identifier in the new step.
    for (size_t h : handles) {
        // Each offset names an 8-byte handle with its identifier right behind: for 20, the handle
        // fills bytes 20 to 27 and the identifier starts at 28. The handle is set to 0 because it
        // belongs to this step's model, not the copy's. A handle already 0 leaves the caller's
        // identifier as it is.
        const uint64_t handle = actrec::Load<uint64_t>(record, h);
        if (handle != 0) {
            ObjID_tag id{};
            if (GetObjID(handle, &id) == 0) {
                actrec::Store<ObjID_tag>(record, h + 8, id);
            }
            actrec::Store<uint64_t>(record, h, 0);
        }
    }
    m_DoActionLog = 0;
    const int defaults = IsDefaultCritAns();
    SetDefaultCritAns(1);
    void* out = nullptr;
    uint32_t r = OpenStep(&out);
    if (r == 0) {
        // Writes are switched off so that the act works on the copied model and not on the disks.
        // The lock count moves with the flag both times, which keeps it balanced for the code that
        // turned writes on.
        const bool wrote = CBaseObj::m_writeEnable != 0;
        if (wrote) {
            CBaseObj::m_writeEnable = 0;
            --CBaseObj::m_lockEnable;
        }
        auto* step = static_cast<CStubMan*>(out);
        r = Valid(step) ? step->ActCodes(act, record, length) : 0;
        if (wrote) {
            CBaseObj::m_writeEnable = 1;
            ++CBaseObj::m_lockEnable;
        }
        // Checked a second time because the act has run on the step since the first test.
        if (Valid(step)) {
            step->CloseStep(nullptr);  // the copy and all it did go
        }
    }
    // The setting found on entry comes back, as default answers may have been on before the trial.
    SetDefaultCritAns(defaults);
    m_DoActionLog = 1;
    return r;
}

uint32_t CStubMan::CheckMovePartition(void* record, size_t length, _STUBACTION*) {
    return TrialRun(513, record, length, kMoveRecordSize, {20});
}

uint32_t CStubMan::CheckPartCopy(void* record, size_t length, _STUBACTION*) {
    // Two objects take part, with handles at 0 and 164, so their identifiers are stored at 8 and
    // 172.
    return TrialRun(152, record, length, kCopyRecordSize, {0, 164});
}

uint32_t CStubMan::CheckDiskCopy(void* record, size_t length, _STUBACTION*) {
    // Uses the same record size and handle offsets as CheckPartCopy; only the act tried differs.
    return TrialRun(1, record, length, kCopyRecordSize, {0, 164});
}
