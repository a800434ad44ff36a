// The acts that keep stored jobs, through stubAct on an engine of its own:
// create and update (897), list (901), delete (902), import and export
// (903, 904) and the changed-jobs act (905). The databases are read back
// with the sqlite3 program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/acts_fixture.h"
#include "orv/acts.h"
#include "orv/job_acts.h"

namespace {

using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;

// The text serves as a key as well as a label: Column compares it with job_guid in SQL and the
// tests search the log for it, so it has to be the engine's own spelling of a GUID.
std::string GuidText(const _GUID& g) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&g, text, false);
    return text;
}

// A zero GUID in a job record means none was given or made, so tests use this to see whether the
// act filled in jobGuid or lastHistoryGuid.
bool ZeroGuid(const _GUID& g) {
    static const _GUID zero{};
    return std::memcmp(&g, &zero, sizeof g) == 0;
}

class JobActs : public job_acts_test::JobEngineTest {
protected:
    void SetUp() override {
        JobEngineTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone, so
        // without this check the code below would go on with an engine that was not set up.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_backups = m_work / "backups";
        // mkdir fails on a folder that exists, so this also holds each test to a work folder of
        // its own.
        ASSERT_EQ(::mkdir(m_backups.c_str(), 0700), 0);
    }

    // An act 833 record backing up into the backups folder under `name`,
    // with the backup-set policy (Keep 2 of sets of 3) or without.
    std::vector<uint8_t> Backup(bool policy, const char* name, const char* before = "") {
        // The buffer is exactly sizeof(B) with an item count of zero, the shortest record act 897
        // takes for act 833; one byte less is refused in CreateRefusesJobsItCannotKeep.
        std::vector<uint8_t> a(sizeof(B), 0);
        uint8_t* p = a.data();
        // Bit 0x40 decides the kind of job: with it (0x41) the engine stores a backup-set job,
        // without it (0x01) a temporary one that gets its history entry when created.
        const uint16_t flags = uint16_t(0x1 | (policy ? 0x40 : 0));
        std::memcpy(p, &flags, sizeof flags);
        if (policy) {
            p[4] = 0;  // base archive and increments
            const uint32_t setSize = 3, keep = 2;
            // The policy fields lie packed in bytes 4 to 13, so both 32-bit values start at
            // unaligned offsets (5 and 10) and are copied bytewise instead of being written
            // through a pointer.
            std::memcpy(p + 5, &setSize, 4);
            p[9] = 0x11;  // keep N backups, check integrity
            std::memcpy(p + 10, &keep, 4);
        }
        std::snprintf(reinterpret_cast<char*>(p + B::kOffTarget + 165), 1024, "%s",
                      m_backups.c_str());
        std::snprintf(reinterpret_cast<char*>(p + B::kOffArchiveName), 80, "%s", name);
        std::snprintf(reinterpret_cast<char*>(p + B::kOffStartedCmdBefore), B::kCmdSize, "%s",
                      before);
        return a;
    }

    // The record borrows the bytes of `oper`, so that vector must outlive the act and must not be
    // resized in between. A null `oper` leaves pointer and length zero, which an update reads as
    // "keep the stored operation". The zero jobGuid asks for a new job; tests that want an update
    // fill it in afterwards.
    _STUB_JOB_INFO Job(std::vector<uint8_t>* oper, const char* title, uint32_t act = 833) {
        _STUB_JOB_INFO job{};
        std::snprintf(job.name, sizeof job.name, "%s", title);
        std::snprintf(job.description, sizeof job.description, "about %s", title);
        job.operActCode = act;
        if (oper != nullptr) {
            job.operRecord = oper->data();
            job.operRecordLength = uint32_t(oper->size());
        }
        return job;
    }

    // Creates a job of act 833 and gives its GUID text.
    std::string Create(bool policy, const char* name, const char* before = "") {
        std::vector<uint8_t> oper = Backup(policy, name, before);
        _STUB_JOB_INFO job = Job(&oper, name);
        // The act writes the new GUID into the record passed in. The checks are EXPECT and not
        // ASSERT because a fatal gtest assertion cannot be used in a function that returns a
        // value.
        EXPECT_EQ(Act(897, &job), 0u) << Log("jobs.log");
        EXPECT_FALSE(ZeroGuid(job.jobGuid));
        return GuidText(job.jobGuid);
    }

