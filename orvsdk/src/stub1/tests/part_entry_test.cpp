// Table entries and boot records of a partition after an operation: the MBR
// entry form, the corrected bounds, the type byte forms, entry changes read
// back by sfdisk, the boot sectors that follow a copy (checked by minfo,
// fsck.fat and blkid), the check policy, the surface test, the metadata dump
// and the per-disk corrections and services.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/engine_services.h"
#include "stub1/log_file.h"
#include "stub1/oper_statistic.h"
#include "stub1/partbas.h"
#include "stub1/testing/model_fixture.h"
#include "table_disk.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr int32_t kKeyChsMode = 19;
constexpr int32_t kKeyIncrementSerial = 94;
constexpr int32_t kKeyAutoDump = 133;
constexpr int32_t kKeyCheckPolicy = 134;

int Claim(uint32_t, int) {
    return 1;
}

// The fields of the check summary a test reads.
struct VOZD_CHKDSK_COPY {
    uint32_t status;
    uint32_t reserved;
    uint64_t type;
    uint64_t total;
    uint64_t free;
};

// A disk numbered and flagged by the test.
class NumberedDisk : public TableDisk {
public:
    NumberedDisk(uint64_t sectors, uint32_t heads, uint32_t spt, uint32_t number)
        : TableDisk(sectors, heads, spt) {
        m_diskNumber = number;
    }
    void SetFlags(uint32_t flags) { m_diskFlags = flags; }
};

// A partition that counts its checks.
class CountedVolume : public CBasicVolume {
public:
    uint32_t CheckFS() override {
        ++checks;
        return answer;
    }
    int checks = 0;
    uint32_t answer = 0;
};

// A FAT32 and an NTFS volume at sector 2048 of a 255 x 63 disk, each with
// a 7 MiB file; the FAT32 one has one-sector clusters so that the file's
// chain reaches the FAT sector at volume sector 128.
struct CutVolume {
    const char* name;
    const char* type;   // the MBR entry's type
    const char* make;   // %s: the volume file
    const char* put;    // %s: the volume file, %p: the payload
    const char* cat;    // prints the file
    const char* check;  // the independent checker, read-only
    // Its repair, for a volume whose boot sector and backup differ (the
    // checker refuses those, though each alone is sound); null: accepted.
    const char* mend;
    uint64_t backup;  // backup boot sector, volume-relative
};
const CutVolume kCutVolumes[] = {
    {"fat32", "c", "mkfs.fat -F 32 -s 1 -h 63 -g 16/32 %s", "mcopy -i %s %p ::/a.bin",
     "mtype -i %s ::/a.bin", "fsck.fat -n %s", nullptr, 6},
    {"ntfs", "7", "mkntfs -F -Q -q -p 63 -H 16 -S 32 %s", "ntfscp %s %p a.bin", "ntfscat %s a.bin",
     "ntfsfix -n %s", "ntfsfix %s", 131071},
};

// Every %s of a command becomes `volume`, every %p `payload`.
std::string Fill(std::string command, const std::string& volume, const std::string& payload) {
    for (size_t at; (at = command.find("%s")) != std::string::npos;) {
        command.replace(at, 2, Quote(volume));
    }
    for (size_t at; (at = command.find("%p")) != std::string::npos;) {
        command.replace(at, 2, Quote(payload));
    }
    return command;
}

class PartEntryTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        for (int32_t key : {kKeyChsMode, kKeyIncrementSerial, kKeyAutoDump, kKeyCheckPolicy}) {
            m_saved.emplace_back(key, GetLayoutKeyValue(CModelRoot::GetLayout(), key));
        }
        m_critAns = CritAns;
    }
    void TearDown() override {
        for (const auto& [key, value] : m_saved) {
            SetLayoutKeyValue(CModelRoot::GetLayout(), key, value);
        }
        CritAns = m_critAns;
        ModelFixture::TearDown();
    }
    static void Set(int32_t key, uint64_t value) {
        SetLayoutKeyValue(CModelRoot::GetLayout(), key, value);
    }
    std::string Sfdisk(const std::string& name, uint64_t mib, const std::string& script) {
        const std::string image = Truncated(name, mib);
        EXPECT_EQ(RunShell("printf '" + script + "' | sfdisk -q " + Quote(image)), 0);
        return image;
    }
    static CPartition* At(CDisk* disk, uint64_t start) {
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            if (p->GetStart() == start) {
                return p;
            }
        }
        return nullptr;
    }
    // The partition at `start` of a disk built with its volumes from the
    // image, writes on; null (a failure) when there is none.
    CPartition* WritablePartition(const std::string& image, uint64_t start) {
        TestLayers().lockFullDisk = &Claim;
        CBaseObj::m_writeEnable = 1;
        CDisk* disk = BuildWithVolumes(image);
        CPartition* part = disk != nullptr ? At(disk, start) : nullptr;
        if (part == nullptr) {
            ADD_FAILURE() << "no partition at " << start << " of " << image;
        }
        return part;
    }
    // A volume image made by the command (with %s for the file), copied to
    // `sector` of the disk image.
    void Place(const std::string& image, uint64_t sector, uint64_t mib, const std::string& make) {
        const std::string volume = m_dir / "volume.img";
        std::string command = make;
        command.replace(command.find("%s"), 2, Quote(volume));
        ASSERT_EQ(RunShell("rm -f " + Quote(volume) + " && truncate -s " + std::to_string(mib) +
                           "M " + Quote(volume) + " && " + command +
                           " >/dev/null 2>&1 && dd if=" + Quote(volume) + " of=" + Quote(image) +
                           " bs=1M seek=" + std::to_string(sector * 512) +
                           " oflag=seek_bytes conv=notrunc,sparse status=none"),
                  0);
    }
    // Copies `count` sectors from `sector` of the image into a file of its own.
    std::string Extract(const std::string& image, uint64_t sector, uint64_t count,
                        const std::string& name) {
        const std::string out = m_dir / name;
        EXPECT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(out) +
                           " bs=512 skip=" + std::to_string(sector) +
                           " count=" + std::to_string(count) + " conv=sparse status=none"),
                  0);
        return out;
    }

    // The disk image with the volume of `kind` at sector 2048, the volume
    // file kept as the pristine copy, and the file's checksum.
    void Make(const CutVolume& kind) {
        m_image =
            Sfdisk(std::string(kind.name) + "-cut.img", 5 << 10,
                   std::string("label: dos\\nstart=2048, size=131072, type=") + kind.type + "\\n");
        m_pristine = m_dir / (std::string(kind.name) + "-pristine.img");
        const std::string payload = m_dir / "payload.bin";
        ASSERT_EQ(RunShell("seq 1 1200000 | head -c 7340032 > " + Quote(payload) +
                           " && truncate -s 64M " + Quote(m_pristine) + " && " +
                           Fill(kind.make, m_pristine, payload) + " >/dev/null 2>&1 && " +
                           Fill(kind.put, m_pristine, payload) + " >/dev/null 2>&1"),
                  0);
        m_sum = Sum(kind, m_pristine);
        ASSERT_NE(m_sum, Sum(kind, "/nonexistent"));
    }
    void Restore() {
        ASSERT_EQ(RunShell("dd if=" + Quote(m_pristine) + " of=" + Quote(m_image) +
                           " bs=1M seek=1 conv=notrunc status=none"),
                  0);
    }
    std::string Sum(const CutVolume& kind, const std::string& volume) {
        std::string out;
        RunShellStdout(Fill(kind.cat, volume, "") + " 2>/dev/null | sha256sum", &out);
        return out;
    }

    std::vector<std::pair<int32_t, uint64_t>> m_saved;
    CritAnsProc m_critAns = nullptr;
    // The power-cut sweeps' disk, pristine volume and file checksum.
    std::string m_image;
    std::string m_pristine;
    std::string m_sum;
};

