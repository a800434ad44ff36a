/*
 * Computes the zlib CRC-32 of a block and either stores it as a signature or compares it with a
 * stored one; both directions take the value apart with the same shifts, so they agree on any host
 * byte order.
 */
#include "archive/arc_sign.h"

#include <zlib.h>

#include "archive/arc_errors.h"

uint32_t CCrc32Sign::SignBlock(_SIGNATURE_DESCRIPTOR* descriptor, const void* data,
                               uint32_t length) {
    if (descriptor == nullptr || data == nullptr) {
        return kNaBadParam;
    }
    uLong crc = crc32(0L, static_cast<const Bytef*>(data), length);
    for (int i = 0; i < 4; ++i) {
        m_sign[i] = uint8_t(crc >> (8 * i));
    }
    // The next SignBlock call on this object overwrites these bytes, so copy them out before
    // signing again.
    descriptor->data = m_sign;
    descriptor->length = 4;
    return kNaOk;
}

uint32_t CCrc32Sign::CheckSignature(const _SIGNATURE_DESCRIPTOR* descriptor, const void* data,
                                    uint32_t length) {
    // A signature longer than 4 bytes is accepted, but just its first 4 are compared.
    if (descriptor == nullptr || descriptor->data == nullptr || data == nullptr ||
        descriptor->length < 4) {
        return kNaBadParam;
    }
    uLong crc = crc32(0L, static_cast<const Bytef*>(data), length);
    for (int i = 0; i < 4; ++i) {
        if (descriptor->data[i] != uint8_t(crc >> (8 * i))) {
            return kNaBadSignature;
        }
    }
    return kNaOk;
}
