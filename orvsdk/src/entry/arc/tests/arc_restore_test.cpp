// Acts 272 and 273 over MBR and GPT disk images laid out by sfdisk, with
// FAT16 volumes made by mkfs.fat and filled with mtools: restores in place,
// into free space, over a partition that gives way and as is, checked with
// sfdisk -d, sgdisk -p, fsck.fat and the files' checksums; the refusals,
// which leave the image as it was; the check act, which asks nothing and
// writes nothing; and a restore cut after each write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "orv/acts.h"
#include "restart/restart_saver.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"
#include "stub1/arc_list.h"
#include "stub1/disk.h"
#include "stub1/testing/arc_info_kit.h"
#include "stub1/testing/arc_run_kit.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using R = _RESTORE_INFO;

constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSize = 32768;  // 16 MiB

std::vector<int32_t> g_questions;
int32_t RecordQuestion(int32_t question, int32_t*) {
    g_questions.push_back(question);
    return 0;
}

// The partition lines of sfdisk's dump as "start size type".
std::string Table(const std::string& image) {
    std::string out;
    RunShellStdout("sfdisk -d " + Quote(image) +
                       " | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\), "
                       "type=\\([0-9a-fA-F-]*\\).*/\\1 \\2 \\3/p'",
                   &out);
    return out;
}

std::string Sorted(const std::string& lines) {
    std::vector<std::string> rows;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = std::min(lines.find('\n', at), lines.size());
        rows.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const std::string& r : rows) {
        out += r + "\n";
    }
    return out;
}

std::string SectorZero(const std::string& image) {
    std::string out;
    RunShellStdout("head -c 512 " + Quote(image) + " | sha256sum", &out);
    return out;
}

// The names and checksums of the files of the FAT volume at that sector.
std::string Files(const std::string& image, uint64_t sector) {
    const std::string at = Quote(image + "@@" + std::to_string(sector * 512));
    std::string out;
    RunShellStdout("export MTOOLS_SKIP_CHECK=1; for f in $(mdir -b -i " + at +
                       " ::/ 2>/dev/null); do echo $f; mtype -i " + at + " $f | sha256sum; done",
                   &out);
    return out;
}

