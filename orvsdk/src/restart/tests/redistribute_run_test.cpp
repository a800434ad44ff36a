// The redistribution end to end on Boot Camp layouts made by sgdisk: with
// Linux swap areas (mkswap) standing in for the macOS and Windows volumes
// and random bytes in the Apple boot partition, and with the real file
// systems (HFS+ by vozdfs, NTFS by mkntfs, an HFS+ Apple boot partition).
// The left side shrinks and grows back, the Apple boot partition moves
// along, the gaps, the tables and the volumes' identities stay; failures
// and breaks leave what the restart or the user can rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "restart/restart_saver.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr int32_t kKeyFailSafe = 27;
// Partition check before a move: 0 never.
constexpr int32_t kKeyCheckPolicy = 134;
constexpr uint64_t kMiB = 2048;  // sectors
constexpr uint64_t kCylinder = 4096;

// `length` bytes of the image from byte `offset`.
std::string ReadAt(const std::string& image, uint64_t offset, size_t length) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::string out(length, '\0');
    in.read(out.data(), std::streamsize(length));
    out.resize(size_t(in.gcount()));
    return out;
}

int Claim(uint32_t, int) {
    return 1;
}

int g_breakAfter = -1;
uint8_t BreakAfterSteps() {
    return g_breakAfter >= 0 && g_breakAfter-- == 0 ? 1 : 0;
}

struct Extent {
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t End() const { return start + size - 1; }
    bool operator==(const Extent&) const = default;
};

// One GPT entry as sgdisk reports it.
struct GptEntry {
    Extent extent;
    std::string type, guid, name;
};

class RedistributeRunTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        m_failSafe = GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyFailSafe);
        m_checkPolicy = GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyCheckPolicy);
        TestLayers().lockFullDisk = &Claim;
        TestLayers().createRestartSaver = &NewOrvRestartSaver;
        CBaseObj::m_writeEnable = 1;
    }
    void TearDown() override {
        SetLayoutKeyValue(CModelRoot::GetLayout(), kKeyFailSafe, m_failSafe);
        SetLayoutKeyValue(CModelRoot::GetLayout(), kKeyCheckPolicy, m_checkPolicy);
        g_breakAfter = -1;
        ModelFixture::TearDown();
    }

    // EFI (FAT, the hybrid MBR's 0xEE slot ends with it), "Macintosh HD" (swap, 64 MiB), "Apple
    // Boot" (8 MiB of random bytes), a 16 MiB gap, "BOOTCAMP" (swap, the rest), a hybrid MBR over 2
    // and 4 with 0x07 active. `extra` goes to the first sgdisk.
    static void SetUpTestSuite() {
        SuiteFolder() = std::make_unique<plat::testing::TempDir>();
        Suite() = SuiteFolder()->path();
    }
    static void TearDownTestSuite() {
        SuiteFolder().reset();
        Suite().clear();
    }
    static std::unique_ptr<plat::testing::TempDir>& SuiteFolder() {
        static std::unique_ptr<plat::testing::TempDir> folder;
        return folder;
    }
    static std::string& Suite() {
        static std::string dir;
        return dir;
    }

    // The default layout is made once per suite; each test gets a copy.
    std::string BootCamp(const std::string& extra = kDefaultEfi,
                         const std::string& name = "bootcamp.img") {
        const std::string pristine = Suite() + "/pristine.img";
        const bool shared = extra == kDefaultEfi && !Suite().empty();
        if (shared && plat::testing::HaveTool("sgdisk") &&
            RunShell("test -f " + Quote(pristine)) == 0) {
            const std::string image = m_dir / name;
            EXPECT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
            return image;
        }
        const std::string image = MakeBootCamp(extra, name);
        if (shared) {
            EXPECT_EQ(RunShell("cp --sparse=always " + Quote(image) + " " + Quote(pristine)), 0);
        }
        return image;
    }
    static constexpr const char* kDefaultEfi = "-n1:2048:+16M";
    // `offset` sectors more of gap before BOOTCAMP put its start off the
    // disk's alignment, as Boot Camp layouts of older systems have it.
    std::string MakeBootCamp(const std::string& extra, const std::string& name,
                             uint64_t offset = 0) {
        const std::string image = Truncated(name, 192);
        EXPECT_EQ(RunShell("sgdisk " + extra +
                           " -t1:EF00 -c1:EFI -n2:0:+64M -t2:AF00 -c2:'Macintosh HD' "
                           "-n3:0:+8M -t3:AB00 -c3:'Apple Boot' " +
                           Quote(image) + " >/dev/null"),
                  0);
        const auto entries = Entries(image);
        const uint64_t bootcamp = entries.at(3).extent.End() + 1 + 16 * kMiB + offset;
        EXPECT_EQ(RunShell(std::string("sgdisk ") + (offset != 0 ? "-a 8 " : "") +
                           "-n4:" + std::to_string(bootcamp) + ":0 -t4:0700 -c4:BOOTCAMP -h 2:4 " +
                           Quote(image) + " >/dev/null"),
                  0);
        // 0x07 active, the other slot inactive.
        SetMbrSlots(image);
        const auto all = Entries(image);
        Fill(image, all.at(1).extent, "mkfs.fat -F 16 -n EFI %f");
        Fill(image, all.at(2).extent, "mkswap -L mac -U 11111111-2222-3333-4444-555555555555 %f");
        Fill(image, all.at(3).extent,
             "head -c " + std::to_string(all.at(3).extent.size * 512) + " /dev/urandom > %f");
        Fill(image, all.at(4).extent, "mkswap -L win -U 66666666-7777-8888-9999-000000000000 %f");
        return image;
    }
    void SetMbrSlots(const std::string& image) {
        std::string bytes = ReadAt(image, 0, 512);
        for (int i = 0; i < 4; ++i) {
            uint8_t* e = reinterpret_cast<uint8_t*>(bytes.data()) + 446 + 16 * i;
            e[0] = e[4] == 0x07 ? 0x80 : 0;
        }
        WriteAt(image, 0, bytes);
    }
    void WriteAt(const std::string& image, uint64_t sector, const std::string& bytes) {
        const std::string part = m_dir / "piece";
        ASSERT_TRUE(plat::testing::WriteFile(part, bytes));
        ASSERT_EQ(RunShell("dd if=" + Quote(part) + " of=" + Quote(image) +
                           " bs=512 seek=" + std::to_string(sector) + " conv=notrunc status=none"),
                  0);
    }
    // Runs `command` with %f a file of the extent's size, then puts it in.
    void Fill(const std::string& image, const Extent& e, std::string command) {
        const std::string part = m_dir / "part";
        for (size_t at; (at = command.find("%f")) != std::string::npos;) {
            command.replace(at, 2, Quote(part));
        }
        ASSERT_EQ(RunShell("rm -f " + Quote(part) + " && truncate -s " +
                           std::to_string(e.size * 512) + " " + Quote(part) + " && " + command +
                           " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" + Quote(image) +
                           " bs=512 seek=" + std::to_string(e.start) +
                           " conv=notrunc,sparse status=none"),
                  0)
            << command;
    }

    // One shell for the four entries: each process started from the
    // sanitised test costs a copy of its large address space.
    static std::map<int, GptEntry> Entries(const std::string& image) {
        std::map<int, GptEntry> out;
        std::string all;
        EXPECT_EQ(
            RunShellStdout(
                "for n in 1 2 3 4; do echo \"@$n\"; sgdisk -i $n " + Quote(image) + "; done", &all),
            0);
        for (int n = 1; n <= 4; ++n) {
            const size_t from = all.find("@" + std::to_string(n) + "\n");
            const size_t to = all.find("@" + std::to_string(n + 1) + "\n");
            const std::string text =
                from == std::string::npos ? std::string() : all.substr(from, to - from);
            if (text.find("First sector:") == std::string::npos) {
                continue;
            }
            GptEntry e;
            e.extent.start = std::stoull(FieldAfter(text, "First sector:"));
            e.extent.size = std::stoull(FieldAfter(text, "Last sector:")) - e.extent.start + 1;
            e.type = FieldAfter(text, "Partition GUID code:");
            e.guid = FieldAfter(text, "Partition unique GUID:");
            e.name = FieldAfter(text, "Partition name:");
            out[n] = e;
        }
        return out;
    }
    static std::string Sha(const std::string& image, const Extent& e) {
        std::string out;
        EXPECT_EQ(
            RunShellStdout("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(e.start) +
                               " count=" + std::to_string(e.size) + " status=none | sha256sum",
                           &out),
            0);
        return out.substr(0, 64);
    }
    // blkid's UUID and LABEL of the volume, and the swap header's pages.
    static std::string SwapIdentity(const std::string& image, const Extent& e) {
        std::string out;
        EXPECT_EQ(RunShellStdout("blkid -p -o export -O " + std::to_string(e.start * 512) + " " +
                                     Quote(image) + " | grep -E '^(UUID|LABEL|TYPE)='",
                                 &out),
                  0);
        return out;
    }
    static uint64_t SwapPages(const std::string& image, const Extent& e) {
        const std::string header = ReadAt(image, e.start * 512, 4096);
        return uint64_t(base::LoadLe32(reinterpret_cast<const uint8_t*>(header.data()) + 1028)) + 1;
    }
    static void ExpectVerifies(const std::string& image) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk -v " + Quote(image), &out), 0);
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    }
    // The hybrid MBR's slots: type, active flag, extent.
    struct Slot {
        uint8_t type = 0;
        bool active = false;
        Extent extent;
    };
    static std::vector<Slot> Mbr(const std::string& image) {
        const std::string s = ReadAt(image, 0, 512);
        std::vector<Slot> slots;
        for (int i = 0; i < 4; ++i) {
            const auto* e = reinterpret_cast<const uint8_t*>(s.data()) + 446 + 16 * i;
            slots.push_back({e[4], e[0] == 0x80, {base::LoadLe32(e + 8), base::LoadLe32(e + 12)}});
        }
        return slots;
    }

    // What the run must keep of the layout, taken before it.
    struct Before {
        std::map<int, GptEntry> gpt;
        std::vector<Slot> mbr;
        std::string efi, appleBoot, mac, win;
    };
    Before Take(const std::string& image) {
        Before b;
        b.gpt = Entries(image);
        b.mbr = Mbr(image);
        b.efi = Sha(image, b.gpt.at(1).extent);
        b.appleBoot = Sha(image, b.gpt.at(3).extent);
        b.mac = SwapIdentity(image, b.gpt.at(2).extent);
        b.win = SwapIdentity(image, b.gpt.at(4).extent);
        return b;
    }
    // The four entries after a redistribution that gave the left side
    // `size` sectors, `before` the entries and `mbr` the hybrid MBR it
    // started from: the tables sound, identities kept, the EFI partition
    // where it was, the Apple boot partition moved along unresized, the
    // gaps kept (`winGap` sectors before BOOTCAMP), BOOTCAMP's end kept,
    // the hybrid MBR following its GPT entries.
    std::map<int, GptEntry> ExpectLayout(const std::string& image,
                                         const std::map<int, GptEntry>& before,
                                         const std::vector<Slot>& mbrBefore, uint64_t size,
                                         uint64_t winGap) {
        ExpectVerifies(image);
        const auto now = Entries(image);
        EXPECT_EQ(now.size(), 4u);
        if (now.size() != 4) {
            return now;
        }
        for (const auto& [n, e] : before) {
            EXPECT_EQ(now.at(n).type, e.type) << n;
            EXPECT_EQ(now.at(n).guid, e.guid) << n;
            EXPECT_EQ(now.at(n).name, e.name) << n;
        }
        EXPECT_EQ(now.at(1).extent, before.at(1).extent);
        const Extent mac = now.at(2).extent;
        EXPECT_EQ(mac.start, before.at(2).extent.start);
        EXPECT_LT(std::max(mac.size, size) - std::min(mac.size, size), kCylinder) << mac.size;
        const Extent boot = now.at(3).extent;
        EXPECT_EQ(boot.size, before.at(3).extent.size);
        const uint64_t gapBefore = before.at(3).extent.start - before.at(2).extent.End() - 1;
        EXPECT_GE(boot.start - mac.End() - 1, gapBefore);
        EXPECT_LE(boot.start - mac.End() - 1, gapBefore + kCylinder);
        const Extent win = now.at(4).extent;
        EXPECT_GE(win.start - boot.End() - 1, winGap);
        EXPECT_LE(win.start - boot.End() - 1, winGap + kCylinder);
        EXPECT_EQ(win.End(), before.at(4).extent.End());
        const auto mbr = Mbr(image);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(mbr[i].type, mbrBefore[i].type) << i;
            EXPECT_EQ(mbr[i].active, mbrBefore[i].active) << i;
            if (mbr[i].type == 0xAF || mbr[i].type == 0xA8) {
                EXPECT_EQ(mbr[i].extent, mac) << i;
            } else if (mbr[i].type == 0x07) {
                EXPECT_EQ(mbr[i].extent, win) << i;
            }
        }
        return now;
    }
    // The layout after a redistribution that gave the left side `size`
    // sectors; the EFI and Apple boot partitions' bytes kept, both swap
    // areas keep their identity and fill their partitions.
    void ExpectRedistributed(const std::string& image, const Before& b, uint64_t size) {
        const auto now = ExpectLayout(image, b.gpt, b.mbr, size, 16 * kMiB);
        ASSERT_EQ(now.size(), 4u);
        EXPECT_EQ(Sha(image, now.at(1).extent), b.efi);
        EXPECT_EQ(Sha(image, now.at(3).extent), b.appleBoot);
        const Extent mac = now.at(2).extent;
        const Extent win = now.at(4).extent;
        EXPECT_EQ(SwapIdentity(image, mac), b.mac);
        EXPECT_EQ(SwapIdentity(image, win), b.win);
        EXPECT_EQ(SwapPages(image, mac), mac.size / 8);
        EXPECT_EQ(SwapPages(image, win), win.size / 8);
    }

    CDisk* Model(const std::string& image) { return BuildWithVolumes(image); }
    static CPartition* Left(CDisk* disk) { return Used(disk).at(1); }

    uint64_t m_failSafe = 0;
    uint64_t m_checkPolicy = 0;
};

TEST_F(RedistributeRunTest, ShrinkAndGrowBackKeepTheLayout) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "blkid", "sha256sum");
    const std::string image = BootCamp();
    const Before before = Take(image);
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t original = Left(disk)->GetSize();

    // The limits: at least the left volume's minimum, at most the span less
    // the Apple boot partition, the 16 MiB gap the run keeps and the
    // partner's minimum: what the partner gives is what the left side
    // takes.
    uint64_t low = 0;
    uint64_t high = 0;
    CPartition* partner = nullptr;
    ASSERT_EQ(Left(disk)->GetRedistributeSizes(&low, &high, &partner), 0u);
    EXPECT_EQ(partner, Used(disk).at(3));
    EXPECT_GE(low, Left(disk)->GetMinSize(nullptr, 1));
    const uint64_t span = partner->GetEnd() - Left(disk)->GetStart() + 1 - 8 * kMiB - 16 * kMiB;
    EXPECT_LE(high, span - partner->GetMinSize(nullptr, 1));
    EXPECT_GT(high + 2 * kCylinder, span - partner->GetMinSize(nullptr, 1));

    std::vector<std::string> journal;
    Device().journal = &journal;
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), 0u);
    Device().journal = nullptr;
    ExpectRedistributed(image, before, 40 * kMiB);

    // Every write fell on the tables, the restart areas or the extents the
    // partitions had before or have now.
    const auto after = Entries(image);
    const uint64_t disk_sectors = 192 * kMiB;
    auto allowed = [&](uint64_t s) {
        if (s < 2048 || s >= disk_sectors - 33) {
            return true;  // the tables and the first track
        }
        for (int n = 1; n <= 4; ++n) {
            for (const Extent& e : {before.gpt.at(n).extent, after.at(n).extent}) {
                if (s >= e.start && s <= e.End()) {
                    return true;
                }
            }
        }
        return false;
    };
    for (const std::string& w : journal) {
        if (w[0] == 'W') {
            EXPECT_TRUE(allowed(std::stoull(w.substr(1)))) << w;
        }
    }

    // And back to where it was.
    disk = Model(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(Left(disk)->GetRedistributeSizes(&low, &high, nullptr), 0u);
    const uint64_t back = CDisk::ClampRedistributeSize(original, low, high, 512);
    EXPECT_GT(back + 2 * kCylinder, original) << "the partner's minimum leaves room";
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), original, 0), 0u);
    ExpectRedistributed(image, before, back);
}

