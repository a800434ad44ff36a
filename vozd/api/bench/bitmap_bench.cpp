// Counting and free-run search over a 2^32-bit bitmap (512 MiB), beside a
// plain 64-bit-word loop over the same memory; and the window bitmap's
// FindFree by its extent tree against its window scan, printed as a ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/mem_mgr.h"
#include "vozd/api/bitmap.h"
#include "vozd/api/sp_bitmap.h"
#include "vozd/api/wnd_bitmap.h"

#include <cstdio>
#include <map>
#include <string>
#include "testing/bench_ratio.h"

namespace {

// Times bit counting, first-free search and run search on inputs that are built on first use and
// then shared between benchmarks. The raw memory is filled first, and the bitmap objects are then
// loaded from the same bytes through a read callback, so every contender works on equal content.
// Each benchmark fetches its input before its timed loop, which keeps the building out of the
// measured time. After the runs, main looks up the two window results by name and divides them.
constexpr uint64_t kBits = uint64_t{1} << 32;
constexpr size_t kWords = kBits / 64;
// PlainFindRun looks only at the two ends of a mixed word, so this must not drop below 64.
constexpr uint64_t kRun = 64;

// Two maps: "full" is all used but for a run at the very end; in
// "fragmented" every word holds a few free bits, so no block is uniform and
// only short runs exist until the end.
struct Maps {
    // These words are also the callback context of the bitmaps below; nothing frees them, so a
    // later read would still find them.
    uint64_t* full;
    uint64_t* fragmented;
    core::TMemMgr* mm;
    api::CSpBitmap* fullSp;
    api::CSpBitmap* fragmentedSp;
};

// The bitmap's storage is plain memory here: ctx is the start of the array and offset counts
// bytes, not bits.
int32_t ReadWords(void* ctx, uint64_t& offset, size_t count, void* dst) {
    std::memcpy(dst, static_cast<const uint8_t*>(ctx) + offset, count);
    return 0;
}

api::CSpBitmap* Load(core::TMemMgr* mm, const uint64_t* words) {
    // Static because Init is handed its address: the table stays valid after this function
    // returns.
    static const api::bitmap_operations ops{&ReadWords, nullptr};
    auto* bm = api::MemNew<api::CSpBitmap>(mm, mm, nullptr);
    if (bm == nullptr || bm->Init(kBits, 4096, &ops, const_cast<uint64_t*>(words)) != 0) {
        std::abort();
    }
    return bm;
}

Maps& Data() {
    // Built once, on the first call, so a filter that leaves out the benchmarks using it also
    // avoids filling two arrays of 512 MiB.
    static Maps maps = [] {
        Maps m{};
        m.full = static_cast<uint64_t*>(std::aligned_alloc(64, kWords * 8));
        m.fragmented = static_cast<uint64_t*>(std::aligned_alloc(64, kWords * 8));
        if (m.full == nullptr || m.fragmented == nullptr)
            std::abort();
        for (size_t i = 0; i < kWords; ++i) {
            m.full[i] = ~uint64_t{0};
            // Bits 16 to 19 and 52 to 55 are free, 56 are used. Both ends of the word are used, so
            // no free run joins across two words.
            m.fragmented[i] = 0xFF0FFFFFFFF0FFFFull;  // free runs of 4 bits
        }
        // The only 64-bit run therefore starts at 2^32 - 64 = 4294967232, and a search from bit 0
        // finds its answer in the last word.
        m.full[kWords - 1] = 0;
        m.fragmented[kWords - 1] = 0;
        m.mm = new core::TMemMgr(nullptr, 0);
        // Loading has to follow the fill, since the bitmaps take their content from these words.
        m.fullSp = Load(m.mm, m.full);
        m.fragmentedSp = Load(m.mm, m.fragmented);
        return m;
    }();
    return maps;
}

// ---- the plain loops ----

uint64_t PlainCount(const uint64_t* w) {
    uint64_t n = 0;
    for (size_t i = 0; i < kWords; ++i)
        n += static_cast<uint64_t>(__builtin_popcountll(w[i]));
    return n;
}

uint64_t PlainFirstFree(const uint64_t* w) {
    for (size_t i = 0; i < kWords; ++i) {
        // Inverting turns free bits into ones, so the lowest one is the first free bit. The test
        // also keeps zero away from __builtin_ctzll, whose result is undefined for it.
        if (~w[i] != 0)
            return i * 64 + static_cast<uint64_t>(__builtin_ctzll(~w[i]));
    }
    return api::kNoBit;
}

// A run of at least 64 free bits cannot lie inside one word.
uint64_t PlainFindRun(const uint64_t* w, uint64_t wanted) {
    // The free stretch that ends where the current word begins; start is its first bit and has
    // meaning only while run is not 0.
    uint64_t run = 0;
    uint64_t start = 0;
    for (size_t i = 0; i < kWords; ++i) {
        const uint64_t x = w[i];
        if (x == 0) {
            if (run == 0)
                start = i * 64;
            run += 64;
            if (run >= wanted)
                return start;
            continue;
        }
        const unsigned lead = static_cast<unsigned>(__builtin_ctzll(x));
        if (run + lead >= wanted)
            return run != 0 ? start : i * 64;
        // Only the free bits at the top can continue into the next word. With 10 of them, run is
        // 10 and start is i * 64 + 54; 54 free low bits in the next word then complete a run of
        // 64.
        run = static_cast<unsigned>(__builtin_clzll(x));
        start = i * 64 + 64 - run;
    }
    return api::kNoBit;
}

void SetBytes(benchmark::State& state) {
    // Credits each iteration with the whole 512 MiB whatever the call really read, so the rates
    // compare map covered per second, not memory traffic.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kBits / 8));
}

// ---- counting ----

void BM_Count_Plain(benchmark::State& state) {
    const uint64_t* w = Data().fragmented;
    // DoNotOptimize keeps the otherwise unused result alive, so the compiler cannot drop the work
    // being timed.
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainCount(w));
    SetBytes(state);
}
void BM_Count_GetNumberOfSetBits(benchmark::State& state) {
    const uint64_t* w = Data().fragmented;
    for (auto _ : state)
        benchmark::DoNotOptimize(api::GetNumberOfSetBits(w, 0, kBits));
    SetBytes(state);
}
void BM_Count_GetNumberOfSetBitsBe(benchmark::State& state) {
    const uint64_t* w = Data().fragmented;
    // Bit order matters only in partly covered bytes. This range is whole bytes, so the count
    // equals the one in the other order.
    for (auto _ : state)
        benchmark::DoNotOptimize(api::GetNumberOfSetBitsBe(w, 0, kBits));
    SetBytes(state);
}

