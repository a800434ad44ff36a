// The steps of the restores around the data: the table flags of a restored
// partition, the note about a BitLocker volume's archive, the Backup Haven
// partition a whole-disk restore keeps, the growing pass, and the archive
// identifier of a partition's disk. Disk
// images laid out with sfdisk, FAT volumes made by mkfs.fat and filled with
// mtools, checked with sfdisk -d, fsck.fat and mtype.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "restart/restart_saver.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/disk.h"
#include "stub1/testing/arc_run_kit.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

struct Volume {
    uint64_t start;
    uint64_t size;
};

// The partition lines of sfdisk's dump, each "start size type [bootable]".
std::vector<std::string> Table(const std::string& image) {
    std::string out;
    RunShellStdout("sfdisk -d " + Quote(image) +
                       " | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\), "
                       "type=\\([0-9a-f]*\\)\\(, bootable\\)\\?.*/\\1 \\2 \\3\\4/p' | sed "
                       "'s/, bootable/ bootable/'",
                   &out);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// The checksums of the files of the FAT volume at that sector.
std::string Files(const std::string& image, uint64_t sector) {
    const std::string at = Quote(image) + "@@" + std::to_string(sector * 512);
    std::string out;
    RunShellStdout("for f in $(mdir -b -i " + at + " ::/ 2>/dev/null); do echo $f; mtype -i " + at +
                       " $f | sha256sum; done",
                   &out);
    return out;
}

class ArcRestoreFix : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        GrantFullDisk();
        // The growing pass resizes under restart protection.
        TestLayers().createRestartSaver = &NewOrvRestartSaver;
    }
    void TearDown() override {
        Forget();
        ModelFixture::TearDown();
    }

    // Writes the table (sfdisk script lines) over the image without
    // touching the volumes.
    void SetTable(const std::string& image, const std::string& lines) {
        ASSERT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x0badf00d\\n" + lines +
                           "' | sfdisk -q --wipe never --wipe-partitions never " + Quote(image) +
                           " >/dev/null 2>&1"),
                  0)
            << lines;
    }

    // A FAT16 volume with a few files of its own at each place.
    void Fill(const std::string& image, const std::vector<Volume>& volumes, int seed) {
        for (const Volume& v : volumes) {
            ASSERT_EQ(RunShell("mkfs.fat -F 16 --offset " + std::to_string(v.start) + " " +
                               Quote(image) + " " + std::to_string(v.size / 2) + " >/dev/null"),
                      0);
            for (int i = 0; i < 2; ++i, ++seed) {
                const std::string file = m_dir / ("f" + std::to_string(seed));
                ASSERT_EQ(RunShell("head -c " + std::to_string(3000 + 40011 * seed) +
                                   " /dev/urandom > " + Quote(file) + " && mcopy -i " +
                                   Quote(image) + "@@" + std::to_string(v.start * 512) + " " +
                                   Quote(file) + " ::/F" + std::to_string(seed) + ".BIN"),
                          0);
            }
        }
    }

    // Backs up the partition at `start` of the image (0: the whole disk).
    uint32_t Backup(const std::string& image, uint64_t start, const std::string& path,
                    uint32_t flags = 0) {
        CDisk* disk = BuildWithVolumes(image);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            return 1;
        }
        const std::vector<uint8_t> record = arcrun::BackupRecord(path, flags);
        CNewArchive arc(m_man.get());
        EXPECT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(record.data())), 0u);
        CBaseObj::m_writeEnable = 1;
        CPartition* part = start != 0 ? disk->GetPartByStart(start) : nullptr;
        const uint32_t r = start == 0 ? disk->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100)
                           : part != nullptr
                               ? part->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100)
                               : 1;
        CBaseObj::m_writeEnable = 0;
        Forget();
        return r;
    }

    // Restores the archive onto the partition at `start` (0: the disk).
    uint32_t Restore(const std::string& image, uint64_t start, const std::string& path,
                     bool planning = false, int budget = -1) {
        CDisk* disk = BuildWithVolumes(image);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            return 1;
        }
        Device().writes = 0;
        Device().writeBudget = budget;
        CNewArchive arc(m_man.get());
        EXPECT_EQ(arcrun::CreateOver(&arc, path), 0u);
        arcrun::SetRestoreRecord(&arc);
        CBaseObj::m_writeEnable = planning ? 0 : 1;
        CPartition* part = start != 0 ? disk->GetPartByStart(start) : nullptr;
        const uint32_t r = start == 0        ? disk->Vbf_ArcRestore(&arc)
                           : part != nullptr ? part->Vbf_ArcRestore(&arc, 0, 0, 0, 100)
                                             : 1;
        CBaseObj::m_writeEnable = 0;
        m_lastWrites = Device().writes;
        Device().writeBudget = -1;
        arc.Close(1);
        Forget();
        return r;
    }

    int m_lastWrites = 0;

    int CheckFat(const std::string& image, uint64_t start, uint64_t size) {
        const std::string part = m_dir / "part.img";
        RunShell("rm -f " + Quote(part) + " && dd if=" + Quote(image) + " of=" + Quote(part) +
                 " bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(size) +
                 " status=none");
        return RunShell("fsck.fat -n " + Quote(part) + " >/dev/null 2>&1");
    }
};

