// The job run acts: run now in this call, hand to the job runner, prepare a run.
#include "entry/job/job_stub1_run.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/gen_script.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_backup.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_delete.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "entry/zuv/zuv_stub1.h"
#include "orv/acts.h"
#include "orv/job_acts.h"
#include "runtime/log_api.h"
#include "stub1/model_root.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "zodure/zodure.h"

// Process-wide flag, true just while JobRun::Operation is inside the operations' Run call.
bool CStubMan::m_DoJob = false;

namespace job_run {

namespace {

constexpr const char* kRunnerProgram = "orvengine_scriptsapp.exe";

// The default runner: until SetCommandRunner installs another, a command is dropped and reported
// as success.
uint32_t DoNothingRunner(const std::vector<std::string>&) {
    return 0;
}

CommandRunner g_runner = DoNothingRunner;

// The 833 record's options: the job run starts the commands itself and
// tells the backup so (no start, no end), each waited for unless its
// no-wait bit is set.
constexpr uint16_t kOptNoWaitStart = 0x100;
// The no-wait bits are read from the stored record; the two no-start and no-end bits are set by
// JobRun::Operation before the record goes to the backup.
constexpr uint16_t kOptNoWaitEnd = 0x200;
constexpr uint16_t kOptNoStart = 0x400;
constexpr uint16_t kOptNoEnd = 0x800;

// The built-in operations: they turn a job's act code into the matching engine call.
// SetJobOperations can put another object in its place, which is why JobRun goes through
// g_operations and not through the engine directly.
class EngineOperations final : public JobOperations {
public:
    uint32_t Run(const JobOperationCall& c, JobOperationResult* out) override {
        CStubMan* e = c.engine;
        if (e == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        const size_t length = c.length;
        switch (c.act) {
            case 833:
            case 836:
            case 840:
                // A backup-set job goes through JobBackup, which also reports the retention result
                // with its times and may ask for a chain reset mark or an integrity check. The
                // calls further down fill none of these.
                if (c.backupSet) {
                    // Act 840 has no chain to reset and no archive to pin, so those inputs are
                    // forced off. Its chainReset and checkIntegrity outputs are not passed either
                    // and keep their initial values.
                    const bool plain = c.act == 840;
                    return Stub_JobSupp::Stub_JobSupp_JobBackup(
                        e, Stub_JobSupp::kJobActionRun, c.record, c.act, c.historyGuid,
                        &out->written, &out->retentionResult, !plain && c.resetChain,
                        !plain && c.pinArchive, plain ? nullptr : &out->chainReset,
                        plain ? nullptr : &out->checkIntegrity, c.dirs, c.log, c.jobGuid,
                        plain ? nullptr : c.stored,
                        plain || c.stored == nullptr
                            ? 0
                            : Stub_JobSupp_JdbOp_JobSize(static_cast<const uint8_t*>(c.stored),
                                                         kJobRecHeaderSize),
                        &out->retentionStart, &out->retentionEnd);
                }
                // These acts are logged by hand in a pair, one line before the call and one after
                // it with the result. The backup-set branch above returns before reaching this.
                CStubMan::LogStubAct(int32_t(c.act), c.record, c.length, 0, 0);
                {
                    // Of the three, 833 alone gets out->written; after 836 and 840 the caller sees
                    // no archive selector from here.
                    const uint32_t r =
                        c.act == 833
                            ? e->VD_Backup(c.record, length, nullptr, &out->written, c.historyGuid,
                                           &c.archiveGuid, c.log, nullptr, true, true, true, false,
                                           false, false, false, nullptr, nullptr)
                        : c.act == 836 ? e->VD_BackupHv(c.record, length, nullptr)
                                       : e->VD_BackupJdb(c.record, length, nullptr);
                    CStubMan::LogStubAct(int32_t(c.act), nullptr, 0, r, 1);
                    return r;
                }
            case 834:
            case 837: {
                // An incremental backup of act 834 continues from the archive index that JobRun
                // looked up; 837 is not given it.
                CStubMan::LogStubAct(int32_t(c.act), c.record, c.length, 0, 0);
                const uint32_t r =
                    c.act == 834 ? e->VD_BackupIncrement(c.record, length, nullptr, &out->written,
                                                         c.historyGuid, nullptr, c.archiveIndex,
                                                         c.log, true, true, nullptr, false)
                                 : e->VD_BackupHvIncrement(c.record, length, nullptr);
                CStubMan::LogStubAct(int32_t(c.act), nullptr, 0, r, 1);
                return r;
            }
            case 858:
                return e->VD_DeleteMergeArc(c.record, length, 0);
            case 869:
                return e->VD_ExportArc(c.record, length, &out->written, c.historyGuid);
            case 872:
                return e->VD_ConvertArcToVM(c.record, length);
            default:
                // JobRun::Operation refuses other codes before it calls Run, so this answers
                // callers that come by EngineJobOperations.
                return ORV_ERROR(api::kEngNotImplemented);
        }
    }
    // The archive is the selector a run has written. The result is kept apart from the run's own
    // by JobRun.
    uint32_t CheckIntegrity(CStubMan* engine, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* archive) override {
        if (engine == nullptr || archive == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        return engine->VD_CheckArcIntegrity(archive, sizeof *archive);
    }
    uint32_t RunBackupCommand(const char* command, bool wait, bool beforeBackup,
                              uint32_t backupResult) override {
        return VD_ArcSuppOp::VD_ArcSuppOp_ExecuteBackupCmd(command, wait, beforeBackup,
                                                           backupResult);
    }
};

EngineOperations g_engineOperations;
JobOperations* g_operations = &g_engineOperations;

}  // namespace

// Builds the argument list for a separate process that runs the job. The program name is appended
// straight to workFolder, so a non-empty folder must end with a slash. The job command is one
// single word: for guid X with reset and pin it is: job start "X" /reset /pin
std::vector<std::string> RunnerCommand(const std::string& workFolder, const char* jobGuid,
                                       bool resetChain, bool showWindow, bool pinArchive) {
    std::string input = "job start \"";
    input += jobGuid != nullptr ? jobGuid : "";
    input += "\"";
    if (resetChain) {
        input += " /reset";
    }
    if (pinArchive) {
        input += " /pin";
    }
    // showWindow changes one word, --graph against --hidden; the job command itself is the same in
    // both cases.
    return {workFolder + kRunnerProgram,
            "--rebootonconfirm",
            "-Wno",
            "--multiple",
            "--readonly",
            showWindow ? "--graph" : "--hidden",
            "--input",
            input};
}

// Makes one readable line of a word list, used for the log. Quotes and backslashes inside a word
// get a backslash, so the word: job start "X" is shown as "job start \"X\"". An empty word shows
// as a pair of quotes and is not lost.
std::string QuoteWords(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) {
            out += ' ';
        }
        out += '"';
        for (char c : w) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    return out;
}

// Null brings back the runner that does nothing, so g_runner can be called without a test.
void SetCommandRunner(CommandRunner runner) {
    g_runner = runner != nullptr ? runner : DoNothingRunner;
}

// Gives the built-in object even while another one is installed, so a replacement can pass calls
// on to it.
JobOperations& EngineJobOperations() {
    return g_engineOperations;
}

// The pointer is kept, not owned: the object must outlive every run that may use it. Null restores
// the built-in operations.
void SetJobOperations(JobOperations* operations) {
    g_operations = operations != nullptr ? operations : &g_engineOperations;
}

}  // namespace job_run

namespace {

using job_acts::JobActLog;
using job_acts::YesNo;
using Stub_JobSupp::kJobGuidTextSize;
using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO;

// Message numbers for getMessage: the retention line belongs to the notification, the others label
// lines of the report.
constexpr uint32_t kMsgRetention = 1003;
constexpr uint32_t kMsgArchiveSize = 482;
constexpr uint32_t kMsgArchiveType = 483;
constexpr uint32_t kMsgFull = 484;
constexpr uint32_t kMsgIncremental = 485;
constexpr uint32_t kMsgOperation = 204;

std::string GuidText(const void* guid) {
    char text[kJobGuidTextSize] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

std::string DbFolder() {
    char dir[1024] = {};
    JDB_GetDbDir(dir, sizeof dir, false);
    return dir;
}

// For malloc'ed memory. The null test is needed because the wipe would otherwise write through a
// null pointer.
void WipeFree(void* p, size_t n) {
    if (p != nullptr) {
        explicit_bzero(p, n);
        std::free(p);
    }
}

// For memory from new[], which must not go to free. The cast to bytes is needed because delete[]
// cannot work on a void pointer.
void WipeDelete(void* p, uint64_t n) {
    if (p != nullptr) {
        explicit_bzero(p, size_t(n));
        delete[] static_cast<uint8_t*>(p);
    }
}

// A command text of an 833 record, bounded by its field.
std::string CommandAt(const uint8_t* record, size_t at) {
    // The text may fill its field without a terminator; strnlen then stops at kCmdSize. The caller
    // must have checked that the record is long enough for the field.
    const char* text = reinterpret_cast<const char*>(record + at);
    return std::string(text, strnlen(text, _BACKUP_TO_VIRTUAL_DRIVES_INFO::kCmdSize));
}

// Everything one run (or preparation) of a stored job reads and keeps.
struct StoredJob {
    std::string guid;
    _JOB_DATA_CONTROL_INFO* control = nullptr;  // new[]
    uint32_t type = 0;
    char share[kJobGuidTextSize] = {};
    uint32_t act = 0;
    void* stored = nullptr;  // new[]
    uint64_t storedLength = 0;
    void* decoded = nullptr;  // malloc'ed
    uint32_t decodedLength = 0;
    PtrsList<_STUB_FILE_INFO> dirs;
    PtrsList<_VIRTUAL_DRIVE_INFO> drives;
    void* notification = nullptr;
    void* reporting = nullptr;

    StoredJob() = default;
    // Copying is forbidden because two copies would free the same buffers.
    StoredJob(const StoredJob&) = delete;
    StoredJob& operator=(const StoredJob&) = delete;
    // Each buffer goes back the way it was allocated, and the ones with job data are wiped first.
    // This also runs for a job that was read only in part: pointers not filled in are still null.
    ~StoredJob() {
        delete[] control;
        WipeDelete(stored, storedLength);
        WipeFree(decoded, decodedLength);
        // The entries are cleared here because the destructor body runs before the list member
        // itself is destroyed.
        for (_STUB_FILE_INFO* f : dirs) {
            explicit_bzero(f, sizeof *f);
        }
        Stub_JobSupp_JdbOp_ZuvNotification_Free(
            static_cast<_STUB_NOTIFICATION_INFO*>(notification));
        Stub_JobSupp_JdbOp_ZuvReporting_Free(static_cast<_STUB_REPORTING_INFO*>(reporting));
    }
    bool Temporary() const { return type == kJobTypeTemporary; }
    // Null-tested because it may be asked of a job whose control block was not read.
    bool BackupSet() const {
        return control != nullptr &&
               (control->flags & Stub_JobSupp_Jdb::kJobCtrlFlagBackupSet) != 0;
    }
    // A history entry of this job's run with `result` (a run refused).
    uint32_t RefusedEntry(CStubMan* engine, uint32_t result, uint64_t start) {
        // The entry gets the refusal as its result and the start time of the attempt. No history
        // GUID is asked for, since a refused run goes no further.
        return Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
            engine, 0, act, result, 0, nullptr, nullptr, control, guid.c_str(), share, nullptr,
            stored, storedLength, start);
    }
};

// The job as act 898 needs it (full) or acts 899/900 (its rows only).
uint32_t ReadJob(CStubMan* engine, const std::string& guid, bool full, CLogFile* log,
                 StoredJob* job) {
    // The guid is set before the read, so it is there for messages even when the read fails.
    // Without full, the decoded record, folders, drives, notification and reporting stay empty,
    // which is enough for a preparation that performs no operation.
    job->guid = guid;
    return Stub_JobSupp::Stub_JobSupp_GetJob(
        engine, guid.c_str(), log, &job->control, &job->type, job->share, &job->act, &job->stored,
        &job->storedLength, full ? &job->decoded : nullptr, full ? &job->decodedLength : nullptr,
        full ? &job->dirs : nullptr, static_cast<PtrsList<std::string>*>(nullptr),
        full ? &job->drives : nullptr, full ? &job->notification : nullptr,
        full ? &job->reporting : nullptr);
}

// A temporary job's entry, made with the job, gets the run's start time;
// its archive GUID is the one recorded with it.
uint32_t StartTemporaryEntry(CStubMan* engine, const char* historyGuid, uint64_t start,
                             uint64_t* archiveGuid) {
    // A temporary job must already have its history entry; this function updates one and does not
    // make a new one.
    if (historyGuid == nullptr || *historyGuid == 0) {
        return ORV_ERROR(kJdbErrNotFound);
    }
    uint32_t r = JDB_CreateUpdateJobHistory(
        false, historyGuid, nullptr, nullptr, 0, nullptr, nullptr, start, kJdbNoValue, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, 0, kJdbNoValue, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, kJobHistoryFilterNone);
    // A preparation passes null here, as it has no use for the archive GUID yet.
    if (r != 0 || archiveGuid == nullptr) {
        return r;
    }
    _GUID g{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(historyGuid, &g);
    return Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ReadVDArcInfo(
        engine, &g, nullptr, archiveGuid, nullptr, nullptr, nullptr, false, nullptr);
}

// The title of a message: the settings' title, else the job's name.
std::string TitleOf(const char* title, size_t size, const _JOB_DATA_CONTROL_INFO* control) {
    // Both texts are read with their field size as limit, so neither needs a terminator. If both
    // are empty the title is empty too.
    std::string t(title, strnlen(title, size));
    if (t.empty() && control != nullptr) {
        t.assign(control->name, strnlen(control->name, sizeof control->name));
    }
    return t;
}

// Step by step through one act 898.
class JobRun {
public:
    // The reset and pin flags are taken at once, because Finish rewrites the flags of the same
    // request.
    JobRun(CStubMan* engine, _STUB_JOB_INFO* request)
        : m_engine(engine),
          m_request(request),
          m_log("JOB_Job_Do"),
          m_reset((request->flags & kJobFlagResetChain) != 0),
          m_pin((request->flags & kJobFlagPinArchive) != 0) {}

    uint32_t Do();

private:
    uint32_t Checks();
    uint32_t Start();
    uint32_t ConnectDrives();
    uint32_t Operation();
    void AfterOperation();
    void Notify();
    void Report();
    void Finish();

    CStubMan* m_engine;
    _STUB_JOB_INFO* m_request;
    JobActLog m_log;
    bool m_reset;
    bool m_pin;
    StoredJob m_job;
    uint64_t m_start = 0;
    uint32_t m_result = 0;
    // Text of the run's history GUID. Start sets it for backup-set and temporary jobs,
    // AfterOperation for act 840; until then it is empty.
    std::string m_history;
    uint64_t m_archiveGuid = 0;
    uint32_t m_archiveIndex = kJdbNoValue;
    job_run::JobOperationResult m_out;
    _JOB_HISTORY_CONTROL_INFO* m_historyCtrl = nullptr;  // new[]
    // Outcome of the integrity check, held apart from m_result: an archive that fails its check
    // does not make the run a failed one.
    uint32_t m_checkResult = 0;
    uint64_t m_checkStart = kJdbNoTime;
    uint64_t m_checkEnd = kJdbNoTime;
    bool m_checked = false;
    // These flags and the list below belong to OpenCloseProgress: the opening call fills them, and
    // the closing call in Finish must get the same ones back.
    bool m_progressOpen = false;
    bool m_createdStatistic = false;
    bool m_enabledWrites = false;
    bool m_markedRunNow = false;
    _PROGRESS_OPERATION_LIST* m_progressList = nullptr;
};

// Runs one stored job from start to end. Until Checks has passed, a failure returns at once, as
// there is nothing to undo. After that each step runs only if the ones before it succeeded, while
// AfterOperation and Finish run in every case, because they complete the history, release the
// job's state and close the progress.
uint32_t JobRun::Do() {
    const std::string guid = GuidText(&m_request->jobGuid);
    m_log.Line("Job guid: '%s'\n", guid.c_str());
    m_log.Line("Reset chain: %s\n", YesNo(m_reset));
    m_log.Line("Pin archive: %s\n", YesNo(m_pin));
    // Taken before the job is read, so the recorded duration includes the reading and the checks.
    m_start = CStubMan::GetCurTime();
    m_result = ReadJob(m_engine, guid, true, m_log.log(), &m_job);
    // The later steps use the control block without testing it, so a job that was read without one
    // is refused here.
    if (m_result == 0 && m_job.control == nullptr) {
        m_result = ORV_ERROR(kJdbErrDataVersion);
    }
    if (m_result != 0) {
        m_log.Close(m_result);
        return m_result;
    }
    // A refused job may belong to another process, so this path must not reach Finish, which would
    // mark that job as stopped.
    m_result = Checks();
    if (m_result != 0) {
        m_log.Close(m_result);
        return m_result;
    }
    m_result = m_engine->OpenCloseProgress(
        true, &m_createdStatistic, &m_enabledWrites, &m_markedRunNow, &m_progressList, 0, m_job.act,
        (m_job.control->flags & Stub_JobSupp_Jdb::kJobCtrlFlagPowerSaving) != 0);
    // Remembered so that Finish closes the progress only if it was opened.
    m_progressOpen = m_result == 0;
    // Act 840 gets no entry and no started state before it runs; AfterOperation writes both once
    // the backup is done.
    if (m_result == 0 && m_job.act != 840) {
        m_result = Start();
    }
    if (m_result == 0) {
        m_result = ConnectDrives();
    }
    if (m_result == 0) {
        m_result = Operation();
    }
    // Called after a failure too, so that the history entry still gets an end time.
    AfterOperation();
    Finish();
    return m_result;
}

// A job another process runs now, or a jobs-database backup while another
// job of this process runs, is refused with 0x1116A and an entry saying so.
uint32_t JobRun::Checks() {
    const char* guid = m_job.guid.c_str();
    uint32_t r =
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_Claim(guid, false, m_job.control, m_log.log());
    // The job is held elsewhere, so nothing is released here.
    if (r == kVdArcErrJobRunning) {
        (void)m_job.RefusedEntry(m_engine, r, m_start);
        JOB_ACT_ERROR(m_log, r, "Can not run job '%s' cause it's already running now", guid);
        return r;
    }
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "Update job '%s' state in database '%s' ... Failed", guid,
                      DbFolder().c_str());
        return r;
    }
    // The claim on this job is already held at this point, and its own guid is passed along with
    // the question about other jobs.
    if (m_job.act == 840) {
        char other[kJobGuidTextSize] = {};
        if (Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(m_engine, other, guid)) {
            // The claim taken above has to be given back here, since Do returns without going
            // through Finish.
            r = ORV_ERROR(kVdArcErrJobRunning);
            (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_Release(guid);
            (void)m_job.RefusedEntry(m_engine, r, m_start);
            JOB_ACT_ERROR(m_log, r, "Can not backup job database cause job '%s' is running now",
                          other);
            return r;
        }
    }
    return 0;
}

uint32_t JobRun::Start() {
    const char* guid = m_job.guid.c_str();
    // Asked before the entry and the job's state are changed below; the answer decides which start
    // time a temporary job keeps.
    const bool prepared = Stub_JobSupp::Stub_JobSupp_IsJobPrepared(guid, m_job.control);
    uint32_t r = 0;
    if (m_job.BackupSet()) {
        char history[kJobGuidTextSize] = {};
        // The entry starts with the result "terminated". Finish replaces it, so if the process
        // dies during the run, the history shows an interrupted run and not a successful one.
        r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
            m_engine, 0, m_job.act, kJdbErrTerminated, 0, nullptr, history, m_job.control, guid,
            m_job.share, nullptr, m_job.stored, m_job.storedLength, m_start);
        if (r != 0) {
            JOB_ACT_ERROR(m_log, r, "Create job '%s' history ... Failed", guid);
            return r;
        }
        m_history = history;
    }
    // The job row gets the same provisional result, and Finish writes the real one.
    r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_StartStop(
        guid, true, m_job.control, kJdbErrTerminated, false, false, false, m_start);
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "Update job '%s' state in database '%s' ... Failed", guid,
                      DbFolder().c_str());
        return r;
    }
    if (m_job.Temporary()) {
        // A temporary job's entry was made along with the job, so its GUID is taken from the
        // control block and not from a new entry.
        m_history = GuidText(m_job.control->currentHistoryGuid);
        // A prepared run keeps the start the preparation wrote.
        r = StartTemporaryEntry(m_engine, m_history.c_str(), prepared ? kJdbNoTime : m_start,
                                &m_archiveGuid);
        if (r != 0) {
            JOB_ACT_ERROR(m_log, r, "Update job '%s' history ... Failed", guid);
            return r;
        }
    }
    return 0;
}

