// The job acts that keep stored jobs: create or update, list, delete, import
// and export, and the changed-jobs act.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_delete.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/log_host.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsupp_select.h"

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
namespace Jdb = Stub_JobSupp_Jdb;

namespace {

// The task scheduler's actions (the first argument of Sche_JobAction).
enum ScheAction : int32_t {
    // These values are cast straight to CStubMan::sche_job_action_type, so they must stay equal to
    // that type's own numbers.
    kScheCreate = 0,
    kScheUpdate = 1,
    kScheDelete = 2,
    kScheLookUp = 4,
    kScheNoJob = 6,
};

// From here on the bare name ScheAction means this function, which hides the enum of the same
// name. The action's optional trailing arguments are passed as null throughout this code.
bool ScheAction(ScheAction action, const char* job, _SCHE_TASK_INFO* task, CLogFile* log,
                const char* name, uint32_t act, uint32_t* result) {
    return CStubMan::Sche_JobAction(static_cast<CStubMan::sche_job_action_type>(action), job, task,
                                    log, name, act, result, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
}

std::string GuidText(const void* guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

// A length of 0 counts as zero. JobSave uses this on the job guid to tell a new job from an
// update.
bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

void Zero(void* p, size_t n) {
    if (p != nullptr && n != 0) {
        // A plain memset just before a free may be dropped by the compiler as a dead store;
        // explicit_bzero is not.
        explicit_bzero(p, n);
    }
}

// Buffers that may hold credentials, zeroed before they go.
struct NewBytes {  // new[]
    uint8_t* p = nullptr;
    // Set by the user of the buffer after the call that filled it. While it is 0, Reset frees the
    // bytes without zeroing them.
    uint64_t size = 0;
    NewBytes() = default;
    // A copy would delete the same buffer twice.
    NewBytes(const NewBytes&) = delete;
    NewBytes& operator=(const NewBytes&) = delete;
    ~NewBytes() { Reset(); }
    // Zeroing has to come before the delete. The holder is empty afterwards, so the destructor may
    // run after an explicit Reset.
    void Reset() {
        Zero(p, size_t(size));
        delete[] p;
        p = nullptr;
        size = 0;
    }
    // For calls that return a new[] buffer through a void**. Use it on an empty holder: the
    // pointer is overwritten, and an earlier buffer would be lost. The length must then be stored
    // in size by hand.
    void** out() { return reinterpret_cast<void**>(&p); }
};

// The same rules as NewBytes, but released with free(); the two must not be swapped, since each
// has to match the allocator of its buffer.
struct MallocBytes {  // malloc/calloc
    void* p = nullptr;
    size_t size = 0;
    MallocBytes() = default;
    MallocBytes(const MallocBytes&) = delete;
    MallocBytes& operator=(const MallocBytes&) = delete;
    ~MallocBytes() { Reset(); }
    void Reset() {
        Zero(p, size);
        std::free(p);
        p = nullptr;
        size = 0;
    }
};

struct StoredRecord {  // a writer's record
    uint8_t* p = nullptr;
    StoredRecord() = default;
    StoredRecord(const StoredRecord&) = delete;
    StoredRecord& operator=(const StoredRecord&) = delete;
    ~StoredRecord() { Stub_JobSupp_JdbOp_FreeJob(p); }
    // The length is taken from the record itself, so it is right as soon as p is filled and needs
    // no separate bookkeeping. An empty holder gives 0.
    uint64_t size() const { return p != nullptr ? Stub_JobSupp_JdbOp_JobSize(p, 8) : 0; }
};

// What an operation act code of a job needs.
struct OperKind {
    uint32_t act;
    // TakeOperation refuses anything shorter, so the fixed part of a record can be read without
    // further length checks.
    size_t minimum;      // the act record's least length
    uint8_t policyFlag;  // in the first byte: the backup-set policy is present
    bool backup;         // writes archives into a target folder of its own
};

// An act without a row here is refused as not implemented, both for new jobs and for updates. A
// new row alone is not the whole change: TakeOperation singles out 833 and 834, Run 840, and the
// import 833.
constexpr OperKind kOperKinds[] = {
    {833, 5625, 0x40, true}, {836, 3375, 0x10, true}, {840, 2842, 0x04, true},
    {834, 2809, 0, false},   {837, 2741, 0, false},   {858, 2664, 0, false},
    {869, 5549, 0, false},   {872, 4533, 0, false},
};

// The result points into the constant table and must not be freed; null means the act is unknown.
const OperKind* FindOperKind(uint32_t act) {
    for (const OperKind& k : kOperKinds) {
        if (k.act == act) {
            return &k;
        }
    }
    return nullptr;
}

// The 10-byte backup-set policy from byte 4 of a backup record.
constexpr size_t kPolicyOffset = 4;
// The retention byte packs three things. For 0x1A the type is 0x1A & 0x07 = 2 (keep N days), and
// both 0x08 (disabled) and 0x10 (check integrity) are set.
constexpr uint8_t kRetentionTypeBits = 0x07;
constexpr uint8_t kRetentionDisabled = 0x08;
constexpr uint8_t kRetentionCheckIntegrity = 0x10;

const char* ChainTypeName(uint8_t type) {
    switch (type) {
        case 0:
            return "Base archive and increments";
        case 1:
            return "Base archive and differents";
        case 2:
            return "Base archive only";
        default:
            return "?";
    }
}

const char* RetentionTypeName(uint8_t type) {
    switch (type) {
        case 0:
            return "None";
        case 1:
            return "Keep N backups";
        case 2:
            return "Keep N days";
        case 3:
            return "Lack of free space";
        default:
            return "?";
    }
}

uint32_t U32At(const uint8_t* p, size_t at) {
    uint32_t v;
    // The numbers sit at odd places in packed records (the policy's set size is at byte 1), so
    // they are copied out rather than read through a cast pointer.
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

// Layout of the ten bytes as read here: 0 is the chain type, 1 to 4 the set size, 5 the retention
// byte, 6 to 9 a number that means days or archives depending on the retention type.
void LogPolicy(job_acts::JobActLog& log, const uint8_t* policy) {
    const uint8_t retention = policy[5];
    const uint8_t type = retention & kRetentionTypeBits;
    log.Line("\n");
    log.Line("Backup job params:\n");
    log.Line("Backup set chain type    : %s\n", ChainTypeName(policy[0]));
    log.Line("Backup set size          : %u\n", U32At(policy, 1));
    log.Line("Retention type           : %s\n", RetentionTypeName(type));
    // Type 3 (lack of free space) has no number to print. The disabled bit is reported only along
    // with a retention type, the integrity bit in any case.
    if (type != 0) {
        if (type == 2) {
            log.Line("Days to keep archives    : %u\n", U32At(policy, 6));
        } else if (type == 1) {
            log.Line("Count of archives to keep: %u\n", U32At(policy, 6));
        }
        if ((retention & kRetentionDisabled) != 0) {
            log.Line("Retention disabled       : %s\n", job_acts::YesNo(true));
        }
    }
    if ((retention & kRetentionCheckIntegrity) != 0) {
        log.Line("Check archive integrity  : %s\n", job_acts::YesNo(true));
    }
}

std::string LoggedPath(const _STUB_FILE_INFO& f) {
    // The path may fill its array with no terminator; the extra zeroed byte ends the copy.
    char path[sizeof f.path + 1] = {};
    std::memcpy(path, f.path, sizeof f.path);
    return job_keys::ScrubPathForLog(path);
}

std::string DbFolder() {
    // Zeroed first, so the text is empty if the call writes nothing. The result serves log lines
    // only.
    char dir[1024] = {};
    JDB_GetDbDir(dir, sizeof dir, false);
    return dir;
}

// Creating or updating one job (act 897, and the import's re-registration
// of a schedule, which passes its own log).
class JobSave {
public:
    // Whether this is a create is settled here once. Run later writes a new guid into the same job
    // record, so testing the guid again would wrongly say update.
    JobSave(CStubMan* man, _STUB_JOB_INFO* job, job_acts::JobActLog& log)
        : m_man(man),
          m_job(job),
          m_log(log),
          m_create(IsZero(&job->jobGuid, sizeof job->jobGuid)) {}
    // Takes back the archive list item this act loaded, and zeroes the plain members. The buffer
    // members look after themselves in their own destructors.
    ~JobSave() {
        if (m_loadedItem != 0) {
            VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(m_loadedItem);
        }
        Zero(&m_ctrl, sizeof m_ctrl);
        Zero(m_policy, sizeof m_policy);
    }

    uint32_t Run();

private:
    // The steps below return 0 or an error code, and Run calls them in this order. ReadStored is
    // for updates only; TakeOperation and CheckTarget need an operation record.
    uint32_t ReadStored();
    uint32_t TakeOperation();
    uint32_t CheckTarget();
    uint32_t CollectAdded();
    uint32_t Write();
    uint32_t Schedule();
    uint32_t TemporaryHistory();
    const char* Guid() const { return m_guid.c_str(); }

    CStubMan* m_man;
    _STUB_JOB_INFO* m_job;
    // Held by reference, so the log has to outlive this object.
    job_acts::JobActLog& m_log;
    const bool m_create;
    std::string m_guid;
    std::string m_share;
    // The working copy of the job's control record: new or read from the database at first,
    // changed by the steps, and written whole by Write, Schedule and TemporaryHistory.
    _JOB_DATA_CONTROL_INFO m_ctrl{};
    // Empty for a new job. For an update it is set once the control record is read and then lasts
    // as long as this object, so that later conversions and writes fall under it.
    std::optional<JobRecordKeyScope> m_key;

    // The stored job (update).
    uint32_t m_storedAct = 0;
    uint32_t m_storedType = 0;
    NewBytes m_storedOper;
    NewBytes m_storedDirs;
    MallocBytes m_old;  // the stored operation as its act record

    // The operation given.
    uint32_t m_act = 0;
    // Chosen by TakeOperation, and put back to 0 when the operation given will not be stored.
    // Write then passes no type at all.
    uint32_t m_type = 0;  // 0: no operation given
    bool m_storeOper = false;
    MallocBytes m_oper;  // the caller's record, worked on
    // The operation in its stored form. The path check and the history entry use it as well as the
    // database write.
    StoredRecord m_converted;
    bool m_hasPolicy = false;
    uint8_t m_policy[10] = {};
    // Stays 0 for backup acts, which have no existing archive to look up.
    uint64_t m_archiveGuid = 0;  // of the looked-up archive
    uint64_t m_loadedItem = 0;   // an archive list item this act loaded
    PtrsList<_VIRTUAL_DRIVE_INFO> m_drives;

    NewBytes m_newDirs;
    // Kept apart from the pointer because a rebuild can end with no list. Write then passes a null
    // buffer with length 0, whereas a list that was not rebuilt gets no length either.
    bool m_dirsRebuilt = false;
    NewBytes m_vd;
    StoredRecord m_notification;
    StoredRecord m_reporting;
};

uint32_t JobSave::ReadStored() {
    _JOB_DATA_CONTROL_INFO* control = nullptr;
    char share[Stub_JobSupp::kJobGuidTextSize] = {};
    uint32_t type = 0;
    uint64_t operLength = 0;
    uint64_t dirsLength = 0;
    uint32_t r = JDB_GetJob(Guid(), &control, &type, share, &m_storedAct, m_storedOper.out(),
                            &operLength, m_storedDirs.out(), &dirsLength, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
    // The lengths are set before the result is looked at, so buffers that came back with a failure
    // are zeroed too.
    m_storedOper.size = operLength;
    m_storedDirs.size = dirsLength;
    // Success without a control record is made an error, as the record is dereferenced below.
    if (r == 0 && control == nullptr) {
        r = ORV_ERROR(kJdbErrDataVersion);
    }
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "Get job '%s' from database '%s' ... Failed", Guid(),
                      DbFolder().c_str());
        delete[] reinterpret_cast<uint8_t*>(control);
        return r;
    }
    // The copy is kept and the returned block is zeroed and freed at once, which leaves one place
    // to clean up.
    m_ctrl = *control;
    Zero(control, sizeof *control);
    delete[] reinterpret_cast<uint8_t*>(control);
    m_storedType = type;
    // Only the major part has to match; a record with another minor version is still updated.
    if (JobDbMajor(m_ctrl.version) != JobDbMajor(Jdb::kJobDataControlVersion)) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    // Code 0 means "as stored". Any other code must equal the stored one: an update cannot turn a
    // job of act 833 into one of act 834.
    if (m_job->operActCode != 0 && m_job->operActCode != m_storedAct) {
        r = ORV_ERROR(kJdbErrOperMismatch);
        JOB_ACT_ERROR(m_log, r, "Job code %u not match code %u from database", m_job->operActCode,
                      m_storedAct);
        return r;
    }
    // Only a live holder in another process blocks the update. A record naming this process, or
    // one whose holder has ended, lets it go on.
    if (Stub_JobSupp::Stub_JobSupp_IsJobRunningByOtherProcess(Guid(), &m_ctrl.process,
                                                              m_log.log())) {
        r = ORV_ERROR(kVdArcErrJobRunning);
        JOB_ACT_ERROR(m_log, r, "Can not update job '%s' cause it's running now", Guid());
        return r;
    }
    // Records of a job stored under the old key stay under it.
    m_key.emplace(job_keys::JobCtrl::kData, &m_ctrl, sizeof m_ctrl);
    if (m_storedOper.p != nullptr) {
        uint32_t oldLength = 0;
        // Turns the stored operation back into an act record. FillJobFromInfo later gets it next
        // to the new operation, and CheckTarget rebuilds the folder list from it. It must follow
        // the key scope set above.
        r = Stub_JobSupp::Stub_JobSupp_GetJobOperInfo(
            m_man, Guid(), share, m_storedAct, m_storedOper.p, &m_old.p, &oldLength, m_log.log(),
            true, false, nullptr, false, nullptr, nullptr);
        m_old.size = oldLength;
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t JobSave::TakeOperation() {
    // The condition covers both tests: (create or code given) takes the given code, otherwise the
    // stored one. An update with code 0 of a job stored as 834 works as 834.
    m_act = m_create || m_job->operActCode != 0 ? m_job->operActCode : m_storedAct;
    const OperKind* kind = FindOperKind(m_act);
    // Run has checked a new job's code already; for an update this is the first check, and the
    // stored code may also be one the table lacks.
    if (kind == nullptr) {
        const uint32_t r = ORV_ERROR(api::kEngNotImplemented);
        JOB_ACT_ERROR(m_log, r, "Job code %u is not implemented", m_act);
        return r;
    }
    const size_t length = m_job->operRecordLength;
    // Converters read the record by its own counts: it must hold them,
    // an update's as much as a new job's.
    if (length < kind->minimum) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    uint32_t r = Stub_JobSupp_JdbOp_CheckInfoLength(m_act, m_job->operRecord, length);
    if (r != 0) {
        return r;
    }
    // The work is done on a copy, because the archive selector may be overwritten below and the
    // caller's record should keep what was given.
    m_oper.p = std::malloc(length);
    if (m_oper.p == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    m_oper.size = length;
    std::memcpy(m_oper.p, m_job->operRecord, length);
    auto* rec = static_cast<uint8_t*>(m_oper.p);

    // Temporary is the default. Only a backup whose first byte has the policy bit becomes a backup
    // set, for example act 836 with 0x10 set.
    m_type = kJobTypeTemporary;
    if (kind->backup) {
        r = Stub_JobSupp::Stub_JobSupp_CheckBackupJobOptions(m_act, rec, uint32_t(length),
                                                             m_log.log());
        if (r != 0) {
            return r;
        }
        if ((rec[0] & kind->policyFlag) != 0) {
            m_type = kJobTypeBackupSet;
            m_hasPolicy = true;
            // The policy ends at byte 14, well inside the smallest backup record (2842 bytes). It
            // is kept for the log, which CheckTarget writes once the path is accepted.
            std::memcpy(m_policy, rec + kPolicyOffset, sizeof m_policy);
        }
    } else if (m_create) {
        // The archive as the archive list knows it now.
        auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(rec);
        uint32_t err = 0;
        bool loaded = false;
        VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
            m_man, nullptr, selector, &err, &loaded, true, false, true, false, false);
        // The list's own error is passed on when there is one; a lookup that fails without a code
        // becomes "no archive".
        if (item == nullptr) {
            return err != 0 ? err : ORV_ERROR(api::kEngJdbNoArchive);
        }
        // Only an item this call added to the list is noted for removal. One that was there before
        // is in use by others and must stay.
        if (loaded) {
            m_loadedItem = item->selector.imageId;
        }
        m_archiveGuid = item->selector.imageId;
        // The record's selector is replaced by the list's own, so the stored job names the archive
        // as the list does. It has to happen before the conversion that follows.
        std::memcpy(selector, &item->selector, sizeof *selector);
    }
    // Runs even when the result will not be stored, so a record that cannot be converted still
    // ends the update with an error. For a new job the old record is null.
    r = Stub_JobSupp_JdbOp_FillJobFromInfo(m_man, m_act, rec, &m_converted.p, Guid(), m_old.p);
    if (r != 0) {
        return r;
    }
    // Only a new job, or a backup-set job getting a backup-set operation,
    // stores what it was given; anything else keeps the stored operation
    // and with it the job's type.
    m_storeOper = m_create ||
                  (m_type == kJobTypeBackupSet && (m_ctrl.flags & Jdb::kJobCtrlFlagBackupSet) != 0);
    if (!m_storeOper) {
        m_type = 0;
    }
    // The drives a stored operation needs connected.
    if (m_storeOper && (m_act == 833 || m_act == 834)) {
        r = Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromOperInfo(m_man, m_act, rec, &m_drives);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t JobSave::CheckTarget() {
    _STUB_FILE_INFO* target = nullptr;
    // Asks for the target only; the two null arguments skip the act record. The target comes back
    // as an object this method has to delete.
    uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJobOperInfo(
        m_man, Guid(), m_share.c_str(), m_act, m_converted.p, nullptr, nullptr, m_log.log(), false,
        false, nullptr, false, &target, nullptr);
    // A backup with nowhere to write is refused even though the call itself succeeded.
    if (r == 0 && target == nullptr) {
        r = ORV_ERROR(api::kEngBadParam);
    }
    if (r != 0) {
        delete target;
        return r;
    }
    m_log.Line("Target path for backup   : '%s'\n", LoggedPath(*target).c_str());
    // The job's type doubles as the kind of path to check. Without one, the stored backup-set flag
    // decides between storage and archive.
    const uint32_t pathType = m_type != 0 ? m_type
                                          : ((m_ctrl.flags & Jdb::kJobCtrlFlagBackupSet) != 0
                                                 ? uint32_t(Stub_JobSupp::kJobPathStorage)
                                                 : uint32_t(Stub_JobSupp::kJobPathArchive));
    r = Stub_JobSupp::Stub_JobSupp_ValidateJobPath(m_man, Guid(), target, pathType, false,
                                                   m_log.log());
    // A new job has no folder list to carry over. For an update the list is worked out anew from
    // the old operation, the stored list and the new target.
    if (r == 0 && !m_create && m_old.p != nullptr) {
        uint64_t length = 0;
        r = Stub_JobSupp::Stub_JobSupp_GetJobDirsList(
            m_man, Guid(), m_share.c_str(), m_storedAct, m_old.p, nullptr, m_storedDirs.p,
            m_storedDirs.size, nullptr, m_newDirs.out(), &length, target);
        m_newDirs.size = length;
        if (r == 0) {
            m_dirsRebuilt = true;
            // The flag follows the presence of the list, so the control record and the list agree
            // when Write stores them together.
            if (m_newDirs.p != nullptr) {
                m_ctrl.flags |= Jdb::kJobCtrlFlagHasDirs;
            } else {
                m_ctrl.flags &= uint16_t(~Jdb::kJobCtrlFlagHasDirs);
            }
        }
    }
    // The target may hold credentials, so it is wiped before it goes.
    Zero(target, sizeof *target);
    delete target;
    if (r == 0 && m_hasPolicy) {
        LogPolicy(m_log, m_policy);
    }
    return r;
}

uint32_t JobSave::CollectAdded() {
    if (!m_drives.IsEmpty()) {
        uint64_t length = 0;
        const uint32_t r = Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromJob(
            m_man, Guid(), &m_drives, nullptr, 0, m_vd.out(), &length);
        m_vd.size = length;
        if (r != 0) {
            return r;
        }
    }
    // The job's own settings come first, then the process-wide ones. With neither, the holder
    // stays empty and Write passes null for that part. The same choice is made for reporting
    // below.
    const auto* notification =
        m_job->notification != nullptr
            ? m_job->notification
            : static_cast<const _STUB_NOTIFICATION_INFO*>(CStubMan::m_pZuvNotification);
    if (notification != nullptr) {
        const uint32_t r = Stub_JobSupp_JdbOp_ZuvNotification_FillJobFromInfo(m_man, notification,
                                                                              &m_notification.p);
        if (r != 0) {
            return r;
        }
    }
    const auto* reporting =
        m_job->reporting != nullptr
            ? m_job->reporting
            : static_cast<const _STUB_REPORTING_INFO*>(CStubMan::m_pZuvReporting);
    if (reporting != nullptr) {
        const uint32_t r =
            Stub_JobSupp_JdbOp_ZuvReporting_FillJobFromInfo(m_man, reporting, &m_reporting.p);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t JobSave::Write() {
    if (m_type == kJobTypeBackupSet) {
        m_ctrl.flags |= Jdb::kJobCtrlFlagBackupSet;
    } else if (m_type == kJobTypeTemporary) {
        m_ctrl.flags |= Jdb::kJobCtrlFlagTemporary;
    }
    // A newly stored operation replaces the one whose objects could not be imported, so the old
    // mark no longer applies.
    if (m_type != 0) {
        m_ctrl.flags &= uint16_t(~Jdb::kJobCtrlFlagObjectsImportFailed);
    }
    // Sets or clears, so the stored bit ends equal to the job's: an update that leaves a flag out
    // switches it off. The cast is needed because ~ works on int.
    auto follow = [this](uint16_t ctrlBit, uint16_t jobBit) {
        if ((m_job->flags & jobBit) != 0) {
            m_ctrl.flags |= ctrlBit;
        } else {
            m_ctrl.flags &= uint16_t(~ctrlBit);
        }
    };
    follow(Jdb::kJobCtrlFlagShutdown, kJobFlagShutdown);
    follow(Jdb::kJobCtrlFlagPowerSaving, kJobFlagPowerSaving);
    follow(Jdb::kJobCtrlFlagCaller, kJobFlagCaller);
    // Saved here by the caller, the job's commands are the caller's own
    // now; the import's own re-registration confirms nothing.
    if (m_log.own()) {
        m_ctrl.flags &= uint16_t(~Jdb::kJobCtrlFlagCommandsUnconfirmed);
    }
    // Copied before Schedule runs, so the control record keeps the flags as they were given,
    // without Schedule's change to the show-progress bit.
    std::memcpy(reinterpret_cast<uint8_t*>(&m_ctrl) + Jdb::kJobCtrlTaskFlagsOffset,
                &m_job->schedule.taskFlags, sizeof m_job->schedule.taskFlags);
    std::memcpy(m_ctrl.name, m_job->name, sizeof m_ctrl.name);
    // A name that fills the whole field loses its last character rather than its terminator; the
    // description is treated the same way.
    m_ctrl.name[sizeof m_ctrl.name - 1] = 0;
    std::memcpy(m_ctrl.description, m_job->description, sizeof m_ctrl.description);
    m_ctrl.description[sizeof m_ctrl.description - 1] = 0;

    // The database call takes lengths by pointer, so they need variables that live until it
    // returns.
    const uint64_t operLength = m_converted.size();
    const uint64_t dirsLength = m_newDirs.size;
    const uint64_t vdLength = m_vd.size;
    const uint64_t notificationLength = m_notification.size();
    const uint64_t reportingLength = m_reporting.size();
    const bool withOper = m_storeOper && m_converted.p != nullptr;
    // A part whose pointers are null is left as stored. That is how an update can change the name
    // or flags alone.
    const uint32_t r = JDB_CreateUpdateJob(
        m_create, Guid(), &m_ctrl, sizeof m_ctrl, m_share.c_str(), m_type != 0 ? &m_type : nullptr,
        withOper ? &m_act : nullptr, withOper ? m_converted.p : nullptr,
        withOper ? &operLength : nullptr, m_dirsRebuilt ? m_newDirs.p : nullptr,
        m_dirsRebuilt ? &dirsLength : nullptr, m_vd.p, m_vd.p != nullptr ? &vdLength : nullptr,
        m_notification.p, m_notification.p != nullptr ? &notificationLength : nullptr,
        m_reporting.p, m_reporting.p != nullptr ? &reportingLength : nullptr);
    const char* what = m_create ? "Create" : "Update";
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "%s job '%s' in database '%s' ... Failed", what, Guid(),
                      DbFolder().c_str());
        return r;
    }
    m_log.Line("%s job '%s' in database '%s' ... Ok\n", what, Guid(), DbFolder().c_str());
    // Tested on the flag rather than on m_type, so it also holds for an update of a job that was
    // temporary already.
    if ((m_ctrl.flags & Jdb::kJobCtrlFlagTemporary) != 0) {
        m_log.Line("Job '%s' is temporary, pending for delete ... Ok\n", Guid());
    }
    return 0;
}

uint32_t JobSave::Schedule() {
    _SCHE_TASK_INFO& task = m_job->schedule;
    // An update without a schedule removes the task the job may have had. There may be none, so
    // the result is not looked at.
    if (!ScheTaskHasSchedule(task)) {
        if (!m_create) {
            ScheAction(kScheDelete, Guid(), nullptr, m_log.log(), nullptr, 0, nullptr);
        }
        return 0;
    }
    if ((m_job->flags & kJobFlagShowWindow) != 0) {
        task.taskFlags |= kScheTaskShowProgress;
    }
    // Has to come after the step above: a task of this kind shows no progress even if the job
    // asked for the window, so the bit just set is cleared again.
    if (task.kind == kScheKindNoProgressWindows) {
        task.taskFlags &= ~kScheTaskShowProgress;
    }
    // An updated job may never have had a task, so the scheduler is asked first. A new job's guid
    // is fresh and needs no lookup.
    const bool registered =
        !m_create && ScheAction(kScheLookUp, Guid(), nullptr, m_log.log(), nullptr, 0, nullptr);
    const char* what = registered ? "Update" : "Create";
    // The account may fill its array without a terminator; the extra byte ends it. The name below
    // is copied the same way.
    char account[sizeof task.account + 1] = {};
    std::memcpy(account, task.account, sizeof task.account);
    m_log.Line("%s task for job '%s' in Windows Scheduler:\n", what, Guid());
    m_log.Line("User account to run task : '%s'\n", account);
    struct {
        uint32_t bit;
        const char* text;
    } const lines[] = {
        {kScheTaskDeleteAfterWork, "Delete task after work         : %s\n"},
        {kScheTaskRunMinimized, "Run minimized                  : %s\n"},
        {kScheTaskDisabled, "Disable task                   : %s\n"},
        {kScheTaskShowProgress, "Show progress windows          : %s\n"},
        {kScheTaskWakeUp, "Wake up to run task            : %s\n"},
        {kScheTaskRunIfExpired, "Run task if start time expired : %s\n"},
    };
    for (const auto& line : lines) {
        if ((task.taskFlags & line.bit) != 0) {
            m_log.Line(line.text, job_acts::YesNo(true));
        }
    }
    uint32_t result = 0;
    char name[sizeof m_job->name + 1] = {};
    std::memcpy(name, m_job->name, sizeof m_job->name);
    if (ScheAction(registered ? kScheUpdate : kScheCreate, Guid(), &task, m_log.log(), name, m_act,
                   &result)) {
        m_log.Line("%s task for job '%s' in Windows Scheduler ... Ok\n", what, Guid());
        constexpr uint16_t kScheduleBits = Jdb::kJobCtrlFlagSchedule |
                                           Jdb::kJobCtrlFlagScheduleImportFailed |
                                           Jdb::kJobCtrlFlagScheduleAttention;
        // The task is registered now, so marks left by an earlier failed import are out of date.
        // Only the control record is written, and only if one of the bits was set.
        if ((m_ctrl.flags & kScheduleBits) != 0) {
            m_ctrl.flags &= uint16_t(~kScheduleBits);
            return JDB_CreateUpdateJob(false, Guid(), &m_ctrl, sizeof m_ctrl, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return 0;
    }
    // A failure that brought no code is reported as a missing scheduler, so the act cannot end
    // with 0.
    const uint32_t r = result != 0 ? result : ORV_ERROR(kJdbErrNoScheduler);
    JOB_ACT_ERROR(m_log, r, "%s task for job '%s' in Windows Scheduler ... Failed", what, Guid());
    // The job is already in the database at this point. An updated job stays saved, and only the
    // error is returned.
    if (m_create) {
        // A job that cannot run when it was meant to is not kept.
        Stub_JobSupp::Stub_JobSupp_DeleteJob(m_man, Guid(), false, false, false, true, m_log.log());
    }
    return r;
}

// Called for new temporary jobs after Write and Schedule. Creates the history entry ahead of the
// run and ties the job to it.
uint32_t JobSave::TemporaryHistory() {
    char history[Stub_JobSupp::kJobGuidTextSize] = {};
    const uint64_t operLength = m_converted.size();
    // The entry starts with the terminated code, which stands until a run completes it. The
    // archive id is 0 for backup acts.
    uint32_t r = Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
        m_man, m_archiveGuid, m_act, kJdbErrTerminated, 0, nullptr, history, &m_ctrl, Guid(),
        m_share.c_str(), nullptr, m_converted.p, operLength, kJdbNoTime);
    if (r != 0) {
        return r;
    }
    // The entry the run will complete, whether new or the archive's own.
    _GUID entry{};
    if (!Stub_JobSupp::Stub_JobSupp_Str2JobGuid(history, &entry)) {
        return ORV_ERROR(kJdbErrNotFound);
    }
    // Write ran before the entry existed, so the control record has to be stored a second time to
    // carry its guid.
    std::memcpy(m_ctrl.currentHistoryGuid, &entry, sizeof entry);
    r = JDB_CreateUpdateJob(false, Guid(), &m_ctrl, sizeof m_ctrl, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
    if (r != 0) {
        return r;
    }
    // The caller's record learns the guid only after the database holds it.
    m_job->lastHistoryGuid = entry;
    return 0;
}

uint32_t JobSave::Run() {
    // Skipped when the import passes its log in: these lines describe an act of its own.
    if (m_log.own()) {
        m_log.Line("Create: %s\n", job_acts::YesNo(m_create));
        if (m_create) {
            m_log.Line("Operation                : '%s'\n",
                       CStubMan::getActCodeLogName(int32_t(m_job->operActCode)));
        }
        const struct {
            uint16_t bit;
            const char* text;
        } lines[] = {
            {kJobFlagShutdown, "Shutdown system after    : %s\n"},
            {kJobFlagPowerSaving, "Enable power safe        : %s\n"},
            {kJobFlagRunNow, "Run job after creation   : %s\n"},
        };
        for (const auto& line : lines) {
            if ((m_job->flags & line.bit) != 0) {
                m_log.Line(line.text, job_acts::YesNo(true));
            }
        }
    }
    uint32_t r = 0;
    // These checks come before the guid is drawn, so a create refused here leaves the caller's
    // guid zero, and the same record can be sent again as a new job.
    if (m_create) {
        if (m_job->operRecord == nullptr || m_job->operRecordLength == 0) {
            r = ORV_ERROR(api::kEngBadParam);
            JOB_ACT_ERROR(m_log, r, "Oper buf is empty ... Failed");
            return r;
        }
        if (FindOperKind(m_job->operActCode) == nullptr) {
            r = ORV_ERROR(api::kEngNotImplemented);
            JOB_ACT_ERROR(m_log, r, "Job code %u is not implemented", m_job->operActCode);
            return r;
        }
        // Writes into the caller's record. That tells the caller which job was made, and lets
        // JOB_Job_RunNow find it through the same record.
        r = Stub_JobSupp::Stub_JobSupp_GetUniqueGuid(&m_job->jobGuid, m_log.log());
        if (r != 0) {
            return r;
        }
    }
    // Taken only now that the guid is settled; the database, scheduler and history calls all use
    // this text.
    m_guid = GuidText(&m_job->jobGuid);
    m_share = GuidText(&m_job->uncGuid);
    m_log.Line(m_create ? "New job guid             : '%s'\n" : "Job guid                 : '%s'\n",
               Guid());
    if (!m_share.empty()) {
        m_log.Line("Job unc guid             : '%s'\n", m_share.c_str());
    }
    if (m_create) {
        Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&m_ctrl);
        m_ctrl.engineVersion = GetStubVersionValue();
        m_ctrl.lastStartTime = kJobTimeNotSet;
    } else if ((r = ReadStored()) != 0) {
        return r;
    }
    // Only an update can get here with length 0. It changes name, flags, settings and schedule and
    // leaves the operation alone.
    if (m_job->operRecordLength != 0) {
        if (m_job->operRecord == nullptr) {
            r = ORV_ERROR(api::kEngBadParam);
            JOB_ACT_ERROR(m_log, r, "Oper buf is empty ... Failed");
            return r;
        }
        if ((r = TakeOperation()) != 0) {
            return r;
        }
        // An operation that is not stored gets no path checks either.
        const OperKind* kind = FindOperKind(m_act);
        if (kind->backup && m_storeOper && (r = CheckTarget()) != 0) {
            return r;
        }
    }
    // Everything is collected before the job is written, so an error up to here leaves its stored
    // records as they were.
    if ((r = CollectAdded()) != 0 || (r = Write()) != 0) {
        return r;
    }
    const uint32_t scheduled = Schedule();
    // Schedule has deleted the new job by now, so it must not get a history entry. For an update
    // the error is returned at the end instead.
    if (scheduled != 0 && m_create) {
        return scheduled;
    }
    // Temporary jobs of act 840 get no entry ahead of their run.
    if (m_create && m_type == kJobTypeTemporary && m_act != 840 && (r = TemporaryHistory()) != 0) {
        return r;
    }
    return scheduled;
}

}  // namespace

// log is null when the act is called directly, and the import's own log when it registers a
// schedule again. Returns 0 or the first error.
uint32_t CStubMan::JOB_Job_CreateUpdate(void* record, size_t length, CLogFile* log) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_INFO)); r != 0) {
        return r;
    }
    auto* job = static_cast<_STUB_JOB_INFO*>(record);
    uint32_t r = 0;
    {
        job_acts::JobActLog actLog("JOB_Job_CreateUpdate", log);
        {
            // The inner block destroys save before the log is closed, so its cleanup is over by
            // then and its reference to the log stays valid.
            JobSave save(this, job, actLog);
            r = save.Run();
        }
        actLog.Close(r);
    }
    // Runs only a job saved without error, after its log is closed, and not for an import. The
    // run's result becomes the act's result, but the job stays saved if the run fails.
    if (r == 0 && log == nullptr && (job->flags & kJobFlagRunNow) != 0) {
        r = JOB_Job_RunNow(record, length);
    }
    return r;
}

uint32_t CStubMan::JOB_Job_Query(void* record, size_t length) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_INFO)); r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_INFO*>(record);
    // Frees what an earlier call left in the same record. The count and pointer are then cleared,
    // so a failure below cannot leave the old list behind.
    FreeStubActMemory(901, query);
    query->count = 0;
    query->items = nullptr;
    const uint32_t r = JDB_GetJobList(this, query, false);
    Stub_JobSupp::Stub_JobSupp_HandOutJobItems(query);
    return r;
}