// Planning changes the model the same way and writes nothing.
TEST_F(RedistributeRunTest, PlanningWritesNothingAndPlansTheSameExtents) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "blkid", "sha256sum");
    const std::string image = BootCamp();
    const std::string hash = Sha(image, {0, 192 * kMiB});
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), 0u);
    std::vector<Extent> planned;
    for (CPartition* p : Used(disk)) {
        planned.push_back({p->GetStart(), p->GetSize()});
    }
    EXPECT_EQ(Device().writes, 0);
    EXPECT_EQ(Sha(image, {0, 192 * kMiB}), hash);

    CBaseObj::m_writeEnable = 1;
    disk = Model(image);
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), 0u);
    std::vector<Extent> done;
    for (const auto& [n, e] : Entries(image)) {
        done.push_back(e.extent);
    }
    EXPECT_EQ(planned, done);
}

// A break confirmed after the left step: only the left side changed.
TEST_F(RedistributeRunTest, BreakAfterTheLeftStepLeavesOnlyItChanged) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "blkid", "sha256sum");
    const std::string image = BootCamp();
    const Before before = Take(image);
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    TestLayers().checkBreak = &BreakAfterSteps;
    g_breakAfter = 2;  // the polls before the steps, then the one after the first
    EXPECT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), uint32_t(kBioErrAborted));
    ExpectVerifies(image);
    const auto now = Entries(image);
    EXPECT_EQ(now.at(2).extent.start, before.gpt.at(2).extent.start);
    EXPECT_LT(now.at(2).extent.size, 40 * kMiB + kCylinder);
    EXPECT_EQ(SwapPages(image, now.at(2).extent), now.at(2).extent.size / 8);
    for (int n : {1, 3, 4}) {
        EXPECT_EQ(now.at(n).extent, before.gpt.at(n).extent) << n;
    }
    EXPECT_EQ(Sha(image, now.at(3).extent), before.appleBoot);
    EXPECT_EQ(SwapIdentity(image, now.at(4).extent), before.win);
}

// The partner's grow, the last step of a shrink, fails at its header
// write: its entry goes back to the size its volume has, and the volume
// stays valid.
TEST_F(RedistributeRunTest, FailingPartnerGrowSetsItsEntryBack) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "blkid", "sha256sum");
    // A first run finds the index of the partner's header write in its
    // grow: the first of the last writes at the partner's new start.
    int failAt = -1;
    uint64_t movedStart = 0;
    {
        const std::string image = BootCamp("-n1:2048:+16M", "dry.img");
        CDisk* disk = Model(image);
        ASSERT_NE(disk, nullptr);
        std::vector<std::string> journal;
        Device().journal = &journal;
        ASSERT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), 0u);
        Device().journal = nullptr;
        movedStart = Entries(image).at(4).extent.start;
        int index = 0;
        uint64_t previous = 0;
        for (const std::string& w : journal) {
            if (w[0] != 'W') {
                continue;
            }
            const uint64_t s = std::stoull(w.substr(1));
            if (s == movedStart && previous != movedStart) {
                failAt = index;
            }
            previous = s;
            ++index;
        }
        ASSERT_GE(failAt, 0);
    }
    const std::string image = BootCamp();
    const Before before = Take(image);
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    Device().failAt = failAt;
    EXPECT_NE(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), 0u);
    Device().failAt = -1;
    ExpectVerifies(image);
    const auto now = Entries(image);
    const Extent win = now.at(4).extent;
    EXPECT_EQ(win.start, movedStart);
    EXPECT_EQ(win.size, before.gpt.at(4).extent.size) << "moved, not grown";
    EXPECT_EQ(SwapPages(image, win), win.size / 8);
    EXPECT_EQ(SwapIdentity(image, win), before.win);
}

// A shift that fails after it wrote: the entry is not put back at the old
// start over half-moved data; it stays out of the table with the restart
// sector in place for the restart to finish the move.
TEST_F(RedistributeRunTest, ShiftFailingAfterWritesLeavesTheEntryForTheRestart) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat");
    const std::string image = BootCamp();
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    CPartition* boot = Used(disk).at(2);
    const uint64_t oldStart = boot->GetStart();
    std::vector<std::string> journal;
    Device().journal = &journal;
    _MOVE_PARTITION_INFO request{};
    request.NewStart = oldStart + 8 * kMiB;
    request.NewSize = boot->GetSize();
    request.partition.handle = boot->GetHandle();
    // A write a few into the shift fails: part of the data has moved.
    int index = 0;
    int failAt = -1;
    {
        // A dry run on a copy tells where the shift's writes begin.
        const std::string copy = m_dir / "copy.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(image) + " " + Quote(copy)), 0);
        CDisk* d = Model(copy);
        std::vector<std::string> j;
        Device().journal = &j;
        CPartition* b = Used(d).at(2);
        _MOVE_PARTITION_INFO r = request;
        r.partition.handle = b->GetHandle();
        ASSERT_EQ(d->MovePartition(&r, 0, 0, 1, 0), 0u);
        for (const std::string& w : j) {
            if (w[0] != 'W') {
                continue;
            }
            const uint64_t s = std::stoull(w.substr(1));
            if (failAt < 0 && s >= oldStart + request.NewSize &&
                s < request.NewStart + request.NewSize) {
                failAt = index + 3;  // a few writes into the shift
            }
            ++index;
        }
        ASSERT_GE(failAt, 0);
        Device().journal = nullptr;
    }
    disk = Model(image);
    boot = Used(disk).at(2);
    request.partition.handle = boot->GetHandle();
    Device().failAt = failAt;
    EXPECT_EQ(disk->MovePartition(&request, 0, 0, 1, 0), uint32_t(kBioErrRestartNeeded));
    Device().failAt = -1;
    const std::string sector0 = ReadAt(image, 0, 512);
    EXPECT_EQ(base::LoadLe32(reinterpret_cast<const uint8_t*>(sector0.data()) +
                             restart_sector::kSignature),
              restart_sector::kSignatureValue);
    OperationInfo info{};
    std::memcpy(&info, sector0.data() + restart_sector::kOperationInfo, sizeof info);
    const uint32_t kind = info.kind;
    const uint64_t recordedOld = info.oldStart;
    const uint64_t recordedNew = info.newStart;
    EXPECT_EQ(kind, 0u) << "the shift was running";
    EXPECT_EQ(recordedOld, oldStart);
    EXPECT_EQ(recordedNew, boot->GetStart()) << "the start the shift goes to";
    EXPECT_GT(recordedNew, oldStart);
    const auto now = Entries(image);
    EXPECT_EQ(now.count(3), 0u) << "the entry is out of the table";
}

