// HFS+ names: the two orders of catalog names, the conversion between the
// engine's 16-bit names and the stored form (fully decomposed, ':' stored
// as '/', U+0000 as U+2400) and the text-encoding hint of a name.
#pragma once

#include <cstdint>

namespace VOZD {

// The first name in host order, the second as it lies in a key (big-endian
// bytes). Case-insensitive (HFS+) and binary (HFSX) orders.
int CompareHfsNamesIns(const uint16_t* name, uint32_t length, const void* diskName,
                       uint32_t diskLength);
int CompareHfsNamesBin(const uint16_t* name, uint32_t length, const void* diskName,
                       uint32_t diskLength);

// Both work in host order. The out length is the full count of units even
// when they do not fit; true when they fit the capacity.
bool UnicodeToHfs(const uint16_t* source, uint32_t length, uint16_t* target, uint32_t* outLength,
                  uint32_t capacity);
bool HfsToUnicode(const uint16_t* source, uint32_t length, uint16_t* target, uint32_t* outLength,
                  uint32_t capacity);

// The folded value of one unit in the case-insensitive order (0: ignored).
uint16_t HfsFoldUnit(uint16_t c);

// The CJK repertoires holding an ideograph U+4E00..U+9FAF (bits as below).
uint32_t HfsCjkRepertoire(uint16_t c);

// The Mac text encoding hint of a name; `cjk` is the volume's remembered
// CJK set (bits 1 Japanese, 2 Korean, 4 Traditional, 8 Simplified).
uint32_t PickHfsEncoding(const uint16_t* name, uint32_t length, uint32_t defaultEncoding,
                         uint32_t* cjk, bool accentsTakeDefault);

}  // namespace VOZD
