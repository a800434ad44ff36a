// The engine started in this process on a simulated Mac with one small GPT
// disk, from a working folder of its own, for the tests of the job and
// notification acts: acts go through stubAct, the databases and logs are
// read from the data folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "entry/job/job_keys.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace job_acts_test {

class JobEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk");
        ORV_REQUIRE_TOOL("sqlite3");
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        m_changedDir = true;
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(
            0, 64, {{"EF00", 8, "EFI"}, {"AF00", 24, "Mac"}, {"0700", 0, "B"}}, &why))
            << why;
        // The start record: the data folder's path from byte 8.
        std::snprintf(m_params + 8, sizeof m_params - 8, "%s", Data().c_str());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        m_started = true;
        job_keys::ForgetLocalKey();
        m_man = CStubMan::m_pMan;
        ASSERT_NE(m_man, nullptr);
    }
    void TearDown() override {
        if (m_started) {
            stubDone();
        }
        job_keys::ForgetLocalKey();
        if (m_changedDir) {
            ASSERT_EQ(::chdir(m_old), 0);
        }
    }

    uint32_t Act(uint32_t code, void* record, uint64_t length) {
        return stubAct(0, code, record, length);
    }
    template <class R>
    uint32_t Act(uint32_t code, R* record) {
        return stubAct(0, code, record, sizeof(R));
    }
    // The engine's data folder, its jobs folder and one of its databases.
    std::string Data() const { return m_work / "data"; }
    std::string Jobs() const { return Data() + "/storage/jdb"; }
    std::string Db(const char* name) const { return Jobs() + "/" + name; }
    // sqlite3 over a job database of the engine.
    std::string Sql(const char* db, const std::string& sql) {
        std::string out;
        plat::testing::RunShellStdout(
            "sqlite3 -batch " + plat::testing::Quote(Db(db)) + " " + plat::testing::Quote(sql),
            &out);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    // A log of the engine ("jobs.log", "jobs_zuv.log", …) as text; empty when
    // it was not written. The logs go to the data folder or the working one.
    std::string Log(const char* name) const {
        for (const std::string& dir : {Data(), m_work.path()}) {
            const std::string path = dir + "/" + name;
            if (::access(path.c_str(), R_OK) == 0) {
                return plat::testing::ReadFile(path);
            }
        }
        return {};
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    CStubMan* m_man = nullptr;

private:
    char m_old[4096] = {};
    char m_params[1040] = {};
    bool m_changedDir = false;
    bool m_started = false;
};

}  // namespace job_acts_test
