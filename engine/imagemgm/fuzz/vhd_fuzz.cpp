// libFuzzer harness over opening VHD images: the footer (at the end, one
// byte early, or the copy at offset 0), the dynamic header, its locators and
// the block table, and their trace. The input is the image file; it is opened read-write
// without its parents, read at 64 places, and written once in the middle
// and once at the end of the disk.
//
// Run with -seed_images=DIR first to write seed images into DIR: fixed,
// dynamic and differencing ones, made by the image manager itself.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of edits of those seeds, at the footer's, the dynamic
// header's, the locators' and the block table's fields, half of them with
// fresh checksums so that they reach what the checksums guard.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagemgm/fuzz/fuzz_budget.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vhd/vhddisk.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>
#endif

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

#ifndef ORV_LIBFUZZER
namespace {

// The fields of a footer at `base` (or `base` bytes before the end).
void FooterFields(size_t base, bool fromEnd, std::vector<imagemgm_fuzz::Field>* f) {
    const auto at = [&](size_t offset) { return fromEnd ? base - offset : base + offset; };
    for (const auto& [offset, width] : {std::pair<size_t, uint32_t>{16, 8},
                                        {40, 8},
                                        {48, 8},
                                        {56, 4},
                                        {57, 1},
                                        {59, 1},
                                        {60, 4},
                                        {28, 4}}) {
        f->push_back({at(offset), width, true, fromEnd});
    }
}

std::vector<imagemgm_fuzz::Field> VhdFields() {
    std::vector<imagemgm_fuzz::Field> f;
    FooterFields(512, true, &f);  // the footer
    FooterFields(0, false, &f);   // its copy at 0
    for (const auto& [offset, width] :
         {std::pair<size_t, uint32_t>{8, 8}, {16, 8}, {28, 4}, {32, 4}}) {
        f.push_back({512 + offset, width, true, false});
    }
    for (size_t slot = 0; slot < 8; ++slot) {
        const size_t loc = 512 + 576 + slot * 24;
        f.push_back({loc, 4, true, false});
        f.push_back({loc + 8, 4, true, false});
        f.push_back({loc + 16, 8, true, false});
    }
    for (size_t entry = 0; entry < 16; ++entry) {
        f.push_back({1536 + entry * 4, 4, true, false});
    }
    return f;
}

// Stamps the checksums an edit broke: the footer at the end, its copy at 0
// and the dynamic header, each when it has its cookie.
void Restamp(std::vector<uint8_t>* b) {
    auto stamp = [b](size_t at, uint32_t length, uint32_t skip, const char* cookie) {
        if (at + length > b->size() || std::memcmp(b->data() + at, cookie, 8) != 0) {
            return;
        }
        const uint32_t sum = imagemgm::VhdChecksum(b->data() + at, length, skip);
        for (int i = 0; i < 4; ++i) {
            (*b)[at + skip + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
        }
    };
    if (b->size() >= 512) {
        stamp(b->size() - 512, 512, 64, "conectix");
    }
    stamp(0, 512, 64, "conectix");
    stamp(512, 1024, 36, "cxsparse");
}

TEST(VhdFuzz, FixedBudget) {
    char dir[] = "/tmp/orv_vhd_fuzz_seeds.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    WriteSeeds(dir);
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 0; i < 3; ++i) {
        const std::string path = std::string(dir) + "/seed" + std::to_string(i);
        seeds.push_back(imagemgm_fuzz::ReadWholeFile(path));
        ::unlink(path.c_str());
    }
    ::rmdir(dir);
    const std::vector<imagemgm_fuzz::Field> fields = VhdFields();
    std::mt19937 rng(imagemgm_fuzz::EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = imagemgm_fuzz::EnvNumber("ORV_FUZZ_ROUNDS", 1500);
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input = imagemgm_fuzz::Edit(rng, seeds[rng() % seeds.size()], fields);
        if (rng() % 2 == 0) {
            Restamp(&input);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
#endif
