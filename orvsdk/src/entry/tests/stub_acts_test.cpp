// The acts a caller walks the machine with (the computer snapshot, disk
// handles, the disk and partition records) on the sample Boot Camp machine,
// against what sgdisk, the NTFS tools and mtools read from the same images;
// the acts over one partition or disk with their record checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/guid_text.h"
#include "entry/act_features.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/act_records.h"
#include "stub1/engine_services.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "tools/tools.h"
#include "volumes/volumes.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_options.h"
#include "zodure/layout_ini.h"

namespace {

using D = _DISK_INFO;
using I = _PARTITION_INFO;
using plat::testing::Quote;
using plat::testing::RunShellStdout;

// Turns a GUID's stored bytes into text. The tests compare the result directly with what sgdisk
// prints, so its letter case and punctuation must match sgdisk's.
std::string GuidAt(const uint8_t* p) {
    base::Guid g{};
    base::LoadGuid(p, &g);
    return base::GuidString(g, true);
}

// The text after `key` on its line, blanks at both ends cut.
std::string FieldAfter(const std::string& text, const std::string& key) {
    // The first occurrence of the key wins, so a key must be distinct within the tool's output. A
    // missing key gives "", and std::stoull throws on that, so a caller that wants a number fails
    // there rather than going on with 0.
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    // On a last line without a newline, find gives npos; npos - from is still larger than what
    // remains, and substr stops at the end of the text.
    const size_t from = at + key.size();
    std::string v = text.substr(from, text.find('\n', from) - from);
    // Quotes are cut as well, and commas at the end, so one helper reads both tool output and
    // JSON: after the key "model": the rest ` "DISK A",` becomes `DISK A`.
    v.erase(0, v.find_first_not_of(" \t\""));
    // When nothing is left, find_last_not_of gives npos and the added 1 wraps it to 0, so erase(0)
    // leaves an empty string.
    v.erase(v.find_last_not_of(" \t\",") + 1);
    return v;
}

// strnlen keeps the read inside the field: a text that fills all `size` bytes has no terminator,
// and a plain C string read would run into the next field.
std::string Text(const uint8_t* raw, size_t off, size_t size) {
    return std::string(reinterpret_cast<const char*>(raw + off),
                       strnlen(reinterpret_cast<const char*>(raw + off), size));
}

// A failing command is recorded with EXPECT, which does not stop the test: the caller goes on with
// whatever output there was. Commands that may fail by design must therefore hide their status
// themselves, as the sfdisk dump of an emptied table does with "|| true".
std::string Tool(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(RunShellStdout(cmd, &out), 0) << cmd;
    return out;
}

// The do/while body gives `missing` a scope of its own and makes the macro a single statement,
// ended by the semicolon at its use.
#define REQUIRE_SAMPLE_MAC_TOOLS()                                                               \
    do {                                                                                         \
        const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools()); \
        if (!missing.empty()) {                                                                  \
            ORV_TOOL_MISSING(missing + " is not installed");                                     \
        }                                                                                        \
    } while (0)

// Wraps stubAct for tests that follow handles: a handle goes into a record, an act fills the
// record, and its next handle leads to the following record. The records returned are copies, so a
// test can change one and pass it to another act without touching those it compares with later.
class StubActs : public StubEntry {
protected:
    uint32_t Act(uint32_t code, void* record, size_t length) {
        return stubAct(0, code, record, length);
    }
    // Act 174 for a handle; FSType 0xFE when the act failed.
    I Partition(uint64_t handle) {
        // The record is both question and answer: the handle goes in at kOffSelf and act 174 fills
        // in the rest around it.
        I r{};
        r.set_u64(I::kOffSelf, handle);
        if (Act(174, r.raw, sizeof r.raw) != 0) {
            r.set_u8(I::kOffFSType, 0xFE);
        }
        return r;
    }
    // The used partitions of a disk, in the order the records chain them.
    std::vector<I> UsedPartitions(uint64_t disk) {
        // The search record in raw bytes: the disk's handle goes in at 24, and the handle of the
        // partition found comes back at 32.
        uint8_t find[44] = {};
        find[0] = 1;  // primary, number 0
        std::memcpy(find + 24, &disk, 8);
        std::vector<I> parts;
        // A failed search gives an empty list and no test failure, so the same helper can be used
        // on a disk whose table has just been emptied.
        if (Act(129, find, sizeof find) != 0) {
            return parts;
        }
        uint64_t h = 0;
        std::memcpy(&h, find + 32, 8);
        I p = Partition(h);
        // The block found can be the free space in front of the first partition; one step along
        // the chain passes it.
        if (p.u64(I::kOffPartFlags) & kPartFlagFreeSpace) {
            p = Partition(p.u64(I::kOffNextHandle));
        }
        // The failure mark 0xFE from Partition ends the walk, and the limit of 8 ends it too if
        // the chain runs in a circle. A broken chain then shows up as a wrong count in the
        // caller's size check instead of a hang.
        while (p.u8(I::kOffFSType) != 0xFE && parts.size() < 8) {
            parts.push_back(p);
            const uint64_t next = p.u64(I::kOffNextHandle);
            if (next == 0) {
                break;
            }
            p = Partition(next);
        }
        return parts;
    }
};

// Takes the same two disks by three ways, the snapshot of act 382, the handle by number of act 21
// and the disk record of act 17, and requires them to agree on handles and order. Then it looks at
// the drive limit and at the refusals of act 21.
TEST_F(StubActs, SnapshotAndDiskHandlesOfTheSampleMachine) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ASSERT_TRUE(m_mac.UseSampleDisks(&m_why)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);

    PCHandle__ pc;
    // Filled with a nonzero pattern so that the zeros expected below, in the unused disk slots and
    // in bhPartition, must have been written by the act.
    std::memset(&pc, 0xA5, sizeof pc);
    ASSERT_EQ(Act(382, &pc, sizeof pc), 0u);
    ASSERT_EQ(pc.disksCount, 2u);
    for (uint32_t n = 0; n < 2; ++n) {
        // The disk's number goes in and the handle comes back in the second field.
        _DISK_HANDLE_INFO h{n, 0};
        ASSERT_EQ(Act(21, &h, sizeof h), 0u) << n;
        EXPECT_EQ(uint64_t{h.diskHandle}, uint64_t{pc.disks[n]}) << "model order is disk order";
        D d{};
        d.set_u64(D::kOffSelf, h.diskHandle);
        ASSERT_EQ(Act(17, d.raw, sizeof d.raw), 0u);
        EXPECT_EQ(d.u32(D::kOffDiskNumber), n);
    }
    // With two disks present, slots 2 to 127 must have been cleared, so a caller that runs through
    // the whole array meets no stray handle.
    for (size_t i = 2; i < 128; ++i) {
        ASSERT_EQ(uint64_t{pc.disks[i]}, 0u) << i;
    }
    EXPECT_EQ(uint64_t{pc.bhPartition}, 0u);
    // The snapshot may name no system partition; when it names one, its record must be that of
    // disk0s2.
    if (pc.systemPartition != 0) {
        const I sys = Partition(pc.systemPartition);
        EXPECT_EQ(Text(sys.raw, I::kOffDeviceName, 256), "disk0s2");
    }

    // The limit lives in the engine's static layout record, so the old value is kept and put back
    // before the results are looked at.
    const uint32_t shown = CStubMan::m_Layout.u32(layout::kOffMaxDrivesToShow);
    CStubMan::m_Layout.set_u32(layout::kOffMaxDrivesToShow, 1);
    PCHandle__ one{};
    // EXPECT and not ASSERT: a failure here must not leave the test before the limit is restored
    // on the next line.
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
    // The sample machine has disks 0 and 1, so 2 is the first number without a disk. The third
    // case is one byte short of the 12-byte record, and the last passes no record; each kind of
    // refusal has its own code.
    const Case cases[] = {
        {2, 12, false, 0x10011},
        {127, 12, false, 0x10011},
        {0, 11, false, 0x1101A},
        {0, 12, true, 0x10060},
    };
    for (const Case& c : cases) {
        uint8_t rec[12] = {};
        // The number fills bytes 0 to 3 and the handle would go into bytes 4 to 11, which must
        // still be zero after a refusal.
        std::memcpy(rec, &c.number, 4);
        EXPECT_EQ(Act(21, c.null ? nullptr : rec, c.length), c.result) << c.number;
        EXPECT_EQ(std::memcmp(rec + 4, "\0\0\0\0\0\0\0\0", 8), 0) << "nothing written";
    }
}

