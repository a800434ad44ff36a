// The partition information record filled from disks made by sfdisk and
// sgdisk, read through the partitioning library's item tree; its tables; the
// format and conversion parameters; the size limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/guid_text.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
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
using I = _PARTITION_INFO;

// Ties these tests to the shared model fixture, which the tests use to make the image files, build
// the disk model from them and reach the module manager. Tests that need no disk use plain TEST
// instead.
class PartInfoTest : public ModelFixture {};

// Every field the model fills, for each entry of an sfdisk disk: its place
// as sfdisk wrote it, the numbers the system gives the partition's device,
// the type bytes, the neighbours and the state bits.
TEST_F(PartInfoTest, MbrRecordsAtTheirOffsets) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("mbr.img", 64);
    // The third entry is an extended partition over sectors 43008 to 108543. Both logical
    // partitions start 2048 sectors after the space before them ends, at 43008 + 2048 = 45056 and
    // 65536 + 2048 = 67584, which leaves room for the extra table sector that goes before a
    // logical partition.
    ASSERT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x1badd00d\\n"
                       "start=2048, size=20480, type=83\\n"
                       "start=22528, size=20480, type=17, bootable\\n"
                       "start=43008, size=65536, type=f\\n"
                       "start=45056, size=20480, type=83\\n"
                       "start=67584, size=20480, type=b\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CExtendedPartition* ext = disk->GetExtended();
    ASSERT_NE(ext, nullptr);

    // The expected record of one partition. The Linux number jumps from 3 to 5 because logical
    // partitions count from 5, however many primary slots are in use.
    struct Row {
        uint64_t start;
        uint64_t size;
        uint32_t linux;
        uint8_t visible;
        uint8_t stored;
        uint64_t flags;  // primary, extended, hidden, bootable
    };
    // The second row is the one where the two type bytes differ: sfdisk stores 0x17, and the
    // record also gives its visible form, 0x17 - 0x10 = 0x07. The rows are in the order in which
    // the walk below collects the partitions.
    const Row rows[] = {
        {2048, 20480, 1, 0x83, 0x83, kPartFlagPrimary},
        {22528, 20480, 2, 0x07, 0x17, kPartFlagPrimary | kPartFlagHidden | kPartFlagBootable},
        {43008, 65536, 3, 0x0F, 0x0F, kPartFlagPrimary | kPartFlagExtended},
        {45056, 20480, 5, 0x83, 0x83, 0},
        {67584, 20480, 6, 0x0B, 0x0B, 0},
    };
    // The walk goes through the disk's own list, drops free blocks, and puts the logical
    // partitions straight after the extended one. That gives indexes 0 to 2 to primary entries and
    // 3 and 4 to logical ones, and the index tests further down depend on it.
    std::vector<CPartition*> parts;
    for (CPartition* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p)) {
        if (!p->IsFreeSpace()) {
            parts.push_back(p);
        }
        if (p == ext) {
            for (CPartition* l = ext->GetFirstNotFreePartition(); l;
                 l = ext->GetNextNotFreePartition(l)) {
                parts.push_back(l);
            }
        }
    }
    ASSERT_EQ(parts.size(), std::size(rows));
    // Just these state bits are compared. The mask also holds the free, error and GPT/APT disk
    // bits, which no row expects, so a partition that wrongly carries one of them fails the
    // comparison.
    const uint64_t named = kPartFlagPrimary | kPartFlagExtended | kPartFlagHidden |
                           kPartFlagBootable | kPartFlagFreeSpace | kPartFlagError |
                           kPartFlagGptDisk | kPartFlagAptDisk;
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(rows[i].start);
        CPartition* p = parts[i];
        const auto r = PartRecord(p);
        const Row& row = rows[i];
        // The record carries the partition's handle, and its identifier separately holds the kind
        // and the start sector. The identifier is copied out with memcpy because it lies at a byte
        // offset in the raw record.
        EXPECT_EQ(r->u64(I::kOffSelf), p->GetHandle());
        ObjID_tag id{};
        std::memcpy(&id, r->raw + I::kOffId, sizeof id);
        EXPECT_EQ(id.kind, p->GetKind());
        EXPECT_EQ(id.start64, row.start);
        EXPECT_EQ(r->u64(I::kOffDiskHandle), disk->GetHandle());
        // Entries 3 and 4 are the logical partitions, so they name the extended partition as their
        // container. The extended partition itself does not and has 0 here.
        EXPECT_EQ(r->u64(I::kOffExtendedHandle), i >= 3 ? ext->GetHandle() : 0u);
        EXPECT_EQ(r->u64(I::kOffNewStart), row.start);
        // The end is the last sector that belongs to the partition, not the one after it: 2048 +
        // 20480 - 1 = 22527 for the first row.
        EXPECT_EQ(r->u64(I::kOffEnd), row.start + row.size - 1);
        EXPECT_EQ(r->u64(I::kOffSize), row.size);
        // The relative sector is compared for primary entries, where it equals the absolute start.
        // Logical partitions are left out, since the table stores their start relative to another
        // table sector.
        if (i < 3) {
            EXPECT_EQ(r->u64(I::kOffRelativeSector), row.start);
        }
        EXPECT_EQ(r->u32(I::kOffLinuxNumber), row.linux);
        EXPECT_EQ(r->u32(I::kOffPartNumber), p->GetPartNumber());
        EXPECT_EQ(r->u32(I::kOffDiskIndex), 0u);
        // The code has 1 in its high byte and the Linux number in the low byte, so the first
        // partition has 0x101 and the first logical one 0x105.
        EXPECT_EQ(r->u16(I::kOffDeviceCode), (1u << 8) + row.linux);
        EXPECT_EQ(r->u8(I::kOffPartMbrType), row.visible);
        EXPECT_EQ(r->u8(I::kOffHiddenMbrType), row.stored);
        EXPECT_EQ(r->u32(I::kOffSectorSize), 512u);
        EXPECT_EQ(r->u32(I::kOffIdWord), 0x1badd00du);
        EXPECT_EQ(r->u64(I::kOffPartFlags) & named, row.flags);
        EXPECT_EQ(r->u64(I::kOffCylinderBytes), disk->GetPhysicalCylinderSize() * 512);
        // All ones stands for a used size that is not known. The extended partition, index 2, is
        // the one entry expected to have it, and the other four must hold some other value.
        EXPECT_EQ(r->u64(I::kOffUsedSize) == ~uint64_t{0}, i == 2);
        // The used neighbours of the same list.
        const CPartition* prev = i == 0 || i == 3 ? nullptr : parts[i - 1];
        // Primary and logical partitions form two separate lists. The extended partition at index
        // 2 therefore has no next neighbour although a logical one follows it in the vector, and
        // index 3 has no previous one.
        const CPartition* next = i == 2 || i + 1 == parts.size() ? nullptr : parts[i + 1];
        EXPECT_EQ(r->u64(I::kOffPrevHandle), prev ? prev->GetHandle() : 0u);
        EXPECT_EQ(r->u64(I::kOffNextHandle), next ? next->GetHandle() : 0u);
        // The movement range holds the partition itself.
        EXPECT_LE(r->u64(I::kOffMinStart), row.start);
        // The largest end may equal the partition's own last sector, which is the case when there
        // is no room to move or grow to the right.
        EXPECT_GE(r->u64(I::kOffMaxEnd), row.start + row.size - 1);
    }

    // A free block: no device, no mount path, its own state bit.
    CPartition* free = disk->GetLastPartition();
    // This is the space behind the extended partition. Its device code is 0x100, the same high
    // byte as above with partition number 0, and the device name and mount path are empty strings.
    ASSERT_TRUE(free->IsFreeSpace());
    const auto r = PartRecord(free);
    EXPECT_EQ(r->u16(I::kOffDeviceCode), 0x100u);
    EXPECT_EQ(r->u8(I::kOffDeviceName), 0u);
    EXPECT_EQ(r->u8(I::kOffMountPoint), 0u);
    EXPECT_EQ(r->u64(I::kOffPartFlags) & named, kPartFlagPrimary | kPartFlagFreeSpace);
    m_man->GetComputer()->DeleteEntry(disk);
}

