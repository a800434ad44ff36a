// The history, network-share, folder and report acts, and the report a wipe leaves.
#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/stub1man.h"

namespace {
constexpr uint32_t kLater = api::kEngNotImplemented;
}

uint32_t CStubMan::JOB_JobHistory_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobHistory_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobHistory_VerifyQuery(void*, size_t, CLogFile*, uint64_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobHistory_ImportArchives(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_CreateUpdate(void*, size_t, CLogFile*) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_Validate(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_GetDependences(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_GetDbDir(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_ValidateDir(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_ImportExportQuery(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_GenerateQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_Create(int32_t, const void*, uint64_t, uint64_t, uint32_t,
                                        const void*) {
    return 0;
}