// Start and end addresses of MBR entries on a 255 x 63 disk, the 1022
// cylinder past the addressable ones and the active byte left alone.
TEST_F(PartEntryTest, FormPartitionEntryAddresses) {
    auto* disk = new NumberedDisk(16065ull * 2000, 255, 63, 0);
    m_man->GetComputer()->AddTail(disk);
    CBasicVolume* part = disk->Add(2048, 2099);
    struct Row {
        uint64_t first;
        uint64_t count;
        int active;
        uint8_t expect[16];
    };
    const Row rows[] = {
        // 2048 = c0 h32 s33; 2099 = c0 h33 s21.
        {2048, 52, 1, {0x80, 32, 33, 0, 0x07, 33, 21, 0, 0x00, 0x08, 0, 0, 52, 0, 0, 0}},
        // Both addresses past cylinder 1023: cylinder 1022, the real head
        // and sector (20000000 = c1244 h240 s21).
        {20000000,
         16065,
         0,
         {0x55, 240, 0xD5, 0xFE, 0x07, 240, 0xD4, 0xFE, 0x00, 0x2D, 0x31, 0x01, 0xC1, 0x3E, 0, 0}},
    };
    for (const Row& row : rows) {
        t_PartitionInfo entry{};
        std::memset(&entry, 0x55, sizeof entry);
        part->FormPartitionEntry(&entry, 0x07, row.active, row.first, uint32_t(row.first),
                                 row.count);
        EXPECT_EQ(std::memcmp(&entry, row.expect, 16), 0) << row.first;
    }
    part->FormPartitionEntry(nullptr, 7, 1, 0, 0, 1);  // nothing to fill
}

// The type byte in its visible and hidden forms.
TEST_F(PartEntryTest, TypeByteForms) {
    auto* disk = new NumberedDisk(16065ull * 100, 255, 63, 0);
    m_man->GetComputer()->AddTail(disk);
    CBasicVolume* part = disk->Add(2048, 100000);
    struct Row {
        uint8_t type;
        uint8_t visible;
        uint8_t hidden;
    };
    const Row rows[] = {
        {0x17, 0x07, 0x17}, {0x07, 0x07, 0x07}, {0x1C, 0x0C, 0x1C},
        {0x0F, 0x0F, 0x0F}, {0x05, 0x05, 0x05}, {0x83, 0x83, 0x83},
    };
    for (const Row& row : rows) {
        part->SetType(row.type);
        EXPECT_EQ(part->GetPartType(false), row.visible) << int(row.type);
        EXPECT_EQ(part->GetPartType(true), row.hidden) << int(row.type);
    }
}

// The nearest allowed bounds: a logical start after another logical one
// leaves room for its boot record, an end stops before the next partition.
TEST_F(PartEntryTest, CorrectedBounds) {
    auto* disk = new NumberedDisk(16065ull * 100, 255, 63, 0);
    m_man->GetComputer()->AddTail(disk);
    CBasicVolume* first = disk->Add(2048, 10239);
    CBasicVolume* second = disk->Add(20480, 30719);
    CExtendedPartition* ext = disk->AddExtended(40960, 81919);
    CBasicVolume* l1 = disk->AddLogical(ext, 43008, 51199);
    CBasicVolume* l2 = disk->AddLogical(ext, 53248, 61439);
    ASSERT_EQ(disk->CorrectPartitionsListEx(), 0u);
    EXPECT_GE(l2->CorrectNewStart(0), l1->GetEnd() + 2);
    EXPECT_GE(second->CorrectNewStart(0), first->GetEnd() + 1);
    EXPECT_LT(first->CorrectNewEnd(25000), second->GetStart());
    EXPECT_LE(l2->CorrectNewEnd(1000000), ext->GetEnd());
    EXPECT_LE(second->CorrectNewEnd(1000000), ext->GetStart() - 1);
}

// Entry changes on an sfdisk image: a grow stops at the neighbour and at the
// extended partition's end, moves go left and right, a move and resize
// into the space the partition leaves; planning writes nothing and logs
// its lines with ">>".
TEST_F(PartEntryTest, EntryChangesReadBackBySfdisk) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Sfdisk("entries.img", 64,
                                     "label: dos\\nstart=2048, size=8192, type=83\\n"
                                     "start=20480, size=8192, type=83\\n"
                                     "start=40960, size=40960, type=5\\n"
                                     "start=43008, size=8192, type=83\\n");
    TestLayers().lockFullDisk = &Claim;
    BringUp();

    CBaseObj::m_writeEnable = 0;
    const std::string before = plat::testing::SparseSha256Of(image);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(At(disk, 2048)->ResizeFDisk(20000, 0), 0u);
    EXPECT_EQ(At(disk, 2048)->GetSize(), 18432u);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    g_globalLog->Flush(nullptr, 1);
    const std::string log = ReadFile(LogPath("pwlog.txt"));
    EXPECT_NE(log.find("\n>>CPartition::ResizeFDisk: resize partition (0, 0x800) to 0x4800."),
              std::string::npos)
        << log;

    CBaseObj::m_writeEnable = 1;
    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    // Grown up to the neighbour.
    ASSERT_EQ(At(disk, 2048)->ResizeFDisk(20000, 0), 0u);
    // Grown past the extended partition's end: stops there.
    ASSERT_EQ(At(disk, 43008)->ResizeFDisk(100000, 0), 0u);
    EXPECT_EQ(DumpLines(image), (std::vector<std::string>{
                                    "start=        2048, size=       18432, type=83",
                                    "start=       20480, size=        8192, type=83",
                                    "start=       40960, size=       40960, type=5",
                                    "start=       43008, size=       38912, type=83",
                                }));
    // Moves right and back left keep the size.
    uint64_t start = 30720;
    ASSERT_EQ(At(disk, 20480)->MoveFDisk(&start), 0u);
    ASSERT_EQ(disk->Commit(0, 1), 0u);
    CPartition* moved = At(disk, start);
    ASSERT_NE(moved, nullptr) << start;
    EXPECT_EQ(moved->GetSize(), 8192u);
    // The start the disk's 2 MiB boundaries allow.
    EXPECT_EQ(start, 28672u);
    const std::vector<std::string> right = DumpLines(image);
    ASSERT_EQ(right.size(), 4u);
    EXPECT_NE(right[1].find("size=        8192, type=83"), std::string::npos) << right[1];
    EXPECT_EQ(right[1].find("start=       20480"), std::string::npos) << right[1];
    // Left over its own old start, growing into the space it leaves.
    uint64_t left = 24576;
    uint64_t size = 12288;
    ASSERT_EQ(moved->MoveResizeFDisk(&left, &size), 0u) << start;
    EXPECT_EQ(left, 24576u) << start;
    ASSERT_EQ(disk->Commit(0, 1), 0u);
    const std::vector<std::string> after = DumpLines(image);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1], "start=       24576, size=       12288, type=83");
    CBaseObj::m_writeEnable = 0;
}

