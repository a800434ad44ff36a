// Keep N days: runs of a job on different days, each made by this test
// program run again under faketime at that day, so that the run's own
// clock, its dated set names and its sets' times all move together.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "entry/job/tests/backup_fake.h"
#include "testing/tools.h"

namespace job_backup_test {
namespace {

// readlink writes no ending NUL, so the string is built from the returned length. On failure the
// result is empty and the command in RunAt has no program to start.
std::string Self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The child: one run of the job whose folders the parent names.
TEST(BackupDays, DISABLED_OneRunOfTheJob) {
    const char* root = std::getenv("ORV_JOB_BACKUP_ROOT");
    const char* days = std::getenv("ORV_JOB_BACKUP_DAYS");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(days, nullptr);
    FakeArchives fake(root);
    // The fake is installed for the whole process and lives on this stack, so it is taken out
    // again before the test returns.
    Stub_JobSupp_JobBackup_SetArchives(&fake);
    const std::string storage = std::string(root) + "/jobs/Nightly";
    PtrsList<_STUB_FILE_INFO> dirs;
    dirs.AddTail(new _STUB_FILE_INFO(Loc(storage)));
    // Each set holds a single base archive, so each run starts a dated folder of its own and
    // retention can be followed by counting folders.
    JobRecord job(std::string(root) + "/jobs", "Nightly", kChainBaseOnly, 1, kRetentionKeepDays,
                  uint32_t(std::atoi(days)));
    CaptureLog log;
    uint32_t retention = 0;
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* archive = nullptr;
    const uint32_t r = Stub_JobSupp_JobBackup(
        nullptr, kJobActionRun, job.data(), 833, "hist", &archive, &retention, false, false,
        nullptr, nullptr, &dirs, &log, fake.jobGuid.c_str(), nullptr, 0, nullptr, nullptr);
    delete archive;
    Stub_JobSupp_JobBackup_SetArchives(nullptr);
    // Appending gathers the logs of all runs in one file, which the parent searches after the
    // child has ended.
    std::ofstream(std::string(root) + "/child.log", std::ios::app) << log.text();
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(retention, 0u);
}

class BackupDaysRun : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                              "/orv_job_backup_days_XXXXXX";
        // mkdtemp replaces the X characters inside `pattern` itself, so m_root is taken from it
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        mkdir((m_root + "/jobs").c_str(), 0700);
    }
    void TearDown() override { RemoveTree(m_root); }

    // The job run once at `when` (local time of UTC) under faketime.
    void RunAt(const char* when, int days) {
        // The ASAN part keeps the caller's options and adds one: faketime preloads its library,
        // which AddressSanitizer would otherwise refuse for not being loaded first. TZ=UTC makes
        // the dated folder names independent of the machine's time zone.
        const std::string cmd =
            "TZ=UTC ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
            "verify_asan_link_order=0\" ORV_JOB_BACKUP_ROOT='" +
            m_root + "' ORV_JOB_BACKUP_DAYS=" + std::to_string(days) + " faketime -f '" + when +
            "' '" + Self() +
            "' --gtest_also_run_disabled_tests"
            " --gtest_filter=BackupDays.DISABLED_OneRunOfTheJob"
            " >>'" +
            m_root + "/child.out' 2>&1";
        const int status = std::system(cmd.c_str());
        // The exit code means something only if the child ended normally, so that is tested first;
        // a child killed by a signal fails here too.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << when << "\n"
                                                                   << Slurp(m_root + "/child.out");
    }

    std::vector<std::string> Sets() { return Folders(m_root + "/jobs/Nightly"); }

    std::string m_root;
};

TEST_F(BackupDaysRun, KeepSevenDaysDeletesOnlySetsOlderThanAWeek) {
    ORV_REQUIRE_TOOL("faketime");
    // An ASSERT inside RunAt leaves just that function, so the wrapper is needed to stop the test
    // when a run fails.
    ASSERT_NO_FATAL_FAILURE(RunAt("2026-12-01 12:00:00", 7));
    ASSERT_NO_FATAL_FAILURE(RunAt("2026-12-06 12:00:00", 7));
    EXPECT_EQ(Sets(), (std::vector<std::string>{"Nightly_2026-12-01_12-00-00",
                                                "Nightly_2026-12-06_12-00-00"}))
        << "five days old is young enough";
    // On this day the first set is nine days old and goes, while the second is four days old and
    // stays beside the new one.
    ASSERT_NO_FATAL_FAILURE(RunAt("2026-12-10 12:00:00", 7));
    EXPECT_EQ(Sets(), (std::vector<std::string>{"Nightly_2026-12-06_12-00-00",
                                                "Nightly_2026-12-10_12-00-00"}))
        << Slurp(m_root + "/child.log");
    const std::string log = Slurp(m_root + "/child.log");
    EXPECT_NE(log.find("(Retention) Delete oldest folder '" + m_root +
                       "/jobs/Nightly/Nightly_2026-12-01_12-00-00' ... Success\n"),
              std::string::npos);
    EXPECT_NE(log.find("(Retention) Oldest chain is too young ... Stop\n"), std::string::npos);

    // Keep 0 days keeps everything, however old.
    ASSERT_NO_FATAL_FAILURE(RunAt("2027-06-01 12:00:00", 0));
    // The two sets left from before are about half a year old by now; with the new one that makes
    // three.
    EXPECT_EQ(Sets().size(), 3u);
}

}  // namespace
}  // namespace job_backup_test
