// The incremental backup acts: their record checks, the linking of a new
// increment into its chain with the chain's flags, the clean-up when the
// object increment fails, and act 380 over the archive directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "core/api/interface.h"
#include "core/host_file_io.h"
#include "entry/arc/arc_incr.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "runtime/services.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/arc/backup_info_blocks.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/arc_run_kit.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vhd/local_image.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using Req = _MAKE_INCREMENT_INFO;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using StubBackupInfoIndex::CBackupIndexBlock;
using StubBackupInfoIndex::IBackupInfoBlock;

constexpr size_t kLocator = 4 + sizeof(_STUB_FILE_INFO);

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void PutPath(std::vector<uint8_t>& r, size_t locator, const std::string& path) {
    std::memcpy(r.data() + locator + offsetof(_STUB_FILE_INFO, path), path.c_str(),
                path.size() + 1);
}
void Put32(std::vector<uint8_t>& r, size_t off, uint32_t v) {
    std::memcpy(r.data() + off, &v, 4);
}

// A record with two lists of `first` and `second` bytes and a file locator
// naming `image` behind them.
std::vector<uint8_t> Record(const std::string& base, const std::string& target,
                            const std::string& image, uint32_t first = 3, uint32_t second = 5) {
    std::vector<uint8_t> r(sizeof(Req) + first + second + kLocator, 0);
    PutPath(r, Req::kOffSourceIndex, base);
    PutPath(r, Req::kOffTargetIndex, target);
    Put32(r, arc_incr::kOffFirstListLength, first);
    Put32(r, arc_incr::kOffSecondListLength, second);
    const uint32_t at = uint32_t(sizeof(Req) + first + second);
    r[Req::kOffIncFlags] = uint8_t(kIncCopyToVirtual);
    Put32(r, Req::kOffLocationOffset, at);
    Put32(r, at, arc_incr::kLocatorFile);
    PutPath(r, at + 4, image);
    std::memcpy(r.data() + Req::kOffIncrementLabel, "weekly", 7);
    return r;
}

_STUB_FILE_INFO File(const std::string& path) {
    _STUB_FILE_INFO f{};
    std::strncpy(f.path, path.c_str(), sizeof f.path - 1);
    return f;
}

struct IndexState {
    uint32_t generation;
    bool canIncrement;
    bool canIncrementChildren;
};

class ArcIncr : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        BringUp();
        // Images are host files, read through the registry's file service.
        m_registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
        ASSERT_NE(m_registry, nullptr);
        m_previousFiles = m_registry->QueryInterface(api::kSvcFileIo);
        m_registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&m_files));
    }
    void TearDown() override {
        if (m_registry != nullptr) {
            m_registry->SaveInterface(api::kSvcFileIo, m_previousFiles);
        }
        CBaseObj::m_writeEnable = 0;
        ModelFixtureOn<CStubMan>::TearDown();
    }
    CStubMan& Man() { return *m_man; }

    // An index file of an archive at `archive`, as a backup writes it.
    void WriteIndex(const std::string& path, ARCHIV_GUID id, const std::string& archive,
                    const IndexState& s, uint32_t type = StubBackupInfoIndex::kArcPartition) {
        const _STUB_FILE_INFO f = File(path);
        CBackupIndexBlock b(m_man.get(), &f);
        ASSERT_EQ(b.Open(1), 0u);
        ASSERT_EQ(b.WriteBackupUUID(), 0u);
        ASSERT_EQ(b.CreateMergeBlock(1), 0u);
        ASSERT_EQ(b.AddMergedArchiveEx(archive.c_str(), id, 0, 0), 0u);
        ASSERT_EQ(b.WriteMergeBlock(), 0u);
        ASSERT_EQ(b.InitArchive(uint32_t(id), uint32_t(id >> 32), uint32_t(id), uint32_t(id >> 32),
                                path.c_str(), archive.c_str(), type),
                  0u);
        b.SetGeneration(s.generation);
        b.SetCanIncremented(s.canIncrement);
        const_cast<IBackupInfoBlock*>(b.InfoBlock())
            ->SetCanIncrementChildren(s.canIncrementChildren);
        ASSERT_EQ(b.Save(), 0u);
        b.Close();
    }
    std::unique_ptr<CBackupIndexBlock> Read(const std::string& path) {
        const _STUB_FILE_INFO f = File(path);
        auto b = std::make_unique<CBackupIndexBlock>(m_man.get(), &f);
        EXPECT_EQ(b->Load(nullptr, false), 0u) << path;
        return b;
    }
    std::string Sha(const std::string& path) {
        std::string out;
        RunShell("sha256sum " + Quote(path), &out);
        return out;
    }

    api::IInterface* m_registry = nullptr;
    void* m_previousFiles = nullptr;
    core::HostFileIo m_files;
};

