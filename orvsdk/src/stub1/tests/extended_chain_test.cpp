// The extended partition and its chain of boot records: MBR images made by
// sfdisk read through the partitioning library's item tree, written back by
// the chain writer and read again by sfdisk; the placement of the boot
// records; the primary slots, the surface test and the disk checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/partbas.h"
#include "stub1/testing/image_device.h"
#include "stub1/testing/log_harness.h"
#include "stub1/testing/model_fixture.h"
#include "table_disk.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Several tests switch g_fakedFirstEPR and g_useListEPRsOrder, which are process-wide globals that
// the chain writer reads. The fixture saves both before a test body runs and puts them back
// afterwards, so a test that leaves early through a failed ASSERT cannot change the record form
// for the tests after it.
class ExtendedChainTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        m_faked = g_fakedFirstEPR;
        m_listOrder = g_useListEPRsOrder;
    }
    void TearDown() override {
        // The base fixture is torn down first, while the two globals still hold the test's values;
        // they are restored last.
        ModelFixture::TearDown();
        g_fakedFirstEPR = m_faked;
        g_useListEPRsOrder = m_listOrder;
    }

    // The script is pasted between single quotes into a shell printf, so the doubled backslashes
    // in the C++ literals reach printf as \n escapes and become line ends there. A script must
    // therefore hold no single quote and no percent sign. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::string Sfdisk(const std::string& name, uint64_t mib, const std::string& script) {
        const std::string path = Truncated(name, mib);
        EXPECT_EQ(RunShell("printf '" + script + "' | sfdisk -q " + Quote(path)), 0);
        return path;
    }

    // Every used entry, the logical ones in their place.
    static std::vector<CPartition*> Used(CDisk* disk) {
        std::vector<CPartition*> used;
        // The Ex walk steps into the extended partition and yields its logical partitions in the
        // extended partition's place; neither the extended partition itself nor free blocks come
        // out of it.
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            used.push_back(p);
        }
        return used;
    }

    int m_faked = 1;
    int m_listOrder = 1;
};

// On the 2048 MiB image, the primaries cover 2048..411647 and 411648..1026047, and the extended
// partition, given no size, takes the rest. The first logical partition ends at 1028096 + 204800 -
// 1 = 1232895 and the second starts at 1234944, which leaves 2048 sectors between them for the
// second one's boot record.
const char kTwoLogicals[] =
    "label: dos\\nlabel-id: 0x1badd00d\\n"
    "start=2048, size=409600, type=83\\n"
    "start=411648, size=614400, type=7, bootable\\n"
    "start=1026048, type=5\\n"
    "start=1028096, size=204800, type=83\\n"
    "start=1234944, size=819200, type=b\\n";

// On a 64 MiB image of 131072 sectors, the boot records lie at 22528 (the extended start), 45056
// and 77824, the last two being 2048 sectors before their partitions at 47104 and 79872. Tests
// below zero or patch these exact sectors, so changing a start here means changing them as well.
const char kThreeLogicals[] =
    "label: dos\\nlabel-id: 0x0c0ffee0\\n"
    "start=2048, size=20480, type=83\\n"
    "start=22528, type=5\\n"
    "start=24576, size=20480, type=83\\n"
    "start=47104, size=30720, type=7\\n"
    "start=79872, size=24576, type=b\\n";

// The JSON that sfdisk prints is the reference, and the model built from the same image is
// compared with it entry by entry, so the expected numbers are not repeated by hand.
TEST_F(ExtendedChainTest, ItemTreeModelEqualsSfdisk) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Sfdisk("two.img", 2048, kTwoLogicals);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);

    std::string json;
    ASSERT_EQ(RunShellStdout("sfdisk -J " + Quote(image), &json), 0);
    struct Row {
        uint32_t number;
        uint64_t start, end;
        std::string type;
    };
    std::vector<Row> rows;
    // A node is the image path followed by the partition number, as in two.img5. The lazy prefix
    // leaves the whole trailing run of digits to the first group, which works because the image
    // name ends in a letter.
    const std::regex row(
        "\"node\":\\s*\"[^\"]*?(\\d+)\",\\s*\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+),"
        "\\s*\"type\":\\s*\"([0-9a-f]+)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), row), end; it != end; ++it) {
        const uint64_t start = std::stoull((*it)[2]);
        // The end is inclusive, like GetEnd(): start 2048 with size 409600 gives 411647.
        rows.push_back(
            {uint32_t(std::stoul((*it)[1])), start, start + std::stoull((*it)[3]) - 1, (*it)[4]});
    }
    ASSERT_EQ(rows.size(), 5u);
    CExtendedPartition* ext = disk->GetExtended();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->GetStart(), rows[2].start);
    EXPECT_EQ(ext->GetEnd(), rows[2].end);
    // Slots count from 0 and sfdisk numbers from 1, so the extended partition, number 3, sits in
    // slot 2.
    EXPECT_EQ(ext->GetSlotNumber(), 2u);
    // Used() leaves the extended partition out, so its row is dropped too. After that rows[i] and
    // used[i] name the same entry, with the sfdisk numbers 1, 2, 5 and 6.
    rows.erase(rows.begin() + 2);

    const std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(used[i]->GetStart(), rows[i].start);
        EXPECT_EQ(used[i]->GetEnd(), rows[i].end);
        EXPECT_EQ(used[i]->GetLinuxNumber(), rows[i].number);
        // The type is printed in hex without a prefix, so "b" has to be parsed in base 16 to match
        // the type byte 0x0b.
        EXPECT_EQ(std::stoul(rows[i].type, nullptr, 16), used[i]->GetType());
        EXPECT_EQ(used[i]->IsPrimary(), i < 2);
        EXPECT_FALSE(used[i]->IsError());
        if (i >= 2) {
            EXPECT_EQ(used[i]->GetExtendedPartition(), ext);
        }
    }
    EXPECT_TRUE(used[1]->IsBootable());
    EXPECT_EQ(disk->GetSlot(0), used[0]);
    EXPECT_EQ(disk->GetSlot(1), used[1]);
    EXPECT_EQ(disk->GetSlot(2), ext);
    EXPECT_EQ(disk->GetUsedPrimarySlots(), 3u);
    EXPECT_EQ(ext->GetNotFreePartitionsNumber(), 2u);
    EXPECT_FALSE(disk->HasLayoutError());

    // A step copy holds the same lists.
    auto* copy = new CDisk();
    // The copy must own its entries: its extended partition is a different object, and the copied
    // partitions name the copy as their disk. If they still pointed at the source, deleting the
    // copy or changing it in a step would reach into the original. It is not put on the computer's
    // list here, so the test deletes it directly.
    ASSERT_EQ(copy->CreateCopy(m_man->GetComputer(), disk), 0u);
    ASSERT_NE(copy->GetExtended(), nullptr);
    EXPECT_NE(copy->GetExtended(), ext);
    std::vector<CPartition*> copied = Used(copy);
    ASSERT_EQ(copied.size(), used.size());
    for (size_t i = 0; i < used.size(); ++i) {
        EXPECT_EQ(copied[i]->GetStart(), used[i]->GetStart());
        EXPECT_EQ(copied[i]->GetEnd(), used[i]->GetEnd());
        EXPECT_EQ(copied[i]->GetDisk(), copy);
        EXPECT_FALSE(copied[i]->IsPhysical());
    }
    EXPECT_EQ(copy->GetSlot(2), copy->GetExtended());
    delete copy;

    std::string id;
    ASSERT_EQ(RunShellStdout("sfdisk --disk-id " + Quote(image), &id), 0);
    // Parsing in base 16 accepts the 0x prefix of the sfdisk output and stops at the line end.
    EXPECT_EQ(disk->GetMbrID(), std::stoul(id, nullptr, 16));
    // The disk item's own record gave the disk its size and number.
    EXPECT_EQ(disk->GetSize(), (2048ull << 20) / 512);
    EXPECT_EQ(disk->GetSectorSize(), 512u);
    EXPECT_EQ(disk->GetDiskNumber(), 0u);
    EXPECT_EQ(disk->DiskType, kDiskMbr);
    EXPECT_TRUE(disk->AreMbrSlotsUsed());
    m_man->GetComputer()->DeleteEntry(disk);
}

