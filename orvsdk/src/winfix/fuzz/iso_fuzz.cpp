// libFuzzer harness: an input is an ISO 9660 image. It is written to a
// file and extracted, whole ("/*") and by one name, into a fresh folder;
// whatever the image holds, every file written lies inside that folder and
// the call answers one of its codes.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS change it) of
// edits of a Rock Ridge image xorriso makes: its SUSP entries (NM and the
// flag that continues a name, CE and the area it names, SP, ST), the flags
// of its records (a file continued in the next extent) and their extents.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/api/result_codes.h"
#include "winfix/iso_extract.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "testing/tools.h"
#endif

namespace {

namespace fs = std::filesystem;

// The harness's folder, removed when the fuzzer exits (kept in a plain
// array: it outlives every destructor that runs at exit). In memory where
// the system has a memory file system: every extraction ends in a flush to
// the disk, which costs the time of a round many times over. Else under
// $TMPDIR.
char g_work[4096];

fs::path Work() {
    static const bool made = [] {
        std::snprintf(g_work, sizeof g_work, "/dev/shm/iso_fuzz.XXXXXX");
        if (::mkdtemp(g_work) == nullptr) {
            const char* tmp = std::getenv("TMPDIR");
            std::snprintf(g_work, sizeof g_work, "%s/iso_fuzz.XXXXXX",
                          tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
            if (::mkdtemp(g_work) == nullptr) {
                std::abort();
            }
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(g_work, ec);
        });
        return true;
    }();
    (void)made;
    return g_work;
}

bool KnownCode(uint32_t r) {
    return r == 0 || r == 0x10023 || r == 0x10062 || r == 0x10063 || r == api::kEngPathNotValid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path image = Work() / "image.iso";
    const fs::path out = Work() / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out / "inside");
    FILE* f = std::fopen(image.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size) {
        std::abort();
    }
    std::fclose(f);
    for (const char* wanted : {"/*", "/boot/vmlinuz", "/a/*"}) {
        int found = 0;
        const uint32_t r = ExtractFileFromIso(nullptr, image.c_str(), nullptr, wanted,
                                              (out / "inside" / "t").c_str(), &found, 0);
        if (!KnownCode(r)) {
            std::abort();
        }
    }
    // Nothing beside the target folder.
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().filename() != "inside") {
            std::abort();
        }
    }
    return 0;
}

#ifndef ORV_LIBFUZZER
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Where the edits go: every SUSP entry of the seed and every directory
// record's flags, extent and length.
struct Spots {
    std::vector<size_t> entries;  // the signature's first byte
    std::vector<size_t> records;  // the record's first byte
};

Spots Find(const std::vector<uint8_t>& image) {
    Spots s;
    for (size_t i = 16 * 2048; i + 4 <= image.size(); ++i) {
        const uint8_t a = image[i];
        const uint8_t b = image[i + 1];
        const bool entry = (a == 'N' && b == 'M') || (a == 'C' && b == 'E') ||
                           (a == 'P' && b == 'X') || (a == 'S' && b == 'P') ||
                           (a == 'S' && b == 'T') || (a == 'R' && b == 'R') ||
                           (a == 'T' && b == 'F');
        if (entry && image[i + 2] >= 4 && image[i + 3] == 1) {
            s.entries.push_back(i);
        }
        // A record: its length, both-endian extent and length, the version
        // ";1" of a file or an identifier length that fits.
        if (image[i] >= 34 && i + 33 < image.size() && image[i + 1] == 0 &&
            image[i + 2] == image[i + 9] && image[i + 3] == image[i + 8] &&
            image[i + 10] == image[i + 17] && 33u + image[i + 32] <= image[i]) {
            s.records.push_back(i);
        }
    }
    return s;
}

std::vector<uint8_t> Edit(std::mt19937& rng, const std::vector<uint8_t>& seed, const Spots& s) {
    std::vector<uint8_t> b = seed;
    for (int e = 1 + int(rng() % 3); e > 0; --e) {
        const uint32_t kind = rng() % 8;
        if (kind < 4 && !s.entries.empty()) {
            const size_t at = s.entries[rng() % s.entries.size()];
            switch (rng() % 5) {
                case 0:  // the entry's length
                    b[at + 2] = uint8_t(rng() % 2 == 0 ? rng() % 8 : 255 - rng() % 8);
                    break;
                case 1:  // NM's flags: continued, current, parent
                    b[at + 4] = uint8_t(1 << (rng() % 3));
                    break;
                case 2: {  // CE's block, offset or length
                    const size_t field = at + 4 + 8 * (rng() % 3);
                    static const uint32_t kValues[] = {0,    1,    16,          2047,
                                                       2048, 4096, 0xFFFFFFFFu, 0x7FFFFFFFu};
                    const uint32_t v = kValues[rng() % 8];
                    for (int i = 0; i < 4 && field + 7 < b.size(); ++i) {
                        b[field + i] = uint8_t(v >> (8 * i));
                        b[field + 7 - i] = uint8_t(v >> (8 * i));
                    }
                    break;
                }
                case 3:  // another signature in its place
                    b[at] = "NCPST"[rng() % 5];
                    b[at + 1] = "MEXPT"[rng() % 5];
                    break;
                default:
                    for (size_t i = at + 4; i < b.size() && i < at + 4 + rng() % 32; ++i) {
                        b[i] = uint8_t(rng());
                    }
                    break;
            }
        } else if (kind < 7 && !s.records.empty()) {
            const size_t at = s.records[rng() % s.records.size()];
            switch (rng() % 3) {
                case 0:
                    b[at + 25] ^= uint8_t(rng() % 2 == 0 ? 0x80 : 0x02);
                    break;
                case 1: {
                    const size_t field = at + (rng() % 2 == 0 ? 2 : 10);
                    const uint32_t v = rng() % 4 == 0 ? rng() : uint32_t(rng() % 64);
                    for (int i = 0; i < 4; ++i) {
                        b[field + i] = uint8_t(v >> (8 * i));
                        b[field + 7 - i] = uint8_t(v >> (8 * i));
                    }
                    break;
                }
                default:
                    b[at] = uint8_t(rng());
                    break;
            }
        } else {
            b[rng() % b.size()] = uint8_t(rng());
        }
    }
    return b;
}

TEST(IsoExtractFuzz, FixedBudget) {
    ORV_REQUIRE_TOOL("xorriso");
    // A tree whose names spread over continuation areas, and a folder with
    // files to take out.
    const fs::path tree = Work() / "tree";
    fs::create_directories(tree / "boot");
    fs::create_directories(tree / "a" / "b");
    const std::string longName(200, 'n');
    for (const fs::path& file : {tree / "boot" / "vmlinuz", tree / "a" / "b" / "c",
                                 tree / "a" / (longName + ".txt"), tree / (longName + " second")}) {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("data\n", f);
        std::fclose(f);
    }
    const fs::path seedPath = Work() / "seed.iso";
    ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -R -o '" + seedPath.string() + "' '" +
                           tree.string() + "' 2>/dev/null")
                              .c_str()),
              0);
    std::vector<uint8_t> seed;
    {
        FILE* f = std::fopen(seedPath.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) != 0) {
            seed.insert(seed.end(), buffer, buffer + n);
        }
        std::fclose(f);
    }
    const Spots spots = Find(seed);
    ASSERT_FALSE(spots.entries.empty());
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 1500);
    for (uint32_t i = 0; i < rounds; ++i) {
        const std::vector<uint8_t> input = Edit(rng, seed, spots);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
#endif
