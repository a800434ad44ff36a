// The acts a caller walks the machine with (the computer snapshot, disk
// handles, the disk and partition records) on the sample Boot Camp machine,
// against what sgdisk, the NTFS tools and mtools read from the same images;
// the acts over one partition or disk with their record checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/guid_text.h"
#include "stub1/act_records.h"
#include "stub1/disk_act_records.h"
#include "stub1/engine_services.h"
#include "stub1/part.h"
#include "stub1/stub1man.h"
#include "stub1/stub_entry.h"
#include "stub_entry_fixture.h"
#include "testing/sample_machine.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "volumes/volumes.h"
#include "zodure/layout_ini.h"

namespace {

using D = _DISK_INFO;
using I = _PARTITION_INFO;
using plat::testing::Quote;
using plat::testing::RunShellStdout;

// The text is compared as a string with GUIDs that sgdisk prints, so its letter case and its lack
// of braces have to match that tool's form.
std::string GuidAt(const uint8_t* p) {
    base::Guid g{};
    base::LoadGuid(p, &g);
    return base::GuidString(g, true);
}

// The text after `key` on its line, blanks at both ends cut.
std::string FieldAfter(const std::string& text, const std::string& key) {
    // Only the first occurrence of `key` counts, so a key has to be specific enough not to turn up
    // earlier in the text. A missing key gives an empty string, on which std::stoull in the
    // callers throws.
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size();
    // On a last line without a newline, find gives npos and the huge count makes substr run to the
    // end of the text.
    std::string v = text.substr(from, text.find('\n', from) - from);
    // Quotes go with the blanks here, and commas too at the end, so the JSON line `"model": "X",`
    // yields X. For a value of blanks alone this erase clears the string, and in the next one npos
    // + 1 wraps to 0, which is a valid position.
    v.erase(0, v.find_first_not_of(" \t\""));
    v.erase(v.find_last_not_of(" \t\",") + 1);
    return v;
}

// strnlen bounds the read, so a field filled to its last byte without a terminating NUL is still
// read correctly.
std::string Text(const uint8_t* raw, size_t off, size_t size) {
    return std::string(reinterpret_cast<const char*>(raw + off), strnlen(
        reinterpret_cast<const char*>(raw + off), size));
}

// A failing command is recorded without ending the test, and what it printed is still returned.
// Callers that parse a number from it then throw on the empty field.
std::string Tool(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(RunShellStdout(cmd, &out), 0) << cmd;
    return out;
}

// As a macro this expands in the test body itself, so a return made by ORV_TOOL_MISSING leaves the
// test and not some helper. The do/while makes it one statement and keeps `missing` local.
#define REQUIRE_SAMPLE_MAC_TOOLS()                                                       \
    do {                                                                                 \
        const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools()); \
        if (!missing.empty()) {                                                          \
            ORV_TOOL_MISSING(missing + " is not installed");                             \
        }                                                                                \
    } while (0)

class StubActs : public StubEntry {
protected:
    // A result of 0 means success. `length` is passed on as given, so a test can offer a record
    // that is too short.
    uint32_t Act(uint32_t code, void* record, size_t length) {
        return stubAct(0, code, record, length);
    }
    // Act 174 for a handle; FSType 0xFE when the act failed.
    I Partition(uint64_t handle) {
        I r{};
        // The handle is the only input; the rest of the record starts as zeros and is filled by
        // the act.
        r.set_u64(I::kOffSelf, handle);
        if (Act(174, r.raw, sizeof r.raw) != 0) {
            r.set_u8(I::kOffFSType, 0xFE);
        }
        return r;
    }
    // The used partitions of a disk, in the order the records chain them.
    std::vector<I> UsedPartitions(uint64_t disk) {
        // Act 129 takes its request and gives its answer in the same 44 bytes: the disk handle
        // goes in at offset 24 and the partition handle comes back at offset 32.
        uint8_t find[44] = {};
        find[0] = 1;  // primary, number 0
        std::memcpy(find + 24, &disk, 8);
        std::vector<I> parts;
        // An empty list stands for failure, so callers check the size before they index it.
        if (Act(129, find, sizeof find) != 0) {
            return parts;
        }
        uint64_t h = 0;
        std::memcpy(&h, find + 32, 8);
        I p = Partition(h);
        // The first object on the disk can be a free block. Its next-used link leads to the first
        // used partition, so the walk below starts on a used one.
        if (p.u64(I::kOffPartFlags) & kPartFlagFreeSpace) {
            p = Partition(p.u64(I::kOffNextUsed));
        }
        // A failed act ends the walk through the 0xFE mark, and the limit of 8 ends it if the
        // links ever form a loop.
        while (p.u8(I::kOffFSType) != 0xFE && parts.size() < 8) {
            parts.push_back(p);
            const uint64_t next = p.u64(I::kOffNextUsed);
            // A zero link marks the end of the chain and is not a handle to ask for.
            if (next == 0) {
                break;
            }
            p = Partition(next);
        }
        return parts;
    }
};

