/*
 * Packs runs of equal bytes into three bytes and copies other bytes as they are, then reverses
 * this. Both directions make a single pass with one index into each buffer and check the room
 * before they write. The produced length is stored only on success, though a failed call may
 * already have written part of the destination.
 */
#include "rlep_provider.h"

#include <cstring>

namespace arc {

namespace {

// The run length has to fit the single count byte.
constexpr size_t kMaxRun = 255;

}  // namespace

uint32_t CCompressRlep::Compress(const void* source, size_t sourceLength, void* destination,
                                 size_t capacity, size_t* produced) {
    if (!CheckBuffers(source, destination, __LINE__)) {
        return api::kErrInvalid;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    // The loop writes its first literal without a check, so a zero capacity must be caught here.
    // An empty source still succeeds with length 0.
    if (capacity == 0 && sourceLength != 0) {
        return api::kCompressFailed;
    }
    size_t i = 0;
    size_t j = 0;
    while (i < sourceLength) {
        uint8_t b = in[i];
        if (i + 1 < sourceLength && in[i + 1] == b) {
            // Three bytes are needed plus one left over: at j = 0 a capacity of 4 is enough and 3
            // is refused.
            if (j + 3 >= capacity) {
                return api::kCompressFailed;
            }
            // The count includes the two bytes written out: 300 equal bytes become b b 255, b b
            // 45, while 256 become b b 255 and a literal b.
            size_t run = 2;
            while (run < kMaxRun && i + run < sourceLength && in[i + run] == b) {
                ++run;
            }
            out[j] = b;
            out[j + 1] = b;
            out[j + 2] = static_cast<uint8_t>(run);
            i += run;
            j += 3;
        } else {
            out[j] = b;
            ++i;
            ++j;
        }
        // The next write position must stay inside the destination.
        if (j >= capacity) {
            return api::kCompressFailed;
        }
    }
    if (produced != nullptr) {
        *produced = j;
    }
    return api::kOk;
}

uint32_t CCompressRlep::Decompress(const void* source, size_t sourceLength, void* destination,
                                   size_t capacity, size_t* produced) {
    if (!CheckBuffers(source, destination, __LINE__)) {
        return api::kErrInvalid;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    size_t p = 0;
    size_t done = 0;
    while (p < sourceLength) {
        uint8_t b = in[p];
        if (p + 1 < sourceLength && in[p + 1] == b) {
            if (p + 2 >= sourceLength) {
                return api::kCompressFailed;  // a run without its count
            }
            size_t n = in[p + 2];
            // done never exceeds capacity, so the subtraction cannot wrap.
            if (n > capacity - done) {
                return api::kCompressFailed;
            }
            std::memset(out + done, b, n);
            done += n;
            p += 3;
        } else {
            if (done >= capacity) {
                return api::kCompressFailed;
            }
            out[done++] = b;
            ++p;
        }
    }
    if (produced != nullptr) {
        *produced = done;
    }
    return api::kOk;
}

}  // namespace arc
