// A small database over the common core for its tests: one table of named
// items, the jobs database's file name, version and log, and an upgrade
// that copies the items of the moved-aside file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "entry/job/job_db.h"
#include "orv/acts.h"
#include "stub1/model_root.h"
#include "testing/tools.h"

namespace core_test {

// IF NOT EXISTS lets the statement run again over a file that already has the table. Since id is
// the INTEGER PRIMARY KEY and Add never gives one, SQLite numbers the rows itself, and UpgradeDb
// reads by id to add the items again in their old order.
inline constexpr const char* kItemsTable =
    "CREATE TABLE IF NOT EXISTS core_items(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";

class ItemsDb : public StubJobDb {
public:
    explicit ItemsDb(const char* log = kJobDbLogData)
        : StubJobDb(true, kJobDbVersionData, "core_items", kJobDbFileData, log) {}

    uint32_t CreateDbTables(sqlite3* db) override { return Cmd(db, kItemsTable); }

    // Reads through one connection and writes through a second. The first Add that fails ends the
    // loop, and its code goes on to EndLocked as the result of the whole copy.
    uint32_t UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t oldMajor) override {
        upgradedFrom = oldMajor;
        upgradedPath = oldFile != nullptr ? oldFile->path : "";
        sqlite3* old = nullptr;
        // The moved-aside file is opened before the lock on the new one is taken, so a file that
        // is refused can be returned at once with nothing to end.
        if (uint32_t r = OpenForeignDb(upgradedPath.c_str(), Schema(), &old, Log())) {
            return r;
        }
        sqlite3* db = nullptr;
        uint32_t r = OpenLockDb(&db, false, true, true, false, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        if (r == 0 && sqlite3_prepare_v2(old, "SELECT name FROM core_items ORDER BY id", -1, &st,
                                         nullptr) == SQLITE_OK) {
            while (r == 0 && sqlite3_step(st) == SQLITE_ROW) {
                // The text pointer belongs to the statement and is good only until its next step.
                // Add has inserted the row before then.
                r = Add(db, reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close_v2(old);
        return EndLocked(&db, r);
    }

    static JobDbSchema Schema() { return {{"core_items", {{"id", true}, {"name", true}}, false}}; }

    // A row operation as the derived classes make them.
    uint32_t AddItem(const char* name) {
        sqlite3* db = nullptr;
        uint32_t r = OpenLockDb(&db, false, true, false, false, nullptr, nullptr);
        if (r != 0) {
            return r;
        }
        r = Add(db, name);
        return EndLocked(&db, r);
    }

    // Works on the caller's open connection and neither opens nor ends anything, which lets
    // UpgradeDb put many rows under one lock and AddItem just one.
    uint32_t Add(sqlite3* db, const char* name) {
        sqlite3_stmt* st = nullptr;
        const char* sql = "INSERT INTO core_items(name) VALUES(?)";
        if (uint32_t r = Prepare(db, sql, &st)) {
            return r;
        }
        // A null name is bound as NULL, which the NOT NULL column refuses, so it comes back
        // through StepError.
        sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
        const int rc = Step(st);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE ? 0 : StepError(db, sql, rc);
    }

    // Both stay at their first values until UpgradeDb runs; a test can tell from them whether an
    // upgrade happened and from which file.
    uint32_t upgradedFrom = 0;
    std::string upgradedPath;
};

// The data folder of the engine in a temporary folder, for one test.
class DataFolder {
public:
    DataFolder() {
        _STUB_INIT_PARAMS params{};
        data = dir.path() + "/data";
        std::snprintf(params.dataDirectory, sizeof params.dataDirectory, "%s", data.c_str());
        CModelRoot::FreeStubInitParams();
        CModelRoot::KeepStubInitParams(&params);
        StubJobDb::ResetDbDir();
        jobs = data + "/storage/jdb";
        db = jobs + "/jdb.db";
    }
    // The body runs before the members are destroyed, so the engine's parameters are dropped while
    // the folder still exists.
    ~DataFolder() {
        StubJobDb::ResetDbDir();
        CModelRoot::FreeStubInitParams();
    }

    plat::testing::TempDir dir;
    std::string data;
    std::string jobs;
    std::string db;
};

// sqlite3 over a file; stdout, trailing newline dropped.
inline std::string Sql(const std::string& file, const std::string& sql, int* status = nullptr) {
    std::string out;
    const int rc = plat::testing::RunShellStdout(
        "sqlite3 -batch " + plat::testing::Quote(file) + " " + plat::testing::Quote(sql), &out);
    if (status != nullptr) {
        *status = rc;
    }
    // Takes off every newline at the end, so empty last rows vanish too. An empty text can mean no
    // rows or a failed run; status tells these apart.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The control record as sqlite3 shows it: "165|<hex>".
inline std::string ControlHex(uint32_t version, const _JOB_PROCESS_INFO* holder = nullptr) {
    _JOB_BASE_CONTROL_INFO record{};
    // The record is dumped byte by byte below, so padding must be zero as well.
    std::memset(&record, 0, sizeof record);
    record.version = version;
    if (holder != nullptr) {
        record.holder = *holder;
    }
    // The length is fixed text, so a record of another size no longer matches ControlOf. The
    // digits are upper case because hex() in SQLite gives them so.
    std::string hex = "165|";
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", p[i]);
        hex += b;
    }
    return hex;
}

inline std::string ControlOf(const std::string& file) {
    return Sql(file, "SELECT length(base_ctrl_buf)||'|'||hex(base_ctrl_buf) FROM jobs_base");
}

}  // namespace core_test
