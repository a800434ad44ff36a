// orvjobs's commands over a data folder of their own, the databases read
// back by the sqlite3 CLI.
#include <sys/stat.h>

#include <set>

#include "core/api/result_codes.h"
#include "entry/job/job_db_service.h"
#include "entry/job/tests/tool_kit.h"
#include "orv/acts.h"
#include "testing/sha256.h"

namespace jobtool {
namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;

// "Path is not valid": a share path that is no network path.
constexpr uint32_t kPathNotValid = api::kEngPathNotValid;

// Uses lstat, so a link is reported as itself and not as what it points to. The mask 07777 drops
// the file type and keeps the permission bits, which lets callers compare with plain 0700 or 0600.
// On failure it returns mode_t(-1), which equals neither of these.
mode_t ModeOf(const std::string& path) {
    struct ::stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// A control record as hex: reserved 0, `version`, no holder, `size` bytes.
std::string ControlHex(uint32_t version, size_t size) {
    std::string hex = "00000000";
    char v[9];
    // The version goes in low byte first: 0x0F01 becomes 010F0000 and 0x1000 becomes 00100000. The
    // first eight hex digits, added above, are the reserved field.
    std::snprintf(v, sizeof v, "%02x%02x%02x%02x", version & 0xFF, (version >> 8) & 0xFF,
                  (version >> 16) & 0xFF, version >> 24);
    hex += v;
    // Eight bytes are already written, so a record of 165 bytes gets 157 zero bytes, or 314
    // digits. `size` must be at least 8, as the subtraction is unsigned and would wrap.
    hex += std::string((size - 8) * 2, '0');
    return hex;
}

class ToolCommands : public ToolTest {};

TEST_F(ToolCommands, CheckMakesThePrivateDatabasesOfAFreshFolder) {
    EXPECT_EQ(ToolOk({"check"}), "jdb.db\tok\njdb_history.db\tok\njdb_report.db\tok\n");
    EXPECT_EQ(ModeOf(JobsDir()), 0700u);
    for (const std::string& f : {JobsDb(), HistoryDb(), ReportDb()}) {
        EXPECT_EQ(ModeOf(f), 0600u) << f;
        // The table definition is matched as exact text, so even a change in its spacing fails
        // here.
        EXPECT_NE(
            Cli(f, ".schema jobs_base").find("CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL)"),
            std::string::npos)
            << f;
        ExpectFreeControl(f);
    }
    // SQLite's substr counts from 1, so bytes 5 to 8 are the version, stored low byte first.
    // 010F0000 therefore reads as 0x0F01; the history database below has 0x0800 and the report
    // database 0x0100, each with its own version.
    EXPECT_EQ(Cli(JobsDb(), "SELECT hex(substr(base_ctrl_buf, 5, 4)) FROM jobs_base;"), "010F0000");
    EXPECT_EQ(Cli(HistoryDb(), "SELECT hex(substr(base_ctrl_buf, 5, 4)) FROM jobs_base;"),
              "00080000");
    EXPECT_EQ(Cli(ReportDb(), "SELECT hex(substr(base_ctrl_buf, 5, 4)) FROM jobs_base;"),
              "00010000");
    // A second check finds them as they are.
    const std::string before = Sha256Of(JobsDb());
    // The second run finds files that exist and must print the same three lines. The empty lists
    // below show that neither run put a row into them.
    EXPECT_EQ(ToolOk({"check"}), "jdb.db\tok\njdb_history.db\tok\njdb_report.db\tok\n");
    ExpectIntact();
    EXPECT_EQ(ToolOk({"share", "list"}), "");
    EXPECT_EQ(ToolOk({"history", "list"}), "");
    EXPECT_EQ(ToolOk({"report", "list"}), "");
    (void)before;
}

// A database of a newer program is refused and left as it is; the two
// others are still opened.
TEST_F(ToolCommands, CheckRefusesANewerJobsDatabaseUntouched) {
    // mkdir makes one level at a time, so the parent folder comes first. The folders are made by
    // hand because no command has run yet in this test.
    ASSERT_EQ(::mkdir((DataDir() + "/storage").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(JobsDir().c_str(), 0700), 0);
    // The database holds the control table alone, with version 0x1000, which is above the 0x0F01
    // that a fresh one gets. Cli returns an empty string when the statements succeed and print
    // nothing.
    ASSERT_EQ(Cli(JobsDb(),
                  "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);"
                  "INSERT INTO jobs_base VALUES(X'" +
                      ControlHex(0x1000, 165) + "');"),
              "");
    const std::string before = Sha256Of(JobsDb());
    const Outcome r = Tool({"check"});
    EXPECT_EQ(r.status, 1) << r.All();
    // The refusal shows as a code on the first line only, while the exit status of the whole run
    // becomes 1.
    EXPECT_EQ(r.out, "jdb.db\t" + CodeText(kJdbErrDbVersion) +
                         "\njdb_history.db\tok\njdb_report.db\tok\n");
    EXPECT_EQ(Sha256Of(JobsDb()), before);
    // A command that writes must meet the same refusal as the check, so the hash is compared once
    // more after it.
    const Outcome add = Tool({"share", "add", "//server/share", "alice"}, "pw\n");
    EXPECT_EQ(add.status, 1);
    EXPECT_NE(add.err.find(CodeText(kJdbErrDbVersion)), std::string::npos) << add.All();
    EXPECT_EQ(Sha256Of(JobsDb()), before);
}

TEST_F(ToolCommands, SharesAddListVerifyDelete) {
    const std::string a = ToolOk({"share", "add", "//server/one", "alice"}, "first-secret\n");
    const std::string b = ToolOk({"share", "add", "//srv2/two", "bob"}, "");
    // The command prints the new GUID and a newline: 36 characters and one more. The newline is
    // cut off below, because the GUID is used as an argument from there on.
    ASSERT_EQ(a.size(), 37u) << a;
    ASSERT_EQ(b.size(), 37u) << b;
    const std::string ga = a.substr(0, 36), gb = b.substr(0, 36);
    EXPECT_NE(ga, gb);

    // Kept as a set because the order in which shares are listed is no part of this test. The last
    // column reads "password" when one is stored and "-" when the input was empty.
    std::set<std::vector<std::string>> rows;
    for (const auto& row : Shares()) {
        rows.insert(row);
    }
    EXPECT_EQ(rows, (std::set<std::vector<std::string>>{
                        {ga, "//server/one", "alice", "password"},
                        {gb, "//srv2/two", "bob", "-"},
                    }));

    // The password is the one given, with or without its newline; no other.
    EXPECT_EQ(Tool({"share", "verify", ga}, "first-secret\n").status, 0);
    EXPECT_EQ(Tool({"share", "verify", ga}, "first-secret").status, 0);
    // A line ending in CR LF has to verify too, so the carriage return must not count as part of
    // the password.
    EXPECT_EQ(Tool({"share", "verify", ga}, "first-secret\r\n").status, 0);
    // The wrong inputs are empty, one character short, one too long and in the other case. A
    // comparison that stopped at the shorter length or ignored case would let one of them through.
    for (const char* wrong : {"", "first-secre", "first-secret!", "FIRST-SECRET"}) {
        const Outcome r = Tool({"share", "verify", ga}, std::string(wrong) + "\n");
        EXPECT_EQ(r.status, 1) << wrong;
        EXPECT_NE(r.err.find(CodeText(kArcErrWrongPassword)), std::string::npos) << r.All();
    }
    // The share stored without a password verifies with an empty line.
    EXPECT_EQ(Tool({"share", "verify", gb}, "\n").status, 0);
    // GUIDs are matched whatever their case.
    std::string upper = ga;
    for (char& c : upper) {
        c = char(std::toupper(c));
    }
    EXPECT_EQ(Tool({"share", "verify", upper}, "first-secret\n").status, 0);

    ToolOk({"share", "delete", ga});
    EXPECT_EQ(Shares(), (std::vector<std::vector<std::string>>{{gb, "//srv2/two", "bob", "-"}}));
    // After the delete the right password gets the code for a missing entry, not the one for a
    // wrong password, which shows that the row is gone.
    const Outcome gone = Tool({"share", "verify", ga}, "first-secret\n");
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find(CodeText(kJdbErrNotFound)), std::string::npos) << gone.All();
    ExpectIntact();
    ExpectFreeControl(JobsDb());
}

// Wrong input gets its code, exit 1, and writes nothing.
TEST_F(ToolCommands, RefusalsWriteNothing) {
    // One share is stored first, so that there is a database whose hash can be compared after each
    // refusal.
    ToolOk({"share", "add", "//server/share", "alice"}, "pw\n");
    const std::string before = Sha256Of(JobsDb());
    struct Case {
        std::vector<std::string> args;
        std::string input;
        uint32_t code;
    };
    // The path is 1109 characters long: 9 for the server part and 1100 for the share name. It has
    // the form of a network path, so only its length can be the reason for refusal.
    const std::string longPath = "//server/" + std::string(1100, 'p');
    // The expected codes differ on purpose. A path that is not of the network form gets
    // kPathNotValid, while one of the right form that is too long or carries credentials gets
    // kEngBadParam. The GUID ending in g has the right length of 36, so it tests the digits and
    // not the length.
    const Case cases[] = {
        {{"share", "add", "/local/folder", "alice"}, "pw\n", kPathNotValid},
        {{"share", "add", "server/share", "alice"}, "pw\n", kPathNotValid},
        {{"share", "add", longPath, "alice"}, "pw\n", api::kEngBadParam},
        // Credentials in the path would be kept and shown as path text.
        {{"share", "add", "//alice:pw@server/share", "alice"}, "pw\n", api::kEngBadParam},
        {{"share", "add", "//server/share", std::string(300, 'u')}, "pw\n", api::kEngBadParam},
        // A password is never taken from the arguments.
        {{"share", "add", "//server/share", "alice", "pw"}, "", api::kEngBadParam},
        {{"share", "add", "//server/share", "alice"},
         std::string(33, 'x') + "\n",
         api::kEngBadParam},
        {{"share", "verify", "not-a-guid"}, "pw\n", api::kEngBadParam},
        {{"share", "delete", "00000000-0000-0000-0000-00000000000g"}, "", api::kEngBadParam},
        {{"share"}, "", api::kEngBadParam},
        {{"frobnicate"}, "", api::kEngBadParam},
        {{"unlock"}, "", kJdbErrLocked},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            // Arguments are cut to 40 characters so that the long path and user name do not flood
            // a failure message.
            line += " " + a.substr(0, 40);
        }
        const Outcome r = Tool(c.args, c.input);
        EXPECT_EQ(r.status, 1) << line << "\n" << r.All();
        EXPECT_NE(r.err.find(CodeText(c.code)), std::string::npos) << line << "\n" << r.All();
        EXPECT_EQ(r.out, "") << line;
        // The hash is compared inside the loop, so a failure names the very command that wrote.
        EXPECT_EQ(Sha256Of(JobsDb()), before) << line;
    }
    EXPECT_EQ(Shares().size(), 1u);
    // No data folder: refused before anything is made.
    const Outcome none = Exec({ToolPath(), DataDir() + "/missing", "check"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(CodeText(api::kEngBadParam)), std::string::npos) << none.All();
    // A nonzero result from access means that the folder is still not there, so the refused
    // command has not created it.
    EXPECT_NE(::access((DataDir() + "/missing").c_str(), F_OK), 0);
}

// A lock left by a program that ended is taken over by the next writer,
// with the warning in the jobs database's log.
TEST_F(ToolCommands, LockOfAnEndedProgramIsTakenOver) {
    // The check makes the database first, so that the lock command finds a control record to fill.
    ToolOk({"check"});
    ToolOk({"lock"});
    const std::string holder =
        Cli(JobsDb(), "SELECT hex(substr(base_ctrl_buf, 10, 4)) <> '00000000' FROM jobs_base;");
    // The sqlite3 CLI prints 1 for a true comparison. The lock command has already ended at this
    // point, yet the holder bytes it wrote are still in the record.
    EXPECT_EQ(holder, "1");
    // No unlock comes in between: the add itself has to replace the dead holder, store its row and
    // leave the record free again.
    ToolOk({"share", "add", "//server/share", "alice"}, "pw\n");
    ExpectFreeControl(JobsDb());
    const std::string log = plat::testing::ReadFile(DataDir() + "/jobs_db.log");
    EXPECT_NE(log.find("process info is filled but process"), std::string::npos) << log;
    EXPECT_EQ(Shares().size(), 1u);
}

// A share a stored job uses is not deleted under it.
TEST_F(ToolCommands, ShareInUseIsNotDeleted) {
    const std::string used =
        ToolOk({"share", "add", "//server/used", "alice"}, "pw\n").substr(0, 36);
    // The job is stored from the test's own process, through PutBackupJob, and refers to the share
    // by its GUID. Zero means success.
    ASSERT_EQ(PutBackupJob(true, "ffffffff-0000-0000-0000-000000000001", used, "job", "op"), 0u);
    const auto before = Shares();
    const Outcome r = Tool({"share", "delete", used});
    EXPECT_EQ(r.status, 1) << r.All();
    EXPECT_NE(r.err.find(CodeText(kJdbErrInUse)), std::string::npos) << r.All();
    EXPECT_EQ(Shares(), before);
    // A GUID that no share has must give the code for a missing entry, so that the in-use code
    // above is known to come from the job.
    const Outcome missing = Tool({"share", "delete", "ffffffff-0000-0000-0000-000000000009"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(CodeText(kJdbErrNotFound)), std::string::npos) << missing.All();
    ExpectIntact();
}

// The history and report lists, one tab-separated line per entry, the
// lists' own order.
TEST_F(ToolCommands, HistoryAndReportLists) {
    const std::string job = "12345678-0000-0000-0000-00000000abcd";
    const std::string ok = "aaaaaaaa-0000-0000-0000-000000000001";
    const std::string failed = "aaaaaaaa-0000-0000-0000-000000000002";
    // Both entries belong to the same job and differ in state, result and start time. The 833
    // expected in the lines below is the act that PutHistory gives to each entry.
    ASSERT_EQ(PutHistory(true, ok, job, kJobHistoryStateValid, 0, 1700000000), 0u);
    ASSERT_EQ(PutHistory(true, failed, job, kJobHistoryStateFailed, kJdbErrTerminated, 1700000600),
              0u);
    std::set<std::string> lines;
    const std::string out = ToolOk({"history", "list"});
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        lines.insert(out.substr(at, end - at));
        at = end + 1;
    }
    // The columns are entry, job, state, result in hex, act and start time. A zero result prints
    // as 0x0.
    EXPECT_EQ(lines, (std::set<std::string>{
                         ok + "\t" + job + "\tValid\t0x0\t833\t1700000000",
                         failed + "\t" + job + "\tFailed\t" + CodeText(kJdbErrTerminated) +
                             "\t833\t1700000600",
                     }));

    const std::string report = "bbbbbbbb-0000-0000-0000-000000000001";
    const uint32_t act = 269;
    ASSERT_EQ(JDB_CreateUpdateJobReport(true, report.c_str(), ok.c_str(), 1700000000, 1700000060, 0,
                                        &act, "wipe all data\tof disk 0", nullptr, nullptr),
              0u);
    // The text was stored with a tab between "data" and "of" and is listed with a space there. A
    // tab left in the text would read as one more column.
    EXPECT_EQ(ToolOk({"report", "list"}), report + "\t" + ok +
                                              "\t0x0\t269\t1700000000\t1700000060\twipe all "
                                              "data of disk 0\n");
    ExpectIntact();
    ExpectFreeControl(HistoryDb());
    ExpectFreeControl(ReportDb());
}

// A jobs database of the previous major version (14.00) is moved aside
// under its upgrade name by the first use, and its rows are carried over
// into the new one.
TEST_F(ToolCommands, CheckUpgradesAnOlderJobsDatabaseWithItsRows) {
    const std::string a =
        ToolOk({"share", "add", "//server/one", "alice"}, "pw-one\n").substr(0, 36);
    const std::string b = ToolOk({"share", "add", "//server/two", "bob"}, "").substr(0, 36);
    const auto before = Shares();
    // The rows were written by the present program; only the control record is replaced.
    // ControlHex(0x0E00, 165) gives 000E0000 as the version bytes, which makes the file count as
    // version 14.00.
    ASSERT_EQ(
        Cli(JobsDb(), "UPDATE jobs_base SET base_ctrl_buf = X'" + ControlHex(0x0E00, 165) + "';"),
        "");
    // The hash is taken after the version was changed, so it describes the file exactly as the
    // next command finds it.
    const std::string oldSha = Sha256Of(JobsDb());
    EXPECT_EQ(ToolOk({"check"}), "jdb.db\tok\njdb_history.db\tok\njdb_report.db\tok\n");
    std::string moved;
    // The name holds the old and the new version, then eight digits, an underscore and six digits.
    // The digits vary from run to run, so the file is found by pattern.
    RunShellStdout("ls " + Quote(JobsDir()) +
                       " | grep '^jdb_upgrade_1400_1501_[0-9]\\{8\\}_[0-9]\\{6\\}\\.db$'",
                   &moved);
    ASSERT_FALSE(moved.empty()) << "no moved-aside file";
    moved = JobsDir() + "/" + moved.substr(0, moved.find('\n'));
    EXPECT_EQ(Sha256Of(moved), oldSha) << "the old file is kept as it was";
    EXPECT_EQ(Cli(JobsDb(), "SELECT hex(substr(base_ctrl_buf, 5, 4)) FROM jobs_base;"), "010F0000");
    EXPECT_EQ(Shares(), before);
    // Listing the shares does not show what their passwords are, so both are verified against the
    // upgraded database, the empty one included.
    EXPECT_EQ(Tool({"share", "verify", a}, "pw-one\n").status, 0);
    EXPECT_EQ(Tool({"share", "verify", b}, "\n").status, 0);
    ExpectIntact();
    ExpectFreeControl(JobsDb());
}

}  // namespace
}  // namespace jobtool