    // The jobs act 901 lists with this query, copied out; the list is
    // handed back to the engine.
    std::vector<_STUB_JOB_INFO> List(_STUB_JOB_QUERY_INFO query = {}, uint32_t* result = nullptr) {
        // The query is taken by value, so the items and count the act fills in belong to this call
        // and the caller's query stays as it was.
        const uint32_t r = Act(901, &query);
        // A caller that passes `result` judges the code itself; for the others a failed listing is
        // reported here, so an empty list cannot be mistaken for "no jobs".
        if (result != nullptr) {
            *result = r;
        } else {
            EXPECT_EQ(r, 0u);
        }
        std::vector<_STUB_JOB_INFO> items;
        for (uint32_t i = 0; query.items != nullptr && i < query.count; ++i) {
            items.push_back(query.items[i]);
            // The copy is shallow and shares these pointers with the engine's list, which is given
            // back below. Clearing them keeps a test from reading through them afterwards.
            items.back().operRecord = nullptr;
            items.back().notification = nullptr;
            items.back().reporting = nullptr;
        }
        // The memory is released under the number of the act that filled the query, with the same
        // query record.
        EXPECT_EQ(CStubMan::FreeStubActMemory(901, &query), 0u);
        return items;
    }

    std::string JobsSql(const std::string& sql) { return Sql("jdb.db", sql); }
    // `column` goes into the SELECT as it is, so any SQL expression will do, such as
    // hex(job_oper_buf) or count(*). For a GUID with no row a plain column gives no text, while
    // count(*) still gives "0".
    std::string Column(const std::string& guid, const char* column) {
        return JobsSql(std::string("SELECT ") + column + " FROM jobs_data WHERE job_guid = '" +
                       guid + "'");
    }
    uint16_t ControlFlags(const std::string& guid) {
        // substr counts from 1, so position 601 is byte offset 600 of the control record, where
        // its 16-bit flags lie.
        const std::string hex = Column(guid, "hex(substr(job_data_ctrl_buf, 601, 2))");
        EXPECT_EQ(hex.size(), 4u) << hex;
        // The two bytes are stored low byte first, so their hex pairs are swapped before parsing:
        // bytes 03 01 read as "0301", become "0103" and give 0x103. A missing row gives 0, but the
        // length check above has then already failed the test, so a "flag not set" check cannot
        // pass unnoticed.
        return hex.size() == 4
                   ? uint16_t(std::stoul(hex.substr(2, 2) + hex.substr(0, 2), nullptr, 16))
                   : 0;
    }

    // Target folder of the records Backup makes, and the parent of the missing archive path in the
    // merge test.
    std::string m_backups;
};

TEST_F(JobActs, ActsRefuseMissingAndShortRecords) {
    struct Case {
        uint32_t act;
        size_t minimum;
    } const cases[] = {{897, sizeof(_STUB_JOB_INFO)},       {901, sizeof(_STUB_JOB_QUERY_INFO)},
                       {902, sizeof(_STUB_JOB_QUERY_INFO)}, {903, sizeof(_STUB_JOB_QUERY_INFO)},
                       {904, sizeof(_STUB_JOB_QUERY_INFO)}, {905, sizeof(_STUB_JOB_QUERY_INFO)}};
    std::vector<uint8_t> record(sizeof(_STUB_JOB_QUERY_INFO), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.act);
        // The null record comes with a full length and the second record with one byte too few, so
        // each refusal is met by itself and has its own code.
        EXPECT_EQ(Act(c.act, nullptr, c.minimum), uint32_t(api::kEngBadParam));
        EXPECT_EQ(Act(c.act, record.data(), c.minimum - 1), uint32_t(api::kEngParamTooSmall));
    }
    // Nothing was logged for any of them.
    EXPECT_EQ(Log("jobs.log").find("JOB_Job_"), std::string::npos);
}

