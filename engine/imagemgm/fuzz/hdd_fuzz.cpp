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

#include "core/mem_mgr.h"
#include "enginetest/posix_file_io.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"

namespace {

struct Services {
    api::IMemoryManager* mm;
    testing_fileio::PosixFileIo* files;
    std::string path;
};

Services& HarnessServices() {
    static Services s = [] {
        Services v{};
        v.mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        v.files = new testing_fileio::PosixFileIo;
        const char* dir = std::getenv("TMPDIR");
        v.path = std::string(dir != nullptr ? dir : "/tmp") + "/orv_hdd_fuzz_" +
                 std::to_string(::getpid()) + ".hdd";
        return v;
    }();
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
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (!imagemgm_fuzz::WriteSeedFile(dir + "/seed" + std::to_string(i), seeds[i].data(),
                                          seeds[i].size())) {
            std::exit(1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_images=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Services& s = HarnessServices();
    if (!imagemgm_fuzz::WriteSeedFile(s.path, data, size)) {
        return 0;
    }
    s.files->opens.clear();
    imagemgm::ImageParam param = {s.mm, nullptr, s.files, nullptr, nullptr, nullptr};
    imagemgm::ImageDisk* disk = nullptr;
    if (imagemgm::OpenImageDisk(&param, imagemgm::kFormatHdd, s.path.c_str(), 0, nullptr, 0,
                                &disk) == api::kOk) {
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        // Bounded work per input: at most 64 reads of one block each.
        const uint64_t bytes = info.size * 512;
        std::vector<uint8_t> buffer(64 * 1024);
        const uint64_t step = bytes / 64 + 1;
        for (uint64_t at = 0; at < bytes; at += step) {
            size_t done = 0;
            const size_t n =
                static_cast<size_t>(bytes - at < buffer.size() ? bytes - at : buffer.size());
            disk->ReadBytes(at, buffer.data(), n, done, 0);
        }
        if (bytes >= 1024 && bytes <= (64u << 20)) {
            size_t done = 0;
            std::memset(buffer.data(), 0x77, 1024);
            disk->WriteBytes(bytes / 2 & ~uint64_t{511}, buffer.data(), 1024, done, 0);
            disk->WriteBytes(bytes - 512, buffer.data(), 512, done, 0);
        }
        disk->Close();
    }
    ::unlink(s.path.c_str());
    return 0;
}
