// An input is a cabinet file. Each of the harness's names is probed and
// then extracted into an empty folder: the result is one of the reader's
// codes, a probe writes nothing, a success leaves exactly the named file
// and a failure leaves the folder empty.
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// mutates gcab's cabinets for a fixed budget from a fixed seed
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

#include "archive/cab_extract.h"
#include "archive/fuzz/fuzz_harness.h"
#include "core/api/result_codes.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>

#include "archive/testing/cab_support.h"
#endif

namespace {

namespace fs = std::filesystem;

// The names the seeds hold; mutations of their bytes reach others.
const char* const kNames[] = {"a.sys", "B.TXT", "empty.inf"};

const fs::path& WorkDir() {
    return arc_fuzz::WorkDir("cabfuzz");
}

bool Known(uint32_t r) {
    return r == 0 || r == api::kEngRead || r == api::kEngCannotOpen || r == kBioErrInternal ||
           r == api::kEngWrite || r == api::kEngNoMemory;
}

size_t Entries(const fs::path& dir) {
    std::error_code e;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, e); !e && it != fs::directory_iterator();
         it.increment(e)) {
        ++n;
    }
    return n;
}

// Empty when every rule held, else what went wrong.
std::string FuzzOne(const uint8_t* data, size_t size) {
    const fs::path& dir = WorkDir();
    if (dir.empty()) {
        return "no work folder";
    }
    const fs::path cab = dir / "in.cab";
    const fs::path out = dir / "out";
    {
        std::ofstream f(cab, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        if (!f) {
            return "cannot write the input";
        }
    }
    for (const char* name : kNames) {
        std::error_code e;
        fs::remove_all(out, e);
        fs::create_directories(out, e);
        const uint32_t probe =
            ExtractFileFromCab(nullptr, cab.c_str(), nullptr, nullptr, name, nullptr);
        if (!Known(probe)) {
            return "probe of " + std::string(name) + " answered " + std::to_string(probe);
        }
        const uint32_t r =
            ExtractFileFromCab(nullptr, cab.c_str(), nullptr, out.c_str(), name, "x.out");
        if (!Known(r)) {
            return "extraction of " + std::string(name) + " answered " + std::to_string(r);
        }
        const size_t n = Entries(out);
        if (r == 0 && (n != 1 || !fs::is_regular_file(out / "x.out"))) {
            return "a success left " + std::to_string(n) + " entries";
        }
        if (r != 0 && n != 0) {
            return "a failure left " + std::to_string(n) + " entries";
        }
        // A file the probe does not find cannot be extracted.
        if (probe != 0 && r == 0) {
            return "extracted what the probe did not find";
        }
    }
    return {};
}

}  // namespace

#ifdef ORV_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return arc_fuzz::Report("cab", FuzzOne(data, size));
}

#else

namespace {

TEST(CabFuzz, MutatedCabinets) {
    ORV_REQUIRE_TOOL("gcab");
    plat::testing::TempDir dir;
    std::vector<std::string> seeds(2);
    for (int z = 0; z < 2; ++z) {
        const std::string path = dir / ("seed" + std::to_string(z) + ".cab");
        cab_test::MakeCab(path, z == 1,
                          {{"a.sys", cab_test::Noise(3000, 5)},
                           {"B.TXT", cab_test::Text(40000)},
                           {"empty.inf", ""}});
        seeds[z] = plat::testing::ReadFile(path);
        ASSERT_FALSE(seeds[z].empty());
        ASSERT_EQ(arc_fuzz::FuzzInput(FuzzOne, seeds[z]), "");
    }
    arc_fuzz::MutationRounds(FuzzOne, seeds, [](std::string& input, std::mt19937& rng) {
        switch (rng() % 4) {
            case 0:  // a few bytes anywhere
                for (int k = int(rng() % 4); k >= 0; --k) {
                    input[rng() % input.size()] = char(rng());
                }
                break;
            case 1:  // a byte of the headers and file entries
                input[rng() % std::min<size_t>(input.size(), 160)] = char(rng());
                break;
            case 2:  // cut short
                input.resize(rng() % input.size());
                break;
            default: {  // a 16- or 32-bit field of the headers set to an edge
                const size_t at = rng() % std::min<size_t>(input.size() - 4, 120);
                const uint32_t edges[] = {0, 1, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x8000};
                const uint32_t v = edges[rng() % 6];
                std::memcpy(&input[at], &v, (rng() & 1) ? 2 : 4);
            }
        }
    });
}

}  // namespace

#endif
