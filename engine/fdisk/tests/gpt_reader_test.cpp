/*
 * Checks what the drive layout readers return for a disk image that carries both a GPT and a
 * classic partition table. The fixture builds the image, a test opens it as a FileDevice and reads
 * it into a Layout, and the expected values come from sgdisk or fdisk run on the same file, or
 * from sector arithmetic. Two tests first change the image, by growing it or by editing its
 * entries, and then read it again. The device's write counter shows that plain reading leaves the
 * disk untouched.
 */
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/gpt/hybrid_mbr.h"

namespace fdisk_test {
namespace {

class BootCampRead : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "fdisk");
        m_image = m_dir.File("bootcamp.img");
        // gtest makes a new fixture object for each test, so a test that grows or edits its image
        // does not disturb the others.
        ASSERT_TRUE(MakeBootCampImage(m_image));
    }
    TempDir m_dir;
    std::string m_image;
};

TEST_F(BootCampRead, ExtendedLayoutEqualsSgdisk) {
    FileDevice device(m_image);
    ASSERT_TRUE(device.ok());
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    EXPECT_EQ(device.writeCalls, 0);

    ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_GPT);
    // Fatal on a mismatch, because the loop below indexes three entries.
    ASSERT_EQ(layout->PartitionCount, 3u);
    EXPECT_EQ(layout->Gpt.MaxPartitionCount, 128u);
    std::string p = Shell(Tool("sgdisk") + " -p '" + m_image + "'").out;
    EXPECT_EQ(GuidUpper(layout->Gpt.DiskId), After(p, "Disk identifier (GUID): "));
    std::string usable = After(p, "First usable sector is ");
    uint64_t first = std::stoull(usable);
    // 22 is the length of the searched phrase, so the parse starts at the first digit after it;
    // stoull stops at the first character that is not a digit.
    uint64_t last = std::stoull(usable.substr(usable.find("last usable sector is ") + 22));
    EXPECT_EQ(layout->Gpt.StartingUsableOffset, first * 512);
    // Both sector numbers are inclusive, hence the + 1: sectors 34 to 35 would be 2 sectors, or
    // 1024 bytes.
    EXPECT_EQ(layout->Gpt.UsableLength, (last - first + 1) * 512);

    for (uint32_t i = 0; i < 3; ++i) {
        const auto& e = layout->PartitionEntry[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.PartitionStyle, api::PARTITION_STYLE_GPT);
        // sgdisk is asked by the entry's own number, so the fields below are compared with the
        // same slot; the next check ties that number to the position in the list.
        SgdiskPartition s = SgdiskInfo(m_image, int(e.PartitionNumber));
        EXPECT_EQ(e.PartitionNumber, i + 1);
        EXPECT_EQ(GuidUpper(e.Gpt.PartitionType), s.type);
        EXPECT_EQ(GuidUpper(e.Gpt.PartitionId), s.unique);
        EXPECT_EQ(uint64_t(e.StartingOffset), s.first * 512);
        EXPECT_EQ(uint64_t(e.PartitionLength), (s.last - s.first + 1) * 512);
        EXPECT_EQ(e.Gpt.Attributes, s.attributes);
        EXPECT_EQ(NameOf(e.Gpt), s.name);
    }
    // The two values sit at opposite ends of the 64-bit field, bit 0 and bit 63, so a reader that
    // dropped the upper half would fail here.
    EXPECT_EQ(layout->PartitionEntry[0].Gpt.Attributes, 1u);
    EXPECT_EQ(layout->PartitionEntry[2].Gpt.Attributes, uint64_t{1} << 63);
}

