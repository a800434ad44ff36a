// The MBR and its EBR chain: read, write back, odd and damaged tables.
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/fdisk_private.h"
#include "image_builders.h"

namespace fdisk_test {
namespace {

// Checks reading and writing of MBR layouts, which hold four entries for the MBR and four more for
// each EBR of the chain. One test works on image files and lets sfdisk judge the result through
// DumpWithoutDevice. The others on this fixture use devices in memory, patched with PutSlot or
// blank, and look at entry counts, error marks and the write counter. SectorShift is tested apart,
// without a device.
class Classic : public LibraryFixture {};

// Dumps of two images differ in the device line and in the path before each partition. Without
// these, the lines for chain.img1 and blank.img1 both begin with "1 :" and can be compared.
std::string DumpWithoutDevice(const std::string& image) {
    std::string out = Shell(Tool("sfdisk") + " -d '" + image + "'").out;
    std::string result;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("device:", 0) == 0) {
            continue;
        }
        if (line.rfind(image, 0) == 0) {
            line = line.substr(image.size());
        }
        result += line + "\n";
    }
    return result;
}

// One primary, an extended partition and five logicals: 4 + 5 x 4 entries,
// written back the same whether over itself or onto a blank disk.
TEST_F(Classic, ExtendedChainReadsAndWritesBack) {
    REQUIRE_TOOL("sfdisk");
    TempDir dir;
    const std::string image = dir.File("chain.img");
    ASSERT_TRUE(MakeImage(image, 256 * kMiB));
    ASSERT_EQ(Shell("printf 'label: dos\\nlabel-id: 0x1234abcd\\n"
                    "start=2048, size=40960, type=83, bootable\\n"
                    "start=43008, type=5\\n"
                    "size=20480, type=7\\nsize=20480, type=83\\nsize=20480, type=b\\n"
                    "size=20480, type=82\\nsize=30720, type=83\\n' | " +
                    Tool("sfdisk") + " -q '" + image + "'")
                  .status,
              0);
    const std::string dump = DumpWithoutDevice(image);

    FileDevice device(image);
    Layout<api::DRIVE_LAYOUT_INFORMATION> layout(m_mm);
    ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionCount, 24u);
    EXPECT_EQ(layout->Signature, 0x1234abcdu);
    EXPECT_EQ(layout->PartitionEntry[0].BootIndicator, 1);
    EXPECT_EQ(layout->PartitionEntry[1].PartitionType, 0x05);
    // The extended partition is only a container and takes no number, so the first logical one
    // gets 2.
    EXPECT_EQ(layout->PartitionEntry[1].PartitionNumber, 0u);
    // Logical partitions are numbered on from the primaries and lie at their
    // EBR, which the link of the table before points at.
    uint32_t numbers = 0;
    for (uint32_t g = 1; g < 6; ++g) {
        int64_t table = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            // Table g is found through the extended entry among the four slots before it. For g =
            // 1 those are the MBR's, whose slot 1 starts at sector 43008.
            const auto& link = layout->PartitionEntry[(g - 1) * 4 + k];
            if (fdisk::IsExtendedType(link.PartitionType)) {
                table = link.StartingOffset;
            }
        }
        const auto& e = layout->PartitionEntry[g * 4];
        ASSERT_TRUE(e.RecognizedPartition);
        EXPECT_EQ(e.PartitionNumber, 2 + numbers++);
        // HiddenSectors counts from the partition's own EBR, not from the start of the disk.
        EXPECT_EQ(e.StartingOffset, table + int64_t{e.HiddenSectors} * 512);
    }
    EXPECT_EQ(numbers, 5u);
    EXPECT_EQ(device.writeCalls, 0);

    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        layout->PartitionEntry[i].RewritePartition = 1;
    }
    ASSERT_EQ(SetDriveLayout(&device, m_mm, m_log, layout.p), 0u);
    EXPECT_EQ(DumpWithoutDevice(image), dump);

    // A writer that did nothing would pass the comparison above. On a blank disk the tables, the
    // signature and the boot flag can come from the layout only.
    const std::string blank = dir.File("blank.img");
    ASSERT_TRUE(MakeImage(blank, 256 * kMiB));
    FileDevice target(blank);
    ASSERT_EQ(SetDriveLayout(&target, m_mm, m_log, layout.p), 0u);
    EXPECT_EQ(DumpWithoutDevice(blank), dump);
    EXPECT_EQ(Shell(Tool("sfdisk") + " -V '" + blank + "'").status, 0);
}

