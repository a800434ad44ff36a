// Boot sector and copy that differ, on mkntfs volumes with files: a
// writable mount restores the one that cannot be trusted from the one that
// can and writes nothing when neither can; the check finds the same, and
// repairs it only with fix. ntfs-3g's tools judge the results, the files
// read back the same, and a cut during the mend leaves a volume the next
// mount finishes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"

namespace {

using namespace chk_kit;

constexpr uint64_t kBytes = 32ull << 20;
const std::vector<std::string> kFiles = {"/a.bin", "/b.bin"};

// A volume with two files, made once and copied for each case.
const std::string& Pristine() {
    static plat::testing::TempDir dir;
    static std::string made;
    if (!made.empty())
        return made;
    const std::string img = dir / "base.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = kBytes;
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, kFiles[0], 70000, 1));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, kFiles[1], 300000, 2));
    return made = img;
}

std::string CopyOf(const plat::testing::TempDir& dir, const std::string& from,
                   const std::string& name) {
    const std::string to = dir / name;
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(from) + " " + Quote(to)), 0);
    return to;
}

struct Mount {
    Result result = api::kErrFailed;
    bool readOnly = false;  // the mounted volume refuses writes
    uint64_t writes = 0;
    std::string log;
};

// A writable mount and its teardown, the device cut after `limit` writes.
Mount MountWritable(const std::string& img, uint64_t limit = ~uint64_t{0}) {
    testing_services::EngineServices env;
    ntfs_test::FileDevice dev(img);
    dev.writeLimit = limit;
    VOZD::CFileSystem* fs = VOZD::CreateFsNtfs(env.mm, env.strings, nullptr, env.log);
    auto* vol = static_cast<VOZD::CFileSystemNtfs*>(fs);
    api::IDeviceRWBlock* devices[1] = {&dev};
    Mount m;
    m.result = vol->Init(devices, 1, 0, nullptr);
    if (m.result == api::kOk)
        m.readOnly = vol->CheckWritable() == api::kErrReadOnly;
    fs->Destroy();
    m.writes = dev.writeCalls;
    m.log = env.Lines();
    return m;
}

std::string Primary(const std::string& img) {
    return ReadAt(img, 0, 512);
}
std::string Backup(const std::string& img) {
    return ReadAt(img, kBytes - 512, 512);
}

// The volume as ntfs-3g's tools see it: both accept it and the files read
// as they were made.
void ExpectToolsAccept(const std::string& img, const std::map<std::string, std::string>& sums) {
    std::string out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
    EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
    for (const auto& [file, sum] : sums)
        EXPECT_EQ(CatSha(img, file), sum) << file;
}

std::map<std::string, std::string> Sums(const std::string& img) {
    std::map<std::string, std::string> sums;
    for (const std::string& f : kFiles)
        sums[f] = CatSha(img, f);
    return sums;
}

// ---------------------------------------------------------------------------
// Damages

void Patch(const std::string& img, uint64_t at, uint8_t value) {
    ASSERT_TRUE(WriteAt(img, at, std::string(1, char(value))));
}
void PrimaryJump(const std::string& img, const Geometry&) {
    Patch(img, 0, 0x00);
}
void PrimaryOem(const std::string& img, const Geometry&) {
    Patch(img, 6, 'X');
}
void PrimaryClusterSize(const std::string& img, const Geometry&) {
    Patch(img, 0x0D, 0x04);
}
// A cluster in the free space at the volume's end: zeros, no record.
void PrimaryMftOnFreeSpace(const std::string& img, const Geometry& g) {
    std::string b = Primary(img);
    PutLe(b, 0x30, 8, g.totalSectors * g.sector / g.cluster - 16);
    ASSERT_TRUE(WriteAt(img, 0, b));
}
// A size smaller by an eighth: $MFT and its mirror stay inside, and the
// sector it names for the copy is one of the volume's own clusters.
void PrimaryShorter(const std::string& img, const Geometry& g) {
    std::string b = Primary(img);
    PutLe(b, 0x28, 8, g.totalSectors - g.totalSectors / 8);
    ASSERT_TRUE(WriteAt(img, 0, b));
}
void BackupJump(const std::string& img, const Geometry&) {
    Patch(img, kBytes - 512, 0x00);
}
void BackupOem(const std::string& img, const Geometry&) {
    Patch(img, kBytes - 512 + 6, 'X');
}
void BackupClusterSize(const std::string& img, const Geometry&) {
    Patch(img, kBytes - 512 + 0x0D, 0x04);
}
void BackupZeroed(const std::string& img, const Geometry&) {
    ASSERT_TRUE(WriteAt(img, kBytes - 512, std::string(512, '\0')));
}

