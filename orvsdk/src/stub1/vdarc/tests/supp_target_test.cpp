// Whether a container may be written to a target partition, over a disk
// whose FAT32, FAT16 and NTFS volumes mkfs made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "stub1/log_file.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "testing/tools.h"

using namespace VD_ArcSupp;
using plat::testing::Quote;
using plat::testing::RunShell;

namespace {

int32_t g_answer = 0;
int g_questions = 0;

int32_t Answer(int32_t question, int32_t* parameter) {
    if (question == 273) {
        ++g_questions;
        auto* m = reinterpret_cast<_CRIT_MESSAGE*>(parameter);
        EXPECT_NE(std::strstr(m->text, "FAT32 doesn't support files"), nullptr);
        EXPECT_EQ(m->flags, 0xC5000000u);
        return g_answer;
    }
    return 0;
}

class VdArcTarget : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        const std::string missing = plat::testing::MissingTool({"sfdisk", "mkfs.vfat", "mkntfs"});
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing);
        }
        m_saved = CritAns;
        // FAT32 at 2048 (40 MiB), FAT16 (16 MiB), NTFS (16 MiB).
        const std::string image = Truncated("disk.img", 80);
        const std::string q = Quote(image);
        ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=81920, type=c\\n"
                           "start=83968, size=32768, type=6\\nstart=116736, size=32768, type=7\\n' "
                           "| sfdisk -q " +
                           q),
                  0);
        ASSERT_EQ(RunShell("mkfs.vfat -F 32 -S 512 --offset 2048 " + q + " 40960 >/dev/null"), 0);
        ASSERT_EQ(RunShell("mkfs.vfat -F 16 -S 512 --offset 83968 " + q + " 16384 >/dev/null"), 0);
        const std::string ntfs = m_dir / "ntfs.fs";
        ASSERT_EQ(RunShell("truncate -s 16M " + Quote(ntfs) + " && mkntfs -q -F -Q -p 116736 " +
                           Quote(ntfs) + " && dd if=" + Quote(ntfs) + " of=" + q +
                           " bs=512 seek=116736 conv=notrunc status=none"),
                  0);
        CDisk* disk = BuildWithVolumes(image);
        ASSERT_NE(disk, nullptr);
        m_parts = Used(disk);
        ASSERT_EQ(m_parts.size(), 3u);
        ASSERT_TRUE(m_parts[0]->IsFAT32());
        ASSERT_TRUE(m_parts[1]->IsFAT16());
        ASSERT_FALSE(m_parts[2]->IsFAT());
    }
    void TearDown() override {
        CritAns = m_saved;
        ModelFixture::TearDown();
    }
    _STUB_FILE_INFO On(size_t part) {
        _STUB_FILE_INFO t{};
        t.isVozdPath = 1;
        EXPECT_EQ(m_parts[part]->GetID(&t.partID), 0u);
        std::strcpy(t.path, "/backups");
        return t;
    }
    CritAnsProc m_saved = nullptr;
    std::vector<CPartition*> m_parts;
};

TEST_F(VdArcTarget, FatTargets) {
    struct Case {
        size_t part;
        uint32_t type;
        uint32_t writeEnable;
        int32_t answer;
        uint64_t maxIn;
        uint32_t result;
        uint64_t maxOut;
        int questions;
    } cases[] = {
        // vvhd on FAT32: a limit already below 4 GiB stands; none is clamped,
        // asked first in virtual mode.
        {0, 7, 1, 0, 2ull << 30, 0, 2ull << 30, 0},
        {0, 7, 1, 0, ~0ull, 0, kFat32MaxFileSize, 0},
        {0, 7, 0, 1, ~0ull, 0, kFat32MaxFileSize, 1},
        {0, 7, 0, 0, ~0ull, kBioErrAborted, ~0ull, 1},
        // Any other container on any FAT, and vvhd on FAT16, are refused.
        {0, 4, 1, 0, ~0ull, api::kEngFatTarget, ~0ull, 0},
        {1, 4, 1, 0, ~0ull, api::kEngFatTarget, ~0ull, 0},
        {1, 7, 1, 0, ~0ull, api::kEngFatTarget, ~0ull, 0},
        {2, 4, 1, 0, ~0ull, 0, ~0ull, 0},
        {2, 7, 0, 0, ~0ull, 0, ~0ull, 0},
    };
    CritAns = Answer;
    for (const Case& c : cases) {
        CBaseObj::m_writeEnable = c.writeEnable;
        g_answer = c.answer;
        g_questions = 0;
        uint64_t max = c.maxIn;
        const _STUB_FILE_INFO target = On(c.part);
        EXPECT_EQ(VD_ArcSupp_CheckContainerTarget(m_man.get(), &target, c.type, &max), c.result)
            << c.part << " " << c.type << " " << c.writeEnable;
        EXPECT_EQ(max, c.maxOut) << c.part << " " << c.type;
        EXPECT_EQ(g_questions, c.questions) << c.part << " " << c.type;
    }
    // A target on no partition of the model passes.
    _STUB_FILE_INFO none{};
    std::strcpy(none.path, "/nowhere/at/all");
    uint64_t max = ~0ull;
    EXPECT_EQ(VD_ArcSupp_CheckContainerTarget(m_man.get(), &none, 4, &max), 0u);
}

