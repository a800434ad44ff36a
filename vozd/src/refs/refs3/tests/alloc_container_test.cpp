// The small allocator on a volume whose containers translate: its runs are
// handed out in container clusters and come back in that form, while its
// rows stay in real clusters.
#include <gtest/gtest.h>

#include <vector>

#include "vozd/src/refs/refs3/tests/alloc_kit.h"
#include "vozd/src/refs/refs3/tests/container_kit.h"

namespace {

using namespace VOZD;
using alloc_test::Row;

TEST(Refs3SmallAllocator, RunsGoOutAndComeBackInContainerClusters) {
    container_test::ContainerKit ck(4096, 40000);
    ASSERT_TRUE(ck.ok());
    CmsVolumeContainer* containers = ck.Attach(false);
    ASSERT_TRUE(containers->IsTranslating());
    refs3_test::BPlusKit& kit = ck.kit;
    CmsTrCtx* ctx = ck.ctx();
    CFileSystemRefs* fs = ck.fs();
    LcnTuple tuple;
    ASSERT_EQ(kit.AllocateTuple(&tuple), api::kOk);
    CmsCowRootComposite* composite = nullptr;
    ASSERT_EQ(CmsCowRootComposite::Create(fs, nullptr, tuple, kit.ClustersPerPage(), &composite),
              api::kOk);
    auto* alloc = new (ck.mm())
        CmsAllocatorBase(ck.mm(), nullptr, false, false, fs->GetRegionGranularity(), 4);
    ASSERT_EQ(alloc->InitializeAllocator(ctx, composite, kit.vol.allocator, nullptr,
                                         kRefs3SmallAllocatorTable, nullptr, false, TierMediaAny),
              api::kOk);
    // The region in real clusters; its slot maps to container 5, so real
    // 0x4000 is container cluster 0x28000.
    kit.vol.allocator->MarkAllocated(0x4000, 64);
    ASSERT_EQ(
        CmsRegionFactory::CreateRegion(ctx, alloc->GetTable(), nullptr, alloc, RANGE{0x4000, 64},
                                       kRefs3RegionBitmap, 0, nullptr, nullptr, nullptr, nullptr),
        api::kOk);
    const uint64_t five = 5;
    RANGE made{};
    ASSERT_EQ(containers->RealRangeToContainerRange(ctx, RANGE{0x4000, 0x4000}, &made, true, &five),
              api::kOk);
    ASSERT_EQ(made.Start, 0x28000u);

    CmsVolumeContainer* identity = fs->GetVolumeContainer();
    fs->SetVolumeContainer(containers);
    RANGE runs[4];
    ASSERT_EQ(
        alloc->AllocateLcns(ctx, runs, RANGE{0, 4}, kRefs3AllocMetadata, TierMediaAny, nullptr),
        api::kOk);
    EXPECT_EQ(runs[0].Start, 0x28000u);
    EXPECT_EQ(runs[0].Length, 4u);
    EXPECT_EQ(alloc->CachedRuns()[0].Start, 0x28000u);
    std::vector<Row> rows = alloc_test::Rows(ctx, alloc->GetTable());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].start, 0x4000u);
    EXPECT_EQ(rows[0].freeCount, 0);  // the batch took the region

    // Both ways back: a run handed out, then the batch's rest.
    ASSERT_EQ(alloc->FreeLcns(ctx, runs, 1, 0, nullptr, nullptr), api::kOk);
    rows = alloc_test::Rows(ctx, alloc->GetTable());
    EXPECT_EQ(rows[0].freeCount, 4);
    EXPECT_FALSE(alloc_test::Bit(rows[0], 0x4000));
    ASSERT_EQ(alloc->FreePreAllocatedLcns(ctx), api::kOk);
    rows = alloc_test::Rows(ctx, alloc->GetTable());
    EXPECT_EQ(rows[0].freeCount, 64);
    EXPECT_EQ(alloc->Summary().FreeClusters, 64u);
    // The allocation's undo record holds container clusters too: the abort
    // gives the run back through the same translation.
    ASSERT_EQ(alloc->FreeLcns(ctx, runs, 1, 0, nullptr, nullptr), api::kNtRetry);
    EXPECT_EQ(ctx->Abort(), api::kOk);
    ctx->Release();
    fs->SetVolumeContainer(identity);
    alloc->Teardown();
    alloc->Release();
    composite->Release();
}

}  // namespace
