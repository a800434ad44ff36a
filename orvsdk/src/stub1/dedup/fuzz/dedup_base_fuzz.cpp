// Base files from the fuzzer: the input is either a whole file or an edit
// spliced into a small valid base, so that most inputs get past the header
// into the names and records. The loader must answer 0, 0x10022, 0x10042 or
// 0x10062 and never crash; a base it accepts is saved and loaded again,
// which must give the same names and records.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of inputs from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "base/byte_order.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/model_root.h"
#include "zodure/layout_ini.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

// A base of two names and three records.
std::string ValidBase() {
    std::string b(660, '\0');
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    base::StoreLe32(p, 0x3A464244);
    base::StoreLe32(p + 4, 0x20);
    base::StoreLe64(p + 136, 3);
    base::StoreLe32(p + 144, 2);
    for (const char* name : {"dedup_data_202701010800_00000000000000a1.zove", "second.zove"}) {
        std::string field(1024, '\0');
        std::memcpy(field.data(), name, std::strlen(name));
        b += field;
    }
    for (int i = 0; i < 3; ++i) {
        std::string r(48, '\0');
        for (int k = 0; k < 32; ++k) {
            r[k] = char(i * 40 + k);
        }
        r[32] = char(i);
        r[40] = 1;
        r[44] = char(i & 1);
        b += r;
    }
    return b;
}

std::string TempPath(const char* stem) {
    const char* tmp = std::getenv("TMPDIR");
    std::string p =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + stem + "_XXXXXX";
    std::vector<char> name(p.begin(), p.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
    }
    return std::string(name.data());
}

const std::string& InputPath() {
    static const std::string path = TempPath("dedup_base_fuzz");
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(InputPath().c_str()); });
    (void)removal;
    return path;
}
const std::string& SavedPath() {
    static const std::string path = TempPath("dedup_base_fuzz_saved");
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(SavedPath().c_str()); });
    (void)removal;
    return path;
}

// Mode byte even: the rest is the file. Odd: two bytes of offset and one
// of length choose what of the valid base the rest replaces.
std::string FileOf(const uint8_t* data, size_t size) {
    if (size == 0 || (data[0] & 1) == 0) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    std::string base = ValidBase();
    if (size < 4) {
        return base;
    }
    const size_t at = (size_t(data[1]) << 8 | data[2]) % base.size();
    const size_t cut = std::min<size_t>(data[3], base.size() - at);
    base.replace(at, cut, reinterpret_cast<const char*>(data + 4), size - 4);
    return base;
}

uint32_t Load(VOZDFileBlockDedupServer& s, const std::string& path) {
    CNAFile* file = CreateArcFile();
    if (file == nullptr || file->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        std::abort();
    }
    const uint32_t r = s.LoadSaveBaseFile(file, false);
    file->CloseFile();
    delete file;
    return r;
}

void RunOne(const uint8_t* data, size_t size) {
    static const bool settled = [] {
        // The settings the service reads, without a settings file.
        SetLayoutDefaults(&CModelRoot::m_Layout);
        t_Layout__& l = CModelRoot::m_Layout;
        l.set_u64(layout::kOffOptions64,
                  l.u64(layout::kOffOptions64) | (uint64_t{1} << layout::kLoadedMarkerBit));
        return true;
    }();
    (void)settled;
    const std::string text = FileOf(data, size);
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    VOZDFileBlockDedupServer loaded(false, nullptr, nullptr, nullptr);
    const uint32_t r = Load(loaded, InputPath());
    if (r != 0 && r != 0x10022 && r != 0x10042 && r != 0x10062) {
        std::abort();
    }
    if (r != 0) {
        return;
    }
    CNAFile* out = CreateArcFile();
    if (out == nullptr ||
        out->OpenCreateFile(SavedPath().c_str(), kNaCreate, kNaReadWrite, 0) != 0 ||
        loaded.LoadSaveBaseFile(out, true) != 0) {
        std::abort();
    }
    out->CloseFile();
    delete out;
    VOZDFileBlockDedupServer again(false, nullptr, nullptr, nullptr);
    if (Load(again, SavedPath()) != 0 || again.DataFileNames() != loaded.DataFileNames() ||
        again.Map().size() != loaded.Map().size()) {
        std::abort();
    }
    auto a = again.Map().begin();
    for (const auto& [id, where] : loaded.Map()) {
        if (std::memcmp(&a->first, &id, sizeof id) != 0 ||
            std::memcmp(&a->second, &where, sizeof where) != 0) {
            std::abort();
        }
        ++a;
    }
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Splices of random bytes and of the layout's own values into the valid
// base, and whole random files.
TEST(DedupBaseFuzz, FixedBudget) {
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 2000);
    static const std::string kWords[] = {
        std::string("DBF:", 4),
        std::string("\x20\0\0\0", 4),
        std::string("\x2F\0\0\0", 4),
        std::string("\x30\0\0\0", 4),
        std::string("\xFF\xFF\xFF\xFF", 4),
        std::string(48, '\0'),
        std::string(1024, 'a'),
        "../",
        "/",
        std::string(1, '\0'),
    };
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        const uint32_t kind = rng() % 4;
        if (kind == 0) {
            input.resize(1 + rng() % 3000);
            for (auto& b : input) {
                b = uint8_t(rng());
            }
            input[0] &= 0xFE;
            if (input.size() >= 4 && rng() % 2 == 0) {
                std::memcpy(input.data(), "DBF:", 4);
            }
        } else {
            input = {uint8_t(1), uint8_t(rng()), uint8_t(rng()), uint8_t(rng() % 64)};
            // Most edits land in the header and the count fields.
            if (kind == 1) {
                input[1] = 0;
                input[2] = uint8_t(rng() % 160);
            }
            if (rng() % 2 == 0) {
                const std::string& w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
                input.insert(input.end(), w.begin(), w.end());
            } else {
                for (uint32_t n = rng() % 16; n > 0; --n) {
                    input.push_back(uint8_t(rng()));
                }
            }
        }
        RunOne(input.data(), input.size());
    }
    std::remove(InputPath().c_str());
    std::remove(SavedPath().c_str());
}

}  // namespace
#endif
