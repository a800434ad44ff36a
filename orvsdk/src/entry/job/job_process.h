// Which process holds a job or a job database: the 29-byte process record
// kept in the control records, filled for the calling process and tested.
// A process id alone is not enough once the holder has ended (ids are
// reused), so the record also keeps the holder's start time.
#pragma once

#include <cstddef>
#include <cstdint>

class CLogFile;

#pragma pack(push, 1)
struct _JOB_PROCESS_INFO {
    // Bit 0: prepared for run (stored jobs only), bit 1: internal holder;
    // the other bits are kept when the record is filled.
    uint8_t flags;
    uint32_t processId;  // 0: nobody
    // In the record's reserved bytes: the holder's start time, clock ticks
    // since boot as /proc/PID/stat gives it (0: not known, an older record).
    uint64_t startTime;
    uint8_t reserved[16];
};
#pragma pack(pop)
static_assert(sizeof(_JOB_PROCESS_INFO) == 29);
static_assert(offsetof(_JOB_PROCESS_INFO, flags) == 0);
static_assert(offsetof(_JOB_PROCESS_INFO, processId) == 1);
static_assert(offsetof(_JOB_PROCESS_INFO, startTime) == 5);
static_assert(offsetof(_JOB_PROCESS_INFO, reserved) == 13);

inline constexpr uint8_t kJobProcessPrepared = 0x01;
inline constexpr uint8_t kJobProcessInternal = 0x02;

namespace Stub_JobSupp {

// The start time of a process as the record keeps it; 0 when the process
// does not exist or its status cannot be read.
uint64_t Stub_JobSupp_GetProcessStartTime(uint32_t processId);

// clear: all 29 bytes zero. Otherwise bits 0 and 1 take the two values,
// the other flag bits stay, and the calling process's id and start time
// are written.
void Stub_JobSupp_FillProcessInfo(_JOB_PROCESS_INFO* info, bool clear, bool prepared,
                                  bool internal);

// True when the recorded process exists and is the one recorded: the same
// start time (a record without one names no live process). *own: it is
// the calling process.
bool Stub_JobSupp_IsProcessAlive(const _JOB_PROCESS_INFO* info, bool* own);

// True when the record names the calling process: *running then becomes
// true and *internal takes flag bit 1. False for a zero id, another
// process or an ended one.
bool Stub_JobSupp_IsJobRunning(const _JOB_PROCESS_INFO* info, bool* running, bool* internal,
                               CLogFile* log);

// True when the record names another process that is alive, so the job
// runs elsewhere now. Logs which case it met when the id is set: the
// calling process ("prepared for run" or "running now"), a live other one,
// or a holder that has ended (the warning).
bool Stub_JobSupp_IsJobRunningByOtherProcess(const char* jobGuid, const _JOB_PROCESS_INFO* info,
                                             CLogFile* log);

}  // namespace Stub_JobSupp
