// Share and account items: the path check, the records stored and read
// through the jobs database with their secrets under the local key, old
// records re-keyed, refusals that write nothing, the job path check and
// the operation descriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "dev/dev.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/log_file.h"
#include "stub1/testing/log_harness.h"
#include "testing/tools.h"
#include "zodure/zodure.h"

namespace {

using namespace Stub_JobSupp;
using Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO;
using Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobUnc_FillInfo;
using Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobZuv_FillInfo;

constexpr uint32_t kPathNotValid = api::kEngPathNotValid;
constexpr const char* kShareGuid = "6b29fc40-ca47-1067-b31d-00dd010662da";
constexpr const char* kAccountGuid = "7c3a0d51-db58-2178-c42e-11ee121773eb";
constexpr const char* kPassword = "Tr0ub4dor&3x";
constexpr const char* kUser = "ALICE-ON-SHARE";

_STUB_JOB_UNC_ITEM Share(const char* path, uint8_t kind = 1) {
    _STUB_JOB_UNC_ITEM item{};
    std::snprintf(item.name, sizeof(item.name), "%s", "office");
    std::snprintf(item.path, sizeof(item.path), "%s", path);
    item.credentials.kind = kind;
    std::snprintf(item.credentials.smb.smbUser, 277, "%s", kUser);
    std::snprintf(item.credentials.smb.smbPassword, 33, "%s", kPassword);
    return item;
}

TEST(JobUncCheck, NetworkPathsPassAndKindZeroBecomesOne) {
    struct Case {
        const char* path;
        uint8_t kind;
        uint32_t result;
        uint8_t kindAfter;
    };
    const Case cases[] = {
        {"//server/share", 0, 0, 1},
        {"//server/share/dir", 1, 0, 1},
        {"/Volumes/share", 0, kPathNotValid, 1},
        {"server/share", 1, kPathNotValid, 1},
        {"", 0, kPathNotValid, 1},
    };
    for (const Case& c : cases) {
        _STUB_JOB_UNC_ITEM item = Share(c.path, c.kind);
        EXPECT_EQ(Stub_JobSupp_CheckJobUncItem(nullptr, kShareGuid, &item, nullptr), c.result)
            << c.path;
        EXPECT_EQ(item.credentials.kind, c.kindAfter) << c.path;
    }
    // A path that fills its field without an end is no path.
    _STUB_JOB_UNC_ITEM item = Share("//s/x");
    std::memset(item.path, 'a', sizeof(item.path));
    item.path[0] = item.path[1] = '/';
    EXPECT_EQ(Stub_JobSupp_CheckJobUncItem(nullptr, kShareGuid, &item, nullptr), kPathNotValid);
    EXPECT_EQ(Stub_JobSupp_CheckJobUncItem(nullptr, kShareGuid, nullptr, nullptr),
              api::kEngBadParam);
}

// An act 833 record with the given items (u64 handle, identifier, flags).
std::vector<uint8_t> Backup(const std::vector<std::pair<ObjID_tag, uint32_t>>& items) {
    const size_t n = items.empty() ? 1 : items.size();
    std::vector<uint8_t> r(5625 + 202 * (n - 1), 0);
    const uint32_t count = static_cast<uint32_t>(items.size());
    std::memcpy(&r[5419], &count, 4);
    for (size_t i = 0; i < items.size(); ++i) {
        uint8_t* item = &r[5423 + 202 * i];
        std::memcpy(item + 8, &items[i].first, sizeof(ObjID_tag));
        std::memcpy(item + 164, &items[i].second, 4);
    }
    return r;
}

ObjID_tag Disk(uint32_t number) {
    ObjID_tag id{};
    id.kind = 5;
    id.diskNumber = number;
    return id;
}

ObjID_tag Part(uint32_t disk, uint32_t number, bool primary) {
    ObjID_tag id{};
    id.kind = 6;
    id.diskNumber = disk;
    id.partNumber = number;
    id.flags = primary ? kObjIdPrimary : 0;
    return id;
}

std::string Desc(uint32_t act, const void* record, const char* caller = "") {
    char* text = nullptr;
    uint32_t r = Stub_JobSupp_GetZuvOperDesc(nullptr, &text, caller, act, record);
    std::string s = r == 0 && text != nullptr ? text : "error " + std::to_string(r);
    delete[] text;
    return s;
}

std::string M(int32_t id) {
    return getMessage(id);
}

TEST(JobOperDesc, NotificationTexts) {
    ASSERT_EQ(M(1002), "Backup job operation");
    ASSERT_EQ(M(172), "HDD");
    const std::string base = M(1002);
    struct Case {
        const char* what;
        std::vector<std::pair<ObjID_tag, uint32_t>> items;
        std::string text;
    };
    const Case cases[] = {
        {"a disk and a partition",
         {{Disk(0), 0}, {Part(0, 1, true), 0}},
         base + " (" + M(172) + " 0" + M(479) + ")"},
        {"a skipped item first",
         {{Disk(3), 1}, {Part(1, 2, true), 0}},
         base + " (" + M(172) + " 1, " + M(1843) + ". " + M(88) + " 2)"},
        {"a logical partition",
         {{Part(2, 5, false), 0}},
         base + " (" + M(172) + " 2, " + M(1843) + ". " + M(89) + " 5)"},
        {"the whole computer", {{Disk(0), 0x100}}, base + " (" + M(480) + ")"},
        {"an unknown object", {{ObjID_tag{}, 0}}, base + " (" + M(283) + ")"},
        {"nothing", {}, base},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = Backup(c.items);
        EXPECT_EQ(Desc(833, r.data()), c.text) << c.what;
    }
    // The caller's text comes first; the other acts have their messages.
    std::vector<uint8_t> r = Backup({{Disk(4), 0}});
    EXPECT_EQ(Desc(833, r.data(), "Nightly"), "Nightly (" + M(172) + " 4)");
    const std::pair<uint32_t, int32_t> acts[] = {
        {834, 1009}, {837, 1010}, {858, 1006}, {869, 1007}, {872, 1008}};
    for (const auto& [act, message] : acts) {
        EXPECT_EQ(Desc(act, nullptr), M(message)) << act;
    }
    std::vector<uint8_t> hv(3375, 0);
    std::memcpy(&hv[1858], "vm-archive", 10);
    EXPECT_EQ(Desc(836, hv.data()), M(1004) + " (vm-archive)");
    std::vector<uint8_t> jdb(2842, 0);
    std::memcpy(&jdb[1857], "jobs-archive", 12);
    EXPECT_EQ(Desc(840, jdb.data()), M(1005) + " (jobs-archive)");
    EXPECT_EQ(Desc(835, nullptr), "error " + std::to_string(api::kEngNotImplemented));
    // A count past the record's end reads only the items inside it.
    std::vector<uint8_t> two = Backup({{Disk(0), 0}, {Disk(1), 0}});
    const uint32_t many = 100000;
    std::memcpy(&two[5419], &many, 4);
    char* text = nullptr;
    ASSERT_EQ(Stub_JobSupp_GetZuvOperDesc(nullptr, &text, "", 833, two.data(), two.size()), 0u);
    EXPECT_EQ(std::string(text), base + " (" + M(172) + " 0" + M(479) + ")");
    delete[] text;
    ASSERT_EQ(Stub_JobSupp_GetZuvOperDesc(nullptr, &text, "", 833, two.data(), 5625), 0u);
    EXPECT_EQ(std::string(text), base + " (" + M(172) + " 0)");
    delete[] text;
    ASSERT_EQ(Stub_JobSupp_GetZuvOperDesc(nullptr, &text, "", 836, hv.data(), 1900), 0u);
    EXPECT_EQ(std::string(text), M(1004));
    delete[] text;
}

TEST(JobOperDesc, WipeReportTexts) {
    _WIPE_REPORT_INFO w{};
    w.isPartition = 1;
    w.wholeObject = 1;
    std::strcpy(w.label, "DATA");
    char* text = nullptr;
    ASSERT_EQ(Stub_JobSupp_GetReportOperDesc(nullptr, &text, 269, &w), 0u);
    EXPECT_EQ(std::string(text),
              M(1011) + " " + M(1012) + " " + M(1014) + " " + M(1016) + " \"DATA\"");
    delete[] text;
    w = {};
    w.diskNumber = 2;
    std::strcpy(w.model, "VBOX HARDDISK");
    ASSERT_EQ(Stub_JobSupp_GetReportOperDesc(nullptr, &text, 269, &w), 0u);
    EXPECT_EQ(std::string(text),
              M(1011) + " " + M(1013) + " " + M(1014) + " " + M(1015) + " 2 \"VBOX HARDDISK\"");
    delete[] text;
    ASSERT_EQ(Stub_JobSupp_GetReportOperDesc(nullptr, &text, 269, nullptr), 0u);
    EXPECT_EQ(std::string(text), "");
    delete[] text;
    EXPECT_EQ(Stub_JobSupp_GetReportOperDesc(nullptr, &text, 833, &w), api::kEngNotImplemented);
    EXPECT_EQ(Stub_JobSupp_GetReportOperDesc(nullptr, &text, 269, &w, sizeof(w) - 1),
              api::kEngParamTooSmall);
}

// Over a jobs database of a fresh data folder.
class JobItemsDb : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        job_keys::ForgetLocalKey();
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
        _STUB_JOB_QUERY_UNC_INFO q{};
        if (JDB_GetJobUncList(m_man.get(), &q, false) == api::kEngNotImplemented) {
            GTEST_SKIP() << "waits for the job service (JDB_GetJobUncList)";
        }
        Stub_JobSupp_ReleaseJobUncItems(&q);
        _STUB_JOB_UNC_ITEM item = Share("//srv/x");
        uint8_t* stored = nullptr;
        if (Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(m_man.get(), &item, &stored, kShareGuid) ==
            api::kEngNotImplemented) {
            GTEST_SKIP() << "waits for the stored share form (UncItem_FillJobFromInfo)";
        }
        Stub_JobSupp_JdbOp_FreeJob(stored);
    }
    void TearDown() override {
        // Whatever a test did, the file stays whole.
        if (m_man != nullptr && ::access(JobsDb().c_str(), F_OK) == 0) {
            if (!plat::testing::HaveTool("sqlite3")) {
                // Not a skip here: the rest of the tear-down must run.
                EXPECT_FALSE(plat::testing::ToolsRequired()) << "sqlite3 is not installed";
            } else {
                std::string out;
                plat::testing::RunShellStdout(
                    "sqlite3 " + plat::testing::Quote(JobsDb()) + " 'PRAGMA integrity_check'",
                    &out);
                EXPECT_EQ(out, "ok\n");
            }
        }
        // The service keeps the jobs folder it found until it is freed.
        JDB_FreeService();
        m_man.reset();
        JDB_FreeService();
        job_keys::ForgetLocalKey();
        LogHarness::TearDown();
    }
    // The row as the service gives it.
    struct Row {
        std::vector<uint8_t> ctrl;
        std::vector<uint8_t> stored;
    };
    static uint32_t ReadShareRow(const char* guid, Row* row) {
        _JOB_UNC_CONTROL_INFO* ctrl = nullptr;
        void* stored = nullptr;
        uint64_t length = 0;
        uint32_t r = JDB_GetJobUnc(guid, &ctrl, &stored, &length);
        if (r == 0) {
            row->ctrl.assign(reinterpret_cast<uint8_t*>(ctrl),
                             reinterpret_cast<uint8_t*>(ctrl) + sizeof(*ctrl));
            row->stored.assign(static_cast<uint8_t*>(stored),
                               static_cast<uint8_t*>(stored) + length);
        }
        delete[] reinterpret_cast<uint8_t*>(ctrl);
        delete[] static_cast<uint8_t*>(stored);
        return r;
    }
    _STUB_JOB_UNC_ITEM ReadShare(const char* guid, bool passwords) {
        Row row;
        EXPECT_EQ(ReadShareRow(guid, &row), 0u);
        _STUB_JOB_UNC_ITEM item{};
        EXPECT_EQ(
            Stub_JobSupp_Jdb_JobUnc_FillInfo(
                m_man.get(), reinterpret_cast<const _JOB_UNC_CONTROL_INFO*>(row.ctrl.data()), &item,
                guid, row.stored.data(), static_cast<uint32_t>(row.stored.size()), passwords),
            0u);
        return item;
    }
    // A share row as an older file holds it: the stored form under the old
    // key, a control record without the local-key mark.
    void PlantLegacyShare(const char* guid, const _STUB_JOB_UNC_ITEM& item) {
        uint8_t* stored = nullptr;
        {
            JobLegacyKeyScope legacy;
            ASSERT_EQ(Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(m_man.get(), &item, &stored, guid),
                      0u);
        }
        _JOB_UNC_CONTROL_INFO ctrl{};
        ctrl.version = Stub_JobSupp_Jdb::kJobUncControlVersion;
        std::strcpy(ctrl.name, "old share");
        uint32_t size = 0;
        std::memcpy(&size, stored, 4);
        const uint64_t length = size;
        ASSERT_EQ(JDB_CreateUpdateJobUnc(true, guid, &ctrl, sizeof(ctrl), stored, &length), 0u);
        Stub_JobSupp_JdbOp_FreeJob(stored);
    }
    std::string JobsDb() {
        char dir[1024] = {};
        JDB_GetDbDir(dir, sizeof(dir), false);
        return std::string(dir) + "/jdb.db";
    }
    // Files of the jobs folder and the logs that hold `text`.
    std::string FilesHolding(const std::string& text) {
        char dir[1024] = {};
        JDB_GetDbDir(dir, sizeof(dir), false);
        std::string out;
        plat::testing::RunShellStdout("grep -rlaF -- " + plat::testing::Quote(text) + " " +
                                          plat::testing::Quote(dir) + " " +
                                          plat::testing::Quote(Logs()) + " 2>/dev/null",
                                      &out);
        return out;
    }

    std::unique_ptr<CStubMan> m_man;
};