// One GPT table entry grown up to its neighbour, read back by sgdisk.
TEST_F(PartEntryTest, GptEntryGrowsToItsNeighbour) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Truncated("gpt.img", 64);
    ASSERT_EQ(RunShell("sgdisk -n 1:2048:10239 -n 2:20480:28671 " + Quote(image) + " >/dev/null"),
              0);
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(At(disk, 2048)->ResizeFDisk(100000, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    std::string out;
    ASSERT_EQ(RunShellStdout("sgdisk -i 1 " + Quote(image), &out), 0);
    EXPECT_NE(out.find("Last sector: 20479"), std::string::npos) << out;
}

// A GPT entry moved right and back left of where it was keeps its size;
// sgdisk reads each place back.
TEST_F(PartEntryTest, GptEntryMovesBothWays) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Truncated("gpt-move.img", 64);
    ASSERT_EQ(RunShell("sgdisk -n 1:2048:10239 -n 2:20480:28671 " + Quote(image) + " >/dev/null"),
              0);
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = At(disk, 20480);
    ASSERT_NE(part, nullptr);
    struct Row {
        uint64_t start;
        const char* first;
        const char* last;
    };
    const Row rows[] = {
        {40960, "First sector: 40960", "Last sector: 49151"},
        {12288, "First sector: 12288", "Last sector: 20479"},
    };
    for (const Row& row : rows) {
        uint64_t start = row.start;
        ASSERT_EQ(part->MoveFDisk(&start), 0u) << row.start;
        EXPECT_EQ(start, row.start);
        ASSERT_EQ(disk->Commit(0, 1), 0u);
        std::string out;
        ASSERT_EQ(RunShellStdout("sgdisk -i 2 " + Quote(image), &out), 0);
        EXPECT_NE(out.find(row.first), std::string::npos) << out;
        EXPECT_NE(out.find(row.last), std::string::npos) << out;
    }
    CBaseObj::m_writeEnable = 0;
}

// A FAT32 volume copied to sector 2048 of a 255 x 63 disk: the boot sector
// and its backup get the hidden sectors and the geometry, fsck.fat finds
// the volume clean; with the manual CHS mode the geometry stays, and the
// serial number setting raises the serial.
TEST_F(PartEntryTest, CorrectBootRecordOfCopiedFat32) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "minfo", "fsck.fat");
    const std::string image =
        Sfdisk("fat32.img", 5 << 10, "label: dos\\nstart=2048, size=131072, type=c\\n");
    // Made for a disk of 16 heads and 32 sectors per track at sector 63.
    Place(image, 2048, 64, "mkfs.fat -F 32 -h 63 -S 512 -i 12345678 -g 16/32 %s");
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    auto info = [&](uint64_t sector) {
        std::string out;
        EXPECT_EQ(RunShellStdout("minfo -i " + Quote(image + "@@" + std::to_string(sector * 512)) +
                                     " :: 2>/dev/null",
                                 &out),
                  0);
        const size_t at = out.find("bootsector information");
        return at == std::string::npos ? std::string() : out.substr(at);
    };
    struct Row {
        uint64_t chs;
        uint64_t increment;
        const char* heads;
        const char* sectors;
        const char* serial;
    };
    const Row rows[] = {
        {1, 0, "255", "63", "12345678"},
        {2, 0, "255", "63", "12345678"},  // manual: what the first run set stays
        {2, 1, "255", "63", "12345679"},
    };
    for (const Row& row : rows) {
        Set(kKeyChsMode, row.chs);
        Set(kKeyIncrementSerial, row.increment);
        CDisk* disk = BuildWithVolumes(image);
        ASSERT_NE(disk, nullptr);
        CPartition* part = At(disk, 2048);
        ASSERT_NE(part, nullptr);
        ASSERT_TRUE(part->IsFAT32());
        ASSERT_EQ(part->CorrectBootRecord(), 0u);
        Forget();
        const std::string text = info(2048);
        EXPECT_EQ(FieldAfter(text, "hidden sectors:"), "2048") << text;
        EXPECT_EQ(FieldAfter(text, "heads:"), row.heads) << text;
        EXPECT_EQ(FieldAfter(text, "sectors per track:"), row.sectors) << text;
        EXPECT_EQ(FieldAfter(text, "serial number:"), row.serial) << text;
        // The backup boot sector (sector 6) says the same.
        const std::vector<uint8_t> boot = ReadSector(image, 2048);
        const std::vector<uint8_t> backup = ReadSector(image, 2054);
        ASSERT_EQ(boot.size(), 512u);
        EXPECT_TRUE(std::equal(boot.begin(), boot.begin() + 90, backup.begin()));
    }
    // Manual mode with a geometry the first run did not set.
    Place(image, 2048, 64, "mkfs.fat -F 32 -h 63 -S 512 -g 16/32 %s");
    Set(kKeyChsMode, 2);
    Set(kKeyIncrementSerial, 0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(At(disk, 2048)->CorrectBootRecord(), 0u);
    Forget();
    const std::string text = info(2048);
    EXPECT_EQ(FieldAfter(text, "hidden sectors:"), "2048") << text;
    EXPECT_EQ(FieldAfter(text, "heads:"), "16") << text;
    EXPECT_EQ(FieldAfter(text, "sectors per track:"), "32") << text;
    const std::string volume = Extract(image, 2048, 131072, "check.img");
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(volume) + " >/dev/null"), 0);
    CBaseObj::m_writeEnable = 0;
}