// The GPT identity fields equal what sgdisk reports.
TEST_F(PartInfoTest, GptRecordsCarryTheTablesIdentity) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Truncated("gpt.img", 64);
    // Partition 2 gets start 0, which sgdisk takes as the first free place, and attribute bit 60.
    // Partition 1 keeps attributes of 0, so both a set and an unset value are compared below.
    ASSERT_EQ(RunShell("sgdisk -o -n 1:2048:+8M -t 1:ef00 -n 2:0:+16M -t 2:0700 -A 2:set:60 " +
                       Quote(image) + " >/dev/null"),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    // Turns the text that sgdisk prints into the 16 bytes of a base::Guid as it lies in memory, so
    // that it can be compared with the bytes of the record. A lambda that returns a value cannot
    // use ASSERT, so a bad text is reported and the test goes on.
    auto guidOf = [](const std::string& text) {
        base::Guid g{};
        EXPECT_TRUE(base::ParseGuid(text, &g)) << text;
        std::vector<uint8_t> bytes(16);
        std::memcpy(bytes.data(), &g, 16);
        return bytes;
    };
    auto field = [](const I& r, size_t off) {
        return std::vector<uint8_t>(r.raw + off, r.raw + off + 16);
    };
    std::string out;
    ASSERT_EQ(RunShellStdout("sgdisk -p " + Quote(image), &out), 0);
    // The match holds iterators into the string that was searched, not copies. Each captured part
    // is turned into bytes before that string changes or goes out of scope, and the loop below
    // searches a string of its own in each round.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Disk identifier \\(GUID\\): (\\S+)")));
    const std::vector<uint8_t> diskGuid = guidOf(m[1]);

    const char* descs[] = {"EFI System Partition", "Microsoft Basic Data Partition"};
    const uint64_t attributes[] = {0, 1ull << 60};
    uint32_t n = 0;
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
         p = disk->GetNextNotFreePartitionEx(p)) {
        ++n;
        // Stops the test before n - 1 can run past the two-element tables, should the model report
        // more partitions than were made.
        ASSERT_LE(n, 2u);
        SCOPED_TRACE(n);
        std::string info;
        ASSERT_EQ(RunShellStdout("sgdisk -i " + std::to_string(n) + " " + Quote(image), &info), 0);
        ASSERT_TRUE(std::regex_search(info, m, std::regex("Partition unique GUID: (\\S+)")));
        const std::vector<uint8_t> unique = guidOf(m[1]);
        ASSERT_TRUE(std::regex_search(info, m, std::regex("Partition GUID code: (\\S+)")));
        const std::vector<uint8_t> type = guidOf(m[1]);
        const auto r = PartRecord(p);
        // The disk's GUID is the same in both records, while the partition GUID and the type GUID
        // come from sgdisk's report on that one entry.
        EXPECT_EQ(field(*r, I::kOffDiskGptGuid), diskGuid);
        EXPECT_EQ(field(*r, I::kOffPartGuid), unique);
        EXPECT_EQ(field(*r, I::kOffPartTypeGuid), type);
        // The entry word counts from 1, as sgdisk does, and here it equals the Linux number as
        // well.
        EXPECT_EQ(r->u32(I::kOffGptEntryWord), n);
        EXPECT_EQ(r->u64(I::kOffGptAttributes), attributes[n - 1]);
        char desc[I::kGptTypeNameSize];
        r->Text(I::kOffGptTypeName, sizeof desc, desc);
        EXPECT_STREQ(desc, descs[n - 1]);
        EXPECT_NE(r->u64(I::kOffPartFlags) & kPartFlagGptDisk, 0u);
        EXPECT_EQ(r->u64(I::kOffPartFlags) & kPartFlagRetained, 0u);
        EXPECT_EQ(r->u32(I::kOffLinuxNumber), n);
    }
    EXPECT_EQ(n, 2u);
    m_man->GetComputer()->DeleteEntry(disk);
}

// A caller's record may name another partition; a handle that names none
// is refused, and the caller still gets the cached record.
TEST_F(PartInfoTest, CallersRecordNamingAnotherPartition) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Truncated("gpt.img", 64);
    ASSERT_EQ(RunShell("sgdisk -o -n 1:2048:+8M -n 2:0:+8M " + Quote(image) + " >/dev/null"), 0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* first = disk->GetFirstNotFreePartitionEx();
    CPartition* second = disk->GetNextNotFreePartitionEx(first);
    ASSERT_NE(second, nullptr);

    auto info = std::make_unique<_PARTITION_INFO>();
    // GetInfo reads requests out of the record before it fills it, such as the reference handle
    // and the request flags. Bytes left over from an earlier call would be taken as requests, so
    // the record is cleared before each new one.
    std::memset(info->raw, 0, sizeof info->raw);
    info->set_u64(I::kOffReference, second->GetHandle());
    EXPECT_EQ(first->GetInfo(info.get(), 0, 0, 0), 0u);
    // The record now mixes two partitions. Its own handle stays that of the partition that was
    // asked, while the identifier and the movement range come from the one it refers to, with the
    // range set to exactly that partition's start and end.
    EXPECT_EQ(info->u64(I::kOffSelf), first->GetHandle());
    EXPECT_EQ(info->u64(I::kOffReference), second->GetHandle());
    ObjID_tag id{};
    std::memcpy(&id, info->raw + I::kOffId, sizeof id);
    EXPECT_EQ(id.start64, second->GetStart());
    EXPECT_EQ(info->u64(I::kOffMinStart), second->GetStart());
    EXPECT_EQ(info->u64(I::kOffMaxEnd), second->GetEnd());

    // The first value is a real handle, but of a disk and not of a partition. The second is a
    // partition's handle with some bits flipped. Both must be refused in the same way.
    const uint64_t forged[] = {disk->GetHandle(), second->GetHandle() ^ 0x5A5A0000ull};
    for (uint64_t handle : forged) {
        std::memset(info->raw, 0, sizeof info->raw);
        info->set_u64(I::kOffReference, handle);
        EXPECT_EQ(first->GetInfo(info.get(), 0, 0, 0), api::kEngPartNotValid);
        // The error code does not mean an empty record: the handle and the start are those of the
        // partition that was asked, so a caller has to look at the return value to learn that its
        // reference was refused.
        EXPECT_EQ(info->u64(I::kOffSelf), first->GetHandle());
        EXPECT_EQ(info->u64(I::kOffNewStart), first->GetStart());
    }
    // Request bit 25: the stored type byte in its hidden form.
    std::memset(info->raw, 0, sizeof info->raw);
    info->set_u32(I::kOffRequestFlags, 1u << 25);
    EXPECT_EQ(first->GetInfo(info.get(), 0, 0, 0), 0u);
    EXPECT_EQ(info->u8(I::kOffHiddenMbrType),
              CPartition::GetTypeHidden(info->u8(I::kOffPartMbrType)));
    m_man->GetComputer()->DeleteEntry(disk);
}

