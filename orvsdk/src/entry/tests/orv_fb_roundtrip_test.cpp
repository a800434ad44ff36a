// orv_fb put and get give back the tree they were given: diff -r clean,
// SHA-256 and modification times equal; ls lists every object.
#include <set>

#include "orv_fb_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::TempDir;

struct Variant {
    const char* name;
    std::string putOptions;
    std::string getOptions;
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

class OrvFbRoundTrip : public ::testing::TestWithParam<Variant> {};

TEST_P(OrvFbRoundTrip, TreeComesBackWhole) {
    const Variant& v = GetParam();
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src);
    const auto before = Snapshot(src);
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put " + Quote(backup) + " " + v.putOptions + " " + Quote(src), &out), 0)
        << out;
    // Reading the source changed nothing in it.
    EXPECT_TRUE(Snapshot(src) == before);

    const std::string target = tmp / "target";
    ASSERT_EQ(RunFb("get " + Quote(backup) + " " + Quote(target) + " " + v.getOptions, &out), 0)
        << out;
    ExpectSameTree(src, RestoredPath(target, src));

    // Every object of the tree is in the index, with its size.
    ASSERT_EQ(RunFb("ls " + Quote(backup) + " " + v.getOptions, &out), 0) << out;
    const std::vector<Listed> rows = ParseLs(out);
    std::map<std::string, Listed> byPath;
    for (const Listed& r : rows) {
        std::string p = r.path;
        if (p.size() > 1 && p.back() == '/') {
            p.pop_back();
        }
        byPath[p] = r;
    }
    for (const auto& [rel, e] : before) {
        std::string p = src + "/" + rel;
        if (p.back() == '/') {
            p.pop_back();
        }
        auto it = byPath.find(p);
        ASSERT_NE(it, byPath.end()) << p << " not listed in:\n" << out;
        EXPECT_EQ((it->second.attributes & 0x10) != 0, e.dir) << p;
        EXPECT_EQ(it->second.size, e.size) << p;
        if (!e.dir && e.size != 0) {
            EXPECT_GT(it->second.offset, 0u) << p;
            EXPECT_GT(it->second.stored, 0u) << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, OrvFbRoundTrip,
    ::testing::Values(Variant{"Default", "", ""}, Variant{"Level0", "--level 0", ""},
                      Variant{"Level9", "--level 9", ""}, Variant{"Split", "--split 100000", ""},
                      Variant{"Password", "--password 'p4ss w\xC3\xB6rd'",
                              "--password 'p4ss w\xC3\xB6rd'"},
                      Variant{"SplitPassword", "--split 65536 --password pw", "--password pw"}),
    [](const auto& info) { return std::string(info.param.name); });

// Several named objects, a file among them, in the order given; a selection
// of paths on restore brings back only those.
TEST(OrvFbRoundTrip, SeveralPathsAndASelection) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(
        RunFb("put" + Join({backup, src + "/nested", src + "/text.txt", src + "/empty_dir"}), &out),
        0)
        << out;
    const std::string target = tmp / "target";
    ASSERT_EQ(RunFb("get" + Join({backup, target}), &out), 0) << out;
    ExpectSameTree(src + "/nested", RestoredPath(target, src + "/nested"));
    ExpectSameTree(src + "/empty_dir", RestoredPath(target, src + "/empty_dir"));
    EXPECT_EQ(plat::testing::Sha256Of(src + "/text.txt"),
              plat::testing::Sha256Of(RestoredPath(target, src + "/text.txt")));
    EXPECT_FALSE(fs::exists(RestoredPath(target, src + "/f61151.bin")));

    const std::string some = tmp / "some";
    ASSERT_EQ(RunFb("get" + Join({backup, some, src + "/nested/a/b"}), &out), 0) << out;
    ExpectSameTree(src + "/nested/a/b", RestoredPath(some, src + "/nested/a/b"));
    EXPECT_FALSE(fs::exists(RestoredPath(some, src + "/text.txt")));
    EXPECT_FALSE(fs::exists(RestoredPath(some, src + "/nested/a/empty2")));
    // A selection the backup does not hold: the code.
    EXPECT_EQ(RunFb("get" + Join({backup, tmp / "none", src + "/f61151.bin"}), &out), 1) << out;
    EXPECT_NE(out.find("0x201014"), std::string::npos) << out;
}

// A restore never replaces an existing file unless asked to.
TEST(OrvFbRoundTrip, ExistingFilesStayWithoutOverwrite) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({backup, src}), &out), 0) << out;
    const std::string target = tmp / "target";
    const std::string mine = RestoredPath(target, src + "/text.txt");
    fs::create_directories(fs::path(mine).parent_path());
    WriteBytes(mine, "mine\n");
    const int rc = RunFb("get" + Join({backup, target}), &out);
    EXPECT_TRUE(rc == 0 || rc == 1) << out;
    EXPECT_EQ(plat::testing::ReadFile(mine), "mine\n");
    // The other files came back.
    EXPECT_EQ(plat::testing::Sha256Of(src + "/f61152.bin"),
              plat::testing::Sha256Of(RestoredPath(target, src + "/f61152.bin")));

    ASSERT_EQ(RunFb("get" + Join({backup, target}) + " --overwrite", &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target, src));
}

