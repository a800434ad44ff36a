// The backup-set run of a job: the set decision, the backup, retention,
// and the clear of a job's archives.
#include "entry/job/job_backup.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_supp.h"
#include "entry/stub1man.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarcsupp_paths.h"

namespace Stub_JobSupp {

// Runs one backup for a job, or clears the job's archives, on raw act records whose field offsets
// come from a per-act layout. The exported entry checks its arguments, picks the installed archive
// interface or an engine one, and hands over to a single-use run object. That object scans the job
// directories, finds the newest set in the storage directory, and tries an increment before
// falling back to a new base. Retention follows, and may send the run round again when the backup
// failed for lack of space. Directory, password, newest set and deleted folders are kept in the
// run object between steps, so their order matters.
std::unique_ptr<JobBackupArchives> Stub_JobSupp_JobBackup_EngineArchives(CStubMan* manager);

namespace {

// Not owned. While it is set, the entry functions use it instead of building an engine
// implementation, so it has to outlive the calls that use it.
JobBackupArchives* g_installed = nullptr;

constexpr uint32_t kActBackup = 833;
// The two increment acts have no entry in LayoutOf: a job's record can't carry them, and
// TryIncrement picks one only when it sends the increment.
constexpr uint32_t kActBackupIncrement = 834;
constexpr uint32_t kActBackupHv = 836;
constexpr uint32_t kActBackupHvIncrement = 837;
constexpr uint32_t kActBackupJdb = 840;

constexpr uint32_t kContainerVmdk = 3;
constexpr uint32_t kContainerVvhdType = 7;
// HistoryOwner's start time can hold this value; Retention treats it like 0, as no usable time.
constexpr uint64_t kTimeUnset = ~uint64_t(0);

// Where the fields of the three act records lie.
struct RecordLayout {
    // The whole record for acts 836 and 840; for act 833 it is only the size with one item, and
    // RecordSize adds the others.
    size_t minimum;
    size_t target;
    size_t name;
    size_t label;
    size_t options;  // the virtual-drive options block
    // Tested in the value from Flags; when it is clear, ReadPolicy leaves the policy at its
    // defaults.
    uint16_t policyBit;
    // Set by MakeBase in byte 0 of its copy, so it has to fit in the low eight bits.
    uint16_t pinBit;
};

// Returns null for an act that can't start a run. The exported entry relies on this to refuse such
// acts, and the rest of the run then uses the layout without testing it. The tables are static, so
// the pointer stays valid.
const RecordLayout* LayoutOf(uint32_t act) {
    static const RecordLayout k833{_BACKUP_TO_VIRTUAL_DRIVES_INFO::kSize,
                                   _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffTarget,
                                   _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffArchiveName,
                                   _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffArchiveLabel,
                                   _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo,
                                   0x40,
                                   0x08};
    static const RecordLayout k836{_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kSize,
                                   _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffTarget,
                                   _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffArchiveName,
                                   _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffArchiveLabel,
                                   _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo,
                                   0x10,
                                   0x08};
    static const RecordLayout k840{_BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kSize,
                                   _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffTarget,
                                   _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffArchiveName,
                                   _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffArchiveLabel,
                                   _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo,
                                   0x04,
                                   0x02};
    switch (act) {
        case kActBackup:
            return &k833;
        case kActBackupHv:
            return &k836;
        case kActBackupJdb:
            return &k840;
        default:
            return nullptr;
    }
}

constexpr size_t kNameSize = _BACKUP_TO_VIRTUAL_DRIVES_INFO::kArchiveNameSize;
constexpr size_t kLabelSize = _BACKUP_TO_VIRTUAL_DRIVES_INFO::kArchiveLabelSize;
constexpr size_t kOptPasswordOff = 136;
// 257 bytes, 393 less 136, counting any terminator. Readers bound their scan by it because the
// field might not be terminated.
constexpr size_t kOptPasswordSize = 393 - kOptPasswordOff;

// Act 833 keeps its flags in two bytes, low byte first, while the others have one. Bytes 0x40 0x01
// give 0x0140 for act 833 and 0x40 for act 836.
uint16_t Flags(uint32_t act, const uint8_t* rec) {
    return act == kActBackup ? uint16_t(rec[0] | rec[1] << 8) : rec[0];
}

// Copies the bytes because fields in these packed records may lie at odd offsets, such as the set
// size at offset 5, where a direct 32-bit read would be misaligned.
uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The size of the record as stored: act 833 carries its items.
size_t RecordSize(uint32_t act, const uint8_t* rec) {
    if (act != kActBackup) {
        return LayoutOf(act)->minimum;
    }
    // One item is already counted in kSize, so 3 items add two item sizes, while 0 and 1 both add
    // nothing. The count is read from the record itself, so the caller's buffer must really hold
    // that many items.
    const uint32_t items = LoadU32(rec + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber);
    const size_t item = sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM);
    return _BACKUP_TO_VIRTUAL_DRIVES_INFO::kSize + (items > 1 ? size_t(items - 1) * item : 0);
}

uint32_t MapResult(uint32_t r) {
    return Stub_JobSupp_MapResult(r);
}

// A null or empty job GUID matches nothing, so a run without one owns no archive and deletes none.
// Letter case is ignored.
bool SameGuidText(const std::string& a, const char* b) {
    return b != nullptr && b[0] != '\0' && strcasecmp(a.c_str(), b) == 0;
}

// The run's log: nothing without the caller's.
class RunLog {
public:
    explicit RunLog(CLogFile* log) : m_log(log) {}
    CLogFile* raw() const { return m_log; }

    void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_log == nullptr) {
            return;
        }
        va_list args;
        va_start(args, format);
        // The text is formatted here and then passed on through "%s", so a percent sign in a path
        // or name is not taken for a format a second time.
        const std::string text = Format(format, args);
        va_end(args);
        LogPrintPid(m_log, "%s", text.c_str());
    }
    void Error(uint32_t result, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6))) {
        if (m_log == nullptr) {
            return;
        }
        va_list args;
        va_start(args, format);
        const std::string text = Format(format, args);
        va_end(args);
        LogPrintPid(m_log, "!!!Error: %s%s", text.c_str(),
                    job_acts::ErrorSuffix(result, file, line).c_str());
    }
    void Warning(uint32_t result, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6))) {
        if (m_log == nullptr) {
            return;
        }
        va_list args;
        va_start(args, format);
        const std::string text = Format(format, args);
        va_end(args);
        LogPrintPid(m_log, "!!!Warning: %s%s", text.c_str(),
                    job_acts::ErrorSuffix(result, file, line).c_str());
    }

private:
    static std::string Format(const char* format, va_list args) {
        // Longer text is cut to 4095 characters and still terminated.
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        return text;
    }
    CLogFile* m_log;
};

// Builds a path inside a directory and keeps the other fields of the parent's record. A slash is
// added only where the parent lacks one: "/a/" and "/a" both give "/a/b" for "b". The result is
// cut to the size of the path buffer.
_STUB_FILE_INFO Child(const _STUB_FILE_INFO& dir, const std::string& name) {
    _STUB_FILE_INFO out = dir;
    const size_t len = std::strlen(out.path);
    std::snprintf(out.path + len, sizeof out.path - len, "%s%s",
                  len > 0 && out.path[len - 1] == '/' ? "" : "/", name.c_str());
    return out;
}