// The system's answers an act asks for more than once hold for that act
// only: a volume mounted behind the engine's back between two acts is in
// the next act's records.
TEST_F(StubActs, AMountMadeBetweenTwoActsIsInTheNextRecords) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ASSERT_TRUE(m_mac.UseSampleDisks(&m_why)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);
    D d{};
    d.set_u64(D::kOffSelf, h.diskHandle);
    std::vector<I> parts = UsedPartitions(h.diskHandle);
    ASSERT_EQ(parts.size(), 3u);
    ASSERT_EQ(Text(parts[0].raw, I::kOffDeviceName, 256), "disk0s1");
    EXPECT_EQ(Text(parts[0].raw, I::kOffMountPoint, 256), "") << "the EFI volume is not mounted";
    EXPECT_EQ(Text(parts[2].raw, I::kOffMountPoint, 256), "/Volumes/BOOTCAMP");
    std::string error;
    // Mounted through the platform layer and not through an act, so the engine gets no notice of
    // it.
    ASSERT_TRUE(plat::volumes::SetMount("disk0s1", "/Volumes/EFI", &error)) << error;
    ASSERT_EQ(Act(17, d.raw, sizeof d.raw), 0u);
    // The handle was taken before the mount and is used again here: a mount must not make the
    // handles a caller already holds stale.
    EXPECT_EQ(Text(Partition(parts[0].u64(I::kOffSelf)).raw, I::kOffMountPoint, 256),
              "/Volumes/EFI");
    const I efi = Partition(parts[0].u64(I::kOffSelf));
    EXPECT_EQ(Text(efi.raw, I::kOffDeviceName, 256), "disk0s1");
}

// Act 17 of disk0 and act 174 of its partitions against the tools.
TEST_F(StubActs, SampleDiskRecordsAsTheToolsReadThem) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ORV_REQUIRE_TOOL("ntfsinfo", "ntfslabel", "minfo");
    ASSERT_TRUE(m_mac.UseSampleDisks(&m_why)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const std::string image = m_mac / "disks/disk0.img";
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);

    D d{};
    d.set_u64(D::kOffSelf, h.diskHandle);
    ASSERT_EQ(Act(17, d.raw, sizeof d.raw), 0u);
    // sgdisk prints the disk's line as "<image>: 131072 sectors, 64.0 MiB", so the image path with
    // a colon serves as the key, and std::stoull reads the number and stops at the blank.
    const std::string table = Tool("sgdisk -p " + Quote(image));
    const std::string json = m_mac.ReadFile("disks/disk0.json");
    EXPECT_EQ(d.u64(D::kOffChsSectors), std::stoull(FieldAfter(table, image + ":"))) << table;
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

    const std::vector<I> parts = UsedPartitions(h.diskHandle);
    ASSERT_EQ(parts.size(), 3u);
    // What each partition holds: FSType, its label and used sectors as the
    // file system's own tools give them.
    struct Expected {
        // One row for each partition in table order. A `used` of 0 means that no tool gave a
        // figure, and the used size is then not compared.
        uint8_t fsType;
        bool formatted;
        std::string label;
        uint64_t used;
    };
    std::vector<Expected> want(3);
    // mtools take a volume inside an image as image@@offset with the offset in bytes: a start at
    // sector 2048 becomes 2048 * 512 = 1048576.
    const uint64_t efiStart =
        std::stoull(FieldAfter(Tool("sgdisk -i 1 " + Quote(image)), "First sector:"));
    const std::string efiInfo =
        Tool("minfo -i " + Quote(image + "@@" + std::to_string(efiStart * 512)) + " ::");
    want[0] = {kFsFat32, true, FieldAfter(efiInfo, "disk label="), 0};
    // Macintosh HD is made by the sample script's own HFS+ formatter.
    want[1] = {kFsHfs, true, "Macintosh HD", 0};
    {
        // The NTFS volume is copied out to a file of its own, because ntfsinfo and ntfslabel are
        // given a volume and not a place within a disk image.
        const std::string bc = Tool("sgdisk -i 3 " + Quote(image));
        const std::string ntfs = m_work / "ntfs.img";
        ASSERT_TRUE(
            plat::testing::Extract(image, std::stoull(FieldAfter(bc, "First sector:")) * 512,
                                   std::stoull(FieldAfter(bc, "Partition size:")) * 512, ntfs));
        const std::string info = Tool("ntfsinfo -m " + Quote(ntfs));
        const uint64_t clusterBytes = std::stoull(FieldAfter(info, "Cluster Size:"));
        const uint64_t clusters = std::stoull(FieldAfter(info, "Volume Size in Clusters:"));
        // The tool counts clusters and the record counts 512-byte sectors. With 10000 clusters of
        // 4096 bytes and 4000 of them free, the expected used size is 6000 * 4096 / 512 = 48000.
        const uint64_t freeClusters = std::stoull(FieldAfter(info, "Free Clusters:"));
        std::string label = Tool("ntfslabel " + Quote(ntfs));
        // Cuts the newline that ends the tool's output, as the label in the record has none.
        label.erase(label.find_last_not_of('\n') + 1);
        want[2] = {kFsNtfs, true, label, (clusters - freeClusters) * clusterBytes / 512};
        ::unlink(ntfs.c_str());
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string n = std::to_string(k + 1);
        SCOPED_TRACE("partition " + n);
        const I& p = parts[k];
        const std::string entry = Tool("sgdisk -i " + n + " " + Quote(image));
        // sgdisk follows the sector with a readable size in brackets; std::stoull stops before it.
        const uint64_t first = std::stoull(FieldAfter(entry, "First sector:"));
        const uint64_t last = std::stoull(FieldAfter(entry, "Last sector:"));
        EXPECT_EQ(p.u64(I::kOffNewStart), first);
        EXPECT_EQ(p.u64(I::kOffEnd), last);
        EXPECT_EQ(p.u64(I::kOffSize), std::stoull(FieldAfter(entry, "Partition size:")));
        // The line goes on with the type's name in brackets, so only the 36 characters of the
        // GUID's text are kept.
        EXPECT_EQ(GuidAt(p.raw + I::kOffPartTypeGuid),
                  FieldAfter(entry, "Partition GUID code:").substr(0, 36));
        EXPECT_EQ(GuidAt(p.raw + I::kOffPartGuid), FieldAfter(entry, "Partition unique GUID:"));
        EXPECT_EQ(GuidAt(p.raw + I::kOffDiskGptGuid), GuidAt(d.raw + D::kOffLayoutId));
        EXPECT_EQ(Text(p.raw, I::kOffDeviceName, 256), "disk0s" + n);
        EXPECT_EQ(p.u32(I::kOffLinuxNumber), k + 1);
        // The code counts from 257: partitions 1, 2 and 3 of this disk give 257, 258 and 259.
        EXPECT_EQ(p.u16(I::kOffDeviceCode), 256 + k + 1);
        EXPECT_EQ(p.u64(I::kOffDiskHandle), uint64_t{h.diskHandle});
        EXPECT_EQ(Text(p.raw, I::kOffMountPoint, 256),
                  plat::volumes::MountPoint("disk0s" + n).value_or(""));
        EXPECT_EQ((p.u64(I::kOffPartFlags) & kPartFlagFormatted) != 0, want[k].formatted);
        EXPECT_EQ((p.u64(I::kOffPartFlags) >> 27) & 1, 0u);
        if (want[k].formatted) {
            EXPECT_EQ(p.u8(I::kOffFSType), want[k].fsType);
            EXPECT_EQ(Text(p.raw, I::kOffVolumeLabel, I::kVolumeLabelSize), want[k].label);
        }
        // Holds for the NTFS partition alone; the FAT32 and HFS+ rows carry 0.
        if (want[k].used != 0) {
            EXPECT_EQ(p.u64(I::kOffUsedSize), want[k].used);
        }
        // The back links must mirror the walk by next handles that built `parts`, with 0 in front
        // of the first partition.
        EXPECT_EQ(p.u64(I::kOffPrevHandle), k == 0 ? 0 : parts[k - 1].u64(I::kOffSelf));
        // Act 184: the partition's place in the disk's list, free blocks
        // counted; the record's other bytes stay.
        I q = p;
        // Set to a value no place in the list can have, so a field the act left alone fails the
        // check against 8.
        q.set_u32(I::kOffLinuxNumber, 0xFFFFFFFF);
        ASSERT_EQ(Act(184, q.raw, sizeof q.raw), 0u);
        EXPECT_LT(q.u32(I::kOffLinuxNumber), 8u);
        if (k > 0) {
            // Compared by order and not by a fixed number: a free block between two partitions
            // takes a place of its own, so neighbours may be two places apart.
            I prev = parts[k - 1];
            ASSERT_EQ(Act(184, prev.raw, sizeof prev.raw), 0u);
            EXPECT_GT(q.u32(I::kOffLinuxNumber), prev.u32(I::kOffLinuxNumber));
        }
    }
    EXPECT_EQ(parts[2].u64(I::kOffNextHandle), 0u);
}