TEST_F(JobActs, CreateRefusesJobsItCannotKeep) {
    std::vector<uint8_t> oper = Backup(true, "Refused");
    // No operation record.
    _STUB_JOB_INFO none = Job(nullptr, "none");
    EXPECT_EQ(Act(897, &none), uint32_t(api::kEngBadParam));
    // A refused job leaves no GUID in the caller's record, so the caller cannot take it for a
    // stored one.
    EXPECT_TRUE(ZeroGuid(none.jobGuid));
    // An operation no job can hold.
    _STUB_JOB_INFO other = Job(&oper, "other", 17);
    EXPECT_EQ(Act(897, &other), uint32_t(api::kEngNotImplemented));
    // An operation record shorter than its act's.
    _STUB_JOB_INFO shortRecord = Job(&oper, "short");
    // The buffer stays whole and just the stated length shrinks: the act has to judge by
    // operRecordLength.
    shortRecord.operRecordLength = uint32_t(sizeof(B) - 1);
    EXPECT_EQ(Act(897, &shortRecord), uint32_t(api::kEngParamTooSmall));
    // Items counted beyond the record's end.
    std::vector<uint8_t> counted = Backup(true, "Counted");
    const uint32_t items = 3;
    // The count now claims three items while the length is still sizeof(B), so reading them would
    // run past the buffer. The act must compare the count with the length before it touches any
    // item.
    std::memcpy(counted.data() + B::kOffItemsNumber, &items, sizeof items);
    _STUB_JOB_INFO overrun = Job(&counted, "counted");
    EXPECT_EQ(Act(897, &overrun), uint32_t(api::kEngParamTooSmall));

    // All four refusals must come before anything is written to the jobs database.
    EXPECT_TRUE(List().empty());
    const std::string log = Log("jobs.log");
    EXPECT_NE(log.find("!!!Error: Oper buf is empty ... Failed (Result = 0x10060"),
              std::string::npos)
        << log;
    // The expected text stops right after "line ", so changes to the source that move the message
    // do not break the test.
    EXPECT_NE(log.find("!!!Error: Job code 17 is not implemented (Result = 0x100a4, "
                       "\"orvsdk/src/entry/job/job_stub1, line "),
              std::string::npos)
        << log;
}

