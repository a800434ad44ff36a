// The job acts' shared log: its own section is framed and its lines carry
// the process id, a caller's log gets the lines without framing, and error
// lines end with the code and the source place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/testing/job_engine_fixture.h"

namespace {

using job_acts_test::JobEngineTest;

TEST_F(JobEngineTest, ActLogFramesItsSectionAndEndsErrorLinesWithThePlace) {
    {
        job_acts::JobActLog log("JOB_Test_Act");
        ASSERT_TRUE(log.own());
        log.Line("Job guid: '%s'\n", "0a");
        JOB_ACT_ERROR(log, 0x1116Au, "Can not run job '%s' cause it's already running now", "0a");
        log.SetResult(api::kEngBadParam);
    }
    const std::string text = Log("jobs.log");
    const std::string pid = "[" + std::to_string(::getpid()) + "]";
    EXPECT_NE(text.find("JOB_Test_Act started"), std::string::npos) << text;
    EXPECT_NE(text.find(pid + ": Job guid: '0a'"), std::string::npos) << text;
    EXPECT_NE(text.find("!!!Error: Can not run job '0a' cause it's already running now (Result = "
                        "0x1116a, \"orvsdk/src/entry/job/tests/acts_kit_test, line "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("JOB_Test_Act result: 0x10060"), std::string::npos) << text;
}

TEST_F(JobEngineTest, ActLogInACallersLogHasNoFraming) {
    job_acts::JobActLog outer("JOB_Outer");
    {
        job_acts::JobActLog inner("JOB_Inner", outer.log());
        EXPECT_FALSE(inner.own());
        inner.Line("inner line\n");
    }
    outer.Close(0);
    const std::string text = Log("jobs.log");
    EXPECT_NE(text.find("inner line"), std::string::npos) << text;
    EXPECT_EQ(text.find("JOB_Inner"), std::string::npos) << text;
}

TEST(JobActCheck, NullAndShortRecords) {
    char record[8] = {};
    EXPECT_EQ(JOB_ACT_CHECK(nullptr, 8, 8), api::kEngBadParam);
    EXPECT_EQ(JOB_ACT_CHECK(record, 7, 8), api::kEngParamTooSmall);
    EXPECT_EQ(JOB_ACT_CHECK(record, 8, 8), 0u);
}

}  // namespace
