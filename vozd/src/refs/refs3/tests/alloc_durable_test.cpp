// The allocator table on the device: rows and summary written by a tree
// update, every in-memory state dropped, and the table opened again from
// its root reference, with the table's pages from the kit's allocator or
// from the allocator itself.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"
#include "vozd/src/refs/refs3/tests/alloc_kit.h"

namespace {

using namespace VOZD;
using alloc_test::ChildKit;
using alloc_test::Row;

class Refs3AllocatorOnDisk : public ::testing::TestWithParam<bool> {};

api::Result TreeUpdate(ChildKit& k, bool* written) {
    return k.alloc->GetTable()->UpdateTree(k.ctx, nullptr, kRefs3UpdateDurable, nullptr, written);
}

TEST_P(Refs3AllocatorOnDisk, RowsAndSummaryComeBackFromTheDevice) {
    const bool selfPages = GetParam();
    ChildKit k;
    k.Make(false, nullptr, nullptr, selfPages);
    // Allocator tables are left to the checkpoint's binding (table flag
    // 0x40000); here plain tree updates write the table, so what is tested
    // is its rows and summary on the device.
    k.alloc->GetTable()->ClearTableFlags(kRefs3BtBindOnlyWhenAllowed);
    k.AddRegion(1024, 512);
    k.AddRegion(1536, 64, {1, 2, 3});
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    ASSERT_EQ(k.alloc->CommitAllocatorSummary(k.ctx), api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    bool written = false;
    ASSERT_EQ(TreeUpdate(k, &written), api::kOk);
    EXPECT_TRUE(written);
    // The batch's rest goes back once the tree is written.
    ASSERT_EQ(k.alloc->FreePreAllocatedLcns(k.ctx), api::kOk);
    ASSERT_EQ(k.alloc->CommitAllocatorSummary(k.ctx), api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    written = false;
    ASSERT_EQ(TreeUpdate(k, &written), api::kOk);
    EXPECT_TRUE(written) << "the rows given back are written too";
    ASSERT_EQ(k.Commit(), api::kOk);
    // Every page the update found changed was named by its parent.
    EXPECT_EQ(k.fs->GetUnrecoverableMetadataCount(), 0u);
    const std::vector<Row> rows = k.TableRows();
    const SmsAllocatorSummary summary = k.alloc->Summary();
    // With its own pages, the free copied its one page (the root) out of the
    // allocator itself, once; none of the batch being given back serves it.
    const uint64_t ownPages = selfPages ? k.fs->GetClustersPerMetadataPage() : 0u;
    EXPECT_EQ(summary.FreeClusters, 512u + 61u - 4u - ownPages - (summary.TotalClusters - 576u));
    const LcnWithChecksum* record = k.composite->GetObjectRecord();
    const std::vector<uint8_t> reference(
        reinterpret_cast<const uint8_t*>(record),
        reinterpret_cast<const uint8_t*>(record) + record->TotalLength());

    // Everything in memory goes; the table is read through its root.
    k.Drop();
    k.alloc = new (static_cast<api::IBaseMemoryManager*>(k.mm))
        CmsAllocatorBase(k.mm, nullptr, false, false, k.fs->GetRegionGranularity(),
                         k.fs->GetClustersPerMetadataPage());
    const auto* ref = reinterpret_cast<const LcnWithChecksum*>(reference.data());
    ASSERT_EQ(
        CmsCowRootComposite::Create(k.fs, ref, ref->Tuple, k.kit.ClustersPerPage(), &k.composite),
        api::kOk);
    ASSERT_EQ(k.alloc->InitializeAllocator(k.ctx, k.composite,
                                           selfPages ? k.alloc : k.kit.vol.allocator, nullptr,
                                           kRefs3SmallAllocatorTable, nullptr, true, TierMediaAny),
              api::kOk);
    EXPECT_EQ(k.TableRows(), rows);
    EXPECT_EQ(std::memcmp(&summary, &k.alloc->Summary(), sizeof(summary)), 0);
    k.ctx->Release();
}

INSTANTIATE_TEST_SUITE_P(PageSources, Refs3AllocatorOnDisk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Own" : "Kit"; });

}  // namespace