TEST_F(JobActs, BackupSetJobIsStoredWithoutHistory) {
    std::vector<uint8_t> oper = Backup(true, "Nightly");
    _STUB_JOB_INFO job = Job(&oper, "Nightly");
    job.flags = kJobFlagShutdown | kJobFlagCaller;
    ASSERT_EQ(Act(897, &job), 0u) << Log("jobs.log");
    ASSERT_FALSE(ZeroGuid(job.jobGuid));
    // A backup-set job has no history entry until it runs, unlike the temporary job in the next
    // test.
    EXPECT_TRUE(ZeroGuid(job.lastHistoryGuid));
    const std::string guid = GuidText(job.jobGuid);

    const std::vector<_STUB_JOB_INFO> items = List();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(GuidText(items[0].jobGuid), guid);
    // The unary plus passes gtest a promoted value, not a reference to the record's own field, and
    // makes a byte-sized field print as a number instead of a character.
    EXPECT_EQ(+items[0].jobType, kJobTypeBackupSet);
    EXPECT_EQ(+items[0].operActCode, 833u);
    EXPECT_STREQ(items[0].name, "Nightly");
    EXPECT_STREQ(items[0].description, "about Nightly");
    // The mask also includes the power saving flag, which was not asked for, so the comparison
    // fails both when a wanted flag is lost and when an extra one appears.
    EXPECT_EQ(items[0].flags & (kJobFlagShutdown | kJobFlagCaller | kJobFlagPowerSaving),
              kJobFlagShutdown | kJobFlagCaller);
    // The history database may not exist yet. It is looked for first because sqlite3 has no
    // jobs_history table to count in a missing file; no file and no rows both count as "0".
    EXPECT_EQ(::access(Db("jdb_history.db").c_str(), F_OK) != 0
                  ? "0"
                  : Sql("jdb_history.db", "SELECT count(*) FROM jobs_history"),
              "0");
    const uint16_t flags = ControlFlags(guid);
    EXPECT_NE(flags & Stub_JobSupp_Jdb::kJobCtrlFlagBackupSet, 0);
    EXPECT_EQ(flags & Stub_JobSupp_Jdb::kJobCtrlFlagTemporary, 0);

    const std::string log = Log("jobs.log");
    // The policy lines show that the packed record was decoded at the right offsets: byte 4 is the
    // chain type, the set size is 3, and 0x11 with a count of 2 gives the retention type, the
    // integrity check and the number to keep.
    for (const char* line :
         {"Create: Yes", "Shutdown system after    : Yes", "New job guid             : '",
          "Backup set chain type    : Base archive and increments", "Backup set size          : 3",
          "Retention type           : Keep N backups", "Count of archives to keep: 2",
          "Check archive integrity  : Yes", "Target path for backup   : '", "in database '",
          "JOB_Job_CreateUpdate result: 0x0"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("Enable power safe"), std::string::npos) << log;
}

TEST_F(JobActs, TemporaryJobGetsItsHistoryEntryAtOnce) {
    std::vector<uint8_t> oper = Backup(false, "Once");
    _STUB_JOB_INFO job = Job(&oper, "Once");
    ASSERT_EQ(Act(897, &job), 0u) << Log("jobs.log");
    const std::string guid = GuidText(job.jobGuid);
    // The history GUID is handed back by the create call itself, so the caller can follow the job
    // before it has run.
    ASSERT_FALSE(ZeroGuid(job.lastHistoryGuid));
    const std::string history = GuidText(job.lastHistoryGuid);

    // sqlite3 parts the columns of a row with "|". The new entry already holds kJdbErrTerminated,
    // before any run has written a result of its own.
    EXPECT_EQ(Sql("jdb_history.db",
                  "SELECT job_guid, job_result FROM jobs_history WHERE "
                  "job_history_guid = '" +
                      history + "'"),
              guid + "|" + std::to_string(kJdbErrTerminated));
    EXPECT_NE(ControlFlags(guid) & Stub_JobSupp_Jdb::kJobCtrlFlagTemporary, 0);
    const std::vector<_STUB_JOB_INFO> items = List();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(+items[0].jobType, kJobTypeTemporary);
    EXPECT_EQ(GuidText(items[0].lastHistoryGuid), history);
    EXPECT_NE(Log("jobs.log").find("Job '" + guid + "' is temporary, pending for delete ... Ok"),
              std::string::npos);
}

// Asked to, a job that was stored is handed to the runner under its new
// GUID after the save's section; one that was not stored is not run.
TEST_F(JobActs, RunAfterCreationOnlyOfAStoredJob) {
    std::vector<uint8_t> oper = Backup(true, "Now");
    _STUB_JOB_INFO scheduled = Job(&oper, "Never");
    scheduled.flags = kJobFlagRunNow;
    scheduled.schedule.kind = 1;
    scheduled.schedule.kindData.kind1 = 1;
    EXPECT_EQ(Act(897, &scheduled), uint32_t(kJdbErrNoScheduler));
    // This must be checked before the second create: the log keeps growing, and the job that is
    // stored below does write a JOB_Job_RunNow section.
    EXPECT_EQ(Log("jobs.log").find("JOB_Job_RunNow"), std::string::npos);

    _STUB_JOB_INFO job = Job(&oper, "Now");
    job.flags = kJobFlagRunNow;
    ASSERT_EQ(Act(897, &job), 0u) << Log("jobs.log");
    const std::string guid = GuidText(job.jobGuid);
    const std::string log = Log("jobs.log");
    const size_t saved = log.find("Run job after creation   : Yes");
    const size_t closed = log.find("JOB_Job_CreateUpdate result: 0x0");
    const size_t run = log.find("JOB_Job_RunNow started");
    ASSERT_NE(saved, std::string::npos) << log;
    ASSERT_NE(run, std::string::npos) << log;
    EXPECT_LT(saved, closed);
    // `closed` needs no assertion of its own: if the line is missing it is npos, the largest
    // size_t, and this comparison fails.
    EXPECT_LT(closed, run);
    // The search starts at the runner's section, because the save's section names the same GUID
    // earlier in the log.
    EXPECT_NE(log.find("Job guid: '" + guid + "'", run), std::string::npos) << log;
}

// A job over an existing archive (merge, export, increment) takes the
// archive as the archive list knows it: one that is not there is no job.
TEST_F(JobActs, JobOverAMissingArchiveIsNotStored) {
    std::vector<uint8_t> merge(2664, 0);
    // The record begins with the archive selector, so the path is written in place and the rest of
    // the record stays zero.
    auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(merge.data());
    std::snprintf(selector->location.path, sizeof selector->location.path, "%s/none/arc.vfi",
                  m_backups.c_str());
    _STUB_JOB_INFO job = Job(&merge, "Merge", 858);
    // Any error will do here; what matters is that the failed lookup stops the job before it is
    // stored or given a history entry.
    EXPECT_NE(Act(897, &job), 0u);
    EXPECT_TRUE(List().empty());
    EXPECT_TRUE(ZeroGuid(job.lastHistoryGuid));
}

TEST_F(JobActs, ScheduledJobIsNotKeptAndAnUpdateStays) {
    std::vector<uint8_t> oper = Backup(true, "Weekly");
    _STUB_JOB_INFO job = Job(&oper, "Weekly");
    // One time field is enough to make the job a scheduled one, even with schedule.kind left at
    // zero.
    job.schedule.timeFields[3] = 12;  // any schedule field
    EXPECT_EQ(Act(897, &job), uint32_t(kJdbErrNoScheduler));
    // The record carries a GUID although the create failed: it was made before the scheduler was
    // tried. It names the job in the log lines below, but no stored job answers to it.
    const std::string created = GuidText(job.jobGuid);
    EXPECT_TRUE(List().empty());
    std::string log = Log("jobs.log");
    EXPECT_NE(log.find("Create task for job '" + created + "' in Windows Scheduler:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("!!!Error: Create task for job '" + created +
                       "' in Windows Scheduler ... Failed (Result = 0x11161"),
              std::string::npos)
        << log;

    // A stored job updated with a schedule is updated all the same.
    const std::string guid = Create(true, "Daily");
    _STUB_JOB_INFO update = Job(nullptr, "Daily renamed", 0);
    // The filled GUID is what turns the same act from a create into an update; the record carries
    // no operation and no act code.
    ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &update.jobGuid));
    update.schedule.kind = 2;
    update.schedule.value334 = 1;
    // The code is the same as for the failed create, yet the new name is stored. After an update,
    // kJdbErrNoScheduler tells about the schedule and does not mean that nothing was saved.
    EXPECT_EQ(Act(897, &update), uint32_t(kJdbErrNoScheduler));
    const std::vector<_STUB_JOB_INFO> items = List();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_STREQ(items[0].name, "Daily renamed");
}

