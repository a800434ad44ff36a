// The disk model built from real partition tables: GPT images made by
// sgdisk read through the partitioning library's item tree, MBR images made
// by sfdisk read through its drive-layout records, and hand-built lists for
// the rounding rules of the free blocks. Also the handles callers hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/partbas.h"
#include "stub1/testing/image_device.h"
#include "stub1/testing/log_harness.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr uint64_t kOperateOverChs = uint64_t{1} << 17;

// One partition of `sgdisk -p` or `sfdisk -J`.
struct ToolPart {
    uint32_t number;
    uint64_t start;
    uint64_t end;
};

// (start, end, free, erroneous) of a list entry.
struct Entry {
    uint64_t start;
    uint64_t end;
    bool free;
    bool error;
    bool operator==(const Entry& o) const {
        return start == o.start && end == o.end && free == o.free && error == o.error;
    }
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "[" << e.start << "-" << e.end << (e.free ? " free" : "") << (e.error ? " err" : "")
        << "]";
}

// A volume with a label and a mount path.
class NamedVolume : public CBasicVolume {
public:
    NamedVolume(const char* label, const char* mount) {
        std::snprintf(m_label, sizeof m_label, "%s", label);
        std::snprintf(m_mountPath, sizeof m_mountPath, "%s", mount);
    }
};

// A disk whose geometry and list the test sets, as the model builder would
// have made it.
class HandDisk : public CDisk {
public:
    HandDisk(uint32_t number, uint64_t sectors, uint32_t heads, uint32_t spt) {
        m_diskNumber = number;
        DiskType = kDiskMbr;
        m_physical = {sectors / (uint64_t(heads) * spt), heads, spt, 512, sectors};
        m_logical = m_physical;
        m_info.set_u64(_DISK_INFO::kOffChsSectors, sectors);
        m_info.set_u64(_DISK_INFO::kOffFullSectors, sectors);
        m_firstUsable = 1;
        m_lastUsable = sectors - 1;
    }
    void SetBlock(api::IDeviceRWBlock* block) { m_pDiskRWBlock = block; }
    void SetPhysicalHeads(uint32_t heads) { m_physical.heads = heads; }
    // The model builder's part: the extended partition of the list.
    void SetExtended(CExtendedPartition* ext) { m_pExtended = ext; }
    void SetComputer(CComputer* comp) { m_pComputer = comp; }
    // An extended partition with logical entries (first, last, free).
    CExtendedPartition* AddExtended(
        uint64_t first, uint64_t last,
        const std::vector<std::tuple<uint64_t, uint64_t, bool>>& logical) {
        tag_Partition e{};
        e.type = 0x0F;
        e.firstSector = first;
        e.lastSector = last;
        e.flags = uint8_t(kEntryPrimary | kEntryFromFDisk | kNoSlot << 5);
        auto* ext = new CExtendedPartition();
        EXPECT_EQ(ext->Create(this, &e), 0u);
        // The list is the test's own: none of the blocks Create made.
        ext->DeleteFreeBlocksList();
        AddTail(ext);
        m_pExtended = ext;
        for (auto [from, to, free] : logical) {
            tag_Partition l{};
            l.type = free ? 0 : 7;
            l.firstSector = from;
            l.lastSector = to;
            l.flags = uint8_t((free ? kEntryFree : 0) | kEntryFromFDisk | kNoSlot << 5);
            auto* p = new CBasicVolume();
            EXPECT_EQ(p->Create(this, &l), 0u);
            p->SetExtendedPartition(ext);
            ext->AddTail(p);
        }
        return ext;
    }
    CBasicVolume* AddNamed(uint64_t first, uint64_t last, const char* label, const char* mount) {
        tag_Partition e{};
        e.type = 7;
        e.firstSector = first;
        e.lastSector = last;
        e.flags = uint8_t(kEntryPrimary | kEntryFromFDisk | kNoSlot << 5);
        auto* p = new NamedVolume(label, mount);
        EXPECT_EQ(p->Create(this, &e), 0u);
        AddTail(p);
        return p;
    }
    CBasicVolume* Add(uint64_t first, uint64_t last, uint8_t type = 7) {
        tag_Partition e{};
        e.type = type;
        e.firstSector = first;
        e.lastSector = last;
        e.flags = uint8_t(kEntryPrimary | kEntryFromFDisk | kNoSlot << 5);
        auto* p = new CBasicVolume();
        EXPECT_EQ(p->Create(this, &e), 0u);
        AddTail(p);
        return p;
    }
};

class DiskModelTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        m_options = CModelRoot::m_Layout.u64(layout::kOffOptions64);
        m_options32 = CModelRoot::m_Layout.u32(layout::kOffOptions32);
    }
    void TearDown() override {
        ModelFixture::TearDown();
        CModelRoot::m_Layout.set_u64(layout::kOffOptions64, m_options);
        CModelRoot::m_Layout.set_u32(layout::kOffOptions32, m_options32);
    }

    void SetOperateOverChs(bool on) {
        uint64_t v = CModelRoot::m_Layout.u64(layout::kOffOptions64);
        CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                     on ? v | kOperateOverChs : v & ~kOperateOverChs);
    }
    void SetOverlapDiskEnd(bool on) {
        uint32_t v = CModelRoot::m_Layout.u32(layout::kOffOptions32);
        CModelRoot::m_Layout.set_u32(layout::kOffOptions32, on ? v | 1 : v & ~1u);
    }

    std::string Image(const std::string& name, uint64_t mib) {
        return ImageOfBytes(name, mib << 20);
    }
    std::string ImageOfBytes(const std::string& name, uint64_t bytes) {
        std::string path = m_dir / name;
        EXPECT_EQ(RunShell("truncate -s " + std::to_string(bytes) + " " + Quote(path)), 0);
        return path;
    }

    // EFI, two basic-data partitions and free space behind them.
    std::string MakeGpt(const std::string& name, uint64_t bytes = 512 << 20) {
        std::string path = ImageOfBytes(name, bytes);
        EXPECT_EQ(RunShell("sgdisk -o -n 1:2048:+100M -t 1:ef00 -n 2:0:+150M -t 2:0700 "
                           "-n 3:0:+120M -t 3:0700 " +
                           Quote(path) + " >/dev/null"),
                  0);
        return path;
    }

    // The model of the images: the item tree's disks and, for each, the
    // partitions the model builder adds, then the list upkeep.
    void Build(const std::vector<std::string>& images, const std::vector<uint32_t>& numbers) {
        std::vector<api::IDeviceRWBlock*> list;
        for (size_t i = 0; i < images.size(); ++i) {
            m_devices.push_back(std::make_unique<ImageDevice>(images[i], numbers[i]));
            ASSERT_TRUE(m_devices.back()->ok());
            list.push_back(m_devices.back().get());
        }
        ASSERT_EQ(CreateFDisk(list.data(), uint32_t(list.size()), m_mm, m_log, &m_fdisk), 0u);
        CComputer* comp = m_man->GetComputer();
        for (fdisk::IFDiskItem* d = m_fdisk->GetRootItem()->GetChild(); d; d = d->GetNext()) {
            CDisk* disk = nullptr;
            ASSERT_EQ(comp->AddDisk(d, &disk, m_fdisk), 0u);
            for (fdisk::IFDiskItem* c = d->GetChild(); c; c = c->GetNext()) {
                fdisk::FDISK_ITEM info{};
                ASSERT_EQ(c->GetInfo(&info), 0u);
                auto* p = new CBasicVolume();
                ASSERT_EQ(p->InitFDiskData(disk, c, info.Partition), 0u);
                disk->AddTail(p);
            }
            ASSERT_EQ(disk->CorrectPartitionsList(), 0u);
        }
    }

    static std::vector<ToolPart> SgdiskParts(const std::string& image, uint64_t* first,
                                             uint64_t* last) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk -p " + Quote(image), &out), 0);
        std::smatch m;
        if (std::regex_search(out, m,
                              std::regex("First usable sector is (\\d+), last usable sector is "
                                         "(\\d+)"))) {
            *first = std::stoull(m[1]);
            *last = std::stoull(m[2]);
        }
        std::vector<ToolPart> parts;
        std::istringstream lines(out);
        std::string line;
        const std::regex row("^\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s");
        while (std::getline(lines, line)) {
            if (std::regex_search(line, m, row)) {
                parts.push_back({uint32_t(std::stoul(m[1])), std::stoull(m[2]), std::stoull(m[3])});
            }
        }
        return parts;
    }

    static std::vector<CPartition*> Used(CDisk* disk) {
        std::vector<CPartition*> used;
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            used.push_back(p);
        }
        return used;
    }

    static std::vector<Entry> Entries(CDisk* disk) {
        std::vector<Entry> list;
        for (CPartition* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p)) {
            list.push_back({p->GetStart(), p->GetEnd(), p->IsFreeSpace(), p->IsError()});
        }
        return list;
    }

    uint64_t m_options = 0;
    uint32_t m_options32 = 0;
};

