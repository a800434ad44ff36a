// The fixed budget a harness runs as a test when it is not built for
// libFuzzer: its seeds edited at the places its format keeps its fields, a
// fixed number of rounds from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them), each edit handed to the harness's
// LLVMFuzzerTestOneInput.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace imagemgm_fuzz {

inline uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0))
                                        : fallback;
}

// A field of a seed worth editing: `width` bytes at `at` (from the end when
// `fromEnd`), little- or big-endian.
struct Field {
    size_t at;
    uint32_t width;  // 1, 2, 4 or 8
    bool bigEndian;
    bool fromEnd;
};

// Values that make the worst fields: 0, 1, all ones, powers of two and
// their neighbours, the seed's own value moved a little.
inline uint64_t WorstValue(std::mt19937& rng, uint64_t old) {
    switch (rng() % 8) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return ~uint64_t{0};
        case 3: {
            const uint64_t p = uint64_t{1} << (rng() % 64);
            return p + (rng() % 3) - 1;
        }
        case 4:
            return old + (rng() % 9) - 4;
        case 5:
            return old * 2;
        case 6:
            return old / 2;
        default:
            return (uint64_t{rng()} << 32) | rng();
    }
}

inline void PutField(std::vector<uint8_t>* bytes, const Field& f, uint64_t value) {
    const size_t at = f.fromEnd ? bytes->size() - f.at : f.at;
    if (f.fromEnd ? f.at > bytes->size() : at + f.width > bytes->size()) {
        return;
    }
    for (uint32_t i = 0; i < f.width; ++i) {
        const uint32_t shift = 8 * (f.bigEndian ? f.width - 1 - i : i);
        (*bytes)[at + i] = static_cast<uint8_t>(value >> shift);
    }
}

inline uint64_t GetField(const std::vector<uint8_t>& bytes, const Field& f) {
    const size_t at = f.fromEnd ? bytes.size() - f.at : f.at;
    if (f.fromEnd ? f.at > bytes.size() : at + f.width > bytes.size()) {
        return 0;
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < f.width; ++i) {
        const uint32_t shift = 8 * (f.bigEndian ? f.width - 1 - i : i);
        v |= uint64_t{bytes[at + i]} << shift;
    }
    return v;
}

// One edit of a copy of the seed: a field set to a worst value (mostly),
// random bytes somewhere, or the file cut or grown.
inline std::vector<uint8_t> Edit(std::mt19937& rng, const std::vector<uint8_t>& seed,
                                 const std::vector<Field>& fields) {
    std::vector<uint8_t> b = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const uint32_t kind = rng() % 10;
        if (kind < 6 && !fields.empty()) {
            const Field& f = fields[rng() % fields.size()];
            PutField(&b, f, WorstValue(rng, GetField(b, f)));
        } else if (kind < 8) {
            const size_t at = rng() % b.size();
            const size_t n = 1 + rng() % 8;
            for (size_t i = at; i < b.size() && i < at + n; ++i) {
                b[i] = static_cast<uint8_t>(rng());
            }
        } else if (kind == 8) {
            b.resize(rng() % (b.size() + 1));
        } else {
            b.resize(b.size() + 512 * (1 + rng() % 4), 0);
        }
    }
    return b;
}

}  // namespace imagemgm_fuzz
