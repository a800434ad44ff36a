// Virtual drives over the engine on a simulated Mac: flat images created,
// connected as disks of the model, listed, disconnected, copied and
// deleted, checked with qemu-img and sfdisk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vd_arc.h"
#include "stub1/vhd/local_image.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;

constexpr uint64_t kMiB = 1 << 20;
using Info = _VIRTUAL_DRIVE_INFO;
using Loc = _VIRTUAL_DRIVE_LOCATOR;

void PutU32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void PutU64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
uint64_t GetU64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
uint32_t GetU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A kind-1 locator naming a file of the host.
void PathLocator(uint8_t* at, const std::string& path, uint32_t kind = kLocatorPath) {
    std::memset(at, 0, sizeof(Loc));
    PutU32(at, kind);
    std::strncpy(reinterpret_cast<char*>(at + Loc::kOffFilePath), path.c_str(), 1023);
}

std::vector<uint8_t> DriveRecord(uint32_t action, const std::string& path, uint64_t bytes,
                                 uint32_t vendor = kVdFlat, uint32_t mode = 0) {
    std::vector<uint8_t> r(sizeof(Info));
    PutU32(r.data() + Info::kOffActionType, action);
    PutU32(r.data() + Info::kOffOpenMode, mode);
    PutU32(r.data() + Info::kOffDriveInfo, vendor);
    PutU64(r.data() + Info::kOffSize, bytes);
    PathLocator(r.data() + Info::kOffDriveLocation, path);
    return r;
}

uint32_t Act(uint32_t code, std::vector<uint8_t>& r) {
    return stubAct(0, code, r.data(), r.size());
}

uint64_t DiskHandleOf(const std::vector<uint8_t>& r) {
    return GetU64(r.data() + Info::kOffDriveLocation + Loc::kOffDiskHandle);
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

uint32_t ListedDrives() {
    return g_VDList != nullptr ? g_VDList->GetNumberOfDrives() : 0;
}

class VirtualDrives : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        ORV_REQUIRE_TOOL("sgdisk");
        ASSERT_TRUE(AddDisk()) << m_why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        ASSERT_EQ(CBaseObj::m_writeEnable, 0u) << "writes are off between acts";
    }
    CComputer* Computer() { return CStubMan::m_pMan->GetComputer(); }
    CDisk* DiskOf(uint64_t handle) {
        CBaseObj* o = CBaseObj::FromHandle(handle);
        return CDisk::Valid(o) ? static_cast<CDisk*>(o) : nullptr;
    }
    // The first manager's disk over the drive of `path`, or null.
    CDisk* DriveDisk(const std::string& path) {
        std::vector<uint8_t> l(sizeof(Loc));
        PathLocator(l.data(), path);
        api::IDeviceRWBlock* block = CStubMan::m_pMan->SearchRWBlockByLocator(
            reinterpret_cast<const Loc*>(l.data()), nullptr);
        return block != nullptr ? Computer()->GetDiskByRWBlock(block) : nullptr;
    }
    // An act as a caller runs it: in a step of its own (the model only),
    // then applied with writes on. The step's failure, else the apply's.
    uint32_t Applied(uint32_t code, std::vector<uint8_t>& r) {
        void* out = nullptr;
        EXPECT_EQ(CStubMan::m_pMan->OpenStep(&out), 0u);
        auto* step = static_cast<CStubMan*>(out);
        if (step == nullptr) {
            return 0xFFFFFFFF;
        }
        const uint32_t e = step->ActCodes(int32_t(code), r.data(), r.size());
        if (e != 0) {
            EXPECT_EQ(step->CloseStep(nullptr), 0u);
            return e;
        }
        const uint32_t applied = step->ActCodes(262, nullptr, 0);
        if (CStubMan::m_pMan->GetNextMan() != nullptr) {
            EXPECT_EQ(CStubMan::m_pMan->GetNextMan()->CloseStep(nullptr), 0u);
        }
        return applied;
    }
    std::vector<uint8_t> RemoveByLocator(const std::string& path) {
        std::vector<uint8_t> r(sizeof(_VIRTUAL_DRIVE_REMOVE_INFO));
        PathLocator(r.data() + _VIRTUAL_DRIVE_REMOVE_INFO::kOffLocation, path);
        return r;
    }
    // A new flat image of `mib` MiB, not connected.
    void MakeImage(const std::string& path, uint64_t mib) {
        auto r = DriveRecord(2, path, mib * kMiB);
        ASSERT_EQ(Act(339, r), 0u);
        ASSERT_EQ(DiskHandleOf(r), 0u);
    }
};