TEST_F(DiskModelTest, GptListsEqualSgdisk) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = MakeGpt("gpt.img");
    uint64_t first = 0;
    uint64_t last = 0;
    const std::vector<ToolPart> parts = SgdiskParts(image, &first, &last);
    ASSERT_EQ(parts.size(), 3u);
    Build({image}, {0});

    CDisk* disk = m_man->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->DiskType, kDiskGpt);
    EXPECT_EQ(disk->GetFirstUsableSector(), first);
    EXPECT_EQ(disk->GetLastUsableSector(), last);
    EXPECT_EQ(disk->GetSize(), 512u * 2048);
    EXPECT_EQ(disk->GetNotFreePartitionsNumber(), 3u);
    EXPECT_EQ(disk->GetMaxPrimaryPartitionsNumber(), 128u);
    EXPECT_EQ(disk->FindEmptySlotForNewPartition(), 1);

    const std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(used[i]->GetStart(), parts[i].start);
        EXPECT_EQ(used[i]->GetEnd(), parts[i].end);
        EXPECT_EQ(used[i]->GetLinuxNumber(), parts[i].number);
        EXPECT_EQ(used[i]->GetVolumeNumber(), i + 1);
        EXPECT_FALSE(used[i]->IsError());
        EXPECT_TRUE(used[i]->IsPhysical());
        EXPECT_EQ(disk->GetPartByStart(parts[i].start), used[i]);
        EXPECT_EQ(disk->GetPartByAddress(parts[i].end), used[i]);
    }
    EXPECT_TRUE(used[0]->IsBootable());  // the EFI system partition

    // 34..2047 holds no whole cylinder of 32 x 63 once rounded up; the
    // free space behind the last partition runs to the GPT's last usable
    // sector.
    const std::vector<Entry> expected = {{parts[0].start, parts[0].end, false, false},
                                         {parts[1].start, parts[1].end, false, false},
                                         {parts[2].start, parts[2].end, false, false},
                                         {parts[2].end + 1, last, true, false}};
    EXPECT_EQ(Entries(disk), expected);
    EXPECT_EQ(disk->GetPartNumber(used[2]), 2u);
    EXPECT_EQ(disk->GetPartByNumber(3)->IsFreeSpace(), true);
}

TEST_F(DiskModelTest, GptKeepsItsLastUsableSectorWithoutChs) {
    ORV_REQUIRE_TOOL("sgdisk");
    SetOperateOverChs(false);
    // 520 whole cylinders of 32 x 63: without CHS the disk keeps its size.
    const std::string image = MakeGpt("gpt.img", 520ull * 2016 * 512);
    uint64_t first = 0;
    uint64_t last = 0;
    const std::vector<ToolPart> parts = SgdiskParts(image, &first, &last);
    ASSERT_EQ(parts.size(), 3u);
    Build({image}, {0});
    CDisk* disk = m_man->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    // The backup table lies behind the last usable sector.
    EXPECT_EQ(disk->GetEnd(), 520u * 2016 - 1);
    EXPECT_EQ(disk->GetLastUsableSector(), last);
    EXPECT_EQ(disk->GetLastUsableSector(), disk->GetEnd() - 33);
    // Without CHS the free space ends on the last whole cylinder.
    const uint64_t spc = disk->GetLogicalCylinderSize();
    ASSERT_EQ(spc, 32u * 63);
    const std::vector<Entry> entries = Entries(disk);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries[3].free);
    EXPECT_EQ(entries[3].start, parts[2].end + 1);
    EXPECT_EQ(entries[3].end, last / spc * spc - 1);
    EXPECT_LE(entries[3].end, last);
}

TEST_F(DiskModelTest, HybridMbrSlotsOfGptEntries) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = MakeGpt("hybrid.img");
    // Partitions 2 and 3 mirrored in slots 1 and 2; the protective entry
    // in slot 0 covers the sectors up to partition 2.
    ASSERT_EQ(RunShell("sgdisk -h 2:3 " + Quote(image) + " >/dev/null"), 0);
    Build({image}, {0});
    CDisk* disk = m_man->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->DiskRetained, 1u);
    EXPECT_TRUE(disk->AreMbrSlotsUsed());
    const std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), 3u);
    // A slot mirrors the entry that ends where it ends: the EFI system
    // partition takes the protective slot and its type.
    EXPECT_EQ(used[0]->GetSlotNumber(), 0u);
    EXPECT_EQ(used[0]->GetType(), 0xEEu);
    EXPECT_EQ(used[1]->GetSlotNumber(), 1u);
    EXPECT_EQ(used[2]->GetSlotNumber(), 2u);
    EXPECT_EQ(used[1]->GetType(), 0x07u);
    EXPECT_TRUE(used[2]->IsRetained());
    // Linux numbers stay those of the GPT entries.
    EXPECT_EQ(used[2]->GetLinuxNumber(), 3u);
}