TEST_F(StubActs, SnapshotAndDiskHandlesOfTheSampleMachine) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ASSERT_TRUE(mac_.UseSampleDisks(&why_)) << why_;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, params_), 0u);

    PCHandle__ pc;
    // The pattern makes fields that the act leaves unwritten show up as nonzero. The zero checks
    // on the unused disk slots and on bhPartition depend on it.
    std::memset(&pc, 0xA5, sizeof pc);
    ASSERT_EQ(Act(382, &pc, sizeof pc), 0u);
    ASSERT_EQ(pc.disksCount, 2u);
    for (uint32_t n = 0; n < 2; ++n) {
        // The disk number goes in, and the handle starts as 0 for act 21 to fill.
        _DISK_HANDLE_INFO h{n, 0};
        ASSERT_EQ(Act(21, &h, sizeof h), 0u) << n;
        // EXPECT_EQ takes its arguments by reference, and the handle lies at offset 4 of a 12-byte
        // record, where 8-byte alignment isn't given. The uint64_t{} copies avoid binding to it
        // directly.
        EXPECT_EQ(uint64_t{h.diskHandle}, uint64_t{pc.disks[n]}) << "model order is disk order";
        // The way back: the handle that act 21 gave for number n has to lead act 17 to a record
        // with the same number.
        D d{};
        d.set_u64(D::kOffSelf, h.diskHandle);
        ASSERT_EQ(Act(17, d.raw, sizeof d.raw), 0u);
        EXPECT_EQ(d.u32(D::kOffDiskNumber), n);
    }
    // The handle array has 128 slots, and the act has to clear those past disksCount itself.
    for (size_t i = 2; i < 128; ++i) {
        ASSERT_EQ(uint64_t{pc.disks[i]}, 0u) << i;
    }
    EXPECT_EQ(uint64_t{pc.bhPartition}, 0u);
    // A machine without a system partition gives 0 here, and then there is no record to look up.
    if (pc.systemPartition != 0) {
        const I sys = Partition(pc.systemPartition);
        EXPECT_EQ(Text(sys.raw, I::kOffDeviceName, 256), "disk0s2");
    }

    // m_Layout is static and outlives this test, so the old limit is kept and put back right after
    // the act. The act's own check is an EXPECT because an ASSERT would return before the restore.
    const uint32_t shown = CStubMan::m_Layout.u32(layout::kOffMaxDrivesToShow);
    CStubMan::m_Layout.set_u32(layout::kOffMaxDrivesToShow, 1);
    PCHandle__ one{};
    EXPECT_EQ(Act(382, &one, sizeof one), 0u);
    CStubMan::m_Layout.set_u32(layout::kOffMaxDrivesToShow, shown);
    EXPECT_EQ(one.disksCount, 1u);
    EXPECT_EQ(uint64_t{one.disks[0]}, uint64_t{pc.disks[0]});
    EXPECT_EQ(uint64_t{one.disks[1]}, 0u);

    struct Case {
        uint32_t number;
        size_t length;
        bool null;
        uint32_t result;
    };
    // With two disks, 2 is the first number without one and 127 is the last slot of the handle
    // array. The other rows are a record one byte short of 12 and a null record with a correct
    // length.
    const Case cases[] = {
        {2, 12, false, 0x10011},
        {127, 12, false, 0x10011},
        {0, 11, false, 0x1101A},
        {0, 12, true, 0x10060},
    };
    for (const Case& c : cases) {
        uint8_t rec[12] = {};
        std::memcpy(rec, &c.number, 4);
        EXPECT_EQ(Act(21, c.null ? nullptr : rec, c.length), c.result) << c.number;
        // Bytes 4 to 11 are where the handle would go, so a refused call has to leave them zero.
        // In the null row the act never receives `rec`, and the check holds by itself.
        EXPECT_EQ(std::memcmp(rec + 4, "\0\0\0\0\0\0\0\0", 8), 0) << "nothing written";
    }
}

