// NTFS on 4096-byte sectors (mkntfs -s 4096) through vozdfs: the copy of
// the boot sector lies in the sector after the total sectors, the
// volume's last 4096 bytes, where ntfsfix looks for it. A zeroed copy is
// found and restored, a damaged sector 0 comes back from it at a writable
// mount, and shrink and extend (also to sizes that are no whole number of
// sectors, and cut after each write) leave both where ntfsfix, ntfsresize
// and our check find them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include "vozd/src/ntfs/tests/check_kit_chk.h"

#ifdef VOZDFS_PATH
namespace {

using namespace chk_kit;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kSector = 4096;
constexpr int kExitClean = 0, kExitRepaired = 1, kExitLeft = 4, kExitCut = 99;

int Vozdfs(const std::string& args, std::string* out = nullptr) {
    std::string o;
    const int rc = RunShell(Quote(VOZDFS_PATH) + " " + args + " 2>&1", &o);
    if (out != nullptr)
        *out = o;
    return rc;
}

uint64_t FileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A 64 MiB volume of 4096-byte sectors and clusters with one file, made
// once per run.
struct Base {
    std::string image;
    std::string sum;
};
const Base& Pristine() {
    static plat::testing::TempDir dir;
    static Base made;
    if (!made.image.empty())
        return made;
    const std::string img = dir / "s4k.img";
    ntfs_test::ImageSpec spec;
    spec.sector = kSector;
    std::string why;
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(img, spec, &why)) << why;
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, "/f.bin", 300000, 7));
    made.sum = CatSha(img, "/f.bin");
    made.image = img;
    return made;
}

std::string CopyOf(const plat::testing::TempDir& dir, const std::string& name) {
    const std::string to = dir / name;
    EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(Pristine().image) + " " + Quote(to)));
    return to;
}

// What every volume here must be after the operation: both boot sectors
// equal, the copy where the total sectors put it, ntfsfix's alternate boot
// sector OK, ntfsresize and our check clean, the file unchanged. ntfsfix
// looks for the copy in the device's last sector: a volume left smaller
// than its image (a shrink cut before the image was) is judged on a copy
// of the image cut to the volume.
void ExpectSound(const std::string& img) {
    const std::string boot = ReadAt(img, 0, 512);
    const uint64_t total = Le(boot, 0x28, 8);
    EXPECT_EQ(kSector, Le(boot, 0x0B, 2));
    EXPECT_EQ(boot, ReadAt(img, total * kSector, 512)) << "no copy at sector " << total;
    std::string judged = img;
    if (FileBytes(img) > (total + 1) * kSector) {
        judged = img + ".volume";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(img) + " " + Quote(judged) +
                              " && truncate -s " + std::to_string((total + 1) * kSector) + " " +
                              Quote(judged)));
    }
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(judged), &out)) << out;
    EXPECT_NE(out.find("Checking the alternate boot sector... OK"), std::string::npos) << out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(judged), &out)) << out;
    EXPECT_EQ(kExitClean, Vozdfs("check " + Quote(img), &out)) << out;
    EXPECT_EQ(Pristine().sum, CatSha(img, "/f.bin"));
    if (judged != img)
        ::unlink(judged.c_str());
}

#define ORV_SECTOR4K_TOOLS() \
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize")

TEST(Sector4k, ZeroedCopyIsFoundAndRestored) {
    ORV_SECTOR4K_TOOLS();
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "zeroed.img");
    const uint64_t at = FileBytes(img) - kSector;
    ASSERT_TRUE(WriteAt(img, at, std::string(kSector, '\0')));
    const std::string damaged = plat::testing::SparseSha256Of(img);
    std::string out;
    EXPECT_EQ(kExitLeft, Vozdfs("check " + Quote(img), &out)) << out;
    EXPECT_EQ(damaged, plat::testing::SparseSha256Of(img)) << "a check without fix wrote";
    // The repair cut after each of its writes, then done again.
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string cut = dir / "cut.img";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(img) + " " + Quote(cut)));
        const int rc =
            Vozdfs("check " + Quote(cut) + " --fix --cut-after " + std::to_string(k), &out);
        ASSERT_TRUE(rc == kExitCut || rc == kExitRepaired) << rc << "\n" << out;
        if (rc != kExitCut)
            break;
        const int next = Vozdfs("check " + Quote(cut) + " --fix", &out);
        EXPECT_TRUE(next == kExitRepaired || next == kExitClean) << next << "\n" << out;
        ExpectSound(cut);
        ASSERT_LT(k, 100u);
    }
    EXPECT_EQ(kExitRepaired, Vozdfs("check " + Quote(img) + " --fix", &out)) << out;
    ExpectSound(img);
}

