// An input is an ISO image handed to the WinPE patcher. The open answers 0,
// 22 or 5; an opened image takes a few names and reads whole: every answer
// is one of the patcher's codes, nothing is read or written outside the
// buffer (ASan), and sectors that are neither the image's nor the root's
// stay as the caller left them.
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// mutates xorriso's and genisoimage's images for a fixed budget from a fixed seed
// (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS change them).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "archive/fuzz/fuzz_harness.h"
#include "archive/winpe.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>

#include "platform/testing/tools.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSector = 2048;
constexpr uint32_t kExtraSectors = 64;

uint32_t g_opened = 0;  // inputs that opened: the mutations must reach the adds

const fs::path& WorkDir() {
    return arc_fuzz::WorkDir("winpefuzz");
}

bool Known(int r) {
    return r == 0 || r == 22 || r == 12 || r == 5;
}

// Empty when every rule held, else what went wrong.
std::string FuzzOne(const uint8_t* data, size_t size) {
    const fs::path& dir = WorkDir();
    if (dir.empty()) {
        return "no work folder";
    }
    const fs::path iso = dir / "in.iso";
    {
        std::ofstream f(iso, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        if (!f) {
            return "cannot write the input";
        }
    }
    const uint32_t sectors = uint32_t(size / kSector) + kExtraSectors;
    winpe_iso* image = nullptr;
    const int opened = winpe_open(iso.c_str(), &image, sectors);
    if (!Known(opened) || opened == 12) {
        return "open answered " + std::to_string(opened);
    }
    if (opened != 0) {
        return image == nullptr ? "" : "a failed open handed out an image";
    }
    ++g_opened;
    std::string why;
    if (image->records.size() < 2 || image->rootSectors == 0 || image->imageSectors > sectors) {
        why = "an opened image breaks its own rules";
    }
    uint32_t block = 0;
    uint32_t size32 = 20 * kSector;
    const int adds[] = {
        winpe_add_memory_file(image, "ARC.000;1", 3 * kSector + 1, &block),
        winpe_add_archive_file(image, "ARC.001;1", &size32, &block),
        winpe_add_onclose_file(image, "INFO.TXT;1", 100, &block),
        winpe_add_memory_file(image, "ARC.000;1", 1, &block),
    };
    for (int r : adds) {
        if (why.empty() && (!Known(r) || r == 5)) {
            why = "an add answered " + std::to_string(r);
        }
    }
    if (why.empty() && adds[3] != 22) {
        why = "a name was added twice";
    }
    const uint32_t rootAt = winpe_root_sector(image);
    const uint64_t total = std::max<uint64_t>(sectors, uint64_t(rootAt) + image->rootSectors);
    if (why.empty() && total > sectors + uint64_t(image->rootSectors)) {
        why = "the root lies beyond the medium";
    }
    if (why.empty()) {
        std::vector<uint8_t> buffer(total * kSector, 0xA5);
        const int r = winpe_read(image, buffer.data(), 0, uint32_t(total));
        if (r != 0) {
            why = "a read answered " + std::to_string(r);
        }
        for (uint64_t s = image->imageSectors; why.empty() && s < total; ++s) {
            if (s >= rootAt && s < uint64_t(rootAt) + image->rootSectors) {
                continue;
            }
            const uint8_t* p = buffer.data() + s * kSector;
            if (std::any_of(p, p + kSector, [](uint8_t b) { return b != 0xA5; })) {
                why = "sector " + std::to_string(s) + " outside the image was written";
            }
        }
    }
    winpe_close(image);
    return why;
}

}  // namespace

#ifdef ORV_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return arc_fuzz::Report("winpe", FuzzOne(data, size));
}

#else

namespace {

TEST(WinpeFuzz, MutatedImages) {
    ORV_REQUIRE_TOOL("xorriso", "genisoimage");
    plat::testing::TempDir dir;
    const std::string src = dir / "src";
    ASSERT_EQ(plat::testing::RunShell("mkdir -p " + src + "/SUB/DEEP && head -c 2048 /dev/zero > " +
                                      src + "/BOOT.IMG && seq 1 500 > " + src +
                                      "/SUB/DEEP/A.TXT && for i in $(seq 1 30); do echo $i > " +
                                      src + "/FILE_NUMBER_$i.TXT; done"),
              0);
    std::vector<std::string> seeds(2);
    for (int z = 0; z < 2; ++z) {
        const std::string path = dir / ("seed" + std::to_string(z) + ".iso");
        // Rock Ridge records from xorriso, plain ones from genisoimage.
        const std::string maker = z == 0 ? "xorriso -as mkisofs -no-pad" : "genisoimage -quiet";
        ASSERT_EQ(plat::testing::RunShell(maker + " -b BOOT.IMG -no-emul-boot -o " + path + " " +
                                          src + " 2>/dev/null"),
                  0);
        seeds[z] = plat::testing::ReadFile(path);
        ASSERT_FALSE(seeds[z].empty());
        ASSERT_EQ(arc_fuzz::FuzzInput(FuzzOne, seeds[z]), "");
    }
    ASSERT_NO_FATAL_FAILURE(
        arc_fuzz::MutationRounds(FuzzOne, seeds, [](std::string& input, std::mt19937& rng) {
            // The root's sector, from the seed's descriptor.
            uint32_t root = 0;
            std::memcpy(&root, &input[16 * kSector + 158], 4);
            const size_t rootAt = std::min<size_t>(size_t(root) * kSector, input.size() - kSector);
            switch (rng() % 5) {
                case 0:  // a few bytes of the descriptors
                    for (int k = int(rng() % 4); k >= 0; --k) {
                        input[16 * kSector + rng() % (3 * kSector)] = char(rng());
                    }
                    break;
                case 1:  // a few bytes of the root's records
                    for (int k = int(rng() % 4); k >= 0; --k) {
                        input[rootAt + rng() % kSector] = char(rng());
                    }
                    break;
                case 2:  // cut short
                    input.resize(rng() % input.size());
                    break;
                case 3: {  // a field of the primary descriptor set to an edge
                    const size_t fields[] = {80,  120, 128, 132, 140, 148,
                                             156, 158, 162, 166, 170, 181};
                    const size_t at = 16 * kSector + fields[rng() % 12];
                    const uint32_t edges[] = {0,          1,          19,    0xFFFF,
                                              0x7FFFFFFF, 0xFFFFFFFF, 0x800, 0x200};
                    const uint32_t v = edges[rng() % 8];
                    std::memcpy(&input[at], &v, (rng() & 1) ? 2 : 4);
                    break;
                }
                default: {  // a record's length, name length or extent
                    const size_t at = rootAt + rng() % (kSector - 40);
                    const size_t offsets[] = {0, 2, 10, 25, 32};
                    const uint32_t edges[] = {0, 1, 33, 34, 255, 0xFFFFFFFF, 19, 0x8000};
                    const uint32_t v = edges[rng() % 8];
                    std::memcpy(&input[at + offsets[rng() % 5]], &v, (rng() & 1) ? 1 : 4);
                }
            }
        }));
    EXPECT_GT(g_opened, arc_fuzz::Rounds() / 5);
}

}  // namespace

#endif