// The MBR slot of disk0's Windows partition: sectors at 12, start at 8.
void SetWindowsSlot(const std::string& image, uint32_t start, uint32_t sectors) {
    // Opened for reading and writing together, since opening for writing alone would empty the
    // image.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t mbr[512];
    f.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    for (int i = 0; i < 4; ++i) {
        // The four slots start at byte 446 and take 16 bytes each, with the type at byte 4. The
        // third slot starts at 478, so its start sector is at 486 and its length at 490. A slot of
        // type 7 is changed; if there is none, the sector goes back as it was.
        uint8_t* e = mbr + 446 + 16 * i;
        if (e[4] == 0x07) {
            std::memcpy(e + 8, &start, 4);
            std::memcpy(e + 12, &sectors, 4);
        }
    }
    // The position is shared by reads and writes and stands at 512 after the read; without the
    // seek the boot record would land on the GPT header in sector 1.
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
}

// Act 36 on copies of the sample disk whose two tables disagree: the
// repair takes the slot's extent where the volume lies, and a sound disk
// is left as it was.
TEST_F(StubActs, LayoutCheckOfDisagreeingTables) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ORV_REQUIRE_TOOL("ntfsresize");
    ASSERT_TRUE(m_mac.UseSampleDisks(&m_why)) << m_why;
    const std::string image = m_mac / "disks/disk0.img";
    const std::string bc = Tool("sgdisk -i 3 " + Quote(image));
    const uint64_t first = std::stoull(FieldAfter(bc, "First sector:"));
    const uint64_t last = std::stoull(FieldAfter(bc, "Last sector:"));
    // The last sector belongs to the partition, hence the 1 added: 2048 to 4095 is 2048 sectors.
    const uint64_t sectors = last - first + 1;
    const std::string guid = FieldAfter(bc, "Partition unique GUID:");

    // A disk left as it is, one whose MBR slot and volume are both shorter than the GPT entry, and
    // one whose GPT entry starts behind the place where the slot and the volume still lie.
    enum Shape { kSound, kMbrAndVolumeShrunk, kGptMoved };
    struct Case {
        // `check` is the answer with writes off and no repair asked; `fix` is the answer with both
        // on.
        Shape shape;
        uint32_t check;
        uint32_t fix;
    };
    const Case cases[] = {
        {kSound, 0, 0},
        {kMbrAndVolumeShrunk, 0x1114C, 0},
        {kGptMoved, 0x1114C, 0},
    };
    // The repairs write into the image, so each case starts again from this copy instead of from
    // what the case before left.
    const std::string pristine = m_work / "pristine.img";
    ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + Quote(image) + " " + Quote(pristine),
                                      nullptr),
              0);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.shape));
        ASSERT_EQ(plat::testing::RunShell(
                      "cp --sparse=always " + Quote(pristine) + " " + Quote(image), nullptr),
                  0);
        // The volume loses 8192 sectors and the slot 4096, while the GPT entry keeps its full
        // length. The tables then disagree, yet the volume still lies wholly within the slot's
        // extent.
        if (c.shape == kMbrAndVolumeShrunk) {
            const std::string ntfs = m_work / "ntfs.img";
            ASSERT_TRUE(plat::testing::Extract(image, first * 512, sectors * 512, ntfs));
            // The doubled -f keeps ntfsresize from asking for confirmation, which nobody would
            // answer here.
            Tool("ntfsresize -f -f -s " + std::to_string((sectors - 8192) * 512) + " " +
                 Quote(ntfs) + " >/dev/null");
            // Without notrunc, dd would cut the image off where the volume ends and take the
            // backup GPT at the end of the disk with it.
            Tool("dd if=" + Quote(ntfs) + " of=" + Quote(image) +
                 " bs=512 seek=" + std::to_string(first) + " conv=notrunc,sparse status=none");
            ::unlink(ntfs.c_str());
            SetWindowsSlot(image, uint32_t(first), uint32_t(sectors - 4096));
        } else if (c.shape == kGptMoved) {
            // sgdisk drops the slot of a changed entry: sector 0 goes back.
            const std::string mbr = m_work / "mbr.bin";
            Tool("dd if=" + Quote(image) + " of=" + Quote(mbr) + " bs=512 count=1 status=none");
            // Entry 3 is deleted and made again 2048 sectors later with the same end, type and
            // unique GUID. The volume does not move, so the start that the MBR slot still holds is
            // the true one.
            Tool("sgdisk -d 3 -n 3:" + std::to_string(first + 2048) + ":" + std::to_string(last) +
                 " -t 3:0700 -u 3:" + guid + " " + Quote(image) + " >/dev/null");
            Tool("dd if=" + Quote(mbr) + " of=" + Quote(image) +
                 " bs=512 count=1 conv=notrunc status=none");
        }
        // Taken after the tables were made to disagree and before the engine starts, so a
        // difference later comes from the engine.
        const std::string before = plat::testing::SparseSha256Of(image);
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        _DISK_HANDLE_INFO h{0, 0};
        ASSERT_EQ(Act(21, &h, sizeof h), 0u);
        _OBJ_CHECK_INFO check{};
        check.object.handle = h.diskHandle;
        EXPECT_EQ(Act(36, &check, sizeof check), c.check);
        CBaseObj::m_writeEnable = 1;
        check.checkFlags = 1;
        EXPECT_EQ(Act(36, &check, sizeof check), c.fix);
        // Asked for a repair once more, the act must answer 0: the first repair has left nothing
        // that the check still objects to.
        EXPECT_EQ(Act(36, &check, sizeof check), 0u);
        // The write switch is a static member and stays as set, so it is cleared here or the next
        // case would start with writes on.
        CBaseObj::m_writeEnable = 0;
        stubDone();
        // Writes were on and a repair was asked here too, so an equal hash shows that the repair
        // wrote nothing that differs.
        if (c.shape == kSound) {
            EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
        } else {
            EXPECT_NE(plat::testing::SparseSha256Of(image), before);
            // Either repair keeps the Windows entry's unique GUID.
            EXPECT_NE(Tool("sgdisk -i 3 " + Quote(image)).find(guid), std::string::npos);
        }
    }
}