// Act 350 makes a flat image and connects it: the image layer's and an
// independent tool's view of the file agree, the model and act 382 list
// the disk, a table written through it reads back with sfdisk, and after
// a disconnect and an open the model finds that partition; a partition
// created and formatted in its free block passes fsck.fat.
TEST_F(VirtualDrives, CreatedDriveIsADiskOfTheModel) {
    ORV_REQUIRE_TOOL("qemu-img", "sfdisk", "fsck.fat", "fatlabel");
    const std::string image = m_work / "drive.img";
    const uint32_t disks = Computer()->GetEntries();
    auto r = DriveRecord(2, image, 64 * kMiB);
    ASSERT_EQ(Applied(350, r), 0u);
    std::string out;
    ASSERT_EQ(RunShellStdout("qemu-img info -f raw --output=json " + Quote(image), &out), 0);
    EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(64 * kMiB)), std::string::npos) << out;
    EXPECT_EQ(GetU64(r.data() + Info::kOffSize), 64 * kMiB);
    EXPECT_EQ(GetU64(r.data() + Info::kOffTotalSize), 64 * kMiB);
    EXPECT_EQ(GetU32(r.data() + Info::kOffDriveInfo), kVdFlat);
    EXPECT_NE(DiskHandleOf(r), 0u) << "the step's disk";

    CDisk* disk = DriveDisk(image);
    ASSERT_NE(disk, nullptr) << "the apply connected the drive to the first model";
    EXPECT_EQ(Computer()->GetEntries(), disks + 1);
    EXPECT_NE(disk->GetFlags() & kDiskFlagVirtual, 0u);
    EXPECT_EQ(ListedDrives(), 1u);

    PCHandle__ pc{};
    ASSERT_EQ(stubAct(0, 382, &pc, sizeof pc), 0u);
    bool listed = false;
    for (unsigned i = 0; i < pc.disksCount; ++i) {
        listed = listed || pc.disks[i] == disk->GetHandle();
    }
    EXPECT_TRUE(listed) << "act 382 lists the virtual disk";

    // The disk's description names the image it is over.
    auto info = std::make_unique<_DISK_INFO>();
    ASSERT_EQ(disk->GetInfo(info.get()), 0u);
    EXPECT_EQ(info->u32(_DISK_INFO::kOffVirtualLocation), kLocatorPath);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                  info->raw + _DISK_INFO::kOffVirtualLocation + Loc::kOffFilePath)),
              image);
    EXPECT_EQ(info->u32(_DISK_INFO::kOffVirtualDescription), kVdFlat);

    // An MBR with one partition at 1 MiB, written through the model's
    // block of the disk; sfdisk reads it once the drive is closed.
    uint8_t mbr[512] = {};
    uint8_t* e = mbr + 446;
    e[4] = 0x83;
    PutU32(e + 8, 2048);
    PutU32(e + 12, 32768);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // The model's blocks write only while writes are on, as in an apply.
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(disk->GetDiskRWBlock()->WriteBytes(0, mbr, sizeof mbr, 0), 0);
    ASSERT_EQ(disk->GetDiskRWBlock()->Flush(0), 0);
    CBaseObj::m_writeEnable = 0;

    // Already connected: "Open" refuses, "Create" connects nothing more.
    auto again = DriveRecord(1, image, 0);
    EXPECT_EQ(Applied(350, again), 0x1201Bu);
    auto create = DriveRecord(2, image, 64 * kMiB);
    EXPECT_EQ(Applied(350, create), 0u);
    EXPECT_EQ(DriveDisk(image), disk);
    EXPECT_EQ(Computer()->GetEntries(), disks + 1);
    EXPECT_EQ(ListedDrives(), 1u);

    auto remove = RemoveByLocator(image);
    ASSERT_EQ(Applied(351, remove), 0u);
    EXPECT_EQ(Computer()->GetEntries(), disks);
    EXPECT_EQ(ListedDrives(), 0u) << "released when the apply ended";
    EXPECT_EQ(
        RunShell("sfdisk -d " + Quote(image) + " | grep -Eq 'start= *2048, size= *32768, type=83'"),
        0);

    // Opened again without a step of its own (the first model at once,
    // then the apply), the model reads the table written before.
    auto open = DriveRecord(1, image, 0);
    ASSERT_EQ(Act(350, open), 0u);
    ASSERT_EQ(stubAct(0, 262, nullptr, 0), 0u);
    EXPECT_EQ(ListedDrives(), 1u);
    disk = DriveDisk(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = disk->GetFirstNotFreePartitionEx();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->GetStart(), 2048u);
    EXPECT_EQ(part->GetSize(), 32768u);

    // A partition made in the drive's free block and formatted FAT32 by the
    // acts: fsck.fat reads it once the drive is let go.
    _PART_FIND_INFO find{};
    find.address = 65536;
    find.findFlags = kFindByAddress;
    find.diskHandle = disk->GetHandle();
    ASSERT_EQ(stubAct(0, 129, &find, sizeof find), 0u);
    _PARTITION_INFO block{};
    block.set_u64(_PARTITION_INFO::kOffSelf, find.partHandle);
    ASSERT_EQ(stubAct(0, 174, block.raw, sizeof block.raw), 0u);
    ASSERT_NE(block.u64(_PARTITION_INFO::kOffPartFlags) & kPartFlagFreeSpace, 0u);
    _CREATE_PARTITION_INFO made{};
    made.set_u64(_CREATE_PARTITION_INFO::kOffTarget, find.partHandle);
    made.set_u64(_CREATE_PARTITION_INFO::kOffSize, block.u64(_PARTITION_INFO::kOffSize));
    made.set_u8(_CREATE_PARTITION_INFO::kOffCreateFlags, kCreatePrimary);
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(stubAct(0, 515, made.raw, sizeof made.raw), 0u);
    _FORMAT_PARTITION_INFO format{};
    format.set_u64(_FORMAT_PARTITION_INFO::kOffPartition,
                   made.u64(_CREATE_PARTITION_INFO::kOffNewPartition));
    format.set_u8(_FORMAT_PARTITION_INFO::kOffFsType, kFsFat32);
    format.SetText(_FORMAT_PARTITION_INFO::kOffVolumeLabel,
                   _FORMAT_PARTITION_INFO::kVolumeLabelSize, "DRIVE");
    ASSERT_EQ(stubAct(0, 516, format.raw, sizeof format.raw), 0u);
    CBaseObj::m_writeEnable = 0;
    remove = RemoveByLocator(image);
    ASSERT_EQ(Applied(351, remove), 0u);
    out.clear();
    ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &out), 0);
    const size_t second = out.find("drive.img2 : start=");
    ASSERT_NE(second, std::string::npos) << out;
    unsigned long long start = 0, size = 0;
    ASSERT_EQ(
        std::sscanf(out.c_str() + second, "drive.img2 : start= %llu, size= %llu", &start, &size), 2)
        << out;
    const std::string vol = m_work / "vol.img";
    out.clear();
    EXPECT_EQ(RunShellStdout("dd if=" + Quote(image) + " of=" + Quote(vol) +
                                 " bs=512 skip=" + std::to_string(start) +
                                 " count=" + std::to_string(size) + " status=none && fsck.fat -n " +
                                 Quote(vol) + " 2>&1 && fatlabel " + Quote(vol),
                             &out),
              0)
        << out;
    EXPECT_NE(out.find("DRIVE"), std::string::npos) << out;
}