void LocalStamp(uint64_t now, struct tm* out) {
    const time_t t = time_t(now);
    // A time that can't be converted leaves all fields zero, so callers never format an
    // uninitialised structure.
    if (localtime_r(&t, out) == nullptr) {
        std::memset(out, 0, sizeof *out);
    }
}

struct SetFound {
    // While this is false the other fields hold only their defaults; Retention tests it before it
    // uses any of them.
    bool found = false;
    _STUB_FILE_INFO dir{};     // the job directory
    _STUB_FILE_INFO folder{};  // the set's folder
    _STUB_FILE_INFO index{};   // its index file
    uint64_t creationTime = 0;
    // Counts the deletable archives of the set, not its whole chain; keep-count retention does its
    // sums with this number.
    uint32_t items = 0;
};

// One object serves one call. It borrows the record, the GUIDs, the job data and the directory
// list from the caller, so all of them must stay valid until Run returns.
class BackupRun {
public:
    BackupRun(JobBackupArchives& arc, CStubMan* manager, uint32_t act, uint8_t* record,
              CLogFile* log)
        : m_arc(arc),
          m_manager(manager),
          m_act(act),
          m_rec(record),
          m_log(log),
          m_layout(LayoutOf(act)) {}

    uint32_t Run(Job_Action action, const char* historyGuid,
                 _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut, uint32_t* retentionResult,
                 bool resetChain, bool pinArchive, bool* chainWasReset, bool* checkIntegrity,
                 PtrsList<_STUB_FILE_INFO>* jobDirs, const char* jobGuid, const void* jobData,
                 uint64_t jobDataSize, uint64_t* retentionStart, uint64_t* retentionEnd);

private:
    void LogPolicy();
    void ScanJobDir(Job_Action action, const _STUB_FILE_INFO& dir, uint32_t* retentionResult);
    void FindNewestSet();
    uint32_t TryIncrement(bool resetChain, bool pinArchive, bool* chainWasReset,
                          _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut, bool* made);
    uint32_t MakeBase(bool pinArchive, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut);
    uint32_t Retention(uint32_t backupResult, uint32_t* retentionResult, bool* retry);
    SetFound ScanForRetention(uint32_t* sets, uint32_t* total);
    bool IsOurs(uint64_t vdGuid, std::string* owner = nullptr, uint64_t* start = nullptr);
    uint32_t DeleteSet(const _STUB_FILE_INFO& index, const _STUB_FILE_INFO& folder);
    void RemoveDirIfEmpty(const _STUB_FILE_INFO& dir, uint32_t* retentionResult);

    _STUB_FILE_INFO* Target() {
        // Points into the caller's record, not a copy, so a write through it changes the job's own
        // record.
        return reinterpret_cast<_STUB_FILE_INFO*>(m_rec + m_layout->target);
    }
    std::string ArchiveName() const {
        const char* p = reinterpret_cast<const char*>(m_rec + m_layout->name);
        // The length is bounded by the field size, so a name that fills the field without a
        // terminator is still read correctly.
        return std::string(p, strnlen(p, kNameSize));
    }
    const uint8_t* Options() const { return m_rec + m_layout->options; }

    JobBackupArchives& m_arc;
    CStubMan* m_manager;
    uint32_t m_act;
    uint8_t* m_rec;
    RunLog m_log;
    const RecordLayout* m_layout;
    const char* m_jobGuid = nullptr;
    const void* m_jobData = nullptr;
    uint64_t m_jobDataSize = 0;
    const char* m_historyGuid = nullptr;
    PtrsList<_STUB_FILE_INFO>* m_dirs = nullptr;

    JobBackupPolicy m_policy;
    // A burn run has no sets: it skips the policy, the directory scans, the increment and
    // retention, and goes straight to a base backup.
    bool m_burn = false;
    std::string m_password;
    // Starts each round from the setting and is replaced by the method recorded in a newest set,
    // so an increment carries on with the method its chain already uses.
    uint8_t m_diffMethod = 0;
    // The target directory with the archive name added; sets are looked for in it, and free-space
    // retention compares devices with it.
    _STUB_FILE_INFO m_storage{};
    // The newest set of the storage directory.
    uint32_t m_setCount = 0;
    bool m_haveNewest = false;
    // In an increment, the archive to extend; in free-space retention, the set whose size stands
    // for the next backup. MakeBase points it at the new base after success, and a failed base
    // leaves the earlier set here.
    _STUB_FILE_INFO m_newestIndex{};
    uint64_t m_newestTime = 0;
    // Chain length of the newest set. Zero means there is nothing to extend, and Run then makes a
    // base.
    uint32_t m_newestSize = 0;
    // The folders retention has deleted in this call.
    std::vector<std::string> m_deletedFolders;
};

// Decides whether this job may delete an archive, by the owner in the history and not by its place
// on disk. A failed lookup counts as not ours. The owner and start are handed out once the lookup
// succeeds, even when the owner is another job.
bool BackupRun::IsOurs(uint64_t vdGuid, std::string* ownerOut, uint64_t* startOut) {
    std::string owner;
    uint64_t start = 0;
    if (m_arc.HistoryOwner(vdGuid, &owner, &start) != 0) {
        return false;
    }
    if (ownerOut != nullptr) {
        *ownerOut = owner;
    }
    if (startOut != nullptr) {
        *startOut = start;
    }
    return SameGuidText(owner, m_jobGuid);
}

void BackupRun::LogPolicy() {
    static const char* const kChainNames[] = {"Base archive and increments",
                                              "Base archive and differents", "Base archive only"};
    m_log.Line("(Policy) Backup set chain type : %s\n",
               m_policy.chainType < 3 ? kChainNames[m_policy.chainType] : "?");
    if (m_policy.setSize == 1) {
        m_log.Line("(Policy) Backup set size       : 1 (Store base archive only)\n");
    } else {
        m_log.Line("(Policy) Backup set size       : %u\n", m_policy.setSize);
    }
    switch (m_policy.retentionType) {
        case kRetentionKeepCount:
            m_log.Line("(Policy) Retention type        : Keep N backups\n");
            // Run turns a keep count of 0 into 0xFFFFFFFF before it logs, so both values mean that
            // nothing is removed by count.
            if (m_policy.retentionValue == 0xFFFFFFFFu || m_policy.retentionValue == 0) {
                m_log.Line("Count of archives to keep      : Unlimited\n");
            } else {
                m_log.Line("Count of archives to keep      : %u\n", m_policy.retentionValue);
            }
            break;
        case kRetentionKeepDays:
            m_log.Line("(Policy) Retention type        : Keep N days\n");
            if (m_policy.retentionValue == 0) {
                m_log.Line("Days to keep archives          : Unlimited\n");
            } else {
                m_log.Line("Days to keep archives          : %u\n", m_policy.retentionValue);
            }
            break;
        case kRetentionFreeSpace:
            m_log.Line("(Policy) Retention type        : Lack of free space\n");
            break;
        default:
            m_log.Line("(Policy) Retention type        : None\n");
            break;
    }
}