// An mkntfs volume copied to sector 2048 of a 255 x 63 disk: the boot
// sector and its backup in the partition's last sector get the new place,
// the checksum follows, and ntfsfix finds nothing to mend.
TEST_F(PartEntryTest, CorrectBootRecordOfCopiedNtfs) {
    ORV_REQUIRE_TOOL("sfdisk", "mkntfs", "ntfsfix");
    const std::string image =
        Sfdisk("ntfs.img", 5 << 10, "label: dos\\nstart=2048, size=131072, type=7\\n");
    Place(image, 2048, 64, "mkntfs -F -Q -q -p 63 -H 16 -S 32 %s");
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    Set(kKeyChsMode, 1);
    Set(kKeyIncrementSerial, 0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = At(disk, 2048);
    ASSERT_NE(part, nullptr);
    ASSERT_TRUE(part->IsNTFS());
    ASSERT_EQ(part->CorrectBootRecord(), 0u);
    Forget();
    CBaseObj::m_writeEnable = 0;
    const std::vector<uint8_t> boot = ReadSector(image, 2048);
    const std::vector<uint8_t> backup = ReadSector(image, 2048 + 131072 - 1);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(boot, backup);
    uint16_t spt = 0;
    uint16_t heads = 0;
    uint32_t hidden = 0;
    std::memcpy(&spt, boot.data() + 24, 2);
    std::memcpy(&heads, boot.data() + 26, 2);
    std::memcpy(&hidden, boot.data() + 28, 4);
    EXPECT_EQ(spt, 63);
    EXPECT_EQ(heads, 255);
    EXPECT_EQ(hidden, 2048u);
    const std::string volume = Extract(image, 2048, 131072, "ntfs-part.img");
    std::string out;
    EXPECT_EQ(RunShellStdout("ntfsfix -n " + Quote(volume) + " 2>&1", &out), 0) << out;
}

// The wipe zeroes sectors 0 to 7, 16 and 128 of the partition and nothing
// else; blkid then finds no file system.
TEST_F(PartEntryTest, ClearBootRecordWipesOnlyItsSectors) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "blkid", "cmp");
    const std::string image =
        Sfdisk("wipe.img", 96, "label: dos\\nstart=2048, size=131072, type=c\\n");
    Place(image, 2048, 64, "mkfs.fat -F 32 %s");
    // Bytes in every sector near the start, so that a stray zero shows (the
    // model reads no file system here).
    ASSERT_EQ(RunShell("yes | head -c 200000 | dd of=" + Quote(image) +
                       " bs=512 seek=2080 conv=notrunc status=none"),
              0);
    const std::string before = Extract(image, 2048, 131072, "before.img");
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(RunShell("blkid -p " + Quote(before) + " >/dev/null 2>&1"), 0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(At(disk, 2048)->ClearBootRecord(), 0u);
    Forget();
    CBaseObj::m_writeEnable = 0;
    const std::string after = Extract(image, 2048, 131072, "after.img");
    EXPECT_NE(RunShell("blkid -p " + Quote(after) + " >/dev/null 2>&1"), 0);
    std::string diff;
    RunShellStdout("cmp -l " + Quote(before) + " " + Quote(after) +
                       " | awk '{ print int(($1 - 1) / 512) }' | sort -un | tr '\\n' ' '",
                   &diff);
    // Every differing sector is one the wipe may touch.
    std::istringstream in(diff);
    for (uint64_t sector; in >> sector;) {
        EXPECT_TRUE(sector <= 7 || sector == 16 || sector == 128) << sector;
    }
}

// The boot-record correction cut after each write: the checker accepts the
// volume, the file reads back whole, each boot sector is the old or the new
// one, and a cut correction never reports success.
TEST_F(PartEntryTest, CorrectBootRecordSurvivesACutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs", "ntfscp",
                     "ntfscat", "ntfsfix");
    TestLayers().lockFullDisk = &Claim;
    Set(kKeyChsMode, 1);
    Set(kKeyIncrementSerial, 1);
    for (const CutVolume& kind : kCutVolumes) {
        SCOPED_TRACE(kind.name);
        Make(kind);
        const std::vector<uint8_t> oldBoot = ReadSector(m_pristine, 0);
        const std::vector<uint8_t> oldBackup = ReadSector(m_pristine, kind.backup);
        std::vector<std::vector<uint8_t>> cutBoots;
        std::vector<uint8_t> newBoot;
        int total = -1;
        for (int k = 0; k < 16 && total < 0; ++k) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
            Restore();
            CBaseObj::m_writeEnable = 1;
            CDisk* disk = BuildWithVolumes(m_image);
            ASSERT_NE(disk, nullptr);
            CPartition* part = At(disk, 2048);
            ASSERT_NE(part, nullptr);
            Device().writeBudget = k;
            const uint32_t r = part->CorrectBootRecord();
            const int written = Device().writes;
            Forget();
            CBaseObj::m_writeEnable = 0;
            const std::vector<uint8_t> boot = ReadSector(m_image, 2048);
            const std::vector<uint8_t> backup = ReadSector(m_image, 2048 + kind.backup);
            if (r == 0) {
                total = written;
                newBoot = boot;
                EXPECT_NE(boot, oldBoot);
                EXPECT_EQ(backup, boot);
            } else {
                EXPECT_LE(written, k) << "writes past the cut";
                cutBoots.push_back(boot);
                EXPECT_TRUE(backup == oldBackup || backup == boot) << "backup neither old nor new";
            }
            const std::string volume = Extract(m_image, 2048, 131072, "cut-volume.img");
            EXPECT_EQ(Sum(kind, volume), m_sum);
            std::string out;
            if (RunShellStdout(Fill(kind.check, volume, "") + " 2>&1", &out) != 0 &&
                kind.mend != nullptr && backup != boot) {
                // Between the two writes: the checker's own repair must
                // leave a clean volume.
                EXPECT_EQ(RunShell(Fill(kind.mend, volume, "") + " >/dev/null 2>&1"), 0);
                out.clear();
            }
            EXPECT_EQ(RunShellStdout(Fill(kind.check, volume, "") + " 2>&1", &out), 0) << out;
        }
        EXPECT_GT(total, 0);
        for (const std::vector<uint8_t>& boot : cutBoots) {
            EXPECT_TRUE(boot == oldBoot || boot == newBoot) << "primary neither old nor new";
        }
    }
}

