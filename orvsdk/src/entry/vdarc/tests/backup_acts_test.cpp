// Acts 832 to 895 at the engine's entry: the record each act takes at the
// least, the acts this engine does not have, the full backup's checks in
// virtual mode and its refusals, which write nothing; the size of a new
// drive; and the place a new archive is made in before it replaces one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "entry/vdarc/vdarcstub1_backup.h"
#include "entry/vdarc/vdarcstub1_backup_place.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using Req = _BACKUP_TO_VIRTUAL_DRIVES_INFO;

struct Least {
    int32_t code;
    size_t least;
};

// The least record of each act of the range built here; the others of
// the range answer "Invalid operation code" whatever they are given.
const Least kLeast[] = {
    {833, 5625},
    {834, 2809},
    // Restore and its counts.
    {835, 2214},
    {850, 2214},
    {851, 2214},
    // Queries.
    {848, 1372},
    {849, 1392},
    {852, 9193},
    {853, 4973},
    {854, 2667},
    {855, 28},
    {856, 28},
    {864, 11288},
    {865, 24},
    {866, 24},
    {867, 28},
    // Chain management.
    {857, 2664},
    {858, 2664},
    {859, 2664},
    {860, 2664},
    {861, 2140},
    {862, 2140},
    {863, 2140},
    {868, 2196},
    {871, 22},
    // Export, boot test and conversion.
    {869, 5549},
    {870, 3168},
    {872, 4533},
};

bool HasHandler(int32_t code) {
    return code >= 833 && code <= 872 && !(code >= 836 && code <= 847);
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.push_back(e.path().string());
    }
    return out;
}

// The engine started by the test in a working folder of its own.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
    }
    void TearDown() override {
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    // Disk 0 as the running system's: EFI, Mac and Boot Camp partitions.
    bool AddSystemDisk() {
        return m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"AF00", 12, "Mac"}, {"0700", 0, "BC"}},
                                &m_why);
    }
    // Disk n of `mib` MiB with one data partition over all of it.
    bool AddDisk(uint32_t n, uint32_t mib) {
        return m_mac.AddGptDisk(n, mib, {{"0700", 0, "DATA"}}, &m_why);
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    std::string m_why;
};

class VdBackupActs : public EngineTest {
protected:
    // A record backing up disk `number` into `folder` under `name`.
    std::vector<uint8_t> Record(const std::string& folder, const std::string& name, uint32_t type,
                                unsigned number = 1) {
        std::vector<uint8_t> r(sizeof(Req), 0);
        std::memcpy(r.data() + Req::kOffTarget + offsetof(_STUB_FILE_INFO, path), folder.c_str(),
                    folder.size());
        std::memcpy(r.data() + Req::kOffArchiveName, name.c_str(),
                    std::min<size_t>(name.size(), 80));
        std::memcpy(r.data() + Req::kOffDriveInfo, &type, 4);
        const uint32_t one = 1;
        std::memcpy(r.data() + Req::kOffItemsNumber, &one, 4);
        _BACKUP_TO_VIRTUAL_DRIVES_ITEM item{};
        CDisk* disk = CStubMan::m_pMan->GetComputer()->GetDiskByNumber(number);
        EXPECT_NE(disk, nullptr);
        if (disk != nullptr) {
            item.object.handle = disk->GetHandle();
            CStubMan::m_pMan->GetObjID(disk, &item.object.id);
        }
        item.customFsType = 0xFF;
        std::memcpy(r.data() + Req::kOffItems, &item, sizeof item);
        return r;
    }
    std::string Folder() {
        const std::string f = m_work / "arcs";
        fs::create_directories(f);
        return f;
    }
};