TEST_F(DiskModelTest, DisksAreListedByNumber) {
    ORV_REQUIRE_TOOL("sgdisk");
    std::vector<std::string> images;
    for (const char* name : {"a.img", "b.img", "c.img", "d.img"}) {
        images.push_back(Image(name, 4));
        ASSERT_EQ(RunShell("sgdisk -o " + Quote(images.back()) + " >/dev/null"), 0);
    }
    // The disk's device is looked for at indexes up to its number.
    Build(images, {5, 1, 3, 3});
    std::vector<uint32_t> order;
    CComputer* comp = m_man->GetComputer();
    for (unsigned i = 0; comp->GetDiskBySlot(i); ++i) {
        order.push_back(comp->GetDiskBySlot(i)->GetDiskNumber());
    }
    // A second disk numbered 3 goes after the last.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 5, 3}));
    EXPECT_EQ(comp->GetDiskByRWBlock(m_devices[0].get())->GetDiskNumber(), 5u);
}

TEST_F(DiskModelTest, DiskGuidOfTwoDisksIsNotUnique) {
    ORV_REQUIRE_TOOL("sgdisk");
    std::vector<std::string> images;
    for (const char* name : {"a.img", "b.img", "c.img"}) {
        images.push_back(Image(name, 4));
    }
    const char* guids[] = {"11111111-2222-3333-4444-555555555555",
                           "11111111-2222-3333-4444-555555555555",
                           "99999999-2222-3333-4444-555555555555"};
    for (size_t i = 0; i < images.size(); ++i) {
        ASSERT_EQ(RunShell("sgdisk -o -U " + std::string(guids[i]) + " " + Quote(images[i]) +
                           " >/dev/null"),
                  0);
    }
    Build(images, {0, 1, 2});
    CComputer* comp = m_man->GetComputer();
    CDisk* first = comp->GetDiskByNumber(0);
    CDisk* second = comp->GetDiskByNumber(1);
    CDisk* third = comp->GetDiskByNumber(2);
    ASSERT_TRUE(first && second && third);

    ObjID_tag tag{};
    ASSERT_EQ(first->GetID(&tag), 0u);
    int byId = 0;
    int unique = 1;
    CDisk* duplicate = nullptr;
    // Refused as a duplicate, the identifier resolves by its number.
    EXPECT_EQ(comp->GetDiskByID(&tag, nullptr, 0, 0, &byId, &unique, 0, 0, &duplicate), first);
    EXPECT_EQ(byId, 1);
    EXPECT_EQ(unique, 0);
    EXPECT_EQ(duplicate, second);
    // Taken by the GUID alone, the first match answers.
    tag.diskNumber = 128 + 2;
    EXPECT_EQ(comp->GetDiskByID(&tag, nullptr, 0, 0, nullptr, nullptr, 0, 1, nullptr), first);
    EXPECT_EQ(comp->GetDiskByID(&tag, nullptr, 0, 0, nullptr, nullptr, 0, 0, nullptr), third);
    const CDisk* excluded[] = {first, nullptr};
    EXPECT_EQ(comp->GetDiskByID(&tag, excluded, 0, 0, nullptr, &unique, 0, 0, nullptr), second);
    EXPECT_EQ(unique, 1);

    ASSERT_EQ(third->GetID(&tag), 0u);
    EXPECT_EQ(comp->GetDiskByID(&tag, nullptr, 1, 0, nullptr, &unique, 0, 1, nullptr), third);
    EXPECT_EQ(unique, 1);
}

TEST_F(DiskModelTest, StepCopyStandsForItsSource) {
    ORV_REQUIRE_TOOL("sgdisk");
    Build({MakeGpt("gpt.img")}, {0});
    CComputer* source = m_man->GetComputer();
    CComputer copy;
    ASSERT_EQ(copy.Create(nullptr, source), 0u);
    CDisk* from = source->GetDiskByNumber(0);
    CDisk* to = copy.GetDiskByNumber(0);
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->GetIdentity(), from->GetIdentity());

    ObjID_tag a{};
    ObjID_tag b{};
    ASSERT_EQ(from->GetID(&a), 0u);
    ASSERT_EQ(to->GetID(&b), 0u);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    CPartition* p = from->GetFirstPartition();
    CPartition* q = to->GetFirstPartition();
    size_t n = 0;
    for (; p && q; p = from->GetNextPartition(p), q = to->GetNextPartition(q), ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(p->GetID(&a), 0u);
        ASSERT_EQ(q->GetID(&b), 0u);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        EXPECT_EQ(q->GetIdentity(), p->GetIdentity());
        EXPECT_TRUE(p->IsPhysical());
        EXPECT_FALSE(q->IsPhysical());
        EXPECT_EQ(q->GetPhysicalPartition(), p);
        EXPECT_NE(q->GetHandle(), p->GetHandle());
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(n, 4u);
}

TEST_F(DiskModelTest, HandlesNameOnlyLiveObjectsOfTheirKind) {
    auto* disk = new HandDisk(0, 16065 * 100, 255, 63);
    disk->SetComputer(m_man->GetComputer());
    m_man->GetComputer()->AddTail(disk);
    CBasicVolume* part = disk->Add(16065, 32129);
    uint32_t error = 0;

    const uint64_t handle = part->GetHandle();
    EXPECT_EQ(GetStubObj<CPartition>(m_man.get(), handle, nullptr, &error, 0, nullptr), part);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(GetStubObj<CDisk>(m_man.get(), disk->GetHandle(), nullptr, &error, 0, nullptr), disk);

    // One of another kind.
    EXPECT_EQ(GetStubObj<CPartition>(m_man.get(), disk->GetHandle(), nullptr, &error, 0, nullptr),
              nullptr);
    EXPECT_EQ(error, 0x11006u);
    EXPECT_EQ(GetStubObj<CDisk>(m_man.get(), handle, nullptr, &error, 0, nullptr), nullptr);
    EXPECT_EQ(error, 0x11006u);

    // Forged values, the address of the object among them.
    for (uint64_t forged : {handle ^ (uint64_t{1} << 40), handle + 1000, uint64_t{0x1234},
                            uint64_t(reinterpret_cast<uintptr_t>(part)), ~uint64_t{0}}) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(GetStubObj<CPartition>(m_man.get(), forged, nullptr, &error, 0, nullptr),
                  nullptr);
        EXPECT_EQ(error, 0x11006u);
    }

    // A destroyed partition; then a new object takes its memory (and its
    // registry slot) and the old handle is tried again.
    const void* address = part;
    ASSERT_EQ(disk->DeleteEntry(part), 0u);
    EXPECT_EQ(GetStubObj<CPartition>(m_man.get(), handle, nullptr, &error, 0, nullptr), nullptr);
    EXPECT_EQ(error, 0x11006u);
    CBasicVolume* next = disk->Add(16065, 32129);
    EXPECT_EQ(GetStubObj<CPartition>(m_man.get(), handle, nullptr, &error, 0, nullptr), nullptr);
    EXPECT_EQ(error, 0x11006u);
    EXPECT_NE(next->GetHandle(), handle);
    EXPECT_EQ(GetStubObj<CPartition>(m_man.get(), next->GetHandle(), nullptr, &error, 0, nullptr),
              next);
    if (static_cast<const void*>(next) != address) {
        GTEST_LOG_(INFO) << "the allocator gave the new partition other memory";
    }

    // A live partition that is no part of this manager's model.
    HandDisk other(1, 16065 * 10, 255, 63);
    CBasicVolume* stray = other.Add(16065, 20000);
    EXPECT_EQ(GetStubObj<CPartition>(m_man.get(), stray->GetHandle(), nullptr, &error, 0, nullptr),
              nullptr);
}

