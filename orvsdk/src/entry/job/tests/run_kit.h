// The run acts' tests: stored jobs made straight in the engine's jobs
// database (a temporary archive merge with its entry, backup-set backups
// of disks and of the jobs database), a fake of the archive operations a
// run executes, and what the databases then hold.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_process.h"
#include "entry/job/job_stub1_run.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/acts_fixture.h"
#include "orv/acts.h"
#include "orv/job_acts.h"

namespace run_test {

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;

// What the fake was asked to do, and what it answers.
class FakeOperations : public job_run::JobOperations {
public:
    // One recorded Run call. The record and the history GUID are held as copies, so a test can
    // compare them after the run has ended and its buffers are gone.
    struct Call {
        uint32_t act = 0;
        std::vector<uint8_t> record;
        std::string history;
        bool backupSet = false;
        bool resetChain = false;
        bool pinArchive = false;
    };
    // The push_back in RunBackupCommand fills this by position, so the order of the fields must
    // stay that of the braces there.
    struct Command {
        std::string text;
        bool wait = false;
        bool before = false;
        uint32_t backupResult = 0;
    };

    // Notes the call, then gives the answer the test has preset. The record pointer must cover
    // c.length bytes, a null history GUID is kept as an empty string, and `out` is written without
    // a null check.
    uint32_t Run(const job_run::JobOperationCall& c, job_run::JobOperationResult* out) override {
        Call call;
        call.act = c.act;
        const auto* b = static_cast<const uint8_t*>(c.record);
        call.record.assign(b, b + c.length);
        call.history = c.historyGuid != nullptr ? c.historyGuid : "";
        call.backupSet = c.backupSet;
        call.resetChain = c.resetChain;
        call.pinArchive = c.pinArchive;
        calls.push_back(call);
        // The manager's job flag is sampled here because a test looks at it only after the run.
        // With several calls the last one's value stays.
        doJobWhileRunning = CStubMan::m_DoJob;
        out->retentionResult = retention;
        return result;
    }
    uint32_t CheckIntegrity(CStubMan*, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*) override { return 0; }
    uint32_t RunBackupCommand(const char* command, bool wait, bool beforeBackup,
                              uint32_t backupResult) override {
        commands.push_back({command, wait, beforeBackup, backupResult});
        return 0;
    }

    // Set `result` and `retention` before the run; left alone, both answer 0. The integrity check
    // and the backup command have no such setting and return 0.
    uint32_t result = 0;
    uint32_t retention = 0;
    std::vector<Call> calls;
    std::vector<Command> commands;
    bool doJobWhileRunning = false;
};

// A GUID text that differs in its first group.
inline std::string Guid(unsigned n) {
    // The text takes 36 characters and its terminator, and a 32-bit n fills at most the eight hex
    // digits of the first group. Guid(26) starts with 0000001a.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-1111-2222-3333-444455556666", n);
    return text;
}

// No terminator is copied and no bound is checked: the target must be zeroed already and longer
// than the text. An empty text changes nothing.
inline void PutText(uint8_t* p, size_t at, const char* text) {
    std::memcpy(p + at, text, std::strlen(text));
}

class RunTest : public job_acts_test::JobEngineTest {
protected:
    void SetUp() override {
        job_acts_test::JobEngineTest::SetUp();
        // A skip or a fatal failure in the base's SetUp only returns from that function, so it has
        // to be asked for here before anything is installed.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The engine gets a pointer to a member of this fixture, so it has to be taken back before
        // the fixture is destroyed.
        job_run::SetJobOperations(&m_ops);
    }
    // Both hooks are cleared before the base tears the engine down. The command runner is not set
    // in SetUp; clearing it covers a test that installed one.
    void TearDown() override {
        job_run::SetJobOperations(nullptr);
        job_run::SetCommandRunner(nullptr);
        job_acts_test::JobEngineTest::TearDown();
    }

    // An archive merge (act 858): stored as a temporary job with its entry
    // made at once, as a job of this kind is created.
    std::string AddTemporaryJob(unsigned n) {
        _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO op{};
        // The selector is laid over the start of the raw record. The path carries n, so jobs with
        // different numbers name different archives: n = 3 gives arc3/a.vfi under the work folder.
        auto* sel = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(op.raw);
        std::snprintf(sel->location.path, sizeof sel->location.path, "%s/arc%u/a.vfi",
                      m_work.path().c_str(), n);
        return AddJob(n, 858, op.raw, sizeof op.raw, kJobTypeTemporary,
                      Stub_JobSupp_Jdb::kJobCtrlFlagTemporary);
    }
    // A backup of disks (act 833) keeping backup sets; `before`/`after` its
    // commands.
    std::string AddBackupJob(unsigned n, uint16_t ctrlFlags = 0, const char* before = "",
                             const char* after = "") {
        using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
        std::vector<uint8_t> rec(sizeof(B), 0);
        uint8_t* p = rec.data();
        const uint16_t options = 0x40;  // policy present
        std::memcpy(p, &options, sizeof options);
        p[4] = 0;  // increments
        auto* target = reinterpret_cast<_STUB_FILE_INFO*>(p + B::kOffTarget);
        std::snprintf(target->path, sizeof target->path, "%s/backups%u", m_work.path().c_str(), n);
        PutText(p, B::kOffArchiveName, "Nightly");
        // With the default empty commands these copies leave zeros, which read as empty strings.
        PutText(p, B::kOffStartedCmdBefore, before);
        PutText(p, B::kOffStartedCmdAfter, after);
        // The one item stays all zero. sizeof(B) already has room for it, so the record needs no
        // extra bytes.
        const uint32_t items = 1;
        std::memcpy(p + B::kOffItemsNumber, &items, sizeof items);
        return AddJob(n, 833, p, rec.size(), kJobTypeBackupSet,
                      uint16_t(Stub_JobSupp_Jdb::kJobCtrlFlagBackupSet | ctrlFlags));
    }
    // A backup of the jobs database (act 840), a temporary job.
    std::string AddJdbBackupJob(unsigned n) {
        using J = _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO;
        std::vector<uint8_t> rec(sizeof(J), 0);
        auto* target = reinterpret_cast<_STUB_FILE_INFO*>(rec.data() + J::kOffTarget);
        std::snprintf(target->path, sizeof target->path, "%s/jdb%u", m_work.path().c_str(), n);
        PutText(rec.data(), J::kOffArchiveName, "Jobs");
        // Although the job is temporary, AddJob makes no history entry for act 840; a test that
        // wants one has to get it from the run.
        return AddJob(n, 840, rec.data(), rec.size(), kJobTypeTemporary,
                      Stub_JobSupp_Jdb::kJobCtrlFlagTemporary);
    }