// The check policy "Check FS integrity policy": 0 Never, 1 Once, 2 Always.
void SetCheckPolicy(uint64_t policy) {
    // The key must exist in the layout table, because the result of FindKey is used without a
    // test.
    const layout::Loc& at = layout::FindKey(134)->at;
    // The policy is a bit field within a 64-bit word. At bit 4 with a width of 2 the mask is (4 -
    // 1) << 4 = 0x30, and policy 2 is stored as 0x20; the neighbouring settings in the word keep
    // their bits. The value must fit the width, as it is not cut to it.
    const uint64_t mask = ((uint64_t{1} << at.width) - 1) << at.bit;
    const uint64_t word = CStubMan::m_Layout.u64(at.off);
    CStubMan::m_Layout.set_u64(at.off, (word & ~mask) | (policy << at.bit));
}

// Acts 181, 327 and 162 with writes on, as an apply runs them, on a disk
// of EFI, Linux swap (mkswap) and NTFS (mkntfs).
TEST_F(StubActs, ChecksOfSwapAndNtfsVolumes) {
    ORV_REQUIRE_TOOL("sgdisk", "mkswap", "mkntfs");
    ASSERT_TRUE(m_mac.AddGptDisk(
        0, 64, {{"EF00", 8, "EFI"}, {"8200", 16, "swap"}, {"0700", 0, "BC"}}, &m_why))
        << m_why;
    const std::vector<Sgpart> layout = SgdiskParts();
    ASSERT_EQ(layout.size(), 3u);
    const std::string image = m_mac / "disks/disk0.img";
    // Formats a file of exactly the partition's size and copies it into place. The steps are
    // joined by &&, so if the formatter fails, nothing is copied and Tool reports the failure.
    auto place = [&](const Sgpart& p, const std::string& make) {
        const std::string vol = m_work / "vol.img";
        Tool("truncate -s " + std::to_string((p.end - p.start + 1) * 512) + " " + Quote(vol) +
             " && " + make + " " + Quote(vol) + " >/dev/null 2>&1 && dd if=" + Quote(vol) +
             " of=" + Quote(image) + " bs=512 seek=" + std::to_string(p.start) +
             " conv=notrunc,sparse status=none && rm " + Quote(vol));
    };
    place(layout[1], "mkswap -L swap");
    // A plain file cannot tell mkntfs where the volume will lie, so the partition's start sector
    // and the disk geometry are given by hand. They go into the boot sector and would otherwise
    // not match the place on the disk.
    place(layout[2],
          "mkntfs -q -F -Q -s 512 -p " + std::to_string(layout[2].start) + " -H 255 -S 63 -L BC");

    struct Case {
        bool damaged;
        uint64_t policy;
        bool checkWanted;  // 181 gives the check's answer, else 0
    };
    // The order counts: the damage is written into the image and stays there, so the sound case
    // has to come first.
    const Case cases[] = {
        {false, 2, true},
        {true, 2, true},
        {true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.damaged) + "/" + std::to_string(c.policy));
        // The four bytes read as 0x00FFFFFF in little-endian order, or 16777215 pages; at 4 KiB a
        // page that is nearly 64 GiB on a disk of 64 MiB.
        if (c.damaged) {
            // The header's last page (u32 at 1028) far past the volume's end;
            // the signature stays.
            Tool("printf '\\377\\377\\377\\000' | dd of=" + Quote(image) + " bs=1 seek=" +
                 std::to_string(layout[1].start * 512 + 1028) + " conv=notrunc status=none");
        }
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        _DISK_HANDLE_INFO h{0, 0};
        ASSERT_EQ(Act(21, &h, sizeof h), 0u);
        const std::vector<I> parts = UsedPartitions(h.diskHandle);
        ASSERT_EQ(parts.size(), 3u);
        // Set after every start, as stubDone ended the engine of the case before.
        SetCheckPolicy(c.policy);
        CBaseObj::m_writeEnable = 1;
        I swap = parts[1];
        // Act 181 asks the policy first and act 327 checks regardless, so running both on the same
        // partition shows whether the policy alone makes the difference.
        const uint32_t policyCheck = Act(181, swap.raw, sizeof swap.raw);
        _OBJ_CHECK_INFO check{};
        check.object.handle = swap.u64(I::kOffSelf);
        const uint32_t fullCheck = Act(327, &check, sizeof check);
        I ntfs = parts[2];
        const uint32_t windows = Act(162, ntfs.raw, sizeof ntfs.raw);
        CBaseObj::m_writeEnable = 0;
        stubDone();
        if (c.damaged) {
            // The exact code is left open. What must hold is that act 181 hands on the very answer
            // of act 327, or 0 when the policy is Never.
            EXPECT_NE(fullCheck, 0u);
            EXPECT_EQ(policyCheck, c.checkWanted ? fullCheck : 0u);
        } else {
            EXPECT_EQ(fullCheck, 0u);
            EXPECT_EQ(policyCheck, 0u);
        }
        // The freshly made NTFS volume holds no Windows, so act 162 succeeds and leaves the
        // version flags at 0.
        EXPECT_EQ(windows, 0u);
        EXPECT_EQ(ntfs.u32(I::kOffWinVersionFlags), 0u);
    }
}

// Act 534 over the sample machine, which holds no Windows installation,
// and its record checks; act 348 releases what it handed out.
TEST_F(StubActs, WindowsSearchOfTheSampleMachine) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ASSERT_TRUE(m_mac.UseSampleDisks(&m_why)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    uint8_t rec[44] = {};
    EXPECT_EQ(Act(534, nullptr, 0), 0x10060u);
    // One byte too few gets the same answer as no record at all, and not the 0x1101A that many
    // other acts give for a short record.
    EXPECT_EQ(Act(534, rec, 43), 0x10060u);
    ASSERT_EQ(Act(534, rec, sizeof rec), 0u);
    uint32_t count = 0;
    std::memcpy(&count, rec + 8, 4);
    EXPECT_EQ(count, 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);
    const uint64_t disk = h.diskHandle;
    // The first search left the handle at byte 36 zero; this one names disk0 there, and must
    // succeed as well.
    std::memcpy(rec + 36, &disk, 8);
    EXPECT_EQ(Act(534, rec, sizeof rec), 0u);
    uint8_t release[12] = {};
    // The release record holds the code of the act that filled the record and then the record's
    // address. The address starts at byte 4, off its natural alignment, so it is copied in
    // bytewise.
    const uint32_t code = 534;
    std::memcpy(release, &code, 4);
    const uint64_t at = uint64_t(uintptr_t(rec));
    std::memcpy(release + 4, &at, 8);
    EXPECT_EQ(Act(348, release, sizeof release), 0u);
    // Starts at 1 so that the 0 expected below has to come from the record.
    uint64_t array = 1;
    std::memcpy(&array, rec, 8);
    EXPECT_EQ(array, 0u);
}

// An override written into "layout.ini" reaches the catalogue at the next
// start and is saved again as it was.
TEST_F(StubActs, CatalogueOverrideSurvivesSaveAndRestart) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    // This first start and stop leaves a layout.ini in the working folder, which the test then
    // edits.
    stubDone();
    const std::string ini = m_work / "layout.ini";
    std::string text = Slurp(ini);
    const size_t at = text.find("Action codes flags = ");
    ASSERT_NE(at, std::string::npos);
    // The replaced part ends before the newline, so the next setting keeps its own line.
    text.replace(at, text.find('\n', at) - at, "Action codes flags = \"145:0,\"");
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the engine starts again.
    std::ofstream(ini) << text;

    // The first start reads the line edited by hand; the second reads what SaveLayout wrote, so
    // the override must survive the engine's own way of writing it.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        uint64_t pointer = 0;
        // The act answers with the address of the catalogue. It is used here before stubDone and
        // asked for anew after the next start.
        ASSERT_EQ(Act(536, &pointer, sizeof pointer), 0u);
        auto* catalogue = reinterpret_cast<ActsFeatures*>(uintptr_t(pointer));
        ASSERT_NE(catalogue, nullptr);
        ASSERT_NE((*catalogue)[145], nullptr);
        // The low half is what the settings override.
        EXPECT_EQ((*catalogue)[145]->features() & 0xFFFF, 0u);
        // The act's default low half is not zero, so the zero found in features() is the override
        // at work and not an act without flags.
        EXPECT_NE((*catalogue)[145]->defaultFeatures() & 0xFFFF, 0u);
        CStubMan::SaveLayout(nullptr);
        stubDone();
        EXPECT_NE(Slurp(ini).find("Action codes flags = \"145:0,\""), std::string::npos);
    }
}