// The free-block rules of a 255 x 63 disk (a cylinder of 16065 sectors) and
// the marking of damaged entries.
TEST_F(DiskModelTest, FreeBlocksAndErrorsOn255x63) {
    constexpr uint64_t kCyl = 16065;
    constexpr uint64_t kSize = kCyl * 100 + 1000;  // a partial cylinder at the end
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        bool chs;
        bool overlapAllowed;
        std::vector<Entry> expected;
    } const cases[] = {
        {"first partition at 63: the gap holds no whole cylinder",
         {{63, kCyl * 10 - 1}},
         true,
         false,
         {{63, kCyl * 10 - 1, false, false}, {kCyl * 10, kSize - 1, true, false}}},
        {"first partition at 32130: a free block from sector 1",
         {{32130, kCyl * 10 - 1}},
         true,
         false,
         {{1, 32129, true, false},
          {32130, kCyl * 10 - 1, false, false},
          {kCyl * 10, kSize - 1, true, false}}},
        {"without CHS the tail ends on a whole cylinder",
         {{63, kCyl * 10 - 1}},
         false,
         false,
         {{63, kCyl * 10 - 1, false, false}, {kCyl * 10, kCyl * 100 - 1, true, false}}},
        {"gap between partitions one cylinder short of a free block",
         {{63, kCyl - 1}, {kCyl + 100, kCyl * 2 - 1}},
         false,
         false,
         {{63, kCyl - 1, false, false},
          {kCyl + 100, kCyl * 2 - 1, false, false},
          {kCyl * 2, kCyl * 100 - 1, true, false}}},
        {"overlapping primaries: both erroneous",
         {{63, kCyl * 2 - 1}, {kCyl, kCyl * 3 - 1}},
         false,
         false,
         {{63, kCyl * 2 - 1, false, true},
          {kCyl, kCyl * 3 - 1, false, true},
          {kCyl * 3, kCyl * 100 - 1, true, false}}},
        {"an entry of one sector",
         {{kCyl, kCyl}},
         false,
         false,
         {{kCyl, kCyl, false, true}, {kCyl + 1, kCyl * 100 - 1, true, false}}},
        {"past the disk's end",
         {{kCyl, kSize + 10}},
         false,
         false,
         {{kCyl, kSize + 10, false, true}}},
        {"past the disk's end, allowed",
         {{kCyl, kSize + 10}},
         false,
         true,
         {{kCyl, kSize + 10, false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetOperateOverChs(c.chs);
        SetOverlapDiskEnd(c.overlapAllowed);
        HandDisk disk(0, kSize, 255, 63);
        for (auto [first, last] : c.parts) {
            disk.Add(first, last);
        }
        ASSERT_EQ(disk.CorrectPartitionsList(), 0u);
        EXPECT_EQ(Entries(&disk), c.expected);
        // A second run finds the same blocks.
        ASSERT_EQ(disk.CorrectPartitionsList(), 0u);
        EXPECT_EQ(Entries(&disk), c.expected);
    }
}

TEST_F(DiskModelTest, StartRulesOn255x63) {
    HandDisk disk(0, 16065 * 100, 255, 63);
    struct Case {
        uint64_t a;
        uint64_t primary;
        uint64_t logical;
        uint64_t extended;
    } const cases[] = {
        {100, 63, 16128, 16065},      {20000, 16065, 16128, 16065}, {16065, 16065, 16128, 16065},
        {32130, 32130, 32193, 32130}, {40000, 32130, 32193, 32130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(disk.CorrectPrimaryStart(c.a), c.primary);
        EXPECT_EQ(disk.CorrectLogicalStart(c.a), c.logical);
        EXPECT_EQ(disk.CorrectExtendedStart(c.a), c.extended);
    }
    disk.SetBoundariesCorrectionEnabled(0);
    EXPECT_EQ(disk.CorrectPrimaryStart(100), 100u);
    EXPECT_EQ(disk.CorrectPrimaryStart(0), 1u);  // the first usable sector
    EXPECT_EQ(disk.CorrectLogicalStart(100), 100u);
    EXPECT_EQ(disk.GetBootLoaderSize(), 2048u);
}

TEST_F(DiskModelTest, DamagedGptGivesErroneousEntries) {
    ORV_REQUIRE_TOOL("sgdisk");
    if (!plat::testing::HaveTool("python3")) {
        ORV_TOOL_MISSING("python3");
    }
    const std::string image = MakeGpt("gpt.img");
    // The third entry is moved into the second, with both tables' CRCs
    // made right so that the reader takes them.
    const std::string patch = R"(
import struct, sys, zlib
path = sys.argv[1]
with open(path, 'r+b') as f:
    def fix(header_lba):
        f.seek(header_lba * 512); h = bytearray(f.read(512))
        entries, count, size = struct.unpack_from('<QII', h, 72)
        f.seek(entries * 512); e = bytearray(f.read(count * size))
        start, end = struct.unpack_from('<QQ', e, 1 * size + 32)
        struct.pack_into('<Q', e, 2 * size + 32, start + 2048)
        f.seek(entries * 512); f.write(e)
        struct.pack_into('<I', h, 88, zlib.crc32(bytes(e)) & 0xffffffff)
        struct.pack_into('<I', h, 16, 0)
        hs = struct.unpack_from('<I', h, 12)[0]
        struct.pack_into('<I', h, 16, zlib.crc32(bytes(h[:hs])) & 0xffffffff)
        f.seek(header_lba * 512); f.write(h)
        return struct.unpack_from('<Q', h, 32)[0]
    backup = fix(1)
    fix(backup)
)";
    const std::string script = m_dir / "patch.py";
    WriteFile(script, patch);
    ASSERT_EQ(RunShell("python3 " + Quote(script) + " " + Quote(image)), 0);
    const std::string before = plat::testing::SparseSha256Of(image);

    Build({image}, {0});
    CDisk* disk = m_man->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    const std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), 3u);
    EXPECT_FALSE(used[0]->IsError());
    EXPECT_TRUE(used[2]->IsError());
    // The model only read the disk.
    EXPECT_EQ(m_devices[0]->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
}

TEST_F(DiskModelTest, MbrSignatureAndSlotsFromSfdisk) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Image("mbr.img", 64);
    ASSERT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x5eed1234\\nstart=2048, size=40960, "
                       "type=83\\nstart=43008, size=61440, type=7, bootable\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    std::string id;
    ASSERT_EQ(RunShellStdout("sfdisk --disk-id " + Quote(image), &id), 0);
    const uint32_t expectedId = uint32_t(std::stoul(id, nullptr, 16));
    ASSERT_EQ(expectedId, 0x5eed1234u);

    ImageDevice device(image, 0);
    auto* disk = new HandDisk(0, 64 * 2048, 1, 1);
    disk->SetBlock(&device);
    disk->SetComputer(m_man->GetComputer());
    m_man->GetComputer()->AddTail(disk);
    ASSERT_EQ(disk->InitDiskParams(), 0u);
    EXPECT_EQ(disk->GetMbrID(), expectedId);

    // The slots as the drive-layout reader gives them.
    api::DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &layout, &size), 0u);
    ASSERT_GE(layout->PartitionCount, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        if (layout->PartitionEntry[i].PartitionType == 0) {
            continue;
        }
        auto* p = new CBasicVolume();
        ASSERT_EQ(p->InitFDiskData(disk, nullptr, layout->PartitionEntry[i], i), 0u);
        disk->AddTail(p);
    }
    m_mm->Free(layout);
    ASSERT_EQ(disk->CorrectPartitionsList(), 0u);

    std::string json;
    ASSERT_EQ(RunShellStdout("sfdisk -J " + Quote(image), &json), 0);
    std::vector<ToolPart> parts;
    const std::regex row(
        "\"node\":\\s*\"[^\"]*?(\\d+)\",\\s*\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+)");
    for (std::sregex_iterator it(json.begin(), json.end(), row), end; it != end; ++it) {
        uint64_t start = std::stoull((*it)[2]);
        parts.push_back({uint32_t(std::stoul((*it)[1])), start, start + std::stoull((*it)[3]) - 1});
    }
    const std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(used.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(used[i]->GetStart(), parts[i].start);
        EXPECT_EQ(used[i]->GetEnd(), parts[i].end);
        EXPECT_EQ(used[i]->GetLinuxNumber(), parts[i].number);
        EXPECT_EQ(used[i]->GetSlotNumber(), i);
    }
    EXPECT_FALSE(used[0]->IsBootable());
    EXPECT_TRUE(used[1]->IsBootable());
    EXPECT_EQ(disk->FindEmptySlotForNewPartition(), 1);

    ObjID_tag tag{};
    ASSERT_EQ(disk->GetID(&tag), 0u);
    EXPECT_EQ(tag.mbrSignature, expectedId);
    EXPECT_EQ(tag.diskNumber, 128u);
    int byId = 0;
    int unique = 0;
    EXPECT_EQ(m_man->GetComputer()->GetDiskByID(&tag, nullptr, 1, 0, &byId, &unique, 0, 0, nullptr),
              disk);
    EXPECT_EQ(byId, 1);
    EXPECT_EQ(unique, 1);
    // The disk must not outlive its device.
    m_man->GetComputer()->DeleteEntry(disk);
}

