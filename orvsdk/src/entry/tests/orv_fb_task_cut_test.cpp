// Power cuts during a backup through the engine's acts into a new chain
// folder of a task that already holds a backup, the same task or one whose
// task file changes: cut after each change k in turn, the earlier backup
// still passes the format reader and restores the tree it was made of, and
// the task file is whole, as it was or as the run writes it; the run that
// is not cut gives a backup of the tree as it is now. And cuts during a
// restore into a POSIX folder that holds the user's files.
#include <chrono>
#include <thread>

#include "orv_fb_task_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::ReadFile;
using plat::testing::TempDir;

const char kFl0[] = "FL000000000000000000";
// The exit status of a run that --cut-after ended.
constexpr int kCutStatus = 86;

// The parameter: the second backup changes the task (a mask more).
class OrvFbTaskCut : public ::testing::TestWithParam<bool> {};

TEST_P(OrvFbTaskCut, BackupIntoANewChainFolder) {
    const bool changed = GetParam();
    ORV_REQUIRE_TOOL("python3");
    TempDir tmp;
    const std::string mac = BareMac(tmp / "mac");
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string task = tmp / "task";
    Settings s;
    s.Set("ARCHIVE_PATH", task).List("WORKINGSET_CONSTRAINTS", {src + "/"});
    std::string out;
    int rc = RunFbOn(mac, "backup " + Quote(s.File(tmp / "first.txt")), &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const std::string first = task + "/" + kFl0;
    const auto before = FilesSnapshot(src);
    const std::string taskFile = ReadFile(task + "/task_file.vft");
    ASSERT_FALSE(taskFile.empty());
    const std::string reader = WriteReader(tmp.path());

    // The second backup sees other data and gets a chain folder of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteBytes(src + "/text.txt", TextBytes(120000, 77));
    WriteBytes(src + "/nested/later.txt", "later\n");
    if (changed) {
        s.Set("EXCLUDE_MASK", "*.none");
    }
    const std::string settings = s.File(tmp / "settings.txt");
    // The task files seen after the cuts; each must be the old one or the
    // one the whole run writes.
    std::set<std::string> taskFiles;

    // What broke in the earlier backup or the task file; empty when both
    // are whole.
    const auto brokenBefore = [&]() -> std::string {
        if (RunShell("python3 " + Quote(reader) + " header " + Quote(first + "/archive.vfp"),
                     &out) != 0) {
            return "the earlier backup's metadata: " + out;
        }
        const std::string target = tmp / "target";
        fs::remove_all(target);
        fs::create_directories(target);
        Settings r;
        r.Set("ARCHIVE_PATH", first + "/archive.vfi").Set("RESTORE_ROOT", target);
        if (RunFbOn(mac, "restore " + Quote(r.File(tmp / "restore.txt")), &out) != 0) {
            return "the earlier backup does not restore: " + out;
        }
        const auto got = FilesSnapshot(RestoredPath(target, src));
        if (!(got == before)) {
            return "the earlier backup restores otherwise:\n" + Describe(got);
        }
        taskFiles.insert(ReadFile(task + "/task_file.vft"));
        return std::string();
    };

    bool finished = false;
    uint64_t cuts = 0;
    std::vector<std::string> broken;
    for (uint64_t k = 1; k < 100000 && !finished && broken.size() < 20; ++k) {
        rc = RunFbOn(mac, "--cut-after " + std::to_string(k) + " backup " + Quote(settings), &out);
        if (rc == 0) {
            finished = true;
            break;
        }
        ASSERT_EQ(rc, kCutStatus) << "k=" << k << ": " << out;
        ++cuts;
        const std::string why = brokenBefore();
        if (!why.empty()) {
            broken.push_back("after cut " + std::to_string(k) + ": " + why);
        }
        // Each cut meets the same task file.
        WriteBytes(task + "/task_file.vft", taskFile);
        // What the cut run left is taken away, so that each cut meets the
        // same task folder.
        for (const std::string& chain : ChainFolders(task)) {
            if (chain != kFl0) {
                fs::remove_all(task + "/" + chain);
            }
        }
    }
    std::string all;
    for (const std::string& b : broken) {
        all += b + "\n";
    }
    EXPECT_TRUE(broken.empty()) << all;
    ASSERT_TRUE(finished);
    EXPECT_GT(cuts, 0u);
    const std::string newTaskFile = ReadFile(task + "/task_file.vft");
    EXPECT_EQ(newTaskFile == taskFile, !changed) << newTaskFile;
    EXPECT_EQ(brokenBefore(), "") << "after the whole run";
    taskFiles.erase(taskFile);
    taskFiles.erase(newTaskFile);
    for (const std::string& t : taskFiles) {
        ADD_FAILURE() << "a cut left the task file holding \"" << t << "\"";
    }
    const auto chains = ChainFolders(task);
    ASSERT_EQ(chains.size(), 2u);
    const std::string target = tmp / "now";
    fs::create_directories(target);
    Settings r;
    r.Set("ARCHIVE_PATH", task + "/" + chains[1] + "/archive.vfi").Set("RESTORE_ROOT", target);
    ASSERT_EQ(RunFbOn(mac, "restore " + Quote(r.File(tmp / "now.txt")), &out), 0) << out;
    std::string diff;
    EXPECT_EQ(RunShell("diff -r " + Quote(src) + " " + Quote(RestoredPath(target, src)), &diff), 0)
        << diff;
    EXPECT_TRUE(FilesSnapshot(src) == FilesSnapshot(RestoredPath(target, src)));
}

// Power cuts during a restore into a POSIX folder that already holds files
// of the user's, one of them at the path of a stored file: after each cut
// both are as they were (the restore does not overwrite), and a restore
// run again with overwriting gives every stored file whole.
TEST(OrvFbTaskCutRestore, UserFilesSurviveAndARunAgainCompletes) {
    TempDir tmp;
    const std::string mac = BareMac(tmp / "mac");
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string task = tmp / "task";
    Settings s;
    s.Set("ARCHIVE_PATH", task).List("WORKINGSET_CONSTRAINTS", {src + "/"});
    std::string out;
    int rc = RunFbOn(mac, "backup " + Quote(s.File(tmp / "backup.txt")), &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const auto want = FilesSnapshot(src);
    const std::string target = tmp / "target";
    const std::string restored = RestoredPath(target, src);
    const std::string mine = target + "/mine.txt";
    const std::string clash = restored + "/text.txt";
    const auto prepare = [&]() {
        fs::remove_all(target);
        fs::create_directories(restored);
        WriteBytes(mine, "the user's own\n");
        WriteBytes(clash, "the user's newer text\n");
    };
    Settings r;
    r.Set("ARCHIVE_PATH", task + "/" + kFl0 + "/archive.vfi").Set("RESTORE_ROOT", target);
    const std::string keep = r.File(tmp / "restore.txt");
    r.Set("OVERWRITE_FILE", 1);
    const std::string overwrite = r.File(tmp / "overwrite.txt");

    bool finished = false;
    std::vector<std::string> broken;
    for (uint64_t k = 1; k < 100000 && broken.size() < 10; ++k) {
        prepare();
        rc = RunFbOn(mac, "--cut-after " + std::to_string(k) + " restore " + Quote(keep), &out);
        if (rc == 0) {
            finished = true;
            break;
        }
        ASSERT_EQ(rc, kCutStatus) << "k=" << k << ": " << out;
        const std::string at = "after cut " + std::to_string(k) + ": ";
        if (ReadFile(mine) != "the user's own\n" || ReadFile(clash) != "the user's newer text\n") {
            broken.push_back(at + "a file of the user's changed");
            continue;
        }
        if (RunFbOn(mac, "restore " + Quote(overwrite), &out) != 0) {
            broken.push_back(at + "the restore run again fails: " + out);
            continue;
        }
        if (!(FilesSnapshot(restored) == want)) {
            broken.push_back(at + "the restore run again gives:\n" +
                             Describe(FilesSnapshot(restored)));
        }
    }
    std::string all;
    for (const std::string& b : broken) {
        all += b + "\n";
    }
    EXPECT_TRUE(broken.empty()) << all;
    ASSERT_TRUE(finished);
    // The whole run without overwriting kept the user's file at its path.
    EXPECT_EQ(ReadFile(clash), "the user's newer text\n");
    EXPECT_EQ(ReadFile(mine), "the user's own\n");
}

INSTANTIATE_TEST_SUITE_P(Task, OrvFbTaskCut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Changed" : "Same";
                         });

}  // namespace
}  // namespace orvfbtest