TEST_F(JobActs, UpdateKeepsTheStoredOperationUnlessABackupSetGetsANewOne) {
    const std::string set = Create(true, "Set");
    const std::string once = Create(false, "Temp");
    const std::string setOper = Column(set, "hex(job_oper_buf)");
    const std::string onceOper = Column(once, "hex(job_oper_buf)");
    // If the column came back empty, the comparisons below would hold for nothing at all.
    ASSERT_FALSE(setOper.empty());

    // An update without an operation passes act code 0 as well. With a record the code has to be
    // the stored one, 833, or the act answers kJdbErrOperMismatch.
    auto update = [&](const std::string& guid, std::vector<uint8_t>* oper, const char* name) {
        _STUB_JOB_INFO job = Job(oper, name, oper != nullptr ? 833 : 0);
        EXPECT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &job.jobGuid));
        return Act(897, &job);
    };
    // No operation: only the name and flags change.
    EXPECT_EQ(update(set, nullptr, "Set 2"), 0u) << Log("jobs.log");
    EXPECT_EQ(Column(set, "hex(job_oper_buf)"), setOper);
    // The update works on the existing row, which is still found under the same GUID.
    EXPECT_EQ(Column(set, "job_guid"), set);
    // A temporary job never takes a new operation.
    std::vector<uint8_t> other = Backup(false, "Elsewhere");
    // The act reports success although it leaves the new operation out, so a result of 0 does not
    // tell the caller that its record was taken.
    EXPECT_EQ(update(once, &other, "Temp 2"), 0u) << Log("jobs.log");
    EXPECT_EQ(Column(once, "hex(job_oper_buf)"), onceOper);
    // A backup-set job does.
    std::vector<uint8_t> moved = Backup(true, "Moved");
    EXPECT_EQ(update(set, &moved, "Set 3"), 0u) << Log("jobs.log");
    EXPECT_NE(Column(set, "hex(job_oper_buf)"), setOper);
    _STUB_JOB_QUERY_INFO query{};
    // With this flag the listed jobs carry their operation records, which the checks below read
    // the archive name from.
    query.flags = kJobQueryFillOperation;
    ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(set.c_str(), &query.jobGuid));
    ASSERT_EQ(Act(901, &query), 0u);
    ASSERT_EQ(+query.count, 1u);
    ASSERT_NE(static_cast<void*>(query.items[0].operRecord), nullptr);
    EXPECT_STREQ(static_cast<const char*>(query.items[0].operRecord) + B::kOffArchiveName, "Moved");
    EXPECT_STREQ(query.items[0].name, "Set 3");
    // Freeing also clears the caller's items and count, so the query holds no pointer into memory
    // that has been given back.
    EXPECT_EQ(CStubMan::FreeStubActMemory(901, &query), 0u);
    EXPECT_EQ(static_cast<void*>(query.items), nullptr);
    EXPECT_EQ(+query.count, 0u);
}

