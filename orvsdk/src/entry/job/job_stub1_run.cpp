// The job run acts: run now in this call, hand to the job runner, prepare a run.
#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/stub1man.h"

namespace {
constexpr uint32_t kLater = api::kEngNotImplemented;
}

uint32_t CStubMan::JOB_Job_Do(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_RunNow(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_PrepareRun(void*, size_t) {
    return kLater;
}
bool CStubMan::m_DoJob = false;