// Locators and records the acts refuse, each with its code; a refusal
// leaves existing files as they were and makes none.
TEST_F(VirtualDrives, RefusedRequestsWriteNothing) {
    const std::string existing = m_work / "existing.img";
    ASSERT_EQ(
        RunShell("head -c " + std::to_string(32 * kMiB) + " /dev/urandom > " + Quote(existing)), 0);
    const std::string tiny = m_work / "tiny.img";
    std::ofstream(tiny) << "not a disk";
    const std::string vhd = m_work / "foreign.vhd";
    ASSERT_EQ(RunShell("truncate -s 32M " + Quote(vhd) + " && printf conectix | dd of=" +
                       Quote(vhd) + " bs=1 seek=$((32*1024*1024-512)) conv=notrunc status=none"),
              0);
    const std::string shaExisting = Sha256Of(existing);
    const std::string shaVhd = Sha256Of(vhd);
    const std::string fresh = m_work / "fresh.img";

    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        uint32_t code;
    };
    std::vector<Case> cases;
    cases.push_back({"create over an existing file", DriveRecord(2, existing, 32 * kMiB), 0x10023});
    cases.push_back({"a container type of no image format",
                     DriveRecord(2, fresh, 32 * kMiB, kVdPartial), 0x10060});
    cases.push_back({"an unknown format", DriveRecord(2, fresh, 32 * kMiB, 99), 0x10060});
    cases.push_back(
        {"a size above the format's limit", DriveRecord(2, fresh, ~uint64_t{0}), 0x1113D});
    cases.push_back({"a size of no sector", DriveRecord(2, fresh, 100), 0x10060});
    cases.push_back({"open of a missing file", DriveRecord(1, fresh, 0), 0});
    cases.push_back({"open of a file too small for a disk", DriveRecord(1, tiny, 0), 0x10092});
    // The VHD cookie without its checksum: a damaged VHD, not another kind
    // of file.
    cases.push_back(
        {"open of a VHD whose footer fails its checksum", DriveRecord(1, vhd, 0), 0x11009});
    cases.push_back({"an unknown action", DriveRecord(3, existing, 0), 0x10060});
    {
        auto esx = DriveRecord(1, "", 0);
        PutU32(esx.data() + Info::kOffDriveLocation, 2);
        std::strcpy(reinterpret_cast<char*>(esx.data() + Info::kOffDriveLocation + 4), "host");
        cases.push_back({"an ESX host disk", esx, 0x100A4});
    }
    {
        auto garbage = DriveRecord(1, existing, 0);
        PutU32(garbage.data() + Info::kOffDriveLocation, 0x7A7A7A7A);
        cases.push_back({"a locator of no known kind", garbage, 0x10060});
    }
    {
        auto onPart = DriveRecord(2, "/x.img", 32 * kMiB);
        onPart[Info::kOffDriveLocation + Loc::kOffOnPartition] = 1;
        cases.push_back({"a file on a partition of the model", onPart, 0x100A4});
    }
    {
        auto esxCreate = DriveRecord(2, fresh, 32 * kMiB);
        PutU32(esxCreate.data() + Info::kOffDriveLocation, 2);
        cases.push_back({"create on an ESX host", esxCreate, 0x100A4});
    }
    const uint32_t disks = Computer()->GetEntries();
    for (Case& c : cases) {
        const uint32_t got = Applied(350, c.record);
        if (c.code == 0) {
            EXPECT_NE(got, 0u) << c.what;
        } else {
            EXPECT_EQ(got, c.code) << c.what;
        }
        EXPECT_EQ(Computer()->GetEntries(), disks) << c.what;
        EXPECT_EQ(ListedDrives(), 0u) << c.what;
        EXPECT_FALSE(Exists(fresh)) << c.what;
    }
    EXPECT_EQ(Sha256Of(existing), shaExisting);
    EXPECT_EQ(Sha256Of(vhd), shaVhd);

    // Disconnecting a physical disk is refused; a locator no drive
    // matches is nothing to do.
    std::vector<uint8_t> physical(sizeof(_VIRTUAL_DRIVE_REMOVE_INFO));
    CDisk* first = static_cast<CDisk*>(Computer()->GetHead());
    PutU64(physical.data(), first->GetHandle());
    ObjID_tag id{};
    ASSERT_EQ(first->GetID(&id), 0u);
    std::memcpy(physical.data() + 8, &id, sizeof id);
    EXPECT_EQ(Applied(351, physical), 0x11009u);
    auto none = RemoveByLocator(existing);
    EXPECT_EQ(Applied(351, none), 0u);
    EXPECT_EQ(Computer()->GetEntries(), disks);
}

