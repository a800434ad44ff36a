// Deleting a stored backup and taking away a failed run's files, cut after
// the k-th change for every k: whatever is left is a part of what was
// there, nothing of anyone else's is touched, and a stored backup's delete
// run again afterwards finishes the job.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_unix.h"
#include "fb/tests/posix_test_kit.h"

namespace {

using namespace FB;
using fbtest::Lines;
using fbtest::Sh;
using fbtest::TreeDigest;
using plat::testing::Quote;
using plat::testing::TempDir;

// Must differ from the 0, 1 and 2 that the run functions return, or Sweep could not tell a cut
// from an ending.
constexpr int kCut = 86;
// Both counters change only in the forked child, so each child counts from zero and a DeleteRun in
// the parent is never cut.
uint64_t g_cutAt = 0;
uint64_t g_changes = 0;

void CountChange() {
    // With g_cutAt at 3 the first two calls return and the third ends the process. _exit runs no
    // destructors, so the engine cannot tidy up.
    if (++g_changes >= g_cutAt) {
        _exit(kCut);
    }
}

std::set<std::string> Tree(const std::string& dir) {
    return Lines("cd " + Quote(dir) + " && find . -mindepth 1 | sort");
}

bool Subset(const std::set<std::string>& part, const std::set<std::string>& whole) {
    for (const std::string& p : part) {
        if (whole.count(p) == 0) {
            return false;
        }
    }
    return true;
}

const std::string kFolder = "task/FL000000000000000000";
const std::vector<std::string> kOwn = {kFolder + "/archive.vfi", kFolder + "/archive.001",
                                       kFolder + "/archive.002", kFolder + "/archive.vfp",
                                       kFolder + "/archive.p_1", "task/task_file.vft"};

// Rebuilds the tree from nothing. The foreign mine.txt beside the backup folder means that task/
// must survive a complete removal.
void Prepare(const std::string& root) {
    Sh("rm -rf " + Quote(root) + " && mkdir -p " + Quote(root + "/" + kFolder) + " " +
       Quote(root + "/outside"));
    for (const std::string& file : kOwn) {
        Sh("head -c 3000 /dev/urandom > " + Quote(root + "/" + file));
    }
    Sh("printf mine > " + Quote(root + "/task/mine.txt") + " && printf secret > " +
       Quote(root + "/outside/keep"));
}

int DeleteRun(const std::string& root) {
    CSmartPtr<IFileBackupEngine> engine;
    if (GetEngineInstance(&engine) != 0) {
        return 1;
    }
    return engine->Delete(String(root + "/" + kFolder + "/archive.vfi")) == 0 ? 0 : 2;
}

int CleanupRun(const std::string& root) {
    CSmartPtr<IFileBackupEngine> engine;
    if (GetEngineInstance(&engine) != 0) {
        return 1;
    }
    // Folders are recorded before their contents. Although task/ is recorded as created, it holds
    // mine.txt, so RemoveAll must leave it and still answer 0.
    FBRecordCreation(String(root + "/task/"), true);
    FBRecordCreation(String(root + "/" + kFolder + "/"), true);
    for (const std::string& file : kOwn) {
        FBRecordCreation(String(root + "/" + file), false);
    }
    return FBCurrentRunCreations()->RemoveAll() == 0 ? 0 : 2;
}

// Runs `run` in a child cut after each k in turn until one run completes.
void Sweep(const char* name, int (*run)(const std::string&), bool rerun) {
    SCOPED_TRACE(name);
    TempDir t;
    const std::string root = t / "root";
    Prepare(root);
    const std::set<std::string> before = Tree(root);
    const std::string outside = TreeDigest(root + "/outside");
    std::set<std::string> after = before;
    for (const std::string& file : kOwn) {
        after.erase("./" + file);
    }
    after.erase("./" + kFolder);

    bool finished = false;
    uint64_t k = 1;
    // If a run makes n changes, rounds 1 to n are cut and round n + 1 completes. The loop raises k
    // once more on the way out, so 8 changes end with k at 10.
    for (; k < 100 && !finished; ++k) {
        Prepare(root);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_cutAt = k;
            SetUnixChangeHook(&CountChange);
            // _exit keeps the child from returning into gtest or destroying its copy of the
            // parent's TempDir.
            _exit(run(root));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == kCut) << "cut after " << k << ": failed with " << code;
        finished = code == 0;

        const std::set<std::string> left = Tree(root);
        // The two checks bound the tree from both sides: nothing new may appear, and only the
        // run's own entries may be gone.
        EXPECT_TRUE(Subset(left, before)) << "cut after " << k;
        EXPECT_TRUE(Subset(after, left)) << "cut after " << k << ": took more than its own";
        EXPECT_EQ(plat::testing::ReadFile(root + "/task/mine.txt"), "mine");
        EXPECT_EQ(TreeDigest(root + "/outside"), outside);
        // Runs in the parent, where no hook is set. It also follows the round that completed, so
        // deleting a backup already gone must succeed too.
        if (rerun) {
            ASSERT_EQ(DeleteRun(root), 0) << "cut after " << k;
            EXPECT_EQ(Tree(root), after) << "cut after " << k;
        }
    }
    ASSERT_TRUE(finished) << "the run never completed";
    EXPECT_GT(k, kOwn.size()) << "every removal was cut";
    EXPECT_EQ(Tree(root), after);
}

TEST(EngineCut, DeletingAStoredBackup) {
    Sweep("delete", &DeleteRun, true);
}

TEST(EngineCut, TakingAwayAFailedRunsFiles) {
    // No second pass, because Sweep's rerun is DeleteRun, which would exercise the delete and not
    // the clean-up.
    Sweep("clean-up", &CleanupRun, false);
}

}  // namespace
