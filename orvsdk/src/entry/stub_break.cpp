// Cancellation over the disk layer's break flags, and the progress run of
// one act. A break request may come from any thread: it only sets flags,
// which the act's thread polls.
#include "stub_break.h"

#include <new>

#include "macxio/bio.h"
#include "macxio/bio_sysinfo.h"
#include "macxio/model_layers.h"
#include "runtime/services.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/log_file.h"
#include "stub1/oper_statistic.h"
#include "stub1/teletype.h"
#include "stub1/vd_arc.h"
#include "stub1man.h"

namespace {

constexpr int32_t kBreakWordSync = 0;
constexpr int32_t kBreakWordAsync = 2;
constexpr int32_t kBreakWordNotPossible = 4;
constexpr uint32_t kMsgAllFinished = 101;
constexpr uint32_t kMsgInterrupted = 869;

// Without a question function the answer is 0, which SyncCheckBreak takes as a "no", so the
// operation goes on.
int32_t Ask(int32_t word) {
    return CritAns != nullptr ? CritAns(kCritQuestionBreak, &word) : 0;
}

}  // namespace

uint32_t BreakOperation(int confirmed) {
    if (confirmed != 0) {
        return CStubMan::SetBreakOperation();
    }
    // The confirmation that follows AsyncCheckBreak's notice: it sets the polled result directly
    // and does not test m_bBreakEnable.
    BrokenOp.store(1);
    return 1;
}

uint32_t CStubMan::SetBreakOperation() {
    if (m_bBreakEnable.load() != 0) {
        SetBreak();
        return 1;
    }
    // A request made while breaks are disabled is not recorded: the caller learns of it through
    // word 4 and the 0 returned, and nothing stays pending for later.
    Ask(kBreakWordNotPossible);
    return 0;
}

uint8_t SyncCheckBreak() {
    if (IsBreakSignaled() != 0) {
        // A new request replaces the earlier answer: the flag falls to 0 and returns to 1 only on
        // a nonzero answer. Without a new request the earlier value is returned, so a "yes" holds
        // for later polls too.
        BrokenOp.store(0);
        if (Ask(kBreakWordSync) != 0) {
            BrokenOp.store(1);
        }
    }
    return BrokenOp.load();
}

uint8_t AsyncCheckBreak() {
    if (IsBreakSignaled() != 0) {
        BrokenOp.store(0);
        // The caller confirms later, through the break function with 0.
        Ask(kBreakWordAsync);
    }
    return BrokenOp.load();
}

// Calls come in pairs sharing one restore variable, which must start at 0: disabling writes 1 only
// if it really turned the break off, and enabling turns it on only then. With a null restore just
// the manager's flag changes.
void CStubMan::SetBreakEnable(int enable, int* restore) {
    m_bBreakEnable.store(enable);
    if (restore == nullptr) {
        return;
    }
    if (enable == 0) {
        if (IsBrkEnabled()) {
            BrkDisable();
            *restore = 1;
        }
    } else if (*restore != 0) {
        BrkEnable();
    }
}

namespace {

class EngineBreaks final : public IBreakPoll {
public:
    uint8_t CheckBreak() override { return SyncCheckBreak(); }
    BreakFunction CallerBreakFunction() override { return &BreakOperation; }
    uint8_t TakeBreakFlags() override { return GetBreakFlags(); }
};

}  // namespace

IBreakPoll& EngineBreakPoll() {
    static EngineBreaks breaks;
    return breaks;
}

// Called once to open and once to close around an act. The three flags record what opening
// changed, and closing undoes only that, so they must start false and reach the closing call
// untouched.
uint32_t CStubMan::OpenCloseProgress(bool open, bool* createdStatistic, bool* enabledWrites,
                                     bool* markedRunNow, _PROGRESS_OPERATION_LIST** list,
                                     uint32_t result, uint32_t code, bool noPowerAssertion) {
    if (open) {
        if (!IsPhysical()) {
            m_bRunNow = 1;
            *markedRunNow = true;
        }
        // Skipped when writes are already on, as during an apply; the closing call then leaves
        // them to whoever enabled them.
        if (m_writeEnable == 0) {
            m_writeEnable = 1;
            ++m_lockEnable;
            BrkEnable();
            if (!noPowerAssertion) {
                ChangePowerSafeMode(1);
            }
            *enabledWrites = true;
        }
        if (g_pOperStat == nullptr) {
            auto* stat = new (std::nothrow) COperStatistic(&g_progressFuncs, nullptr, &Layers());
            *createdStatistic = stat != nullptr;
        }
        // For one operation the size is 4 * 1 + 12 = 16 bytes: size, count, code and a closing 0,
        // the same layout ApplyStepEx builds for many.
        auto* operations = new (std::nothrow) _PROGRESS_OPERATION_LIST{16, 1, {code, 0}};
        *list = operations;
        if (g_pOperStat != nullptr && operations != nullptr) {
            g_pOperStat->Create(&g_progressFuncs);
            g_pOperStat->SetOperations(operations);
            g_pOperStat->Open();
        }
        return 0;
    }
    ClearCustomLists();
    VD_ArcSuppSync::VD_ArcSuppSync_Lock_CloseVDArcLocks();
    if (*createdStatistic && g_pOperStat != nullptr) {
        COperStatistic* stat = g_pOperStat;
        if (result != 0) {
            stat->SetOperError(result);
        }
        stat->SetSubOperPercent(100);
        stat->SetOperPercent(100, nullptr);
        stat->SetMainPercent(100);
        if (result == 0) {
            CStub1Teletype(0, kMsgAllFinished);
        } else if (result == kBioErrAborted) {
            CStub1Teletype(0, kMsgInterrupted);
        }
        stat->Close();
        delete stat;
        *createdStatistic = false;
    }
    delete *list;
    *list = nullptr;
    if (*enabledWrites) {
        // noPowerAssertion must have the value it had at opening, or the calls with 1 and 0 no
        // longer match.
        if (!noPowerAssertion) {
            ChangePowerSafeMode(0);
        }
        VOZD_FreeDedupService();
        BrkDisable();
        BrkClear();
        FlushLogs();
        m_writeEnable = 0;
        --m_lockEnable;
        *enabledWrites = false;
    }
    if (*markedRunNow) {
        m_bRunNow = 0;
        *markedRunNow = false;
    }
    return 0;
}
