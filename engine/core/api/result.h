// Result codes of the base library, the block devices and the file-system
// framework: 32-bit, 0 for success. Every code of the engine, with its text,
// is a row of core/data/result_codes.tsv; the constants are generated from it.
#pragma once

#include <cstdint>

#include "core/api/result_codes.h"

namespace api {

inline constexpr bool Succeeded(Result r) {
    return r == kOk;
}

// What a code means, in the words of the table's comment on it ("volume
// not recognised by this driver"); "" for a code without one.
const char* ResultMeaning(Result code);

}  // namespace api