// The wipe cut after each write: the volume is either still whole (the
// checker accepts it and the file reads back) or no file system is found
// on it any more.
TEST_F(PartEntryTest, ClearBootRecordSurvivesACutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs", "ntfscp",
                     "ntfscat", "ntfsfix", "blkid");
    TestLayers().lockFullDisk = &Claim;
    for (const CutVolume& kind : kCutVolumes) {
        SCOPED_TRACE(kind.name);
        Make(kind);
        int total = -1;
        for (int k = 0; k < 16 && total < 0; ++k) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
            Restore();
            CBaseObj::m_writeEnable = 1;
            CDisk* disk = Build(m_image);
            ASSERT_NE(disk, nullptr);
            Device().writeBudget = k;
            const uint32_t r = At(disk, 2048)->ClearBootRecord();
            if (r == 0) {
                total = Device().writes;
            }
            Forget();
            CBaseObj::m_writeEnable = 0;
            const std::string volume = Extract(m_image, 2048, 131072, "cut-volume.img");
            if (RunShell("blkid -p " + Quote(volume) + " >/dev/null 2>&1") != 0) {
                continue;  // as after the wipe
            }
            EXPECT_NE(r, 0u) << "a finished wipe left a file system";
            std::string out;
            EXPECT_EQ(RunShellStdout(Fill(kind.check, volume, "") + " 2>&1", &out), 0) << out;
            EXPECT_EQ(Sum(kind, volume), m_sum);
        }
        EXPECT_GT(total, 0);
    }
}

// The per-disk flags: a planning step records nothing, a disk numbered past
// the tables has none, the corrections clear what they read.
TEST_F(PartEntryTest, CorrectionFlags) {
    auto* disk = new NumberedDisk(16065ull * 100, 255, 63, 3);
    auto* far = new NumberedDisk(16065ull * 100, 255, 63, 127);
    m_man->GetComputer()->AddTail(disk);
    m_man->GetComputer()->AddTail(far);
    CBasicVolume* part = disk->Add(2048, 100000);

    struct Row {
        uint32_t write;
        int value;
        int linuxVolume;
        int expect;
    };
    const Row rows[] = {
        {0, 1, 1, 0},  // planning: not recorded
        {1, 1, 1, 1},
        {1, 1, 0, 0},  // no Linux volume: 0, and the flag is cleared
        {1, 0, 1, 0},  // cleared
    };
    for (const Row& row : rows) {
        part->GetInfoPtr()->set_u8(_PARTITION_INFO::kOffFSType,
                                   row.linuxVolume ? kFsExt4 : kFsNtfs);
        CBaseObj::m_writeEnable = 1;
        disk->LinuxBoot_SetCorrect(1);
        disk->LinuxBoot_SetCorrect(0);
        CBaseObj::m_writeEnable = row.write;
        disk->LinuxBoot_SetCorrect(row.value);
        EXPECT_EQ(disk->LinuxBoot_CorrectErrors(), row.expect) << row.write << row.value;
        EXPECT_EQ(disk->LinuxBoot_CorrectErrors(), 0);  // taken
        disk->LdmImport_SetCorrect(row.value);
        EXPECT_EQ(disk->LdmImport_CorrectErrors(), row.write && row.value ? 1 : 0);
        EXPECT_EQ(disk->LdmImport_CorrectErrors(), 0);
    }
    CBaseObj::m_writeEnable = 1;
    far->LinuxBoot_SetCorrect(1);
    EXPECT_EQ(far->LinuxBoot_CorrectErrors(), 0);
    EXPECT_EQ(far->BootIni_CorrectErrors(0), 0u);
    EXPECT_EQ(far->BootIni_CorrectErrors(1), 0u);  // no boot.ini: nothing to do
    CDisk::m_Disks_BootIniCorrectFlag[3] = 1;
    EXPECT_EQ(disk->BootIni_CorrectErrors(0), 0u);
    EXPECT_EQ(CDisk::m_Disks_BootIniCorrectFlag[3], 0);
    disk->LinuxBoot_CorrectErrors();
    CBaseObj::m_writeEnable = 0;
}

// The disk's services: checks after the skipped entries, the first failure
// ends them; adjustments without Windows; the throttle; overlapping work.
TEST_F(PartEntryTest, DiskServices) {
    auto* disk = new NumberedDisk(16065ull * 100, 255, 63, 1);
    auto* other = new NumberedDisk(16065ull * 100, 255, 63, 2);
    m_man->GetComputer()->AddTail(disk);
    m_man->GetComputer()->AddTail(other);
    std::vector<CountedVolume*> parts;
    for (uint64_t first : {2048u, 20480u, 40960u}) {
        tag_Partition e{};
        e.type = 7;
        e.firstSector = first;
        e.lastSector = first + 8191;
        e.flags = uint8_t(kEntryPrimary | kEntryFromFDisk | kNoSlot << 5);
        auto* p = new CountedVolume();
        ASSERT_EQ(p->Create(disk, &e), 0u);
        disk->AddTail(p);
        parts.push_back(p);
    }
    EXPECT_EQ(disk->CheckFS(2), 0u);
    EXPECT_EQ(parts[0]->checks + parts[1]->checks, 0);
    EXPECT_EQ(parts[2]->checks, 1);
    parts[0]->answer = kBioErrCheckFoundErrors;
    EXPECT_EQ(disk->CheckFS(0), kBioErrCheckFoundErrors);
    EXPECT_EQ(parts[1]->checks, 0);

    PROGRESS_FUNCTIONS functions = g_progressFuncs;
    functions.Teletype = &CaptureTeletype;
    auto* stat = new COperStatistic(&functions, nullptr);
    g_lines.clear();
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(disk->MakeP2Changes(1, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(g_lines,
              std::vector<std::string>{"No Microsoft Windows found on destination partition."});
    CBaseObj::m_writeEnable = 0;
    g_lines.clear();
    // Planning asks nothing of the installations, but a partition outside
    // any engine manager is refused.
    EXPECT_EQ(disk->MakeP2Changes(1, nullptr, nullptr, nullptr), api::kEngNoStubManager);
    EXPECT_TRUE(g_lines.empty());
    delete stat;

    EXPECT_EQ(disk->Throttle(1, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(disk->IsThrottled());
    EXPECT_EQ(disk->Throttle(0, 0, 0, 0, 0, 0), 0u);
    EXPECT_FALSE(disk->IsThrottled());
    EXPECT_EQ(disk->Online(), 0u);

    struct Row {
        uint32_t flags;
        CDisk* with;
        int expect;
    };
    const Row rows[] = {
        {0, nullptr, 1},
        {kDiskFlagVirtual, nullptr, 0},
        {0, disk, 0},   // one disk
        {0, other, 1},  // two real disks
    };
    for (const Row& row : rows) {
        disk->SetFlags(row.flags);
        EXPECT_EQ(disk->IsAsyncReasonable(row.with), row.expect) << row.flags;
    }
    disk->SetFlags(0);
}

// The surface test of a partition names the failing range in its sectors.
TEST_F(PartEntryTest, SurfaceTestOfAPartition) {
    const std::string path = Truncated("surface.img", 8);
    ImageDevice device(path, 0);
    auto* disk = new NumberedDisk(16384, 255, 63, 0);
    disk->SetBlock(&device);
    m_man->GetComputer()->AddTail(disk);
    CBasicVolume* part = disk->Add(2048, 16383);
    PROGRESS_FUNCTIONS functions = g_progressFuncs;
    functions.Teletype = &CaptureTeletype;
    auto* stat = new COperStatistic(&functions, nullptr);
    CBaseObj::m_writeEnable = 1;
    g_lines.clear();
    int bad = 0;
    device.badFrom = (2048 + 2048) * 512;
    device.badTo = device.badFrom + 4096;
    EXPECT_EQ(part->TestSurface(&bad), 0u);
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"Total bad blocks list:",
                                                 "Bad block 0x8 sectors: [0x800 - 0x807)"}));
    g_lines.clear();
    bad = 0;
    device.badFrom = device.badTo = 0;
    EXPECT_EQ(part->TestSurface(&bad), 0u);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(g_lines, std::vector<std::string>{"No bad blocks found."});
    CBaseObj::m_writeEnable = 0;
    g_lines.clear();
    EXPECT_EQ(part->TestSurface(&bad), 0u);  // planning: nothing read
    EXPECT_TRUE(g_lines.empty());
    delete stat;
}

// The dump's padding and its records: a bitmap that fills the first block
// gets none, a chunk zlib cannot shrink is stored.
TEST_F(PartEntryTest, DumpRecords) {
    struct Row {
        uint64_t bitmap;
        uint64_t padding;
    };
    const Row rows[] = {
        {4032, 0}, {0, 4032}, {4033, 4095}, {8128, 0}, {uint64_t{1} << 32, 4032},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CPartition::DumpFsPadding(row.bitmap), row.padding) << row.bitmap;
    }
}

