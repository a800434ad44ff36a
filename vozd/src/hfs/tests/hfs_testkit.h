// Shared pieces of the HFS+ tests: a device over a byte range of an image
// (file or memory) that counts and refuses writes, a memory image whose
// writes can be cut, source trees made into HFS+ volumes by xorriso, a
// facade mount with a tree walk, and the Debian readers over an image.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/api/rwblock.h"
#include "core/api/time.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/mounted_volume.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"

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
    uint64_t GetNumberOfBytes() const override { return m_length; }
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
    int m_fd = -1;
    uint64_t m_offset = 0;
    uint64_t m_length = 0;
    std::vector<uint8_t> m_bytes;
};

// An image in memory that loses power: after `limit` writes every write and
// flush fails. With `dropUnflushed` the writes since the last completed
// flush never reach `durable` either; otherwise each write lands at once.
class CutDevice final : public testing_dev::CutDevice {
public:
    CutDevice(std::vector<uint8_t>* durable, int64_t limit, bool dropUnflushed)
        : testing_dev::CutDevice(durable) {
        allowed = limit;
        this->dropUnflushed = dropUnflushed;
        cutFlushes = true;
    }
};

using testing_vol::FixedTime;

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
// The same for each name of a '/'-separated path.
std::string SkeletonPath(const std::string& path);

// Data-fork blocks as istat lists them: "a-b" ranges, inclusive.
std::vector<std::pair<uint32_t, uint32_t>> IstatBlocks(const std::string& text);

// The request of the extents control code (51).
struct RetrievalRequest {
    void* handle;
    uint64_t unused;
    uint16_t check;
    uint16_t unused2;
    uint32_t selector;
    uint32_t unused3;
    uint32_t start;
};
static_assert(sizeof(RetrievalRequest) == 32);

// The extents code 51 gives, as inclusive block ranges.
std::vector<std::pair<uint32_t, uint32_t>> Extents(const uint8_t* out);

// The hex digest of bytes (api::kHashMd5, api::kHashSha256, ...).
std::string HexDigest(uint32_t algorithm, const std::string& data);

// Writes an image to a sparse file; false when it cannot.
bool WriteImage(const std::vector<uint8_t>& image, const std::string& path);

// Runs vozdfs with `args`; its exit code, the output in `out`.
int RunVozdfs(const std::string& args, std::string* out = nullptr);

// The bytes of a fresh `vozdfs format IMAGE size options` image; empty when
// vozdfs fails.
std::vector<uint8_t> FormattedImage(uint64_t size, const std::string& options);

// What fsstat, fls -r -p, fshfsinfo -H -B -d and 7zz t say of an HFS+ image:
// empty when every one accepts it, else the first refusal with its output.
std::string ReadersRefuse(const std::string& image);

// An entry as fls -r -p and fshfsinfo's bodyfile list it, keyed by the
// Skeleton of its path (no leading slash).
struct ListedEntry {
    char kind = 0;  // 'r', 'd' or 'l'
    std::string inode;
    std::string md5;
    std::string target;  // of a symbolic link, from the bodyfile
};
std::map<std::string, ListedEntry> ListImage(const std::string& image);

// The regular files 7zz x extracts from the image, keyed by the Skeleton
// of their path below the volume folder (':' as 7-Zip writes it, '_').
std::map<std::string, std::string> SevenZipSha(const std::string& image,
                                               const std::string& scratch);

// A facade mount of a device.
class Volume : public testing_vol::MountedVolume {
public:
    explicit Volume(api::IDeviceRWBlock* device) : MountedVolume(device, VOZD::kFsHfsPlus) {}
    api::Result ReadSha(const std::string& path, std::string* sha, uint64_t* size);
};

}  // namespace hfs_test
