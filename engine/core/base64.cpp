#include "base64.h"

#include "base/base64.h"

namespace core {

namespace {

// Largest count whose text length still fits 32 bits.
constexpr uint32_t kMaxEncodable = (0xFFFFFFFFu / 4) * 3;

}  // namespace

uint32_t ConvertToBase64(const void* data, uint32_t count, char* out) {
    if (data == nullptr || count == 0 || count > kMaxEncodable) {
        return 0;
    }
    const auto length = static_cast<uint32_t>(base::Base64Length(count));
    if (out != nullptr) {
        base::Base64Encode(static_cast<const uint8_t*>(data), count, out);
    }
    return length;
}

// The text is decoded up to its first character outside the alphabet (the
// terminator is one, so nothing past it is read): padding is optional and
// whatever follows it does not count.
uint32_t ConvertFromBase64(api::IBaseMemoryManager* mm, const char* text, void* out) {
    if (mm == nullptr || text == nullptr) {
        return 0;
    }
    auto* dst = static_cast<uint8_t*>(out);
    base::Base64Bits bits;
    uint32_t total = 0;
    for (const char* p = text; total < 0xFFFFFFFFu; ++p) {
        const int v = base::Base64Value(*p);
        if (v < 0) {
            break;
        }
        uint8_t byte;
        if (bits.Add(v, &byte)) {
            if (dst != nullptr) {
                mm->Memcpy(dst + total, &byte, 1);
            }
            ++total;
        }
    }
    return total;
}

}  // namespace core
