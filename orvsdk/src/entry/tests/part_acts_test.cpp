// The partition acts on disk images made by sfdisk and sgdisk: delete,
// flags, primary and logical, create, move and resize, against what sfdisk,
// sgdisk, fsck.fat and mtools read afterwards; each table change also with
// the power going after every write in turn.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/act_records.h"
#include "stub1/base_obj.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/testing/mft_pieces.h"

namespace {

using I = _PARTITION_INFO;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr uint64_t kMiB = 2048;  // sectors

// The partition rows of `sfdisk -d`: "start size type" and " *" when
// bootable.
std::vector<std::string> Rows(const std::string& image) {
    std::string out;
    RunShellStdout("sfdisk -d " + Quote(image) + " 2>/dev/null", &out);
    std::vector<std::string> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("start=");
        if (at == std::string::npos) {
            continue;
        }
        unsigned long long start = 0, size = 0;
        char type[8] = {};
        if (std::sscanf(line.c_str() + at, "start= %llu, size= %llu, type=%7[0-9a-f]", &start,
                        &size, type) != 3) {
            continue;
        }
        rows.push_back(std::to_string(start) + " " + std::to_string(size) + " " + type +
                       (line.find("bootable") != std::string::npos ? " *" : ""));
    }
    return rows;
}

std::string Joined(const std::vector<std::string>& rows) {
    std::string s;
    for (const std::string& r : rows) {
        s += r + "\n";
    }
    return s;
}

struct Range {
    uint64_t start;
    uint64_t size;
};

// Question answers of a test: the first `declines` questions are declined.
int g_declines = 0;
int g_asked = 0;
int32_t Answer(int32_t, int32_t*) {
    return ++g_asked <= g_declines ? 0 : 1;
}

