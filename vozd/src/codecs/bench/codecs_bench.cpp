// The LZX and Xpress-Huffman decoders beside libwim's decompressors on the
// same chunks (made by libwim's compressors), in one run. Each case decodes
// 4 MiB of text-like and code-like data in the chunk size of the format.
#include <benchmark/benchmark.h>
#include <wimlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "testing/bench_ratio.h"
#include "vozd/src/lzx.h"
#include "vozd/src/xpress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed makes every run decode the same bytes. Kind 0 strings words together; any other
// kind mixes 0xE8 followed by a little-endian number below 100000 with bytes mostly from 0x48 to
// 0x4F.
Bytes MakeInput(size_t size, int kind) {
    std::mt19937 rng(7);
    static const char* const kWords[] = {"the ",    "volume ", "cluster ", "record ", "of ",
                                         "stream ", "index ",  "bitmap ",  "file\n"};
    Bytes out;
    while (out.size() < size) {
        if (kind == 0) {
            for (const char* p = kWords[rng() % 9]; *p; ++p)
                out.push_back(uint8_t(*p));
        } else if (rng() % 6 == 0) {
            out.push_back(0xE8);
            const uint32_t t = rng() % 100000;
            for (int k = 0; k < 4; ++k)
                out.push_back(uint8_t(t >> (8 * k)));
        } else {
            out.push_back(uint8_t(rng() % 16 ? 0x48 + rng() % 8 : rng()));
        }
    }
    // The last word or five-byte group may overshoot, so the tail is cut to make the size exact.
    out.resize(size);
    return out;
}

// plain[i] and packed[i] hold the same chunk, and each plain chunk is exactly `chunk` bytes long.
struct Corpus {
    size_t chunk;
    std::vector<Bytes> plain, packed;
};

// Cuts 4 MiB into chunks and packs each on its own with one reused compressor. The chunk size must
// divide 4 MiB, because the slice end at + chunk is not clamped: 32768 gives 128 chunks and 65536
// gives 64.
Corpus MakeCorpus(wimlib_compression_type type, size_t chunk, int kind) {
    Corpus c{chunk, {}, {}};
    const Bytes all = MakeInput(size_t(4) << 20, kind);
    wimlib_compressor* comp = nullptr;
    wimlib_create_compressor(type, chunk, 50, &comp);
    for (size_t at = 0; at < all.size(); at += chunk) {
        Bytes p(all.begin() + long(at), all.begin() + long(at + chunk));
        // Leaves room for output larger than the input, 50176 bytes for a 32768-byte chunk, before
        // the buffer is trimmed to the length the compressor returns.
        Bytes z(chunk + chunk / 2 + 1024);
        z.resize(wimlib_compress(p.data(), p.size(), z.data(), z.size(), comp));
        c.plain.push_back(std::move(p));
        c.packed.push_back(std::move(z));
    }
    wimlib_free_compressor(comp);
    return c;
}

// Both kinds are built on the first call and shared by our case and libwim's, so the two decode
// identical chunks. Callers fetch the corpus before their timed loop to keep compression out of
// the measurement; kind must be 0 or 1.
const Corpus& LzxCorpus(int kind) {
    static const Corpus c[2] = {MakeCorpus(WIMLIB_COMPRESSION_TYPE_LZX, 32768, 0),
                                MakeCorpus(WIMLIB_COMPRESSION_TYPE_LZX, 32768, 1)};
    return c[kind];
}

const Corpus& XpressCorpus(int kind) {
    static const Corpus c[2] = {MakeCorpus(WIMLIB_COMPRESSION_TYPE_XPRESS, 65536, 0),
                                MakeCorpus(WIMLIB_COMPRESSION_TYPE_XPRESS, 65536, 1)};
    return c[kind];
}

