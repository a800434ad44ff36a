// Acts 776, 777 and 780: the recovery environment's preparation, the
// installation of the prepared files and the whole installation in one act.
#include <cstdint>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/oper_statistic.h"
#include "stub1man.h"
#include "winfix/vsr_install.h"
#include "winfix/vsr_options.h"

namespace {

// The hook types carry only a plain function and a context pointer, so the manager travels as that
// context and is cast back here. Hooks() must therefore set the context to a CStubMan.
uint32_t FormRestartLogHook(void* context) {
    return static_cast<CStubMan*>(context)->FormRestartLog(nullptr);
}

// A null pending action is passed on, since a hook call has none to hand over.
uint32_t InstallConfigBMHook(void* context, void* record, size_t length) {
    return static_cast<CStubMan*>(context)->VSR_Act_InstallConfigBM(record, length, nullptr);
}

VsrInstallHooks Hooks(CStubMan* man) {
    VsrInstallHooks hooks;
    hooks.formRestartLog = &FormRestartLogHook;
    hooks.installConfigBM = &InstallConfigBMHook;
    hooks.context = man;
    return hooks;
}

}  // namespace

uint32_t CStubMan::VSR_Act_PrepareFiles(void* record, size_t length, _STUBACTION* pending) {
    PrepareStubActForCommit(pending);
    const VsrInstallHooks hooks = Hooks(this);
    return VSR_PrepareFiles(this, record, length, &hooks);
}

uint32_t CStubMan::VSR_Act_InstallFiles(void* record, size_t length, _STUBACTION* pending) {
    PrepareStubActForCommit(pending);
    return VSR_InstallFiles(this, record, length);
}

uint32_t CStubMan::VSR_Act_InstallRecoveryResource(void* record, size_t length,
                                                   _STUBACTION* pending) {
    PrepareStubActForCommit(pending);
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < vsr::kRecordSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    // The immediate form (reboot scenario, or asked for) runs in virtual
    // mode too, writing for itself; the dispatcher does not queue it.
    const auto* bytes = static_cast<const uint8_t*>(record);
    // Both conditions must hold: writing is off, and either the scenario is reboot or bit 0 of the
    // run flags is set. With writing already on, nothing below is switched.
    const bool immediate =
        CBaseObj::m_writeEnable == 0 &&
        (vsr::Scenario(record) == vsr::kScenarioReboot || (bytes[vsr::kOffRunFlags] & 1) != 0);
    COperStatistic* stat = nullptr;
    std::vector<uint32_t> list;
    // Writing is turned on and the lock count raised only around the installation call. Both are
    // undone before the return, so a new early return in between would leave them changed.
    if (immediate) {
        CBaseObj::m_writeEnable = 1;
        ++CBaseObj::m_lockEnable;
        // A progress statistic is made only when none is running, and a failed allocation merely
        // leaves the act without one. The list holds its size in bytes, 4 * 1 + 12 = 16, then one
        // operation, code 780, and a zero. It is declared outside this block so that it is still
        // alive when the statistic is closed and deleted.
        if (g_pOperStat == nullptr) {
            list = {4 * 1 + 12, 1, 780, 0};
            stat = new (std::nothrow) COperStatistic(&g_progressFuncs, nullptr, &Layers());
            if (stat != nullptr) {
                stat->Create(&g_progressFuncs);
                stat->SetOperations(reinterpret_cast<const _PROGRESS_OPERATION_LIST*>(list.data()));
                stat->Open();
            }
        }
    }
    const VsrInstallHooks hooks = Hooks(this);
    const uint32_t r = VSR_InstallRecoveryResource(this, record, length, &hooks);
    if (immediate) {
        // Zero is the value found on entry, because the immediate form requires it.
        CBaseObj::m_writeEnable = 0;
        --CBaseObj::m_lockEnable;
        if (stat != nullptr) {
            if (r != 0) {
                stat->SetOperError(r);
            }
            stat->SetSubOperPercent(100);
            stat->SetOperPercent(100, nullptr);
            stat->SetMainPercent(100);
            stat->Close();
            delete stat;
        }
    }
    return r;
}