// Act 17 of disk0 and act 174 of its partitions against the tools.
TEST_F(StubActs, SampleDiskRecordsAsTheToolsReadThem) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ORV_REQUIRE_TOOL("ntfsinfo", "ntfslabel", "minfo");
    ASSERT_TRUE(mac_.UseSampleDisks(&why_)) << why_;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, params_), 0u);
    const std::string image = mac_ / "disks/disk0.img";
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);

    D d{};
    d.set_u64(D::kOffSelf, h.diskHandle);
    ASSERT_EQ(Act(17, d.raw, sizeof d.raw), 0u);
    const std::string table = Tool("sgdisk -p " + Quote(image));
    const std::string json = mac_.ReadFile("disks/disk0.json");
    // sgdisk puts the sector count right after the image path and a colon. std::stoull stops at
    // the first character that isn't a digit, so the words after the number do no harm. The
    // record's size is therefore in sectors.
    EXPECT_EQ(d.u64(D::kOffSize), std::stoull(FieldAfter(table, image + ":"))) << table;
    EXPECT_EQ(std::to_string(d.u32(D::kOffBytesPerSector)) + " bytes",
              FieldAfter(table, "Sector size (logical):"));
    EXPECT_EQ(d.u32(D::kOffPhysicalSectorSize), d.u32(D::kOffBytesPerSector));
    const uint64_t flags = d.u64(D::kOffDiskFlags);
    EXPECT_EQ((flags >> 2) & 1, 1u) << "GPT";
    EXPECT_EQ((flags >> 35) & 1, 0u);
    EXPECT_EQ(GuidAt(d.raw + D::kOffLayoutId), FieldAfter(table, "Disk identifier (GUID):"));
    EXPECT_EQ(Text(d.raw, D::kOffModel, D::kModelSize), FieldAfter(json, "\"model\":"));
    EXPECT_EQ(Text(d.raw, D::kOffSerial, D::kSerialSize), FieldAfter(json, "\"serial\":"));
    EXPECT_EQ(Text(d.raw, D::kOffDeviceName, D::kDeviceNameSize), "disk0");

    // The records are matched with sgdisk's entries by position below, so the count is asserted
    // before anything is indexed.
    const std::vector<I> parts = UsedPartitions(h.diskHandle);
    ASSERT_EQ(parts.size(), 3u);
    // What each partition holds: FSType, its label and used sectors as the
    // file system's own tools give them.
    struct Expected {
        uint8_t fsType;
        bool formatted;
        std::string label;
        uint64_t used;
    };
    // A `used` of 0 means that the used size isn't compared, and `formatted` false means that
    // neither the type nor the label is. The second partition is checked for being unformatted
    // only.
    std::vector<Expected> want(3);
    const uint64_t efiStart = std::stoull(FieldAfter(Tool("sgdisk -i 1 " + Quote(image)),
                                                     "First sector:"));
    // mtools takes a byte offset after @@, while sgdisk counts sectors: a start of 2048 becomes
    // 1048576.
    const std::string efiInfo =
        Tool("minfo -i " + Quote(image + "@@" + std::to_string(efiStart * 512)) + " ::");
    want[0] = {kFsFat32, true, FieldAfter(efiInfo, "disk label="), 0};
    want[1] = {0, false, "", 0};
    {
        const std::string bc = Tool("sgdisk -i 3 " + Quote(image));
        const std::string ntfs = work_ / "ntfs.img";
        // The NTFS tools get the partition as a file of its own, cut out by byte offset and byte
        // length, hence the factor 512 on both sector counts.
        ASSERT_TRUE(plat::testing::Extract(image, std::stoull(FieldAfter(bc, "First sector:")) * 512,
                                           std::stoull(FieldAfter(bc, "Partition size:")) * 512,
                                           ntfs));
        const std::string info = Tool("ntfsinfo -m " + Quote(ntfs));
        const uint64_t clusterBytes = std::stoull(FieldAfter(info, "Cluster Size:"));
        const uint64_t clusters = std::stoull(FieldAfter(info, "Volume Size in Clusters:"));
        const uint64_t freeClusters = std::stoull(FieldAfter(info, "Free Clusters:"));
        std::string label = Tool("ntfslabel " + Quote(ntfs));
        // Only the newline is cut, so blanks that belong to the label still count in the
        // comparison.
        label.erase(label.find_last_not_of('\n') + 1);
        // Used space is turned from clusters into sectors: 1000 clusters with 400 free at 4096
        // bytes each give 600 * 4096 / 512 = 4800.
        want[2] = {kFsNtfs, true, label, (clusters - freeClusters) * clusterBytes / 512};
        ::unlink(ntfs.c_str());
    }
    // Position k in the chain is taken as GPT entry k + 1, which holds as long as the entries are
    // numbered in disk order.
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string n = std::to_string(k + 1);
        SCOPED_TRACE("partition " + n);
        const I& p = parts[k];
        const std::string entry = Tool("sgdisk -i " + n + " " + Quote(image));
        const uint64_t first = std::stoull(FieldAfter(entry, "First sector:"));
        const uint64_t last = std::stoull(FieldAfter(entry, "Last sector:"));
        EXPECT_EQ(p.u64(I::kOffStart), first);
        // The end is the last sector that belongs to the partition, not the one after it.
        EXPECT_EQ(p.u64(I::kOffEnd), last);
        EXPECT_EQ(p.u64(I::kOffSize), std::stoull(FieldAfter(entry, "Partition size:")));
        // sgdisk adds the type's name in brackets after the GUID, so only the 36 characters of the
        // GUID itself are compared.
        EXPECT_EQ(GuidAt(p.raw + I::kOffPartTypeGuid),
                  FieldAfter(entry, "Partition GUID code:").substr(0, 36));
        EXPECT_EQ(GuidAt(p.raw + I::kOffPartGptGuid), FieldAfter(entry, "Partition unique GUID:"));
        EXPECT_EQ(GuidAt(p.raw + I::kOffDiskGptGuid), GuidAt(d.raw + D::kOffLayoutId));
        EXPECT_EQ(Text(p.raw, I::kOffDeviceName, 256), "disk0s" + n);
        EXPECT_EQ(p.u32(I::kOffLinuxNumber), k + 1);
        // The device code is 256 plus the partition number, so the third partition has 259.
        EXPECT_EQ(p.u16(I::kOffDeviceCode), 256 + k + 1);
        EXPECT_EQ(p.u64(I::kOffDisk), uint64_t{h.diskHandle});
        // The expected value is asked of the system at run time; an unmounted partition has to
        // give an empty string.
        EXPECT_EQ(Text(p.raw, I::kOffMountPoint, 256),
                  plat::volumes::MountPoint("disk0s" + n).value_or(""));
        EXPECT_EQ((p.u64(I::kOffPartFlags) & kPartFlagFormatted) != 0, want[k].formatted);
        EXPECT_EQ((p.u64(I::kOffPartFlags) >> 27) & 1, 0u);
        if (want[k].formatted) {
            EXPECT_EQ(p.u8(I::kOffFSType), want[k].fsType);
            EXPECT_EQ(Text(p.raw, I::kOffVolumeLabel, I::kVolumeLabelSize), want[k].label);
        }
        if (want[k].used != 0) {
            EXPECT_EQ(p.u64(I::kOffUsedSize), want[k].used);
        }
        // UsedPartitions followed the next links, so comparing each previous link with the record
        // before it proves that the chain agrees in both directions.
        EXPECT_EQ(p.u64(I::kOffPrevUsed), k == 0 ? 0 : parts[k - 1].u64(I::kOffSelf));
        // Act 184: the partition's place in the disk's list, free blocks
        // counted; the record's other bytes stay.
        I q = p;
        // Act 184 answers in this same field. The starting value would fail the limit of 8 below
        // if the act left it untouched.
        q.set_u32(I::kOffLinuxNumber, 0xFFFFFFFF);
        ASSERT_EQ(Act(184, q.raw, sizeof q.raw), 0u);
        EXPECT_LT(q.u32(I::kOffLinuxNumber), 8u);
        // The place has to grow strictly along the chain. `prev` is a copy, so the records in
        // `parts` keep their own partition numbers.
        if (k > 0) {
            I prev = parts[k - 1];
            ASSERT_EQ(Act(184, prev.raw, sizeof prev.raw), 0u);
            EXPECT_GT(q.u32(I::kOffLinuxNumber), prev.u32(I::kOffLinuxNumber));
        }
    }
    EXPECT_EQ(parts[2].u64(I::kOffNextUsed), 0u);
}

}  // namespace
