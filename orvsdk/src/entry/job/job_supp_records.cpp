#include "entry/job/job_supp_records.h"

namespace Stub_JobSupp {

void Stub_JobSupp_ReleaseJobItem(_STUB_JOB_INFO*, JobHandedOutCheck) {}
void Stub_JobSupp_ReleaseJobItems(_STUB_JOB_QUERY_INFO*, PtrsList<_STUB_JOB_INFO>*,
                                  JobHandedOutCheck) {}
void Stub_JobSupp_ReleaseJobHistoryItem(_STUB_JOB_HISTORY_ITEM*, JobHandedOutCheck) {}
void Stub_JobSupp_ReleaseJobHistoryItems(_STUB_JOB_QUERY_HISTORY_INFO*,
                                         PtrsList<_STUB_JOB_HISTORY_ITEM>*, JobHandedOutCheck) {}
void Stub_JobSupp_ReleaseJobReportItem(_STUB_JOB_REPORT_ITEM*, JobHandedOutCheck) {}
void Stub_JobSupp_ReleaseJobReportItems(_STUB_JOB_QUERY_REPORT_INFO*,
                                        PtrsList<_STUB_JOB_REPORT_ITEM>*, JobHandedOutCheck) {}
void Stub_JobSupp_ReleaseJobUncItems(_STUB_JOB_QUERY_UNC_INFO*, JobHandedOutCheck) {}
void Stub_JobSupp_ReleaseJobZuvItems(Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO*) {}
void Stub_JobSupp_FreeNotificationInfo(_STUB_NOTIFICATION_INFO*, JobHandedOutCheck) {}
void Stub_JobSupp_FreeReportingInfo(_STUB_REPORTING_INFO*, JobHandedOutCheck) {}
void Stub_JobSupp_HandOutJobItems(const _STUB_JOB_QUERY_INFO*) {}
void Stub_JobSupp_HandOutJobHistoryItems(const _STUB_JOB_QUERY_HISTORY_INFO*) {}
void Stub_JobSupp_HandOutJobReportItems(const _STUB_JOB_QUERY_REPORT_INFO*) {}

}  // namespace Stub_JobSupp
