// Child archive names formed from a disk archive's reference, the size
// predictions by ratio table and exact count, and archive-directory
// locations as paths on a volume.
#include "stub1/arc/arc_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "stub1/part.h"
#include "stub1/testing/image_device.h"
#include "testing/tools.h"

namespace {

// A reference record: lead text, file name and index name after the head,
// `room` spare bytes behind them.
std::vector<uint8_t> Ref(const std::string& file, const std::string& index, size_t room,
                         uint8_t media = 0) {
    std::string texts =
        std::string("\0", 1) + file + std::string("\0", 1) + index + std::string("\0", 1);
    std::vector<uint8_t> b(imgref_::kOffTexts + texts.size() + room, 0);
    std::memcpy(b.data() + imgref_::kOffTexts, texts.data(), texts.size());
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    b[2] = 0x80;  // the users' bit stays
    b[3] = media;
    return b;
}

imgref_* As(std::vector<uint8_t>& b) {
    return reinterpret_cast<imgref_*>(b.data());
}

TEST(ArcChildNames, FormedFromTheDiskArchiveName) {
    struct Case {
        const char* file;
        int primary, extended;
        uint32_t disk, part;
        int shortNames;
        uint8_t media;
        const char* expected;
        uint8_t kind;
    };
    const Case cases[] = {
        {"Backup.vbf", 1, 0, 128, 1, 1, 0, "Back12801.p00", 6},
        {"/arc/ab.vbf", 0, 0, 128, 5, 1, 0, "/arc/ab__12805.l00", 6},
        {"/arc/x.y/a", 0, 1, 129, 3, 1, 0, "/arc/x.y/a___12903.e00", 5},
        // Four characters, not four bytes.
        {"/arc/\xc3\xa9t\xc3\xa9s.vbf", 1, 0, 128, 2, 1, 0, "/arc/\xc3\xa9t\xc3\xa9s12802.p00", 6},
        {"Backup.vbf", 1, 0, 128, 1, 0, 0, "Backup_12801p.000", 6},
        {"/backups/disk", 1, 0, 128, 1, 0, 0, "/backups/disk_12801p.000", 6},
        {"/back.ups/disk", 0, 0, 128, 6, 0, 0, "/back.ups/disk_12806l.000", 6},
        {"C:\\arc\\sys.tib.vbf", 0, 1, 130, 2, 0, 0, "C:\\arc\\sys.tib_13002e.000", 5},
        // On media of location kind 1 the suffix follows the first two
        // characters, unless the name is a network one.
        {"Backup.vbf", 1, 0, 128, 1, 0, 1, "Ba_12801p.000", 6},
        {"B", 1, 0, 128, 1, 0, 1, "B_12801p.000", 6},
        {"ftp://host/a.vbf", 1, 0, 128, 1, 0, 1, "ftp://host/a_12801p.000", 6},
    };
    for (const Case& c : cases) {
        auto b = Ref(c.file, "/arc/index.vfi", 32, c.media);
        ASSERT_EQ(CPartition::Vbf_ArcFormNameFromParent(As(b), c.primary, c.extended, c.disk,
                                                        c.part, c.shortNames, 0),
                  0u)
            << c.file;
        EXPECT_STREQ(imgRef_GetFileName(As(b)), c.expected) << c.file;
        EXPECT_STREQ(imgRef_GetIdxFName(As(b)), "/arc/index.vfi") << c.file;
        EXPECT_EQ(As(b)->kind, uint8_t(0x80 | c.kind)) << c.file;
    }
}

// A record without room for the longer name fails and keeps every byte.
TEST(ArcChildNames, TooShortRecordKeepsItsName) {
    auto b = Ref("Backup.vbf", "i.vfi", 0);
    const auto before = b;
    EXPECT_EQ(CPartition::Vbf_ArcFormNameFromParent(As(b), 1, 0, 128, 1, 0, 0), 0x10060u);
    EXPECT_EQ(b, before);
    EXPECT_EQ(CPartition::Vbf_ArcFormNameFromParent(As(b), 1, 0, 128, 1, 1, 0), 0x10060u);
    EXPECT_EQ(b, before);
    EXPECT_EQ(CPartition::Vbf_ArcFormNameFromParent(nullptr, 1, 0, 128, 1, 0, 0), 0x10060u);
    // Exactly the room needed is enough: "_12801p.000" replaces ".vbf".
    auto exact = Ref("Backup.vbf", "i.vfi", 7);
    EXPECT_EQ(CPartition::Vbf_ArcFormNameFromParent(As(exact), 1, 0, 128, 1, 0, 0), 0u);
    EXPECT_STREQ(imgRef_GetFileName(As(exact)), "Backup_12801p.000");
    EXPECT_STREQ(imgRef_GetIdxFName(As(exact)), "i.vfi");
}

// The identifier suffix at the record's end is not overwritten.
TEST(ArcChildNames, GuidSuffixStays) {
    auto b = Ref("Backup.vbf", "", 40);
    ASSERT_EQ(imgRef_SetGUID(As(b), 0x0123456789abcdefull, 1), 1u);
    EXPECT_EQ(CPartition::Vbf_ArcFormNameFromParent(As(b), 1, 0, 128, 1, 0, 0), 0x10060u);
    EXPECT_EQ(imgRef_GetGUID(As(b)), 0x0123456789abcdefull);
    auto roomy = Ref("Backup.vbf", "", 48);
    ASSERT_EQ(imgRef_SetGUID(As(roomy), 0x0123456789abcdefull, 1), 1u);
    EXPECT_EQ(CPartition::Vbf_ArcFormNameFromParent(As(roomy), 1, 0, 128, 1, 0, 0), 0u);
    EXPECT_STREQ(imgRef_GetFileName(As(roomy)), "Backup_12801p.000");
    EXPECT_EQ(imgRef_GetGUID(As(roomy)), 0x0123456789abcdefull);
}

TEST(ArcPredict, RatioTableByLevel) {
    // Level 7 lies between levels 6 and 8.
    const uint32_t permille[] = {1000, 900, 700, 680, 660, 640, 620, 600, 590, 580, 800};
    for (uint8_t level = 0; level <= 10; ++level) {
        EXPECT_EQ(ArcLevelRatioPermille(level), permille[level]) << int(level);
        // 1,234,567 sectors: 1234 thousands at the full ratio, 567 by it.
        const uint64_t expected =
            512 * (1234ull * permille[level] + 567ull * permille[level] / 1000) + 2097152;
        EXPECT_EQ(ArcPredictRatioBytes(1234567, 512, level), expected) << int(level);
    }
    EXPECT_EQ(ArcPredictRatioBytes(1000000, 512, 7), 512ull * 600000 + 2097152);
    EXPECT_EQ(ArcPredictRatioBytes(0, 4096, 9), 2097152u);
    EXPECT_EQ(ArcLevelRatioPermille(200), 800u);
}

TEST(ArcPredict, ExactCountAddsTwoMiB) {
    EXPECT_EQ(ArcPredictExactBytes(0, 512), 2097152u);
    EXPECT_EQ(ArcPredictExactBytes(8388608, 512), 4294967296ull + 2097152);
    EXPECT_EQ(ArcPredictExactBytes(3, 4096), 12288u + 2097152);
}

TEST(ArcLibraryPaths, LocationsAsVolumePaths) {
    struct Case {
        const char* location;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Backups\\sys.vbf", "/Backups/sys.vbf"},
        {"d:/a/b.vbf", "/a/b.vbf"},
        {"\\\\server\\share\\x.vbf", "/share/x.vbf"},
        {"//server/share/x.vbf", "/share/x.vbf"},
        {"\\\\server", ""},
        {"/Backups/sys.vbf", "/Backups/sys.vbf"},
        {"rel\\x.vbf", "rel/x.vbf"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConvertPathToVozd(c.location), c.expected) << c.location;
    }
    EXPECT_EQ(ConvertPathToVozd("\\\\server\\share\\dir\\x.vbf"), "/share/dir/x.vbf");
    EXPECT_EQ(ConvertPathToVozd(nullptr), "");
    EXPECT_EQ(ArcReplaceExtension("/a.b/c", ".vfm"), "/a.b/c.vfm");
    EXPECT_EQ(ArcReplaceExtension("/a/c.vbf", ".vfi"), "/a/c.vfi");
}

}  // namespace

