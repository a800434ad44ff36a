// The drivers' zlib and zstd decompressors beside direct calls of zlib's
// uncompress and ZSTD_decompress on the same data in the same run; prints
// the rate of each provider relative to its direct call.
//
// Data: text-like bytes (words of a small vocabulary) of 128 KiB, the size of
// a compressed Btrfs extent, and of 4 MiB; zlib at level 6, zstd at 19.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "testing/bench_ratio.h"
#include "vozd/src/codecs/zlib_compressor.h"
#include "vozd/src/codecs/zstd_compression.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Used both to register the cases and to rebuild their names in main, so the two stay in step.
constexpr int64_t kSizes[] = {128 << 10, 4 << 20};

// The fixed seed yields the same text on each run; the last word is cut to make the length exactly
// n.
Bytes Text(size_t n) {
    static const char* const kWords[] = {"volume ", "extent ", "inode ",  "block ",   "the ",
                                         "data\n",  "of ",     "sector ", "cluster ", "file, "};
    std::mt19937 rng(1);
    Bytes out;
    while (out.size() < n) {
        const char* w = kWords[rng() % 10];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

struct Sample {
    Bytes data;
    Bytes zlib;
    Bytes zstd;
};

// Builds the sample for a size on first use and caches it, so the provider and the direct call
// decode the same packed bytes and the slow level 19 compression runs once per size. Returned
// references stay valid because std::map does not move its elements on insertion.
const Sample& SampleOf(int64_t size) {
    static std::map<int64_t, Sample> samples;
    Sample& s = samples[size];
    if (s.data.empty()) {
        s.data = Text(static_cast<size_t>(size));
        // n goes in as the worst-case capacity and comes back as the length written, to which the
        // buffer is then trimmed.
        uLongf n = compressBound(s.data.size());
        s.zlib.resize(n);
        compress2(s.zlib.data(), &n, s.data.data(), s.data.size(), 6);
        s.zlib.resize(n);
        s.zstd.resize(ZSTD_compressBound(s.data.size()));
        s.zstd.resize(
            ZSTD_compress(s.zstd.data(), s.zstd.size(), s.data.data(), s.data.size(), 19));
    }
    return s;
}

// One manager serves both providers. It is allocated once and not deleted, so no destructor runs
// for it at exit.
core::TMemMgr& Manager() {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    return *mm;
}

// Runs after the timed loop, so comparing costs nothing in the rate. It sees the output of the
// last iteration only; earlier ones are covered by their result codes.
void Check(benchmark::State& state, bool ok, const Bytes& out, const Bytes& want) {
    if (!ok || out != want) {
        state.SkipWithError("decoded data differs");
    }
}

// The provider is created once and reused across iterations, whereas uncompress prepares its
// inflate state in each call.
void BM_ZlibProvider(benchmark::State& state) {
    const Sample& s = SampleOf(state.range(0));
    VOZD::CZlibCompressor* p = VOZD::CZlibCompressor::Create(&Manager());
    Bytes out(s.data.size());
    uint32_t rc = 0;
    for (auto _ : state) {
        size_t produced = 0;
        // OR-ing the codes keeps a failure in any iteration visible at the end.
        rc |= p->Decompress(s.zlib.data(), s.zlib.size(), out.data(), out.size(), &produced);
        benchmark::DoNotOptimize(out.data());
    }
    Check(state, rc == api::kOk, out, s.data);
    p->Destroy();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZlibUncompress(benchmark::State& state) {
    const Sample& s = SampleOf(state.range(0));
    Bytes out(s.data.size());
    int rc = Z_OK;
    for (auto _ : state) {
        // Must be reset in each pass, since uncompress overwrites the capacity with the decoded
        // length.
        uLongf n = out.size();
        rc |= uncompress(out.data(), &n, s.zlib.data(), s.zlib.size());
        benchmark::DoNotOptimize(out.data());
    }
    Check(state, rc == Z_OK, out, s.data);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZstdProvider(benchmark::State& state) {
    const Sample& s = SampleOf(state.range(0));
    VOZD::CZstdCompression* p = VOZD::CZstdCompression::Create(&Manager(), nullptr);
    Bytes out(s.data.size());
    uint32_t rc = 0;
    for (auto _ : state) {
        size_t produced = 0;
        rc |= p->Decompress(s.zstd.data(), s.zstd.size(), out.data(), out.size(), &produced);
        benchmark::DoNotOptimize(out.data());
    }
    Check(state, rc == api::kOk, out, s.data);
    p->Destroy();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZstdDecompress(benchmark::State& state) {
    const Sample& s = SampleOf(state.range(0));
    Bytes out(s.data.size());
    bool ok = true;
    for (auto _ : state) {
        const size_t n = ZSTD_decompress(out.data(), out.size(), s.zstd.data(), s.zstd.size());
        // The return value is either a size or an error code, and ZSTD_isError tells them apart.
        ok = ok && !ZSTD_isError(n);
        benchmark::DoNotOptimize(out.data());
    }
    Check(state, ok, out, s.data);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) {
        b->Arg(size);
    }
}

// UseRealTime bases the rates on wall time and adds /real_time to the case name, which main relies
// on.
BENCHMARK(BM_ZlibProvider)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_ZlibUncompress)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_ZstdProvider)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_ZstdDecompress)->Apply(Sizes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The last two strings must equal the registered function names, because results are looked up
    // by name.
    const struct {
        const char* name;
        const char* ours;
        const char* direct;
    } pairs[] = {{"zlib provider / uncompress", "BM_ZlibProvider", "BM_ZlibUncompress"},
                 {"zstd provider / ZSTD_decompress", "BM_ZstdProvider", "BM_ZstdDecompress"}};
    for (const auto& pair : pairs) {
        for (int64_t size : kSizes) {
            // For 128 KiB this gives /131072/real_time, as in BM_ZlibProvider/131072/real_time.
            const std::string arg = "/" + std::to_string(size) + "/real_time";
            // The target appears only in the printed label; main returns 0 whatever the ratio is.
            reporter.PrintSpeedRatio(
                std::string(pair.name) + ", " + std::to_string(size >> 10) + " KiB (target >= 0.9)",
                pair.ours + arg, pair.direct + arg);
        }
    }
    return 0;
}