TEST_F(JobActs, UpdateRefusals) {
    const std::string guid = Create(true, "Kept");
    const std::string oper = Column(guid, "hex(job_oper_buf)");
    // This record is the valid update the cases below start from; each copy changes one thing, so
    // that one thing must be the reason for the refusal.
    _STUB_JOB_INFO job = Job(nullptr, "changed", 0);
    ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &job.jobGuid));

    // Another act code than the stored one.
    std::vector<uint8_t> record(5549, 0);
    _STUB_JOB_INFO mismatch = job;
    mismatch.operActCode = 869;
    mismatch.operRecord = record.data();
    mismatch.operRecordLength = uint32_t(record.size());
    EXPECT_EQ(Act(897, &mismatch), uint32_t(kJdbErrOperMismatch));
    EXPECT_NE(Log("jobs.log").find("!!!Error: Job code 869 not match code 833 from database"),
              std::string::npos);

    // A job nobody stored.
    _STUB_JOB_INFO unknown = job;
    // XOR with a mask that is not zero changes Data1 whatever it holds, so the GUID surely differs
    // from the stored one.
    unknown.jobGuid.Data1 ^= 0x5a5a5a5au;
    EXPECT_EQ(Act(897, &unknown), uint32_t(kJdbErrNotFound));
    EXPECT_NE(Log("jobs.log")
                  .find("!!!Error: Get job '" + GuidText(unknown.jobGuid) + "' from database '"),
              std::string::npos);

    // A job another live process runs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child just waits to be killed. Should pause return, _exit ends it without running the
    // exit handlers and buffers it copied from the test program.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    uint64_t start = 0;
    // The start time may not be readable at once after the fork, so it is asked for again, up to
    // 1000 times, while it is 0.
    for (int i = 0; i < 1000 && start == 0; ++i) {
        start = Stub_JobSupp::Stub_JobSupp_GetProcessStartTime(uint32_t(child));
    }
    _JOB_DATA_CONTROL_INFO* control = nullptr;
    // The engine allocates the control record and the caller owns it; it is released below as the
    // byte array it was made as.
    ASSERT_EQ(JDB_GetJob(guid.c_str(), &control, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    ASSERT_NE(control, nullptr);
    // Process id and start time are set together because an id alone can be given to a later
    // process; the pair names this child.
    control->process.processId = uint32_t(child);
    control->process.startTime = start;
    // The null arguments leave the other columns alone: name and operation are checked further
    // down and are still those of the first save.
    EXPECT_EQ(JDB_CreateUpdateJob(false, guid.c_str(), control, sizeof *control, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
              0u);
    delete[] reinterpret_cast<uint8_t*>(control);
    // The child has to be alive for this call, so it is killed and reaped only afterwards.
    EXPECT_EQ(Act(897, &job), uint32_t(kVdArcErrJobRunning));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_NE(
        Log("jobs.log").find("!!!Error: Can not update job '" + guid + "' cause it's running now"),
        std::string::npos);

    // None of them changed the job.
    const std::vector<_STUB_JOB_INFO> items = List();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_STREQ(items[0].name, "Kept");
    EXPECT_EQ(Column(guid, "hex(job_oper_buf)"), oper);

    // A control record of another version.
    JobsSql("UPDATE jobs_data SET job_data_ctrl_buf = X'0405' || substr(job_data_ctrl_buf, 3)");
    // The SQL replaced the first two bytes and kept everything from the third on. The child is
    // dead by now, so its process id left in the record no longer refuses the update and the
    // changed version does.
    EXPECT_EQ(Act(897, &job), uint32_t(kJdbErrDataVersion));
}

TEST_F(JobActs, DeleteByQueryAndTheSchedulerOnlyModes) {
    const std::string first = Create(true, "First");
    const std::string second = Create(true, "Second");

    // Scheduler tasks only, or disabling them: nothing deleted, nothing
    // counted, whatever the filter.
    for (const uint8_t mode : {kJobQueryTasksOnly, kJobQueryDisableTasks}) {
        // The zero GUID sets no filter, so both jobs would be hit if either mode deleted anything.
        _STUB_JOB_QUERY_INFO query{};
        query.flags = mode;
        EXPECT_EQ(Act(902, &query), 0u);
        EXPECT_EQ(+query.count, 0u);
        EXPECT_EQ(List().size(), 2u);
    }
    // Broken jobs only: of a backup-set job and a temporary one whose
    // history entry is gone, only the temporary one goes.
    const std::string temporary = Create(false, "Lost");
    // changes() gives the rows the DELETE removed. A count of 1 confirms that just the temporary
    // job had a history entry, as the backup-set jobs have not run.
    ASSERT_EQ(Sql("jdb_history.db", "DELETE FROM jobs_history; SELECT changes()"), "1");
    _STUB_JOB_QUERY_INFO broken{};
    broken.flags = kJobQueryBrokenOnly;
    // The filter names a healthy job on purpose: the broken job goes all the same and the named
    // one stays, so this mode does not follow the GUID filter.
    ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(first.c_str(), &broken.jobGuid));
    EXPECT_EQ(Act(902, &broken), 0u);
    EXPECT_EQ(+broken.count, 1u);
    // Three jobs were stored by now, so two are left.
    EXPECT_EQ(List().size(), 2u);
    EXPECT_EQ(Column(temporary, "count(*)"), "0");

    // The filter picks the job.
    _STUB_JOB_QUERY_INFO one{};
    ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(second.c_str(), &one.jobGuid));
    EXPECT_EQ(Act(902, &one), 0u);
    EXPECT_EQ(+one.count, 1u);
    const std::vector<_STUB_JOB_INFO> left = List();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(GuidText(left[0].jobGuid), first);
    const std::string log = Log("jobs.log");
    EXPECT_NE(log.find("Delete sche tasks only : Yes"), std::string::npos) << log;
    EXPECT_NE(log.find("Disable sche tasks only: Yes"), std::string::npos) << log;
    EXPECT_NE(log.find("Delete broken jobs only: Yes"), std::string::npos) << log;
    EXPECT_NE(log.find("Total items deleted: 1"), std::string::npos) << log;
}