// The old chain is wiped first, so only what the writer puts down is read.
TEST_F(ExtendedChainTest, ChainWrittenBackReadsTheSameInBothFirstRecordForms) {
    ORV_REQUIRE_TOOL("sfdisk");
    for (int faked : {1, 0}) {
        SCOPED_TRACE(faked);
        // With 1 the writer puts a link-only record at the extended start and the first logical
        // partition's own record further on; with 0 the record at the extended start describes the
        // first logical partition itself.
        g_fakedFirstEPR = faked;
        const std::string image =
            Sfdisk("three" + std::to_string(faked) + ".img", 64, kThreeLogicals);
        const std::vector<std::string> before = DumpLines(image);
        ASSERT_EQ(before.size(), 5u);
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        CExtendedPartition* ext = disk->GetExtended();
        ASSERT_NE(ext, nullptr);
        // The image is wiped after Build, so the model keeps the layout in memory while sectors
        // 22528, 45056 and 77824 turn to zeros. conv=notrunc matters, since without it dd would
        // cut the image off behind the written sector.
        for (uint64_t sector : {22528, 47104 - 2048, 79872 - 2048}) {
            ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(image) + " bs=512 seek=" +
                               std::to_string(sector) + " count=1 conv=notrunc status=none"),
                      0);
        }
        // Writing is switched on for the commit alone and off again right after it, because the
        // flag is static and shared by the whole model.
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(ext->CommitNew(nullptr), 0u);
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(DumpLines(image), before);
        // Three logical partitions need three boot records. The faked form adds the link-only one
        // at the extended start, which makes four.
        EXPECT_EQ(Device().writes, faked ? 4 : 3);
        m_man->GetComputer()->DeleteEntry(disk);
    }
}

