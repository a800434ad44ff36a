#include "entry/job/job_supp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "runtime/log_api.h"
#include "zodure/zodure.h"

namespace Stub_JobSupp {

namespace {

// "Operation failed because volume was locked by another application."
constexpr uint32_t kResultVolumeLockedByOther = 0x12015;

bool IsZeroGuid(const void* guid) {
    const auto* b = static_cast<const uint8_t*>(guid);
    for (size_t i = 0; i < sizeof(_GUID); ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void Stub_JobSupp_JobGuid2Str(const void* guid, char* text, bool upper) {
    if (text == nullptr) {
        return;
    }
    std::memset(text, 0, kJobGuidTextSize);
    if (guid == nullptr || IsZeroGuid(guid)) {
        return;
    }
    base::Guid g;
    base::LoadGuid(static_cast<const uint8_t*>(guid), &g);
    base::FormatGuid(g, text, upper);
}

bool Stub_JobSupp_Str2JobGuid(const char* text, _GUID* guid) {
    if (text == nullptr || guid == nullptr) {
        return false;
    }
    base::Guid g;
    if (!base::ParseGuid(text, &g)) {
        return false;
    }
    base::StoreGuid(reinterpret_cast<uint8_t*>(guid), g);
    return true;
}

uint32_t Stub_JobSupp_GetUniqueGuid(_GUID* guid, CLogFile* log) {
    (void)guid;
    (void)log;
    return ORV_ERROR(api::kEngNotImplemented);
}

bool Stub_JobSupp_IsJobExists(const char* guidText) {
    (void)guidText;
    return false;
}

const char* Stub_JobSupp_GetJobStateName(uint32_t state) {
    static const char* const kNames[] = {"Not scheduled", "Obsolete",      "Failed",  "Success",
                                         "Ready",         "Preparing run", "Running", "Disabled",
                                         "Deleted",       "No job"};
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "Unknown";
}

const char* Stub_JobSupp_GetJobHistoryStateName(uint32_t state) {
    static const char* const kNames[] = {"Valid",   "Invalid",  "Broken",
                                         "History", "External", "Failed"};
    return state >= 1 && state <= 6 ? kNames[state - 1] : "Not set";
}

uint32_t Stub_JobSupp_GetJobStateBySchedulerState(uint32_t schedulerState) {
    switch (schedulerState) {
        case 1:
        case 2:
            return kJobStateReady;
        case 3:
            return kJobStateDisabled;
        default:
            return kJobStateObsolete;
    }
}

uint32_t Stub_JobSupp_MapResult(uint32_t result) {
    return result == kBioErrRestartNeeded ? kResultVolumeLockedByOther : result;
}

uint64_t Stub_JobSupp_GetCurTime(uint32_t days) {
    const uint64_t now = CStubMan::GetCurTime();
    if (days == 0) {
        return now;
    }
    // The product is taken in 32 bits, as stored queries expect.
    const uint32_t back = uint32_t(days * 86400u);
    return now >= back ? now - back : 0;
}

void Stub_JobSupp_GetDateByTime(uint64_t time, char* text, size_t size) {
    (void)time;
    (void)text;
    (void)size;
}

void Stub_JobSupp_FormatFileSize(uint64_t bytes, char* text, size_t size) {
    (void)bytes;
    (void)text;
    (void)size;
}

uint32_t Stub_JobSupp_GetJobInfo(CStubMan*, _STUB_JOB_INFO*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint32_t Stub_JobSupp_GetJobState(const char*, uint64_t* nextRunTime, bool* schedulerFlag,
                                  uint32_t* schedulerValue) {
    if (nextRunTime != nullptr) {
        *nextRunTime = kJobTimeNotSet;
    }
    if (schedulerFlag != nullptr) {
        *schedulerFlag = true;
    }
    if (schedulerValue != nullptr) {
        *schedulerValue = 0;
    }
    return kJobStateNotScheduled;
}

uint32_t Stub_JobSupp_GetJobStateEx(uint32_t, const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO*, bool,
                                    bool* ownProcess) {
    if (ownProcess != nullptr) {
        *ownProcess = false;
    }
    return kJobStateFailed;
}

bool Stub_JobSupp_IsJobPrepared(const char*, const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO*) {
    return false;
}

bool Stub_JobSupp_IsJobBroken(const _STUB_JOB_INFO*) {
    return false;
}

bool Stub_JobSupp_IsJobHistoryBroken(const _STUB_JOB_HISTORY_ITEM*) {
    return false;
}

bool Stub_JobSupp_IsVozdEnable() {
    return false;
}

bool Stub_JobSupp_FixJdb_UpdateArchive(CStubMan*, const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*) {
    return false;
}

uint32_t Stub_JobSupp_CheckBackupJobOptions(uint32_t, void*, uint32_t, CLogFile*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

}  // namespace Stub_JobSupp

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobHistory_Get(CStubMan*, const _GUID*, _STUB_JOB_HISTORY_ITEM*) {
    return kJdbErrNotFound;
}

}  // namespace Stub_JobSupp_Jdb
