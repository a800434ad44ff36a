// Increments: with --parent and --since, files unchanged since the time get
// the parent reference as data offset (145) and no data; get of the
// increment restores the whole tree through its parents.
#include <chrono>
#include <thread>

#include "orv_fb_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::TempDir;

// A "--since" time after everything made so far: later changes (of status
// or data) are after it, whole seconds being what the option takes.
int64_t SinceNow() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int64_t since = int64_t(::time(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return since;
}

std::map<std::string, Listed> ListByPath(const std::string& backup) {
    std::string out;
    EXPECT_EQ(RunFb("ls" + Join({backup}), &out), 0) << out;
    std::map<std::string, Listed> rows;
    for (const Listed& r : ParseLs(out)) {
        rows[r.path] = r;
    }
    return rows;
}

TEST(OrvFbIncrement, UnchangedFilesStayInTheParent) {
    ORV_REQUIRE_TOOL("python3");
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src);
    const std::string base = tmp / "base";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({base, src}), &out), 0) << out;
    const auto baseTree = Snapshot(src);

    // Changes: new data in one file, a new file, a file gone.
    const int64_t since = SinceNow();
    WriteBytes(src + "/text.txt", TextBytes(70000, 99));
    WriteBytes(src + "/nested/new.txt", "new\n");
    fs::remove(src + "/f61151.bin");
    const std::string inc = tmp / "inc";
    ASSERT_EQ(RunFb("put" + Join({inc, src}) + " --parent " + Quote(base) + " --since " +
                        std::to_string(since),
                    &out),
              0)
        << out;

    const auto rows = ListByPath(inc);
    struct Expect {
        std::string rel;
        bool stored;
    } expect[] = {{"text.txt", true},
                  {"nested/new.txt", true},
                  {"random3m.bin", false},
                  {"f61152.bin", false},
                  {"f61153.bin", false},
                  {"nested/a/b/c/deep.txt", false},
                  {"with space/a file.txt", false}};
    for (const Expect& e : expect) {
        auto it = rows.find(src + "/" + e.rel);
        ASSERT_NE(it, rows.end()) << e.rel;
        if (e.stored) {
            EXPECT_GT(it->second.offset, 145u) << e.rel;
            EXPECT_GT(it->second.stored, 0u) << e.rel;
        } else {
            EXPECT_EQ(it->second.offset, 145u) << e.rel;
            EXPECT_EQ(it->second.stored, 0u) << e.rel;
        }
    }
    EXPECT_EQ(rows.count(src + "/f61151.bin"), 0u);
    // The 3 MiB stayed in the parent.
    EXPECT_LT(fs::file_size(inc + "/archive.vfi"), 200000u);
    // The header names the parent.
    const std::string reader = WriteReader(tmp.path());
    ASSERT_EQ(
        RunShell("python3 " + Quote(reader) + " header" + Join({inc + "/archive.vfp", "parent"}),
                 &out),
        0)
        << out;
    EXPECT_NE(out.find("PARENT "), std::string::npos);
    EXPECT_NE(out.find("base"), std::string::npos) << out;

    // The increment gives the whole tree as it is now, the parent as it was.
    const std::string target = tmp / "target";
    ASSERT_EQ(RunFb("get" + Join({inc, target}), &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target, src));
    const std::string old = tmp / "old";
    ASSERT_EQ(RunFb("get" + Join({base, old}), &out), 0) << out;
    EXPECT_TRUE(Snapshot(RestoredPath(old, src)) == baseTree);

    // A second increment on the first: its unchanged files are two parents up.
    const int64_t since2 = SinceNow();
    WriteBytes(src + "/f61153.bin", RandomBytes(61153, 42));
    const std::string inc2 = tmp / "inc2";
    ASSERT_EQ(RunFb("put" + Join({inc2, src}) + " --parent " + Quote(inc) + " --since " +
                        std::to_string(since2),
                    &out),
              0)
        << out;
    const std::string target2 = tmp / "target2";
    ASSERT_EQ(RunFb("get" + Join({inc2, target2}), &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target2, src));
}

// A changed-since run without a parent stores every file: there is nowhere
// else their data could be.
TEST(OrvFbIncrement, SinceWithoutParentStoresTheData) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const int64_t since = SinceNow();
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({backup, src}) + " --since " + std::to_string(since), &out), 0)
        << out;
    const std::string target = tmp / "target";
    ASSERT_EQ(RunFb("get" + Join({backup, target}), &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target, src));
}

// A protected chain: the increment reads its parent with the same password;
// without it neither gives anything.
TEST(OrvFbIncrement, PasswordChainRestoresWhole) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string pw = " --password " + Quote("chain pw");
    const std::string base = tmp / "base";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({base, src}) + pw, &out), 0) << out;
    const int64_t since = SinceNow();
    WriteBytes(src + "/text.txt", TextBytes(90000, 31));
    const std::string inc = tmp / "inc";
    // The parent opens only with its password.
    EXPECT_EQ(RunFb("put" + Join({tmp / "nopw", src}) + " --parent " + Quote(base) + " --since " +
                        std::to_string(since),
                    &out),
              1)
        << out;
    EXPECT_NE(out.find("0x201040"), std::string::npos) << out;
    ASSERT_EQ(RunFb("put" + Join({inc, src}) + pw + " --parent " + Quote(base) + " --since " +
                        std::to_string(since),
                    &out),
              0)
        << out;
    const std::string target = tmp / "target";
    EXPECT_EQ(RunFb("get" + Join({inc, target}), &out), 1) << out;
    EXPECT_TRUE(Snapshot(target).empty());
    ASSERT_EQ(RunFb("get" + Join({inc, target}) + pw, &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target, src));
}

// A parent that is missing or no backup: the code, no increment left.
TEST(OrvFbIncrement, MissingParentIsRefused) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string inc = tmp / "inc";
    std::string out;
    const int rc = RunFb(
        "put" + Join({inc, src}) + " --parent " + Quote(tmp / "nothing") + " --since 1", &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("0x20"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(inc + "/archive.vfp"));
}

}  // namespace
}  // namespace orvfbtest
