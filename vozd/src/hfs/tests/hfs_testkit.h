// Shared pieces of the HFS+ tests: a device over a byte range of an image
// (file or memory) that counts and refuses writes, source trees made into
// HFS+ volumes by xorriso, and a facade mount with a tree walk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "core/api/time.h"
#include "enginetest/engine_services.h"
#include "vozd/src/vozd.h"

namespace hfs_test {

class SliceDevice final : public api::IDeviceRWBlock {
public:
    // Over a file's byte range.
    SliceDevice(const std::string& path, uint64_t offset, uint64_t length);
    // Over bytes in memory (the device keeps a copy).
    explicit SliceDevice(std::vector<uint8_t> bytes);
    ~SliceDevice();
    SliceDevice(const SliceDevice&) = delete;
    SliceDevice& operator=(const SliceDevice&) = delete;

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return length_; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) override;
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    uint64_t writes = 0;
    uint64_t reads = 0;

private:
    int fd_ = -1;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
    std::vector<uint8_t> bytes_;
};

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// One file of a generated source tree (path relative, UTF-8).
struct SourceFile {
    std::string path;
    uint64_t size;
    std::string sha256;
};

// Writes a tree of `files` files under `root` (nested folders, names in
// many scripts, a few large files with holes); returns what it wrote.
std::vector<SourceFile> MakeSourceTree(const std::string& root, uint32_t files, bool large);

// Runs xorriso over `source` into `image`; finds the Apple_HFS partition
// with mmls. False (with a message) when something fails.
bool MakeHfsImage(const std::string& source, const std::string& image, uint64_t* offset,
                  uint64_t* length, std::string* message);

// A name with every combining mark dropped after full decomposition, to
// compare names written by tools that decompose differently.
std::string Skeleton(const std::string& utf8);

// A facade mount of a device.
class Volume {
public:
    explicit Volume(api::IDeviceRWBlock* device);
    ~Volume();
    api::Result Mount();
    std::string ToUtf8(const VOZD::FileInfo& info);
    // Every path below the root (directories end with '/').
    api::Result List(std::map<std::string, VOZD::FileInfo>* out, uint32_t limit = 100000);
    api::Result Read(const std::string& path, std::string* data);
    api::Result ReadSha(const std::string& path, std::string* sha, uint64_t* size);

    testing_services::EngineServices svc;
    FixedTime clock;
    api::IDeviceRWBlock* devices[1];
    VOZD::CVOZD facade;
    uint64_t type = 0;

private:
    std::vector<char> buffer_;
};

}  // namespace hfs_test