TEST_F(VdArcTarget, LocatedByObjectTakesHostPartition) {
    ObjID_tag id{};
    ASSERT_EQ(m_parts[2]->GetID(&id), 0u);
    _STUB_FILE_INFO out;
    // Unmounted here: the partition is reached through the file-system
    // library, so the output names it when that is allowed.
    EXPECT_EQ(VD_ArcSupp_GetPathInfoFromLocation(m_man.get(), "/b/A/A.vfi", true, &id, &out,
                                                 nullptr, true, 0),
              0u);
    EXPECT_STREQ(out.path, "/b/A/A.vfi");
    EXPECT_EQ(out.isVozdPath, 1);
    EXPECT_EQ(uint64_t(out.partHandle), reinterpret_cast<uintptr_t>(m_parts[2]));
    EXPECT_EQ(VD_ArcSupp_GetPathInfoFromLocation(m_man.get(), "/b/A/A.vfi", true, &id, &out,
                                                 nullptr, false, 0),
              0u);
    EXPECT_EQ(out.isVozdPath, 0);
}

}  // namespace

namespace {

class VdArcLimits : public LogHarness {};

TEST_F(VdArcLimits, DiskOfTheLimitFailsOneByteLessPasses) {
    struct Case {
        uint32_t type;
        uint64_t limit;  // bytes, 512-byte units
    } cases[] = {
        {2, 128ull << 30}, {3, 8ull << 40},         {4, 4194304000ull * 512},
        {5, 128ull << 30}, {6, (2ull << 40) - 512}, {8, 64ull << 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VD_ArcSupp_CheckContainerLimits(c.type, 0, nullptr, c.limit - 1, 512, nullptr),
                  0u)
            << c.type;
        EXPECT_EQ(VD_ArcSupp_CheckContainerLimits(c.type, 0, nullptr, c.limit, 512, nullptr),
                  api::kEngDiskTooLargeForContainer)
            << c.type;
    }
    // vvhd counts the disk's own sectors (2^44 of them): 4096-byte sectors
    // hold 8 times more than 512-byte ones.
    for (uint32_t sector : {512u, 4096u}) {
        const uint64_t limit = (uint64_t{1} << 44) * sector;
        EXPECT_EQ(VD_ArcSupp_CheckContainerLimits(7, 0, nullptr, limit - 1, sector, nullptr), 0u);
        EXPECT_EQ(VD_ArcSupp_CheckContainerLimits(7, 0, nullptr, limit, sector, nullptr),
                  api::kEngDiskTooLargeForContainer);
    }
}

TEST_F(VdArcLimits, RefusalIsLoggedWithBothSizes) {
    {
        CLogFile log("limits.log", 0, 0, 1);
        EXPECT_EQ(VD_ArcSupp_CheckContainerLimits(4, 1, nullptr, 3ull << 40, 512, &log),
                  api::kEngDiskTooLargeForContainer);
        EXPECT_EQ(VD_ArcSupp_CheckContainerLimits(4, 1, "Disk 2", 2147483648000ull, 512, &log),
                  api::kEngDiskTooLargeForContainer);
        log.Flush(nullptr, 1);
    }
    const std::string text = ReadFile(LogPath("limits.log"));
    EXPECT_NE(text.find("!!!Error: Size of the disk 1 is not supported by selected container "
                        "(3. 0 TB vs 1.95 TB), \"orvsdk/src/stub1/vdarc/vdarcsupp_paths\", line "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("!!!Error: Size of the disk Disk 2 is not supported by selected "
                        "container (1.95 TB vs 1.95 TB)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("\n[", 0), 0u) << "an empty line comes first";
}

}  // namespace