TEST_F(JobItemsDb, ShareStoredWithoutClearSecretsAndReadBack) {
    _STUB_JOB_UNC_ITEM item = Share("//srv/backups");
    CLogFile log("keys_items.log", 0, 0, 0);
    ASSERT_EQ(
        Stub_JobSupp_CreateUpdateJobUncItem(m_man.get(), true, kShareGuid, nullptr, &item, &log),
        0u);
    log.Flush(nullptr, 1);
    Row row;
    ASSERT_EQ(ReadShareRow(kShareGuid, &row), 0u);
    EXPECT_TRUE(job_keys::IsLocalKeyed(job_keys::JobCtrl::kUnc, row.ctrl.data(), row.ctrl.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&row.ctrl[8])), "office");
    EXPECT_EQ(FilesHolding(kPassword), "");
    EXPECT_EQ(FilesHolding(kUser), "");
    // What is not secret is found where it lies.
    EXPECT_NE(FilesHolding("//srv/backups"), "");
    EXPECT_NE(plat::testing::ReadFile(LogPath("keys_items.log")).find("Create job unc '"),
              std::string::npos);

    _STUB_JOB_UNC_ITEM back = ReadShare(kShareGuid, true);
    EXPECT_STREQ(back.path, "//srv/backups");
    EXPECT_STREQ(back.name, "office");
    EXPECT_STREQ(back.credentials.smb.smbUser, kUser);
    EXPECT_STREQ(back.credentials.smb.smbPassword, kPassword);
    char guid[64];
    Stub_JobSupp_JobGuid2Str(&back.guid, guid, false);
    EXPECT_STREQ(guid, kShareGuid);
    back = ReadShare(kShareGuid, false);
    EXPECT_STREQ(back.credentials.smb.smbUser, kUser);
    EXPECT_EQ(back.credentials.smb.smbPassword[0], 0);

    // Another process reads it back with the key from the file.
    job_keys::ForgetLocalKey();
    EXPECT_STREQ(ReadShare(kShareGuid, true).credentials.smb.smbPassword, kPassword);
}

