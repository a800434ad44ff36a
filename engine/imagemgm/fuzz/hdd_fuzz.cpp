// libFuzzer harness over opening HDD images. The input is the image file; it
// is opened read-write under the name "*.hdd" (so that a headerless input is
// taken as a plain image too), every block is read, and one write lands in
// the middle and one at the end of the disk.
//
// Run with -seed_images=DIR first to write small seed images into DIR.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"

namespace {

imagemgm_fuzz::ScratchFile& HarnessServices() {
    static imagemgm_fuzz::ScratchFile s = imagemgm_fuzz::MakeScratchFile("hdd_fuzz", ".hdd");
    return s;
}

void Put(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A sparse image of `sectors` with block size `block`, its first `mapped`
// blocks stored.
std::vector<uint8_t> Sparse(const char* signature, uint32_t sectors, uint32_t block,
                            uint32_t mapped) {
    const uint32_t entries = (sectors + block - 1) / block;
    const uint32_t area = (entries * 4 + 64 + 511) / 512;
    std::vector<uint8_t> b(size_t{area} * 512 + size_t{mapped} * block * 512, 0);
    std::memcpy(b.data(), signature, 16);
    Put(b, 16, 2);
    Put(b, 20, 16);
    Put(b, 24, sectors / 1008 + 1);
    Put(b, 28, block);
    Put(b, 32, entries);
    Put(b, 36, sectors);
    const bool ext = signature[6] == 'F';
    for (uint32_t i = 0; i < mapped; ++i) {
        const uint32_t at = area + i * block;
        Put(b, 64 + 4 * i, ext ? at / block : at);
        std::memset(b.data() + size_t{at} * 512, 'a' + static_cast<int>(i), size_t{block} * 512);
    }
    return b;
}

void WriteSeeds(const std::string& dir) {
    const std::vector<std::vector<uint8_t>> seeds = {
        Sparse("WithoutFreeSpace", 2000, 63, 3),
        Sparse("WithoutFreeSpace", 700, 7, 9),
        Sparse("WithouFreSpacExt", 256, 8, 2),
        std::vector<uint8_t>(1024, 'x'),
    };
    imagemgm_fuzz::WriteSeedFiles(dir, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_images=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imagemgm_fuzz::ScratchFile& s = HarnessServices();
    if (!imagemgm_fuzz::WriteSeedFile(s.path, data, size)) {
        return 0;
    }
    s.files->opens.clear();
    imagemgm::ImageParam param = {
        imagemgm_fuzz::SharedProviders().mm, nullptr, s.files, nullptr, nullptr, nullptr};
    imagemgm::ImageDisk* disk = imagemgm_fuzz::OpenOrTrap(&param, imagemgm::kFormatHdd, s.path, 0);
    if (disk != nullptr) {
        imagemgm_fuzz::ReadWriteClose(disk, 64);
    }
    ::unlink(s.path.c_str());
    return 0;
}
