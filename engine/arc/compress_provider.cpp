/*
 * Holds what the providers share, the stored level and the null-buffer check, and the provider
 * that copies its input unchanged in both directions.
 */
#include "compress_provider.h"

#include <cstring>

#include "core/api/result.h"

namespace arc {

int32_t CCompress::SetCompressLevel(uint32_t level) {
    m_level = level;
    // Keeps an explicit level 0 apart from the initial 0 of a level never set.
    m_levelSet = true;
    return 0;
}

// The caller passes its own line, so the log entry points at the refused call and not at this
// helper.
bool CCompress::CheckBuffers(const void* source, const void* destination, int line) {
    if (source != nullptr && destination != nullptr) {
        return true;
    }
    m_log->Error(static_cast<int32_t>(api::kErrInvalid), __FILE__, static_cast<uint64_t>(line));
    return false;
}

uint32_t CCompressNone::Copy(const void* source, size_t sourceLength, void* destination,
                             size_t capacity, size_t* produced, int line) {
    if (!CheckBuffers(source, destination, line)) {
        return api::kErrInvalid;
    }
    // Set before the capacity test so a refused caller learns the size: 100 bytes into 99 give
    // kErrBufferTooSmall and 100.
    if (produced != nullptr) {
        *produced = sourceLength;
    }
    if (capacity < sourceLength) {
        return api::kErrBufferTooSmall;
    }
    // memmove allows source and destination to overlap.
    std::memmove(destination, source, sourceLength);
    return api::kOk;
}

uint32_t CCompressNone::Compress(const void* source, size_t sourceLength, void* destination,
                                 size_t capacity, size_t* produced) {
    return Copy(source, sourceLength, destination, capacity, produced, __LINE__);
}

uint32_t CCompressNone::Decompress(const void* source, size_t sourceLength, void* destination,
                                   size_t capacity, size_t* produced) {
    return Copy(source, sourceLength, destination, capacity, produced, __LINE__);
}

}  // namespace arc
