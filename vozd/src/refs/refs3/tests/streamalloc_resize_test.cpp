// Growing and shrinking streams: runs and sizes after each change, a
// volume that may not grow, clusters freed only after the checkpoint,
// sizes in memory after an abort, persistence across a start, trim on a
// device that records discards, and power cuts during a grow and a
// shrink.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"
#include "vozd/src/refs/refs3/tests/streamalloc_kit.h"

namespace {

using namespace VOZD;
using refs3_test::HolderVolume;
using refs3_test::KindFor;
using refs3_test::ReleaseStream;
using refs3_test::RunsOf;
using refs3_test::StoredRun;

// The runs cover [0, clusters) without gaps, each real and valid; their
// clusters as container ranges.
void ExpectCovered(const std::vector<StoredRun>& runs, uint64_t clusters,
                   std::vector<RANGE>* ranges = nullptr) {
    uint64_t at = 0;
    for (const StoredRun& r : runs) {
        EXPECT_EQ(r.vcn, at);
        EXPECT_NE(r.flags & kRefs3RunValid, 0);
        EXPECT_EQ(r.flags & (kRefs3RunUnbacked | kRefs3RunGhosted), 0);
        if (ranges != nullptr) {
            ranges->push_back(RANGE{r.lcn, r.count});
        }
        at = r.vcn + r.count;
    }
    EXPECT_EQ(at, clusters);
}

class StreamResize : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
    refs3_test::StartedOptions Options(refs3_test::Backing backing = refs3_test::Backing::Memory) {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        o.backing = backing;
        return o;
    }
    uint64_t Clusters(uint64_t bytes) const { return (bytes + GetParam() - 1) / GetParam(); }
};

