// libFuzzer harness over the vvhd records and open path. The input is a run
// byte, the main file's length (u32), the main file and the extent file.
// The run byte: bit 0 opens with the seeds' key, else with none; bit 1
// read-only; bit 2 renews the disk information's checksums first, so that
// what lies behind them is reached; bit 3 raw access. An image that opens
// is read whole, mapped, its blocks checked and fetched raw, one sector is
// written, and the image is closed.
//
// Run with -seed_images=DIR first to write seed images (plain, compressed,
// enciphered and self-describing, split into parts) into DIR.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/posix_file_io.h"
#include "hash/api/hash.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vvhd/vvhd_disk.h"

namespace {

using namespace imagemgm;

constexpr char kKey[] = "fuzz-vvhd-key";
constexpr uint64_t kSectors = 0x4000;

struct Services : imagemgm_fuzz::Providers {
    testing_fileio::PosixFileIo* files;
    api::IHash* crc32c;
};

Services& HarnessServices() {
    static Services s = [] {
        Services v{};
        static_cast<imagemgm_fuzz::Providers&>(v) = imagemgm_fuzz::SharedProviders();
        v.files = new testing_fileio::PosixFileIo();
        v.hashes->CreateProvider(api::kHashCrc32c, &v.crc32c);
        return v;
    }();
    return s;
}

// The folder of a run's main and extent files.
std::string ScratchDir() {
    return imagemgm_fuzz::ScratchPath("vvhd_fuzz");
}

void WriteSeed(const std::string& dir, const char* name, uint32_t compress, uint32_t cipher,
               uint32_t flags, uint64_t maxPart) {
    Services& s = HarnessServices();
    const std::string work = imagemgm_fuzz::MakeScratchDir(ScratchDir() + "_seed");
    const std::string path = work + "/f.vvhd";
    ImageCreationInfo info = {};
    info.size = kSectors;
    VvhdFormatInfo v = {};
    v.blockSize = 16384;
    v.compressId = compress;
    v.compressLevel = 6;
    v.cipherWord = cipher;
    v.diskFlags = flags;
    v.maxPartSize = maxPart;
    std::memcpy(&info.format, &v, sizeof v);
    ImageParam param = imagemgm_fuzz::FullParam(s.files);
    ImageDisk* disk = nullptr;
    if (CreateImageDisk(&param, path.c_str(), const_cast<char*>(kKey), sizeof kKey - 1, kFormatVvhd,
                        0, &info, nullptr, &disk) != api::kOk) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> data(3 * 16384);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i < data.size() / 2 ? i * 31 : 'a' + i % 7);
    }
    size_t done = 0;
    disk->WriteBytes(0, data.data(), data.size(), done, 0);
    disk->WriteBytes(40 * 16384 + 1024, data.data(), 512, done, 0);
    disk->Close();
    const std::vector<uint8_t> main = imagemgm_fuzz::ReadWholeFile(path);
    const std::vector<uint8_t> extent = imagemgm_fuzz::ReadWholeFile(work + "/f_e00.vbe");
    std::vector<uint8_t> seed(5, 0);
    seed[0] = uint8_t(cipher != 0 ? 1 : 0);
    base::StoreLe32(seed.data() + 1, uint32_t(main.size()));
    seed.insert(seed.end(), main.begin(), main.end());
    seed.insert(seed.end(), extent.begin(), extent.end());
    std::system(("rm -rf '" + work + "'").c_str());
    imagemgm_fuzz::WriteSeedFile(dir + "/" + name, seed.data(), seed.size());
}

void WriteSeeds(const std::string& dir) {
    WriteSeed(dir, "plain", 0, 0, 0, 0);
    WriteSeed(dir, "zlib", 1, 0, 0, 0);
    WriteSeed(dir, "cipher", 0, 0x10002, 0, 0);
    WriteSeed(dir, "described", 2, 4, 0x8, 0);
    WriteSeed(dir, "parts", 0, 0, 0, 65536);
}

