// libFuzzer harness: an input is a sparse APFS container: records of a u32
// block number and the 4096 bytes of that block; every other block of the
// 128 MiB device reads as zeros. Unless the first byte is odd, every block
// that carries an object header gets its checksum renewed, so that
// mutations reach the structures behind the checksums. A read-only device is mounted first and
// walked (each directory once, every file and its attributes read): nothing
// may be written to it. Then a writable copy is mounted, walked, and
// changed: a file made and written, another removed, the whole flushed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/apfs/apfs_object.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/fuzz/fuzz_walk.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDeviceBytes = 128u << 20;
constexpr uint64_t kBlocks = kDeviceBytes / kBlock;

void Load(vozd_fuzz::PagedImage& image, const uint8_t* data, size_t size) {
    size_t records = 0;
    for (size_t at = 0; at + 4 + kBlock <= size && records < 4096; at += 4 + kBlock) {
        uint32_t number;
        std::memcpy(&number, data + at, 4);
        if (number < kBlocks) {
            image.Poke(number * kBlock, data + at + 4, kBlock);
            ++records;
        }
    }
    if (size != 0 && (data[0] & 1) == 0) {
        std::vector<uint8_t> block(kBlock);
        for (const uint64_t offset : image.PageOffsets()) {
            image.Peek(offset, block.data(), kBlock);
            uint64_t sum;
            std::memcpy(&sum, block.data(), 8);
            if (sum != 0) {
                VOZD::apfs::CreateFSum(block.data(), kBlock);
                image.Poke(offset, block.data(), kBlock);
            }
        }
    }
}

void MountAndWalk(vozd_fuzz::PagedImage* device, bool change) {
    const vozd_fuzz::Services& s = vozd_fuzz::Shared();
    api::IDeviceRWBlock* devices[1] = {device};
    VOZD::CVOZD facade(s.mm, VOZD::UInterface{s.mm, s.strings, s.log, nullptr, s.clock});
    uint64_t type = 0;
    if (facade.Init(devices, 1, VOZD::kFsApfs, &type, 0, nullptr) == api::kOk) {
        vozd_fuzz::WalkLimits limits;
        limits.attributes = true;
        const std::string someFile = vozd_fuzz::WalkTree(facade, s.strings, limits);
        vozd_fuzz::AskVolume(facade);
        if (change) {
            VOZD::VOZDFileHandle* handle = nullptr;
            if (facade.Open(&handle, VOZD::kNameUtf8, "/fuzz-made.bin",
                            VOZD::kOpenCreate | VOZD::kOpenTruncate) == api::kOk) {
                std::vector<char> buffer(20000, 'f');
                size_t done = 0;
                facade.Write(&done, buffer.data(), buffer.size(), handle);
                facade.Close(handle);
            }
            if (!someFile.empty()) {
                facade.Unlink(VOZD::kNameUtf8, someFile.c_str());
            }
            facade.FlushAll();
        }
    }
    facade.Dtor();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vozd_fuzz::PagedImage readOnly(kDeviceBytes, vozd_fuzz::Writes::kReadOnly);
    Load(readOnly, data, size);
    MountAndWalk(&readOnly, false);
    if (readOnly.WritesTried() != 0) {
        std::abort();  // a read-only device was written
    }
    vozd_fuzz::PagedImage writable(kDeviceBytes, vozd_fuzz::Writes::kKept);
    Load(writable, data, size);
    MountAndWalk(&writable, true);
    return 0;
}
