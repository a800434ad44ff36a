// The jobs database in a data folder of its own, and what the tests of it
// share: sample records, and the sqlite3 program to read the file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_keys.h"
#include "entry/stub1man.h"
#include "testing/tools.h"

namespace data_testkit {

using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using namespace Stub_JobSupp_Jdb;

constexpr const char* kJob = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kJob2 = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
constexpr const char* kShare = "0b8f6f10-1111-4c2e-8a66-12ab34cd56ef";

inline std::vector<uint8_t> Control(uint32_t version = kJobDataControlVersion) {
    std::vector<uint8_t> c(sizeof(_JOB_DATA_CONTROL_INFO));
    auto* rec = reinterpret_cast<_JOB_DATA_CONTROL_INFO*>(c.data());
    Stub_JobSupp_Jdb_InitJobDataControl(rec);
    rec->version = version;
    std::snprintf(rec->name, sizeof(rec->name), "nightly");
    return c;
}

// An SQL literal of the bytes.
inline std::string SqlBlob(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "X'";
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s + "'";
}

// The 165-byte record of jobs_base for a version.
inline std::vector<uint8_t> BaseControl(uint32_t version) {
    std::vector<uint8_t> c(165);
    std::memcpy(&c[4], &version, 4);
    return c;
}

// Runs an SQL script on a file with sqlite3; its exit status.
inline int SqliteScript(const std::string& file, const std::string& script) {
    TempDir dir;
    const std::string path = dir / "script.sql";
    if (!plat::testing::WriteFile(path, script)) {
        return -1;
    }
    std::string out;
    return plat::testing::RunShell("sqlite3 -batch " + Quote(file) + " < " + Quote(path) + " 2>&1",
                                   &out);
}

inline std::string Sha256(const std::string& path) {
    std::string out;
    RunShellStdout("sha256sum " + Quote(path), &out);
    return out.substr(0, 64);
}

// The jobs database in a data folder of its own.
class DataDb : public testing::Test {
protected:
    void SetUp() override {
        _STUB_INIT_PARAMS params{};
        std::snprintf(params.dataDirectory, sizeof(params.dataDirectory), "%s",
                      m_dir.path().c_str());
        CStubMan::FreeStubInitParams();
        CStubMan::KeepStubInitParams(&params);
        StubJobDb::ResetDbDir();
        job_keys::ForgetLocalKey();
        m_db = std::make_unique<StubJobDb_Data>(true, nullptr);
    }
    void TearDown() override {
        if (m_checkAfter && !HasFailure() && !IsSkipped()) {
            CheckFile();
        }
        m_db.reset();
        StubJobDb::ResetDbDir();
        job_keys::ForgetLocalKey();
        CStubMan::FreeStubInitParams();
    }

    // What sqlite3 prints for `sql` on the jobs database.
    std::string Sql(const std::string& sql) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sqlite3 -batch " + Quote(m_db->Path()) + " " + Quote(sql), &out),
                  0)
            << sql;
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    // The control table holds the 165-byte record with our version and no
    // holder, and the file is sound.
    void CheckFile() {
        EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(Sql("SELECT count(*), length(base_ctrl_buf), hex(substr(base_ctrl_buf, 5, 4)), "
                      "hex(substr(base_ctrl_buf, 9, 29)) = hex(zeroblob(29)) FROM jobs_base"),
                  "1|165|010F0000|1");
    }

    uint32_t AddJob(const char* guid, uint32_t act, uint32_t type, const char* share = nullptr,
                    std::vector<uint8_t> oper = {1, 2, 3, 4}) {
        std::vector<uint8_t> ctrl = Control();
        uint8_t* c = ctrl.data();
        uint8_t* o = oper.data();
        uint32_t operLength = static_cast<uint32_t>(oper.size());
        std::vector<uint8_t> extra = {9, 8, 7};
        uint8_t* a = extra.data();
        uint32_t aLength = 3;
        char unc[StubJobDb_Data::kGuidTextSize] = {};
        if (share != nullptr) {
            std::snprintf(unc, sizeof(unc), "%s", share);
        }
        return m_db->RwAction_Data(StubJobDb_Data::kDataAdd, nullptr, guid, unc, &c,
                                   static_cast<uint32_t>(ctrl.size()), &type, &act, &o, &operLength,
                                   &a, &aLength, nullptr, nullptr, &a, &aLength, nullptr, nullptr);
    }

    TempDir m_dir;
    std::unique_ptr<StubJobDb_Data> m_db;
    bool m_checkAfter = true;
};

class DataDbTool : public DataDb {
protected:
    void SetUp() override {
        DataDb::SetUp();
        if (!plat::testing::HaveTool("sqlite3")) {
            m_checkAfter = false;
        }
    }
};

#define REQUIRE_SQLITE3() ORV_REQUIRE_TOOL("sqlite3")

}  // namespace data_testkit