// With fail-safe on and no place for a restart area, nothing is written.
TEST_F(RedistributeRunTest, FailSafeWithoutRestartAreaRefusesBeforeWriting) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "sha256sum");
    // No room before the first partition and nothing at its start.
    const std::string image = BootCamp("-a 1 -n1:34:+16M");
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(image) +
                       " bs=512 seek=" + std::to_string(Entries(image).at(1).extent.start) +
                       " count=64 conv=notrunc status=none"),
              0);
    SetLayoutKeyValue(CModelRoot::GetLayout(), kKeyFailSafe, 1);
    const std::string hash = Sha(image, {0, 192 * kMiB});
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0),
              uint32_t(kBioErrRestartNeeded));
    EXPECT_EQ(Device().writes, 0);
    EXPECT_EQ(Sha(image, {0, 192 * kMiB}), hash);
}

// Sizes of a resize: the current size changes nothing; a request below the
// volume's minimum is carried out at it.
// An interrupted shrink leaves the left side shrunk (its end aligned up past
// the request) and the partner where it was. The same request again aligns
// back to the size the left side has: nothing moves, and a partner whose
// start lies off the alignment is not pushed up and cut short.
// A run broken after its left step leaves the room it made in the gap
// after the left side; the same request again finishes that run from its
// record: the Apple boot partition and BOOTCAMP follow, the gaps the first
// run kept (BOOTCAMP's start, off the alignment, now aligned past its
// gap), BOOTCAMP's end kept.
TEST_F(RedistributeRunTest, RepeatedShrinkAfterABreakFinishesTheRun) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "blkid", "sha256sum");
    const std::string image = MakeBootCamp(kDefaultEfi, "offset.img", 8);
    const Before before = Take(image);
    ASSERT_NE(before.gpt.at(4).extent.start % kCylinder, 0u);
    const uint64_t request = 40 * kMiB - 8;
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    TestLayers().checkBreak = &BreakAfterSteps;
    g_breakAfter = 2;
    EXPECT_EQ(disk->RedistributePartitions(Left(disk), request, 0), uint32_t(kBioErrAborted));
    TestLayers().checkBreak = nullptr;
    g_breakAfter = -1;
    const auto interrupted = Entries(image);
    ASSERT_GT(interrupted.at(2).extent.size, request);
    ASSERT_LT(interrupted.at(2).extent.size, before.gpt.at(2).extent.size);
    ASSERT_EQ(interrupted.at(3).extent, before.gpt.at(3).extent);
    ASSERT_TRUE(TestLayers().redistributionKept);

    disk = Model(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), request, 0), 0u);
    ExpectRedistributed(image, before, request);
    EXPECT_FALSE(TestLayers().redistributionKept) << "the record ends with the run";
}

// Without a record (a store that failed), the run takes the gaps as it
// finds them; free space after the partner is counted all the same: the
// partner grows into it.
TEST_F(RedistributeRunTest, FreeSpaceAfterThePartnerIsTakenWithoutARecord) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "blkid", "sha256sum");
    const std::string image = BootCamp();
    const Before before = Take(image);
    const Extent win = before.gpt.at(4).extent;
    // BOOTCAMP shrunk where it is by `by` sectors, free space after it.
    auto shrinkBootcamp = [&](const Extent& from, uint64_t by) {
        const Extent shrunk{from.start, from.size - by};
        ASSERT_EQ(RunShell("sgdisk -d 4 -n 4:" + std::to_string(shrunk.start) + ":" +
                           std::to_string(shrunk.End()) + " -t 4:0700 -c 4:BOOTCAMP -u 4:" +
                           before.gpt.at(4).guid + " -h 2:4 " + Quote(image) + " >/dev/null"),
                  0);
        SetMbrSlots(image);
        Fill(image, shrunk, "mkswap -L win -U 66666666-7777-8888-9999-000000000000 %f");
    };
    auto expectTaken = [&](uint64_t size) {
        const auto now = ExpectLayout(image, before.gpt, before.mbr, size, 16 * kMiB);
        ASSERT_EQ(now.size(), 4u);
        EXPECT_EQ(now.at(4).extent.End(), win.End());
        EXPECT_EQ(SwapIdentity(image, now.at(4).extent), before.win);
        EXPECT_EQ(SwapPages(image, now.at(4).extent), now.at(4).extent.size / 8);
    };
    shrinkBootcamp(win, 32 * kMiB);
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t original = Left(disk)->GetSize();
    uint64_t low = 0;
    uint64_t high = 0;
    ASSERT_EQ(Left(disk)->GetRedistributeSizes(&low, &high, nullptr), 0u);
    EXPECT_GT(high + 2 * kCylinder, win.End() - Left(disk)->GetStart() + 1 - 8 * kMiB - 16 * kMiB -
                                        Used(disk).at(3)->GetMinSize(nullptr, 1))
        << "the free space after BOOTCAMP counts";

    // Left shrinking: BOOTCAMP moves left and grows to the end.
    TestLayers().storeFails = true;
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), 0u);
    expectTaken(40 * kMiB);

    // Left growing back: BOOTCAMP, shrunk where it is by the shift it will
    // make and a few sectors more, moves right and then grows those: the
    // moved extent ends in the disk's last, partial cylinder, short of the
    // end the grow gives it.
    disk = Model(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t from = Used(disk).at(3)->GetStart();
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), original, 0), 0u);
    const uint64_t shift = Used(disk).at(3)->GetStart() - from;
    CBaseObj::m_writeEnable = 1;
    ASSERT_GT(shift, 0u);
    shrinkBootcamp(Entries(image).at(4).extent, shift + 7);
    disk = Model(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), original, 0), 0u);
    expectTaken(original);
}

TEST_F(RedistributeRunTest, ResizeSizes) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat");
    const std::string image = BootCamp();
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    CPartition* mac = Left(disk);
    const Extent old{mac->GetStart(), mac->GetSize()};
    EXPECT_EQ(mac->Resize(mac->GetSize(), 0, 0, 0), 0u);
    EXPECT_EQ(Device().writes, 0);
    // Far below the swap driver's minimum of one page plus its header.
    ASSERT_EQ(mac->Resize(1, 0, 0, 0), 0u);
    const Extent now = Entries(image).at(2).extent;
    EXPECT_EQ(now.start, old.start);
    EXPECT_GE(now.size, mac->GetMinSize(nullptr, 0));
    EXPECT_LT(now.size, old.size);
    EXPECT_EQ(SwapPages(image, now), now.size / 8);
    ExpectVerifies(image);
}

}  // namespace

