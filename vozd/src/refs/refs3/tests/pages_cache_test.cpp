#include <gtest/gtest.h>

#include <cstdint>

#include "engine/enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"
#include "vozd/src/refs/tests/rows_test_util.h"

namespace {

using VOZD::CmsBlockCache;
using VOZD::SmsCachePtr;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

// The segment grows with the volume; the forcing option keeps it smallest.
TEST(Refs3BlockCache, SegmentShiftBySize) {
    struct Case {
        uint64_t bytes;
        bool smallest;
        uint32_t shift;
    };
    const Case cases[] = {
        {0, false, 18},
        {500 * kGiB, false, 18},
        {500 * kGiB + 1, false, 21},
        {kTiB, false, 21},
        {kTiB + 1, false, 23},
        {10 * kTiB, false, 23},
        {10 * kTiB + 1, false, 28},
        {UINT64_MAX, false, 28},
        {UINT64_MAX, true, 18},
        {kTiB, true, 18},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CmsBlockCache::SegmentShiftFor(c.bytes, c.smallest), c.shift) << c.bytes;
    }
}

// Init sizes from clusters and shift, and covers the volume's clusters.
TEST(Refs3BlockCache, InitCoversTheVolume) {
    testing_services::EngineServices services;
    struct Case {
        uint64_t clusters;
        uint32_t clusterShift;
        uint32_t shift;
        uint64_t segmentBytes;
        uint32_t segments;
    };
    const Case cases[] = {
        // 1 GiB of 4 KiB clusters: one segment of 2^18 clusters.
        {uint64_t{1} << 18, 12, 18, 1 * kGiB, 1},
        {(uint64_t{1} << 18) + 1, 12, 18, 1 * kGiB, 2},
        // 500 GiB + 4 KiB: shift 21, 8 GiB segments.
        {(500 * kGiB >> 12) + 1, 12, 21, 8 * kGiB, 63},
        // 2 TiB of 64 KiB clusters: shift 23, 512 GiB segments.
        {2 * kTiB >> 16, 16, 23, uint64_t{1} << 39, 4},
    };
    for (const auto& c : cases) {
        CmsBlockCache cache(services.mm, false);
        ASSERT_EQ(cache.InitFor(c.clusters, c.clusterShift, false, 0), api::kOk);
        EXPECT_EQ(cache.SegmentShift(), c.shift);
        EXPECT_EQ(cache.BytesPerSegment(), c.segmentBytes);
        EXPECT_EQ(cache.SegmentCount(), c.segments) << c.clusters;
    }
}

// A run crossing its segment's end is available only up to that end; a
// lookup past the array grows it.
TEST(Refs3BlockCache, LookupClipsAtSegmentEndAndGrows) {
    testing_services::EngineServices services;
    CmsBlockCache cache(services.mm, false);
    ASSERT_EQ(cache.InitFor(1024, 12, true, 0), api::kOk);
    ASSERT_EQ(cache.SegmentCount(), 1u);
    const uint64_t span = uint64_t{1} << 18;

    SmsCachePtr ptr{};
    uint64_t available = 0;
    ASSERT_EQ(cache.LookupCachePtr(nullptr, span - 3, 10, &ptr, &available), api::kOk);
    EXPECT_EQ(ptr.Offset, span - 3);
    EXPECT_EQ(ptr.Data, nullptr);
    EXPECT_EQ(available, 3u);

    ASSERT_EQ(cache.LookupCachePtr(nullptr, 5 * span + 7, 4, &ptr, &available), api::kOk);
    EXPECT_EQ(cache.SegmentCount(), 6u);
    EXPECT_EQ(ptr.Offset, 7u);
    EXPECT_EQ(available, 4u);
    EXPECT_EQ(cache.LookupCachePtr(nullptr, 9, 1, &ptr, nullptr), api::kOk);

    // Adjacent inside one segment, across a segment end, with a gap.
    EXPECT_TRUE(cache.RunsContiguous(nullptr, 100, 104, 4, 2));
    EXPECT_FALSE(cache.RunsContiguous(nullptr, 100, 105, 4, 2));
    EXPECT_FALSE(cache.RunsContiguous(nullptr, span - 4, span, 4, 2));
    EXPECT_FALSE(cache.RunsContiguous(nullptr, span - 2, span, 4, 2));
}