TEST_F(ArcRestoreFix, ArchiveIdentifierNeedsItsOutputs) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("disk.img", 16);
    ASSERT_EQ(RunShell("echo 'start=2048,size=8192,type=6' | sfdisk -q " + Quote(image)), 0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* p = disk->GetPartByStart(2048);
    ASSERT_NE(p, nullptr);
    uint32_t low = 0x1111;
    uint32_t high = 0x2222;
    EXPECT_EQ(p->VHD_GetArcVbfGuid(nullptr, &high), api::kEngBadParam);
    EXPECT_EQ(p->VHD_GetArcVbfGuid(&low, nullptr), api::kEngBadParam);
    // A disk of image files is no archive: the outputs stay.
    EXPECT_EQ(p->VHD_GetArcVbfGuid(&low, &high), 0u);
    EXPECT_EQ(low, 0x1111u);
    EXPECT_EQ(high, 0x2222u);
}

// The table entry after a partition restore onto a disk of MBR slots: hidden
// when the archived one was, bootable when the archived one was and no other
// partition than a Backup Haven one is active (which then gives way).
TEST_F(ArcRestoreFix, PartitionRestoreTableFlags) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
    struct Case {
        const char* name;
        const char* archived;  // attributes of the archived first partition
        const char* other;     // type and flag of the second one on the target
        const char* first;     // expected first line
        const char* second;    // expected second line
    };
    const Case cases[] = {
        {"active, none active", "type=6,bootable", "type=6", "2048 32768 6 bootable",
         "34816 32768 6"},
        {"active, another active", "type=6,bootable", "type=6,bootable", "2048 32768 6",
         "34816 32768 6 bootable"},
        {"active, Backup Haven active", "type=6,bootable", "type=ac,bootable",
         "2048 32768 6 bootable", "34816 32768 ac"},
        {"hidden", "type=16", "type=6", "2048 32768 16", "34816 32768 6"},
        {"plain", "type=6", "type=6", "2048 32768 6", "34816 32768 6"},
    };
    const std::vector<Volume> volumes = {{2048, 32768}, {34816, 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("rm -f " + Quote(m_dir.path()) + "/*.vbf " + Quote(m_dir.path()) + "/*.img");
        const std::string image = Truncated("disk.img", 64);
        SetTable(image, std::string("start=2048,size=32768,") + c.archived +
                            "\\nstart=34816,size=32768,type=6\\n");
        Fill(image, volumes, 0);
        const std::string files = Files(image, 2048);
        const std::string path = m_dir / "p1.vbf";
        ASSERT_EQ(Backup(image, 2048, path), 0u);
        // The target: other volumes at the same places, the table as the
        // case has it.
        const std::string target = Truncated("target.img", 64);
        SetTable(target, std::string("start=2048,size=32768,type=6\\nstart=34816,size=32768,") +
                             c.other + "\\n");
        Fill(target, volumes, 10);
        const std::string otherFiles = Files(target, 34816);
        ASSERT_EQ(Restore(target, 2048, path), 0u);
        EXPECT_EQ(Table(target), (std::vector<std::string>{c.first, c.second}));
        EXPECT_EQ(CheckFat(target, 2048, 32768), 0);
        EXPECT_EQ(Files(target, 2048), files);
        EXPECT_EQ(Files(target, 34816), otherFiles);
    }
}