// Boot-record sectors on a disk of 4096-sector logical cylinders.
TEST(EprPlacement, Positions) {
    // low and high bound the free range with high exclusive, so 6143 is the last sector that may
    // be taken below 6144. A result of 0 means that no sector is available.
    struct Case {
        const char* what;
        int toCylinderStart;
        uint32_t offset;
        int noAlignment;
        uint64_t low, high;
        uint32_t mode;
        uint64_t want;
    };
    // Mode 2 searches down from high: with 4001..6144 the cylinder start 4096 fits, but with low
    // 5001 it lies too early, and the sector before high, 6143, is taken. Likewise offset 63 gives
    // 6144 - 63 = 6081, which fails against low 6100 and falls back to 6143. Mode 1 searches up
    // from low: 8193 goes to the next cylinder at 12288, stays 8193 when high is 10000, and
    // becomes 8193 + 63 = 8256 with the offset.
    const Case cases[] = {
        {"no room", 1, 0, 0, 5000, 5000, 2, 0},
        {"no alignment", 1, 0, 1, 100, 6144, 2, 6143},
        {"cylinder start after the predecessor", 1, 0, 0, 4001, 6144, 2, 4096},
        {"cylinder start inside the predecessor", 1, 0, 0, 5001, 6144, 2, 6143},
        {"offset 63", 0, 63, 0, 4001, 6144, 2, 6144 - 63},
        {"offset 63 before low", 0, 63, 0, 6100, 6144, 2, 6143},
        {"from low, on a cylinder", 1, 0, 0, 8192, 20000, 1, 8192},
        {"from low, next cylinder", 1, 0, 0, 8193, 20000, 1, 12288},
        {"from low, next cylinder past high", 1, 0, 0, 8193, 10000, 1, 8193},
        {"from low with offset", 0, 63, 0, 8193, 20000, 1, 8256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableDisk disk(1 << 20, 255, 63);
        disk.SetEprSettings(c.toCylinderStart, c.offset);
        disk.SetNoTreatToEPRAlignment(c.noAlignment);
        EXPECT_EQ(disk.SetEPRPosition(c.low, c.high, c.mode), c.want);
    }
}

// The fields of a table entry that the chain tests compare. In a boot record, entry 0 describes
// the logical partition and entry 1 the link to the next record; relative counts from a different
// base in each of the two.
struct Record {
    uint8_t type;
    uint32_t relative;
    uint32_t size;
};

// The table starts at byte 446 of the sector with 16 bytes per entry: the type at byte 4, the
// relative start at 8 and the sector count at 12. memcpy is used because those 32-bit fields are
// not aligned within the sector, and it takes the bytes in host order, so a little-endian host is
// assumed. The caller must pass a sector that lies inside the image.
Record EntryAt(const std::vector<uint8_t>& image, uint64_t sector, int index) {
    const uint8_t* e = image.data() + sector * 512 + 446 + 16 * index;
    Record r{};
    r.type = e[4];
    std::memcpy(&r.relative, e + 8, 4);
    std::memcpy(&r.size, e + 12, 4);
    return r;
}

// A memory image as a device: ImageDevice over a file is enough here.
TEST_F(ExtendedChainTest, FirstRecordPlacementOnA4096SectorCylinder) {
    struct Case {
        const char* what;
        int faked;
        uint64_t extStart, logicalStart;
        uint64_t record;    // where the logical partition's record is
        uint32_t relative;  // its entry 1
        bool linkOnly;      // a link-only record at the extended start
    };
    // In the first case the cylinder start 8192 lies between the extended start 6144 and the
    // partition at 10240, so the record goes there and its entry is 10240 - 8192 = 2048 sectors
    // ahead. In the third the cylinder start before 12288 is 8192, already occupied by the
    // link-only record, so the record takes the last sector before the partition, 12287, with a
    // relative start of 1.
    const Case cases[] = {
        {"faked, cylinder start 8192", 1, 6144, 10240, 8192, 2048, true},
        {"not faked", 0, 6144, 10240, 6144, 4096, false},
        {"faked, cylinder start is the extended start", 1, 8192, 12288, 12287, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_fakedFirstEPR = c.faked;
        const std::string path = m_dir / "chain.img";
        // Removing the file first matters: truncate to the same size would keep the records of the
        // preceding case, and the checks could then pass on stale bytes.
        ASSERT_EQ(RunShell("rm -f " + Quote(path) + " && truncate -s 32M " + Quote(path)), 0);
        // The device lives on the stack and the disk holds a pointer to it, so the disk has to be
        // deleted before the end of the loop body, as the last statement does.
        ImageDevice device(path, 0);
        auto* disk = new TableDisk(65536, 255, 63);
        disk->SetBlock(&device);
        m_man->GetComputer()->AddTail(disk);
        CExtendedPartition* ext = disk->AddExtended(c.extStart, 40959);
        disk->AddLogical(ext, c.logicalStart, 20479);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(ext->CommitNew(nullptr), 0u);
        CBaseObj::m_writeEnable = 0;
        const std::vector<uint8_t> bytes = [&] {
            std::string s = plat::testing::ReadFile(path);
            return std::vector<uint8_t>(s.begin(), s.end());
        }();
        Record own = EntryAt(bytes, c.record, 0);
        EXPECT_EQ(own.type, 0x83);
        // Entry 0 counts from the sector of the record that holds it, not from the extended start.
        EXPECT_EQ(own.relative, c.relative);
        EXPECT_EQ(own.size, 20480 - c.logicalStart);
        EXPECT_EQ(EntryAt(bytes, c.record, 1).type, 0);
        EXPECT_EQ(bytes[c.record * 512 + 510], 0x55);
        if (c.linkOnly) {
            Record link = EntryAt(bytes, c.extStart, 0);
            EXPECT_EQ(link.type, 0x05);
            // A link counts from the extended start. Its size runs from the next record to the end
            // of that record's partition: for a record at 8192 and an end at 20479 this is 20480 -
            // 8192 = 12288.
            EXPECT_EQ(link.relative, c.record - c.extStart);
            EXPECT_EQ(link.size, 20480 - c.record);
        }
        m_man->GetComputer()->DeleteEntry(disk);
    }
}

TEST_F(ExtendedChainTest, LinksReachTheExtendedEndWhenNotInListOrder) {
    for (int listOrder : {1, 0}) {
        SCOPED_TRACE(listOrder);
        g_useListEPRsOrder = listOrder;
        // Without the link-only record, the record at the extended start, 4096, belongs to the
        // first logical partition, and its entry 1 is the link to the second. That is the entry
        // read below.
        g_fakedFirstEPR = 0;
        const std::string path = m_dir / "links.img";
        ASSERT_EQ(RunShell("rm -f " + Quote(path) + " && truncate -s 32M " + Quote(path)), 0);
        ImageDevice device(path, 0);
        auto* disk = new TableDisk(65536, 255, 63);
        disk->SetBlock(&device);
        m_man->GetComputer()->AddTail(disk);
        CExtendedPartition* ext = disk->AddExtended(4096, 40959);
        disk->AddLogical(ext, 8192, 12287);
        disk->AddLogical(ext, 16384, 20479);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(ext->CommitNew(nullptr), 0u);
        CBaseObj::m_writeEnable = 0;
        std::string s = plat::testing::ReadFile(path);
        const std::vector<uint8_t> bytes(s.begin(), s.end());
        // The second record sits at the start of the cylinder before 16384.
        Record link = EntryAt(bytes, 4096, 1);
        EXPECT_EQ(link.type, 0x05);
        EXPECT_EQ(link.relative, 12288u - 4096);
        // In list order the link covers the next record and its partition, 20480 - 12288 = 8192
        // sectors. Otherwise it runs to the end of the extended partition, 40960 - 12288 = 28672
        // sectors. The start of the link is the same in both forms.
        EXPECT_EQ(link.size, listOrder ? 20480u - 12288 : 40960u - 12288);
        m_man->GetComputer()->DeleteEntry(disk);
    }
}

// The same commit is repeated with a write budget of 0, 1, 2 and so on, until one is enough to
// finish it. This stops the writer at each possible point, and after each stop sfdisk must read
// either the old table or the new one, not a mixture.
TEST_F(ExtendedChainTest, RefusedAndCutWritesAreReported) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Sfdisk("cut.img", 64, kThreeLogicals);
    const std::vector<std::string> old = DumpLines(image);
    // The new table: the second logical partition deleted.
    std::vector<std::string> wanted = old;
    // The lines are the primary, the extended and the three logical partitions, so index 3 is the
    // second logical one.
    wanted.erase(wanted.begin() + 3);
    const std::string pristine = m_dir / "pristine.img";
    // Each round changes the image and may leave it half written, so each starts again from this
    // untouched copy.
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(image) + " " + Quote(pristine)), 0);

    int total = -1;
    for (int k = 0;; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        CExtendedPartition* ext = disk->GetExtended();
        ASSERT_NE(ext, nullptr);
        ASSERT_EQ(ext->GetNotFreePartitionsNumber(), 3u);
        ASSERT_EQ(
            ext->DeletePartition(ext->GetNextNotFreePartition(ext->GetFirstNotFreePartition())),
            0u);
        // The budget is a limit on the device's count of writes: k writes go through and the next
        // one is refused.
        Device().writeBudget = k;
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = ext->CommitNew(nullptr);
        CBaseObj::m_writeEnable = 0;
        // The count is taken before the disk is deleted, so it covers the commit and nothing that
        // the teardown might do.
        const int written = Device().writes;
        m_man->GetComputer()->DeleteEntry(disk);
        // The library is released before the image is dumped and before the next round builds
        // again. The pointer is cleared with it, so nothing later uses or releases it a second
        // time.
        m_fdisk->Release();
        m_fdisk = nullptr;
        const std::vector<std::string> now = DumpLines(image);
        // The first round that succeeds has a budget exactly as large as the commit needs, so it
        // ends the loop and its table must be the wanted one.
        if (r == 0) {
            total = written;
            EXPECT_EQ(now, wanted);
            break;
        }
        // The failed write is the answer at once, and the head of the chain
        // goes last: sfdisk still reads one whole table.
        EXPECT_EQ(written, k);
        EXPECT_TRUE(now == old || now == wanted) << now.size() << " entries";
        // Bounds the loop in case the commit fails whatever the budget is.
        ASSERT_LT(k, 16);
    }
    // A commit that reported success without writing would end the loop at k = 0 with a total of
    // 0.
    EXPECT_GT(total, 0);
}

