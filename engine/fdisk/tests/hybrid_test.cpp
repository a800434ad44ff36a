// Rewriting a Boot Camp disk: the GPT and its hybrid MBR stay in step.
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/gpt/hybrid_mbr.h"

namespace fdisk_test {
namespace {

constexpr int64_t k256MiB = 256 * int64_t(kMiB);

class Hybrid : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "fdisk");
        image = dir.File("bootcamp.img");
    }
    void ReadGpt(FileDevice& device, Layout<api::DRIVE_LAYOUT_INFORMATION_EX>& layout) {
        ASSERT_EQ(GetDriveLayoutEx(&device, mm, log, &layout.p, &layout.size), 0u);
        ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_GPT);
    }
    void ExpectClean() {
        std::string report;
        EXPECT_TRUE(SgdiskClean(image, &report)) << report;
    }
    TempDir dir;
    std::string image;
};

// The resize road: macOS 256 MiB smaller, Windows moved down over the freed
// space and grown by as much.
TEST_F(Hybrid, ResizeMovesTheMirrorSlotsAlong) {
    ASSERT_TRUE(MakeBootCampImage(image));
    // Boot Camp marks the Windows slot active for BIOS booting.
    ASSERT_EQ(Shell("printf '\\200' | dd of='" + image + "' bs=1 seek=478 conv=notrunc status=none")
                  .status,
              0);
    const SgdiskPartition mac = SgdiskInfo(image, 2);
    const SgdiskPartition win = SgdiskInfo(image, 3);
    {
        FileDevice device(image);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(mm);
        ReadGpt(device, layout);
        ASSERT_EQ(layout->PartitionCount, 3u);
        layout->PartitionEntry[1].PartitionLength -= k256MiB;
        layout->PartitionEntry[2].StartingOffset -= k256MiB;
        layout->PartitionEntry[2].PartitionLength += k256MiB;
        ASSERT_EQ(SetDriveLayoutEx(&device, mm, log, layout.p), 0u) << capture.text;
    }
    ExpectClean();
    const uint64_t shrink = uint64_t(k256MiB) / 512;
    SgdiskPartition mac2 = SgdiskInfo(image, 2);
    SgdiskPartition win2 = SgdiskInfo(image, 3);
    EXPECT_EQ(mac2.unique, mac.unique);
    EXPECT_EQ(mac2.first, mac.first);
    EXPECT_EQ(mac2.last, mac.last - shrink);
    EXPECT_EQ(win2.unique, win.unique);
    EXPECT_EQ(win2.first, win.first - shrink);
    EXPECT_EQ(win2.last, win.last);

    std::vector<DosSlot> slots = FdiskDos(image);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[0].start, 1u);
    EXPECT_EQ(slots[0].start + slots[0].sectors, mac2.first);
    EXPECT_FALSE(slots[0].boot);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_EQ(slots[1].start, mac2.first);
    EXPECT_EQ(slots[1].sectors, mac2.last - mac2.first + 1);
    EXPECT_FALSE(slots[1].boot);
    EXPECT_EQ(slots[2].type, 0x07u);
    EXPECT_EQ(slots[2].start, win2.first);
    EXPECT_EQ(slots[2].sectors, win2.last - win2.first + 1);
    EXPECT_TRUE(slots[2].boot);

    // Read back, the disk is still hybrid.
    FileDevice device(image);
    Layout<api::DRIVE_LAYOUT_INFORMATION> classic(mm);
    ASSERT_EQ(GetDriveLayout(&device, mm, log, &classic.p, &classic.size), 0u);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> gpt(mm);
    ReadGpt(device, gpt);
    EXPECT_TRUE(fdisk::IsGptRetained(classic.p, gpt.p));
}

