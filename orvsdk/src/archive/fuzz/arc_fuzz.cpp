// An input is an archive volume and a fragment map after it (the first 4
// bytes give the map's length). The volume is opened, read block by block,
// mapped by a walk and by the map, and read by sector range: every answer
// is 0 or a code of the archive family, the volume is never written, and
// nothing crashes or reads out of bounds.
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// mutates archives made here for a fixed budget from a fixed seed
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
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "archive/arc_file.h"
#include "archive/fuzz/fuzz_harness.h"
#include "archive/hd_archive.h"
#include "archive/local_file.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>

#include "testing/tools.h"
#endif

namespace {

namespace fs = std::filesystem;

const fs::path& WorkDir() {
    return arc_fuzz::WorkDir("arcfuzz");
}

// Part files from the local file system; nobody to ask for a missing part.
uint32_t Callback(uint32_t code, void*, void*, void* result, void*) {
    switch (code & 0xFF) {
        case kArcCbCreateFile:
            *static_cast<CNAFile**>(result) = CreateArcFile();
            return 0;
        case kArcCbFindPart:
        case kArcCbFindBase:
        case kArcCbNextPart:
        case kArcCbNewMedia:
            return kNaCancelled;
        default:
            return 0;
    }
}

std::vector<uint8_t> MakeRef(const std::string& path) {
    std::vector<uint8_t> b((sizeof(imgref_) + path.size() + 3 + 3) & ~size_t{3}, 0);
    auto* r = reinterpret_cast<imgref_*>(b.data());
    r->length = uint16_t(b.size());
    std::memcpy(b.data() + imgref_::kOffTexts + 1, path.data(), path.size());
    return b;
}

archprms_ Params(imgref_* ref, bool readOnly) {
    archprms_ p{};
    p.ref = ref;
    p.partLimit = archprms_::kNoPartLimit;
    p.callback = Callback;
    p.readOnly = readOnly ? 1 : 0;
    // A key for the enciphered seeds; ignored by the others.
    std::memcpy(p.key, "fuzz", 4);
    return p;
}

bool Known(uint32_t r) {
    return r == 0 || r >> 16 == 0x0002;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool WriteAll(const fs::path& p, const uint8_t* data, size_t n) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(n));
    return bool(f);
}

// Reads sector ranges from the start, the middle and the end of what the
// header says.
std::string ReadRanges(CHDArchive* arc, const char* how) {
    static std::vector<uint8_t> buf(64 * 1024);
    const uint64_t starts[] = {0, 7, 40, 1000, ~uint64_t{0} - 4};
    for (uint64_t s : starts) {
        uint32_t done = 0;
        const uint32_t r = arc->ReadWriteSectorsFull(0, s, 100, buf.data(), &done);
        if (!Known(r)) {
            return std::string(how) + " read answered " + std::to_string(r);
        }
    }
    return {};
}

std::string FuzzOne(const uint8_t* data, size_t size) {
    const fs::path& dir = WorkDir();
    if (dir.empty()) {
        return "no work folder";
    }
    uint32_t mapLength = 0;
    if (size >= 4) {
        std::memcpy(&mapLength, data, 4);
        data += 4;
        size -= 4;
    }
    mapLength = size == 0 ? 0 : uint32_t(mapLength % (size + 1));
    const fs::path vol = dir / "a.vbf";
    const fs::path map = dir / "a.vfm";
    if (!WriteAll(vol, data, size - mapLength) ||
        !WriteAll(map, data + size - mapLength, mapLength)) {
        return "cannot write the input";
    }
    auto ref = MakeRef(vol.string());
    archprms_ p = Params(reinterpret_cast<imgref_*>(ref.data()), true);
    {
        CHDArchive arc;
        IMGHDR* copy = nullptr;
        const uint32_t r = arc.OpenArchive(&p, &copy, nullptr, nullptr, 1);
        std::free(copy);
        if (!Known(r)) {
            return "open answered " + std::to_string(r);
        }
        if (r != 0) {
            return {};
        }
        const uint64_t block = uint64_t{arc.GetHeader()->sectorsPerBlock} * arc.SectorSize();
        std::vector<uint8_t> dest(size_t(std::min<uint64_t>(block, 64u << 20)));
        // Every block takes at least a header's bytes.
        for (size_t i = 0; i <= size / imgblk_::kSize + 1; ++i) {
            imgblk_ h{};
            uint8_t* bitmap = nullptr;
            uint32_t units = 0;
            const uint32_t b = block <= (64u << 20)
                                   ? arc.SequenceReadBlock(&h, &bitmap, dest.data(), &units)
                                   : kNaBadArchive;
            if (!Known(b)) {
                return "block read answered " + std::to_string(b);
            }
            if (b != 0) {
                break;
            }
            if (i == size / imgblk_::kSize + 1) {
                return "more blocks than the volume can hold";
            }
        }
    }
    {
        CHDArchive arc;
        if (arc.OpenArchive(&p, nullptr, nullptr, nullptr, 1) == 0) {
            const uint32_t r = arc.DirectAccessInit();
            if (!Known(r)) {
                return "walk answered " + std::to_string(r);
            }
            if (std::string why = ReadRanges(&arc, "walked"); !why.empty()) {
                return why;
            }
        }
    }
    {
        CHDArchive arc;
        if (arc.OpenArchive(&p, nullptr, nullptr, nullptr, 1) == 0) {
            CLinFile f;
            if (f.OpenCreateFile(map.c_str(), kNaOpenExisting, kNaRead, 0) == 0) {
                const uint32_t r = arc.DirectAccessLoadPFM(&f);
                if (!Known(r)) {
                    return "map load answered " + std::to_string(r);
                }
                if (std::string why = ReadRanges(&arc, "mapped"); !why.empty()) {
                    return why;
                }
            }
        }
    }
    const auto after = ReadAll(vol);
    if (after.size() != size - mapLength || !std::equal(after.begin(), after.end(), data)) {
        return "a reader changed the volume";
    }
    return {};
}

}  // namespace

