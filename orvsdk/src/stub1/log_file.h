// The engine's own log files: text buffered in memory and appended to the
// file in the logs folder at a flush.
//
// Logs are created without error reports, so callers see 0 whatever
// happens; a failure shows only as missing text. One log must not be
// printed to or flushed from two threads at once: callers serialise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "act_records.h"
#include "comp.h"
#include "runtime/log_api.h"

namespace api {
class IMutex;
}

class CDisk;
class CPartition;
class CModelRoot;
struct _VIRTUAL_DRIVE_LOCATOR;

inline constexpr size_t kLogBlockSize = 4096;
inline constexpr size_t kLogBlockCount = 8192;  // at most 32 MiB buffered
inline constexpr size_t kLogPathSize = 1024;

// Log modes of the settings ("Logs write mode").
inline constexpr uint8_t kLogModeOff = 1;
inline constexpr uint8_t kLogModeAlways = 2;

class CLogFileBasic {
public:
    // flushMode 1 writes after every print.
    CLogFileBasic(const char* name, int32_t flushMode, int32_t reportErrors, int32_t truncateFirst);
    CLogFileBasic(const CLogFileBasic&) = delete;
    CLogFileBasic& operator=(const CLogFileBasic&) = delete;
    virtual ~CLogFileBasic();

    // Writes the buffered text out; the first flush finds the logs folder.
    virtual uint32_t Flush(CModelRoot* manager, int32_t force);
    virtual void PurgeBuffers();
    virtual uint32_t FlushVOZD(CModelRoot* manager, int32_t force);
    virtual uint32_t FlushCRT(int32_t force);

    uint32_t Print(const char* text);

    // The logs folder, ending with "/": a folder of the file system (made
    // when missing, given in absolute form) or, for a "vozd:" address, the
    // folder inside the partition that *id then names.
    static uint32_t GetLogsLocation(CModelRoot* manager, ObjID_tag* id, char* folder);

    const char* GetFileName() const { return m_fileName; }
    const char* GetFullPath() const { return m_fullPath; }

    // The partition that holds the logs; kind 0 for a folder.
    static ObjID_tag m_logsPartitionId;
    // Set while a log is written onto a partition: prints are dropped.
    static int32_t m_FlushVOZD_Lock;

    int32_t flush;  // 0 written on request; 1 after every print

protected:
    uint32_t Result(uint32_t r) const { return m_reportErrors ? r : 0; }

    int32_t m_reportErrors;
    int32_t m_truncateFirst;
    // Up to kLogBlockCount blocks, taken in order as the prints fill them.
    std::vector<uint8_t*> m_blocks;
    int32_t m_nothingBuffered = 1;
    int32_t m_blockIndex = 0;
    int32_t m_blockUsed = 0;
    api::IMutex* m_pLock = nullptr;
    char m_fileName[kLogPathSize] = {};
    char m_fullPath[kLogPathSize] = {};
    int32_t m_locationResolved = 0;
    uint8_t m_onSystemVolume = 1;
};

class CLogFileShared;

class CLogFile : public CLogFileBasic, public IComputerStateLog {
public:
    CLogFile(const char* name, int32_t flushMode, int32_t reportErrors, int32_t truncateFirst);
    // Flushes with force and leaves the shared log.
    ~CLogFile() override;

    uint32_t Flush(CModelRoot* manager, int32_t force) override;

    // Buffers the text and copies it into the shared log.
    virtual uint32_t Print(const char* text);
    // Formats into 4096 bytes (cut at 4095) and prints.
    virtual uint32_t Print(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Record writers: each line goes through Print, behind the prefix.
    virtual uint32_t PutParam(const char* name, uint32_t value);
    virtual uint32_t PutParam(const char* name, unsigned long value);
    virtual uint32_t PutParam(const char* name, unsigned long long value);
    virtual uint32_t PutParam(const char* name, const char* text);
    virtual uint32_t PutFlag(const char* name, uint32_t flag);
    virtual uint32_t PutGuid(const char* name, const void* guid);
    virtual uint32_t PutLetter(CPartition* part);
    virtual uint32_t PutFS(CPartition* part);
    virtual uint32_t PutPart(CPartition* part, int32_t source);
    virtual uint32_t PutDiskParams(CDisk* disk);
    virtual uint32_t PutVirtualDriveLoc(CModelRoot* manager, const _VIRTUAL_DRIVE_LOCATOR* loc);
    virtual uint32_t PutStr(const char* text);
    virtual uint32_t PutBreakLine();
    virtual uint32_t SetPrefix(const char* prefix);
    virtual uint32_t PutStubInit(uint32_t flags);
    virtual uint32_t PutStubApply();
    virtual uint32_t PutStubDone();
    virtual uint32_t PutOSVer();
    // Texts each NUL-terminated, the list ended by an empty text.
    virtual uint32_t PutMasks(const char* list, const char* title);
    uint32_t PutCompState(CComputer* computer, int32_t temporary) override;
    virtual uint32_t PutDiskState(CDisk* disk);
    // One line of the disk map, formatted into buffer (at least 1024 bytes).
    virtual uint32_t PutPartState(CDisk* disk, CPartition* part, char* buffer);

    static CLogFileShared* m_superLog;

private:
    uint32_t PrintLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint32_t PrintLines(const std::vector<std::string>& lines);
    uint32_t Banner(const char* title);

    char m_prefix[128] = {};
    char m_shortName[8] = {};
};

// "super.log": every line of every log, stamped and tagged with its log.
class CLogFileShared : public CLogFileBasic {
public:
    CLogFileShared(const char* name, int32_t flushMode, int32_t reportErrors,
                   int32_t truncateFirst);
    ~CLogFileShared() override;

    // One line per CR- or LF-separated piece of the text.
    uint32_t Print(const char* shortName, const char* text);

    int32_t m_refCount = 0;
    // "[pid]", filled by the first shared log.
    static char m_pid[64];
};

int32_t Stub_IsLogsEnabled();

// Nanoseconds the process has spent waiting for its log files to reach the
// disk, for a benchmark to tell that wait from the work it logs.
uint64_t LogSyncNanos();

#pragma pack(push, 1)
// The truncation request inside an act's record.
struct TruncateLogInfo {
    uint32_t truncate;
    uint8_t reserved[8];
    char path[260];  // NUL-terminated, at most 259 characters
};
#pragma pack(pop)
static_assert(sizeof(TruncateLogInfo) == 272);
static_assert(offsetof(TruncateLogInfo, path) == 12);

// Truncates (or, without the flag, probes) a log file. Only files directly
// in the logs folder are accepted: 0x10060 for anything else. 1 when the
// file was truncated or does not exist, 0 when it cannot be opened.
int32_t TruncateLogFile(const TruncateLogInfo* request);

extern "C" {
// The CD/DVD layer's log: 0 and a handle, or -1.
int32_t stubOpenLog(const char* fileName, void** handle);
int32_t stubPrintLog(void* handle, const char* text);
int32_t stubCloseLog(void* handle);
}
