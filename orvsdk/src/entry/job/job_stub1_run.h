// The job run acts' seams: the job runner's command as an argument vector
// and the one that starts it, and the archive operations a run executes.
// The engine's own forms are in place unless a caller (a test) installs
// its own; null puts the engine's back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stub1/ptrs_list.h"

class CLogFile;
class CStubMan;
struct _STUB_FILE_INFO;
struct _VIRTUAL_DRIVES_ARCHIVE_SELECTOR;

namespace job_run {

// The job runner's words for one job: the program in the engine's
// working folder, its switches, and the runner's input line as one word
// ("job start \"GUID\" /reset /pin"), so that nothing of the job reaches
// a shell.
std::vector<std::string> RunnerCommand(const std::string& workFolder, const char* jobGuid,
                                       bool resetChain, bool showWindow, bool pinArchive);
// The words as the log shows them: each in double quotes, a quote or a
// backslash inside one escaped with a backslash.
std::string QuoteWords(const std::vector<std::string>& words);

// Starts the job runner with these words. The engine's form does nothing
// and reports success: no runner program exists on this platform.
using CommandRunner = uint32_t (*)(const std::vector<std::string>& words);
void SetCommandRunner(CommandRunner runner);

// What one run executes by act code, with what the run hands over.
struct JobOperationCall {
    CStubMan* engine = nullptr;
    uint32_t act = 0;
    void* record = nullptr;  // the job's decoded act record
    uint32_t length = 0;
    const char* historyGuid = nullptr;  // the run's history entry
    const char* jobGuid = nullptr;
    uint64_t archiveGuid = 0;   // a temporary job's archive (833 without backup sets)
    uint32_t archiveIndex = 0;  // 834 and 837: the entry's archive index
    bool backupSet = false;     // 833, 836, 840 of a job keeping backup sets
    bool resetChain = false;
    bool pinArchive = false;
    PtrsList<_STUB_FILE_INFO>* dirs = nullptr;  // a backup-set job's folders
    const void* stored = nullptr;               // the job's stored operation
    CLogFile* log = nullptr;
};

// What the operation gives back. `written` is new'ed by the operation
// and freed by the run (delete).
struct JobOperationResult {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* written = nullptr;
    uint32_t retentionResult = 0;
    uint64_t retentionStart = ~uint64_t{0};
    uint64_t retentionEnd = ~uint64_t{0};
    bool chainReset = false;
    bool checkIntegrity = false;
};

class JobOperations {
public:
    virtual ~JobOperations() = default;
    // The operation of the act code; 0x100A4 for a code a job cannot hold.
    virtual uint32_t Run(const JobOperationCall& call, JobOperationResult* out) = 0;
    // The integrity test of an archive written by the run.
    virtual uint32_t CheckIntegrity(CStubMan* engine,
                                    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* archive) = 0;
    // A backup's command before (beforeBackup) or after it.
    virtual uint32_t RunBackupCommand(const char* command, bool wait, bool beforeBackup,
                                      uint32_t backupResult) = 0;
};

// The engine's operations.
JobOperations& EngineJobOperations();
void SetJobOperations(JobOperations* operations);

}  // namespace job_run