// The scratch files of one run, and any part files a run made.
void Clean(const std::string& dir) {
    std::remove((dir + "/f.vvhd").c_str());
    std::remove((dir + "/f_e00.vbe").c_str());
    for (int n = 1; n < 100; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/f_e00.v%02d", n);
        if (std::remove((dir + name).c_str()) != 0) {
            break;
        }
    }
    ::rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_images=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    Services& s = HarnessServices();
    const uint8_t mode = data[0];
    const size_t mainLength = base::LoadLe32(data + 1);
    if (mainLength > size - 5) {
        return 0;
    }
    std::vector<uint8_t> main(data + 5, data + 5 + mainLength);
    if ((mode & 4) != 0) {
        imagemgm_fuzz::RenewLeadingChecksums(s.crc32c, &main);
    }
    const std::string dir = imagemgm_fuzz::MakeScratchDir(ScratchDir());
    const std::string path = dir + "/f.vvhd";
    if (!imagemgm_fuzz::WriteSeedFile(path, main.data(), main.size()) ||
        !imagemgm_fuzz::WriteSeedFile(dir + "/f_e00.vbe", data + 5 + mainLength,
                                      size - 5 - mainLength)) {
        return 0;
    }
    ImageParam param = imagemgm_fuzz::FullParam(s.files);
    const bool keyed = (mode & 1) != 0;
    uint32_t flags = (mode & 2) != 0 ? kOpenReadOnly : 0;
    flags |= (mode & 8) != 0 ? kVvhdRawAccess : 0;
    ImageDisk* disk = imagemgm_fuzz::OpenOrTrap(
        &param, kFormatVvhd, path, flags, keyed ? kKey : nullptr, keyed ? sizeof kKey - 1 : 0);
    if (disk == nullptr) {
        Clean(dir);
        return 0;
    }
    ImageInfo info;
    disk->GetInfo(&info);
    // The image names sizes; only a small disk is read whole.
    const uint64_t bytes = info.size * info.sectorSize;
    std::vector<uint8_t> buffer(256 * 1024);
    for (uint64_t at = 0; at < bytes && at < 16 * buffer.size(); at += buffer.size()) {
        size_t done = 0;
        const size_t n = bytes - at < buffer.size() ? size_t(bytes - at) : buffer.size();
        disk->ReadBytes(at, buffer.data(), n, done, 0);
        if (done > n) {
            __builtin_trap();
        }
    }
    uint64_t run = 0;
    bool allocated = false;
    for (uint64_t sector = 0; sector < info.size && sector < 4096;) {
        if (disk->GetAllocRange(sector, info.size - sector, 4, &run, &allocated) != api::kOk ||
            run == 0) {
            break;
        }
        sector += run;
    }
    for (uint64_t block = 0; block < 8; ++block) {
        uint8_t ask[16] = {};
        base::StoreLe64(ask + 8, block);
        uint32_t state = 0;
        size_t returned = 0;
        disk->IoControl(kVvhdCheckBlock, ask, 16, &state, 4, &returned);
        if (disk->IoControl(kVvhdGetRawBlock, ask, 16, buffer.data(), uint32_t(buffer.size()),
                            &returned) == api::kOk) {
            if (returned > buffer.size()) {
                __builtin_trap();
            }
            disk->IoControl(kVvhdSaveRawBlock, buffer.data(), uint32_t(returned), nullptr, 0,
                            &returned);
        }
    }
    uint8_t range[24] = {};
    base::StoreLe64(range + 8, info.size);
    base::StoreLe32(range + 16, 2);
    uint8_t answer[16];
    size_t returned = 0;
    disk->IoControl(kVvhdAllocRange, range, sizeof range, answer, sizeof answer, &returned);
    std::vector<uint8_t> sector(512, 0x5A);
    size_t done = 0;
    if (bytes > 8192) {
        disk->WriteBytes(4096, sector.data(), sector.size(), done, 0);
    }
    disk->Close();
    Clean(dir);
    return 0;
}