    // Turns the caller's record into its stored form, inserts the job, and for temporary jobs
    // other than act 840 adds a history entry. The record must be as large as the act's structure,
    // since its length is not passed on. Failures are reported by EXPECT, so the GUID comes back
    // even when nothing was stored.
    std::string AddJob(unsigned n, uint32_t act, const void* record, size_t length, uint32_t type,
                       uint16_t ctrlFlags) {
        (void)length;
        const std::string guid = Guid(n);
        _JOB_DATA_CONTROL_INFO ctrl{};
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&ctrl);
        std::snprintf(ctrl.name, sizeof ctrl.name, "job %u", n);
        ctrl.flags = ctrlFlags;
        uint8_t* stored = nullptr;
        EXPECT_EQ(
            Stub_JobSupp_JdbOp_FillJobFromInfo(m_man, act, record, &stored, guid.c_str(), nullptr),
            0u);
        if (stored == nullptr) {
            return guid;
        }
        // The stored form has its own length, read from its header; the caller's `length`
        // describes the other layout.
        const uint64_t storedLength = Stub_JobSupp_JdbOp_JobSize(stored, kJobRecHeaderSize);
        EXPECT_EQ(JDB_CreateUpdateJob(true, guid.c_str(), &ctrl, sizeof ctrl, nullptr, &type, &act,
                                      stored, &storedLength, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
                  0u);
        // The entry starts with kJdbErrTerminated as its result, and that is what EntryResult
        // shows until something updates it. The control record is written back afterwards, so that
        // the job's row matches `ctrl` as the history call left it.
        if (type == kJobTypeTemporary && act != 840) {
            EXPECT_EQ(Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
                          m_man, 0, act, kJdbErrTerminated, 0, nullptr, nullptr, &ctrl,
                          guid.c_str(), nullptr, nullptr, stored, storedLength, kJdbNoTime),
                      0u);
            EXPECT_EQ(WriteControl(guid, ctrl), 0u);
        }
        // Freed last, because the history entry is made from the same stored bytes.
        Stub_JobSupp_JdbOp_FreeJob(stored);
        return guid;
    }

    // Hands out a copy by value, so the caller has nothing to free. If the job cannot be read, the
    // expectation fails and the copy is all zero.
    _JOB_DATA_CONTROL_INFO Control(const std::string& guid) {
        _JOB_DATA_CONTROL_INFO out{};
        _JOB_DATA_CONTROL_INFO* c = nullptr;
        EXPECT_EQ(JDB_GetJob(guid.c_str(), &c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u);
        if (c != nullptr) {
            out = *c;
        }
        delete[] c;
        return out;
    }
    // Passing false updates the existing row, and of the job's data only the control record is
    // given. The code is returned, not checked, so the caller must look at it.
    uint32_t WriteControl(const std::string& guid, const _JOB_DATA_CONTROL_INFO& c) {
        return JDB_CreateUpdateJob(false, guid.c_str(), &c, sizeof c, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    }
    bool JobExists(const std::string& guid) {
        return Sql("jdb.db", "SELECT count(*) FROM jobs_data WHERE job_guid = '" + guid + "'") ==
               "1";
    }
    // "result|state" of every entry of the job, oldest first, the results in hex.
    std::string Entries(const std::string& job) {
        // The results print without prefix or padding, so 255 reads ff. Ordering by rowid gives
        // the order of insertion.
        return Sql("jdb_history.db",
                   "SELECT printf('%x', job_result) FROM jobs_history WHERE job_guid = '" + job +
                       "' ORDER BY rowid");
    }
    // Looks the entry up by its own GUID, not by the job's as Entries does.
    std::string EntryResult(const std::string& history) {
        return Sql("jdb_history.db",
                   "SELECT printf('%x', job_result) FROM jobs_history WHERE job_history_guid = '" +
                       history + "'");
    }
    static std::string Text(const void* guid) {
        // Zeroed first, so the result is a terminated string whatever the conversion writes.
        char text[64] = {};
        Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
        return text;
    }
    // An act 898 to 900 record naming the job.
    static _STUB_JOB_INFO Request(const std::string& guid, uint16_t flags = 0) {
        _STUB_JOB_INFO r{};
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &r.jobGuid);
        r.flags = flags;
        return r;
    }

    // A member, so each test starts with empty call lists and default answers.
    FakeOperations m_ops;
};

}  // namespace run_test