// Acts 550 and 551: a list made from a record comes back whole; a record
// whose own length exceeds what the act was given is refused unread.
TEST_F(StubActs, CustomListsRoundTrip) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    // The array also holds the literal's closing zero: 4 bytes for "one", 4 for "two" and 2 more
    // zeros make 10, so the whole record is 26 bytes. Its length stands at 0, the id at 8 and the
    // list at 16.
    const char blob[] = "one\0two\0\0";
    std::vector<uint8_t> made(16 + sizeof blob);
    const uint32_t total = uint32_t(made.size());
    std::memcpy(made.data(), &total, 4);
    std::memcpy(made.data() + 16, blob, sizeof blob);
    ASSERT_EQ(Act(550, made.data(), made.size()), 0u);
    uint64_t id = 0;
    std::memcpy(&id, made.data() + 8, 8);
    EXPECT_NE(id, 0u);
    EXPECT_LT(id, 0x10000u) << "a counter, not an address";

    // The record offers 64 bytes, more than the 26 needed, and the nonzero fill keeps leftover
    // bytes from passing for the list's zeros.
    std::vector<uint8_t> got(64, 0xEE);
    const uint32_t room = uint32_t(got.size());
    std::memcpy(got.data(), &room, 4);
    std::memcpy(got.data() + 8, &id, 8);
    ASSERT_EQ(Act(551, got.data(), got.size()), 0u);
    uint32_t length = 0;
    std::memcpy(&length, got.data(), 4);
    // The act replaces the room of 64 with the length in use, 26.
    EXPECT_EQ(length, total);
    EXPECT_EQ(std::memcmp(got.data() + 16, blob, sizeof blob), 0);

    // Each claims more than it was given.
    for (uint32_t code : {550u, 551u}) {
        std::vector<uint8_t> r(32, 0);
        const uint32_t claimed = 33;
        std::memcpy(r.data(), &claimed, 4);
        // The id is the valid one made above, so the claimed length is the one thing wrong with
        // the record.
        std::memcpy(r.data() + 8, &id, 8);
        // Kept to show that a refusal writes nothing at all, not even a corrected length.
        const std::vector<uint8_t> before = r;
        EXPECT_EQ(Act(code, r.data(), r.size()), 0x1101Au) << code;
        EXPECT_EQ(r, before) << code;
    }
}

}  // namespace

// Act 183 sets a GPT type on a GPT disk and a type byte on an MBR disk;
// act 340 empties either table. In virtual mode neither writes.
TEST_F(StubActs, PartitionTypeAndDeleteAll) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    const std::string image = m_mac / "disks/disk0.img";
    struct Case {
        bool mbr;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.mbr ? "MBR" : "GPT");
        ASSERT_TRUE(AddDisk()) << m_why;
        if (c.mbr) {
            // sgdisk -Z clears both GPT copies and the MBR, so no trace of the GPT is left to be
            // found. sfdisk then makes a type 7 partition at 2048 of 8192 sectors and, as its
            // start is left blank, a type 83 one behind it.
            Tool("sgdisk -Z " + Quote(image) +
                 " >/dev/null 2>&1; printf '2048,8192,7\\n,8192,83\\n' "
                 "| sfdisk -q " +
                 Quote(image) + " >/dev/null");
        }
        const std::string before = plat::testing::Sha256Of(image);
        // The virtual pass comes first: it must leave the image as hashed, which also means that
        // the writing pass starts from the same tables.
        for (int write : {0, 1}) {
            SCOPED_TRACE(write);
            ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
            _DISK_HANDLE_INFO h{0, 0};
            ASSERT_EQ(Act(21, &h, sizeof h), 0u);
            std::vector<I> parts = UsedPartitions(h.diskHandle);
            ASSERT_EQ(parts.size(), c.mbr ? 2u : 3u);
            CBaseObj::m_writeEnable = write;
            I last = parts.back();
            // Type 0 on an MBR disk changes nothing.
            last.set_u8(I::kOffPartMbrType, 0);
            base::Guid linux{};
            // The GUID is the Linux file system type. It is in the record on the MBR disk as well,
            // where the type byte of 0 still has to leave the slot at 83.
            ASSERT_TRUE(base::ParseGuid("0FC63DAF-8483-4772-8E79-3D69D8477DE4", &linux));
            base::StoreGuid(last.raw + I::kOffPartTypeGuid, linux);
            EXPECT_EQ(Act(183, last.raw, sizeof last.raw), 0u);
            if (c.mbr) {
                I first = parts.front();
                // Type 0x0C is what sfdisk prints as "type=c" below.
                first.set_u8(I::kOffPartMbrType, 0x0C);
                EXPECT_EQ(Act(183, first.raw, sizeof first.raw), 0u);
            }
            CBaseObj::m_writeEnable = 0;
            stubDone();
            if (write == 0) {
                EXPECT_EQ(plat::testing::Sha256Of(image), before);
            }
        }
        if (c.mbr) {
            const std::string dump = Tool("sfdisk -d " + Quote(image));
            // The line is matched with its start and size, so it also shows that a change of type
            // left the partition's extent alone.
            EXPECT_NE(dump.find("start=        2048, size=        8192, type=c"), std::string::npos)
                << dump;
            EXPECT_NE(dump.find("type=83"), std::string::npos) << dump;
        } else {
            const std::string info = Tool("sgdisk -i 3 " + Quote(image));
            EXPECT_NE(info.find("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), std::string::npos) << info;
            // The partition's name must survive the change of type.
            EXPECT_NE(info.find("'BC'"), std::string::npos) << info;
            // sgdisk -v checks both copies of the GPT and their checksums, so an entry changed in
            // one copy alone would be found.
            EXPECT_NE(Tool("sgdisk -v " + Quote(image)).find("No problems found"),
                      std::string::npos);
        }

        // Act 340: the record is checked first, then the table emptied.
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        _DISK_HANDLE_INFO h{0, 0};
        ASSERT_EQ(Act(21, &h, sizeof h), 0u);
        D d{};
        d.set_u64(D::kOffSelf, h.diskHandle);
        ASSERT_EQ(Act(17, d.raw, sizeof d.raw), 0u);
        // Both refused calls come while writes are still off, so even if one were wrongly accepted
        // the image would stay whole.
        EXPECT_NE(Act(340, d.raw, sizeof d.raw - 1), 0u);
        EXPECT_NE(Act(340, nullptr, 0), 0u);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Act(340, d.raw, sizeof d.raw), 0u);
        CBaseObj::m_writeEnable = 0;
        // The disk's handle must still work after its partitions are gone.
        EXPECT_TRUE(UsedPartitions(h.diskHandle).empty());
        stubDone();
        if (c.mbr) {
            // sfdisk may fail on a disk without a table, which is a valid outcome here; "|| true"
            // keeps Tool from counting it as an error, and the message goes into the output.
            const std::string dump = Tool("sfdisk -d " + Quote(image) + " 2>&1 || true");
            EXPECT_EQ(dump.find("type="), std::string::npos) << dump;
        } else {
            const std::string table = Tool("sgdisk -p " + Quote(image));
            // A partition's row starts with its number between blanks, so this text would stand in
            // the output if entry 1 were still there.
            EXPECT_EQ(table.find("  1  "), std::string::npos) << table;
            EXPECT_NE(Tool("sgdisk -v " + Quote(image)).find("No problems found"),
                      std::string::npos);
        }
    }
}

