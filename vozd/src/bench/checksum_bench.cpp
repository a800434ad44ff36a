// The drivers' checksums beside the engine's CRC-32C on the same buffers:
// VOZD::crc32c is the register form of hash::Crc32c, so their rates should
// match; the CRC32-instruction method of the engine's CRC32 class is shown
// for reference. Two plain CRC32-instruction loops frame them: one
// dependent chain (the engine's earlier method) and three independent
// chains over the thirds of the buffer, never joined (the limit of the
// instruction on this machine).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "hash/crc32.h"
#include "testing/bench_ratio.h"
#include "vozd/src/checksum.h"

namespace {

// The buffer is built once, on the first call, and then shared, so the rates compare work on the
// same bytes. The fixed seed makes the contents repeat from run to run. Its 1 MiB is also the
// limit for a benchmark argument, because Run passes the length on without checking it against the
// buffer.
const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(size_t{1} << 20);
        std::mt19937_64 gen(1);
        // The size is a multiple of 8, so the last copy ends exactly at the end of the vector.
        for (size_t i = 0; i < d.size(); i += 8) {
            uint64_t v = gen();
            std::memcpy(d.data() + i, &v, 8);
        }
        return d;
    }();
    return data;
}

template <class F>
void Run(benchmark::State& state, F f) {
    const auto& data = Buffer();
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // DoNotOptimize keeps the checksum alive; without it the compiler could drop a call whose
        // result nobody reads.
        benchmark::DoNotOptimize(f(data.data(), n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void VozdCrc32c(benchmark::State& state) {
    // The register form takes its start value from the caller, hence ~0u here against the 0 given
    // to hash::Crc32c below.
    Run(state, [](const uint8_t* p, size_t n) { return VOZD::crc32c(~0u, p, n); });
}
void EngineCrc32c(benchmark::State& state) {
    Run(state, [](const uint8_t* p, size_t n) { return hash::Crc32c(0, p, n); });
}
void EngineCrc32cInstruction(benchmark::State& state) {
    // Built outside the timed loop; the reset in the lambda makes each pass start afresh instead
    // of continuing the last sum.
    hash::CRC32 crc(hash::CRC32::kCrc32cFast);
    Run(state, [&crc](const uint8_t* p, size_t n) {
        crc.reset();
        crc.add(p, n);
        return crc.value();
    });
}
#if defined(__x86_64__)
// The target attribute allows the instruction here without building the whole file for SSE4.2.
__attribute__((target("sse4.2"))) uint32_t OneChain(const uint8_t* p, size_t n) {
    uint64_t r = ~0u;
    // Each step needs the r of the step before, so the steps cannot overlap. A tail under 8 bytes
    // is left out; the registered sizes have none.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        r = _mm_crc32_u64(r, w);
    }
    return static_cast<uint32_t>(r);
}

__attribute__((target("sse4.2"))) uint32_t ThreeChainLimit(const uint8_t* p, size_t n) {
    // Rounded down to whole 8-byte words: 4096 / 24 * 8 is 1360, so 4080 bytes are read and 16 are
    // left out, though Run counts 4096.
    const size_t third = n / 24 * 8;
    uint64_t a = ~0u, b = 0, c = 0;
    for (size_t i = 0; i < third; i += 8) {
        uint64_t wa, wb, wc;
        std::memcpy(&wa, p + i, 8);
        std::memcpy(&wb, p + third + i, 8);
        std::memcpy(&wc, p + 2 * third + i, 8);
        a = _mm_crc32_u64(a, wa);
        b = _mm_crc32_u64(b, wb);
        c = _mm_crc32_u64(c, wc);
    }
    // The xor only makes all three results count as used; it is not the CRC of the buffer.
    return static_cast<uint32_t>(a ^ b ^ c);
}

void OneChainCrc32c(benchmark::State& state) {
    Run(state, OneChain);
}
void ThreeChainCrc32c(benchmark::State& state) {
    Run(state, ThreeChainLimit);
}
BENCHMARK(OneChainCrc32c)->Arg(4096)->Arg(1 << 20);
BENCHMARK(ThreeChainCrc32c)->Arg(4096)->Arg(1 << 20);
#endif

void VozdCrc32s(benchmark::State& state) {
    Run(state, [](const uint8_t* p, size_t n) { return VOZD::crc32s(~0u, p, n); });
}
void VozdDoCrc32(benchmark::State& state) {
    Run(state, [](const uint8_t* p, size_t n) { return VOZD::DoCrc32(p, n); });
}
void VozdDoCrc64(benchmark::State& state) {
    Run(state, [](const uint8_t* p, size_t n) { return VOZD::DoCrc64(p, n); });
}
void VozdCrc16(benchmark::State& state) {
    Run(state, [](const uint8_t* p, size_t n) { return VOZD::crc16(~0u, p, n); });
}

}  // namespace

BENCHMARK(VozdCrc32c)->Arg(4096)->Arg(1 << 20);
BENCHMARK(EngineCrc32c)->Arg(4096)->Arg(1 << 20);
BENCHMARK(EngineCrc32cInstruction)->Arg(4096)->Arg(1 << 20);
BENCHMARK(VozdCrc32s)->Arg(4096);
BENCHMARK(VozdDoCrc32)->Arg(4096)->Arg(16384);
BENCHMARK(VozdDoCrc64)->Arg(4096)->Arg(16384);
BENCHMARK(VozdCrc16)->Arg(4096);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These strings must match the registered arguments, since a result is looked up as function
    // name, slash, argument: Arg(1 << 20) is reported as 1048576.
    for (const char* size : {"4096", "1048576"}) {
        reporter.PrintSpeedRatio(std::string("VOZD::crc32c / hash::Crc32c, ") + size + " bytes",
                                 std::string("VozdCrc32c/") + size,
                                 std::string("EngineCrc32c/") + size);
        reporter.PrintSpeedRatio(
            std::string("VOZD::crc32c / three CRC32-instruction chains, ") + size + " bytes",
            std::string("VozdCrc32c/") + size, std::string("ThreeChainCrc32c/") + size);
        reporter.PrintSpeedRatio(
            std::string("VOZD::crc32c / one CRC32-instruction chain, ") + size + " bytes",
            std::string("VozdCrc32c/") + size, std::string("OneChainCrc32c/") + size);
    }
    benchmark::Shutdown();
    return 0;
}
