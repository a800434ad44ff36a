#include "entry/job/job_supp_delete.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_backup.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_history.h"
#include "entry/stub1man.h"
#include "orv/job_acts.h"
#include "runtime/log_api.h"

namespace Stub_JobSupp {

namespace {

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;

// The progress code of clearing a job's archives.
constexpr uint32_t kClearProgressCode = 857;

std::string DbFolder() {
    char dir[1024] = {};
    StubJobDb::GetDbDir(dir, sizeof dir, false, false);
    return dir;
}

bool IsBackupSetAct(uint32_t act) {
    return act == 833 || act == 836 || act == 840;
}

// Clears the job's archives inside an operation progress; the clear's own
// failures come back through its retention result.
uint32_t ClearArchives(CStubMan* man, const char* jobGuid, uint32_t act, void* decoded,
                       PtrsList<_STUB_FILE_INFO>* dirs, CLogFile* log) {
    if (man == nullptr) {
        // No engine, no archive operations: the archives stay, so must the job.
        return ORV_ERROR(api::kEngBadParam);
    }
    bool created = false;
    bool enabled = false;
    bool marked = false;
    _PROGRESS_OPERATION_LIST* list = nullptr;
    const bool open = man->OpenCloseProgress(true, &created, &enabled, &marked, &list, 0,
                                             kClearProgressCode, false) == 0;
    uint32_t retention = 0;
    uint32_t r = Stub_JobSupp_JobBackup(man, kJobActionClear, decoded, act, nullptr, nullptr,
                                        &retention, false, false, nullptr, nullptr, dirs, log,
                                        jobGuid, nullptr, 0, nullptr, nullptr);
    if (r == 0) {
        r = retention;
    }
    if (open) {
        man->OpenCloseProgress(false, &created, &enabled, &marked, &list, r, kClearProgressCode,
                               false);
    }
    return r;
}

}  // namespace

uint32_t Stub_JobSupp_DeleteJob(CModelRoot* manager, const char* jobGuid, bool deleteArchives,
                                bool schedulerOnly, bool disableOnly, bool notify, CLogFile* log) {
    if (jobGuid == nullptr || *jobGuid == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto* man = static_cast<CStubMan*>(manager);
    const bool clear = deleteArchives && !schedulerOnly && !disableOnly;
    _JOB_DATA_CONTROL_INFO* ctrl = nullptr;
    uint32_t act = 0;
    void* decoded = nullptr;
    uint32_t decodedLength = 0;
    PtrsList<_STUB_FILE_INFO> dirs;
    uint32_t r = Stub_JobSupp_GetJob(
        manager, jobGuid, log, &ctrl, nullptr, nullptr, clear ? &act : nullptr, nullptr, nullptr,
        clear ? &decoded : nullptr, clear ? &decodedLength : nullptr, clear ? &dirs : nullptr,
        static_cast<PtrsList<std::string>*>(nullptr), nullptr, nullptr, nullptr);

    if (r == 0 && !schedulerOnly && !disableOnly) {
        (void)Stub_JobSupp_IsJobRunningByOtherProcess(jobGuid, &ctrl->process, log);
        if ((ctrl->flags & Stub_JobSupp_Jdb::kJobCtrlFlagMadeArchive) != 0) {
            if (clear && !dirs.IsEmpty() && IsBackupSetAct(act) && decoded != nullptr) {
                r = ClearArchives(man, jobGuid, act, decoded, &dirs, log);
                if (log != nullptr) {
                    if (r == 0) {
                        LogPrintPid(log, "Clear job '%s' archives ... Ok\n", jobGuid);
                    } else {
                        LogPrintPid(log,
                                    "!!!Error: Clear job '%s' archives ... Failed (Result = "
                                    "0x%x, \"%s\")\n",
                                    jobGuid, r, JobSrcLine(__FILE__, __LINE__).c_str());
                    }
                }
            }
            if (r == 0) {
                // The archives stay in the history as stand-alone ones.
                r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateToSingle(
                    man, jobGuid, kJobHistoryFilterNotHistory, 2, 0, log);
            }
        }
        if (r == 0) {
            r = JDB_DeleteJob(jobGuid, notify);
            if (log != nullptr) {
                if (r == 0) {
                    LogPrintPid(log, "Delete job '%s' in database '%s' ... Ok\n", jobGuid,
                                DbFolder().c_str());
                } else {
                    LogPrintPid(log,
                                "!!!Error: Delete job '%s' in database '%s' ... Failed (Result = "
                                "0x%x, \"%s\")\n",
                                jobGuid, DbFolder().c_str(), r,
                                JobSrcLine(__FILE__, __LINE__).c_str());
                }
            }
        }
    }

    // The scheduler never knows a task here; asking it is all there is.
    uint32_t scheduler = 0;
    (void)CStubMan::Sche_JobAction(CStubMan::sche_job_action_type(4), jobGuid, nullptr, log,
                                   nullptr, 0, &scheduler, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);

    if (decoded != nullptr) {
        explicit_bzero(decoded, decodedLength);
        std::free(decoded);
    }
    for (_STUB_FILE_INFO* f : dirs) {
        explicit_bzero(f, sizeof *f);
    }
    dirs.Clear();
    delete[] ctrl;
    return r;
}

}  // namespace Stub_JobSupp
