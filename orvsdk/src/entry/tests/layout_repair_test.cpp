// The layout check and repair of orv_layout_check on damaged copies of one
// Boot Camp disk: what the tools people trust read afterwards (sgdisk -v,
// fdisk), the bytes of every partition, the backup the repair wrote, and
// images that refusals leave as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stub1/disk_layout_check.h"
#include "stub1/testing/layout_damage.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using layout_damage::Damage;
using layout_damage::Layout;
using plat::testing::Quote;
using plat::testing::TempDir;

// The result starts as 0xFFFFFFFF and keeps that value when the tool prints nothing, as after a
// crash or a failed start. HostileSlots relies on it to tell a run that ended early from one that
// reported an error.
struct ToolRun {
    uint32_t result = 0xFFFFFFFF;
    std::string log;
    std::string backup;
};

// The tool in `dir`, its data folder.
ToolRun RunTool(const std::string& dir, const std::string& args, const std::string& image) {
    std::string out;
    // The shell's exit status is ignored on purpose of the design here: the outcome is read from
    // the printed text alone.
    plat::testing::RunShellStdout("cd " + Quote(dir) + " && " + Quote(ORV_LAYOUT_CHECK_TOOL) + " " +
                                      args + " " + Quote(image),
                                  &out);
    ToolRun r;
    std::istringstream lines(out);
    std::string line;
    if (std::getline(lines, line)) {
        // The first line is the result in hexadecimal, so both "1114c" and "0x1114C" become
        // 0x1114C. Text that is no number makes stoul throw, which fails the test.
        r.result = uint32_t(std::stoul(line, nullptr, 16));
    }
    while (std::getline(lines, line)) {
        // rfind with position 0 matches only at the start of the line, and the prefix has 8
        // characters, so substr(8) is the bare path. Other lines, their order kept, make up the
        // log.
        if (line.rfind("backup: ", 0) == 0) {
            r.backup = line.substr(8);
        } else {
            r.log += line + "\n";
        }
    }
    return r;
}

// One MBR row of fdisk: start, end, type, active.
struct MbrRow {
    uint64_t start, end;
    std::string type;
    bool active;
    // Compares all four fields, so that a whole table can be checked with one EXPECT_EQ on
    // vectors, order of the rows included.
    bool operator==(const MbrRow& o) const {
        return start == o.start && end == o.end && type == o.type && active == o.active;
    }
};

// A hybrid disk carries both a GPT and an MBR. The dos type makes fdisk read the MBR, which it
// would otherwise pass over in favour of the GPT.
std::vector<MbrRow> FdiskRows(const std::string& image) {
    std::string out;
    EXPECT_EQ(
        plat::testing::RunShellStdout("fdisk -l -t dos -o Start,End,Id,Boot " + Quote(image), &out),
        0);
    std::vector<MbrRow> rows;
    std::istringstream lines(out);
    bool table = false;
    for (std::string line; std::getline(lines, line);) {
        // Rows count only after the column header, so the disk summary printed above it cannot be
        // taken for a partition.
        if (line.find("Start") != std::string::npos && line.find("End") != std::string::npos) {
            table = true;
            continue;
        }
        std::istringstream row(line);
        MbrRow r{};
        if (table && (row >> r.start >> r.end >> r.type)) {
            std::string boot;
            // An inactive partition has nothing in the Boot column. The read of a fourth word then
            // fails, and active becomes false.
            r.active = bool(row >> boot) && boot == "*";
            rows.push_back(r);
        }
    }
    return rows;
}

// Partitions are numbered from 1, as sgdisk does it: on this disk 1 is EFI, 2 is the Mac partition
// and 3 is Windows.
std::string GuidOf(const std::string& image, int n) {
    std::string out;
    plat::testing::RunShellStdout("sgdisk -i " + std::to_string(n) + " " + Quote(image), &out);
    return layout_damage::FieldOf(out, "Partition unique GUID:");
}

// The verdict comes from sgdisk's own sentence, not from its exit status. Empty output, as when
// the tool did not run, therefore counts as a failure.
bool VerifiesClean(const std::string& image) {
    std::string out;
    plat::testing::RunShellStdout("sgdisk -v " + Quote(image), &out);
    return out.find("No problems found") != std::string::npos;
}