// The sample Boot Camp machine's disk with its real file systems: journaled
// HFS+ made by vozdfs on the left, NTFS by mkntfs on the right, the running
// system elsewhere. Runs once the drivers resize both (codes 33, 34, 30);
// before, it skips naming the driver that does not.
class RealBootCampTest : public RedistributeRunTest {
protected:
    static std::string& Machine() {
        static std::string dir;
        return dir;
    }
    static std::unique_ptr<plat::testing::TempDir>& MachineFolder() {
        static std::unique_ptr<plat::testing::TempDir> folder;
        return folder;
    }
    // The suite's folder too: this hides the base's teardown.
    static void TearDownTestSuite() {
        MachineFolder().reset();
        Machine().clear();
        RedistributeRunTest::TearDownTestSuite();
    }
    // A copy of the sample machine's disk0, or empty with `why`.
    std::string SampleDisk(std::string* why) {
        if (Machine().empty()) {
            if (!MachineFolder()) {
                MachineFolder() = std::make_unique<plat::testing::TempDir>();
            }
            const std::string name = MachineFolder()->path();
            if (name.empty()) {
                *why = "no temporary folder";
                return {};
            }
            std::string out;
            if (!plat::testing::MakeSampleMac(name + "/mac", &out, "disk1s1")) {
                *why = out;
                return {};
            }
            Machine() = name;
        }
        const std::string image = m_dir / "disk0.img";
        EXPECT_EQ(RunShell("cp --sparse=always " + Quote(Machine() + "/mac/disks/disk0.img") + " " +
                           Quote(image)),
                  0);
        return image;
    }
    // The driver answers the shrink-limit query: it resizes.
    static bool Resizes(CPartition* p) {
        VOZD::CVOZD* volume = p->GetVolumeVOZD(0);
        if (volume == nullptr) {
            return false;
        }
        uint64_t flags = 0;
        uint64_t minimum = 0;
        size_t returned = 0;
        const bool answers = volume->FsIoControl(VOZD::kIoQueryFsShrink, &flags, sizeof flags,
                                                 &minimum, sizeof minimum, &returned) == api::kOk;
        p->ReleaseVolumeVOZD();
        return answers;
    }
    // The manifest's files of one partition: path and SHA-256.
    std::vector<std::pair<std::string, std::string>> Files(const std::string& device) {
        std::vector<std::pair<std::string, std::string>> files;
        std::istringstream lines(plat::testing::ReadFile(Machine() + "/mac/disks/disk0.manifest"));
        for (std::string line; std::getline(lines, line);) {
            const size_t a = line.find('\t');
            const size_t b = line.find('\t', a + 1);
            if (a != std::string::npos && b != std::string::npos &&
                line.substr(a + 1, b - a - 1) == device) {
                files.emplace_back(line.substr(b + 1), line.substr(0, a));
            }
        }
        return files;
    }
    using FileList = std::vector<std::pair<std::string, std::string>>;
    void ExpectHfs(const std::string& image, const Extent& e) {
        ExpectHfs(image, e, Files("disk0s2"));
    }
    // Our check, fsstat's size, 7-Zip's test and icat's checksums.
    void ExpectHfs(const std::string& image, const Extent& e, const FileList& files) {
        const std::string at = std::to_string(e.start);
        std::string out;
        EXPECT_EQ(RunShellStdout("fsstat -o " + at + " " + Quote(image), &out), 0);
        const uint64_t blockSize = std::stoull("0" + FieldAfter(out, "Allocation Block Size:"));
        const std::string range = FieldAfter(out, "Block Range:");
        const std::string last = range.substr(range.find('-') + 1);
        const uint64_t blocks =
            std::stoull("0" + last.substr(std::min(last.find_first_not_of(' '), last.size()))) + 1;
        EXPECT_EQ(blocks * blockSize, e.size * 512 / blockSize * blockSize) << out;
        const std::string volume = m_dir / "hfs.img";
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(volume) + " bs=512 skip=" + at +
                           " count=" + std::to_string(e.size) + " conv=sparse status=none"),
                  0);
        EXPECT_EQ(RunShellStdout("7zz t " + Quote(volume), &out), 0) << out;
        EXPECT_EQ(RunShellStdout(
                      Quote(plat::testing::Vozdfs()) + " check " + Quote(volume) + " 2>&1", &out),
                  0)
            << out;
        for (const auto& [path, sha] : files) {
            std::string sum;
            // HFS+ stores names decomposed; the manifest has them composed.
            const std::string stored =
                "\"$(python3 -c 'import sys,unicodedata;print(unicodedata.normalize(\"NFD\","
                "sys.argv[1]))' " +
                Quote(path) + ")\"";
            EXPECT_EQ(RunShellStdout("icat -o " + at + " " + Quote(image) + " $(ifind -o " + at +
                                         " -n " + stored + " " + Quote(image) + ") | sha256sum",
                                     &sum),
                      0);
            EXPECT_EQ(sum.substr(0, 64), sha) << path;
        }
    }
    // The EFI volume as its files see it: the fail-safe's restart file is
    // made and deleted there, so its bytes change but its files must not.
    std::string EfiFiles(const std::string& image, const Extent& e) {
        const std::string volume = m_dir / "efi.img";
        EXPECT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(volume) +
                           " bs=512 skip=" + std::to_string(e.start) +
                           " count=" + std::to_string(e.size) + " conv=sparse status=none"),
                  0);
        std::string out;
        EXPECT_EQ(RunShellStdout("fsck.fat -n " + Quote(volume), &out), 0) << out;
        std::string files;
        EXPECT_EQ(RunShellStdout("mdir -/ -b -i " + Quote(volume) + " :: | sort", &files), 0);
        std::string listing = files;
        std::istringstream lines(files);
        for (std::string path; std::getline(lines, path);) {
            std::string sum;
            if (RunShellStdout(
                    "mtype -i " + Quote(volume) + " " + Quote(path) + " 2>/dev/null | sha256sum",
                    &sum) == 0) {
                listing += path + " " + sum.substr(0, 64) + "\n";
            }
        }
        EXPECT_EQ(listing.find("KZNRST00"), std::string::npos) << listing;
        return listing;
    }
    void ShrinkAndGrowBack(bool checkPartner);
    void ExpectNtfs(const std::string& image, const Extent& e) {
        ExpectNtfs(image, e, Files("disk0s3"));
    }
    // ntfsfix, ntfsresize's check, the boot sector's size and hidden
    // sectors, ntfscat's checksums.
    void ExpectNtfs(const std::string& image, const Extent& e, const FileList& files) {
        const std::string volume = m_dir / "ntfs.img";
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(volume) +
                           " bs=512 skip=" + std::to_string(e.start) +
                           " count=" + std::to_string(e.size) + " conv=sparse status=none"),
                  0);
        std::string out;
        EXPECT_EQ(RunShellStdout("ntfsfix -n " + Quote(volume), &out), 0) << out;
        EXPECT_EQ(RunShellStdout("ntfsresize -f --info --no-progress-bar " + Quote(volume), &out),
                  0)
            << out;
        const std::string boot = ReadAt(volume, 0, 512);
        const auto* b = reinterpret_cast<const uint8_t*>(boot.data());
        EXPECT_EQ(base::LoadLe64(b + 0x28), e.size - 1) << "the volume ends a sector early";
        EXPECT_EQ(base::LoadLe32(b + 0x1C), e.start) << "hidden sectors";
        EXPECT_EQ(RunShellStdout("ntfsinfo -m " + Quote(volume), &out), 0);
        const uint64_t clusters = std::stoull("0" + FieldAfter(out, "Volume Size in Clusters:"));
        const uint64_t cluster = std::stoull("0" + FieldAfter(out, "Cluster Size:"));
        EXPECT_EQ(clusters, (e.size - 1) * 512 / std::max<uint64_t>(cluster, 1)) << out;
        ExpectNtfsFiles(volume, files);
    }
    // ntfscat's checksums of the files on the NTFS volume image.
    static void ExpectNtfsFiles(const std::string& volume, const FileList& files) {
        for (const auto& [path, sha] : files) {
            std::string sum;
            EXPECT_EQ(RunShellStdout(
                          "ntfscat " + Quote(volume) + " " + Quote(path) + " | sha256sum", &sum),
                      0);
            EXPECT_EQ(sum.substr(0, 64), sha) << path;
        }
    }
};

