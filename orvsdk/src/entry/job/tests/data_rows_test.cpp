// The jobs database's tables, statements and row operations, checked with
// the sqlite3 program: the schema it shows, the values it reads back, the
// control table after every operation and the file's integrity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_keys.h"
#include "entry/job/tests/data_testkit.h"
#include "entry/stub1man.h"
#include "testing/tools.h"

namespace {

using namespace data_testkit;
using plat::testing::Quote;
using plat::testing::RunShellStdout;
using namespace Stub_JobSupp_Jdb;

TEST(DataStatements, JobListStatements) {
    using F = StubJobDb_Data::ListFilter;
    const std::string cols =
        "SELECT job_guid, job_unc_guid, job_data_ctrl_buf, job_oper_code, job_oper_buf, job_type";
    struct Case {
        int32_t action;
        uint32_t major;
        F filter;
        std::string sql;
    } cases[] = {
        {StubJobDb_Data::kDataList, 15, F{}, cols + ", job_add_buf3, job_add_buf4 FROM jobs_data"},
        {StubJobDb_Data::kDataList, 15, F{false, false, 2, false, 0, 0},
         cols + ", job_add_buf3, job_add_buf4 FROM jobs_data WHERE ( job_oper_code = ? OR "
                "job_oper_code = ? )"},
        // An 11th code has no place.
        {StubJobDb_Data::kDataList, 15, F{false, false, 11, false, 0, 0}, ""},
        {StubJobDb_Data::kDataList, 15, F{true, true, 1, true, 10, 0},
         cols + ", job_add_buf3, job_add_buf4 FROM jobs_data WHERE job_guid = ? AND "
                "job_unc_guid = ? AND ( job_oper_code = ? ) AND job_type = ? LIMIT 10"},
        {StubJobDb_Data::kDataList, 15, F{false, false, 0, false, 10, 5},
         cols + ", job_add_buf3, job_add_buf4 FROM jobs_data LIMIT 10 OFFSET 5"},
        // The skip count counts only with a limit.
        {StubJobDb_Data::kDataList, 15, F{false, false, 0, false, 0, 5},
         cols + ", job_add_buf3, job_add_buf4 FROM jobs_data"},
        {StubJobDb_Data::kDataExport, 15, F{},
         cols + ", job_add_buf1, job_add_buf2, job_add_buf3, job_add_buf4 FROM jobs_data"},
        {StubJobDb_Data::kDataImport, 11, F{}, cols + ", job_add_buf1 FROM jobs_data"},
        {StubJobDb_Data::kDataImport, 13, F{},
         cols + ", job_add_buf1, job_add_buf2 FROM jobs_data"},
        {StubJobDb_Data::kDataImport, 14, F{},
         cols + ", job_add_buf1, job_add_buf2, job_add_buf3, job_add_buf4 FROM jobs_data"},
    };
    // The 11-code case: the first code and nine more.
    std::string ten = "( job_oper_code = ?";
    for (int i = 1; i < 10; ++i) {
        ten += " OR job_oper_code = ?";
    }
    cases[2].sql = cols + ", job_add_buf3, job_add_buf4 FROM jobs_data WHERE " + ten + " )";
    for (const Case& c : cases) {
        EXPECT_EQ(StubJobDb_Data::JobListSql(c.action, c.major, c.filter), c.sql)
            << "action " << c.action << " major " << c.major;
    }
    EXPECT_EQ(StubJobDb_Data::UncListSql(true, 3, 2),
              "SELECT job_unc_guid, job_unc_ctrl_buf, job_unc_buf FROM jobs_unc WHERE "
              "job_unc_guid = ? LIMIT 3 OFFSET 2");
}

TEST(DataStatements, ActCodeIndex) {
    const uint32_t table[] = {833, 836, 858, 857, 835, 838, 869, 834, 837, 863, 840, 872, 269};
    for (uint32_t i = 0; i < 13; ++i) {
        EXPECT_EQ(StubJobDb_Data::ActCodeToIndex(table[i]), i);
        EXPECT_EQ(StubJobDb_Data::IndexToActCode(i), table[i]);
    }
    EXPECT_EQ(StubJobDb_Data::ActCodeToIndex(1000), 65535u);
    EXPECT_EQ(StubJobDb_Data::ActCodeToIndex(0), 65535u);
    EXPECT_EQ(StubJobDb_Data::IndexToActCode(13), 0u);
    EXPECT_EQ(StubJobDb_Data::IndexToActCode(65535), 0u);
    EXPECT_EQ(StubJobDb_Data::IndexToActCode(0xFFFFFFFFu), 0u);
}

TEST(DataStatements, ControlRecordReaders) {
    std::vector<uint8_t> good = Control();
    _JOB_DATA_CONTROL_INFO out{};
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobDataControl(good.data(), good.size(), &out), 0u);
    EXPECT_STREQ(out.name, "nightly");
    const uint64_t start = out.lastStartTime;  // packed: no reference to it
    EXPECT_EQ(start, ~uint64_t{0});
    // Another minor version is the same format.
    std::vector<uint8_t> minor = Control(0x06FF);
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobDataControl(minor.data(), minor.size(), nullptr), 0u);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> older = Control(0x0504);
    struct {
        const uint8_t* data;
        size_t size;
    } bad[] = {{good.data(), good.size() - 1},
               {longer.data(), longer.size()},
               {older.data(), older.size()},
               {good.data(), 0}};
    for (const auto& b : bad) {
        EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobDataControl(b.data, b.size, &out), kJdbErrDataVersion)
            << b.size;
    }
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobDataControl(nullptr, 2327, nullptr), api::kEngBadParam);

    _JOB_UNC_CONTROL_INFO unc{};
    Stub_JobSupp_Jdb_InitJobUncControl(&unc);
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobUncControl(&unc, sizeof(unc), nullptr), 0u);
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobUncControl(&unc, sizeof(unc) - 1, nullptr),
              kJdbErrDataVersion);
    unc.version = 0x0201;
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobUncControl(&unc, sizeof(unc), nullptr), kJdbErrDataVersion);
    _JOB_ZUV_CONTROL_INFO zuv{};
    Stub_JobSupp_Jdb_InitJobZuvControl(&zuv);
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobZuvControl(&zuv, sizeof(zuv), nullptr), 0u);
    EXPECT_EQ(Stub_JobSupp_Jdb_ReadJobZuvControl(&zuv, sizeof(zuv) + 1, nullptr),
              kJdbErrDataVersion);
}

