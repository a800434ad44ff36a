// The job acts that keep stored jobs: create or update, list, delete, import and export, and the
// changed-jobs act.
#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/stub1man.h"

namespace {
constexpr uint32_t kLater = api::kEngNotImplemented;
}

uint32_t CStubMan::JOB_Job_CreateUpdate(void*, size_t, CLogFile*) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_ImportExportQuery(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_GetDbState(void*, size_t) {
    return kLater;
}
