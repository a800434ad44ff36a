// Cluster tuples compacted into runs of consecutive clusters.
#include "vozd/src/refs/refs3/refs3_page.h"

namespace VOZD {

namespace {

// Calls emit(start, count) once per run; answers the run count. A tuple
// ends at its first 0 entry; its first entry always starts a run.
template <typename Emit>
uint32_t ForEachRun(const LcnTuple& tuple, Emit&& emit) {
    uint64_t start = tuple.Lcn[0];
    uint64_t count = 1;
    uint32_t runs = 0;
    for (uint32_t i = 1; i < 4 && tuple.Lcn[i] != 0; ++i) {
        if (tuple.Lcn[i] == start + count) {
            ++count;
            continue;
        }
        emit(runs++, start, count);
        start = tuple.Lcn[i];
        count = 1;
    }
    emit(runs++, start, count);
    return runs;
}

}  // namespace

uint32_t CompactLcnToRange(const LcnTuple& tuple, RANGE* ranges) {
    return ForEachRun(tuple, [ranges](uint32_t i, uint64_t start, uint64_t count) {
        ranges[i] = RANGE{start, count};
    });
}

uint32_t CompactLcnToCRange(const LcnTuple& tuple, CRANGE_TUPLE* ranges) {
    *ranges = CRANGE_TUPLE{};
    return ForEachRun(tuple, [ranges](uint32_t i, uint64_t start, uint64_t count) {
        ranges->Start[i] = start;
        ranges->Count[i] = uint32_t(count);
    });
}

uint32_t LcnPages(const LcnTuple& tuple) {
    return ForEachRun(tuple, [](uint32_t, uint64_t, uint64_t) {});
}

}  // namespace VOZD