TEST_F(DataDbTool, SchemaIsTheTablesStatements) {
    REQUIRE_SQLITE3();
    ASSERT_EQ(AddJob(kJob, 833, 1), 0u);
    // SQLite keeps each statement as given, without "IF NOT EXISTS".
    auto stored = [](std::string s) {
        const std::string ine = "IF NOT EXISTS ";
        s.erase(s.find(ine), ine.size());
        return s + ";";
    };
    EXPECT_EQ(Sql(".schema"), "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);\n" +
                                  stored(StubJobDb_Data::kCreateJobsData) + "\n" +
                                  stored(StubJobDb_Data::kCreateJobsUnc) + "\n" +
                                  stored(StubJobDb_Data::kCreateJobsZuv));
}

TEST_F(DataDbTool, ActCodeAndJobTypeAsStoredAndReadBack) {
    REQUIRE_SQLITE3();
    struct Case {
        const char* guid;
        uint32_t act;
        uint32_t type;
        const char* stored;  // job_oper_code|job_type as sqlite3 shows them
        uint32_t readAct;
        uint32_t readType;
    } cases[] = {
        {kJob, 863, 2, "9|1", 863, 2},
        {kJob2, 1000, 1, "65535|0", 0, 1},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3303", 269, 0, "12|0", 269, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(AddJob(c.guid, c.act, c.type), 0u) << c.guid;
        EXPECT_EQ(Sql(std::string("SELECT job_oper_code, job_type FROM jobs_data WHERE "
                                  "job_guid = '") +
                      c.guid + "'"),
                  c.stored);
        uint32_t act = 1;
        uint32_t type = 0;
        ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, c.guid, nullptr, nullptr,
                                      0, &type, &act, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u);
        EXPECT_EQ(act, c.readAct) << c.guid;
        EXPECT_EQ(type, c.readType) << c.guid;
    }
    // A NULL code (a foreign row) reads as the first act of the table.
    Sql(std::string("UPDATE jobs_data SET job_oper_code = 99 WHERE job_guid = '") + kJob + "'");
    uint32_t act = 1;
    ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob, nullptr, nullptr, 0,
                                  nullptr, &act, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(act, 0u);
}

