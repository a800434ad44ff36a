// The body encoding of the library's Mach messages. Every item starts on a
// 4-byte boundary: a fixed-size value is its bytes padded with zeros to a
// multiple of 4; a byte string is a 32-bit length n (host order, below 2^31)
// and the n bytes, padded likewise; a large buffer travels out of line.
//
// Readers work on a Cursor that knows where the received body (or region)
// ends: an item that reaches past the end, or a length of 2^31 or more, is
// an error (std::errc::bad_message) and leaves the cursor where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mach/mach.h"
#include "mcom/result.h"

namespace mach {

// Appends n bytes, then zeros up to the next multiple of 4.
void AppendPadded(std::vector<uint8_t>& body, const void* bytes, size_t n);

// A new region of the vector's size in the own task holding a copy of its
// bytes, described for a message that moves it to the receiver (deallocate
// 1, virtual copy); the vector stays the caller's. An empty vector gives a
// descriptor of no region. Errors: a vector of 4 GiB or more (the size
// field is 32 bits, std::errc::message_size), and the kern_return_t of an
// allocation that fails (mach category).
mcom::Result<plat::mach_msg_ool_descriptor_t> MakeOutOfLineDescriptor(
    const std::vector<uint8_t>& bytes);

// A read position inside [begin, begin + size).
class Cursor {
public:
    Cursor(const void* begin, size_t size) noexcept
        : m_position(static_cast<const uint8_t*>(begin)),
          m_end(static_cast<const uint8_t*>(begin) + size) {}

    const uint8_t* position() const noexcept { return m_position; }
    size_t remaining() const noexcept { return size_t(m_end - m_position); }

private:
    friend struct CursorAccess;
    const uint8_t* m_position;
    const uint8_t* m_end;
};

struct Blob {
    const uint8_t* data;
    uint32_t size;
};

// A byte string: its bytes (just after the length) and its length; the
// cursor moves past the padded string.
mcom::Result<Blob> ReadBlob(Cursor& cursor);
// The next n bytes; the cursor moves past them and their padding.
mcom::Result<const uint8_t*> TakeBytes(Cursor& cursor, size_t n);

}  // namespace mach
