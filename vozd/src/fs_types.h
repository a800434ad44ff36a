// The file-system types of a type mask: one bit per file system, with its
// name, its log channel and the driver factory a probe tries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"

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

struct FsTypeEntry {
    uint64_t bit;
    const char* name;     // null for types without a name of their own
    const char* channel;  // log channel of the type
    FsFactory factory;    // null: no driver carries the type
};

// The table row of a single type bit, null for any other value.
const FsTypeEntry* FindFsType(uint64_t bit);

// The factory a probe uses for the bit, null when none.
FsFactory GetFsFactory(uint64_t bit);

// Puts another factory on a bit of the table and returns the previous one;
// for tests and test drivers. A bit outside the table is left alone (null).
FsFactory SetFsFactory(uint64_t bit, FsFactory factory);

// The log channel of a type bit, "vozd" for bits without one.
const char* GetFsChannel(uint64_t bit);

}  // namespace VOZD