// `checkPartner` false: the check policy says never (key 134 = 0), so the
// partner's move runs without the check that comes before it by default.
void RealBootCampTest::ShrinkAndGrowBack(bool checkPartner) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd", "mdir",
                     "mtype", "fsck.fat", "sha256sum", "fsstat", "icat", "ifind", "7zz", "ntfsfix",
                     "ntfsresize", "ntfsinfo", "ntfscat", "python3");
    std::string why;
    const std::string image = SampleDisk(&why);
    ASSERT_FALSE(image.empty()) << why;
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    const auto used = Used(disk);
    ASSERT_EQ(used.size(), 3u);
    CPartition* mac = used[1];
    CPartition* win = used[2];
    ASSERT_TRUE(mac->IsHFS());
    ASSERT_TRUE(win->IsNTFS());
    if (!Resizes(mac)) {
        GTEST_SKIP() << "the HFS+ driver does not resize volumes yet";
    }
    if (!Resizes(win)) {
        GTEST_SKIP() << "the NTFS driver does not resize volumes yet";
    }
    if (!checkPartner) {
        SetLayoutKeyValue(CModelRoot::GetLayout(), kKeyCheckPolicy, 0);
    }
    const auto before = Entries(image);
    const std::string efi = EfiFiles(image, before.at(1).extent);
    const Extent macBefore = before.at(2).extent;
    const Extent winBefore = before.at(3).extent;

    // The limits hold the used bytes of both sides; the 128 MiB gap between
    // them stays, so the two sides share their own sizes.
    uint64_t low = 0;
    uint64_t high = 0;
    ASSERT_EQ(mac->GetRedistributeSizes(&low, &high, nullptr), 0u);
    EXPECT_GE(low, mac->GetUsedSize());
    const uint64_t span = winBefore.End() - macBefore.start + 1;
    EXPECT_LE(high, span - win->GetUsedSize());
    EXPECT_LE(high, macBefore.size + winBefore.size - win->GetMinSize(nullptr, 1));
    EXPECT_GT(high + 2 * kCylinder, macBefore.size + winBefore.size - win->GetMinSize(nullptr, 1));

    for (const uint64_t size : {macBefore.size / 2, macBefore.size}) {
        SCOPED_TRACE(size);
        disk = Model(image);
        ASSERT_NE(disk, nullptr);
        const uint32_t moved = disk->RedistributePartitions(Used(disk)[1], size, 0);
        if (checkPartner && moved == api::kEngNotImplemented) {
            // CDisk::MovePartition checks the partner first (CPartition::CheckFS,
            // the check policy's default), and the NTFS check is not there yet.
            GTEST_SKIP() << "the NTFS check that runs before the partner's move is not "
                            "built yet";
        }
        ASSERT_EQ(moved, 0u);
        ExpectVerifies(image);
        const auto now = Entries(image);
        ASSERT_EQ(now.size(), 3u);
        for (int n = 1; n <= 3; ++n) {
            EXPECT_EQ(now.at(n).guid, before.at(n).guid);
            EXPECT_EQ(now.at(n).type, before.at(n).type);
            EXPECT_EQ(now.at(n).name, before.at(n).name);
        }
        EXPECT_EQ(EfiFiles(image, now.at(1).extent), efi);
        const Extent m = now.at(2).extent;
        const Extent w = now.at(3).extent;
        EXPECT_EQ(m.start, macBefore.start);
        EXPECT_LT(std::max(m.size, size) - std::min(m.size, size), kCylinder);
        const uint64_t gap = w.start - m.End() - 1;
        EXPECT_GE(gap, 128 * kMiB);
        EXPECT_LE(gap, 128 * kMiB + kCylinder);
        EXPECT_EQ(w.End(), winBefore.End());
        ExpectHfs(image, m);
        ExpectNtfs(image, w);
    }
}