// The digest of sectors first to last: their data is copied aside into a
// sparse file, so that the holes of the image cost nothing.
std::string RangeSha(const std::string& image, uint64_t first, uint64_t last) {
    const std::string aside = image + ".range";
    const off_t from = off_t(first * 512);
    // The last sector is included, hence the + 1: sectors 2 to 3 are bytes 1024 up to, but not
    // including, 2048.
    const off_t to = off_t((last + 1) * 512);
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy gets its full length before any data is written. What the loop skips stays a hole
    // that reads as zeros, so zeros at the end of the range still count in the digest.
    bool ok = in >= 0 && out >= 0 && ::ftruncate(out, to - from) == 0;
    std::vector<char> buffer(1 << 20);
    for (off_t at = from; ok && at < to;) {
        // SEEK_DATA fails when no data follows, and it may also land past the range, in the next
        // partition. Either way the rest of the range is a hole and the copy is complete, so the
        // loop ends with ok still true.
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 || data >= to) {
            break;
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        // A stretch of data can run on beyond the range, so its end is cut to the range's end.
        // Otherwise bytes of the next partition would enter the digest.
        hole = hole < 0 || hole > to ? to : hole;
        for (off_t p = data; ok && p < hole;) {
            const size_t n = size_t(std::min<off_t>(hole - p, off_t(buffer.size())));
            // A short read or write counts as a failure and is not resumed. Subtracting from moves
            // the data to the start of the copy, so equal contents give equal digests wherever the
            // range lies.
            ok = ::pread(in, buffer.data(), n, p) == ssize_t(n) &&
                 ::pwrite(out, buffer.data(), n, p - from) == ssize_t(n);
            p += off_t(n);
        }
        at = hole;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    // A failed copy yields an empty digest, and the check below then fails the test. Without it,
    // two failed copies would compare as equal.
    std::string digest = ok ? plat::testing::SparseSha256Of(aside) : std::string();
    ::unlink(aside.c_str());
    EXPECT_FALSE(digest.empty());
    return digest;
}

// Writes the backup's ranges back into the image.
bool Restore(const std::string& backup, const std::string& image) {
    // The ranges are counted in 512-byte sectors, the size given to ReadBackup, and become byte
    // offsets when they are patched in. A write that fails ends the loop, with the earlier ranges
    // already restored.
    std::vector<DiskLayoutChecker::SavedRange> ranges;
    if (!DiskLayoutChecker::ReadBackup(backup, 512, &ranges)) {
        return false;
    }
    for (const auto& r : ranges) {
        if (!layout_damage::Patch(image, r.first * 512, r.bytes.data(), r.bytes.size())) {
            return false;
        }
    }
    return true;
}

class LayoutRepair : public ::testing::Test {
protected:
    // The base image is built once for the suite and each test damages a copy of it. If a tool is
    // absent, nothing is built and dir_ stays null.
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool(
                 {"sgdisk", "fdisk", "mkntfs", "ntfscp", "ntfsresize", "ntfsfix", "mkfs.fat"})
                 .empty()) {
            return;
        }
        dir_ = new TempDir();
        std::string why;
        if (!layout_damage::MakeImage(*dir_ / "base.img", dir_->path(), &layout_, &why)) {
            ADD_FAILURE() << why;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // This list has to match the one in SetUpTestSuite. A tool named only there would leave
        // dir_ null when it is absent, and the assertion below would fail.
        ORV_REQUIRE_TOOL("sgdisk", "fdisk", "mkntfs", "ntfscp", "ntfsresize", "ntfsfix",
                         "mkfs.fat");
        ASSERT_NE(dir_, nullptr);
    }
    // A damaged copy of the base image.
    std::string Damaged(Damage d) {
        // The copy has the same name each time, so a second call in one test replaces the first
        // image. Digests that are to be compared with the former state have to be taken before
        // that.
        const std::string image = m_work / "disk.img";
        EXPECT_EQ(plat::testing::RunShell("cp --sparse=always " + Quote(*dir_ / "base.img") + " " +
                                          Quote(image)),
                  0);
        EXPECT_TRUE(layout_damage::Apply(image, m_work.path(), layout_, d));
        return image;
    }

    static TempDir* dir_;
    static Layout layout_;
    // A new folder for each test, as gtest makes a new fixture object for each, while dir_ and
    // layout_ are shared by the suite.
    TempDir m_work;
};
TempDir* LayoutRepair::dir_ = nullptr;
Layout LayoutRepair::layout_;

