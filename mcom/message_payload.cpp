#include "mcom/message_payload.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mcom/error.h"

namespace mach {

namespace {

constexpr size_t kLengthLimit = size_t(1) << 31;  // lengths travel as signed 32-bit

constexpr size_t Padded(size_t n) {
    return (n + 3) & ~size_t(3);
}

std::error_code BadMessage() {
    return std::make_error_code(std::errc::bad_message);
}

}  // namespace

struct CursorAccess {
    // Moves past `n` bytes and up to 3 of padding; the padding of the last
    // item may be cut by the end of the body.
    static const uint8_t* Advance(Cursor& cursor, size_t n) {
        const uint8_t* at = cursor.m_position;
        cursor.m_position += std::min(Padded(n), cursor.remaining());
        return at;
    }
};

void AppendPadded(std::vector<uint8_t>& body, const void* bytes, size_t n) {
    if (n == 0) {
        return;
    }
    size_t old = body.size();
    body.resize(old + Padded(n), 0);
    std::memcpy(body.data() + old, bytes, n);
}

mcom::Result<plat::mach_msg_ool_descriptor_t> MakeOutOfLineDescriptor(
    const std::vector<uint8_t>& bytes) {
    if (bytes.size() > UINT32_MAX) {
        return std::make_error_code(std::errc::message_size);
    }
    plat::mach_msg_ool_descriptor_t d{};
    d.deallocate = 1;
    d.copy = plat::MACH_MSG_VIRTUAL_COPY;
    d.pad1 = 0;
    d.type = plat::MACH_MSG_OOL_DESCRIPTOR;
    d.size = plat::mach_msg_size_t(bytes.size());
    if (bytes.empty()) {
        return d;
    }
    plat::mach_vm_address_t address = 0;
    plat::kern_return_t kr = plat::mach_vm_allocate(plat::mach_task_self(), &address, bytes.size(),
                                                    plat::VM_FLAGS_ANYWHERE);
    if (kr != plat::KERN_SUCCESS) {
        return std::error_code(kr, ErrorCategory());
    }
    std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    d.address = reinterpret_cast<void*>(address);
    return d;
}

mcom::Result<Blob> ReadBlob(Cursor& cursor) {
    if (cursor.remaining() < 4) {
        return BadMessage();
    }
    int32_t length;
    std::memcpy(&length, cursor.position(), 4);
    if (length < 0 || size_t(length) > cursor.remaining() - 4) {
        return BadMessage();
    }
    CursorAccess::Advance(cursor, 4);
    const uint8_t* data = CursorAccess::Advance(cursor, size_t(length));
    return Blob{data, uint32_t(length)};
}

mcom::Result<const uint8_t*> TakeBytes(Cursor& cursor, size_t n) {
    if (n >= kLengthLimit || n > cursor.remaining()) {
        return BadMessage();
    }
    return CursorAccess::Advance(cursor, n);
}

}  // namespace mach
