// Layout documents from the fuzzer: the input is either a whole document
// or an edit spliced into one the save made from a fixed plan, so that most
// inputs reach the facet and option readers. The loader must answer 0 or
// 0x10063 and never crash; a document it accepts must save and load back
// to the same records, and its source is planned as the layout test does.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of inputs from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "fdisk/fdisk.h"
#include "runtime/services.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_facet.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#endif

namespace {

using fdisk::DISK_PARTITIONING_FACET;
using Options = DISK_PARTITIONING_CALCULATE_OPTIONS;

// A file of this process under $TMPDIR.
std::string TempPath(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string p =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/facet_" + tag + "_XXXXXX";
    std::vector<char> name(p.begin(), p.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
    }
    return std::string(name.data());
}

const std::string& InputPath() {
    static const std::string path = TempPath("in");
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(InputPath().c_str()); });
    (void)removal;
    return path;
}

const std::string& AgainPath() {
    static const std::string path = TempPath("again");
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(AgainPath().c_str()); });
    (void)removal;
    return path;
}

CComputer& Computer() {
    static CComputer* computer = [] {
        CBaseObj::m_writeEnable = 1;
        return new CComputer();
    }();
    return *computer;
}

api::IBaseMemoryManager* Memory() {
    return static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

api::ILog* Log() {
    return static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
}

std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        std::fclose(f);
    }
    return text;
}

// The save's document of a plan with an extended partition, a logical and
// an unformatted entry.
const std::string& Base() {
    static const std::string text = [] {
        const size_t bytes = fdisk::DiskPartitioningFacetSize(3);
        auto* source = static_cast<DISK_PARTITIONING_FACET*>(std::calloc(1, bytes));
        source->Geometry = {130, 255, 63, 512, 0, 130 * 16065};
        source->PartitionsNumber = 3;
        source->bExtendedPresents = 1;
        source->ExtendedStart = 40 * 16065;
        source->ExtendedSize = 60 * 16065;
        const uint32_t types[] = {2, 64, 0};
        for (uint32_t i = 0; i < 3; ++i) {
            auto& e = source->Partitions[i];
            e.Start = 16065 * (1 + 40 * i);
            e.Size = 16065 * 30;
            e.MinSize = 16065 * 2;
            e.MaxSize = 16065 * 90;
            e.bPrimary = i != 1;
            e.bFormatted = types[i] != 0;
            e.bResizable = 1;
            e.FsType = types[i];
            e.ClusterSize = types[i] != 0 ? 4096 : 0;
            e.Tag[7] = uint8_t(0xA0 + i);
        }
        Options o{};
        o.AlignPartitions = 1;
        o.ResizeProportionaly = 1;
        o.Geometry = {261, 255, 63, 512, 0, 261 * 16065};
        o.dstFirstUsableSector = 63;
        o.dstLastUsableSector = 261 * 16065 - 1;
        DISK_PARTITIONING_FACET* plan = nullptr;
        CopyDisk_CalculatePartitioning(Memory(), Log(), source, true, false, true, 0, 0,
                                       &o.Geometry, o.dstFirstUsableSector, o.dstLastUsableSector,
                                       &plan);
        const std::string path = TempPath("base");
        Computer().CopyDisk_SaveFacet(path.c_str(), nullptr, source,
                                      plan != nullptr ? plan : source, &o);
        if (plan != nullptr) {
            Memory()->Free(plan);
        }
        std::free(source);
        std::string t = ReadAll(path);
        unlink(path.c_str());
        return t;
    }();
    return text;
}

// Mode byte even: the rest is the document. Odd: two bytes of offset and
// one of length choose what of the base the rest replaces.
std::string DocumentOf(const uint8_t* data, size_t size) {
    if (size == 0 || (data[0] & 1) == 0) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    std::string base = Base();
    if (size < 4 || base.empty()) {
        return base;
    }
    const size_t at = (size_t(data[1]) << 8 | data[2]) * 7 % base.size();
    const size_t cut = std::min<size_t>(data[3], base.size() - at);
    base.replace(at, cut, reinterpret_cast<const char*>(data + 4), size - 4);
    return base;
}

bool SameOptions(const Options& a, const Options& b) {
    return a.ResizeProportionaly == b.ResizeProportionaly &&
           a.AutoConvertToFat32 == b.AutoConvertToFat32 && a.AlignPartitions == b.AlignPartitions &&
           a.newStart == b.newStart && a.newSize == b.newSize &&
           std::memcmp(&a.Geometry, &b.Geometry, sizeof a.Geometry) == 0 &&
           a.dstFirstUsableSector == b.dstFirstUsableSector &&
           a.dstLastUsableSector == b.dstLastUsableSector;
}