// Sector 0 is read once per build; the model's own write and the end of the
// build make it read again, so another process's change is seen then.
TEST_F(DiskModelTest, SignatureReadOncePerBuild) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Image("sig.img", 16);
    ASSERT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x11111111\\nstart=2048, size=8192, "
                       "type=83\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    // Another process's write of the signature, past the model.
    auto writeBehind = [&](uint32_t id) {
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open());
        const char bytes[4] = {char(id), char(id >> 8), char(id >> 16), char(id >> 24)};
        file.seekp(440);
        file.write(bytes, sizeof bytes);
        ASSERT_TRUE(file.good());
    };
    ImageDevice device(image, 0);
    auto* disk = new HandDisk(0, 16 * 2048, 1, 1);
    disk->SetBlock(&device);
    disk->SetComputer(m_man->GetComputer());
    m_man->GetComputer()->AddTail(disk);
    ASSERT_EQ(disk->InitDiskParams(), 0u);

    // Outside a build every question reads the disk.
    EXPECT_EQ(disk->GetMbrID(), 0x11111111u);
    writeBehind(0x22222222);
    EXPECT_EQ(disk->GetMbrID(), 0x22222222u);
    {
        const CModelRoot::BuildScope build;
        EXPECT_EQ(disk->GetMbrID(), 0x22222222u);
        const int reads = device.reads;
        writeBehind(0x33333333);
        EXPECT_EQ(disk->GetMbrID(), 0x22222222u);
        EXPECT_EQ(device.reads, reads) << "kept for the build";
        // The model's own write of sector 0 is read back.
        ASSERT_EQ(disk->SetMbrID(0x44444444, 0), 0u);
        EXPECT_EQ(disk->GetMbrID(), 0x44444444u);
        writeBehind(0x55555555);
        EXPECT_EQ(disk->GetMbrID(), 0x44444444u);
        // The disks written during the build: read again.
        CModelRoot::RenewBuildEpoch();
        EXPECT_EQ(disk->GetMbrID(), 0x55555555u);
        writeBehind(0x66666666);
    }
    EXPECT_EQ(disk->GetMbrID(), 0x66666666u);
    {
        const CModelRoot::BuildScope next;
        EXPECT_EQ(disk->GetMbrID(), 0x66666666u) << "the next build reads it";
    }
    m_man->GetComputer()->DeleteEntry(disk);
}

TEST_F(DiskModelTest, SignatureUniqueness) {
    ORV_REQUIRE_TOOL("sfdisk");
    CComputer* comp = m_man->GetComputer();
    HandDisk lone(7, 1000, 1, 1);
    lone.SetStubMan(m_man.get());
    lone.SetComputer(comp);
    EXPECT_EQ(lone.GetUniqueMbrID(), 0xBBAABBAAu);  // a computer without disks

    std::vector<std::unique_ptr<ImageDevice>> devices;
    std::vector<HandDisk*> disks;
    const char* ids[] = {"0x11112222", "0x11112222", "0x33334444"};
    for (int i = 0; i < 3; ++i) {
        const std::string image = Image("sig" + std::to_string(i) + ".img", 2);
        ASSERT_EQ(RunShell(std::string("printf 'label: dos\\nlabel-id: ") + ids[i] +
                           "\\n' | sfdisk -q " + Quote(image)),
                  0);
        devices.push_back(std::make_unique<ImageDevice>(image, uint32_t(i)));
        auto* disk = new HandDisk(uint32_t(i), 4096, 1, 1);
        disk->SetBlock(devices.back().get());
        disk->SetComputer(comp);
        disk->SetStubMan(m_man.get());
        ASSERT_EQ(disk->InitDiskParams(), 0u);
        comp->AddTail(disk);
        disks.push_back(disk);
    }
    EXPECT_EQ(disks[0]->GetMbrID(), 0x11112222u);
    // Shared with a disk of no partitioning-library manager.
    EXPECT_FALSE(disks[0]->IsMbrIDUnique(0, 0));
    EXPECT_TRUE(disks[2]->IsMbrIDUnique(0, 0));
    EXPECT_TRUE(disks[2]->IsMbrIDUnique(0x55556666, 0));
    EXPECT_TRUE(disks[2]->IsMbrIDUnique(0x33334444, 0));  // itself is not compared
    EXPECT_FALSE(disks[0]->IsMbrIDUnique(0x33334444, 0));
    for (int i = 0; i < 20; ++i) {
        const uint32_t v = disks[0]->GetUniqueMbrID();
        EXPECT_NE(v, 0u);
        EXPECT_NE(v, 0x11112222u);
        EXPECT_NE(v, 0x33334444u);
        EXPECT_NE(v, 0x76615352u);
    }
    ObjID_tag tag{};
    ASSERT_EQ(disks[1]->GetID(&tag), 0u);
    int unique = 1;
    CDisk* duplicate = nullptr;
    // Signature shared: refused, and the lookup falls back to the number.
    EXPECT_EQ(comp->GetDiskByID(&tag, nullptr, 0, 0, nullptr, &unique, 0, 0, &duplicate), disks[1]);
    EXPECT_EQ(unique, 0);
    EXPECT_EQ(duplicate, disks[1]);
    comp->DeleteAllEntries();
}

