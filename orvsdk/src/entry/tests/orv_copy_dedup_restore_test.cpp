// orv_copy dedup-restore and dedup-read over copies made by orv_copy dedup:
// every file's bytes by ntfscat, ntfsfix and ntfsresize on the restored
// volume, no dedup index left, a FAT32 volume equal to its source, a
// compared index, the file bytes of dedup-read, refusals that write
// nothing, and cuts of the restore followed by a rerun.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "orv_copy_testkit.h"
#include "testing/tools.h"

namespace {

using orvcopytest::kTool;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

std::string Random(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(g());
    return s;
}

class DedupRestoreTool : public ::testing::Test {
public:
    std::string P(const std::string& name) const { return dir / name; }
    void Sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell(command + " 2>&1", &out), 0) << command << "\n" << out;
    }
    std::string Out(const std::string& command) {
        std::string out;
        EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
        return out;
    }
    std::string Sha(const std::string& file) { return Out("sha256sum < " + Quote(P(file))); }
    std::string Store() const {
        return " --base " + Quote(P("base.bin")) + " --data " + Quote(P("data"));
    }
    int Run(const std::string& args, std::string* output = nullptr) {
        std::string out;
        const int rc = RunShell(kTool + " " + args + " 2>&1", &out);
        if (output != nullptr)
            *output = out;
        return rc;
    }
    std::string Cat(const std::string& image, const std::string& path) {
        return Out("ntfscat " + Quote(P(image)) + " " + Quote(path));
    }
    // An NTFS volume: A of 8 MiB, its copy B, C = half A and half new, a
    // small and an all-zero file; deduplicated by orv_copy dedup.
    void MakeDeduplicated(bool compressed = false) {
        Sh("truncate -s 64M " + Quote(P("src.img")) + " && mkntfs -q -F -Q " +
           (compressed ? "-C " : "") + Quote(P("src.img")));
        files["/A.bin"] = Random(8 << 20, 1);
        files["/B.bin"] = files["/A.bin"];
        files["/C.bin"] = files["/A.bin"].substr(0, 4 << 20) + Random(4 << 20, 2);
        files["/small.txt"] = Random(3000, 3);
        files["/zero.bin"] = std::string(1 << 20, '\0');
        files["/tiny.txt"] = "kept in the file record";
        for (const auto& [path, data] : files) {
            ASSERT_TRUE(plat::testing::WriteFile(P("host"), data));
            Sh("ntfscp -f " + Quote(P("src.img")) + " " + Quote(P("host")) + " " + Quote(path));
        }
        Sh("truncate -s 64M " + Quote(P("dedup.img")));
        Sh(kTool + " dedup " + Quote(P("src.img")) + Store() + " --target " +
           Quote(P("dedup.img")) + " --result-index " + Quote(P("r.vfi")));
    }
    std::string Restore(const std::string& out, const std::string& extra = "") {
        return "dedup-restore " + Quote(P("dedup.img")) + " " + Quote(P("r.vfi")) + " " +
               Quote(P(out)) + Store() + extra;
    }
    void ExpectRestored(const std::string& image) {
        for (const auto& [path, data] : files)
            EXPECT_TRUE(Cat(image, path) == data) << path;
        std::string out;
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P(image)) + " 2>&1", &out), 0) << out;
        EXPECT_EQ(RunShell("ntfsresize -f --info " + Quote(P(image)) + " 2>&1", &out), 0) << out;
        const std::string list = Out("ntfsls -a " + Quote(P(image)));
        EXPECT_EQ(list.find(".$$dedup.vfi"), std::string::npos) << list;
    }

    plat::testing::TempDir dir;
    std::map<std::string, std::string> files;
};

TEST_F(DedupRestoreTool, ARestoredVolumeHoldsEveryFileAndNoDedupIndex) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsls", "sha256sum");
    MakeDeduplicated();
    ASSERT_NE(Cat("dedup.img", "/A.bin"), files["/A.bin"]);
    const std::string base = Sha("base.bin");
    const std::string copy = Sha("dedup.img");
    Sh("truncate -s 64M " + Quote(P("out.img")));
    std::string out;
    ASSERT_EQ(Run(Restore("out.img"), &out), 0) << out;
    ExpectRestored("out.img");
    // The restore only reads the copy and the base.
    EXPECT_EQ(Sha("base.bin"), base);
    EXPECT_EQ(Sha("dedup.img"), copy);
    // A compared index naming the same data: the deduplicated files are
    // taken as present and not written.
    Sh("truncate -s 64M " + Quote(P("cmp.img")));
    ASSERT_EQ(Run(Restore("cmp.img", " --compare-index " + Quote(P("r.vfi"))), &out), 0) << out;
    EXPECT_NE(Cat("cmp.img", "/A.bin"), files["/A.bin"]);
    EXPECT_EQ(Cat("cmp.img", "/small.txt"), files["/small.txt"]);
}

