// The backup-set run over folder archives: which runs add increments and
// which open new sets, the changes that reset a chain, retention by count
// and by free space, the clear, and what is never deleted (archives that
// cannot be read, archives of another job).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "entry/job/tests/backup_fake.h"

namespace job_backup_test {
namespace {

constexpr uint64_t kDay = 86400;
constexpr uint64_t kT0 = 1798000000;  // 2026-12-23 04:26:40 UTC

// Gives each test its own root folder, a fake on top of it and a fixed clock. Only the target
// folder is created; the job folder "Nightly" is missing until a run or MakeSet creates it.
class BackupRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected set names contain a written-out time, so the zone is pinned to keep them
        // the same on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orv_job_backup_XXXXXX";
        // mkdtemp replaces the X characters in the string itself. The root is stored only after
        // that succeeded; otherwise TearDown gets an empty path, for which RemoveTree does
        // nothing.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_target = m_root + "/jobs";
        m_storage = m_target + "/Nightly";
        mkdir(m_target.c_str(), 0700);
        m_fake = std::make_unique<FakeArchives>(m_root);
        m_fake->now = kT0;
        Stub_JobSupp_JobBackup_SetArchives(m_fake.get());
        m_dirs.AddTail(new _STUB_FILE_INFO(Loc(m_storage)));
    }
    void TearDown() override {
        // Takes the fake out of use before the fixture destroys it.
        Stub_JobSupp_JobBackup_SetArchives(nullptr);
        delete m_archive;
        RemoveTree(m_root);
    }

    // One run (or clear) of the job; the clock moves on an hour after it.
    uint32_t Do(JobRecord& job, Job_Action action = kJobActionRun, bool reset = false) {
        // Cleared here so that each run's outcome can be checked on its own. The archive pointer,
        // the integrity flag and the log carry over from run to run.
        m_chainWasReset = false;
        m_retention = 0;
        const uint32_t r =
            Stub_JobSupp_JobBackup(nullptr, action, job.data(), 833, "hist", &m_archive,
                                   &m_retention, reset, false, &m_chainWasReset, &m_check, &m_dirs,
                                   &m_log, m_fake->jobGuid.c_str(), nullptr, 0, nullptr, nullptr);
        // The clock moves even after a failed run. Set names go down to the second, so without
        // this step two bases in a row would clash in the fake's mkdir.
        m_fake->now += 3600;
        return r;
    }

    // The number of archives in each set folder, oldest name first.
    std::vector<int> Sets() {
        std::vector<int> out;
        for (const std::string& f : Folders(m_storage)) {
            // An entry without an index of its own name reads as empty text and so counts 0
            // archives.
            const std::string index = m_storage + "/" + f + "/" + f + ".vfi";
            const std::string text = Slurp(index);
            int n = 0;
            for (size_t at = text.find("item "); at != std::string::npos;
                 at = text.find("item ", at + 1)) {
                ++n;
            }
            out.push_back(n);
        }
        return out;
    }

    std::string m_root;
    std::string m_target;
    std::string m_storage;
    std::unique_ptr<FakeArchives> m_fake;
    PtrsList<_STUB_FILE_INFO> m_dirs;
    CaptureLog m_log;
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* m_archive = nullptr;
    uint32_t m_retention = 0;
    bool m_chainWasReset = false;
    bool m_check = false;
};

// With a set size of 3, run 1 writes a base, runs 2 and 3 add increments, and run 4 finds the set
// full. That makes sets of 3 and 1, two bases and two increments.
TEST_F(BackupRun, IncrementsFillASetThenANewSetStarts) {
    JobRecord job(m_target, "Nightly", kChainIncrements, 3, kRetentionNone, 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Do(job), 0u) << m_log.text();
        EXPECT_FALSE(m_chainWasReset) << "run " << i << ": a full set is no reset";
    }
    EXPECT_EQ(Sets(), (std::vector<int>{3, 1}));
    EXPECT_EQ(m_fake->bases, 2);
    EXPECT_EQ(m_fake->increments, 2);
    EXPECT_EQ(Folders(m_storage).front(), "Nightly_2026-12-23_04-26-40");
    ASSERT_NE(m_archive, nullptr);
    // The fourth run starts three hours after 04:26:40, hence the 07-26-40 in the name.
    EXPECT_NE(std::string(m_archive->location.path).find("Nightly_2026-12-23_07-26-40.vfi"),
              std::string::npos)
        << "the archive out names the last base written";
    EXPECT_FALSE(m_log.Has("Resetting chain"));
}

