/*
 * Tells whether the process named in a job's record still holds the job. Filling writes the
 * calling process's id and start time; testing first asks the kernel whether the id exists, then
 * compares the start time read from /proc with the recorded one. The two job-level tests build on
 * that liveness test and differ in whose process counts: the caller's own, or another one. Nothing
 * is shared between calls, and a start time of 0 stands for a failed read.
 */
#include "entry/job/job_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log_api.h"

namespace Stub_JobSupp {

namespace {

// Field 22 of /proc/PID/stat. The command name (field 2) may hold spaces
// and parentheses, so the fields are counted from its last ')'.
uint64_t ReadStartTime(uint32_t processId) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) {
        return 0;
    }
    ++p;
    // After ')' come field 3 (state) onwards; field 22 is the 20th of them.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') {
            ++p;
        }
        // Each round ends on the blank after the field it skipped. From " S 1 ..." the first round
        // passes "S", and after 19 rounds (fields 3 to 21) p stands just before field 22; strtoull
        // skips that blank itself.
        while (*p != ' ' && *p != '\0') {
            ++p;
        }
        if (*p == '\0') {
            return 0;
        }
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    return end != p ? value : 0;
}

bool ProcessExists(uint32_t processId) {
    // kill() takes 0 and negative ids as process groups. An id above 0x7FFFFFFF would turn
    // negative in pid_t, so both are refused before the call.
    if (processId == 0 || processId > 0x7FFFFFFF) {
        return false;
    }
    // Signal 0 delivers nothing and only checks the target. EPERM still means the process exists,
    // under another user.
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

}  // namespace

uint64_t Stub_JobSupp_GetProcessStartTime(uint32_t processId) {
    if (!ProcessExists(processId)) {
        return 0;
    }
    return ReadStartTime(processId);
}

void Stub_JobSupp_FillProcessInfo(_JOB_PROCESS_INFO* info, bool clear, bool prepared,
                                  bool internal) {
    if (info == nullptr) {
        return;
    }
    if (clear) {
        std::memset(info, 0, sizeof *info);
        return;
    }
    // Flags 0x07 filled with prepared false and internal true become 0x04 here and 0x06 at the
    // end.
    uint8_t flags = info->flags & ~(kJobProcessPrepared | kJobProcessInternal);
    if (prepared) {
        flags |= kJobProcessPrepared;
    }
    if (internal) {
        flags |= kJobProcessInternal;
    }
    info->flags = flags;
    const uint32_t self = static_cast<uint32_t>(::getpid());
    info->processId = self;
    info->startTime = ReadStartTime(self);
}

bool Stub_JobSupp_IsProcessAlive(const _JOB_PROCESS_INFO* info, bool* own) {
    if (own != nullptr) {
        *own = false;
    }
    if (info == nullptr || info->processId == 0 || !ProcessExists(info->processId)) {
        return false;
    }
    // The recorded process only while its start time is the recorded one:
    // a record without one (an older engine's) names a process that may
    // have ended long ago, its id now another's.
    if (ReadStartTime(info->processId) != info->startTime) {
        return false;
    }
    if (own != nullptr) {
        *own = info->processId == static_cast<uint32_t>(::getpid());
    }
    return true;
}

bool Stub_JobSupp_IsJobRunning(const _JOB_PROCESS_INFO* info, bool* running, bool* internal,
                               CLogFile*) {
    bool own = false;
    // On a false return *running and *internal are left untouched, so the caller must set them
    // beforehand.
    if (!Stub_JobSupp_IsProcessAlive(info, &own) || !own) {
        return false;
    }
    if (running != nullptr) {
        *running = true;
    }
    if (internal != nullptr) {
        *internal = (info->flags & kJobProcessInternal) != 0;
    }
    return true;
}

bool Stub_JobSupp_IsJobRunningByOtherProcess(const char* jobGuid, const _JOB_PROCESS_INFO* info,
                                             CLogFile* log) {
    if (info == nullptr || info->processId == 0) {
        return false;
    }
    const char* guid = jobGuid != nullptr ? jobGuid : "";
    bool own = false;
    const bool alive = Stub_JobSupp_IsProcessAlive(info, &own);
    if (alive && own) {
        if (log != nullptr) {
            LogPrintPid(
                log, "Job '%s' is %s by current process\n", guid,
                (info->flags & kJobProcessPrepared) != 0 ? "prepared for run" : "running now");
        }
        return false;
    }
    if (alive) {
        if (log != nullptr) {
            LogPrintPid(
                log, "Job '%s' is %s by process %u\n", guid,
                (info->flags & kJobProcessPrepared) != 0 ? "prepared for run" : "running now",
                info->processId);
        }
        return true;
    }
    // The id is set but its holder is gone: the job counts as free, and the stale record is only
    // logged, not cleared.
    if (log != nullptr) {
        LogPrintPid(log, "!!!Warning: job '%s' process info is filled but process is not found\n",
                    guid);
    }
    return false;
}

}  // namespace Stub_JobSupp