uint32_t CStubMan::JOB_Job_DeleteQuery(void* record, size_t length) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_INFO)); r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_INFO*>(record);
    FreeStubActMemory(902, query);
    query->count = 0;
    query->items = nullptr;
    const uint8_t flags = query->flags;
    const bool archives = (flags & kJobQueryDeleteArchives) != 0;
    const bool brokenOnly = (flags & kJobQueryBrokenOnly) != 0;
    const bool tasksOnly = (flags & kJobQueryTasksOnly) != 0;
    const bool disableOnly = (flags & kJobQueryDisableTasks) != 0;
    // Any of the three narrower modes switches off archive deletion and the filters, even if the
    // caller asked for them.
    const bool whole = !brokenOnly && !tasksOnly && !disableOnly;

    job_acts::JobActLog log("JOB_Job_DeleteQuery");
    log.Line("Delete archives: %s\n", job_acts::YesNo(archives));
    if (brokenOnly) {
        log.Line("Delete broken jobs only: %s\n", job_acts::YesNo(true));
    }
    if (tasksOnly) {
        log.Line("Delete sche tasks only : %s\n", job_acts::YesNo(true));
    } else if (disableOnly) {
        log.Line("Disable sche tasks only: %s\n", job_acts::YesNo(true));
    }

    // The filters apply only to a plain deletion.
    _STUB_JOB_QUERY_INFO list{};
    if (whole) {
        // In the narrower modes the list stays zeroed. The items pointer is cleared in the copy so
        // that it owns nothing of the caller's.
        std::memcpy(&list, query, sizeof list);
        list.count = 0;
        list.items = nullptr;
        // The loop needs the items themselves, so a count is not enough; of each it uses little
        // more than the guid, so the extra details are not fetched.
        list.flags &= uint8_t(~(kJobQueryCountOnly | kJobQueryFillOperation |
                                kJobQueryFillNotification | kJobQueryFillReporting));
    }
    uint32_t r = JDB_GetJobList(this, &list, false);
    if (r != 0) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&list, nullptr);
        log.SetResult(r);
        return r;
    }
    for (uint32_t i = 0; list.items != nullptr && i < list.count; ++i) {
        const _STUB_JOB_INFO& job = list.items[i];
        if (brokenOnly && !Stub_JobSupp::Stub_JobSupp_IsJobBroken(&job)) {
            continue;
        }
        const std::string guid = GuidText(&job.jobGuid);
        const uint32_t d = Stub_JobSupp::Stub_JobSupp_DeleteJob(
            this, guid.c_str(), archives && whole, tasksOnly, disableOnly, whole, log.log());
        // Work on tasks alone deletes no job: nothing is counted, and a failure does not change
        // the act's result.
        if (tasksOnly || disableOnly) {
            continue;
        }
        // One failure does not stop the rest, and the first error is kept. With three jobs of
        // which the second fails, the count is 2 and the act returns the second job's error.
        if (d == 0) {
            ++query->count;
        } else if (r == 0) {
            r = d;
        }
    }
    if (!tasksOnly && !disableOnly) {
        log.Line("Total items deleted: %u\n", query->count);
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&list, nullptr);
    if (brokenOnly) {
        // One more scheduler action without a job guid, made after the deletions; its result is
        // not used.
        ScheAction(kScheNoJob, nullptr, nullptr, log.log(), nullptr, 0, nullptr);
    }
    log.SetResult(r);
    return r;
}

