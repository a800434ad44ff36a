// The file-system type bits of a type mask, one bit per file system: the
// drivers name their own types by them, the facade's type table by all.
#pragma once

#include <cstdint>

namespace VOZD {

inline constexpr uint64_t kFsNtfs = 0x2;
inline constexpr uint64_t kFsFat16 = 0x4;
inline constexpr uint64_t kFsFat32 = 0x8;
inline constexpr uint64_t kFsExFat = 0x10;
inline constexpr uint64_t kFsHfsPlus = 0x20;
inline constexpr uint64_t kFsExt2 = 0x40;
inline constexpr uint64_t kFsLSwap = 0x80;
inline constexpr uint64_t kFsFat12 = 0x200;
inline constexpr uint64_t kFsRefs3 = 0x1000;
inline constexpr uint64_t kFsXfs = 0x2000;
inline constexpr uint64_t kFsRefs1 = 0x4000;
inline constexpr uint64_t kFsBtrfs = 0x8000;
inline constexpr uint64_t kFsApfs = 0x10000;
inline constexpr uint64_t kFsIso9660 = 0x200000;
// Every type a probe has a driver for.
inline constexpr uint64_t kFsAllProbed = 0x1F2FE;

}  // namespace VOZD
