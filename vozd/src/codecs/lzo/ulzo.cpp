/*
 * Decodes raw LZO1X data and reports the outcome as a result code. Decompress checks the pointers,
 * hands over to DoDecompress and logs failures; DoDecompress runs a fresh Decoder over the two
 * buffers and passes back how far it got. The decoder takes one instruction at a time, copying
 * literals from the input or a match from the output already written, until the end marker or an
 * error. Its two positions move only after a bounds check, so they never pass the buffer lengths,
 * and the checks by subtraction rely on that. Compression is refused.
 */
#include "vozd/src/codecs/lzo/ulzo.h"

#include <cstring>

namespace VOZD {

namespace {

// Name the log records failures under.
constexpr const char* kLogSource = "voz/vozd/src/lzo/ulzo";

class Decoder {
public:
    Decoder(const uint8_t* in, size_t inLength, uint8_t* out, size_t capacity)
        : m_in(in), m_inLength(inLength), m_out(out), m_capacity(capacity) {}

    // After a failure this counts the bytes written before the failing step, since a refused copy
    // leaves m_op alone.
    size_t Produced() const { return m_op; }

    api::Result Run();

private:
    bool Byte(uint8_t* b) {
        if (m_ip >= m_inLength) {
            return false;
        }
        *b = m_in[m_ip++];
        return true;
    }

    // The length of an instruction whose field was 0: `base` plus 255 per
    // zero byte plus the first non-zero byte. Saturates once no copy of that
    // length could fit, so a long run of zeros cannot wrap it.
    bool ExtendLength(size_t base, size_t* length) {
        // With base 15, the bytes 0, 0, 5 give 15 + 255 + 255 + 5 = 530.
        size_t n = base;
        uint8_t b;
        for (;;) {
            if (!Byte(&b)) {
                return false;
            }
            if (b != 0) {
                break;
            }
            if (n <= m_capacity) {
                n += 255;
            }
        }
        *length = n + b;
        return true;
    }

    api::Result Literals(size_t count) {
        if (count > m_inLength - m_ip) {
            return api::kErrMoreData;
        }
        if (count > m_capacity - m_op) {
            return api::kErrInvalid;
        }
        // m_out may be null when the capacity is 0, and memcpy must not get a null pointer even
        // for no bytes.
        if (count != 0) {
            std::memcpy(m_out + m_op, m_in + m_ip, count);
        }
        m_ip += count;
        m_op += count;
        return api::kOk;
    }

    api::Result Match(size_t distance, size_t length) {
        if (distance > m_op || length > m_capacity - m_op) {
            return api::kErrInvalid;
        }
        const uint8_t* from = m_out + m_op - distance;
        if (distance >= length) {
            std::memcpy(m_out + m_op, from, length);
        } else {
            // Overlapping: repeats the last `distance` bytes.
            for (size_t i = 0; i < length; ++i) {
                // Going forward byte by byte picks up bytes this loop has just written: distance 1
                // and length 5 after "a" append "aaaaa". memcpy is undefined for overlapping
                // ranges.
                m_out[m_op + i] = from[i];
            }
        }
        m_op += length;
        return api::kOk;
    }

