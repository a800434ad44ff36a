// The conversion of an MBR disk (FAT and NTFS volumes, primary and
// logical) into a basic GPT disk: every partition keeps its place and its
// files, the EFI system partition follows the last one, sgdisk finds the
// result sound; a cut after any write leaves the MBR disk or the GPT disk;
// refusals and the dry run write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "orv/acts.h"
#include "restart/restart_saver.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr uint64_t kEfiSectors = 409600;

struct Span {
    uint64_t start;
    uint64_t end;
    std::string code;  // sgdisk's type code
};

// The partition rows of `sgdisk -p`.
std::vector<Span> GptRows(const std::string& image) {
    std::string out;
    RunShellStdout("sgdisk -p " + Quote(image), &out);
    std::vector<Span> rows;
    std::istringstream lines(out);
    bool table = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Number", 0) == 0) {
            table = true;
            continue;
        }
        std::istringstream row(line);
        unsigned number = 0;
        Span s{};
        std::string size, unit;
        if (table && (row >> number >> s.start >> s.end >> size >> unit >> s.code)) {
            rows.push_back(s);
        }
    }
    return rows;
}

// Start and end of each data partition of the MBR (not the extended one).
std::vector<Span> MbrRows(const std::string& image) {
    std::string out;
    RunShellStdout("sfdisk -d " + Quote(image) +
                       " | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\), "
                       "type=\\([0-9a-f]*\\).*/\\1 \\2 \\3/p'",
                   &out);
    std::vector<Span> rows;
    std::istringstream lines(out);
    uint64_t start = 0, size = 0;
    std::string type;
    while (lines >> start >> size >> type) {
        if (type != "5" && type != "f" && type != "85") {
            rows.push_back({start, start + size - 1, type});
        }
    }
    return rows;
}