// A whole-disk restore keeps the disk's Backup Haven partition where it is
// with its data, deletes the others, and grows the partition in front of it
// into the free space up to it; an archived partition over the Backup
// Haven refuses the restore with nothing written.
TEST_F(ArcRestoreFix, WholeDiskRestoreKeepsBackupHaven) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
    const std::vector<Volume> archived = {{2048, 32768}, {34816, 32768}};
    const std::string image = Truncated("disk.img", 128);
    SetTable(image, "start=2048,size=32768,type=6\\nstart=34816,size=32768,type=6\\n");
    Fill(image, archived, 0);
    const std::string files[2] = {Files(image, 2048), Files(image, 34816)};
    const std::string path = m_dir / "Disk.vbf";
    ASSERT_EQ(Backup(image, 0, path), 0u);

    const std::string target = Truncated("target.img", 128);
    SetTable(target,
             "start=2048,size=32768,type=6\\nstart=100352,size=20480,type=83\\n"
             "start=200704,size=40960,type=ac,bootable\\n");
    Fill(target, {{2048, 32768}, {200704, 40960}}, 20);
    const std::string haven = Files(target, 200704);
    ASSERT_EQ(Restore(target, 0, path), 0u);
    const std::vector<std::string> table = Table(target);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0], "2048 32768 6");
    // The second grew to the Backup Haven, give or take an alignment.
    uint64_t start = 0;
    uint64_t size = 0;
    ASSERT_EQ(std::sscanf(table[1].c_str(), "%lu %lu", &start, &size), 2);
    EXPECT_EQ(start, 34816u);
    EXPECT_LE(start + size, 200704u);
    EXPECT_GT(start + size, 200704u - 2048);
    EXPECT_EQ(table[2], "200704 40960 ac bootable");
    EXPECT_EQ(CheckFat(target, 2048, 32768), 0);
    EXPECT_EQ(CheckFat(target, start, size), 0);
    EXPECT_EQ(Files(target, 2048), files[0]);
    EXPECT_EQ(Files(target, 34816), files[1]);
    EXPECT_EQ(Files(target, 200704), haven);

    // Cut at each write: the Backup Haven keeps its data; every volume
    // the table names that fsck.fat accepts holds the archive's files
    // (or, at the old first place, the old ones); run again it completes.
    const std::string old = m_dir / "old.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(target) + " " + Quote(old)), 0);
    SetTable(old,
             "start=2048,size=32768,type=6\\nstart=100352,size=20480,type=83\\n"
             "start=200704,size=40960,type=ac,bootable\\n");
    Fill(old, {{2048, 32768}}, 20);
    const std::string oldFiles = Files(old, 2048);
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(old) + " " + Quote(target)), 0);
    ASSERT_EQ(Restore(target, 0, path), 0u);
    const int total = m_lastWrites;
    const std::vector<std::string> done = Table(target);
    const int stride = std::max(1, total / 20);
    for (int k = 0; k < total; k += (k < 6 ? 1 : stride)) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(old) + " " + Quote(target)), 0);
        EXPECT_NE(Restore(target, 0, path, false, k), 0u);
        EXPECT_EQ(Files(target, 200704), haven);
        for (const std::string& line : Table(target)) {
            uint64_t at = 0;
            uint64_t n = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu", &at, &n), 2);
            if (at == 200704 || CheckFat(target, at, n) != 0) {
                continue;
            }
            const std::string now = Files(target, at);
            EXPECT_TRUE(at == 2048 ? (now == files[0] || now == oldFiles) : now == files[1])
                << line;
        }
        if (k % 4 == 0) {
            ASSERT_EQ(Restore(target, 0, path), 0u);
            EXPECT_EQ(Table(target), done);
            EXPECT_EQ(Files(target, 2048), files[0]);
            EXPECT_EQ(Files(target, 34816), files[1]);
        }
    }

    // A Backup Haven under the archived second partition.
    SetTable(target, "start=2048,size=32768,type=6\\nstart=40960,size=40960,type=ac\\n");
    Fill(target, {{2048, 32768}, {40960, 40960}}, 30);
    const std::string sum = plat::testing::Sha256Of(target);
    EXPECT_EQ(Restore(target, 0, path), api::kEngBackupHavenCrosslink);
    EXPECT_EQ(plat::testing::Sha256Of(target), sum);
}

