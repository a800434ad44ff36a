// Power cuts in the middle of the history and report writes: a child runs
// the write with the cut armed after k writes, k swept until it finishes;
// after each cut the file is whole (integrity "ok"), holds the old rows or
// the new ones, lists, and takes the next write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "dev/dev.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_report.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/tests/hist_kit.h"

namespace {

using hist_kit::GuidOf;
using hist_kit::GuidText;
using hist_kit::HexLiteral;
using hist_kit::Sqlite3;

std::string HistoryFixture(uint32_t version, unsigned rows) {
    std::vector<uint8_t> ctrl(176, 0);
    ctrl[0] = 0x07;
    ctrl[1] = 0x02;
    std::string s =
        "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);\n"
        "CREATE TABLE jobs_history(job_history_guid TEXT PRIMARY KEY NOT NULL, job_guid TEXT, "
        "job_unc_guid TEXT, job_start_time INT NOT NULL, job_start_date TEXT NOT NULL, "
        "job_result INT NOT NULL, job_history_state INT NOT NULL, job_history_ctrl_buf BLOB NOT "
        "NULL, job_oper_code INT NOT NULL, job_oper_buf BLOB, job_add_buf1 BLOB, job_add_buf2 "
        "BLOB, job_add_buf3 BLOB, job_arc_type INT, job_arc_src_history_guid TEXT, "
        "job_arc_base_history_guid TEXT, job_arc_guid INT, job_arc_index INT);\n"
        "INSERT INTO jobs_base VALUES(" +
        hist_kit::BaseControl(version) + ");\n";
    for (unsigned n = 1; n <= rows; ++n) {
        s += "INSERT INTO jobs_history VALUES('" + GuidText(n) + "', '" + GuidText(50 + n % 2) +
             "', NULL, " + std::to_string(1704067200 + n) + ", '20240101', " +
             std::to_string(n % 2) + ", 0, " + HexLiteral(ctrl) +
             ", 0, zeroblob(3000), NULL, NULL, NULL, 0, NULL, NULL, " + std::to_string(n) +
             ", 0);\n";
    }
    return s;
}

std::string ReportFixture(unsigned from, unsigned to) {
    std::string s =
        "CREATE TABLE jobs_report(job_report_guid TEXT PRIMARY KEY NOT NULL, job_history_guid "
        "TEXT, job_start_time INT NOT NULL, job_start_date TEXT NOT NULL, job_end_time INT, "
        "job_end_date TEXT, job_result INT NOT NULL, job_oper_code INT NOT NULL, job_add_buf1 "
        "BLOB, job_short_desc TEXT);\n";
    for (unsigned n = from; n <= to; ++n) {
        s += "INSERT INTO jobs_report VALUES('" + GuidText(n) + "', NULL, " +
             std::to_string(1704067200 + n) + ", '', -1, '', " + std::to_string(n % 2) +
             ", 12, zeroblob(2000), 'wipe');\n";
    }
    return s;
}

class HistCut : public testing::Test {
protected:
    void SetUp() override {
        if (!plat::testing::HaveTool("sqlite3")) {
            ORV_TOOL_MISSING("sqlite3 is not installed");
        }
    }

    struct Sweep {
        const char* name;
        std::function<void()> plant;  // the file before the write
        std::function<uint32_t()> work;
        std::function<std::string()> rows;  // what the file holds
        std::string before, after;
        std::function<uint32_t()> next;  // a further write that must work
    };

