// The backup-set run through the engine's own archive operations, on a
// simulated Mac whose second disk is backed up into a host folder: real
// archives are written, found again as the newest set, and cleared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_backup.h"
#include "entry/job/tests/backup_fake.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace job_backup_test {
namespace {

namespace fs = std::filesystem;
using Req = _BACKUP_TO_VIRTUAL_DRIVES_INFO;

class BackupEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk");
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        m_changedDir = true;
        std::snprintf(m_params + 8, sizeof m_params - 8, "%s", (m_work / "data").c_str());
        fs::create_directories(m_work / "data/storage/jdb");
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(
            0, 32, {{"EF00", 8, "EFI"}, {"AF00", 12, "Mac"}, {"0700", 0, "BC"}}, &why))
            << why;
        ASSERT_TRUE(m_mac.AddGptDisk(1, 32, {{"0700", 0, "DATA"}}, &why)) << why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        m_started = true;
        CBaseObj::m_writeEnable = 1;
        m_target = m_work / "arcs";
        fs::create_directories(m_target);
        m_dirs.AddTail(new _STUB_FILE_INFO(Loc(m_target + "/Nightly")));
    }
    void TearDown() override {
        delete m_archive;
        CBaseObj::m_writeEnable = 0;
        if (m_started) {
            stubDone();
        }
        if (m_changedDir) {
            ASSERT_EQ(::chdir(m_old), 0);
        }
    }

    // A job of act 833 backing up disk 1, keeping sets of `setSize`.
    std::vector<uint8_t> Job(uint32_t setSize) {
        JobRecord job(m_target, "Nightly", kChainIncrements, setSize, kRetentionNone, 0);
        std::vector<uint8_t> r = job.raw;
        const uint32_t one = 1;
        std::memcpy(r.data() + Req::kOffItemsNumber, &one, 4);
        _BACKUP_TO_VIRTUAL_DRIVES_ITEM item{};
        CDisk* disk = CStubMan::m_pMan->GetComputer()->GetDiskByNumber(1);
        EXPECT_NE(disk, nullptr);
        if (disk != nullptr) {
            item.object.handle = disk->GetHandle();
            CStubMan::m_pMan->GetObjID(disk, &item.object.id);
        }
        item.customFsType = 0xFF;
        std::memcpy(r.data() + Req::kOffItems, &item, sizeof item);
        return r;
    }

    uint32_t Do(std::vector<uint8_t>& job, Job_Action action) {
        delete m_archive;
        m_archive = nullptr;
        m_reset = false;
        return Stub_JobSupp_JobBackup(CStubMan::m_pMan, action, job.data(), 833, "", &m_archive,
                                      &m_retention, false, false, &m_reset, nullptr, &m_dirs,
                                      &m_log, kJob, nullptr, 0, nullptr, nullptr);
    }

    static constexpr const char* kJob = "11111111-2222-3333-4444-555555555555";
    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    std::string m_target;
    PtrsList<_STUB_FILE_INFO> m_dirs;
    CaptureLog m_log;
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* m_archive = nullptr;
    uint32_t m_retention = 0;
    bool m_reset = false;

private:
    char m_old[4096] = {};
    alignas(8) char m_params[1040] = {};
    bool m_changedDir = false;
    bool m_started = false;
};

TEST_F(BackupEngine, RunsWriteArchivesThatTheNextRunFindsAndTheClearLeavesUnowned) {
    std::vector<uint8_t> job = Job(1);
    ASSERT_EQ(Do(job, kJobActionRun), 0u) << m_log.text();
    ASSERT_NE(m_archive, nullptr);
    const std::string first = m_archive->location.path;
    EXPECT_EQ(access(first.c_str(), R_OK), 0) << first;
    EXPECT_TRUE(m_log.Has("Create new base archive ... Ok\n"));
    const std::vector<std::string> sets = Folders(m_target + "/Nightly");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(first, m_target + "/Nightly/" + sets[0] + "/" + sets[0] + ".vfi");

    // The next run reads the set back as the newest; set size 1 starts
    // another.
    sleep(1);
    ASSERT_EQ(Do(job, kJobActionRun), 0u) << m_log.text();
    EXPECT_TRUE(m_log.Has("Backup set found               : '" + first + "'\n")) << m_log.text();
    EXPECT_TRUE(m_log.Has("Last backup set size           : 1\n"));
    EXPECT_EQ(Folders(m_target + "/Nightly").size(), 2u);

    // No history records these archives as the job's: the clear keeps them.
    EXPECT_EQ(Do(job, kJobActionClear), 0u);
    EXPECT_EQ(Folders(m_target + "/Nightly").size(), 2u) << m_log.text();
    EXPECT_TRUE(m_log.Has("is not recorded as this job's")) << m_log.text();
}

}  // namespace
}  // namespace job_backup_test