// kSound: the check gives 0 and the repair run changes nothing. kRepaired: the check gives
// 0x1114C, while plan and repair give 0. kRefused: all three give 0x1114C and the image keeps its
// bytes.
enum class Outcome { kSound, kRepaired, kRefused };

struct Case {
    Damage damage;
    Outcome outcome;
    const char* refusal;  // the log's text of a refusal
    // A value other than 0 is only a flag, not a sector: the test then reads the expected end from
    // the NTFS boot sector.
    uint64_t winEnd;      // the Windows entry's end after a repair; 0 as made
    // False where the GPT entry was deleted: the repair has to make a new entry, and its GUID must
    // differ from the old one.
    bool winGuidKept;
};

TEST_F(LayoutRepair, DamagedCopiesOfABootCampDisk) {
    const Layout& l = layout_;
    const Case cases[] = {
        {Damage::kNone, Outcome::kSound, nullptr, 0, true},
        {Damage::kMacSlotZeroed, Outcome::kSound, nullptr, 0, true},
        {Damage::kEfiMovedEndKept, Outcome::kSound, nullptr, 0, true},
        {Damage::kWinGptDeleted, Outcome::kRepaired, nullptr, 0, false},
        {Damage::kWinShrunk, Outcome::kRepaired, nullptr, 1, true},
        {Damage::kSlotShortOfNtfs, Outcome::kRefused, "MBR size of NTFS partition", 0, true},
        {Damage::kWinMovedGptOnly, Outcome::kRefused, "holds its file system and is not deleted", 0,
         true},
        {Damage::kProtectiveShort, Outcome::kRefused, "Valid EFI partition is not found.", 0, true},
        {Damage::kMacIntoWindows, Outcome::kRefused,
         "Valid mac partition is not found or have incorrect position.", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.damage));
        const std::string image = Damaged(c.damage);
        // The digest covers the whole image and is taken before the tool runs for the first time.
        // It later proves that a run wrote nothing, and that the backup brings every byte back.
        const std::string damaged = plat::testing::SparseSha256Of(image);
        const std::string efiGuid = GuidOf(image, 1);
        const std::string macGuid = GuidOf(image, 2);
        uint64_t winEnd = l.winEnd;
        if (c.winEnd != 0) {
            uint64_t sectors = 0;
            ASSERT_TRUE(layout_damage::ReadAt(image, l.winStart * 512 + 0x28, &sectors, 8));
            // Offset 0x28 of the NTFS boot sector holds the volume's sector count, which leaves
            // out the backup boot sector behind the volume. Start plus count is therefore the last
            // sector of the partition: start 1000 and count 99 give 1099, a partition of 100
            // sectors.
            winEnd = l.winStart + sectors;
        }
        const std::string efiSha = RangeSha(image, l.efiStart, l.efiEnd);
        const std::string macSha = RangeSha(image, l.macStart, l.macEnd);
        const std::string winSha = RangeSha(image, l.winStart, winEnd);

        // Without options the tool only looks. It gives 0x1114C for repairable and for refused
        // damage alike; only the plan below tells the two apart.
        const ToolRun check = RunTool(m_work.path(), "", image);
        EXPECT_EQ(check.result, c.outcome == Outcome::kSound ? 0u : 0x1114Cu) << check.log;
        // With --plan the repair is worked out but not carried out: there must be no backup, and
        // the image must keep its digest.
        const ToolRun plan = RunTool(m_work.path(), "--plan --fix", image);
        EXPECT_EQ(plan.result, c.outcome == Outcome::kRefused ? 0x1114Cu : 0u) << plan.log;
        EXPECT_TRUE(plan.backup.empty());
        EXPECT_EQ(plat::testing::SparseSha256Of(image), damaged);

        const ToolRun fix = RunTool(m_work.path(), "--fix", image);
        // For a sound or refused disk the repair run must give the result of the plain check and
        // write neither image nor backup.
        if (c.outcome != Outcome::kRepaired) {
            EXPECT_EQ(fix.result, check.result) << fix.log;
            EXPECT_TRUE(fix.backup.empty());
            EXPECT_EQ(plat::testing::SparseSha256Of(image), damaged);
            if (c.refusal != nullptr) {
                EXPECT_NE(fix.log.find(c.refusal), std::string::npos) << fix.log;
            }
            continue;
        }
        ASSERT_EQ(fix.result, 0u) << fix.log;
        EXPECT_TRUE(VerifiesClean(image));
        // The hybrid table expected: the protective entry ee runs from sector 1 to the end of the
        // EFI partition and so covers the GPT as well, af is the Mac partition, and 7 is NTFS, the
        // only one marked active.
        const std::vector<MbrRow> want = {
            {1, l.efiEnd, "ee", false},
            {l.macStart, l.macEnd, "af", false},
            {l.winStart, winEnd, "7", true},
        };
        EXPECT_EQ(FdiskRows(image), want);
        EXPECT_EQ(GuidOf(image, 1), efiGuid);
        EXPECT_EQ(GuidOf(image, 2), macGuid);
        // The comparison works both ways: a kept GUID must equal the old one, and a newly made
        // entry must not.
        EXPECT_EQ(GuidOf(image, 3) == l.winGuid, c.winGuidKept);
        // The repair may touch tables only, so the contents of the three partitions must have the
        // digests taken before it.
        EXPECT_EQ(RangeSha(image, l.efiStart, l.efiEnd), efiSha);
        EXPECT_EQ(RangeSha(image, l.macStart, l.macEnd), macSha);
        EXPECT_EQ(RangeSha(image, l.winStart, winEnd), winSha);
        std::string ntfs;
        EXPECT_EQ(plat::testing::RunShellStdout("sgdisk -i 3 " + Quote(image), &ntfs), 0);
        // The GPT entry has to end at the same sector as the MBR row above; a hybrid disk whose
        // tables disagree would be damaged again.
        EXPECT_EQ(layout_damage::FieldOf(ntfs, "Last sector:"), std::to_string(winEnd));

        // Saved before the first write, readable by its owner alone.
        ASSERT_FALSE(fix.backup.empty());
        EXPECT_EQ(fix.backup.rfind(m_work.path(), 0), 0u) << fix.backup;
        struct stat st {};
        ASSERT_EQ(::stat(fix.backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // A second check on the repaired image must find nothing left to do, so one run of the
        // repair is enough.
        const ToolRun again = RunTool(m_work.path(), "", image);
        EXPECT_EQ(again.result, 0u) << again.log;
        EXPECT_NE(again.log.find("Errorneous partitions not found."), std::string::npos);

        ASSERT_TRUE(Restore(fix.backup, image));
        // The whole image is equal again, which shows that the backup holds every sector the
        // repair changed.
        EXPECT_EQ(plat::testing::SparseSha256Of(image), damaged);
        ::unlink(fix.backup.c_str());
    }
}

// Slots no table tool would write: the check and the repair do not crash,
// and whatever they write leaves tables sgdisk finds clean.
TEST_F(LayoutRepair, HostileSlots) {
    // The outcome is left open for these slots: the tool may accept, repair or refuse them, as
    // long as it ends with a result.
    for (Damage d : {Damage::kSlotHugeLength, Damage::kSlotPastEnd}) {
        SCOPED_TRACE(int(d));
        const std::string image = Damaged(d);
        const std::string damaged = plat::testing::SparseSha256Of(image);
        const ToolRun check = RunTool(m_work.path(), "", image);
        EXPECT_TRUE(check.result == 0 || check.result == 0x1114C) << check.log;
        const ToolRun fix = RunTool(m_work.path(), "--fix", image);
        EXPECT_NE(fix.result, 0xFFFFFFFFu);
        // A repair run that reports an error must have left the image alone, so a changed image
        // demands result 0.
        if (plat::testing::SparseSha256Of(image) != damaged) {
            EXPECT_EQ(fix.result, 0u) << fix.log;
            EXPECT_TRUE(VerifiesClean(image));
            // The Windows partition is compared with the base image, so neither the damage nor the
            // repair may have altered its contents.
            EXPECT_EQ(RangeSha(image, layout_.winStart, layout_.winEnd),
                      RangeSha(*dir_ / "base.img", layout_.winStart, layout_.winEnd));
        }
    }
}

}  // namespace