TEST_F(JobItemsDb, OldShareIsReadAndStoredAgainUnderTheLocalKey) {
    _STUB_JOB_UNC_ITEM item = Share("//srv/old");
    PlantLegacyShare(kShareGuid, item);
    Row before;
    ASSERT_EQ(ReadShareRow(kShareGuid, &before), 0u);
    EXPECT_FALSE(
        job_keys::IsLocalKeyed(job_keys::JobCtrl::kUnc, before.ctrl.data(), before.ctrl.size()));
    EXPECT_STREQ(ReadShare(kShareGuid, true).credentials.smb.smbPassword, kPassword);

    // A change of the control record alone keeps the stored form's key.
    _JOB_UNC_CONTROL_INFO ctrl{};
    std::memcpy(&ctrl, before.ctrl.data(), sizeof(ctrl));
    std::strcpy(ctrl.name, "renamed");
    ASSERT_EQ(Stub_JobSupp_CreateUpdateJobUncItem(m_man.get(), false, kShareGuid, &ctrl, nullptr,
                                                  nullptr),
              0u);
    _STUB_JOB_UNC_ITEM renamed = ReadShare(kShareGuid, true);
    EXPECT_STREQ(renamed.name, "renamed");
    EXPECT_STREQ(renamed.credentials.smb.smbPassword, kPassword);

    uint32_t count = 0;
    EXPECT_EQ(Stub_JobSupp_RekeyLegacyItems(m_man.get(), nullptr, &count), 0u);
    EXPECT_EQ(count, 1u);
    Row after;
    ASSERT_EQ(ReadShareRow(kShareGuid, &after), 0u);
    EXPECT_TRUE(
        job_keys::IsLocalKeyed(job_keys::JobCtrl::kUnc, after.ctrl.data(), after.ctrl.size()));
    EXPECT_NE(after.stored, before.stored);
    _STUB_JOB_UNC_ITEM back = ReadShare(kShareGuid, true);
    EXPECT_STREQ(back.name, "renamed");
    EXPECT_STREQ(back.credentials.smb.smbUser, kUser);
    EXPECT_STREQ(back.credentials.smb.smbPassword, kPassword);
    // The stored form no longer opens under the old key.
    {
        JobLegacyKeyScope legacy;
        _STUB_JOB_UNC_ITEM* old = nullptr;
        ASSERT_EQ(
            Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(m_man.get(), after.stored.data(),
                                                       after.stored.size(), &old, kShareGuid, true),
            0u);
        EXPECT_STRNE(old->credentials.smb.smbPassword, kPassword);
        Stub_JobSupp_JdbOp_FreeInfo(old, sizeof(*old));
    }
    EXPECT_EQ(Stub_JobSupp_RekeyLegacyItems(m_man.get(), nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
}

// The re-key is one update of the row: a cut after any write leaves the
// old form with its mark or the new one with its own, both readable, and
// the next run finishes the work.
TEST_F(JobItemsDb, RekeyCutAfterEveryWriteLeavesOneWholeForm) {
    ORV_REQUIRE_TOOL("sqlite3");
    PlantLegacyShare(kShareGuid, Share("//srv/old"));
    JDB_FreeService();
    const std::string storage = m_dir / "storage";
    const std::string pristine = m_dir / "pristine";
    ASSERT_EQ(plat::testing::RunShell("cp -a " + plat::testing::Quote(storage) + " " +
                                      plat::testing::Quote(pristine)),
              0);
    bool finished = false;
    uint64_t cuts = 0;
    for (uint64_t k = 1; k < 200 && !finished; ++k) {
        JDB_FreeService();
        ASSERT_EQ(plat::testing::RunShell("rm -rf " + plat::testing::Quote(storage) + " && cp -a " +
                                          plat::testing::Quote(pristine) + " " +
                                          plat::testing::Quote(storage)),
                  0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            plat::ArmPowerCut(k);
            uint32_t n = 0;
            const uint32_t r = Stub_JobSupp_RekeyLegacyItems(m_man.get(), nullptr, &n);
            ::_exit(r == 0 && n == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == plat::kPowerCutExitStatus)
            << "cut after " << k << ": " << code;
        finished = code == 0;
        cuts += finished ? 0 : 1;
        // Read as it is, then written again, then read.
        EXPECT_STREQ(ReadShare(kShareGuid, true).credentials.smb.smbPassword, kPassword) << k;
        std::string out;
        plat::testing::RunShellStdout(
            "sqlite3 " + plat::testing::Quote(JobsDb()) + " 'PRAGMA integrity_check'", &out);
        EXPECT_EQ(out, "ok\n") << k;
        uint32_t n = 0;
        EXPECT_EQ(Stub_JobSupp_RekeyLegacyItems(m_man.get(), nullptr, &n), 0u) << k;
        EXPECT_EQ(n, finished ? 0u : 1u) << k;
        Row row;
        ASSERT_EQ(ReadShareRow(kShareGuid, &row), 0u);
        EXPECT_TRUE(
            job_keys::IsLocalKeyed(job_keys::JobCtrl::kUnc, row.ctrl.data(), row.ctrl.size()));
        EXPECT_STREQ(ReadShare(kShareGuid, true).credentials.smb.smbPassword, kPassword) << k;
    }
    EXPECT_TRUE(finished) << "the re-key never completed";
    EXPECT_GT(cuts, 0u);
}

TEST_F(JobItemsDb, NoKeyNoWrite) {
    const std::string target = m_dir / "elsewhere";
    ::unlink(job_keys::LocalKeyPath().c_str());
    job_keys::ForgetLocalKey();
    ASSERT_EQ(::symlink(target.c_str(), job_keys::LocalKeyPath().c_str()), 0);
    _STUB_JOB_UNC_ITEM item = Share("//srv/backups");
    EXPECT_EQ(
        Stub_JobSupp_CreateUpdateJobUncItem(m_man.get(), true, kShareGuid, nullptr, &item, nullptr),
        kJdbErrCannotOpen);
    Row row;
    EXPECT_NE(ReadShareRow(kShareGuid, &row), 0u);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    // A record that is neither control record nor item is refused.
    EXPECT_EQ(Stub_JobSupp_CreateUpdateJobUncItem(m_man.get(), true, kShareGuid, nullptr, nullptr,
                                                  nullptr),
              api::kEngBadParam);
}

TEST_F(JobItemsDb, ControlRecordsOfAnotherVersionAreRefused) {
    _STUB_JOB_UNC_ITEM item = Share("//srv/backups");
    ASSERT_EQ(
        Stub_JobSupp_CreateUpdateJobUncItem(m_man.get(), true, kShareGuid, nullptr, &item, nullptr),
        0u);
    Row row;
    ASSERT_EQ(ReadShareRow(kShareGuid, &row), 0u);
    // A stored form cut short is no share either.
    _STUB_JOB_UNC_ITEM cut{};
    EXPECT_EQ(
        Stub_JobSupp_Jdb_JobUnc_FillInfo(
            m_man.get(), reinterpret_cast<const _JOB_UNC_CONTROL_INFO*>(row.ctrl.data()), &cut,
            kShareGuid, row.stored.data(), static_cast<uint32_t>(row.stored.size() - 1), true),
        kJdbErrDataVersion);
    EXPECT_EQ(cut.credentials.smb.smbPassword[0], 0);
    for (uint32_t version : {0x0001u, 0x0201u, 0x010101u}) {
        std::memcpy(row.ctrl.data(), &version, 4);
        _STUB_JOB_UNC_ITEM out{};
        EXPECT_EQ(
            Stub_JobSupp_Jdb_JobUnc_FillInfo(
                m_man.get(), reinterpret_cast<const _JOB_UNC_CONTROL_INFO*>(row.ctrl.data()), &out,
                kShareGuid, row.stored.data(), static_cast<uint32_t>(row.stored.size()), true),
            kJdbErrDataVersion)
            << version;
    }
}

_STUB_JOB_ZUV_ITEM Account(uint8_t kind) {
    _STUB_JOB_ZUV_ITEM a{};
    a.credentials.kind = kind;
    uint8_t* c = reinterpret_cast<uint8_t*>(&a.credentials);
    if (kind == kZuvAccountSmtp) {
        std::strcpy(reinterpret_cast<char*>(c + 1), "mailer@example.org");
        std::strcpy(reinterpret_cast<char*>(c + 38), kPassword);
        std::strcpy(reinterpret_cast<char*>(c + 71), "smtp.example.org");
    } else {
        std::strcpy(reinterpret_cast<char*>(c + 1), "bo-user");
        std::strcpy(reinterpret_cast<char*>(c + 278), kPassword);
    }
    return a;
}

TEST_F(JobItemsDb, AccountsByKindAndOldOnesStoredAgainWhenRead) {
    _STUB_JOB_ZUV_ITEM smtp = Account(kZuvAccountSmtp);
    ASSERT_EQ(Stub_JobSupp_CreateUpdateJobZuvItem(m_man.get(), true, kAccountGuid, nullptr, &smtp,
                                                  nullptr),
              0u);
    _STUB_JOB_ZUV_ITEM found{};
    ASSERT_EQ(Stub_JobSupp_GetJobZuvItem(m_man.get(), kZuvAccountSmtp, &found, nullptr, true), 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&found.credentials) + 38, kPassword,
                          std::strlen(kPassword) + 1),
              0);
    EXPECT_EQ(Stub_JobSupp_GetJobZuvItem(m_man.get(), kZuvAccountVta, &found, nullptr, true),
              kJdbErrNotFound);
    EXPECT_EQ(FilesHolding(kPassword), "");

    // An account under the old key: read by its GUID, then stored again.
    const char* oldGuid = "8d4b1e62-ec69-3289-d53f-22ff232884fc";
    _STUB_JOB_ZUV_ITEM bo = Account(kZuvAccountBo);
    uint8_t* stored = nullptr;
    {
        JobLegacyKeyScope legacy;
        ASSERT_EQ(Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(m_man.get(), &bo, &stored, oldGuid),
                  0u);
    }
    _JOB_ZUV_CONTROL_INFO ctrl{};
    ctrl.version = Stub_JobSupp_Jdb::kJobZuvControlVersion;
    uint32_t size = 0;
    std::memcpy(&size, stored, 4);
    const uint64_t length = size;
    ASSERT_EQ(JDB_CreateUpdateJobZuv(true, oldGuid, &ctrl, sizeof(ctrl), stored, &length), 0u);
    Stub_JobSupp_JdbOp_FreeJob(stored);
    _JOB_ZUV_CONTROL_INFO ctrlOut{};
    ASSERT_EQ(Stub_JobSupp_GetJobZuvItem(m_man.get(), oldGuid, &ctrlOut, &found, nullptr), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(&found.credentials) + 278, kPassword);
    EXPECT_TRUE(job_keys::IsLocalKeyed(job_keys::JobCtrl::kZuv, &ctrlOut, sizeof(ctrlOut)));
    _JOB_ZUV_CONTROL_INFO* rowCtrl = nullptr;
    ASSERT_EQ(JDB_GetJobZuv(oldGuid, &rowCtrl, nullptr, nullptr), 0u);
    EXPECT_TRUE(job_keys::IsLocalKeyed(job_keys::JobCtrl::kZuv, rowCtrl, sizeof(*rowCtrl)));
    delete[] reinterpret_cast<uint8_t*>(rowCtrl);
    job_keys::ForgetLocalKey();
    found = {};
    ASSERT_EQ(Stub_JobSupp_GetJobZuvItem(m_man.get(), oldGuid, nullptr, &found, nullptr), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(&found.credentials) + 278, kPassword);
    EXPECT_EQ(FilesHolding(kPassword), "");
}

TEST_F(JobItemsDb, NewArchivePathThatExistsIsRefused) {
    _STUB_FILE_INFO location{};
    const std::string existing = m_dir / "archive";
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    std::snprintf(location.path, sizeof(location.path), "%s", existing.c_str());
    EXPECT_EQ(Stub_JobSupp_ValidateJobPath(m_man.get(), kShareGuid, &location, kJobPathArchive,
                                           false, nullptr),
              kJdbErrPathInArchive);
    // A storage folder may exist when it is empty.
    EXPECT_EQ(Stub_JobSupp_ValidateJobPath(m_man.get(), kShareGuid, &location, kJobPathStorage,
                                           false, nullptr),
              0u);
    EXPECT_EQ(Stub_JobSupp_ValidateJobPath(m_man.get(), kShareGuid, &location, 3, false, nullptr),
              api::kEngBadParam);
}

// A job of act 833 whose archives go to `folder`; temporary or a backup
// set.
void AddBackupJob(CStubMan* man, const char* guid, const std::string& folder, bool temporary,
                  const char* share = nullptr) {
    std::vector<uint8_t> act(5625, 0);
    _STUB_FILE_INFO target{};
    std::snprintf(target.path, sizeof(target.path), "%s", folder.c_str());
    std::memcpy(&act[15], &target, sizeof(target));
    uint8_t* stored = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_FillJobFromInfo(man, 833, act.data(), &stored, guid, nullptr), 0u);
    uint32_t size = 0;
    std::memcpy(&size, stored, 4);
    Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO ctrl{};
    ctrl.version = Stub_JobSupp_Jdb::kJobDataControlVersion;
    ctrl.lastStartTime = ~uint64_t{0};
    std::snprintf(ctrl.name, sizeof(ctrl.name), "%s", "nightly");
    const uint32_t type = temporary ? kJobTypeTemporary : kJobTypeBackupSet;
    const uint32_t code = 833;
    const uint64_t length = size;
    ASSERT_EQ(
        JDB_CreateUpdateJob(true, guid, &ctrl, sizeof(ctrl), share, &type, &code, stored, &length,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        0u);
    Stub_JobSupp_JdbOp_FreeJob(stored);
}

TEST_F(JobItemsDb, JobPathsStayApart) {
    const char* setJob = "1a2b3c4d-0000-4000-8000-000000000001";
    const char* tempJob = "1a2b3c4d-0000-4000-8000-000000000002";
    const char* newJob = "1a2b3c4d-0000-4000-8000-000000000003";
    const std::string storage = m_dir / "set";
    const std::string archives = m_dir / "temp";
    ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((storage + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(archives.c_str(), 0700), 0);
    AddBackupJob(m_man.get(), setJob, storage, false);
    AddBackupJob(m_man.get(), tempJob, archives, true);
    PtrsList<_STUB_FILE_INFO> dirs;
    const uint32_t got = Stub_JobSupp_GetJob(
        m_man.get(), setJob, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, &dirs, static_cast<PtrsList<char>*>(nullptr), nullptr, nullptr, nullptr);
    if (got == api::kEngNotImplemented) {
        GTEST_SKIP() << "waits for the job's directories (Stub_JobSupp_GetJob)";
    }
    ASSERT_EQ(got, 0u);
    ASSERT_EQ(dirs.GetCount(), 1u);

    auto at = [](const std::string& path) {
        _STUB_FILE_INFO f{};
        std::snprintf(f.path, sizeof(f.path), "%s", path.c_str());
        return f;
    };
    CLogFile log("keys_paths.log", 0, 0, 0);
    struct Case {
        const char* what;
        const char* job;
        std::string path;
        uint32_t type;
        uint32_t result;
    };
    const Case cases[] = {
        {"below another job's storage", newJob, storage + "/sub", kJobPathStorage,
         kJdbErrPathNested},
        {"another job's storage itself", newJob, storage, kJobPathStorage, kJdbErrPathNested},
        {"below the job's own storage", setJob, storage + "/sub", kJobPathStorage,
         kJdbErrPathNested},
        {"the job's own storage, not empty", setJob, storage, kJobPathStorage, 0},
        {"another temporary job's archive path", newJob, archives, kJobPathArchive,
         kJdbErrPathInArchive},
        {"an archive path beside them", newJob, m_dir / "free", kJobPathArchive, 0},
        {"a storage folder beside them", newJob, m_dir / "free", kJobPathStorage, 0},
    };
    for (const Case& c : cases) {
        const _STUB_FILE_INFO location = at(c.path);
        EXPECT_EQ(Stub_JobSupp_ValidateJobPath(m_man.get(), c.job, &location, c.type, false, &log),
                  c.result)
            << c.what;
    }
    log.Flush(nullptr, 1);
    const std::string text = plat::testing::ReadFile(LogPath("keys_paths.log"));
    EXPECT_NE(text.find("is subpath of path"), std::string::npos) << text;
    EXPECT_NE(text.find("is match to existing path of same job"), std::string::npos) << text;
    EXPECT_NE(text.find("is equal to path"), std::string::npos) << text;
}

TEST_F(JobItemsDb, ShareWithoutUsersHasNoDependants) {
    _STUB_JOB_UNC_ITEM item = Share("//srv/backups");
    ASSERT_EQ(
        Stub_JobSupp_CreateUpdateJobUncItem(m_man.get(), true, kShareGuid, nullptr, &item, nullptr),
        0u);
    uint32_t jobs = 7;
    uint32_t entries = 7;
    _STUB_JOB_INFO* jobList = nullptr;
    _STUB_JOB_HISTORY_ITEM* historyList = nullptr;
    EXPECT_EQ(Stub_JobSupp_GetJobUncItemDependences(m_man.get(), kShareGuid, &jobs, &jobList,
                                                    &entries, &historyList, false, nullptr),
              0u);
    EXPECT_EQ(jobs, 0u);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(jobList, nullptr);
    EXPECT_EQ(historyList, nullptr);
    EXPECT_EQ(Stub_JobSupp_GetJobUncItemDependences(m_man.get(), kShareGuid, nullptr, nullptr,
                                                    nullptr, nullptr, true, nullptr),
              0u);
    EXPECT_NE(Stub_JobSupp_GetJobUncItemDependences(m_man.get(), kAccountGuid, nullptr, nullptr,
                                                    nullptr, nullptr, true, nullptr),
              0u);
}

}  // namespace

namespace {

TEST_F(JobItemsDb, ShareUsersAreFoundAndKeepItFromDeletion) {
    _STUB_JOB_UNC_ITEM item = Share("//srv/backups");
    ASSERT_EQ(
        Stub_JobSupp_CreateUpdateJobUncItem(m_man.get(), true, kShareGuid, nullptr, &item, nullptr),
        0u);
    const char* user = "2b3c4d5e-0000-4000-8000-000000000001";
    AddBackupJob(m_man.get(), user, m_dir / "set", false, kShareGuid);
    AddBackupJob(m_man.get(), "2b3c4d5e-0000-4000-8000-000000000002", m_dir / "other", false);
    uint32_t jobs = 0;
    _STUB_JOB_INFO* list = nullptr;
    ASSERT_EQ(Stub_JobSupp_GetJobUncItemDependences(m_man.get(), kShareGuid, &jobs, &list, nullptr,
                                                    nullptr, false, nullptr),
              0u);
    ASSERT_EQ(jobs, 1u);
    ASSERT_NE(list, nullptr);
    char text[64];
    Stub_JobSupp_JobGuid2Str(&list[0].jobGuid, text, false);
    EXPECT_STREQ(text, user);
    const void* operRecord = list[0].operRecord;
    EXPECT_EQ(operRecord, nullptr);
    std::free(list);

    CLogFile log("keys_deps.log", 0, 0, 0);
    EXPECT_EQ(Stub_JobSupp_GetJobUncItemDependences(m_man.get(), kShareGuid, nullptr, nullptr,
                                                    nullptr, nullptr, true, &log),
              kJdbErrInUse);
    log.Flush(nullptr, 1);
    EXPECT_NE(plat::testing::ReadFile(LogPath("keys_deps.log"))
                  .find(std::string("Job unc '") + kShareGuid + "' has active job '" + user + "'"),
              std::string::npos);
    ASSERT_EQ(JDB_DeleteJob(user, false), 0u);

    // A history entry of a run that used the share, of a job gone since.
    Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO hctrl{};
    hctrl.version = Stub_JobSupp_Jdb::kJobHistoryCtrlVersion;
    const uint32_t act = 833;
    const uint8_t valid = 1;
    ASSERT_EQ(JDB_CreateUpdateJobHistory(true, "3c4d5e6f-0000-4000-8000-000000000001", &valid,
                                         &hctrl, sizeof(hctrl), user, kShareGuid, 1700000000, 0,
                                         &act, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              0u);
    uint32_t entries = 0;
    _STUB_JOB_HISTORY_ITEM* history = nullptr;
    ASSERT_EQ(Stub_JobSupp_GetJobUncItemDependences(m_man.get(), kShareGuid, &jobs, nullptr,
                                                    &entries, &history, false, nullptr),
              0u);
    EXPECT_EQ(jobs, 0u);
    EXPECT_EQ(entries, 1u);
    ASSERT_NE(history, nullptr);
    std::free(history);
    EXPECT_EQ(Stub_JobSupp_GetJobUncItemDependences(m_man.get(), kShareGuid, nullptr, nullptr,
                                                    nullptr, nullptr, true, &log),
              kJdbErrInUse);
    log.Flush(nullptr, 1);
    EXPECT_NE(plat::testing::ReadFile(LogPath("keys_deps.log")).find("has 1 active job(s) history"),
              std::string::npos);
}

}  // namespace

namespace {

TEST_F(JobItemsDb, ShareValidationRefusesLocalPathsWithoutStoring) {
    CLogFile log("keys_validate.log", 0, 0, 0);
    _STUB_JOB_UNC_ITEM item = Share("/Volumes/backups", 0);
    EXPECT_EQ(Stub_JobSupp_ValidateJobUncItem(m_man.get(), kShareGuid, &item, &log, true),
              kPathNotValid);
    EXPECT_EQ(item.credentials.kind, 1);
    EXPECT_EQ(Stub_JobSupp_ValidateJobUncItem(m_man.get(), "", &item, &log, true), kPathNotValid);
    EXPECT_EQ(Stub_JobSupp_ValidateJobUncItem(m_man.get(), kShareGuid, nullptr, &log, true),
              api::kEngBadParam);
    log.Flush(nullptr, 1);
    const std::string text = plat::testing::ReadFile(LogPath("keys_validate.log"));
    EXPECT_NE(text.find(std::string("!!!Error: job unc '") + kShareGuid +
                        "' has invalid net share ... Failed (Result = 0x1104a, \""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("!!!Error: job unc has invalid net share ... Failed (Result = 0x1104a"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    Row row;
    EXPECT_NE(ReadShareRow(kShareGuid, &row), 0u);
}

}  // namespace

namespace {

TEST_F(JobItemsDb, AccountReadsRefuseWhatIsNotThere) {
    CLogFile log("keys_zuv.log", 0, 0, 0);
    _STUB_JOB_ZUV_ITEM item{};
    EXPECT_NE(Stub_JobSupp_GetJobZuvItem(m_man.get(), kAccountGuid, nullptr, &item, &log), 0u);
    log.Flush(nullptr, 1);
    EXPECT_NE(
        plat::testing::ReadFile(LogPath("keys_zuv.log"))
            .find(std::string("!!!Error: Get job zuv '") + kAccountGuid + "' from database '"),
        std::string::npos);
    // A control record of another format version.
    _STUB_JOB_ZUV_ITEM smtp = Account(kZuvAccountSmtp);
    ASSERT_EQ(Stub_JobSupp_CreateUpdateJobZuvItem(m_man.get(), true, kAccountGuid, nullptr, &smtp,
                                                  nullptr),
              0u);
    _JOB_ZUV_CONTROL_INFO* ctrl = nullptr;
    void* stored = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(JDB_GetJobZuv(kAccountGuid, &ctrl, &stored, &length), 0u);
    ctrl->version = 0x0201;
    EXPECT_EQ(Stub_JobSupp_Jdb_JobZuv_FillInfo(m_man.get(), ctrl, &item, kAccountGuid,
                                               static_cast<const uint8_t*>(stored),
                                               static_cast<uint32_t>(length), true),
              kJdbErrDataVersion);
    EXPECT_EQ(item.credentials.kind, 0);
    delete[] reinterpret_cast<uint8_t*>(ctrl);
    delete[] static_cast<uint8_t*>(stored);
    EXPECT_EQ(Stub_JobSupp_GetJobZuvItem(m_man.get(), "", nullptr, &item, nullptr),
              api::kEngBadParam);
}

}  // namespace