TEST(PartInfoTables, LengthsAndTypeNames) {
    // The expected length of a serial number in bytes and of a label in characters for one
    // file-system code.
    struct Lengths {
        uint8_t type;
        uint8_t serial;
        uint8_t label;
    };
    const Lengths lengths[] = {
        {kFsFat16, 4, 11}, {kFsFat32, 4, 11},   {kFsApfs, 16, 32}, {kFsNtfs, 8, 32},
        {kFsExt2, 16, 15}, {kFsSwap, 16, 16},   {kFsExt3, 16, 15}, {kFsHfs, 8, 32},
        {kFsExt4, 16, 15}, {kFsExFat, 4, 15},   {kFsReFs, 8, 32},  {kFsXfs, 16, 12},
        {kFsReFs3, 8, 32}, {kFsBtrFs, 16, 255}, {9, 8, 16},        {30, 8, 16},
    };
    for (const Lengths& l : lengths) {
        // The type is cast to int for the message because a uint8_t would be printed as a
        // character.
        EXPECT_EQ(CPartition::GetSerialNumberBytes(l.type), l.serial) << int(l.type);
        EXPECT_EQ(CPartition::GetLabelSymbols(l.type), l.label) << int(l.type);
    }
    base::Guid g{};
    ASSERT_TRUE(base::ParseGuid("5361644D-6163-11AA-AA11-00306543ECAC", &g));
    EXPECT_STREQ(CPartition::GetGptPartTypeDesc(reinterpret_cast<const uint8_t*>(&g)),
                 "Apple Kernel Core Dump Partition");
    ASSERT_TRUE(base::ParseGuid("01234567-89AB-CDEF-0123-456789ABCDEF", &g));
    EXPECT_STREQ(CPartition::GetGptPartTypeDesc(reinterpret_cast<const uint8_t*>(&g)), "");
    // A GUID of all zeros has a description of its own, while the unknown one above gives an empty
    // string and not a null pointer.
    const uint8_t zero[16] = {};
    EXPECT_STREQ(CPartition::GetGptPartTypeDesc(zero), "Unused partition");
    EXPECT_STREQ(CPartition::GetLdmPartTypeDesc(0x05), "Spanned");
    EXPECT_STREQ(CPartition::GetLdmPartTypeDesc(0x03), "Multiple Simple");
    EXPECT_STREQ(CPartition::GetLdmPartTypeDesc(0), "Unknown");
    EXPECT_STREQ(CPartition::GetLvmPartTypeDesc(4), "Snapshot (Original)");
    EXPECT_STREQ(CPartition::GetLvmPartTypeDesc(7), "Unknown");

    ACT_FLAGS flags{};
    // A null result pointer is answered with an error code instead of being written through.
    EXPECT_EQ(CPartition::GetFormatFlags(kFsNtfs, nullptr), api::kEngBadParam);
    EXPECT_EQ(CPartition::GetFormatFlags(kFsReFs3, &flags), 0u);
    EXPECT_EQ(flags.W, 0x1100000u);
    // The same variable is used again on purpose: it still holds 0x1100000 from the call before,
    // so the 0 expected below shows that the flags are written even for a type that has none.
    EXPECT_EQ(CPartition::GetFormatFlags(kFsXfs, &flags), 0u);
    EXPECT_EQ(flags.W, 0u);
}

// A formatter that takes every type but ReFS: 1 to 128 sectors per cluster,
// 8 by default.
class FormattableVolume : public CBasicVolume {
public:
    // GetFormatInfo and GetConvertInfo get their cluster limits here. When a type is refused the
    // four outputs are left untouched, and GetFormatInfo hands the same error code on to its
    // caller.
    uint32_t GetFormatVozdSdkParams(uint8_t type, uint32_t* minCluster, uint32_t* maxCluster,
                                    uint32_t* mask, uint32_t* defCluster) override {
        if (type == kFsReFs || type == kFsReFs3) {
            return api::kEngUnknownPartType;
        }
        *minCluster = 1;
        *maxCluster = 128;
        *mask = 0;
        *defCluster = 8;
        return 0;
    }
    // Sets the size with no disk behind the volume. The last sector is inclusive, so 0x80000
    // sectors from 2048 end at 2048 + 0x80000 - 1; a size of 0 would put the end before the start.
    void SetSize(uint64_t sectors) {
        m_entry.firstSector = 2048;
        m_entry.lastSector = 2048 + sectors - 1;
    }
};

TEST(PartFormatInfo, ClusterSizesAndConversionTargets) {
    FormattableVolume v;
    auto info = std::make_unique<_PARTITION_INFO>();
    struct Fat32 {
        uint64_t sectors;
        uint32_t cluster;
    };
    // The sizes sit on the steps of the FAT32 table. With 512-byte sectors, 0x80000 is 256 MiB,
    // 0x1000000 is 8 GiB and 0x2000000 is 16 GiB. One sector below the first step gives 4 sectors
    // per cluster and the step itself gives 8, so the lower bound of a range belongs to it.
    for (Fat32 c :
         {Fat32{0x7FFFF, 4}, Fat32{0x80000, 8}, Fat32{0x1000000, 16}, Fat32{0x2000000, 32}}) {
        v.SetSize(c.sectors);
        std::memset(info->raw, 0, sizeof info->raw);
        info->set_u8(I::kOffFSType, kFsFat32);
        ASSERT_EQ(v.GetFormatInfo(info.get()), 0u);
        EXPECT_EQ(info->u32(I::kOffClusterSize), c.cluster) << c.sectors;
        EXPECT_EQ(info->u8(I::kOffFATCount), 2u);
    }
    std::memset(info->raw, 0, sizeof info->raw);
    info->set_u8(I::kOffFSType, kFsBackupHaven);  // formatted as NTFS
    // The size in the request drives the parameter checked at offset 12 below: 4000 gives 1000, a
    // quarter of it. The cluster size of 8 is the default that the test's formatter returns.
    info->set_u64(I::kOffFsSize, 4000);
    ASSERT_EQ(v.GetFormatInfo(info.get()), 0u);
    EXPECT_EQ(info->u8(I::kOffFATCount), 0u);
    EXPECT_EQ(info->u32(I::kOffReservedSectors), 8u);
    EXPECT_EQ(info->u32(I::kOffRootEnries), 16u);
    EXPECT_EQ(info->u32(I::kOffFormatParams + 12), 1000u);
    EXPECT_EQ(info->u32(I::kOffClusterSize), 8u);
    // Only the type is changed; the rest of the record keeps the values from the call before. The
    // refusal therefore comes from the formatter and not from an empty request.
    info->set_u8(I::kOffFSType, kFsReFs);
    EXPECT_EQ(v.GetFormatInfo(info.get()), api::kEngUnknownPartType);
    // A plain partition's formatter takes nothing yet.
    CBasicVolume plain;
    info->set_u8(I::kOffFSType, kFsNtfs);
    EXPECT_EQ(plain.GetFormatInfo(info.get()), api::kEngUnknownPartType);
}

