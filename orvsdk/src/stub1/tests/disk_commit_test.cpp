// The MBR table commit: what planning leaves alone, the boot sectors whose
// hidden sectors follow a moved start, and the requests refused before
// anything is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/testing/model_fixture.h"
#include "table_disk.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// The claim the block layer gives for a commit.
int Claim(uint32_t, int) {
    return 1;
}

class DiskCommitTest : public ModelFixture {
protected:
    std::string Sfdisk(const std::string& name, uint64_t mib, const std::string& script) {
        const std::string image = Truncated(name, mib);
        EXPECT_EQ(RunShell("printf '" + script + "' | sfdisk -q " + Quote(image)), 0);
        return image;
    }
    // Copies `count` sectors of the image from `from` to `to` (the data
    // move the table change stands for).
    static void MoveData(const std::string& image, uint64_t from, uint64_t to, uint64_t count) {
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(image) +
                           " bs=512 skip=" + std::to_string(from) + " seek=" + std::to_string(to) +
                           " count=" + std::to_string(count) + " conv=notrunc status=none"),
                  0);
    }
    static CPartition* At(CDisk* disk, uint64_t start) {
        for (CPartition* p : Used(disk)) {
            if (p->GetStart() == start) {
                return p;
            }
        }
        return nullptr;
    }
};

// A FAT16 volume moved to a new start gets its hidden sectors from the
// commit, as minfo reads them; a partition whose first sector only looks
// like a boot sector keeps every byte.
TEST_F(DiskCommitTest, MovedStartFixesHiddenSectorsOfIdentifiedVolumesOnly) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "minfo");
    const std::string image = Sfdisk("fat.img", 64,
                                     "label: dos\\nstart=2048, size=32768, type=6\\n"
                                     "start=40960, size=8192, type=6\\n");
    const std::string fat = m_dir / "fat16.img";
    ASSERT_EQ(RunShell("truncate -s 16M " + Quote(fat) + " && mkfs.fat -F 16 -h 2048 -n MOVED " +
                       Quote(fat) + " >/dev/null && dd if=" + Quote(fat) + " of=" + Quote(image) +
                       " bs=512 seek=2048 conv=notrunc status=none"),
              0);
    // A jump, an OEM name and the signature, but no file system behind them.
    std::vector<uint8_t> fake(512, 0);
    const uint8_t head[] = {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
    std::memcpy(fake.data(), head, sizeof head);
    const uint32_t hidden = 40960;
    std::memcpy(fake.data() + 28, &hidden, 4);
    fake[510] = 0x55;
    fake[511] = 0xAA;
    {
        FILE* f = std::fopen(image.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 40960L * 512, SEEK_SET);
        std::fwrite(fake.data(), 1, fake.size(), f);
        std::fclose(f);
    }
    MoveData(image, 2048, 4096, 32768);
    MoveData(image, 40960, 45056, 8192);

    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* volume = At(disk, 2048);
    CPartition* lookalike = At(disk, 40960);
    ASSERT_TRUE(volume && lookalike);
    ASSERT_TRUE(volume->IsFormatted());
    ASSERT_TRUE(volume->IsFAT());
    ASSERT_FALSE(lookalike->IsFormatted());
    ASSERT_EQ(volume->SetStartEnd(4096, 4096 + 32768 - 1, 0), 0u);
    ASSERT_EQ(lookalike->SetStartEnd(45056, 45056 + 8192 - 1, 0), 0u);
    ASSERT_EQ(disk->CorrectPartitionsList(), 0u);
    ASSERT_EQ(disk->Commit(0, 0), 0u);
    CBaseObj::m_writeEnable = 0;

    std::string dump;
    ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &dump), 0);
    EXPECT_NE(dump.find("start=        4096, size=       32768, type=6"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("start=       45056, size=        8192, type=6"), std::string::npos)
        << dump;
    std::string info;
    ASSERT_EQ(RunShellStdout("minfo -i " + Quote(image + "@@" + std::to_string(4096 * 512)) +
                                 " :: 2>/dev/null",
                             &info),
              0);
    EXPECT_EQ(FieldAfter(info, "hidden sectors:"), "4096") << info;
    EXPECT_NE(info.find("disk label=\"MOVED "), std::string::npos) << info;
    EXPECT_EQ(ReadSector(image, 45056), fake);
}

// Planning changes only the model: partitions created and deleted, the
// commit answered, not a byte written.
TEST_F(DiskCommitTest, PlanningWritesNothing) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Sfdisk("plan.img", 64,
                                     "label: dos\\nstart=2048, size=20480, type=83\\n"
                                     "start=22528, size=65536, type=f\\n"
                                     "start=24576, size=16384, type=83\\n");
    const std::string before = plat::testing::SparseSha256Of(image);
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 0;
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* made = nullptr;
    ASSERT_EQ(disk->CreatePartition(0x07, 0, 20480, disk->GetLastPartition(), &made, 1, 1, 0), 0u);
    ASSERT_NE(made, nullptr);
    CExtendedPartition* ext = disk->GetExtended();
    ASSERT_NE(ext, nullptr);
    CPartition* logical = nullptr;
    ASSERT_EQ(disk->CreatePartition(0x83, 0, 8192, static_cast<CPartition*>(ext->GetTail()),
                                    &logical, 1, 1, 0),
              0u);
    ASSERT_EQ(disk->DeletePartition(At(disk, 2048), 0, 0, 0), 0u);
    EXPECT_EQ(disk->Commit(0, 0), 0u);
    EXPECT_EQ(Device().writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
}

// What the table cannot take is refused before anything changes.
TEST_F(DiskCommitTest, RefusedRequests) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string full = Sfdisk("full.img", 64,
                                    "label: dos\\nstart=2048, size=8192, type=83\\n"
                                    "start=10240, size=8192, type=83\\n"
                                    "start=18432, size=8192, type=83\\n"
                                    "start=26624, size=8192, type=83\\n");
    const std::string before = plat::testing::SparseSha256Of(full);
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    CDisk* disk = Build(full);
    ASSERT_NE(disk, nullptr);
    CPartition* made = nullptr;
    EXPECT_EQ(disk->CreatePartition(0x07, 0, 8192, disk->GetLastPartition(), &made, 1, 1, 0),
              api::kEngNoPrimarySlot);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(Used(disk).size(), 4u);

    // A start past 32 bits does not fit an MBR entry.
    tag_Partition far{};
    far.type = 0x07;
    far.firstSector = uint64_t{1} << 32;
    far.lastSector = far.firstSector + 2047;
    uint8_t entry[16] = {};
    EXPECT_EQ(disk->CreateEntry(entry, &far), kBioErrPartOutOfRange);

    const std::string chained = Sfdisk("ext.img", 64,
                                       "label: dos\\nstart=2048, size=8192, type=83\\n"
                                       "start=10240, size=32768, type=5\\n"
                                       "start=12288, size=8192, type=83\\n");
    const std::string chainedBefore = plat::testing::SparseSha256Of(chained);
    disk = Build(chained);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->CreatePartition(0x0F, 0, 8192, disk->GetLastPartition(), &made, 1, 1, 0),
              api::kEngExtendedExists);
    EXPECT_EQ(made, nullptr);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(plat::testing::SparseSha256Of(full), before);
    EXPECT_EQ(plat::testing::SparseSha256Of(chained), chainedBefore);
}

}  // namespace