TEST_F(BootCampRead, ClassicLayoutEqualsFdisk) {
    FileDevice device(m_image);
    Layout<api::DRIVE_LAYOUT_INFORMATION> layout(m_mm);
    ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionCount, 4u);
    std::vector<DosSlot> slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 3u);
    uint32_t used = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const auto& e = layout->PartitionEntry[k];
        // The classic table has four fixed places and reports an unused one with type 0. fdisk
        // lists the used ones alone, so the two lists advance separately.
        if (e.PartitionType == 0) {
            continue;
        }
        ASSERT_LT(used, slots.size());
        const DosSlot& s = slots[used++];
        EXPECT_EQ(uint64_t(e.StartingOffset), s.start * 512);
        EXPECT_EQ(uint64_t(e.PartitionLength), s.sectors * 512);
        EXPECT_EQ(e.PartitionType, s.type);
        EXPECT_EQ(e.BootIndicator != 0, s.boot);
        EXPECT_EQ(e.HiddenSectors, uint32_t(s.start));
    }
    EXPECT_EQ(used, 3u);

    // The classic layout and the GPT together are recognised as hybrid.
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> gpt(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &gpt.p, &gpt.size), 0u);
    EXPECT_TRUE(fdisk::IsGptRetained(layout.p, gpt.p));
    api::DISK_INFORMATION info{};
    size_t returned = 0;
    device.IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &info, sizeof info, &returned);
    uint32_t foreign = 0;
    EXPECT_TRUE(fdisk::IsGpt(layout.p, &info, &foreign));
    // Three slots are in use and two of them count as foreign.
    EXPECT_EQ(foreign, 2u);
}

// A disk grown after partitioning: both readers report the old end and
// write nothing; the repair moves the backup to the new end and both copies
// agree again.
TEST_F(BootCampRead, GrownDiskGetsItsBackupAtTheNewEnd) {
    // Resizing must keep the existing contents, because the calls below still expect to find the
    // old GPT.
    ASSERT_TRUE(MakeImage(m_image, 3 * kGiB));
    {
        FileDevice device(m_image);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> normal(m_mm);
        ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &normal.p, &normal.size), 0u);
        // 4194270 is the last usable sector of the 2 GiB disk: 4194304 sectors less 34. Counted
        // from sector 34 inclusive, that leaves 4194237 sectors.
        EXPECT_EQ(normal->Gpt.UsableLength, (4194270ull - 34 + 1) * 512);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> internal(m_mm);
        ASSERT_EQ(GetDriveInternalLayoutEx(&device, m_mm, m_log, &internal.p, &internal.size), 0u);
        EXPECT_EQ(internal->Gpt.UsableLength, (4194270ull - 34 + 1) * 512);
        // Has to come before the repair, which writes through the same device and its counter.
        EXPECT_EQ(device.writeCalls, 0);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> repaired(m_mm);
        ASSERT_EQ(RepairDriveLayoutEx(&device, m_mm, m_log, &repaired.p, &repaired.size), 0u);
        // 3 GiB is 6291456 sectors, so the last usable one is now 6291422 and the area holds
        // 6291389 sectors.
        EXPECT_EQ(repaired->Gpt.UsableLength, (3 * kGiB / 512 - 34 - 34 + 1) * 512);
        EXPECT_EQ(repaired->PartitionCount, 3u);
    }
    // The device has gone out of scope by now, so sgdisk looks at the file after the repair is
    // finished.
    std::string report;
    EXPECT_TRUE(SgdiskClean(m_image, &report)) << report;
}

// Entry numbers follow the array slots, so a gap in the array shows.
TEST_F(BootCampRead, EmptySlotsKeepTheirNumbers) {
    // Sector 411648 is 201 MiB into the disk, in the space that deleting partition 2 frees. Slots
    // 2, 4 and 5 end up empty.
    ASSERT_EQ(Shell(Tool("sgdisk") + " -d 2 -n 6:411648:+100M -t 6:8300 '" + m_image + "'").status,
              0);
    FileDevice device(m_image);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionCount, 3u);
    EXPECT_EQ(layout->PartitionEntry[0].PartitionNumber, 1u);
    EXPECT_EQ(layout->PartitionEntry[1].PartitionNumber, 3u);
    EXPECT_EQ(layout->PartitionEntry[2].PartitionNumber, 6u);
    // Sorting by start puts partition 6 before 3.
    EXPECT_TRUE(fdisk::SortLayoutEx(layout.p, m_mm));
    EXPECT_EQ(layout->PartitionEntry[1].PartitionNumber, 6u);
    // The result tells whether the order changed: the first call moved entries, and a second one
    // finds them already sorted.
    EXPECT_FALSE(fdisk::SortLayoutEx(layout.p, m_mm));
}

}  // namespace
}  // namespace fdisk_test
