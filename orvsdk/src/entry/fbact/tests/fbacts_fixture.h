// The engine started in this process on a simulated Mac with one small
// disk, from a working folder of its own: what the file-level backup acts'
// tests run against.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace fbacts_test {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk");
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        m_changedDir = true;
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"AF00", 0, "Mac"}}, &why)) << why;
        // The start record: the data folder's path from byte 8.
        std::snprintf(m_params + 8, sizeof m_params - 8, "%s", (m_work / "data").c_str());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        m_started = true;
    }
    void TearDown() override {
        if (m_started) {
            stubDone();
        }
        if (m_changedDir) {
            ASSERT_EQ(::chdir(m_old), 0);
        }
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;

private:
    char m_old[4096] = {};
    char m_params[1040] = {};
    bool m_changedDir = false;
    bool m_started = false;
};

}  // namespace fbacts_test
