// The write-back window every file factory puts over its back-end: small
// reads and writes of the engine collect in one memory window per file, and
// the back-end sees only transfers that start on a unit boundary and end on
// one or at the end of the file. The window keeps its own file pointer and
// logical size, so a read after a write sees the written data before it
// reached the disk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "na_file.h"

// Access bit of OpenCreateFile: the file grows to whole units when its
// pending end is written.
inline constexpr uint32_t kNaPadToUnit = 0x1000;

template <class T>
class rwbuf : public T {
public:
    rwbuf() = default;
    ~rwbuf() override { rwbuf::CloseFile(); }

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override {
        // The previous file is closed with its own padding rule.
        rwbuf::CloseFile();
        m_padding = (access & kNaPadToUnit) != 0;
        access &= ~kNaPadToUnit;
        if (uint32_t r = T::OpenCreateFile(path, mode, access, word)) {
            return r;
        }
        m_pointer = 0;
        m_writable = (access & kNaWrite) != 0;
        invalidatebuf(mode == kNaOpenExisting && access == kNaRead, UnitOf());
        return 0;
    }

    uint32_t CloseFile() override {
        uint32_t r = flush();
        std::free(m_raw);
        m_raw = nullptr;
        m_window = nullptr;
        m_rawSize = 0;
        m_dirtyEnd = 0;
        m_valid = 0;
        uint32_t closed = T::CloseFile();
        return r != 0 ? r : closed;
    }

