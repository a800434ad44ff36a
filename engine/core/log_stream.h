// Output streams of a log: they turn records into text lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lock.h"
#include "log_channel.h"

namespace core {

class TLogStream {
public:
    explicit TLogStream(uint32_t mask = 0xFFFFFFFF) : m_mask(mask) {}
    TLogStream(const TLogStream&) = delete;
    TLogStream& operator=(const TLogStream&) = delete;

    // Receives each finished line, LF included.
    virtual void Out(TLog::t_msg_descr* record, const char* line) = 0;
    virtual ~TLogStream() = default;
    // Formats a record and hands it on line by line.
    virtual void Out(TLog::t_msg_descr* record);

    uint32_t GetMask() const { return m_mask; }
    void SetMask(uint32_t mask) { m_mask = mask; }

    // The letter written for a record type.
    static char TypeLetter(uint32_t type);
    // The prefix written before a root error's description.
    static const char* SourcePrefix(uint32_t source);

protected:
    uint32_t m_mask;  // record types this stream writes

private:
    // Writes text as lines, cut at every CR and LF, each behind head.
    void WriteLines(TLog::t_msg_descr* record, const char* head, size_t headLength,
                    const char* text);
    void WriteLine(TLog::t_msg_descr* record, const char* head, size_t headLength,
                   const char* piece, size_t length);
    void WriteDump(TLog::t_msg_descr* record, const char* head, size_t headLength);
};

class TLogStreamCallback : public TLogStream {
public:
    using TraceCallback = void (*)(void* context, uint32_t type, const char* text);
    using ErrorCallback = void (*)(void* context, int32_t code, const char* file, uint32_t line,
                                   const char* text);

    TLogStreamCallback(void* context, TraceCallback trace, ErrorCallback error);
    ~TLogStreamCallback() override;

    using TLogStream::Out;
    // Errors go to the error callback with the whole line, everything else
    // to the trace callback with the bare text; one call at a time.
    void Out(TLog::t_msg_descr* record, const char* line) override;

private:
    t_mutex m_lock;
    void* m_context;
    TraceCallback m_trace;
    ErrorCallback m_error;
};

}  // namespace core
