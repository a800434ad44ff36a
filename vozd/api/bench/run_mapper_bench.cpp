// 10^6 AddEntry into a run list beside the same mappings kept in a std::map
// keyed by virtual start; prints the time ratio of each pair.
//  - Append: ascending, disjoint runs (a file's extents read in order); past
//    64 KiB the array grows by 64 KiB at a time, so 12 MB of runs are copied
//    183 times over. AppendReserved shows the same with PreAllocate.
//  - Overwrite: random mappings over 4096 units, each overriding what was
//    there (the std::map side cuts and erases the runs it covers, without
//    merging neighbours).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/mem_mgr.h"
#include "testing/bench_ratio.h"
#include "vozd/api/run_mapper.h"

namespace {

constexpr uint32_t kAdds = 1000000;
using Mapper = api::CRunMapperT<unsigned int>;

struct Span {
    unsigned phys;
    unsigned length;
};

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    return x;
}

core::TMemMgr* Mm() {
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    return mm;
}

void BM_Append_RunMapper(benchmark::State& state) {
    for (auto _ : state) {
        Mapper m(Mm(), Mapper::kNoLimit);
        for (uint32_t i = 0; i < kAdds; ++i)
            m.AddEntry(2 * i, Mix(i) & 0x7FFFFFFF, 1);
        benchmark::DoNotOptimize(m.Count());
    }
}

// The same with the array made once: what the growth steps cost above.
void BM_AppendReserved_RunMapper(benchmark::State& state) {
    for (auto _ : state) {
        Mapper m(Mm(), Mapper::kNoLimit);
        m.PreAllocate(kAdds);
        for (uint32_t i = 0; i < kAdds; ++i)
            m.AddEntry(2 * i, Mix(i) & 0x7FFFFFFF, 1);
        benchmark::DoNotOptimize(m.Count());
    }
}

void BM_Append_StdMap(benchmark::State& state) {
    for (auto _ : state) {
        std::map<unsigned, Span> m;
        for (uint32_t i = 0; i < kAdds; ++i)
            m.emplace(2 * i, Span{Mix(i) & 0x7FFFFFFF, 1});
        benchmark::DoNotOptimize(m.size());
    }
}

constexpr unsigned kDomain = 4096;

void BM_Overwrite_RunMapper(benchmark::State& state) {
    for (auto _ : state) {
        Mapper m(Mm(), Mapper::kNoLimit);
        for (uint32_t i = 0; i < kAdds; ++i) {
            const uint32_t r = Mix(i);
            m.AddEntry(r % kDomain, r >> 12, 1 + (r >> 28));
        }
        benchmark::DoNotOptimize(m.Count());
    }
}

// The same override in a std::map: cut the run reaching into [v, e), drop
// the ones inside, keep the tail of one reaching past e.
void MapAdd(std::map<unsigned, Span>& m, unsigned v, unsigned p, unsigned n) {
    const unsigned e = v + n;
    auto it = m.lower_bound(v);
    if (it != m.begin()) {
        auto prev = std::prev(it);
        const unsigned pe = prev->first + prev->second.length;
        if (pe > v) {
            if (pe > e)
                m.emplace(e, Span{prev->second.phys + (e - prev->first), pe - e});
            prev->second.length = v - prev->first;
        }
    }
    while (it != m.end() && it->first < e) {
        const unsigned ie = it->first + it->second.length;
        if (ie > e) {
            m.emplace_hint(std::next(it), e, Span{it->second.phys + (e - it->first), ie - e});
        }
        it = m.erase(it);
    }
    m.emplace_hint(it, v, Span{p, n});
}

void BM_Overwrite_StdMap(benchmark::State& state) {
    for (auto _ : state) {
        std::map<unsigned, Span> m;
        for (uint32_t i = 0; i < kAdds; ++i) {
            const uint32_t r = Mix(i);
            MapAdd(m, r % kDomain, r >> 12, 1 + (r >> 28));
        }
        benchmark::DoNotOptimize(m.size());
    }
}

}  // namespace

BENCHMARK(BM_Append_RunMapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendReserved_RunMapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append_StdMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overwrite_RunMapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overwrite_StdMap)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::pair<const char*, const char*> pairs[] = {
        {"Append", "Append"}, {"AppendReserved", "Append"}, {"Overwrite", "Overwrite"}};
    for (const auto& [pair, base] : pairs) {
        const double ours = reporter.Seconds(std::string("BM_") + pair + "_RunMapper");
        const double map = reporter.Seconds(std::string("BM_") + base + "_StdMap");
        if (ours <= 0 || map <= 0)
            continue;  // a filter left one out
        std::printf(
            "%-14s 10^6 AddEntry: CRunMapperT %.1f ms, std::map %.1f ms, ratio "
            "CRunMapperT / std::map %.3f\n",
            pair, ours * 1e3, map * 1e3, ours / map);
    }
    return 0;
}
