// Throughput of AES in the engine's counter mode beside libcrypto's EVP
// counter mode: the same key, the same bytes, enciphered in place. Both
// make one keystream block per data block and XOR it in.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "crypto/block_cipher.h"
#include "crypto/stream_cipher.h"
#include "testing/bench_ratio.h"

namespace {

// A whole buffer (past the caches) and a container's unit of data.
constexpr size_t kLarge = size_t{4} << 20;
// The large size must stay a multiple of this one: 4 MiB is 64 units of 64 KiB, so stepping
// through the buffer unit by unit ends exactly at its end and no unit runs past it.
constexpr size_t kUnit = size_t{64} << 10;

// A fixed seed gives the same bytes on each run; the low byte of every 64-bit draw is kept.
std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> d(n);
    std::mt19937_64 gen(seed);
    std::generate(d.begin(), d.end(), [&gen] { return static_cast<uint8_t>(gen()); });
    return d;
}

// Built on the first call and shared by both sides, which encipher it in place, so its contents
// change as the benchmarks run.
std::vector<uint8_t>& Buffer() {
    static std::vector<uint8_t> data = RandomBytes(kLarge, 1);
    return data;
}

// Each key size takes its first bytes.
const std::vector<uint8_t>& Key() {
    static const std::vector<uint8_t> key = RandomBytes(32, 2);
    return key;
}

const std::vector<uint8_t>& Iv() {
    static const std::vector<uint8_t> iv = RandomBytes(16, 3);
    return iv;
}

struct Engine {
    Engine() : mm(new core::TMemMgr(nullptr, 0)), log(new core::TLog("bench", 0)) {}
    ~Engine() {
        log->Release();
        mm->Release();
    }
    core::TMemMgr* mm;
    core::TLog* log;
};

// Built on first use and released at program exit, after the ciphers made with its log and memory
// manager are gone.
Engine& TheEngine() {
    static Engine engine;
    return engine;
}

// Key type 1, 2, 3: 16, 24, 32 key bytes.
void Ours(benchmark::State& state, uint32_t type, size_t unit) {
    auto& data = Buffer();
    crypto::IBlockCipher* aes = nullptr;
    crypto::IStreamCipher* ctr = nullptr;
    // The stream cipher needs the block cipher, so the second call runs only when the first has
    // succeeded.
    if (crypto::CreateBlockCipher(TheEngine().log, TheEngine().mm, type, &aes) != api::kOk ||
        crypto::CreateCtrModeStreamCipher(TheEngine().log, TheEngine().mm, aes, &ctr) != api::kOk) {
        state.SkipWithError("no cipher");
        return;
    }
    ctr->SetKey(Key().data());
    ctr->SetIV(Iv().data());
    size_t at = 0;
    for (auto _ : state) {
        ctr->AddKeystream(data.data() + at, static_cast<uint32_t>(unit));
        benchmark::DoNotOptimize(data.data());
        // With 64 KiB units the offset goes 0, 65536 and so on to 4128768, then back to 0; with
        // the 4 MiB unit it stays 0.
        at = (at + unit) % data.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit));
    ctr->Destroy();
}

void Evp(benchmark::State& state, uint32_t type, size_t unit) {
    auto& data = Buffer();
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Binds the cipher and expands the key outside the timed loop. The later call with a null
    // cipher and key keeps both and resets only the IV.
    if (EVP_EncryptInit_ex2(ctx, ciphers[type - 1], Key().data(), Iv().data(), nullptr) != 1) {
        state.SkipWithError("no EVP cipher");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    size_t at = 0;
    for (auto _ : state) {
        // As ours does, every unit starts again from the IV.
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, Iv().data(), nullptr);
        int n = 0;
        // Counter mode puts out as many bytes as it takes in, so no final call is needed.
        EVP_EncryptUpdate(ctx, data.data() + at, &n, data.data() + at, static_cast<int>(unit));
        benchmark::DoNotOptimize(data.data());
        at = (at + unit) % data.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit));
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

// The captured names register as "Ours/aes128_ctr_4m" and so on; main looks results up by these
// strings, so rename both together.
BENCHMARK_CAPTURE(Ours, aes128_ctr_4m, 1u, kLarge);
BENCHMARK_CAPTURE(Evp, aes128_ctr_4m, 1u, kLarge);
BENCHMARK_CAPTURE(Ours, aes192_ctr_4m, 2u, kLarge);
BENCHMARK_CAPTURE(Evp, aes192_ctr_4m, 2u, kLarge);
BENCHMARK_CAPTURE(Ours, aes256_ctr_4m, 3u, kLarge);
BENCHMARK_CAPTURE(Evp, aes256_ctr_4m, 3u, kLarge);
BENCHMARK_CAPTURE(Ours, aes256_ctr_64k, 3u, kUnit);
BENCHMARK_CAPTURE(Evp, aes256_ctr_64k, 3u, kUnit);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* run : {"aes128_ctr_4m", "aes192_ctr_4m", "aes256_ctr_4m", "aes256_ctr_64k"}) {
        // Must follow the run, since the ratios come from results the reporter has gathered.
        reporter.PrintSpeedRatio(std::string("counter mode / libcrypto EVP, ") + run,
                                 std::string("Ours/") + run, std::string("Evp/") + run);
    }
    benchmark::Shutdown();
    return 0;
}
