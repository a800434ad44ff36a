// The release of what the job acts hand out: the item arrays of job,
// history, report, share and account lists and the buffers their items
// point at. Every buffer that may hold credentials is zeroed over its
// length before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"

namespace Stub_JobSupp_Jdb {

// The notification accounts asked of the jobs database: all, or the one
// of `guid`. The items are a malloc'ed array the caller releases with
// Stub_JobSupp_ReleaseJobZuvItems.
struct _STUB_JOB_QUERY_ZUV_INFO {
    _GUID guid;  // zero: every account
    uint32_t count;
    _STUB_JOB_ZUV_ITEM* items;
};

}  // namespace Stub_JobSupp_Jdb

namespace Stub_JobSupp {

// Decides, for the release of a caller's record, whether a buffer it names
// is one the engine handed out: true with its size in *size, and the
// buffer is forgotten. Buffers it refuses are left alone.
using JobHandedOutCheck = bool (*)(void* buffer, size_t* size);

// Frees the item's operation record, notification and report settings and
// nulls the pointers.
void Stub_JobSupp_ReleaseJobItem(_STUB_JOB_INFO* item, JobHandedOutCheck check = nullptr);
// A query's array (every item, then the array; count and pointer zeroed,
// the count also without an array) and/or a list's items (each released,
// zeroed and freed; the list emptied).
void Stub_JobSupp_ReleaseJobItems(_STUB_JOB_QUERY_INFO* query, PtrsList<_STUB_JOB_INFO>* list,
                                  JobHandedOutCheck check = nullptr);

void Stub_JobSupp_ReleaseJobHistoryItem(_STUB_JOB_HISTORY_ITEM* item,
                                        JobHandedOutCheck check = nullptr);
// As for jobs; a query grouped by date holds date elements and only the
// array is freed.
void Stub_JobSupp_ReleaseJobHistoryItems(_STUB_JOB_QUERY_HISTORY_INFO* query,
                                         PtrsList<_STUB_JOB_HISTORY_ITEM>* list,
                                         JobHandedOutCheck check = nullptr);

void Stub_JobSupp_ReleaseJobReportItem(_STUB_JOB_REPORT_ITEM* item,
                                       JobHandedOutCheck check = nullptr);
void Stub_JobSupp_ReleaseJobReportItems(_STUB_JOB_QUERY_REPORT_INFO* query,
                                        PtrsList<_STUB_JOB_REPORT_ITEM>* list,
                                        JobHandedOutCheck check = nullptr);

// Share and account arrays hold credentials only: zeroed, then freed.
void Stub_JobSupp_ReleaseJobUncItems(_STUB_JOB_QUERY_UNC_INFO* query,
                                     JobHandedOutCheck check = nullptr);
void Stub_JobSupp_ReleaseJobZuvItems(Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO* query);

// Notification and report settings made by the engine (malloc'ed, with
// their recipient arrays and texts): their inner buffers zeroed and freed,
// then the record itself. False when a check refused the record (nothing
// was freed).
bool Stub_JobSupp_FreeNotificationInfo(_STUB_NOTIFICATION_INFO* info,
                                       JobHandedOutCheck check = nullptr);
bool Stub_JobSupp_FreeReportingInfo(_STUB_REPORTING_INFO* info, JobHandedOutCheck check = nullptr);

// Enters a list the act hands to its caller, and every buffer its items
// point at, in the engine's table of handed-out buffers, so that the
// caller's release (act 348) frees exactly these.
void Stub_JobSupp_HandOutJobItems(const _STUB_JOB_QUERY_INFO* query);
void Stub_JobSupp_HandOutJobHistoryItems(const _STUB_JOB_QUERY_HISTORY_INFO* query);
void Stub_JobSupp_HandOutJobReportItems(const _STUB_JOB_QUERY_REPORT_INFO* query);

}  // namespace Stub_JobSupp