class PartActs : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        // The running system lies elsewhere: the disk's volumes are free to
        // change.
        m_mac.WriteSystem(0, "disk5s2");
    }
    uint32_t Act(uint32_t code, void* record, size_t length) {
        return stubAct(0, code, record, length);
    }
    std::string Image() { return m_mac / "disks/disk0.img"; }

    // A 64 MiB MBR disk: two primaries with room for a boot record before
    // the second, the extended partition with three logical ones; each
    // partition filled with random bytes.
    bool MakeMbr(std::string* why) {
        if (!m_mac.AddGptDisk(0, 64, {{"8300", 1, "x"}}, why)) {
            return false;
        }
        const std::string script =
            "label: dos\n"
            "start=2048, size=8192, type=83\n"
            "start=14336, size=8192, type=83\n"
            "start=24576, size=106496, type=5\n"
            "start=26624, size=16384, type=83\n"
            "start=45056, size=16384, type=83\n"
            "start=63488, size=16384, type=83\n";
        std::string out;
        if (RunShell("sgdisk -Z " + Quote(Image()) + " >/dev/null 2>&1; printf '" + script +
                         "' | sfdisk -q " + Quote(Image()) + " >/dev/null",
                     &out) != 0) {
            *why = "sfdisk failed: " + out;
            return false;
        }
        m_ranges = {{2048, 8192}, {14336, 8192}, {26624, 16384}, {45056, 16384}, {63488, 16384}};
        for (const Range& r : m_ranges) {
            if (RunShell("dd if=/dev/urandom of=" + Quote(Image()) +
                         " bs=512 seek=" + std::to_string(r.start) +
                         " count=" + std::to_string(r.size) + " conv=notrunc status=none") != 0) {
                *why = "dd failed";
                return false;
            }
        }
        KeepData();
        return true;
    }
    // The bytes of a partition after its boot sector (which names the
    // partition's place and may change with its table entry).
    std::string DataSha(const Range& r) {
        return plat::testing::Sha256Of(Image(), (r.start + 1) * 512, (r.size - 1) * 512);
    }
    void KeepData() {
        m_data.clear();
        for (const Range& r : m_ranges) {
            m_data.push_back(DataSha(r));
        }
    }
    // Every partition's bytes as they were made.
    void ExpectDataKept() {
        for (size_t i = 0; i < m_ranges.size(); ++i) {
            EXPECT_EQ(DataSha(m_ranges[i]), m_data[i]) << "partition at " << m_ranges[i].start;
        }
    }
    uint64_t DiskHandle() {
        _DISK_HANDLE_INFO h{0, 0};
        EXPECT_EQ(Act(21, &h, sizeof h), 0u);
        return h.diskHandle;
    }
    // The partition (or free block) that starts at `start`; 0 for none.
    uint64_t At(uint64_t start) {
        _PART_FIND_INFO f{};
        f.start = start;
        f.findFlags = kFindByStart;
        f.diskHandle = DiskHandle();
        return Act(129, &f, sizeof f) == 0 ? f.partHandle : 0;
    }
    I Record(uint64_t handle) {
        I r{};
        r.set_u64(I::kOffSelf, handle);
        EXPECT_EQ(Act(174, r.raw, sizeof r.raw), 0u);
        return r;
    }
    // The free block in which `sector` lies, walking the disk's entries.
    uint64_t FreeBlockAt(uint64_t sector) {
        _PART_FIND_INFO f{};
        f.address = sector;
        f.findFlags = kFindByAddress;
        f.diskHandle = DiskHandle();
        if (Act(129, &f, sizeof f) != 0) {
            return 0;
        }
        const I r = Record(f.partHandle);
        return (r.u64(I::kOffPartFlags) & kPartFlagFreeSpace) ? f.partHandle : 0;
    }
    // The act on the partition at `start`, writes on.
    uint32_t PartAct(uint32_t code, uint64_t start) {
        I r{};
        r.set_u64(I::kOffSelf, At(start));
        CBaseObj::m_writeEnable = 1;
        const uint32_t result = Act(code, r.raw, sizeof r.raw);
        CBaseObj::m_writeEnable = 0;
        return result;
    }

    // `body` in a child process on the engine, writes on, the power going
    // after `cut` writes (0: none). The child's answer: 0 when the body ran
    // through, the cut's status when the power went; the writes the body
    // made into *writes.
    int InChild(const std::function<uint32_t()>& body, uint64_t cut, uint64_t* writes = nullptr) {
        const std::string count = m_work / "writes";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (stubInit(kStubInitIgnoreSIP, m_params) != 0) {
                ::_exit(3);
            }
            const uint64_t before = plat::DeviceWriteCount();
            if (cut != 0) {
                plat::ArmPowerCut(cut);
            }
            CBaseObj::m_writeEnable = 1;
            const uint32_t r = body();
            CBaseObj::m_writeEnable = 0;
            plat::DisarmPowerCut();
            std::ofstream(count) << plat::DeviceWriteCount() - before;
            stubDone();
            ::_exit(r == 0 ? 0 : 2);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (writes != nullptr) {
            *writes = 0;
            std::ifstream(count) >> *writes;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The act of `body` cut after each of its writes in turn, on a fresh
    // copy of the image: the bytes of every partition stay and the table
    // sfdisk reads is the old one or the new one.
    void SweepCuts(const std::function<uint32_t()>& body, std::vector<std::string> after) {
        const std::string pristine = m_work / "pristine.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(pristine)), 0);
        const std::vector<std::string> before = Rows(Image());
        uint64_t total = 0;
        ASSERT_EQ(InChild(body, 0, &total), 0);
        // None given: the table the act makes uncut.
        if (after.empty()) {
            after = Rows(Image());
        }
        EXPECT_EQ(Rows(Image()), after);
        ASSERT_GT(total, 0u);
        for (uint64_t k = 1; k < total; ++k) {
            SCOPED_TRACE("power gone after " + std::to_string(k) + " of " + std::to_string(total) +
                         " writes");
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(Image())), 0);
            EXPECT_EQ(InChild(body, k), plat::kPowerCutExitStatus);
            ExpectDataKept();
            // Between the writes of one table a partition may show in both
            // its old and its new entry, never in none, and no entry is
            // made up.
            const std::vector<std::string> rows = Rows(Image());
            for (const std::string& row : rows) {
                EXPECT_TRUE(std::count(before.begin(), before.end(), row) != 0 ||
                            std::count(after.begin(), after.end(), row) != 0)
                    << row << " in\n"
                    << Joined(rows);
            }
            // A partition the act keeps is in some table at every cut.
            auto startOf = [](const std::string& row) { return row.substr(0, row.find(' ') + 1); };
            auto hasStart = [&](const std::vector<std::string>& list, const std::string& start) {
                return std::any_of(list.begin(), list.end(),
                                   [&](const std::string& r) { return r.rfind(start, 0) == 0; });
            };
            for (const std::string& row : after) {
                const std::string start = startOf(row);
                if (hasStart(before, start)) {
                    EXPECT_TRUE(hasStart(rows, start)) << "no entry starts at " << start << "in\n"
                                                       << Joined(rows);
                }
            }
        }
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(Image())), 0);
    }
    // The act `code` on the partition starting at `start`, in a child.
    std::function<uint32_t()> ChildAct(uint32_t code, uint64_t start) {
        return [this, code, start] {
            I r{};
            r.set_u64(I::kOffSelf, At(start));
            return Act(code, r.raw, sizeof r.raw);
        };
    }

    std::vector<Range> m_ranges;
    std::vector<std::string> m_data;
};

const std::vector<std::string> kMade = {
    "2048 8192 83",   "14336 8192 83",  "24576 106496 5",
    "26624 16384 83", "45056 16384 83", "63488 16384 83",
};