TEST_F(VdBackupActs, RecordLengthsAndActsWithoutHandler) {
    ASSERT_TRUE(AddSystemDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CBaseObj::m_writeEnable = 1;
    for (const Least& l : kLeast) {
        SCOPED_TRACE(l.code);
        EXPECT_EQ(stubAct(0, uint32_t(l.code), nullptr, l.least), api::kEngBadParam);
        // On the heap at its exact size: a read past the end is caught.
        std::vector<uint8_t> shorter(l.least - 1, 0);
        EXPECT_EQ(stubAct(0, uint32_t(l.code), shorter.data(), shorter.size()),
                  api::kEngParamTooSmall);
    }
    std::vector<uint8_t> zeros(16384, 0);
    for (int32_t code = 832; code <= 895; ++code) {
        if (HasHandler(code)) {
            continue;
        }
        SCOPED_TRACE(code);
        EXPECT_EQ(stubAct(0, uint32_t(code), nullptr, 0), api::kEngBadOpCode);
        EXPECT_EQ(stubAct(0, uint32_t(code), zeros.data(), zeros.size()), api::kEngBadOpCode);
    }
    CBaseObj::m_writeEnable = 0;
}

// In virtual mode a valid backup is checked and planned: the default
// container is written back as vvhd, and no file or disk changes.
TEST_F(VdBackupActs, VirtualModeChecksAndWritesNothing) {
    ASSERT_TRUE(AddSystemDisk()) << m_why;
    // The archive goes beside the running system: disk 1 is backed up.
    ASSERT_TRUE(AddDisk(1, 32)) << m_why;
    const std::string image = m_mac / "disks/disk1.img";
    const std::string before = plat::testing::Sha256Of(image);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const std::string folder = Folder();
    std::vector<uint8_t> r = Record(folder, "plan", 0);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(stubAct(0, 833, r.data(), r.size()), 0u);
    uint32_t type = 0;
    std::memcpy(&type, r.data() + Req::kOffDriveInfo, 4);
    EXPECT_EQ(type, 7u);
    EXPECT_TRUE(Entries(folder).empty());
    // The disk that holds the folder is refused as a source.
    std::vector<uint8_t> self = Record(folder, "self", 8, 0);
    EXPECT_EQ(stubAct(0, 833, self.data(), self.size()), api::kEngBackupToItself);
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

// Names that are no single file name, and a container archives cannot
// have, are refused before anything is written, in either mode.
TEST_F(VdBackupActs, RefusedNamesAndContainersWriteNothing) {
    ASSERT_TRUE(AddSystemDisk()) << m_why;
    ASSERT_TRUE(AddDisk(1, 32)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const std::string folder = Folder();
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t code;
    };
    const Case cases[] = {
        {"", 8, api::kEngBadParam},
        {"   ", 8, api::kEngBadParam},
        {".", 8, api::kEngNameInvalidChars},
        {"..", 8, api::kEngNameInvalidChars},
        {"a/b", 8, api::kEngNameInvalidChars},
        {"a:b", 8, api::kEngNameInvalidChars},
        {"a\tb", 8, api::kEngNameInvalidChars},
        {"a*b", 8, api::kEngNameInvalidChars},
        {"ok", 5, api::kEngBadContainerType},
        {"ok", 2, api::kEngBadContainerType},
    };
    for (int write : {0, 1}) {
        CBaseObj::m_writeEnable = uint32_t(write);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(write ? "physical " : "virtual ") + "'" + c.name + "'");
            std::vector<uint8_t> r = Record(folder, c.name, c.type);
            EXPECT_EQ(stubAct(0, 833, r.data(), r.size()), c.code);
            EXPECT_TRUE(Entries(folder).empty());
        }
    }
    CBaseObj::m_writeEnable = 0;
}

