// The backup-set run of a stored backup job (acts 833, 836, 840): whether
// this run adds an increment to the newest set or starts a new one, the
// run of that backup, the retention of old sets, and the clear of a job's
// archives before the job is deleted.
//
// Everything the run does to archives and folders goes through
// JobBackupArchives: the engine's own forwards to the virtual-drive
// archive code; tests install one over plain folders.
//
// Deletion is guarded: only an archive the jobs history records as this
// job's is deleted. An archive that cannot be read (wrong password, newer
// format, a file-level backup's ".vfi") and a foreign one are logged and
// left where they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"

class CLogFile;
class CStubMan;

namespace Stub_JobSupp {

enum Job_Action : uint32_t {
    kJobActionRun = 0,
    kJobActionClear = 1,
};

// Chain types and retention types of the policy block.
inline constexpr uint8_t kChainIncrements = 0;
inline constexpr uint8_t kChainDifferents = 1;
inline constexpr uint8_t kChainBaseOnly = 2;
inline constexpr uint8_t kRetentionNone = 0;
inline constexpr uint8_t kRetentionKeepCount = 1;
inline constexpr uint8_t kRetentionKeepDays = 2;
inline constexpr uint8_t kRetentionFreeSpace = 3;

// The backup-set policy of a job's act record, as the run reads it.
struct JobBackupPolicy {
    bool present = false;  // the record's policy-present flag
    uint8_t chainType = 0;
    uint32_t setSize = 0;
    uint8_t retentionType = 0;  // 0 with retention disabled
    uint32_t retentionValue = 0;
    bool checkIntegrity = false;
};
// The policy block of an act 833, 836 or 840 record as it stands (no
// normalisation); all zero without the policy-present flag or for another
// act. `record` holds at least the act's minimum size.
JobBackupPolicy Stub_JobSupp_JobBackup_ReadPolicy(uint32_t act, const void* record);

// One entry of a folder.
struct JobBackupDirEntry {
    std::string name;
    bool folder = false;
    uint64_t creationTime = 0;  // seconds since 1970
};

// One archive of a chain, in chain order.
struct JobBackupChainItem {
    uint64_t vdGuid = 0;
    _STUB_FILE_INFO location{};  // its index file
    uint64_t creationTime = 0;
    bool deletable = false;
};

// What the run reads of an archive.
struct JobBackupArcInfo {
    uint64_t vdGuid = 0;
    uint32_t chainLength = 0;  // archives in the chain, base included
    bool diffRecorded = false;
    uint8_t diffMethod = 0;
    bool hasRecord = false;  // the container fields below are known
    uint32_t containerType = 0;
    uint32_t attributes = 0;
    uint16_t options = 0;  // bits 0-2 compression level, bit 8 encrypted
    uint16_t vmdkFormat[2] = {};
    bool hasMachine = false;
    uint8_t machineGuid[16] = {};
    std::vector<JobBackupChainItem> chain;  // filled when the tree was asked for
    // The lookup loaded the archive only now: Forget drops it again.
    bool loadedNow = false;
};

// The operations the run needs of the archives and the host.
class JobBackupArchives {
public:
    virtual ~JobBackupArchives() = default;

    // Seconds since 1970.
    virtual uint64_t Now() = 0;
    // The diff method of the engine settings (1 to 4; 0 unset).
    virtual uint8_t DiffMethodSetting() = 0;
    // Normalises a job's target location in place.
    virtual void CheckPath(_STUB_FILE_INFO* location) = 0;
    virtual bool SameDevice(const _STUB_FILE_INFO& a, const _STUB_FILE_INFO& b) = 0;

    // The entries of a folder, "." and ".." left out; false when it cannot
    // be read.
    virtual bool List(const _STUB_FILE_INFO& folder, std::vector<JobBackupDirEntry>* out) = 0;
    // The first file in `folder` matching "*.vfi": its name; false when none.
    virtual bool FindIndex(const _STUB_FILE_INFO& folder, std::string* name) = 0;
    // Whether the folder exists and has no entries.
    virtual bool IsEmptyDir(const _STUB_FILE_INFO& folder) = 0;
    // Removes an empty folder; 0 or the failure.
    virtual uint32_t RemoveDir(const _STUB_FILE_INFO& folder) = 0;
    // Makes a folder when it is missing (not its parents); 0 or the failure.
    virtual uint32_t MakeDir(const _STUB_FILE_INFO& folder) = 0;