// Deletes the chain whose index file `index` is, with its folder.
uint32_t BackupRun::DeleteSet(const _STUB_FILE_INFO& index, const _STUB_FILE_INFO& folder) {
    return m_arc.DeleteChain(index, m_password.c_str(), folder, m_log.raw());
}

void BackupRun::RemoveDirIfEmpty(const _STUB_FILE_INFO& dir, uint32_t* retentionResult) {
    if (!m_arc.IsEmptyDir(dir)) {
        return;
    }
    uint32_t r = m_arc.RemoveDir(dir);
    if (r == 0) {
        m_log.Line("Delete job folder '%s' ... Success\n", dir.path);
        return;
    }
    OrvError(r, __FILE__, __LINE__);
    JOB_ACT_ERROR(m_log, r, "Delete job folder '%s' ... Failed", dir.path);
    // Keeps the first failure: an error already stored by an earlier deletion is not overwritten
    // by this one.
    if (retentionResult != nullptr && *retentionResult == 0) {
        *retentionResult = MapResult(r);
    }
}

// Walks one job directory for both actions. In a run it deletes nothing; reading the archives only
// brings unreadable ones into the log. In a clear it deletes each set that can be read, has a
// deletable archive and is recorded as this job's, then the directory itself if that left it
// empty. One failed set does not stop the others.
void BackupRun::ScanJobDir(Job_Action action, const _STUB_FILE_INFO& dir,
                           uint32_t* retentionResult) {
    std::vector<JobBackupDirEntry> entries;
    if (!m_arc.List(dir, &entries)) {
        JOB_ACT_WARNING(m_log, kArcErrPathNotAvailable,
                        "Enumeration files in directory '%s' ... Failed", dir.path);
        return;
    }
    const bool clear = action == kJobActionClear;
    for (const JobBackupDirEntry& entry : entries) {
        const _STUB_FILE_INFO folder = Child(dir, entry.name);
        if (!entry.folder) {
            m_log.Line("Non-archive file found - '%s', ignore it ...\n", folder.path);
            continue;
        }
        std::string indexName;
        // The index file is what marks a folder as a backup set. Without one the folder is left
        // alone, even in a clear.
        if (!m_arc.FindIndex(folder, &indexName)) {
            m_log.Line("Directory without archive index file found - '%s', ignore it ...\n",
                       folder.path);
            continue;
        }
        const _STUB_FILE_INFO index = Child(folder, indexName);
        JobBackupArcInfo info;
        uint32_t r = m_arc.Read(index, m_password.c_str(), clear, clear, &info);
        if (r != 0) {
            // It may be another program's, or ours under a password we no
            // longer have: never ours to delete unread.
            JOB_ACT_WARNING(m_log, r, "Can not read archive '%s', left in place", index.path);
            continue;
        }
        if (!clear) {
            // Forget is called only when this read did the loading, so an archive that was known
            // before the scan stays known after it.
            if (info.loadedNow) {
                m_arc.Forget(info.vdGuid);
            }
            continue;
        }
        // One deletable item is enough to go on, since the chain is deleted as a whole. A chain
        // with none is passed over without a message.
        const bool deletable = std::any_of(info.chain.begin(), info.chain.end(),
                                           [](const JobBackupChainItem& i) { return i.deletable; });
        if (!deletable) {
            if (info.loadedNow) {
                m_arc.Forget(info.vdGuid);
            }
            continue;
        }
        if (!IsOurs(info.vdGuid)) {
            m_log.Line("Archive '%s' is not recorded as this job's, left in place\n", index.path);
            if (info.loadedNow) {
                m_arc.Forget(info.vdGuid);
            }
            continue;
        }
        m_log.Line("Deleting '%s' ...\n", folder.path);
        r = DeleteSet(index, folder);
        // Comes after the deletion and whatever its result, so a failed deletion does not leave
        // the archive loaded. The result in r is untouched and is examined next.
        if (info.loadedNow) {
            m_arc.Forget(info.vdGuid);
        }
        if (r == 0) {
            m_log.Line("Delete folder '%s' ... Success\n", folder.path);
        } else {
            JOB_ACT_ERROR(m_log, r, "Delete folder '%s' ... Failed", folder.path);
            if (retentionResult != nullptr && *retentionResult == 0) {
                *retentionResult = MapResult(r);
            }
        }
    }
    // Has to follow the loop: the directory can be empty only once its sets are gone. Foreign
    // files or sets left in place keep it.
    if (clear) {
        RemoveDirIfEmpty(dir, retentionResult);
    }
}

// Picks the set with the latest folder creation time and remembers its index, chain length and
// method for TryIncrement. A directory that can't be listed only gives a warning; with no set
// counted, Run makes a base, as on a job's first run.
void BackupRun::FindNewestSet() {
    m_setCount = 0;
    m_haveNewest = false;
    m_newestSize = 0;
    std::vector<JobBackupDirEntry> entries;
    if (!m_arc.List(m_storage, &entries)) {
        JOB_ACT_WARNING(m_log, kArcErrPathNotAvailable,
                        "Enumeration files in directory '%s' ... Failed", m_storage.path);
    }
    for (const JobBackupDirEntry& entry : entries) {
        if (!entry.folder) {
            continue;
        }
        const _STUB_FILE_INFO folder = Child(m_storage, entry.name);
        std::string indexName;
        if (!m_arc.FindIndex(folder, &indexName)) {
            continue;
        }
        const _STUB_FILE_INFO index = Child(folder, indexName);
        JobBackupArcInfo info;
        const uint32_t r = m_arc.Read(index, m_password.c_str(), false, false, &info);
        if (r != 0) {
            JOB_ACT_WARNING(m_log, r, "Can not read archive '%s' ... Failed", index.path);
            // An unreadable set is not counted and can't become the newest, so the run may extend
            // an older set that it can read.
            continue;
        }
        m_log.Line("Backup set found               : '%s'\n", index.path);
        ++m_setCount;
        // The comparison is strict, so of two folders with equal times the one listed first wins.
        // The flag is tested first because the stored time may be left from an earlier round.
        if (!m_haveNewest || entry.creationTime > m_newestTime) {
            m_haveNewest = true;
            m_newestTime = entry.creationTime;
            m_newestIndex = index;
            m_newestSize = info.chainLength;
            if (info.diffRecorded) {
                m_diffMethod = info.diffMethod;
            }
        }
        if (info.loadedNow) {
            m_arc.Forget(info.vdGuid);
        }
    }
    m_log.Line("Backup sets count              : %u\n", m_setCount);
    if (m_haveNewest) {
        m_log.Line("Last backup set                : '%s'\n", m_newestIndex.path);
        if (m_newestSize != 0) {
            m_log.Line("Last backup set size           : %u\n", m_newestSize);
        }
    }
}

