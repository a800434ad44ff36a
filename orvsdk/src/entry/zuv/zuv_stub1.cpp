// The notification and report acts (929 to 940) and the lists and sends
// the job runs use.
#include "entry/zuv/zuv_stub1.h"

#include <cstdlib>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "orv/job_acts.h"
#include "stub1/ptrs_list.h"

namespace {
constexpr uint32_t kLater = api::kEngNotImplemented;
}

void* CStubMan::m_pZuvNotification = nullptr;
void* CStubMan::m_pZuvReporting = nullptr;
PtrsList<_ZuvNotificationObj> CStubMan::m_ZuvNotificationObjList;
PtrsList<_ZuvReportingObj> CStubMan::m_ZuvReportingObjList;

void CStubMan::ZUV_ClearNotification() {
    std::free(m_pZuvNotification);
    m_pZuvNotification = nullptr;
}

void CStubMan::ZUV_ClearReporting() {
    std::free(m_pZuvReporting);
    m_pZuvReporting = nullptr;
}

void CStubMan::ZUV_ClearNotificationObjList() {
    m_ZuvNotificationObjList.Clear();
}

void CStubMan::ZUV_ClearReportingObjList() {
    m_ZuvReportingObjList.Clear();
}

uint32_t CStubMan::ZUV_AddOperToNotificationObjList(const char*, uint32_t, uint64_t, uint64_t,
                                                    bool) {
    return 0;
}

uint32_t CStubMan::ZUV_AddParamToReportingObjList(uint32_t, uint64_t, uint64_t, const char*,
                                                  const char*) {
    return 0;
}

uint32_t CStubMan::ZUV_GetNotifyStatus(uint32_t result, uint32_t, int) {
    return result == 0 ? 0 : 1;
}

uint32_t CStubMan::ZUV_SendNotification(const void*, uint32_t, const char*, CLogFile*) {
    return kLater;
}

uint32_t CStubMan::ZUV_GenerateSendReports(const void*, PtrsList<_GUID>*, const char*, CLogFile*,
                                           uint32_t*, int, bool) {
    return kLater;
}

uint32_t CStubMan::ZUV_SetAccount(void*, size_t, uint8_t, CLogFile*) {
    return kLater;
}

uint32_t CStubMan::ZUV_GetAccount(void*, size_t, uint8_t) {
    return kLater;
}

uint32_t CStubMan::ZUV_SendTestMessage(void*, size_t, uint8_t, const char*) {
    return kLater;
}

uint32_t CStubMan::ZUV_SetNotification(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ZUV_SetReporting(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ZUV_SendReport(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::ZUV_CheckAccount(void*, size_t) {
    return kLater;
}