class ConvertGpt : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }

    // 400 MiB: FAT16 primary at 2048, NTFS primary, a logical FAT16 in an
    // extended partition; a file on each volume.
    bool MakeMbrImage(const std::string& image, std::string* why) {
        const std::string dir = m_dir.path();
        const std::string img = Quote(image);
        std::string cmd =
            "set -e; truncate -s 400M " + img +
            "; printf 'label: dos\\n2048,40M,6\\n,40M,7\\n,30M,5\\n%s5 : size=24M, type=6\\n' " +
            img + " | sfdisk -q " + img + "; head -c 300000 /dev/urandom > " + Quote(dir + "/f1") +
            "; head -c 500000 /dev/urandom > " + Quote(dir + "/f2") +
            "; head -c 200000 /dev/urandom > " + Quote(dir + "/f3");
        if (RunShell(cmd, why) != 0) {
            return false;
        }
        std::vector<Span> rows = MbrRows(image);
        if (rows.size() != 3) {
            *why = "sfdisk made no three data partitions";
            return false;
        }
        m_rows = rows;
        auto sectors = [](const Span& s) { return std::to_string(s.end - s.start + 1); };
        auto kib = [](const Span& s) { return std::to_string((s.end - s.start + 1) / 2); };
        const std::string ntfs = Quote(dir + "/ntfs.img");
        cmd = "set -e; mkfs.fat -F 16 --offset " + std::to_string(rows[0].start) + " " + img + " " +
              kib(rows[0]) + " >/dev/null; mcopy -i " + img + "@@" +
              std::to_string(rows[0].start * 512) + " " + Quote(dir + "/f1") + " ::/f1" +
              "; mkfs.fat -F 16 --offset " + std::to_string(rows[2].start) + " " + img + " " +
              kib(rows[2]) + " >/dev/null; mcopy -i " + img + "@@" +
              std::to_string(rows[2].start * 512) + " " + Quote(dir + "/f3") + " ::/f3" +
              "; truncate -s " + std::to_string((rows[1].end - rows[1].start + 1) * 512) + " " +
              ntfs + "; mkntfs -q -F -Q -s 512 -p " + std::to_string(rows[1].start) +
              " -H 255 -S 63 " + ntfs + " " + sectors(rows[1]) + " >/dev/null; ntfscp -q " + ntfs +
              " " + Quote(dir + "/f2") + " f2 >/dev/null; dd if=" + ntfs + " of=" + img +
              " bs=512 seek=" + std::to_string(rows[1].start) + " conv=notrunc status=none; rm " +
              ntfs;
        return RunShell(cmd, why) == 0;
    }

    // The three files read back from the volumes at their (unchanged)
    // places match the originals.
    void ExpectFiles(const std::string& image) {
        const std::string dir = m_dir.path();
        const std::string img = Quote(image);
        auto same = [&](const std::string& read, const std::string& name) {
            std::string got, want;
            RunShellStdout(read + " | sha256sum", &got);
            RunShellStdout("sha256sum < " + Quote(dir + "/" + name), &want);
            EXPECT_EQ(got, want) << name;
        };
        same("mtype -i " + img + "@@" + std::to_string(m_rows[0].start * 512) + " ::/f1", "f1");
        same("mtype -i " + img + "@@" + std::to_string(m_rows[2].start * 512) + " ::/f3", "f3");
        const std::string part = Quote(dir + "/part.img");
        same("dd if=" + img + " of=" + part + " bs=512 skip=" + std::to_string(m_rows[1].start) +
                 " count=" + std::to_string(m_rows[1].end - m_rows[1].start + 1) +
                 " status=none && ntfscat " + part + " f2",
             "f2");
        ::unlink((dir + "/part.img").c_str());
    }

    uint32_t Convert(CDisk* disk) {
        _DISK_INFO info;
        std::memset(info.raw, 0, sizeof info.raw);
        const uint64_t handle = disk->GetHandle();
        std::memcpy(info.raw + _DISK_INFO::kOffSelf, &handle, sizeof handle);
        return m_man->ConvertMbrToGpt(info.raw, sizeof info.raw, nullptr);
    }

    // The GPT the conversion must give: the partitions where they were,
    // the EFI system partition right after the last.
    void ExpectConverted(const std::string& image) {
        std::string verify;
        RunShellStdout("sgdisk -v " + Quote(image), &verify);
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        std::string label;  // what sfdisk verifies, then its label
        EXPECT_EQ(RunShellStdout("sfdisk --verify " + Quote(image) + " && sfdisk -d " +
                                     Quote(image) + " | sed -n 's/^label: //p'",
                                 &label),
                  0);
        EXPECT_NE(label.find("No errors detected"), std::string::npos) << label;
        EXPECT_GE(label.size(), 4u);
        EXPECT_EQ(label.substr(label.size() - std::min<size_t>(4, label.size())), "gpt\n");
        const std::vector<Span> rows = GptRows(image);
        ASSERT_EQ(rows.size(), m_rows.size() + 1);
        for (size_t i = 0; i < m_rows.size(); ++i) {
            EXPECT_EQ(rows[i].start, m_rows[i].start) << i;
            EXPECT_EQ(rows[i].end, m_rows[i].end) << i;
            EXPECT_EQ(rows[i].code, "0700") << i;
        }
        EXPECT_EQ(rows.back().start, m_rows.back().end + 1);
        EXPECT_EQ(rows.back().end, m_rows.back().end + kEfiSectors);
        EXPECT_EQ(rows.back().code, "EF00");
        ExpectFiles(image);
    }

    std::vector<Span> m_rows;
};

TEST_F(ConvertGpt, PartitionsAndFilesStayAndTheEfiPartitionFollows) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype", "mkntfs", "ntfscp",
                     "ntfscat");
    const std::string image = m_dir / "disk.img";
    std::string why;
    ASSERT_TRUE(MakeMbrImage(image, &why)) << why;
    const std::string before = plat::testing::SparseSha256Of(image);

    // The dry run and virtual mode change the model at most.
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(CDisk::CanConvertToBasicGPT(disk), 1);
    ACT_FLAGS flags{};
    ASSERT_EQ(disk->GetActionFlags(&flags), 0u);
    EXPECT_EQ(flags.X & 1, 1u) << "the conversion is offered";
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(Convert(disk), 0u);
    EXPECT_EQ(disk->DiskType, kDiskGpt);
    std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), 4u);
    EXPECT_EQ(used.back()->GetStart(), m_rows.back().end + 1);
    EXPECT_EQ(used.back()->GetSize(), kEfiSectors);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        EXPECT_EQ(used[i]->GetStart(), m_rows[i].start);
        EXPECT_TRUE(used[i]->IsPrimary());
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    Forget();

    disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(Convert(disk), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    ExpectConverted(image);

    // Read again, the disk is a GPT disk of four partitions; converting it
    // again has nothing to do.
    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->DiskType, kDiskGpt);
    EXPECT_EQ(Used(disk).size(), 4u);
    const std::string converted = plat::testing::SparseSha256Of(image);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Convert(disk), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(plat::testing::SparseSha256Of(image), converted);
}

