/*
 * Allocates one run through a global allocator on a volume whose container table translates
 * addresses, and checks it in both forms: the container clusters the caller gets and the real
 * clusters the table records. The allocator and its one free region are set up and committed while
 * the identity container is still in place; the translating container is attached afterwards. The
 * closing abort must then undo the allocation alone, and the volume gets its former container back
 * before the allocator and its root composite are released.
 */
#include <gtest/gtest.h>

#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/tests/container_kit.h"

namespace VOZD {
namespace {

// The global allocator over a volume whose container table translates:
// callers get container clusters, the table and an abort see real ones.
TEST(GlobalAllocatorContainers, RunsComeInContainerClustersAndAbortFreesTheRealOnes) {
    container_test::ContainerKit k(4096, 65536);
    ASSERT_TRUE(k.ok());
    CFileSystemRefs* fs = k.fs();
    api::IBaseMemoryManager* mm = k.mm();
    // Kept so that the volume can be given it back at the end.
    CmsVolumeContainer* identity = fs->GetVolumeContainer();
    refs3_test::BitmapAllocator* pages = k.kit.vol.allocator;
    const uint64_t granule = fs->GetRegionGranularity();
    auto* global = new (mm) CmsGlobalAllocator(mm, fs, granule, fs->GetClustersPerMetadataPage());
    ASSERT_NE(global, nullptr);
    fs->SetAllocators(pages, global, pages);
    LcnTuple tuple{};
    ASSERT_EQ(k.kit.AllocateTuple(&tuple), api::kOk);
    CmsCowRootComposite* composite = nullptr;
    ASSERT_EQ(CmsCowRootComposite::Create(fs, nullptr, tuple, fs->GetClustersPerMetadataPage(),
                                          &composite),
              api::kOk);
    const SmsBigIdentifier id{0, kRefs3GlobalAllocatorTable};
    ASSERT_EQ(global->InitializeAllocator(k.ctx(), composite, pages, nullptr,
                                          kRefs3GlobalAllocatorTable, &id, false, TierMediaAny),
              api::kOk);
    // Wholly free beyond the first granule.
    ASSERT_EQ(CmsRegionFactory::CreateRegion(k.ctx(), global->GetTable(), nullptr, global,
                                             RANGE{granule, 2 * granule}, kRefs3RegionRange, 0,
                                             nullptr, nullptr, nullptr, nullptr),
              api::kOk);
    // Committing here keeps the new region out of the later abort, so freeBefore stays the right
    // count to return to.
    ASSERT_EQ(k.ctx()->Commit(), api::kOk);
    const uint64_t freeBefore = global->GetFreeClusterCount();
    // The table's page is in memory: from here on the container translates.
    CmsVolumeContainer* container = k.Attach(false);
    ASSERT_NE(container, nullptr);
    ASSERT_TRUE(container->IsTranslating());
    fs->SetVolumeContainer(container);

    RANGE runs[4];
    // With 4 KiB clusters a 64 MiB granule is 16384 clusters, so this hint is real cluster 16684:
    // slot 1, offset 300.
    uint64_t hint = granule + 300;
    ASSERT_EQ(global->AllocateLcns(k.ctx(), runs, RANGE{0, 40}, 0, TierMediaAny, &hint), api::kOk);
    // An empty second run means that the 40 clusters came in one piece.
    ASSERT_EQ(runs[1].Length, 0u);
    // A container was made for the slot: the run is in its window.
    const uint64_t number = container->SlotContainer(1);
    ASSERT_NE(number, 0u);
    EXPECT_EQ(runs[0].Start, container->WindowStart(number) | 300u);
    EXPECT_EQ(runs[0].Length, 40u);
    RANGE real{};
    ASSERT_EQ(container->ContainerRangeToRealRangeUnsafe(k.ctx(), runs[0], &real), api::kOk);
    EXPECT_EQ(real.Start, granule + 300);
    bool any = false;
    // The query takes real clusters, which shows that the table was marked at the translated
    // place.
    ASSERT_EQ(global->IsAnyAllocated(k.ctx(), RANGE{granule + 300, 40}, &any, 1, 1), api::kOk);
    EXPECT_TRUE(any);
    EXPECT_EQ(global->GetFreeClusterCount(), freeBefore - 40);

    ASSERT_EQ(k.ctx()->Abort(), api::kOk);
    ASSERT_EQ(global->IsAnyAllocated(k.ctx(), RANGE{granule, 2 * granule}, &any, 1, 1), api::kOk);
    EXPECT_FALSE(any);
    EXPECT_EQ(global->GetFreeClusterCount(), freeBefore);

    fs->SetAllocators(pages, pages, pages);
    fs->SetVolumeContainer(identity);
    global->Release();
    composite->Release();
}

}  // namespace
}  // namespace VOZD