TEST_F(JobActs, ChangedJobsAreAlwaysNone) {
    Create(true, "Any");
    _STUB_JOB_QUERY_INFO query{};
    // Left over from elsewhere: not the engine's to free.
    _STUB_JOB_INFO stale{};
    // The pointer leads to an object on the stack, so an engine that tried to free what it finds
    // in the query would crash here. The act has to overwrite both fields without using them.
    query.items = &stale;
    query.count = 5;
    EXPECT_EQ(Act(905, &query), 0u);
    EXPECT_EQ(+query.count, 0u);
    EXPECT_EQ(static_cast<void*>(query.items), nullptr);
}

TEST_F(JobActs, ImportedCommandsWaitForASaveHere) {
    // The job needs a command to run before the backup, since the unconfirmed mark checked below
    // is about such commands.
    const std::string guid = Create(true, "Scripted", "/usr/bin/logger before");
    const std::string oper = Column(guid, "hex(job_oper_buf)");
    const std::string file = m_work / "exported.db";
    _STUB_JOB_QUERY_INFO out{};
    std::snprintf(out.file.path, sizeof out.file.path, "%s", file.c_str());
    ASSERT_EQ(Act(904, &out), 0u) << Log("jobs.log");
    EXPECT_EQ(+out.count, 1u);
    // The job is removed after the export, so whatever the import shows must have come from the
    // file.
    ASSERT_EQ(JDB_DeleteJob(guid.c_str(), false), 0u);
    ASSERT_TRUE(List().empty());

    _STUB_JOB_QUERY_INFO in{};
    std::snprintf(in.file.path, sizeof in.file.path, "%s", file.c_str());
    ASSERT_EQ(Act(903, &in), 0u) << Log("jobs.log");
    ASSERT_EQ(+in.count, 1u);
    ASSERT_NE(static_cast<void*>(in.items), nullptr);
    EXPECT_EQ(GuidText(in.items[0].jobGuid), guid);
    EXPECT_STREQ(in.items[0].name, "Scripted");
    EXPECT_EQ(CStubMan::FreeStubActMemory(903, &in), 0u);
    // The commands came along, not confirmed.
    EXPECT_EQ(Column(guid, "hex(job_oper_buf)"), oper);
    // An imported job keeps its commands but is marked, so that commands written elsewhere can be
    // told from those saved on this machine.
    EXPECT_NE(ControlFlags(guid) & Stub_JobSupp_Jdb::kJobCtrlFlagCommandsUnconfirmed, 0);
    std::string log = Log("jobs.log");
    EXPECT_NE(log.find("Import: Yes"), std::string::npos) << log;
    EXPECT_NE(log.find("Total jobs imported: 1"), std::string::npos) << log;

    // Saved through the act here, they are the caller's.
    _STUB_JOB_INFO save = Job(nullptr, "Scripted", 0);
    // The save brings no operation of its own, which shows that the update itself confirms the
    // commands already stored.
    ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &save.jobGuid));
    ASSERT_EQ(Act(897, &save), 0u) << Log("jobs.log");
    EXPECT_EQ(ControlFlags(guid) & Stub_JobSupp_Jdb::kJobCtrlFlagCommandsUnconfirmed, 0);
    // Confirming changes the flag and leaves the operation record byte for byte the same.
    EXPECT_EQ(Column(guid, "hex(job_oper_buf)"), oper);
}

