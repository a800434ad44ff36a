// The report acts over the engine: a wipe leaves its report and a history
// entry, the report lists, exports to a file sqlite3 reads and imports
// back; deletes need a condition or the delete-all bit; generation needs
// report settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_report.h"
#include "entry/job/job_supp.h"
#include "entry/job/tests/core_test_db.h"
#include "entry/testing/job_engine_fixture.h"
#include "orv/job_acts.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"

namespace {

using job_acts_test::JobEngineTest;

int32_t g_reports = 0;

// Yes to the wipe's question, and the report taken.
int32_t Answer(int32_t question, int32_t*) {
    if (question == 276) {
        ++g_reports;
    }
    return 1;
}

std::string Text(const _GUID& guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

class HistReports : public JobEngineTest {
protected:
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        JobEngineTest::TearDown();
    }

    // A whole-disk wipe through act 269, which leaves its report. The
    // method ends with a random pass over every sector: no GPT is left and
    // no sector of zeros.
    void WipeDisk() {
        g_reports = 0;
        ASSERT_EQ(Act(257, reinterpret_cast<void*>(&Answer), 0), 0u);
        CBaseObj::m_writeEnable = 1;
        auto* disk = static_cast<CDisk*>(m_man->GetComputer()->GetHead());
        ASSERT_NE(disk, nullptr);
        _WIPE_PARAMETERS r{};
        r.object.handle = disk->GetHandle();
        r.wipeFlags = kWipeAllSectors;
        r.WipeMethodNumber = 3;
        EXPECT_EQ(Act(269, &r, sizeof r), 0u);
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(g_reports, 1);
        const std::string image = plat::testing::ReadFile(m_mac / "disks/disk0.img");
        ASSERT_EQ(image.size(), 64u << 20);
        EXPECT_NE(image.substr(512, 8), "EFI PART");
        EXPECT_NE(image.substr(image.size() - 512, 8), "EFI PART");
        const std::string zeros(512, '\0');
        size_t zeroSectors = 0;
        for (size_t at = 0; at < image.size(); at += 512) {
            zeroSectors += image.compare(at, 512, zeros) == 0 ? 1 : 0;
        }
        EXPECT_EQ(zeroSectors, 0u);
    }

    std::string Rows(const char* db, const char* table) {
        return Sql(db, std::string("SELECT count(*) FROM ") + table);
    }
};

TEST_F(HistReports, AWipeLeavesAReportThatListsExportsAndImports) {
    WipeDisk();
    ASSERT_EQ(Rows("jdb_report.db", "jobs_report"), "1");
    EXPECT_EQ(Sql("jdb_report.db", "SELECT job_result FROM jobs_report"), "0");
    // The wipe's history entry is named by the report.
    EXPECT_EQ(Rows("jdb_history.db", "jobs_history"), "1");
    EXPECT_EQ(Sql("jdb_report.db", "SELECT job_history_guid FROM jobs_report"),
              Sql("jdb_history.db", "SELECT job_history_guid FROM jobs_history"));
    EXPECT_EQ(Sql("jdb_history.db", "SELECT job_result, job_oper_code FROM jobs_history"),
              Sql("jdb_report.db", "SELECT job_result, job_oper_code FROM jobs_report"));
    const std::string log = Log("jobs.log");
    EXPECT_NE(log.find("New job report guid      : '"), std::string::npos) << log;
    EXPECT_NE(log.find("' ... Ok"), std::string::npos) << log;

    // Listed with its description and wipe record.
    _STUB_JOB_QUERY_REPORT_INFO q{};
    q.flags = kJobReportQueryFillData;
    ASSERT_EQ(Act(919, &q), 0u);
    ASSERT_EQ(+q.count, 1u);
    ASSERT_NE(+q.items, nullptr);
    EXPECT_EQ(+q.items[0].actCode, 269u);
    EXPECT_EQ(+q.items[0].result, 0u);
    EXPECT_NE(q.items[0].description[0], 0);
    EXPECT_NE(+q.items[0].data, nullptr);
    EXPECT_EQ(Text(q.items[0].reportGuid),
              Sql("jdb_report.db", "SELECT job_report_guid FROM jobs_report"));
    EXPECT_EQ(CStubMan::FreeStubActMemory(919, &q), 0u);
    EXPECT_EQ(+q.items, nullptr);

    // Exported to a file of its own, which sqlite3 reads.
    const std::string file = m_work / "exported.db";
    _STUB_JOB_QUERY_REPORT_INFO ex{};
    std::snprintf(ex.file.path, sizeof ex.file.path, "%s", file.c_str());
    ASSERT_EQ(Act(922, &ex), 0u);
    EXPECT_EQ(+ex.count, 1u);
    EXPECT_EQ(core_test::Sql(file, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(core_test::Sql(file, "SELECT job_report_guid, job_oper_code FROM jobs_report"),
              Sql("jdb_report.db", "SELECT job_report_guid, job_oper_code FROM jobs_report"));
    CStubMan::FreeStubActMemory(922, &ex);
    EXPECT_NE(Log("jobs.log").find("Total reports exported: 1"), std::string::npos);

    // Deleted here, then imported back from that file.
    _STUB_JOB_QUERY_REPORT_INFO del{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(
        Sql("jdb_report.db", "SELECT job_report_guid FROM jobs_report").c_str(), &del.reportGuid);
    ASSERT_EQ(Act(920, &del), 0u);
    EXPECT_EQ(+del.count, 1u);
    EXPECT_EQ(Rows("jdb_report.db", "jobs_report"), "0");
    _STUB_JOB_QUERY_REPORT_INFO im{};
    std::snprintf(im.file.path, sizeof im.file.path, "%s", file.c_str());
    ASSERT_EQ(Act(921, &im), 0u);
    EXPECT_EQ(+im.count, 1u);
    CStubMan::FreeStubActMemory(921, &im);
    EXPECT_EQ(Rows("jdb_report.db", "jobs_report"), "1");
}

TEST_F(HistReports, TheReportGuidGoesBackIntoTheWipeRequest) {
    _WIPE_PARAMETERS params{};
    params.WipeMethodNumber = 3;
    _WIPE_REPORT_INFO report{};
    report.result = 0;
    ASSERT_EQ(m_man->JOB_JobReport_Create(269, &params, 1700000000, 1700000100, 0, &report), 0u);
    _GUID written{};
    std::memcpy(&written, params.ReportID, sizeof written);
    EXPECT_EQ(Text(written), Sql("jdb_report.db", "SELECT job_report_guid FROM jobs_report"));
    EXPECT_EQ(Sql("jdb_report.db", "SELECT job_start_time, job_end_time FROM jobs_report"),
              "1700000000|1700000100");
}

TEST_F(HistReports, OnlyTheWipeHasReports) {
    _WIPE_PARAMETERS params{};
    _WIPE_REPORT_INFO report{};
    EXPECT_EQ(m_man->JOB_JobReport_Create(270, &params, 1, 2, 0, &report), api::kEngNotImplemented);
    EXPECT_NE(Log("jobs.log").find("!!!Error: Job code 270 is not implemented"), std::string::npos);
    _STUB_JOB_QUERY_REPORT_INFO q{};
    ASSERT_EQ(Act(919, &q), 0u);
    EXPECT_EQ(+q.count, 0u);
}

// A zeroed query names no report: deleting with it removes nothing unless
// the caller sets the delete-all bit.
TEST_F(HistReports, DeletingEveryReportNeedsTheDeleteAllBit) {
    _WIPE_REPORT_INFO report{};
    for (int i = 0; i < 2; ++i) {
        _WIPE_PARAMETERS params{};
        ASSERT_EQ(m_man->JOB_JobReport_Create(269, &params, 1700000000, 1700000001, 0, &report),
                  0u);
    }
    _STUB_JOB_QUERY_REPORT_INFO none{};
    EXPECT_EQ(Act(920, &none), api::kEngBadParam);
    EXPECT_EQ(Sql("jdb_report.db", "SELECT count(*) FROM jobs_report"), "2");
    _STUB_JOB_QUERY_REPORT_INFO all{};
    all.flags = kJobReportQueryDeleteAll;
    ASSERT_EQ(Act(920, &all), 0u);
    EXPECT_EQ(+all.count, 2u);
    EXPECT_EQ(Sql("jdb_report.db", "SELECT count(*) FROM jobs_report"), "0");
    EXPECT_NE(Log("jobs.log").find("Total items deleted: 2"), std::string::npos);
}

TEST_F(HistReports, RecordChecksAndGenerationWithoutSettings) {
    std::vector<uint8_t> shortRecord(sizeof(_STUB_JOB_QUERY_REPORT_INFO) - 1);
    for (uint32_t code : {919u, 920u, 921u, 922u, 923u}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Act(code, shortRecord.data(), shortRecord.size()), api::kEngParamTooSmall);
        EXPECT_EQ(Act(code, nullptr, sizeof(_STUB_JOB_QUERY_REPORT_INFO)), api::kEngBadParam);
    }
    ASSERT_EQ(CStubMan::m_pZuvReporting, nullptr);
    _STUB_JOB_QUERY_REPORT_INFO q{};
    EXPECT_EQ(Act(923, &q), api::kEngBadParam);
    EXPECT_NE(Log("jobs.log").find("!!!Error: Reporting info is not set ... Failed"),
              std::string::npos);
}

}  // namespace
