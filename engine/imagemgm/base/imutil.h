// Small helpers the image formats share: null-safe strings and memory,
// numbers as text, UTF-8/UTF-16, parent-locator paths, identifiers, CRC-32
// and the block-record checksums, bitmaps in both bit orders, and the sector
// and block sizes an image may use.
//
// None of them allocates or reports; a null pointer or an unusable argument
// makes them do nothing and return 0 or false. Whatever writes text writes
// no terminator unless it says so, and writes nothing at all when the whole
// result does not fit: a cut path or number would mean something else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/guid_text.h"

namespace imagemgm {

using api::Result;
using GUID = core::GUID;

// ---- strings and memory ---------------------------------------------------

uint32_t safe_strlen(const char* s);
// Byte for byte equal; with a null argument only two nulls are equal.
bool safe_strcmp(const char* a, const char* b);
// The first n bytes equal, or both texts end equally before them.
bool safe_strncmp(const char* a, const char* b, uint32_t n);
// Same length and equal without regard to ASCII case.
bool safe_stricmp(const char* a, const char* b);
// Copies src with its terminator into dst of dstSize bytes. When it does not
// fit, dst becomes the empty text (if dstSize > 0) and the result is false.
bool safe_strcpy(char* dst, uint32_t dstSize, const char* src);
// Appends src to the text in dst (of dstSize bytes, terminated inside them).
// When the whole does not fit dst is left as it was and the result is false.
bool safe_strcat(char* dst, uint32_t dstSize, const char* src);
// Copies at most n bytes, stopping before src's terminator; no terminator.
// Returns the bytes copied.
uint32_t safe_strncpy(char* dst, const char* src, uint32_t n);
const char* safe_strchr(const char* s, char c);
const char* safe_strrchr(const char* s, char c);
// First occurrence of sub in s (s itself for an empty sub), or null.
const char* safe_strstr(const char* s, const char* sub);
void safe_memset(void* p, uint8_t value, uint32_t n);
// All n bytes equal value; true for null.
bool safe_memchk(const void* p, uint8_t value, uint32_t n);
// The ranges must not overlap.
void safe_memcpy(void* dst, const void* src, uint32_t n);
uint32_t safe_wcslen(const uint16_t* s);
// Last occurrence of c before the zero unit, or null.
const uint16_t* safe_wcsrchr(const uint16_t* s, uint16_t c);
// No byte has its top bit set; true for null.
bool is_ascii(const char* s);

// ---- numbers ---------------------------------------------------------------

// The value in radix 8, 10 or 16, left-padded with '0' to at least width
// characters; another radix writes the digit 0. Returns the characters
// written, 0 when they do not fit into outLength.
uint32_t num2str(uint64_t value, char* out, uint32_t outLength, uint32_t width, uint8_t radix,
                 bool upper);
// Parses at most length digits of radix 8, 10 or 16 into a target of `size`
// bytes (1, 2, 4 or 8), stopping at the first other character. Returns the
// characters used, or 0 (and *value 0) when the number does not fit. value
// may be null.
uint32_t str2num(const char* text, uint32_t length, uint64_t* value, uint8_t radix, uint8_t size);
// Each byte as two lowercase hex digits, bytes separated by two spaces:
// 4n - 2 characters, written only when they fit into outLength.
uint32_t DumpBytes(const void* data, char* out, uint32_t n, uint32_t outLength);

// ---- Unicode ---------------------------------------------------------------

// UTF-8 to UTF-16 (littleEndian false: big-endian units), until the zero
// byte or inLength bytes (0: no limit). Returns the units written, or needed
// when out is null; stops before a character that does not fit into
// outCount. Malformed input (a bad or missing continuation byte, an overlong
// form, a surrogate, a value above 0x10FFFF, a sequence cut by the end) gives
// 0 with nothing written and *valid false.
uint32_t utf82utf16(const char* in, uint32_t inLength, uint16_t* out, uint32_t outCount,
                    bool littleEndian, bool* valid = nullptr);
// UTF-16 to UTF-8, until a zero unit or inCount units (0: no limit); the
// counterpart of the above. An unpaired surrogate is malformed.
uint32_t utf162utf8(const uint16_t* in, uint32_t inCount, char* out, uint32_t outLength,
                    bool littleEndian, bool* valid = nullptr);

// ---- paths -----------------------------------------------------------------
// '/' and '\' are both separators. The two converters return the length of
// the whole result when out is null (outLength 0), else the characters
// written; a result longer than outLength is not written (0).

// name: after the last separator; extension: after the last '.' of the name,
// or at the terminator when the name has none. Outputs may be null.
void parse_path(const char* path, const char** name, const char** extension);
// The full path of `relative` taken from the directory of the file `base`,
// every separator written as `separator`. With keepAbsolute an absolute
// `relative` is copied unchanged.
uint32_t relpath2full(const char* relative, const char* base, char* out, uint32_t outLength,
                      bool keepAbsolute, char separator);
// `full` relative to the directory of the file `base`. With keepAbsolute a
// `full` on another root than `base` is copied unchanged.
uint32_t fullpath2rel(const char* full, const char* base, char* out, uint32_t outLength,
                      bool keepAbsolute, char separator);

// ---- identifiers -----------------------------------------------------------

// Sixteen fresh random bytes from the system's generator; the seed is mixed
// in only should that generator fail.
void generate_id(uint64_t seed, void* out16);
// native: the three leading fields as they lie; else byte-swapped, so that
// id16 holds them big-endian. The last eight bytes are copied unchanged.
void id2uuid(const void* id16, GUID* out, bool native);
void uuid2id(const GUID* uuid, void* id16, bool native);
// 36 lowercase characters 8-4-4-4-12 into out (no terminator); 36, or 0.
uint32_t uuid2str(const GUID* uuid, char* out);
// Reads that form in either case; the first dash may be missing.
bool str2uuid(const char* text, GUID* out);

// ---- bitmaps ---------------------------------------------------------------
// Bit i is bit i % 8 of byte i / 8 (from the least significant bit); in the
// Be forms it is bit 7 - i % 8. Set means used. Starts and counts are bits.

inline constexpr uint64_t kNoBits = ~uint64_t{0};

void SetBits(uint8_t* bitmap, uint64_t start, uint64_t count, api::IMemoryManager* mm = nullptr);
void ClearBits(uint8_t* bitmap, uint64_t start, uint64_t count, api::IMemoryManager* mm = nullptr);
bool AreBitsClear(const uint8_t* bitmap, uint64_t start, uint64_t count);
// Offset from start of the first clear (free) or set (used) bit, or count.
uint64_t GetFreeBitPos(const uint8_t* bitmap, uint64_t start, uint64_t count);
uint64_t GetUsedBitPos(const uint8_t* bitmap, uint64_t start, uint64_t count);
// Clear bits at the end of the first `bits` bits.
uint64_t GetTailFree(const uint8_t* bitmap, uint64_t bits);
uint64_t GetNumberOfSetBits(const uint8_t* bitmap, uint64_t start, uint64_t count);
// Start of a run of `length` clear bits inside the first totalBits, the first
// at or after hint; then (unless noWrap) one starting before hint. kNoBits
// when there is none. The bitmap is not changed.
uint64_t FindClearBits(uint8_t* bitmap, uint64_t totalBits, uint64_t hint, uint64_t length,
                       bool noWrap);

void SetBitsBe(uint8_t* bitmap, uint64_t start, uint64_t count, api::IMemoryManager* mm = nullptr);
void ClearBitsBe(uint8_t* bitmap, uint64_t start, uint64_t count,
                 api::IMemoryManager* mm = nullptr);
bool AreBitsClearBe(const uint8_t* bitmap, uint64_t start, uint64_t count);
bool AreBitsClearBeSlow(const uint8_t* bitmap, uint64_t start, uint64_t count);
bool AreBitsSetBeSlow(const uint8_t* bitmap, uint64_t start, uint64_t count);
uint64_t GetFreeBitPosBe(const uint8_t* bitmap, uint64_t start, uint64_t count);
uint64_t GetUsedBitPosBe(const uint8_t* bitmap, uint64_t start, uint64_t count);
uint64_t GetTailFreeBe(const uint8_t* bitmap, uint64_t bits);
uint64_t GetNumberOfSetBitsBe(const uint8_t* bitmap, uint64_t start, uint64_t count);
uint64_t FindClearBitsBe(uint8_t* bitmap, uint64_t totalBits, uint64_t hint, uint64_t length,
                         bool noWrap);

// ---- block-record checksums --------------------------------------------------
// The 32-byte record frame: payload length (u32) at 16, header checksum at
// 24 over bytes 0 to 23, payload checksum at 28 over the payload at 32.
// recordSize bounds every access: a payload length reaching past it is
// refused (kErrInvalid, or false).

inline constexpr uint32_t kBlockFrameSize = 32;

// A hash step: the 32-bit checksum of one buffer into *crc.
using BlockHashFn = Result (*)(void* context, const void* data, uint64_t length, uint32_t* crc);

// Without a hash function the checksums are FastCrc32 with 0. Without
// withPayload the payload checksum is set to 0.
Result CalcBlockCrc(BlockHashFn hash, void* context, void* record, size_t recordSize,
                    bool withPayload);
// False when a checksum field that is not 0 differs from the value computed
// the same way, or the hash fails. The payload only with withPayload.
bool CheckBlockCrc(BlockHashFn hash, void* context, const void* record, size_t recordSize,
                   bool withPayload);

template <class Hash>
Result CallHash(void* context, const void* data, uint64_t length, uint32_t* crc) {
    uint8_t digest[4] = {};
    Result r = static_cast<Hash*>(context)->CalcHash(data, length, digest);
    *crc = uint32_t{digest[0]} | uint32_t{digest[1]} << 8 | uint32_t{digest[2]} << 16 |
           uint32_t{digest[3]} << 24;
    return r;
}

// The same over a hash provider (anything with CalcHash (data, length,
// digest) writing a little-endian 32-bit digest, as api::IHash); null means
// FastCrc32.
template <class Hash>
Result CalcBlockCrc(Hash* hash, void* record, size_t recordSize, bool withPayload) {
    if (hash == nullptr) {
        return CalcBlockCrc(BlockHashFn{nullptr}, nullptr, record, recordSize, withPayload);
    }
    return CalcBlockCrc(&CallHash<Hash>, hash, record, recordSize, withPayload);
}
template <class Hash>
bool CheckBlockCrc(Hash* hash, const void* record, size_t recordSize, bool withPayload) {
    if (hash == nullptr) {
        return CheckBlockCrc(BlockHashFn{nullptr}, nullptr, record, recordSize, withPayload);
    }
    return CheckBlockCrc(&CallHash<Hash>, hash, record, recordSize, withPayload);
}
inline Result CalcBlockCrc(std::nullptr_t, void* record, size_t recordSize, bool withPayload) {
    return CalcBlockCrc(BlockHashFn{nullptr}, nullptr, record, recordSize, withPayload);
}
inline bool CheckBlockCrc(std::nullptr_t, const void* record, size_t recordSize, bool withPayload) {
    return CheckBlockCrc(BlockHashFn{nullptr}, nullptr, record, recordSize, withPayload);
}

}  // namespace imagemgm

// ---- CRC-32 and sizes (outside the namespace, as the formats name them) -----

class Crc32Calculator {
public:
    // The reflected table of `polynomial`.
    static void GenerateCrc32Table(uint32_t polynomial, uint32_t table[256]);
    // Reflected CRC with `table`; 0 starts afresh, a result passed back in
    // continues over further data.
    static uint32_t CalculateChecksum(const uint32_t* table, const void* data, size_t length,
                                      uint32_t crc);
    // The same with every byte inside [skip, skip + skipLength) taken as 0,
    // for a header that holds its own checksum.
    static uint32_t CalculateChecksum(const uint32_t* table, const void* data, size_t length,
                                      const void* skip, size_t skipLength, uint32_t crc);
};

// The byte table of polynomial 0xEDB88320 (base/crc32.h's).
const uint32_t* GetCrcTable();
// The standard CRC-32 (zlib's crc32()); 0 starts afresh.
uint32_t FastCrc32(const void* data, size_t length, uint32_t crc);

// 512, 1024, 2048 or 4096 bytes.
bool CheckSectorSize(uint32_t bytes);
// A power of two from 4 KiB to 16 MiB.
bool CheckBlockSize(uint32_t bytes);