// Tells the failures a new base would not be tried for. TryIncrement returns these as the result
// of the backup; for any other code it starts a new chain. Lack of space belongs here so that Run
// sees the code and can let free-space retention make room.
bool IsFinalIncrementFailure(uint32_t r) {
    switch (r) {
        case kArcErrLogonFailure:
        case api::kEngAccessDenied:
        case kBioErrAborted:
        case api::kEngDiskNotFound:
        case kBioErrRestartNeeded:
        case api::kEngPartNotFound:
        case kArcErrPathNotAvailable:
        case kArcErrResourceMissing:
        case api::kEngNoSpace:
        case api::kEngVolumeLockedByOther:
            return true;
        default:
            return false;
    }
}

// Step: an increment to the newest set, when it can be made. *made tells
// that the increment ran (its result is returned); otherwise a new base
// is due.
uint32_t BackupRun::TryIncrement(bool resetChain, bool pinArchive, bool* chainWasReset,
                                 _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut, bool* made) {
    *made = false;
    // Returning 0 here does not mean success. With *made still false, Run ignores the value and
    // calls MakeBase; only chainWasReset tells the caller that the chain was given up.
    auto reset = [&]() -> uint32_t {
        if (chainWasReset != nullptr) {
            *chainWasReset = true;
        }
        m_log.Line("Resetting chain and create new full image backup.\n");
        return 0;
    };
    if (resetChain) {
        m_log.Line("Setting flag for force resetting chain.\n");
        return reset();
    }
    JobBackupArcInfo base;
    uint32_t r = m_arc.Read(m_newestIndex, m_password.c_str(), true,
                            m_policy.chainType == kChainIncrements, &base);
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "Can not read base archive '%s' ... Failed", m_newestIndex.path);
        return reset();
    }
    // Releases the archive on each later return, of which there are many. It is set up only after
    // a successful read, and holds a reference to base, which is declared earlier and so outlives
    // it.
    struct Forgetter {
        JobBackupArchives& arc;
        const JobBackupArcInfo& info;
        ~Forgetter() {
            if (info.loadedNow) {
                arc.Forget(info.vdGuid);
            }
        }
    } forget{m_arc, base};

    // A chain of differents is built on the base each time, so the set's index is the source. For
    // increments this is replaced below by the last archive of the chain.
    _STUB_FILE_INFO source = m_newestIndex;
    if (m_policy.chainType == kChainIncrements && !base.chain.empty()) {
        const JobBackupChainItem& last = base.chain.back();
        std::string owner;
        uint64_t start = 0;
        r = m_arc.HistoryOwner(last.vdGuid, &owner, &start);
        // The chain is on disk but its last archive is not in the jobs database. With a job GUID
        // to record it under, the missing items are added and the chain goes on; without one, this
        // falls to the general error below and resets the chain.
        if (r == kJdbErrNotFound && m_jobGuid != nullptr && m_jobGuid[0] != '\0') {
            uint32_t failure = 0;
            for (const JobBackupChainItem& item : base.chain) {
                // Items already recorded are skipped, so the history gets no second entry for
                // them. The walk goes from the front of the chain and stops at the first item that
                // can't be added.
                if (m_arc.HistoryOwner(item.vdGuid, &owner, &start) == 0) {
                    continue;
                }
                std::string historyGuid;
                failure = m_arc.HistoryAdd(item, m_password.c_str(), m_jobGuid, m_jobData,
                                           m_jobDataSize, &historyGuid);
                if (failure != 0) {
                    break;
                }
                m_log.Line("Add archive '%s' to jobs database, job history guid '%s'.\n",
                           item.location.path, historyGuid.c_str());
            }
            if (failure != 0) {
                JOB_ACT_ERROR(m_log, failure,
                              "Recreating archive chain '%s' structure in jobs database ... Failed",
                              m_newestIndex.path);
                return reset();
            }
            m_log.Line("Recreating archive chain '%s' structure in jobs database ... Ok\n",
                       m_newestIndex.path);
        } else if (r != 0) {
            JOB_ACT_ERROR(m_log, r, "Can not read archive '%s' from jobs database ... Failed",
                          last.location.path);
            return reset();
        }
        source = last.location;
    }

    const uint8_t* opt = Options();
    if (m_act == kActBackupHv) {
        const uint8_t* machine = m_rec + _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffMachineGuid;
        static const uint8_t kZero[16] = {};
        // An all-zero machine id can't prove that this is the same machine, so it resets the chain
        // just as a different id does. When the archive has no machine id, a non-zero one is
        // accepted.
        if (std::memcmp(machine, kZero, 16) == 0 ||
            (base.hasMachine && std::memcmp(machine, base.machineGuid, 16) != 0)) {
            m_log.Line("Hyper-V machine Id have been changed.\n");
            return reset();
        }
    }
    // Container, attributes and format options are compared only if the archive recorded them. One
    // chain keeps one format, so a job whose settings changed gets a new base rather than a mixed
    // chain.
    if (base.hasRecord) {
        const uint32_t container = LoadU32(opt);
        const uint32_t attributes = LoadU32(opt + 4);
        if (container != base.containerType || attributes != base.attributes) {
            m_log.Line("Archive container format have been changed.\n");
            return reset();
        }
        if (container == kContainerVvhdType) {
            if (LoadU32(opt + 124) != uint32_t(base.options & 7)) {
                m_log.Line("Archive VVHD compression option have been changed.\n");
                return reset();
            }
            // A password was added to the job after this set was begun without encryption. Only a
            // new base can start an encrypted chain.
            if ((base.options & 0x100) == 0 && !m_password.empty()) {
                m_log.Line("Archive VVHD encryption option have been changed.\n");
                return reset();
            }
        }
        if (container == kContainerVmdk &&
            (LoadU32(opt + 32) != base.vmdkFormat[0] || LoadU32(opt + 36) != base.vmdkFormat[1])) {
            m_log.Line("Archive VMDK container format have been changed.\n");
            return reset();
        }
    }
    // There is no increment act for act 840, so it ends here with a new base. Below this point the
    // act is 833 or 836, which the two-way choices of record and act depend on.
    if (m_act == kActBackupJdb) {
        m_log.Line("Cannot create increment to jdb archive.\n");
        return reset();
    }
    if (m_act == kActBackup) {
        std::string why;
        // Only act 833 lists its objects, so only its record is compared with what the set holds.
        // The whole record with all its items is passed, which is why its stored size is worked
        // out first.
        if (!m_arc.ObjectsMatch(m_rec, RecordSize(m_act, m_rec), m_newestIndex, m_password.c_str(),
                                &why)) {
            m_log.Line("%s", why.c_str());
            return reset();
        }
    }

    // The increment's record: the source archive, the method and pin, the
    // priority, the label, the exclusion words of the job's record.
    std::vector<uint8_t> inc;
    if (m_act == kActBackup) {
        inc.assign(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kSize, 0);
    } else {
        inc.assign(_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kSize, 0);
    }
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
    selector.location = source;
    std::snprintf(selector.password, sizeof selector.password, "%s", m_password.c_str());
    // The selector forms the head of both increment records, so one copy serves either act. It
    // holds the password, so the local copy is cleared straight after.
    std::memcpy(inc.data(), &selector, sizeof selector);
    std::memset(&selector, 0, sizeof selector);
    // The low three bits take the method and bit 0x08 the pin: method 2 with a pin gives 0x0A. The
    // mask keeps a larger method value from spilling into the pin bit.
    inc[2140] = uint8_t((m_diffMethod & 7) | (pinArchive ? 0x08 : 0));
    inc[2144] = m_rec[_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffProcessPriority];
    char* label = reinterpret_cast<char*>(inc.data() + 2225);
    const uint32_t incAct = m_act == kActBackup ? kActBackupIncrement : kActBackupHvIncrement;
    if (m_act == kActBackup) {
        std::memcpy(
            inc.data() + _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks,
            m_rec + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks, 16);
        uint64_t listId = 0;
        // The first 8 of the 16 copied bytes are the id of the custom exclusion list. SetOptions
        // may replace it with a list that also covers the job directories, so it is taken out,
        // passed by address and written back.
        std::memcpy(
            &listId,
            inc.data() + _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks, 8);
        r = Stub_JobSupp_JobBackup_SetOptions(m_manager, label, kLabelSize, nullptr, nullptr,
                                              nullptr, 0, m_dirs, &listId);
        std::memcpy(
            inc.data() + _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks,
            &listId, 8);
        if (r != 0) {
            *made = true;
            // Counts as made although no backup ran: Run then returns this error instead of going
            // on to a base.
            return r;
        }
    } else {
        // Only the label is filled in here. With no archive name and no directory list, SetOptions
        // has no step that can fail, so its result is not looked at.
        Stub_JobSupp_JobBackup_SetOptions(m_manager, label, kLabelSize, nullptr, nullptr, nullptr,
                                          0, nullptr, nullptr);
    }
    CStubMan::LogStubAct(int32_t(incAct), inc.data(), inc.size(), 0, 0);
    // The result is mapped before it is logged or classified, so IsFinalIncrementFailure and the
    // caller both see the mapped code.
    r = MapResult(m_arc.BackupIncrement(incAct, inc.data(), inc.size(), m_historyGuid, archiveOut,
                                        m_log.raw()));
    CStubMan::LogStubAct(int32_t(incAct), nullptr, 0, r, 1);
    // The record holds the archive password, so it is overwritten as soon as the act has ended,
    // whether it worked or not.
    std::memset(inc.data(), 0, inc.size());
    if (r == 0) {
        m_log.Line("Create new incremental archive ... Ok\n");
        if (archiveOut != nullptr && *archiveOut != nullptr) {
            m_log.Line("Archive path: '%s'\n", (*archiveOut)->location.path);
        }
        *made = true;
        return 0;
    }
    JOB_ACT_ERROR(m_log, r, "Create new incremental archive ... Failed");
    if (IsFinalIncrementFailure(r)) {
        *made = true;
        return r;
    }
    return reset();
}

