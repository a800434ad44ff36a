// orv_copy dedup and dedup-files over NTFS volumes made by ntfs-3g's tools:
// the repository keeps each block once, a second run reads and stores
// nothing, the copy passes ntfsfix and carries its index (istat), and a
// cut anywhere in a run leaves the earlier base and index as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "orv_copy_testkit.h"
#include "testing/tools.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::Sh;
using orvcopytest::ShaOfOutput;
using orvcopytest::Stdout;
using plat::testing::Quote;

std::string Random(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(g());
    return s;
}

uint64_t Counter(const std::string& out, const std::string& name) {
    const size_t at = out.find(name + " ");
    return at == std::string::npos ? ~uint64_t{0} : std::stoull(out.substr(at + name.size() + 1));
}

class DedupTool : public ::testing::Test {
public:
    std::string P(const std::string& name) const { return dir / name; }
    void Run(const std::string& command) {
        const auto o = Sh(command + " 2>&1");
        ASSERT_EQ(o.rc, 0) << command << "\n" << o.out;
    }
    void Put(const std::string& image, const std::string& path, const std::string& data) {
        ASSERT_TRUE(plat::testing::WriteFile(P("host"), data));
        Run("ntfscp -f " + Quote(P(image)) + " " + Quote(P("host")) + " " + Quote(path));
    }
    // 8 MiB A, its copy B, C = half A and half new, a small and a zero file.
    void MakeVolume(const std::string& image, size_t aBytes = 8 << 20) {
        Run("truncate -s 64M " + Quote(P(image)) + " && mkntfs -q -F -Q " + Quote(P(image)));
        const std::string a = Random(aBytes, 1);
        Put(image, "/A.bin", a);
        Put(image, "/B.bin", a);
        Put(image, "/C.bin", a.substr(0, aBytes / 2) + Random(aBytes - aBytes / 2, 2));
        Put(image, "/small.txt", Random(3000, 3));
        Put(image, "/zero.bin", std::string(1 << 20, '\0'));
    }
    std::string Repo() const {
        return " --base " + Quote(P("base.bin")) + " --data " + Quote(P("data"));
    }
    std::string Dedup(const std::string& args) {
        const auto o = Sh(kTool + " dedup " + args + Repo() + " 2>&1");
        EXPECT_EQ(o.rc, 0) << args << "\n" << o.out;
        return o.out;
    }
    bool Exists(const std::string& name) const { return ::access(P(name).c_str(), F_OK) == 0; }
    std::string Sha(const std::string& name) { return ShaOfOutput("cat " + Quote(P(name))); }

    plat::testing::TempDir dir;
};

TEST_F(DedupTool, VolumeKeepsEachBlockOnceAndASecondRunAddsNothing) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "istat", "ifind");
    MakeVolume("v.img");
    std::string out = Dedup(Quote(P("v.img")) + " --target " + Quote(P("out.img")) +
                            " --result-index " + Quote(P("r1.vfi")));
    EXPECT_EQ(Counter(out, "added"), 24u) << out;
    EXPECT_EQ(Counter(out, "total"), 24u) << out;
    EXPECT_EQ(Counter(out, "processed"), 48u) << out;
    out = Stdout("ntfsfix -n " + Quote(P("out.img")) + " 2>&1");
    EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
    EXPECT_EQ(ShaOfOutput("ntfscat " + Quote(P("out.img")) + " /small.txt"),
              ShaOfOutput("ntfscat " + Quote(P("v.img")) + " /small.txt"));
    const std::string inode = Stdout("ifind -n '/.$$dedup.vfi' " + Quote(P("out.img")));
    const std::string stat = Stdout("istat " + Quote(P("out.img")) + " " + inode);
    EXPECT_NE(stat.find("Read Only"), std::string::npos) << stat;
    EXPECT_NE(stat.find("Hidden"), std::string::npos) << stat;
    EXPECT_NE(stat.find("System"), std::string::npos) << stat;

    out = Dedup(Quote(P("v.img")) + " --previous-index " + Quote(P("r1.vfi")) + " --result-index " +
                Quote(P("r2.vfi")));
    EXPECT_EQ(Counter(out, "added"), 0u) << out;
    EXPECT_EQ(Counter(out, "processed"), 0u) << "unchanged files are not read\n" << out;
    EXPECT_EQ(Counter(out, "total"), 24u) << out;

    // The index left out of the copy on request.
    Dedup(Quote(P("v.img")) + " --target " + Quote(P("bare.img")) + " --no-index");
    EXPECT_EQ(Stdout("ntfsls -a " + Quote(P("bare.img"))).find(".$$dedup.vfi"), std::string::npos);
}

TEST_F(DedupTool, FilesRerunOnAnUnchangedVolumeWritesNoIndexUnlessForced) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeVolume("v.img", 2 << 20);
    auto o = Sh(kTool + " dedup-files " + Quote(P("v.img")) + Repo() + " --result-index " +
                Quote(P("f1.vfi")) + " 2>&1");
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_NE(o.out.find("state 0x0"), std::string::npos) << o.out;
    EXPECT_EQ(Counter(o.out, "total"), 6u) << o.out;
    o = Sh(kTool + " dedup-files " + Quote(P("v.img")) + Repo() + " --previous-index " +
           Quote(P("f1.vfi")) + " --result-index " + Quote(P("f2.vfi")) + " 2>&1");
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_NE(o.out.find("state 0x1"), std::string::npos) << o.out;
    EXPECT_FALSE(Exists("f2.vfi"));
    o = Sh(kTool + " dedup-files " + Quote(P("v.img")) + Repo() + " --previous-index " +
           Quote(P("f1.vfi")) + " --result-index " + Quote(P("f2.vfi")) + " --force 2>&1");
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_TRUE(Exists("f2.vfi"));
    // The volume pass over the same files finds every block in the base.
    const std::string out = Dedup(Quote(P("v.img")));
    EXPECT_EQ(Counter(out, "added"), 0u) << out;
}

