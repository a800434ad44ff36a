// Trimming a stream's range on a device that records discards, and power
// cuts after every write of a grow and a shrink.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"
#include "vozd/src/refs/refs3/tests/streamalloc_kit.h"

namespace {

using namespace VOZD;
using refs3_test::HolderVolume;
using refs3_test::ReleaseStream;
using refs3_test::RunsOf;
using refs3_test::StoredRun;

// Volume option that makes trim give the clusters back.
constexpr uint32_t kTrimDeallocates = 0x1000000;

// Each test builds its own HolderVolume from Options(), so nothing carries over between tests or
// parameters. The test parameter is the cluster size in bytes.
class StreamTrim : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
    refs3_test::StartedOptions Options() {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        // The tests rely on the file backing: they read its list of discards and hand its path to
        // the checker.
        o.backing = refs3_test::Backing::File;
        return o;
    }
};

// Where the runs of [first, first + count) lie: valid, unbacked, and the
// container clusters of the real ones.
struct Covered {
    uint64_t valid = 0;
    uint64_t unbacked = 0;
    std::vector<RANGE> real;
};
// Clips each run to the window and sums what is left. A run at vcn 0 with 20 clusters from
// container cluster 500, seen through first 8 and count 8, adds 8 clusters and the real range
// 508+8. Clusters without a run add to nothing, and a backed run that is not valid shows up only
// in the real ranges.
Covered Cover(const std::vector<StoredRun>& runs, uint64_t first, uint64_t count) {
    Covered c;
    for (const StoredRun& r : runs) {
        const uint64_t s = r.vcn > first ? r.vcn : first;
        const uint64_t e = r.vcn + r.count < first + count ? r.vcn + r.count : first + count;
        // Runs outside the window, or only touching it, end here; otherwise the unsigned e - s
        // could wrap to a huge count.
        if (s >= e) {
            continue;
        }
        if ((r.flags & kRefs3RunValid) != 0) {
            c.valid += e - s;
        }
        if ((r.flags & kRefs3RunUnbacked) != 0) {
            c.unbacked += e - s;
            EXPECT_EQ(r.lcn, r.vcn) << "an unbacked run names its own first cluster";
        } else {
            c.real.push_back(RANGE{r.lcn + (s - r.vcn), e - s});
        }
    }
    return c;
}

// Without the deallocating option a trim only makes the range unwritten;
// with it the range becomes unbacked, its clusters go back after the
// checkpoint and the device is asked to discard them.
TEST_P(StreamTrim, TrimMarksUnwrittenOrGivesClustersBack) {
    HolderVolume v(Options());
    ASSERT_TRUE(v.volume.ok());
    // Set before Create, so the volume meets a device that takes discards from its first use on.
    v.volume.file->supportsDiscard = true;
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    CmsStream* s = v.MakeStream(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    const uint64_t c = GetParam();
    ASSERT_EQ(s->Resize(v.ctx(), nullptr, 64 * c, nullptr), api::kOk) << v.Lines();
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.Lines();
    const Covered all = Cover(RunsOf(v.ctx(), s), 0, 64);
    ASSERT_EQ(all.valid, 64u);

    const RANGE unwritten{8, 8};
    ASSERT_EQ(s->FileLevelTrim(v.ctx(), &unwritten, 0), api::kOk) << v.Lines();
    ASSERT_EQ(v.Persist(), api::kOk);
    std::vector<StoredRun> runs = RunsOf(v.ctx(), s);
    Covered got = Cover(runs, 8, 8);
    EXPECT_EQ(got.valid, 0u);
    EXPECT_EQ(got.unbacked, 0u);
    // The windows 0+8, 8+8 and 16+48 tile all 64 clusters, so a trim reaching past either edge of
    // its range would show here.
    EXPECT_EQ(Cover(runs, 0, 8).valid, 8u);
    EXPECT_EQ(Cover(runs, 16, 48).valid, 48u);
    EXPECT_EQ(s->AllocatedSize(), 64 * c);

    const size_t discardsBefore = v.volume.file->discards.size();
    // The container clusters have to be noted before the trim: afterwards the rows of this range
    // carry their own vcn instead.
    const Covered before = Cover(runs, 32, 16);
    ASSERT_EQ(before.unbacked, 0u);
    // Switched on for this one call, so the two trims differ in the option alone.
    v.fs()->SetVolumeOptions(kTrimDeallocates);
    const RANGE given{32, 16};
    ASSERT_EQ(s->FileLevelTrim(v.ctx(), &given, 0), api::kOk) << v.Lines();
    v.fs()->ClearVolumeOptions(kTrimDeallocates);
    runs = RunsOf(v.ctx(), s);
    got = Cover(runs, 32, 16);
    EXPECT_EQ(got.unbacked, 16u);
    EXPECT_EQ(got.valid, 0u);
    EXPECT_TRUE(got.real.empty());
    EXPECT_EQ(Cover(runs, 48, 16).valid, 16u);
    // Lookups see no clusters there.
    AllocationState state{};
    ASSERT_EQ(s->LookupAllocation(v.ctx(), 40, false, &state), api::kOk);
    EXPECT_EQ(state.RealCluster, kRefs3HoleCluster);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(v.Checkpoint(), api::kOk) << v.Lines();
    }
    // Every cluster the trim gave back was discarded on the device (at the
    // real clusters the container gives them).
    std::vector<RANGE> real;
    for (const RANGE& r : before.real) {
        // One translation may cover only the front of what is asked for, so the loop goes on
        // behind the part it got. An empty answer would keep it from advancing, hence the check on
        // the length.
        for (uint64_t at = r.Start; at < r.Start + r.Length;) {
            RANGE out{};
            ASSERT_EQ(v.fs()->GetVolumeContainer()->ContainerRangeToRealRangeUnsafe(
                          v.ctx(), RANGE{at, r.Start + r.Length - at}, &out),
                      api::kOk);
            ASSERT_NE(out.Length, 0u);
            real.push_back(out);
            at += out.Length;
        }
    }
    ASSERT_EQ(v.ctx()->Commit(), api::kOk);
    EXPECT_GT(v.volume.file->discards.size(), discardsBefore);
    for (const RANGE& r : real) {
        for (uint64_t cl = r.Start; cl < r.Start + r.Length; ++cl) {
            bool discarded = false;
            for (size_t i = discardsBefore; i < v.volume.file->discards.size(); ++i) {
                const auto& d = v.volume.file->discards[i];
                // A cluster counts only if a single discard covers it whole. With 4096-byte
                // clusters, cluster 10 is bytes 40960 to 45056, which a discard at 32768 of length
                // 16384 covers.
                discarded = discarded || (d.offset <= cl * c && cl * c + c <= d.offset + d.length);
            }
            EXPECT_TRUE(discarded) << cl;
        }
    }
    ReleaseStream(v.ctx(), v.holder, s);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.Lines();
    refs3_test::ExpectCheckerClean(v.volume.Path(), GetParam());
}