uint32_t CStubMan::JOB_Job_ImportExportQuery(void* record, size_t length, int import) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_INFO)); r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_INFO*>(record);
    FreeStubActMemory(import != 0 ? 903 : 904, query);
    query->count = 0;
    query->items = nullptr;

    job_acts::JobActLog log("JOB_Job_ImportExportQuery");
    log.Line("Import: %s\n", job_acts::YesNo(import != 0));
    log.Line("Path  : '%s'\n", LoggedPath(query->file).c_str());
    uint32_t r = JDB_ImportExportJobList(this, query, import != 0, log.log());
    // Kept apart from r because the loops run only while r is 0: a job that fails is marked, and
    // the next ones are still handled.
    uint32_t itemError = 0;
    for (uint32_t i = 0; r == 0 && import != 0 && query->items != nullptr && i < query->count;
         ++i) {
        _STUB_JOB_INFO& item = query->items[i];
        const std::string guid = GuidText(&item.jobGuid);
        // Collects the marks of both steps below, so the control record is written once at most.
        uint16_t setFlags = 0;
        if ((item.flags & kJobFlagHasSchedule) != 0) {
            // The schedule goes to this computer's scheduler again; the job
            // itself stays as it was imported.
            _STUB_JOB_INFO again = item;
            // An update with no operation, so CreateUpdate leaves the stored one alone. The
            // pointers are emptied in the copy only; the item still owns its memory.
            again.operActCode = 0;
            again.operRecordLength = 0;
            again.operRecord = nullptr;
            again.notification = nullptr;
            again.reporting = nullptr;
            again.generateScript = nullptr;
            again.flags &= uint16_t(~kJobFlagRunNow);
            // Passing the log marks the call as the import's own, which keeps the mark for
            // unconfirmed commands and prevents a run.
            const uint32_t s = JOB_Job_CreateUpdate(&again, sizeof again, log.log());
            Zero(&again, sizeof again);
            if (s != 0) {
                // The imported job is kept without its task; the mark records that the schedule is
                // still to be settled.
                setFlags |= Jdb::kJobCtrlFlagScheduleImportFailed;
                JOB_ACT_ERROR(log, s,
                              "Import schedule of job '%s' into Windows Scheduler ... Failed",
                              guid.c_str());
                if (itemError == 0) {
                    itemError = s;
                }
            } else if ((item.schedule.taskFlags & kScheTaskNeedsAttention) != 0) {
                setFlags |= Jdb::kJobCtrlFlagScheduleAttention;
            }
        }
        _JOB_DATA_CONTROL_INFO* control = nullptr;
        char share[Stub_JobSupp::kJobGuidTextSize] = {};
        uint32_t act = 0;
        NewBytes oper;
        uint64_t operLength = 0;
        // Read after the schedule step, which may have rewritten the control record. An earlier
        // copy would undo that when stored below.
        const uint32_t g =
            JDB_GetJob(guid.c_str(), &control, nullptr, share, &act, oper.out(), &operLength,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        oper.size = operLength;
        if (g == 0 && control != nullptr) {
            if (act == 833 && oper.p != nullptr) {
                // The key scope and the decoded operation end with this block, before the control
                // record they rely on is wiped and freed.
                const JobRecordKeyScope key(job_keys::JobCtrl::kData, control, sizeof *control);
                MallocBytes decoded;
                uint32_t decodedLength = 0;
                uint32_t m = Stub_JobSupp::Stub_JobSupp_GetJobOperInfo(
                    this, guid.c_str(), share, act, oper.p, &decoded.p, &decodedLength, log.log(),
                    false, false, nullptr, false, nullptr, nullptr);
                decoded.size = decodedLength;
                if (m == 0) {
                    // Tries the backup's selection against this computer. The list itself is not
                    // wanted, only whether it can be built.
                    m = VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
                        this, static_cast<const _BACKUP_TO_VIRTUAL_DRIVES_INFO*>(decoded.p),
                        decoded.size, nullptr, false, false, false, log.log());
                }
                if (m != 0) {
                    setFlags |= Jdb::kJobCtrlFlagObjectsImportFailed;
                    JOB_ACT_ERROR(log, m, "Import backup objects of job '%s' ... Failed",
                                  guid.c_str());
                    if (itemError == 0) {
                        itemError = m;
                    }
                }
            }
            // Written only if a mark is new: with flags 0x05 and a mark 0x04 the result is 0x05
            // again, and the database is left alone.
            if ((control->flags | setFlags) != control->flags) {
                control->flags |= setFlags;
                JDB_CreateUpdateJob(false, guid.c_str(), control, sizeof *control, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
            }
        }
        if (control != nullptr) {
            Zero(control, sizeof *control);
            delete[] reinterpret_cast<uint8_t*>(control);
        }
    }
    // A second pass, so the items returned show the schedules and marks as they were finally
    // stored.
    for (uint32_t i = 0; r == 0 && import != 0 && query->items != nullptr && i < query->count;
         ++i) {
        Stub_JobSupp::Stub_JobSupp_GetJobInfo(this, &query->items[i]);
    }
    log.Line("Total jobs %s: %u\n", import != 0 ? "imported" : "exported", query->count);
    Stub_JobSupp::Stub_JobSupp_HandOutJobItems(query);
    // An error of the whole import comes first. Otherwise the first job's error is returned,
    // although the list still holds all the imported jobs.
    if (r == 0) {
        r = itemError;
    }
    log.SetResult(r);
    return r;
}

uint32_t CStubMan::JOB_Job_GetDbState(void* record, size_t length) {
    if (const uint32_t r = JOB_ACT_CHECK(record, length, sizeof(_STUB_JOB_QUERY_INFO)); r != 0) {
        return r;
    }
    auto* query = static_cast<_STUB_JOB_QUERY_INFO*>(record);
    FreeStubActMemory(905, query);
    query->count = 0;
    query->items = nullptr;
    // No other store keeps the jobs database in step, so nothing changed
    // behind this process's back.
    Stub_JobSupp_JdbSync_IsJobDbStateUpdated();
    // The call's answer is not used: once the record passes the check, the act returns 0 with an
    // empty list.
    return 0;
}