TEST_F(DedupTool, ArgumentsAreCheckedBeforeAnythingIsWritten) {
    const char* bad[] = {
        "dedup",
        "dedup v.img",
        "dedup v.img --base b",
        "dedup v.img --base b --data d --level 4",
        "dedup v.img --base b --data d --bogus",
        "dedup-files v.img --base b --data d",
    };
    for (const char* args : bad) {
        const auto o = Sh("cd " + Quote(dir.path()) + " && " + kTool + " " + args + " 2>&1");
        EXPECT_EQ(o.rc, 1) << args << "\n" << o.out;
    }
    EXPECT_EQ(Stdout("ls -A " + Quote(dir.path())), "");
}

// A second run over a changed volume cut after its k-th write (the copy's,
// the data files' and the base's): the earlier index stays byte for byte
// and every block it names is found, no new index appears, and a run
// without a cut then completes.
TEST_F(DedupTool, CutRunLeavesTheEarlierBaseAndIndex) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsfix");
    MakeVolume("v.img", 1 << 20);
    Dedup(Quote(P("v.img")) + " --result-index " + Quote(P("r1.vfi")));
    Put("v.img", "/D.bin", Random(3 << 20, 9));
    const std::string base = Sha("base.bin"), index = Sha("r1.vfi");
    ASSERT_EQ(Sh(kTool + " dedup-query " + Quote(P("r1.vfi")) + Repo()).rc, 0);
    int cuts = 0;
    for (int k = 1;; k += k < 60 ? 1 : k < 200 ? 9 : 41) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        const auto o =
            Sh(kTool + " --cut-after " + std::to_string(k) + " dedup " + Quote(P("v.img")) +
               Repo() + " --target " + Quote(P("out.img")) + " --previous-index " +
               Quote(P("r1.vfi")) + " --result-index " + Quote(P("r2.vfi")) + " 2>&1");
        if (o.rc == 0) {
            EXPECT_EQ(Counter(o.out, "added"), 6u) << o.out;
            break;
        }
        ASSERT_EQ(o.rc, 99) << o.out;
        ++cuts;
        // The earlier index stands, and the base (old, or new once its
        // save got through) holds every block it names.
        EXPECT_EQ(Sha("r1.vfi"), index);
        EXPECT_FALSE(Exists("r2.vfi"));
        const auto q = Sh(kTool + " dedup-query " + Quote(P("r1.vfi")) + Repo() + " 2>&1");
        EXPECT_EQ(q.rc, 0) << q.out;
        ASSERT_LT(k, 20000);
    }
    EXPECT_GT(cuts, 20);
    const std::string out = Stdout("ntfsfix -n " + Quote(P("out.img")) + " 2>&1");
    EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
    EXPECT_NE(Sha("base.bin"), base);
}

// dedup-files cut after its k-th change of the repository or the index:
// the earlier index stands and its blocks are all found.
TEST_F(DedupTool, CutFilesRunLeavesTheEarlierIndex) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeVolume("v.img", 1 << 20);
    Run(kTool + " dedup-files " + Quote(P("v.img")) + Repo() + " --result-index " +
        Quote(P("f1.vfi")));
    Put("v.img", "/D.bin", Random(2 << 20, 8));
    const std::string index = Sha("f1.vfi");
    int cuts = 0;
    for (int k = 1;; k += k < 30 ? 1 : 7) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        const auto o = Sh(kTool + " --cut-after " + std::to_string(k) + " dedup-files " +
                          Quote(P("v.img")) + Repo() + " --previous-index " + Quote(P("f1.vfi")) +
                          " --result-index " + Quote(P("f2.vfi")) + " 2>&1");
        if (o.rc == 0) {
            EXPECT_EQ(Counter(o.out, "added"), 4u) << o.out;
            EXPECT_TRUE(Exists("f2.vfi"));
            break;
        }
        ASSERT_EQ(o.rc, 99) << o.out;
        ++cuts;
        EXPECT_EQ(Sha("f1.vfi"), index);
        EXPECT_FALSE(Exists("f2.vfi"));
        const auto q = Sh(kTool + " dedup-query " + Quote(P("f1.vfi")) + Repo() + " 2>&1");
        EXPECT_EQ(q.rc, 0) << q.out;
        ASSERT_LT(k, 20000);
    }
    EXPECT_GT(cuts, 3);
    const auto q = Sh(kTool + " dedup-query " + Quote(P("f2.vfi")) + Repo() + " 2>&1");
    EXPECT_EQ(q.rc, 0) << q.out;
}

// The query answers 0 while the repository holds every block the index
// names, and the service's error once one of its data files is gone.
TEST_F(DedupTool, QueryFindsEveryBlockUntilADataFileIsRemoved) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeVolume("v.img");
    Dedup(Quote(P("v.img")) + " --result-index " + Quote(P("r1.vfi")));
    auto q = Sh(kTool + " dedup-query " + Quote(P("r1.vfi")) + Repo() + " 2>&1");
    EXPECT_EQ(q.rc, 0) << q.out;
    size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(P("data"))) {
        std::filesystem::remove(entry.path());
        ++removed;
    }
    ASSERT_GT(removed, 0u);
    q = Sh(kTool + " dedup-query " + Quote(P("r1.vfi")) + Repo() + " 2>&1");
    EXPECT_NE(q.rc, 0) << q.out;
    EXPECT_NE(q.out.find("dedup-query"), std::string::npos) << q.out;
}

}  // namespace