// What the check summary question carried.
int g_questions = 0;
VOZD_CHKDSK_COPY g_summary{};
int32_t RecordSummary(int32_t question, int32_t* record) {
    if (question == 277 && record != nullptr) {
        ++g_questions;
        std::memcpy(&g_summary, record, sizeof g_summary);
    }
    return 0;
}

// The check policy over a swap volume whose header claims more pages than
// the partition holds: Never and Once with the flag clear run nothing; the
// check answers 0x10018 and the summary names the swap type and its pages.
TEST_F(PartEntryTest, CheckPolicyOverADamagedSwapHeader) {
    ORV_REQUIRE_TOOL("sfdisk", "mkswap");
    const std::string image =
        Sfdisk("swap.img", 32, "label: dos\\nstart=2048, size=16384, type=82\\n");
    Place(image, 2048, 8, "mkswap %s");
    CPartition* swap = WritablePartition(image, 2048);
    ASSERT_NE(swap, nullptr);
    ASSERT_EQ(swap->GetFSType(), kFsSwap);
    CritAns = &RecordSummary;
    g_questions = 0;
    EXPECT_EQ(swap->FixFS(0, 0, false, false), 0u);  // sound
    EXPECT_EQ(g_questions, 0);
    // The last page past the partition.
    {
        FILE* f = std::fopen(image.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const uint32_t last = 0x100000;
        std::fseek(f, 2048L * 512 + 1028, SEEK_SET);
        std::fwrite(&last, 4, 1, f);
        std::fclose(f);
    }
    const std::string before = plat::testing::SparseSha256Of(image);
    struct Row {
        uint64_t policy;
        int needed;
        uint32_t expect;
    };
    const Row rows[] = {
        {0, 1, 0},
        {1, 0, 0},
        {1, 1, kBioErrCheckFoundErrors},
        {2, 0, kBioErrCheckFoundErrors},
    };
    for (const Row& row : rows) {
        Set(kKeyCheckPolicy, row.policy);
        swap->SetFsChkNeeded(row.needed);
        EXPECT_EQ(swap->CheckFS(), row.expect) << row.policy << row.needed;
        EXPECT_EQ(swap->IsFsChkNeeded(), row.needed != 0) << row.policy;
    }
    EXPECT_EQ(g_questions, 0);  // the policy's checks are quiet
    EXPECT_EQ(swap->FixFS(0, 0, false, true), kBioErrCheckFoundErrors);
    EXPECT_EQ(g_questions, 1);
    EXPECT_EQ(g_summary.status, 2u);
    EXPECT_EQ(g_summary.type, kFsSwap);
    EXPECT_EQ(g_summary.total, 0x100001u);  // pages 0 to the last one
    // Planning checks nothing.
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(swap->FixFS(0, 0, false, false), 0u);
    EXPECT_EQ(g_questions, 1);
    Forget();
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
}

// The metadata dump of a FAT32 volume: owner-only, in the logs folder,
// decoded by a script that compares every dumped cluster with the volume;
// the requests it refuses write nothing.
TEST_F(PartEntryTest, DumpOfAFat32Volume) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "python3");
    const std::string image =
        Sfdisk("dump.img", 96, "label: dos\\nstart=2048, size=131072, type=c\\n");
    // One-sector clusters: the data area ends at the volume's last sector.
    Place(image, 2048, 64, "mkfs.fat -F 32 -s 1 -n DUMPED %s");
    const std::string payload = m_dir / "payload.txt";
    ASSERT_EQ(RunShell("seq 1 20000 > " + Quote(payload) + " && mmd -i " +
                       Quote(image + "@@1048576") + " ::/dir && mcopy -i " +
                       Quote(image + "@@1048576") + " " + Quote(payload) + " ::/dir/a.txt"),
              0);
    CPartition* part = WritablePartition(image, 2048);
    ASSERT_NE(part, nullptr);
    const std::string before = plat::testing::SparseSha256Of(image);
    ASSERT_EQ(RunShell("mkdir -p " + Quote(Logs())), 0);
    const std::string path = LogPath("fsdump_test.dmp");
    // Refused before anything is opened or made.
    EXPECT_EQ(part->DumpFS(path.c_str(), part), api::kEngDumpToItself);
    EXPECT_EQ(part->DumpFS((m_dir / "elsewhere.dmp").c_str(), nullptr), api::kEngCannotOpen);
    const std::string longPath = Logs() + "/" + std::string(1100, 'x');
    EXPECT_EQ(part->DumpFS(longPath.c_str(), nullptr), api::kEngBadParam);
    ASSERT_EQ(RunShell("ln -s " + Quote(m_dir / "target") + " " + Quote(LogPath("link.dmp"))), 0);
    EXPECT_EQ(part->DumpFS(LogPath("link.dmp").c_str(), nullptr), api::kEngCannotOpen);
    EXPECT_NE(RunShell("test -e " + Quote(m_dir / "target")), 0);
    EXPECT_NE(RunShell("test -e " + Quote(m_dir / "elsewhere.dmp")), 0);

    ASSERT_EQ(part->DumpFS(path.c_str(), nullptr), 0u);
    EXPECT_EQ(part->DumpFS(path.c_str(), nullptr), api::kEngCannotOpen);  // never replaced
    Forget();
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    std::string mode;
    ASSERT_EQ(RunShellStdout("stat -c %a " + Quote(path), &mode), 0);
    EXPECT_EQ(mode, "600\n");
    const std::string volume = Extract(image, 2048, 131072, "dumped.img");
    std::string out;
    ASSERT_EQ(RunShellStdout("python3 " +
                                 Quote(std::string(ORV_TEST_SRCDIR) + "/tests/decode_fsdump.py") +
                                 " " + Quote(path) + " " + Quote(volume),
                             &out),
              0)
        << out;
    EXPECT_NE(out.find("sectors=131072 "), std::string::npos) << out;
    EXPECT_EQ(out.find(" clusters=0 "), std::string::npos) << out;
}