// The conversion word of a volume on a disk: NTFS may become FAT, HFS, not
// ReFS (the formatter refuses it); bit 11 is never given.
TEST_F(PartInfoTest, ConversionTargetsFollowTheFormatter) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Truncated("gpt.img", 64);
    ASSERT_EQ(RunShell("sgdisk -o -n 1:2048:+8M " + Quote(image) + " >/dev/null"), 0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    // The entry of the real partition is copied and used to create a second volume object with the
    // same place on the disk, but with the test's own formatter.
    tag_Partition e{};
    ASSERT_EQ(disk->GetFirstNotFreePartitionEx()->GetParams(&e), 0u);
    auto* v = new FormattableVolume();
    ASSERT_EQ(v->Create(disk, &e), 0u);
    auto info = std::make_unique<_PARTITION_INFO>();
    std::memset(info->raw, 0, sizeof info->raw);
    info->set_u8(I::kOffFSType, kFsNtfs);
    info->set_u16(I::kOffConvert, 1u << 5);  // outside every target set: kept
    ASSERT_EQ(v->GetConvertInfo(info.get()), 0u);
    // Bits 0, 1, 3 and 9 are the targets given to NTFS here. Bit 5 was in the word before the call
    // and survives, which makes 0x22B in all, so the call changes its own bits and does not
    // overwrite the word.
    EXPECT_EQ(info->u16(I::kOffConvert), (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5) | (1u << 9));
    EXPECT_EQ(info->u32(I::kOffClusterSize), 8u);
    // The test made this volume with new and frees it itself; creating it on the disk did not hand
    // it over.
    delete v;
    m_man->GetComputer()->DeleteEntry(disk);
}

TEST(PartLimits, FileSystemSizeRules) {
    // The settings are static and shared by all tests in the program. Bit 43 chooses the FAT32
    // limit, so it is cleared before the table is checked, set for a single case, and cleared
    // again.
    CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                 CModelRoot::m_Layout.u64(layout::kOffOptions64) & ~(1ull << 43));
    struct Case {
        bool formatted;
        uint8_t type;
        uint64_t size;
        uint32_t spc;
        uint32_t sector;
        uint64_t limit;
    };
    const uint64_t all = ~uint64_t{0};
    // 0x800000000 bytes are 32 GiB, which makes 67108864 sectors of 512 bytes.
    const uint64_t cap32 = 0x800000000ull / 512;
    // For NTFS the limit grows with the cluster: 12 sectors, not a power of two, count as 8, and 0
    // counts as 1. A FAT32 volume already 5 sectors over the cap gets its own size as the limit,
    // so the limit does not fall below what exists. With 4096-byte sectors the same 32 GiB are
    // 8388608 sectors.
    const Case cases[] = {
        {true, kFsNtfs, 100, 8, 512, 0xFFFCD000ull * 8},
        {true, kFsNtfs, 100, 12, 512, 0xFFFCD000ull * 8},
        {true, kFsNtfs, 100, 0, 512, 0xFFFCD000ull},
        {true, kFsExt4, 100, 8, 512, all},
        {true, kFsFat32, 100, 8, 512, cap32},
        {true, kFsFat32, cap32 + 5, 8, 512, cap32 + 5},
        {false, kFsFat32, 100, 8, 512, cap32},
        {true, kFsFat16, 100, 8, 4096, 0x800000000ull / 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPartition::GetMaxFSSize(c.formatted, true, c.type, c.size, c.spc, c.sector),
                  c.limit)
            << int(c.type) << " " << c.size << " " << c.spc;
    }
    // With the second argument false there is no limit at all, even for FAT32, which is shown by
    // all ones.
    EXPECT_EQ(CPartition::GetMaxFSSize(false, false, kFsFat32, 100, 8, 512), all);
    CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                 CModelRoot::m_Layout.u64(layout::kOffOptions64) | (1ull << 43));
    // With bit 43 set the FAT32 limit is no longer 32 GiB but the largest sector count that fits
    // in 32 bits.
    EXPECT_EQ(CPartition::GetMaxFSSize(true, true, kFsFat32, 100, 8, 512), 0xFFFFFFFFull);
    CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                 CModelRoot::m_Layout.u64(layout::kOffOptions64) & ~(1ull << 43));

    // Both answers describe a cluster of 64 KiB: 128 * 512 and 16 * 4096 are 65536 bytes.
    EXPECT_EQ(CPartition::GetMaxSectorsPerCluster(512), 128u);
    EXPECT_EQ(CPartition::GetMaxSectorsPerCluster(4096), 16u);
    const uint64_t gib = (1ull << 30) / 512;
    // The cases mark where FAT16 stops being enough. Clusters of 128 sectors reach up to, but not
    // including, 4 GiB, so 3 GiB passes and 4 GiB does not. Clusters of 64 sectors reach half as
    // far: 3 GiB is too much and one sector under 2 GiB still fits.
    EXPECT_FALSE(CPartition::IsConvertToFat32Required(3 * gib, 128, 512));
    EXPECT_TRUE(CPartition::IsConvertToFat32Required(3 * gib, 64, 512));
    EXPECT_TRUE(CPartition::IsConvertToFat32Required(4 * gib, 128, 512));
    EXPECT_FALSE(CPartition::IsConvertToFat32Required(2 * gib - 1, 64, 512));
}

// A free block's minimum is one cylinder, rounded to the logical one.
TEST_F(PartInfoTest, FreeBlockMinimumAndFixedPartitions) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Truncated("gpt.img", 64);
    ASSERT_EQ(RunShell("sgdisk -o -n 1:2048:+8M " + Quote(image) + " >/dev/null"), 0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* free = disk->GetLastPartition();
    ASSERT_TRUE(free->IsFreeSpace());
    const uint64_t physical = disk->GetPhysicalCylinderSize();
    const uint64_t logical = disk->GetLogicalCylinderSize();
    uint64_t expected = physical;
    // Rounds up to a whole logical cylinder: 16065 sectors with a logical cylinder of 2048 would
    // become (16065 + 2047) / 2048 * 2048 = 16384. The test for 0 keeps the division from failing
    // on a disk that has no logical cylinder.
    if (logical != 0) {
        expected = (expected + logical - 1) / logical * logical;
    }
    // The second argument asks for the rounding; with 0 the plain physical cylinder is given. Both
    // results are capped at the size of the block, which may be smaller than a cylinder.
    EXPECT_EQ(free->GetMinSize(nullptr, 1), std::min(expected, free->GetSize()));
    EXPECT_EQ(free->GetMinSize(nullptr, 0), std::min(physical, free->GetSize()));
    // No resize back-end takes a partition yet: its minimum is its size.
    CPartition* used = disk->GetFirstNotFreePartitionEx();
    EXPECT_EQ(used->GetMinSize(nullptr, 1), used->GetSize());
    EXPECT_EQ(used->GetMaxSize(), used->GetSize());
    m_man->GetComputer()->DeleteEntry(disk);
}

