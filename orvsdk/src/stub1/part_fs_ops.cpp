// File-system maintenance of a partition: the check the settings' policy
// asks for, check and repair through the file-system library, and the
// label, serial number and boot-record changes.
#include <cstdint>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "engine_services.h"
#include "error_text.h"
#include "log_api.h"
#include "part.h"
#include "stub1man.h"
#include "vozd/src/fs_dispatch.h"
#include "vozd/src/vozd_api.h"
#include "vozd/src/vozd_services.h"
#include "zodure/layout_ini.h"

namespace {

constexpr int32_t kKeyCheckPolicy = 134;  // 0 Never, 1 Once, 2 Always
constexpr int32_t kKeyShowMinorErrors = 137;
constexpr int32_t kKeyMacSystemChecker = 164;
constexpr uint32_t kPolicyNever = 0;
constexpr uint32_t kPolicyOnce = 1;

// The summary's result words this engine answers for.
constexpr uint32_t kSummaryFailed = 1;
constexpr uint32_t kSummaryErrorsLeft = 2;
constexpr uint32_t kSummaryBadBlocks = 5;
constexpr int32_t kQuestionCheckSummary = 277;

// A setting's value as the key table places it.
uint64_t Setting(int32_t key) {
    const layout::KeyRow* row = layout::FindKey(key);
    const t_Layout__* rec = CStubMan::GetLayout();
    if (row == nullptr || rec == nullptr) {
        return 0;
    }
    const layout::Loc& at = row->at;
    uint64_t word = 0;
    switch (at.size) {
        case 1:
            word = rec->u8(at.off);
            break;
        case 4:
            word = rec->u32(at.off);
            break;
        default:
            word = rec->u64(at.off);
            break;
    }
    if (at.place != layout::Place::kBits) {
        return word;
    }
    const uint64_t mask = at.width >= 64 ? ~uint64_t{0} : (uint64_t{1} << at.width) - 1;
    return (word >> at.bit) & mask;
}

// The file systems the library has checkers for.
bool HasChecker(CPartition* p) {
    return p->IsNTFS() || p->IsFAT() || p->IsHFS() || p->IsExtFS() || p->IsLSWAP() ||
           p->IsExFAT() || p->IsReFS() || p->IsReFS3() || p->IsAPFS();
}

}  // namespace

uint32_t CPartition::CheckFS() {
    const uint64_t policy = Setting(kKeyCheckPolicy);
    if (policy == kPolicyNever || (policy == kPolicyOnce && !IsFsChkNeeded())) {
        return 0;
    }
    return FixFS(0, 0, true, true);
}

uint32_t CPartition::FixFS(int fix, int checkBad, bool quiet, bool) {
    if (!IsFormatted() || IsError()) {
        return 0;
    }
    if (IsAPFS() && Setting(kKeyMacSystemChecker) == 0) {
        errprintf(__FILE__, __LINE__, 0x10060,
                  "To verify APFS set \"Check OS volume's file system with system utility on "
                  "Mac(On/Off) = on\" in layout.ini");
        return 0x10060;
    }
    // In virtual mode the check runs when the step is applied.
    if (m_writeEnable == 0) {
        return 0;
    }
    if (IsXFS() || IsBtrFS()) {
        SetFsChkNeeded(0);
        return 0;
    }
    if (!HasChecker(this)) {
        return api::kEngNotImplemented;
    }
    api::IDeviceRWBlock* block = GetVolumeRWBlock(fix == 0, 1);
    if (block == nullptr) {
        return GetLastError();
    }
    auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    auto* sm = static_cast<api::IBaseStringManager*>(VOZD_GetInterface(api::kSvcStringManager));
    auto* time = static_cast<api::ITime*>(VOZD_GetInterface(api::kSvcTime));
    auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
    VOZD::OptCheck options{};
    options.options = Setting(kKeyShowMinorErrors);
    options.fix = fix ? 1 : 0;
    options.scanBad = checkBad ? 1 : 0;
    VOZD::CHKDSK_INFO summary{};
    uint32_t r = 0;
    {
        BreakGuard noBreaks;
        r = MapVozError(int32_t(VOZD::CheckFs(FsTypeBitOfCode(GetFSType()), mm, sm, block, time,
                                              nullptr, log, &options, GetLabel(), &summary)));
    }
    ReleaseVolumeRWBlock();
    if (r == 0) {
        switch (summary.Status) {
            case kSummaryFailed:
                r = kBioErrFailed;
                break;
            case kSummaryBadBlocks:
                r = kBioErrBadBlock;
                break;
            case kSummaryErrorsLeft:
                r = kBioErrCheckFoundErrors;
                break;
            default:
                if (fix && IsFsDirty()) {
                    SetFsDirty(0);
                }
                break;
        }
    }
    if (!quiet && summary.Status != 0 && CritAns != nullptr) {
        summary.value8 = GetFSType();
        CritAns(kQuestionCheckSummary, reinterpret_cast<int32_t*>(&summary));
    }
    if (r == 0) {
        SetFsChkNeeded(0);
    }
    return r;
}

// Writing labels, serial numbers and boot records needs the per-type
// writers, which this engine does not have: the request is refused rather
// than answered as done.
uint32_t CPartition::ChangeLabel(uint8_t*) {
    return api::kEngNotImplemented;
}

uint32_t CPartition::ChangeSerialNumber(uint8_t*) {
    return api::kEngNotImplemented;
}

uint32_t CPartition::UpdateNtfsBoot(int) {
    if (m_writeEnable == 0 || !IsNTFS()) {
        return 0;
    }
    return api::kEngNotImplemented;
}

uint32_t CPartition::CorrectBootRecord() {
    if (m_writeEnable == 0 || !(IsNTFS() || IsFAT())) {
        return 0;
    }
    return api::kEngNotImplemented;
}