TEST_F(DiskModelTest, BootIniFlagIsSetInPhysicalModeOnly) {
    HandDisk physical(3, 1000, 1, 1);
    physical.SetStubMan(m_man.get());
    HandDisk step(4, 1000, 1, 1);
    // The Linux flag it sets with it records only changes that reach the disk.
    CBaseObj::m_writeEnable = 1;
    physical.BootIni_SetCorrect(1);
    step.BootIni_SetCorrect(1);
    EXPECT_EQ(CDisk::m_Disks_BootIniCorrectFlag[3], 1);
    EXPECT_EQ(CDisk::m_Disks_LinuxBootCorrectFlag[3], 1);
    EXPECT_EQ(CDisk::m_Disks_BootIniCorrectFlag[4], 0);
    physical.BootIni_SetCorrect(0);
    EXPECT_EQ(CDisk::m_Disks_BootIniCorrectFlag[3], 0);
    HandDisk far(200, 1000, 1, 1);
    far.SetStubMan(m_man.get());
    far.BootIni_SetCorrect(1);  // beyond the tables: nothing
    physical.LinuxBoot_SetCorrect(0);
    CBaseObj::m_writeEnable = 0;
}

TEST_F(DiskModelTest, NumbersAndWalksOverTheExtendedPartition) {
    constexpr uint64_t kCyl = 16065;
    HandDisk disk(0, kCyl * 100, 255, 63);
    disk.SetComputer(m_man->GetComputer());
    CBasicVolume* p0 = disk.Add(63, kCyl - 1);
    CExtendedPartition* ext = disk.AddExtended(
        kCyl, kCyl * 10 - 1, {{kCyl + 63, kCyl * 3 - 1, false}, {kCyl * 3, kCyl * 10 - 1, true}});
    CBasicVolume* p1 = disk.Add(kCyl * 10, kCyl * 20 - 1);
    CPartition* l0 = disk.GetLogicalPartByNumber(0);
    CPartition* lfree = disk.GetLogicalPartByNumber(1);
    ASSERT_NE(l0, nullptr);

    const std::vector<CPartition*> numbered = {p0, ext, l0, lfree, p1};
    for (unsigned n = 0; n < numbered.size(); ++n) {
        EXPECT_EQ(disk.GetPartByNumber(n), numbered[n]) << n;
        EXPECT_EQ(disk.GetPartNumber(numbered[n]), n) << n;
        EXPECT_EQ(numbered[n]->GetPartNumber(), n) << n;
    }
    HandDisk other(1, kCyl * 10, 255, 63);
    EXPECT_EQ(disk.GetPartNumber(other.Add(63, kCyl - 1)), 0xFFFFFFFFu);

    EXPECT_EQ(disk.GetNextPartition(l0, 3), p1);
    EXPECT_EQ(disk.GetNextPartition(p0, 1), l0);
    EXPECT_EQ(disk.GetNextPartition(lfree, 1), p1);
    EXPECT_EQ(disk.GetPrevPartition(p1, 1), lfree);
    EXPECT_EQ(disk.GetPrevPartition(p1, 3), l0);
    EXPECT_EQ(disk.GetPrevPartition(l0, 1), p0);
    EXPECT_EQ(disk.GetLastPartition(3), p1);
    EXPECT_EQ(disk.GetNotFreePartitionsNumber(), 4u);
    EXPECT_EQ(disk.GetVolumeNumber(p1), 3u);
    EXPECT_EQ(disk.GetPrimaryVolumeNumber(p1), 2u);
    EXPECT_EQ(disk.GetLogicalVolumeNumber(l0), 1u);
    EXPECT_EQ(disk.GetVolumeByNumber(2), l0);
    EXPECT_EQ(disk.GetPartByAddress(kCyl * 4), lfree);
    // Before the first logical entry: that entry.
    EXPECT_EQ(disk.GetPartByAddress(kCyl + 10), l0);
    EXPECT_EQ(disk.GetPartByAddress(0), p0);
    EXPECT_EQ(l0->GetLinuxNumber(), 5u);
    EXPECT_EQ(l0->GetRelativeSector(), 63u);
    EXPECT_EQ(l0->GetPartRelativeNumber(), 0u);
    EXPECT_EQ(l0->GetNextPartition(), lfree);
    EXPECT_EQ(disk.FindEmptySlotForNewPartition(), 1);
    disk.Add(kCyl * 20, kCyl * 30 - 1);
    EXPECT_EQ(disk.FindEmptySlotForNewPartition(), 0);  // three primaries and an extended one
    // A logical partition starts a track into a cylinder.
    EXPECT_EQ(disk.CorrectLogicalStart(kCyl), kCyl + 63);
}

TEST_F(DiskModelTest, LookupsByLabelAndPath) {
    CComputer* comp = m_man->GetComputer();
    auto* a = new HandDisk(0, 16065 * 100, 255, 63);
    auto* b = new HandDisk(1, 16065 * 100, 255, 63);
    comp->AddTail(a);
    comp->AddTail(b);
    a->AddNamed(63, 16064, "System", "/");
    CPartition* data = b->AddNamed(16065, 16065 * 2 - 1, "Data", "/Volumes/Data");
    CPartition* deep = b->AddNamed(16065 * 2, 16065 * 3 - 1, "Deep", "/Volumes/Data/deep");

    char label[] = "Data  \t";
    EXPECT_EQ(comp->GetPartByLabel(label), data);
    EXPECT_EQ(comp->GetPartByLabel("data"), nullptr);  // letter case counts

    char file[] = "/Volumes/Data/folder/sub/file.txt";
    EXPECT_EQ(comp->GetPartByPath(file, 0), data);
    char nested[] = "/Volumes/Data/deep/x";
    EXPECT_EQ(comp->GetPartByPath(nested, 0), deep);
    char other[] = "/Users/me";
    EXPECT_EQ(comp->GetPartByPath(other, 0), a->GetFirstPartition());

    char mount[] = "/Volumes/Data";
    EXPECT_EQ(b->GetPartByPath(mount, 1), data);
    EXPECT_STREQ(mount, "/");
    EXPECT_EQ(b->GetPartByPath(nullptr, 0), nullptr);
    EXPECT_EQ(comp->GetPartByLetter('#'), nullptr);
}

