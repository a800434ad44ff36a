// A block device over a byte vector for tests of devices built over other
// devices: it counts what it is asked and can refuse writes.
#pragma once

#include <cstring>
#include <vector>

#include "core/api/rwblock.h"

namespace testing_dev {

// Serves reads and writes straight from `bytes`, so a write shows up in the next read and a test
// can inspect or alter the contents directly. Calls that carry a counter raise it before any
// check, so refused requests are counted too. The public fields double as switches that a test may
// flip between calls, such as `readOnly`, `failReads` and `cached`.
class MemDevice final : public api::IDeviceRWBlock {
public:
    MemDevice(size_t size, uint32_t sectorSize, bool readOnly = false)
        : bytes(size), sector(sectorSize), readOnly(readOnly) {}

    bool IsReadOnly() const override { return readOnly; }
    uint32_t GetSectorSize() const override { return sector; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    // Only counted: the discarded range keeps its old contents.
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++discards;
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        ++reads;
        lastReadFlags = flags;
        // Settled before the range check and `failReads`, so a prefetch or verify without a buffer
        // succeeds at any offset.
        if (buffer == nullptr) {
            return (flags & (api::kRwPrefetch | api::kRwVerify)) != 0 ? api::kOk : api::kErrInvalid;
        }
        // Testing the offset first keeps the subtraction from wrapping. With 4096 bytes, offset
        // 4000 takes a length of 96 but not 97.
        if (failReads || offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        ++writes;
        if (readOnly) {
            return api::kErrReadOnly;
        }
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrWrite;
        }
        // A null buffer means zeroes here, with or without kRwZero, whereas a plain read refuses
        // one.
        if (buffer == nullptr || (flags & api::kRwZero) != 0) {
            std::memset(bytes.data() + offset, 0, length);
        } else {
            std::memcpy(bytes.data() + offset, buffer, length);
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        ++flushes;
        return api::kOk;
    }
    api::Result IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                          size_t* returned) override {
        ++ioctls;
        lastIoctl = code;
        if (code == api::RWIOCTL_IS_CACHED && out != nullptr && outLength >= 1) {
            *static_cast<uint8_t*>(out) = cached ? 1 : 0;
            if (returned != nullptr) {
                *returned = 1;
            }
            return api::kOk;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override {
        ++closes;
        return api::kOk;
    }
    // Frees nothing, so the counters stay readable and the object may live on the stack.
    void Destroy() override { ++destroys; }

    std::vector<uint8_t> bytes;
    uint32_t sector;
    bool readOnly;
    bool failReads = false;
    bool cached = false;
    int reads = 0, writes = 0, flushes = 0, ioctls = 0, closes = 0, destroys = 0, discards = 0;
    uint32_t lastReadFlags = 0;
    size_t lastIoctl = 0;
};

}  // namespace testing_dev
