/*
 * Turns messages into finished text and passes them to one registered sink under opaque log
 * handles. Most writers format into a 4096-byte stack buffer and hand over plain text, while
 * logprintf and _FDiskTrace leave the formatting to the sink. The trace functions drop their line
 * while their global log is null. The sink pointer, the log handles and the flush counter are
 * plain globals without a lock.
 */
#include "runtime/log_api.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "zodure/zodure.h"

CLogFile* g_globalLog = nullptr;
CLogFile* g_mwLog = nullptr;
CLogFile* g_bioLog = nullptr;

const char* const kTraceError = "ERROR";
const char* const kTraceWarning = "WARN";
const char* const kTraceInfo = "INFO";
const char* const kTraceDebug = "DEBG";

int32_t g_traceScope = 0;
// A counter and not a flag, so nested disable and enable pairs work: flushes count as enabled
// again only after the outermost enable.
int32_t g_FlushDisabled = 0;

namespace {

ILogFileSink* g_sink = nullptr;

// Every handle comes from the sink; without one there is nothing to write.
uint32_t Put(CLogFile* log, const char* text) {
    // Without a sink the result is 0, which LogPrintRaw also takes as success, so its loop runs
    // through to the end.
    return g_sink != nullptr ? g_sink->Print(log, text) : 0;
}

uint32_t PutV(CLogFile* log, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Uses up `args`: the caller may only va_end the list afterwards, not read it again.
uint32_t PutV(CLogFile* log, const char* format, va_list args) {
    return g_sink != nullptr ? g_sink->Print(log, format, args) : 0;
}

constexpr size_t kTextSize = 4096;
constexpr size_t kTraceSize = 512;

const char kHashLine[] =
    "################################################################################";
// 80 signs and the ending zero; a line edited to another width does not compile.
static_assert(sizeof kHashLine == 81);

// Expects a log already checked for null. The result goes out through the plain text print, so a
// percent sign that came in with an argument is not read as a format.
uint32_t VPrintInto(CLogFile* log, const char* format, va_list args) {
    // Zeroed first, so it is an ended text even when the formatter writes nothing.
    char buffer[kTextSize] = {};
    utf8vsnprintf(buffer, sizeof buffer, format, args);
    return Put(log, buffer);
}

uint32_t PrintPid(CLogFile* log, bool pid, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The prefix and the message are two separate prints, and only the result of the second is
// returned.
uint32_t PrintPid(CLogFile* log, bool pid, const char* format, ...) {
    if (pid) {
        LogPrint(log, "[%u]: ", LogGetCurrentProcessId());
    }
    va_list args;
    va_start(args, format);
    uint32_t r = VPrintInto(log, format, args);
    va_end(args);
    return r;
}

bool EndsWithLineFeed(const char* text) {
    // The n > 0 test keeps an empty text from being read before its start.
    size_t n = std::strlen(text);
    return n > 0 && text[n - 1] == '\n';
}

}  // namespace

void SetLogFileSink(ILogFileSink* sink) {
    g_sink = sink;
}

ILogFileSink* GetLogFileSink() {
    return g_sink;
}

void Stub_DisableFlushLogs() {
    ++g_FlushDisabled;
}

void Stub_EnableFlushLogs() {
    // A surplus enable is dropped rather than counted, so it cannot cancel a later disable.
    if (g_FlushDisabled > 0) {
        --g_FlushDisabled;
    }
}

int32_t Stub_IsFlushLogsEnabled() {
    return g_FlushDisabled == 0 ? 1 : 0;
}

uint32_t OrvError(uint32_t code, const char* file, uint32_t line) {
    logprintf("OrvError 0x%08x, file: %s, line %d\n", code, file ? file : "", int(line));
    return code;
}

int32_t errprintf(const char* file, uint32_t line, uint32_t code, const char* message) {
    // The code is not passed on: unlike OrvError, this function cannot be used to return the
    // error.
    OrvError(code, file, line);
    if (message != nullptr) {
        logprintf("%s\n", message);
    }
    return 0;
}

int32_t logprintf(const char* format, ...) {
    if (g_globalLog == nullptr || format == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    uint32_t r = PutV(g_globalLog, format, args);
    va_end(args);
    return int32_t(r);
}

int32_t logprintfp(const char* format, ...) {
    // The sink test must stand before the Physical() call, which goes through the pointer.
    if (g_globalLog == nullptr || format == nullptr || g_sink == nullptr || !g_sink->Physical()) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    char buffer[kTextSize] = {};
    utf8vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The finished text, not to be formatted again.
    return int32_t(Put(g_globalLog, buffer));
}

uint32_t LogPrint(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return api::kEngBadParam;
    }
    if (format == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    uint32_t r = VPrintInto(log, format, args);
    va_end(args);
    return r;
}

uint32_t LogPrintPid(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return api::kEngBadParam;
    }
    // The prefix is printed even when the format is null. The message itself goes through
    // VPrintInto, since variadic arguments cannot be handed on to LogPrint.
    LogPrint(log, "[%u]: ", LogGetCurrentProcessId());
    if (format == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    uint32_t r = VPrintInto(log, format, args);
    va_end(args);
    return r;
}

uint32_t LogPrintRaw(CLogFile* log, const void* data, uint64_t length) {
    if (log == nullptr) {
        return api::kEngBadParam;
    }
    auto* p = static_cast<const char*>(data);
    while (length > 0 && p != nullptr) {
        // The sink gets no length, so the byte left zero behind the data is what ends each piece.
        // 5000 bytes go out as 4095 and then 905.
        char piece[kTextSize] = {};
        size_t n = length < kTextSize - 1 ? size_t(length) : kTextSize - 1;
        std::memcpy(piece, p, n);
        uint32_t r = Put(log, piece);
        if (r == 0 && g_sink != nullptr) {
            r = g_sink->Flush(log, nullptr, 1);
        }
        // The first failing print or flush ends the loop; pieces written before it stay in the
        // log.
        if (r != 0) {
            return r;
        }
        p += n;
        length -= n;
    }
    return 0;
}

CLogFile* Stub_OpenCloseLog(const char* fileName, const char* operation, const uint32_t* result,
                            int32_t pidPrefix, int32_t open, CStubMan* manager, CLogFile* log,
                            int32_t flushMode) {
    const char* op = operation ? operation : "";
    char now[64] = "";
    if (open) {
        // A null `result` counts as no error, so the log is opened.
        if (result != nullptr && *result != 0) {
            return nullptr;
        }
        CLogFile* created = g_sink != nullptr ? g_sink->Create(fileName, flushMode) : nullptr;
        if (created == nullptr) {
            return nullptr;
        }
        GetStrTime(now);
        LogPrint(created, "%s\n", kHashLine);
        PrintPid(created, pidPrefix, "%s started, start time: %s\n", op, now);
        return created;
    }
    if (log == nullptr) {
        return nullptr;
    }
    LogPrint(log, "\n");
    // Without a result the closing frame has only its finish time.
    if (result != nullptr) {
        uint32_t code = *result;
        // Code 0x10060 gives: result: 0x10060 (!!!Error: "Bad parameter of function"). Code 0 has
        // the quoted text alone in the brackets.
        PrintPid(log, pidPrefix, "%s result: 0x%x (%s\"%s\")\n", op, code,
                 code != 0 ? "!!!Error: " : "", getErrorDescription(int32_t(code)));
    }
    GetStrTime(now);
    PrintPid(log, pidPrefix, "Finish time: %s\n", now);
    LogPrint(log, "%s\n\n", kHashLine);
    if (g_sink != nullptr) {
        g_sink->Flush(log, manager, 1);
    }
    return nullptr;
}

void PrintLogHead() {
    PrintLogHead(g_globalLog);
}

void PrintLogHead(CLogFile* log) {
    if (log == nullptr) {
        return;
    }
    // Starts empty because GetStrTime leaves the buffer alone on failure; the line then shows no
    // time.
    char now[64] = "";
    GetStrTime(now);
    LogPrint(log, "%s\n", kHashLine);
    LogPrint(log, "Log creation time: %s\n", now);
    LogPrint(log, "OS version:        %s\n", g_sink != nullptr ? g_sink->HostDescription() : "");
    LogPrint(log, "%s\n\n\n", kHashLine);
}

extern "C" void _FDiskTrace(const char* format, ...) {
    if (g_mwLog == nullptr || format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    PutV(g_mwLog, format, args);
    va_end(args);
}

void vozd_trace(void*, uint32_t, const char* text) {
    if (g_mwLog != nullptr && text != nullptr) {
        LogPrint(g_mwLog, "%s\n", text);
    }
}

// Only the text is printed; context, code, file and line are ignored.
void vozd_error(void*, int32_t, const char*, uint32_t, const char* text) {
    if (g_mwLog != nullptr && text != nullptr) {
        LogPrint(g_mwLog, "VozdError %s%s", text, EndsWithLineFeed(text) ? "" : "\n");
    }
}

// Levels are compared by content, so a level text need not be the kTrace constant itself.
void BIOTrace(const char* level, int32_t depth, const char* file, int32_t line, const char* format,
              va_list args) {
    if (format == nullptr || g_bioLog == nullptr || level == nullptr ||
        std::strcmp(level, kTraceDebug) == 0) {
        return;
    }
    // Two spaces for each depth from 1 to 9, at most 18; other depths print without indent.
    char indent[2 * 10 + 1] = "";
    if (depth > 0 && depth < 10) {
        std::memset(indent, ' ', size_t(2 * depth));
        indent[2 * depth] = '\0';
    }
    // Longer messages are cut to 511 bytes. The line end is looked for after the cut, so a cut
    // line is still ended.
    char message[kTraceSize];
    if (std::vsnprintf(message, sizeof message, format, args) < 0) {
        return;
    }
    // The disk layer's messages carry no line end of their own.
    const char* end = EndsWithLineFeed(message) ? "" : "\n";
    if (file != nullptr) {
        LogPrint(g_bioLog, "%s: %s%s:%d: %s%s", level, indent, file, line, message, end);
    } else {
        LogPrint(g_bioLog, "%s: %s%s%s", level, indent, message, end);
    }
}

void BIOError(const char* file, int32_t line, int32_t code, const char* format, va_list args) {
    if (g_bioLog == nullptr) {
        return;
    }
    // Must start empty: with a null format nothing is formatted, and the line still goes out with
    // its code and location.
    char message[kTraceSize] = "";
    if (format != nullptr && std::vsnprintf(message, sizeof message, format, args) < 0) {
        return;
    }
    LogPrint(g_bioLog, "%s(code: %d): %s:%d: %s%s", kTraceError, code, file ? file : "", line,
             message, EndsWithLineFeed(message) ? "" : "\n");
}

uint32_t LogGetCurrentProcessId() {
    // Asked once, on the first call, and kept for all later prefixes.
    static const uint32_t pid = uint32_t(::getpid());
    return pid;
}