    void Run(const Sweep& s) {
        SCOPED_TRACE(s.name);
        bool finished = false;
        int cuts = 0;
        for (uint64_t k = 1; k < 400 && !finished; ++k) {
            SCOPED_TRACE(k);
            s.plant();
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                plat::ArmPowerCut(k);
                ::_exit(s.work() == 0 ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == plat::kPowerCutExitStatus) << code;
            finished = code == 0;
            cuts += code == plat::kPowerCutExitStatus;
            const std::string rows = s.rows();
            EXPECT_TRUE(rows == s.before || rows == s.after) << rows;
            EXPECT_EQ(s.next(), 0u);
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(cuts, 0);
    }

    hist_kit::DataFolder m_folder;
};

TEST_F(HistCut, HistoryDeleteUpdateAndUpgrade) {
    StubJobDb_History db(true);
    const std::string path = db.Path();
    auto plant = [&](uint32_t version) {
        return [&, version] {
            std::remove(path.c_str());
            std::remove((path + "-journal").c_str());
            plat::testing::RunShell("rm -f " + plat::testing::Quote(m_folder.JobsDir()) +
                                    "/jdb_history_*");
            ASSERT_TRUE(hist_kit::Sqlite3Script(path, HistoryFixture(version, 6)));
        };
    };
    // The rows as the next reader gets them, through our own read.
    auto rows = [&](const char* columns) {
        return [&, columns] {
            std::string out;
            _STUB_JOB_QUERY_HISTORY_INFO q{};
            EXPECT_EQ(db.ForEachRow(&q,
                                    [&](const JobHistoryRow& row) {
                                        out += row.historyGuid.substr(0, 8);
                                        if (columns[0] == 'r') {
                                            out += ":" + std::to_string(row.result);
                                        }
                                        out += ",";
                                        return true;
                                    }),
                      0u);
            EXPECT_EQ(Sqlite3(path, "PRAGMA integrity_check"), "ok");
            EXPECT_EQ(Sqlite3(path,
                              "SELECT length(base_ctrl_buf), hex(substr(base_ctrl_buf, 5, "
                              "33)) FROM jobs_base"),
                      "165|0008" + std::string(62, '0'));
            return out;
        };
    };
    auto next = [&] {
        _STUB_JOB_QUERY_HISTORY_INFO q{};
        q.historyGuid = GuidOf(GuidText(99));
        return db.RwActionList_History(kJobHistoryDelete, nullptr, &q, false, nullptr, nullptr);
    };
    auto ids = [](std::initializer_list<unsigned> ns, const char* suffix = "") {
        std::string s;
        for (unsigned n : ns) {
            s += GuidText(n).substr(0, 8) + suffix + ",";
        }
        return s;
    };

    Run({"delete", plant(0x800),
         [&] {
             _STUB_JOB_QUERY_HISTORY_INFO q{};
             q.jobGuid = GuidOf(GuidText(51));
             return db.RwActionList_History(kJobHistoryDelete, nullptr, &q, false, nullptr,
                                            nullptr);
         },
         rows("g"), ids({1, 2, 3, 4, 5, 6}), ids({2, 4, 6}), next});

    std::string allOld, allNew;
    for (unsigned n = 1; n <= 6; ++n) {
        allOld += GuidText(n).substr(0, 8) + ":" + std::to_string(n % 2) + ",";
        allNew += GuidText(n).substr(0, 8) + ":7,";
    }
    Run({"update by filter", plant(0x800),
         [&] {
             // Every failed entry not in state History: several rows, one
             // statement.
             uint64_t arc = 0;
             return db.RwAction_History(kJobHistoryUpdate, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, 0, 7, nullptr, nullptr, nullptr,
                                        kJobHistoryFilterNotHistory, nullptr, nullptr, nullptr,
                                        nullptr, &arc, 0xFFFFFFFF, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr) == 0
                        ? 0u
                        : 1u;
         },
         rows("r"), allOld, allNew, next});

    Run({"upgrade", plant(0x700),
         [&] {
             _STUB_JOB_QUERY_HISTORY_INFO q{};
             return db.ForEachRow(&q, [](const JobHistoryRow&) { return true; });
         },
         rows("g"), ids({1, 2, 3, 4, 5, 6}), ids({1, 2, 3, 4, 5, 6}), next});
}

TEST_F(HistCut, ReportImportAndExport) {
    StubJobDb_Report db(true);
    const std::string path = db.Path();
    const std::string other = m_folder / "other.db";
    const std::string exported = m_folder / "exported.db";
    auto guids = [&](const std::string& file) {
        EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check"), "ok") << file;
        return Sqlite3(file,
                       "SELECT group_concat(substr(job_report_guid, 1, 8)) FROM (SELECT "
                       "job_report_guid FROM jobs_report ORDER BY 1)");
    };
    auto list = [&](unsigned from, unsigned to) {
        std::string s;
        for (unsigned n = from; n <= to; ++n) {
            s += (s.empty() ? "" : ",") + GuidText(n).substr(0, 8);
        }
        return s;
    };
    auto mine = [&] {
        std::remove(path.c_str());
        std::remove((path + "-journal").c_str());
        ASSERT_TRUE(hist_kit::Sqlite3Script(
            path,
            "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);\nINSERT INTO jobs_base "
            "VALUES(" +
                hist_kit::BaseControl(kJobDbVersionReport) + ");\n" + ReportFixture(1, 2)));
    };
    auto next = [&] {
        uint32_t act = 269;
        char guid[40], hist[1] = {}, desc[8] = "next";
        std::snprintf(guid, sizeof guid, "%s", GuidText(500).c_str());
        const uint32_t r = db.RwAction_Report(kJobReportInsert, nullptr, guid, hist, 1, 2, 0, &act,
                                              desc, nullptr, nullptr);
        _STUB_JOB_QUERY_REPORT_INFO q{};
        q.reportGuid = GuidOf(GuidText(500));
        const uint32_t d = db.RwActionList_Report(kJobReportDelete, nullptr, &q, 0, nullptr);
        return r != 0 ? r : d;
    };

    Run({"import",
         [&] {
             mine();
             std::remove(other.c_str());
             ASSERT_TRUE(hist_kit::Sqlite3Script(other, ReportFixture(3, 12)));
         },
         [&] {
             _STUB_JOB_QUERY_REPORT_INFO q{};
             std::snprintf(q.file.path, sizeof q.file.path, "%s", other.c_str());
             const uint32_t r = db.RwActionList_Report(kJobReportImport, nullptr, &q, 0, nullptr);
             Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(&q, nullptr);
             return r;
         },
         [&] {
             hist_kit::ExpectSound(path, kJobDbVersionReport);
             return guids(path);
         },
         list(1, 2), list(1, 12), next});

    Run({"export over an earlier export",
         [&] {
             mine();
             // The earlier export: a report database of ours with 40 to 45.
             std::remove(exported.c_str());
             ASSERT_TRUE(hist_kit::Sqlite3Script(
                 exported,
                 "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);\nINSERT INTO "
                 "jobs_base VALUES(" +
                     hist_kit::BaseControl(kJobDbVersionReport) + ");\n" + ReportFixture(40, 45)));
         },
         [&] {
             _STUB_JOB_QUERY_REPORT_INFO q{};
             std::snprintf(q.file.path, sizeof q.file.path, "%s", exported.c_str());
             return db.RwActionList_Report(kJobReportExport, nullptr, &q, 0, nullptr);
         },
         [&] { return guids(exported); }, list(40, 45), list(1, 2), next});
}

}  // namespace

namespace {

// Two processes writing the history at once: every insert and update of
// both lands, none fails on the other's lock.
TEST_F(HistCut, TwoWritersAtOnceLoseNothing) {
    StubJobDb_History db(true);
    const std::string path = db.Path();
    constexpr unsigned kEach = 60;
    auto writer = [&](unsigned first) {
        for (unsigned n = first; n < first + kEach; ++n) {
            char guid[40];
            std::snprintf(guid, sizeof guid, "%s", GuidText(n).c_str());
            std::vector<uint8_t> ctrl(176, 0);
            ctrl[0] = 0x07;
            ctrl[1] = 0x02;
            uint8_t* c = ctrl.data();
            uint64_t start = 1704067200 + n;
            uint32_t act = 833;
            uint8_t state = 1;
            if (db.RwAction_History(kJobHistoryInsert, nullptr, guid, nullptr, nullptr, &start, &c,
                                    ctrl.size(), 0x1116F, &act, nullptr, nullptr, 0, &state,
                                    nullptr, nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
                return 1;
            }
            if (db.RwAction_History(kJobHistoryUpdate, nullptr, guid, nullptr, nullptr, nullptr,
                                    nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr) != 0) {
                return 2;
            }
        }
        return 0;
    };
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            ::_exit(writer(1 + i * kEach));
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(Sqlite3(path, "SELECT count(*), sum(job_result) FROM jobs_history"),
              std::to_string(2 * kEach) + "|0");
    hist_kit::ExpectSound(path, kJobDbVersionHistory);
}

}  // namespace