// Every record's length rule: a missing record and a record of a wrong
// length fail with 0x10060 before anything runs.
TEST_F(VirtualDrives, RecordLengthRules) {
    struct Rule {
        uint32_t code;
        size_t size;
        bool exact;
    };
    const Rule rules[] = {{339, 4392, true},  {350, 4392, true},  {351, 2019, true},
                          {352, 2120, false}, {354, 2113, true},  {358, 2887, false},
                          {360, 421, false},  {361, 2887, false}, {362, 4228, false},
                          {363, 4621, false}, {368, 3975, true},  {378, 1863, false},
                          {379, 1863, false}};
    for (const Rule& rule : rules) {
        EXPECT_EQ(stubAct(0, rule.code, nullptr, rule.size), 0x10060u) << rule.code;
        std::vector<uint8_t> r(rule.size + 1);
        EXPECT_EQ(stubAct(0, rule.code, r.data(), rule.size - 1), 0x10060u) << rule.code;
        if (rule.exact) {
            EXPECT_EQ(stubAct(0, rule.code, r.data(), rule.size + 1), 0x10060u) << rule.code;
        }
    }
    // Act 352 names more drives than its record holds.
    std::vector<uint8_t> several(2120);
    PutU32(several.data() + _VIRTUAL_DRIVES_INFO::kOffDisksNumber, 2);
    EXPECT_EQ(Act(352, several), 0x10060u);
    PutU32(several.data() + _VIRTUAL_DRIVES_INFO::kOffDisksNumber, 0);
    EXPECT_EQ(Act(352, several), 0x10060u);
    // Act 360 names more partitions than its record holds, or a handle of
    // no partition.
    std::vector<uint8_t> capacity(421);
    PutU32(capacity.data() + _VIRTUAL_DRIVE_CAPACITY::kOffPartitionsNumber, 2);
    EXPECT_EQ(Act(360, capacity), 0x10060u);
    PutU32(capacity.data() + _VIRTUAL_DRIVE_CAPACITY::kOffPartitionsNumber, 1);
    PutU64(capacity.data() + _VIRTUAL_DRIVE_CAPACITY::kOffPartitions, 0x1234567);
    EXPECT_EQ(Act(360, capacity), 0x10060u);
    // A live partition: the capacity holds it with room for the tables.
    CDisk* disk = static_cast<CDisk*>(Computer()->GetHead());
    CPartition* part = disk->GetFirstNotFreePartitionEx();
    ASSERT_NE(part, nullptr);
    PutU64(capacity.data() + _VIRTUAL_DRIVE_CAPACITY::kOffPartitions, part->GetHandle());
    PutU32(capacity.data() + _VIRTUAL_DRIVE_CAPACITY::kOffDriveInfo, kVdFlat);
    ASSERT_EQ(Act(360, capacity), 0u);
    const uint64_t bytes = GetU64(capacity.data() + _VIRTUAL_DRIVE_CAPACITY::kOffCapacity);
    EXPECT_GE(bytes, (part->GetSize() + 2048 + 34) * 512);
    EXPECT_EQ(bytes % kMiB, 0u);
    EXPECT_EQ(GetU64(capacity.data() + _VIRTUAL_DRIVE_CAPACITY::kOffExtendedSize), 0u);

    // The virtual-machine acts refuse a record that names no folder.
    std::vector<uint8_t> vm(2887);
    EXPECT_EQ(Act(358, vm), 0x10060u);
    EXPECT_EQ(Act(361, vm), 0x10060u);
}