struct Loaded {
    DISK_PARTITIONING_FACET* source = nullptr;
    DISK_PARTITIONING_FACET* target = nullptr;
    Options* options = nullptr;
    ~Loaded() {
        CopyDisk_FreeFacetRecord(source);
        CopyDisk_FreeFacetRecord(target);
        CopyDisk_FreeFacetRecord(options);
    }
    uint32_t From(const std::string& path) {
        return Computer().CopyDisk_LoadFacet(path.c_str(), nullptr, &source, &target, &options);
    }
};

void RunOne(const uint8_t* data, size_t size) {
    const std::string text = DocumentOf(data, size);
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    Loaded first;
    const uint32_t r = first.From(InputPath());
    if (r != 0 && r != 0x10063) {
        std::abort();
    }
    if (r != 0) {
        return;
    }
    // What was read saves and reads back the same.
    if (Computer().CopyDisk_SaveFacet(AgainPath().c_str(), nullptr, first.source, first.target,
                                      first.options) != 0) {
        std::abort();
    }
    // A formatted entry of no named file system is written "Other", which
    // no loader takes back; anything else reads back the same.
    const bool other = ReadAll(AgainPath()).find("<fsType>Other</fsType>") != std::string::npos;
    Loaded again;
    const uint32_t reread = again.From(AgainPath());
    if (other ? reread != 0x10063
              : reread != 0 || !CopyDisk_CompareFacets(first.source, again.source).empty() ||
                    !CopyDisk_CompareFacets(first.target, again.target).empty() ||
                    !SameOptions(*first.options, *again.options)) {
        std::abort();
    }
    // The layout test plans the source of any accepted document.
    const Options& o = *first.options;
    DISK_PARTITIONING_FACET* plan = nullptr;
    CopyDisk_CalculatePartitioning(Memory(), Log(), first.source, o.ResizeProportionaly != 0,
                                   o.AutoConvertToFat32 != 0, o.AlignPartitions != 0, o.newStart,
                                   o.newSize, &o.Geometry, o.dstFirstUsableSector,
                                   o.dstLastUsableSector, &plan);
    if (plan != nullptr) {
        CopyDisk_CompareFacets(first.target, plan);
        Memory()->Free(plan);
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

// Splices of random bytes and of the document's own words into the base.
TEST(CopyFacetFuzz, FixedBudget) {
    ASSERT_FALSE(Base().empty());
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 3000);
    static const char* const kWords[] = {"<",
                                         ">",
                                         "/>",
                                         "</PartitionParams>",
                                         "<PartitionParams>",
                                         "<PartitionParams/>",
                                         "<ExtendedPartitionParams/>",
                                         "<DiskGeometry>",
                                         "</DiskGeometry>",
                                         "<fdiskSize>0xffffffffffffffff</fdiskSize>",
                                         "<TracksPerCylinder>0</TracksPerCylinder>",
                                         "<BytesPerSector>4096</BytesPerSector>",
                                         "<fsType>Other</fsType>",
                                         "<fsType>hfs</fsType>",
                                         "<tag>FFFFFFFFFFFFFFFF</tag>",
                                         "Yes",
                                         "No",
                                         "&amp;",
                                         "&x;",
                                         "<!DOCTYPE a [<!ENTITY x \"y\">]>",
                                         "<!--",
                                         "-->",
                                         "<![CDATA[",
                                         "]]>",
                                         "0x",
                                         "0x0000000000000001",
                                         "99999999999999999999",
                                         " ",
                                         "\n",
                                         "\xC3\xA9",
                                         "\xFF"};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> in = {uint8_t(rng() | 1), uint8_t(rng()), uint8_t(rng()),
                                   uint8_t(rng() % 24)};
        const uint32_t parts = rng() % 4;
        for (uint32_t p = 0; p < parts; ++p) {
            if (rng() % 3 == 0) {
                const uint32_t n = rng() % 8;
                for (uint32_t k = 0; k < n; ++k) {
                    in.push_back(uint8_t(rng()));
                }
            } else {
                const char* w = kWords[rng() % std::size(kWords)];
                in.insert(in.end(), w, w + std::strlen(w));
            }
        }
        if (i % 50 == 0) {
            in[0] &= 0xFE;  // now and then a whole document of that text
        }
        RunOne(in.data(), in.size());
    }
    // The base itself loads.
    const uint8_t unchanged[] = {1, 0, 0, 0};
    RunOne(unchanged, sizeof unchanged);
    Loaded l;
    EXPECT_EQ(l.From(InputPath()), 0u);
    ASSERT_NE(l.source, nullptr);
    EXPECT_EQ(l.source->PartitionsNumber, 3u);
    EXPECT_EQ(l.source->bExtendedPresents, 1);
    unlink(InputPath().c_str());
    unlink(AgainPath().c_str());
}

}  // namespace
#endif