// With the automatic dump on, a check that finds errors leaves an owner-only
// dump of the volume in the logs folder; the volume is not written.
TEST_F(PartEntryTest, FailedCheckDumpsTheVolume) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "python3");
    const std::string image =
        Sfdisk("autodump.img", 96, "label: dos\\nstart=2048, size=131072, type=c\\n");
    Place(image, 2048, 64, "mkfs.fat -F 32 -s 1 %s");
    const std::string payload = m_dir / "payload.txt";
    ASSERT_EQ(RunShell("seq 1 20000 > " + Quote(payload) + " && mcopy -i " +
                       Quote(image + "@@1048576") + " " + Quote(payload) + " ::/a.txt"),
              0);
    // The file's first cluster marked free in both FATs.
    const std::string damage = m_dir / "damage.py";
    WriteFile(
        damage,
        "import struct, sys\n"
        "f = open(sys.argv[1], 'r+b'); base = 1 << 20\n"
        "f.seek(base); b = f.read(512)\n"
        "bps, spc, res, nfat = struct.unpack_from('<HBHB', b, 11)\n"
        "fatsz, root = struct.unpack_from('<I', b, 36)[0], struct.unpack_from('<I', b, 44)[0]\n"
        "f.seek(base + (res + nfat * fatsz + (root - 2) * spc) * bps); d = f.read(bps * spc)\n"
        "at = d.find(b'A       TXT')\n"
        "cl = struct.unpack_from('<H', d, at + 20)[0] << 16 | struct.unpack_from('<H', d, at + "
        "26)[0]\n"
        "for i in range(nfat):\n"
        "    f.seek(base + (res + i * fatsz) * bps + cl * 4); f.write(b'\\0' * 4)\n");
    ASSERT_EQ(RunShell("python3 " + Quote(damage) + " " + Quote(image)), 0);
    CPartition* part = WritablePartition(image, 2048);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(RunShell("mkdir -p " + Quote(Logs())), 0);
    const std::string before = plat::testing::SparseSha256Of(image);
    const std::string list = "ls " + Quote(Logs()) + " | grep '^fsdump_.*\\.dmp$'";
    struct Row {
        uint64_t autoDump;
        bool dumpOnError;
        int dumps;
    };
    const Row rows[] = {{0, true, 0}, {1, false, 0}, {1, true, 1}};
    for (const Row& row : rows) {
        Set(kKeyAutoDump, row.autoDump);
        EXPECT_EQ(part->FixFS(0, 0, true, row.dumpOnError), kBioErrCheckFoundErrors)
            << row.autoDump << row.dumpOnError;
        std::string names;
        RunShellStdout(list, &names);
        EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), row.dumps)
            << row.autoDump << row.dumpOnError << names;
    }
    Forget();
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    std::string mode;
    ASSERT_EQ(RunShellStdout("cd " + Quote(Logs()) + " && stat -c %a $(" + list + ")", &mode), 0);
    EXPECT_EQ(mode, "600\n");
}

// A checker that answers what the row of the test below says.
api::Result g_checkerResult = api::kOk;
uint32_t g_checkerStatus = 0;
api::Result ScriptedChecker(api::IBaseMemoryManager*, api::IDeviceRWBlock*,
                            api::IBaseStringManager*, api::ITime*, api::IMessage*, api::IBaseLog*,
                            const VOZD::OptCheck*, VOZD::CHKDSK_INFO* info) {
    info->Status = g_checkerStatus;
    return g_checkerResult;
}

// What a check's summary makes of the act: errors left are never success,
// whether the checker stopped on them or summed them up; a repair that left
// minor errors failed, though a read-only check may find them and go on; a
// check that could not run (a version or feature it does not support, a
// read error) answers why, never success and never "errors found".
TEST_F(PartEntryTest, CheckSummariesNeverPassErrorsLeftAsSuccess) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
    const std::string image =
        Sfdisk("summary.img", 96, "label: dos\\nstart=2048, size=131072, type=c\\n");
    Place(image, 2048, 64, "mkfs.fat -F 32 -s 1 %s");
    CPartition* part = WritablePartition(image, 2048);
    ASSERT_NE(part, nullptr);
    const uint64_t bit = FsTypeBitOfCode(part->GetFSType());
    VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(bit);
    ASSERT_NE(row.check, nullptr);
    row.check = &ScriptedChecker;
    const VOZD::FsDispatchRow old = VOZD::SetFsDispatchRow(bit, row);
    Set(kKeyAutoDump, 0);
    struct Case {
        api::Result result;
        uint32_t status;
        int fix;
        uint32_t expect;
    };
    const Case cases[] = {
        {api::kOk, VOZD::kCheckClean, 0, 0},
        {api::kOk, VOZD::kCheckRepaired, 1, 0},
        {api::kOk, VOZD::kCheckLogNotReplayed, 0, 0},
        {api::kOk, VOZD::kCheckErrorsLeft, 0, kBioErrCheckFoundErrors},
        {api::kOk, VOZD::kCheckErrorsLeft, 1, kBioErrCheckFoundErrors},
        {api::kErrInconsistent, VOZD::kCheckNotSupported, 0, kBioErrCheckFoundErrors},
        {api::kOk, VOZD::kCheckMinorErrors, 0, 0},
        {api::kOk, VOZD::kCheckMinorErrors, 1, kBioErrCheckFoundErrors},
        {api::kOk, VOZD::kCheckBadRecords, 1, api::kEngBadBlock},
        {api::kOk, VOZD::kCheckNotSupported, 0, kBioErrFailed},
        {api::kOk, VOZD::kCheckUnsupportedFeatures, 1, kBioErrFailed},
        {api::kOk, 9, 0, kBioErrFailed},
        // The HFS+ checker gives status 2 with every failure of its own.
        {api::kErrRead, VOZD::kCheckErrorsLeft, 0, api::kEngRead},
        {api::kErrNotRecognised, VOZD::kCheckErrorsLeft, 1, api::kEngUnknownPartType},
    };
    for (const Case& c : cases) {
        g_checkerResult = c.result;
        g_checkerStatus = c.status;
        EXPECT_EQ(part->FixFS(c.fix, 0, true, false), c.expect)
            << std::hex << c.result << " status " << c.status << " fix " << c.fix;
    }
    VOZD::SetFsDispatchRow(bit, old);
    Forget();
    CBaseObj::m_writeEnable = 0;
}

