// Log channel interfaces. Drivers get IBaseLog; the engine's components ILog.
#pragma once

#include <cstdint>

namespace api {

// Record types, one bit each.
enum LogType : uint32_t {
    // Types combine with OR into one mask: 0x07 covers errors, warnings and messages. A further
    // type needs an unused bit, the next being 0x100.
    kLogError = 0x01,
    kLogWarning = 0x02,
    kLogMessage = 0x04,
    kLogInfo = 0x08,
    kLogTrace = 0x10,
    kLogDebug1 = 0x20,
    kLogDebug2 = 0x40,
    kLogDebug3 = 0x80,
};

// Sources of a root error.
enum ErrorSource : uint32_t {
    // Unlike the record types these are plain ordinals, so compare them with == and never test
    // them as bits; a zeroed source reads as the engine.
    kErrSrcEngine = 0,  // "KZN:"
    kErrSrcOs = 1,      // "OS:"
    kErrSrcEsx = 2,     // "ESX:"
};

class IBaseLog {
public:
    virtual bool CanTrace(uint32_t type) = 0;
    // The attribute counts the implicit this as argument 1, so format is 4 and its values start at
    // 5. Adding a parameter before format means raising both numbers.
    virtual int32_t Trace(uint32_t type, int32_t indent, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual int32_t Dump(uint32_t type, int32_t indent, const void* data, uint64_t length) = 0;
    virtual int32_t Dump(uint32_t type, int32_t indent, const void* data, uint64_t length,
                         const char* format, ...) __attribute__((format(printf, 6, 7))) = 0;
    virtual int32_t Error(int32_t code, const char* file, uint64_t line) = 0;
    virtual int32_t Error(int32_t code, const char* file, uint64_t line, const char* format, ...)
        __attribute__((format(printf, 5, 6))) = 0;

protected:
    // Protected and non-virtual, so code holding only an IBaseLog pointer cannot delete the log.
    ~IBaseLog() = default;
};

class ILog : public IBaseLog {
public:
    virtual int32_t RootError(int32_t code, uint32_t source, const char* description,
                              const char* file, uint64_t line) = 0;
    // Counting this as 1, line is 6, format 7 and the first value 8.
    virtual int32_t RootError(int32_t code, uint32_t source, const char* description,
                              const char* file, uint64_t line, const char* format, ...)
        __attribute__((format(printf, 7, 8))) = 0;
    virtual int32_t GetRootError(int32_t* code, uint32_t* source) = 0;
    virtual int32_t GetRootDescription(char* buffer, uint32_t size, uint32_t* needed) = 0;
    virtual int32_t AddRootErrorParam(const char* group, const char* key, const char* value) = 0;
    virtual int32_t GetRootErrorParams(char* buffer, uint32_t size, uint32_t* length) = 0;
    virtual void ClearRootError() = 0;
    virtual uint32_t GetLogMask(bool root) = 0;
    virtual uint32_t GetIndent() = 0;
    virtual int32_t CreateLog(const char* name, ILog** out) = 0;
    virtual int32_t CreateLog(const char* name, uint32_t defaultMask, int32_t indent,
                              ILog** out) = 0;
    // The reference count is reachable only through ILog; a holder of an IBaseLog pointer cannot
    // extend the log's life.
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~ILog() = default;
};

}  // namespace api
