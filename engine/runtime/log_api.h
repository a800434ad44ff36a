// The engine-wide log functions: the error reporter, the writers into the
// global log or a given log, the operation frame, the trace sinks of the
// partitioning library, the file-system library and the disk layer, and the
// time texts written into logs. The log files themselves belong to the
// engine entry, which registers them here as a sink.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

class CLogFile;
class CStubMan;

// The owner of the log files behind the handles below. The calls here never
// look inside a handle: every print, flush and creation goes through the
// sink, which the owner registers before it hands out its first log.
class ILogFileSink {
public:
    virtual uint32_t Print(CLogFile* log, const char* text) = 0;
    virtual uint32_t Print(CLogFile* log, const char* format, va_list args)
        __attribute__((format(printf, 3, 0))) = 0;
    virtual uint32_t Flush(CLogFile* log, CStubMan* manager, int32_t force) = 0;
    // A log of the logs folder; null when it cannot be made.
    virtual CLogFile* Create(const char* fileName, int32_t flushMode) = 0;
    // Physical mode: a manager exists and writes are enabled.
    virtual bool Physical() = 0;
    // The operating system as the head of a log names it.
    virtual const char* HostDescription() = 0;

protected:
    ~ILogFileSink() = default;
};
// Null takes the sink away: prints then go nowhere.
void SetLogFileSink(ILogFileSink* sink);
ILogFileSink* GetLogFileSink();

// The process-wide logs, null while absent; the engine start creates them
// and its end destroys them.
extern CLogFile* g_globalLog;  // "pwlog.txt"
extern CLogFile* g_mwLog;      // "fdisk.txt"
extern CLogFile* g_bioLog;     // "bioosx.txt", flushed after every line

// Levels of the disk I/O trace; lines of kTraceDebug are dropped.
extern const char* const kTraceError;    // "ERROR"
extern const char* const kTraceWarning;  // "WARN"
extern const char* const kTraceInfo;     // "INFO"
extern const char* const kTraceDebug;    // "DEBG"

// Flushes of the engine's logs that are not forced are skipped while this
// is above 0: a mount's probe writes many lines.
extern int32_t g_FlushDisabled;
void Stub_DisableFlushLogs();
// Never below 0.
void Stub_EnableFlushLogs();
int32_t Stub_IsFlushLogsEnabled();

// Nesting depth of the disk I/O trace.
extern int32_t g_traceScope;

// Writes "OrvError 0x%08x, file: %s, line %d" into the global log where an
// error is first detected, and returns the code it was given, so that
// `return OrvError(code, __FILE__, __LINE__);` passes the error on. Use
// ORV_ERROR(code), which supplies the source location.
uint32_t OrvError(uint32_t code, const char* file, uint32_t line);
#define ORV_ERROR(code) OrvError((code), __FILE__, __LINE__)

// The OrvError line, then the message on a line of its own; returns 0.
int32_t errprintf(const char* file, uint32_t line, uint32_t code, const char* message);
// Into the global log; 0 when there is none.
int32_t logprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Into the global log, only in physical mode (a manager exists and writes
// are enabled).
int32_t logprintfp(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Into a given log; 0x10060 for a null log. Texts are cut at 4095 bytes.
uint32_t LogPrint(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As LogPrint, behind "[pid]: " printed first.
uint32_t LogPrintPid(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Any length, in prints of at most 4095 bytes, each flushed with force.
uint32_t LogPrintRaw(CLogFile* log, const void* data, uint64_t length);

// Opens (open set) a log for an operation with its start frame and returns
// it, or null when *result holds an error; or closes the frame of `log`
// with the result and a forced flush, returns null and leaves the log to
// the caller to destroy.
CLogFile* Stub_OpenCloseLog(const char* fileName, const char* operation, const uint32_t* result,
                            int32_t pidPrefix, int32_t open, CStubMan* manager, CLogFile* log,
                            int32_t flushMode);
// The head of the global log: creation time and operating system.
void PrintLogHead();
// The same head at the start of another log.
void PrintLogHead(CLogFile* log);

extern "C" void _FDiskTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The file-system library's callback stream sinks, into the partitioning
// log.
void vozd_trace(void* context, uint32_t type, const char* text);
void vozd_error(void* context, int32_t code, const char* file, uint32_t line, const char* text);
// "LEVEL: <indent>file:line: message" into the disk I/O log.
void BIOTrace(const char* level, int32_t depth, const char* file, int32_t line, const char* format,
              va_list args) __attribute__((format(printf, 5, 0)));
void BIOError(const char* file, int32_t line, int32_t code, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// The local time as "dd.mm.yyyy hh:mm:ss"; the buffer holds at least 32
// bytes and is left unchanged when the time cannot be converted.
void GetStrTime(char* buffer);
// Seconds since 1970 broken down in one process-wide record; null before
// 1970. Any later time converts, 2038 and beyond included.
struct tm* ConvertTime(const int64_t* seconds);
uint64_t GetTime();
// The current UTC time: years since 1900, month 1 to 12, day, hour, minute
// and second; unchanged when the conversion fails.
void GetTime(uint8_t* year, uint8_t* month, uint8_t* day, uint8_t* hour, uint8_t* minute,
             uint8_t* second);
// year << 16 | month << 8 | day of the current UTC date; 0 on failure.
uint32_t GetDate();
void GetEstimatedTime(uint64_t start, uint64_t now, float percent, uint32_t& elapsedHours,
                      uint32_t& elapsedMinutes, uint32_t& elapsedSeconds, uint32_t& remainingHours,
                      uint32_t& remainingMinutes, uint32_t& remainingSeconds);

uint32_t LogGetCurrentProcessId();