// A second put into a backup's folder is refused and leaves the backup whole.
TEST(OrvFbRoundTrip, PutIntoABackupIsRefused) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string backup = tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({backup, src}), &out), 0) << out;
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(backup)) {
        before[e.path().string()] = plat::testing::Sha256Of(e.path().string());
    }
    EXPECT_EQ(RunFb("put" + Join({backup, src + "/nested"}), &out), 1) << out;
    EXPECT_NE(out.find("0x20102F"), std::string::npos) << out;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(backup)) {
        after[e.path().string()] = plat::testing::Sha256Of(e.path().string());
    }
    EXPECT_TRUE(before == after);
    const std::string target = tmp / "target";
    ASSERT_EQ(RunFb("get" + Join({backup, target}), &out), 0) << out;
    ExpectSameTree(src, RestoredPath(target, src));
}

// A path longer than a file record holds (1023 bytes): put refuses the run
// with the code rather than store what no restore could read.
TEST(OrvFbRoundTrip, OverlongPathIsRefused) {
    TempDir tmp;
    std::string dir = tmp / "src";
    while (dir.size() < 1100) {
        dir += "/" + std::string(200, 'x');
    }
    fs::create_directories(dir);
    WriteBytes(dir + "/f.txt", "deep\n");
    const std::string backup = tmp / "backup";
    std::string out;
    EXPECT_EQ(RunFb("put" + Join({backup, tmp / "src"}), &out), 1) << out;
    EXPECT_NE(out.find("0x201032"), std::string::npos) << out;
    // What the run made is gone again.
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(RunFb("get" + Join({backup, tmp / "target"}), &out), 1) << out;
    // In a folder of the caller's, only the run's own files go.
    fs::create_directories(backup);
    WriteBytes(backup + "/mine.txt", "mine\n");
    EXPECT_EQ(RunFb("put" + Join({backup, tmp / "src"}), &out), 1) << out;
    EXPECT_EQ(plat::testing::ReadFile(backup + "/mine.txt"), "mine\n");
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(backup)) {
        (void)e;
        ++left;
    }
    EXPECT_EQ(left, 1u);
}

// Wrong arguments: the code and its text, exit 1, nothing made.
TEST(OrvFbRoundTrip, BadArgumentsAreRefused) {
    TempDir tmp;
    const std::string src = tmp / "src";
    MakeTree(src, false);
    const std::string backup = tmp / "backup";
    struct Case {
        std::string args;
    } cases[] = {
        {""},
        {"frobnicate x"},
        {"put" + Join({backup})},
        {"put" + Join({backup, src}) + " --level 10"},
        {"put" + Join({backup, src}) + " --split abc"},
        {"put" + Join({backup, src}) + " --since"},
        {"put" + Join({backup, src}) + " --since 12x"},
        {"put" + Join({backup, src}) + " --parent"},
        {"put" + Join({backup, tmp / "missing"})},
        {"get" + Join({backup})},
        {"get" + Join({tmp / "nothing", tmp / "t"})},
        {"ls" + Join({tmp / "nothing"})},
        {"--cut-after x put" + Join({backup, src})},
        {"--cut-after 0 put" + Join({backup, src})},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(RunFb(c.args, &out), 1) << c.args << "\n" << out;
        EXPECT_NE(out.find("0x20"), std::string::npos) << c.args << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(backup + "/archive.vfp"));
    EXPECT_FALSE(fs::exists(tmp / "t"));
}

}  // namespace
}  // namespace orvfbtest