// What a writable mount leaves of the two copies.
enum class Mend { kPrimaryFromBackup, kBackupFromPrimary, kNothing };

struct BootCase {
    const char* what;
    std::vector<void (*)(const std::string&, const Geometry&)> damage;
    Result mount;           // the writable mount's answer
    Mend mend;              // what it writes
    bool readOnly;          // the mounted volume refuses writes
    uint32_t fixStatus;     // the check with fix on the damaged volume
    const char* checkSays;  // what the check without fix says of it
};

const BootCase kCases[] = {
    {"sector 0's jump byte",
     {PrimaryJump},
     api::kOk,
     Mend::kPrimaryFromBackup,
     false,
     VOZD::kCheckRepaired,
     "Reading second NTFS boot sector instead."},
    {"sector 0's OEM id",
     {PrimaryOem},
     api::kErrNotRecognised,
     Mend::kNothing,
     false,
     VOZD::kCheckRepaired,
     "Reading second NTFS boot sector instead."},
    {"sector 0's cluster size",
     {PrimaryClusterSize},
     api::kErrInconsistent,
     Mend::kNothing,
     false,
     VOZD::kCheckRepaired,
     "Reading second NTFS boot sector instead."},
    {"sector 0's $MFT cluster on free space",
     {PrimaryMftOnFreeSpace},
     api::kErrInconsistent,
     Mend::kNothing,
     false,
     VOZD::kCheckRepaired,
     "Reading second NTFS boot sector instead."},
    {"sector 0's size shorter",
     {PrimaryShorter},
     api::kOk,
     Mend::kNothing,
     true,
     VOZD::kCheckRepaired,
     "Reading second NTFS boot sector instead."},
    {"both: sector 0's jump, the copy's OEM id",
     {PrimaryJump, BackupOem},
     api::kOk,
     Mend::kNothing,
     false,
     VOZD::kCheckErrorsLeft,
     "which one holds cannot be told"},
    {"both: sector 0's jump, the copy's cluster size",
     {PrimaryJump, BackupClusterSize},
     api::kOk,
     Mend::kNothing,
     true,
     VOZD::kCheckErrorsLeft,
     "which one holds cannot be told"},
    {"the copy's jump byte",
     {BackupJump},
     api::kOk,
     Mend::kBackupFromPrimary,
     false,
     VOZD::kCheckRepaired,
     "The copy of the NTFS boot sector differs from it."},
    {"the copy zeroed",
     {BackupZeroed},
     api::kOk,
     Mend::kBackupFromPrimary,
     false,
     VOZD::kCheckRepaired,
     "The copy of the NTFS boot sector differs from it."},
};

void PrintTo(const BootCase& c, std::ostream* os) {
    *os << c.what;
}

std::string Name(const char* what) {
    std::string n;
    for (const char* c = what; *c != 0; ++c)
        n += std::isalnum(uint8_t(*c)) ? *c : '_';
    return n;
}

class BootCopies : public ::testing::TestWithParam<BootCase> {
protected:
    void SetUp() override {
        ORV_NTFS_TOOL("mkntfs");
        ORV_NTFS_TOOL("ntfscp");
        ORV_NTFS_TOOL("ntfscat");
        ORV_NTFS_TOOL("ntfsfix");
        ORV_NTFS_TOOL("ntfsresize");
        m_sums = Sums(Pristine());
        m_goodPrimary = Primary(Pristine());
        m_goodBackup = Backup(Pristine());
        ASSERT_EQ(m_goodPrimary, m_goodBackup);
        m_damaged = CopyOf(m_dir, Pristine(), "damaged.img");
        const Geometry g = ReadGeometry(m_damaged);
        for (auto* d : GetParam().damage)
            d(m_damaged, g);
        m_damagedPrimary = Primary(m_damaged);
        m_damagedBackup = Backup(m_damaged);
    }

