// libFuzzer harness over the message body readers. The input's first byte
// says how many of the following bytes are a program of reads; the rest is
// the body, copied into a block of exactly its size so that ASan catches a
// read past the end. Every item a reader hands out is read whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mcom/message_payload.h"

namespace {

volatile uint8_t g_sink;

void Touch(const uint8_t* data, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) {
        x ^= data[i];
    }
    g_sink = x;
}

// The lengths a program step asks TakeBytes for: small ones, and the ones
// around the edges of the body and of 2^31.
size_t StepLength(uint8_t step, size_t remaining) {
    switch (step >> 5) {
        case 0:
            return remaining;
        case 1:
            return remaining + 1;
        case 2:
            return size_t(1) << 31;
        case 3:
            return SIZE_MAX;
        default:
            return step & 0x3F;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t steps = std::min<size_t>(data[0], size - 1);
    const uint8_t* program = data + 1;
    size_t bodySize = size - 1 - steps;
    std::unique_ptr<uint8_t[]> body(new uint8_t[bodySize ? bodySize : 1]);
    if (bodySize) {
        std::memcpy(body.get(), program + steps, bodySize);
    }
    const uint8_t* begin = body.get();
    const uint8_t* end = begin + bodySize;

    mach::Cursor cursor(begin, bodySize);
    for (size_t i = 0; i < steps || (steps == 0 && cursor.remaining()); ++i) {
        const uint8_t step = steps ? program[i] : 0x01;
        const uint8_t* before = cursor.position();
        if (step & 1) {
            auto blob = mach::ReadBlob(cursor);
            if (blob) {
                if (blob->data < begin || blob->data + blob->size > end) {
                    std::abort();
                }
                Touch(blob->data, blob->size);
            } else if (cursor.position() != before) {
                std::abort();  // a failed read moved the cursor
            }
        } else {
            size_t n = StepLength(step, cursor.remaining());
            auto bytes = mach::TakeBytes(cursor, n);
            if (bytes) {
                if (*bytes != before || n > size_t(end - before)) {
                    std::abort();
                }
                Touch(*bytes, n);
            } else if (cursor.position() != before) {
                std::abort();
            }
        }
        if (cursor.position() < begin || cursor.position() > end) {
            std::abort();
        }
        if (steps == 0 && cursor.position() == before) {
            break;  // a body of byte strings only: stop at the first that fails
        }
    }
    return 0;
}
