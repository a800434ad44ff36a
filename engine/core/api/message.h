// The progress and question sink of a running operation (service 0xFB04).
// Drivers report through NewProgress, SetPos and PutMessage and poll
// IsBreak; the engine's handler turns that into the host's callbacks.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace api {

// PutMessage types.
inline constexpr uint32_t kMsgInfo = 1;
inline constexpr uint32_t kMsgWarning = 2;

// NewProgress flag: the step is a main step of the operation.
inline constexpr uint32_t kProgressMain = 0x80000000u;

class IMessage {
public:
    virtual int32_t OpenBar(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual int32_t CloseBar() = 0;
    virtual int32_t NewProgress(uint32_t flags, const uint64_t& maximum, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual uint64_t GetMax() = 0;
    virtual int32_t SetPos(const uint64_t& position) = 0;
    virtual uint64_t GetPos() = 0;
    virtual int32_t StepIt(const uint64_t& step) = 0;
    virtual uint32_t GetPercent() = 0;
    virtual int32_t SetDataRate(const uint64_t& bytes, uint32_t milliseconds, uint32_t kind) = 0;
    // The length of the text sent, 0 when there was none.
    virtual int32_t PutMessage(uint32_t type, const char* format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual int32_t MessageBox(uint32_t type, const char* format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual int32_t SyncRequest(uint32_t code, void* record) = 0;
    // True when the user asked to cancel; `clear` resets a pending request.
    virtual bool IsBreak(bool clear) = 0;
    virtual void Destroy() = 0;

protected:
    ~IMessage() = default;
};

}  // namespace api
