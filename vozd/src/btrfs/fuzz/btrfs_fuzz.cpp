// libFuzzer harness: the input is a sparse 128 MiB Btrfs image (see
// fuzz_walk.h), mounted read-only and walked. Unless bit 0 of the flags
// byte is set, the superblocks and every page that starts a tree block of
// the volume (its fsid at 0x20) get their CRC-32C renewed, so that
// mutations reach the structures behind the checksums.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vozd/src/checksum.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/fuzz/fuzz_walk.h"

namespace {

constexpr uint64_t kDeviceBytes = 128u << 20;
constexpr uint64_t kSuper = 0x10000;
constexpr uint64_t kMirror = 64u << 20;

void Renew(vozd_fuzz::PagedImage& image, uint64_t at, size_t length) {
    std::vector<uint8_t> block(length);
    image.Peek(at, block.data(), length);
    const uint32_t sum = ~VOZD::crc32c(0xFFFFFFFFu, block.data() + 32, length - 32);
    uint8_t out[32] = {};
    std::memcpy(out, &sum, 4);
    image.Poke(at, out, sizeof(out));
}

void RenewChecksums(vozd_fuzz::PagedImage& image) {
    uint8_t super[4096];
    image.Peek(kSuper, super, sizeof(super));
    if (std::memcmp(super + 0x40, "_BHRfS_M", 8) != 0) {
        return;
    }
    uint32_t nodeSize;
    std::memcpy(&nodeSize, super + 0x94, 4);
    if (nodeSize >= 4096 && nodeSize <= 65536 && (nodeSize & (nodeSize - 1)) == 0) {
        for (const uint64_t page : image.PageOffsets()) {
            uint8_t head[0x30];
            image.Peek(page, head, sizeof(head));
            if (page != kSuper && page != kMirror &&
                std::memcmp(head + 0x20, super + 0x20, 16) == 0 &&
                page + nodeSize <= kDeviceBytes) {
                Renew(image, page, nodeSize);
            }
        }
    }
    Renew(image, kSuper, sizeof(super));
    uint8_t mirror[0x48];
    image.Peek(kMirror, mirror, sizeof(mirror));
    if (std::memcmp(mirror + 0x40, "_BHRfS_M", 8) == 0) {
        Renew(image, kMirror, sizeof(super));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vozd_fuzz::PagedImage image(kDeviceBytes, vozd_fuzz::Writes::kReadOnly);
    image.LoadSparse(data, size);
    if ((image.Flags() & 1) == 0) {
        RenewChecksums(image);
    }
    vozd_fuzz::MountAndWalk(&image, VOZD::kFsBtrfs);
    return 0;
}
