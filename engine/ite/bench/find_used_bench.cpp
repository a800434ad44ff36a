// Walks every used run of a tree's cluster bitmap of 2^32 - 1 clusters with
// FindUsedClustersRange, against a plain word-wise loop over the same bytes.
// Sparse: 4,096 used runs of 64 clusters; dense: 256 used, 256 free.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/mem_mgr.h"
#include "ite/ufile_tree.h"
#include "testing/bench_ratio.h"

namespace {

// Times two ways of visiting the same used runs: the tree's own range search and a scan over a
// flat copy of its bitmap. Each fill pattern has one model, built on first use and shared by both
// walks, so they search identical bits. Every walk checks its cluster total against the bitmap's
// count, and main prints the speed ratios once the benchmarks have run.
constexpr uint64_t kClusters = 0xFFFFFFFFull;

struct Model {
    core::TMemMgr* mm = nullptr;
    ite::UFileTree* tree = nullptr;
    std::vector<uint64_t> words;
    uint64_t runs = 0;
    uint64_t used = 0;
};

Model* Make(bool dense) {
    auto* m = new Model;
    m->mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    m->tree = api::MemNew<ite::UFileTree>(m->mm, m->mm, nullptr, nullptr, false);
    m->tree->totalClusters = kClusters;
    m->tree->bitmap.Init(kClusters, 4096, nullptr, nullptr);
    if (dense) {
        // Starting at 3 makes runs straddle word boundaries: the first covers bits 3 to 258, a
        // partial word, three full ones and 3 bits of a fifth. The bound leaves 8,388,608 whole
        // runs.
        for (uint64_t at = 3; at + 256 <= kClusters; at += 512) {
            m->tree->bitmap.IncludeRange(at, 256);
        }
    } else {
        const uint64_t step = kClusters / 4096;
        for (uint64_t i = 0; i < 4096; ++i)
            m->tree->bitmap.IncludeRange(i * step + 77, 64);
    }
    // 67,108,864 words, exactly the 536,870,912 bytes that GetBytes is asked for next. The last
    // word has one bit beyond the final cluster.
    m->words.assign((kClusters + 63) / 64, 0);
    m->tree->bitmap.GetBytes(m->words.data(), 0, (kClusters + 7) / 8);
    return m;
}

Model* Sparse() {
    // Built once however often the library calls the benchmark, and as an argument of the walk, so
    // before its timed loop starts.
    static Model* m = Make(false);
    return m;
}
Model* Dense() {
    static Model* m = Make(true);
    return m;
}

// The first bit at or after `pos` equal to `one`, or `end`.
uint64_t NextBit(const std::vector<uint64_t>& w, uint64_t pos, uint64_t end, bool one) {
    while (pos < end) {
        uint64_t word = w[pos / 64];
        if (!one)
            word = ~word;
        // Drops the bits below pos, which matter only in the first word; later positions are
        // multiples of 64.
        word &= ~uint64_t{0} << (pos % 64);
        // __builtin_ctzll is undefined for zero, so an empty word must be skipped.
        if (word != 0) {
            const uint64_t at =
                (pos & ~uint64_t{63}) + static_cast<uint64_t>(__builtin_ctzll(word));
            // Inverting can turn the spare bit past the last cluster into a match; the clamp keeps
            // it out of the run.
            return at < end ? at : end;
        }
        pos = (pos & ~uint64_t{63}) + 64;
    }
    return end;
}

void WalkTree(benchmark::State& state, Model* m) {
    uint64_t runs = 0, used = 0;
    for (auto _ : state) {
        runs = used = 0;
        uint64_t from = 0, start = 0;
        while (uint64_t n = m->tree->FindUsedClustersRange(from, &start)) {
            ++runs;
            used += n;
            // Resumes just past the run; a returned length of 0 ends the walk.
            from = start + n;
        }
        benchmark::DoNotOptimize(used);
    }
    if (used != m->tree->bitmap.Used())
        state.SkipWithError("wrong count");
    state.counters["runs"] = static_cast<double>(runs);
}

void WalkWords(benchmark::State& state, Model* m) {
    uint64_t runs = 0, used = 0;
    for (auto _ : state) {
        runs = used = 0;
        uint64_t pos = 0;
        for (;;) {
            const uint64_t start = NextBit(m->words, pos, kClusters, true);
            if (start >= kClusters)
                break;
            // In the dense model, start 3 gives end 259, hence 256 clusters.
            const uint64_t end = NextBit(m->words, start, kClusters, false);
            ++runs;
            used += end - start;
            pos = end;
        }
        benchmark::DoNotOptimize(used);
    }
    if (used != m->tree->bitmap.Used())
        state.SkipWithError("wrong count");
    state.counters["runs"] = static_cast<double>(runs);
}

void BM_Sparse_FindUsedClustersRange(benchmark::State& s) {
    WalkTree(s, Sparse());
}
void BM_Sparse_WordLoop(benchmark::State& s) {
    WalkWords(s, Sparse());
}
void BM_Dense_FindUsedClustersRange(benchmark::State& s) {
    WalkTree(s, Dense());
}
void BM_Dense_WordLoop(benchmark::State& s) {
    WalkWords(s, Dense());
}

}  // namespace

BENCHMARK(BM_Sparse_FindUsedClustersRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_WordLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_FindUsedClustersRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dense_WordLoop)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the benchmark functions registered above, so rename both together.
    reporter.PrintSpeedRatio("sparse (word loop / FindUsedClustersRange)",
                             "BM_Sparse_FindUsedClustersRange", "BM_Sparse_WordLoop");
    reporter.PrintSpeedRatio("dense (word loop / FindUsedClustersRange)",
                             "BM_Dense_FindUsedClustersRange", "BM_Dense_WordLoop");
    benchmark::Shutdown();
    return 0;
}