// What the act takes of a record before it reads anything else: the fixed
// part and both lists inside the length, texts ended in their fields, a
// file locator wholly inside the record behind the lists.
TEST_F(ArcIncr, RecordChecks) {
    const std::vector<uint8_t> good = Record("/b/base.vfi", "/b/inc.vfi", "/b/inc.vhd");
    EXPECT_EQ(arc_incr::CheckIncrementRecord(good.data(), good.size()), 0u);
    EXPECT_NE(arc_incr::IncrementImageLocator(good.data(), good.size()), nullptr);
    EXPECT_EQ(arc_incr::CheckIncrementRecord(nullptr, good.size()), api::kEngBadParam);
    EXPECT_EQ(arc_incr::CheckIncrementRecord(good.data(), sizeof(Req) - 1), api::kEngParamTooSmall);

    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&);
        size_t cut;  // bytes taken off the end
        uint32_t expected;
    };
    const Case cases[] = {
        {"lists past the end",
         [](std::vector<uint8_t>& r) { Put32(r, arc_incr::kOffSecondListLength, 0xFFFFFFF0u); }, 0,
         api::kEngParamTooSmall},
        {"locator inside the lists",
         [](std::vector<uint8_t>& r) { Put32(r, Req::kOffLocationOffset, sizeof(Req)); }, 0,
         api::kEngBadParam},
        {"locator past the end",
         [](std::vector<uint8_t>& r) { Put32(r, Req::kOffLocationOffset, 0xFFFFFF00u); }, 0,
         api::kEngBadParam},
        {"locator cut by the length", [](std::vector<uint8_t>&) {}, 1, api::kEngBadParam},
        {"locator of another kind", [](std::vector<uint8_t>& r) { Put32(r, sizeof(Req) + 8, 2); },
         0, api::kEngBadParam},
        {"base path without its end",
         [](std::vector<uint8_t>& r) {
             std::memset(r.data() + Req::kOffSourceIndex + offsetof(_STUB_FILE_INFO, path), 'a',
                         kStubPathSize);
         },
         0, api::kEngBadParam},
        {"password without its end",
         [](std::vector<uint8_t>& r) {
             std::memset(r.data() + Req::kOffPassword, 'p', Req::kPasswordSize);
         },
         0, api::kEngBadParam},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = good;
        c.edit(r);
        EXPECT_EQ(arc_incr::CheckIncrementRecord(r.data(), r.size() - c.cut), c.expected) << c.what;
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Man().MakeIncrementalBackup(r.data(), r.size() - c.cut, nullptr), c.expected)
            << c.what;
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(Man().MakeIncrementalBackup(r.data(), r.size() - c.cut, nullptr), c.expected)
            << c.what << " (virtual mode)";
    }
    // Without the locator flag the lists still bound the record.
    std::vector<uint8_t> noLocator = good;
    noLocator[Req::kOffIncFlags] = 0;
    EXPECT_EQ(arc_incr::CheckIncrementRecord(noLocator.data(), sizeof(Req) + 8), 0u);
    EXPECT_EQ(arc_incr::CheckIncrementRecord(noLocator.data(), sizeof(Req) + 7),
              api::kEngParamTooSmall);
}