// Act 193 over a 1 GiB disk: the record's room is checked first; both
// limits of each entry can be formatted, in candidate order, within the
// disk, and FAT stays within 32 GiB.
TEST_F(StubActs, NewFileSystemLimits) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(m_mac.AddGptDisk(0, 1024, {{"EF00", 100, "EFI"}}, &m_why)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);
    // The disk's handle is at 0, the record's room at 8, the count of entries at 12, and from 13
    // on come entries of 17 bytes. So 30 bytes hold exactly one entry.
    std::vector<uint8_t> rec(30, 0);
    std::memcpy(rec.data(), &h.diskHandle, 8);
    uint32_t room = 30;
    std::memcpy(rec.data() + 8, &room, 4);
    EXPECT_EQ(Act(193, nullptr, 0), 0x10060u);
    // The record claims 30 bytes but the act is given 29.
    EXPECT_EQ(Act(193, rec.data(), 29), 0x1101Au);
    // Now claim and length agree, but one entry is not room enough; the act then writes the length
    // it needs into byte 8.
    EXPECT_EQ(Act(193, rec.data(), rec.size()), 0x1101Au);
    std::memcpy(&room, rec.data() + 8, 4);
    // Room for 14 entries of 17 bytes behind the 13-byte head, 251 bytes.
    EXPECT_EQ(room, 17u * 14 + 13);
    std::vector<uint8_t> stale = rec;
    // The copy already claims 251 bytes while only 30 are passed, so the length is wrong too. The
    // answer is still the one for a bad handle, which therefore comes before the complaint about
    // room.
    const uint64_t bad = h.diskHandle + 1;
    std::memcpy(stale.data(), &bad, 8);
    EXPECT_EQ(Act(193, stale.data(), stale.size()), 0x10060u);

    rec.assign(room, 0);
    std::memcpy(rec.data(), &h.diskHandle, 8);
    std::memcpy(rec.data() + 8, &room, 4);
    ASSERT_EQ(Act(193, rec.data(), rec.size()), 0u);
    D d{};
    d.set_u64(D::kOffSelf, h.diskHandle);
    ASSERT_EQ(Act(17, d.raw, sizeof d.raw), 0u);
    const uint64_t diskSectors = d.u64(D::kOffChsSectors);
    // The count in the record bounds the loop and not the 14 the room allows for, since a file
    // system that cannot be made on this disk may be left out.
    const uint32_t count = rec[12];
    std::map<uint8_t, std::pair<uint64_t, uint64_t>> got;
    for (uint32_t i = 0; i < count; ++i) {
        // An entry is a code byte, the lower limit and the upper limit. Entry 2 starts at 13 + 34
        // = 47; the 8-byte limits are not aligned and are copied out.
        const uint8_t* e = rec.data() + 13 + 17 * i;
        uint64_t lo = 0, hi = 0;
        std::memcpy(&lo, e + 1, 8);
        std::memcpy(&hi, e + 9, 8);
        if (i > 0) {
            // Strictly rising codes also rule out the same file system listed twice.
            EXPECT_GT(e[0], rec[13 + 17 * (i - 1)]) << "candidate order";
        }
        got[e[0]] = {lo, hi};
        EXPECT_LE(lo, hi) << int(e[0]);
        EXPECT_LE(hi, diskSectors) << int(e[0]);
        // 0x40000 sectors are 128 MiB: no listed file system may ask for more than that as its
        // least size.
        EXPECT_LE(lo, 0x40000u) << int(e[0]);
    }
    // The library formats these four here; each is found.
    for (uint8_t code : {kFsFat16, kFsFat32, kFsSwap, kFsHfs}) {
        EXPECT_EQ(got.count(code), 1u) << int(code);
    }
    for (const auto& [code, limits] : got) {
        SCOPED_TRACE(int(code));
        // The limits are put to the formatter's own parameter search at both ends, so an entry one
        // sector too generous at either end would be refused here.
        const uint64_t type = FsTypeBitOfCode(code);
        VOZD::OptFormat options{};
        VOZD::CEmptyMessage sink;
        VOZD::t_FormatParams params{};
        EXPECT_TRUE(VOZD::GetFsFormatParameters(type, limits.first, 512, &options, &sink, &params));
        EXPECT_TRUE(
            VOZD::GetFsFormatParameters(type, limits.second, 512, &options, &sink, &params));
        if (code == kFsFat16 || code == kFsFat32) {
            EXPECT_LE(limits.second * 512, 0x800000000ull);
        }
    }
    stubDone();
}

// Act 188 on the formatted Mac disk: a given target fits or not by its size
// and the options' permission to copy over a used partition; without one,
// any partition of the computer that is allowed and large enough.
TEST_F(StubActs, RoomForACopy) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs");
    ASSERT_TRUE(AddFormattedMac()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);
    const std::vector<I> parts = UsedPartitions(h.diskHandle);
    ASSERT_EQ(parts.size(), 3u);
    const uint64_t efi = parts[0].u64(I::kOffSelf);
    const uint64_t bootCamp = parts[2].u64(I::kOffSelf);
    using C = _COPY_INFO;
    // Bits of the options word: the first lets the copy shrink to its smallest size, the other two
    // let it go over a used partition of a basic or of a dynamic disk.
    constexpr uint32_t kAutoresize = 1, kOverBasic = 1u << 22, kOverDynamic = 1u << 21;
    struct Case {
        const char* name;
        // A target of 0 names none and makes the act search the whole computer.
        uint64_t source, target;
        uint32_t options;
        uint32_t excludes;
        uint32_t result;
    };
    // 0x10060 answers a handle that belongs to nothing, and 0x10003 means that the copy has no
    // place. The pairs differ by one option each: the permission turns EFI to BC from a refusal
    // into 0, and autoresize does the same for BC to EFI.
    const Case cases[] = {
        {"bad source", efi + 1, 0, 0, 0, 0x10060},
        {"over a used partition, not allowed", efi, bootCamp, 0, 0, 0x10003},
        {"over a used partition of a basic disk", efi, bootCamp, kOverBasic, 0, 0},
        {"only a dynamic disk's partitions allowed", efi, bootCamp, kOverDynamic, 0, 0x10003},
        {"the whole volume does not fit", bootCamp, efi, kOverBasic, 0, 0x10003},
        {"its smallest size fits", bootCamp, efi, kOverBasic | kAutoresize, 0, 0},
        {"anywhere allowed and large enough", efi, 0, kOverBasic, 0, 0},
        // An empty list (its first name empty) leaves nothing out.
        {"an empty exclude list", bootCamp, efi, kOverBasic | kAutoresize, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        C rec{};
        rec.set_u64(C::kOffSource, c.source);
        rec.set_u64(C::kOffTarget, c.target);
        rec.set_u32(C::kOffCopyOptions, c.options);
        rec.set_u32(C::kOffExcludeLength, c.excludes);
        EXPECT_EQ(Act(188, rec.raw, sizeof rec.raw), c.result);
        // With autoresize the act also reports the smallest size it reckoned with, which must lie
        // below the full size of the source partition.
        if (c.options & kAutoresize) {
            const uint64_t min = rec.u64(C::kOffMinSizeWithExcludes);
            EXPECT_GT(min, 0u);
            EXPECT_LT(min, parts[2].u64(I::kOffSize));
        }
    }
    C rec{};
    EXPECT_EQ(Act(188, nullptr, 0), 0x10060u);
    EXPECT_EQ(Act(188, rec.raw, sizeof rec.raw - 1), 0x1101Au);
    stubDone();
}

