#include "entry/job/job_acts_kit.h"

#include <cstdarg>
#include <cstdio>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "runtime/log_api.h"
#include "stub1/log_file.h"

namespace job_acts {

uint32_t CheckRecord(const void* record, size_t length, size_t minimum, const char* file,
                     int line) {
    if (record == nullptr) {
        return OrvError(api::kEngBadParam, file, uint32_t(line));
    }
    if (length < minimum) {
        return OrvError(api::kEngParamTooSmall, file, uint32_t(line));
    }
    return 0;
}

std::string ErrorSuffix(uint32_t result, const char* file, int line) {
    char head[48];
    std::snprintf(head, sizeof(head), " (Result = 0x%x, \"", result);
    return head + JobSrcLine(file, line) + "\")\n";
}

JobActLog::JobActLog(const char* actName, CLogFile* callerLog, const char* fileName)
    : m_name(actName != nullptr ? actName : "") {
    if (callerLog != nullptr) {
        m_log = callerLog;
        return;
    }
    if (GetLogFileSink() == nullptr) {
        // The logs' sink comes with the first log file of the process.
        delete new CLogFile(fileName, 1, 0, 0);
    }
    m_log = Stub_OpenCloseLog(fileName, m_name.c_str(), nullptr, 1, 1, nullptr, nullptr, 1);
    m_own = m_log != nullptr;
}

JobActLog::~JobActLog() {
    Close(m_result);
}

void JobActLog::Close(uint32_t result) {
    if (m_own && m_log != nullptr) {
        Stub_OpenCloseLog(nullptr, m_name.c_str(), &result, 1, 0, nullptr, m_log, 1);
        delete m_log;
    }
    m_log = nullptr;
    m_own = false;
}

namespace {

std::string Format(const char* format, va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof(text), format, args);
    return text;
}

}  // namespace

void JobActLog::Line(const char* format, ...) {
    if (m_log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    LogPrintPid(m_log, "%s", text.c_str());
}

void JobActLog::Error(uint32_t result, const char* file, int line, const char* format, ...) {
    if (m_log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    LogPrintPid(m_log, "!!!Error: %s%s", text.c_str(), ErrorSuffix(result, file, line).c_str());
}

void JobActLog::Warning(uint32_t result, const char* file, int line, const char* format, ...) {
    if (m_log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    LogPrintPid(m_log, "!!!Warning: %s%s", text.c_str(), ErrorSuffix(result, file, line).c_str());
}

}  // namespace job_acts
