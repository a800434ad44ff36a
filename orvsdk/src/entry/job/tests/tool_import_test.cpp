// Imports of files from elsewhere: a good export goes in; hostile or
// damaged ones (a view or a trigger in place of the tables, columns of
// their own, a record whose count reaches past its BLOB, a file that fails
// SQLite's own check) are refused and the jobs database stays as it was.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/tool_kit.h"
#include "testing/sha256.h"

namespace jobtool {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

constexpr const char* kJob = "eeeeeeee-0000-0000-0000-000000000001";

class ToolImports : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        // The good export, made by the program from a folder of its own.
        m_good = m_files.path() + "/good.db";
        plat::testing::TempDir source;
        UseDataFolder(source.path());
        const Outcome add =
            Exec({ToolPath(), source.path(), "share", "add", "//nas/jobs", "eve"}, "pw\n");
        ASSERT_EQ(add.status, 0) << add.All();
        ASSERT_EQ(PutBackupJob(true, kJob, add.out.substr(0, 36), "imported job", "op-pw"), 0u);
        const Outcome exp = Exec({ToolPath(), source.path(), "export", m_good});
        ASSERT_EQ(exp.status, 0) << exp.All();
        UseDataFolder(DataDir());
        // This folder's own database, with a share of its own.
        ToolOk({"share", "add", "//server/mine", "me"}, "mine\n");
    }

    // A copy of the good export changed by `sql` (through the sqlite3 CLI).
    std::string Variant(const std::string& name, const std::string& sql) {
        const std::string file = m_files.path() + "/" + name + ".db";
        EXPECT_EQ(RunShell("cp " + Quote(m_good) + " " + Quote(file)), 0);
        if (!sql.empty()) {
            EXPECT_EQ(Cli(file, sql), "") << name;
        }
        return file;
    }

    // The file names in the jobs folder.
    std::string JobsFolderListing() const {
        std::string out;
        RunShell("ls -A " + Quote(JobsDir()), &out);
        return out;
    }

    plat::testing::TempDir m_files;
    std::string m_good;
};

// The BLOB with its stored record cut short by `cut` bytes and its header's
// size made to agree, so that only the record's own count reaches past it.
std::string ShortenedRecordHex(const std::string& hex, size_t cut) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    if (bytes.size() <= cut + kJobRecHeaderSize) {
        return "";
    }
    bytes.resize(bytes.size() - cut);
    const uint32_t size = uint32_t(bytes.size());
    for (int i = 0; i < 4; ++i) {
        bytes[kJobRecOffSize + size_t(i)] = char((size >> (8 * i)) & 0xFF);
    }
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

TEST_F(ToolImports, GoodExportIsImported) {
    EXPECT_EQ(ToolOk({"import", m_good}), "imported 1\n")
        << plat::testing::ReadFile(DataDir() + "/jobs_db.log");
    EXPECT_EQ(JobName(kJob), "imported job");
    EXPECT_EQ(Shares().size(), 2u);
    ExpectIntact();
    ExpectFreeControl(JobsDb());
}

TEST_F(ToolImports, HostileFilesAreRefusedAndChangeNothing) {
    // The stored operation record of the job, shortened: its item count
    // now reaches past the end.
    const std::string op = Cli(m_good, "SELECT hex(job_oper_buf) FROM jobs_data;");
    const std::string shortened = ShortenedRecordHex(op, 100);
    ASSERT_FALSE(shortened.empty()) << op.size();

    struct Case {
        const char* name;
        std::string sql;
        uint32_t code;
    };
    const Case cases[] = {
        {"view",
         "ALTER TABLE jobs_data RENAME TO real_data;"
         " CREATE VIEW jobs_data AS SELECT * FROM real_data;",
         kJdbErrDbVersion},
        {"trigger",
         "CREATE TRIGGER hostile AFTER INSERT ON jobs_unc BEGIN DELETE FROM jobs_unc; END;",
         kJdbErrDbVersion},
        {"extra_column", "ALTER TABLE jobs_unc ADD COLUMN smuggled TEXT;", kJdbErrDbVersion},
        {"count_past_blob", "UPDATE jobs_data SET job_oper_buf = X'" + shortened + "';",
         kJdbErrDataVersion},
    };
    const std::string before = Sha256Of(JobsDb());
    const std::string listing = JobsFolderListing();
    const auto shares = Shares();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Variant(c.name, c.sql);
        const std::string fileBefore = Sha256Of(file);
        const Outcome r = Tool({"import", file});
        EXPECT_EQ(r.status, 1) << r.All();
        EXPECT_NE(r.err.find(CodeText(c.code)), std::string::npos) << r.All();
        EXPECT_EQ(Sha256Of(JobsDb()), before);
        EXPECT_EQ(Sha256Of(file), fileBefore) << "an import wrote to its source";
        EXPECT_EQ(JobsFolderListing(), listing);
        EXPECT_EQ(Shares(), shares);
    }
    EXPECT_EQ(JobCount(), 0);
    ExpectIntact();
}

// A file SQLite's own check finds damaged: a b-tree page of the share
// table with an impossible page type.
TEST_F(ToolImports, DamagedFileIsRefused) {
    const std::string file = Variant("damaged", "");
    const int pageSize = std::atoi(Cli(file, "PRAGMA page_size;").c_str());
    const int root =
        std::atoi(Cli(file, "SELECT rootpage FROM sqlite_schema WHERE name = 'jobs_unc';").c_str());
    ASSERT_GT(pageSize, 0);
    ASSERT_GT(root, 1);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char bad = 0x07;
    ASSERT_EQ(::pwrite(fd, &bad, 1, off_t(root - 1) * pageSize), 1);
    ::close(fd);
    ASSERT_NE(Cli(file, "PRAGMA quick_check;"), "ok");

    const std::string before = Sha256Of(JobsDb());
    const Outcome r = Tool({"import", file});
    EXPECT_EQ(r.status, 1) << r.All();
    EXPECT_NE(r.err.find(CodeText(kJdbErrDbVersion)), std::string::npos) << r.All();
    EXPECT_EQ(Sha256Of(JobsDb()), before);
    EXPECT_EQ(JobCount(), 0);
    ExpectIntact();
}

}  // namespace
}  // namespace jobtool