class ArcRestoreAct : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
        GrantFullDisk();
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        m_savedCritAns = CritAns;
        CritAns = RecordQuestion;
        g_questions.clear();
    }
    void TearDown() override {
        CritAns = m_savedCritAns;
        if (CStubMan::m_pArcList != nullptr) {
            for (CArchive* a : m_listed) {
                CStubMan::m_pArcList->DeleteArcHandle(a);
            }
        }
        Forget();
        ModelFixtureOn<CStubMan>::TearDown();
    }

    void Sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
    }

    // An image of `mib` MiB with the sfdisk script's table, a FAT16 volume
    // with files of `seed` at each listed start.
    std::string MakeDisk(const std::string& name, uint64_t mib, const std::string& script,
                         const std::vector<std::pair<uint64_t, uint64_t>>& volumes, int seed) {
        const std::string image = Truncated(name, mib);
        Sh("printf '" + script + "' | sfdisk -q --wipe never " + Quote(image) + " >/dev/null");
        for (const auto& [start, size] : volumes) {
            Sh("mkfs.fat -F 16 --offset " + std::to_string(start) + " " + Quote(image) + " " +
               std::to_string(size / 2) + " >/dev/null");
            for (int i = 0; i < 3; ++i, ++seed) {
                const std::string file = m_dir / ("f" + std::to_string(seed));
                Sh("head -c " + std::to_string(5000 + 70001 * seed) + " /dev/urandom > " +
                   Quote(file) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                   Quote(image + "@@" + std::to_string(start * 512)) + " " + Quote(file) + " ::/F" +
                   std::to_string(seed) + ".BIN");
            }
        }
        return image;
    }

    std::string Mbr(const std::string& name, const std::string& rest = "", int seed = 0) {
        return MakeDisk(
            name, 64, "label: dos\\nlabel-id: 0x0badf00d\\nstart=2048,size=32768,type=6\\n" + rest,
            {{kFirst, kSize}}, seed);
    }

    // Backs up the partition at `start` (0: the whole disk) into `path`.
    void Backup(const std::string& image, uint64_t start, const std::string& path) {
        CDisk* disk = BuildWithVolumes(image);
        ASSERT_NE(disk, nullptr);
        const std::vector<uint8_t> record = arcrun::BackupRecord(path);
        CNewArchive arc(m_man.get());
        ASSERT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(record.data())), 0u);
        CBaseObj::m_writeEnable = 1;
        CPartition* part = start != 0 ? disk->GetPartByStart(start) : nullptr;
        const uint32_t r = start == 0 ? disk->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100)
                                      : part->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100);
        CBaseObj::m_writeEnable = 0;
        arc.Close(1);
        Forget();
        ASSERT_EQ(r, 0u);
    }

    // A 272 record naming the archive by a reference of `media` on
    // `holder` (a host file without one).
    static std::vector<uint8_t> Record(const std::string& path, uint64_t target, uint16_t flags,
                                       uint8_t media = kRefLocFile,
                                       const ObjID_tag* holder = nullptr) {
        imgref_* ref = CreateEmptyRef3("", path.c_str(), ARCHIV_GUID{}, 0, nullptr);
        ref->media = media;
        if (holder != nullptr) {
            ref->holder = *holder;
        }
        std::vector<uint8_t> r(R::kOffArchiveRef + ref->length, 0);
        std::memcpy(r.data() + R::kOffArchiveRef, ref, ref->length);
        std::free(ref);
        const uint32_t length = uint32_t(r.size());
        std::memcpy(r.data(), &length, 4);
        std::memcpy(r.data() + R::kOffTargetHandle, &target, 8);
        std::memcpy(r.data() + R::kOffRestoreFlags, &flags, 2);
        return r;
    }

    // A record of the archive opened into the engine's list, by handle.
    std::vector<uint8_t> HandleRecord(CArchive* archive, uint64_t target, uint16_t flags) {
        std::vector<uint8_t> r(sizeof(_RESTORE_INFO), 0);
        const uint32_t length = uint32_t(r.size());
        std::memcpy(r.data(), &length, 4);
        std::memcpy(r.data() + R::kOffTargetHandle, &target, 8);
        const uint64_t handle = archive->GetHandle();
        std::memcpy(r.data() + R::kOffArchive, &handle, 8);
        std::memcpy(r.data() + R::kOffRestoreFlags, &flags, 2);
        return r;
    }

    CArchive* Listed(const std::string& path, CPartition* host = nullptr, uint8_t media = 0) {
        imgref_* ref = CreateEmptyRef3("", path.c_str(), ARCHIV_GUID{}, 0, nullptr);
        if (host != nullptr) {
            ref->media = kRefLocPartition;
            host->GetID(&ref->holder);
        }
        CArchive* a = CStubMan::m_pArcList->GetArcHandle(host, ref, nullptr, nullptr, 1, 0);
        std::free(ref);
        EXPECT_NE(a, nullptr);
        if (a != nullptr) {
            m_listed.push_back(a);
            if (media != 0) {
                imgref_* changed = CreateEmptyRef3("", path.c_str(), ARCHIV_GUID{}, 0, nullptr);
                changed->media = media;
                a->SetArchiveRef(changed);
                std::free(changed);
            }
        }
        return a;
    }

    uint32_t Act272(std::vector<uint8_t>* record, bool writes, int budget = -1) {
        Device().writes = 0;
        Device().writeBudget = budget;
        CBaseObj::m_writeEnable = writes ? 1 : 0;
        const uint32_t r = m_man->Vbf_ArcRestore(record->data(), record->size(), nullptr);
        CBaseObj::m_writeEnable = 0;
        m_lastWrites = Device().writes;
        Device().writeBudget = -1;
        return r;
    }

    int Fsck(const std::string& image, uint64_t start, uint64_t size) {
        const std::string part = m_dir / "part.img";
        RunShell("rm -f " + Quote(part) + " && dd if=" + Quote(image) + " of=" + Quote(part) +
                 " bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(size) +
                 " status=none");
        return RunShell("fsck.fat -n " + Quote(part) + " >/dev/null 2>&1");
    }

    CritAnsProc m_savedCritAns = nullptr;
    std::vector<CArchive*> m_listed;
    int m_lastWrites = 0;
};

