/*
 * Presents a byte range of a parent device as a block device whose offset 0 is the start of the
 * range. Reads and writes are checked against the window, shifted by its start and passed to the
 * parent. A read-only flag guards writes; a control code can change it unless the window is
 * pinned. The window does not own its parent, which must outlive it because even the destructor
 * flushes it. The two factory functions check the range and hand out a block that the caller ends
 * with Destroy.
 */
#include "fdisk/part/part_rwblock.h"

#include "fdisk/fdisk_private.h"

namespace fdisk {

// Dereferences the device at once, so it must not be null. The members are initialised in the
// order of the class, which is why m_sectorSize can copy m_deviceSectorSize.
CPartRWBlock::CPartRWBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log,
                           api::IDeviceRWBlock* device, uint64_t start, uint64_t length,
                           bool readOnly)
    : m_mm(mm),
      m_log(log),
      m_device(device),
      m_deviceSectorSize(device->GetSectorSize()),
      m_sectorSize(m_deviceSectorSize),
      m_readOnly(readOnly ? 1 : 0),
      m_start(start),
      m_length(length) {}

// The result of this last flush is lost; a caller that needs it calls Flush or Close first.
CPartRWBlock::~CPartRWBlock() {
    if (m_device != nullptr) {
        m_device->Flush(0);
    }
}

// Reports success, so a caller must not take it as proof that the range now reads as zeros.
api::Result CPartRWBlock::DiscardRange(const uint64_t&, const uint64_t&) {
    // Nothing is discarded through a window: a neighbour's data is never at
    // risk from a range computed on the wrong side of an edge.
    return api::kOk;
}

api::Result CPartRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                    uint32_t flags) {
    if (m_device == nullptr) {
        return LogError(m_log, api::kErrInvalid, kSrcPartRw);
    }
    // An empty read succeeds at any offset and does not reach the parent.
    if (length == 0) {
        return api::kOk;
    }
    // A request that crosses the end is refused whole, not shortened: in a window of 0x1000 bytes,
    // 0x200 bytes at 0xE00 pass and 0x400 fail.
    if (!Inside(offset, length)) {
        Trace(m_log, "Read beyond the window: 0x%llx+0x%zx of 0x%llx bytes",
              (unsigned long long)offset, length, (unsigned long long)m_length);
        return LogError(m_log, api::kErrRead, kSrcPartRw);
    }
    // A window starting at 0x100000 reads its offset 0x200 from 0x100200. The sum cannot wrap for
    // a range that CreatePartRWBlock has accepted.
    const uint64_t at = m_start + offset;
    api::Result rc = m_device->ReadBytes(at, buffer, length, flags);
    if (rc != api::kOk) {
        return LogError(m_log, rc, kSrcPartRw);
    }
    return api::kOk;
}

api::Result CPartRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                     uint32_t flags) {
    if (m_device == nullptr) {
        return LogError(m_log, api::kErrInvalid, kSrcPartRw);
    }
    // Comes before the read-only test, so an empty write succeeds on a read-only window as well.
    if (length == 0) {
        return api::kOk;
    }
    if (m_readOnly != 0) {
        return LogError(m_log, api::kErrReadOnly, kSrcPartRw);
    }
    if (!Inside(offset, length)) {
        Trace(m_log, "Write beyond the window: 0x%llx+0x%zx of 0x%llx bytes",
              (unsigned long long)offset, length, (unsigned long long)m_length);
        return LogError(m_log, api::kErrWrite, kSrcPartRw);
    }
    const uint64_t at = m_start + offset;
    api::Result rc = m_device->WriteBytes(at, buffer, length, flags);
    if (rc != api::kOk) {
        return LogError(m_log, rc, kSrcPartRw);
    }
    return api::kOk;
}

// Flushes the whole parent, not just the part under the window.
api::Result CPartRWBlock::Flush(uint32_t flags) {
    return m_device != nullptr ? m_device->Flush(flags) : api::kErrInvalid;
}

