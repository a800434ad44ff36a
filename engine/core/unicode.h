// Strict UTF-8 / UTF-16 converters and the decomposition and composition of
// BMP text that the file systems need (names are stored decomposed by some
// and composed by others).
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace core {

// A full decomposition never takes more units than this.
inline constexpr uint32_t kMaxDecomposedUnits = 4;

struct MappedPair16 {
    uint16_t key;
    uint16_t value;
};

struct MappedPair32 {
    uint32_t key;
    uint32_t value;
};

// Decomposition and composition with fixed tables (decompositions and
// compositions of Unicode 3.2, combining classes of Unicode 4.0). Holds no
// state; every operation may run on any thread.
class UnicodeNormalization {
public:
    UnicodeNormalization() = default;
    ~UnicodeNormalization() = default;

    // Replaces every decomposable unit by its full decomposition; marks are
    // not reordered. Writes while the count fits the capacity, a terminator
    // when there is room, and stores the count of produced units (which may
    // exceed the capacity). Returns true on overflow.
    static bool UnicodeDecompress(const uint16_t* src, uint64_t srcLen, uint16_t* dst,
                                  uint64_t* produced, uint64_t capacity);
    // Composes until a zero unit or srcLen; same output rules as above.
    static bool UnicodeCompress(const uint16_t* src, uint64_t srcLen, uint16_t* dst,
                                uint64_t* produced, uint64_t capacity);
    // out must hold kMaxDecomposedUnits units.
    static uint32_t UnicodeDecompose(uint16_t c, uint16_t* out);
    static uint32_t UnicodeRecursiveDecompose(uint16_t c, uint16_t* out);
    static uint16_t UnicodeCombine(uint16_t first, uint16_t second);
    static bool UnicodeDecomposeable(uint16_t c);
    static bool UnicodeCombinable(uint16_t c);
    static uint8_t GetCombiningClass(uint16_t c);
    static uint16_t GetMappedValue16(const MappedPair16* table, uint32_t count, uint16_t key);
    static uint32_t GetMappedValue32(const MappedPair32* table, uint32_t count, uint32_t key);
    // Stable sort by combining class, smaller classes first.
    static void PriortySort(uint16_t* units, uint64_t count);
};

// Byte length (1-4) of the UTF-8 character packed into c with its first byte
// in the low byte; negative when the bytes are not one valid character.
int GetUtf8CharLen(uint32_t c);

// Decodes exactly byteLen bytes (a zero byte becomes a zero unit) and writes
// a terminator. kErrInvalid when capacity < byteLen + 1, kErrBadValue on an
// invalid sequence.
api::Result Utf8ToUtf16(const char* src, uint64_t byteLen, uint16_t* dst, uint64_t* outUnits,
                        uint64_t capacity);

// Encodes exactly `units` units and writes a terminator. kErrInvalid when the
// capacity cannot hold the result and its terminator, kErrBadValue on an
// unpaired surrogate.
api::Result Utf16ToUtf8(const uint16_t* src, uint64_t units, char* dst, uint64_t* outBytes,
                        uint64_t capacity);

// UTF-8 bytes needed for the units up to the first zero unit or count;
// kErrInvalid on an unpaired surrogate.
api::Result GetUtf8Len(const uint16_t* src, uint64_t count, uint64_t* outLen);

// Validates the bytes up to the first zero byte or len and stores how many
// were validated (an upper bound of the UTF-16 units they need); kErrInvalid
// on an invalid sequence.
api::Result GetUtf16Len(const char* src, uint64_t len, uint64_t* outLen);

}  // namespace core