// The platform's HFS+ resize fails (the simulated Mac's does for a volume
// it does not run from): the model keeps the old file-system size, so the
// engine's own driver shrinks the volume next instead of the entry being cut
// under it; and the entry is never cut below what the driver reads.
TEST_F(RealBootCampTest, FailedPlatformResizeKeepsTheVolumeSize) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd", "python3");
    std::string why;
    const std::string image = SampleDisk(&why);
    ASSERT_FALSE(image.empty()) << why;
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    CPartition* mac = Used(disk)[1];
    ASSERT_TRUE(mac->IsHFS());
    const uint64_t size = mac->GetSize();
    const uint64_t fs = mac->GetFSSize();
    const auto saved = TestLayers().resizeHfs;
    TestLayers().resizeHfs = [](const char*, uint64_t, void (*)(void*, uint32_t), void*) {
        return uint32_t(1);
    };
    bool done = true;
    const uint64_t half = size / 2 / 8 * 8;
    EXPECT_NE(mac->ResizeByAppleIOCTL(half, 0, &done), 0u);
    TestLayers().resizeHfs = saved;
    EXPECT_FALSE(done);
    EXPECT_EQ(mac->GetSize(), size);
    EXPECT_EQ(mac->GetFSSize(), fs);
    // The file-system object's copy is what a refresh reads back.
    ASSERT_EQ(mac->GetInfo(nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(mac->GetFSSize(), fs);
    EXPECT_TRUE(mac->VolumeFitsIn(size));
    EXPECT_FALSE(mac->VolumeFitsIn(half));
}

TEST_F(RealBootCampTest, ShrinkAndGrowBackWithHfsAndNtfs) {
    ShrinkAndGrowBack(true);
}

TEST_F(RealBootCampTest, ShrinkAndGrowBackWithoutTheChecks) {
    ShrinkAndGrowBack(false);
}

namespace {

// A Boot Camp disk with an Apple boot partition between macOS and the gap
// before Windows, as the macOS installer leaves one: EFI (FAT32, sector 40,
// 200 MiB), "Macintosh HD" (journaled HFS+, 512 MiB), "Recovery HD" (Apple
// boot, HFS+, 650 MiB), a 128 MiB gap, "BOOTCAMP" (NTFS by mkntfs, the
// rest); a hybrid MBR over 2 and 4 with 0x07 active; files on the three
// volumes. Made once a suite, each test gets a copy.
constexpr const char* kMakeAppleBootDisk = R"sh(set -eu
img=$1 vozdfs=$2 work=$3 man=$4
mib=2048
truncate -s 2048M "$img"
sgdisk -o -a 8 -n1:40:+200M -t1:EF00 -c1:'EFI System Partition' \
  -n2:0:+512M -t2:AF00 -c2:'Macintosh HD' -n3:0:+650M -t3:AB00 -c3:'Recovery HD' "$img" >/dev/null
field() { sgdisk -i "$1" "$img" | sed -n "s/^$2 sector: *\([0-9]*\).*/\1/p"; }
sgdisk -n4:$(($(field 3 Last) + 1 + 128 * mib)):0 -t4:0700 -c4:BOOTCAMP -h 2:4 "$img" >/dev/null
first() { field "$1" First; }
size() { echo $(($(field "$1" Last) - $(first "$1") + 1)); }
put() { dd if="$1" of="$img" bs=1M seek=$(($2 * 512)) oflag=seek_bytes conv=notrunc,sparse status=none; }
: >"$man"
file() { # partition tree path bytes
  mkdir -p "$(dirname "$2/$3")"
  head -c "$4" /dev/urandom >"$2/$3"
  printf '%s\t%s\t%s\t%s\n' "$1" "$(sha256sum <"$2/$3" | cut -c1-64)" \
    "$(md5sum <"$2/$3" | cut -c1-32)" "/$3" >>"$man"
}
truncate -s $(($(size 1) * 512)) "$work/efi"
mkfs.fat -F 32 -n EFI -h "$(first 1)" "$work/efi" >/dev/null
put "$work/efi" "$(first 1)"
hfs() { # partition label tree [--journal]
  "$vozdfs" format --offset $(($(first "$1") * 512)) "$img" $(($(size "$1") * 512)) \
    --label "$2" ${4:-} >/dev/null
  "$vozdfs" put --offset $(($(first "$1") * 512)) --length $(($(size "$1") * 512)) \
    "$img" "$3" / >/dev/null
}
file 2 "$work/mac" Users/sim/report.bin 1048576
file 2 "$work/mac" Users/sim/photo.bin 3145728
file 2 "$work/mac" Users/sim/odd-size.bin 123457
hfs 2 "Macintosh HD" "$work/mac" --journal
file 3 "$work/recovery" System/Library/CoreServices/boot.efi 524288
file 3 "$work/recovery" com.apple.recovery.boot/BaseSystem.dmg 8388608
file 3 "$work/recovery" com.apple.recovery.boot/odd-size.bin 77777
hfs 3 "Recovery HD" "$work/recovery"
truncate -s $(($(size 4) * 512)) "$work/ntfs"
mkntfs -F -Q -q -T -L BOOTCAMP -s 512 -p "$(first 4)" -H 255 -S 63 "$work/ntfs" >/dev/null 2>&1
for f in data-1m.bin:1048576 data-3m.bin:3145728 odd-size.bin:123457; do
  file 4 "$work/win" "${f%%:*}" "${f##*:}"
  ntfscp -q "$work/ntfs" "$work/win/${f%%:*}" "${f%%:*}" >/dev/null
done
put "$work/ntfs" "$(first 4)"
)sh";

class RealAppleBootTest : public RealBootCampTest {
protected:
    static constexpr uint64_t kDiskSectors = 2048 * kMiB;

    // Every test starts from its own copy of the disk, `image_`.
    void SetUp() override {
        RealBootCampTest::SetUp();
        for (const char* tool : kTools) {
            ORV_REQUIRE_TOOL(tool);
        }
        std::string why;
        m_image = AppleBootDisk(&why);
        ASSERT_FALSE(m_image.empty()) << why;
    }
    std::string m_image;

    // Each volume's files: path with SHA-256, and path with MD5 (the
    // checksum fshfsinfo's body file gives).
    struct Manifest {
        std::map<int, FileList> sha, md5;
    };
    static Manifest& Sums() {
        static Manifest m;
        return m;
    }

    // A copy of the suite's disk, or empty with `why`.
    std::string AppleBootDisk(std::string* why) {
        const std::string pristine = Suite() + "/apple-boot.img";
        if (RunShell("test -f " + Quote(pristine)) != 0) {
            const std::string work = Suite() + "/apple-boot-work";
            const std::string manifest = Suite() + "/apple-boot.manifest";
            const std::string script = Suite() + "/make-apple-boot-disk";
            std::string out;
            if (!plat::testing::WriteFile(script, kMakeAppleBootDisk) ||
                RunShell("mkdir -p " + Quote(work)) != 0 ||
                RunShell("bash " + Quote(script) + " " + Quote(pristine) + " " +
                             Quote(plat::testing::Vozdfs()) + " " + Quote(work) + " " +
                             Quote(manifest) + " 2>&1",
                         &out) != 0) {
                *why = "making the disk failed: " + out;
                RunShell("rm -rf " + Quote(pristine) + " " + Quote(work));
                return {};
            }
            RunShell("rm -rf " + Quote(work));
            // Each suite makes its own disk, with other random files.
            Sums() = {};
            std::istringstream lines(plat::testing::ReadFile(manifest));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                int n = 0;
                std::string sha, md5, path;
                fields >> n >> sha >> md5;
                std::getline(fields >> std::ws, path);
                Sums().sha[n].emplace_back(path, sha);
                Sums().md5[n].emplace_back(path, md5);
            }
            SetMbrSlots(pristine);
        }
        const std::string image = m_dir / "apple-boot.img";
        EXPECT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
        return image;
    }

    // fshfsinfo's body file of the volume gives each file its MD5.
    void ExpectBodyFile(const std::string& image, const Extent& e, const FileList& files) {
        const std::string body = m_dir / "body";
        std::string out;
        ASSERT_EQ(RunShellStdout("rm -f " + Quote(body) + " && fshfsinfo -H -B " + Quote(body) +
                                     " -d -o " + std::to_string(e.start * 512) + " " +
                                     Quote(image) + " >/dev/null 2>&1",
                                 &out),
                  0);
        std::map<std::string, std::string> md5;
        std::istringstream lines(plat::testing::ReadFile(body));
        for (std::string line; std::getline(lines, line);) {
            const size_t a = line.find('|');
            const size_t b = line.find('|', a + 1);
            if (a != std::string::npos && b != std::string::npos) {
                md5[line.substr(a + 1, b - a - 1)] = line.substr(0, a);
            }
        }
        for (const auto& [path, sum] : files) {
            EXPECT_EQ(md5[path], sum) << path;
        }
    }

    struct Layout {
        std::map<int, GptEntry> gpt;
        std::vector<Slot> mbr;
        std::string efi;
    };
    Layout TakeLayout(const std::string& image) {
        Layout l;
        l.gpt = Entries(image);
        l.mbr = Mbr(image);
        l.efi = EfiFiles(image, l.gpt.at(1).extent);
        return l;
    }

    // The layout after a redistribution that gave Macintosh HD `size`
    // sectors: tables sound and kept, the Apple boot partition moved along
    // unresized, both gaps kept, every volume whole with its files.
    void ExpectRedistributedVolumes(const std::string& image, const Layout& b, uint64_t size) {
        const auto now = ExpectLayout(image, b.gpt, b.mbr, size, 128 * kMiB);
        ASSERT_EQ(now.size(), 4u);
        EXPECT_EQ(EfiFiles(image, now.at(1).extent), b.efi);
        const Extent mac = now.at(2).extent;
        const Extent boot = now.at(3).extent;
        const Extent win = now.at(4).extent;
        {
            SCOPED_TRACE("Macintosh HD");
            ExpectHfs(image, mac, Sums().sha[2]);
            ExpectBodyFile(image, mac, Sums().md5[2]);
        }
        {
            SCOPED_TRACE("Recovery HD");
            ExpectHfs(image, boot, Sums().sha[3]);
            ExpectBodyFile(image, boot, Sums().md5[3]);
        }
        {
            SCOPED_TRACE("BOOTCAMP");
            ExpectNtfs(image, win, Sums().sha[4]);
        }
    }

    static constexpr std::initializer_list<const char*> kTools = {
        "sgdisk",    "mkfs.fat",   "mkntfs",   "ntfscp",  "mdir",   "mtype",     "fsck.fat",
        "sha256sum", "md5sum",     "fsstat",   "icat",    "ifind",  "fshfsinfo", "7zz",
        "ntfsfix",   "ntfsresize", "ntfsinfo", "ntfscat", "python3"};
};

TEST_F(RealAppleBootTest, AppleBootMovesAlongWithItsFiles) {
    const std::string& image = m_image;
    const Layout before = TakeLayout(image);
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(Used(disk).size(), 4u);
    ASSERT_TRUE(Used(disk)[1]->IsHFS());
    ASSERT_TRUE(Used(disk)[2]->IsHFS());
    ASSERT_TRUE(Used(disk)[3]->IsNTFS());
    const uint64_t original = Left(disk)->GetSize();

    std::vector<std::string> journal;
    Device().journal = &journal;
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), original / 2, 0), 0u);
    Device().journal = nullptr;
    ExpectRedistributedVolumes(image, before, original / 2);

    // Every write fell on the tables or on the extents the partitions had
    // before or have now (the restart file lives on the EFI partition).
    const auto after = Entries(image);
    for (const std::string& w : journal) {
        if (w[0] != 'W') {
            continue;
        }
        const uint64_t s = std::stoull(w.substr(1));
        bool allowed = s < 40 || s >= kDiskSectors - 33;
        for (int n = 1; n <= 4 && !allowed; ++n) {
            for (const Extent& e : {before.gpt.at(n).extent, after.at(n).extent}) {
                allowed = allowed || (s >= e.start && s <= e.End());
            }
        }
        EXPECT_TRUE(allowed) << w;
    }

    disk = Model(image);
    ASSERT_NE(disk, nullptr);
    uint64_t low = 0;
    uint64_t high = 0;
    ASSERT_EQ(Left(disk)->GetRedistributeSizes(&low, &high, nullptr), 0u);
    const uint64_t back = CDisk::ClampRedistributeSize(original, low, high, 512);
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), original, 0), 0u);
    ExpectRedistributedVolumes(image, before, back);
}

