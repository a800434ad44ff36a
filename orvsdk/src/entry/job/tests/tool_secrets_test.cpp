// Secrets of the jobs database: never in the clear in a file or in the
// program's output, yet found by `share verify`; records under the old key
// read and stored again under ours; exports without secrets.
#include <unistd.h>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/tool_kit.h"
#include "orv/acts.h"
#include "testing/sha256.h"

namespace jobtool {
namespace {

using plat::testing::Sha256Of;

class ToolSecrets : public ToolTest {};

constexpr const char* kSharePassword = "Zx81-Quokka-Lantern";
constexpr const char* kOpPassword = "Op-Secret-Walrus";

// Texts no file and no output may hold: the passwords and their tails
// (the cipher works in 8-byte blocks).
std::vector<std::string> Needles() {
    return {kSharePassword, "Lantern", kOpPassword, "Walrus"};
}

TEST_F(ToolSecrets, NoPasswordInFilesOrOutputYetVerifyFindsIt) {
    std::string outputs;
    auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
        const Outcome r = Tool(args, input);
        outputs += r.All();
        return r;
    };
    const Outcome add =
        run({"share", "add", "//server/share", "alice"}, std::string(kSharePassword) + "\n");
    ASSERT_EQ(add.status, 0) << add.All();
    const std::string guid = add.out.substr(0, 36);
    ASSERT_EQ(PutBackupJob(true, "cccccccc-0000-0000-0000-000000000001", guid, "job", kOpPassword),
              0u);
    EXPECT_EQ(run({"share", "verify", guid}, std::string(kSharePassword) + "\n").status, 0);
    EXPECT_EQ(run({"share", "verify", guid}, "Zx81-Quokka-Lanterm\n").status, 1);
    EXPECT_EQ(run({"share", "list"}).status, 0);
    EXPECT_EQ(run({"check"}).status, 0);
    EXPECT_EQ(run({"history", "list"}).status, 0);
    // Under the lock a refused write logs its failure: still no password.
    ASSERT_EQ(JDB_LockUnlock(true, true), 0u);
    EXPECT_EQ(
        run({"share", "add", "//server/two", "bob"}, std::string(kSharePassword) + "\n").status, 1);
    ASSERT_EQ(JDB_LockUnlock(false, true), 0u);
    LeaveDataFolder();  // the logs of this process written too
    UseDataFolder(DataDir());
    for (const std::string& needle : Needles()) {
        EXPECT_EQ(FilesHolding(DataDir(), needle), "") << needle;
        EXPECT_EQ(outputs.find(needle), std::string::npos) << needle << " in:\n" << outputs;
    }
    // The files are there to be searched.
    EXPECT_NE(FilesHolding(DataDir(), "jobs_unc"), "");
}

// A share record stored as older programs did (its secret under the key
// made from its GUID text alone, the local-key mark clear) is read, and
// stored again under the local key.
TEST_F(ToolSecrets, RecordUnderTheOldKeyIsReadAndStoredAgainUnderOurs) {
    ToolOk({"check"});
    const std::string guid = "dddddddd-0000-0000-0000-000000000001";
    _STUB_JOB_UNC_ITEM item{};
    ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &item.guid));
    std::snprintf(item.name, sizeof item.name, "old share");
    std::snprintf(item.path, sizeof item.path, "//old/share");
    item.credentials.kind = kNetCredentialsSmb;
    std::snprintf(item.credentials.smb.smbUser, sizeof item.credentials.smb.smbUser, "olduser");
    std::snprintf(item.credentials.smb.smbPassword, sizeof item.credentials.smb.smbPassword,
                  "Legacy-Pass-77");
    uint8_t* stored = nullptr;
    {
        JobLegacyKeyScope legacy;
        ASSERT_EQ(Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(nullptr, &item, &stored, guid.c_str()),
                  0u);
    }
    Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO ctrl{};
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobUncControl(&ctrl);
    std::snprintf(ctrl.name, sizeof ctrl.name, "old share");
    job_keys::MarkLocalKeyed(job_keys::JobCtrl::kUnc, &ctrl, sizeof ctrl, false);
    const uint64_t length = Stub_JobSupp_JdbOp_JobSize(stored, SIZE_MAX);
    ASSERT_EQ(JDB_CreateUpdateJobUnc(true, guid.c_str(), &ctrl, sizeof ctrl, stored, &length), 0u);
    Stub_JobSupp_JdbOp_FreeJob(stored);

    const std::string mark = "SELECT hex(substr(job_unc_ctrl_buf, " +
                             std::to_string(job_keys::kUncCtrlMarkOffset + 1) +
                             ", 1)) FROM jobs_unc WHERE job_unc_guid = '" + guid + "';";
    const std::string blob =
        "SELECT hex(job_unc_buf) FROM jobs_unc WHERE job_unc_guid = '" + guid + "';";
    ASSERT_EQ(Cli(JobsDb(), mark), "00");
    const std::string oldBlob = Cli(JobsDb(), blob);

    EXPECT_EQ(Tool({"share", "verify", guid}, "Legacy-Pass-77\n").status, 0);
    EXPECT_EQ(
        Shares(),
        (std::vector<std::vector<std::string>>{{guid, "//old/share", "olduser", "password"}}));
    EXPECT_EQ(Cli(JobsDb(), mark), "01");
    EXPECT_NE(Cli(JobsDb(), blob), oldBlob);
    // Under the new key it is still the same password, and only that one.
    EXPECT_EQ(Tool({"share", "verify", guid}, "Legacy-Pass-77\n").status, 0);
    EXPECT_EQ(Tool({"share", "verify", guid}, "Legacy-Pass-78\n").status, 1);
    EXPECT_EQ(FilesHolding(DataDir(), "Legacy-Pass"), "");
    ExpectIntact();
    ExpectFreeControl(JobsDb());
}