// Records of the dump writer: a chunk zlib shrinks is stored compressed
// with its length + 9, one it cannot is stored plain with 0; chunks are cut
// at 2 MiB.
TEST_F(PartEntryTest, DumpWriterRecords) {
    class Memory final : public CNAFile {
    public:
        uint32_t OpenCreateFile(const char*, uint32_t, uint32_t, uint32_t) override { return 0; }
        uint32_t CloseFile() override { return 0; }
        uint32_t ReadFile(void*, uint32_t) override { return kNaFail; }
        uint32_t ReadFileEx(void*, uint32_t, uint64_t) override { return kNaFail; }
        uint32_t ReadFileEx(void*, uint32_t, uint64_t, uint32_t*) override { return kNaFail; }
        uint32_t WriteFile(const void* b, uint32_t n) override {
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(b),
                         static_cast<const uint8_t*>(b) + n);
            return 0;
        }
        uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t) override {
            return WriteFile(b, n);
        }
        uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t, uint32_t*) override {
            return WriteFile(b, n);
        }
        uint64_t GetFilePointer() override { return bytes.size(); }
        uint32_t SetFilePointer(uint64_t) override { return kNaFail; }
        uint64_t GetFileSize() override { return bytes.size(); }
        uint32_t SetFileSize(uint64_t) override { return kNaFail; }
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> scratch;
    Memory zeros;
    const std::vector<uint8_t> blank(0x200000 + 100, 0);
    ASSERT_EQ(CPartition::DumpFsCompressWriteFile(&zeros, blank.data(), blank.size(), scratch), 0u);
    uint32_t first[2];
    std::memcpy(first, zeros.bytes.data(), 8);
    EXPECT_EQ(first[1], first[0] + 9);
    EXPECT_LT(first[0], 0x200000u);
    const size_t second = 9 + first[0];
    uint32_t next[2];
    std::memcpy(next, zeros.bytes.data() + second, 8);
    EXPECT_EQ(next[1], next[0] + 9);
    EXPECT_EQ(zeros.bytes.size(), second + 9 + next[0]);

    Memory noise;
    std::vector<uint8_t> random(4096);
    uint32_t x = 12345;
    for (uint8_t& b : random) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 24);
    }
    ASSERT_EQ(CPartition::DumpFsCompressWriteFile(&noise, random.data(), random.size(), scratch),
              0u);
    ASSERT_EQ(noise.bytes.size(), 9u + 4096);
    std::memcpy(first, noise.bytes.data(), 8);
    EXPECT_EQ(first[0], 4096u);
    EXPECT_EQ(first[1], 0u);
    EXPECT_TRUE(std::equal(random.begin(), random.end(), noise.bytes.begin() + 9));
    EXPECT_EQ(CPartition::DumpFsCompressWriteFile(&noise, nullptr, 0, scratch), 0u);
    EXPECT_EQ(CPartition::DumpFsCompressWriteFile(&noise, nullptr, 10, scratch), kBioErrInternal);
}

// The system's checker of the running system's HFS+ volume, scripted.
uint32_t g_fsckAnswer = 0;
int g_fsckRuns = 0;
uint32_t ScriptedFsck(uint16_t device, void (*percent)(void*, uint32_t),
                      void (*message)(void*, const char*), void*) {
    ++g_fsckRuns;
    EXPECT_EQ(device, 0x0102);
    EXPECT_NE(percent, nullptr);
    EXPECT_NE(message, nullptr);
    return g_fsckAnswer;
}
void MountedAtRoot(uint16_t, uint32_t, char* path, size_t size) {
    std::snprintf(path, size, "/");
}

// The running system's HFS+ volume is read-only checked by the system's
// checker: its answer is reported (result 2 for 0x10018), a checker that
// could not run is its own answer; a repair never goes to it but to the
// engine's own checker, which finds no sound volume on this blank device:
// never success.
TEST_F(PartEntryTest, RunningSystemVolumeUsesTheSystemChecker) {
    constexpr int32_t kKeySystemChecker = 164;
    const uint64_t savedKey = GetLayoutKeyValue(CModelRoot::GetLayout(), kKeySystemChecker);
    Set(kKeySystemChecker, 1);
    TestLayers().checkHfs = &ScriptedFsck;
    auto* disk = new NumberedDisk(16065ull * 100, 255, 63, 0);
    const std::string path = Truncated("hfs.img", 8);
    ImageDevice device(path, 0);
    disk->SetBlock(&device);
    m_man->GetComputer()->AddTail(disk);
    CBasicVolume* part = disk->Add(2048, 16000);
    // The system names it mounted at "/".
    const auto savedMount = TestLayers().partMount;
    TestLayers().partMount = &MountedAtRoot;
    part->GetInfo(nullptr, 0, 0, 0);
    TestLayers().partMount = savedMount;
    ASSERT_TRUE(part->IsSystem());
    _PARTITION_INFO* info = part->GetInfoPtr();
    info->set_u8(_PARTITION_INFO::kOffFSType, kFsHfs);
    info->set_u64(_PARTITION_INFO::kOffPartFlags,
                  info->u64(_PARTITION_INFO::kOffPartFlags) | kPartFlagFormatted);
    info->set_u16(_PARTITION_INFO::kOffDeviceCode, 0x0102);
    CritAns = &RecordSummary;
    CBaseObj::m_writeEnable = 1;
    struct Row {
        uint32_t answer;
        uint32_t expect;
        int questions;
    };
    const Row rows[] = {
        {0, 0, 1},
        {kBioErrCheckFoundErrors, kBioErrCheckFoundErrors, 1},
        {kBioErrInternal, kBioErrInternal, 0},
    };
    for (const Row& row : rows) {
        g_fsckAnswer = row.answer;
        g_fsckRuns = 0;
        g_questions = 0;
        g_summary = {};
        EXPECT_EQ(part->FixFS(0, 0, false, false), row.expect) << row.answer;
        EXPECT_EQ(g_fsckRuns, 1);
        EXPECT_EQ(g_questions, row.questions);
        if (row.questions != 0) {
            EXPECT_EQ(g_summary.status, row.answer == 0 ? 0u : 2u);
            EXPECT_EQ(g_summary.type, kFsHfs);
        }
    }
    g_fsckRuns = 0;
    const uint32_t repair = part->FixFS(1, 0, true, false);
    EXPECT_EQ(g_fsckRuns, 0);
    EXPECT_NE(repair, 0u);
    CBaseObj::m_writeEnable = 0;
    Set(kKeySystemChecker, savedKey);
}

}  // namespace
