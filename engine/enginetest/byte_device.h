// A device over a volume's bytes for the file-system harnesses: the bytes
// are the caller's, writes may be refused or listed, and a sound caller
// never reaches past the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/api/rwblock.h"

namespace testing_dev {

// A device over a volume's bytes. A writable one takes writes and
// discards and lists where they went; otherwise they are refused. Every
// write and discard asked for is counted. An access past the end fails, or
// with `abortPastEnd` stops the harness: a sound caller never goes there.
class ByteDevice : public api::IDeviceRWBlock {
public:
    struct Range {
        uint64_t offset, length;
    };
    ByteDevice(std::vector<uint8_t>* bytes, bool readOnly, bool writable, bool abortPastEnd = false)
        : m_bytes(bytes),
          m_readOnly(readOnly),
          m_writable(writable),
          m_abortPastEnd(abortPastEnd) {}
    bool IsReadOnly() const override { return m_readOnly; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_bytes->size(); }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        ++writes;
        if (!m_writable)
            return api::kErrNotSupported;
        written.push_back({offset, length});
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (!Inside(offset, length))
            return Past("read", offset, length, api::kErrRead);
        if (buffer != nullptr)  // else a prefetch hint
            std::memcpy(buffer, m_bytes->data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ++writes;
        if (!Inside(offset, length))
            return Past("write", offset, length, api::kErrWrite);
        if (!m_writable)
            return api::kErrWrite;
        if (buffer != nullptr)
            std::memcpy(m_bytes->data() + offset, buffer, length);
        else
            std::memset(m_bytes->data() + offset, 0, length);
        written.push_back({offset, length});
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    uint64_t writes = 0;
    std::vector<Range> written;

private:
    bool Inside(uint64_t offset, uint64_t length) const {
        return offset <= m_bytes->size() && length <= m_bytes->size() - offset;
    }
    api::Result Past(const char* what, uint64_t offset, size_t length, api::Result code) const {
        if (!m_abortPastEnd)
            return code;
        std::fprintf(stderr, "%s past the device: %llu+%zu of %zu\n", what,
                     static_cast<unsigned long long>(offset), length, m_bytes->size());
        std::abort();
    }
    std::vector<uint8_t>* m_bytes;
    bool m_readOnly;
    bool m_writable;
    bool m_abortPastEnd;
};

}  // namespace testing_dev