// The device gone after k writes, for every k: the disk is the MBR disk
// as it was (sfdisk and the engine read its table) or the complete GPT
// disk, and the files are intact either way; a rerun completes it.
TEST_F(ConvertGpt, CutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype", "mkntfs", "ntfscp",
                     "ntfscat");
    const std::string base = m_dir / "base.img";
    const std::string image = m_dir / "disk.img";
    std::string why;
    ASSERT_TRUE(MakeMbrImage(base, &why)) << why;
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
    std::string mbrDump;
    RunShellStdout("sfdisk -d " + Quote(image), &mbrDump);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CBaseObj::m_writeEnable = 1;
    Device().writes = 0;
    ASSERT_EQ(Convert(disk), 0u);
    const int total = Device().writes;
    CBaseObj::m_writeEnable = 0;
    Forget();
    ASSERT_GT(total, 1);

    // The last write completes the GPT disk: every earlier cut must leave
    // the MBR disk.
    int oldSeen = 0;
    for (int k = 0; k < total; ++k) {
        SCOPED_TRACE("device gone after " + std::to_string(k) + " writes");
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
        disk = BuildWithVolumes(image);
        ASSERT_NE(disk, nullptr);
        CBaseObj::m_writeEnable = 1;
        Device().writes = 0;
        Device().writeBudget = k;
        EXPECT_NE(Convert(disk), 0u);
        Device().writeBudget = -1;
        CBaseObj::m_writeEnable = 0;
        Forget();
        std::string dump;
        RunShellStdout("sfdisk -d " + Quote(image), &dump);
        if (dump == mbrDump) {
            ++oldSeen;
            ExpectFiles(image);
            // The engine reads the MBR disk too, whatever of the GPT is
            // down, and the conversion run again finishes.
            disk = BuildWithVolumes(image);
            ASSERT_NE(disk, nullptr);
            EXPECT_EQ(disk->DiskType, kDiskMbr);
            CBaseObj::m_writeEnable = 1;
            EXPECT_EQ(Convert(disk), 0u);
            CBaseObj::m_writeEnable = 0;
            Forget();
        }
        ExpectConverted(image);
    }
    EXPECT_GT(oldSeen, 0);
}

// A first partition inside the GPT's room at the start has to move out of
// it. Where that move cannot be protected by a restart area (here the disk
// has no room for one) the conversion stops before anything is written.
TEST_F(ConvertGpt, UnprotectedMoveOutOfTheGptRoomIsRefused) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
    const std::string image = m_dir / "low.img";
    const std::string img = Quote(image);
    ASSERT_EQ(RunShell("set -e; truncate -s 128M " + img +
                       "; printf 'label: dos\\n32,81888,6\\n81920,16M,ef\\n' | sfdisk -q " + img +
                       "; mkfs.fat -F 16 --offset 32 " + img + " 40944 >/dev/null"),
              0);
    const std::string before = plat::testing::SparseSha256Of(image);
    TestLayers().createRestartSaver = &NewOrvRestartSaver;
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    // The plan itself holds: the volume can give up the room.
    EXPECT_EQ(CDisk::CanConvertToBasicGPT(disk), 1);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Convert(disk), kBioErrRestartNeeded);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
}

// Layouts the conversion does not take, and one it cannot fit, are
// refused before anything is written.
TEST_F(ConvertGpt, RefusalsWriteNothing) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat");
    struct Case {
        const char* name;
        std::string make;  // shell over IMG
        uint32_t want;
        int dryRun;  // the dry run, which creates no EFI system partition
    };
    const Case cases[] = {
        // The last partition ends in the GPT's room at the end and holds
        // no file system that could give it up.
        {"no room at the end", "printf 'label: dos\\n2048,,da\\n' | sfdisk -q IMG", 0x11009, 0},
        // An empty disk too small for the EFI system partition.
        {"too small", "printf 'label: dos\\n' | sfdisk -q IMG", 0x11009, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = m_dir / "refused.img";
        ::unlink(image.c_str());
        std::string make = c.make;
        make.replace(make.find("IMG"), 3, Quote(image));
        ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image) + " && " + make), 0);
        const std::string before = plat::testing::SparseSha256Of(image);
        CDisk* disk = BuildWithVolumes(image);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(CDisk::CanConvertToBasicGPT(disk), c.dryRun);
        ACT_FLAGS flags{};
        ASSERT_EQ(disk->GetActionFlags(&flags), 0u);
        EXPECT_EQ(flags.X & 1, uint32_t(c.dryRun));
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Convert(disk), c.want);
        CBaseObj::m_writeEnable = 0;
        Forget();
        EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    }
}

}  // namespace