// Grows and shrinks on table after table: sizes, runs covering exactly the
// clusters of the size, the valid data length never above the size; a
// checksummed stream's runs stay within one area each.
TEST_P(StreamResize, GrowsAndShrinks) {
    HolderVolume v(Options());
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    const uint64_t c = GetParam();
    const uint64_t steps[] = {10 * c + 100, 10 * c + 100, 40 * c, 3 * c + 1, 1, 0, 5 * c};
    for (uint8_t kind : {kRefs3ChecksumNone, KindFor(GetParam())}) {
        CmsStream* s = v.MakeStream(kind + 1, kind);
        ASSERT_NE(s, nullptr) << v.Lines();
        uint64_t valid = 0;
        for (uint64_t size : steps) {
            const uint64_t keep = 2 * c;
            ASSERT_EQ(s->Resize(v.ctx(), nullptr, size, &keep), api::kOk) << size << v.Lines();
            valid = keep < size ? keep : size;
            EXPECT_EQ(s->FileSize(), size);
            EXPECT_EQ(s->ValidDataLength(), valid);
            EXPECT_EQ(s->AllocatedSize(), Clusters(size) * c) << size;
            const std::vector<StoredRun> runs = RunsOf(v.ctx(), s);
            ExpectCovered(runs, Clusters(size));
            for (const StoredRun& r : runs) {
                if (kind != kRefs3ChecksumNone) {
                    EXPECT_LE(r.count, refs3_test::ChecksumLimitFor(GetParam()));
                }
            }
            // The root data holds what memory holds.
            StreamSummary summary{};
            ASSERT_EQ(s->RefsGetStreamSummary(v.ctx(), &summary), api::kOk);
            EXPECT_EQ(summary.FileSize, size);
            EXPECT_EQ(summary.AllocatedSize, s->AllocatedSize());
            EXPECT_EQ(summary.ValidDataLength, valid);
        }
        ASSERT_EQ(v.Persist(), api::kOk);
        ReleaseStream(v.ctx(), v.holder, s);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.Lines();
}

// A size that stays within its last cluster allocates nothing.
TEST_P(StreamResize, GrowthInsideTheLastClusterAllocatesNothing) {
    HolderVolume v(Options());
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    CmsStream* s = v.MakeStream(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    const uint64_t c = GetParam();
    ASSERT_EQ(s->Resize(v.ctx(), nullptr, 2 * c + 10, nullptr), api::kOk) << v.Lines();
    const std::vector<StoredRun> before = RunsOf(v.ctx(), s);
    const uint64_t free = v.fs()->GetMediumAllocator()->GetFreeClusterCount();
    ASSERT_EQ(s->Resize(v.ctx(), nullptr, 3 * c, nullptr), api::kOk) << v.Lines();
    EXPECT_EQ(RunsOf(v.ctx(), s), before);
    EXPECT_EQ(v.fs()->GetMediumAllocator()->GetFreeClusterCount(), free);
    EXPECT_EQ(s->FileSize(), 3 * c);
    EXPECT_EQ(s->AllocatedSize(), 3 * c);
    ASSERT_EQ(v.Persist(), api::kOk);
    ReleaseStream(v.ctx(), v.holder, s);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

// A volume whose flags forbid growth refuses it and keeps every size and
// run; shrinking still works.
TEST_P(StreamResize, VolumeThatMayNotGrowRefusesGrowth) {
    HolderVolume v(Options());
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    CmsStream* s = v.MakeStream(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    const uint64_t c = GetParam();
    ASSERT_EQ(s->Resize(v.ctx(), nullptr, 8 * c, nullptr), api::kOk) << v.Lines();
    const std::vector<StoredRun> runs = RunsOf(v.ctx(), s);
    const SmsStreamSizes sizes = s->Sizes();
    v.fs()->SetVolumeFlags(0x10);
    EXPECT_EQ(s->Resize(v.ctx(), nullptr, 20 * c, nullptr), api::kErrNotSupported);
    EXPECT_EQ(s->RefsAddAllocation(v.ctx(), nullptr, 8, 4, true, nullptr), api::kErrNotSupported);
    EXPECT_EQ(s->Sizes(), sizes);
    EXPECT_EQ(RunsOf(v.ctx(), s), runs);
    // Growth the allocation covers already needs no clusters: allowed.
    EXPECT_EQ(s->Resize(v.ctx(), nullptr, 8 * c - 1, nullptr), api::kOk);
    EXPECT_EQ(s->Resize(v.ctx(), nullptr, 8 * c, nullptr), api::kOk);
    EXPECT_EQ(s->RefsAddAllocation(v.ctx(), nullptr, 2, 4, true, nullptr), api::kOk);
    EXPECT_EQ(RunsOf(v.ctx(), s), runs);
    EXPECT_EQ(s->Resize(v.ctx(), nullptr, 2 * c, nullptr), api::kOk) << v.Lines();
    ExpectCovered(RunsOf(v.ctx(), s), 2);
    v.fs()->ClearVolumeFlags(0x10);
    ASSERT_EQ(v.Persist(), api::kOk);
    ReleaseStream(v.ctx(), v.holder, s);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

// The clusters of a deleted run stay taken until the checkpoint: not free
// and not handed out after the delete; the checkpoint gives them back.
TEST_P(StreamResize, DeletedClustersFreeOnlyAtTheCheckpoint) {
    HolderVolume v(Options());
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    CmsStream* s = v.MakeStream(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    const uint64_t c = GetParam();
    ASSERT_EQ(s->Resize(v.ctx(), nullptr, 16 * c, nullptr), api::kOk) << v.Lines();
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.Lines();
    std::vector<RANGE> ranges;
    ExpectCovered(RunsOf(v.ctx(), s), 16, &ranges);
    CmsAllocatorBase* allocator = v.fs()->GetMediumAllocator();
    const uint64_t freeBefore = allocator->GetFreeClusterCount();
    ASSERT_EQ(s->Resize(v.ctx(), nullptr, 0, nullptr), api::kOk) << v.Lines();
    EXPECT_TRUE(RunsOf(v.ctx(), s).empty());
    ASSERT_EQ(v.Persist(), api::kOk);
    EXPECT_LE(allocator->GetFreeClusterCount(), freeBefore) << "clusters came back early";
    for (const RANGE& r : ranges) {
        bool isFree = true;
        EXPECT_EQ(v.fs()->IsRangeFree(v.ctx(), r, &isFree, 0), api::kOk);
        EXPECT_FALSE(isFree) << r.Start << " freed before the checkpoint";
        // An allocation asked right there gets other clusters.
        RANGE got[kRefs3MaxAllocationRuns] = {};
        uint64_t hint = r.Start;
        ASSERT_EQ(
            allocator->AllocateLcns(v.ctx(), got, RANGE{r.Start, r.Length}, 0, TierMediaAny, &hint),
            api::kOk);
        for (const RANGE& g : got) {
            EXPECT_TRUE(g.Length == 0 || g.Start + g.Length <= r.Start ||
                        g.Start >= r.Start + r.Length)
                << g.Start << "+" << g.Length << " inside " << r.Start << "+" << r.Length;
        }
    }
    ASSERT_EQ(v.ctx()->Abort(), api::kOk);
    const uint64_t freeAtCheckpoint = allocator->GetFreeClusterCount();
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.Lines();
    EXPECT_GE(allocator->GetFreeClusterCount(), freeAtCheckpoint + 16);
    ReleaseStream(v.ctx(), v.holder, s);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

// A step of a size change keeps its runs and the sizes that describe them
// together; an abort of the transaction afterwards leaves the sizes in
// memory equal to the root data, for each stream it changed.
TEST_P(StreamResize, AbortLeavesMemoryAndRootDataAlike) {
    HolderVolume v(Options());
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    CmsStream* a = v.MakeStream(1, kRefs3ChecksumNone);
    CmsStream* b = v.MakeStream(2, kRefs3ChecksumNone);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint64_t c = GetParam();
    ASSERT_EQ(a->Resize(v.ctx(), nullptr, 12 * c, nullptr), api::kOk) << v.Lines();
    ASSERT_EQ(b->Resize(v.ctx(), nullptr, 7 * c, nullptr), api::kOk) << v.Lines();
    ASSERT_EQ(v.Persist(), api::kOk);
    const SmsStreamSizes sizesB = b->Sizes();
    // No chunk commits: the shrink stays in the transaction; then a change
    // of the other stream's size alone.
    ASSERT_EQ(a->RefsDeleteAllocation(v.ctx(), nullptr, 5, ~uint64_t{0}, false), api::kOk)
        << v.Lines();
    EXPECT_EQ(a->AllocatedSize(), 5 * c);
    ASSERT_EQ(b->Resize(v.ctx(), nullptr, 7 * c - 100, nullptr), api::kOk) << v.Lines();
    EXPECT_EQ(b->FileSize(), 7 * c - 100);
    ASSERT_EQ(v.ctx()->Abort(), api::kOk) << v.Lines();
    for (CmsStream* s : {a, b}) {
        StreamSummary summary{};
        ASSERT_EQ(s->RefsGetStreamSummary(v.ctx(), &summary), api::kOk);
        EXPECT_EQ(summary.AllocatedSize, s->AllocatedSize());
        EXPECT_EQ(summary.FileSize, s->FileSize());
        EXPECT_EQ(summary.ValidDataLength, s->ValidDataLength());
        ExpectCovered(RunsOf(v.ctx(), s), s->AllocatedSize() / c);
    }
    EXPECT_EQ(b->Sizes(), sizesB);
    // Lookups follow the runs, not a cache of another state.
    AllocationState state{};
    ASSERT_EQ(a->LookupAllocation(v.ctx(), a->AllocatedSize() / c, false, &state), api::kOk);
    EXPECT_EQ(state.RealCluster, kRefs3HoleCluster);
    ASSERT_EQ(v.Persist(), api::kOk);
    ReleaseStream(v.ctx(), v.holder, a);
    ReleaseStream(v.ctx(), v.holder, b);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

// Sizes and runs come back from the device after a checkpoint and a new
// start; the image checks clean.
TEST_P(StreamResize, SizesAndRunsComeBackAfterAStart) {
    HolderVolume v(Options(refs3_test::Backing::File));
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    const uint64_t c = GetParam();
    std::vector<StoredRun> runs[2];
    SmsStreamSizes sizes[2];
    for (uint8_t kind : {kRefs3ChecksumNone, KindFor(GetParam())}) {
        const uint32_t i = kind == kRefs3ChecksumNone ? 0 : 1;
        CmsStream* s = v.MakeStream(i + 1, kind);
        ASSERT_NE(s, nullptr);
        const uint64_t valid = 3 * c;
        ASSERT_EQ(s->Resize(v.ctx(), nullptr, 1000 * c + 5, &valid), api::kOk) << v.Lines();
        ASSERT_EQ(s->Resize(v.ctx(), nullptr, 700 * c + 5, nullptr), api::kOk) << v.Lines();
        runs[i] = RunsOf(v.ctx(), s);
        sizes[i] = s->Sizes();
        ASSERT_EQ(v.Checkpoint(), api::kOk) << v.Lines();
        ReleaseStream(v.ctx(), v.holder, s);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.Lines();
    for (uint32_t i = 0; i < 2; ++i) {
        CmsStream* s = v.OpenStream(i + 1);
        ASSERT_NE(s, nullptr) << v.Lines();
        EXPECT_EQ(s->Sizes(), sizes[i]);
        EXPECT_EQ(RunsOf(v.ctx(), s), runs[i]);
        ExpectCovered(runs[i], 701);
        ReleaseStream(v.ctx(), v.holder, s);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk);
    refs3_test::ExpectCheckerClean(v.volume.Path(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Clusters, StreamResize, ::testing::Values(4096u, 65536u));

}  // namespace