namespace job_backup_test {
namespace {

// A set with room is continued: the history the chain lacks is made
// again, the increment is tried over the set's newest archive, and when the
// disk cannot take one (its partition has no file system to compare) a new
// set is started, so that the run still leaves a backup.
TEST_F(BackupEngine, ASetWithRoomIsContinuedOrReplaced) {
    std::vector<uint8_t> job = Job(3);
    ASSERT_EQ(Do(job, kJobActionRun), 0u) << m_log.text();
    sleep(1);
    ASSERT_EQ(Do(job, kJobActionRun), 0u) << m_log.text();
    EXPECT_TRUE(m_log.Has("structure in jobs database ... Ok\n")) << m_log.text();
    EXPECT_TRUE(m_log.Has("!!!Error: Create new incremental archive ... Failed")) << m_log.text();
    EXPECT_TRUE(m_reset);
    EXPECT_EQ(Folders(m_target + "/Nightly").size(), 2u);
}

}  // namespace
}  // namespace job_backup_test

namespace job_backup_test {
namespace {

// Lists of NUL-ended texts, ended by an empty text.
std::vector<std::string> Masks(const char* list) {
    std::vector<std::string> out;
    for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
        out.emplace_back(p);
    }
    return out;
}

TEST_F(BackupEngine, NewArchivesLeaveTheJobFoldersOutOfTheBackup) {
    PtrsList<_STUB_FILE_INFO> dirs;
    dirs.AddTail(new _STUB_FILE_INFO(Loc("/srv/arcs/A")));
    dirs.AddTail(new _STUB_FILE_INFO(Loc("/srv/arcs/B")));
    static const char kOld[] = "/SRV/ARCS/a\0*.tmp\0";
    uint32_t error = 0;
    const uint64_t before = CStubMan::m_pMan->CreateCustomList(kOld, sizeof kOld, &error);
    ASSERT_NE(before, 0u) << error;
    uint64_t id = before;
    char label[512] = {};
    char name[80] = {};
    char target[kStubPathSize] = "/srv/arcs";
    ASSERT_EQ(Stub_JobSupp_JobBackup_SetOptions(CStubMan::m_pMan, label, sizeof label, "Nightly",
                                                target, name, sizeof name, &dirs, &id),
              0u);
    EXPECT_NE(id, before);
    EXPECT_EQ(Masks(static_cast<const char*>(CStubMan::GetCustomList(id))),
              (std::vector<std::string>{"/SRV/ARCS/a", "*.tmp", "/srv/arcs/B"}))
        << "each job folder once, compared without case";
    EXPECT_STREQ(target, "/srv/arcs/Nightly");
    EXPECT_EQ(std::string(name).rfind("Nightly_20", 0), 0u) << name;
    EXPECT_NE(std::strchr(label, '/'), nullptr) << label;

    // A label given stays; a name that is not one file name is refused.
    std::snprintf(label, sizeof label, "%s", "mine");
    char bad[kStubPathSize] = "/srv/arcs";
    EXPECT_EQ(Stub_JobSupp_JobBackup_SetOptions(CStubMan::m_pMan, label, sizeof label, "../up", bad,
                                                nullptr, 0, nullptr, nullptr),
              api::kEngPathNotValid);
    EXPECT_STREQ(label, "mine");
    EXPECT_STREQ(bad, "");
}

}  // namespace
}  // namespace job_backup_test
