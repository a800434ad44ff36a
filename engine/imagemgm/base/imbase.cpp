/*
 * Moves fixed-size table entries and byte ranges between an api::IFile and a memory buffer, and
 * reports failures to the log. The tables keep one window of consecutive entries: a read outside
 * it reloads the window, a write goes to the file first and then into the cached copy. The stream
 * works through its range one buffer at a time, in one direction. Each table or stream needs a
 * successful Init before use, borrows the file and owns its buffer, which the destructor frees.
 */
#include "imagemgm/base/imbase.h"

#include <cstring>

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/base/imbase";

}  // namespace

Result ImBase::Report(Result code, const char* source, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(static_cast<int32_t>(code), source, static_cast<uint64_t>(line));
    }
    return code;
}

Result ImBase::Refuse(Result code, const char* source, int line, const char* why) const {
    if (m_pLog != nullptr) {
        // The text goes in as an argument of "%s", so a percent sign inside it is printed and not
        // read as a format.
        m_pLog->Error(static_cast<int32_t>(code), source, static_cast<uint64_t>(line), "%s", why);
    }
    return code;
}

// ---- tables -----------------------------------------------------------------

ImBaseAllocTable::~ImBaseAllocTable() {
    m_pMemMgr->Free(m_pWindow);
}

Result ImBaseAllocTable::Init(api::IFile* file, uint64_t offset, uint32_t entrySize,
                              uint64_t totalEntries, uint32_t windowEntries) {
    // A zero entry size would divide by zero in the next check, and a window of no entries could
    // never hold the one asked for.
    if (file == nullptr || entrySize == 0 || windowEntries == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The table must be addressable as a whole: its last byte is a file
    // offset.
    if (totalEntries > (~uint64_t{0} - offset) / entrySize ||
        uint64_t{windowEntries} * entrySize > SIZE_MAX / 2) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* window = static_cast<uint8_t*>(
        m_pMemMgr->Malloc(static_cast<size_t>(uint64_t{windowEntries} * entrySize), uint32_t{0}));
    if (window == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    // The old window goes only once the new one exists, so an Init that fails leaves the table as
    // it was.
    m_pMemMgr->Free(m_pWindow);
    m_pWindow = window;
    m_pFile = file;
    m_offset = offset;
    m_entrySize = entrySize;
    m_totalEntries = totalEntries;
    m_windowEntries = windowEntries;
    // A start equal to the total is the "nothing cached" mark that InWindow tests for, so the
    // first Read loads from the file.
    m_windowStart = totalEntries;
    return api::kOk;
}

void ImBaseAllocTable::Replace(uint64_t offset) {
    m_offset = offset;
    m_windowStart = m_totalEntries;
}

Result ImBaseAllocTable::ReadWindow(uint64_t index) {
    if (index >= m_totalEntries || m_pFile == nullptr || m_pWindow == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    uint64_t count = m_totalEntries - index;
    // The last window is short: with 5000 entries, 2048 in the window and index 4096, 904 entries
    // are read. InWindow still compares with the full 2048, which holds because Read refuses an
    // index past the total before asking it.
    if (count > m_windowEntries) {
        count = m_windowEntries;
    }
    const size_t bytes = static_cast<size_t>(count * m_entrySize);
    size_t done = 0;
    m_windowStart = index;
    Result r = m_pFile->ReadBytes(m_offset + index * m_entrySize, m_pWindow, bytes, &done, 0);
    if (r == api::kOk && done != bytes) {
        r = api::kErrRead;  // the file ends inside the table
    }
    if (r != api::kOk) {
        // The failed read may have overwritten part of the buffer, so the window is marked empty
        // and the next Read goes to the file again.
        m_windowStart = m_totalEntries;
        return Report(r, kSource, __LINE__);
    }
    return api::kOk;
}

Result ImBaseAllocTable::Read(uint64_t index, void* entry) {
    if (entry == nullptr || index >= m_totalEntries) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (!InWindow(index)) {
        Result r = ReadWindow(index);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        // A subclass may load differently; what it loaded must hold the entry.
        if (!InWindow(index)) {
            return Report(api::kErrInvalid, kSource, __LINE__);
        }
    }
    // Entries are found by their distance from the window's start: with 4-byte entries and a
    // window from 4096, entry 4100 lies at byte 16.
    std::memcpy(entry, m_pWindow + (index - m_windowStart) * m_entrySize, m_entrySize);
    return api::kOk;
}

Result ImAllocTable::Write(uint64_t index, const void* entry) {
    if (entry == nullptr || index >= m_totalEntries || m_pFile == nullptr || m_pWindow == nullptr ||
        m_entrySize == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    size_t done = 0;
    // The file comes first. When it refuses the entry, the cached copy keeps the old value and
    // does not run ahead of the disk.
    Result r = m_pFile->WriteBytes(m_offset + index * m_entrySize, entry, m_entrySize, &done, 0);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    if (InWindow(index)) {
        std::memcpy(m_pWindow + (index - m_windowStart) * m_entrySize, entry, m_entrySize);
    }
    return api::kOk;
}

Result ImDWORDAllocTable::Init(api::IFile* file, uint64_t offset, uint32_t totalEntries) {
    if (file == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    return ImBaseAllocTable::Init(file, offset, 4, totalEntries, kWindowEntries);
}

// ---- stream -----------------------------------------------------------------

ImFileStream::~ImFileStream() {
    m_pMemMgr->Free(m_pBuffer);
}

Result ImFileStream::Init(api::IFile* file, uint64_t start, uint64_t length, uint32_t bufferSize) {
    if (file == nullptr || bufferSize == 0 || length > ~uint64_t{0} - start) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* buffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(bufferSize, uint32_t{0}));
    if (buffer == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    m_pMemMgr->Free(m_pBuffer);
    m_pBuffer = buffer;
    m_pFile = file;
    m_start = start;
    m_position = start;
    // Cannot wrap, since a length that would carry the end past 64 bits was refused above.
    m_end = start + length;
    m_used = 0;
    m_window = length < bufferSize ? static_cast<uint32_t>(length) : bufferSize;
    m_loaded = false;
    return api::kOk;
}

Result ImFileStream::Load() {
    // Shrinks the window for the tail of the range. A range of 10000 bytes with a 4096-byte buffer
    // loads 4096, 4096 and 1808 bytes; the next call finds nothing left and gets a window of 0.
    if (m_end - m_position < m_window) {
        m_window = static_cast<uint32_t>(m_end - m_position);
    }
    if (m_window == 0) {
        m_loaded = true;
        m_used = 0;
        return kErrStreamEnd;
    }
    if (m_pFile == nullptr || m_pBuffer == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    size_t done = 0;
    uint64_t at = m_position;
    // While reading, the position already stands behind the loaded window; while writing, it is
    // the offset where the buffer will go. That is why one object cannot mix the two.
    m_position += m_window;
    m_used = 0;
    Result r = m_pFile->ReadBytes(at, m_pBuffer, m_window, &done, 0);
    if (r == api::kOk && done != m_window) {
        r = api::kErrRead;  // the file ends inside the range
    }
    if (r != api::kOk) {
        m_loaded = false;
        return Report(r, kSource, __LINE__);
    }
    m_loaded = true;
    return api::kOk;
}

Result ImFileStream::Read(void* buffer, uint32_t length) {
    if (buffer == nullptr || m_pBuffer == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    while (got < length) {
        // Loads on the first call and whenever the window is consumed. Once the range has ended
        // the window is 0, so further reads come back here and get kErrStreamEnd again; bytes
        // copied before the end stay in the caller's buffer.
        if (!m_loaded || m_used >= m_window) {
            Result r = Load();
            if (r == kErrStreamEnd) {
                return r;
            }
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
        }
        uint32_t piece = m_window - m_used;
        if (piece > length - got) {
            piece = length - got;
        }
        std::memcpy(out + got, m_pBuffer + m_used, piece);
        m_used += piece;
        got += piece;
    }
    return api::kOk;
}

Result ImFileStream::Write(const void* buffer, uint32_t length) {
    if (buffer == nullptr || m_pBuffer == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t put = 0;
    while (put < length) {
        if (m_window == 0) {
            return Report(kErrStreamEnd, kSource, __LINE__);
        }
        uint32_t piece = m_window - m_used;
        if (piece > length - put) {
            piece = length - put;
        }
        std::memcpy(m_pBuffer + m_used, in + put, piece);
        m_used += piece;
        put += piece;
        if (m_used == m_window) {
            // Only a full window is written here. A partly filled one stays in memory until more
            // data arrives or Flush is called.
            Result r = m_pFile->WriteBytes(m_position, m_pBuffer, m_window, nullptr, 0);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            m_position += m_window;
            m_used = 0;
            if (m_end - m_position < m_window) {
                m_window = static_cast<uint32_t>(m_end - m_position);
            }
            // Filling the range to its last byte is a success; it is an error only when input
            // remains that has no room.
            if (m_window == 0 && put < length) {
                return Report(kErrStreamEnd, kSource, __LINE__);
            }
        }
    }
    return api::kOk;
}

Result ImFileStream::Flush() {
    if (m_pFile == nullptr || m_pBuffer == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (m_window == 0) {
        return api::kOk;
    }
    if (m_used != 0) {
        // Writes the partly filled last window. Neither the position nor the fill count moves, so
        // calling again would write the same bytes to the same place.
        Result r = m_pFile->WriteBytes(m_position, m_pBuffer, m_used, nullptr, 0);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    Result r = m_pFile->Flush(0);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    return api::kOk;
}

}  // namespace imagemgm