// --- types, boot flags and hiding ------------------------------------------

int32_t g_answer = 0;
std::vector<int32_t> g_questions;
// Stands in for the user's reply. The hook is a plain function pointer and cannot carry state, so
// the reply to give and the questions asked are kept in globals.
int32_t Answer(int32_t question, int32_t*) {
    g_questions.push_back(question);
    return g_answer;
}

// Puts the test's reply in place for one scope and returns the previous hook on leaving it, also
// when a failed ASSERT ends the test early. The list of questions is emptied on entry, so a scope
// sees just its own questions.
class CritAnsSwap {
public:
    explicit CritAnsSwap(int32_t answer) : m_saved(CritAns) {
        g_answer = answer;
        g_questions.clear();
        CritAns = &Answer;
    }
    ~CritAnsSwap() { CritAns = m_saved; }

private:
    CritAnsProc m_saved;
};

// A volume whose file-system code and size the test sets.
class TypedVolume : public CBasicVolume {
public:
    // Writes the code straight into the volume's own record, so that a volume can pass for NTFS or
    // FAT32 with no file system on the image.
    void SetCode(uint8_t code) { m_info.set_u8(_PARTITION_INFO::kOffFSType, code); }
};

TEST(PartTypes, HiddenAndVisibleForms) {
    struct Form {
        uint8_t type;
        uint8_t hidden;
        uint8_t visible;
        bool isHidden;
    };
    // A hidden form differs from the visible one in bit 4, value 0x10. That adds for 0x07 to 0x17
    // and 0x27 to 0x37, but subtracts for 0xDE to 0xCE and 0xFE to 0xEE. The extended types 0x05
    // and 0x0F and the empty type 0x00 have no hidden form and come back unchanged.
    const Form forms[] = {
        {0x07, 0x17, 0x07, false}, {0x17, 0x17, 0x07, true},  {0xDE, 0xCE, 0xDE, false},
        {0xCE, 0xCE, 0xDE, true},  {0x05, 0x05, 0x05, false}, {0x0F, 0x0F, 0x0F, false},
        {0x27, 0x37, 0x27, false}, {0x37, 0x37, 0x27, true},  {0xEE, 0xEE, 0xFE, true},
        {0xFE, 0xEE, 0xFE, false}, {0x00, 0x00, 0x00, false},
    };
    for (const Form& f : forms) {
        EXPECT_EQ(CPartition::GetTypeHidden(f.type), f.hidden) << int(f.type);
        EXPECT_EQ(CPartition::GetTypeUnHidden(f.type), f.visible) << int(f.type);
        EXPECT_EQ(CPartition::IsHidden(f.type), f.isHidden) << int(f.type);
    }
}

// Changes stay in the model: the image is not written.
TEST_F(PartInfoTest, HidingAndBootFlagsChangeTheModelOnly) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("mbr.img", 64);
    ASSERT_EQ(RunShell("printf 'label: dos\\n"
                       "start=2048, size=20480, type=7, bootable\\n"
                       "start=22528, size=20480, type=b\\n"
                       "start=43008, size=20480, type=f\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    // The hash is taken before the model is built, so a write made while the disk is being read in
    // would be noticed too.
    const std::string before = plat::testing::SparseSha256Of(image);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* ntfs = disk->GetFirstNotFreePartition();
    CPartition* fat = disk->GetNextNotFreePartition(ntfs);
    CPartition* ext = disk->GetExtended();
    ASSERT_TRUE(ntfs && fat && ext);
    // The write switch is static and outlives this test, so its value is kept and put back once
    // the questions have been checked.
    const uint32_t writeEnable = CBaseObj::m_writeEnable;
    CBaseObj::m_writeEnable = 0;  // planning: the user is asked
    {
        CritAnsSwap no(0);
        // A refusal must leave the model as it was, so after each of the three calls the state is
        // read back as well as the code.
        EXPECT_EQ(ntfs->HidePartition(1), kBioErrAborted);
        EXPECT_EQ(ntfs->GetType(), 0x07);
        EXPECT_EQ(g_questions, std::vector<int32_t>{273});
        EXPECT_EQ(fat->MakeBootable(1), kBioErrAborted);
        EXPECT_FALSE(fat->IsBootable());
        EXPECT_EQ(ntfs->MakeNotBootable(1), kBioErrAborted);
        EXPECT_TRUE(ntfs->IsBootable());
        // The list grows over the whole scope: hiding asks question 273, making a partition
        // bootable asks 1, and taking the boot flag away asks 273 again.
        EXPECT_EQ(g_questions, (std::vector<int32_t>{273, 1, 273}));
    }
    {
        CritAnsSwap yes(1);
        EXPECT_EQ(ntfs->HidePartition(1), 0u);
        EXPECT_EQ(ntfs->GetType(), 0x17);
        EXPECT_TRUE(ntfs->IsHidden());
        // The type is held by the partition and shown in its record, and both must change
        // together.
        EXPECT_EQ(ntfs->GetInfoPtr()->u8(I::kOffHiddenMbrType), 0x17);
        EXPECT_EQ(fat->MakeBootable(1), 0u);
        EXPECT_TRUE(fat->IsBootable());
    }
    CBaseObj::m_writeEnable = writeEnable;
    EXPECT_EQ(ntfs->UnHidePartition(), 0u);
    EXPECT_EQ(ntfs->GetType(), 0x07);
    // The extended partition has type 0x0F, which has no hidden form, so hiding is not offered for
    // it.
    EXPECT_FALSE(ext->IsHideEnable());
    EXPECT_TRUE(fat->IsHideEnable());
    EXPECT_EQ(fat->SetActivePartition(0), 0u);
    EXPECT_FALSE(fat->IsBootable());
    // The boot state is checked twice, through the method and in the record's flag word, because
    // callers can read either one.
    EXPECT_EQ(fat->GetInfoPtr()->u64(I::kOffPartFlags) & kPartFlagBootable, 0u);
    EXPECT_EQ(fat->SetActivePartition(1), 0u);
    EXPECT_NE(fat->GetInfoPtr()->u64(I::kOffPartFlags) & kPartFlagBootable, 0u);
    // An erroneous entry keeps its type and cannot be made active.
    fat->MarkError(1);
    // Hiding an erroneous entry reports success although nothing changes, so the type has to be
    // read to see the effect. Making it active, in contrast, returns an error.
    EXPECT_EQ(fat->HidePartition(0), 0u);
    EXPECT_EQ(fat->GetType(), 0x0B);
    EXPECT_EQ(fat->SetActivePartition(1), api::kEngPartNotValid);
    fat->MarkError(0);
    // The disk has an MBR, so there is no place for GPT attributes: setting them is refused and
    // reading them gives 0.
    EXPECT_EQ(fat->SetGPTAttributes(1), kBioErrNotForThisObject);
    EXPECT_EQ(fat->GetGPTAttributes(), 0u);

    // The two checks cover different things: the counter sees writes that go through the model's
    // device, and the hash sees a change to the file by whatever way.
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    m_man->GetComputer()->DeleteEntry(disk);
}

// The Windows system partition on MBR: an active NTFS of 90 MiB up to, not
// including, 551 MiB.
TEST_F(PartInfoTest, WindowsSystemPartitionBySize) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("mbr.img", 1024);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=20480, type=83\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    struct Case {
        uint64_t mib;
        bool active;
        uint8_t code;
        bool msr;
    };
    // The sizes lie on both sides of the two bounds: 89 is out and 90 is in, 550 is in and 551 is
    // out. The last two rows have a fitting size and fail for one other reason each, a missing
    // boot flag and a file system other than NTFS.
    const Case cases[] = {
        {90, true, kFsNtfs, true},  {551, true, kFsNtfs, false},  {550, true, kFsNtfs, true},
        {89, true, kFsNtfs, false}, {100, false, kFsNtfs, false}, {100, true, kFsFat32, false},
    };
    for (const Case& c : cases) {
        tag_Partition e{};
        e.type = 0x07;
        e.firstSector = 40960;
        // A MiB is 2048 sectors of 512 bytes, so 90 MiB from sector 40960 end at 40960 + 184320 -
        // 1 = 225279. The start lies behind the partition that sfdisk made, which ends at 22527.
        e.lastSector = 40960 + c.mib * 2048 - 1;
        // One byte holds both the state bits and, from bit 5 up, the slot in the table. This entry
        // is made up and stands in no table, so it carries the value for no slot.
        e.flags = uint8_t(kEntryPrimary | (c.active ? kEntryBootable : 0) | kNoSlot << 5);
        TypedVolume v;
        ASSERT_EQ(v.Create(disk, &e), 0u);
        v.SetCode(c.code);
        EXPECT_EQ(v.IsMsr(), c.msr) << c.mib << " " << c.active << " " << int(c.code);
    }
    m_man->GetComputer()->DeleteEntry(disk);
}

