// The row operations of the jobs database: one job, share or account row
// added, updated, read or deleted, each in its own write transaction when
// it opens the file itself.
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "runtime/log_api.h"

namespace {

// A prepared statement finalized on every path.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        if (m_stmt != nullptr) {
            sqlite3_finalize(m_stmt);
        }
    }
    sqlite3_stmt** out() { return &m_stmt; }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// An out buffer of a get, freed unless handed over.
struct GetBuffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ~GetBuffer() { delete[] data; }
    uint8_t* release() {
        uint8_t* d = data;
        data = nullptr;
        return d;
    }
};

bool Given(uint8_t** buffer, const uint32_t* length) {
    return buffer != nullptr && length != nullptr;
}

// SQLite takes BLOB lengths as int.
bool LengthFits(const uint32_t* length) {
    return length == nullptr || *length <= static_cast<uint32_t>(INT32_MAX);
}

const char* SuccessText(uint32_t rc) {
    return rc == 0 ? "Success" : "Failed";
}

}  // namespace

StubJobDb_Data::StubJobDb_Data(bool createFolder, const char* logName)
    : StubJobDb(createFolder, kJobDbVersionData, kJobDbTableData, kJobDbFileData, logName) {}

StubJobDb_Data::~StubJobDb_Data() = default;

uint32_t StubJobDb_Data::CreateDbTable_Data(sqlite3* handle) {
    if (handle == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return Cmd(handle, kCreateJobsData);
}

uint32_t StubJobDb_Data::CreateDbTable_Unc(sqlite3* handle) {
    if (handle == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return Cmd(handle, kCreateJobsUnc);
}

uint32_t StubJobDb_Data::CreateDbTable_Zuv(sqlite3* handle) {
    if (handle == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return Cmd(handle, kCreateJobsZuv);
}

uint32_t StubJobDb_Data::CreateDbTables(sqlite3* handle) {
    if (handle == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t rc = CreateDbTable_Data(handle);
    if (rc == 0) {
        rc = CreateDbTable_Unc(handle);
    }
    if (rc == 0) {
        rc = CreateDbTable_Zuv(handle);
    }
    return rc;
}

uint32_t StubJobDb_Data::PrepareRow(sqlite3* db, const std::string& sql, sqlite3_stmt** stmt) {
    uint32_t rc = Prepare(db, sql.c_str(), stmt);
    // A statement that cannot be made for SQLITE_ERROR names what is not
    // there (a table of an older file).
    if (rc == kJdbErrDatabase && (sqlite3_errcode(db) & 0xFF) == SQLITE_ERROR) {
        return kJdbErrNotFound;
    }
    return rc;
}

uint64_t StubJobDb_Data::GetRowId(sqlite3* handle, const char* sql, const char* guid,
                                  uint32_t* error) {
    uint32_t dummy = 0;
    uint32_t& err = error != nullptr ? *error : dummy;
    err = 0;
    if (handle == nullptr || guid == nullptr) {
        err = ORV_ERROR(api::kEngBadParam);
        return 0;
    }
    Statement stmt;
    uint32_t rc = PrepareRow(handle, sql, stmt.out());
    if (rc != 0) {
        err = rc;
        return 0;
    }
    sqlite3_bind_text(stmt.get(), 1, guid, -1, SQLITE_TRANSIENT);
    int step = Step(stmt.get());
    if (step == SQLITE_ROW) {
        return static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0));
    }
    if (step == SQLITE_DONE) {
        err = ORV_ERROR(kJdbErrNotFound);
        return 0;
    }
    // A failed step is only logged; a busy one is the lock's answer.
    uint32_t failed = StepError(handle, sql, step);
    if (failed == kJdbErrLocked) {
        err = failed;
    }
    return 0;
}

uint64_t StubJobDb_Data::GetRowId_Data(sqlite3* handle, const char* jobGuid, uint32_t* error) {
    return GetRowId(handle, "SELECT rowid FROM jobs_data WHERE job_guid = ?", jobGuid, error);
}

uint64_t StubJobDb_Data::GetRowId_Unc(sqlite3* handle, const char* uncGuid, uint32_t* error) {
    return GetRowId(handle, "SELECT rowid FROM jobs_unc WHERE job_unc_guid = ?", uncGuid, error);
}

uint32_t StubJobDb_Data::OpenForRow(sqlite3** db, bool write, bool mayCreate) {
    return OpenLockDb(db, !write, write, !mayCreate, false, nullptr, nullptr);
}

uint32_t StubJobDb_Data::CloseForRow(sqlite3** db, bool write, uint32_t rc) {
    if (write) {
        return EndLocked(db, rc);
    }
    CloseDb(*db);
    *db = nullptr;
    return rc;
}

uint32_t StubJobDb_Data::StepWrite(sqlite3* db, sqlite3_stmt* stmt, const std::string& sql,
                                   bool add) {
    int step = Step(stmt);
    if (step == SQLITE_DONE || step == SQLITE_ROW) {
        return 0;
    }
    if (add && (step & 0xFF) == SQLITE_CONSTRAINT) {
        StepError(db, sql.c_str(), step);
        return ORV_ERROR(kJdbErrExists);
    }
    return StepError(db, sql.c_str(), step);
}

uint32_t StubJobDb_Data::RwAction_Data(int32_t action, sqlite3* handle, const char* jobGuid,
                                       char* uncGuid, uint8_t** ctrl, uint32_t ctrlLength,
                                       uint32_t* jobType, uint32_t* actCode, uint8_t** oper,
                                       uint32_t* operLength, uint8_t** add1, uint32_t* add1Length,
                                       uint8_t** add2, uint32_t* add2Length, uint8_t** add3,
                                       uint32_t* add3Length, uint8_t** add4, uint32_t* add4Length) {
    if (action < kDataAdd || action > kDataDelete || jobGuid == nullptr || *jobGuid == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint8_t** adds[4] = {add1, add2, add3, add4};
    uint32_t* addLengths[4] = {add1Length, add2Length, add3Length, add4Length};
    const bool write = action != kDataGet;
    if (write && (!LengthFits(operLength) || !LengthFits(add1Length) || !LengthFits(add2Length) ||
                  !LengthFits(add3Length) || !LengthFits(add4Length))) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (write && action != kDataDelete && ctrl != nullptr) {
        // A control record that no reader would take is never stored.
        uint32_t rc =
            Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_ReadJobDataControl(*ctrl, ctrlLength, nullptr);
        if (rc != 0) {
            return ORV_ERROR(api::kEngBadParam);
        }
    }
    if (action == kDataUpdate && ctrl == nullptr && uncGuid == nullptr && jobType == nullptr &&
        !Given(oper, operLength) && !Given(add1, add1Length) && !Given(add2, add2Length) &&
        !Given(add3, add3Length) && !Given(add4, add4Length)) {
        return ORV_ERROR(api::kEngBadParam);
    }

    sqlite3* db = handle;
    const bool own = handle == nullptr;
    uint32_t opened = 0;
    if (own) {
        opened = OpenForRow(&db, write, action == kDataAdd);
    }
    uint32_t rc = opened;
    uint64_t rowId = 0;
    switch (opened == 0 ? action : -1) {
        case kDataAdd: {
            rc = CreateDbTable_Data(db);
            if (rc != 0) {
                break;
            }
            const std::string sql =
                "INSERT INTO jobs_data(job_guid, job_unc_guid, job_data_ctrl_buf, job_oper_code, "
                "job_oper_buf, job_type, job_add_buf1, job_add_buf2, job_add_buf3, job_add_buf4) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            Statement stmt;
            rc = PrepareRow(db, sql, stmt.out());
            if (rc != 0) {
                break;
            }
            sqlite3_bind_text(stmt.get(), 1, jobGuid, -1, SQLITE_TRANSIENT);
            if (uncGuid != nullptr && *uncGuid != 0) {
                sqlite3_bind_text(stmt.get(), 2, uncGuid, -1, SQLITE_TRANSIENT);
            }
            if (ctrl != nullptr) {
                sqlite3_bind_blob(stmt.get(), 3, *ctrl, static_cast<int>(ctrlLength),
                                  SQLITE_STATIC);
            }
            if (actCode != nullptr) {
                sqlite3_bind_int(stmt.get(), 4, static_cast<int>(ActCodeToIndex(*actCode)));
            }
            if (Given(oper, operLength) && *oper != nullptr) {
                sqlite3_bind_blob(stmt.get(), 5, *oper, static_cast<int>(*operLength),
                                  SQLITE_STATIC);
            }
            if (jobType != nullptr) {
                sqlite3_bind_int(stmt.get(), 6, *jobType == 2 ? 1 : 0);
            }
            for (int i = 0; i < 4; ++i) {
                if (Given(adds[i], addLengths[i]) && *adds[i] != nullptr) {
                    sqlite3_bind_blob(stmt.get(), 7 + i, *adds[i], static_cast<int>(*addLengths[i]),
                                      SQLITE_STATIC);
                }
            }
            rc = StepWrite(db, stmt.get(), sql, true);
            if (rc == 0) {
                rowId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db));
            }
            break;
        }
        case kDataUpdate: {
            std::vector<std::string> sets;
            if (uncGuid != nullptr) {
                sets.emplace_back("job_unc_guid = ?");
            }
            if (ctrl != nullptr) {
                sets.emplace_back("job_data_ctrl_buf = ?");
            }
            if (Given(oper, operLength)) {
                sets.emplace_back("job_oper_buf = ?");
            }
            if (jobType != nullptr) {
                sets.emplace_back("job_type = ?");
            }
            for (int i = 0; i < 4; ++i) {
                if (Given(adds[i], addLengths[i])) {
                    sets.push_back("job_add_buf" + std::to_string(i + 1) + " = ?");
                }
            }
            std::string sql = "UPDATE jobs_data SET ";
            for (size_t i = 0; i < sets.size(); ++i) {
                sql += (i == 0 ? "" : ", ") + sets[i];
            }
            sql += " WHERE job_guid = ?";
            Statement stmt;
            rc = PrepareRow(db, sql, stmt.out());
            if (rc != 0) {
                break;
            }
            int n = 0;
            if (uncGuid != nullptr) {
                ++n;
                if (*uncGuid != 0) {
                    sqlite3_bind_text(stmt.get(), n, uncGuid, -1, SQLITE_TRANSIENT);
                }
            }
            if (ctrl != nullptr) {
                sqlite3_bind_blob(stmt.get(), ++n, *ctrl, static_cast<int>(ctrlLength),
                                  SQLITE_STATIC);
            }
            if (Given(oper, operLength)) {
                ++n;
                if (*oper != nullptr) {
                    sqlite3_bind_blob(stmt.get(), n, *oper, static_cast<int>(*operLength),
                                      SQLITE_STATIC);
                }
            }
            if (jobType != nullptr) {
                sqlite3_bind_int(stmt.get(), ++n, *jobType == 2 ? 1 : 0);
            }
            for (int i = 0; i < 4; ++i) {
                if (Given(adds[i], addLengths[i])) {
                    ++n;
                    if (*adds[i] != nullptr) {
                        sqlite3_bind_blob(stmt.get(), n, *adds[i], static_cast<int>(*addLengths[i]),
                                          SQLITE_STATIC);
                    }
                }
            }
            sqlite3_bind_text(stmt.get(), ++n, jobGuid, -1, SQLITE_TRANSIENT);
            rc = StepWrite(db, stmt.get(), sql, false);
            // An update that met no row changed nothing: say so.
            if (rc == 0 && sqlite3_changes(db) == 0) {
                rc = ORV_ERROR(kJdbErrNotFound);
            }
            if (rc == 0) {
                uint32_t ignored = 0;
                rowId = GetRowId_Data(db, jobGuid, &ignored);
            }
            break;
        }
        case kDataGet: {
            const bool wantUnc = uncGuid != nullptr && *uncGuid == 0;
            const bool wantOper = Given(oper, operLength);
            std::vector<std::string> cols;
            if (wantUnc) {
                cols.emplace_back("job_unc_guid");
            }
            const bool wantCtrl = ctrl != nullptr;
            if (wantCtrl) {
                cols.emplace_back("job_data_ctrl_buf");
            }
            if (actCode != nullptr) {
                cols.emplace_back("job_oper_code");
            }
            if (wantOper) {
                cols.emplace_back("job_oper_buf");
            }
            if (jobType != nullptr) {
                cols.emplace_back("job_type");
            }
            for (int i = 0; i < 4; ++i) {
                if (Given(adds[i], addLengths[i])) {
                    cols.push_back("job_add_buf" + std::to_string(i + 1));
                }
            }
            const bool nothing = cols.empty();
            if (nothing) {
                cols.emplace_back("job_data_ctrl_buf");
            }
            std::string sql = "SELECT ";
            for (size_t i = 0; i < cols.size(); ++i) {
                sql += (i == 0 ? "" : ", ") + cols[i];
            }
            sql += " FROM jobs_data WHERE job_guid = ?";
            Statement stmt;
            rc = PrepareRow(db, sql, stmt.out());
            if (rc != 0) {
                break;
            }
            sqlite3_bind_text(stmt.get(), 1, jobGuid, -1, SQLITE_TRANSIENT);
            int step = Step(stmt.get());
            if (step == SQLITE_DONE) {
                rc = ORV_ERROR(kJdbErrNotFound);
                break;
            }
            if (step != SQLITE_ROW) {
                rc = StepError(db, sql.c_str(), step);
                break;
            }
            int col = 0;
            char unc[kGuidTextSize] = {};
            if (wantUnc) {
                GetDbValue(stmt.get(), col++, kValueText, unc, sizeof(unc), nullptr, nullptr);
            }
            GetBuffer ctrlBuf;
            if (wantCtrl || nothing) {
                GetDbValue(stmt.get(), col++, kValueBlob, nullptr, 0, &ctrlBuf.data, &ctrlBuf.size);
                // Callers take the record as a whole one: check it here.
                if (wantCtrl) {
                    rc = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_ReadJobDataControl(
                        ctrlBuf.data, ctrlBuf.data != nullptr ? ctrlBuf.size : 0, nullptr);
                    if (rc != 0) {
                        break;
                    }
                }
            }
            int32_t index = 0;  // NULL reads as the first act of the table
            if (actCode != nullptr) {
                GetDbValue(stmt.get(), col++, kValueInt32, &index, 0, nullptr, nullptr);
            }
            GetBuffer operBuf;
            if (wantOper) {
                GetDbValue(stmt.get(), col++, kValueBlob, nullptr, 0, &operBuf.data, &operBuf.size);
            }
            int32_t type = 0;
            if (jobType != nullptr) {
                GetDbValue(stmt.get(), col++, kValueInt32, &type, 0, nullptr, nullptr);
            }
            GetBuffer addBufs[4];
            for (int i = 0; i < 4; ++i) {
                if (Given(adds[i], addLengths[i])) {
                    GetDbValue(stmt.get(), col++, kValueBlob, nullptr, 0, &addBufs[i].data,
                               &addBufs[i].size);
                }
            }
            if (wantUnc) {
                std::memcpy(uncGuid, unc, sizeof(unc));
            }
            if (wantCtrl) {
                *ctrl = ctrlBuf.release();
            }
            if (actCode != nullptr) {
                *actCode = IndexToActCode(static_cast<uint32_t>(index));
            }
            if (wantOper) {
                *operLength = operBuf.data != nullptr ? operBuf.size : 0;
                *oper = operBuf.release();
            }
            if (jobType != nullptr) {
                *jobType = type == 1 ? 2 : 1;
            }
            for (int i = 0; i < 4; ++i) {
                if (Given(adds[i], addLengths[i])) {
                    *addLengths[i] = addBufs[i].data != nullptr ? addBufs[i].size : 0;
                    *adds[i] = addBufs[i].release();
                }
            }
            break;
        }
        case kDataDelete: {
            rowId = GetRowId_Data(db, jobGuid, &rc);
            if (rc == 0 && rowId == 0) {
                rc = kJdbErrDatabase;
            }
            if (rc != 0) {
                break;
            }
            const std::string sql = "DELETE FROM jobs_data WHERE job_guid = ?";
            Statement stmt;
            rc = PrepareRow(db, sql, stmt.out());
            if (rc != 0) {
                break;
            }
            sqlite3_bind_text(stmt.get(), 1, jobGuid, -1, SQLITE_TRANSIENT);
            rc = StepWrite(db, stmt.get(), sql, false);
            break;
        }
        default:
            break;
    }
    if (own && opened == 0) {
        rc = CloseForRow(&db, write, rc);
    }
    LogRow(action == kDataAdd      ? "Add new Job item to database"
           : action == kDataUpdate ? "Update Job item in database"
           : action == kDataDelete ? "Delete Job item from database"
                                   : nullptr,
           "Job Guid", jobGuid, rc, rowId, true);
    return rc;
}

void StubJobDb_Data::LogRow(const char* what, const char* guidName, const char* guid, uint32_t rc,
                            uint64_t rowId, bool withRowId) {
    if (what == nullptr) {
        return;
    }
    LogLine("%s: %s (Result = 0x%x)\n", what, SuccessText(rc), rc);
    if (rc == 0 && withRowId) {
        LogLine("%s: {%s}, RowId: %llu\n\n", guidName, guid,
                static_cast<unsigned long long>(rowId));
    } else {
        LogLine("%s: {%s}\n\n", guidName, guid);
    }
}

uint32_t StubJobDb_Data::RwAction_Item(bool unc, int32_t action, sqlite3* handle, const char* guid,
                                       uint8_t** ctrl, uint32_t ctrlLength, uint8_t** item,
                                       uint32_t* itemLength) {
    const char* table = unc ? "jobs_unc" : "jobs_zuv";
    const char* key = unc ? "job_unc_guid" : "job_zuv_guid";
    const char* ctrlCol = unc ? "job_unc_ctrl_buf" : "job_zuv_ctrl_buf";
    const char* itemCol = unc ? "job_unc_buf" : "job_zuv_buf";
    auto checkCtrl = [unc](const uint8_t* blob, size_t length) {
        return unc ? Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_ReadJobUncControl(blob, length, nullptr)
                   : Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_ReadJobZuvControl(blob, length, nullptr);
    };
    const bool isAdd = action == kUncAdd;
    const bool isUpdate = action == kUncUpdate;
    const bool isGet = action == kUncGet;
    const bool isDelete = unc && action == kUncDelete;
    if ((!isAdd && !isUpdate && !isGet && !isDelete) || guid == nullptr || *guid == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if ((isAdd || isUpdate) &&
        ((ctrl != nullptr && checkCtrl(*ctrl, ctrlLength) != 0) || !LengthFits(itemLength))) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (isUpdate && ctrl == nullptr && !Given(item, itemLength)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const bool write = !isGet;
    sqlite3* db = handle;
    const bool own = handle == nullptr;
    uint32_t opened = 0;
    if (own) {
        opened = OpenForRow(&db, write, isAdd);
    }
    uint32_t rc = opened;
    uint64_t rowId = 0;
    if (opened != 0) {
        // Nothing to do but say so below.
    } else if (isAdd) {
        rc = unc ? CreateDbTable_Unc(db) : CreateDbTable_Zuv(db);
        if (rc == 0) {
            const std::string sql = std::string("INSERT INTO ") + table + "(" + key + ", " +
                                    ctrlCol + ", " + itemCol + ") VALUES(?, ?, ?)";
            Statement stmt;
            rc = PrepareRow(db, sql, stmt.out());
            if (rc == 0) {
                sqlite3_bind_text(stmt.get(), 1, guid, -1, SQLITE_TRANSIENT);
                if (ctrl != nullptr) {
                    sqlite3_bind_blob(stmt.get(), 2, *ctrl, static_cast<int>(ctrlLength),
                                      SQLITE_STATIC);
                }
                if (Given(item, itemLength) && *item != nullptr) {
                    sqlite3_bind_blob(stmt.get(), 3, *item, static_cast<int>(*itemLength),
                                      SQLITE_STATIC);
                }
                rc = StepWrite(db, stmt.get(), sql, true);
                if (rc == 0) {
                    rowId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db));
                }
            }
        }
    } else if (isUpdate) {
        std::string sql = std::string("UPDATE ") + table + " SET ";
        if (ctrl != nullptr) {
            sql += std::string(ctrlCol) + " = ?";
        }
        if (Given(item, itemLength)) {
            sql += std::string(ctrl != nullptr ? ", " : "") + itemCol + " = ?";
        }
        sql += std::string(" WHERE ") + key + " = ?";
        Statement stmt;
        rc = PrepareRow(db, sql, stmt.out());
        if (rc == 0) {
            int n = 0;
            if (ctrl != nullptr) {
                sqlite3_bind_blob(stmt.get(), ++n, *ctrl, static_cast<int>(ctrlLength),
                                  SQLITE_STATIC);
            }
            if (Given(item, itemLength)) {
                ++n;
                if (*item != nullptr) {
                    sqlite3_bind_blob(stmt.get(), n, *item, static_cast<int>(*itemLength),
                                      SQLITE_STATIC);
                }
            }
            sqlite3_bind_text(stmt.get(), ++n, guid, -1, SQLITE_TRANSIENT);
            rc = StepWrite(db, stmt.get(), sql, false);
            if (rc == 0 && sqlite3_changes(db) == 0) {
                rc = ORV_ERROR(kJdbErrNotFound);
            }
            if (rc == 0 && unc) {
                uint32_t ignored = 0;
                rowId = GetRowId_Unc(db, guid, &ignored);
            }
        }
    } else if (isGet) {
        const bool wantCtrl = ctrl != nullptr;
        const bool wantItem = Given(item, itemLength);
        std::string sql = "SELECT ";
        if (wantCtrl || !wantItem) {
            sql += ctrlCol;
        }
        if (wantItem) {
            sql += std::string(wantCtrl ? ", " : "") + itemCol;
        }
        sql += std::string(" FROM ") + table + " WHERE " + key + " = ?";
        Statement stmt;
        rc = PrepareRow(db, sql, stmt.out());
        if (rc == 0) {
            sqlite3_bind_text(stmt.get(), 1, guid, -1, SQLITE_TRANSIENT);
            int step = Step(stmt.get());
            if (step == SQLITE_DONE) {
                rc = ORV_ERROR(kJdbErrNotFound);
            } else if (step != SQLITE_ROW) {
                rc = StepError(db, sql.c_str(), step);
            } else {
                int col = 0;
                GetBuffer ctrlBuf;
                GetBuffer itemBuf;
                if (wantCtrl || !wantItem) {
                    GetDbValue(stmt.get(), col++, kValueBlob, nullptr, 0, &ctrlBuf.data,
                               &ctrlBuf.size);
                }
                if (wantItem) {
                    GetDbValue(stmt.get(), col++, kValueBlob, nullptr, 0, &itemBuf.data,
                               &itemBuf.size);
                }
                if (wantCtrl) {
                    rc = checkCtrl(ctrlBuf.data, ctrlBuf.data != nullptr ? ctrlBuf.size : 0);
                }
                if (rc == 0) {
                    if (wantCtrl) {
                        *ctrl = ctrlBuf.release();
                    }
                    if (wantItem) {
                        *itemLength = itemBuf.data != nullptr ? itemBuf.size : 0;
                        *item = itemBuf.release();
                    }
                } else if (itemBuf.data != nullptr) {
                    // It holds credentials.
                    std::memset(itemBuf.data, 0, itemBuf.size);
                }
            }
        }
    } else {
        rowId = GetRowId_Unc(db, guid, &rc);
        if (rc == 0) {
            const std::string sql = "DELETE FROM jobs_unc WHERE job_unc_guid = ?";
            Statement stmt;
            rc = PrepareRow(db, sql, stmt.out());
            if (rc == 0) {
                sqlite3_bind_text(stmt.get(), 1, guid, -1, SQLITE_TRANSIENT);
                rc = StepWrite(db, stmt.get(), sql, false);
            }
        }
    }
    if (own && opened == 0) {
        rc = CloseForRow(&db, write, rc);
    }
    if (unc) {
        LogRow(isAdd      ? "Add new Job unc item to database"
               : isUpdate ? "Update Job unc item in database"
               : isDelete ? "Delete Job unc item from database"
                          : nullptr,
               "Job unc Guid", guid, rc, rowId, true);
    } else {
        LogRow(isAdd      ? "Add new Job zuv item to database"
               : isUpdate ? "Update Job zuv item in database"
                          : nullptr,
               "Job zuv Guid", guid, rc, rowId, false);
    }
    return rc;
}

uint32_t StubJobDb_Data::RwAction_Unc(int32_t action, sqlite3* handle, const char* uncGuid,
                                      uint8_t** ctrl, uint32_t ctrlLength, uint8_t** item,
                                      uint32_t* itemLength) {
    return RwAction_Item(true, action, handle, uncGuid, ctrl, ctrlLength, item, itemLength);
}

uint32_t StubJobDb_Data::RwAction_Zuv(int32_t action, sqlite3* handle, const char* zuvGuid,
                                      uint8_t** ctrl, uint32_t ctrlLength, uint8_t** item,
                                      uint32_t* itemLength) {
    // The account actions share the numbers of the share ones for add,
    // update and get.
    return RwAction_Item(false, action, handle, zuvGuid, ctrl, ctrlLength, item, itemLength);
}
