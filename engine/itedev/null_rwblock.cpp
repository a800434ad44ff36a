#include "null_rwblock.h"

#include <cstring>

namespace ite {

Result CNullRWBlock::ReadBytes(const uint64_t&, void* buffer, size_t length, uint32_t) {
    if (buffer != nullptr) {
        std::memset(buffer, 0, length);
    }
    return api::kOk;
}

Result CNullRWBlock::ReadBlocks(uint64_t, void* buffer, uint64_t count) {
    if (buffer != nullptr) {
        std::memset(buffer, 0, count * m_blockSize);
    }
    return api::kOk;
}

}  // namespace ite