// A base that may not take an increment, or that is not there, is refused
// before anything is made; an increment whose object increment fails
// leaves no image behind and the base's index file as it was.
TEST_F(ArcIncr, RefusalsMakeNothing) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string base = m_dir / "base.vfi";
    const std::string baseImage = m_dir / "base.vhd";
    const std::string image = m_dir / "inc.vhd";
    ASSERT_EQ(RunShell("qemu-img create -q -f vpc " + Quote(baseImage) + " 16M"), 0);
    WriteIndex(base, 0x1111000022220000ull, baseImage, {0, false, true});
    std::vector<uint8_t> r = Record(base, m_dir / "inc.vfi", image);
    CBaseObj::m_writeEnable = 1;
    const std::string before = Sha(base);
    EXPECT_EQ(Man().MakeIncrementalBackup(r.data(), r.size(), nullptr), 0x12029u);
    EXPECT_FALSE(Exists(image));

    std::vector<uint8_t> missing = Record(m_dir / "none.vfi", m_dir / "inc.vfi", image);
    EXPECT_NE(Man().MakeIncrementalBackup(missing.data(), missing.size(), nullptr), 0u);
    EXPECT_FALSE(Exists(image));

    // An incrementable base: the drive is made over it, then the object
    // increment answers, and its failure takes the drive away again.
    const std::string open = m_dir / "open.vfi";
    WriteIndex(open, 0x1111000022220000ull, baseImage, {0, true, true});
    std::vector<uint8_t> r2 = Record(open, m_dir / "inc.vfi", image);
    const std::string ready = Sha(open);
    const uint32_t rc = Man().MakeIncrementalBackup(r2.data(), r2.size(), nullptr);
    // The record names no source object: the object increment refuses it,
    // its answer is the act's, and the drive made for it goes.
    EXPECT_EQ(rc, api::kEngBadParam);
    EXPECT_FALSE(Exists(image));
    EXPECT_EQ(Sha(open), ready);
    uint64_t newId = 0;
    std::memcpy(&newId, r2.data() + arc_incr::kOffNewArchiveId, 8);
    EXPECT_NE(newId, 0u) << "the new identifier stays in the caller's record";
    const std::string log = ReadFile(LogPath("arc.log"));
    for (const char* line : {"Create virtual disk...", "Commit...", "New archive GUID generated",
                             "!!!Error: CStubMan::MakeIncrement ... Failed"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(Sha(base), before);

    // Paths reach the log without the user information of their address.
    std::vector<uint8_t> remote =
        Record("ftp://backup:s3cret@host/arc/base.vfi", m_dir / "inc.vfi", image);
    EXPECT_NE(Man().MakeIncrementalBackup(remote.data(), remote.size(), nullptr), 0u);
    const std::string logged = ReadFile(LogPath("arc.log"));
    EXPECT_NE(logged.find("host/arc/base.vfi"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

// The chain's flags after an increment is linked: a full archive that may
// not have incremented children makes its increment final; a base of the
// second generation or later is closed; the increment names its parent and
// is one generation further; the base lists it as a child.
TEST_F(ArcIncr, LinkSetsTheChainFlags) {
    struct Case {
        const char* what;
        IndexState base;
        bool incCanIncrement;
        bool baseCanIncrement;
    };
    const Case cases[] = {
        {"full archive, children may grow", {0, true, true}, true, true},
        {"full archive, children final", {0, true, false}, false, true},
        {"second generation", {2, true, false}, true, false},
        {"third generation", {3, true, true}, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = m_dir / ("c" + std::to_string(n++));
        ASSERT_EQ(RunShell("mkdir -p " + Quote(dir)), 0);
        const std::string base = dir + "/base.vfi";
        const std::string inc = dir + "/inc.vfi";
        const ARCHIV_GUID baseId = 0x0000AAAA0000BBBBull + n;
        const ARCHIV_GUID newId = 0x0000CCCC0000DDDDull + n;
        WriteIndex(base, baseId, dir + "/base.vbf", c.base);
        // What the object increment writes for one object.
        WriteIndex(inc, newId, dir + "/inc.vhd", {0, true, true},
                   StubBackupInfoIndex::kArcPartitionIncrement);
        std::vector<uint8_t> r = Record(base, inc, dir + "/inc.vhd");
        Put32(r, Req::kOffItemsCopied, 1);
        auto b = Read(base);
        ASSERT_EQ(arc_incr::LinkIncrement(m_man.get(), reinterpret_cast<Req*>(r.data()), r.size(),
                                          b.get(), baseId, newId, nullptr),
                  0u);
        auto after = Read(inc);
        EXPECT_EQ(after->GetGeneration(), c.base.generation + 1);
        EXPECT_EQ(after->GetCanIncremented(), c.incCanIncrement);
        EXPECT_STREQ(after->GetParentIndex(), base.c_str());
        EXPECT_EQ(after->GetArchiveBaseGuid(), baseId);
        auto baseAfter = Read(base);
        EXPECT_EQ(baseAfter->GetCanIncremented(), c.baseCanIncrement);
        ASSERT_EQ(baseAfter->GetChildren(), 1u);
        EXPECT_STREQ(baseAfter->GetChildIndexFileInfo(0)->path, inc.c_str());
    }
}

// The first increment of a first-level increment closes the other
// branches: every first-level increment, the base included, becomes final
// and the full archive takes no further children; the new one stays open.
TEST_F(ArcIncr, FirstSecondLevelIncrementClosesTheBranches) {
    const std::string full = m_dir / "full.vfi";
    const std::string inc1 = m_dir / "inc1.vfi";
    const std::string inc2 = m_dir / "inc2.vfi";
    const std::string next = m_dir / "inc1a.vfi";
    WriteIndex(full, 0x100, m_dir / "full.vbf", {0, true, true});
    WriteIndex(inc1, 0x101, m_dir / "inc1.vhd", {1, true, true},
               StubBackupInfoIndex::kArcPartitionIncrement);
    WriteIndex(inc2, 0x102, m_dir / "inc2.vhd", {1, true, true},
               StubBackupInfoIndex::kArcPartitionIncrement);
    WriteIndex(next, 0x103, m_dir / "inc1a.vhd", {0, true, true},
               StubBackupInfoIndex::kArcPartitionIncrement);
    for (const std::string& child : {inc1, inc2}) {
        auto c = Read(child);
        ASSERT_EQ(c->SetParentIndex(full.c_str()), 0u);
        ASSERT_EQ(c->Update(), 0u);
        auto f = Read(full);
        ASSERT_EQ(f->AddChildIndex(child.c_str()), 0u);
        ASSERT_EQ(f->Update(), 0u);
    }
    std::vector<uint8_t> r = Record(inc1, next, m_dir / "inc1a.vhd");
    Put32(r, Req::kOffItemsCopied, 1);
    auto base = Read(inc1);
    ASSERT_EQ(arc_incr::LinkIncrement(m_man.get(), reinterpret_cast<Req*>(r.data()), r.size(),
                                      base.get(), 0x101, 0x103, nullptr),
              0u);
    EXPECT_FALSE(Read(inc1)->GetCanIncremented());
    EXPECT_FALSE(Read(inc2)->GetCanIncremented());
    EXPECT_FALSE(Read(full)->GetCanIncrementChildren());
    auto made = Read(next);
    EXPECT_TRUE(made->GetCanIncremented());
    EXPECT_EQ(made->GetGeneration(), 2u);
}

// Several objects in one increment: the increment's index file gets a
// merge entry for the new image and an information block of archive type
// 8 naming it.
TEST_F(ArcIncr, ComplexIncrementNamesItsImage) {
    const std::string base = m_dir / "base.vfi";
    const std::string inc = m_dir / "inc.vfi";
    const std::string image = m_dir / "inc.vhdx";
    WriteIndex(base, 0x10, m_dir / "base.vbf", {0, true, true});
    {
        const _STUB_FILE_INFO f = File(inc);
        CBackupIndexBlock b(m_man.get(), &f);
        ASSERT_EQ(b.Open(1), 0u);
        ASSERT_EQ(b.WriteBackupUUID(), 0u);
        b.Close();
    }
    std::vector<uint8_t> r = Record(base, inc, image);
    Put32(r, Req::kOffItemsCopied, 3);
    auto b = Read(base);
    ASSERT_EQ(arc_incr::LinkIncrement(m_man.get(), reinterpret_cast<Req*>(r.data()), r.size(),
                                      b.get(), 0x10, 0x77, nullptr),
              0u);
    auto after = Read(inc);
    EXPECT_EQ(after->GetArchiveType(), 8u);
    EXPECT_STREQ(after->GetArchivePath(), image.c_str());
    EXPECT_EQ(after->GetMergedNumber(), 0);
    ARCHIV_GUID id = 0;
    ASSERT_EQ(after->GetArchiveGuid(id), 0u);
    EXPECT_EQ(id, 0x77u);
    EXPECT_EQ(after->GetGeneration(), 1u);
}

// Act 380: bounded by its record's own size, a no-op for an archive the
// directory does not know, else the archive takes increments again and
// loses the child that went.
TEST_F(ArcIncr, AllowIncrementsAgain) {
    using H = _GET_ARC_HANDLE_INFO;
    std::vector<uint8_t> r(H::kSize + 64, 0);
    Put32(r, H::kOffRecordLength, uint32_t(r.size()));
    EXPECT_EQ(Man().AllowIncrementalBackup(nullptr, r.size(), nullptr), api::kEngBadParam);
    EXPECT_EQ(Man().AllowIncrementalBackup(r.data(), H::kSize - 1, nullptr), api::kEngBadParam);
    Put32(r, H::kOffRecordLength, H::kSize - 1);
    EXPECT_EQ(Man().AllowIncrementalBackup(r.data(), r.size(), nullptr), api::kEngBadParam);
    Put32(r, H::kOffRecordLength, uint32_t(r.size() + 1));
    EXPECT_EQ(Man().AllowIncrementalBackup(r.data(), r.size(), nullptr), api::kEngBadParam)
        << "a size word past the length";
    Put32(r, H::kOffRecordLength, uint32_t(r.size()));
    std::memset(r.data() + H::kOffNames, 'x', r.size() - H::kOffNames);
    EXPECT_EQ(Man().AllowIncrementalBackup(r.data(), r.size(), nullptr), api::kEngBadParam)
        << "a path that does not end inside the record";

    const std::string base = m_dir / "base.vfi";
    const std::string child = m_dir / "inc.vfi";
    const ARCHIV_GUID id = 0x0000123400005678ull;
    WriteIndex(base, id, m_dir / "base.vbf", {0, false, true});
    {
        auto b = Read(base);
        ASSERT_EQ(b->AddChildIndex(child.c_str()), 0u);
        ASSERT_EQ(b->Update(), 0u);
    }
    std::memset(r.data() + H::kOffNames, 0, r.size() - H::kOffNames);
    std::memcpy(r.data() + H::kOffNames, child.c_str(), child.size());
    Put32(r, H::kOffArchiveId, uint32_t(id));
    Put32(r, H::kOffArchiveId + 4, uint32_t(id >> 32));
    // Unknown to the directory: nothing to do.
    const std::string before = Sha(base);
    EXPECT_EQ(Man().AllowIncrementalBackup(r.data(), r.size(), nullptr), 0u);
    EXPECT_EQ(Sha(base), before);

    using namespace ArchiveDirectory;
    IArchiveTable* table = getArchiveTable();
    ASSERT_NE(table, nullptr);
    ARC_GUID guid;
    guid.low = uint32_t(id);
    guid.high = uint32_t(id >> 32);
    FieldList row;
    row.push_back(CTableField(ArchiveID, guid));
    row.push_back(CTableField(IndexLocation, base.c_str()));
    ASSERT_EQ(table->insert_(row), 0);
    EXPECT_EQ(Man().AllowIncrementalBackup(r.data(), r.size(), nullptr), 0u);
    auto after = Read(base);
    EXPECT_TRUE(after->GetCanIncremented());
    EXPECT_EQ(after->GetChildren(), 0u);
    doneArchiveTable();
}

// The whole chain on a running engine: a sector backup of a FAT volume,
// files changed, act 375 over the backup, and the increment read back
// through its differencing drive: the changed files and a clean volume.
class ArcIncrRun : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
        // The engine runs in a working folder of its own.
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(0, 48, {{"0700", 0, "DATA"}}, &why)) << why;
        m_disk = m_mac / "disks/disk0.img";
        std::string rows;
        RunShellStdout("sgdisk -p " + Quote(m_disk) + " | awk '$1 == 1 { print $2, $3 }'", &rows);
        uint64_t end = 0;
        ASSERT_EQ(std::sscanf(rows.c_str(), "%lu %lu", &m_start, &end), 2) << rows;
        m_sectors = end - m_start + 1;
        Sh("mkfs.fat -F 16 --offset " + std::to_string(m_start) + " " + Quote(m_disk) + " " +
           std::to_string(m_sectors / 2) + " >/dev/null");
        Put("A.BIN", 70000, 1);
        Put("B.BIN", 300000, 2);
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    void Sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
    }
    std::string At() const { return Quote(m_disk + "@@" + std::to_string(m_start * 512)); }
    void Put(const std::string& name, size_t bytes, int seed) {
        const std::string file = m_work / name;
        Sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + Quote(file) + " && echo " +
           std::to_string(seed) + " >> " + Quote(file) + " && MTOOLS_SKIP_CHECK=1 mcopy -o -i " +
           At() + " " + Quote(file) + " ::/" + name);
    }
    // The names and checksums of the volume's files at `sector` of `image`.
    static std::string Files(const std::string& image, uint64_t sector) {
        const std::string at = Quote(image + "@@" + std::to_string(sector * 512));
        std::string out;
        RunShellStdout("export MTOOLS_SKIP_CHECK=1; for f in $(mdir -b -i " + at +
                           " ::/ 2>/dev/null | sort); do echo $f; mtype -i " + at +
                           " $f | sha256sum; done",
                       &out);
        return out;
    }
    CPartition* Source() {
        _DISK_HANDLE_INFO h{0, 0};
        if (stubAct(0, orv::kActDiskHandle, &h, sizeof h) != 0 || h.diskHandle == 0) {
            return nullptr;
        }
        CBaseObj* o = CBaseObj::FromHandle(h.diskHandle);
        return CDisk::Valid(o) ? static_cast<CDisk*>(o)->GetPartByStart(m_start) : nullptr;
    }
    // The sector backup of the volume and its index file.
    void Backup(const std::string& archive, const std::string& index) {
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        CPartition* part = Source();
        ASSERT_NE(part, nullptr);
        const std::vector<uint8_t> record = arcrun::BackupRecord(archive);
        uint32_t r = 0;
        {
            CNewArchive arc(CStubMan::m_pMan);
            ASSERT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(record.data())), 0u);
            CBaseObj::m_writeEnable = 1;
            r = part->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100);
            CBaseObj::m_writeEnable = 0;
            arc.Close(1);
        }
        ASSERT_EQ(r, 0u);
        const _STUB_FILE_INFO f = File(index);
        CBackupIndexBlock b(CStubMan::m_pMan, &f);
        ASSERT_EQ(b.Open(1), 0u);
        ASSERT_EQ(b.WriteBackupUUID(), 0u);
        ASSERT_EQ(b.CreateMergeBlock(1), 0u);
        ASSERT_EQ(b.AddMergedArchiveEx(archive.c_str(), kBaseId, 0, 0), 0u);
        ASSERT_EQ(b.WriteMergeBlock(), 0u);
        ASSERT_EQ(b.InitArchive(uint32_t(kBaseId), uint32_t(kBaseId >> 32), uint32_t(kBaseId),
                                uint32_t(kBaseId >> 32), index.c_str(), archive.c_str(),
                                StubBackupInfoIndex::kArcPartition),
                  0u);
        b.SetCanIncremented(true);
        ASSERT_EQ(b.Save(), 0u);
        b.Close();
        stubDone();
    }
    // The act 375 record: the volume into the first partition of a new
    // differencing drive over the base, by sector difference.
    std::vector<uint8_t> IncrementRecord(const std::string& base, const std::string& inc,
                                         const std::string& image, CPartition* source) {
        std::vector<uint8_t> r = Record(base, inc, image, 0, 0);
        const uint16_t flags = uint16_t(kIncCopyToVirtual | 0x2 | 0x8 | (1u << 8));
        std::memcpy(r.data() + Req::kOffIncFlags, &flags, 2);
        const uint64_t handle = source->GetHandle();
        std::memcpy(r.data() + Req::kOffSource, &handle, 8);
        ObjID_tag id;
        source->GetID(&id);
        std::memcpy(r.data() + Req::kOffSource + 8, &id, sizeof id);
        return r;
    }
    // The image with its whole chain read into a raw file.
    static uint32_t Flatten(const std::string& image, const std::string& raw) {
        const _STUB_FILE_INFO f = File(image);
        ImageRWBlock* b = nullptr;
        uint32_t r = OpenLocalRWBlock(&f, kVdOpenReadOnly, 0, nullptr, 0, &b);
        if (r != 0 || b == nullptr) {
            return r != 0 ? r : 1;
        }
        std::FILE* out = std::fopen(raw.c_str(), "wb");
        std::vector<uint8_t> buffer(1 << 20);
        const uint64_t total = b->GetNumberOfBytes();
        for (uint64_t at = 0; r == 0 && at < total; at += buffer.size()) {
            const size_t n = size_t(std::min<uint64_t>(buffer.size(), total - at));
            r = b->ReadBytes(at, buffer.data(), n);
            if (r == 0 && std::fwrite(buffer.data(), 1, n, out) != n) {
                r = 1;
            }
        }
        std::fclose(out);
        b->Destroy();
        return r;
    }

    // The first partition's start, as sfdisk reads the table.
    static bool VolumeStart(const std::string& raw, uint64_t* start) {
        std::string out;
        RunShellStdout("sfdisk -d " + Quote(raw) + " | sed -n 's/.*start= *\\([0-9]*\\),.*/\\1/p'",
                       &out);
        return std::sscanf(out.c_str(), "%lu", start) == 1;
    }
    int Fsck(const std::string& raw, uint64_t start) {
        const std::string part = m_work / "part.img";
        return RunShell("dd if=" + Quote(raw) + " of=" + Quote(part) +
                        " bs=512 skip=" + std::to_string(start) + " status=none && fsck.fat -n " +
                        Quote(part) + " >/dev/null 2>&1");
    }

    // The log of the last incremental backup.
    std::string LastRun() {
        const std::string log = ReadFile(m_work / "data/arc.log");
        const size_t at = log.rfind("Load BackupIndexBlock");
        return at == std::string::npos ? log : log.substr(at);
    }

    static constexpr ARCHIV_GUID kBaseId = 0x0000BA5E0000F00Dull;
    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    std::string m_disk;
    uint64_t m_start = 0;
    uint64_t m_sectors = 0;
};