TEST_F(ExtendedChainTest, MalformedLogicalEntriesAreMarkedAndNotWritten) {
    const std::string path = m_dir / "bad.img";
    ASSERT_EQ(RunShell("truncate -s 32M " + Quote(path)), 0);
    ImageDevice device(path, 0);
    auto* disk = new TableDisk(65536, 255, 63);
    disk->SetBlock(&device);
    m_man->GetComputer()->AddTail(disk);
    CExtendedPartition* ext = disk->AddExtended(4096, 40959);
    CPartition* a = disk->AddLogical(ext, 8192, 16383);
    // Sectors 16000..16383 would belong to both. Both partitions are marked, not just the one
    // added later, since the table does not tell which entry is the wrong one.
    CPartition* b = disk->AddLogical(ext, 16000, 20479);  // overlaps a
    EXPECT_TRUE(a->IsError());
    EXPECT_TRUE(b->IsError());
    EXPECT_TRUE(disk->HasLayoutError());
    CBaseObj::m_writeEnable = 1;
    // The commit has to refuse before its first write, so the device counter is checked together
    // with the result.
    EXPECT_NE(ext->CommitNew(nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(device.writes, 0);

    // This disk gets no device because it is only examined and not committed.
    auto* other = new TableDisk(65536, 255, 63);
    m_man->GetComputer()->AddTail(other);
    CExtendedPartition* e2 = other->AddExtended(4096, 40959);
    CPartition* one = other->AddLogical(e2, 8192, 8192);     // a single sector
    CPartition* past = other->AddLogical(e2, 20480, 50000);  // past the extended end
    EXPECT_TRUE(one->IsError());
    EXPECT_TRUE(past->IsError());

    // Back to back: no sector for the second one's boot record.
    const std::string tight = m_dir / "tight.img";
    ASSERT_EQ(RunShell("truncate -s 32M " + Quote(tight)), 0);
    ImageDevice tightDevice(tight, 0);
    auto* third = new TableDisk(65536, 255, 63);
    third->SetBlock(&tightDevice);
    m_man->GetComputer()->AddTail(third);
    // The first partition ends at 16383 and the second starts at 16384. The ranges do not overlap,
    // yet the layout cannot be expressed as a chain, so it counts as an error just like an
    // overlap.
    CExtendedPartition* e3 = third->AddExtended(4096, 40959);
    CPartition* first = third->AddLogical(e3, 8192, 16383);
    CPartition* second = third->AddLogical(e3, 16384, 20479);
    EXPECT_TRUE(first->IsError());
    EXPECT_TRUE(second->IsError());
    CBaseObj::m_writeEnable = 1;
    EXPECT_NE(e3->CommitNew(nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(tightDevice.writes, 0);
    // The disks still point at the two devices on the stack, so they are deleted before those go
    // out of scope.
    m_man->GetComputer()->DeleteEntry(third);
    m_man->GetComputer()->DeleteEntry(disk);
    m_man->GetComputer()->DeleteEntry(other);
}

TEST_F(ExtendedChainTest, EmptyExtendedPartitionHasOneFreeBlockAndAZeroRecord) {
    const std::string path = m_dir / "empty.img";
    // Octal 125 and 252 are the bytes 0x55 and 0xAA. They put a boot signature at the end of
    // sector 4096, as if an old record were still there, so that clearing it can be told from
    // never having touched the sector.
    ASSERT_EQ(RunShell("truncate -s 32M " + Quote(path) + " && printf '\\125\\252' | dd of=" +
                       Quote(path) + " bs=1 seek=$((4096*512+510)) conv=notrunc status=none"),
              0);
    ImageDevice device(path, 0);
    auto* disk = new TableDisk(65536, 255, 63);
    disk->SetBlock(&device);
    m_man->GetComputer()->AddTail(disk);
    CExtendedPartition* ext = disk->AddExtended(4096, 40959);
    ASSERT_NE(ext->GetPartByNumber(0), nullptr);
    EXPECT_TRUE(ext->GetPartByNumber(0)->IsFreeSpace());
    // The free block starts one sector after the extended start, because sector 4096 itself is
    // kept for the first boot record.
    EXPECT_EQ(ext->GetPartByNumber(0)->GetStart(), 4097u);
    EXPECT_EQ(ext->GetPartByNumber(0)->GetEnd(), 40959u);
    EXPECT_EQ(ext->GetPartByNumber(1), nullptr);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(ext->CommitNew(nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    std::string s = plat::testing::ReadFile(path);
    // An empty chain is written as one zeroed sector. Were the old signature left, a reader could
    // still take the sector for a valid record.
    EXPECT_EQ(uint8_t(s[4096 * 512 + 510]), 0);
    EXPECT_EQ(device.writes, 1);
    m_man->GetComputer()->DeleteEntry(disk);
}

TEST_F(ExtendedChainTest, ResizeToTheLogicalPartitions) {
    auto* disk = new TableDisk(65536, 255, 63);
    m_man->GetComputer()->AddTail(disk);
    CExtendedPartition* ext = disk->AddExtended(4096, 61439);
    disk->AddLogical(ext, 16384, 20479);
    disk->AddLogical(ext, 24576, 32767);
    // With 2 | 4 both ends close in on the logical partitions at 16384..20479 and 24576..32767.
    // One sector before the first must stay free for its record, so the start is aligned down from
    // 16383 to a 4096-sector cylinder, and the end becomes 32767.
    EXPECT_EQ(ext->ResizeExtended(0, 0, 2 | 4), 0u);
    EXPECT_EQ(ext->GetStart(), 12288u);  // aligned down from 16383
    EXPECT_EQ(ext->GetEnd(), 32767u);
    // With 8 the end moves out as far as the disk allows, to the last of its 65536 sectors.
    EXPECT_EQ(ext->ResizeExtended(0, 0, 8), 0u);
    EXPECT_EQ(ext->GetEnd(), 65535u);
    m_man->GetComputer()->DeleteEntry(disk);
}

// Damaged tables read through the item tree: the disk stays listed, the
// entry holding the damage is erroneous (which blocks table writes), no
// free block reaches past the disk's end, and nothing is written.
TEST_F(ExtendedChainTest, DamagedTablesThroughTheItemTree) {
    ORV_REQUIRE_TOOL("sfdisk");
    // The two lists differ in scope: used comes from the flat walk without the extended partition,
    // while erroneous also covers the extended partition and free blocks. This is how 196608, the
    // start of the damaged extended entry, can appear in the second list and not in the first.
    struct Case {
        const char* what;
        std::string patch;                // shell commands on $img
        std::vector<uint64_t> used;       // start sectors, flat order
        std::vector<uint64_t> erroneous;  // start sectors
    };
    // Returns a shell command and runs nothing. The offset is in bytes, and numbers are written
    // with the low byte first: \000\020\000\000 is 0x1000 = 4096 and \000\040\000\000 is 0x2000 =
    // 8192. The variable img must be set by the shell line that the command is joined to.
    auto poke = [](uint64_t offset, const std::string& octal) {
        return "printf '" + octal + "' | dd of=\"$img\" bs=1 seek=" + std::to_string(offset) +
               " conv=notrunc status=none";
    };
    // Entry 2 of the third record (at 79872 - 2048 = 77824) links back to
    // the first one; entry 2 of the first record points past the disk's end
    // (2^24 sectors); the extended entry of sector 0 starts past it (196608
    // of 131072 sectors); a third primary entry of sector 0 (4096, 8192
    // sectors) overlaps the first.
    const Case cases[] = {
        {"chain loops",
         poke(77824ull * 512 + 462 + 4, "\\005") + " && " +
             poke(77824ull * 512 + 462 + 8, "\\000\\000\\000\\000") + " && " +
             poke(77824ull * 512 + 462 + 12, "\\000\\010\\000\\000"),
         {2048, 24576, 47104, 79872},
         {79872}},
        {"record past the end",
         poke(22528ull * 512 + 462 + 8, "\\000\\000\\000\\001"),
         {2048, 24576},
         {24576}},
        {"extended entry past the end",
         poke(446 + 16 + 8, "\\000\\000\\003\\000"),
         {2048},
         {196608}},
        {"overlapping primaries",
         poke(446 + 32 + 4, "\\203") + " && " + poke(446 + 32 + 8, "\\000\\020\\000\\000") +
             " && " + poke(446 + 32 + 12, "\\000\\040\\000\\000"),
         {2048, 4096, 24576, 47104, 79872},
         {2048, 4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = Sfdisk("damaged.img", 64, kThreeLogicals);
        ASSERT_EQ(RunShell("img=" + Quote(image) + " && " + c.patch), 0);
        // The hash is taken after the patch and before Build, so the comparison at the end covers
        // both the loading and the refused commit.
        const std::string hash = plat::testing::SparseSha256Of(image);
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        std::vector<uint64_t> used;
        for (CPartition* p : Used(disk)) {
            used.push_back(p->GetStart());
        }
        // The primary list and the logical one, in start order.
        std::vector<CPartition*> all;
        // The primary list holds the extended partition as one entry, and the logical partitions
        // and free blocks inside hang on that entry's own list. Both levels are walked here,
        // because damage may be marked on either.
        for (CPartition* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p)) {
            all.push_back(p);
            if (p->IsExtended()) {
                auto* ext = static_cast<CExtendedPartition*>(p);
                for (CBaseObj* o = ext->GetHead(); o; o = ext->GetNextObj(o)) {
                    all.push_back(static_cast<CPartition*>(o));
                }
            }
        }
        std::vector<uint64_t> erroneous;
        for (CPartition* p : all) {
            if (p->IsError()) {
                erroneous.push_back(p->GetStart());
            }
            if (p->IsFreeSpace()) {
                // A start or size beyond the disk must not turn into free space that could later
                // be offered for a new partition.
                EXPECT_LE(p->GetEnd(), disk->GetEnd()) << p->GetStart();
            }
        }
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(erroneous, c.erroneous);
        EXPECT_TRUE(disk->HasLayoutError());
        // A chain the model holds erroneous is not written.
        if (CExtendedPartition* ext = disk->GetExtended()) {
            CBaseObj::m_writeEnable = 1;
            EXPECT_NE(ext->CommitNew(nullptr), 0u);
            CBaseObj::m_writeEnable = 0;
        }
        m_man->GetComputer()->DeleteEntry(disk);
        EXPECT_EQ(Device().writes, 0);
        EXPECT_EQ(plat::testing::SparseSha256Of(image), hash);
        // Each case builds again on a new image, so the library object of this one is released
        // first, and the pointer is cleared against a second release.
        if (m_fdisk != nullptr) {
            m_fdisk->Release();
            m_fdisk = nullptr;
        }
    }
}

// --- primary slots, surface test, checks --------------------------------------

TEST(PrimarySlots, RegistrationRules) {
    TableDisk disk(1 << 22, 255, 63);
    CBasicVolume* a = disk.Add(2048, 4095, 0);
    // Asking for slot 2 leaves slot 1 empty between the two. The count of used slots still sees
    // both, while the lookup by partition stops at the gap.
    CBasicVolume* b = disk.Add(4096, 8191, 2);
    ASSERT_EQ(disk.AddPartitionSlot(a), 0u);
    ASSERT_EQ(disk.AddPartitionSlot(b), 0u);
    EXPECT_EQ(disk.GetUsedPrimarySlots(), 2u);
    EXPECT_EQ(disk.GetPartitionSlot(a), 0u);
    EXPECT_EQ(disk.GetPartitionSlot(b), kNoSlot);  // behind the empty slot 1

    CBasicVolume* c = disk.Add(8192, 10239, 3);
    EXPECT_EQ(disk.AddPartitionSlot(c), 0u);
    EXPECT_EQ(disk.GetSlot(3), c);
    EXPECT_EQ(disk.GetUsedPrimarySlots(), 3u);
    // A partition without a slot number gets the first empty slot, here 1, and the number is
    // stored in the partition.
    CBasicVolume* d = disk.Add(10240, 12287, kNoSlot);
    EXPECT_EQ(disk.AddPartitionSlot(d), 0u);
    EXPECT_EQ(disk.GetSlot(1), d);
    EXPECT_EQ(d->GetSlotNumber(), 1u);

    // Slot 1 is taken and no other is left. That is not reported as a failure: the call returns 0
    // and the partition ends up with kNoSlot, so a caller has to look at the slot number and not
    // at the result alone.
    CBasicVolume* e = disk.Add(12288, 14335, 1);
    EXPECT_EQ(disk.AddPartitionSlot(e), 0u);  // all four taken
    EXPECT_EQ(e->GetSlotNumber(), kNoSlot);
    EXPECT_EQ(disk.GetUsedPrimarySlots(), 4u);

    // Sector 0x100000000 is 2^32, one more than the 32-bit start field of an MBR entry can hold.
    // The call returns 0 without registering it.
    CBasicVolume* far = disk.Add(0x100000000ull, 0x100000000ull + 10, 2);
    EXPECT_EQ(disk.AddPartitionSlot(far), 0u);
    EXPECT_EQ(far->GetSlotNumber(), 2u);  // unchanged: an MBR cannot hold it

    EXPECT_EQ(disk.DeletePrimarySlotByNum(4), api::kEngBadParam);
    EXPECT_EQ(disk.DeletePrimarySlotByNum(1), 0u);
    // Slot 1 was emptied by the call before, and deleting an empty slot is a bad parameter, just
    // like slot 4, which is outside 0..3.
    EXPECT_EQ(disk.DeletePrimarySlotByNum(1), api::kEngBadParam);
    EXPECT_EQ(disk.GetUsedPrimarySlots(), 3u);
    EXPECT_EQ(disk.DeletePrimarySlotByPart(nullptr), api::kEngBadParam);
    CPartition* block = nullptr;
    // The free block is handed to the caller and not put on the disk's list, so the test deletes
    // it itself.
    ASSERT_EQ(disk.CreateFreeBlock(20000, 30000, &block), 0u);
    EXPECT_EQ(disk.DeletePrimarySlotByPart(block), api::kEngBadParam);
    EXPECT_EQ(disk.AddPartitionSlot(nullptr), api::kEngBadParam);
    delete block;

    _PRIMARY_SLOTS record{};
    EXPECT_EQ(disk.GetPrimarySlots(nullptr), api::kEngBadParam);
    EXPECT_EQ(disk.GetPrimarySlots(&record), 0u);
    EXPECT_EQ(record.slots[0], a->GetHandle());
    // Slot 1 was deleted above and an empty slot is reported as handle 0. The occupied ones carry
    // handles that FromHandle turns back into objects.
    EXPECT_EQ(record.slots[1], 0u);
    EXPECT_EQ(CBaseObj::FromHandle(record.slots[3]), c);

    disk.SetStyle(kDiskGpt);  // no retained MBR: no slots
    CBasicVolume* g = disk.Add(40000, 50000, kNoSlot);
    EXPECT_FALSE(disk.AreMbrSlotsUsed());
    EXPECT_EQ(disk.AddPartitionSlot(g), 0u);
    EXPECT_EQ(g->GetSlotNumber(), kNoSlot);
}

TEST(DiskChecks, SectorSizesAndAnswersWithoutServices) {
    TableDisk disk(1 << 20, 255, 63);
    // 1536 is three times 512, so a supported size need not be a power of two; 520 is not a
    // multiple of 512 and is refused, as is 0.
    for (auto [bytes, ok] :
         {std::pair{512u, true}, {4096u, true}, {1536u, true}, {520u, false}, {0u, false}}) {
        disk.SetSectorSize(bytes);
        EXPECT_EQ(disk.IsSectorSizeSupported(), ok) << bytes;
    }
    disk.SetSectorSize(512);
    EXPECT_EQ(disk.IsUefiBootAbleVsrInstall(), 0);
    // A disk without manager has no restart area.
    EXPECT_EQ(disk.IsRestartBufferEnable(nullptr), 0);
    // No Windows found: not in a factory state, on either style.
    EXPECT_EQ(disk.IsFsaOem(), 0);
    disk.SetStyle(kDiskGpt);
    EXPECT_EQ(disk.IsFsaOem(), 0);
}

TEST(LogicalGeometry, ModesFromTheExistingPartitions) {
    // The alignment mode is a static member shared by all disks, so it is saved here and restored
    // at the end.
    const int saved = CDisk::m_AlignmentMode;
    CDisk::m_AlignmentMode = 2;
    // In mode 2 an empty disk has nothing to follow and gets 2 heads with 2048 sectors, a logical
    // cylinder of 4096 sectors.
    TableDisk empty(16065 * 200, 255, 63);
    EXPECT_EQ(empty.SetupLogicalGeometry(), 0u);
    EXPECT_EQ(empty.GetLogicalGeometry().heads, 2u);
    EXPECT_EQ(empty.GetLogicalGeometry().sectorsPerTrack, 2048u);

    TableDisk legacy(16065 * 200, 255, 63);
    // The same mode gives another answer here: the partition starts at sector 63 and ends at 16065
    // * 10 - 1, which are track and cylinder borders of 255 * 63 = 16065 sectors, so the classic
    // geometry is kept.
    legacy.Add(63, 16065 * 10 - 1);
    EXPECT_EQ(legacy.SetupLogicalGeometry(), 0u);
    EXPECT_EQ(legacy.GetLogicalGeometry().heads, 255u);
    EXPECT_EQ(legacy.GetLogicalGeometry().sectorsPerTrack, 63u);

    TableDisk big(1 << 20, 255, 63);
    big.SetSectorSize(4096);
    CDisk::m_AlignmentMode = 1;
    EXPECT_EQ(big.SetupLogicalGeometry(), 0u);
    // 256 sectors of 4096 bytes are 1 MiB, the same track length as 2048 sectors of 512 bytes.
    EXPECT_EQ(big.GetLogicalGeometry().sectorsPerTrack, 256u);
    CDisk::m_AlignmentMode = 3;
    EXPECT_EQ(big.SetupLogicalGeometry(), 0u);
    EXPECT_EQ(big.GetLogicalCylinderSize(), 0u);
    CDisk::m_AlignmentMode = saved;
}

TEST_F(ExtendedChainTest, SurfaceTestReportsTheFailingRange) {
    const std::string path = m_dir / "surface.img";
    ASSERT_EQ(RunShell("truncate -s 8M " + Quote(path)), 0);
    ImageDevice device(path, 0);
    auto* disk = new TableDisk(16384, 255, 63);
    disk->SetBlock(&device);
    m_man->GetComputer()->AddTail(disk);

    PROGRESS_FUNCTIONS functions = g_progressFuncs;
    // Only the text output is replaced, in a local copy of the callbacks, so that the report lines
    // can be compared; the global table stays as it is.
    functions.Teletype = &CaptureTeletype;
    auto* stat = new COperStatistic(&functions, nullptr);
    g_lines.clear();
    int bad = 0;
    CBaseObj::m_writeEnable = 1;
    // The range is in bytes with an exclusive end: sectors 1000..1009 fail, which is 0xa sectors
    // starting at 0x3e8.
    device.badFrom = 1000 * 512;
    device.badTo = 1010 * 512;
    // Finding bad sectors is not an error of the test itself: the result stays 0 and the finding
    // comes back through bad. A second argument of 0 does not mean an empty range, as sector 1000
    // is reached from 0.
    EXPECT_EQ(disk->TestSurface(0, 0, &bad), 0u);
    EXPECT_EQ(bad, 1);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "Total bad blocks list:");
    EXPECT_EQ(g_lines[1], "Bad block 0xa sectors: [0x3e8 - 0x3f1)");

    g_lines.clear();
    bad = 0;
    device.badFrom = device.badTo = 0;
    EXPECT_EQ(disk->TestSurface(100, 50, &bad), 0u);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(g_lines, std::vector<std::string>{"No bad blocks found."});

    // With writing off the call returns 0 and prints no line, not even the one about no bad
    // blocks, so success alone does not show that the surface was read.
    CBaseObj::m_writeEnable = 0;  // virtual mode reads nothing
    g_lines.clear();
    EXPECT_EQ(disk->TestSurface(0, 0, &bad), 0u);
    EXPECT_TRUE(g_lines.empty());
    delete stat;
    m_man->GetComputer()->DeleteEntry(disk);
}

}  // namespace

namespace {

TEST(BootIniNumbers, PrimariesInSlotOrderThenTheChain) {
    TableDisk disk(1 << 22, 255, 63);
    CBasicVolume* a = disk.Add(2048, 4095, 0);
    CExtendedPartition* ext = disk.AddExtended(8192, 65535);
    // The extended partition is placed between the two primaries on purpose. It occupies a slot
    // but must be skipped in the count, so b in slot 2 gets number 2 and the chain goes on with 3
    // and 4.
    ext->SetSlotNumber(1);
    CBasicVolume* b = disk.Add(65536, 70000, 2);
    for (CPartition* p : {static_cast<CPartition*>(a), static_cast<CPartition*>(ext),
                          static_cast<CPartition*>(b)}) {
        ASSERT_EQ(disk.AddPartitionSlot(p), 0u);
    }
    CBasicVolume* l1 = disk.AddLogical(ext, 12288, 20479);
    CBasicVolume* l2 = disk.AddLogical(ext, 24576, 32767);
    EXPECT_EQ(disk.GetBootIniPartitionNumber(a), 1u);
    EXPECT_EQ(disk.GetBootIniPartitionNumber(b), 2u);
    EXPECT_EQ(disk.GetBootIniPartitionNumber(l1), 3u);
    EXPECT_EQ(disk.GetBootIniPartitionNumber(l2), 4u);
    // The extended partition has no number of its own; it and a null pointer both get the answer
    // 1.
    EXPECT_EQ(disk.GetBootIniPartitionNumber(ext), 1u);
    EXPECT_EQ(disk.GetBootIniPartitionNumber(nullptr), 1u);

    EXPECT_EQ(ext->DeletePartition(5u), api::kEngPartNotValid);
    // The number counts within the extended partition from 0, so this removes l1. The pointer l1
    // must not be used from here on, and l2 moves from number 4 to 3.
    EXPECT_EQ(ext->DeletePartition(0u), 0u);
    EXPECT_EQ(ext->GetFirstNotFreePartition(), l2);
    EXPECT_EQ(disk.GetBootIniPartitionNumber(l2), 3u);

    tag_Partition e{};
    e.type = 7;
    e.firstSector = 40960;
    e.lastSector = 49151;
    // The slot number sits in the flags byte from bit 5 upwards. The entry claims to be primary,
    // but being added to the extended partition decides, and the new partition comes out as a
    // logical one.
    e.flags = uint8_t(kEntryPrimary | kNoSlot << 5);
    CPartition* made = nullptr;
    ASSERT_EQ(ext->AddPartition(&e, &made), 0u);
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->IsPrimary());
    EXPECT_EQ(ext->GetNextNotFreePartition(l2), made);
    EXPECT_EQ(made->GetExtendedPartition(), ext);

    // The lists end with a null pointer and carry no length, so the terminator is required even
    // for an empty list.
    const CDisk* list[] = {&disk, nullptr};
    TableDisk other(1 << 20, 255, 63);
    const CDisk* others[] = {&other, nullptr};
    EXPECT_TRUE(disk.IsDiskInList(list));
    EXPECT_TRUE(disk.IsDiskInList(others));  // both are disk 0
    EXPECT_FALSE(disk.IsDiskInList(nullptr));
    const CDisk* none[] = {nullptr};
    EXPECT_FALSE(disk.IsDiskInList(none));
}

TEST(ChainSettings, FromTheSettingsFlags) {
    const uint64_t saved = CModelRoot::m_Layout.u64(layout::kOffOptions64);
    const int a = g_useListEPRsOrder, b = g_EPRToCylinderStart, c = g_fakedFirstEPR;
    // Bit 19 selects the faked first record and bit 9 the list order. Bit 19 alone is cleared
    // here, so the order flag must still follow the saved options. The value with the defaults has
    // both bits set.
    CModelRoot::m_Layout.set_u64(layout::kOffOptions64, saved & ~(uint64_t{1} << 19));
    LoadChainSettings();
    EXPECT_EQ(g_fakedFirstEPR, 0);
    EXPECT_EQ(g_useListEPRsOrder, int((saved >> 9) & 1));
    CModelRoot::m_Layout.set_u64(layout::kOffOptions64, 0x892022123e3ea0ull);  // the defaults
    LoadChainSettings();
    EXPECT_EQ(g_fakedFirstEPR, 1);
    EXPECT_EQ(g_useListEPRsOrder, 1);
    EXPECT_EQ(g_EPRToCylinderStart, 1);
    // This test has no fixture to clean up after it, so the options and the three globals loaded
    // from them are put back by hand.
    CModelRoot::m_Layout.set_u64(layout::kOffOptions64, saved);
    g_useListEPRsOrder = a;
    g_EPRToCylinderStart = b;
    g_fakedFirstEPR = c;
}

}  // namespace

TEST_F(ExtendedChainTest, NewSignatureKeepsTheTable) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Sfdisk("sig.img", 64, kThreeLogicals);
    const std::vector<std::string> before = DumpLines(image);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->SetMbrID(0x12345678, 0), 0u);
    std::string id;
    ASSERT_EQ(RunShellStdout("sfdisk --disk-id " + Quote(image), &id), 0);
    EXPECT_EQ(std::stoul(id, nullptr, 16), 0x12345678u);
    EXPECT_EQ(DumpLines(image), before);
    const int writes = Device().writes;
    // The unchanged signature is recognised before the device is used, so the write counter must
    // stand still.
    EXPECT_EQ(disk->SetMbrID(0x12345678, 0), 0u);  // unchanged: nothing written
    EXPECT_EQ(Device().writes, writes);
    // A refused write is the answer, and sector 0 stays as it was.
    const std::string hash = plat::testing::SparseSha256Of(image);
    // The budget is compared with the total number of writes so far, so setting it to the present
    // count refuses the very next one. The value -1 below lifts the limit.
    Device().writeBudget = writes;
    EXPECT_NE(disk->SetMbrID(0x0abcdef0, 0), 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), hash);
    Device().writeBudget = -1;
    // A signature of 0 is not stored: it asks for a new one, which must be neither zero nor the
    // old value.
    EXPECT_EQ(disk->SetMbrID(0, 0), 0u);
    EXPECT_NE(disk->GetMbrID(), 0x12345678u);
    EXPECT_NE(disk->GetMbrID(), 0u);
    m_man->GetComputer()->DeleteEntry(disk);
}

namespace {

TEST(AlignToGeometry, AnswersWithoutMovingData) {
    TableDisk disk(1 << 22, 255, 63);
    // With 16065 sectors per cylinder this partition fills cylinder 1 exactly. The next one starts
    // 100 sectors into cylinder 2 and the third 5 sectors into cylinder 3, so neither is aligned.
    CBasicVolume* aligned = disk.Add(16065, 16065 * 2 - 1);
    CBasicVolume* off = disk.Add(16065 * 2 + 100, 16065 * 3 - 1);
    CBasicVolume* tight = disk.Add(16065 * 3 + 5, 16065 * 3 + 5000);
    CExtendedPartition* ext = disk.AddExtended(16065 * 4, 16065 * 10 - 1);
    const DiskGeometry before = disk.GetLogicalGeometry();

    struct Case {
        const char* what;
        CPartition* part;
        uint32_t heads, spt;
        int hotPatch;
        uint32_t want;
    };
    const Case cases[] = {
        {"none", nullptr, 255, 63, 0, api::kEngBadParam},
        {"no heads", aligned, 0, 63, 0, api::kEngBadParam},
        {"extended", ext, 255, 63, 0, 0},
        {"already aligned", aligned, 255, 63, 0, 0},
        {"hot patch", off, 255, 63, 1, api::kEngHotpatUnavailable},
        // Moving the data needs the partition move.
        {"a move", tight, 255, 63, 0, api::kEngNotImplemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(disk.AlignPartitionToGeometry(c.part, c.heads, c.spt, 0, 0, c.hotPatch), c.want);
        // The call is given its own heads and sectors, but the disk's logical geometry must be the
        // same afterwards, on refusal as well as on success.
        EXPECT_EQ(disk.GetLogicalGeometry().heads, before.heads);
        EXPECT_EQ(disk.GetLogicalGeometry().sectorsPerTrack, before.sectorsPerTrack);
    }
    EXPECT_EQ(off->GetStart(), 16065u * 2 + 100);  // nothing changed

    TableDisk crowded(1 << 22, 255, 63);
    crowded.Add(16065, 16065 * 2 + 10);
    // The partition has just 32141..32150 between its neighbours. The nearest cylinder starts,
    // 32130 and 48195, both fall inside the neighbours, so there is no place to move to.
    CBasicVolume* squeezed = crowded.Add(16065 * 2 + 11, 16065 * 2 + 20);
    crowded.Add(16065 * 2 + 21, 16065 * 3);
    // No cylinder start fits between the neighbours.
    EXPECT_EQ(crowded.AlignPartitionToGeometry(squeezed, 255, 63, 0, 0, 0), api::kEngBadOpCode);
}

TEST(SurfaceTest, NeedsTheDiskDevice) {
    TableDisk disk(1 << 20, 255, 63);
    const uint32_t saved = CBaseObj::m_writeEnable;
    // Writing must be on, because otherwise the test returns 0 before it needs a device. With it
    // on, the missing device is an error and bad stays untouched.
    CBaseObj::m_writeEnable = 1;
    int bad = 0;
    EXPECT_EQ(disk.TestSurface(0, 0, &bad), kBioErrInternal);
    CBaseObj::m_writeEnable = saved;
    EXPECT_EQ(bad, 0);
}

}  // namespace

namespace {

// A volume the system mounted under a letter (or not mounted).
class LetteredVolume : public CBasicVolume {
public:
    LetteredVolume(uint16_t letter, bool mounted) : m_letter(letter) {
        if (mounted) {
            std::snprintf(m_mountPath, sizeof m_mountPath, "/Volumes/V%c", char(letter));
        }
    }
    uint16_t GetLetter() override { return m_letter; }

private:
    uint16_t m_letter;
};

// Adds a ready-made object where TableDisk::Add would create its own. Create fills it from the
// entry before AddTail puts it on the list, which then owns it. It does not set the extended
// partition, so a caller adding a logical one must do that on the returned pointer.
CPartition* Put(CDisk* disk, CContainer* list, CPartition* p, uint64_t first, uint64_t last,
                bool primary) {
    tag_Partition e{};
    e.type = 7;
    e.firstSector = first;
    e.lastSector = last;
    e.flags = uint8_t((primary ? kEntryPrimary : 0) | kNoSlot << 5);
    EXPECT_EQ(p->Create(disk, &e), 0u);
    list->AddTail(p);
    return p;
}

TEST_F(ExtendedChainTest, MountedLettersOfAllDisks) {
    CComputer* comp = m_man->GetComputer();
    auto* a = new TableDisk(1 << 20, 255, 63);
    auto* b = new TableDisk(1 << 20, 255, 63);
    comp->AddTail(a);
    comp->AddTail(b);
    Put(a, a, new LetteredVolume('C', true), 2048, 4095, true);
    Put(a, a, new LetteredVolume('E', false), 4096, 8191, true);  // not mounted
    CExtendedPartition* ext = a->AddExtended(8192, 65535);
    // A new extended partition starts with a free block over its whole inside. Put does not split
    // that block, so it is dropped before the logical volume goes on the list.
    ext->DeleteFreeBlocksList();
    Put(a, ext, new LetteredVolume('D', true), 12288, 16383, false)->SetExtendedPartition(ext);
    Put(b, b, new LetteredVolume('Z', true), 2048, 4095, true);
    Put(b, b, new LetteredVolume(256, true), 4096, 8191, true);  // no letter
    // The answer is an array of 26 flags indexed from A. The logical volume D and the volume Z on
    // the second disk must both be in it; E is left out because it is not mounted, and 256 because
    // it is no letter.
    const uint8_t* letters = comp->GetMountedLetters();
    std::string used;
    for (int i = 0; i < 26; ++i) {
        if (letters[i]) {
            used += char('A' + i);
        }
    }
    EXPECT_EQ(used, "CDZ");
    // Asked of one disk, the flags cover that disk alone: Z at index 25 is set, while C at index 2
    // belongs to the other disk.
    const uint8_t* own = b->GetMountedLetters();
    EXPECT_EQ(own[25], 1);
    EXPECT_EQ(own[2], 0);
    comp->DeleteEntry(a);
    comp->DeleteEntry(b);
}

}  // namespace
