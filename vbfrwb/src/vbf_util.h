// Small helpers shared by the sources of the Vbf layer.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "core/api/log.h"
#include "core/api/memory.h"

namespace VBF::detail {

// The failure goes to the log (when there is one) and back to the caller.
inline uint32_t LogError(api::ILog* log, uint32_t code, const char* file, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), file, uint64_t(line));
    }
    return code;
}

// An object in the manager's memory; null when it runs out.
template <class T, class... Args>
T* New(api::IMemoryManager* mm, Args&&... args) {
    void* block = mm->Malloc(sizeof(T), uint32_t{0});
    return block != nullptr ? new (block) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void Delete(api::IMemoryManager* mm, T* object) {
    if (object != nullptr) {
        object->~T();
        mm->Free(object);
    }
}

// A copy of a text in the manager's memory; null for a null text or when
// memory runs out.
char* CopyText(api::IMemoryManager* mm, const char* text);

inline uint8_t ByteSum(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += bytes[i];
    }
    return uint8_t(sum);
}

inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace VBF::detail

#define VBF_ERROR(log, code) ::VBF::detail::LogError((log), (code), __FILE__, __LINE__)
