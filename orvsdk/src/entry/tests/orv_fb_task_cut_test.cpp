// Power cuts during a backup through the engine's acts into a new chain
// folder of a task that already holds a backup: cut after each change k in
// turn, the earlier backup still passes the format reader and restores the
// tree it was made of, and the task file is whole; the run that is not cut
// gives a backup of the tree as it is now.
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

TEST(OrvFbTaskCut, BackupIntoANewChainFolder) {
    ORV_REQUIRE_TOOL("python3");
    TempDir tmp;
    const std::string mac = BareMac(tmp / "mac");
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string task = tmp / "task";
    Settings s;
    s.Set("ARCHIVE_PATH", task).List("WORKINGSET_CONSTRAINTS", {src + "/"});
    const std::string settings = s.File(tmp / "settings.txt");
    std::string out;
    int rc = RunFbOn(mac, "backup " + Quote(settings), &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const std::string first = task + "/" + kFl0;
    const auto before = Snapshot(src);
    const std::string taskFile = ReadFile(task + "/task_file.vft");
    ASSERT_FALSE(taskFile.empty());
    const std::string reader = WriteReader(tmp.path());

    // The second backup sees other data and gets a chain folder of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteBytes(src + "/text.txt", TextBytes(120000, 77));
    WriteBytes(src + "/nested/later.txt", "later\n");

    const auto restoresAsBefore = [&](const std::string& where) {
        SCOPED_TRACE(where);
        ASSERT_EQ(
            RunShell("python3 " + Quote(reader) + " header " + Quote(first + "/archive.vfp"), &out),
            0)
            << out;
        const std::string target = tmp / "target";
        fs::remove_all(target);
        fs::create_directories(target);
        Settings r;
        r.Set("ARCHIVE_PATH", first + "/archive.vfi").Set("RESTORE_ROOT", target);
        ASSERT_EQ(RunFbOn(mac, "restore " + Quote(r.File(tmp / "restore.txt")), &out), 0) << out;
        const auto got = Snapshot(RestoredPath(target, src));
        EXPECT_TRUE(got == before) << "want:\n" << Describe(before) << "got:\n" << Describe(got);
        EXPECT_EQ(ReadFile(task + "/task_file.vft"), taskFile);
    };

    bool finished = false;
    uint64_t cuts = 0;
    for (uint64_t k = 1; k < 100000 && !finished; ++k) {
        rc = RunFbOn(mac, "--cut-after " + std::to_string(k) + " backup " + Quote(settings), &out);
        if (rc == 0) {
            finished = true;
            break;
        }
        ASSERT_EQ(rc, kCutStatus) << "k=" << k << ": " << out;
        ++cuts;
        restoresAsBefore("after cut " + std::to_string(k));
        if (HasFailure()) {
            FAIL() << "k=" << k;
        }
        // What the cut run left is taken away, so that each cut meets the
        // same task folder.
        for (const std::string& chain : ChainFolders(task)) {
            if (chain != kFl0) {
                fs::remove_all(task + "/" + chain);
            }
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_GT(cuts, 0u);
    restoresAsBefore("after the whole run");
    const auto chains = ChainFolders(task);
    ASSERT_EQ(chains.size(), 2u);
    const std::string target = tmp / "now";
    fs::create_directories(target);
    Settings r;
    r.Set("ARCHIVE_PATH", task + "/" + chains[1] + "/archive.vfi").Set("RESTORE_ROOT", target);
    ASSERT_EQ(RunFbOn(mac, "restore " + Quote(r.File(tmp / "now.txt")), &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target, src));
}

}  // namespace
}  // namespace orvfbtest