// Acts 190 and 188 with masks: the copy engine's estimate of a FAT32
// volume without its large file is that much smaller than the volume's own
// minimum, and act 190 with a target type answers the smallest volume of
// that type that holds the rest.
TEST_F(StubActs, MinimumSizesWithoutTheMaskedFiles) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    ASSERT_TRUE(m_mac.AddGptDisk(0, 256, {{"0700", 0, "DATA"}}, &m_why)) << m_why;
    std::vector<Sgpart> sg = SgdiskParts();
    // A second disk whose free space takes the copy only without the file.
    ASSERT_TRUE(m_mac.AddGptDisk(1, 32, {}, &m_why)) << m_why;
    ASSERT_EQ(sg.size(), 1u);
    const std::string img = Quote(m_mac / "disks/disk0.img");
    const std::string at = img + "@@" + std::to_string(sg[0].start * 512);
    // mkfs.fat takes the offset in sectors but the volume's size in blocks of 1 KiB, so the count
    // of sectors is halved. The files are random bytes of 40000000 and 3000000, or some 78125 and
    // 5859 sectors.
    Tool("mkfs.fat -F 32 --offset " + std::to_string(sg[0].start) + " " + img + " " +
         std::to_string((sg[0].end - sg[0].start + 1) / 2) + " >/dev/null && head -c 40000000 " +
         "/dev/urandom > " + Quote(m_mac / "big.bin") + " && head -c 3000000 /dev/urandom > " +
         Quote(m_mac / "small.bin") + " && mcopy -i " + at + " " + Quote(m_mac / "big.bin") + " " +
         Quote(m_mac / "small.bin") + " ::/");
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);
    const std::vector<I> parts = UsedPartitions(h.diskHandle);
    ASSERT_EQ(parts.size(), 1u);
    const uint64_t data = parts[0].u64(I::kOffSelf);
    // The length is given because the text holds zeros: 7 characters, the name's own zero and a
    // second one that ends the list. Built from a plain C string it would stop after "big.bin".
    const std::string mask("big.bin\0\0", 9);

    using E = _ESTIMATE_MIN_SIZE_INFO;
    // Builds the record of act 190 with the masks behind it and returns the act's answer. The
    // buffer is longer than the fixed part by the length of the masks, so the copy at excludeMasks
    // fits. `size` is filled in even when the act fails.
    auto estimate = [&](uint8_t type, const std::string& masks, uint64_t* size) {
        std::vector<uint8_t> rec(sizeof(E) + masks.size(), 0);
        const uint32_t present = masks.empty() ? 0 : 1;
        std::memcpy(rec.data() + offsetof(E, partitionHandle), &data, 8);
        rec[offsetof(E, targetType)] = type;
        std::memcpy(rec.data() + offsetof(E, masksPresent), &present, 4);
        std::memcpy(rec.data() + offsetof(E, excludeMasks), masks.data(), masks.size());
        const uint32_t r = Act(190, rec.data(), rec.size());
        std::memcpy(size, rec.data() + offsetof(E, minSize), 8);
        return r;
    };
    // A mask that matches no file: the estimate takes the same road as with the real mask but
    // keeps both files, so the two NTFS figures can be compared.
    const std::string none("nothing.here\0\0", 14);
    uint64_t plain = 0, without = 0, asNtfs = 0, allAsNtfs = 0, asFat32 = 0;
    ASSERT_EQ(estimate(0, "", &plain), 0u);
    ASSERT_EQ(estimate(0, mask, &without), 0u);
    ASSERT_EQ(estimate(kFsNtfs, mask, &asNtfs), 0u);
    ASSERT_EQ(estimate(kFsNtfs, none, &allAsNtfs), 0u);
    ASSERT_EQ(estimate(kFsFat32, mask, &asFat32), 0u);
    // The big file is some 78,000 sectors: the volume is that much less,
    // and so is a new NTFS volume that holds the rest.
    EXPECT_GT(plain, 78125u);
    // Leaving the file out should save about 78125 sectors; 70000 leaves room for clusters and
    // tables that do not shrink in step.
    EXPECT_LT(without + 70000, plain) << plain << " " << without;
    // The 3000000-byte file stays in the copy, so no estimate may fall below its 5859 sectors.
    EXPECT_GE(without, 3000000u / 512);
    EXPECT_GE(asNtfs, 3000000u / 512);
    EXPECT_GT(allAsNtfs, asNtfs + 70000) << allAsNtfs << " " << asNtfs;
    // Together with the line above this keeps the difference between 70000 and 90000 sectors, so
    // the big file is counted once and not twice.
    EXPECT_LT(allAsNtfs, asNtfs + 90000) << allAsNtfs << " " << asNtfs;
    // FAT32 has its least cluster count: 65,525 clusters of 512 bytes.
    EXPECT_GE(asFat32, 65525u);

    // Act 188: the copy without the big file fits the second disk's free
    // space, which the whole volume's minimum does not.
    using C = _COPY_INFO;
    // The second disk has 32 MiB, or 65536 sectors: too few for the big file's 78125, plenty for
    // the small one.
    for (bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "without the big file" : "all of it");
        std::vector<uint8_t> rec(sizeof(C) + mask.size(), 0);
        // Autoresize alone, without leave to copy over a used partition, so the source's own disk
        // is no candidate and the free space decides.
        const uint32_t options = 1;
        // The mask text is in the record both times. With a length of 0 it must be ignored.
        const uint32_t length = masked ? uint32_t(mask.size()) : 0;
        std::memcpy(rec.data() + C::kOffSource, &data, 8);
        std::memcpy(rec.data() + C::kOffCopyOptions, &options, 4);
        std::memcpy(rec.data() + C::kOffExcludeLength, &length, 4);
        std::memcpy(rec.data() + C::kOffExcludeMasks, mask.data(), mask.size());
        EXPECT_EQ(Act(188, rec.data(), rec.size()), masked ? 0u : 0x10003u);
        uint64_t needed = 0;
        std::memcpy(&needed, rec.data() + C::kOffMinSizeWithExcludes, 8);
        // The size needed is reported even with the refusal, and it must be the very figure that
        // act 190 gave.
        EXPECT_EQ(needed, masked ? without : plain);
    }
    stubDone();
}