// Starts a new set from a copy of the job's record. SetOptions adds the name to the target path,
// puts a time stamp in the archive name and may change the list id. Run can come back here after
// retention, and without the copy the second round would add to an already changed path and name.
uint32_t BackupRun::MakeBase(bool pinArchive, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut) {
    const size_t size = RecordSize(m_act, m_rec);
    std::vector<uint8_t> copy(m_rec, m_rec + size);
    if (pinArchive) {
        copy[0] |= uint8_t(m_layout->pinBit);
    }
    if (m_act == kActBackup && (copy[0] & 0x03) == 0) {
        copy[0] |= 0x01;  // a job cannot ask the user
    }
    const std::string name = ArchiveName();
    // Points into the copy, whose size is not changed afterwards, so the pointer stays good and
    // sees the path that SetOptions extends.
    auto* target = reinterpret_cast<_STUB_FILE_INFO*>(copy.data() + m_layout->target);
    uint64_t listId = 0;
    uint64_t* listPtr = nullptr;
    if (m_act == kActBackup) {
        std::memcpy(&listId,
                    copy.data() + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks, 8);
        listPtr = &listId;
    }
    uint32_t r = Stub_JobSupp_JobBackup_SetOptions(
        m_manager, reinterpret_cast<char*>(copy.data() + m_layout->label), kLabelSize, name.c_str(),
        target->path, reinterpret_cast<char*>(copy.data() + m_layout->name), kNameSize,
        m_act == kActBackup ? m_dirs : nullptr, listPtr);
    if (r != 0) {
        return r;
    }
    if (listPtr != nullptr) {
        std::memcpy(copy.data() + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks,
                    &listId, 8);
    }
    // The storage directory of a job's first run does not exist yet.
    if (uint32_t e = m_arc.MakeDir(m_storage); e != 0) {
        JOB_ACT_ERROR(m_log, e, "Create storage directory '%s' ... Failed", m_storage.path);
        return e;
    }
    const char* dated = reinterpret_cast<const char*>(copy.data() + m_layout->name);
    // Taken out of the copy now because the copy is wiped after the backup, and the path of the
    // new index is still to be built from this name.
    const std::string datedName(dated, strnlen(dated, kNameSize));
    CStubMan::LogStubAct(int32_t(m_act), copy.data(), copy.size(), 0, 0);
    r = MapResult(
        m_arc.Backup(m_act, copy.data(), copy.size(), m_historyGuid, archiveOut, m_log.raw()));
    CStubMan::LogStubAct(int32_t(m_act), nullptr, 0, r, 1);
    // Must come before the wipe in the next step, since target points into the memory being
    // cleared.
    const _STUB_FILE_INFO setTarget = *target;
    std::memset(copy.data(), 0, copy.size());
    if (r != 0) {
        JOB_ACT_ERROR(m_log, r, "Create new base archive ... Failed");
        return r;
    }
    // Points the newest set at the base just made, so free-space retention measures this one. If
    // the path can't be built it is emptied and m_haveNewest goes false.
    m_newestIndex = setTarget;
    if (!VD_ArcSupp::VD_ArcSupp_FormatPath(m_newestIndex.path, datedName.c_str(), false, false, 0,
                                           0, 0)) {
        m_newestIndex.path[0] = '\0';
    }
    m_haveNewest = m_newestIndex.path[0] != '\0';
    m_log.Line("Create new base archive ... Ok\n");
    if (archiveOut != nullptr && *archiveOut != nullptr) {
        m_log.Line("Archive path: '%s'\n", (*archiveOut)->location.path);
    }
    return 0;
}

