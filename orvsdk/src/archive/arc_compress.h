// The archive's stream codings: the run-length code and LZRW3. Every decoder
// is bounded by its destination's capacity and refuses input that would pass
// it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arc {

// Run-length code. Returns the coded length, or 0 when the code would not
// be shorter than the input (the caller then stores it as it is); out must
// hold n bytes.
uint32_t RleEncode(const uint8_t* in, uint32_t n, uint8_t* out);
// false when the code is cut or would write more than capacity bytes.
bool RleDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* length);

// LZRW3 working memory: the 4096-entry hash table of positions and room to
// align it.
inline constexpr uint32_t kLzrw3WorkSize = 32784;
// Bound of the coded length of n bytes (a stored copy and its flag word).
inline constexpr uint32_t Lzrw3Bound(uint32_t n) {
    return n + 1024;
}
// Codes n bytes into out (room for Lzrw3Bound(n)); returns the coded length.
uint32_t Lzrw3Encode(void* work, const uint8_t* in, uint32_t n, uint8_t* out);
// false when the code is damaged or would write past capacity.
bool Lzrw3Decode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* length);

}  // namespace arc
