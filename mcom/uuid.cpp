/*
 * Generates, parses and prints through the uuid/uuid.h calls; the field swap and hash work
 * directly on the 16 bytes.
 */
#include "mcom/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

namespace mcom {

Uuid Uuid::Generate() {
    Bytes bytes;
    ::uuid_generate(bytes.data());
    return Uuid(bytes);
}

Optional<Uuid> Uuid::Parse(const char* text, size_t length) {
    if (!text || length != 36) {
        return {};
    }
    // uuid_parse expects a terminated string, so the 36 characters are copied and given a NUL.
    char copy[37];
    std::memcpy(copy, text, 36);
    copy[36] = '\0';
    Bytes bytes;
    if (::uuid_parse(copy, bytes.data()) != 0) {
        return {};
    }
    return Uuid(bytes);
}

std::string Uuid::ToString() const {
    char text[37];
    ::uuid_unparse_lower(m_bytes.data(), text);
    return std::string(text, 36);
}

Uuid Uuid::SwapGuidFields() const noexcept {
    Bytes b = m_bytes;
    // Bytes 00 11 22 33 44 55 66 77 become 33 22 11 00 55 44 77 66; the last eight stay.
    std::reverse(b.begin(), b.begin() + 4);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
    return Uuid(b);
}

size_t Uuid::Hash() const noexcept {
    uint64_t low = 0;
    uint64_t high = 0;
    for (int i = 7; i >= 0; --i) {
        low = (low << 8) | m_bytes[size_t(i)];
        high = (high << 8) | m_bytes[size_t(i) + 8];
    }
    // Without the shift, two equal halves would cancel to 0.
    return size_t(low ^ (high << 1));
}

}  // namespace mcom
