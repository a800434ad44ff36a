// The volume the NTFS harnesses patch: 2 MiB made by mkntfs at start-up,
// and the device over its bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/rwblock.h"

namespace ntfs_fuzz {

// A device over a volume's bytes. A writable one takes writes and
// discards and lists where they went; otherwise they are refused. Every
// write and discard asked for is counted. An access past the end fails, or
// with `abortPastEnd` stops the harness: a sound caller never goes there.
class MemoryDevice final : public api::IDeviceRWBlock {
public:
    struct Range {
        uint64_t offset, length;
    };
    MemoryDevice(std::vector<uint8_t>* bytes, bool readOnly, bool writable,
                 bool abortPastEnd = false)
        : bytes_(bytes), readOnly_(readOnly), writable_(writable), abortPastEnd_(abortPastEnd) {}
    bool IsReadOnly() const override { return readOnly_; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes_->size(); }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        ++writes;
        if (!writable_)
            return api::kErrNotSupported;
        written.push_back({offset, length});
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (!Inside(offset, length))
            return Past("read", offset, length, api::kErrRead);
        if (buffer != nullptr)  // else a prefetch hint
            std::memcpy(buffer, bytes_->data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ++writes;
        if (!Inside(offset, length))
            return Past("write", offset, length, api::kErrWrite);
        if (!writable_)
            return api::kErrWrite;
        if (buffer != nullptr)
            std::memcpy(bytes_->data() + offset, buffer, length);
        else
            std::memset(bytes_->data() + offset, 0, length);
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
        return offset <= bytes_->size() && length <= bytes_->size() - offset;
    }
    api::Result Past(const char* what, uint64_t offset, size_t length, api::Result code) const {
        if (!abortPastEnd_)
            return code;
        std::fprintf(stderr, "%s past the device: %llu+%zu of %zu\n", what,
                     static_cast<unsigned long long>(offset), length, bytes_->size());
        std::abort();
    }
    std::vector<uint8_t>* bytes_;
    bool readOnly_;
    bool writable_;
    bool abortPastEnd_;
};

inline std::vector<uint8_t> MakeVolume() {
    char dir[] = "/tmp/vozd_ntfs_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    const std::string path = std::string(dir) + "/v.img";
    const std::string cmd =
        "truncate -s 2M " + path + " && mkntfs -F -f -q -c 512 -L fz " + path + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "mkntfs failed: the harness needs ntfs-3g\n");
        std::abort();
    }
    std::vector<uint8_t> bytes(2u << 20);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        std::abort();
    std::fclose(f);
    unlink(path.c_str());
    rmdir(dir);
    return bytes;
}

}  // namespace ntfs_fuzz