// Looks through the job directories for sets that retention may delete, counts them and their
// deletable archives, and returns the oldest. It changes nothing on disk. Retention calls it again
// in each round because a deletion alters both counts and the oldest set.
SetFound BackupRun::ScanForRetention(uint32_t* sets, uint32_t* total) {
    SetFound oldest;
    *sets = 0;
    *total = 0;
    for (size_t d = 0; m_dirs != nullptr && d < m_dirs->GetCount(); ++d) {
        const _STUB_FILE_INFO& dir = *m_dirs->Get(d);
        // Deleting a set on another device would not free space where the next backup is written,
        // so free-space retention leaves those directories out.
        if (m_policy.retentionType == kRetentionFreeSpace && !m_arc.SameDevice(dir, m_storage)) {
            continue;
        }
        m_log.Line("(Retention) Scan storage directory for archives     : '%s'\n", dir.path);
        std::vector<JobBackupDirEntry> entries;
        if (!m_arc.List(dir, &entries)) {
            continue;
        }
        for (const JobBackupDirEntry& entry : entries) {
            if (!entry.folder) {
                continue;
            }
            const _STUB_FILE_INFO folder = Child(dir, entry.name);
            std::string indexName;
            if (!m_arc.FindIndex(folder, &indexName)) {
                continue;
            }
            const _STUB_FILE_INFO index = Child(folder, indexName);
            JobBackupArcInfo info;
            // Sets that can't be read are neither counted nor offered for deletion.
            if (m_arc.Read(index, m_password.c_str(), false, true, &info) != 0) {
                continue;
            }
            const uint32_t deletable =
                uint32_t(std::count_if(info.chain.begin(), info.chain.end(),
                                       [](const JobBackupChainItem& i) { return i.deletable; }));
            // The owner is looked up only for sets with something to delete, and before Forget,
            // while the archive is still loaded.
            const bool ours = deletable != 0 && IsOurs(info.vdGuid);
            if (info.loadedNow) {
                m_arc.Forget(info.vdGuid);
            }
            if (deletable == 0) {
                continue;
            }
            if (!ours) {
                // Sets of another job, or of none, are neither counted nor
                // deleted.
                m_log.Line("(Retention) Archive '%s' is not recorded as this job's, skipped\n",
                           index.path);
                continue;
            }
            ++*sets;
            *total += deletable;
            // Folder creation time decides the age; with equal times the first one found stays.
            if (!oldest.found || entry.creationTime < oldest.creationTime) {
                oldest.found = true;
                oldest.dir = dir;
                oldest.folder = folder;
                oldest.index = index;
                oldest.creationTime = entry.creationTime;
                oldest.items = deletable;
            }
        }
    }
    m_log.Line("(Retention) Number of backup sets for retention     : %u\n", *sets);
    m_log.Line("(Retention) Number of archives for retention        : %u\n", *total);
    if (oldest.found) {
        m_log.Line("(Retention) Oldest backup set found for retention   : '%s'\n",
                   oldest.folder.path);
    }
    return oldest;
}

// Deletes one oldest set per round until a rule says stop. The backup's own result does not change
// here; it only decides whether a deletion asks for another attempt. The first retention error
// goes to retentionResult and ends the loop.
uint32_t BackupRun::Retention(uint32_t backupResult, uint32_t* retentionResult, bool* retry) {
    uint32_t result = 0;
    const uint8_t type = m_policy.retentionType;
    // Widened to 64 bits so the sums below can't wrap: a count of 0xFFFFFFFF plus the items of a
    // set, or that many days times 86400, still fits.
    const uint64_t n = m_policy.retentionValue;
    for (;;) {
        uint32_t sets = 0;
        uint32_t total = 0;
        const SetFound oldest = ScanForRetention(&sets, &total);
        if (!oldest.found) {
            result = kArcErrPathNotAvailable;
            OrvError(result, __FILE__, __LINE__);
            JOB_ACT_ERROR(m_log, result, "(Retention) Can not find oldest archive ... Failed");
            break;
        }
        // The last remaining set is not deleted under any policy, so the job keeps at least one.
        if (sets < 2) {
            m_log.Line("(Retention) Number of backup sets is not enough ... Stop\n");
            break;
        }
        uint64_t limit = 0;
        // This also ends an unlimited keep count at once, since a 32-bit total can't exceed
        // 0xFFFFFFFF.
        if (type == kRetentionKeepCount && total <= n) {
            m_log.Line("(Retention) Number of archives is not enough for retention ... Stop\n");
            break;
        }
        if (type == kRetentionKeepDays) {
            const uint64_t now = m_arc.Now();
            // Sets created after this moment are kept. For 7 days it is now less 604800 seconds.
            // With 0 days, or a span longer than the clock's value, it is 0, and any set with a
            // real creation time then counts as too young.
            limit = (n == 0 || n * 86400 > now) ? 0 : now - n * 86400;
            if (oldest.creationTime > limit) {
                m_log.Line("(Retention) Oldest chain is too young ... Stop\n");
                break;
            }
        }
        // Free-space retention reads the newest set, because it estimates the size of the next
        // backup from it. The other types read the set that would be deleted.
        const _STUB_FILE_INFO& checkIndex =
            type == kRetentionFreeSpace ? m_newestIndex : oldest.index;
        JobBackupArcInfo info;
        uint32_t r = m_arc.Read(checkIndex, m_password.c_str(), false, true, &info);
        // Done before the result is tested, so an archive loaded by this read is released on the
        // error path too.
        if (info.loadedNow) {
            m_arc.Forget(info.vdGuid);
        }
        if (r != 0) {
            result = r;
            JOB_ACT_ERROR(m_log, r, "(Retention) Can not read archive '%s' ... Failed",
                          checkIndex.path);
            break;
        }
        // The folder may be old while its chain is still growing. Since the whole chain goes at
        // once, its last archive has to be past the limit as well.
        if (type == kRetentionKeepDays && !info.chain.empty() &&
            info.chain.back().creationTime > limit) {
            m_log.Line("(Retention) Last increment in oldest chain is too young ... Stop\n");
            break;
        }
        if (type == kRetentionKeepCount) {
            // A set goes only if at least n archives remain without it. With n = 10 and 4 in the
            // oldest set, 14 are needed: a total of 13 stops here, while 14 deletes the set and
            // leaves exactly 10.
            const uint64_t need = uint64_t(oldest.items) + n;
            m_log.Line("(Retention) Number of archives in set for retention : %u\n", oldest.items);
            m_log.Line("(Retention) Number of archives need for retention   : %llu\n",
                       static_cast<unsigned long long>(need));
            if (total < need) {
                break;
            }
        }
        if (type == kRetentionFreeSpace) {
            const uint64_t size = m_arc.ChainSize(checkIndex, m_password.c_str());
            // Without a size there is no estimate to compare with the free space, so nothing is
            // deleted.
            if (size == 0) {
                break;
            }
            // Ten percent is added in whole bytes: a last set of 100 MB asks for 110 MB. Deletion
            // stops as soon as that much is free.
            const uint64_t need = size + size / 10;
            m_log.Line("(Retention) Last backup set disk size + 10%%         : %llu MB\n",
                       static_cast<unsigned long long>(need >> 20));
            const uint64_t free = m_arc.FreeSpace(checkIndex);
            m_log.Line("(Retention) Size of free space on target            : %llu MB\n",
                       static_cast<unsigned long long>(free >> 20));
            if (need <= free) {
                m_log.Line(
                    "(Retention) Size of free space is enough for creating next archive ... "
                    "Stop\n");
                break;
            }
        }
        // A set that a reported deletion left in place (pinned archives,
        // say) would be chosen again and again.
        if (std::find(m_deletedFolders.begin(), m_deletedFolders.end(),
                      std::string(oldest.folder.path)) != m_deletedFolders.end()) {
            result = api::kEngCannotDeleteFile;
            JOB_ACT_ERROR(m_log, result, "(Retention) Delete oldest folder '%s' ... Failed",
                          oldest.folder.path);
            break;
        }
        // The oldest set goes; first the history of its job is brought up
        // to date with what is about to disappear.
        JobBackupArcInfo victim;
        r = m_arc.Read(oldest.index, m_password.c_str(), true, false, &victim);
        if (r == 0) {
            std::string owner;
            uint64_t start = 0;
            // The history is checked only when the archive is ours and has a real start time, and
            // this must happen before the deletion, while the archives can still be found.
            if (IsOurs(victim.vdGuid, &owner, &start) && start != 0 && start != kTimeUnset) {
                m_arc.HistoryVerify(owner.c_str(), start, m_log.raw());
            }
            r = DeleteSet(oldest.index, oldest.folder);
            if (victim.loadedNow) {
                m_arc.Forget(victim.vdGuid);
            }
        }
        if (r != 0) {
            OrvError(r, __FILE__, __LINE__);
            JOB_ACT_ERROR(m_log, r, "(Retention) Delete oldest folder '%s' ... Failed",
                          oldest.folder.path);
            result = r;
            break;
        }
        m_log.Line("(Retention) Delete oldest folder '%s' ... Success\n", oldest.folder.path);
        m_deletedFolders.emplace_back(oldest.folder.path);
        // Set only after a deletion that worked. Each retry of the backup has thus been paid for
        // by a folder not deleted before in this call, which keeps Run from looping without end.
        if (backupResult == api::kEngNoSpace && type == kRetentionFreeSpace) {
            *retry = true;
        }
        // Null is passed because the set itself is already gone: failing to remove its empty
        // parent directory is logged but not reported as a retention failure.
        RemoveDirIfEmpty(oldest.dir, nullptr);
    }
    if (retentionResult != nullptr && *retentionResult == 0) {
        *retentionResult = MapResult(result);
    }
    return result;
}