// Act 359 over a volume spanned across two LDM disks: a record too short
// for its two pieces is told the length it needs, a long enough one gets
// their handles; act 35 takes the two disks and changes nothing.
TEST_F(StubActs, PiecesOfADynamicVolumeAndTheGroupImport) {
    ORV_REQUIRE_TOOL("python3");
    const std::string kScripts = std::string(ORV_TEST_SRCDIR) + "/../../../scripts/";
    Tool("python3 " + Quote(kScripts + "make-ldm-disks") + " --out " + Quote(m_mac / "disks") +
         " --layout spanned --disks 2 --size-mib 32 >/dev/null");
    const std::string sha0 = plat::testing::Sha256Of(m_mac / "disks/disk0.img");
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO disks[2] = {{0, 0}, {1, 0}};
    ASSERT_EQ(Act(21, &disks[0], sizeof disks[0]), 0u);
    ASSERT_EQ(Act(21, &disks[1], sizeof disks[1]), 0u);
    // The chain of disk0's partitions leads to the volume, whose handle is what act 359 takes.
    std::vector<I> parts = UsedPartitions(disks[0].diskHandle);
    ASSERT_FALSE(parts.empty());
    const uint64_t volume = parts[0].u64(I::kOffSelf);

    // The record's room is at 0, the volume's handle at 4, the count of pieces at 12, and their
    // handles follow from 16.
    std::vector<uint8_t> rec(24, 0xEE);
    // Room for the head alone. Two pieces need 16 + 2 * 8 = 32 bytes, the length the act must
    // write back, with a count of 0.
    const uint32_t small = 16;
    std::memcpy(rec.data(), &small, 4);
    std::memcpy(rec.data() + 4, &volume, 8);
    EXPECT_EQ(Act(359, rec.data(), rec.size()), 0x1101Au);
    uint32_t need = 0, count = 0xFFFF;
    std::memcpy(&need, rec.data(), 4);
    std::memcpy(&count, rec.data() + 12, 4);
    EXPECT_EQ(need, 32u);
    EXPECT_EQ(count, 0u);
    // 8 bytes more than needed, filled with 0xEE, to see what becomes of the room left over.
    rec.assign(40, 0xEE);
    const uint32_t room = 40;
    std::memcpy(rec.data(), &room, 4);
    std::memcpy(rec.data() + 4, &volume, 8);
    ASSERT_EQ(Act(359, rec.data(), rec.size()), 0u);
    std::memcpy(&count, rec.data() + 12, 4);
    ASSERT_EQ(count, 2u);
    // A set, so that two pieces on the same disk would give one member and fail the comparison
    // with {0, 1}.
    std::set<uint64_t> disksOfPieces;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t h = 0;
        std::memcpy(&h, rec.data() + 16 + 8 * i, 8);
        const I piece = Partition(h);
        ASSERT_NE(piece.u8(I::kOffFSType), 0xFE) << i;
        disksOfPieces.insert(piece.u32(I::kOffDiskIndex));
    }
    EXPECT_EQ(disksOfPieces, (std::set<uint64_t>{0, 1}));
    // The unused slot behind the two handles must have been cleared from 0xEE to zero.
    EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 32, rec.end()), std::vector<uint8_t>(8, 0));
    // Not a dynamic volume: the disk's handle.
    std::memcpy(rec.data() + 4, &disks[0].diskHandle, 8);
    EXPECT_EQ(Act(359, rec.data(), rec.size()), 0x10060u);

    for (uint32_t write : {0u, 1u}) {
        CBaseObj::m_writeEnable = write;
        // A count and then entries of 164 bytes, each starting with a disk's handle: the second
        // one begins at 4 + 164 = 168.
        std::vector<uint8_t> list(4 + 2 * 164, 0);
        const uint32_t n = 2;
        std::memcpy(list.data(), &n, 4);
        for (int i = 0; i < 2; ++i) {
            std::memcpy(list.data() + 4 + 164 * i, &disks[i].diskHandle, 8);
        }
        EXPECT_EQ(Act(35, list.data(), list.size()), 0u);
        // The count still says 2 while the bytes of the second entry are gone, so the act has to
        // measure the list against the length it was given.
        list.resize(4 + 164);
        EXPECT_EQ(Act(35, list.data(), list.size()), 0x1101Au) << "two disks counted, one given";
    }
    CBaseObj::m_writeEnable = 0;
    stubDone();
    // Compared after the pass with writes on, where the import succeeded as well, so an unchanged
    // image shows that the group needed no new metadata on this disk.
    EXPECT_EQ(plat::testing::Sha256Of(m_mac / "disks/disk0.img"), sha0);
}

// What the check-summary question carried (question 277).
int g_summaries = 0;
// Keeps the status of the latest summary. It is not cleared between cases, so it counts only where
// a summary is expected.
uint32_t g_summaryStatus = 0;
// Stands in for the caller's answer function. It notes question 277 when a record comes with it,
// whose first 4 bytes are the status, and answers 0 to whatever is asked.
int32_t TakeSummary(int32_t question, int32_t* record) {
    if (question == 277 && record != nullptr) {
        ++g_summaries;
        std::memcpy(&g_summaryStatus, record, sizeof g_summaryStatus);
    }
    return 0;
}

// Act 327 over the running system's HFS+ volume (disk0s2 of the sample
// machine): with the system-checker setting on and no repair asked, the
// system's fsck_hfs checks it (its scripted outcome is the answer); a
// repair, or the setting off, goes to the engine's own checker.
TEST_F(StubActs, RunningHfsVolumeCheckedByTheSystemChecker) {
    REQUIRE_SAMPLE_MAC_TOOLS();
    ASSERT_TRUE(m_mac.UseSampleDisks(&m_why)) << m_why;
    // A private copy: a repair writes.
    const std::string disk0 = m_mac / "disks/disk0.img";
    // The image's path may be a link. readlink finds the real file, and --remove-destination takes
    // the link away first, so the copy becomes a new file in its place and the image behind the
    // link is never written.
    Tool("cp --sparse=always --remove-destination \"$(readlink -f " + Quote(disk0) + ")\" " +
         Quote(disk0));
    // The answer function is a global pointer, so it is put back after each case.
    const CritAnsProc saved = CritAns;
    struct Case {
        const char* name;
        bool systemChecker;
        bool fix;
        const char* outcome;  // of run/fsck.json; null: none scripted
        uint32_t result;
        bool fsckRuns;
        int summaries;  // the system checker's answer is always reported
    };
    // "errors" and "signal" give different codes: a checker that ended with findings still sends
    // its summary, while one that was killed has none to send. In the last case "errors" is
    // scripted but must have no effect, since the system's checker is not to run.
    const Case cases[] = {
        {"engine's checker", false, false, nullptr, 0, false, 0},
        {"system checker, clean", true, false, "clean", 0, true, 1},
        {"system checker, errors", true, false, "errors", 0x10018, true, 1},
        {"system checker killed", true, false, "signal", 0x10022, true, 0},
        {"a repair uses the engine's checker", true, true, "errors", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, as in {"disk0s2": {"outcome": "clean"}}; the empty object
        // clears what the case before had scripted.
        m_mac.WriteFile("run/fsck.json",
                        c.outcome == nullptr
                            ? "{}"
                            : std::string(R"({"disk0s2": {"outcome": ")") + c.outcome + "\"}}");
        // The list of tool runs grows over the whole test, so its length now marks where the runs
        // of this case begin.
        const size_t runsBefore = plat::tools::Runs().size();
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        SetLayoutKeyValue(CStubMan::GetLayout(), 164, c.systemChecker ? 1 : 0);
        // Read back at once, so a setting that did not take is not mistaken for a wrong choice of
        // checker.
        ASSERT_EQ(GetLayoutKeyValue(CStubMan::GetLayout(), 164), c.systemChecker ? 1u : 0u);
        _DISK_HANDLE_INFO h{0, 0};
        ASSERT_EQ(Act(21, &h, sizeof h), 0u);
        const std::vector<I> parts = UsedPartitions(h.diskHandle);
        ASSERT_GE(parts.size(), 2u);
        // The case means something only on an HFS+ volume, so a different second partition stops
        // the test.
        ASSERT_EQ(parts[1].u8(I::kOffFSType), kFsHfs);
        // Cleared after the start and the handle acts, so the count covers act 327 alone.
        g_summaries = 0;
        CritAns = &TakeSummary;
        CBaseObj::m_writeEnable = 1;
        _OBJ_CHECK_INFO check{};
        check.object.handle = parts[1].u64(I::kOffSelf);
        check.checkFlags = c.fix ? kCheckFix : 0;
        EXPECT_EQ(Act(327, &check, sizeof check), c.result);
        CBaseObj::m_writeEnable = 0;
        CritAns = saved;
        stubDone();
        const auto runs = plat::tools::Runs();
        bool fsck = false;
        for (size_t i = runsBefore; i < runs.size(); ++i) {
            // The first word of a run is the program's path. The runs of the engine's start are
            // included, so an fsck_hfs started there would be seen too.
            fsck = fsck || (!runs[i].empty() && runs[i][0] == "/sbin/fsck_hfs");
        }
        EXPECT_EQ(fsck, c.fsckRuns);
        EXPECT_EQ(g_summaries, c.summaries);
        if (c.summaries != 0) {
            // The summary carries 2 when the checker found errors and 0 when it found none, apart
            // from the act's own code of 0x10018.
            EXPECT_EQ(g_summaryStatus, c.result != 0 ? 2u : 0u);
        }
    }
}