TEST_F(DataDbTool, GetGivesBackWhatAddStored) {
    REQUIRE_SQLITE3();
    ASSERT_EQ(AddJob(kJob, 833, 1, kShare, {5, 6, 7, 8, 9}), 0u);
    char unc[StubJobDb_Data::kGuidTextSize] = {};
    uint8_t* ctrl = nullptr;
    uint8_t* oper = nullptr;
    uint32_t operLength = 0;
    uint8_t* add[4] = {};
    uint32_t addLength[4] = {7, 7, 7, 7};
    ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob, unc, &ctrl, 0, nullptr,
                                  nullptr, &oper, &operLength, &add[0], &addLength[0], &add[1],
                                  &addLength[1], &add[2], &addLength[2], &add[3], &addLength[3]),
              0u);
    std::unique_ptr<uint8_t[]> free[] = {
        std::unique_ptr<uint8_t[]>(ctrl),   std::unique_ptr<uint8_t[]>(oper),
        std::unique_ptr<uint8_t[]>(add[0]), std::unique_ptr<uint8_t[]>(add[1]),
        std::unique_ptr<uint8_t[]>(add[2]), std::unique_ptr<uint8_t[]>(add[3])};
    EXPECT_STREQ(unc, kShare);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_STREQ(reinterpret_cast<_JOB_DATA_CONTROL_INFO*>(ctrl)->name, "nightly");
    EXPECT_EQ(std::vector<uint8_t>(oper, oper + operLength), (std::vector<uint8_t>{5, 6, 7, 8, 9}));
    EXPECT_EQ(addLength[0], 3u);
    EXPECT_EQ(add[1], nullptr);
    EXPECT_EQ(addLength[1], 0u);  // NULL column: no buffer
    EXPECT_EQ(addLength[2], 3u);
    EXPECT_EQ(add[3], nullptr);
    // A buffer that already holds a share GUID is not overwritten.
    char given[StubJobDb_Data::kGuidTextSize] = "x";
    EXPECT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob, given, nullptr, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_STREQ(given, "x");
}

TEST_F(DataDbTool, RowFailures) {
    REQUIRE_SQLITE3();
    uint8_t* none = nullptr;
    uint32_t act = 0;
    // Before the file exists, reads and deletes find no database.
    EXPECT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob, nullptr, &none, 0,
                                  nullptr, &act, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              kJdbErrCannotOpen);
    ASSERT_EQ(AddJob(kJob, 833, 1), 0u);
    EXPECT_EQ(AddJob(kJob, 836, 1), kJdbErrExists);
    EXPECT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob2, nullptr, &none, 0,
                                  nullptr, &act, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              kJdbErrNotFound);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataDelete, nullptr, kJob2, nullptr, nullptr, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              kJdbErrNotFound);
    // An update of a job that is not there changes nothing and says so.
    std::vector<uint8_t> ctrl = Control();
    uint8_t* c = ctrl.data();
    EXPECT_EQ(
        m_db->RwAction_Data(StubJobDb_Data::kDataUpdate, nullptr, kJob2, nullptr, &c,
                            static_cast<uint32_t>(ctrl.size()), nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        kJdbErrNotFound);
    // A control record no reader takes is not stored; nor is a job without
    // a GUID, nor an update of nothing.
    EXPECT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataUpdate, nullptr, kJob, nullptr, &c,
                                  static_cast<uint32_t>(ctrl.size() - 1), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              api::kEngBadParam);
    EXPECT_EQ(AddJob("", 833, 1), api::kEngBadParam);
    EXPECT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataUpdate, nullptr, kJob, nullptr, nullptr, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              api::kEngBadParam);
    EXPECT_EQ(Sql("SELECT count(*) FROM jobs_data"), "1");
    // A stored control record cut short (a foreign or damaged row) is not
    // handed out as a whole one.
    Sql(std::string("UPDATE jobs_data SET job_data_ctrl_buf = zeroblob(2326) WHERE job_guid = '") +
        kJob + "'");
    EXPECT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob, nullptr, &none, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              kJdbErrDataVersion);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataDelete, nullptr, kJob, nullptr, nullptr, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(Sql("SELECT count(*) FROM jobs_data"), "0");
}