TEST_F(PartInfoTest, GptAttributesAndIdentity) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Truncated("gpt.img", 64);
    ASSERT_EQ(RunShell("sgdisk -o -n 1:2048:+8M -t 1:0700 -A 1:set:60 -n 2:0:+8M -t 2:0700 " +
                       Quote(image) + " >/dev/null"),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* first = disk->GetFirstNotFreePartitionEx();
    CPartition* second = disk->GetNextNotFreePartitionEx(first);
    ASSERT_NE(second, nullptr);
    // Read from the table.
    EXPECT_EQ(first->GetGPTAttributes(), 1ull << 60);
    // Bit 60 marks a basic data partition as read-only and bit 62 as hidden, so the first leaves
    // the partition visible and the second hides it.
    EXPECT_FALSE(first->IsHidden());
    EXPECT_EQ(first->SetGPTAttributes(1ull << 62), 0u);
    EXPECT_TRUE(first->IsHidden());
    EXPECT_TRUE(first->IsSupported());
    EXPECT_FALSE(first->IsGptEfi());

    // A new partition's attributes: none for basic data, "no letter" only
    // for the hidden backup partition.
    tag_Partition e{};
    ASSERT_EQ(second->GetParams(&e), 0u);
    struct Case {
        const char* type;
        uint64_t attributes;
    };
    const Case cases[] = {{"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0},
                          {"DC3AA867-F13F-4A13-5645-524944414EBC", 1ull << 63},
                          {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0}};
    // Each volume is new and has had no attributes set, so the first answer is derived from its
    // type GUID. Once 0 has been set, that 0 is returned even for the type whose default is bit
    // 63: a value that was set wins over the default, and 0 counts as set.
    for (const Case& c : cases) {
        CBasicVolume v;
        ASSERT_EQ(v.Create(disk, &e), 0u);
        base::Guid g{};
        ASSERT_TRUE(base::ParseGuid(c.type, &g));
        v.SetVolumeGptTypeGUID(reinterpret_cast<const uint8_t*>(&g));
        EXPECT_EQ(v.GetGPTAttributes(), c.attributes) << c.type;
        EXPECT_EQ(v.SetGPTAttributes(0), 0u);
        EXPECT_EQ(v.GetGPTAttributes(), 0u);
    }

    const uint8_t* own = first->GetVolumeGptGUID();
    // A null GUID counts as unique and one of all zeros does not. The second argument leaves the
    // partition itself out of the search: its own GUID is unique with 1 and taken with 0, while
    // the GUID of its neighbour is taken even with 1.
    EXPECT_TRUE(first->IsGptGUIDUnique(nullptr, 0));
    EXPECT_TRUE(first->IsGptGUIDUnique(own, 1));
    EXPECT_FALSE(first->IsGptGUIDUnique(own, 0));
    EXPECT_FALSE(first->IsGptGUIDUnique(second->GetVolumeGptGUID(), 1));
    const uint8_t zero[16] = {};
    EXPECT_FALSE(first->IsGptGUIDUnique(zero, 1));
    m_man->GetComputer()->DeleteEntry(disk);
}

TEST(PartTypes, SupportedTypesFollowTheSettings) {
    // The place in the raw settings of the text that lists the supported type bytes. The 256 bytes
    // from here are saved, replaced and put back, as the settings are shared with other tests.
    constexpr size_t kOffGeneric = 12423;
    char saved[256];
    std::memcpy(saved, CModelRoot::m_Layout.raw + kOffGeneric, sizeof saved);
    EXPECT_TRUE(CPartition::IsSupported(uint8_t{0}));
    std::memset(CModelRoot::m_Layout.raw + kOffGeneric, 0, sizeof saved);
    // The blank after the second comma is part of the test: 0xAF must still be found behind it.
    std::strcpy(reinterpret_cast<char*>(CModelRoot::m_Layout.raw + kOffGeneric), "0x07,0x83, 0xAF");
    EXPECT_TRUE(CPartition::IsSupported(uint8_t{0x07}));
    EXPECT_TRUE(CPartition::IsSupported(uint8_t{0xAF}));
    EXPECT_FALSE(CPartition::IsSupported(uint8_t{0x0B}));
    // One character changed in place, at the end of the list, is seen.
    CModelRoot::m_Layout.raw[kOffGeneric + 14] = 'B';
    // Index 14 is the last character, so 0xAF has become 0xAB while the address and the length of
    // the text are the same. A parsed list kept from an earlier call must therefore be checked
    // against the whole text.
    EXPECT_TRUE(CPartition::IsSupported(uint8_t{0xAB}));
    EXPECT_FALSE(CPartition::IsSupported(uint8_t{0xAF}));
    EXPECT_TRUE(CPartition::IsSupported(uint8_t{0x83}));
    std::memset(CModelRoot::m_Layout.raw + kOffGeneric, 0, sizeof saved);
    // With the list empty no ordinary type is supported, but type 0 still is, because it does not
    // depend on the list.
    EXPECT_FALSE(CPartition::IsSupported(uint8_t{0x07}));
    EXPECT_TRUE(CPartition::IsSupported(uint8_t{0}));
    // The checks in this test are EXPECT ones, which do not end it on failure, so this restore is
    // reached in either case.
    std::memcpy(CModelRoot::m_Layout.raw + kOffGeneric, saved, sizeof saved);
}

// --- locks and the volume block --------------------------------------------

// A volume the system has mounted at a path the test gives.
class MountedVolume : public CBasicVolume {
public:
    // Sets the path the model looks at, without any real mount. A path longer than the member is
    // cut, not written past its end.
    void MountAt(const char* path) { std::snprintf(m_mountPath, sizeof m_mountPath, "%s", path); }
};

int g_systemLocks = 0;
int g_systemUnlocks = 0;
// Takes the place of the system's lock and counts its calls. The address of the counter serves as
// the handle, which lets the unlock function check that it gets back what was given out here.
uint32_t CountingLock(const char*, int, void** handle) {
    ++g_systemLocks;
    *handle = &g_systemLocks;
    return 0;
}
void CountingUnlock(void* handle) {
    EXPECT_EQ(handle, &g_systemLocks);
    ++g_systemUnlocks;
}

TEST_F(PartInfoTest, CountedLocksAndTheSystemVolume) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("mbr.img", 64);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=20480, type=83\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    tag_Partition e{};
    ASSERT_EQ(disk->GetFirstNotFreePartition()->GetParams(&e), 0u);
    // The lock switch and the block layer are shared by the whole program, so both are kept here
    // and put back at the end.
    const int32_t lockEnable = CBaseObj::m_lockEnable;
    CBaseObj::m_lockEnable = 1;
    const FakeLayers saved = TestLayers();

    MountedVolume v;
    ASSERT_EQ(v.Create(disk, &e), 0u);
    v.SetPhysicalPartition(&v);
    // Not mounted, no file system: the lock only counts.
    TestLayers() = {};
    // Two locks need two unlocks: after the first one the volume still counts as locked.
    EXPECT_EQ(v.LockToWrite(0, 1), 0u);
    EXPECT_EQ(v.LockToWrite(0, 1), 0u);
    EXPECT_EQ(v.UnLock(), 0u);
    EXPECT_TRUE(v.IsLocked());
    EXPECT_EQ(v.UnLock(), 0u);
    EXPECT_FALSE(v.IsLocked());

    // Mounted: the first lock takes it from the system, the last gives it back.
    v.MountAt("/Volumes/data");
    // A lock that the system layer cannot give must not be counted, or the volume would stay
    // locked with nobody left to unlock it.
    EXPECT_EQ(v.LockToWrite(0, 1), api::kErrNotSupported);  // no block layer installed
    EXPECT_FALSE(v.IsLocked());
    TestLayers().lockForWrite = &CountingLock;
    TestLayers().unlock = &CountingUnlock;
    g_systemLocks = g_systemUnlocks = 0;
    // A lock for writing and one for reading share a count. The system is asked at the first and
    // released at the last, so four calls on the volume make one system lock and one system
    // unlock.
    EXPECT_EQ(v.LockToWrite(0, 1), 0u);
    EXPECT_EQ(v.LockToRead(), 0u);
    EXPECT_EQ(v.UnLock(), 0u);
    EXPECT_TRUE(v.IsLocked());
    EXPECT_EQ(g_systemUnlocks, 0);
    EXPECT_EQ(v.UnLock(), 0u);
    EXPECT_EQ(g_systemLocks, 1);
    EXPECT_EQ(g_systemUnlocks, 1);
    // The check finds its answer by really taking the lock, which is why the count of system locks
    // goes up to 2.
    EXPECT_EQ(v.CheckLock(0x02), 0u);  // it can be taken now
    EXPECT_EQ(g_systemLocks, 2);

    // The running system's root volume is never taken.
    v.MountAt("/");
    EXPECT_TRUE(v.IsSystem());
    // The refusal comes before the system is asked: the number of system locks is still 2 at the
    // end of this part.
    EXPECT_EQ(v.LockToWrite(0, 1), kBioErrRestartNeeded);
    EXPECT_FALSE(v.IsLocked());
    EXPECT_EQ(v.CheckLock(0x02), 1u);
    EXPECT_EQ(v.CheckLock(0x81), 0u);  // any alternative will do
    // The mode is passed by reference. It goes in as hpVSS and comes back as hpOff, so a caller
    // must not go on using the mode it asked for.
    CPartition::hotProcessingModes mode = CPartition::hpVSS;
    EXPECT_EQ(v.GetHotProcessingMode(mode, 0, 0, 0, 0), kBioErrRestartNeeded);
    EXPECT_EQ(mode, CPartition::hpOff);
    EXPECT_EQ(g_systemLocks, 2);
    // With locking off, locks only count.
    CBaseObj::m_lockEnable = 0;
    // The volume still has the path of the root here, and the lock is given all the same, so the
    // switch is looked at before the rule for the system volume.
    EXPECT_EQ(v.LockToWrite(0, 1), 0u);
    EXPECT_EQ(v.CheckLock(0x02), 0u);
    EXPECT_EQ(v.UnLock(), 0u);
    EXPECT_FALSE(v.IsLocked());

    TestLayers() = saved;
    CBaseObj::m_lockEnable = lockEnable;
    m_man->GetComputer()->DeleteEntry(disk);
}

