// Power cuts: `orv_fb --cut-after k put` of an increment for every k. The
// parent stays as it was and restores whole; the cut increment is refused
// or complete.
#include <chrono>
#include <thread>

#include "orv_fb_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::TempDir;

constexpr int kCutStatus = 86;

std::map<std::string, std::string> Digests(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out[e.path().filename().string()] = plat::testing::Sha256Of(e.path().string());
    }
    return out;
}

// `extra`: options of both puts.
void SweepIncrement(const std::string& extra) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string base = tmp / "base";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({base, src}) + extra, &out), 0) << out;
    const auto baseFiles = Digests(base);
    const auto baseTree = Snapshot(src);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string since = std::to_string(int64_t(::time(nullptr)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteBytes(src + "/text.txt", TextBytes(130000, 77));
    WriteBytes(src + "/nested/new.bin", RandomBytes(70000, 78));
    const auto incTree = Snapshot(src);

    const std::string incArgs = Join({src}) + " --parent " + Quote(base) + " --since " + since;
    bool finished = false;
    uint64_t k = 1;
    for (; k < 5000 && !finished; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        const std::string inc = tmp / ("inc" + std::to_string(k));
        const int rc = RunFb(
            "--cut-after " + std::to_string(k) + " put" + Join({inc}) + extra + incArgs, &out);
        ASSERT_TRUE(rc == kCutStatus || rc == 0) << rc << "\n" << out;
        finished = rc == 0;
        // The parent is untouched.
        ASSERT_TRUE(Digests(base) == baseFiles);
        // The cut increment is refused, or restores the whole tree.
        const std::string target = tmp / ("t" + std::to_string(k));
        const int get = RunFb("get" + Join({inc, target}), &out);
        if (get == 0) {
            EXPECT_TRUE(Snapshot(RestoredPath(target, src)) == incTree)
                << Describe(Snapshot(RestoredPath(target, src)));
        } else {
            ASSERT_EQ(get, 1) << out;
            EXPECT_NE(out.find("0x20"), std::string::npos) << out;
        }
        EXPECT_TRUE(!finished || get == 0) << out;
        fs::remove_all(inc);
        fs::remove_all(target);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(k, 3u);  // the run makes more than a couple of changes
    // The parent still restores whole.
    const std::string target = tmp / "parent";
    ASSERT_EQ(RunFb("get" + Join({base, target}), &out), 0) << out;
    EXPECT_TRUE(Snapshot(RestoredPath(target, src)) == baseTree);
}

TEST(OrvFbCut, IncrementPutAfterEveryWrite) {
    SweepIncrement("");
}

TEST(OrvFbCut, SplitIncrementPutAfterEveryWrite) {
    SweepIncrement(" --split 30000");
}

// A cut first backup: refused or complete, never a half backup that reads.
TEST(OrvFbCut, FirstPutAfterEveryWrite) {
    TempDir tmp;
    const std::string src = tmp / "src";
    fs::create_directories(src + "/d");
    WriteBytes(src + "/d/a.bin", RandomBytes(130000, 5));
    WriteBytes(src + "/b.txt", TextBytes(5000, 6));
    const auto tree = Snapshot(src);
    bool finished = false;
    for (uint64_t k = 1; k < 2000 && !finished; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        const std::string backup = tmp / "backup";
        std::string out;
        const int rc =
            RunFb("--cut-after " + std::to_string(k) + " put" + Join({backup, src}), &out);
        ASSERT_TRUE(rc == kCutStatus || rc == 0) << rc << "\n" << out;
        finished = rc == 0;
        const std::string target = tmp / "target";
        const int get = RunFb("get" + Join({backup, target}), &out);
        if (get == 0) {
            EXPECT_TRUE(Snapshot(RestoredPath(target, src)) == tree);
        } else {
            ASSERT_EQ(get, 1) << out;
        }
        EXPECT_TRUE(!finished || get == 0);
        fs::remove_all(backup);
        fs::remove_all(target);
    }
    EXPECT_TRUE(finished);
}

// A cut restore: the backup stays as it was (a reader writes nothing into
// it), and a restore again with --overwrite gives the whole tree.
TEST(OrvFbCut, GetAfterEveryWrite) {
    TempDir tmp;
    const std::string src = tmp / "src";
    fs::create_directories(src + "/d/e");
    WriteBytes(src + "/d/a.bin", RandomBytes(130000, 7));
    WriteBytes(src + "/d/e/b.txt", TextBytes(5000, 8));
    WriteBytes(src + "/c.txt", "c\n");
    const auto tree = Snapshot(src);
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({backup, src}), &out), 0) << out;
    const auto files = Digests(backup);
    bool finished = false;
    for (uint64_t k = 1; k < 2000 && !finished; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        const std::string target = tmp / "target";
        const int rc =
            RunFb("--cut-after " + std::to_string(k) + " get" + Join({backup, target}), &out);
        ASSERT_TRUE(rc == kCutStatus || rc == 0) << rc << "\n" << out;
        finished = rc == 0;
        ASSERT_TRUE(Digests(backup) == files);
        ASSERT_EQ(RunFb("get" + Join({backup, target}) + " --overwrite", &out), 0) << out;
        EXPECT_TRUE(Snapshot(RestoredPath(target, src)) == tree)
            << Describe(Snapshot(RestoredPath(target, src)));
        fs::remove_all(target);
    }
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orvfbtest