// A drive is one cylinder past the disk's whole cylinders, also when the
// disk is already whole cylinders; without a geometry it is the disk.
TEST_F(VdBackupActs, DriveSizeRoundsPastTheLastWholeCylinder) {
    // 63 MiB is 128 cylinders of 16 x 63 sectors exactly.
    ASSERT_TRUE(AddDisk(0, 63)) << m_why;
    ASSERT_TRUE(AddDisk(1, 32)) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CDisk* exact = CStubMan::m_pMan->GetComputer()->GetDiskByNumber(0);
    CDisk* other = CStubMan::m_pMan->GetComputer()->GetDiskByNumber(1);
    ASSERT_NE(exact, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(exact->GetSize(), 129024u);
    exact->SetGeometry(16, 63);
    EXPECT_EQ(vdbackup::DriveBytes(exact), 130032ull * 512);
    other->SetGeometry(16, 63);
    EXPECT_EQ(vdbackup::DriveBytes(other), (65536ull / 1008 + 1) * 1008 * 512);
    other->SetGeometry(0, 0);
    EXPECT_EQ(vdbackup::DriveBytes(other), 65536ull * 512);
}

// The place a new archive is written in before it takes the archive's
// name, over the host's own folders.
class ArchivePlaceTest : public ::testing::Test {
protected:
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    plat::testing::TempDir m_dir;
};

TEST_F(ArchivePlaceTest, NewArchiveTakesItsNameOnlyOnCommit) {
    const std::string folder = m_dir / "A";
    {
        vdbackup::ArchivePlace place(folder);
        ASSERT_EQ(place.Prepare(nullptr, nullptr), 0u);
        EXPECT_FALSE(place.Replaces());
        Write(place.Work() + "/hdd-0.vhdx", "drive");
        Write(place.Work() + "/A.vfi", "index");
        EXPECT_FALSE(fs::exists(folder));
        ASSERT_EQ(place.Commit(nullptr, "A.vfi", nullptr), 0u);
    }
    EXPECT_EQ(Read(folder + "/A.vfi"), "index");
    EXPECT_EQ(Read(folder + "/hdd-0.vhdx"), "drive");
    // Nothing of the work is left: no mark, no hidden folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir.path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"A"});
    EXPECT_FALSE(fs::exists(folder + "/.orv-backup-work"));
}

TEST_F(ArchivePlaceTest, OldArchiveStaysUntilTheNewOneStands) {
    const std::string folder = m_dir / "A";
    Write(folder + "/A.vfi", "old index");
    Write(folder + "/hdd-0.vhdx", "old drive");
    {
        // A backup that fails leaves the old archive as it was.
        vdbackup::ArchivePlace place(folder);
        ASSERT_EQ(place.Prepare(nullptr, nullptr), 0u);
        EXPECT_TRUE(place.Replaces());
        Write(place.Work() + "/hdd-0.vhdx", "half a drive");
    }
    EXPECT_EQ(Read(folder + "/A.vfi"), "old index");
    EXPECT_EQ(Read(folder + "/hdd-0.vhdx"), "old drive");
    EXPECT_FALSE(fs::exists(vdbackup::ArchivePlace::WorkName(folder)));
    {
        vdbackup::ArchivePlace place(folder);
        ASSERT_EQ(place.Prepare(nullptr, nullptr), 0u);
        Write(place.Work() + "/hdd-0.vhdx", "new drive");
        Write(place.Work() + "/A.vfi", "new index");
        EXPECT_EQ(Read(folder + "/A.vfi"), "old index");
        ASSERT_EQ(place.Commit(nullptr, "A.vfi", nullptr), 0u);
    }
    EXPECT_EQ(Read(folder + "/A.vfi"), "new index");
    EXPECT_EQ(Read(folder + "/hdd-0.vhdx"), "new drive");
    EXPECT_FALSE(fs::exists(vdbackup::ArchivePlace::WorkName(folder)));
    EXPECT_FALSE(fs::exists(vdbackup::ArchivePlace::AsideName(folder)));
}

// What a cut leaves at each point is put right by the next backup there:
// a work folder goes, an old archive moved aside comes back or, once the
// new one stands, goes.
TEST_F(ArchivePlaceTest, LeftoversOfACutArePutRight) {
    const std::string folder = m_dir / "A";
    const std::string work = vdbackup::ArchivePlace::WorkName(folder);
    const std::string aside = vdbackup::ArchivePlace::AsideName(folder);
    struct Case {
        const char* what;
        bool archive;       // A/ holds an archive
        bool workMarked;    // .A.new is a marked work folder
        bool workIndexed;   // .A.new holds an old archive exchanged out
        bool aside;         // .A.old holds the old archive
        const char* after;  // A/A.vfi afterwards, "" none
    };
    const Case cases[] = {
        {"cut while writing the first archive", false, true, false, false, ""},
        {"cut while writing over an archive", true, true, false, false, "old"},
        {"cut after the exchange", true, false, true, false, "new"},
        {"cut between the two renames", false, false, false, true, "old"},
        {"cut after the two renames", true, false, false, true, "new"},
        {"cut between making the work folder and marking it", true, false, false, false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir.path());
        fs::create_directories(m_dir.path());
        if (c.archive) {
            Write(folder + "/A.vfi", c.workIndexed || c.aside ? "new" : "old");
        }
        if (c.workMarked) {
            Write(work + "/.orv-backup-work", "");
            Write(work + "/hdd-0.vhdx", "part");
        }
        if (c.workIndexed) {
            Write(work + "/A.vfi", "old");
        }
        if (c.aside) {
            Write(aside + "/A.vfi", "old");
        }
        if (!c.workMarked && !c.workIndexed) {
            fs::create_directories(work);  // left empty
        }
        vdbackup::ArchivePlace place(folder);
        ASSERT_EQ(place.Prepare(nullptr, nullptr), 0u);
        EXPECT_EQ(fs::exists(folder + "/A.vfi") ? Read(folder + "/A.vfi") : "", c.after);
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_FALSE(fs::exists(work + "/A.vfi"));
        EXPECT_FALSE(fs::exists(work + "/hdd-0.vhdx"));
    }
}

// Only folders the product made, directly below the chosen folder, are
// removed; a link inside is removed, never followed.
TEST_F(ArchivePlaceTest, RemovesOnlyItsOwnFolders) {
    const std::string parent = m_dir / "p";
    Write(m_dir / "outside/keep.txt", "keep");
    Write(parent + "/plain/file", "x");
    Write(parent + "/arc/arc.vfi", "index");
    fs::create_directory_symlink(m_dir / "outside", parent + "/arc/link");
    Write(parent + "/arc/sub/deep", "x");
    EXPECT_FALSE(vdbackup::RemoveOwnedTree(parent, parent + "/plain", "plain.vfi"));
    EXPECT_TRUE(fs::exists(parent + "/plain/file"));
    EXPECT_FALSE(vdbackup::RemoveOwnedTree(parent, parent + "/arc/sub", "arc.vfi"));
    EXPECT_FALSE(vdbackup::RemoveOwnedTree(parent, m_dir / "outside", "keep.txt"));
    EXPECT_FALSE(vdbackup::RemoveOwnedTree(parent, parent + "/..", "p.vfi"));
    EXPECT_TRUE(vdbackup::RemoveOwnedTree(parent, parent + "/arc", "arc.vfi"));
    EXPECT_FALSE(fs::exists(parent + "/arc"));
    EXPECT_EQ(Read(m_dir / "outside/keep.txt"), "keep");
}

}  // namespace
