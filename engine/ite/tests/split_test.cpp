// A volume split in two: argument checks, the marks of the name walks, the
// second volume's format options, and the size estimates over volumes the
// Debian tools made.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "fixture_tree.h"
#include "ite/restructure.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"
#include "vozd/src/fs_options.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;
using namespace ite;

constexpr uint16_t kMark = 0x0100;

class SplitEntry : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(core::TimeManager::Create(&clock), 0);
        env.registry->SaveInterface(api::kSvcTime, clock);
    }
    void TearDown() override {
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        clock->Destroy();
    }

    EngineServices env{false};
    api::ITime* clock = nullptr;
};

TEST_F(SplitEntry, BadArgumentsTouchNoDevice) {
    testing_dev::MemDevice vol(8 << 20, 512), tmp(1 << 20, 512);
    const std::string paths = std::string("/a") + '\0' + '\0';
    const uint64_t sectors = (8 << 20) / 512;
    struct Case {
        const char* what;
        bool registry;
        api::IDeviceRWBlock* volume;
        uint64_t size1, offset2, size2;
        uint8_t kind;
        const void* paths;
        api::Result want;
    };
    const Case cases[] = {
        {"no registry", false, &vol, 100, 100, 100, 1, nullptr, api::kErrInvalid},
        {"no volume", true, nullptr, 100, 100, 100, 1, nullptr, api::kErrInvalid},
        {"no first size", true, &vol, 0, 100, 100, 1, nullptr, api::kErrInvalid},
        {"second before the first's end", true, &vol, 200, 199, 100, 1, nullptr, api::kErrInvalid},
        {"no second size", true, &vol, 100, 100, 0, 1, nullptr, api::kErrInvalid},
        {"a list without its kind", true, &vol, 100, 100, 100, 0, paths.data(), api::kErrInvalid},
        {"second past the volume", true, &vol, 100, sectors - 50, 100, 1, nullptr, api::kErrNoRoom},
        {"sizes that overflow", true, &vol, 100, ~uint64_t{0} - 10, 100, 1, nullptr,
         api::kErrNoRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ITE_SplitFs(c.registry ? env.registry : nullptr, c.volume, c.size1, c.offset2,
                              c.size2, 0, &tmp, c.kind, c.paths, nullptr),
                  c.want);
    }
    // The restart record needs a temporary device.
    EXPECT_EQ(ITE_SplitFs(env.registry, &vol, 100, 100, 100, 0, nullptr, 1, nullptr, nullptr),
              api::kErrNoRoom);
    EXPECT_EQ(vol.writes + tmp.writes, 0);

    uint64_t a = 1, b = 1;
    EXPECT_EQ(ITE_EstimateSplitSize(env.registry, &vol, nullptr, 1, nullptr, nullptr, nullptr, &b),
              api::kErrInvalid);
    EXPECT_EQ(ITE_EstimateSplitSize(env.registry, &vol, nullptr, 0, paths.data(), nullptr, &a, &b),
              api::kErrInvalid);
    EXPECT_EQ(ITE_EstimateSplitSize(nullptr, &vol, nullptr, 1, nullptr, nullptr, &a, &b),
              api::kErrInvalid);
    EXPECT_EQ(ITE_EstimateMinSize(env.registry, &vol, kFsFat32, 0, 0, 1, nullptr, nullptr, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(ITE_EstimateMinSize(env.registry, nullptr, kFsFat32, 0, 0, 1, nullptr, nullptr, &a),
              api::kErrInvalid);
    EXPECT_EQ(vol.writes, 0);
}

TEST(SplitFormat, TheSecondVolumeIsFormattedLikeTheFirst) {
    struct Case {
        uint64_t type;
        bool caseSensitive;
        uint16_t track, heads;
        uint8_t media;
        uint32_t optionA, optionB;
    };
    const Case cases[] = {
        {kFsNtfs, false, 63, 255, 0xF8, 61, 0},
        {kFsFat32, false, 63, 255, 0xF8, 0, 0},
        {kFsFat16, false, 63, 255, 0xF8, 0, 0},
        {kFsFat12, false, 63, 255, 0xF8, 0, 0},
        // Journaled; case-sensitive exactly when the first volume is, or
        // names that differ only in case would collide when they move.
        {kFsHfsPlus, false, 0, 0, 0, 0, 0x1},
        {kFsHfsPlus, true, 0, 0, 0, 0, 0x101},
        {kFsExt, false, 0, 0, 0, 0x010101, 0},
        {kFsExfat, true, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const VOZD::OptFormat o = SplitFormatOptions(c.type, c.caseSensitive);
        EXPECT_EQ(o.sectorsPerTrack, c.track);
        EXPECT_EQ(o.heads, c.heads);
        EXPECT_EQ(o.media, c.media);
        EXPECT_EQ(o.optionA, c.optionA);
        EXPECT_EQ(o.optionB, c.optionB);
        EXPECT_EQ(o.hiddenSectors, 0);
        EXPECT_EQ(o.compression, 0);
    }
}

// The walks over a tree built by hand:
//   /a  /d/b  /d/c  /h (id 14)  /d/h2 (a second name of 14)
class SplitMarks : public ::testing::Test {
public:
    void SetUp() override {
        tree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        fixture::Build(tree, {{"a", 10, 5, false, 100, 0},
                              {"d", 11, 5, true, 0, 0},
                              {"b", 12, 11, false, 100, 0},
                              {"c", 13, 11, false, 100, 0},
                              {"h", 14, 5, false, 100, 0},
                              {"h2", 14, 11, false, 100, 0}});
        fixture::Walk(&tree->rootInfo, "", &names);
        ASSERT_EQ(names.size(), 6u);
    }
    void TearDown() override {
        if (tree != nullptr)
            tree->Destroy();
    }
    SFileName* Name(const char* path) { return const_cast<SFileName*>(names.at(path)); }
    SFileInfo* Info(uint64_t id) { return tree->GetFInfo(id); }
    void WalkAll(UFileTree::NameCallback cb) {
        for (auto& [path, fn] : names)
            ASSERT_EQ(cb(tree, const_cast<SFileName*>(fn)), api::kOk) << path;
    }

    EngineServices env{false};
    UFileTree* tree = nullptr;
    std::map<std::string, const SFileName*> names;
};

TEST_F(SplitMarks, MarkedFilesLeaveAndComeBackWithTheirDirectories) {
    // /d/c moves to the second volume: the caller's list excluded it.
    ASSERT_EQ(UFileTree::s_MarkExcludeFile(tree, Name("/d/c")), api::kOk);
    const uint32_t listed = tree->excludedNames;
    // b, c and both names of 14 have data past the new end.
    for (uint64_t id : {12, 13, 14})
        Info(id)->flags |= kMark;
    ASSERT_EQ(Info(14)->links, 2);

    WalkAll(&UFileTree::s_ExcludeMarked);
    EXPECT_EQ(tree->excludedNames, listed + 3);
    EXPECT_EQ(Name("/d/b")->nameFlags & 0x0104, 0x0104);
    EXPECT_EQ(Name("/h")->nameFlags & 0x0104, 0x0104);
    EXPECT_EQ(Name("/d/h2")->nameFlags & 0x0104, 0x0104);
    EXPECT_EQ(Info(14)->links, 0);
    EXPECT_EQ(Info(12)->links, 0);
    // Excluded already, so not by the split; unmarked names stay as they were.
    EXPECT_EQ(Name("/d/c")->nameFlags & 0x0104, 0x0004);
    EXPECT_EQ(Name("/a")->nameFlags & 0x0104, 0);
    EXPECT_EQ(Info(10)->links, 1);

    // The parents are cleared of the creation mark first, as the split's
    // directory marking does.
    for (auto& [path, fn] : names)
        const_cast<SFileName*>(fn)->nameFlags &= ~kNameSelected;
    for (const char* p : {"/d/b", "/h", "/d/h2"})
        Name(p)->nameFlags |= 0x0100;
    WalkAll(&UFileTree::s_RestoreMarked);
    EXPECT_EQ(tree->excludedNames, listed);
    EXPECT_EQ(Info(12)->links, 1);
    EXPECT_EQ(Info(14)->links, 2);
    EXPECT_EQ(Name("/d/b")->nameFlags & kNameExcluded, 0);
    // A name the caller's list took stays out, marked file or not.
    EXPECT_NE(Name("/d/c")->nameFlags & kNameExcluded, 0);
    EXPECT_EQ(Info(13)->links, 0);
    // The directory of a restored name is marked for creation; the root is not.
    EXPECT_NE(Name("/d")->nameFlags & kNameSelected, 0);

    WalkAll(&UFileTree::s_RestoreAll);
    EXPECT_EQ(tree->excludedNames, 0u);
    EXPECT_EQ(Info(13)->links, 1);
    for (auto& [path, fn] : names) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fn->nameFlags & kNameExcluded, 0);
    }
    EXPECT_EQ(Name("/d/c")->nameFlags & ~0x001F, 0) << "only the low name flags stay";
    EXPECT_EQ(Info(13)->flags & 0xFF00, 0) << "the mark is gone";
}

TEST_F(SplitMarks, MarkFileInfoPassesExcludedNamesBy) {
    ASSERT_EQ(UFileTree::s_MarkExcludeFile(tree, Name("/a")), api::kOk);
    WalkAll(&UFileTree::s_MarkFileInfo);
    EXPECT_EQ(Info(10)->flags & kMark, 0);
    EXPECT_EQ(Name("/a")->nameFlags & 0x0100, 0);
    for (uint64_t id : {12, 13, 14}) {
        SCOPED_TRACE(id);
        EXPECT_NE(Info(id)->flags & kMark, 0);
    }
    EXPECT_NE(Name("/d/h2")->nameFlags & 0x0100, 0);
    EXPECT_EQ(UFileTree::s_MarkFileInfo(nullptr, Name("/a")), api::kErrInvalid);
    EXPECT_EQ(UFileTree::s_ExcludeMarked(tree, nullptr), api::kErrInvalid);
}

// Volumes made by the Debian tools, filled with files of known sizes.
class SplitVolumes : public SplitEntry {
public:
    std::string Image(const char* name) const { return dir / name; }

    // An image of `mib` MiB formatted by `format` (the image's path at %s
    // is appended), filled by `copy` for each file (file, name).
    bool Make(const std::string& image, uint64_t mib, const std::string& format) {
        std::string out;
        const std::string cmd = "truncate -s " + std::to_string(mib) + "M " + Quote(image) +
                                " && " + format + " " + Quote(image);
        return RunShell(cmd, &out) == 0;
    }
    bool Put(const std::string& copyCommand, uint64_t bytes, const std::string& name) {
        const std::string src = dir / "src.bin";
        std::string out;
        const std::string cmd = "head -c " + std::to_string(bytes) + " /dev/urandom > " +
                                Quote(src) + " && " + copyCommand + " " + Quote(src) + " " + name;
        return RunShell(cmd, &out) == 0;
    }
    api::Result Estimate(const std::string& image, const std::vector<std::string>& moves,
                         uint64_t* a, uint64_t* b) {
        std::string list;
        for (const std::string& m : moves) {
            list += m;
            list.push_back('\0');
        }
        list.push_back('\0');
        testing_dev::FileDevice vol(image, {512, true, false, false, 0});
        EXPECT_TRUE(vol.ok());
        const api::Result r = ITE_EstimateSplitSize(
            env.registry, &vol, nullptr, 1, moves.empty() ? nullptr : list.data(), nullptr, a, b);
        EXPECT_EQ(vol.writes, 0u);
        return r;
    }

    TempDir dir;
};

TEST_F(SplitVolumes, NtfsEstimateMovesTheListedDataToTheSecondVolume) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    const std::string img = Image("ntfs.img");
    ASSERT_TRUE(Make(img, 256, "mkntfs -q -F -f -s 512 -c 4096"));
    const std::string put = "ntfscp -f " + Quote(img);
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(Put(put, uint64_t(i) << 21, "/f" + std::to_string(i)));
    uint64_t none1 = 0, none2 = 0, some1 = 0, some2 = 0;
    ASSERT_EQ(Estimate(img, {}, &none1, &none2), api::kOk);
    ASSERT_EQ(Estimate(img, {"/f3", "/f4"}, &some1, &some2), api::kOk);
    // 14 MiB of data go over: the first needs that much less.
    const uint64_t moved = (uint64_t(3 + 4) << 21) / 512;
    EXPECT_EQ(none1 - some1, moved);
    // The second holds them and keeps more than 20 MiB free, which the
    // split asks of an NTFS second volume.
    EXPECT_GT(some2, none2);
    EXPECT_GT(some2, moved + (21u << 20) / 512);
    EXPECT_LE((some1 + some2) * 512, uint64_t(256) << 20);
}