// A logical Backup Haven partition keeps an extended partition around just
// itself; the logical partitions beside it go.
TEST_F(ArcRestoreFix, LogicalBackupHavenKeepsItsExtendedPartition) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
    const std::string image = Truncated("disk.img", 128);
    SetTable(image, "start=2048,size=32768,type=6\\nstart=34816,size=32768,type=6\\n");
    Fill(image, {{2048, 32768}, {34816, 32768}}, 0);
    const std::string files = Files(image, 34816);
    const std::string path = m_dir / "Disk.vbf";
    ASSERT_EQ(Backup(image, 0, path), 0u);
    const std::string target = Truncated("target.img", 128);
    SetTable(target,
             "start=2048,size=32768,type=6\\nstart=69632,size=190464,type=5\\n"
             "start=71680,size=32768,type=6\\nstart=200704,size=40960,type=ac\\n");
    Fill(target, {{71680, 32768}, {200704, 40960}}, 40);
    const std::string haven = Files(target, 200704);
    ASSERT_EQ(Restore(target, 0, path), 0u);
    const std::vector<std::string> table = Table(target);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0], "2048 32768 6");
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t extStart = 0;
    uint64_t extSize = 0;
    // In slot order: the extended partition took the second slot.
    ASSERT_EQ(std::sscanf(table[1].c_str(), "%lu %lu", &extStart, &extSize), 2);
    ASSERT_EQ(std::sscanf(table[2].c_str(), "%lu %lu", &start, &size), 2);
    EXPECT_EQ(start, 34816u);
    // The extended partition starts on the boundary in front of the
    // Backup Haven and ends with it; the partition in front grew up to it.
    EXPECT_LT(extStart, 200704u);
    EXPECT_GE(extStart, 200704u - 4096);
    EXPECT_EQ(extStart + extSize, 200704u + 40960);
    EXPECT_EQ(start + size, extStart);
    EXPECT_EQ(table[3], "200704 40960 ac");
    EXPECT_EQ(CheckFat(target, start, size), 0);
    EXPECT_EQ(Files(target, 34816), files);
    EXPECT_EQ(Files(target, 200704), haven);
}

std::vector<std::string> g_notes;
int32_t TakeNote(int32_t question, int32_t* parameter) {
    if (question == 273 && parameter != nullptr) {
        const auto* note = reinterpret_cast<const _CRIT_MESSAGE*>(parameter);
        g_notes.push_back(std::to_string(note->flags) + " " + (note->text ? note->text : ""));
    }
    return 1;
}

// Planning the restore of a BitLocker volume's archive onto a partition
// that is not encrypted tells the caller to encrypt it again; planning it
// onto an encrypted one, or restoring a plain volume, says nothing.
TEST_F(ArcRestoreFix, BitlockerArchiveNoted) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
    const std::string image = Truncated("disk.img", 32);
    SetTable(image, "start=2048,size=16384,type=7\\nstart=18432,size=16384,type=7\\n");
    // The first volume's boot sector says BitLocker, the second is FAT.
    ASSERT_EQ(RunShell("head -c 8388608 /dev/urandom | dd of=" + Quote(image) +
                       " bs=512 seek=2048 conv=notrunc status=none && printf '\\353\\130\\220"
                       "-FVE-FS-' | dd of=" +
                       Quote(image) +
                       " bs=1 seek=1048576 conv=notrunc status=none && mkfs.fat "
                       "-F 12 --offset 18432 " +
                       Quote(image) + " 8192 >/dev/null"),
              0);
    const std::string locked = m_dir / "locked.vbf";
    const std::string plain = m_dir / "plain.vbf";
    ASSERT_EQ(Backup(image, 2048, locked, kArcBackupOneToOne), 0u);
    ASSERT_EQ(Backup(image, 18432, plain), 0u);
    const CritAnsProc saved = CritAns;
    CritAns = &TakeNote;
    struct Case {
        const char* archive;
        uint64_t onto;
        size_t notes;
    };
    for (const Case c :
         {Case{"locked.vbf", 18432, 1}, Case{"locked.vbf", 2048, 0}, Case{"plain.vbf", 18432, 0}}) {
        SCOPED_TRACE(std::string(c.archive) + " onto " + std::to_string(c.onto));
        g_notes.clear();
        const std::string sum = plat::testing::Sha256Of(image);
        EXPECT_EQ(Restore(image, c.onto, m_dir / c.archive, true), 0u);
        ASSERT_EQ(g_notes.size(), c.notes);
        if (c.notes != 0) {
            EXPECT_EQ(g_notes[0].rfind("2147483648 Partition to restore was originally "
                                       "BitLocker-encrypted.",
                                       0),
                      0u)
                << g_notes[0];
        }
        // Planning writes nothing.
        EXPECT_EQ(plat::testing::Sha256Of(image), sum);
    }
    CritAns = saved;
}

}  // namespace