// Every one of these makes each run a new base.
TEST_F(BackupRun, PoliciesWithoutIncrementsMakeABaseEveryRun) {
    struct Case {
        const char* what;
        uint8_t chain;
        uint32_t setSize;
        bool policy;
    } cases[] = {
        {"no policy flag", kChainIncrements, 5, false},
        {"base archive only", kChainBaseOnly, 5, true},
        {"set size 0", kChainIncrements, 0, true},
        {"set size 1", kChainDifferents, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by the cases, so the sets of the previous case have to go before
        // the next one is counted.
        RemoveTree(m_storage);
        JobRecord job(m_target, "Nightly", c.chain, c.setSize, kRetentionNone, 0, c.policy);
        ASSERT_EQ(Do(job), 0u);
        ASSERT_EQ(Do(job), 0u);
        EXPECT_FALSE(m_chainWasReset);
        EXPECT_EQ(Sets(), (std::vector<int>{1, 1}));
    }
    // Checked once after the loop, since the counter adds up over all the cases.
    EXPECT_EQ(m_fake->increments, 0);
}

TEST_F(BackupRun, ResetRequestStartsANewSetOnlyWhenThereIsOne) {
    JobRecord job(m_target, "Nightly", kChainIncrements, 5, kRetentionNone, 0);
    ASSERT_EQ(Do(job, kJobActionRun, true), 0u);
    EXPECT_FALSE(m_chainWasReset) << "no set yet: nothing to reset";
    // The same request now meets the set made by the first run, so it counts as a reset and gives
    // a second set of one archive.
    ASSERT_EQ(Do(job, kJobActionRun, true), 0u);
    EXPECT_TRUE(m_chainWasReset);
    EXPECT_TRUE(m_log.Has("Setting flag for force resetting chain.\n"));
    EXPECT_TRUE(m_log.Has("Resetting chain and create new full image backup.\n"));
    EXPECT_EQ(Sets(), (std::vector<int>{1, 1}));
}

// A change of the job that the set's archives cannot follow.
TEST_F(BackupRun, ChangesTheChainCannotFollowStartANewSet) {
    struct Case {
        const char* what;
        void (*change)(JobRecord&, FakeArchives&);
        const char* line;
    } cases[] = {
        {"container", [](JobRecord& j, FakeArchives&) { j.SetContainer(4); },
         "Archive container format have been changed.\n"},
        {"compression", [](JobRecord& j, FakeArchives&) { j.SetCompression(2); },
         "Archive VVHD compression option have been changed.\n"},
        {"password on a plain set", [](JobRecord& j, FakeArchives&) { j.SetPassword("pw"); },
         "Archive VVHD encryption option have been changed.\n"},
        {"objects", [](JobRecord&, FakeArchives& f) { f.objectsMatch = false; },
         "Backup increment objects have been changed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(m_storage);
        // The last case switches this off on the shared fake, so each case has to begin with it on
        // again for its first run.
        m_fake->objectsMatch = true;
        JobRecord job(m_target, "Nightly", kChainIncrements, 5, kRetentionNone, 0);
        ASSERT_EQ(Do(job), 0u);
        c.change(job, *m_fake);
        ASSERT_EQ(Do(job), 0u);
        // The log is not cleared between cases; this works because each case expects a line of its
        // own.
        EXPECT_TRUE(m_log.Has(c.line));
        EXPECT_TRUE(m_chainWasReset);
        EXPECT_EQ(Sets(), (std::vector<int>{1, 1}));
    }
}

TEST_F(BackupRun, LostHistoryOfAChainIsRecreatedAndTheChainGoesOn) {
    JobRecord job(m_target, "Nightly", kChainIncrements, 5, kRetentionNone, 0);
    ASSERT_EQ(Do(job), 0u);
    // Empties the history but leaves the set, so the archive is readable while no job owns it. The
    // next run has to write the missing line and then add its increment, giving one set of two.
    Spit(m_root + "/history", "");
    ASSERT_EQ(Do(job), 0u) << m_log.text();
    EXPECT_TRUE(m_log.Has("Add archive '"));
    EXPECT_TRUE(m_log.Has("structure in jobs database ... Ok\n"));
    EXPECT_FALSE(m_chainWasReset);
    EXPECT_EQ(Sets(), (std::vector<int>{2}));
}

// The order matters: the first two failures must leave the single set as it is, so that the last
// one still finds a chain to reset.
TEST_F(BackupRun, IncrementFailuresThatEndTheRunAndOnesThatResetIt) {
    JobRecord job(m_target, "Nightly", kChainIncrements, 5, kRetentionNone, 0);
    ASSERT_EQ(Do(job), 0u);
    // The fake uses up the result before it writes anything, so the set count shows whether the
    // run tried a base afterwards.
    m_fake->nextResults = {api::kEngNoSpace};
    EXPECT_EQ(Do(job), api::kEngNoSpace);
    EXPECT_EQ(Sets(), (std::vector<int>{1})) << "no free space: no new base either";
    m_fake->nextResults = {kBioErrRestartNeeded};
    EXPECT_EQ(Do(job), api::kEngVolumeLockedByOther);
    // One result only: the increment fails with it, and the base that follows finds the queue
    // empty and succeeds.
    m_fake->nextResults = {api::kEngBadOpCode};
    EXPECT_EQ(Do(job), 0u) << "another failure makes a new base";
    EXPECT_TRUE(m_chainWasReset);
    EXPECT_EQ(Sets(), (std::vector<int>{1, 1}));
}

TEST_F(BackupRun, KeepThreeBackupsDeletesTheOldestOfFourSets) {
    const std::string job = m_fake->jobGuid;
    for (int i = 0; i < 3; ++i) {
        // The sets are 10, 9 and 8 days old, so Old0 is the oldest of this job.
        m_fake->MakeSet(m_storage, "Old" + std::to_string(i), kT0 - uint64_t(10 - i) * kDay, 1,
                        job);
    }
    // Another job's older set in the same folder: never counted or deleted.
    m_fake->MakeSet(m_storage, "Foreign", kT0 - 30 * kDay, 1,
                    "99999999-0000-0000-0000-000000000000");
    JobRecord rec(m_target, "Nightly", kChainBaseOnly, 1, kRetentionKeepCount, 3);
    // The run adds a fourth set of this job, one more than the 3 to keep, so Old0 goes. Old1,
    // Old2, the new set and Foreign remain, which makes the four folders expected below.
    ASSERT_EQ(Do(rec), 0u) << m_log.text();
    EXPECT_EQ(m_retention, 0u);
    const std::vector<std::string> left = Folders(m_storage);
    EXPECT_EQ(left.size(), 4u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "Old0"), 0) << "the oldest of ours goes";
    EXPECT_EQ(std::count(left.begin(), left.end(), "Foreign"), 1);
    EXPECT_EQ(m_fake->verified, std::vector<std::string>{job})
        << "the history of the job is verified before its archive goes";

    m_fake->deleted.clear();
    // Leaves Old2 and the set of the first run; the next run brings the number to exactly 3.
    RemoveTree(m_storage + "/Old1");
    JobRecord again(m_target, "Nightly", kChainBaseOnly, 1, kRetentionKeepCount, 3);
    ASSERT_EQ(Do(again), 0u);
    EXPECT_TRUE(m_fake->deleted.empty()) << "three sets of ours: 3 is not more than 3";
    JobRecord unlimited(m_target, "Nightly", kChainBaseOnly, 1, kRetentionKeepCount, 0);
    ASSERT_EQ(Do(unlimited), 0u);
    EXPECT_TRUE(m_fake->deleted.empty()) << "Keep 0 keeps everything";
}

// Five sets with 1 to keep would mean four deletions, but the folder of the first is still there
// afterwards, so no other is tried. The backup itself still returns 0; the failure comes back
// through the separate retention result.
TEST_F(BackupRun, ASetThatADeletionLeavesEndsTheRetention) {
    for (int i = 0; i < 4; ++i) {
        m_fake->MakeSet(m_storage, "Old" + std::to_string(i), kT0 - uint64_t(10 - i) * kDay, 1,
                        m_fake->jobGuid);
    }
    m_fake->keepOnDelete = true;
    JobRecord rec(m_target, "Nightly", kChainBaseOnly, 1, kRetentionKeepCount, 1);
    ASSERT_EQ(Do(rec), 0u);
    EXPECT_EQ(m_fake->deleted, std::vector<std::string>{m_storage + "/Old0"});
    EXPECT_EQ(m_retention, api::kEngCannotDeleteFile);
}

TEST_F(BackupRun, AnOldSetWithAYoungIncrementIsKept) {
    const std::string old = m_fake->MakeSet(m_storage, "Old", kT0 - 10 * kDay, 1, m_fake->jobGuid);
    // Appending to an existing file does not touch the folder's mtime, so the folder still looks
    // ten days old while its last archive is one day old. Retention has to look into the chain to
    // see that the limit of 7 days is not yet passed.
    std::ofstream(old + "/Old.vfi", std::ios::app) << "item 77 " << kT0 - kDay << "\n";
    m_fake->MakeSet(m_storage, "New", kT0 - 2 * kDay, 1, m_fake->jobGuid);
    JobRecord rec(m_target, "Nightly", kChainBaseOnly, 1, kRetentionKeepDays, 7);
    ASSERT_EQ(Do(rec), 0u);
    EXPECT_TRUE(m_fake->deleted.empty());
    EXPECT_TRUE(m_log.Has("(Retention) Last increment in oldest chain is too young ... Stop\n"))
        << m_log.text();
}

// The set is far older than the limit of one day, but the run adds to it instead of opening a
// second one, and the only set has to stay.
TEST_F(BackupRun, ASingleSetIsNeverDeleted) {
    m_fake->MakeSet(m_storage, "Only", kT0 - 30 * kDay, 1, m_fake->jobGuid);
    JobRecord rec(m_target, "Nightly", kChainIncrements, 9, kRetentionKeepDays, 1);
    ASSERT_EQ(Do(rec), 0u);
    EXPECT_EQ(m_fake->increments, 1);
    EXPECT_TRUE(m_fake->deleted.empty());
    EXPECT_TRUE(m_log.Has("(Retention) Number of backup sets is not enough ... Stop\n"));
}

// The first increment fails for lack of space, retention deletes A and B, and the second pass
// finds the queue empty and extends C. The fake's free space does not grow with deletions, so only
// the rule that the newest set stays ends the deleting.
TEST_F(BackupRun, LackOfFreeSpaceDeletesOldSetsAndRunsAgain) {
    const std::string job = m_fake->jobGuid;
    m_fake->MakeSet(m_storage, "A", kT0 - 3 * kDay, 1, job);
    m_fake->MakeSet(m_storage, "B", kT0 - 2 * kDay, 1, job);
    m_fake->MakeSet(m_storage, "C", kT0 - 1 * kDay, 1, job);
    m_fake->freeSpace = 10ull << 20;  // less than the newest set's size
    m_fake->nextResults = {api::kEngNoSpace};
    // C holds one archive, so a set size of 2 leaves room for just the increment of the second
    // pass.
    JobRecord rec(m_target, "Nightly", kChainIncrements, 2, kRetentionFreeSpace, 0);
    EXPECT_EQ(Do(rec), 0u) << m_log.text();
    EXPECT_EQ(m_fake->deleted, (std::vector<std::string>{m_storage + "/A", m_storage + "/B"}));
    EXPECT_EQ(Folders(m_storage), std::vector<std::string>{"C"});
    EXPECT_EQ(Sets(), std::vector<int>{2}) << "the second pass made the increment";
}

TEST_F(BackupRun, ClearDeletesTheJobsChainsAndLeavesTheRest) {
    const std::string job = m_fake->jobGuid;
    m_fake->MakeSet(m_storage, "A", kT0 - 2 * kDay, 2, job);
    m_fake->MakeSet(m_storage, "B", kT0 - 1 * kDay, 1, job);
    // A file-level backup's index, and another job's set.
    mkdir((m_storage + "/Files").c_str(), 0700);
    Spit(m_storage + "/Files/archive.vfi", "not a virtual-drive index");
    m_fake->MakeSet(m_storage, "Theirs", kT0, 1, "99999999-0000-0000-0000-000000000000");
    Spit(m_storage + "/notes.txt", "stray");
    JobRecord rec(m_target, "Nightly", kChainIncrements, 2, kRetentionNone, 0);
    EXPECT_EQ(Do(rec, kJobActionClear), 0u);
    // Capital letters sort before small ones, so the stray file comes last. The job folder stays
    // because these three are still in it.
    EXPECT_EQ(Folders(m_storage), (std::vector<std::string>{"Files", "Theirs", "notes.txt"}));
    EXPECT_TRUE(
        m_log.Has("Non-archive file found - '" + m_storage + "/notes.txt', ignore it ...\n"));
    EXPECT_TRUE(
        m_log.Has("!!!Warning: Can not read archive '" + m_storage + "/Files/archive.vfi'"));
    EXPECT_TRUE(m_log.Has("'" + m_storage + "/Theirs/Theirs.vfi' is not recorded as this job's"));
    EXPECT_EQ(m_retention, 0u);

    // With the foreign entries gone, D is the only thing left, and deleting it empties the job
    // folder.
    RemoveTree(m_storage + "/Files");
    RemoveTree(m_storage + "/Theirs");
    std::remove((m_storage + "/notes.txt").c_str());
    m_fake->MakeSet(m_storage, "D", kT0, 1, job);
    EXPECT_EQ(Do(rec, kJobActionClear), 0u);
    EXPECT_EQ(access(m_storage.c_str(), F_OK), -1) << "a job folder left empty goes too";
    EXPECT_TRUE(m_log.Has("Delete job folder '" + m_storage + "' ... Success\n"));
}

TEST_F(BackupRun, RunLeavesArchivesItCannotReadWhereTheyAre) {
    mkdir(m_storage.c_str(), 0700);
    mkdir((m_storage + "/Locked").c_str(), 0700);
    // The first word is not the fake's tag, so reading fails. Although only one backup is to be
    // kept, the run makes its own and does not count this folder as one to delete.
    Spit(m_storage + "/Locked/Locked.vfi", "written by a newer version");
    JobRecord rec(m_target, "Nightly", kChainIncrements, 3, kRetentionKeepCount, 1);
    ASSERT_EQ(Do(rec), 0u);
    EXPECT_EQ(Slurp(m_storage + "/Locked/Locked.vfi"), "written by a newer version");
    EXPECT_TRUE(m_fake->deleted.empty());
}

TEST_F(BackupRun, TheClearNeedsTheJobToBeNamed) {
    m_fake->MakeSet(m_storage, "A", kT0, 1, m_fake->jobGuid);
    JobRecord rec(m_target, "Nightly", kChainIncrements, 2, kRetentionNone, 0);
    // Called directly because Do passes the fake's job guid on each call. Here the guid is null,
    // so no set can be matched to the job: the call succeeds and deletes nothing. The log and the
    // result pointers may be null as well.
    const uint32_t r = Stub_JobSupp_JobBackup(
        nullptr, kJobActionClear, rec.data(), 833, "hist", nullptr, nullptr, false, false, nullptr,
        nullptr, &m_dirs, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(Folders(m_storage), std::vector<std::string>{"A"});
}

TEST_F(BackupRun, IntegrityCheckIsAskedForByThePolicyAndRunsOnTheArchive) {
    // Bit 0x10 of the retention byte asks for the check, next to the retention type in the same
    // byte.
    JobRecord rec(m_target, "Nightly", kChainIncrements, 2, kRetentionNone | 0x10, 0);
    ASSERT_EQ(Do(rec), 0u);
    EXPECT_TRUE(m_check);
    m_fake->integrityResult = kVdArcErrNotValidForOp;
    // The run only reports that a check is wanted; the caller then makes it on the archive handed
    // out. The count of 1 shows that the run did not check by itself.
    EXPECT_EQ(Stub_JobSupp_JobBackup_CheckIntegrity(nullptr, m_archive, &m_log),
              kVdArcErrNotValidForOp);
    EXPECT_EQ(m_fake->integrityChecks, 1);
    EXPECT_TRUE(m_log.Has("!!!Error: Check archive integrity '"));
}

TEST_F(BackupRun, ADiscBurnJobNeitherScansNorRetains) {
    m_fake->MakeSet(m_storage, "Old", kT0 - 30 * kDay, 1, m_fake->jobGuid);
    m_fake->MakeSet(m_storage, "Older", kT0 - 40 * kDay, 1, m_fake->jobGuid);
    // Without the burn flag this policy would extend one of the old sets and keep only one, so
    // both the missing increment and the missing deletions are due to the flag.
    JobRecord rec(m_target, "Nightly", kChainIncrements, 5, kRetentionKeepCount, 1);
    // Added with |= so that the policy flag set by the constructor stays on.
    rec.raw[0] |= kBackupOptionBurn;
    ASSERT_EQ(Do(rec), 0u);
    EXPECT_EQ(m_fake->bases, 1);
    EXPECT_EQ(m_fake->increments, 0) << "a set with room is not continued on disc";
    EXPECT_TRUE(m_fake->deleted.empty());
    EXPECT_FALSE(m_log.Has("Backup set found"));
    EXPECT_FALSE(m_log.Has("(Policy)"));
    EXPECT_FALSE(m_log.Has("(Retention)"));
}

// Each act has its own flag for a policy: 0x40 for 833, 0x10 for 836 and 0x04 for 840. Act 834 has
// none, even with all bits set. Without the flag the whole result is zero, although the record's
// bytes are filled in.
TEST(BackupPolicy, FlagsOfTheThreeRecords) {
    struct Case {
        uint32_t act;
        uint8_t flags;
        uint8_t retention;
        JobBackupPolicy want;
    } cases[] = {
        {833, 0x40, 0x01, {true, 0, 4, kRetentionKeepCount, 7, false}},
        {833, 0x00, 0x01, {false, 0, 0, 0, 0, false}},
        {833, 0x40, 0x08 | 0x10 | 0x02, {true, 0, 4, kRetentionNone, 0, true}},
        {836, 0x10, 0x02, {true, 0, 4, kRetentionKeepDays, 7, false}},
        {836, 0x40, 0x02, {false, 0, 0, 0, 0, false}},
        {840, 0x04, 0x03, {true, 0, 4, kRetentionFreeSpace, 7, false}},
        {834, 0xFF, 0x01, {false, 0, 0, 0, 0, false}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rec(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kSize, 0);
        rec[0] = c.flags;
        // One byte is enough for these small values: the fields are four bytes wide with the
        // lowest byte first, and the rest of the record is zero.
        rec[5] = 4;
        rec[9] = c.retention;
        rec[10] = 7;
        const JobBackupPolicy p = Stub_JobSupp_JobBackup_ReadPolicy(c.act, rec.data());
        SCOPED_TRACE(testing::Message() << c.act << " flags " << int(c.flags));
        EXPECT_EQ(p.present, c.want.present);
        EXPECT_EQ(p.setSize, c.want.setSize);
        EXPECT_EQ(p.retentionType, c.want.retentionType);
        EXPECT_EQ(p.retentionValue, c.want.retentionValue);
        EXPECT_EQ(p.checkIntegrity, c.want.checkIntegrity);
    }
}

}  // namespace
}  // namespace job_backup_test
