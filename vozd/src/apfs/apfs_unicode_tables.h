// The Unicode data of the name hash (written by gen_unicode_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace VOZD::apfs {

// A code point from U+0080 up whose decomposition or folding is not itself,
// or that is not a starter.
struct UnicodeFoldEntry {
    uint32_t codePoint;
    uint16_t plain;   // start in kUnicodeFoldPool of the canonical decomposition
    uint16_t folded;  // start of the case-folded decomposition
    uint8_t plainLength;
    uint8_t foldedLength;
    uint8_t combiningClass;
};

// Sorted by code point.
extern const UnicodeFoldEntry kUnicodeFoldEntries[];
extern const size_t kUnicodeFoldEntryCount;
extern const uint32_t kUnicodeFoldPool[];

}  // namespace VOZD::apfs