TEST_F(DiskModelTest, FirstEntryAnEmptyExtendedPartition) {
    HandDisk disk(0, 16065 * 100, 255, 63);
    disk.AddExtended(16065, 16065 * 10 - 1, {});
    CBasicVolume* p = disk.Add(16065 * 10, 16065 * 20 - 1);
    EXPECT_EQ(disk.GetFirstPartition(1), nullptr);
    EXPECT_EQ(disk.GetFirstPartition(3), p);
    EXPECT_EQ(disk.GetFirstNotFreePartitionEx(), p);
    EXPECT_EQ(disk.GetPrevPartition(p, 1), disk.GetFirstPartition());
}

TEST_F(DiskModelTest, EmptyUnformattedDiskIsNoSuperFloppy) {
    HandDisk disk(0, 16065 * 100, 255, 63);
    EXPECT_EQ(disk.TestDiskAsSuperFloppy(), 0u);
    EXPECT_EQ(disk.GetEntries(), 0u);
    EXPECT_FALSE(disk.IsMBRAbsent());
    // The whole-disk volume itself: no file system is recognised on it.
    EXPECT_EQ(disk.CreateNoMBRPartition(), 0x10013u);
    ASSERT_EQ(disk.GetEntries(), 1u);
    EXPECT_EQ(disk.GetFirstPartition()->GetStart(), 0u);
    EXPECT_EQ(disk.GetFirstPartition()->GetEnd(), disk.GetEnd());
    EXPECT_FALSE(disk.IsMBRAbsent());
}

TEST(DiskModelObjects, ParamsFollowTheGeometry) {
    HandDisk disk(0, 16065 * 100, 255, 63);
    CBasicVolume* p = disk.Add(16065, 16065 * 2 - 1);
    tag_Partition e{};
    ASSERT_EQ(p->GetParams(&e), 0u);
    EXPECT_EQ(uint32_t{e.startCylinder}, 1u);
    EXPECT_EQ(uint32_t{e.startHead}, 0u);
    EXPECT_EQ(uint32_t{e.startSector}, 1u);
    EXPECT_EQ(uint32_t{e.endCylinder}, 1u);
    EXPECT_EQ(uint32_t{e.endHead}, 254u);
    EXPECT_EQ(uint32_t{e.endSector}, 63u);
    disk.SetPhysicalHeads(16);
    ASSERT_EQ(p->GetParams(&e), 0u);
    EXPECT_EQ(uint32_t{e.startCylinder}, 15u);  // 16065 / (16 x 63)
    EXPECT_EQ(uint32_t{e.startHead}, 15u);
    EXPECT_EQ(uint32_t{e.startSector}, 1u);
    EXPECT_EQ(disk.GetEFISize(), 262144u);
    EXPECT_EQ(disk.GetPrevCylinderEnd(100), 16064u);
    EXPECT_EQ(disk.GetPrevCylinderEnd(16065 * 3 + 5), 16065u * 3 - 1);
}

// Two primaries and an extended partition with two logical ones, as the
// drive-layout reader gives them (MBR slots, then four entries per EBR).
TEST_F(DiskModelTest, MbrWithLogicalPartitionsEqualsSfdisk) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Image("mbr.img", 2048);
    ASSERT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x0badcafe\\n"
                       "start=2048, size=409600, type=83\\n"
                       "start=411648, size=614400, type=7\\n"
                       "start=1026048, type=5\\n"
                       "start=1028096, size=204800, type=83\\n"
                       "start=1234944, size=819200, type=b\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    ImageDevice device(image, 0);
    auto* disk = new HandDisk(0, 2048 * 2048, 1, 1);
    disk->SetBlock(&device);
    disk->SetComputer(m_man->GetComputer());
    m_man->GetComputer()->AddTail(disk);
    ASSERT_EQ(disk->InitDiskParams(), 0u);

    api::DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &layout, &size), 0u);
    CExtendedPartition* ext = nullptr;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const api::PARTITION_INFORMATION& e = layout->PartitionEntry[i];
        const bool link = e.PartitionType == 0x05 || e.PartitionType == 0x0F;
        if (e.PartitionType == 0 || (i >= 4 && link)) {
            continue;
        }
        CPartition* p = nullptr;
        if (i < 4 && link) {
            ext = new CExtendedPartition();
            p = ext;
        } else {
            p = new CBasicVolume();
        }
        ASSERT_EQ(p->InitFDiskData(disk, nullptr, e, i), 0u);
        if (i < 4) {
            disk->AddTail(p);
            continue;
        }
        ASSERT_NE(ext, nullptr);
        tag_Partition entry{};
        p->GetParams(&entry);
        entry.flags = uint8_t(entry.flags & ~kEntryPrimary);
        p->SetParams(&entry);
        p->SetExtendedPartition(ext);
        ext->AddTail(p);
    }
    m_mm->Free(layout);
    ASSERT_NE(ext, nullptr);
    disk->SetExtended(ext);
    ASSERT_EQ(disk->CorrectPartitionsList(), 0u);

    std::string json;
    ASSERT_EQ(RunShellStdout("sfdisk -J " + Quote(image), &json), 0);
    std::vector<ToolPart> parts;
    const std::regex row(
        "\"node\":\\s*\"[^\"]*?(\\d+)\",\\s*\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+),"
        "\\s*\"type\":\\s*\"([0-9a-f]+)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), row), end; it != end; ++it) {
        if ((*it)[4] == "5") {
            EXPECT_EQ(ext->GetStart(), std::stoull((*it)[2]));
            continue;
        }
        uint64_t start = std::stoull((*it)[2]);
        parts.push_back({uint32_t(std::stoul((*it)[1])), start, start + std::stoull((*it)[3]) - 1});
    }
    const std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(parts.size(), 4u);
    ASSERT_EQ(used.size(), 4u);
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(used[i]->GetStart(), parts[i].start);
        EXPECT_EQ(used[i]->GetEnd(), parts[i].end);
        EXPECT_EQ(used[i]->GetLinuxNumber(), parts[i].number);
        EXPECT_EQ(used[i]->IsPrimary(), i < 2);
    }
    EXPECT_EQ(disk->GetNotFreePrimaryPartitionsNumber(), 3u);
    EXPECT_EQ(disk->GetNotFreeLogicalPartitionsNumber(), 2u);
    EXPECT_EQ(disk->GetMbrID(), 0x0badcafeu);
    EXPECT_EQ(device.writes, 0);  // read only
    m_man->GetComputer()->DeleteEntry(disk);
}