// Every record's length rule: a null record and one byte short are refused
// before anything is looked at, and the image stays as it was.
TEST_F(PartActs, RecordLengthRules) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    std::string why;
    ASSERT_TRUE(MakeMbr(&why)) << why;
    const std::string before = plat::testing::Sha256Of(Image());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const uint64_t part = At(14336);
    ASSERT_NE(part, 0u);
    struct Case {
        uint32_t code;
        size_t size;
        size_t handleAt;
    };
    const Case cases[] = {
        {145, sizeof(I), I::kOffSelf},
        {146, sizeof(I), I::kOffSelf},
        {162, sizeof(I), I::kOffSelf},
        {175, sizeof(I), I::kOffSelf},
        {176, sizeof(I), I::kOffSelf},
        {182, 8, 4},
        {189, sizeof(_DUMP_FS_INFO), 0},
        {192, sizeof(_BITLOCKER_PART_UNLOCK_INFO), 0},
        {513, sizeof(_MOVE_PARTITION_INFO), offsetof(_MOVE_PARTITION_INFO, partition)},
        {514, sizeof(_MOVE_PARTITION_INFO), offsetof(_MOVE_PARTITION_INFO, partition)},
        {515, sizeof(_CREATE_PARTITION_INFO), 0},
        {517, sizeof(_FORMAT_PARTITION_INFO), 0},
    };
    for (int write : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + (write ? " writes on" : " virtual"));
            std::vector<uint8_t> rec(std::max(c.size, c.handleAt + 8), 0);
            std::memcpy(rec.data() + c.handleAt, &part, 8);
            CBaseObj::m_writeEnable = write;
            EXPECT_EQ(Act(c.code, nullptr, 0), 0x10060u);
            EXPECT_EQ(Act(c.code, rec.data(), c.size - 1), 0x1101Au);
            CBaseObj::m_writeEnable = 0;
        }
    }
    // Act 192 with its whole record: the engine cannot unlock a volume.
    _BITLOCKER_PART_UNLOCK_INFO unlock{};
    unlock.set_u64(0, part);
    EXPECT_EQ(Act(192, unlock.raw, sizeof unlock.raw), 0x100A4u);
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// Acts 175 and 176 on the MBR disk, as sfdisk reads the tables after each:
// the first and the last logical partitions become primary (the middle one
// cannot), a primary one joins the extended partition; no data moves.
TEST_F(PartActs, PrimaryAndLogicalAsSfdiskReadsThem) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    std::string why;
    ASSERT_TRUE(MakeMbr(&why)) << why;
    ASSERT_EQ(Rows(Image()), kMade);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const std::string made = plat::testing::Sha256Of(Image());
    EXPECT_EQ(PartAct(175, 45056), 0x10005u) << "a middle logical partition stays";
    EXPECT_EQ(PartAct(176, 24576), 0x10005u) << "the extended partition itself";
    EXPECT_EQ(plat::testing::Sha256Of(Image()), made);

    EXPECT_EQ(PartAct(175, 63488), 0u);
    EXPECT_EQ(Joined(Rows(Image())),
              Joined({"2048 8192 83", "14336 8192 83", "24576 38912 5", "63488 16384 83",
                      "26624 16384 83", "45056 16384 83"}));
    EXPECT_EQ(PartAct(175, 26624), 0x10004u) << "no fifth primary entry";
    stubDone();
    ExpectDataKept();
}

// The MBR disk of the logical test: the extended partition first, with one
// logical partition, then a FAT primary that ends on a cylinder end and
// has room for a boot record before it (so that it neither moves nor
// changes size); the FAT volume holds a file.
bool MakeExtendedFirst(const std::string& image, const std::string& dir, std::string* why) {
    const std::string script =
        "label: dos\n"
        "start=2048, size=22528, type=5\n"
        "start=4096, size=8192, type=83\n"
        "start=26624, size=18432, type=6\n";
    std::string out;
    if (RunShell("sgdisk -Z " + Quote(image) + " >/dev/null 2>&1; printf '" + script +
                     "' | sfdisk -q " + Quote(image) + " >/dev/null && mkfs.fat -F 16 --offset " +
                     "26624 " + Quote(image) + " 9216 >/dev/null && head -c 300000 /dev/urandom >" +
                     Quote(dir + "/file") + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image) +
                     "@@" + std::to_string(26624 * 512) + " " + Quote(dir + "/file") + " ::/file",
                 &out) != 0) {
        *why = "making the disk failed: " + out;
        return false;
    }
    return true;
}

// fsck.fat finds the FAT volume of `size` sectors at `offset` clean.
bool FatClean(const std::string& image, uint64_t offset, uint64_t size, const std::string& dir) {
    const std::string copy = dir + "/volume";
    return RunShell("dd if=" + Quote(image) + " of=" + Quote(copy) +
                    " bs=512 skip=" + std::to_string(offset) + " count=" + std::to_string(size) +
                    " status=none && fsck.fat -n " + Quote(copy) +
                    " >/dev/null 2>&1; r=$?; rm -f " + Quote(copy) + "; exit $r") == 0;
}

// What mtools reads of the FAT file at `offset` sectors.
std::string FatFileSha(const std::string& image, uint64_t offset, const std::string& dir) {
    const std::string copy = dir + "/read";
    ::unlink(copy.c_str());
    if (RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Quote(image) + "@@" +
                 std::to_string(offset * 512) + " ::/file " + Quote(copy)) != 0) {
        return "unreadable";
    }
    return plat::testing::Sha256Of(copy);
}

// Act 176: the primary after the extended partition joins it; the
// extended partition grows over it, the data stays (fsck.fat and the
// file's checksum), also with the power going after any write.
TEST_F(PartActs, LogicalAsSfdiskReadsIt) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "fsck.fat");
    ASSERT_TRUE(m_mac.AddGptDisk(0, 64, {{"8300", 1, "x"}}, &m_why)) << m_why;
    ASSERT_TRUE(MakeExtendedFirst(Image(), m_work.path(), &m_why)) << m_why;
    const std::string file = plat::testing::Sha256Of(m_work / "file");
    ASSERT_EQ(FatFileSha(Image(), 26624, m_work.path()), file);
    m_ranges = {{4096, 8192}, {26624, 18432}};
    KeepData();
    const std::vector<std::string> after = {"2048 43008 5", "4096 8192 83", "26624 18432 6"};
    SweepCuts(ChildAct(176, 26624), after);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_EQ(PartAct(176, 26624), 0u);
    stubDone();
    EXPECT_EQ(Rows(Image()), after);
    ExpectDataKept();
    EXPECT_EQ(FatFileSha(Image(), 26624, m_work.path()), file);
    EXPECT_TRUE(FatClean(Image(), 26624, 18432, m_work.path()));
    // Back to primary: the table is the one made, but for the extended
    // partition, which now ends before the partition.
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_EQ(PartAct(175, 26624), 0u);
    stubDone();
    EXPECT_EQ(Joined(Rows(Image())), Joined({"2048 24576 5", "26624 18432 6", "4096 8192 83"}));
    ExpectDataKept();
}

