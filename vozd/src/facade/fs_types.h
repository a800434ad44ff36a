// The file-system types of a type mask: one bit per file system, with its
// name, its log channel and the driver factory a probe tries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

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