// The result returned is that of the backup; the outcome of deletions and retention reaches the
// caller only through retentionResult. A clear returns 0 even if some sets could not be deleted.
uint32_t BackupRun::Run(Job_Action action, const char* historyGuid,
                        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut, uint32_t* retentionResult,
                        bool resetChain, bool pinArchive, bool* chainWasReset, bool* checkIntegrity,
                        PtrsList<_STUB_FILE_INFO>* jobDirs, const char* jobGuid,
                        const void* jobData, uint64_t jobDataSize, uint64_t* retentionStart,
                        uint64_t* retentionEnd) {
    m_historyGuid = historyGuid;
    m_jobGuid = jobGuid;
    m_jobData = jobData;
    m_jobDataSize = jobDataSize;
    m_dirs = jobDirs;
    m_burn = m_act == kActBackup && (Flags(m_act, m_rec) & kBackupOptionBurn) != 0;
    if (!m_burn) {
        m_policy = Stub_JobSupp_JobBackup_ReadPolicy(m_act, m_rec);
    }
    if (action == kJobActionRun && !m_burn) {
        // A set size of 1 is how "base only" is enforced: a newest set has at least one archive,
        // so the test for an increment, length below set size, can't hold.
        if (m_policy.chainType == kChainBaseOnly || m_policy.setSize == 0) {
            m_policy.setSize = 1;
        }
        // Without this, a keep count of 0 would make almost any set a candidate for deletion,
        // while LogPolicy reports it as unlimited.
        if (m_policy.retentionType == kRetentionKeepCount && m_policy.retentionValue == 0) {
            m_policy.retentionValue = 0xFFFFFFFFu;
        }
        LogPolicy();
    }
    if (m_policy.checkIntegrity && checkIntegrity != nullptr) {
        *checkIntegrity = true;
    }
    // Works on the record's own target, so it must run before that target is copied to m_storage.
    m_arc.CheckPath(Target());
    m_storage = *Target();
    if (!VD_ArcSupp::VD_ArcSupp_FormatPath(m_storage.path, ArchiveName().c_str(), true, false, 0, 0,
                                           0)) {
        // The name could not be added to the path, so the plain target is restored and serves as
        // the storage directory.
        m_storage = *Target();
    }

    uint32_t result = 0;
    // Goes round again only when the backup ran out of space and free-space retention deleted
    // something. What depends on the disk is reset at the top; m_deletedFolders is kept on
    // purpose, so that a folder is not chosen twice.
    for (;;) {
        m_diffMethod = m_arc.DiffMethodSetting();
        m_haveNewest = false;
        std::memset(&m_newestIndex, 0, sizeof m_newestIndex);
        m_password.clear();
        const char* pw = reinterpret_cast<const char*>(Options() + kOptPasswordOff);
        // Only container type 7 takes a password from the options; for the others it stays empty.
        // It must be set before the scans, which use it to read the archives.
        if (LoadU32(Options()) == kContainerVvhdType) {
            m_password.assign(pw, strnlen(pw, kOptPasswordSize));
        }
        if (jobDirs != nullptr && !m_burn) {
            for (size_t d = 0; d < jobDirs->GetCount(); ++d) {
                ScanJobDir(action, *jobDirs->Get(d), retentionResult);
            }
        }
        if (action == kJobActionClear) {
            return 0;
        }
        bool made = false;
        if (!m_burn) {
            FindNewestSet();
            // The set size counts the base. With a size of 5, a newest set of 4 archives gets an
            // increment and becomes full; at 5 the next run makes a new base.
            if (m_setCount > 0 && m_newestSize != 0 && m_newestSize < m_policy.setSize) {
                result = TryIncrement(resetChain, pinArchive, chainWasReset, archiveOut, &made);
            }
        }
        // Reached with made false both when no increment was due and when TryIncrement gave the
        // chain up; the 0 it returned then is replaced here.
        if (!made) {
            result = MakeBase(pinArchive, archiveOut);
        }
        // A failed backup normally skips retention, so old sets are not removed when no new one
        // was made. The exception is lack of space under the free-space policy, where deleting may
        // let the backup succeed.
        const bool retain =
            jobDirs != nullptr && m_policy.retentionType != kRetentionNone && !m_burn &&
            (result == 0 ||
             (result == api::kEngNoSpace && m_policy.retentionType == kRetentionFreeSpace));
        if (!retain) {
            return result;
        }
        if (retentionStart != nullptr) {
            *retentionStart = m_arc.Now();
        }
        bool retry = false;
        Retention(result, retentionResult, &retry);
        if (retentionEnd != nullptr) {
            *retentionEnd = m_arc.Now();
        }
        if (!retry) {
            return result;
        }
    }
}

}  // namespace

// Decodes the policy fields at the head of a record. An unknown act, a null record or a clear
// policy bit gives the defaults, with present left as the structure sets it.
JobBackupPolicy Stub_JobSupp_JobBackup_ReadPolicy(uint32_t act, const void* record) {
    JobBackupPolicy p;
    const RecordLayout* layout = LayoutOf(act);
    if (layout == nullptr || record == nullptr) {
        return p;
    }
    const auto* rec = static_cast<const uint8_t*>(record);
    if ((Flags(act, rec) & layout->policyBit) == 0) {
        return p;
    }
    p.present = true;
    p.chainType = rec[4];
    p.setSize = LoadU32(rec + 5);
    const uint8_t flags = rec[9];
    // One byte holds three things: 0x10 asks for the integrity check, 0x08 turns retention off,
    // and the low three bits are its type. For example 0x12 means check and retention type 2,
    // while 0x1A means check and no retention, so type and value keep their defaults.
    p.checkIntegrity = (flags & 0x10) != 0;
    if ((flags & 0x08) == 0) {
        p.retentionType = flags & 0x07;
        p.retentionValue = LoadU32(rec + 10);
    }
    return p;
}