// Act 145 deletes a logical and a primary partition; the others' bytes and
// places stay.
TEST_F(PartActs, DeleteAsSfdiskReadsIt) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    std::string why;
    ASSERT_TRUE(MakeMbr(&why)) << why;
    const std::string made = plat::testing::Sha256Of(Image());
    // In virtual mode only the model changes.
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    ASSERT_EQ(Act(257, reinterpret_cast<void*>(&Answer), 0), 0u);
    g_declines = 0;
    I r = Record(At(45056));
    EXPECT_EQ(Act(145, r.raw, sizeof r.raw), 0u);
    EXPECT_NE(FreeBlockAt(45056), 0u) << "a free block in the model";
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), made);

    // Queued in virtual mode, then applied: the deletion reaches the disk.
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    ASSERT_EQ(Act(257, reinterpret_cast<void*>(&Answer), 0), 0u);
    r = Record(At(45056));
    EXPECT_EQ(Act(145, r.raw, sizeof r.raw), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(Image()), made);
    EXPECT_EQ(Act(262, nullptr, 0), 0u);
    stubDone();
    EXPECT_EQ(Joined(Rows(Image())), Joined({"2048 8192 83", "14336 8192 83", "24576 106496 5",
                                             "26624 16384 83", "63488 16384 83"}));

    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_EQ(PartAct(145, 2048), 0u);
    stubDone();
    EXPECT_EQ(Joined(Rows(Image())),
              Joined({"14336 8192 83", "24576 106496 5", "26624 16384 83", "63488 16384 83"}));
    m_ranges.erase(m_ranges.begin() + 3);
    m_data.erase(m_data.begin() + 3);
    m_ranges.erase(m_ranges.begin());
    m_data.erase(m_data.begin());
    ExpectDataKept();
}

// A table the disk refuses to take (an entry overlaps another) fails the
// deletion; the image is not touched.
TEST_F(PartActs, DeleteReportsAFailedTableWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    ASSERT_TRUE(m_mac.AddGptDisk(0, 64, {{"8300", 1, "x"}}, &m_why)) << m_why;
    // The second entry is made to reach into the third.
    ASSERT_EQ(
        RunShell("sgdisk -Z " + Quote(Image()) +
                 " >/dev/null 2>&1; printf 'label: dos\\nstart=2048, size=8192, "
                 "type=83\\nstart=14336, size=4096, type=83\\nstart=20480, size=8192, "
                 "type=83\\n' | sfdisk -q " +
                 Quote(Image()) + " >/dev/null && printf '\\000\\100' | dd of=" + Quote(Image()) +
                 " bs=1 seek=" + std::to_string(446 + 16 + 12) + " conv=notrunc status=none"),
        0);
    const std::string before = plat::testing::Sha256Of(Image());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    // The table write refuses a table that does not describe its
    // partitions.
    EXPECT_EQ(PartAct(145, 2048), 0x10093u);
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// Act 146: hidden and bootable set and cleared again, as sfdisk reads the
// entry; on a GPT disk the attributes reach the entry (sgdisk -i).
TEST_F(PartActs, FlagsAsTheToolsReadThem) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    std::string why;
    ASSERT_TRUE(MakeMbr(&why)) << why;
    ASSERT_EQ(RunShell("sfdisk -q --part-type " + Quote(Image()) + " 1 c >/dev/null 2>&1"), 0);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    I r = Record(At(2048));
    r.set_u64(I::kOffPartFlags, kPartFlagHidden | kPartFlagBootable);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(146, r.raw, sizeof r.raw), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Rows(Image())[0], "2048 8192 1c *");
    r = Record(At(2048));
    r.set_u64(I::kOffPartFlags, 0);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(146, r.raw, sizeof r.raw), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Rows(Image())[0], "2048 8192 c");
    stubDone();
    ExpectDataKept();

    // The first failure stays the answer: hiding the bootable partition is
    // declined, and the partition keeps its boot flag and its type.
    ASSERT_EQ(RunShell("sfdisk -q -A " + Quote(Image()) + " 1 >/dev/null 2>&1"), 0);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    ASSERT_EQ(Act(257, reinterpret_cast<void*>(&Answer), 0), 0u);
    g_declines = 1;
    g_asked = 0;
    r = Record(At(2048));
    r.set_u64(I::kOffPartFlags, kPartFlagHidden);
    EXPECT_EQ(Act(146, r.raw, sizeof r.raw), 0x10091u);
    const I after = Record(At(2048));
    EXPECT_EQ(after.u64(I::kOffPartFlags) & (kPartFlagHidden | kPartFlagBootable),
              kPartFlagBootable);
    g_declines = 0;
    stubDone();

    ::unlink(Image().c_str());
    ASSERT_TRUE(m_mac.AddGptDisk(0, 32, {{"0700", 8, "A"}, {"8300", 8, "B"}}, &m_why)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(Act(21, &h, sizeof h), 0u);
    _PART_FIND_INFO f{};
    f.primary = 1;
    f.number = 0;
    f.diskHandle = h.diskHandle;
    ASSERT_EQ(Act(129, &f, sizeof f), 0u);
    r = Record(f.partHandle);
    r.set_u64(I::kOffPartFlags, 0);
    r.set_u64(I::kOffGptAttributes, (1ull << 63) | (1ull << 60) | 1);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(146, r.raw, sizeof r.raw), 0u);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    std::string info;
    RunShellStdout("sgdisk -i 1 " + Quote(Image()), &info);
    EXPECT_NE(info.find("Attribute flags: 9000000000000001"), std::string::npos) << info;
    std::string verify;
    RunShellStdout("sgdisk -v " + Quote(Image()), &verify);
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

