// The helper's state blob, laid out as mcom/lk_protocol.h says: filling its
// fixed fields, and building it from the engine's last listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mcom/lk_protocol.h"

// Copies a text into a fixed field, cut so that the NUL fits; the rest of
// the field is zeroed.
template <size_t N>
void setField(char (&field)[N], const std::string& text) {
    size_t n = text.size() < N ? text.size() : N - 1;
    for (size_t i = 0; i < N; ++i) {
        field[i] = i < n ? text[i] : '\0';
    }
}

class OrvEngine;

// The header and the records of the last listing, in one block.
std::vector<uint8_t> buildStateBlob(const OrvEngine& engine);