    // The copies after a complete mend.
    void ExpectMended(const std::string& img) {
        switch (GetParam().mend) {
            case Mend::kPrimaryFromBackup:
                EXPECT_EQ(Backup(img), m_damagedBackup) << "the sound copy was written";
                EXPECT_EQ(Primary(img), m_damagedBackup) << "sector 0 is not its copy";
                break;
            case Mend::kBackupFromPrimary:
                EXPECT_EQ(Primary(img), m_damagedPrimary);
                EXPECT_EQ(Backup(img), m_damagedPrimary);
                break;
            case Mend::kNothing:
                EXPECT_EQ(Primary(img), m_damagedPrimary);
                EXPECT_EQ(Backup(img), m_damagedBackup);
                break;
        }
    }

    plat::testing::TempDir m_dir;
    std::map<std::string, std::string> m_sums;
    std::string m_goodPrimary, m_goodBackup;
    std::string m_damaged, m_damagedPrimary, m_damagedBackup;
};

TEST_P(BootCopies, WritableMountKeepsTheSoundCopy) {
    const BootCase& c = GetParam();
    const std::string img = CopyOf(m_dir, m_damaged, "mount.img");
    const std::string before = plat::testing::SparseSha256Of(img);
    const Mount m = MountWritable(img);
    EXPECT_EQ(m.result, c.mount);
    EXPECT_EQ(m.readOnly, c.readOnly) << m.log;
    ExpectMended(img);
    if (c.mend == Mend::kNothing) {
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before)
            << "a mount with nothing to mend wrote";
        return;
    }
    EXPECT_EQ(m.writes, 1u) << "the mend writes one sector";
    EXPECT_EQ(Primary(img), m_goodPrimary);
    ExpectToolsAccept(img, m_sums);
    const CheckRun after = CheckImage(img, false);
    EXPECT_EQ(after.status, VOZD::kCheckClean) << after.text;
    // The mend is done once.
    EXPECT_EQ(MountWritable(img).writes, 0u);
}

TEST_P(BootCopies, CheckFindsItAndRepairsOnlyWithFix) {
    const BootCase& c = GetParam();
    const std::string img = CopyOf(m_dir, m_damaged, "check.img");
    const std::string before = plat::testing::SparseSha256Of(img);
    const CheckRun found = CheckImage(img, false);
    EXPECT_EQ(found.result, api::kOk);
    EXPECT_EQ(found.status, VOZD::kCheckErrorsLeft) << found.text;
    EXPECT_TRUE(found.said(c.checkSays)) << found.text;
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a check without fix wrote";

    const CheckRun fixed = CheckImage(img, true);
    EXPECT_EQ(fixed.result, api::kOk);
    EXPECT_EQ(fixed.status, c.fixStatus) << fixed.text;
    if (c.fixStatus != VOZD::kCheckRepaired) {
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a check left undecided wrote";
        return;
    }
    EXPECT_EQ(Primary(img), Backup(img));
    EXPECT_EQ(CheckImage(img, false).status, VOZD::kCheckClean);
    ExpectToolsAccept(img, m_sums);
}

// The mend's write cut at every point: the copy that was sound stays so,
// and the next writable mount finishes what the cut one left.
class BootCopiesCut : public BootCopies {};

TEST_P(BootCopiesCut, CutMendIsFinishedByTheNextMount) {
    const BootCase& c = GetParam();
    const uint64_t writes = MountWritable(CopyOf(m_dir, m_damaged, "count.img")).writes;
    ASSERT_GT(writes, 0u);
    for (uint64_t k = 0; k <= writes; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = CopyOf(m_dir, m_damaged, "cut.img");
        (void)MountWritable(img, k);
        if (c.mend == Mend::kPrimaryFromBackup)
            EXPECT_EQ(Backup(img), m_damagedBackup);
        else
            EXPECT_EQ(Primary(img), m_damagedPrimary);
        EXPECT_EQ(MountWritable(img).result, api::kOk);
        ExpectMended(img);
        ExpectToolsAccept(img, m_sums);
    }
}

// The check's repair cut at every write: the next check finishes it.
class BootCopiesCheckCut : public BootCopies {};