TEST(Sector4k, DamagedSectorZeroIsRestoredByAWritableMount) {
    ORV_SECTOR4K_TOOLS();
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "jump.img");
    const std::string sound = ReadAt(img, 0, 512);
    ASSERT_TRUE(WriteAt(img, 0, std::string(1, '\0')));  // the jump
    std::string out;
    ASSERT_EQ(0, Vozdfs("replay " + Quote(img), &out)) << out;
    EXPECT_EQ(sound, ReadAt(img, 0, 512));
    ExpectSound(img);
}

struct ResizeCase {
    const char* what;
    const char* command;
    uint64_t bytes;
};

void PrintTo(const ResizeCase& c, std::ostream* os) {
    *os << c.what;
}

class Sector4kResize : public ::testing::TestWithParam<ResizeCase> {};

// The image cut (or grown) to the new size: the copy in its last whole
// sector, the boot sector's size the sectors before it.
TEST_P(Sector4kResize, CopyFollowsTheNewSize) {
    ORV_SECTOR4K_TOOLS();
    const ResizeCase& c = GetParam();
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "resized.img");
    std::string out;
    ASSERT_EQ(
        0, Vozdfs(std::string(c.command) + " " + Quote(img) + " " + std::to_string(c.bytes), &out))
        << out;
    EXPECT_EQ(c.bytes, FileBytes(img));
    EXPECT_EQ(c.bytes / kSector - 1, Le(ReadAt(img, 0, 512), 0x28, 8));
    ExpectSound(img);
}

const ResizeCase kResizes[] = {
    {"shrink to 40 MiB", "shrink", 40 * kMiB},
    {"shrink to no whole number of sectors", "shrink", 30000000},
    {"extend to 96 MiB", "extend", 96 * kMiB},
};

INSTANTIATE_TEST_SUITE_P(Ntfs, Sector4kResize, ::testing::ValuesIn(kResizes),
                         [](const ::testing::TestParamInfo<ResizeCase>& i) {
                             std::string name;
                             for (const char* p = i.param.what; *p != 0; ++p)
                                 name += std::isalnum(uint8_t(*p)) != 0 ? *p : '_';
                             return name;
                         });

// A shrink cut after each of its writes until it completes: our mount
// replays what the cut left, and the volume is whole at its old size or
// its new one.
TEST(Sector4k, ShrinkCutAfterEachWrite) {
    ORV_SECTOR4K_TOOLS();
    plat::testing::TempDir dir;
    const uint64_t oldTotal = Le(ReadAt(Pristine().image, 0, 512), 0x28, 8);
    const uint64_t newBytes = 40 * kMiB;
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = CopyOf(dir, "cut.img");
        std::string out;
        const int rc = Vozdfs("shrink " + Quote(img) + " " + std::to_string(newBytes) +
                                  " --cut-after " + std::to_string(k),
                              &out);
        ASSERT_TRUE(rc == kExitCut || rc == 0) << rc << "\n" << out;
        if (rc == 0) {
            EXPECT_GT(k, 1u) << "the shrink wrote nothing";
            ExpectSound(img);
            break;
        }
        ASSERT_EQ(0, Vozdfs("replay " + Quote(img), &out)) << out;
        const uint64_t total = Le(ReadAt(img, 0, 512), 0x28, 8);
        EXPECT_TRUE(total == oldTotal || total == newBytes / kSector - 1) << total;
        ExpectSound(img);
        if (HasFailure())
            break;
        ASSERT_LT(k, 1000u);
    }
}

}  // namespace
#endif