TEST_F(ArcIncrRun, IncrementHoldsTheChangedFiles) {
    const std::string archive = m_work / "base.vbf";
    const std::string base = m_work / "base.vfi";
    const std::string inc = m_work / "inc.vfi";
    const std::string image = m_work / "inc.vhd";
    Backup(archive, base);
    const std::string backedUp = Files(m_disk, m_start);
    Put("B.BIN", 200000, 3);
    Put("C.BIN", 90000, 4);
    const std::string changed = Files(m_disk, m_start);
    ASSERT_NE(changed, backedUp);
    const std::string archiveSha = Sha256Of(archive);

    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CPartition* source = Source();
    ASSERT_NE(source, nullptr);
    std::vector<uint8_t> r = IncrementRecord(base, inc, image, source);
    CBaseObj::m_writeEnable = 1;
    const uint32_t rc = CStubMan::m_pMan->MakeIncrementalBackup(r.data(), r.size(), nullptr);
    CBaseObj::m_writeEnable = 0;
    std::string logs;
    RunShellStdout(
        "find " + Quote(m_work.path()) +
            " -name '*.log' | xargs grep -h -i 'error\\|10060' | grep -v AskPartName | tail -n 30",
        &logs);
    ASSERT_EQ(rc, 0u) << logs;
    uint32_t copied = 0;
    std::memcpy(&copied, r.data() + Req::kOffItemsCopied, 4);
    EXPECT_EQ(copied, 1u);
    const std::string raw = m_work / "inc.raw";
    ASSERT_EQ(Flatten(image, raw), 0u);
    stubDone();

    EXPECT_EQ(Sha256Of(archive), archiveSha) << "the base is only read";
    // The partition archive reads as a disk with one partition: there the
    // changed files, on a clean volume.
    uint64_t at = 0;
    ASSERT_TRUE(VolumeStart(raw, &at));
    EXPECT_EQ(Files(raw, at), changed);
    EXPECT_EQ(Fsck(raw, at), 0);
}