// Connects the drives the job needs, in list order, and stops at the first failure; Operation is
// then skipped.
uint32_t JobRun::ConnectDrives() {
    const size_t count = m_job.drives.GetCount();
    size_t i = 0;
    for (_VIRTUAL_DRIVE_INFO* d : m_job.drives) {
        // Counted before the call so that the last drive is recognised: with three drives the
        // fourth argument is false, false, true.
        ++i;
        const uint32_t r = m_engine->CreateVHD(d, true, nullptr, i == count, false);
        if (r != 0) {
            JOB_ACT_ERROR(m_log, r, "Connect virtual drive of job '%s' ... Failed",
                          m_job.guid.c_str());
            return r;
        }
        // Looked at after each drive, so the engine's picture is rebuilt before the next drive is
        // connected.
        if (CStubMan::m_reinitStub != 0) {
            m_engine->RebuildComputer(true);
        }
    }
    return 0;
}

// Performs the act itself, with the job's own commands around it. The checks come first, so a job
// that cannot run does not start its commands either.
uint32_t JobRun::Operation() {
    const char* guid = m_job.guid.c_str();
    auto* record = static_cast<uint8_t*>(m_job.decoded);
    // The same codes that EngineOperations::Run handles; a code added there has to be added here
    // as well.
    switch (m_job.act) {
        case 833:
        case 834:
        case 836:
        case 837:
        case 840:
        case 858:
        case 869:
        case 872:
            break;
        default: {
            const uint32_t r = ORV_ERROR(api::kEngNotImplemented);
            JOB_ACT_ERROR(m_log, r, "Job code %u is not implemented", m_job.act);
            return r;
        }
    }
    // The act's record is the decoded buffer, and a job stored without one has nothing to perform.
    if (record == nullptr) {
        const uint32_t r = ORV_ERROR(kJdbErrDataVersion);
        JOB_ACT_ERROR(m_log, r, "Oper buf is empty ... Failed");
        return r;
    }
    // The incremental acts need to know which archive of the chain they continue. For other acts
    // the index stays kJdbNoValue.
    if (m_job.act == 834 || m_job.act == 837) {
        m_archiveIndex =
            Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ReadVDArcIndex(m_history.c_str());
    }
    // The commands of an 833 record run here, not in the backup.
    std::string before;
    std::string after;
    uint16_t options = 0;
    // The length test covers the whole structure, so the fixed offsets used below lie inside the
    // buffer.
    const bool commands =
        m_job.act == 833 && m_job.decodedLength >= sizeof(_BACKUP_TO_VIRTUAL_DRIVES_INFO);
    if (commands) {
        using R = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
        // Copied with memcpy because the field sits at a byte offset in a raw buffer and may not
        // be aligned.
        std::memcpy(&options, record + R::kOffBackupOptions, sizeof options);
        before = CommandAt(record, R::kOffStartedCmdBefore);
        after = CommandAt(record, R::kOffStartedCmdAfter);
        if ((m_job.control->flags & Stub_JobSupp_Jdb::kJobCtrlFlagCommandsUnconfirmed) != 0 &&
            (!before.empty() || !after.empty())) {
            // A job imported from another file may not choose what runs
            // here as root: its commands wait for a save of the job here.
            JOB_ACT_WARNING(m_log, 0,
                            "Commands before and after the backup of job '%s' came with an "
                            "imported job and are not run until the job is saved again",
                            guid);
            // Both the record and the local copies are cleared, since the record itself is handed
            // on to the backup.
            std::memset(record + R::kOffStartedCmdBefore, 0, R::kCmdSize);
            std::memset(record + R::kOffStartedCmdAfter, 0, R::kCmdSize);
            before.clear();
            after.clear();
        }
        // The command's result is ignored, so a failing one does not stop the backup. With options
        // 0x100 this command is started without waiting, while the one after the backup, governed
        // by 0x200, is waited for.
        if (!before.empty()) {
            (void)job_run::g_operations->RunBackupCommand(
                before.c_str(), (options & job_run::kOptNoWaitStart) == 0, true, 0);
        }
        // The backup must not run them again (nor the ones just cleared).
        options |= job_run::kOptNoStart | job_run::kOptNoEnd;
        // Only the no-start and no-end bits are added, so 0x100 becomes 0xD00 and the test of the
        // no-wait bit after the backup still reads the job's own choice.
        std::memcpy(record + R::kOffBackupOptions, &options, sizeof options);
    }
    job_run::JobOperationCall call;
    call.engine = m_engine;
    call.act = m_job.act;
    call.record = record;
    call.length = m_job.decodedLength;
    // Points into m_history, which must not change until Run has returned.
    call.historyGuid = m_history.c_str();
    call.jobGuid = guid;
    call.archiveGuid = m_archiveGuid;
    call.archiveIndex = m_archiveIndex;
    call.backupSet = m_job.BackupSet();
    call.resetChain = m_reset;
    call.pinArchive = m_pin;
    call.dirs = &m_job.dirs;
    call.stored = m_job.stored;
    call.log = m_log.log();
    // Set and cleared right around the call. The value is static, so other code in this process
    // sees it too.
    CStubMan::m_DoJob = true;
    uint32_t r = job_run::g_operations->Run(call, &m_out);
    CStubMan::m_DoJob = false;
    // Mapped before it is used, so the log, the command after the backup and the history all get
    // the same code.
    r = Stub_JobSupp::Stub_JobSupp_MapResult(r);
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "Perform operation %u of job '%s' ... Failed", m_job.act, guid);
    }
    // Runs after a failed backup as well and is told the result; an aborted one skips it.
    if (commands && !after.empty() && r != kBioErrAborted) {
        (void)job_run::g_operations->RunBackupCommand(
            after.c_str(), (options & job_run::kOptNoWaitEnd) == 0, false, r);
    }
    return r;
}

