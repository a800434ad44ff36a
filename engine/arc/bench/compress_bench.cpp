// Throughput of the compression providers beside the library calls that do
// the same work on the same buffer.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "arc/api/compress.h"
#include "arc/compress_factory.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"

namespace {

// 4 << 20 is 4194304 bytes, which fits the int lengths the LZ4 calls take.
constexpr size_t kSize = size_t{4} << 20;

// Text-like data: words with some noise, and runs for the run-length codec.
const std::vector<uint8_t>& Buffer() {
    // Built once, on first use, from a fixed seed, so the providers and the raw library calls work
    // on the same bytes.
    static const std::vector<uint8_t> data = [] {
        const char* words[] = {"sector ", "cluster ", "volume ", "device ", "\n", "block "};
        std::vector<uint8_t> d;
        std::mt19937 gen(3);
        while (d.size() < kSize) {
            if (gen() % 16 == 0) {
                // Up to 63 zero bytes, or none when the remainder is 0; these runs give the
                // run-length codec something to shorten.
                d.insert(d.end(), gen() % 64, 0);
            }
            const char* w = words[gen() % 6];
            d.insert(d.end(), w, w + std::strlen(w));
            if (gen() % 8 == 0) {
                d.push_back(static_cast<uint8_t>(gen()));
            }
        }
        // The last word, run or noise byte can overshoot kSize; cutting back makes the size exact,
        // which the raw benchmarks rely on when they pass kSize as the length.
        d.resize(kSize);
        return d;
    }();
    return data;
}

struct Engine {
    Engine() : mm(new core::TMemMgr(nullptr, 0)), log(new core::TLog("bench", 0)) {
        arc::CreateCompressFactory(log, mm, &factory);
    }
    // The factory goes first because it keeps using the log and the memory manager without owning
    // the log.
    ~Engine() {
        factory->Destroy();
        log->Release();
        mm->Release();
    }
    core::TMemMgr* mm;
    core::TLog* log;
    api::ICompressFactory* factory = nullptr;
};

// Constructed at the first call and shared by the provider benchmarks until the program exits.
Engine& TheEngine() {
    static Engine engine;
    return engine;
}

// A negative level leaves the level unset, so the codec falls back to its own default. The caller
// ends the provider's life with Destroy().
api::ICompress* Provider(uint32_t type, int level) {
    api::ICompress* p = nullptr;
    TheEngine().factory->CreateProvider(type, &p);
    if (level >= 0) {
        p->SetCompressLevel(static_cast<uint32_t>(level));
    }
    return p;
}

void Pack(benchmark::State& state, uint32_t type, int level) {
    const auto& data = Buffer();
    api::ICompress* p = Provider(type, level);
    // Room for the worst growth of the run-length codec: equal pairs turn 2 bytes into 3, so 4 MiB
    // could become 6 MiB, below the 8 MiB and 1024 bytes given here.
    std::vector<uint8_t> out(2 * kSize + 1024);
    size_t n = 0;
    for (auto _ : state) {
        p->Compress(data.data(), data.size(), out.data(), out.size(), &n);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    // Packed size over original size, from the last iteration: 0.25 means a quarter of the input.
    state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(data.size());
    p->Destroy();
}

void Unpack(benchmark::State& state, uint32_t type, int level) {
    const auto& data = Buffer();
    api::ICompress* p = Provider(type, level);
    std::vector<uint8_t> packed(2 * kSize + 1024), out(kSize);
    size_t n = 0, m = 0;
    // Packing happens before the timed loop, so only Decompress is measured.
    p->Compress(data.data(), data.size(), packed.data(), packed.size(), &n);
    for (auto _ : state) {
        p->Decompress(packed.data(), n, out.data(), out.size(), &m);
        benchmark::DoNotOptimize(m);
    }
    // Counts unpacked bytes, not packed ones, which keeps the rate comparable with the packing
    // benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    p->Destroy();
}

void RawCompress2(benchmark::State& state) {
    const auto& data = Buffer();
    std::vector<uint8_t> out(compressBound(kSize));
    for (auto _ : state) {
        // compress2 takes the capacity in n and overwrites it with the packed length, so it is
        // reset for each pass; otherwise the next call would see a shrunken destination.
        uLongf n = out.size();
        compress2(out.data(), &n, data.data(), data.size(), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void RawUncompress(benchmark::State& state) {
    const auto& data = Buffer();
    std::vector<uint8_t> packed(compressBound(kSize)), out(kSize);
    uLongf n = packed.size();
    compress2(packed.data(), &n, data.data(), data.size(), Z_DEFAULT_COMPRESSION);
    for (auto _ : state) {
        // Reset for the same reason: uncompress replaces the capacity with the length it produced.
        uLongf m = out.size();
        uncompress(out.data(), &m, packed.data(), n);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void RawLz4(benchmark::State& state, int hcLevel) {
    const auto& data = Buffer();
    std::vector<char> out(LZ4_compressBound(kSize));
    const char* src = reinterpret_cast<const char*>(data.data());
    for (auto _ : state) {
        // A negative hcLevel selects the fast compressor; other values go to the high-compression
        // one as its level.
        int n = hcLevel < 0 ? LZ4_compress_default(src, out.data(), kSize, out.size())
                            : LZ4_compress_HC(src, out.data(), kSize, out.size(), hcLevel);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void RawLz4Decompress(benchmark::State& state) {
    const auto& data = Buffer();
    std::vector<char> packed(LZ4_compressBound(kSize)), out(kSize);
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), packed.data(), kSize,
                                 packed.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(LZ4_decompress_safe(packed.data(), out.data(), n, kSize));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

// The second argument is an api::CompressType value and the third a level, with -1 for unset.
// Provider runs stand next to the raw call they are compared with.
BENCHMARK_CAPTURE(Pack, zlib_default, 1u, -1);
BENCHMARK(RawCompress2);
BENCHMARK_CAPTURE(Unpack, zlib_default, 1u, -1);
BENCHMARK(RawUncompress);
BENCHMARK_CAPTURE(Pack, lz4, 2u, -1);
BENCHMARK_CAPTURE(RawLz4, fast, -1);
BENCHMARK_CAPTURE(Unpack, lz4, 2u, -1);
BENCHMARK(RawLz4Decompress);
// Both sides use level 9, so the difference between them is the provider's overhead.
BENCHMARK_CAPTURE(Pack, lz4hc_9, 4u, 9);
BENCHMARK_CAPTURE(RawLz4, hc_9, 9);
BENCHMARK_CAPTURE(Pack, rlep, 3u, -1);
BENCHMARK_CAPTURE(Unpack, rlep, 3u, -1);

BENCHMARK_MAIN();
