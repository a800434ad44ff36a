// Buffered file streams over a window of a file. The output stream never
// writes past the end given to Init: a writer that produces more than it
// counted is refused, not allowed to grow the file.
#include "vm/src/base/vmio.h"

#include <cstring>

#include "core/api/result_codes.h"

namespace VM {

// Moves bytes between a caller and a fixed range of a file through one buffer. Init sets the range
// and the first window, which is the smaller of the buffer size and the bytes left, and has to
// succeed before reading or writing. Write fills the window, hands it to Flush and moves on; Read
// asks Load for the next window when the current one is used up. The destructor frees the buffer
// without flushing, so a writer must call Flush last.
FileStream::~FileStream() {
    if (m_buffer != nullptr) {
        m_memory->Free(m_buffer);
    }
}

Result FileStream::Init(api::IFile* file, uint64_t start, uint64_t end, uint32_t bufferSize) {
    if (file == nullptr || bufferSize == 0 || m_memory == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    // The new buffer is taken before the old one goes, so running out of memory leaves the stream
    // as it was.
    auto* buffer = static_cast<uint8_t*>(m_memory->Malloc(bufferSize, uint32_t{0}));
    if (buffer == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    if (m_buffer != nullptr) {
        m_memory->Free(m_buffer);
    }
    m_buffer = buffer;
    m_bufferSize = bufferSize;
    m_file = file;
    m_offset = start;
    // An end before the start gives an empty range, so the subtraction below cannot wrap.
    m_end = end > start ? end : start;
    m_used = 0;
    uint64_t left = m_end - m_offset;
    m_window = left < bufferSize ? static_cast<uint32_t>(left) : bufferSize;
    return kOk;
}

Result OFStream::Write(const void* data, uint32_t length) {
    if (data == nullptr || m_buffer == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (m_used == m_window) {
            // The window is full only when nothing is left before the end.
            return VM_FAIL(m_log, kErrStreamEnd);
        }
        uint32_t n = m_window - m_used < length ? m_window - m_used : length;
        std::memcpy(m_buffer + m_used, p, n);
        m_used += n;
        p += n;
        length -= n;
        // With a range of 600 bytes and a buffer of 256 the windows are 256, 256 and 88; after
        // that the window is 0 and a further byte is refused.
        if (m_used == m_window) {
            Result r = Flush();
            if (r != kOk) {
                return r;
            }
            m_offset += m_window;
            m_used = 0;
            uint64_t left = m_end - m_offset;
            m_window = left < m_bufferSize ? static_cast<uint32_t>(left) : m_bufferSize;
        }
    }
    return kOk;
}

Result OFStream::WriteByte(uint8_t byte) {
    if (m_buffer == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    if (m_window == 0) {
        return VM_FAIL(m_log, kErrStreamFull);
    }
    return Write(&byte, 1);
}

// Flush does not move on: m_used and m_offset stay, so a second call writes the same bytes to the
// same place. Write does the moving.
Result OFStream::Flush() {
    if (m_file == nullptr || m_buffer == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    if (m_window == 0 || m_used == 0) {
        return kOk;
    }
    Result r = m_file->WriteBytes(m_offset, m_buffer, m_used);
    if (r == kOk) {
        r = m_file->Flush(0);
    }
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    return kOk;
}

Result IFStream::Load() {
    if (m_file == nullptr || m_buffer == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    // The first Load takes the window Init set. Later ones step over the whole current window,
    // including bytes not yet read from it.
    if (m_loaded) {
        m_offset += m_window;
        uint64_t left = m_end - m_offset;
        m_window = left < m_bufferSize ? static_cast<uint32_t>(left) : m_bufferSize;
    }
    m_used = 0;
    if (m_window == 0) {
        return VM_FAIL(m_log, kErrStreamEnd);
    }
    Result r = m_file->ReadBytes(m_offset, m_buffer, m_window);
    if (r != kOk) {
        return VM_FAIL(m_log, r);
    }
    m_loaded = true;
    return kOk;
}

Result IFStream::Read(void* buffer, uint32_t length) {
    if (buffer == nullptr || m_buffer == nullptr || m_file == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        if (!m_loaded || m_used == m_window) {
            Result r = Load();
            if (r != kOk) {
                return r;
            }
        }
        uint32_t n = m_window - m_used < length ? m_window - m_used : length;
        std::memcpy(p, m_buffer + m_used, n);
        m_used += n;
        p += n;
        length -= n;
    }
    return kOk;
}

Result IFStream::ReadByte(uint8_t* byte) {
    return Read(byte, 1);
}

}  // namespace VM
