// The list operations of the jobs database: lists, imports from another
// jobs database file, exports into one, and the upgrade of a moved-aside
// file.
#include <sqlite3.h>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "runtime/log_api.h"

uint32_t StubJobDb_Data::RwActionList_Data(int32_t, CStubMan*, _STUB_JOB_QUERY_INFO*,
                                           std::vector<std::string>*, uint32_t, CLogFile*, bool) {
    return api::kEngNotImplemented;
}

uint32_t StubJobDb_Data::RwActionList_Unc(int32_t, CStubMan*, _STUB_JOB_QUERY_UNC_INFO*,
                                          const std::vector<std::string>*, const _STUB_FILE_INFO*,
                                          uint32_t, CLogFile*, bool) {
    return api::kEngNotImplemented;
}

uint32_t StubJobDb_Data::RwActionList_Zuv(int32_t, CStubMan*,
                                          Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO*,
                                          const _STUB_FILE_INFO*, uint32_t, CLogFile*, bool) {
    return api::kEngNotImplemented;
}

uint32_t StubJobDb_Data::UpgradeDb(const _STUB_FILE_INFO*, uint32_t) {
    return api::kEngNotImplemented;
}
