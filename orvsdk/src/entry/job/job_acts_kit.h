// What every job and notification act shares: the record check, and its
// framed section in "jobs.log" (or "jobs_zuv.log") whose lines carry the
// process id and whose error lines end with the code and the source place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CLogFile;

namespace job_acts {

// 0x10060 for a null record, 0x1101A for one shorter than `minimum`, both
// through OrvError with the caller's place; nothing is logged. 0 otherwise.
uint32_t CheckRecord(const void* record, size_t length, size_t minimum, const char* file, int line);
#define JOB_ACT_CHECK(record, length, minimum) \
    ::job_acts::CheckRecord((record), (length), (minimum), __FILE__, __LINE__)

// " (Result = 0x1116a, "orvsdk/src/entry/job/job_stub1, line 312")\n"
std::string ErrorSuffix(uint32_t result, const char* file, int line);

// A job act's log. With no caller's log it opens its own section under the
// act's name and closes it with the result given to Close (or, at the end,
// the last SetResult); with a caller's log it writes into that one without
// header or framing. When the log cannot be opened every call does nothing.
class JobActLog {
public:
    explicit JobActLog(const char* actName, CLogFile* callerLog = nullptr,
                       const char* fileName = "jobs.log");
    ~JobActLog();
    JobActLog(const JobActLog&) = delete;
    JobActLog& operator=(const JobActLog&) = delete;

    CLogFile* log() const { return m_log; }
    // True when this object opened the section (no caller's log).
    bool own() const { return m_own; }
    void SetResult(uint32_t result) { m_result = result; }
    // Closes the own section with `result`; later lines go nowhere.
    void Close(uint32_t result);

    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // "!!!Error: <text>" and the suffix; use JOB_ACT_ERROR for the place.
    void Error(uint32_t result, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    // "!!!Warning: <text>" and the suffix.
    void Warning(uint32_t result, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

private:
    std::string m_name;
    CLogFile* m_log = nullptr;
    bool m_own = false;
    uint32_t m_result = 0;
};

#define JOB_ACT_ERROR(actLog, result, ...) (actLog).Error((result), __FILE__, __LINE__, __VA_ARGS__)
#define JOB_ACT_WARNING(actLog, result, ...) \
    (actLog).Warning((result), __FILE__, __LINE__, __VA_ARGS__)

// "Yes" or "No".
inline const char* YesNo(bool value) {
    return value ? "Yes" : "No";
}

}  // namespace job_acts