// An export carries the jobs and the shares they use, without a secret;
// it replaces an export of ours but no other file, and never follows a
// link.
TEST_F(ToolSecrets, ExportHoldsNoSecret) {
    const std::string used =
        ToolOk({"share", "add", "//server/used", "alice"}, std::string(kSharePassword) + "\n")
            .substr(0, 36);
    ToolOk({"share", "add", "//server/unused", "bob"}, "Unused-Secret\n");
    ASSERT_EQ(PutBackupJob(true, "cccccccc-0000-0000-0000-000000000001", used, "job", kOpPassword),
              0u);
    plat::testing::TempDir out;
    const std::string file = out.path() + "/jobs-export.db";
    EXPECT_EQ(ToolOk({"export", file}), "exported 1\n");
    EXPECT_EQ(Cli(file, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(Cli(file, "SELECT job_unc_guid FROM jobs_unc;"), used);
    EXPECT_EQ(Cli(file, "SELECT count(*) FROM jobs_data;"), "1");
    for (const std::string& needle : Needles()) {
        EXPECT_EQ(FilesHolding(out.path(), needle), "") << needle;
    }
    EXPECT_EQ(FilesHolding(out.path(), "Unused-Secret"), "");

    // Imported elsewhere: the job and its share, with no password.
    plat::testing::TempDir elsewhere;
    const Outcome imp = Exec({ToolPath(), elsewhere.path(), "import", file});
    EXPECT_EQ(imp.status, 0) << imp.All();
    EXPECT_EQ(imp.out, "imported 1\n");
    // The share comes without its credentials (the user name is one).
    const Outcome list = Exec({ToolPath(), elsewhere.path(), "share", "list"});
    EXPECT_EQ(list.status, 0) << list.All();
    EXPECT_EQ(list.out.rfind(used + "\t//server/used\t", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("\t-\n"), std::string::npos) << list.out;

    // Exporting again replaces the export.
    ToolOk({"share", "delete", ToolOk({"share", "add", "//server/x", "x"}, "x\n").substr(0, 36)});
    EXPECT_EQ(ToolOk({"export", file}), "exported 1\n");
    EXPECT_EQ(Cli(file, "PRAGMA integrity_check;"), "ok");

    // No other file is replaced, and no link followed.
    const std::string foreign = out.path() + "/notes.txt";
    ASSERT_TRUE(plat::testing::WriteFile(foreign, "someone's notes\n"));
    const std::string link = out.path() + "/link.db";
    ASSERT_EQ(::symlink(foreign.c_str(), link.c_str()), 0);
    for (const std::string& target : {foreign, link}) {
        const Outcome r = Tool({"export", target});
        EXPECT_EQ(r.status, 1) << target << "\n" << r.All();
        EXPECT_EQ(plat::testing::ReadFile(foreign), "someone's notes\n") << target;
    }
    char where[4096] = {};
    ASSERT_GT(::readlink(link.c_str(), where, sizeof where - 1), 0);
    EXPECT_EQ(std::string(where), foreign);
    ExpectIntact();
}

}  // namespace
}  // namespace jobtool