    uint32_t ReadFile(void* buffer, uint32_t n) override {
        if (!Window()) {
            return T::ReadFile(buffer, n);
        }
        uint32_t r = Read(buffer, n, m_pointer, nullptr);
        if (r == 0) {
            m_pointer += n;
        }
        return r;
    }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) override {
        if (!Window()) {
            return T::ReadFileEx(buffer, n, offset);
        }
        return Read(buffer, n, offset, nullptr);
    }
    // The counted form answers what there is, as every back-end does: a
    // read across the logical end stops there.
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override {
        if (!Window()) {
            return T::ReadFileEx(buffer, n, offset, count);
        }
        if (count != nullptr && n > 0 && offset + n > m_size && offset + n >= offset) {
            *count = 0;
            if (offset >= m_size) {
                return 0;
            }
            n = uint32_t(m_size - offset);
        }
        return Read(buffer, n, offset, count);
    }
    uint32_t WriteFile(const void* buffer, uint32_t n) override {
        if (!Window()) {
            return T::WriteFile(buffer, n);
        }
        uint32_t r = Write(buffer, n, m_pointer, nullptr);
        if (r == 0) {
            m_pointer += n;
        }
        return r;
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override {
        if (!Window()) {
            return T::WriteFileEx(buffer, n, offset);
        }
        return Write(buffer, n, offset, nullptr);
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                         uint32_t* count) override {
        if (!Window()) {
            return T::WriteFileEx(buffer, n, offset, count);
        }
        return Write(buffer, n, offset, count);
    }
    uint64_t GetFilePointer() override { return m_rawSize != 0 ? m_pointer : T::GetFilePointer(); }
    uint32_t SetFilePointer(uint64_t offset) override {
        if (!Window()) {
            return T::SetFilePointer(offset);
        }
        m_pointer = offset;
        return 0;
    }
    uint64_t GetFileSize() override { return m_rawSize != 0 ? m_size : T::GetFileSize(); }
    uint32_t SetFileSize(uint64_t size) override {
        if (!Window()) {
            return T::SetFileSize(size);
        }
        if (!m_writable) {
            if (uint32_t r = T::SetFileSize(size)) {
                return r;
            }
            m_size = size;
            m_valid = 0;
            return 0;
        }
        if (m_dirtyEnd > 0 && m_size < size && m_size == m_writeEnd &&
            size - m_base <= m_capacity) {
            std::memset(m_window + m_dirtyEnd, 0, size_t(size - m_size));
            return setupnwrend(size);
        }
        if (uint32_t r = flush()) {
            return r;
        }
        if (m_padding && size > ~uint64_t{0} - m_unit) {
            return kNaFail;
        }
        if (uint32_t r = T::SetFileSize(size)) {
            return r;
        }
        m_size = size;
        if (m_base >= size) {
            m_base = 0;
            m_valid = 0;
        } else if (size - m_base < m_valid) {
            m_valid = uint32_t(size - m_base);
        } else if (m_valid % m_unit != 0) {
            uint32_t grow =
                uint32_t(std::min<uint64_t>(m_unit - m_valid % m_unit, size - m_base - m_valid));
            std::memset(m_window + m_valid, 0, grow);
            m_valid += grow;
        }
        return 0;
    }

    // Pending data goes to the back-end before the back-end flushes, so a
    // flushed file holds everything written to it.
    uint32_t Flush() override {
        if (uint32_t r = flush()) {
            return r;
        }
        return T::Flush();
    }

    // Bytes the window may hold; 0 while the file runs unbuffered.
    uint32_t WindowCapacity() const { return m_rawSize != 0 ? m_capacity : 0; }

private:
    uint32_t UnitOf() {
        if constexpr (requires(T & t) { t.RwbufUnit(); }) {
            return T::RwbufUnit();
        } else {
            return 512;
        }
    }
    uint64_t Down(uint64_t v) const { return v - v % m_unit; }
    uint64_t Up(uint64_t v) const { return Down(v + m_unit - 1); }

    void invalidatebuf(bool readOnly, uint32_t unit) {
        m_unit = unit == 0 ? 512 : unit;
        m_rawSize = 0;
        m_base = 0;
        m_valid = 0;
        m_dirtyEnd = 0;
        const uint64_t capacity = uint64_t(CNAFile::m_FileWriteCacheSizeMB) << 20;
        const uint64_t size = T::GetFileSize();
        if (capacity < m_unit || size == kNaBadSize) {
            return;
        }
        m_size = size;
        m_capacity = uint32_t(capacity);
        if (readOnly) {
            if (size == 0) {
                return;
            }
            if (size < capacity) {
                m_capacity = uint32_t(Up(size));
            }
        }
        m_rawSize = m_capacity + m_unit - 1;
    }

    // Allocates the window on the first transfer; false when the file runs
    // unbuffered.
    bool Window() {
        if (m_window != nullptr) {
            return true;
        }
        if (m_rawSize == 0) {
            return false;
        }
        m_raw = static_cast<uint8_t*>(std::malloc(m_rawSize));
        if (m_raw == nullptr) {
            m_rawSize = 0;
            return false;
        }
        uintptr_t at = reinterpret_cast<uintptr_t>(m_raw);
        at = (at + m_unit - 1) / m_unit * m_unit;
        m_window = reinterpret_cast<uint8_t*>(at);
        m_base = 0;
        m_valid = 0;
        m_dirtyEnd = 0;
        return true;
    }

    // The back-end's counted forms only: its uncounted ones may call back
    // into the window through the virtual table.
    uint32_t BackRead(uint8_t* to, uint32_t n, uint64_t offset, uint32_t* got) {
        *got = 0;
        return T::ReadFileEx(to, n, offset, got);
    }
    uint32_t BackWrite(const uint8_t* from, uint32_t n, uint64_t offset) {
        uint32_t put = 0;
        if (uint32_t r = T::WriteFileEx(from, n, offset, &put)) {
            return r;
        }
        return put == n ? 0 : kNaFail;
    }

    uint32_t Read(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) {
        if (n == 0) {
            return 0;
        }
        uint64_t end = offset + n;
        if (end < offset || end > m_size || end > ~uint64_t{0} - m_unit) {
            return kNaFail;
        }
        const uint64_t endA = std::min(Up(end), m_size);
        if (count != nullptr) {
            *count = 0;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        if (m_valid > 0 && m_base <= offset && offset < m_base + m_valid) {
            const uint64_t validEnd = m_base + m_valid;
            if (end > validEnd && end <= m_base + m_capacity) {
                const uint32_t want = uint32_t(endA - validEnd);
                uint32_t got = 0;
                if (uint32_t r = BackRead(m_window + m_valid, uint32_t(Up(want)), validEnd, &got)) {
                    return r;
                }
                if (got != want) {
                    return kNaFail;
                }
                m_valid += want;
                std::memcpy(out, m_window + (offset - m_base), n);
                if (count != nullptr) {
                    *count = n;
                }
                return 0;
            }
            const uint32_t piece = uint32_t(std::min(end, validEnd) - offset);
            std::memcpy(out, m_window + (offset - m_base), piece);
            if (count != nullptr) {
                *count += piece;
            }
            if (piece == n) {
                return 0;
            }
            out += piece;
            offset += piece;
            n -= piece;
        }
        if (uint32_t r = flush()) {
            return r;
        }
        m_base = Down(offset);
        if (end - m_base <= m_capacity) {
            m_valid = uint32_t(endA - m_base);
            uint32_t got = 0;
            if (uint32_t r = BackRead(m_window, uint32_t(Up(end) - m_base), m_base, &got)) {
                m_valid = 0;
                return r;
            }
            if (got != m_valid) {
                m_valid = uint32_t(Down(got));
                return kNaFail;
            }
            std::memcpy(out, m_window + (offset - m_base), n);
            if (count != nullptr) {
                *count += n;
            }
            return 0;
        }
        for (;;) {
            uint32_t piece;
            if (endA - m_base > m_capacity) {
                m_valid = m_capacity;
                piece = uint32_t(m_capacity - (offset - m_base));
            } else {
                m_valid = uint32_t(endA - m_base);
                piece = uint32_t(end - offset);
            }
            uint32_t got = 0;
            uint32_t r = BackRead(m_window, m_valid, m_base, &got);
            if (r != 0 || got != m_valid) {
                m_valid = 0;
                return r != 0 ? r : kNaFail;
            }
            std::memcpy(out, m_window + (offset - m_base), piece);
            if (count != nullptr) {
                *count += piece;
            }
            n -= piece;
            if (n == 0) {
                return 0;
            }
            out += piece;
            offset += piece;
            m_base = offset;
        }
    }

    uint32_t Write(const void* buffer, uint32_t n, uint64_t offset, uint32_t* count) {
        if (n == 0) {
            return 0;
        }
        if (!m_writable) {
            // The back-end refuses it now rather than at the flush.
            return WriteThrough(buffer, n, offset, count);
        }
        uint64_t end = offset + n;
        if (end < offset || end > ~uint64_t{0} - m_unit) {
            return kNaFail;
        }
        if (count != nullptr) {
            *count = 0;
        }
        auto* in = static_cast<const uint8_t*>(buffer);
        if (m_dirtyEnd > 0) {
            const bool overlaps =
                (m_dirtyOffset <= offset && offset <= m_writeEnd) ||
                (m_base <= offset && offset < m_dirtyOffset && m_dirtyOffset <= end);
            if (overlaps) {
                const uint32_t rel = uint32_t(offset - m_base);
                m_dirtyStart = std::min(uint32_t(Down(rel)), m_dirtyStart);
                m_dirtyOffset = m_base + m_dirtyStart;
                if (end - m_base <= m_capacity) {
                    if (uint32_t r = setupnwrend(end)) {
                        return r;
                    }
                    std::memcpy(m_window + rel, in, n);
                    if (count != nullptr) {
                        *count += n;
                    }
                    return 0;
                }
                const uint32_t piece = m_capacity - rel;
                std::memcpy(m_window + rel, in, piece);
                if (uint32_t r = BackWrite(m_window + m_dirtyStart, m_capacity - m_dirtyStart,
                                           m_dirtyOffset)) {
                    // The window keeps the data pending for a later try.
                    m_writeEnd = std::max(m_writeEnd, m_base + m_capacity);
                    m_dirtyEnd = m_capacity;
                    m_valid = m_capacity;
                    m_size = std::max(m_size, m_writeEnd);
                    return r;
                }
                m_dirtyEnd = 0;
                if (count != nullptr) {
                    *count += piece;
                }
                m_size = std::max(m_size, m_base + m_capacity);
                in += piece;
                offset += piece;
                n -= piece;
                m_valid = 0;
            } else if (m_size < offset && m_size == m_writeEnd && end - m_base <= m_capacity) {
                const uint32_t rel = uint32_t(offset - m_base);
                std::memset(m_window + m_dirtyEnd, 0, rel - m_dirtyEnd);
                std::memcpy(m_window + rel, in, n);
                if (count != nullptr) {
                    *count += n;
                }
                m_writeEnd = m_size = end;
                m_dirtyEnd = m_valid = uint32_t(end - m_base);
                return 0;
            } else if (uint32_t r = flush()) {
                return r;
            }
        }
        // A clean window.
        if (m_valid > 0 && m_base <= offset && end - m_base <= m_valid) {
            m_dirtyOffset = Down(offset);
            m_dirtyStart = uint32_t(m_dirtyOffset - m_base);
            m_writeEnd = std::min(Up(end), m_size);
            m_dirtyEnd = uint32_t(m_writeEnd - m_base);
            std::memcpy(m_window + (offset - m_base), in, n);
            if (count != nullptr) {
                *count += n;
            }
            return 0;
        }
        m_valid = 0;
        m_base = Down(offset);
        if (offset % m_unit != 0) {
            const uint64_t keep = std::min(m_size, offset);
            if (m_base < m_size) {
                uint32_t got = 0;
                if (uint32_t r = BackRead(m_window, m_unit, m_base, &got)) {
                    return r;
                }
                if (got < keep - m_base) {
                    return kNaFail;
                }
            }
            const uint64_t zeroFrom = m_base >= m_size ? 0 : keep - m_base;
            std::memset(m_window + zeroFrom, 0, size_t(offset - m_base - zeroFrom));
        }
        while (end - m_base > m_capacity) {
            const uint32_t piece = uint32_t(m_capacity - (offset - m_base));
            std::memcpy(m_window + (offset - m_base), in, piece);
            if (uint32_t r = BackWrite(m_window, m_capacity, m_base)) {
                return r;
            }
            if (count != nullptr) {
                *count += piece;
            }
            in += piece;
            offset += piece;
            n -= piece;
            m_base = offset;
            m_size = std::max(m_size, m_base);
        }
        m_dirtyStart = 0;
        m_dirtyOffset = m_base;
        if (uint32_t r = setupnwrend(end)) {
            return r;
        }
        std::memcpy(m_window + (offset - m_base), in, n);
        if (count != nullptr) {
            *count += n;
        }
        return 0;
    }

    uint32_t WriteThrough(const void* buffer, uint32_t n, uint64_t offset, uint32_t* count) {
        if (uint32_t r = flush()) {
            return r;
        }
        uint32_t put = 0;
        uint32_t r = T::WriteFileEx(buffer, n, offset, &put);
        if (count != nullptr) {
            *count = put;
        }
        m_valid = 0;
        if (r == 0) {
            m_size = std::max(m_size, offset + put);
            if (count == nullptr && put != n) {
                return kNaFail;
            }
        }
        return r;
    }

    // Makes the pending region reach `end`. The bytes of a unit the write
    // covers only in part keep their contents.
    uint32_t setupnwrend(uint64_t end) {
        if (m_base + m_valid >= end) {
            if (m_dirtyEnd > 0 && m_writeEnd >= end) {
                return 0;
            }
            m_writeEnd = std::min(Up(end), m_size);
            m_dirtyEnd = uint32_t(m_writeEnd - m_base);
            return 0;
        }
        if (end < m_size && end % m_unit != 0) {
            const uint64_t unitStart = Down(end);
            uint32_t got = 0;
            // A failed read leaves what is pending as it was.
            if (uint32_t r = BackRead(m_window + (unitStart - m_base), m_unit, unitStart, &got)) {
                return r;
            }
            const uint64_t writeEnd = std::min(Up(end), m_size);
            if (got < writeEnd - unitStart) {
                return kNaFail;
            }
            m_writeEnd = writeEnd;
            m_dirtyEnd = m_valid = uint32_t(writeEnd - m_base);
            return 0;
        }
        m_dirtyEnd = m_valid = uint32_t(end - m_base);
        m_writeEnd = end;
        m_size = std::max(m_size, end);
        return 0;
    }

    uint32_t flush() {
        if (m_window == nullptr || m_dirtyEnd == 0) {
            return 0;
        }
        if (m_padding && m_size == m_writeEnd && m_size % m_unit != 0) {
            const uint64_t padded = Up(m_writeEnd);
            std::memset(m_window + m_dirtyEnd, 0, size_t(padded - m_writeEnd));
            m_writeEnd = padded;
            m_dirtyEnd = uint32_t(padded - m_base);
            m_valid = std::max(m_valid, m_dirtyEnd);
            m_size = std::max(m_size, m_writeEnd);
        }
        if (this->m_discard) {
            m_dirtyEnd = 0;
            return 0;
        }
        if (uint32_t r =
                BackWrite(m_window + m_dirtyStart, m_dirtyEnd - m_dirtyStart, m_dirtyOffset)) {
            return r;
        }
        m_dirtyEnd = 0;
        return 0;
    }

    uint8_t m_padding = 0;
    bool m_writable = false;
    uint8_t* m_raw = nullptr;
    uint32_t m_rawSize = 0;
    uint8_t* m_window = nullptr;
    uint32_t m_capacity = 0;
    uint64_t m_pointer = 0;
    uint32_t m_unit = 512;
    uint64_t m_base = 0;
    uint32_t m_valid = 0;
    uint32_t m_dirtyStart = 0;
    uint32_t m_dirtyEnd = 0;
    uint64_t m_dirtyOffset = 0;
    uint64_t m_writeEnd = 0;
    uint64_t m_size = 0;
};

// Sets the window capacity of files opened from now on, in MiB; 0 stands
// for 4. Answers the value set.
uint8_t SetFileWriteCacheSize(uint8_t sizeMiB);
