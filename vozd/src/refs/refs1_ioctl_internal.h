// What the control-code handlers share: unaligned fields of the callers'
// buffers, the refusal record and the label conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/string.h"

namespace VOZD::refs1_ioctl {

inline constexpr const char* kSource = "ctlrefs";
// Error codes of the log records: a bad argument, an unsupported request.
inline constexpr int32_t kCodeBadArgument = 2;
inline constexpr int32_t kCodeUnsupported = 140;

// Code 51's input begins with the object; the whole fixed part is 32 bytes.
inline constexpr size_t kRetrievalObjectBytes = 16;
inline constexpr size_t kRetrievalFixedBytes = 32;
// Code 38: the shortest input that holds a minimum length.
inline constexpr size_t kSieveInputBytes = 8;

inline uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}

inline void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, sizeof(v));
}

// Logs the refusal (code 2 for a bad argument, 140 for an unsupported
// request) and answers the status.
inline api::Result Refuse(api::IBaseLog* log, api::Result status, int line,
                          int32_t code = kCodeBadArgument) {
    if (log != nullptr) {
        log->Error(code, kSource, uint64_t(line));
    }
    return status;
}

// The label as UTF-8 in `out` (size bytes, the last one always 0): cut at
// a character boundary when it is longer. Left empty when it cannot be
// converted.
void LabelToUtf8(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, const uint16_t* label,
                 uint32_t units, char* out, size_t size);

}  // namespace VOZD::refs1_ioctl