// The table changes with the power going after each write in turn: the
// data stays and sfdisk reads the old table or the new one.
TEST_F(PartActs, TableChangesCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    std::string why;
    ASSERT_TRUE(MakeMbr(&why)) << why;
    {
        SCOPED_TRACE("delete a middle logical partition");
        SweepCuts(ChildAct(145, 45056), {"2048 8192 83", "14336 8192 83", "24576 106496 5",
                                         "26624 16384 83", "63488 16384 83"});
    }
    {
        SCOPED_TRACE("the last logical partition made primary");
        SweepCuts(ChildAct(175, 63488), {"2048 8192 83", "14336 8192 83", "24576 38912 5",
                                         "63488 16384 83", "26624 16384 83", "45056 16384 83"});
    }
    {
        SCOPED_TRACE("bootable");
        SweepCuts(
            [this] {
                I r = Record(At(2048));
                r.set_u64(I::kOffPartFlags, kPartFlagBootable);
                return Act(146, r.raw, sizeof r.raw);
            },
            {"2048 8192 83 *", "14336 8192 83", "24576 106496 5", "26624 16384 83",
             "45056 16384 83", "63488 16384 83"});
    }
}

// A create record for the free block `block`.
_CREATE_PARTITION_INFO CreateRecord(uint64_t block, uint64_t start, uint64_t size, uint8_t flags) {
    _CREATE_PARTITION_INFO c{};
    c.set_u64(_CREATE_PARTITION_INFO::kOffTarget, block);
    c.set_u64(_CREATE_PARTITION_INFO::kOffStart, start);
    c.set_u64(_CREATE_PARTITION_INFO::kOffSize, size);
    c.set_u8(_CREATE_PARTITION_INFO::kOffCreateFlags, flags);
    return c;
}

// Act 515 on a GPT disk and on the MBR disk: a primary partition in a free
// block (sgdisk -i, sfdisk -d), a logical one in the extended partition's
// free block, each also cut after any write; the Backup Haven forms are
// refused before anything changes.
TEST_F(PartActs, CreateAsTheToolsReadIt) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    ASSERT_TRUE(m_mac.AddGptDisk(0, 64, {{"0700", 8, "A"}}, &m_why)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const uint64_t free = FreeBlockAt(40960);
    ASSERT_NE(free, 0u);
    const std::string gpt = plat::testing::Sha256Of(Image());
    for (uint8_t haven :
         {kCreateBackupHaven, uint8_t(kCreateBackupHaven | kCreateBootableBackupHaven)}) {
        _CREATE_PARTITION_INFO c = CreateRecord(free, 0, 32768, kCreatePrimary | haven);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Act(515, c.raw, sizeof c.raw), 0x100A4u);
        CBaseObj::m_writeEnable = 0;
    }
    EXPECT_EQ(plat::testing::Sha256Of(Image()), gpt);
    _CREATE_PARTITION_INFO c = CreateRecord(free, 0, 32768, kCreatePrimary);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(515, c.raw, sizeof c.raw), 0u);
    CBaseObj::m_writeEnable = 0;
    const uint64_t made = c.u64(_CREATE_PARTITION_INFO::kOffNewPartition);
    ASSERT_NE(made, 0u);
    const I rec = Record(made);
    stubDone();
    std::string info;
    RunShellStdout("sgdisk -i 2 " + Quote(Image()), &info);
    EXPECT_NE(info.find("First sector: " + std::to_string(rec.u64(I::kOffNewStart)) + " "),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Partition size: 32768 sectors"), std::string::npos) << info;
    std::string verify;
    RunShellStdout("sgdisk -v " + Quote(Image()), &verify);
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;

    // The MBR disk: a primary partition in the gap before the second one,
    // a logical one where the middle logical partition was.
    ::unlink(Image().c_str());
    std::string why;
    ASSERT_TRUE(MakeMbr(&why)) << why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_EQ(PartAct(145, 45056), 0u);
    stubDone();
    m_ranges.erase(m_ranges.begin() + 3);
    m_data.erase(m_data.begin() + 3);
    SweepCuts(
        [this] {
            _CREATE_PARTITION_INFO p = CreateRecord(FreeBlockAt(44000), 0, 16384, kCreateLogical);
            return Act(515, p.raw, sizeof p.raw);
        },
        {});
    SweepCuts(
        [this] {
            _CREATE_PARTITION_INFO p = CreateRecord(FreeBlockAt(11000), 0, 2048, kCreatePrimary);
            return Act(515, p.raw, sizeof p.raw);
        },
        {});
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _CREATE_PARTITION_INFO logical = CreateRecord(FreeBlockAt(44000), 0, 16384, kCreateLogical);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(515, logical.raw, sizeof logical.raw), 0u);
    // A logical partition asked for in a primary block away from the
    // extended partition.
    _CREATE_PARTITION_INFO away = CreateRecord(FreeBlockAt(11000), 0, 2048, kCreateLogical);
    EXPECT_EQ(Act(515, away.raw, sizeof away.raw), 0x10060u);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    const std::vector<std::string> rows = Rows(Image());
    ASSERT_EQ(rows.size(), 6u) << Joined(rows);
    bool logicalMade = false;
    for (size_t i = 3; i < rows.size(); ++i) {
        unsigned long long start = 0, size = 0;
        std::sscanf(rows[i].c_str(), "%llu %llu", &start, &size);
        // FAT's placeholder type, by the size (4 below 32 MiB).
        logicalMade = logicalMade || (start > 43008 && start + size <= 63488 &&
                                      rows[i].substr(rows[i].rfind(' ') + 1) == "4");
    }
    EXPECT_TRUE(logicalMade) << Joined(rows);
    ExpectDataKept();
}