// Collects what the messages and the final history entry need. It runs after failures too,
// including those where the operation was never reached.
void JobRun::AfterOperation() {
    // Without a history GUID there is no control block to read, and Notify and Report then have
    // nothing to work on.
    if (!m_history.empty()) {
        (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_GetCtrl(m_history.c_str(),
                                                                    &m_historyCtrl);
    }
    if (m_result == 0 && m_historyCtrl != nullptr) {
        if (m_out.chainReset) {
            m_historyCtrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlChainReset;
        }
        // An archive is checked only after a successful run that asked for it and did write one.
        // The outcome goes into the members for the messages and into the control block for the
        // database.
        if (m_out.checkIntegrity && m_out.written != nullptr) {
            m_checkStart = CStubMan::GetCurTime();
            m_checkResult = Stub_JobSupp::Stub_JobSupp_MapResult(
                job_run::g_operations->CheckIntegrity(m_engine, m_out.written));
            m_checkEnd = CStubMan::GetCurTime();
            m_checked = true;
            m_historyCtrl->checkResult = m_checkResult;
            m_historyCtrl->checkTime = m_checkStart;
        }
    }
    // Act 840 skipped Start, so its entry is made here with the final result already known, and
    // the control block comes back through m_historyCtrl.
    if (m_job.act == 840 && m_job.control != nullptr) {
        char history[kJobGuidTextSize] = {};
        if (Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
                m_engine, 0, 840, m_result, m_out.retentionResult, &m_historyCtrl, history,
                m_job.control, m_job.guid.c_str(), m_job.share, nullptr, m_job.stored,
                m_job.storedLength, m_start) == 0) {
            m_history = history;
        }
        (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_StartStop(
            m_job.guid.c_str(), true, m_job.control, m_result, false, false, false, m_start);
    }
    // Both 0 and kJdbNoTime count as "no end yet". Notify and Report read this time, so it has to
    // be settled before Finish calls them.
    if (m_historyCtrl != nullptr &&
        (m_historyCtrl->endTime == 0 || m_historyCtrl->endTime == kJdbNoTime)) {
        m_historyCtrl->endTime = CStubMan::GetCurTime();
    }
}

// Collects one line per part of the run and sends them as one message. The first failing step
// skips the rest, and the run's own result is not affected by it.
void JobRun::Notify() {
    auto* settings = static_cast<_STUB_NOTIFICATION_INFO*>(m_job.notification);
    if (settings == nullptr || m_historyCtrl == nullptr) {
        return;
    }
    // Set before anything is tried: an entry with this flag but without the "sent" one means that
    // the sending failed. Finish writes the flags to the database.
    m_historyCtrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlNotifyConfigured;
    // The list is static and shared, so it is emptied before use and again at the end to keep
    // lines of one run out of the next.
    CStubMan::ZUV_ClearNotificationObjList();
    const std::string title = TitleOf(settings->title, sizeof settings->title, m_job.control);
    char* desc = nullptr;
    uint32_t r = Stub_JobSupp::Stub_JobSupp_GetZuvOperDesc(
        m_engine, &desc, title.c_str(), m_job.act, m_job.decoded, m_job.decodedLength);
    const uint64_t end = m_historyCtrl->endTime;
    // The title stands in when the call succeeded but gave no description.
    if (r == 0) {
        r = CStubMan::ZUV_AddOperToNotificationObjList(desc != nullptr ? desc : title.c_str(),
                                                       m_result, m_start, end, false);
    }
    delete[] desc;
    // Retention is part of a backup-set run and has its own result and times, so it gets its own
    // line.
    if (r == 0 && m_job.BackupSet()) {
        r = CStubMan::ZUV_AddOperToNotificationObjList(getMessage(kMsgRetention),
                                                       m_out.retentionResult, m_out.retentionStart,
                                                       m_out.retentionEnd, false);
    }
    if (r == 0 && m_checked) {
        r = CStubMan::ZUV_AddOperToNotificationObjList(
            CStubMan::getActCodeLogName(863), m_checkResult, m_checkStart, m_checkEnd, false);
    }
    if (r == 0) {
        // The overall status comes from the run and its retention; the integrity check appears as
        // a line of its own.
        const uint32_t status = CStubMan::ZUV_GetNotifyStatus(m_result, m_out.retentionResult, 0);
        r = m_engine->ZUV_SendNotification(settings, status, title.c_str(), m_log.log());
    }
    if (r == 0) {
        m_historyCtrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlNotifySent;
    }
    CStubMan::ZUV_ClearNotificationObjList();
}

// Builds the report the way Notify builds the message, from a static list of parameters, but only
// for acts that have a report.
void JobRun::Report() {
    auto* settings = static_cast<_STUB_REPORTING_INFO*>(m_job.reporting);
    if (settings == nullptr || m_historyCtrl == nullptr) {
        return;
    }
    m_historyCtrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlReportConfigured;
    _GUID reportGuid{};
    // Also supplies the GUID of the report to generate. The return comes before the shared list is
    // touched, and leaves the entry marked as configured but not sent.
    if (!CStubMan::IsActCodeSuppReport(int32_t(m_job.act), m_job.decoded, &reportGuid)) {
        return;
    }
    CStubMan::ZUV_ClearReportingObjList();
    const uint64_t end = m_historyCtrl->endTime;
    // The first entry has the result and times without a label; the ones that follow have a label
    // and a text with zero times.
    uint32_t r = CStubMan::ZUV_AddParamToReportingObjList(m_result, m_start, end, nullptr, nullptr);
    if (r == 0 && m_out.written != nullptr) {
        char size[64] = {};
        Stub_JobSupp::Stub_JobSupp_FormatFileSize(m_historyCtrl->arcSize, size, sizeof size);
        r = CStubMan::ZUV_AddParamToReportingObjList(0, 0, 0, getMessage(kMsgArchiveSize), size);
        if (r == 0) {
            // Acts 834 and 837 are shown as incremental, so a job with act 833 reads as full.
            const bool increment = m_job.act == 834 || m_job.act == 837;
            r = CStubMan::ZUV_AddParamToReportingObjList(
                0, 0, 0, getMessage(kMsgArchiveType),
                getMessage(increment ? kMsgIncremental : kMsgFull));
        }
    }
    const std::string title = TitleOf(settings->title, sizeof settings->title, m_job.control);
    char* desc = nullptr;
    // A missing description is no error: r stays 0 and the report goes out without the operation
    // line.
    if (r == 0 && Stub_JobSupp::Stub_JobSupp_GetReportOperDesc(
                      m_engine, &desc, m_job.act, m_job.decoded, m_job.decodedLength) == 0) {
        r = CStubMan::ZUV_AddParamToReportingObjList(0, 0, 0, getMessage(kMsgOperation), desc);
    }
    delete[] desc;
    if (r == 0) {
        PtrsList<_GUID> reports;
        auto* one = new _GUID(reportGuid);
        reports.AddTail(one);
        r = m_engine->ZUV_GenerateSendReports(settings, &reports, title.c_str(), m_log.log(),
                                              nullptr, 0, false);
        // Taken out of the list before it is deleted, so the list does not hold a dangling pointer
        // when it is destroyed.
        reports.Detach(one);
        delete one;
    }
    if (r == 0) {
        m_historyCtrl->flags |= Stub_JobSupp_Jdb::kJobHistoryCtrlReportSent;
    }
    CStubMan::ZUV_ClearReportingObjList();
}

// Ends a run in a fixed order: messages, history entry, job state, the caller's record, the
// check's entry, removal of a temporary job, then the memory and the progress. It may turn a
// successful m_result into a failure, and Do returns the value left here.
void JobRun::Finish() {
    const char* guid = m_job.guid.c_str();
    // Both come before the entry is written, because they set flags in the control block that goes
    // into it.
    Notify();
    Report();
    // The entry is completed with what the run came to.
    uint32_t r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
        m_engine, 0, 0, m_result, m_out.retentionResult, &m_historyCtrl, nullptr, m_job.control,
        guid, m_job.share, m_out.written, nullptr, 0, m_start);
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "Update job '%s' history ... Failed", guid);
        // A run that could not be recorded counts as failed, but an earlier error is not covered
        // up by this one.
        if (m_result == 0) {
            m_result = r;
        }
    }
    const bool madeArchive = m_out.written != nullptr;
    (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_StartStop(guid, false, m_job.control, m_result,
                                                           madeArchive, false, false, kJdbNoTime);
    // The caller's record is changed on success only; after a failure it keeps its former history
    // GUID and flags.
    if (m_result == 0) {
        _GUID history{};
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(m_history.c_str(), &history);
        m_request->lastHistoryGuid = history;
        // Two bits of the request are replaced by the control block's values and the others stay.
        // If the request came with kJobFlagHasArchives but the control block has no such mark, the
        // bit is cleared.
        const uint16_t cf = m_job.control->flags;
        m_request->flags = uint16_t(
            (m_request->flags & ~(kJobFlagHasArchives | kJobFlagShutdown)) |
            ((cf & Stub_JobSupp_Jdb::kJobCtrlFlagMadeArchive) != 0 ? kJobFlagHasArchives : 0) |
            ((cf & Stub_JobSupp_Jdb::kJobCtrlFlagShutdown) != 0 ? kJobFlagShutdown : 0));
        m_log.Line("Perform job '%s' ... Done\n", guid);
        m_log.Line("New job history guid: '%s'\n", m_history.c_str());
    } else {
        JOB_ACT_ERROR(m_log, m_result, "Perform job '%s' ... Failed", guid);
    }
    // A passed check gets a history entry of its own under code 863, tied to the archive by its
    // image id. A failed one is logged here, and its result is already in the run's entry.
    if (m_result == 0 && madeArchive && m_checked) {
        if (m_checkResult == 0) {
            (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
                m_engine, m_out.written->imageId, 863, 0, 0, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, 0, kJdbNoTime);
        } else {
            JOB_ACT_ERROR(m_log, m_checkResult, "Check archive '%s' integrity ... Failed",
                          JobDbScrubPath(m_out.written->location.path).c_str());
        }
    }
    (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_StartStop(guid, false, m_job.control, m_result,
                                                           madeArchive, true, false, kJdbNoTime);
    // A temporary job ends with its run.
    _JOB_DATA_CONTROL_INFO* now = nullptr;
    // The job is read afresh, since its row may have changed or gone during the run. If it cannot
    // be read, nothing is deleted.
    if (JDB_GetJob(guid, &now, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
        now != nullptr && (now->flags & Stub_JobSupp_Jdb::kJobCtrlFlagTemporary) != 0) {
        bool own = false;
        const uint32_t state = Stub_JobSupp::Stub_JobSupp_GetJobStateEx(
            Stub_JobSupp::Stub_JobSupp_GetJobState(guid, nullptr, nullptr, nullptr), now, false,
            &own);
        m_log.Line("Job '%s' is pending for delete, job state - '%s'\n", guid,
                   Stub_JobSupp::Stub_JobSupp_GetJobStateName(state));
        (void)Stub_JobSupp::Stub_JobSupp_DeleteJob(
            m_engine, guid, (now->flags & Stub_JobSupp_Jdb::kJobCtrlFlagDeleteArchives) != 0, false,
            false, true, m_log.log());
    }
    // Null when the read gave nothing, which delete[] accepts.
    delete[] now;
    if (m_out.written != nullptr) {
        // The selector holds the archive's password.
        explicit_bzero(m_out.written, sizeof *m_out.written);
    }
    // The selector belongs to this run from the moment the operation filled it in, so it is freed
    // here, after its last use in the history and the log.
    delete m_out.written;
    m_out.written = nullptr;
    delete[] m_historyCtrl;
    m_historyCtrl = nullptr;
    if (m_progressOpen) {
        // Passes the final result, including a history failure found above, so it has to stay
        // behind those steps.
        m_engine->OpenCloseProgress(false, &m_createdStatistic, &m_enabledWrites, &m_markedRunNow,
                                    &m_progressList, m_result, m_job.act, false);
    }
    m_log.Close(m_result);
}

}  // namespace

// Runs the job inside this call and returns when it has ended. The caller's record also takes the
// answer, the new history GUID and flags.
uint32_t CStubMan::JOB_Job_Do(void* record, size_t length) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_INFO)); r != 0) {
        return r;
    }
    // The run is a local object, so the job's buffers are wiped and freed when this function
    // returns.
    JobRun run(this, static_cast<_STUB_JOB_INFO*>(record));
    return run.Do();
}