    const uint8_t* m_in;
    size_t m_inLength;
    size_t m_ip = 0;
    uint8_t* m_out;
    size_t m_capacity;
    size_t m_op = 0;
};

// Reads m_in[0] unchecked, so the input must not be empty; DoDecompress ensures this.
api::Result Decoder::Run() {
    // How many literals the previous instruction copied: 0, 1..3, or 4 for a
    // literal run. It decides what an instruction below 16 means.
    unsigned state = 0;
    api::Result rc;
    // A first byte above 17 is a literal count plus 17: 21 copies 4 literals and sets state 4, 18
    // copies one and sets state 1. A smaller byte is not consumed here; the loop reads it as an
    // ordinary instruction.
    if (m_in[0] > 17) {
        const size_t count = m_in[0] - 17u;
        m_ip = 1;
        if ((rc = Literals(count)) != api::kOk) {
            return rc;
        }
        state = count < 4 ? static_cast<unsigned>(count) : 4;
    }
    for (;;) {
        uint8_t c;
        uint8_t b0;
        uint8_t b1;
        if (!Byte(&c)) {
            return api::kErrMoreData;
        }
        size_t length;
        size_t distance;
        if (c < 16) {
            if (state == 0) {
                // Values 1 to 15 mean 4 to 18 literals; with 0 the extended runs start at 15 + 1 +
                // 3 = 19.
                length = c;
                if (length == 0 && !ExtendLength(15, &length)) {
                    return api::kErrMoreData;
                }
                if ((rc = Literals(length + 3)) != api::kOk) {
                    return rc;
                }
                state = 4;
                continue;
            }
            if (!Byte(&b0)) {
                return api::kErrMoreData;
            }
            // Two bytes from within 1 KiB after a short literal run, three
            // bytes from 2..3 KiB back after a long one.
            distance = (size_t{b0} << 2) + ((c >> 2) & 3) + 1;
            length = 2;
            if (state == 4) {
                distance += 2048;
                length = 3;
            }
        } else if (c < 32) {
            length = c & 7;
            if (length == 0 && !ExtendLength(7, &length)) {
                return api::kErrMoreData;
            }
            length += 2;
            if (!Byte(&b0) || !Byte(&b1)) {
                return api::kErrMoreData;
            }
            const size_t low = (size_t{b1} << 8 | b0) >> 2;
            if ((c & 8) == 0 && low == 0) {
                // The end marker; nothing may follow it.
                return m_ip == m_inLength ? api::kOk : api::kErrInvalid;
            }
            // Bit 3 of c adds 8 * 2048 = 16384, so the distances here run from 16385 to 49151.
            distance = 16384 + (size_t{c} & 8) * 2048 + low;
            // The literal count sits in the two bits the shift dropped from b0, so b0 replaces c
            // for the shared code below the branches.
            c = b0;
        } else if (c < 64) {
            length = c & 31;
            if (length == 0 && !ExtendLength(31, &length)) {
                return api::kErrMoreData;
            }
            length += 2;
            if (!Byte(&b0) || !Byte(&b1)) {
                return api::kErrMoreData;
            }
            distance = ((size_t{b1} << 8 | b0) >> 2) + 1;
            c = b0;
        } else {
            if (!Byte(&b0)) {
                return api::kErrMoreData;
            }
            // Covers distances 1 to 2048 and lengths 3 to 8. For c = 0x6D and b0 = 2 the distance
            // is 16 + 3 + 1 = 20, the length is 4 and one literal follows.
            distance = (size_t{b0} << 3) + ((c >> 2) & 7) + 1;
            length = c < 128 ? 3 + ((c >> 5) & 1) : 5 + ((c >> 5) & 3);
        }
        if ((rc = Match(distance, length)) != api::kOk) {
            return rc;
        }
        // The low two bits of the instruction (or of its distance) count the
        // literals that follow the match.
        state = c & 3;
        if ((rc = Literals(state)) != api::kOk) {
            return rc;
        }
    }
}

}  // namespace

CLzoCompression* CLzoCompression::Create(api::IBaseMemoryManager* mm, api::IBaseLog* log) {
    return new (mm) CLzoCompression(mm, log);
}

int32_t CLzoCompression::SetCompressLevel(uint32_t) {
    return static_cast<int32_t>(api::kErrNotSupported);
}

uint32_t CLzoCompression::Compress(const void*, size_t, void*, size_t, size_t*) {
    return api::kErrNotSupported;
}

api::Result CLzoCompression::DoDecompress(const uint8_t* source, size_t sourceLength,
                                          uint8_t* target, size_t* size) {
    // Saved before *size is cleared, so that the early return below reports 0 bytes.
    const size_t capacity = *size;
    *size = 0;
    // The shortest complete stream is a lone end marker, which takes three bytes.
    if (sourceLength < 3) {
        return api::kErrMoreData;
    }
    Decoder decoder(source, sourceLength, target, capacity);
    const api::Result rc = decoder.Run();
    *size = decoder.Produced();
    return rc;
}

uint32_t CLzoCompression::Decompress(const void* source, size_t sourceLength, void* target,
                                     size_t capacity, size_t* produced) {
    api::Result rc;
    size_t size = capacity;
    // A null pointer is accepted only together with a zero length.
    if ((source == nullptr && sourceLength != 0) || (target == nullptr && capacity != 0)) {
        rc = api::kErrInvalid;
    } else {
        rc = DoDecompress(static_cast<const uint8_t*>(source), sourceLength,
                          static_cast<uint8_t*>(target), &size);
    }
    if (rc != api::kOk) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(rc), kLogSource, __LINE__);
        }
        return rc;
    }
    // Written on success only; a failed call leaves the caller's value as it was.
    if (produced != nullptr) {
        *produced = size;
    }
    return api::kOk;
}

void CLzoCompression::Destroy() {
    // The destructor is protected, so holders free the object through this call and must not touch
    // it afterwards.
    delete this;
}

}  // namespace VOZD
