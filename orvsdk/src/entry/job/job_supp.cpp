#include "entry/job/job_supp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp_records.h"
#include "entry/stub1man.h"
#include "runtime/log_api.h"
#include "zodure/zodure.h"

namespace Stub_JobSupp {

namespace {

constexpr uint32_t kResultVolumeLockedByOther = api::kEngVolumeLockedByOther;

// Draws past this many clashes mean the stores answer "exists" to every
// GUID: a fault, not bad luck.
constexpr int kMaxGuidDraws = 64;

constexpr uint64_t kTera = uint64_t(1) << 40;
constexpr uint64_t kGiga = uint64_t(1) << 30;
constexpr uint64_t kMega = uint64_t(1) << 20;
constexpr uint64_t kKilo = uint64_t(1) << 10;

// The backup-set policy block: at 4 in the records of acts 833, 836, 840.
constexpr size_t kOffPolicyChainType = 4;
constexpr size_t kOffPolicySetSize = 5;
constexpr size_t kOffPolicyRetention = 9;
constexpr uint8_t kChainBaseOnly = 2;
constexpr uint8_t kRetentionTypeBits = 0x07;
constexpr uint8_t kRetentionDisabled = 0x08;
constexpr uint8_t kBackupBurnToDisc = 0x20;

void EngineGuidDraw(_GUID* out) {
    base::Guid g;
    CStubMan::GetNewGUID(&g);
    base::StoreGuid(reinterpret_cast<uint8_t*>(out), g);
}

JobGuidDraw g_guidDraw = &EngineGuidDraw;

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

void Stub_JobSupp_SetGuidDraw(JobGuidDraw draw) {
    g_guidDraw = draw != nullptr ? draw : &EngineGuidDraw;
}

uint32_t Stub_JobSupp_GetUniqueGuid(_GUID* guid, CLogFile* log) {
    if (guid == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    for (int draw = 0; draw < kMaxGuidDraws; ++draw) {
        _GUID candidate{};
        g_guidDraw(&candidate);
        if (IsZeroGuid(&candidate)) {
            continue;  // "none", never a key
        }
        char text[kJobGuidTextSize];
        Stub_JobSupp_JobGuid2Str(&candidate, text, false);
        const char* store = nullptr;
        if (Stub_JobSupp_IsJobExists(text)) {
            store = "job";
        } else if (JDB_GetJobUnc(text, nullptr, nullptr, nullptr) == 0) {
            store = "job unc";
        } else if (Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &candidate,
                                                                     nullptr) == 0) {
            store = "job history";
        }
        if (store == nullptr) {
            *guid = candidate;
            return 0;
        }
        if (log != nullptr) {
            LogPrintPid(log,
                        "!!!Warning: Guid '%s' already exists in %s database ... Retry (Result = "
                        "0x%x, \"%s\")\n",
                        text, store, kJdbErrExists, JobSrcLine(__FILE__, __LINE__).c_str());
        }
    }
    return ORV_ERROR(kJdbErrExists);
}

bool Stub_JobSupp_IsJobExists(const char* guidText) {
    if (guidText == nullptr || *guidText == 0) {
        return false;
    }
    return JDB_GetJob(guidText, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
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
    constexpr size_t kDateTextSize = 15;
    if (text == nullptr || size < kDateTextSize) {
        return;
    }
    const time_t t = time_t(time);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        return;
    }
    char out[64];
    const int n =
        std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // A year past 9999 does not fit the field: no text rather than a cut one.
    if (n != int(kDateTextSize - 1)) {
        return;
    }
    std::memcpy(text, out, kDateTextSize);
}

void Stub_JobSupp_FormatFileSize(uint64_t bytes, char* text, size_t size) {
    if (text == nullptr || size == 0) {
        return;
    }
    std::memset(text, 0, size);
    uint64_t divisor = 1;
    int32_t message = 859;  // "Bytes"
    bool isBytes = false;
    bool isTera = false;
    if (bytes >= kTera) {
        divisor = kTera;
        message = 863;
        isTera = true;
    } else if (bytes >= kGiga) {
        divisor = kGiga;
        message = 862;
    } else if (bytes > 0xFFFFF) {
        divisor = kMega;
        message = 861;
    } else if (bytes < kKilo) {
        isBytes = true;
    } else {
        divisor = kKilo;
        message = 860;
    }
    const double value = double(bytes) / double(divisor);
    const char* unit = getMessage(message);
    if (unit == nullptr) {
        unit = "";
    }
    if (isBytes || value == 0) {
        std::snprintf(text, size, "%1.0lf %s", value, unit);
    } else if (value < 99.95) {
        std::snprintf(text, size, isTera ? "%3.2lf %s" : "%3.1lf %s", value, unit);
    } else {
        std::snprintf(text, size, "%2.0lf %s", value, unit);
    }
}

uint32_t Stub_JobSupp_GetJobInfo(CStubMan* engine, _STUB_JOB_INFO* item) {
    if (item == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A zero GUID would list every job and take the first.
    if (IsZeroGuid(&item->jobGuid)) {
        return kJdbErrNotFound;
    }
    _STUB_JOB_QUERY_INFO query{};
    query.jobGuid = item->jobGuid;
    const uint32_t r = JDB_GetJobList(engine, &query, false);
    if (r == 0 && query.count != 0 && query.items != nullptr) {
        std::memcpy(item, &query.items[0], sizeof *item);
        // The listed item's buffers stay with the list, released below.
        item->operRecord = nullptr;
        item->operRecordLength = 0;
        item->notification = nullptr;
        item->reporting = nullptr;
    }
    Stub_JobSupp_ReleaseJobItems(&query, nullptr);
    return r;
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

uint32_t Stub_JobSupp_GetJobStateEx(uint32_t schedulerState,
                                    const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* control,
                                    bool schedulerFlag, bool* ownProcess) {
    if (ownProcess != nullptr) {
        *ownProcess = false;
    }
    Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO none{};
    const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO& c = control != nullptr ? *control : none;
    bool running = false;
    if (Stub_JobSupp_IsJobRunning(&c.process, &running, nullptr, nullptr)) {
        if (ownProcess != nullptr) {
            *ownProcess = true;
        }
        return (c.process.flags & kJobProcessPrepared) != 0 ? kJobStatePreparing : kJobStateRunning;
    }
    if (schedulerState > 1 && schedulerState != kJobStateReady) {
        return schedulerState;
    }
    const bool noRunOpen = c.process.processId == 0 || IsZeroGuid(c.currentHistoryGuid);
    if (noRunOpen && c.lastResult == 0 && schedulerFlag) {
        return (c.flags & Stub_JobSupp_Jdb::kJobCtrlFlagMadeArchive) != 0 ? kJobStateSuccess
                                                                          : schedulerState;
    }
    return kJobStateFailed;
}

bool Stub_JobSupp_IsJobPrepared(const char*,
                                const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* control) {
    if (control == nullptr || IsZeroGuid(control->currentHistoryGuid)) {
        return false;
    }
    bool running = false;
    if (!Stub_JobSupp_IsJobRunning(&control->process, &running, nullptr, nullptr) ||
        (control->process.flags & kJobProcessPrepared) == 0) {
        return false;
    }
    _GUID history;
    std::memcpy(&history, control->currentHistoryGuid, sizeof history);
    return Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &history, nullptr) == 0;
}

bool Stub_JobSupp_IsJobBroken(const _STUB_JOB_INFO* job) {
    if (job == nullptr || job->jobType != kJobTypeTemporary || job->state == kJobStatePreparing ||
        job->state == kJobStateRunning) {
        return false;
    }
    if (job->lastStartTime != kJobTimeNotSet) {
        return true;
    }
    if (IsZeroGuid(&job->lastHistoryGuid)) {
        return false;
    }
    _STUB_JOB_HISTORY_ITEM item{};
    const _GUID history = job->lastHistoryGuid;
    const uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Get(nullptr, &history, &item);
    // Only an entry that is gone or unreadable counts: a locked or failing
    // database says nothing of the job, and broken jobs get deleted.
    if (r == kJdbErrNotFound || r == kJdbErrDataVersion) {
        return true;
    }
    const bool broken = r == 0 && item.historyState == kJobHistoryStateHistory;
    explicit_bzero(&item, sizeof item);
    return broken;
}

bool Stub_JobSupp_IsJobHistoryBroken(const _STUB_JOB_HISTORY_ITEM* item) {
    if (item == nullptr || item->jobType != kJobTypeTemporary ||
        item->jobState == kJobStatePreparing || item->jobState == kJobStateRunning) {
        return false;
    }
    const bool history = item->historyState == kJobHistoryStateHistory;
    const bool noStart = item->startTime == kJobTimeNotSet;
    if (history || noStart) {
        return history && noStart;
    }
    return item->result != 0;
}

bool Stub_JobSupp_IsVozdEnable() {
    return false;
}

bool Stub_JobSupp_FixJdb_UpdateArchive(CStubMan*, const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*) {
    return false;
}

uint32_t Stub_JobSupp_CheckBackupJobOptions(uint32_t act, void* record, uint32_t length,
                                            CLogFile* log) {
    if (act == 0 || record == nullptr || length == 0) {
        return 0;
    }
    uint32_t minLength = 0;
    uint8_t policyFlag = 0;
    switch (act) {
        case 833:
            minLength = 5625;
            policyFlag = 0x40;
            break;
        case 836:
            minLength = 3375;
            policyFlag = 0x10;
            break;
        case 840:
            minLength = 2842;
            policyFlag = 0x04;
            break;
        default:
            return 0;
    }
    if (length < minLength) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* b = static_cast<uint8_t*>(record);
    if ((b[0] & policyFlag) == 0) {
        return 0;
    }
    if (act == 833 && (b[0] & kBackupBurnToDisc) != 0) {
        b[kOffPolicyChainType] = kChainBaseOnly;
        if ((b[kOffPolicyRetention] & kRetentionTypeBits) != 0) {
            b[kOffPolicyRetention] = uint8_t((b[kOffPolicyRetention] & 0xF0) | kRetentionDisabled);
        }
    }
    const uint8_t chain = b[kOffPolicyChainType];
    uint32_t setSize;
    std::memcpy(&setSize, b + kOffPolicySetSize, 4);
    if (chain == kChainBaseOnly) {
        setSize = 1;
        std::memcpy(b + kOffPolicySetSize, &setSize, 4);
    } else if (chain < kChainBaseOnly && setSize == 0) {
        const uint32_t r = ORV_ERROR(api::kEngBadParam);
        if (log != nullptr) {
            LogPrintPid(log,
                        "!!!Error: Archive chain size is too small ... Failed (Result = 0x%x, "
                        "\"%s\")\n",
                        r, JobSrcLine(__FILE__, __LINE__).c_str());
        }
        return r;
    }
    return 0;
}

}  // namespace Stub_JobSupp

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobHistory_Get(CStubMan* engine, const _GUID* historyGuid,
                                         _STUB_JOB_HISTORY_ITEM* item) {
    // A zero GUID would ask for every entry.
    if (historyGuid == nullptr || Stub_JobSupp::IsZeroGuid(historyGuid)) {
        return kJdbErrNotFound;
    }
    _STUB_JOB_QUERY_HISTORY_INFO query{};
    query.historyGuid = *historyGuid;
    if (item == nullptr) {
        query.flags = kJobHistoryQueryCountOnly;
    }
    uint32_t r = JDB_GetJobHistoryList(engine, &query, false, nullptr, nullptr);
    if (r == 0 && query.count == 0) {
        r = kJdbErrNotFound;
    }
    if (r == 0 && item != nullptr && query.items != nullptr) {
        std::memcpy(item, &query.items[0], sizeof *item);
        item->operRecord = nullptr;
        item->operRecordLength = 0;
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(&query, nullptr);
    return r;
}

}  // namespace Stub_JobSupp_Jdb