// Starts a job without performing it in this call. There are three ways: write a script line if a
// script is asked for, else hand the job to the scheduler, else build a command for the runner.
uint32_t CStubMan::JOB_Job_RunNow(void* record, size_t length) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_INFO)); r != 0) {
        return r;
    }
    auto* request = static_cast<_STUB_JOB_INFO*>(record);
    const std::string guid = GuidText(&request->jobGuid);
    const bool reset = (request->flags & kJobFlagResetChain) != 0;
    const bool show = (request->flags & kJobFlagShowWindow) != 0;
    const bool pin = (request->flags & kJobFlagPinArchive) != 0;
    if (request->generateScript != nullptr) {
        // Script mode: one line for the script interpreter, nothing run.
        const auto* script = static_cast<const uint8_t*>(request->generateScript);
        uint32_t scriptLength = 0;
        // Copied out because the script block is a raw byte buffer and the field may not be
        // aligned.
        std::memcpy(&scriptLength, script + _STUB1_GENERATE_SCRIPT::kOffLength,
                    sizeof scriptLength);
        CGenScript gen(this, script, scriptLength);
        uint32_t r = gen.Open();
        if (r == 0) {
            r = gen.PutHeader();
        }
        if (r == 0) {
            // The same text that RunnerCommand passes after --input. The show-window flag has no
            // place in it and is not carried over.
            std::string line = "job start \"" + guid + "\"";
            if (reset) {
                line += " /reset";
            }
            if (pin) {
                line += " /pin";
            }
            r = gen.PutString(line.c_str(), 0);
        }
        if (r == 0) {
            r = gen.PutConclusion(0);
        }
        // Closed on every path, also when opening or writing failed. The first error is returned,
        // and a failure to close is reported only if there was none before it.
        const uint32_t closed = gen.Close();
        return r != 0 ? r : closed;
    }
    JobActLog log("JOB_Job_RunNow");
    log.Line("Job guid: '%s'\n", guid.c_str());
    log.Line("Reset chain: %s\n", YesNo(reset));
    log.Line("Show window: %s\n", YesNo(show));
    log.Line("Pin archive: %s\n", YesNo(pin));
    // All outputs are null: the job is read just to learn early whether that works, before
    // anything is started for it.
    uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJob(
        this, guid.c_str(), log.log(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, static_cast<PtrsList<std::string>*>(nullptr), nullptr, nullptr,
        nullptr);
    if (r != 0) {
        log.Close(r);
        return r;
    }
    // The scheduler call takes the guid but neither reset nor pin, so a run with one of these goes
    // to the runner. So does a job that is not in the ready state.
    if (!reset && !pin &&
        Stub_JobSupp::Stub_JobSupp_GetJobState(guid.c_str(), nullptr, nullptr, nullptr) ==
            kJobStateReady) {
        // Starts as 1, so a call that leaves it alone counts as success.
        int ok = 1;
        uint32_t code = 0;
        // False means the scheduler could not take the job, and the runner is tried next. True
        // with ok at 0 and a nonzero code is a real failure and is returned without a second try.
        if (Sche_JobAction(sche_job_action_type(5), guid.c_str(), nullptr, log.log(), nullptr, 0,
                           &code, nullptr, nullptr, nullptr, &ok, nullptr)) {
            if (ok == 0 && code != 0) {
                JOB_ACT_ERROR(log, code, "Run job through Task Scheduler ... ");
                log.Close(code);
                return code;
            }
            log.Line("Run job through Task Scheduler ... Ok\n");
            log.Close(0);
            return 0;
        }
        log.Line("Run job through Task Scheduler ... Failed\n");
    }
    CModelRoot::StoreCurrentDirectory();
    std::string folder = g_currentDirectory != nullptr ? g_currentDirectory : "";
    // An empty folder gets no slash, as that would point to the root. "/opt/app" becomes
    // "/opt/app/", and the program name is appended to that.
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    const std::vector<std::string> words =
        job_run::RunnerCommand(folder, guid.c_str(), reset, show, pin);
    log.Line("Perform command: '%s'\n", job_run::QuoteWords(words).c_str());
    // The words go over as a list; the quoted line above is for the log alone.
    r = job_run::g_runner(words);
    if (r == 0) {
        log.Line("Run job manually ... Ok\n");
    } else {
        JOB_ACT_ERROR(log, r, "Run job manually ... Failed");
    }
    log.Close(r);
    return r;
}