// Act 362 copies one image into another of the same size (qemu-img
// compares them); a smaller target is refused untouched; the move flag
// deletes the source after the copy.
TEST_F(VirtualDrives, CopyMakesAnEqualImage) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string source = m_work / "source.img";
    const std::string target = m_work / "target.img";
    const std::string small = m_work / "small.img";
    MakeImage(source, 40);
    MakeImage(target, 40);
    MakeImage(small, 30);
    ASSERT_EQ(RunShell("for o in 0 5 17 39; do head -c 700000 /dev/urandom | dd of=" +
                       Quote(source) + " bs=1M seek=$o conv=notrunc status=none; done"),
              0);
    using C = _VIRTUAL_DRIVE_COPY_INFO;
    auto copy = [&](const std::string& from, const std::string& to, uint32_t flags) {
        std::vector<uint8_t> r(sizeof(C));
        PutU32(r.data() + C::kOffFlags, flags);
        PathLocator(r.data() + C::kOffSourceLocation, from);
        PathLocator(r.data() + C::kOffTargetLocation, to);
        return Applied(362, r);
    };
    // In a step the copy only waits for the apply.
    {
        const std::string before = Sha256Of(target);
        void* out = nullptr;
        ASSERT_EQ(CStubMan::m_pMan->OpenStep(&out), 0u);
        auto* step = static_cast<CStubMan*>(out);
        std::vector<uint8_t> r(sizeof(C));
        PathLocator(r.data() + C::kOffSourceLocation, source);
        PathLocator(r.data() + C::kOffTargetLocation, target);
        EXPECT_EQ(step->ActCodes(362, r.data(), r.size()), 0u);
        EXPECT_EQ(Sha256Of(target), before);
        EXPECT_EQ(step->CloseStep(nullptr), 0u);
    }
    ASSERT_EQ(copy(source, target, 0), 0u);
    EXPECT_EQ(RunShell("qemu-img compare -q -f raw -F raw " + Quote(source) + " " + Quote(target)),
              0);

    const std::string smallSha = Sha256Of(small);
    const std::string sourceSha = Sha256Of(source);
    EXPECT_EQ(copy(source, small, 0), 0x10060u);
    EXPECT_EQ(Sha256Of(small), smallSha);
    EXPECT_NE(copy(m_work / "missing.img", target, 0x100), 0u);
    EXPECT_TRUE(Exists(target));
    EXPECT_EQ(Sha256Of(source), sourceSha);

    // A flat image has no parent to merge with; a connected one is not
    // merged at all.
    using M = _VIRTUAL_DRIVE_MERGE_INFO;
    std::vector<uint8_t> merge(sizeof(M));
    PutU32(merge.data() + M::kOffFlags, 0x3);
    PathLocator(merge.data() + M::kOffLocation, source);
    EXPECT_EQ(Applied(368, merge), 0x100A4u);
    EXPECT_EQ(Sha256Of(source), sourceSha);
    auto connect = DriveRecord(1, small, 0);
    ASSERT_EQ(Applied(350, connect), 0u);
    PathLocator(merge.data() + M::kOffLocation, small);
    EXPECT_EQ(Applied(368, merge), 0x1201Bu);

    // A failed move keeps its source; a done one deletes it.
    EXPECT_NE(copy(source, small, 0x100), 0u);
    EXPECT_TRUE(Exists(source));
    ASSERT_EQ(copy(source, target, 0x100), 0u);
    EXPECT_FALSE(Exists(source));
    EXPECT_TRUE(Exists(target));
}

