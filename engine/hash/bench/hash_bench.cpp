// Throughput of the hash providers beside the library call that does the
// same work on the same buffer.
#include <benchmark/benchmark.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "hash/api/hash.h"
#include "hash/crc32.h"
#include "hash/hash_factory.h"

#if ORV_BENCH_OPENSSL
#include <openssl/evp.h>
#include "testing/bench_ratio.h"
#endif

namespace {

constexpr size_t kSize = size_t{4} << 20;

const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kSize);
        std::mt19937_64 gen(1);
        for (size_t i = 0; i < kSize; i += 8) {
            uint64_t v = gen();
            std::memcpy(d.data() + i, &v, 8);
        }
        return d;
    }();
    return data;
}

struct Engine {
    Engine() : mm(new core::TMemMgr(nullptr, 0)), log(new core::TLog("bench", 0)) {
        hash::CreateHashFactory(log, mm, &factory);
    }
    ~Engine() {
        factory->Destroy();
        log->Release();
        mm->Release();
    }
    core::TMemMgr* mm;
    core::TLog* log;
    api::IHashFactory* factory = nullptr;
};

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

void Provider(benchmark::State& state, uint32_t method) {
    const auto& data = Buffer();
    api::IHash* h = nullptr;
    TheEngine().factory->CreateProvider(method, &h);
    uint8_t digest[64];
    for (auto _ : state) {
        h->CalcHash(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    h->Destroy();
}

// One whole digest per 16 KiB block, as `openssl speed -evp` times it.
void ProviderBlocks(benchmark::State& state, uint32_t method) {
    const auto& data = Buffer();
    constexpr size_t kBlock = 16384;
    api::IHash* h = nullptr;
    TheEngine().factory->CreateProvider(method, &h);
    uint8_t digest[64];
    size_t at = 0;
    for (auto _ : state) {
        h->CalcHash(data.data() + at, kBlock, digest);
        benchmark::DoNotOptimize(digest);
        at = (at + kBlock) % data.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
    h->Destroy();
}

void CrcPortable(benchmark::State& state, uint32_t mode) {
    const auto& data = Buffer();
    for (auto _ : state) {
        hash::CRC32 crc(mode, hash::CRC32::Cpu::kPortable);
        crc.add(data.data(), data.size());
        benchmark::DoNotOptimize(crc.value());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void RawZlibCrc32(benchmark::State& state) {
    const auto& data = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void RawXxh32(benchmark::State& state) {
    const auto& data = Buffer();
    XXH32_state_t* s = XXH32_createState();
    for (auto _ : state) {
        XXH32_reset(s, 0);
        XXH32_update(s, data.data(), data.size());
        benchmark::DoNotOptimize(XXH32_digest(s));
    }
    XXH32_freeState(s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

#if ORV_BENCH_OPENSSL
void RawOpenssl(benchmark::State& state, const EVP_MD* md) {
    const auto& data = Buffer();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
#endif

}  // namespace

BENCHMARK_CAPTURE(Provider, crc32_default, 2u);
BENCHMARK_CAPTURE(CrcPortable, crc32_slice16, 0x50002u);
BENCHMARK(RawZlibCrc32);
BENCHMARK_CAPTURE(Provider, crc32c_default, 8u);
BENCHMARK_CAPTURE(CrcPortable, crc32c_slice16, 0x50008u);
BENCHMARK_CAPTURE(Provider, xxhash32, 7u);
BENCHMARK(RawXxh32);
BENCHMARK_CAPTURE(Provider, murmur3, 6u);
BENCHMARK_CAPTURE(Provider, md5, 1u);
BENCHMARK_CAPTURE(Provider, sha1, 3u);
BENCHMARK_CAPTURE(Provider, sha256, 4u);
BENCHMARK_CAPTURE(ProviderBlocks, sha1_16k, 3u);
BENCHMARK_CAPTURE(ProviderBlocks, sha256_16k, 4u);
BENCHMARK_CAPTURE(Provider, sha3_256, 5u);
#if ORV_BENCH_OPENSSL
BENCHMARK_CAPTURE(RawOpenssl, md5, EVP_md5());
BENCHMARK_CAPTURE(RawOpenssl, sha1, EVP_sha1());
BENCHMARK_CAPTURE(RawOpenssl, sha256, EVP_sha256());
BENCHMARK_CAPTURE(RawOpenssl, sha3_256, EVP_sha3_256());
#endif

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#if ORV_BENCH_OPENSSL
    for (const char* md : {"md5", "sha1", "sha256", "sha3_256"}) {
        reporter.PrintSpeedRatio(std::string("provider / libcrypto EVP, ") + md,
                                 std::string("Provider/") + md, std::string("RawOpenssl/") + md);
    }
#endif
    benchmark::Shutdown();
    return 0;
}