// Marks a job as about to run, so that the later act 898 finds its claim, entry and start time in
// place. It performs nothing and writes nothing back to the request. It works without an engine,
// hence the null passed to the helpers.
uint32_t CStubMan::JOB_Job_PrepareRun(void* record, size_t length) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_INFO)); r != 0) {
        return r;
    }
    const auto* request = static_cast<const _STUB_JOB_INFO*>(record);
    JobActLog log("JOB_Job_PrepareRun");
    const std::string guid = GuidText(&request->jobGuid);
    log.Line("Job guid: '%s'\n", guid.c_str());
    // This one time goes into the entry, the job state and a temporary job's start, and
    // JobRun::Start later keeps it for a prepared temporary job.
    const uint64_t now = GetCurTime();
    StoredJob job;
    // If the read fails, both branches below are skipped and the error is returned as it is.
    uint32_t r = ReadJob(nullptr, guid, false, log.log(), &job);
    if (r == 0 && job.control == nullptr) {
        r = ORV_ERROR(kJdbErrDataVersion);
    }
    if (r == 0 && job.act != 840) {
        // Taken with true where a run passes false; a job held by another process is refused with
        // an entry of its own.
        r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_Claim(guid.c_str(), true, job.control,
                                                         log.log());
        if (r == kVdArcErrJobRunning) {
            (void)job.RefusedEntry(nullptr, r, now);
            JOB_ACT_ERROR(log, r, "Can not prepare job '%s' for run cause it's already running now",
                          guid.c_str());
        }
        // A job prepared twice in a row gets one entry, not two.
        if (r == 0 && job.BackupSet() &&
            !Stub_JobSupp::Stub_JobSupp_IsJobPrepared(guid.c_str(), job.control)) {
            r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
                nullptr, 0, job.act, kJdbErrTerminated, 0, nullptr, nullptr, job.control,
                guid.c_str(), job.share, nullptr, job.stored, job.storedLength, now);
            if (r != 0) {
                JOB_ACT_ERROR(log, r, "Create job '%s' history ... Failed", guid.c_str());
            }
        }
        if (r == 0) {
            // The seventh argument is true here and false in JobRun::Start, which tells a
            // preparation from a run. The result is again the provisional "terminated".
            r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_StartStop(
                guid.c_str(), true, job.control, kJdbErrTerminated, false, false, true, now);
            if (r != 0) {
                JOB_ACT_ERROR(log, r, "Update job '%s' state in database '%s' ... Failed",
                              guid.c_str(), DbFolder().c_str());
            }
        }
        // The last step, as it needs the current history GUID in the control block. A failure here
        // still gives the claim back below.
        if (r == 0 && job.Temporary()) {
            r = StartTemporaryEntry(nullptr, GuidText(job.control->currentHistoryGuid).c_str(), now,
                                    nullptr);
        }
        // A preparation that did not come through leaves no holder behind.
        if (r != 0 && r != kVdArcErrJobRunning) {
            (void)Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_Release(guid.c_str());
        }
    } else if (r == 0) {
        // A jobs-database backup is prepared by nothing: the run takes its
        // entry at its end. Another process running it still refuses.
        if (Stub_JobSupp::Stub_JobSupp_IsJobRunningByOtherProcess(
                guid.c_str(), &job.control->process, log.log())) {
            // No claim was taken in this branch, so there is nothing to release.
            r = ORV_ERROR(kVdArcErrJobRunning);
            (void)job.RefusedEntry(nullptr, r, now);
            JOB_ACT_ERROR(log, r, "Can not prepare job '%s' for run cause it's already running now",
                          guid.c_str());
        }
    }
    log.Close(r);
    return r;
}
