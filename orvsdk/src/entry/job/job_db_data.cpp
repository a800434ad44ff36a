// The jobs database: the tables and control records, the act-code index and
// the statements of the row and list operations.
#include "entry/job/job_db_data.h"

#include <cstring>

#include "core/api/result_codes.h"
#include "entry/job/job_keys.h"
#include "runtime/log_api.h"
#include "stub1/log_host.h"

namespace Stub_JobSupp_Jdb {

namespace {

template <class T>
void InitControl(T* out, uint32_t version) {
    // Null is passed over without an error, so a caller that then sets fields of its own must test
    // the pointer again.
    if (out == nullptr) {
        return;
    }
    std::memset(out, 0, sizeof(*out));
    out->version = version;
    out->engineVersion = GetStubVersionValue();
}

template <class T>
uint32_t ReadControl(const void* blob, size_t length, T* out, uint32_t version) {
    if (blob == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A stored record of another size is another format: never read past
    // the BLOB or leave part of the record unset.
    if (length != sizeof(T)) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    uint32_t stored = 0;
    // Copied out because the BLOB need not be aligned for a uint32_t; the size test above ensures
    // the four bytes exist. Only the part above the low byte must match: against 0x0604 a stored
    // 0x0601 gives 6 and is read, while 0x0504 gives 5 and is refused.
    std::memcpy(&stored, blob, sizeof(stored));
    if ((stored >> 8) != (version >> 8)) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    if (out != nullptr) {
        std::memcpy(out, blob, sizeof(T));
    }
    return 0;
}

}  // namespace

void Stub_JobSupp_Jdb_InitJobDataControl(_JOB_DATA_CONTROL_INFO* out) {
    InitControl(out, kJobDataControlVersion);
    if (out != nullptr) {
        // Set after InitControl, which zeroes the whole record: a 0 left here would read as a
        // start time and not as "never run".
        out->lastStartTime = ~uint64_t{0};
        // What is stored from now on is under the local key.
        job_keys::MarkLocalKeyed(job_keys::JobCtrl::kData, out, sizeof *out, true);
    }
}

void Stub_JobSupp_Jdb_InitJobUncControl(_JOB_UNC_CONTROL_INFO* out) {
    InitControl(out, kJobUncControlVersion);
}

void Stub_JobSupp_Jdb_InitJobZuvControl(_JOB_ZUV_CONTROL_INFO* out) {
    InitControl(out, kJobZuvControlVersion);
}

uint32_t Stub_JobSupp_Jdb_ReadJobDataControl(const void* blob, size_t length,
                                             _JOB_DATA_CONTROL_INFO* out) {
    return ReadControl(blob, length, out, kJobDataControlVersion);
}

uint32_t Stub_JobSupp_Jdb_ReadJobUncControl(const void* blob, size_t length,
                                            _JOB_UNC_CONTROL_INFO* out) {
    return ReadControl(blob, length, out, kJobUncControlVersion);
}

uint32_t Stub_JobSupp_Jdb_ReadJobZuvControl(const void* blob, size_t length,
                                            _JOB_ZUV_CONTROL_INFO* out) {
    return ReadControl(blob, length, out, kJobZuvControlVersion);
}

}  // namespace Stub_JobSupp_Jdb

namespace {

// Act codes by their stored index.
constexpr uint32_t kActByIndex[] = {833, 836, 858, 857, 835, 838, 869,
                                    834, 837, 863, 840, 872, 269};
// The position in the table above is what job_oper_code is compared with (833 is 0, 269 is 12), so
// stored rows depend on its order: a new code can only go at the end.
constexpr uint32_t kNoIndex = 65535;

}  // namespace

const char* const StubJobDb_Data::kCreateJobsData =
    "CREATE TABLE IF NOT EXISTS jobs_data(job_guid TEXT PRIMARY KEY NOT NULL, job_unc_guid TEXT, "
    "job_data_ctrl_buf BLOB NOT NULL, job_oper_code INT NOT NULL, job_oper_buf BLOB NOT NULL, "
    "job_type INT NOT NULL, job_add_buf1 BLOB, job_add_buf2 BLOB, job_add_buf3 BLOB, "
    "job_add_buf4 BLOB)";
const char* const StubJobDb_Data::kCreateJobsUnc =
    "CREATE TABLE IF NOT EXISTS jobs_unc(job_unc_guid TEXT PRIMARY KEY NOT NULL, "
    "job_unc_ctrl_buf BLOB NOT NULL, job_unc_buf BLOB NOT NULL)";
const char* const StubJobDb_Data::kCreateJobsZuv =
    "CREATE TABLE IF NOT EXISTS jobs_zuv(job_zuv_guid TEXT PRIMARY KEY NOT NULL, "
    "job_zuv_ctrl_buf BLOB NOT NULL, job_zuv_buf BLOB NOT NULL)";

uint32_t StubJobDb_Data::ActCodeToIndex(uint32_t actCode) {
    for (uint32_t i = 0; i < sizeof(kActByIndex) / sizeof(kActByIndex[0]); ++i) {
        if (kActByIndex[i] == actCode) {
            return i;
        }
    }
    return kNoIndex;
}

uint32_t StubJobDb_Data::IndexToActCode(uint32_t index) {
    // Index 12 gives 269; 13 and above, kNoIndex included, give act 0.
    return index < sizeof(kActByIndex) / sizeof(kActByIndex[0]) ? kActByIndex[index] : 0;
}

// RwActionList_Data reads the columns by position, so the select list and its column flags must
// change together. An import from major 11 takes job_add_buf1 alone, from 12 or 13 also
// job_add_buf2, from 14 all four; an export takes all four and a list only job_add_buf3 and
// job_add_buf4.
std::string StubJobDb_Data::JobListSql(int32_t action, uint32_t sourceMajor,
                                       const ListFilter& filter) {
    std::string sql =
        "SELECT job_guid, job_unc_guid, job_data_ctrl_buf, job_oper_code, job_oper_buf, job_type";
    if (action == kDataImport) {
        sql += ", job_add_buf1";
    } else if (action == kDataExport) {
        sql += ", job_add_buf1, job_add_buf2";
    }
    if (action == kDataImport && sourceMajor >= 12) {
        sql += ", job_add_buf2";
    }
    if (action != kDataImport || sourceMajor >= 14) {
        sql += ", job_add_buf3, job_add_buf4";
    }
    sql += " FROM jobs_data";
    std::vector<std::string> where;
    // The placeholders stand in the order job GUID, share GUID, act codes, job type, and the
    // caller numbers its bindings in that order.
    if (filter.jobGuid) {
        where.emplace_back("job_guid = ?");
    }
    if (filter.uncGuid) {
        where.emplace_back("job_unc_guid = ?");
    }
    if (filter.actCodes != 0) {
        // The brackets hold the OR group together, as AND binds tighter in SQL: two codes and a
        // job type give WHERE ( job_oper_code = ? OR job_oper_code = ? ) AND job_type = ?.
        std::string codes = "( ";
        for (uint32_t i = 0; i < filter.actCodes && i < 10; ++i) {
            codes += i == 0 ? "job_oper_code = ?" : " OR job_oper_code = ?";
        }
        codes += " )";
        where.push_back(codes);
    }
    if (filter.jobType) {
        where.emplace_back("job_type = ?");
    }
    for (size_t i = 0; i < where.size(); ++i) {
        sql += i == 0 ? " WHERE " : " AND ";
        sql += where[i];
    }
    if (filter.limit != 0) {
        sql += " LIMIT " + std::to_string(filter.limit);
        // SQLite takes OFFSET only after a LIMIT, so a skip without a limit has no effect.
        if (filter.skip != 0) {
            sql += " OFFSET " + std::to_string(filter.skip);
        }
    }
    return sql;
}

std::string StubJobDb_Data::UncListSql(bool byGuid, uint32_t limit, uint32_t skip) {
    std::string sql = "SELECT job_unc_guid, job_unc_ctrl_buf, job_unc_buf FROM jobs_unc";
    if (byGuid) {
        sql += " WHERE job_unc_guid = ?";
    }
    if (limit != 0) {
        sql += " LIMIT " + std::to_string(limit);
        if (skip != 0) {
            sql += " OFFSET " + std::to_string(skip);
        }
    }
    return sql;
}