TEST_F(SplitVolumes, NtfsEstimateRefusesSizesAboveTheVolume) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    // Each half keeps the file system's least size and 21 MiB free: a
    // 64 MiB volume with 20 MiB of data cannot hold two.
    const std::string img = Image("small.img");
    ASSERT_TRUE(Make(img, 64, "mkntfs -q -F -f -s 512 -c 4096"));
    const std::string put = "ntfscp -f " + Quote(img);
    ASSERT_TRUE(Put(put, 10 << 20, "/a"));
    ASSERT_TRUE(Put(put, 10 << 20, "/b"));
    uint64_t a = 7, b = 7;
    EXPECT_EQ(Estimate(img, {}, &a, &b), api::kErrNoRoom);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
}

TEST_F(SplitVolumes, FatEstimateNeverGoesBelowTheLeastClusterCount) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    const std::string img = Image("fat.img");
    // 512-byte clusters: a few small files are far below 4085 clusters.
    ASSERT_TRUE(Make(img, 16, "mkfs.fat -F 16 -s 1 -S 512 >/dev/null"));
    const std::string put = "mcopy -i " + Quote(img);
    ASSERT_TRUE(Put(put, 100000, "::/a.bin"));
    ASSERT_TRUE(Put(put, 300000, "::/b.bin"));
    uint64_t a = 0, b = 0;
    ASSERT_EQ(Estimate(img, {"/b.bin"}, &a, &b), api::kOk);
    testing_dev::FileDevice vol(img, {512, true, false, false, 0});
    UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->Init(&vol, nullptr, true), api::kOk);
    ASSERT_EQ(tree->ScanFS(0x41B, 1, nullptr, nullptr), api::kOk);
    const uint64_t least = 4085 * tree->sectorsPerCluster + tree->reservedSectors;
    tree->Destroy();
    EXPECT_EQ(a, least);
    EXPECT_EQ(b, least);
}

