/*
 * Releases two static CStubMan buffers with std::free, so they must come from malloc, and nulls
 * the pointers, so clearing twice does nothing; the job calls are empty or return 0.
 */
#include "job_service.h"

#include <cstdlib>

#include "stub1man.h"

void* CStubMan::m_pZuvNotification = nullptr;
void* CStubMan::m_pZuvReporting = nullptr;

namespace Stub_JobSupp_Jdb {

void Stub_JobSupp_Jdb_FreeService() {}

}  // namespace Stub_JobSupp_Jdb

void CStubMan::ZUV_ClearNotification() {
    std::free(m_pZuvNotification);
    m_pZuvNotification = nullptr;
}

void CStubMan::ZUV_ClearReporting() {
    std::free(m_pZuvReporting);
    m_pZuvReporting = nullptr;
}

uint32_t CStubMan::JOB_JobReport_Create(int32_t, const void*, uint64_t, uint64_t, uint32_t,
                                        const void*) {
    return 0;
}
