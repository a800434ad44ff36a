// The act records live in the published act interface; these are the
// engine's own helpers over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "orv/acts.h"

namespace rec {

using base::LoadLe16;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe16;
using base::StoreLe32;
using base::StoreLe64;

template <size_t N>
using ByteRecord = orv::ByteRecord<N>;

// Copies a text into a fixed field, cut to leave room for the NUL.
inline void PutText(uint8_t* field, size_t size, const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n >= size) {
        n = size - 1;
    }
    std::memcpy(field, text ? text : "", n);
    std::memset(field + n, 0, size - n);
}

}  // namespace rec
