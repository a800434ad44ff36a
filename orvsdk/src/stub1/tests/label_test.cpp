// Volume labels and serial numbers: the limits each file system sets, and
// the changes through the drivers as fatlabel, ntfslabel and blkid read
// them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;

// Runs CorrectLabelSize on a copy, since it trims the label in place. At most 258 bytes go into
// the zeroed 259, so a terminator remains even for a longer input, and the returned string ends at
// the first zero byte.
std::string Cut(uint8_t code, const std::string& label) {
    char buffer[259] = {};
    std::memcpy(buffer, label.data(), std::min<size_t>(label.size(), 258));
    CPartition::CorrectLabelSize(code, buffer);
    return buffer;
}

TEST(LabelSize, EachFileSystemsLimit) {
    const std::string forty(40, 'n');
    const std::string twenty(20, 'x');
    // Eight two-byte characters, 16 bytes in all. A limit of 15 bytes falls inside the eighth, so
    // the whole character has to go and 14 bytes remain.
    const std::string eightWide =
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";  // three bytes, one unit
    struct Case {
        uint8_t code;
        std::string in, out;
    };
    // The two rows for code 3 sit on either side of a limit counted in bytes: 11 + 7 × 3 = 32 fits
    // as it is, while 12 + 7 × 3 = 33 loses its last euro sign whole and ends at 30. Counted in
    // units both would be far below 32.
    const Case cases[] = {
        {4, forty, std::string(32, 'n')},          // NTFS: 32 units
        {23, forty, std::string(32, 'n')},         // HFS+
        {24, eightWide, eightWide.substr(0, 14)},  // ext4: 15 bytes, whole characters
        {5, std::string(20, 'e'), std::string(15, 'e')},
        {25, twenty, std::string(15, 'x')},  // exFAT: 15 units
        {3, std::string(11, 'a') + euro + euro + euro + euro + euro + euro + euro,
         std::string(11, 'a') + euro + euro + euro + euro + euro + euro + euro},  // 32 bytes fit
        {3, std::string(12, 'a') + euro + euro + euro + euro + euro + euro + euro,
         std::string(12, 'a') + euro + euro + euro + euro + euro + euro},
        {27, forty, std::string(12, 'n')},       // XFS
        {29, forty, forty},                      // Btrfs: 255 bytes
        {6, twenty, std::string(16, 'x')},       // any other: 16 units
        {2, "Plain Label Text", "Plain Label"},  // FAT: 11 bytes of the DOS code page
        {0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        EXPECT_EQ(Cut(c.code, c.in), c.out);
    }
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint32_t error = 1;
    const uint8_t plain[] = "DATA";
    const uint8_t slash[] = "A/B";
    EXPECT_TRUE(CPartition::IsFsTypeSupportLabel(2, plain, &error));
    EXPECT_EQ(error, 0u);
    // The return value says only whether the file system takes labels at all. A refused character
    // still returns true and is reported through the error, so a caller has to look at both.
    EXPECT_TRUE(CPartition::IsFsTypeSupportLabel(2, slash, &error));
    EXPECT_EQ(error, 0x1002Cu);
    EXPECT_TRUE(CPartition::IsFsTypeSupportLabel(4, slash, &error));
    EXPECT_EQ(error, 0u);
    for (uint8_t code : {6, 7, 9, 21, 22}) {
        EXPECT_FALSE(CPartition::IsFsTypeSupportLabel(code, plain, nullptr)) << int(code);
    }
}

// Counts the write locks taken; its address also serves as the lock handle.
int g_locks = 0;

class Labels : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        g_locks = 0;
        // Locking is switched on so that a label change reaches the counting hook below.
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            ++g_locks;
            *handle = &g_locks;
            return 0;
        };
        // Nothing to release: the handle is the address of a global counter.
        TestLayers().unlock = [](void*) {};
    }
};

