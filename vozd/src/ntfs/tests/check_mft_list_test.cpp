// The NTFS check over a volume whose $MFT grew in many pieces, so that its
// record 0 holds an attribute list and an extension record carries the
// rest of its runs: clean as ntfs-3g finds it, and an out-of-step
// $MFTMirr found without fix and repaired with it.
#include <gtest/gtest.h>

#include <string>

#include "testing/sha256.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"

#ifdef VOZDFS_PATH
namespace {

using namespace chk_kit;

constexpr int kExitClean = 0, kExitRepaired = 1, kExitLeft = 4;

int Check(const std::string& img, const std::string& args, std::string* out) {
    return RunShell(Quote(VOZDFS_PATH) + " check " + Quote(img) + " " + args + " 2>&1", out);
}

// A 32 MiB volume with two files and $MFT behind an attribute list, made
// once per run.
const std::string& ListedMft() {
    static plat::testing::TempDir dir;
    static std::string made;
    if (!made.empty())
        return made;
    const std::string img = dir / "listed.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = 32ull << 20;
    std::string why;
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(img, spec, &why)) << why;
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 100000, 1));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, "/b.bin", 300000, 2));
    testing_services::EngineServices env;
    EXPECT_TRUE(ntfs_test::FragmentMftIntoExtensions(env, img, 400, &why)) << why;
    EXPECT_TRUE(ntfs_test::ToolHasAttributeList(img, 0)) << "$MFT has no attribute list";
    return made = img;
}

TEST(CheckListedMft, CleanAndMirrorRepaired) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsinfo");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = dir / "mirror.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(ListedMft()) + " " + Quote(img)));
    std::string out;
    ASSERT_EQ(0, RunShell("ntfsfix -n " + Quote(img), &out)) << out;
    ASSERT_EQ(0, RunShell("ntfsresize -f --info " + Quote(img), &out)) << out;
    EXPECT_EQ(kExitClean, Check(img, "", &out)) << out;
    EXPECT_EQ(kExitClean, Check(img, "--fix", &out)) << out;

    // One byte of $MFTMirr's copy of record 3 changed.
    const Geometry g = ReadGeometry(img);
    const uint64_t at = g.mirrLcn * g.cluster + 3 * g.record + 0x100;
    std::string b = ReadAt(img, at, 1);
    b[0] = char(uint8_t(b[0]) ^ 0x5A);
    ASSERT_TRUE(WriteAt(img, at, b));
    ASSERT_EQ(1, RunShell("ntfsfix -n " + Quote(img), &out)) << out;
    const std::string before = plat::testing::SparseSha256Of(img);
    EXPECT_EQ(kExitLeft, Check(img, "", &out)) << out;
    EXPECT_NE(out.find("$MFTMirr does not match $MFT"), std::string::npos) << out;
    EXPECT_EQ(before, plat::testing::SparseSha256Of(img)) << "a check without fix wrote";
    EXPECT_EQ(kExitRepaired, Check(img, "--fix", &out)) << out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(img), &out)) << out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(img), &out)) << out;
    EXPECT_EQ(kExitClean, Check(img, "", &out)) << out;
}

}  // namespace
#endif