TEST(DiskModelObjects, CommentsCopyWithTheirLength) {
    HandDisk a(0, 16065 * 10, 255, 63);
    HandDisk b(1, 16065 * 10, 255, 63);
    uint8_t text[] = "a comment";
    _OBJECT_COMMENT in{};
    in.data = text;
    in.kind = 3;
    in.length = sizeof text;
    ASSERT_EQ(a.SetComment2(&in), 0u);

    uint8_t small[sizeof text - 1];
    _OBJECT_COMMENT out{};
    out.data = small;
    out.length = sizeof small;
    EXPECT_EQ(a.GetComment2(&out), 0x1001Au);
    EXPECT_EQ(out.length, sizeof text);
    EXPECT_EQ(out.kind, 3u);

    EXPECT_EQ(b.CopyComments(&a), 0u);
    uint8_t copy[sizeof text] = {};
    out = {};
    out.data = copy;
    out.length = sizeof copy;
    ASSERT_EQ(b.GetComment2(&out), 0u);
    EXPECT_EQ(std::memcmp(copy, text, sizeof text), 0);
    out.length = 5;
    EXPECT_EQ(b.GetComment(&out), 0u);
    EXPECT_EQ(out.length, 0u);  // the first comment is empty

    _OBJECT_COMMENT empty{};
    EXPECT_EQ(b.SetComment2(&empty), 0u);
    out.length = sizeof copy;
    EXPECT_EQ(b.GetComment2(&out), 0u);
    EXPECT_EQ(out.length, 0u);
    EXPECT_EQ(b.SetComment(nullptr), 0x10060u);
}

TEST(DiskModelObjects, ContainerInsertionsAndPositions) {
    CComputer list;
    HandDisk a(0, 100, 1, 1);
    HandDisk b(1, 100, 1, 1);
    HandDisk c(2, 100, 1, 1);
    ASSERT_EQ(list.AddBefore(&a, nullptr), 0u);  // last
    ASSERT_EQ(list.AddAfter(&b, nullptr), 0u);   // first
    ASSERT_EQ(list.AddBefore(&c, &a), 0u);
    EXPECT_EQ(list.GetObjNumber(&b), 0u);
    EXPECT_EQ(list.GetObjNumber(&c), 1u);
    EXPECT_EQ(list.GetObjNumber(&a), 2u);
    EXPECT_EQ(list.GetObjectByNumber(3), nullptr);
    HandDisk stray(3, 100, 1, 1);
    EXPECT_EQ(list.GetObjNumber(&stray), 0xFFFFFFFFu);
    EXPECT_EQ(list.GetNextObj(&stray), nullptr);
    EXPECT_EQ(list.GetLastError(), 0x10060u);
    EXPECT_EQ(list.AddBefore(&stray, &stray), 0x10060u);
    list.RemoveAllEntries();
    EXPECT_EQ(a.GetContainer(), nullptr);
}

TEST(DiskModelObjects, PhysicalFileSystemSizesInThePartitionsSectors) {
    HandDisk disk(0, 16065 * 10, 255, 63);
    CBasicVolume* part = disk.Add(16065, 16065 * 3 - 1);
    CFileSystem source(nullptr);
    _PARTITION_INFO info{};
    info.set_u64(_PARTITION_INFO::kOffUsedSize, 1001);
    info.set_u64(_PARTITION_INFO::kOffFsSize, 4000);
    info.set_u64(_PARTITION_INFO::kOffMinSize, 16065 * 2 + 1);
    info.set_u32(_PARTITION_INFO::kOffSectorSize, 4096);
    source.SetInfo(&info);
    CFileSystem* fs = part->GetFileSystem();
    fs->SetPhysicalFS(&source);
    EXPECT_EQ(fs->GetPhysicalFS(), &source);
    const _PARTITION_INFO& got = *fs->GetInfoPtr();
    // 4096-byte units into 512-byte sectors; the minimum first rounded up
    // to whole cylinders.
    EXPECT_EQ(got.u64(_PARTITION_INFO::kOffUsedSize), 1001u * 8);
    EXPECT_EQ(got.u64(_PARTITION_INFO::kOffMinSize), 16065u * 3 * 8);
    EXPECT_EQ(got.u64(_PARTITION_INFO::kOffFsSize), 4000u);
    EXPECT_FALSE(fs->IsPhysicalFS());
}

// The same memory holds a new object: the model's pointer test accepts the
// address again, the old handle names nothing.
TEST(DiskModelObjects, HandleOfAnObjectWhoseMemoryWasReused) {
    alignas(CBasicVolume) unsigned char memory[sizeof(CBasicVolume)];
    auto* first = new (memory) CBasicVolume();
    const uint64_t handle = first->GetHandle();
    ASSERT_EQ(CBaseObj::FromHandle(handle), first);
    first->~CBasicVolume();
    auto* second = new (memory) CBasicVolume();
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    EXPECT_TRUE(CPartition::Valid(second));
    EXPECT_EQ(CBaseObj::FromHandle(handle), nullptr);
    EXPECT_EQ(CBaseObj::FromHandle(second->GetHandle()), second);
    EXPECT_NE(second->GetHandle(), handle);
    second->~CBasicVolume();
}

TEST(DiskModelObjects, DestroyedObjectsFailValidation) {
    auto* disk = new HandDisk(0, 100, 1, 1);
    const uint64_t handle = disk->GetHandle();
    EXPECT_EQ(CBaseObj::FromHandle(handle), disk);
    EXPECT_TRUE(disk->IsDiskObj());
    EXPECT_FALSE(disk->IsPartObj());
    delete disk;
    EXPECT_EQ(CBaseObj::FromHandle(handle), nullptr);
    EXPECT_EQ(CBaseObj::FromHandle(0), nullptr);
}

}  // namespace

namespace {

// A GPT new on a blank disk has no item of the partitioning library to
// refresh from: its partitions take the entries the commit wrote, so each
// knows the number sgdisk reads (its slice, diskNsM), and a second commit
// keeps them.
TEST_F(DiskModelTest, PartitionsOfANewGptKnowTheirNumbers) {
    ORV_REQUIRE_TOOL("sgdisk");
    // The commit claims the whole disk from the system.
    TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
    TestLayers().unlockFullDisk = [](uint32_t, int) {};
    const std::string image = Image("blank.img", 64);
    Build({image}, {0});
    CDisk* disk = m_man->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(disk->ConvertToBasicGpt(0, 0, 0), 0u);
    CPartition* made[2] = {};
    ASSERT_EQ(disk->CreatePartition1(0x07, 2048, 16384, &made[0], 0), 0u);
    ASSERT_EQ(disk->CreatePartition1(0x07, 20480, 16384, &made[1], 0), 0u);
    ASSERT_EQ(disk->Commit(0, 1), 0u);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "after the first commit" : "after a second one");
        uint64_t first = 0;
        uint64_t last = 0;
        const std::vector<ToolPart> parts = SgdiskParts(image, &first, &last);
        ASSERT_EQ(parts.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(made[i]->GetStart(), parts[i].start) << i;
            EXPECT_EQ(made[i]->GetLinuxNumber(), parts[i].number) << i;
            EXPECT_EQ(made[i]->GetGptEntryNumber(), parts[i].number) << i;
        }
        ASSERT_EQ(disk->Commit(0, 1), 0u);
    }
    CBaseObj::m_writeEnable = 0;
}

}  // namespace