// ---- first free bit ----

void BM_FirstFree_Plain(benchmark::State& state) {
    const uint64_t* w = Data().full;
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainFirstFree(w));
    SetBytes(state);
}
void BM_FirstFree_GetFreeBitPos(benchmark::State& state) {
    const uint64_t* w = Data().full;
    // The result is an offset from the first bit searched; with 0 there it is also the position in
    // the map.
    for (auto _ : state)
        benchmark::DoNotOptimize(api::GetFreeBitPos(w, 0, kBits));
    SetBytes(state);
}
void BM_FirstFree_FindClearBits(benchmark::State& state) {
    const uint64_t* w = Data().full;
    // A wanted length of 1 turns the run search into a first-free search, and with hint 0 there is
    // no second pass.
    for (auto _ : state)
        benchmark::DoNotOptimize(api::FindClearBits(w, kBits, 0, 1, false));
    SetBytes(state);
}

// ---- a 64-bit free run ----

void BM_RunFull_Plain(benchmark::State& state) {
    const uint64_t* w = Data().full;
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainFindRun(w, kRun));
    SetBytes(state);
}
void BM_RunFull_FindClearBits(benchmark::State& state) {
    const uint64_t* w = Data().full;
    for (auto _ : state)
        benchmark::DoNotOptimize(api::FindClearBits(w, kBits, 0, kRun, false));
    SetBytes(state);
}
void BM_RunFull_SpFindFree(benchmark::State& state) {
    api::CSpBitmap* bm = Data().fullSp;
    uint64_t at = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bm->FindFree(kRun, 0, nullptr, 0, &at));
    SetBytes(state);
}

void BM_RunFragmented_Plain(benchmark::State& state) {
    const uint64_t* w = Data().fragmented;
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainFindRun(w, kRun));
    SetBytes(state);
}
void BM_RunFragmented_FindClearBits(benchmark::State& state) {
    const uint64_t* w = Data().fragmented;
    // For 64 wanted bits the search skips its test for runs inside a word, so a mixed word costs
    // only a look at its two ends.
    for (auto _ : state)
        benchmark::DoNotOptimize(api::FindClearBits(w, kBits, 0, kRun, false));
    SetBytes(state);
}
void BM_RunFragmented_SpFindFree(benchmark::State& state) {
    api::CSpBitmap* bm = Data().fragmentedSp;
    uint64_t at = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bm->FindFree(kRun, 0, nullptr, 0, &at));
    SetBytes(state);
}

// Only a run of the full length will do: the shorter runs need no weighing.
void BM_RunFragmented_SpFindFreeExact(benchmark::State& state) {
    api::CSpBitmap* bm = Data().fragmentedSp;
    uint64_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bm->FindFree(kRun, 0, nullptr, api::kFindExact, &at));
    }
    SetBytes(state);
}

