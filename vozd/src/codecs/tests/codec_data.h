// Test data for the codec tests: text, random bytes, runs and x86-like code,
// all from a fixed seed so that every run sees the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace codec_test {

using Bytes = std::vector<uint8_t>;

enum class Kind { kText, kRandom, kRuns, kCode };

inline const char* KindName(Kind k) {
    switch (k) {
        case Kind::kText:
            return "text";
        case Kind::kRandom:
            return "random";
        case Kind::kRuns:
            return "runs";
        case Kind::kCode:
            return "code";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Returns exactly `size` bytes that depend on nothing but the arguments. The generator's raw
// output is reduced with %, because the standard fixes the numbers of mt19937 but not those of its
// distributions.
inline Bytes MakeData(Kind kind, size_t size, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    static const char* const kWords[] = {"the ",     "volume ", "cluster ", "record ", "of ",
                                         "stream ",  "index ",  "bitmap ",  "file ",   "and ",
                                         "sector\n", "header ", "chunk ",   "window "};
    switch (kind) {
        case Kind::kText:
            while (out.size() < size) {
                const char* w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
                // The size is checked per character, so the last word may be cut short.
                for (const char* p = w; *p && out.size() < size; ++p)
                    out.push_back(uint8_t(*p));
            }
            break;
        case Kind::kRandom:
            while (out.size() < size)
                out.push_back(uint8_t(rng()));
            break;
        case Kind::kRuns:
            while (out.size() < size) {
                // At least one run in four is zeros; the others take a second random number as
                // their byte. Lengths go from 1 to 300.
                const uint8_t b = uint8_t(rng() % 4 == 0 ? 0 : rng());
                size_t n = 1 + rng() % 300;
                while (n-- && out.size() < size)
                    out.push_back(b);
            }
            break;
        case Kind::kCode:
            // Call instructions (0xE8 + 32-bit target) among opcode-like bytes.
            while (out.size() < size) {
                if (rng() % 6 == 0) {
                    out.push_back(0xE8);
                    // One target in four is zero or a small negative number, whose high bytes are
                    // then 0xFF; the rest lie below 200000. The loop stores the low byte first:
                    // 123456 becomes 40 E2 01 00.
                    const uint32_t target = rng() % 4 == 0 ? uint32_t(-int32_t(rng() % 5000))
                                                           : uint32_t(rng() % 200000);
                    for (int k = 0; k < 4 && out.size() < size; ++k)
                        out.push_back(uint8_t(target >> (8 * k)));
                } else {
                    static const uint8_t kOps[] = {0x48, 0x89, 0x8B, 0x55, 0xC3, 0x90, 0x0F, 0x85};
                    out.push_back(kOps[rng() % sizeof(kOps)]);
                }
            }
            out.resize(size);
            break;
    }
    return out;
}

// One random change of a valid stream: flipped bits, overwritten bytes, a
// cut, or a copied range.
inline Bytes Mutate(const Bytes& in, std::mt19937& rng) {
    // The result can equal the input, for instance when two flips hit the same bit, so callers
    // must not expect each mutated stream to be refused.
    Bytes b = in;
    // Each case takes a remainder by the size, which must not be zero.
    if (b.empty())
        return b;
    switch (rng() % 4) {
        case 0:
            for (int n = 1 + int(rng() % 4); n--;)
                b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            for (int n = 1 + int(rng() % 3); n--;)
                b[rng() % b.size()] = uint8_t(rng());
            break;
        case 2:
            // The new size is below the old one and may be 0.
            b.resize(rng() % b.size());
            break;
        default: {
            const size_t from = rng() % b.size(), to = rng() % b.size();
            // Keeps both ranges inside the buffer and copies at least one byte: with size 10, from
            // 2 and to 7, at most 3.
            const size_t n = std::min<size_t>(1 + rng() % 16, b.size() - std::max(from, to));
            // Reads from `in`, so overlapping ranges still copy the original bytes.
            for (size_t i = 0; i < n; ++i)
                b[to + i] = in[from + i];
            break;
        }
    }
    return b;
}

inline constexpr int kMutations = 20000;

}  // namespace codec_test