TEST_F(ArcRestoreAct, RecordChecks) {
    const std::string image = Mbr("disk.img");
    const std::string path = m_dir / "p1.vbf";
    Backup(image, kFirst, path);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t target = disk->GetPartByStart(kFirst)->GetHandle();
    std::vector<uint8_t> record = Record(path, target, 0);
    EXPECT_EQ(m_man->Vbf_ArcRestore(nullptr, record.size(), nullptr), 0x10060u);
    EXPECT_EQ(m_man->Vbf_ArcRestore(record.data(), 1119, nullptr), 0x1101Au);
    EXPECT_EQ(m_man->Vbf_ArcCheckRestore(nullptr, 1120), 0x10060u);
    EXPECT_EQ(m_man->Vbf_ArcCheckRestore(record.data(), 1119), 0x1101Au);
    const std::string before = Sha256Of(image);
    struct Case {
        const char* name;
        size_t at;
        uint64_t value;
        uint32_t act272;
    };
    // Handles are looked up, never followed: an unknown archive handle is
    // an invalid archive, an unknown target handle a bad parameter; a
    // reference that claims more than the record holds is refused.
    for (const Case& c : {Case{"archive handle", R::kOffArchive, 0x5A5A5A5A5A5Aull, 0x10025u},
                          Case{"target handle", R::kOffTargetHandle, 0x77777777ull, 0x10060u},
                          Case{"reference length", R::kOffArchiveRef, 0xFFFF, 0x10060u}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = record;
        std::memcpy(bad.data() + c.at, &c.value, c.at == R::kOffArchiveRef ? 2 : 8);
        EXPECT_EQ(Act272(&bad, true), c.act272);
        if (c.at != R::kOffArchiveRef) {
            EXPECT_EQ(m_man->Vbf_ArcCheckRestore(bad.data(), bad.size()), 0x10060u);
        }
    }
    Forget();
    EXPECT_EQ(Sha256Of(image), before);
}

// In place over the same partition, into free space behind it, and over a
// larger partition that gives way: the table as sfdisk reads it, a clean
// volume and the archived files at the new place.
TEST_F(ArcRestoreAct, PartitionRestores) {
    const std::string source = Mbr("source.img");
    const std::string files = Files(source, kFirst);
    ASSERT_FALSE(files.empty());
    const std::string path = m_dir / "p1.vbf";
    Backup(source, kFirst, path);
    struct Case {
        const char* name;
        std::string script;  // the target's other partitions
        uint64_t targetAt;   // a sector of the target object
        bool second;         // restored as the last partition, else over the first
        std::string before;  // the table rows before it
    };
    // Into free space and over a partition that gives way, the new
    // partition starts where the free block (after the deletion) begins;
    // free space inside the extended partition gets a logical one.
    const Case cases[] = {
        {"in place", "", kFirst, false, ""},
        {"into free space", "", 40960, true, "2048 32768 6\n"},
        {"over a larger partition", "start=40960,size=49152,type=83\\n", 40960, true,
         "2048 32768 6\n"},
        {"into the extended partition", "start=34816,size=96256,type=5\\n", 40960, true,
         "2048 32768 6\n34816 96256 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Other files at the first partition, so that an in-place restore
        // must bring the archived ones back.
        const std::string image = Mbr("target.img", c.script, 40);
        const std::string others = Files(image, kFirst);
        const std::string mbr = SectorZero(image);
        CDisk* disk = BuildWithVolumes(image);
        ASSERT_NE(disk, nullptr);
        CPartition* target = disk->GetPartByAddress(c.targetAt);
        if (target != nullptr && target->IsExtended()) {
            target = static_cast<CExtendedPartition*>(target)->GetFirstFreePartition();
        }
        ASSERT_NE(target, nullptr);
        std::vector<uint8_t> record = Record(path, target->GetHandle(), 0);
        ASSERT_EQ(Act272(&record, true), 0u);
        uint64_t out = 0;
        std::memcpy(&out, record.data() + 12, 8);
        EXPECT_NE(out, 0u);
        Forget();
        const std::string table = Table(image);
        uint64_t restoredAt = kFirst;
        if (c.second) {
            uint64_t size = 0;
            char type[8] = {};
            ASSERT_EQ(std::sscanf(table.c_str() + c.before.size(), "%lu %lu %7s", &restoredAt,
                                  &size, type),
                      3)
                << table;
            EXPECT_EQ(table.compare(0, c.before.size(), c.before), 0) << table;
            EXPECT_EQ(size, kSize);
            EXPECT_STREQ(type, "6");
            EXPECT_GE(restoredAt, kFirst + kSize);
            EXPECT_EQ(Files(image, kFirst), others);
        } else {
            EXPECT_EQ(table, "2048 32768 6\n");
            // In place the table is not written again: an MBR without
            // boot code gets none.
            EXPECT_EQ(SectorZero(image), mbr);
        }
        EXPECT_EQ(Fsck(image, restoredAt, kSize), 0);
        EXPECT_EQ(Files(image, restoredAt), files);
    }
}

// A GPT disk: the restored partition into free space takes the archived
// type; on the archived disk it also keeps its partition GUID while no
// other partition has it.
TEST_F(ArcRestoreAct, GptIntoFreeSpaceKeepsTypeAndGuid) {
    const std::string image =
        MakeDisk("gpt.img", 64,
                 "label: gpt\\nlabel-id: 11111111-2222-3333-4444-555555555555\\n"
                 "start=2048,size=32768,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,"
                 "uuid=AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\\n",
                 {{kFirst, kSize}}, 0);
    const std::string files = Files(image, kFirst);
    const std::string path = m_dir / "gpt.vbf";
    Backup(image, kFirst, path);
    // The partition goes; the restore brings it to free space behind.
    Sh("sfdisk -q --delete " + Quote(image) + " 1");
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* free = disk->GetPartByAddress(40960);
    ASSERT_NE(free, nullptr);
    ASSERT_TRUE(free->IsFreeSpace());
    std::vector<uint8_t> record = Record(path, free->GetHandle(), 0);
    ASSERT_EQ(Act272(&record, true), 0u);
    Forget();
    std::string out;
    ASSERT_EQ(RunShellStdout("sgdisk -i 1 " + Quote(image), &out), 0);
    EXPECT_NE(out.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << out;
    EXPECT_NE(out.find("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), std::string::npos) << out;
    ASSERT_EQ(RunShellStdout("sgdisk -p " + Quote(image), &out), 0);
    uint64_t start = 0;
    const size_t row = out.find("\n   1 ");
    ASSERT_NE(row, std::string::npos) << out;
    start = std::strtoull(out.c_str() + row + 6, nullptr, 10);
    EXPECT_GE(start, 2048u);
    EXPECT_EQ(Fsck(image, start, kSize), 0);
    EXPECT_EQ(Files(image, start), files);
}

// As is, without a target: the partition comes back at its archived place
// on the disk it came from; a partition that overlaps it there gives way.
TEST_F(ArcRestoreAct, AsIsBringsThePartitionBack) {
    const std::string image = Mbr("disk.img");
    const std::string files = Files(image, kFirst);
    const std::string path = m_dir / "p1.vbf";
    Backup(image, kFirst, path);
    // Another partition over part of the archived range.
    Sh("printf 'label: dos\\nlabel-id: 0x0badf00d\\nstart=20480,size=20480,type=83\\n' | sfdisk "
       "-q --wipe never " +
       Quote(image) + " >/dev/null");
    BuildWithVolumes(image);
    std::vector<uint8_t> record = Record(path, 0, kArcRestoreAsIs);
    ASSERT_EQ(Act272(&record, true), 0u);
    Forget();
    EXPECT_EQ(Table(image), "2048 32768 6\n");
    EXPECT_EQ(Fsck(image, kFirst, kSize), 0);
    EXPECT_EQ(Files(image, kFirst), files);
}

// A larger size asked for: the partition restored into free space grows to
// it afterwards, with its file system.
TEST_F(ArcRestoreAct, RequestedSizeGrowsTheRestoredPartition) {
    TestLayers().createRestartSaver = &NewOrvRestartSaver;
    const std::string source = Mbr("source.img");
    const std::string files = Files(source, kFirst);
    const std::string path = m_dir / "p1.vbf";
    Backup(source, kFirst, path);
    const std::string image = Mbr("target.img", "", 7);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> record = Record(path, disk->GetPartByAddress(40960)->GetHandle(), 0);
    const uint64_t grown = 2 * kSize;
    std::memcpy(record.data() + R::kOffNewSize, &grown, 8);
    ASSERT_EQ(Act272(&record, true), 0u);
    Forget();
    const std::string table = Table(image);
    uint64_t at = 0;
    uint64_t size = 0;
    ASSERT_EQ(std::sscanf(table.c_str(), "2048 32768 6\n%lu %lu", &at, &size), 2) << table;
    EXPECT_EQ(size, grown);
    // The volume fills the partition ("small size" for FAT16 under 32 MiB,
    // "big size" above).
    std::string info;
    RunShellStdout("MTOOLS_SKIP_CHECK=1 minfo -i " +
                       Quote(image + "@@" + std::to_string(at * 512)) +
                       " :: | grep -E '(small|big) size'",
                   &info);
    EXPECT_NE(info.find(std::to_string(grown) + " sectors"), std::string::npos) << info;
    EXPECT_EQ(Fsck(image, at, size), 0);
    EXPECT_EQ(Files(image, at), files);
}

// The refusals of acts 272 and 273: the image stays as it was, byte for
// byte, and the check asks nothing.
TEST_F(ArcRestoreAct, RefusalsLeaveTheImage) {
    const std::string source = Mbr("source.img");
    const std::string path = m_dir / "p1.vbf";
    Backup(source, kFirst, path);
    // The target: a tiny used partition, tiny free space behind it, and a
    // second FAT volume holding a copy of the archive.
    const std::string image = MakeDisk("target.img", 64,
                                       "label: dos\\nstart=2048,size=32768,type=6\\n"
                                       "start=34816,size=2048,type=83\\n"
                                       "start=38912,size=32768,type=6\\n"
                                       "start=90112,size=40960,type=ac\\n",
                                       {{kFirst, kSize}, {38912, kSize}}, 20);
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image + "@@" + std::to_string(38912 * 512)) + " " +
       Quote(path) + " ::/P1.VBF");
    const std::string before = Sha256Of(image);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* holder = disk->GetPartByStart(38912);
    ASSERT_NE(holder, nullptr);
    ObjID_tag holderId{};
    ASSERT_EQ(holder->GetID(&holderId), 0u);
    CPartition* tinyUsed = disk->GetPartByStart(34816);
    CPartition* tinyFree = disk->GetPartByAddress(37000);
    ASSERT_NE(tinyUsed, nullptr);
    ASSERT_NE(tinyFree, nullptr);
    ASSERT_TRUE(tinyFree->IsFreeSpace());
    CPartition* haven = disk->GetPartByStart(90112);
    ASSERT_NE(haven, nullptr);
    CArchive* onHost = Listed(path);
    CArchive* onHolder = Listed("/P1.VBF", holder);
    const std::string burnt = m_dir / "burnt.vbf";
    Sh("cp " + Quote(path) + " " + Quote(burnt));
    CArchive* onDisc = Listed(burnt, nullptr, kRefLocNoReopen);
    ASSERT_NE(onHost, nullptr);
    ASSERT_NE(onHolder, nullptr);
    ASSERT_NE(onDisc, nullptr);
    struct Case {
        const char* name;
        std::vector<uint8_t> byRef;  // act 272's record
        CArchive* listed;            // act 273's archive
        CPartition* target;
        uint32_t code;
    };
    const Case cases[] = {
        {"used target too small", Record(path, tinyUsed->GetHandle(), 0), onHost, tinyUsed,
         0x10003},
        {"free space too small", Record(path, tinyFree->GetHandle(), 0), onHost, tinyFree, 0x10003},
        {"the partition holding the archive",
         Record("/P1.VBF", holder->GetHandle(), 0, kRefLocPartition, &holderId), onHolder, holder,
         0x1102C},
        {"the Backup Haven partition", Record(path, haven->GetHandle(), 0), onHost, haven, 0x11043},
        {"an archive on a disc", Record(burnt, holder->GetHandle(), 0, kRefLocNoReopen), onDisc,
         holder, 0x12005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> check = HandleRecord(c.listed, c.target->GetHandle(), 0);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(m_man->Vbf_ArcCheckRestore(check.data(), check.size()), c.code);
        CBaseObj::m_writeEnable = 0;
        std::vector<uint8_t> record = c.byRef;
        EXPECT_EQ(Act272(&record, true), c.code);
        EXPECT_EQ(m_lastWrites, 0);
        EXPECT_EQ(Sha256Of(image), before);
    }
    EXPECT_TRUE(g_questions.empty());
    Forget();
    EXPECT_EQ(Sha256Of(image), before);
}

// As is over a range where the archive itself lies, behind another
// partition: refused before anything goes, so the other partition stays;
// free space beside it is a place the check accepts.
TEST_F(ArcRestoreAct, AsIsOverTheArchiveDeletesNothing) {
    const std::string source = Mbr("source.img");
    const std::string path = m_dir / "p1.vbf";
    Backup(source, kFirst, path);
    const std::string image = MakeDisk("target.img", 64,
                                       "label: dos\\nlabel-id: 0x0badf00d\\n"
                                       "start=2048,size=16384,type=83\\n"
                                       "start=18432,size=24576,type=6\\n",
                                       {{18432, 24576}}, 3);
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image + "@@" + std::to_string(18432 * 512)) + " " +
       Quote(path) + " ::/P1.VBF");
    const std::string before = Sha256Of(image);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    ObjID_tag holderId{};
    ASSERT_EQ(disk->GetPartByStart(18432)->GetID(&holderId), 0u);
    // Planning asks first whether to go on over a changed layout (no).
    for (const auto& [writes, code] : {std::pair{false, 0x11030u}, std::pair{true, 0x1102Cu}}) {
        SCOPED_TRACE(writes ? "written" : "planned");
        std::vector<uint8_t> record =
            Record("/P1.VBF", 0, kArcRestoreAsIs, kRefLocPartition, &holderId);
        EXPECT_EQ(Act272(&record, writes), code);
        EXPECT_EQ(m_lastWrites, 0);
        EXPECT_EQ(Sha256Of(image), before);
        EXPECT_EQ(Used(disk).size(), 2u);
    }
    EXPECT_EQ(g_questions, std::vector<int32_t>{280});
    // Free space beside the partition holding the archive is no refusal.
    CArchive* onHolder = Listed("/P1.VBF", disk->GetPartByStart(18432));
    ASSERT_NE(onHolder, nullptr);
    std::vector<uint8_t> beside =
        HandleRecord(onHolder, disk->GetPartByAddress(50000)->GetHandle(), 0);
    EXPECT_EQ(m_man->Vbf_ArcCheckRestore(beside.data(), beside.size()), 0u);
    Forget();
    EXPECT_EQ(Sha256Of(image), before);
}

// As is onto a disk that is not the archived one: the check gives 0x1102F
// without a question, the planning run of act 272 asks (279) and takes the
// answer no as 0x1102F; nothing is written.
TEST_F(ArcRestoreAct, MissingDiskIsAskedOnlyInPlanning) {
    const std::string source = Mbr("source.img");
    const std::string path = m_dir / "p1.vbf";
    Backup(source, kFirst, path);
    const std::string image = MakeDisk(
        "other.img", 64, "label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=32768,type=6\\n",
        {{kFirst, kSize}}, 30);
    const std::string before = Sha256Of(image);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CArchive* archive = Listed(path);
    ASSERT_NE(archive, nullptr);
    const uint64_t target = disk->GetPartByStart(kFirst)->GetHandle();
    std::vector<uint8_t> check = HandleRecord(archive, target, kArcRestoreAsIs);
    EXPECT_EQ(m_man->Vbf_ArcCheckRestore(check.data(), check.size()), 0x1102Fu);
    EXPECT_TRUE(g_questions.empty());
    std::vector<uint8_t> record = Record(path, target, kArcRestoreAsIs);
    EXPECT_EQ(Act272(&record, false), 0x1102Fu);
    EXPECT_EQ(g_questions, std::vector<int32_t>{279});
    // The check of a restore that can be done passes, and writes nothing.
    std::vector<uint8_t> plain = HandleRecord(archive, target, 0);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(m_man->Vbf_ArcCheckRestore(plain.data(), plain.size()), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(Sha256Of(image), before);
}

// Planning with an archive handle: nothing is written, and the queued copy
// names the archive by its reference and the target by its identifier, no
// handles left; replayed with writes enabled it restores.
TEST_F(ArcRestoreAct, PlannedCopyReplays) {
    const std::string source = Mbr("source.img");
    const std::string files = Files(source, kFirst);
    const std::string path = m_dir / "p1.vbf";
    Backup(source, kFirst, path);
    const std::string image = Mbr("target.img", "", 60);
    const std::string before = Sha256Of(image);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CArchive* archive = Listed(path);
    ASSERT_NE(archive, nullptr);
    CPartition* free = disk->GetPartByAddress(40960);
    ASSERT_NE(free, nullptr);
    std::vector<uint8_t> record = HandleRecord(archive, free->GetHandle(), 0);
    _STUBACTION pending;
    pending.actCode = 272;
    pending.paramsLength = record.size();
    pending.params = new uint8_t[record.size()];
    std::memcpy(pending.params, record.data(), record.size());
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(m_man->Vbf_ArcRestore(record.data(), record.size(), &pending), 0u);
    EXPECT_EQ(Sha256Of(image), before);
    std::vector<uint8_t> queued(pending.params, pending.params + pending.paramsLength);
    delete[] pending.params;
    pending.params = nullptr;
    ASSERT_GT(queued.size(), sizeof(_RESTORE_INFO));
    uint32_t length = 0;
    uint64_t handles[2] = {1, 1};
    std::memcpy(&length, queued.data(), 4);
    std::memcpy(&handles[0], queued.data() + R::kOffTargetHandle, 8);
    std::memcpy(&handles[1], queued.data() + R::kOffArchive, 8);
    EXPECT_EQ(length, queued.size());
    EXPECT_EQ(handles[0], 0u);
    EXPECT_EQ(handles[1], 0u);
    EXPECT_STREQ(imgRef_GetFileName(reinterpret_cast<const imgref_*>(queued.data() + 1119)),
                 path.c_str());
    // The replay: a model built again, the handles of before gone.
    BuildWithVolumes(image);
    ASSERT_EQ(Act272(&queued, true), 0u);
    Forget();
    const std::string table = Table(image);
    uint64_t at = 0;
    uint64_t size = 0;
    ASSERT_EQ(std::sscanf(table.c_str(), "2048 32768 6\n%lu %lu 6", &at, &size), 2) << table;
    EXPECT_EQ(Fsck(image, at, kSize), 0);
    EXPECT_EQ(Files(image, at), files);
}

// A complex archive of two partition archives, both partitions deleted
// since: every part comes back at its place. A part that cannot be read
// fails the restore with its error, and the other part is restored still.
TEST_F(ArcRestoreAct, ComplexArchiveRestoresEveryPart) {
    const std::string source = MakeDisk("source.img", 64,
                                        "label: dos\\nlabel-id: 0x0badf00d\\n"
                                        "start=2048,size=32768,type=6\\n"
                                        "start=34816,size=32768,type=6\\n",
                                        {{kFirst, kSize}, {34816, kSize}}, 0);
    const std::string files[2] = {Files(source, kFirst), Files(source, 34816)};
    const std::string a = m_dir / "a.vbf";
    const std::string b = m_dir / "b.vbf";
    Backup(source, kFirst, a);
    Backup(source, 34816, b);
    arcinfo::Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    spec.refs = {arcinfo::RefTo(a, 6), arcinfo::RefTo(b, 6)};
    const std::string all = m_dir / "all.vbf";
    arcinfo::MakeArchive(all, spec);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "second part cut short" : "whole");
        const std::string image = m_dir / "target.img";
        Sh("cp --sparse=always " + Quote(source) + " " + Quote(image) + " && sfdisk -q --delete " +
           Quote(image) + " >/dev/null");
        if (damaged) {
            Sh("cp " + Quote(b) + " " + Quote(b + ".whole") + " && truncate -s $(( $(stat -c %s " +
               Quote(b) + ") / 2 )) " + Quote(b));
        }
        BuildWithVolumes(image);
        std::vector<uint8_t> record = Record(all, 0, 0);
        const uint32_t r = Act272(&record, true);
        Forget();
        if (damaged) {
            Sh("mv " + Quote(b + ".whole") + " " + Quote(b));
            EXPECT_NE(r, 0u);
        } else {
            EXPECT_EQ(r, 0u);
            // The parts come back in their own order: the table slots may
            // differ, the places do not.
            EXPECT_EQ(Sorted(Table(image)), Sorted(Table(source)));
        }
        EXPECT_EQ(Fsck(image, kFirst, kSize), 0);
        EXPECT_EQ(Files(image, kFirst), files[0]);
        if (!damaged) {
            EXPECT_EQ(Fsck(image, 34816, kSize), 0);
            EXPECT_EQ(Files(image, 34816), files[1]);
        }
    }
}

// A whole disk through act 272 of the dispatcher: the table and the
// volumes come back.
TEST_F(ArcRestoreAct, DiskRestore) {
    const std::string source = MakeDisk("source.img", 64,
                                        "label: dos\\nlabel-id: 0x0badf00d\\n"
                                        "start=2048,size=32768,type=6\\n"
                                        "start=34816,size=32768,type=6\\n",
                                        {{kFirst, kSize}, {34816, kSize}}, 0);
    const std::string table = Table(source);
    const std::string files[2] = {Files(source, kFirst), Files(source, 34816)};
    const std::string path = m_dir / "disk.vbf";
    Backup(source, 0, path);
    const std::string image = Truncated("blank.img", 64);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    // Through the act dispatcher.
    std::vector<uint8_t> record = Record(path, disk->GetHandle(), 0);
    EXPECT_EQ(m_man->ActCodes(272, record.data(), 1119), 0x1101Au);
    EXPECT_EQ(m_man->ActCodes(273, record.data(), 1119), 0x1101Au);
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(m_man->ActCodes(272, record.data(), record.size()), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(Table(image), table);
    EXPECT_EQ(Fsck(image, kFirst, kSize), 0);
    EXPECT_EQ(Files(image, kFirst), files[0]);
    EXPECT_EQ(Files(image, 34816), files[1]);
}

// A restore into free space cut after each write: until the table names
// the new partition the image is the old one; the old volume keeps its
// files whatever the cut; run again onto the new partition, it completes.
TEST_F(ArcRestoreAct, RestoreCutAfterEachWrite) {
    const std::string source = Mbr("source.img");
    const std::string files = Files(source, kFirst);
    const std::string path = m_dir / "p1.vbf";
    Backup(source, kFirst, path);
    const std::string old = Mbr("old.img", "", 50);
    const std::string others = Files(old, kFirst);
    const std::string image = m_dir / "target.img";
    auto restore = [&](uint64_t at, int budget) -> uint32_t {
        CDisk* disk = BuildWithVolumes(image);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            return 1;
        }
        CPartition* target = disk->GetPartByAddress(at);
        std::vector<uint8_t> record = Record(path, target->GetHandle(), 0);
        const uint32_t r = Act272(&record, true, budget);
        Forget();
        return r;
    };
    Sh("cp --sparse=always " + Quote(old) + " " + Quote(image));
    ASSERT_EQ(restore(40960, -1), 0u);
    const int total = m_lastWrites;
    ASSERT_GT(total, 0);
    const std::string done = Table(image);
    uint64_t at = 0;
    uint64_t size = 0;
    ASSERT_EQ(std::sscanf(done.c_str(), "2048 32768 6\n%lu %lu 6", &at, &size), 2) << done;
    ASSERT_EQ(size, kSize);
    const int step = std::max(1, total / 25);
    for (int k = 0; k < total; k += (k < 8 ? 1 : step)) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        Sh("cp --sparse=always " + Quote(old) + " " + Quote(image));
        EXPECT_NE(restore(40960, k), 0u);
        EXPECT_EQ(Files(image, kFirst), others);
        EXPECT_EQ(Fsck(image, kFirst, kSize), 0);
        const std::string table = Table(image);
        if (table == Table(old)) {
            continue;
        }
        ASSERT_EQ(table, done);
        if (Fsck(image, at, kSize) == 0 && !Files(image, at).empty()) {
            // A volume that checks clean holds the archive's files.
            EXPECT_EQ(Files(image, at), files);
        }
        if (k % 3 == 0) {
            // Run again onto the partition the cut left, in place.
            ASSERT_EQ(restore(at, -1), 0u);
            EXPECT_EQ(Table(image), done);
            EXPECT_EQ(Fsck(image, at, kSize), 0);
            EXPECT_EQ(Files(image, at), files);
        }
    }
}

}  // namespace