// Act 517: the format options of the type asked for and, once the
// formatter gives its parameters, the defaults and the label room.
TEST_F(PartActs, DefaultFormatInformation) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    std::string why;
    ASSERT_TRUE(MakeMbr(&why)) << why;
    const std::string before = plat::testing::Sha256Of(Image());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    using F = _FORMAT_PARTITION_INFO;
    for (uint8_t type : {kFsFat32, kFsNtfs, kFsXfs}) {
        SCOPED_TRACE(int(type));
        F f{};
        f.set_u64(F::kOffPartition, At(2048));
        f.set_u8(F::kOffFsType, type);
        const uint32_t r = Act(517, f.raw, sizeof f.raw);
        ACT_FLAGS flags{};
        std::memcpy(&flags, f.raw + F::kOffDefaultFormatFlags, sizeof flags);
        EXPECT_EQ(flags.W, type == kFsXfs ? 0u : 0x1100000u);
        if (r == 0) {
            EXPECT_EQ(f.u8(F::kOffLabelMax), CPartition::GetLabelSymbols(type));
            EXPECT_NE(f.u32(F::kOffClusterSize), 0u);
        } else {
            // The formatter does not give its parameters yet.
            EXPECT_EQ(r, 0x10013u);
        }
    }
    F stale{};
    stale.set_u64(F::kOffPartition, At(2048) + 1000);
    EXPECT_NE(Act(517, stale.raw, sizeof stale.raw), 0u);
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// The files of the FAT volume at `offset` sectors, by name, with their
// checksums as mtools reads them.
std::map<std::string, std::string> FatFiles(const std::string& image, uint64_t offset,
                                            const std::string& dir, int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string copy = dir + "/read";
        ::unlink(copy.c_str());
        files[name] = RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Quote(image) + "@@" +
                               std::to_string(offset * 512) + " ::/" + name + " " + Quote(copy) +
                               " 2>/dev/null") == 0
                          ? plat::testing::Sha256Of(copy)
                          : "unreadable";
    }
    return files;
}