// The rate counts decoded bytes, not packed ones: 128 chunks of 32768 bytes make 4 MiB per
// iteration.
void Finish(benchmark::State& state, const Corpus& c, bool ok) {
    if (!ok)
        state.SkipWithError("decode failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.plain.size() * c.chunk));
}

// The workspace is sized and initialised once, outside the timed loop, and then reused for every
// chunk, so only decoding is measured.
void BM_LzxOurs(benchmark::State& state) {
    const Corpus& c = LzxCorpus(int(state.range(0)));
    uint32_t comp, decomp;
    VOZD::GetCompressWorkSpaceSizeLzx(1, &comp, &decomp);
    std::vector<uint8_t> ws(decomp), out(c.chunk);
    // The window order has to match the corpus: 2^15 is the 32768-byte chunk that LzxCorpus packs.
    VOZD::InitDecompressWorkSpaceLzx(nullptr, ws.data(), 15);
    bool ok = true;
    for (auto _ : state)
        for (size_t i = 0; i < c.packed.size(); ++i) {
            uint32_t produced = 0;
            // The &= evaluates the call even after an earlier failure, so a bad chunk does not
            // shorten the timed work; Finish reports it after the loop.
            ok &= VOZD::DeCompressBufferLzx(nullptr, out.data(), uint32_t(c.chunk),
                                            c.packed[i].data(), uint32_t(c.packed[i].size()),
                                            &produced, ws.data()) == 0;
            benchmark::DoNotOptimize(out.data());
        }
    Finish(state, c, ok);
}

// Follows the same pattern as BM_LzxOurs, except that the workspace is passed in without a
// separate initialising call.
void BM_XpressOurs(benchmark::State& state) {
    const Corpus& c = XpressCorpus(int(state.range(0)));
    uint32_t comp, decomp;
    VOZD::GetCompressWorkSpaceSizeXpressHuff(1, &comp, &decomp);
    std::vector<uint8_t> ws(decomp), out(c.chunk);
    bool ok = true;
    for (auto _ : state)
        for (size_t i = 0; i < c.packed.size(); ++i) {
            uint32_t produced = 0;
            ok &= VOZD::DeCompressBufferXpressHuff(nullptr, out.data(), uint32_t(c.chunk),
                                                   c.packed[i].data(), uint32_t(c.packed[i].size()),
                                                   &produced, ws.data()) == 0;
            benchmark::DoNotOptimize(out.data());
        }
    Finish(state, c, ok);
}

// The libwim side for both formats. As in our cases, the decompressor and the output buffer are
// made before timing and reused for every chunk.
void Wim(benchmark::State& state, wimlib_compression_type type, const Corpus& c) {
    wimlib_decompressor* d = nullptr;
    wimlib_create_decompressor(type, c.chunk, &d);
    std::vector<uint8_t> out(c.chunk);
    bool ok = d != nullptr;
    for (auto _ : state)
        for (size_t i = 0; i < c.packed.size(); ++i) {
            // libwim is told the exact decoded size, which is c.chunk throughout because the
            // corpus holds only full chunks.
            ok &= wimlib_decompress(c.packed[i].data(), c.packed[i].size(), out.data(), c.chunk,
                                    d) == 0;
            benchmark::DoNotOptimize(out.data());
        }
    wimlib_free_decompressor(d);
    Finish(state, c, ok);
}

void BM_LzxWimlib(benchmark::State& state) {
    Wim(state, WIMLIB_COMPRESSION_TYPE_LZX, LzxCorpus(int(state.range(0))));
}
void BM_XpressWimlib(benchmark::State& state) {
    Wim(state, WIMLIB_COMPRESSION_TYPE_XPRESS, XpressCorpus(int(state.range(0))));
}

// Argument: 0 text-like, 1 code-like.
BENCHMARK(BM_LzxOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzxWimlib)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XpressOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XpressWimlib)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each case five times, ours and libwim's in a random order, so that a
    // busy machine slows both alike; flags given after these override them.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                            const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    // Initialize takes the count by address because it removes the flags it recognises from the
    // list.
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* kinds[] = {"text-like", "code-like"};
    for (int arg = 0; arg < 2; ++arg) {
        // Rebuilds the name the library gives a case registered with Arg: argument 0 of BM_LzxOurs
        // is reported as BM_LzxOurs/0. Renaming a benchmark function means changing the strings
        // here too.
        const std::string a = "/" + std::to_string(arg);
        reporter.PrintSpeedRatio(std::string("LZX ours / wimlib_decompress, ") + kinds[arg],
                                 "BM_LzxOurs" + a, "BM_LzxWimlib" + a);
        reporter.PrintSpeedRatio(std::string("XPRESS ours / wimlib_decompress, ") + kinds[arg],
                                 "BM_XpressOurs" + a, "BM_XpressWimlib" + a);
    }
    benchmark::Shutdown();
    return 0;
}
