// The engine's notification and reporting settings and the report of a
// finished act: kept here until the notification acts are built.
#include <cstdlib>

#include "entry/stub1man.h"

void* CStubMan::m_pZuvNotification = nullptr;
void* CStubMan::m_pZuvReporting = nullptr;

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