// A mirrored partition that goes away takes its slot with it; when no
// mirror is left the MBR becomes protective.
TEST_F(Hybrid, DeletedMirrorsLeaveTheMbr) {
    struct Case {
        const char* what;
        std::vector<uint32_t> keep;  // entries of the layout that stay
        std::vector<unsigned> types;
    };
    const Case cases[] = {
        {"Windows deleted", {0, 1}, {0xEE, 0xAF}},
        {"macOS and Windows deleted", {0}, {0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(MakeBootCampImage(image));
        {
            FileDevice device(image);
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(mm);
            ReadGpt(device, layout);
            uint32_t n = 0;
            for (uint32_t i : c.keep) {
                layout->PartitionEntry[n++] = layout->PartitionEntry[i];
            }
            layout->PartitionCount = n;
            ASSERT_EQ(SetDriveLayoutEx(&device, mm, log, layout.p), 0u) << capture.text;
        }
        ExpectClean();
        std::vector<DosSlot> slots = FdiskDos(image);
        ASSERT_EQ(slots.size(), c.types.size());
        for (size_t k = 0; k < slots.size(); ++k) {
            EXPECT_EQ(slots[k].type, c.types[k]);
        }
        if (c.types.size() == 1) {
            EXPECT_EQ(slots[0].start, 1u);
            EXPECT_EQ(slots[0].sectors, 0xFFFFFFFFu);
        }
    }
}

// Retaining a plain GPT disk, then undoing it.
TEST_F(Hybrid, RetainAndUnretainAPlainGptDisk) {
    ASSERT_TRUE(MakeImage(image, 2 * kGiB));
    ASSERT_EQ(Shell(Tool("sgdisk") +
                    " -n 1:2048:+200M -t 1:EF00 -n 2:0:+1200M -t 2:AF00 -n 3:0:0 -t 3:0700 '" +
                    image + "'")
                  .status,
              0);
    FileDevice device(image);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(mm);
    ReadGpt(device, layout);
    fdisk::RETAIN_DISK retain{};
    for (int k = 0; k < 3; ++k) {
        retain.PartitionId[k] = layout->PartitionEntry[k].Gpt.PartitionId;
    }
    EXPECT_TRUE(fdisk::CanGptBeRetained(mm, layout.p, &retain));
    fdisk::RETAIN_DISK twice = retain;
    twice.PartitionId[2] = twice.PartitionId[1];
    EXPECT_FALSE(fdisk::CanGptBeRetained(mm, layout.p, &twice));
    fdisk::RETAIN_DISK noSystem = retain;
    noSystem.PartitionId[0] = retain.PartitionId[1];
    EXPECT_FALSE(fdisk::CanGptBeRetained(mm, layout.p, &noSystem));

    ASSERT_EQ(fdisk::RetainGptDisk(&device, mm, log, nullptr, layout.p, &retain), 0u);
    std::vector<DosSlot> slots = FdiskDos(image);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[0].start + slots[0].sectors,
              uint64_t(layout->PartitionEntry[1].StartingOffset) / 512);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_EQ(slots[2].type, 0x07u);
    EXPECT_EQ(slots[2].start, uint64_t(layout->PartitionEntry[2].StartingOffset) / 512);
    ExpectClean();

    ASSERT_EQ(fdisk::UnretainGptDisk(&device, mm, log, nullptr, layout.p), 0u);
    slots = FdiskDos(image);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    ExpectClean();
    EXPECT_EQ(fdisk::UnretainGptDisk(&device, mm, log, nullptr, layout.p), api::kErrInvalid);
}

// An MBR slot holds 32-bit sector numbers: a partition reaching beyond
// 2 TiB is not mirrored rather than mirrored truncated.
TEST_F(Hybrid, PartitionBeyondTwoTebibytesIsNotMirrored) {
    ASSERT_TRUE(MakeImage(image, 3 * (kGiB << 10)));
    ASSERT_EQ(
        Shell(Tool("sgdisk") +
              " -n 1:2048:+200M -t 1:EF00 -n 2:0:+1T -t 2:AF00 -n 3:0:0 -t 3:0700 '" + image + "'")
            .status,
        0);
    FileDevice device(image);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(mm);
    ReadGpt(device, layout);
    fdisk::RETAIN_DISK retain{};
    for (int k = 0; k < 3; ++k) {
        retain.PartitionId[k] = layout->PartitionEntry[k].Gpt.PartitionId;
    }
    ASSERT_EQ(fdisk::RetainGptDisk(&device, mm, log, nullptr, layout.p, &retain), 0u);
    std::vector<DosSlot> slots = FdiskDos(image);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_NE(capture.text.find("is not mirrored"), std::string::npos);
    ExpectClean();

    // With nothing left to mirror the request is refused and the MBR stays.
    fdisk::RETAIN_DISK onlyFar{};
    onlyFar.PartitionId[0] = retain.PartitionId[0];
    onlyFar.PartitionId[1] = retain.PartitionId[2];
    const std::string hash = ImageSha256(image);
    EXPECT_EQ(fdisk::RetainGptDisk(&device, mm, log, nullptr, layout.p, &onlyFar),
              api::kErrInvalid);
    EXPECT_EQ(ImageSha256(image), hash);
}

}  // namespace
}  // namespace fdisk_test