TEST_F(Labels, WrittenThroughTheDriversAndReadBack) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "fatlabel", "ntfslabel", "blkid", "fsck.fat");
    const std::string image = Truncated("disk.img", 64);
    ASSERT_EQ(plat::testing::RunShell("sgdisk -o -a 8 -n 1:2048:+16M -t 1:0700 -n 2:0:+32M "
                                      "-t 2:0700 " +
                                      Quote(image)),
              0);
    const uint64_t fatStart = 2048;
    // The first partition is 16 MiB, 32768 sectors of 512 bytes, so the second starts at 2048 +
    // 32768 = 34816.
    const uint64_t ntfsStart = 2048 + 32768;
    const std::string ntfs = m_dir / "ntfs.img";
    // The FAT volume is made in place at sector 2048, the NTFS one in a file of its own that dd
    // then copies in. Without conv=notrunc dd would cut the image off behind the copied volume and
    // lose the backup GPT at its end.
    ASSERT_EQ(plat::testing::RunShell(
                  "mkfs.fat -F 16 -n OLD --offset 2048 " + Quote(image) +
                  " 16384 >/dev/null 2>&1 &&"
                  " truncate -s 32M " +
                  Quote(ntfs) + " && mkntfs -q -F -Q -s 512 -L Old " + Quote(ntfs) +
                  " >/dev/null 2>&1 && dd if=" + Quote(ntfs) + " of=" + Quote(image) +
                  " bs=512 seek=" + std::to_string(ntfsStart) + " conv=notrunc status=none"),
              0);
    // Copies 32768 sectors from the start sector to vol.img and runs the command on that copy,
    // returning its output without trailing newlines and blanks. Each call overwrites vol.img, so
    // the file holds the volume asked for last.
    auto tool = [&](const std::string& cmd, uint64_t start) {
        const std::string vol = m_dir / "vol.img";
        std::string out;
        plat::testing::RunShell("dd if=" + Quote(image) + " of=" + Quote(vol) + " bs=512 skip=" +
                                std::to_string(start) + " count=32768 status=none");
        plat::testing::RunShellStdout(cmd + " " + Quote(vol), &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
            out.pop_back();
        }
        return out;
    };

    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), 2u);
    ASSERT_TRUE(used[0]->IsFAT());
    ASSERT_TRUE(used[1]->IsNTFS());

    // A refused character: nothing locked, nothing written.
    const std::string before = plat::testing::SparseSha256Of(image);
    // Writing is enabled here, so only the refusal itself can keep the image unchanged. The
    // checksum taken before is compared once, after the planning step, and covers both.
    CBaseObj::m_writeEnable = 1;
    uint8_t slash[] = "BAD/NAME";
    EXPECT_EQ(used[0]->ChangeLabel(slash), 0x1002Cu);
    EXPECT_EQ(g_locks, 0);
    // Planning changes the model alone.
    CBaseObj::m_writeEnable = 0;
    uint8_t planned[] = "PLANNED";
    EXPECT_EQ(used[0]->ChangeLabel(planned), 0u);
    EXPECT_STREQ(used[0]->GetLabel(), "PLANNED");
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);

    CBaseObj::m_writeEnable = 1;
    uint8_t fatLabel[] = "NEWLABEL";
    EXPECT_EQ(used[0]->ChangeLabel(fatLabel), 0u);
    // Too long a label is no error: the call returns 0 and the first 32 characters are stored.
    uint8_t ntfsLabel[] = "A Windows volume label longer than thirty-two";
    EXPECT_EQ(used[1]->ChangeLabel(ntfsLabel), 0u);
    // Serials are given in on-disk order, lowest byte first: 78 56 34 12 reads back as 1234-5678.
    // NTFS uses eight bytes of the same 16-byte buffer.
    const uint8_t fatSerial[16] = {0x78, 0x56, 0x34, 0x12};
    uint8_t serial[16];
    std::memcpy(serial, fatSerial, 16);
    EXPECT_EQ(used[0]->ChangeSerialNumber(serial), 0u);
    const uint8_t ntfsSerial[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    std::memcpy(serial, ntfsSerial, 16);
    EXPECT_EQ(used[1]->ChangeSerialNumber(serial), 0u);
    // A null serial is refused with an error, and the blkid check further down shows that the
    // serial written just before is still there.
    EXPECT_EQ(used[1]->ChangeSerialNumber(nullptr), 0x10060u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_GT(g_locks, 0);

    EXPECT_EQ(tool("fatlabel", fatStart), "NEWLABEL");
    EXPECT_EQ(tool("ntfslabel -f", ntfsStart), "A Windows volume label longer th");
    EXPECT_EQ(tool("blkid -p -o value -s UUID", fatStart), "1234-5678");
    // The FAT volume just extracted is sound.
    EXPECT_EQ(plat::testing::RunShell("fsck.fat -n " + Quote(m_dir / "vol.img") + " >/dev/null"),
              0);
    EXPECT_EQ(tool("blkid -p -o value -s UUID", ntfsStart), "1122334455667788");

    // A fresh model reads what was written.
    disk = BuildWithVolumes(image);
    // The list is fetched again because the earlier pointers belong to the previous model.
    used = Used(disk);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_STREQ(used[0]->GetLabel(), "NEWLABEL");
    EXPECT_STREQ(used[1]->GetLabel(), "A Windows volume label longer th");
}

}  // namespace
