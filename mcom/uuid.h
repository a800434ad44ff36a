// A UUID value: 16 bytes in the byte order of uuid_t (RFC 4122 order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "mcom/result.h"

namespace mcom {

class Uuid {
public:
    using Bytes = std::array<uint8_t, 16>;

    Uuid() noexcept : m_bytes{} {}
    explicit Uuid(const Bytes& bytes) noexcept : m_bytes(bytes) {}

    static Uuid Generate();
    // Empty unless `length` is exactly 36 and the text is a UUID in either
    // letter case; the text need not end in a NUL.
    static Optional<Uuid> Parse(const char* text, size_t length);

    // 36 characters, lower-case hexadecimal, 8-4-4-4-12.
    std::string ToString() const;
    // Between RFC 4122 order and the GUID field order (first three fields
    // little-endian); its own inverse.
    Uuid SwapGuidFields() const noexcept;
    size_t Hash() const noexcept;

    const Bytes& bytes() const noexcept { return m_bytes; }
    friend bool operator==(const Uuid& a, const Uuid& b) noexcept { return a.m_bytes == b.m_bytes; }
    friend bool operator!=(const Uuid& a, const Uuid& b) noexcept { return !(a == b); }

private:
    Bytes m_bytes;
};

}  // namespace mcom

template <>
struct std::hash<mcom::Uuid> {
    size_t operator()(const mcom::Uuid& uuid) const noexcept { return uuid.Hash(); }
};