// Act 375 cut after its k-th file write, in a process of its own: the base
// archive is never written, its index still loads, and the next run makes
// a whole increment.
TEST_F(ArcIncrRun, CutAfterEachWrite) {
    const std::string archive = m_work / "base.vbf";
    const std::string base = m_work / "base.vfi";
    const std::string inc = m_work / "inc.vfi";
    const std::string image = m_work / "inc.vhd";
    Backup(archive, base);
    Put("B.BIN", 200000, 3);
    Put("C.BIN", 90000, 4);
    const std::string changed = Files(m_disk, m_start);
    const std::string archiveSha = Sha256Of(archive);
    const std::string saved = m_work / "base.vfi.saved";
    Sh("cp " + Quote(base) + " " + Quote(saved));
    const std::string count = m_work / "writes";

    // One run in a child: writes counted, and the child ends right after
    // the k-th (0: never). Its exit status: 99 when cut, else 0 for a
    // success, 1 for a failure, 2 when the engine did not start.
    auto run = [&](uint64_t k, const std::string& inc, const std::string& image,
                   bool flatten) -> int {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (stubInit(kStubInitIgnoreSIP, m_params) != 0) {
                ::_exit(2);
            }
            uint64_t writes = 0;
            core::HostFileIoOptions options;
            options.afterWrite = [&](uint64_t, size_t) {
                if (++writes == k) {
                    ::_exit(99);
                }
            };
            core::HostFileIo files(options);
            auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
            registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&files));
            CPartition* source = Source();
            if (source == nullptr) {
                ::_exit(2);
            }
            std::vector<uint8_t> r = IncrementRecord(base, inc, image, source);
            CBaseObj::m_writeEnable = 1;
            const uint32_t rc =
                CStubMan::m_pMan->MakeIncrementalBackup(r.data(), r.size(), nullptr);
            CBaseObj::m_writeEnable = 0;
            WriteFile(count, std::to_string(writes));
            if (rc == 0 && flatten && Flatten(image, m_work / "inc.raw") != 0) {
                ::_exit(1);
            }
            ::_exit(rc == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    auto reset = [&] {
        Sh("cp " + Quote(saved) + " " + Quote(base) + " && rm -f " + Quote(inc) + " " +
           Quote(image) + " " + Quote(m_work / "inc.raw") + " " + Quote(m_work / "next.vfi") + " " +
           Quote(m_work / "next.vhd"));
    };
    ASSERT_EQ(run(0, inc, image, false), 0);
    const uint64_t total = std::stoull(ReadFile(count));
    ASSERT_GT(total, 2u);

    int cuts = 0;
    // The first and last few writes, and every n-th between.
    const uint64_t step = total <= 14 ? 1 : total / 10;
    for (uint64_t k = 1; k <= total; k += (k < 4 || k + 4 > total) ? 1 : step) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        reset();
        const int cut = run(k, inc, image, false);
        ASSERT_TRUE(cut == 99 || cut == 0) << cut;
        cuts += cut == 99;
        EXPECT_EQ(Sha256Of(archive), archiveSha);
        {
            const _STUB_FILE_INFO f = File(base);
            CBackupIndexBlock b(nullptr, &f);
            EXPECT_EQ(b.Load(nullptr, false), 0u) << "the base index after the cut";
        }
        // The user's next run, over the base index the cut left. The image
        // of the cut run stays where it was cut: the next one goes beside.
        ASSERT_EQ(run(0, m_work / "next.vfi", m_work / "next.vhd", true), 0) << LastRun();
        uint64_t at = 0;
        ASSERT_TRUE(VolumeStart(m_work / "inc.raw", &at));
        EXPECT_EQ(Files(m_work / "inc.raw", at), changed);
        EXPECT_EQ(Fsck(m_work / "inc.raw", at), 0);
    }
    EXPECT_GT(cuts, 2);
}
}  // namespace