namespace {

// A FAT volume holding an archive of the identifier a row names, its map
// companion, a forged "VImg" file of another identifier and a file that is
// no archive: only the verified archive and its companion are listed.
TEST(ArcLibraryPaths, OnlyVerifiedArchivesAreListed) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    plat::testing::TempDir dir;
    const std::string image = dir / "fat.img";
    auto header = [&](const std::string& name, uint64_t guid) {
        IMGHDR h{};
        std::memcpy(h.magic, "VImg", 4);
        h.version = IMGHDR::kVersion;
        h.headerLength = IMGHDR::kFixedSize;
        h.guid = guid;
        std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
        bytes += std::string(4096, 'x');
        ASSERT_TRUE(plat::testing::WriteFile(dir / name, bytes));
    };
    header("sys.vbf", 0x1122334455667788ull);
    header("forged.vbf", 0x0badull);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "sys.vfm", "map"));
    ASSERT_TRUE(plat::testing::WriteFile(dir / "plain.vbf", std::string(2000, 'p')));
    ASSERT_EQ(plat::testing::RunShell(
                  "cd " + plat::testing::Quote(dir.path()) +
                  " && mkfs.fat -C fat.img 8192 >/dev/null && mmd -i fat.img ::/Backups && "
                  "MTOOLS_SKIP_CHECK=1 mcopy -i fat.img sys.vbf sys.vfm forged.vbf plain.vbf "
                  "::/Backups/"),
              0);
    ImageDevice device(image, 0);
    std::vector<std::string> queue;
    CollectArcFilePaths("/Backups/sys.vbf", &device, 1, 0x1122334455667788ull, &queue);
    // The same archive again, in other letters: listed once.
    CollectArcFilePaths("/BACKUPS/SYS.VBF", &device, 1, 0x1122334455667788ull, &queue);
    CollectArcFilePaths("/Backups/forged.vbf", &device, 1, 0x1122334455667788ull, &queue);
    CollectArcFilePaths("/Backups/plain.vbf", &device, 1, 0x1122334455667788ull, &queue);
    // A row without identifier, or of a kind that cannot be proven, names
    // nothing the backup leaves out.
    CollectArcFilePaths("/Backups/sys.vbf", &device, 1, 0, &queue);
    CollectArcFilePaths("/Backups/plain.vbf", &device, 0, 0, &queue);
    CollectArcFilePaths("/Backups/missing.vbf", &device, 1, 0x1122334455667788ull, &queue);
    EXPECT_EQ(queue, (std::vector<std::string>{"/Backups/sys.vbf", "/Backups/sys.vfm"}));
}

}  // namespace