TEST_P(BootCopiesCheckCut, CutRepairIsFinishedByTheNextCheck) {
    const uint64_t writes = CheckImage(CopyOf(m_dir, m_damaged, "count.img"), true).writes;
    ASSERT_GT(writes, 0u);
    for (uint64_t k = 0; k <= writes; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = CopyOf(m_dir, m_damaged, "cut.img");
        (void)CheckImage(img, true, k);
        const CheckRun again = CheckImage(img, true);
        EXPECT_EQ(again.result, api::kOk);
        EXPECT_TRUE(again.status == VOZD::kCheckRepaired || again.status == VOZD::kCheckClean)
            << again.text;
        EXPECT_EQ(CheckImage(img, false).status, VOZD::kCheckClean);
        EXPECT_EQ(Primary(img), Backup(img));
        ExpectToolsAccept(img, m_sums);
    }
}

std::vector<BootCase> Mended() {
    std::vector<BootCase> out;
    for (const BootCase& c : kCases)
        if (c.mend != Mend::kNothing)
            out.push_back(c);
    return out;
}

std::vector<BootCase> Repaired() {
    std::vector<BootCase> out;
    for (const BootCase& c : kCases)
        if (c.fixStatus == VOZD::kCheckRepaired)
            out.push_back(c);
    return out;
}

std::string CaseName(const ::testing::TestParamInfo<BootCase>& info) {
    return Name(info.param.what);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, BootCopies, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Ntfs, BootCopiesCut, ::testing::ValuesIn(Mended()), CaseName);
INSTANTIATE_TEST_SUITE_P(Ntfs, BootCopiesCheckCut, ::testing::ValuesIn(Repaired()), CaseName);

// A volume shorter than its device: the device's last sector is no copy
// of it, and the mount leaves it as it is.
TEST(BootCopiesPlace, LastSectorOfALongerDeviceIsLeftAlone) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = dir / "short.img";
    ASSERT_EQ(
        RunShell("truncate -s 16M " + Quote(img) + " && mkntfs -F -f -q " + Quote(img) + " 20000"),
        0);
    ASSERT_TRUE(WriteAt(img, (16 << 20) - 512, std::string(512, '\x5A')));
    const std::string before = plat::testing::SparseSha256Of(img);
    const Mount m = MountWritable(img);
    EXPECT_EQ(m.result, api::kOk);
    EXPECT_FALSE(m.readOnly);
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
}

// $MFT's record 0 damaged where its copy is whole: the mount takes the
// first records from $MFTMirr, and the mirror's mend never writes the
// damaged record over its copy, which the check restores $MFT from.
TEST(BootCopiesPlace, DamagedMftRecordNeverGoesOverItsCopy) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "mft.img");
    const auto sums = Sums(img);
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 0);
    const size_t si = r.Find(0x10);
    ASSERT_NE(si, 0u);
    r.bytes[si + 8] = r.bytes[si + 9] = 0x40;  // non-resident, a name past its end
    ASSERT_TRUE(r.Save());
    const std::string mirror = ReadAt(img, g.mirrLcn * g.cluster, 4 * g.record);
    (void)MountWritable(img);
    EXPECT_EQ(ReadAt(img, g.mirrLcn * g.cluster, 4 * g.record), mirror);
    const CheckRun fixed = CheckImage(img, true);
    EXPECT_EQ(fixed.status, VOZD::kCheckRepaired) << fixed.text;
    EXPECT_EQ(CheckImage(img, false).status, VOZD::kCheckClean);
    ExpectToolsAccept(img, sums);
}

// Windows hibernated, or shut down with fast start-up, keeps its own view
// of the volume: a copy that differs is left for it too.
TEST(BootCopiesPlace, HibernatedWindowsIsNotMended) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "hiber.img");
    const std::string src = dir / "hiberfil.sys";
    ASSERT_TRUE(plat::testing::WriteFile(src, "hibr" + std::string(4092, '\0')));
    ASSERT_EQ(RunShell("ntfscp -f " + Quote(img) + " " + Quote(src) + " hiberfil.sys"), 0);
    BackupJump(img, ReadGeometry(img));
    const std::string before = plat::testing::SparseSha256Of(img);
    const Mount m = MountWritable(img);
    EXPECT_EQ(m.result, api::kOk);
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
}

}  // namespace