api::Result CPartRWBlock::IoControl(size_t code, const void* in, size_t inLength, void* out,
                                    size_t outLength, size_t* returned) {
    if (m_device == nullptr) {
        return api::kErrInvalid;
    }
    switch (code) {
        case api::RWIOCTL_SET_RW_MODE:
            // The input is exactly one byte: nonzero makes the window read-only, zero makes it
            // writable.
            if (in == nullptr || inLength != 1) {
                return api::kErrInvalid;
            }
            // SetReadWriteMode would keep a pinned window read-only without a word; the error
            // tells the caller that the request had no effect.
            if (m_pinned != 0 && *static_cast<const uint8_t*>(in) == 0) {
                return LogError(m_log, api::kErrReadOnly, kSrcPartRw);
            }
            // Changes this window only; the parent is not told.
            SetReadWriteMode(*static_cast<const uint8_t*>(in) != 0);
            return api::kOk;
        case api::RWIOCTL_IS_CACHED:
            return m_device->IoControl(code, in, inLength, out, outLength, returned);
        case api::RWIOCTL_HOST_OBJECT: {
            // The parent's object, with this window inside the parent's.
            if (out == nullptr || outLength < sizeof(api::RW_HOST_OBJECT)) {
                return api::kErrBufferTooSmall;
            }
            auto* host = static_cast<api::RW_HOST_OBJECT*>(out);
            // The parent fills the caller's buffer, which is then narrowed in place. Nested
            // windows add up this way: a start of 0x100000 inside a parent at 0x400000 gives
            // 0x500000.
            const api::Result r = m_device->IoControl(code, in, inLength, out, outLength, returned);
            if (r != api::kOk) {
                return r;
            }
            // Must run while length still holds the parent's value. The start is compared first so
            // that the subtraction cannot wrap.
            if (m_start > host->length || m_length > host->length - m_start) {
                return api::kErrNotSupported;
            }
            host->offset += m_start;
            host->length = m_length;
            return api::kOk;
        }
        default:
            // The disk's own controls (geometry, layouts, growth) would
            // describe the disk, not the window.
            return api::kErrNotSupported;
    }
}

// Closing only flushes; the object stays usable until Destroy.
api::Result CPartRWBlock::Close() {
    return Flush(0);
}

// The object must come from NewObject and is gone after this call, its destructor having flushed
// the parent once more.
void CPartRWBlock::Destroy() {
    delete this;
}

// Creates the window read-only and then pins it, so the caller never holds it in a writable state.
api::Result CreatePinnedPartRWBlock(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                    api::IBaseLog* log, uint64_t start, uint64_t length,
                                    api::IDeviceRWBlock** out) {
    api::Result rc = ::CreatePartRWBlock(device, mm, log, start, length, true, out);
    if (rc == api::kOk) {
        // The downcast holds because CreatePartRWBlock makes no other type.
        static_cast<CPartRWBlock*>(*out)->PinReadOnly();
    }
    return rc;
}

}  // namespace fdisk

api::Result CreatePartRWBlock(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, uint64_t start, uint64_t length, bool readOnly,
                              api::IDeviceRWBlock** out) {
    if (device == nullptr || mm == nullptr || out == nullptr) {
        return fdisk::LogError(log, api::kErrInvalid, fdisk::kSrcPartRw);
    }
    *out = nullptr;
    // A window must lie on its device: a range past the end would let
    // writes land wherever the device wraps or extends.
    const uint64_t size = device->GetNumberOfBytes();
    // Compares without adding, so a huge length cannot wrap past the check. On a device of 0x10000
    // bytes, a start of 0xF000 allows 0x1000 bytes but not 0x1200. An empty window right at the
    // end is accepted.
    if (start > size || length > size - start) {
        fdisk::Trace(log, "Window 0x%llx+0x%llx does not lie on a device of 0x%llx bytes",
                     (unsigned long long)start, (unsigned long long)length,
                     (unsigned long long)size);
        return fdisk::LogError(log, api::kErrInvalid, fdisk::kSrcPartRw);
    }
    // The first mm is the one NewObject allocates from, the second goes to the constructor.
    auto* block =
        fdisk::NewObject<fdisk::CPartRWBlock>(mm, mm, log, device, start, length, readOnly);
    if (block == nullptr) {
        return fdisk::LogError(log, api::kErrNoMemory, fdisk::kSrcPartRw);
    }
    *out = block;
    return api::kOk;
}