// ---- the window bitmap: extent tree against window scan ----

// All used but 10^4 free runs: short ones spread over the bitmap and one
// long run near its end, the only one that fits the request.
constexpr uint64_t kWndRuns = 10000;
constexpr uint64_t kWndShort = 100;
constexpr uint64_t kWndLong = 5000;
// Must stay above kWndShort and at most kWndLong, or the position check in both window benchmarks
// no longer holds.
constexpr uint64_t kWndWanted = 4000;

struct WndMaps {
    uint8_t* bytes;
    core::TMemMgr* mm;
    api::CWndBitmap* tree;
    api::CWndBitmap* scan;
};

int32_t ReadBytes(void* ctx, uint64_t& offset, size_t count, void* dst) {
    std::memcpy(dst, static_cast<const uint8_t*>(ctx) + offset, count);
    return 0;
}

api::CWndBitmap* LoadWnd(core::TMemMgr* mm, uint8_t* bytes, bool tree) {
    static const api::bitmap_operations ops{&ReadBytes, nullptr};
    auto* bm = api::MemNew<api::CWndBitmap>(mm, mm, nullptr);
    if (bm == nullptr)
        std::abort();
    // Set before Init, so that the load already runs in the chosen mode.
    bm->SetExtentTree(tree);
    if (bm->Init(kBits, 4096, &ops, bytes) != 0)
        std::abort();
    return bm;
}

WndMaps& WndData() {
    static WndMaps maps = [] {
        WndMaps m{};
        m.bytes = static_cast<uint8_t*>(std::aligned_alloc(64, kBits / 8));
        if (m.bytes == nullptr)
            std::abort();
        std::memset(m.bytes, 0xFF, kBits / 8);
        const uint64_t step = kBits / kWndRuns;
        // Makes 9999 short runs; the long one below is the 10000th. With step 429496 the last
        // short run ends near bit 4294113453, well before the long run, so the two never merge.
        for (uint64_t i = 0; i + 1 < kWndRuns; ++i)
            api::ClearBits(m.bytes, i * step + 12345, kWndShort);
        // Starts at 2^32 - 5777 = 4294961519 and leaves 777 used bits behind it, so the run does
        // not touch the end of the map.
        api::ClearBits(m.bytes, kBits - kWndLong - 777, kWndLong);
        m.mm = new core::TMemMgr(nullptr, 0);
        // Both bitmaps load the same bytes and differ only in the tree setting, which is what
        // makes their times comparable.
        m.tree = LoadWnd(m.mm, m.bytes, true);
        m.scan = LoadWnd(m.mm, m.bytes, false);
        return m;
    }();
    return maps;
}

void BM_WndFindFree_Tree(benchmark::State& state) {
    api::CWndBitmap* bm = WndData().tree;
    uint64_t at = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bm->FindFree(kWndWanted, 0, nullptr, api::kFindExact, &at));
    // Checked outside the timed loop. Since at begins as 0, which is not the right answer, a
    // search that never sets it is reported too.
    if (at != kBits - kWndLong - 777)
        state.SkipWithError("wrong run");
}

void BM_WndFindFree_WindowScan(benchmark::State& state) {
    api::CWndBitmap* bm = WndData().scan;
    uint64_t at = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bm->FindFree(kWndWanted, 0, nullptr, api::kFindExact, &at));
    if (at != kBits - kWndLong - 777)
        state.SkipWithError("wrong run");
}

}  // namespace

BENCHMARK(BM_WndFindFree_Tree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WndFindFree_WindowScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Count_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count_GetNumberOfSetBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Count_GetNumberOfSetBitsBe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFree_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFree_GetFreeBitPos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFree_FindClearBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunFull_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunFull_FindClearBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunFull_SpFindFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunFragmented_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunFragmented_FindClearBits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunFragmented_SpFindFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunFragmented_SpFindFreeExact)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken out the flags it knows, so whatever is left is a mistyped or
    // foreign argument and ends the program with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The strings must match the names of the benchmark functions; renaming one means changing it
    // here as well.
    const double tree = reporter.Seconds("BM_WndFindFree_Tree");
    const double scan = reporter.Seconds("BM_WndFindFree_WindowScan");
    // Guards the division and leaves the line out when a filter skipped either benchmark. A ratio
    // above 1 means the tree was faster.
    if (tree > 0 && scan > 0) {
        std::printf("FindFree over 2^32 bits with %llu free runs: window scan / tree = %.0f\n",
                    static_cast<unsigned long long>(kWndRuns), scan / tree);
    }
    benchmark::Shutdown();
    return 0;
}