    // Reads the archive at an index file (the password proved when asked,
    // the chain listed when asked); 0 or why it cannot be read.
    virtual uint32_t Read(const _STUB_FILE_INFO& index, const char* password, bool prove,
                          bool withChain, JobBackupArcInfo* info) = 0;
    // Drops an archive that Read loaded only for this run.
    virtual void Forget(uint64_t vdGuid) = 0;
    // Deletes the chain of the archive at `index` and its folder; 0 or the
    // failure.
    virtual uint32_t DeleteChain(const _STUB_FILE_INFO& index, const char* password,
                                 const _STUB_FILE_INFO& folder, CLogFile* log) = 0;
    // Bytes of the whole chain; 0 when unknown.
    virtual uint64_t ChainSize(const _STUB_FILE_INFO& index, const char* password) = 0;
    // Free bytes where `location` lies.
    virtual uint64_t FreeSpace(const _STUB_FILE_INFO& location) = 0;

    // The history's record of an archive: its job's GUID text and the start
    // time of that job's run; 0x11168 when the history does not know it.
    virtual uint32_t HistoryOwner(uint64_t vdGuid, std::string* jobGuid, uint64_t* startTime) = 0;
    // A history entry for an archive of a chain the history lost.
    virtual uint32_t HistoryAdd(const JobBackupChainItem& item, const char* password,
                                const char* jobGuid, const void* jobData, uint64_t jobDataSize,
                                std::string* historyGuid) = 0;
    // Verifies the history entries of a job made before `startTime`.
    virtual uint32_t HistoryVerify(const char* jobGuid, uint64_t startTime, CLogFile* log) = 0;

    // Act 833 only: whether the job's objects (and their disks' layout)
    // still match the base archive at `baseIndex`; false with the line to
    // log when they changed.
    virtual bool ObjectsMatch(const void* record, size_t length, const _STUB_FILE_INFO& baseIndex,
                              const char* password, std::string* why) = 0;
    // Runs a new base archive (act 833, 836 or 840 record).
    virtual uint32_t Backup(uint32_t act, void* record, size_t length, const char* historyGuid,
                            _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut, CLogFile* log) = 0;
    // Runs an increment (act 834 or 837 record).
    virtual uint32_t BackupIncrement(uint32_t act, void* record, size_t length,
                                     const char* historyGuid,
                                     _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut,
                                     CLogFile* log) = 0;
    // The integrity check of an archive written.
    virtual uint32_t CheckIntegrity(const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR& archive) = 0;
};

// The operations the run uses: the installed ones, else the engine's own
// over `manager`. Tests install theirs; null puts the engine's back.
void Stub_JobSupp_JobBackup_SetArchives(JobBackupArchives* archives);

// Runs (action 0) or clears (action 1) a backup-set job. `record` is the
// job's act record of `act` (833, 836, 840) as stored, at least its
// minimum size (act 833: with all its items); only its target path is
// normalised in place. Every pointer but `manager` and `record` may be
// null. The result is the backup's (0x1100B given as 0x12015); the clear
// always gives 0. Retention and clear failures go to *retentionResult
// when it still holds 0. `jobGuid` names the job: without it nothing is
// deleted, since no archive can be proved this job's. *archiveOut, which
// must hold null, receives a selector made with new that the caller
// deletes. *checkIntegrity is
// set when the policy asks for the check of the archive written (see
// Stub_JobSupp_JobBackup_CheckIntegrity).
uint32_t Stub_JobSupp_JobBackup(CStubMan* manager, Job_Action action, void* record, uint32_t act,
                                const char* historyGuid,
                                _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** archiveOut,
                                uint32_t* retentionResult, bool resetChain, bool pinArchive,
                                bool* chainWasReset, bool* checkIntegrity,
                                PtrsList<_STUB_FILE_INFO>* jobDirs, CLogFile* log,
                                const char* jobGuid, const void* jobData, uint64_t jobDataSize,
                                uint64_t* retentionStart, uint64_t* retentionEnd);

// Prepares a new archive's record: an empty label becomes the local time,
// the target path gets the archive name as a folder, the name buffer the
// dated archive name, and the job directories join the exclusion list
// named by *customListId (a new list replaces it). Every pointer may be
// null; 0, 0x1104A for an archive name that is not one file name, or the
// failure of making the list.
uint32_t Stub_JobSupp_JobBackup_SetOptions(CStubMan* manager, char* label, size_t labelSize,
                                           const char* archiveName, char* targetPath,
                                           char* nameBuffer, size_t nameSize,
                                           PtrsList<_STUB_FILE_INFO>* jobDirs,
                                           uint64_t* customListId);

// Checks the integrity of the archive a run wrote; 0 or the check's code.
uint32_t Stub_JobSupp_JobBackup_CheckIntegrity(CStubMan* manager,
                                               const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* archive,
                                               CLogFile* log);

}  // namespace Stub_JobSupp
