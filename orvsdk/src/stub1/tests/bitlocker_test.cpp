// Whether a partition is BitLocker-encrypted, told by its first sector and,
// for the FAT form a removable BitLocker volume shows, by the same sector
// read through the system's device node; a volume that cannot be read
// counts as encrypted and locked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;

// The system's view of each partition by its device word's low byte: the
// sector it reads, or a failure.
struct SystemView {
    std::string image;
    std::map<uint32_t, uint64_t> start;  // partition number -> first sector
    std::map<uint32_t, bool> differs;    // the system shows other bytes
    std::map<uint32_t, bool> fails;
    int reads = 0;
};
SystemView* g_view = nullptr;

uint32_t SystemRead(uint16_t device, uint64_t start, uint32_t count, uint32_t size, void* buffer) {
    ++g_view->reads;
    const uint32_t n = device & 0xFF;
    if (g_view->fails[n] || g_view->start.count(n) == 0) {
        return 0x80;
    }
    std::ifstream f(g_view->image, std::ios::binary);
    f.seekg(std::streamoff((g_view->start[n] + start) * size));
    f.read(static_cast<char*>(buffer), std::streamsize(uint64_t(count) * size));
    if (g_view->differs[n]) {
        static_cast<uint8_t*>(buffer)[100] ^= 0xFF;
    }
    return f ? 0 : 0x80;
}

class Bitlocker : public ModelFixture {};

TEST_F(Bitlocker, FirstSectorsAndTheSystemsView) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat");
    const std::string image = Truncated("disk.img", 64);
    ASSERT_EQ(plat::testing::RunShell(
                  "sgdisk -o -a 8 -n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:0700 -n 3:0:+8M "
                  "-t 3:0700 -n 4:0:+8M -t 4:0700 -n 5:0:+8M -t 5:0700 " +
                  Quote(image)),
              0);
    const uint64_t starts[] = {2048, 2048 + 16384, 2048 + 2 * 16384, 2048 + 3 * 16384,
                               2048 + 4 * 16384};
    auto fat = [&](uint64_t start, const char* oem) {
        ASSERT_EQ(plat::testing::RunShell("mkfs.fat -F 32 --offset " + std::to_string(start) + " " +
                                          Quote(image) + " 8192 >/dev/null 2>&1"),
                  0);
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(start * 512 + 3));
        f.write(oem, 8);
    };
    fat(starts[0], "-FVE-FS-");  // as dd puts the signature
    fat(starts[1], "MSWIN4.1");  // plain FAT32 patched: the system reads the same
    fat(starts[2], "MSWIN4.1");  // the system shows other bytes
    fat(starts[3], "MSWIN4.1");  // the system's device fails
    fat(starts[4], "mkfs.fat");

    SystemView view;
    view.image = image;
    for (uint32_t i = 0; i < 5; ++i) {
        view.start[i + 1] = starts[i];
    }
    view.differs[3] = true;
    view.fails[4] = true;
    g_view = &view;
    TestLayers().sysRead = &SystemRead;
    BringUp();

    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    const std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), 5u);
    struct Want {
        bool encrypted;
        bool locked;
    };
    const Want want[] = {{true, true}, {false, false}, {true, true}, {true, true}, {false, false}};
    for (size_t i = 0; i < used.size(); ++i) {
        SCOPED_TRACE(i);
        CPartition* p = used[i];
        p->ResetBitlockerFlags();
        // The device word names the partition as the system does.
        auto info = PartRecord(p);
        EXPECT_EQ(info->u16(_PARTITION_INFO::kOffDeviceCode) & 0xFF, i + 1);
        EXPECT_EQ(p->IsEncryptedByBitlocker(), want[i].encrypted);
        EXPECT_EQ(p->IsUnlockedBitlocker(), !want[i].locked);
        info = PartRecord(p);
        const uint64_t flags = info->u64(_PARTITION_INFO::kOffPartFlags);
        EXPECT_EQ((flags & kPartFlagBitlocker) != 0, want[i].encrypted);
        EXPECT_EQ((flags & kPartFlagBitlockerUnlocked) != 0, !want[i].locked);
        ACT_FLAGS f{~uint64_t{0}, ~uint32_t{0}, 0};
        EXPECT_EQ(p->ApplyBitlockerRestrictions(&f), 0u);
        if (want[i].locked) {
            EXPECT_EQ(f.W, 0x3C08940708E04CFull);
            EXPECT_EQ(f.X & 0x7FCu, 0u);
        } else {
            EXPECT_EQ(f.W, ~uint64_t{0});
        }
        EXPECT_FALSE(p->IsEnabledBitlockerProtectorExternalKey());
        EXPECT_FALSE(p->IsEnabledBitlockerProtectorPassphrase());
        EXPECT_EQ(p->UnlockBitlocker(nullptr), 0x100A4u);
        EXPECT_EQ(p->IsEncryptedByBitlocker(), want[i].encrypted);
    }
    // The unknown answer is not kept: once the device works, it is asked
    // again and the volume counts as plain.
    view.fails[4] = false;
    EXPECT_FALSE(used[3]->IsEncryptedByBitlocker());
    EXPECT_TRUE(used[3]->IsUnlockedBitlocker());

    // A free block reads nothing.
    CPartition* free = disk->GetFirstPartition();
    while (free != nullptr && !free->IsFreeSpace()) {
        free = disk->GetNextPartition(free);
    }
    ASSERT_NE(free, nullptr);
    free->ResetBitlockerFlags();
    const int reads = view.reads;
    const int deviceReads = Device().reads;
    EXPECT_FALSE(free->IsEncryptedByBitlocker());
    EXPECT_EQ(view.reads, reads);
    EXPECT_EQ(Device().reads, deviceReads);

    TearDownLogs();
    const std::string log = ReadFile(LogPath("pwlog.txt"));
    EXPECT_NE(log.find("Found volume with signature \"MSWIN4.1\"."), std::string::npos);
    EXPECT_NE(log.find("Read through SysRw on this volume result: 0x00000080."), std::string::npos);
    EXPECT_NE(log.find("Read through SysRw on this volume result: 0x00000000."), std::string::npos);
    EXPECT_NE(log.find("is unknown."), std::string::npos);
    EXPECT_NE(log.find("Found bitlocker partition: 0x0, 0x800."), std::string::npos);
    g_view = nullptr;
}

}  // namespace