void Stub_JobSupp_JobBackup_SetArchives(JobBackupArchives* archives) {
    // Passing null goes back to the engine implementation. Ownership stays with the caller.
    g_installed = archives;
}

// Turns away bad arguments before anything is touched: no record, an act without a layout, or an
// action other than run and clear. The layout test matters most, because BackupRun uses its layout
// pointer unchecked.
uint32_t Stub_JobSupp_JobBackup(CStubMan* manager, Job_Action action, void* record, uint32_t act,
                                const char* historyGuid,
                                _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut,
                                uint32_t* retentionResult, bool resetChain, bool pinArchive,
                                bool* chainWasReset, bool* checkIntegrity,
                                PtrsList<_STUB_FILE_INFO>* jobDirs, CLogFile* log,
                                const char* jobGuid, const void* jobData, uint64_t jobDataSize,
                                uint64_t* retentionStart, uint64_t* retentionEnd) {
    if (record == nullptr || LayoutOf(act) == nullptr) {
        return OrvError(api::kEngBadParam, __FILE__, __LINE__);
    }
    if (action != kJobActionRun && action != kJobActionClear) {
        return OrvError(api::kEngBadParam, __FILE__, __LINE__);
    }
    // Owns the engine implementation for the length of this call; BackupRun keeps only a reference
    // to it, so it must be declared before the run.
    std::unique_ptr<JobBackupArchives> own;
    JobBackupArchives* arc = g_installed;
    if (arc == nullptr) {
        // The manager is required only to build the engine implementation; with an installed one
        // it may be null.
        if (manager == nullptr) {
            return OrvError(api::kEngBadParam, __FILE__, __LINE__);
        }
        own = Stub_JobSupp_JobBackup_EngineArchives(manager);
        arc = own.get();
    }
    BackupRun run(*arc, manager, act, static_cast<uint8_t*>(record), log);
    return run.Run(action, historyGuid, archiveOut, retentionResult, resetChain, pinArchive,
                   chainWasReset, checkIntegrity, jobDirs, jobGuid, jobData, jobDataSize,
                   retentionStart, retentionEnd);
}

// Fills in what a record leaves open, in three independent parts: the label, the dated name with
// its directory, and the exclusion list. A null argument skips its part, so the increment path can
// ask for a label alone.
uint32_t Stub_JobSupp_JobBackup_SetOptions(CStubMan* manager, char* label, size_t labelSize,
                                           const char* archiveName, char* targetPath,
                                           char* nameBuffer, size_t nameSize,
                                           PtrsList<_STUB_FILE_INFO>* jobDirs,
                                           uint64_t* customListId) {
    JobBackupArchives* arc = g_installed;
    // Read once, so the label and the dated name carry the same moment. An installed
    // implementation also supplies the clock.
    const uint64_t now = arc != nullptr ? arc->Now() : CStubMan::GetCurTime();
    struct tm tm;
    LocalStamp(now, &tm);
    // A label the user has given is kept; only an empty one gets the time.
    if (label != nullptr && labelSize != 0 && label[0] == '\0') {
        std::snprintf(label, labelSize, "%d/%d/%04d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    if (archiveName != nullptr) {
        // A name that is not one file name would put the archive elsewhere.
        if (targetPath != nullptr &&
            !VD_ArcSupp::VD_ArcSupp_FormatPath(targetPath, archiveName, true, false, 0, 0, 0)) {
            return api::kEngPathNotValid;
        }
        if (nameBuffer != nullptr && nameSize != 0) {
            // The time stamp adds 20 characters, so the 32 spare bytes hold it even after a name
            // of full length. Building it here first also allows archiveName to be the very buffer
            // that is cleared next.
            char dated[kNameSize + 32];
            std::snprintf(dated, sizeof dated, "%s_%04d-%02d-%02d_%02d-%02d-%02d", archiveName,
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
            std::memset(nameBuffer, 0, nameSize);
            std::snprintf(nameBuffer, nameSize, "%s", dated);
        }
    }
    if (jobDirs == nullptr || customListId == nullptr || manager == nullptr) {
        return 0;
    }
    // An id of 0 stands for no list.
    const char* list = *customListId != 0
                           ? static_cast<const char*>(CStubMan::GetCustomList(*customListId))
                           : nullptr;
    std::vector<char> joined;
    // A starting list for a job that has none. It is also recognised by its address below, so it
    // must not be replaced by an equal copy.
    static const char kEmpty[2] = {0, 0};
    const char* current = list != nullptr ? list : kEmpty;
    uint32_t size = 0;
    std::unique_ptr<const char[]> owned;
    for (size_t i = 0; i < jobDirs->GetCount(); ++i) {
        // Adds the job directories to the exclusions one by one, so the backup does not take in
        // its own archives. The call returns either the list it was given or a new one.
        const char* next = CStubMan::ConcatMaskLists(&size, current, jobDirs->Get(i)->path, true);
        if (next != current) {
            // Takes over the new list and frees the one before it, which the call has finished
            // reading. The caller's original list and kEmpty are never put in owned, so neither is
            // freed here.
            owned.reset(next);
            current = next;
        }
    }
    if (current == kEmpty || current[0] == '\0') {
        return 0;
    }
    if (current == list) {
        return 0;  // every directory was there already
    }
    uint32_t r = 0;
    const uint32_t id = manager->CreateCustomList(current, size, &r);
    if (id == 0) {
        // An id of 0 means the list was not created; if no reason came with it, lack of memory is
        // reported. The caller's id is written only on success.
        return r != 0 ? r : api::kEngNoMemory;
    }
    *customListId = id;
    return 0;
}

// Chooses the archive interface by the same rule as the backup entry. The result goes back exactly
// as the check gave it, without MapResult, and a null log only drops the message.
uint32_t Stub_JobSupp_JobBackup_CheckIntegrity(CStubMan* manager,
                                               const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* archive,
                                               CLogFile* log) {
    if (archive == nullptr) {
        return OrvError(api::kEngBadParam, __FILE__, __LINE__);
    }
    std::unique_ptr<JobBackupArchives> own;
    JobBackupArchives* arc = g_installed;
    if (arc == nullptr) {
        if (manager == nullptr) {
            return OrvError(api::kEngBadParam, __FILE__, __LINE__);
        }
        own = Stub_JobSupp_JobBackup_EngineArchives(manager);
        arc = own.get();
    }
    RunLog l(log);
    const uint32_t r = arc->CheckIntegrity(*archive);
    if (r == 0) {
        l.Line("Check archive integrity '%s' ... Ok\n", archive->location.path);
    } else {
        JOB_ACT_ERROR(l, r, "Check archive integrity '%s' ... Failed", archive->location.path);
    }
    return r;
}

}  // namespace Stub_JobSupp