// Act 352 connects several drives at once; when one of them is connected
// already, those this act registered are released again. Act 363 makes a
// new flat image with a drive's data.
TEST_F(VirtualDrives, ConnectSeveralAndConvert) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string x = m_work / "x.img";
    const std::string y = m_work / "y.img";
    MakeImage(x, 24);
    auto ry = DriveRecord(2, y, 24 * kMiB);
    ASSERT_EQ(Applied(350, ry), 0u);
    ASSERT_EQ(RunShell("head -c 3000000 /dev/urandom | dd of=" + Quote(x) +
                       " bs=1M seek=2 conv=notrunc status=none"),
              0);
    const std::string xSha = Sha256Of(x);
    using V = _VIRTUAL_DRIVES_INFO;
    auto several = [&](const std::vector<std::string>& paths) {
        std::vector<uint8_t> r(V::kOffLocations + paths.size() * sizeof(Loc));
        PutU32(r.data() + V::kOffDisksNumber, uint32_t(paths.size()));
        for (size_t i = 0; i < paths.size(); ++i) {
            PathLocator(r.data() + V::kOffLocations + i * sizeof(Loc), paths[i]);
        }
        return r;
    };
    const uint32_t disks = Computer()->GetEntries();
    auto both = several({x, y});
    EXPECT_EQ(Applied(352, both), 0x1201Bu);
    EXPECT_EQ(ListedDrives(), 1u) << "x, registered by the act, went again";
    EXPECT_EQ(Computer()->GetEntries(), disks);
    EXPECT_EQ(Sha256Of(x), xSha);
    auto one = several({x});
    ASSERT_EQ(Applied(352, one), 0u);
    EXPECT_EQ(ListedDrives(), 2u);
    ASSERT_NE(DriveDisk(x), nullptr);
    EXPECT_EQ(Computer()->GetEntries(), disks + 1);

    using C = _VIRTUAL_DRIVE_CONVERT_INFO;
    const std::string flat = m_work / "converted.img";
    std::vector<uint8_t> convert(sizeof(C));
    PathLocator(convert.data() + C::kOffSourceLocation, x);
    PutU32(convert.data() + C::kOffTargetDriveInfo, kVdFlat);
    PathLocator(convert.data() + C::kOffTargetLocation, flat);
    ASSERT_EQ(Applied(363, convert), 0u);
    EXPECT_EQ(RunShell("qemu-img compare -q -f raw -F raw " + Quote(x) + " " + Quote(flat)), 0);
    // A VHD target holds the same sectors; a target that is no file is
    // refused.
    const std::string vhd = m_work / "converted.vhd";
    PathLocator(convert.data() + C::kOffTargetLocation, vhd);
    PutU32(convert.data() + C::kOffTargetDriveInfo, kVdVhd);
    EXPECT_EQ(Applied(363, convert), 0u);
    EXPECT_EQ(RunShell("qemu-img compare -q -f raw -F vpc " + Quote(x) + " " + Quote(vhd)), 0);
    PutU32(convert.data() + C::kOffTargetLocation, 2);
    EXPECT_EQ(Applied(363, convert), 0x10060u);
}

// Act 354 deletes an image that is not connected at once, and a connected
// one only when its drive goes.
TEST_F(VirtualDrives, DeleteMarksTheImageFiles) {
    using D = _VIRTUAL_DRIVE_DELETE_INFO;
    auto remove = [&](const std::string& path) {
        std::vector<uint8_t> r(sizeof(D));
        PathLocator(r.data() + D::kOffLocation, path);
        return Applied(354, r);
    };
    const std::string loose = m_work / "loose.img";
    MakeImage(loose, 24);
    ASSERT_EQ(remove(loose), 0u);
    EXPECT_FALSE(Exists(loose));

    const std::string used = m_work / "used.img";
    auto r = DriveRecord(2, used, 24 * kMiB);
    ASSERT_EQ(Applied(350, r), 0u);
    ASSERT_EQ(remove(used), 0u);
    EXPECT_TRUE(Exists(used)) << "the connected drive keeps running";
    auto off = RemoveByLocator(used);
    ASSERT_EQ(Applied(351, off), 0u);
    EXPECT_FALSE(Exists(used));

    EXPECT_NE(remove(m_work / "never.img"), 0u);
}

