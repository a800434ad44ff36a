// The buffering and padding of the 64-byte-block digests (MD5): a 64-bit
// length behind 0x80 and zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"

namespace hash {

// Impl supplies processBuffer(const uint8_t*, size_t blocks), which runs the
// compression over whole blocks and updates m_h.
template <class Impl, size_t kWords, bool kBigEndianLength>
class BlockHash {
public:
    static constexpr size_t kBlockSize = 64;

    void add(const void* data, uint64_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        if (p == nullptr || length == 0) {
            return;
        }
        if (m_fill != 0) {
            size_t take = kBlockSize - m_fill;
            if (length < take) {
                std::memcpy(m_buffer + m_fill, p, static_cast<size_t>(length));
                m_fill += static_cast<uint32_t>(length);
                return;
            }
            std::memcpy(m_buffer + m_fill, p, take);
            impl().processBuffer(m_buffer, 1);
            m_count += kBlockSize;
            m_fill = 0;
            p += take;
            length -= take;
        }
        // Whole blocks straight from the caller's memory.
        uint64_t blocks = length / kBlockSize;
        if (blocks != 0) {
            impl().processBuffer(p, static_cast<size_t>(blocks));
            m_count += blocks * kBlockSize;
            p += blocks * kBlockSize;
            length -= blocks * kBlockSize;
        }
        if (length != 0) {
            std::memcpy(m_buffer, p, static_cast<size_t>(length));
            m_fill = static_cast<uint32_t>(length);
        }
    }

    void processBlock(const uint8_t* block) { impl().processBuffer(block, 1); }

protected:
    // Pads a copy of the pending bytes, compresses it and puts the chaining
    // words back, so that more data may follow.
    template <class Emit>
    void finish(Emit emit) {
        uint32_t saved[kWords];
        std::memcpy(saved, m_h, sizeof(saved));
        uint8_t tail[2 * kBlockSize] = {};
        std::memcpy(tail, m_buffer, m_fill);
        tail[m_fill] = 0x80;
        size_t blocks = m_fill + 1 + 8 <= kBlockSize ? 1 : 2;
        uint64_t bits = (m_count + m_fill) * 8;
        uint8_t* lengthField = tail + blocks * kBlockSize - 8;
        if (kBigEndianLength) {
            StoreBe64(lengthField, bits);
        } else {
            StoreLe64(lengthField, bits);
        }
        impl().processBuffer(tail, blocks);
        emit(m_h);
        std::memcpy(m_h, saved, sizeof(saved));
    }

    void start(const uint32_t (&initial)[kWords]) {
        m_count = 0;
        m_fill = 0;
        std::memset(m_buffer, 0, sizeof(m_buffer));
        std::memcpy(m_h, initial, sizeof(m_h));
    }

    uint64_t m_count = 0;  // bytes in completed blocks
    uint32_t m_fill = 0;   // bytes waiting in m_buffer
    uint8_t m_buffer[kBlockSize] = {};
    uint32_t m_h[kWords] = {};

private:
    Impl& impl() { return static_cast<Impl&>(*this); }
};

}  // namespace hash