// A job that comes with a schedule cannot have it registered here: it is
// imported all the same, marked, and the act tells why.
TEST_F(JobActs, ImportedScheduleFailsAndIsMarked) {
    const std::string guid = Create(true, "Timed");
    // As another computer's scheduler would have left it.
    _JOB_DATA_CONTROL_INFO* control = nullptr;
    ASSERT_EQ(JDB_GetJob(guid.c_str(), &control, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    ASSERT_NE(control, nullptr);
    // The schedule is put in through the database calls, because act 897 would try the scheduler
    // and answer kJdbErrNoScheduler.
    _SCHE_TASK_INFO task{};
    task.kind = 2;
    task.timeFields[0] = 2027;
    uint8_t* stored = nullptr;
    // The call allocates the stored form of the schedule; it is given back with
    // Stub_JobSupp_JdbOp_FreeJob once it has been copied, not with delete.
    ASSERT_EQ(Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(m_man, &task, &stored, guid.c_str()),
              0u);
    const uint32_t size = Stub_JobSupp_JdbOp_JobSize(stored, 8);
    // The schedule has a variable size and the control record a fixed field for it, so the size is
    // checked before the copy.
    ASSERT_LE(size, sizeof control->schedule);
    std::memcpy(control->schedule, stored, size);
    Stub_JobSupp_JdbOp_FreeJob(stored);
    // The flag is set along with the bytes, so that the control record is marked as carrying a
    // schedule.
    control->flags |= Stub_JobSupp_Jdb::kJobCtrlFlagSchedule;
    ASSERT_EQ(JDB_CreateUpdateJob(false, guid.c_str(), control, sizeof *control, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
              0u);
    delete[] reinterpret_cast<uint8_t*>(control);

    const std::string file = m_work / "timed.db";
    _STUB_JOB_QUERY_INFO out{};
    std::snprintf(out.file.path, sizeof out.file.path, "%s", file.c_str());
    ASSERT_EQ(Act(904, &out), 0u) << Log("jobs.log");
    ASSERT_EQ(JDB_DeleteJob(guid.c_str(), false), 0u);

    _STUB_JOB_QUERY_INFO in{};
    std::snprintf(in.file.path, sizeof in.file.path, "%s", file.c_str());
    // The act fails and still fills the list: the job was imported and just its schedule was not.
    // A caller must therefore read and free the items after this error too.
    EXPECT_EQ(Act(903, &in), uint32_t(kJdbErrNoScheduler));
    EXPECT_EQ(+in.count, 1u);
    ASSERT_NE(static_cast<void*>(in.items), nullptr);
    EXPECT_NE(in.items[0].flags & kJobFlagScheduleImportFailed, 0);
    EXPECT_EQ(CStubMan::FreeStubActMemory(903, &in), 0u);
    // The mark is kept in the database as well as in the returned record, so it outlasts the list
    // that is freed above.
    EXPECT_NE(ControlFlags(guid) & Stub_JobSupp_Jdb::kJobCtrlFlagScheduleImportFailed, 0);
    EXPECT_EQ(List().size(), 1u);
    const std::string log = Log("jobs.log");
    EXPECT_NE(log.find("!!!Error: Import schedule of job '" + guid +
                       "' into Windows Scheduler ... Failed (Result = 0x11161"),
              std::string::npos)
        << log;
}

}  // namespace