TEST_F(RealAppleBootTest, PlanningWritesNothingAndPlansTheSameExtents) {
    const std::string& image = m_image;
    const std::string hash = Sha(image, {0, kDiskSectors});
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t half = Left(disk)->GetSize() / 2;
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), half, 0), 0u);
    std::vector<Extent> planned;
    for (CPartition* p : Used(disk)) {
        planned.push_back({p->GetStart(), p->GetSize()});
    }
    EXPECT_EQ(Device().writes, 0);
    EXPECT_EQ(Sha(image, {0, kDiskSectors}), hash);

    CBaseObj::m_writeEnable = 1;
    disk = Model(image);
    ASSERT_EQ(disk->RedistributePartitions(Left(disk), half, 0), 0u);
    std::vector<Extent> done;
    for (const auto& [n, e] : Entries(image)) {
        done.push_back(e.extent);
    }
    EXPECT_EQ(planned, done);
}

// A break confirmed after the left step: Macintosh HD is shrunk and whole,
// the other volumes untouched.
TEST_F(RealAppleBootTest, BreakAfterTheLeftStepLeavesOnlyItChanged) {
    const std::string& image = m_image;
    const auto before = Entries(image);
    const std::string boot = Sha(image, before.at(3).extent);
    const std::string win = Sha(image, before.at(4).extent);
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t half = Left(disk)->GetSize() / 2;
    TestLayers().checkBreak = &BreakAfterSteps;
    g_breakAfter = 2;  // the polls before the steps, then the one after the first
    EXPECT_EQ(disk->RedistributePartitions(Left(disk), half, 0), uint32_t(kBioErrAborted));
    ExpectVerifies(image);
    const auto now = Entries(image);
    EXPECT_EQ(now.at(2).extent.start, before.at(2).extent.start);
    EXPECT_LT(now.at(2).extent.size, half + kCylinder);
    ExpectHfs(image, now.at(2).extent, Sums().sha[2]);
    for (int n : {1, 3, 4}) {
        EXPECT_EQ(now.at(n).extent, before.at(n).extent) << n;
    }
    EXPECT_EQ(Sha(image, now.at(3).extent), boot);
    EXPECT_EQ(Sha(image, now.at(4).extent), win);
}

// A written shrink of Macintosh HD to half its size on a copy of the
// disk: the sector of each write in order, and BOOTCAMP's extent after it.
struct DryRun {
    std::vector<uint64_t> writes;
    Extent partner;
    uint64_t half = 0;
};

// Write indexes of the journal: the longest stretch of writes inside
// `e` around `at`, the index of one of them.
std::vector<int> StretchAround(const std::vector<uint64_t>& writes, const Extent& e, size_t at) {
    auto inside = [&](size_t i) { return writes[i] >= e.start && writes[i] <= e.End(); };
    size_t from = at;
    size_t to = at;
    while (from > 0 && inside(from - 1)) {
        --from;
    }
    while (to + 1 < writes.size() && inside(to + 1)) {
        ++to;
    }
    std::vector<int> out;
    for (size_t i = from; i <= to; ++i) {
        out.push_back(int(i));
    }
    return out;
}

// The first, the last and a few between.
std::vector<int> Sample(const std::vector<int>& all, size_t most) {
    std::vector<int> points;
    const size_t step = std::max<size_t>(1, (all.size() + most - 1) / most);
    for (size_t i = 0; i < all.size(); i += step) {
        points.push_back(all[i]);
    }
    if (!all.empty() && points.back() != all.back()) {
        points.push_back(all.back());
    }
    return points;
}

class RealAppleBootFaultTest : public RealAppleBootTest {
protected:
    DryRun Dry(const std::string& pristine) {
        DryRun d;
        const std::string image = m_dir / "dry.img";
        EXPECT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
        CDisk* disk = Model(image);
        if (disk == nullptr) {
            ADD_FAILURE() << "no model";
            return d;
        }
        d.half = Left(disk)->GetSize() / 2;
        std::vector<std::string> journal;
        Device().journal = &journal;
        EXPECT_EQ(disk->RedistributePartitions(Left(disk), d.half, 0), 0u);
        Device().journal = nullptr;
        for (const std::string& w : journal) {
            if (w[0] == 'W') {
                d.writes.push_back(std::stoull(w.substr(1)));
            }
        }
        d.partner = Entries(image).at(4).extent;
        return d;
    }
    // The dry run's shrink again on a fresh copy of the disk, its write
    // `failAt` failing: a failure is reported and the tables stay sound.
    // The entries after it; `image` the copy.
    std::map<int, GptEntry> FailingAt(const DryRun& dry, int failAt, std::string* image) {
        std::string why;
        *image = AppleBootDisk(&why);
        CDisk* disk = Model(*image);
        if (disk == nullptr) {
            ADD_FAILURE() << "no model " << why;
            return {};
        }
        Device().failAt = failAt;
        EXPECT_NE(disk->RedistributePartitions(Left(disk), dry.half, 0), 0u);
        Device().failAt = -1;
        ExpectVerifies(*image);
        return Entries(*image);
    }
};

// The partner's grow, the last step of a shrink, fails at one of its
// writes: BOOTCAMP's entry goes back to the size its volume has (moved but
// not grown, or grown when the driver had committed the new size before
// the write that failed), and the volume stays whole with its files, its
// boot sector naming its new place.
TEST_F(RealAppleBootFaultTest, FailingPartnerGrowSetsItsEntryBack) {
    const std::string& pristine = m_image;
    const auto before = Entries(pristine);
    const DryRun dry = Dry(pristine);
    // Only the grow reaches the moved volume's new last sector (its backup
    // boot sector): the grow's writes are the stretch around the first
    // write there.
    const auto end = std::find(dry.writes.begin(), dry.writes.end(), dry.partner.End());
    ASSERT_NE(end, dry.writes.end());
    const std::vector<int> grow =
        StretchAround(dry.writes, dry.partner, size_t(end - dry.writes.begin()));
    for (const int failAt : Sample(grow, 6)) {
        SCOPED_TRACE("write " + std::to_string(failAt));
        std::string image;
        const auto now = FailingAt(dry, failAt, &image);
        ASSERT_EQ(now.count(4), 1u);
        const Extent win = now.at(4).extent;
        EXPECT_EQ(win.start, dry.partner.start);
        EXPECT_TRUE(win.size == before.at(4).extent.size || win.size == dry.partner.size)
            << win.size;
        ExpectNtfs(image, win, Sums().sha[4]);
        ExpectHfs(image, now.at(3).extent, Sums().sha[3]);
    }
}

// The boot sector correction after the move fails at its write of the
// boot sector or of its backup: the run reports it; the table and the
// volume, moved and grown, stay sound.
TEST_F(RealAppleBootFaultTest, FailedBootSectorCorrectionIsReported) {
    const std::string& pristine = m_image;
    const DryRun dry = Dry(pristine);
    // The correction's two writes: the last write at the partner's start
    // and the one after it at its backup boot sector.
    int boot = -1;
    for (size_t i = 0; i + 1 < dry.writes.size(); ++i) {
        if (dry.writes[i] == dry.partner.start && dry.writes[i + 1] == dry.partner.End()) {
            boot = int(i);
        }
    }
    ASSERT_GE(boot, 0);
    for (const int failAt : {boot, boot + 1}) {
        SCOPED_TRACE("write " + std::to_string(failAt));
        std::string image;
        const auto now = FailingAt(dry, failAt, &image);
        ASSERT_EQ(now.count(4), 1u);
        EXPECT_EQ(now.at(4).extent, dry.partner);
        std::string out;
        const std::string volume = m_dir / "ntfs.img";
        ASSERT_TRUE(
            plat::testing::Extract(image, dry.partner.start * 512, dry.partner.size * 512, volume));
        EXPECT_EQ(RunShellStdout("ntfsresize -f --info --no-progress-bar " + Quote(volume), &out),
                  0)
            << out;
        ExpectNtfsFiles(volume, Sums().sha[4]);
    }
}

}  // namespace