// Compacted addressing folds the doubled container windows onto a dense
// space: with containers of 16 clusters, cluster 32 + 5 (second window) is
// dense cluster 16 + 5.
TEST(Refs3BlockCache, CompactedAddressing) {
    testing_services::EngineServices services;
    CmsBlockCache dense(services.mm, true);
    ASSERT_EQ(dense.InitFor(64, 12, true, 16), api::kOk);
    EXPECT_EQ(dense.Compact(5), 5u);
    EXPECT_EQ(dense.Compact(32 + 5), 16u + 5);
    EXPECT_EQ(dense.Compact(64 + 15), 32u + 15);
    CmsBlockCache plain(services.mm, false);
    ASSERT_EQ(plain.InitFor(64, 12, true, 16), api::kOk);
    EXPECT_EQ(plain.Compact(64 + 15), 64u + 15);

    const uint64_t span = uint64_t{1} << 18;
    SmsCachePtr ptr{};
    ASSERT_EQ(dense.LookupCachePtr(nullptr, 2 * span + 3, 1, &ptr, nullptr), api::kOk);
    EXPECT_EQ(dense.SegmentCount(), 2u);
    EXPECT_EQ(ptr.Offset, 3u);
}

// A growth refused for memory keeps the old array usable, at every step.
TEST(Refs3BlockCache, FailedGrowthKeepsTheOldArray) {
    testing_services::EngineServices services;
    rows_test::CountingMemory memory(services.mm);
    const uint64_t span = uint64_t{1} << 18;
    for (int64_t allowed = 0; allowed < 6; ++allowed) {
        CmsBlockCache cache(&memory, false);
        ASSERT_EQ(cache.InitFor(1024, 12, true, 0), api::kOk);
        memory.refuseAfter = memory.granted + allowed;
        SmsCachePtr ptr{};
        const api::Result status = cache.LookupCachePtr(nullptr, 3 * span, 1, &ptr, nullptr);
        memory.refuseAfter = -1;
        if (allowed < 4) {
            EXPECT_EQ(status, api::kErrNoMemory) << allowed;
            EXPECT_EQ(cache.SegmentCount(), 1u);
            EXPECT_EQ(cache.LookupCachePtr(nullptr, 12, 1, &ptr, nullptr), api::kOk);
        } else {
            EXPECT_EQ(status, api::kOk);
            EXPECT_EQ(cache.SegmentCount(), 4u);
        }
    }
    EXPECT_EQ(memory.live, 0);
}

// The read cache keeps no lines: its state words follow the volume's
// settings and its invalidations answer as a cache with no lines would.
TEST(Refs3ReadCache, StateAndStubs) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    auto* cache = new (volume.services.mm) VOZD::CmsReadCache(volume.services.mm);
    ASSERT_EQ(cache->Init(volume.fs), api::kOk);
    EXPECT_EQ(cache->Volume, volume.fs);
    cache->Enabled = 1;
    cache->State[1] = 1;
    ASSERT_EQ(volume.fs->GetReadCacheSetting(), 0u);
    ASSERT_EQ(cache->Start(nullptr), api::kOk);
    EXPECT_EQ(cache->Mode, 4u);
    EXPECT_EQ(cache->Enabled, 0);
    EXPECT_EQ(cache->State[1], 0);

    const VOZD::RANGE range{10, 4};
    EXPECT_EQ(cache->InvalidateCacheInformation(nullptr, range, 0), api::kOk);
    cache->LineCount = 1;
    EXPECT_EQ(cache->InvalidateCacheInformation(nullptr, range, 0), ~api::Result{0});
    EXPECT_EQ(cache->InvalidateCacheInformation(nullptr, range, 0, false, false), ~api::Result{0});
    EXPECT_EQ(cache->InvalidateCacheLineForRedo(nullptr, 5), api::kOk);
    EXPECT_EQ(cache->InvalidateCacheForRecentlyDeallocatedRangeMap(nullptr, nullptr), api::kOk);

    // Shutdown lets the handle go only when nothing is enabled and the
    // second state byte is set.
    cache->Handle = 9;
    cache->State[1] = 0;
    EXPECT_EQ(cache->Shutdown(), api::kOk);
    EXPECT_EQ(cache->Handle, 9u);
    cache->State[1] = 1;
    cache->EnabledNeighbour = 1;
    EXPECT_EQ(cache->Shutdown(), api::kOk);
    EXPECT_EQ(cache->Handle, 9u);
    cache->EnabledNeighbour = 0;
    EXPECT_EQ(cache->Shutdown(), api::kOk);
    EXPECT_EQ(cache->Handle, 0u);
    EXPECT_EQ(cache->Release(), 0);
}

// Sized from the volume: its clusters, shift and the forcing option.
TEST(Refs3BlockCache, InitFromTheVolume) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    CmsBlockCache cache(volume.services.mm, true);
    ASSERT_EQ(cache.Init(volume.fs), api::kOk);
    EXPECT_EQ(cache.SegmentShift(), 18u);
    EXPECT_EQ(cache.BytesPerSegment(), uint64_t{1} << 30);
    EXPECT_EQ(cache.SegmentCount(), 1u);
}

}  // namespace