// Act 513 with "Autoresize" halves a FAT volume holding files: sfdisk reads
// the new size, fsck.fat finds the volume clean and every file reads back
// the same; with the power going after any write (the next start finishing
// or rolling back what was cut), the table's size is the old or the new
// one, the volume clean at it and every file whole. Act 514 tries the same
// and changes nothing.
TEST_F(PartActs, AutoresizeHalvesAFatVolume) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "fsck.fat");
    ASSERT_TRUE(m_mac.AddGptDisk(0, 64, {{"8300", 1, "x"}}, &m_why)) << m_why;
    constexpr uint64_t kStart = 2048;
    constexpr uint64_t kSize = 65536;
    constexpr int kFiles = 6;
    std::string out;
    std::string make = "sgdisk -Z " + Quote(Image()) +
                       " >/dev/null 2>&1; printf 'label: dos\\nstart=2048, size=65536, "
                       "type=6\\n' | sfdisk -q " +
                       Quote(Image()) + " >/dev/null && mkfs.fat -F 16 --offset 2048 " +
                       Quote(Image()) + " 32768 >/dev/null 2>&1";
    for (int i = 0; i < kFiles; ++i) {
        const std::string f = m_work / ("f" + std::to_string(i));
        make += " && head -c " + std::to_string(200000 * (i + 1)) + " /dev/urandom >" + Quote(f) +
                " && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(Image()) + "@@" +
                std::to_string(kStart * 512) + " " + Quote(f) + " ::/";
    }
    ASSERT_EQ(RunShell(make, &out), 0) << out;
    std::map<std::string, std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        files[name] = plat::testing::Sha256Of(m_work / name);
    }
    ASSERT_EQ(FatFiles(Image(), kStart, m_work.path(), kFiles), files);
    const std::string pristine = m_work / "pristine.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(pristine)), 0);
    const std::string made = plat::testing::Sha256Of(Image());

    auto move = [this](uint32_t code) {
        _MOVE_PARTITION_INFO m{};
        m.moveFlags = kMoveAutoresize;
        m.NewStart = kStart;
        m.NewSize = kSize / 2;
        m.partition.handle = At(kStart);
        const uint32_t r = Act(code, &m, sizeof m);
        // The record's handle is given back as 0.
        return r == 0 && m.partition.handle != 0 ? 1u : r;
    };
    // The trial: the model of a step only.
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(move(514), 0u);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), made);

    uint64_t total = 0;
    ASSERT_EQ(InChild([&] { return move(513); }, 0, &total), 0);
    // Half the size, its end rounded up to the alignment cylinder.
    const std::vector<std::string> halved = Rows(Image());
    ASSERT_EQ(halved.size(), 1u);
    unsigned long long start = 0, newSize = 0;
    ASSERT_EQ(std::sscanf(halved[0].c_str(), "%llu %llu", &start, &newSize), 2);
    EXPECT_EQ(start, kStart);
    EXPECT_GE(newSize, kSize / 2);
    EXPECT_LT(newSize, kSize / 2 + 4096);
    EXPECT_TRUE(FatClean(Image(), kStart, newSize, m_work.path()));
    EXPECT_EQ(FatFiles(Image(), kStart, m_work.path(), kFiles), files);
    ASSERT_GT(total, 1u);

    // Cut points spread over the writes, the first and the last among them.
    std::vector<uint64_t> cuts;
    const uint64_t points = std::min<uint64_t>(total - 1, 12);
    for (uint64_t i = 0; i < points; ++i) {
        cuts.push_back(1 + i * (total - 2) / std::max<uint64_t>(points - 1, 1));
    }
    for (uint64_t k : cuts) {
        SCOPED_TRACE("power gone after " + std::to_string(k) + " of " + std::to_string(total) +
                     " writes");
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(Image())), 0);
        EXPECT_EQ(InChild([&] { return move(513); }, k), plat::kPowerCutExitStatus);
        // The next start deals with what the cut left.
        EXPECT_EQ(InChild([] { return 0u; }, 0), 0);
        const std::vector<std::string> rows = Rows(Image());
        ASSERT_EQ(rows.size(), 1u);
        unsigned long long at = 0, size = 0;
        char type[8] = {};
        ASSERT_EQ(std::sscanf(rows[0].c_str(), "%llu %llu %7s", &at, &size, type), 3);
        EXPECT_EQ(at, kStart);
        EXPECT_TRUE(size == kSize || size == newSize) << rows[0];
        // A FAT16 type either way (4 is the one for below 32 MiB).
        EXPECT_TRUE(std::string(type) == "6" || std::string(type) == "4") << rows[0];
        EXPECT_TRUE(FatClean(Image(), kStart, size, m_work.path()));
        EXPECT_EQ(FatFiles(Image(), kStart, m_work.path(), kFiles), files);
    }
}

// SHA-256 of what a command prints.
std::string OutputSha(const std::string& command) {
    std::string out;
    RunShellStdout(command + " | sha256sum", &out);
    return out.substr(0, 64);
}