TEST_F(SplitVolumes, MinimumSizeOfAReformatHoldsTheData) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    const std::string img = Image("ntfs.img");
    ASSERT_TRUE(Make(img, 256, "mkntfs -q -F -f -s 512 -c 4096"));
    const std::string put = "ntfscp -f " + Quote(img);
    const uint64_t data = 20ull << 20;
    ASSERT_TRUE(Put(put, data / 2, "/a"));
    ASSERT_TRUE(Put(put, data / 2, "/b"));
    testing_dev::FileDevice vol(img, {512, true, false, false, 0});
    uint64_t fat = 0, ntfs4k = 0, ntfs64k = 0;
    ASSERT_EQ(ITE_EstimateMinSize(env.registry, &vol, kFsFat32, 0, 4096, 1, nullptr, nullptr, &fat),
              api::kOk);
    EXPECT_GE(fat * 512, data);
    // FAT32 has a least cluster count of its own.
    EXPECT_GE(fat, 65525u * 8);
    ASSERT_EQ(ITE_EstimateMinSize(env.registry, &vol, 0, 0, 4096, 1, nullptr, nullptr, &ntfs4k),
              api::kOk);
    ASSERT_EQ(ITE_EstimateMinSize(env.registry, &vol, 0, 0, 65536, 1, nullptr, nullptr, &ntfs64k),
              api::kOk);
    EXPECT_GE(ntfs4k * 512, data);
    EXPECT_GE(ntfs64k, ntfs4k) << "larger clusters never need less room";
    // Nothing given: the volume's own shrink estimate.
    uint64_t own = 0;
    ASSERT_EQ(ITE_EstimateMinSize(env.registry, &vol, 0, 0, 0, 1, nullptr, nullptr, &own),
              api::kOk);
    EXPECT_GE(own * 512, data);
    EXPECT_LT(own * 512, uint64_t(256) << 20);
    EXPECT_EQ(vol.writes, 0u);
}

}  // namespace
