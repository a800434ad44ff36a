// Interix-style special files as a directory row shows them, alike in both
// volume kinds: the attributes' special bits and the file size tell a
// socket or a FIFO at once; a symbolic link or a device needs its data.
#pragma once

#include <cstdint>

namespace VOZD::refs_special {

inline constexpr uint32_t kAttributeMask = 0xDE;
inline constexpr uint32_t kSystemAttribute = 0x4;
inline constexpr uint32_t kDeviceAttribute = 0x40;
inline constexpr uint16_t kSocketMode = 0140644;
inline constexpr uint16_t kFifoMode = 0010644;
inline constexpr uint64_t kMinLinkSize = 9;
inline constexpr uint64_t kMaxLinkSize = 8199;
inline constexpr uint64_t kDeviceSize = 24;

enum class Hint { kNone, kSocket, kFifo, kReadData };

inline Hint FromRow(uint32_t attributes, uint64_t size) {
    const uint32_t kind = attributes & kAttributeMask;
    if (kind == kSystemAttribute) {
        if (size == 1) {
            return Hint::kSocket;
        }
        if (size == 0) {
            return Hint::kFifo;
        }
        return size >= kMinLinkSize && size <= kMaxLinkSize ? Hint::kReadData : Hint::kNone;
    }
    return kind == kDeviceAttribute && size == kDeviceSize ? Hint::kReadData : Hint::kNone;
}

}  // namespace VOZD::refs_special
