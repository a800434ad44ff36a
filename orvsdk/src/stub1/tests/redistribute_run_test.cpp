// The redistribution end to end on a Boot Camp layout made by sgdisk, with
// Linux swap areas (mkswap) standing in for the macOS and Windows volumes
// and random bytes in the Apple boot partition: the left side shrinks and
// grows back, the Apple boot partition moves along, the gaps, the tables and
// the volumes' identities stay; failures and breaks leave what the restart
// or the user can rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "model_fixture.h"
#include "stub1/disk_act_records.h"
#include "stub1/restart_saver.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/vozd.h"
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
        failSafe_ = GetLayoutKeyValue(CStubMan::GetLayout(), kKeyFailSafe);
        checkPolicy_ = GetLayoutKeyValue(CStubMan::GetLayout(), kKeyCheckPolicy);
        g_diskLayerHooks.lockFullDisk = &Claim;
        CBaseObj::m_writeEnable = 1;
    }
    void TearDown() override {
        SetLayoutKeyValue(CStubMan::GetLayout(), kKeyFailSafe, failSafe_);
        SetLayoutKeyValue(CStubMan::GetLayout(), kKeyCheckPolicy, checkPolicy_);
        g_breakAfter = -1;
        ModelFixture::TearDown();
    }

    // EFI (FAT, the hybrid MBR's 0xEE slot ends with it), "Macintosh HD" (swap, 64 MiB), "Apple Boot" (8 MiB of
    // random bytes), a 16 MiB gap, "BOOTCAMP" (swap, the rest), a hybrid
    // MBR over 2 and 4 with 0x07 active. `extra` goes to the first sgdisk.
    static void SetUpTestSuite() {
        char name[] = "/tmp/redistribute.XXXXXX";
        Suite() = ::mkdtemp(name) != nullptr ? name : "";
    }
    static void TearDownTestSuite() {
        if (!Suite().empty()) {
            RunShell("rm -rf " + Quote(Suite()));
        }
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
            const std::string image = dir_ / name;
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
    std::string MakeBootCamp(const std::string& extra, const std::string& name) {
        const std::string image = Truncated(name, 192);
        EXPECT_EQ(RunShell("sgdisk " + extra +
                           " -t1:EF00 -c1:EFI -n2:0:+64M -t2:AF00 -c2:'Macintosh HD' "
                           "-n3:0:+8M -t3:AB00 -c3:'Apple Boot' " +
                           Quote(image) + " >/dev/null"),
                      0);
        const auto entries = Entries(image);
        const uint64_t bootcamp = entries.at(3).extent.End() + 1 + 16 * kMiB;
        EXPECT_EQ(RunShell("sgdisk -n4:" + std::to_string(bootcamp) +
                           ":0 -t4:0700 -c4:BOOTCAMP -h 2:4 " + Quote(image) + " >/dev/null"),
                  0);
        // 0x07 active, the other slot inactive.
        SetMbrSlots(image);
        const auto all = Entries(image);
        Fill(image, all.at(1).extent, "mkfs.fat -F 16 -n EFI %f");
        Fill(image, all.at(2).extent, "mkswap -L mac -U 11111111-2222-3333-4444-555555555555 %f");
        Fill(image, all.at(3).extent, "head -c " + std::to_string(all.at(3).extent.size * 512) +
                                          " /dev/urandom > %f");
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
        const std::string part = dir_ / "piece";
        ASSERT_TRUE(plat::testing::WriteFile(part, bytes));
        ASSERT_EQ(RunShell("dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" +
                           std::to_string(sector) + " conv=notrunc status=none"),
                  0);
    }
    // Runs `command` with %f a file of the extent's size, then puts it in.
    void Fill(const std::string& image, const Extent& e, std::string command) {
        const std::string part = dir_ / "part";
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
        EXPECT_EQ(RunShellStdout("for n in 1 2 3 4; do echo \"@$n\"; sgdisk -i $n " + Quote(image) +
                                     "; done",
                                 &all),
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
        EXPECT_EQ(RunShellStdout("dd if=" + Quote(image) + " bs=512 skip=" +
                                     std::to_string(e.start) + " count=" +
                                     std::to_string(e.size) + " status=none | sha256sum",
                                 &out),
                  0);
        return out.substr(0, 64);
    }
    // blkid's UUID and LABEL of the volume, and the swap header's pages.
    static std::string SwapIdentity(const std::string& image, const Extent& e) {
        std::string out;
        EXPECT_EQ(RunShellStdout("blkid -p -o export -O " + std::to_string(e.start * 512) +
                                     " " + Quote(image) + " | grep -E '^(UUID|LABEL|TYPE)='",
                                 &out),
                  0);
        return out;
    }
    static uint64_t SwapPages(const std::string& image, const Extent& e) {
        const std::string header = ReadAt(image, e.start * 512, 4096);
        return uint64_t(base::LoadLe32(reinterpret_cast<const uint8_t*>(header.data()) + 1028)) +
               1;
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
    // The layout after a redistribution that gave the left side `size`
    // sectors.
    void ExpectRedistributed(const std::string& image, const Before& b, uint64_t size) {
        ExpectVerifies(image);
        const auto now = Entries(image);
        ASSERT_EQ(now.size(), 4u);
        for (const auto& [n, e] : b.gpt) {
            EXPECT_EQ(now.at(n).type, e.type) << n;
            EXPECT_EQ(now.at(n).guid, e.guid) << n;
            EXPECT_EQ(now.at(n).name, e.name) << n;
        }
        EXPECT_EQ(now.at(1).extent, b.gpt.at(1).extent);
        EXPECT_EQ(Sha(image, now.at(1).extent), b.efi);
        const Extent mac = now.at(2).extent;
        EXPECT_EQ(mac.start, b.gpt.at(2).extent.start);
        EXPECT_LT(std::max(mac.size, size) - std::min(mac.size, size), kCylinder) << mac.size;
        // The Apple boot partition moved along, unchanged; the gaps kept.
        const Extent boot = now.at(3).extent;
        EXPECT_EQ(boot.size, b.gpt.at(3).extent.size);
        EXPECT_EQ(Sha(image, boot), b.appleBoot);
        const uint64_t gapBefore = b.gpt.at(3).extent.start - b.gpt.at(2).extent.End() - 1;
        EXPECT_GE(boot.start - mac.End() - 1, gapBefore);
        EXPECT_LE(boot.start - mac.End() - 1, gapBefore + kCylinder);
        const Extent win = now.at(4).extent;
        EXPECT_GE(win.start - boot.End() - 1, 16 * kMiB);
        EXPECT_LE(win.start - boot.End() - 1, 16 * kMiB + kCylinder);
        EXPECT_EQ(win.End(), b.gpt.at(4).extent.End());
        // Both volumes keep their identity and fill their partitions.
        EXPECT_EQ(SwapIdentity(image, mac), b.mac);
        EXPECT_EQ(SwapIdentity(image, win), b.win);
        EXPECT_EQ(SwapPages(image, mac), mac.size / 8);
        EXPECT_EQ(SwapPages(image, win), win.size / 8);
        // The hybrid MBR follows its GPT entries, slots and types kept.
        const auto mbr = Mbr(image);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(mbr[i].type, b.mbr[i].type) << i;
            EXPECT_EQ(mbr[i].active, b.mbr[i].active) << i;
            if (mbr[i].type == 0xAF || mbr[i].type == 0xA8) {
                EXPECT_EQ(mbr[i].extent, mac) << i;
            } else if (mbr[i].type == 0x07) {
                EXPECT_EQ(mbr[i].extent, win) << i;
            }
        }
    }

    CDisk* Model(const std::string& image) { return BuildWithVolumes(image); }
    static CPartition* Left(CDisk* disk) { return Used(disk).at(1); }

    uint64_t failSafe_ = 0;
    uint64_t checkPolicy_ = 0;
};

TEST_F(RedistributeRunTest, ShrinkAndGrowBackKeepTheLayout) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkfs.fat", "blkid", "sha256sum");
    const std::string image = BootCamp();
    const Before before = Take(image);
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t original = Left(disk)->GetSize();

    // The limits: at least the left volume's minimum, at most the span less
    // the partner's minimum.
    uint64_t low = 0;
    uint64_t high = 0;
    CPartition* partner = nullptr;
    ASSERT_EQ(Left(disk)->GetRedistributeSizes(&low, &high, &partner), 0u);
    EXPECT_EQ(partner, Used(disk).at(3));
    EXPECT_GE(low, Left(disk)->GetMinSize(nullptr, 1));
    EXPECT_LT(high, original + partner->GetSize());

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
    g_diskLayerHooks.checkBreak = &BreakAfterSteps;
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
        const std::string copy = dir_ / "copy.img";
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
            if (failAt < 0 && s >= oldStart + request.NewSize && s < request.NewStart + request.NewSize) {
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
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(image) + " bs=512 seek=" +
                       std::to_string(Entries(image).at(1).extent.start) +
                       " count=64 conv=notrunc status=none"),
              0);
    SetLayoutKeyValue(CStubMan::GetLayout(), kKeyFailSafe, 1);
    const std::string hash = Sha(image, {0, 192 * kMiB});
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->RedistributePartitions(Left(disk), 40 * kMiB, 0), uint32_t(kBioErrRestartNeeded));
    EXPECT_EQ(Device().writes, 0);
    EXPECT_EQ(Sha(image, {0, 192 * kMiB}), hash);
}