TEST_F(Classic, OddAndDamagedTables) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t mediaType;
        uint32_t count;
        int erroneous = -1;  // the entry marked, if any
    };
    std::vector<uint8_t> noMark(1 << 20);
    std::vector<uint8_t> tooBig(1 << 20);
    PutSlot(tooBig, 0, 0, 0x07, 2048, 0x10000);  // 2 x 1 MiB ends far beyond
    // 4096 + 0xFFFFF000 is exactly 2^32, an end that wraps to 0 when added in 32 bits.
    PutSlot(tooBig, 0, 1, 0x07, 4096, 0xFFFFF000);
    std::vector<uint8_t> protectiveHuge(1 << 20);
    PutSlot(protectiveHuge, 0, 0, 0xEE, 1, 0xFFFFFFFF);
    std::vector<uint8_t> floppy(1 << 20);
    floppy[0] = 0xEB;
    PutSlot(floppy, 0, 0, 0x12, 0x20202020, 0x20202020);
    std::vector<uint8_t> loop = MakeChainImage(256 * 1024);
    // The link counts from the first EBR, at sector 256, so start 0 leads back there.
    PutSlot(loop, 256 + 128, 1, 0x05, 0, 64);  // the last EBR links to the first
    std::vector<uint8_t> pastEnd = MakeChainImage(256 * 1024);
    // 256 + 512 = 768, past the 512 sectors of this image.
    PutSlot(pastEnd, 256, 1, 0x05, 512, 64);  // the first EBR links beyond the disk
    // The marked entry follows from the table it is in. The looping link is slot 1 of the fourth
    // table, 3 x 4 + 1 = 13; the one past the end is slot 1 of the second, 4 + 1 = 5. Tables read
    // before the break still count: 16 and 8 entries.
    const Case cases[] = {
        {"no 0x55AA", noMark, 12, 0},
        {"slot beyond twice the disk", tooBig, 12, 0},
        {"protective slot is not judged by size", protectiveHuge, 12, 4},
        {"removable medium without a table", floppy, 11, 1},
        {"same sector on a fixed disk", floppy, 12, 0},
        {"chain of three logicals", MakeChainImage(256 * 1024), 12, 16},
        {"chain that loops", loop, 12, 16, 13},
        {"link past the disk's end", pastEnd, 12, 8, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemDevice device(c.bytes);
        device.mediaType = c.mediaType;
        Layout<api::DRIVE_LAYOUT_INFORMATION> layout(m_mm);
        // Damage does not fail the read: the layout comes back shorter, or with the bad link
        // marked.
        ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
        EXPECT_EQ(layout->PartitionCount, c.count);
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            EXPECT_EQ(layout->PartitionEntry[i].Erroneous, int(i) == c.erroneous ? 1 : 0) << i;
        }
    }
}

TEST_F(Classic, SuperfloppyLayoutIsNotWrittenBack) {
    std::vector<uint8_t> floppy(1 << 20);
    floppy[0] = 0xE9;
    PutSlot(floppy, 0, 0, 0x33, 0x44444444, 0x55555555);
    MemDevice device(floppy);
    device.mediaType = 11;
    Layout<api::DRIVE_LAYOUT_INFORMATION> layout(m_mm);
    ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
    ASSERT_EQ(layout->PartitionCount, 1u);
    EXPECT_EQ(layout->Signature, 1u);
    // The type is not the 0x33 of slot 0: one entry spans the whole 1 MiB instead.
    EXPECT_EQ(layout->PartitionEntry[0].PartitionType, 4);
    EXPECT_EQ(layout->PartitionEntry[0].PartitionLength, 1 << 20);
    EXPECT_EQ(SetDriveLayout(&device, m_mm, m_log, layout.p), api::kErrInvalid);
    EXPECT_EQ(device.writes, 0);
}

// A start or size that a slot cannot hold is refused, never truncated.
TEST_F(Classic, SlotThatDoesNotFitIsRefused) {
    MemDevice device(std::vector<uint8_t>(1 << 20));
    fdisk::MemBuf buffer(m_mm, api::DriveLayoutSize(4));
    auto* layout = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION*>(buffer.get());
    layout->PartitionCount = 4;
    for (int k = 0; k < 4; ++k) {
        layout->PartitionEntry[k].RewritePartition = 1;
    }
    auto& e = layout->PartitionEntry[0];
    e.PartitionType = 0x07;
    // Cut to 32 bits, 2^33 sectors would become 0 and the slot would point at the MBR itself.
    e.StartingOffset = int64_t{1} << 42;  // 2^33 sectors
    e.PartitionLength = 1 << 20;
    EXPECT_EQ(SetDriveLayout(&device, m_mm, m_log, layout), api::kErrInvalid);
    e.StartingOffset = 1 << 20;
    // Rounded down this would be one sector, losing 488 bytes.
    e.PartitionLength = 1000;  // not whole sectors
    EXPECT_EQ(SetDriveLayout(&device, m_mm, m_log, layout), api::kErrInvalid);
    EXPECT_EQ(device.writes, 0);
}

TEST(SectorShift, FollowsTheSectorSize) {
    // 2^25 is the largest size followed here; 0, 256 and 2^26 give 9, the shift of 512 bytes.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 9}, {256, 9}, {512, 9}, {520, 9}, {4096, 12}, {1u << 25, 25}, {1u << 26, 9}};
    for (auto [size, shift] : cases) {
        EXPECT_EQ(fdisk::SectorShift(size), shift) << size;
    }
}

}  // namespace
}  // namespace fdisk_test