// The partition resize through the drivers checks the file system first:
// an NTFS volume whose $MFT has an attribute list (as Windows leaves one
// whose MFT grew in pieces) and an ext4 volume (checked and shrunk by
// e2fsprogs over the disk's host file) are halved with their partition;
// ntfs-3g's tools and e2fsck find them sound, every file the same, and no
// loop device is left over the disk.
TEST_F(PartActs, AutoresizeHalvesNtfsAndExtVolumes) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize",
                     "ntfsinfo", "mke2fs", "e2fsck", "resize2fs", "debugfs");
    constexpr uint64_t kStart = 2048;
    constexpr uint64_t kSize = 65536;
    struct Case {
        const char* what;
        const char* type;
    };
    for (const Case& c : {Case{"NTFS, $MFT behind an attribute list", "7"}, Case{"ext4", "83"}}) {
        SCOPED_TRACE(c.what);
        const bool ntfs = std::string(c.type) == "7";
        ::unlink(Image().c_str());
        ASSERT_TRUE(m_mac.AddGptDisk(0, 64, {{"8300", 1, "x"}}, &m_why)) << m_why;
        std::string out;
        ASSERT_EQ(RunShell("sgdisk -Z " + Quote(Image()) +
                               " >/dev/null 2>&1; printf 'label: dos\\nstart=2048, size=65536, "
                               "type=" +
                               c.type + "\\n' | sfdisk -q " + Quote(Image()) + " >/dev/null",
                           &out),
                  0)
            << out;
        const std::string volume = m_work / "volume.img";
        const std::string host = m_work / "files";
        ASSERT_EQ(RunShell("rm -rf " + Quote(host) + " && mkdir -p " + Quote(host) +
                           " && head -c 300000 /dev/urandom > " + Quote(host) +
                           "/a.bin && head -c 70000 /dev/urandom > " + Quote(host) + "/b.bin"),
                  0);
        std::map<std::string, std::string> sums;
        for (const char* f : {"a.bin", "b.bin"}) {
            sums[f] = plat::testing::Sha256Of(host + "/" + f);
        }
        if (ntfs) {
            ASSERT_EQ(RunShell("rm -f " + Quote(volume) + " && truncate -s " +
                               std::to_string(kSize * 512) + " " + Quote(volume) +
                               " && mkntfs -q -F -Q " + Quote(volume) + " >/dev/null 2>&1"),
                      0);
            for (const char* f : {"a.bin", "b.bin"}) {
                ASSERT_EQ(
                    RunShell("ntfscp -q " + Quote(volume) + " " + Quote(host + "/" + f) + " /" + f),
                    0);
            }
            testing_services::EngineServices env;
            testing_dev::FileDevice device(volume, testing_dev::FileDevice::Options{});
            ASSERT_TRUE(device.ok());
            ASSERT_TRUE(
                ntfs_testing::FragmentMftIntoExtensions(&device, env.mm, env.strings, 400, &m_why))
                << m_why;
            RunShellStdout("ntfsinfo -i 0 " + Quote(volume) + " | grep -c '$ATTRIBUTE_LIST'", &out);
            ASSERT_NE(out.rfind("0", 0), 0u) << "$MFT has no attribute list";
        } else {
            ASSERT_EQ(RunShell("rm -f " + Quote(volume) + " && truncate -s " +
                               std::to_string(kSize * 512) + " " + Quote(volume) +
                               " && mke2fs -q -F -t ext4 -d " + Quote(host) + " " + Quote(volume) +
                               " >/dev/null 2>&1"),
                      0);
        }
        ASSERT_EQ(RunShell("dd if=" + Quote(volume) + " of=" + Quote(Image()) +
                           " bs=512 seek=2048 conv=notrunc,sparse status=none"),
                  0);
        auto move = [this] {
            _MOVE_PARTITION_INFO m{};
            m.moveFlags = kMoveAutoresize;
            m.NewStart = kStart;
            m.NewSize = kSize / 2;
            m.partition.handle = At(kStart);
            return Act(513, &m, sizeof m);
        };
        ASSERT_EQ(InChild(move, 0), 0);
        const std::vector<std::string> rows = Rows(Image());
        ASSERT_EQ(rows.size(), 1u);
        unsigned long long start = 0, newSize = 0;
        ASSERT_EQ(std::sscanf(rows[0].c_str(), "%llu %llu", &start, &newSize), 2);
        EXPECT_EQ(start, kStart);
        EXPECT_LT(newSize, kSize);
        // The partition alone, as the tools read a volume.
        ASSERT_EQ(RunShell("dd if=" + Quote(Image()) + " of=" + Quote(volume) +
                           " bs=512 skip=2048 count=" + std::to_string(newSize) + " status=none"),
                  0);
        if (ntfs) {
            EXPECT_EQ(RunShell("ntfsfix -n " + Quote(volume), &out), 0) << out;
            EXPECT_EQ(RunShell("ntfsresize -f --info " + Quote(volume), &out), 0) << out;
            for (const auto& [f, sum] : sums) {
                EXPECT_EQ(OutputSha("ntfscat " + Quote(volume) + " /" + f), sum) << f;
            }
        } else {
            EXPECT_EQ(RunShell("e2fsck -fn " + Quote(volume), &out), 0) << out;
            for (const auto& [f, sum] : sums) {
                EXPECT_EQ(OutputSha("debugfs -R " + Quote("cat /" + f) + " " + Quote(volume) +
                                    " 2>/dev/null"),
                          sum)
                    << f;
            }
            RunShellStdout("losetup -j " + Quote(Image()), &out);
            EXPECT_EQ(out, "");
        }
        if (HasFailure()) {
            break;
        }
    }
}

// Acts 182, 189 and 162 on the FAT partition: the surface of the
// partition and of the disk reads through, the dump is the model's, the
// volume was looked into for Windows and holds none.
TEST_F(PartActs, SurfaceTestDumpAndWindowsQuery) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy");
    ASSERT_TRUE(m_mac.AddGptDisk(0, 64, {{"8300", 1, "x"}}, &m_why)) << m_why;
    ASSERT_TRUE(MakeExtendedFirst(Image(), m_work.path(), &m_why)) << m_why;
    const std::string before = plat::testing::Sha256Of(Image());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const uint64_t fat = At(26624);
    ASSERT_NE(fat, 0u);
    CBaseObj::m_writeEnable = 1;
    for (uint64_t object : {fat, DiskHandle()}) {
        _SURFACE_TEST_INFO t{};
        t.Level = 1;
        t.object.handle = object;
        EXPECT_EQ(Act(182, &t, sizeof t), 0u);
    }
    _SURFACE_TEST_INFO stale{};
    stale.object.handle = fat + 1000;
    EXPECT_NE(Act(182, &stale, sizeof stale), 0u);

    auto dump = std::make_unique<_DUMP_FS_INFO>();
    std::memset(dump.get(), 0, sizeof *dump);
    dump->partition.handle = fat;
    const std::string file = m_work / "fat.dump";
    std::snprintf(dump->target.path, sizeof dump->target.path, "%s", file.c_str());
    // The model's dump: queued in virtual mode; with writes on, a FAT16
    // volume is one its drivers cannot dump.
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Act(189, dump.get(), sizeof *dump), 0u);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(189, dump.get(), sizeof *dump), 0x100A4u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "no file without a dump";

    I r = Record(fat);
    r.set_u32(I::kOffWinVersionFlags, 0xFFFFFFFF);
    EXPECT_EQ(Act(162, r.raw, sizeof r.raw), 0u);
    EXPECT_EQ(r.u32(I::kOffWinVersionFlags) & 0xFF, 0u) << "no Windows";
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

}  // namespace
