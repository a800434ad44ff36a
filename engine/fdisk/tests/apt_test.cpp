// Apple partition maps made by parted: read, and written back unchanged.
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/fdisk_private.h"
#include "image_builders.h"

namespace fdisk_test {
namespace {

// Runs the layout reader, writer and formatter on Apple maps, in files that parted makes or lists
// and in images built in memory. Print turns parted's listing into text that can be compared
// before and after a write, while a second read checks the structures. Write counters on the
// devices show that reading, or refusing a layout, leaves the disk alone. The tests on files need
// parted; the refusals run without it.
class AppleMap : public LibraryFixture {
protected:
    std::string Print(const std::string& image) {
        // Only the output is taken, not the exit status. A failed run gives text without a table,
        // which the search for "Partition Table: mac" in both callers catches.
        std::string out = Shell(Tool("parted") + " -s '" + image + "' unit s print").out;
        // The first line names the image's path; udev noise is not ours.
        std::string kept;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            // rfind at position 0 matches only the start of a line: "Disk /tmp/mac.img: 131072s"
            // goes, "Disk Flags:" stays.
            if (line.find("udevadm") == std::string::npos && line.rfind("Disk /", 0) != 0) {
                kept += line + "\n";
            }
        }
        return kept;
    }
};

TEST_F(AppleMap, PartedMapReadsAndRoundTrips) {
    REQUIRE_TOOL("parted");
    TempDir dir;
    const std::string image = dir.File("mac.img");
    ASSERT_TRUE(MakeImage(image, 64 * kMiB));
    // On a mac label the word after mkpart is the partition's name, hence the name "primary"
    // expected below.
    ASSERT_EQ(Shell(Tool("parted") + " -s '" + image +
                    "' mklabel mac mkpart primary hfs+ 1MiB 20MiB mkpart data ext2 20MiB 40MiB")
                  .status,
              0);
    const std::string before = Print(image);
    // Without this check two empty listings would compare equal after the write.
    ASSERT_NE(before.find("Partition Table: mac"), std::string::npos) << before;

    FileDevice device(image);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_APT);
    EXPECT_EQ(layout->Apt.DiskLength, 64 * kMiB);
    uint32_t used = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        used += fdisk::IsUsedEntry(layout->PartitionEntry[i]) ? 1 : 0;
        EXPECT_EQ(layout->PartitionEntry[i].PartitionNumber, i + 1);
    }
    // The map has an entry for itself, which counts beside the two partitions made above.
    EXPECT_EQ(used, 3u);
    const auto& map = layout->PartitionEntry[0];
    EXPECT_STREQ(map.Apt.Type, "Apple_partition_map");
    EXPECT_EQ(map.StartingOffset, 512);
    // From block 1 up to block 64: 512 + 63 x 512 = 32768 bytes, the 32 KiB no partition may
    // enter.
    EXPECT_EQ(map.PartitionLength, 63 * 512);
    const auto& hfs = layout->PartitionEntry[1];
    EXPECT_STREQ(hfs.Apt.Type, "Apple_HFS");
    EXPECT_STREQ(hfs.Apt.Name, "primary");
    EXPECT_EQ(uint64_t(hfs.StartingOffset), 1 * kMiB);
    EXPECT_EQ(uint64_t(hfs.PartitionLength), 19 * kMiB);
    EXPECT_EQ(device.writeCalls, 0);

    ASSERT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), 0u) << m_capture.text;
    EXPECT_EQ(Print(image), before);

    // Read again, the same partitions come back.
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> again(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &again.p, &again.size), 0u);
    ASSERT_EQ(again->PartitionStyle, api::PARTITION_STYLE_APT);
    uint32_t n = 0;
    for (uint32_t i = 0; i < again->PartitionCount; ++i) {
        const auto& e = again->PartitionEntry[i];
        if (!fdisk::IsUsedEntry(e)) {
            continue;
        }
        // Used entries are paired by order, which needs the three used ones to stand first in the
        // first layout.
        const auto& o = layout->PartitionEntry[n++];
        EXPECT_EQ(e.StartingOffset, o.StartingOffset);
        EXPECT_EQ(e.PartitionLength, o.PartitionLength);
        EXPECT_STREQ(e.Apt.Name, o.Apt.Name);
        EXPECT_EQ(e.Apt.PartStatus, o.Apt.PartStatus);
        EXPECT_EQ(e.Apt.DataCnt, o.Apt.DataCnt);
    }
    // A second read without used entries would compare nothing in the loop and pass but for this
    // count.
    EXPECT_EQ(n, 3u);
}

TEST_F(AppleMap, FreshMapIsRecognisedByParted) {
    REQUIRE_TOOL("parted");
    TempDir dir;
    const std::string image = dir.File("fresh.img");
    ASSERT_TRUE(MakeImage(image, 32 * kMiB));
    FileDevice device(image);
    ASSERT_EQ(fdisk::FormatAptBasicDiskInt(&device, m_mm, m_log, nullptr), 0u);
    EXPECT_NE(Print(image).find("Partition Table: mac"), std::string::npos);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_APT);
    ASSERT_EQ(layout->PartitionCount, 2u);  // the map and the free rest
    EXPECT_STREQ(layout->PartitionEntry[1].Apt.Type, "Apple_Free");
    EXPECT_EQ(uint64_t(layout->PartitionEntry[1].StartingOffset), 64u * 512);
}

// Maps the writer must refuse, each without writing.
TEST_F(AppleMap, BadMapsAreRefused) {
    MemDevice device(MakeAptImage(1 << 20));
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_APT);
    // Only this entry changes from case to case, so each refusal rests on it alone.
    auto& hfs = layout->PartitionEntry[1];
    const auto saved = hfs;
    struct Case {
        const char* what;
        int64_t start;
        int64_t length;
    };
    // The 1 MiB disk has 2048 blocks. Block 40 lies inside the map, which ends at 64; byte 2^41 is
    // block 2^32, one more than 32 bits can count.
    const Case cases[] = {
        {"inside the map's 32 KiB", 40 * 512, 100 * 512},
        {"overlaps the map entry", 0, 100 * 512},
        {"beyond the disk", 64 * 512, 4 << 20},
        {"beyond 2 TiB", int64_t{1} << 41, 512},
        {"not on a block", 64 * 512 + 3, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hfs.StartingOffset = c.start;
        hfs.PartitionLength = c.length;
        EXPECT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), api::kErrInvalid);
    }
    hfs = saved;
    EXPECT_EQ(device.writes, 0);
    // An entry whose map block count reaches 64 is no map at all.
    std::vector<uint8_t> bad = MakeAptImage(1 << 20);
    // Offset 4 of block 1 is the big-endian map block count; 64 is the 0x40 of the message below.
    Be32(bad.data() + 512 + 4, 64);
    MemDevice badDevice(bad);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> mbr(m_mm);
    ASSERT_EQ(GetDriveLayoutEx(&badDevice, m_mm, m_log, &mbr.p, &mbr.size), 0u);
    EXPECT_EQ(mbr->PartitionStyle, api::PARTITION_STYLE_MBR);
    EXPECT_NE(m_capture.text.find("Apt: Invalid partition count : 0x40"), std::string::npos);
}

}  // namespace
}  // namespace fdisk_test