// A power cut after write k of a grow and a shrink, for every k until both
// complete: the next start finds the stream at one of its sizes with runs
// covering exactly its allocation, and the image checks clean.
TEST_P(StreamTrim, CutDuringGrowAndShrinkLeavesOneState) {
    HolderVolume v(Options());
    ASSERT_TRUE(v.volume.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.Lines();
    const uint64_t c = GetParam();
    // The odd 7 bytes make the middle size end inside a cluster, so it needs 301 clusters. The
    // three sizes differ, so a file size found later names one state.
    const uint64_t sizes[3] = {40 * c, 300 * c + 7, 9 * c};
    {
        CmsStream* s = v.MakeStream(1, kRefs3ChecksumNone);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->Resize(v.ctx(), nullptr, sizes[0], nullptr), api::kOk) << v.Lines();
        ASSERT_EQ(v.Checkpoint(), api::kOk) << v.Lines();
        ReleaseStream(v.ctx(), v.holder, s);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.Lines();
    const std::vector<uint8_t> image = v.volume.ReadBytes(0, v.volume.options.deviceBytes);
    // Emptied once the image is taken, so that from here on the list holds just the ranges that
    // differ from it.
    v.volume.device->spans.clear();

    bool completed = false;
    uint32_t seen[3] = {};
    for (int64_t k = 0; k < 2000 && !completed; ++k) {
        ASSERT_EQ(v.Mount(), api::kOk) << k << v.Lines();
        testing_dev::CutDevice& device = *v.volume.device;
        device.refused = 0;
        // The limit counts from the writes already made, so those of the mount are never cut and k
        // counts from the grow on.
        device.allowed = device.writes + k;
        CmsStream* s = v.OpenStream(1);
        ASSERT_NE(s, nullptr) << k;
        Result st = s->Resize(v.ctx(), nullptr, sizes[1], nullptr);
        if (st == api::kOk) {
            st = v.Checkpoint();
        }
        if (st == api::kOk) {
            st = s->Resize(v.ctx(), nullptr, sizes[2], nullptr);
        }
        if (st == api::kOk) {
            st = v.Checkpoint();
        }
        // Both conditions are needed: a refused write need not surface in the status, and the
        // sweep may end only when nothing was cut.
        completed = st == api::kOk && device.refused == 0;
        ReleaseStream(v.ctx(), v.holder, s);
        // Dropped, not shut down, and while the limit still holds, so no later write can get past
        // the cut.
        v.Drop();
        device.allowed = INT64_MAX;
        device.refused = 0;

        ASSERT_EQ(v.Mount(), api::kOk) << k << v.Lines();
        s = v.OpenStream(1);
        ASSERT_NE(s, nullptr) << k << v.Lines();
        const SmsStreamSizes got = s->Sizes();
        int which = -1;
        for (int i = 0; i < 3; ++i) {
            if (got.FileSize == sizes[i]) {
                which = i;
            }
        }
        ASSERT_GE(which, 0) << k << ": file size " << got.FileSize;
        ++seen[which];
        // Rounded up to whole clusters: 300 * c + 7 gives 301 * c, while 40 * c and 9 * c stay as
        // they are.
        EXPECT_EQ(got.AllocatedSize, (sizes[which] + c - 1) / c * c) << k;
        const std::vector<StoredRun> runs = RunsOf(v.ctx(), s);
        uint64_t at = 0;
        for (const StoredRun& r : runs) {
            // Each run must start where the one before it ended, the first at 0, which rules out
            // holes and overlaps; the end is compared after the loop.
            EXPECT_EQ(r.vcn, at) << k;
            at = r.vcn + r.count;
        }
        EXPECT_EQ(at, got.AllocatedSize / c) << k;
        ReleaseStream(v.ctx(), v.holder, s);
        ASSERT_EQ(v.Shutdown(), api::kOk) << k << v.Lines();
        if (k % 8 == 0 || completed) {
            refs3_test::ExpectCheckerClean(v.volume.Path(), GetParam());
        }
        // Back to the image before the sweep's step.
        const std::vector<std::pair<uint64_t, size_t>> spans = std::move(device.spans);
        for (const auto& [offset, length] : spans) {
            v.volume.WriteBytes(offset, image.data() + offset, length);
        }
        device.spans.clear();
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(seen[0], 0u);
    EXPECT_GT(seen[2], 0u);
}

INSTANTIATE_TEST_SUITE_P(Clusters, StreamTrim, ::testing::Values(4096u, 65536u));

}  // namespace