// A drive connected by act 350 and let go is released exactly once: a
// second disconnect, a drive deferred twice, a stale deferred entry and a
// step that still shows the disk neither release it again nor leave a
// disk over a destroyed block (ASan watches the reads).
TEST_F(VirtualDrives, ConnectedDriveIsReleasedOnce) {
    const std::string a = m_work / "a.img";
    const std::string b = m_work / "b.img";
    auto ra = DriveRecord(2, a, 24 * kMiB);
    ASSERT_EQ(Applied(350, ra), 0u);
    auto off = RemoveByLocator(a);
    ASSERT_EQ(Applied(351, off), 0u);
    EXPECT_EQ(ListedDrives(), 0u);
    ASSERT_EQ(Applied(351, off), 0u) << "no drive is listed: nothing to do";

    // In one step: opened, let go, opened and let go again. The step and
    // the apply each defer the release; the drive goes once.
    {
        void* out = nullptr;
        ASSERT_EQ(CStubMan::m_pMan->OpenStep(&out), 0u);
        auto* step = static_cast<CStubMan*>(out);
        auto open = DriveRecord(1, a, 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(step->ActCodes(350, open.data(), open.size()), 0u) << i;
            ASSERT_EQ(step->ActCodes(351, off.data(), off.size()), 0u) << i;
        }
        EXPECT_EQ(ListedDrives(), 1u);
        ASSERT_EQ(step->ActCodes(262, nullptr, 0), 0u);
        EXPECT_EQ(ListedDrives(), 0u);
        if (CStubMan* left = CStubMan::m_pMan->GetNextMan()) {
            // Its own list named the block already released.
            auto rb = DriveRecord(2, b, 24 * kMiB);
            ASSERT_EQ(CStubMan::m_pMan->ActCodes(339, rb.data(), rb.size()), 0u);
            EXPECT_EQ(left->CloseStep(nullptr), 0u);
        }
    }

    // A step that connected a drive alone and is closed unapplied takes
    // the drive with it.
    {
        void* out = nullptr;
        ASSERT_EQ(CStubMan::m_pMan->OpenStep(&out), 0u);
        auto* step = static_cast<CStubMan*>(out);
        auto open = DriveRecord(1, a, 0);
        ASSERT_EQ(step->ActCodes(350, open.data(), open.size()), 0u);
        EXPECT_EQ(ListedDrives(), 1u);
        EXPECT_EQ(step->CloseStep(nullptr), 0u);
        EXPECT_EQ(ListedDrives(), 0u);
    }

    // A new drive is not released by anything left of the old one.
    auto ob = DriveRecord(::access(b.c_str(), F_OK) == 0 ? 1 : 2, b, 24 * kMiB);
    ASSERT_EQ(Applied(350, ob), 0u);
    EXPECT_EQ(ListedDrives(), 1u);
    CStubMan::m_pMan->ClearExtRWBlocksListToDestroy();
    EXPECT_EQ(ListedDrives(), 1u);
    // A rebuild of the first model connects it again.
    ASSERT_EQ(CStubMan::m_pMan->RebuildComputer(true), 0u);
    EXPECT_NE(DriveDisk(b), nullptr);
    EXPECT_EQ(ListedDrives(), 1u);

    // A step opened now shows the disk too; letting the drive go at once
    // from the first model while the step keeps its copy leaves it listed.
    void* out = nullptr;
    ASSERT_EQ(CStubMan::m_pMan->OpenStep(&out), 0u);
    auto* step = static_cast<CStubMan*>(out);
    CDisk* first = DriveDisk(b);
    ASSERT_NE(first, nullptr);
    api::IDeviceRWBlock* block = first->GetDiskRWBlock();
    CDisk* copy = step->GetComputer()->GetDiskByRWBlock(block);
    ASSERT_NE(copy, nullptr);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(CStubMan::m_pMan->stubDisconnectVHD(block, true, true, nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(ListedDrives(), 1u) << "the step still reads the drive";
    uint8_t sector[512];
    EXPECT_EQ(copy->GetDiskRWBlock()->ReadBytes(0, sector, sizeof sector, 0), 0);
    // Without keeping it in the later steps the drive goes from all.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(CStubMan::m_pMan->stubDisconnectVHD(block, true, false, nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(step->GetComputer()->GetDiskByRWBlock(block), nullptr);
    EXPECT_EQ(ListedDrives(), 0u);

    // The engine ends with a drive connected in two steps.
    auto oa = DriveRecord(1, a, 0);
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(CStubMan::m_pMan->CreateVHD(oa.data(), true, nullptr, false, false), 0u);
    CBaseObj::m_writeEnable = 0;
    ASSERT_NE(DriveDisk(a), nullptr);
    EXPECT_NE(step->GetComputer()->GetDiskByRWBlock(DriveDisk(a)->GetDiskRWBlock()), nullptr);
    EXPECT_EQ(stubDone(), 0u);
    EXPECT_EQ(g_VDList, nullptr);
}

// A data copy stopped after the k-th write, swept over k: the failure is
// reported, the source is never written, and what reached the target is
// the source's data at the same offsets.
TEST_F(VirtualDrives, CopyCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("cmp");
    const std::string source = m_work / "cut-source.img";
    MakeImage(source, 21);
    ASSERT_EQ(RunShell("head -c $((21*1024*1024)) /dev/urandom | dd of=" + Quote(source) +
                       " conv=notrunc status=none"),
              0);
    const std::string sourceSha = Sha256Of(source);
    _STUB_FILE_INFO file{};
    std::strcpy(file.path, source.c_str());
    // 21 MiB through a 2 MiB buffer: 11 writes.
    for (uint32_t k = 0; k <= 11; ++k) {
        const std::string target = m_work / ("cut-" + std::to_string(k) + ".img");
        MakeImage(target, 21);
        _STUB_FILE_INFO tf{};
        std::strcpy(tf.path, target.c_str());
        ImageRWBlock* from = nullptr;
        ImageRWBlock* to = nullptr;
        ASSERT_EQ(OpenLocalRWBlock(&file, kVdOpenReadOnly, 0, nullptr, 0, &from), 0u);
        ASSERT_EQ(OpenLocalRWBlock(&tf, 0, 0, nullptr, 0, &to), 0u);
        // The target's device goes away after k writes.
        struct Cut final : ImageRWBlock {
            ImageRWBlock* inner;
            uint32_t left;
            uint64_t GetNumberOfBytes() override { return inner->GetNumberOfBytes(); }
            uint32_t GetSectorSize() override { return inner->GetSectorSize(); }
            bool IsReadOnly() override { return false; }
            uint32_t ReadBytes(uint64_t o, void* b, size_t l) override {
                return inner->ReadBytes(o, b, l);
            }
            uint32_t WriteBytes(uint64_t o, const void* b, size_t l) override {
                if (left == 0) {
                    return 0x1001B;
                }
                --left;
                return inner->WriteBytes(o, b, l);
            }
            uint32_t IoControl(uint32_t c, const void* i, size_t il, void* out, size_t ol,
                               size_t* ret) override {
                return inner->IoControl(c, i, il, out, ol, ret);
            }
            void Destroy() override { inner->Destroy(); }
            uint32_t GetType() override { return 1; }
            uint32_t Commit() override { return 0; }
            void GetInfo(_VIRTUAL_DRIVE_BASIC_INFO* i) override { inner->GetInfo(i); }
            void GetLocator(Loc* l, bool s) override { inner->GetLocator(l, s); }
            bool CompareLocator(CModelRoot* m, const Loc* l) override {
                return inner->CompareLocator(m, l);
            }
            uint32_t GetAllocationBlockSize() override { return 0; }
            uint32_t QueryAllocatedBlocks(uint64_t, uint64_t, uint64_t*, bool*) override {
                return 0x10060;
            }
            uint32_t Check(void*) override { return 0; }
            uint64_t GetTotalFileSize() override { return inner->GetTotalFileSize(); }
            uint32_t SetDelete() override { return 0; }
            uint32_t GetNumberOfParentPaths() override { return 0; }
            const char* GetParentPath(uint32_t) override { return nullptr; }
            uint32_t SetParentPath(const char*) override { return 0; }
        } cut;
        cut.inner = to;
        cut.left = k;
        const uint32_t r = CStubMan::CopyAllocatedData(from, &cut);
        from->Destroy();
        to->Destroy();
        if (k < 11) {
            EXPECT_EQ(r, 0x1001Bu) << k;
        } else {
            EXPECT_EQ(r, 0u);
        }
        EXPECT_EQ(Sha256Of(source), sourceSha) << k;
        const uint64_t written = std::min<uint64_t>(uint64_t(k) * 2 * kMiB, 21 * kMiB);
        if (written != 0) {
            EXPECT_EQ(RunShell("cmp -n " + std::to_string(written) + " " + Quote(source) + " " +
                               Quote(target)),
                      0)
                << k;
        }
        ::unlink(target.c_str());
    }
}

// Acts 378 and 379: a locator's address text and back; the text is the
// engine's, given back with act 348.
TEST_F(VirtualDrives, LocatorAddressTexts) {
    std::vector<uint8_t> r(1863);
    PathLocator(r.data(), "/Volumes/x\\images\\a.img");
    ASSERT_EQ(Act(378, r), 0u);
    const char* text = reinterpret_cast<const char*>(uintptr_t(GetU64(r.data() + 1855)));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "/Volumes/x/images/a.img");
    _FREE_ACT_MEMORY_INFO release{};
    release.actCode = 378;
    release.record = uint64_t(uintptr_t(r.data()));
    ASSERT_EQ(stubAct(0, 348, &release, sizeof release), 0u);
    EXPECT_EQ(GetU64(r.data() + 1855), 0u);

    // An ESX disk: its text parses back to the same server, port and path.
    std::vector<uint8_t> esx(1863);
    PutU32(esx.data(), 2);
    std::strcpy(reinterpret_cast<char*>(esx.data() + 4), "esx.local");
    const uint16_t port = 8443;
    std::memcpy(esx.data() + 132, &port, 2);
    std::strcpy(reinterpret_cast<char*>(esx.data() + 906), "[ds1] vm/vm.vmdk");
    ASSERT_EQ(Act(378, esx), 0u);
    const std::string esxText = reinterpret_cast<const char*>(uintptr_t(GetU64(esx.data() + 1855)));
    EXPECT_EQ(esxText.rfind("esx://", 0), 0u) << esxText;
    // Act 379 reads its text inline, after the locator.
    std::vector<uint8_t> back(1855 + esxText.size() + 1);
    std::memcpy(back.data() + 1855, esxText.c_str(), esxText.size() + 1);
    ASSERT_EQ(Act(379, back), 0u);
    EXPECT_EQ(GetU32(back.data()), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + 4), "esx.local");
    uint16_t parsed = 0;
    std::memcpy(&parsed, back.data() + 132, 2);
    EXPECT_EQ(parsed, 8443);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + 906), "[ds1] vm/vm.vmdk");
    release.record = uint64_t(uintptr_t(esx.data()));
    ASSERT_EQ(stubAct(0, 348, &release, sizeof release), 0u);

    // A plain path parses to a kind-1 locator; no kind, no text.
    const std::string plain = "/tmp/b.img";
    std::memset(back.data() + 1855, 0, back.size() - 1855);
    std::memcpy(back.data() + 1855, plain.c_str(), plain.size() + 1);
    ASSERT_EQ(Act(379, back), 0u);
    EXPECT_EQ(GetU32(back.data()), kLocatorPath);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + Loc::kOffFilePath), "/tmp/b.img");
    std::vector<uint8_t> none(1863);
    PutU32(none.data(), 9);
    EXPECT_EQ(Act(378, none), 0x10060u);
    EXPECT_EQ(GetU64(none.data() + 1855), 0u);
    // A text that does not end inside the record, and one that names no
    // file, are refused.
    std::memset(none.data() + 1855, 'a', 8);
    EXPECT_EQ(Act(379, none), 0x10060u);
    std::memset(none.data() + 1855, 0, 8);
    EXPECT_EQ(Act(379, none), 0x10060u);
}

}  // namespace
