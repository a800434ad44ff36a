// libFuzzer harness over opening VHD images: the footer (at the end, one
// byte early, or the copy at offset 0), the dynamic header, its locators and
// the block table, and their trace. The input is the image file; it is opened read-write
// without its parents, read at 64 places, and written once in the middle
// and once at the end of the disk.
//
// Run with -seed_images=DIR first to write seed images into DIR: fixed,
// dynamic and differencing ones, made by the image manager itself.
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
#include "imagemgm/vhd/vhddisk.h"

namespace {

struct Services {
    api::IMemoryManager* mm;
    testing_fileio::PosixFileIo* files;
    std::string dir;
    std::string path;
};

Services& HarnessServices() {
    static Services s = [] {
        Services v{};
        v.mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        v.files = new testing_fileio::PosixFileIo;
        const char* dir = std::getenv("TMPDIR");
        v.dir = dir != nullptr ? dir : "/tmp";
        v.path = v.dir + "/orv_vhd_fuzz_" + std::to_string(::getpid()) + ".vhd";
        return v;
    }();
    return s;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(f);
    return bytes;
}

// A new image of `sectors` with a few sectors written; a child of `parent`
// when one is given. Left open for the caller.
imagemgm::ImageDisk* Make(const std::string& path, uint64_t sectors, uint32_t kind, uint32_t app,
                          imagemgm::ImageDisk* parent) {
    Services& s = HarnessServices();
    imagemgm::ImageParam param = {s.mm, nullptr, s.files, nullptr, nullptr, nullptr};
    imagemgm::ImageCreationInfo info = {};
    info.size = sectors;
    imagemgm::VhdFormatInfo v = {};
    v.kind = kind;
    v.creatorApp = app;
    std::memcpy(&info.format, &v, sizeof v);
    imagemgm::ImageDisk* disk = nullptr;
    if (imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVhd, 0,
                                  parent != nullptr ? nullptr : &info, parent, &disk) != api::kOk) {
        return nullptr;
    }
    std::vector<uint8_t> data(3000, 0x5A);
    size_t done = 0;
    disk->WriteBytes(700, data.data(), data.size(), done, 0);
    disk->WriteBytes(sectors * 512 - 1024, data.data(), 1024, done, 0);
    return disk;
}

void WriteSeeds(const std::string& dir) {
    const std::string p = dir + "/p.tmp";
    const std::string c = dir + "/c.tmp";
    const std::string f = dir + "/f.tmp";
    imagemgm::ImageDisk* parent = Make(p, 6144, 1, imagemgm::kVhdCreatorOwn, nullptr);
    imagemgm::ImageDisk* child = parent != nullptr ? Make(c, 0, 0, 0, parent) : nullptr;
    imagemgm::ImageDisk* fixed = Make(f, 16, 0, 0x77737620, nullptr);
    if (child == nullptr || fixed == nullptr) {
        std::exit(1);
    }
    child->Close();  // and the parent
    fixed->Close();
    const std::vector<uint8_t> seeds[] = {ReadAll(p), ReadAll(c), ReadAll(f)};
    for (size_t i = 0; i < 3; ++i) {
        if (seeds[i].empty() || !imagemgm_fuzz::WriteSeedFile(dir + "/seed" + std::to_string(i),
                                                              seeds[i].data(), seeds[i].size())) {
            std::exit(1);
        }
    }
    std::remove(p.c_str());
    std::remove(c.c_str());
    std::remove(f.c_str());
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
    // A log that prints nothing still runs the trace of the header and the
    // locators, which reads the file.
    imagemgm::ImageParam param = {
        s.mm, imagemgm_fuzz::SharedProviders().log, s.files, nullptr, nullptr, nullptr};
    imagemgm::ImageDisk* disk = nullptr;
    if (imagemgm::OpenImageDisk(&param, imagemgm::kFormatVhd, s.path.c_str(),
                                imagemgm::kOpenNoParents, nullptr, 0, &disk) == api::kOk) {
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        const uint64_t bytes = info.size * 512;
        std::vector<uint8_t> buffer(64 * 1024);
        const uint64_t step = bytes / 64 + 1;
        for (uint64_t at = 0; at < bytes; at += step) {
            size_t done = 0;
            const size_t n =
                static_cast<size_t>(bytes - at < buffer.size() ? bytes - at : buffer.size());
            disk->ReadBytes(at, buffer.data(), n, done, 0);
        }
        uint64_t run = 0;
        bool allocated = false;
        if (bytes != 0) {
            disk->GetAllocRange(0, info.size, 1, &run, &allocated);
        }
        if (bytes >= 1024 && bytes <= (64u << 20)) {
            size_t done = 0;
            std::memset(buffer.data(), 0x77, 1024);
            disk->WriteBytes((bytes / 2 & ~uint64_t{511}) + 100, buffer.data(), 1024, done, 0);
            disk->WriteBytes(bytes - 512, buffer.data(), 512, done, 0);
        }
        disk->Close();
    }
    ::unlink(s.path.c_str());
    return 0;
}