// Sizes of a resize: the current size changes nothing; a request below the
// volume's minimum is carried out at it.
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
    static void TearDownTestSuite() {
        if (!Machine().empty()) {
            RunShell("rm -rf " + Quote(Machine()));
        }
    }
    // A copy of the sample machine's disk0, or empty with `why`.
    std::string SampleDisk(std::string* why) {
        if (Machine().empty()) {
            char name[] = "/tmp/bootcamp-real.XXXXXX";
            if (::mkdtemp(name) == nullptr) {
                *why = "no temporary folder";
                return {};
            }
            std::string out;
            if (!plat::testing::MakeSampleMac(std::string(name) + "/mac", &out, "disk1s1")) {
                *why = out;
                return {};
            }
            Machine() = name;
        }
        const std::string image = dir_ / "disk0.img";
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
        std::istringstream lines(
            plat::testing::ReadFile(Machine() + "/mac/disks/disk0.manifest"));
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
    void ExpectHfs(const std::string& image, const Extent& e) {
        const std::string at = std::to_string(e.start);
        std::string out;
        EXPECT_EQ(RunShellStdout("fsstat -o " + at + " " + Quote(image), &out), 0);
        const uint64_t blockSize = std::stoull("0" + FieldAfter(out, "Allocation Block Size:"));
        const std::string range = FieldAfter(out, "Block Range:");
        const std::string last = range.substr(range.find('-') + 1);
        const uint64_t blocks =
            std::stoull("0" + last.substr(std::min(last.find_first_not_of(' '), last.size()))) + 1;
        EXPECT_EQ(blocks * blockSize, e.size * 512 / blockSize * blockSize) << out;
        const std::string volume = dir_ / "hfs.img";
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(volume) + " bs=512 skip=" + at +
                           " count=" + std::to_string(e.size) + " conv=sparse status=none"),
                  0);
        EXPECT_EQ(RunShellStdout("7zz t " + Quote(volume), &out), 0) << out;
        for (const auto& [path, sha] : Files("disk0s2")) {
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
        const std::string volume = dir_ / "efi.img";
        EXPECT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(volume) + " bs=512 skip=" +
                           std::to_string(e.start) + " count=" + std::to_string(e.size) +
                           " conv=sparse status=none"),
                  0);
        std::string out;
        EXPECT_EQ(RunShellStdout("fsck.fat -n " + Quote(volume), &out), 0) << out;
        std::string files;
        EXPECT_EQ(RunShellStdout("mdir -/ -b -i " + Quote(volume) + " :: | sort", &files), 0);
        std::string listing = files;
        std::istringstream lines(files);
        for (std::string path; std::getline(lines, path);) {
            std::string sum;
            if (RunShellStdout("mtype -i " + Quote(volume) + " " + Quote(path) +
                                   " 2>/dev/null | sha256sum",
                               &sum) == 0) {
                listing += path + " " + sum.substr(0, 64) + "\n";
            }
        }
        EXPECT_EQ(listing.find("KZNRST00"), std::string::npos) << listing;
        return listing;
    }
    void ShrinkAndGrowBack(bool checkPartner);
    void ExpectNtfs(const std::string& image, const Extent& e) {
        const std::string volume = dir_ / "ntfs.img";
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(volume) + " bs=512 skip=" +
                           std::to_string(e.start) + " count=" + std::to_string(e.size) +
                           " conv=sparse status=none"),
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
        for (const auto& [path, sha] : Files("disk0s3")) {
            std::string sum;
            EXPECT_EQ(RunShellStdout("ntfscat " + Quote(volume) + " " + Quote(path) +
                                         " | sha256sum",
                                     &sum),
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
        SetLayoutKeyValue(CStubMan::GetLayout(), kKeyCheckPolicy, 0);
    }
    const auto before = Entries(image);
    const std::string efi = EfiFiles(image, before.at(1).extent);
    const Extent macBefore = before.at(2).extent;
    const Extent winBefore = before.at(3).extent;

    // The limits hold the used bytes of both sides.
    uint64_t low = 0;
    uint64_t high = 0;
    ASSERT_EQ(mac->GetRedistributeSizes(&low, &high, nullptr), 0u);
    EXPECT_GE(low, mac->GetUsedSize());
    EXPECT_LE(high, macBefore.size + winBefore.size - win->GetUsedSize());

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
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd",
                     "python3");
    std::string why;
    const std::string image = SampleDisk(&why);
    ASSERT_FALSE(image.empty()) << why;
    CDisk* disk = Model(image);
    ASSERT_NE(disk, nullptr);
    CPartition* mac = Used(disk)[1];
    ASSERT_TRUE(mac->IsHFS());
    const uint64_t size = mac->GetSize();
    const uint64_t fs = mac->GetFSSize();
    const auto saved = g_diskLayerHooks.resizeHfs;
    g_diskLayerHooks.resizeHfs = [](const char*, uint64_t, void (*)(void*, uint32_t), void*) {
        return uint32_t(1);
    };
    bool done = true;
    const uint64_t half = size / 2 / 8 * 8;
    EXPECT_NE(mac->ResizeByAppleIOCTL(half, 0, &done), 0u);
    g_diskLayerHooks.resizeHfs = saved;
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