// The volume block shows the partition's bytes, is shared by reference and
// goes with the last one; direct writes that are switched off write nothing.
TEST_F(PartInfoTest, VolumeBlockAndDirectWrites) {
    ORV_REQUIRE_TOOL("sfdisk");
    // The text is written at sector 2048, the first sector of the partition, so it must show up at
    // offset 0 of the volume. Without notrunc, dd would cut the image off behind it.
    const std::string image = Truncated("mbr.img", 64);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=20480, type=83\\n' | sfdisk -q " +
                       Quote(image) + " && printf 'PARTDATA' | dd of=" + Quote(image) +
                       " bs=512 seek=2048 conv=notrunc status=none"),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* p = disk->GetFirstNotFreePartition();
    ASSERT_NE(p, nullptr);
    const std::string before = plat::testing::SparseSha256Of(image);

    api::IDeviceRWBlock* block = p->GetVolumeRWBlock(1, 0);
    ASSERT_NE(block, nullptr) << std::hex << p->GetLastError();
    EXPECT_EQ(block->GetNumberOfBytes(), 20480u * 512);
    char head[8] = {};
    ASSERT_EQ(block->ReadBytes(0, head, sizeof head, 0), 0u);
    EXPECT_EQ(std::string(head, 8), "PARTDATA");
    EXPECT_NE(block->WriteBytes(0, head, sizeof head, 0), 0u);  // read-only
    // A second request gives the same block and raises the count, so each successful request needs
    // a release of its own.
    EXPECT_EQ(p->GetVolumeRWBlock(1, 0), block);
    EXPECT_EQ(p->GetVolumeRWBlockRefsNumber(), 2u);
    p->ReleaseVolumeRWBlock();
    EXPECT_EQ(p->GetVolumeRWBlockRefsNumber(), 1u);
    p->ReleaseVolumeRWBlock();
    EXPECT_EQ(p->GetVolumeRWBlockRefsNumber(), 0u);
    // Nothing the library mounts: the volume is refused, no reference kept.
    EXPECT_EQ(p->GetVolumeVOZD(0x10000000), nullptr);
    EXPECT_NE(p->GetLastError(), 0u);
    EXPECT_EQ(p->GetVolumeRWBlockRefsNumber(), 0u);

    char sector[512] = {};
    // With true the call reads, with false it writes, and the sector is counted from the start of
    // the partition: 0 here is sector 2048 of the disk.
    ASSERT_EQ(p->DirectReadWrite(true, 0, 1, sector), 0u);
    EXPECT_EQ(std::string(sector, 8), "PARTDATA");
    // The buffer is filled with something other than what the disk holds, so that a write getting
    // through would change the hash.
    std::memset(sector, 0xEE, sizeof sector);
    p->SetDirectWrite(0);
    EXPECT_EQ(p->DirectReadWrite(false, 0, 1, sector), kBioErrNotForThisObject);
    // The partition has sectors 0 to 20479, so 20480 is the first one outside it.
    EXPECT_EQ(p->DirectReadWrite(true, 20480, 1, sector), kBioErrPartOutOfRange);
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    m_man->GetComputer()->DeleteEntry(disk);
}