TEST_F(DataDbTool, UpdateOfTheControlRecordChangesOnlyIt) {
    REQUIRE_SQLITE3();
    ASSERT_EQ(AddJob(kJob, 833, 2, kShare), 0u);
    const std::string others =
        "SELECT job_guid, job_unc_guid, job_oper_code, hex(job_oper_buf), job_type, "
        "hex(job_add_buf1), hex(job_add_buf2), hex(job_add_buf3), hex(job_add_buf4) FROM "
        "jobs_data";
    const std::string before = Sql(others);
    std::vector<uint8_t> ctrl = Control();
    reinterpret_cast<_JOB_DATA_CONTROL_INFO*>(ctrl.data())->lastResult = kJdbErrTerminated;
    uint8_t* c = ctrl.data();
    ASSERT_EQ(
        m_db->RwAction_Data(StubJobDb_Data::kDataUpdate, nullptr, kJob, nullptr, &c,
                            static_cast<uint32_t>(ctrl.size()), nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        0u);
    EXPECT_EQ(Sql(others), before);
    EXPECT_EQ(Sql("SELECT hex(substr(job_data_ctrl_buf, 650, 4)) FROM jobs_data"), "6F110100");
    // The share GUID given as an empty text is taken away.
    char empty[StubJobDb_Data::kGuidTextSize] = {};
    ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataUpdate, nullptr, kJob, empty, nullptr, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(Sql("SELECT job_unc_guid IS NULL, job_oper_code, job_type FROM jobs_data"), "1|0|1");
}

TEST_F(DataDbTool, ShareAndAccountRows) {
    REQUIRE_SQLITE3();
    _JOB_UNC_CONTROL_INFO unc{};
    Stub_JobSupp_Jdb_InitJobUncControl(&unc);
    std::snprintf(unc.name, sizeof(unc.name), "office");
    uint8_t* c = reinterpret_cast<uint8_t*>(&unc);
    std::vector<uint8_t> item(40, 0x5a);
    uint8_t* i = item.data();
    uint32_t itemLength = 40;
    ASSERT_EQ(m_db->RwAction_Unc(StubJobDb_Data::kUncAdd, nullptr, kShare, &c, sizeof(unc), &i,
                                 &itemLength),
              0u);
    EXPECT_EQ(m_db->RwAction_Unc(StubJobDb_Data::kUncAdd, nullptr, kShare, &c, sizeof(unc), &i,
                                 &itemLength),
              kJdbErrExists);
    EXPECT_EQ(Sql("SELECT job_unc_guid, length(job_unc_ctrl_buf), length(job_unc_buf) FROM "
                  "jobs_unc"),
              std::string(kShare) + "|1112|40");
    uint8_t* gotCtrl = nullptr;
    uint8_t* gotItem = nullptr;
    uint32_t gotLength = 0;
    ASSERT_EQ(m_db->RwAction_Unc(StubJobDb_Data::kUncGet, nullptr, kShare, &gotCtrl, 0, &gotItem,
                                 &gotLength),
              0u);
    EXPECT_STREQ(reinterpret_cast<_JOB_UNC_CONTROL_INFO*>(gotCtrl)->name, "office");
    EXPECT_EQ(gotLength, 40u);
    delete[] gotCtrl;
    delete[] gotItem;
    std::vector<uint8_t> other(8, 1);
    uint8_t* o = other.data();
    uint32_t otherLength = 8;
    ASSERT_EQ(m_db->RwAction_Unc(StubJobDb_Data::kUncUpdate, nullptr, kShare, nullptr, 0, &o,
                                 &otherLength),
              0u);
    EXPECT_EQ(Sql("SELECT hex(job_unc_buf), length(job_unc_ctrl_buf) FROM jobs_unc"),
              "0101010101010101|1112");
    ASSERT_EQ(m_db->RwAction_Unc(StubJobDb_Data::kUncDelete, nullptr, kShare, nullptr, 0, nullptr,
                                 nullptr),
              0u);
    EXPECT_EQ(m_db->RwAction_Unc(StubJobDb_Data::kUncDelete, nullptr, kShare, nullptr, 0, nullptr,
                                 nullptr),
              kJdbErrNotFound);
    EXPECT_EQ(
        m_db->RwAction_Unc(StubJobDb_Data::kUncGet, nullptr, kShare, &gotCtrl, 0, nullptr, nullptr),
        kJdbErrNotFound);

    _JOB_ZUV_CONTROL_INFO zuv{};
    Stub_JobSupp_Jdb_InitJobZuvControl(&zuv);
    uint8_t* z = reinterpret_cast<uint8_t*>(&zuv);
    ASSERT_EQ(m_db->RwAction_Zuv(StubJobDb_Data::kZuvAdd, nullptr, kJob, &z, sizeof(zuv), &i,
                                 &itemLength),
              0u);
    ASSERT_EQ(
        m_db->RwAction_Zuv(StubJobDb_Data::kZuvUpdate, nullptr, kJob, nullptr, 0, &o, &otherLength),
        0u);
    ASSERT_EQ(m_db->RwAction_Zuv(StubJobDb_Data::kZuvGet, nullptr, kJob, nullptr, 0, &gotItem,
                                 &gotLength),
              0u);
    EXPECT_EQ(std::vector<uint8_t>(gotItem, gotItem + gotLength), other);
    delete[] gotItem;
    // Accounts have no delete.
    EXPECT_EQ(
        m_db->RwAction_Zuv(StubJobDb_Data::kZuvList, nullptr, kJob, nullptr, 0, nullptr, nullptr),
        api::kEngBadParam);
}

}  // namespace