#ifdef ORV_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return arc_fuzz::Report("arc", FuzzOne(data, size));
}

#else

namespace {

// A small archive at a level (signed, enciphered when asked) followed by
// its map, in the fuzzer's input form.
std::string Seed(const fs::path& dir, uint8_t level, bool sign, bool key) {
    const fs::path vol = dir / "seed.vbf";
    auto ref = MakeRef(vol.string());
    archprms_ p = Params(reinterpret_cast<imgref_*>(ref.data()), false);
    p.level = level;
    if (!key) {
        p.key[0] = 0;
    }
    std::vector<uint8_t> hb(2048, 0);
    auto* h = reinterpret_cast<IMGHDR*>(hb.data());
    h->headerLength = 2048;
    h->varLength = 100;
    h->sectorsPerBlock = 16;
    h->optionFlags = sign ? IMGHDR::kOptSigned : 0;
    {
        CHDArchive arc;
        EXPECT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), 0u);
        std::vector<uint8_t> data(16 * 512);
        for (uint32_t b = 0; b < 3; ++b) {
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = uint8_t(b == 1 ? (i / 700) : (i * 31 + b) >> 3);
            }
            uint8_t bitmap[1] = {uint8_t(b == 2 ? 0x05 : 0x0F)};
            imgblk_ blk{};
            blk.flags = uint8_t(imgblk_::kFlagBitmap | (level != 0 ? imgblk_::kFlagCompressed : 0));
            blk.start = b == 2 ? 80 : b * 16;
            blk.units = 4;
            blk.sectorsPerUnit = 4;
            uint32_t units = 0;
            EXPECT_EQ(arc.SequenceWriteBlock(&blk, bitmap, data.data(), &units), 0u);
        }
    }
    p.readOnly = 1;
    CHDArchive arc;
    EXPECT_EQ(arc.OpenArchive(&p, nullptr, nullptr, nullptr, 1), 0u);
    EXPECT_EQ(arc.DirectAccessInit(), 0u);
    CLinFile f;
    const fs::path map = dir / "seed.vfm";
    EXPECT_EQ(f.OpenCreateFile(map.c_str(), kNaCreate, kNaReadWrite, 0), 0u);
    EXPECT_EQ(arc.DirectAccessSavePFM(&f), 0u);
    f.CloseFile();
    const auto v = ReadAll(vol);
    const auto m = ReadAll(map);
    std::string input(4, '\0');
    const uint32_t n = uint32_t(m.size());
    std::memcpy(input.data(), &n, 4);
    input.append(v.begin(), v.end());
    input.append(m.begin(), m.end());
    return input;
}

TEST(ArcFuzz, MutatedArchivesAndMaps) {
    plat::testing::TempDir dir;
    struct Kind {
        uint8_t level;
        bool sign, key;
    } kinds[] = {{0, true, false},
                 {1, false, false},
                 {6, true, false},
                 {10, false, false},
                 {6, false, true}};
    std::vector<std::string> seeds;
    for (const Kind& k : kinds) {
        seeds.push_back(Seed(dir.path(), k.level, k.sign, k.key));
        ASSERT_EQ(arc_fuzz::FuzzInput(FuzzOne, seeds.back()), "");
    }
    arc_fuzz::MutationRounds(FuzzOne, seeds, [](std::string& input, std::mt19937& rng) {
        uint32_t mapLength = 0;
        std::memcpy(&mapLength, input.data(), 4);
        const size_t volEnd = input.size() - mapLength;
        // Where the fields lie: the volume header, the first block, the map.
        const size_t regions[][2] = {
            {4, 4 + 1240}, {4 + 2048, 4 + 2048 + 200}, {volEnd, input.size()}};
        const auto& region = regions[rng() % 3];
        const size_t span = std::max<size_t>(1, region[1] - region[0]);
        switch (rng() % 4) {
            case 0:  // a few bytes anywhere
                for (int k = int(rng() % 4); k >= 0; --k) {
                    input[4 + rng() % (input.size() - 4)] = char(rng());
                }
                break;
            case 1:  // a byte of a header, a block header or the map
                input[region[0] + rng() % span] = char(rng());
                break;
            case 2:  // the volume cut short (the map moves with it)
                input.erase(4 + rng() % (volEnd - 4), rng() % 4096);
                break;
            default: {  // a field set to an edge
                const size_t at = std::min(region[0] + rng() % span, input.size() - 8);
                const uint64_t edges[] = {0, 1, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, ~uint64_t{0}, 95};
                const uint64_t v = edges[rng() % 7];
                std::memcpy(&input[at], &v, size_t{1} << (rng() % 4));
            }
        }
    });
}

}  // namespace

#endif