// What the library finds on a partition: a Linux swap area made by mkswap,
// its label and size as blkid gives them.
TEST_F(PartInfoTest, FileSystemLearntFromTheLibrary) {
    ORV_REQUIRE_TOOL("sfdisk", "mkswap", "blkid");
    const std::string image = Truncated("mbr.img", 64);
    const std::string swap = m_dir / "swap.img";
    // The swap area is made in a separate file of 10 MiB, which is 20480 sectors and so just the
    // size of the partition, and then copied into place. The file also lets blkid read the label
    // without looking for a partition.
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=20480, type=82\\n"
                       "start=22528, size=20480, type=83\\n' | sfdisk -q " +
                       Quote(image) + " && truncate -s 10M " + Quote(swap) +
                       " && mkswap -q -L swaplbl " + Quote(swap) + " && dd if=" + Quote(swap) +
                       " of=" + Quote(image) + " bs=512 seek=2048 conv=notrunc status=none"),
              0);
    std::string label;
    ASSERT_EQ(RunShellStdout("blkid -p -o value -s LABEL " + Quote(swap), &label), 0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    const std::string before = plat::testing::SparseSha256Of(image);
    CPartition* p = disk->GetFirstNotFreePartition();
    CPartition* plain = disk->GetNextNotFreePartition(p);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(p->InitFileSystemData(), 0u);
    EXPECT_TRUE(p->IsLSWAP());
    EXPECT_TRUE(p->IsFormatted());
    // The output of blkid ends with a newline, which the label in the model does not have, so one
    // is added before comparing.
    EXPECT_EQ(std::string(p->GetLabel()) + "\n", label);
    EXPECT_EQ(p->GetFSSize(), 20480u);
    // Reading the file system uses the volume block, and the reference must be given back
    // afterwards.
    EXPECT_EQ(p->GetVolumeRWBlockRefsNumber(), 0u);
    // Nothing recognised: unformatted, and no error.
    EXPECT_EQ(plain->InitFileSystemData(), 0u);
    EXPECT_FALSE(plain->IsFormatted());
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    m_man->GetComputer()->DeleteEntry(disk);
}

// The smallest disk for a list whose partitions cannot shrink: each entry
// from the cylinder the one before ends in, the free block one cylinder.
TEST_F(PartInfoTest, DiskMinimumHoldsTheList) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("mbr.img", 64);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=20480, type=83\\n"
                       "start=40960, size=20480, type=7\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t c = disk->GetLogicalCylinderSize();
    const uint64_t s = disk->GetLogicalGeometry().sectorsPerTrack;
    ASSERT_NE(c, 0u);
    uint64_t p = 0;
    for (CPartition* e = disk->GetFirstPartition(); e; e = disk->GetNextPartition(e)) {
        // The test works out the minimum on its own. No entry starts before sector s, and p is
        // moved up to a cylinder boundary after each one. With c = 16065, s = 63 and a free block
        // of 16065 sectors, the block ends at 16127 and p becomes (16127 / 16065 + 1) * 16065 =
        // 32130, where the next entry starts.
        const uint64_t start = std::max(s, p / c * c);
        const uint64_t size = e->IsFreeSpace() ? disk->GetPhysicalCylinderSize() : e->GetSize();
        p = ((start + size - 1) / c + 1) * c;
    }
    const uint64_t expected = std::min(p, disk->GetSize());
    EXPECT_EQ(disk->GetMinSize(), expected);
    // If the minimum were capped at the size of the disk, the comparison above would say little
    // about the sum, so it has to be smaller. It must also hold both partitions, 2 * 20480 = 40960
    // sectors.
    EXPECT_LT(expected, disk->GetSize());
    EXPECT_GE(expected, 40960u);
    _DISK_INFO info{};
    ASSERT_EQ(disk->GetInfo(&info), 0u);
    EXPECT_EQ(info.u64(_DISK_INFO::kOffMinSize), expected);
    m_man->GetComputer()->DeleteEntry(disk);
}

}  // namespace

// A partition that does not start on a cylinder: its information, asked
// for again and again, gives the same smallest size each time.
TEST_F(PartInfoTest, MinimumStaysTheSameAcrossInformationRefreshes) {
    ORV_REQUIRE_TOOL("sfdisk", "mkswap");
    const std::string image = Truncated("mbr.img", 64);
    const std::string swap = m_dir / "swap.img";
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=40960, type=82\\n' | sfdisk -q " +
                       Quote(image) + " && truncate -s 20M " + Quote(swap) + " && mkswap -q " +
                       Quote(swap) + " && dd if=" + Quote(swap) + " of=" + Quote(image) +
                       " bs=512 seek=2048 conv=notrunc status=none"),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* p = disk->GetFirstNotFreePartition();
    ASSERT_EQ(p->InitFileSystemData(), 0u);
    ASSERT_TRUE(p->IsLSWAP());
    const uint64_t c = disk->GetLogicalCylinderSize();
    ASSERT_NE(c, 0u);
    // The test rests on this: for a start on a cylinder boundary, rounding to cylinders would
    // change nothing and a drift could not be seen.
    ASSERT_NE(p->GetStart() % c, 0u);
    _PARTITION_INFO info{};
    ASSERT_EQ(p->GetInfo(&info, 0, 0, 0), 0u);
    const uint64_t first = info.u64(I::kOffMinSize);
    // The minimum must also lie below the size. One that had already reached the size could not be
    // seen to grow from call to call.
    ASSERT_LT(first, p->GetSize());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The two ways to the minimum are called in turn, so a value that either of them keeps and
        // the other rounds once more would show up as a change within the four rounds.
        EXPECT_EQ(p->GetMinSize(nullptr, 1), first);
        // A fresh record of zeros is used in each round, so the value compared was written by this
        // call and no request is left over from the last one.
        _PARTITION_INFO again{};
        ASSERT_EQ(p->GetInfo(&again, 0, 0, 0), 0u);
        EXPECT_EQ(again.u64(I::kOffMinSize), first);
    }
    m_man->GetComputer()->DeleteEntry(disk);
}
