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

#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vhd/vhddisk.h"

namespace {

imagemgm_fuzz::ScratchFile& HarnessServices() {
    static imagemgm_fuzz::ScratchFile s = imagemgm_fuzz::MakeScratchFile("vhd_fuzz", ".vhd");
    return s;
}

imagemgm::ImageParam Param() {
    // A log that prints nothing still runs the trace of the header and the
    // locators, which reads the file.
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    return {p.mm, p.log, HarnessServices().files, nullptr, nullptr, nullptr};
}

// A new image of `sectors` with a few sectors written; a child of `parent`
// when one is given. Left open for the caller.
imagemgm::ImageDisk* Make(const std::string& path, uint64_t sectors, uint32_t kind, uint32_t app,
                          imagemgm::ImageDisk* parent) {
    imagemgm::ImageParam param = Param();
    param.log = nullptr;  // the seeds are made untraced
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
    imagemgm_fuzz::WriteSeedFiles(dir,
                                  {imagemgm_fuzz::ReadWholeFile(p), imagemgm_fuzz::ReadWholeFile(c),
                                   imagemgm_fuzz::ReadWholeFile(f)});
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
    imagemgm_fuzz::ScratchFile& s = HarnessServices();
    if (!imagemgm_fuzz::WriteSeedFile(s.path, data, size)) {
        return 0;
    }
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* disk =
        imagemgm_fuzz::OpenOrTrap(&param, imagemgm::kFormatVhd, s.path, imagemgm::kOpenNoParents);
    if (disk != nullptr) {
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        const uint64_t bytes = info.size * 512;
        imagemgm_fuzz::ReadSpread(disk, bytes, 64);
        uint64_t run = 0;
        bool allocated = false;
        if (bytes != 0) {
            disk->GetAllocRange(0, info.size, 1, &run, &allocated);
        }
        imagemgm_fuzz::WriteMiddleAndEnd(disk, bytes, 100);
        disk->Close();
    }
    ::unlink(s.path.c_str());
    return 0;
}