// dedup-read over plain and NTFS-compressed volumes: deduplicated,
// resident and small files read as ntfscat reads the source.
TEST_F(DedupRestoreTool, DedupReadGivesTheBytesNtfscatGives) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsinfo");
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        Sh("rm -rf " + Quote(P("base.bin")) + " " + Quote(P("data")) + " " + Quote(P("r.vfi")));
        MakeDeduplicated(compressed);
        if (compressed) {
            ASSERT_NE(Out("ntfsinfo -F /C.bin " + Quote(P("src.img"))).find("COMPRESSED"),
                      std::string::npos);
        }
        const std::string copy = Sha("dedup.img");
        for (const auto& [path, data] : files) {
            SCOPED_TRACE(path);
            std::string got;
            EXPECT_EQ(
                RunShellStdout(kTool + " dedup-read " + Quote(P("r.vfi")) + " " + Quote(path) +
                                   Store() + " --source " + Quote(P("dedup.img")),
                               &got),
                0);
            EXPECT_TRUE(got == Cat("src.img", path));
            EXPECT_TRUE(got == data);
        }
        EXPECT_EQ(Sha("dedup.img"), copy);
    }
    // A missing file and a missing store.
    EXPECT_NE(Run("dedup-read " + Quote(P("r.vfi")) + " /none.bin" + Store()), 0);
    EXPECT_NE(Run("dedup-read " + Quote(P("r.vfi")) + " /A.bin"), 0);
}

TEST_F(DedupRestoreTool, RefusalsLeaveTheTargetAsItWas) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "sha256sum");
    MakeDeduplicated();
    Sh("truncate -s 64M " + Quote(P("out.img")));
    const std::string empty = Sha("out.img");
    // No store named, a missing index, an index that is not one.
    EXPECT_NE(Run("dedup-restore " + Quote(P("dedup.img")) + " " + Quote(P("r.vfi")) + " " +
                  Quote(P("out.img"))),
              0);
    EXPECT_NE(Run("dedup-restore " + Quote(P("dedup.img")) + " " + Quote(P("none.vfi")) + " " +
                  Quote(P("out.img")) + Store()),
              0);
    EXPECT_NE(Run("dedup-restore " + Quote(P("dedup.img")) + " " + Quote(P("src.img")) + " " +
                  Quote(P("out.img")) + Store()),
              0);
    EXPECT_EQ(Sha("out.img"), empty);
}

// Each cut of the restore fails it; a rerun over what the cut left gives
// every file back.
TEST_F(DedupRestoreTool, ACutRestoreIsMadeWholeByARerun) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsls");
    MakeDeduplicated();
    int cuts = 0;
    for (int k = 1;; k += k < 200 ? 1 : 37) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        Sh("rm -f " + Quote(P("cut.img")) + " && truncate -s 64M " + Quote(P("cut.img")));
        std::string out;
        const int rc = Run("--cut-after " + std::to_string(k) + " " + Restore("cut.img"), &out);
        if (rc == 0)
            break;
        ++cuts;
        ASSERT_EQ(rc, 99) << out;
        ASSERT_EQ(Run(Restore("cut.img"), &out), 0) << out;
        ExpectRestored("cut.img");
        ASSERT_LT(k, 100000);
    }
    EXPECT_GT(cuts, 3);
}

// FAT32 deduplicated without an index inside and restored into a zeroed
// image: equal to the source byte for byte.
TEST_F(DedupRestoreTool, AFat32VolumeComesBackByteForByte) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "fsck.fat", "sha256sum");
    Sh("truncate -s 64M " + Quote(P("fat.img")) + " && mkfs.fat -F 32 " + Quote(P("fat.img")));
    ASSERT_TRUE(plat::testing::WriteFile(P("a"), Random(3 << 20, 7)));
    ASSERT_TRUE(plat::testing::WriteFile(P("s"), Random(1000, 9)));
    Sh("mcopy -i " + Quote(P("fat.img")) + " " + Quote(P("a")) + " " + Quote(P("s")) + " ::/");
    Sh("truncate -s 64M " + Quote(P("dedup.img")) + " && truncate -s 64M " + Quote(P("out.img")));
    Sh(kTool + " dedup " + Quote(P("fat.img")) + Store() + " --target " + Quote(P("dedup.img")) +
       " --result-index " + Quote(P("r.vfi")) + " --no-index");
    std::string out;
    ASSERT_EQ(Run(Restore("out.img"), &out), 0) << out;
    EXPECT_EQ(Sha("out.img"), Sha("fat.img"));
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(P("out.img")) + " 2>&1", &out), 0) << out;
}

}  // namespace
