// What a tree update promises around its writes: in checkpoint mode the
// pages are on the device (flushed) when it returns (between checkpoints
// only the checkpoint's record names them, and it flushes first), the
// clusters of the pages it replaced stay allocated in the delete queue
// until a checkpoint hands them to the allocator, a failed write leaves the
// old tree readable and the table queued, no memory changes nothing, and an
// aborted copy on write leaves the parent (or the root's record) naming the
// page it copied.
#include <gtest/gtest.h>

#include <algorithm>

#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/tests/update_kit.h"

namespace {

using namespace VOZD;
using update_test::DiskTree;
using update_test::Model;
using update_test::NameTable;
using update_test::ValueOf;

struct Shape {
    uint32_t clusterSize;
    uint32_t pad;
    uint32_t rows;
};

// A table of `rows` committed rows, tree-updated once.
void Fill(NameTable& t, Model& model, uint32_t rows, uint32_t salt) {
    for (uint64_t k = 0; k < rows; ++k) {
        auto v = ValueOf(k, 24, salt);
        ASSERT_EQ(t.Insert(k, v), api::kOk);
        model[k] = v;
    }
    ASSERT_EQ(t.Commit(), api::kOk);
    ASSERT_EQ(t.UpdateTree(), api::kOk);
}

// Changes every third row and deletes every seventh.
void Change(NameTable& t, Model& model, uint32_t salt) {
    std::vector<uint64_t> keys;
    for (const auto& row : model) {
        keys.push_back(row.first);
    }
    for (uint64_t k : keys) {
        if (k % 7 == 0) {
            ASSERT_EQ(t.Delete(k), api::kOk);
            model.erase(k);
        } else if (k % 3 == 0) {
            auto v = ValueOf(k, 24, salt);
            ASSERT_EQ(t.Update(k, v), api::kOk);
            model[k] = v;
        }
    }
    ASSERT_EQ(t.Commit(), api::kOk);
}

class UpdateWrites : public ::testing::TestWithParam<Shape> {};

// A device that keeps writes until a flush: when a checkpoint-mode update
// returns, the raw image already holds the whole new tree.
TEST_P(UpdateWrites, CheckpointUpdateFlushesItsPagesBeforeReturning) {
    const Shape s = GetParam();
    NameTable t(s.clusterSize, s.pad);
    ASSERT_TRUE(t.Start());
    Model model;
    Fill(t, model, s.rows, 1);
    Change(t, model, 2);
    t.kit.vol.device->dropUnflushed = true;
    const int64_t flushes = t.kit.vol.device->flushes;
    SmsCheckpointContext checkpoint;
    ASSERT_EQ(checkpoint.Init(t.kit.mm(), uint8_t(t.kit.vol.container->GetContainerShift())),
              api::kOk);
    bool written = false;
    ASSERT_EQ(t.table()->UpdateBoundTrees(t.ctx(), &checkpoint, kRefs3UpdateDurable, &written,
                                          nullptr, 0),
              api::kOk);
    EXPECT_TRUE(written);
    EXPECT_GT(t.kit.vol.device->flushes, flushes);
    const DiskTree raw = t.WalkDevice(t.Reference(), true);
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(raw.rows, model);
}

// Clusters the update replaced stay allocated, queued on the volume by
// their allocator; a checkpoint-mode update hands them to it, which
// keeps them recently freed, and the checkpoint context records them.
TEST_P(UpdateWrites, ReplacedClustersWaitForTheCheckpoint) {
    const Shape s = GetParam();
    NameTable t(s.clusterSize, s.pad);
    ASSERT_TRUE(t.Start());
    Model model;
    Fill(t, model, s.rows, 1);
    const DiskTree before = t.WalkDevice(t.Reference());
    ASSERT_TRUE(before.ok);
    Change(t, model, 2);
    ASSERT_EQ(t.UpdateTree(), api::kOk);
    const DiskTree after = t.WalkDevice(t.Reference());
    ASSERT_TRUE(after.ok);
    ASSERT_EQ(after.rows, model);
    std::vector<uint64_t> replaced;
    std::set_difference(before.clusters.begin(), before.clusters.end(), after.clusters.begin(),
                        after.clusters.end(), std::back_inserter(replaced));
    ASSERT_FALSE(replaced.empty());
    refs3_test::BitmapAllocator* allocator = t.kit.vol.allocator;
    for (uint64_t c : replaced) {
        EXPECT_TRUE(allocator->IsAllocated(c)) << c;
    }
    CFileSystemRefs* volume = t.kit.vol.fs;
    EXPECT_GE(volume->QueuedReplacedClusters(), replaced.size());
    for (uint64_t c : replaced) {
        EXPECT_TRUE(volume->IsReplacedPageQueued(c)) << c;
    }
    const uint64_t queued = volume->QueuedReplacedClusters();

    // Another update without a checkpoint leaves them waiting.
    ASSERT_EQ(t.UpdateTree(), api::kOk);
    EXPECT_EQ(volume->QueuedReplacedClusters(), queued);
    for (uint64_t c : replaced) {
        EXPECT_TRUE(allocator->IsAllocated(c)) << c;
    }

    SmsCheckpointContext checkpoint;
    ASSERT_EQ(checkpoint.Init(t.kit.mm(), uint8_t(t.kit.vol.container->GetContainerShift())),
              api::kOk);
    bool written = true;
    ASSERT_EQ(t.table()->UpdateBoundTrees(t.ctx(), &checkpoint, kRefs3UpdateDurable, &written,
                                          nullptr, 0),
              api::kOk);
    EXPECT_FALSE(written);  // nothing was queued to write
    EXPECT_EQ(volume->QueuedReplacedClusters(), 0u);
    EXPECT_EQ(checkpoint.FreedClusterTotal, queued);
    for (uint64_t c : replaced) {
        EXPECT_FALSE(allocator->IsAllocated(c)) << c;
        EXPECT_TRUE(allocator->IsRecentlyFreed(c)) << c;
        EXPECT_TRUE(checkpoint.FreedClusters->IsRangeMapped(RANGE{c, 1})) << c;
    }
    // The tree that stays never lost a cluster.
    for (uint64_t c : after.clusters) {
        EXPECT_TRUE(allocator->IsAllocated(c)) << c;
    }
    ASSERT_EQ(t.Reopen(t.Reference()), api::kOk);
    t.ExpectRows(model, "after the checkpoint");
    ASSERT_EQ(t.Commit(), api::kOk);
    // Every page dropped gave its containers back.
    t.kit.DropTable();
    EXPECT_EQ(t.kit.vol.container->StationaryHolds(), 0);
}

// The k-th page write fails, for every k until the update needs no more:
// the update reports it, the volume stops writing metadata, the table stays
// queued, nothing is freed, and the tree of the last update still reads
// back whole from the device. Once every write goes through, the new tree
// does.
TEST_P(UpdateWrites, FailedWriteLeavesTheOldTree) {
    const Shape s = GetParam();
    bool completed = false;
    for (int64_t k = 0; k < 400 && !completed; ++k) {
        NameTable t(s.clusterSize, s.pad);
        ASSERT_TRUE(t.Start());
        Model model;
        Fill(t, model, s.rows, 1);
        const Model old = model;
        const std::vector<uint8_t> oldReference = t.Reference();
        Change(t, model, 2);
        refs3_test::BitmapAllocator* allocator = t.kit.vol.allocator;
        const uint64_t frees = allocator->frees;
        t.kit.vol.device->allowed = t.kit.vol.device->writes + k;
        t.kit.vol.device->error = api::kErrWrite;
        const api::Result st = t.UpdateTree();
        if (st == api::kOk) {
            completed = true;
            EXPECT_EQ(t.kit.vol.device->refused, 0) << k;
            const DiskTree disk = t.WalkDevice(t.Reference());
            ASSERT_TRUE(disk.ok) << k;
            EXPECT_EQ(disk.rows, model) << k;
            break;
        }
        EXPECT_TRUE(t.kit.vol.fs->IsMetadataWriteFailed()) << k;
        EXPECT_NE(t.table()->TreeUpdateMarker(), 0u) << k;
        EXPECT_EQ(allocator->frees, frees) << k;
        const DiskTree disk = t.WalkDevice(oldReference);
        ASSERT_TRUE(disk.ok) << k;
        EXPECT_EQ(disk.rows, old) << k;
        // A failed volume writes nothing more.
        const int64_t writes = t.kit.vol.device->writes;
        EXPECT_EQ(t.UpdateTree(), api::kNtVolumeDismounted) << k;
        EXPECT_EQ(t.kit.vol.device->writes, writes) << k;
    }
    EXPECT_TRUE(completed);
}

// Without memory for the update's maps nothing is written and the table
// stays queued; with memory again the same update goes through.
TEST_P(UpdateWrites, NoMemoryChangesNothing) {
    const Shape s = GetParam();
    NameTable t(s.clusterSize, s.pad);
    ASSERT_TRUE(t.Start());
    Model model;
    Fill(t, model, s.rows, 1);
    Change(t, model, 2);
    const int64_t writes = t.kit.vol.device->writes;
    for (int64_t allow : {0, 1, 2}) {
        t.kit.vol.memory.allow = allow;
        const api::Result st = t.UpdateTree();
        t.kit.vol.memory.allow = -1;
        EXPECT_EQ(st, api::kErrNoMemory) << allow;
        EXPECT_EQ(t.kit.vol.device->writes, writes) << allow;
        EXPECT_NE(t.table()->TreeUpdateMarker(), 0u) << allow;
    }
    ASSERT_EQ(t.UpdateTree(), api::kOk);
    ASSERT_EQ(t.Reopen(t.Reference()), api::kOk);
    t.ExpectRows(model, "after the retried update");
    ASSERT_EQ(t.Commit(), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(Shapes, UpdateWrites,
                         ::testing::Values(Shape{4096, 60, 300}, Shape{65536, 1500, 200}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return "c" + std::to_string(info.param.clusterSize);
                         });

// Pages of an allocator's own table are copied inside the transaction, not
// in a top-level action of their own, so an abort takes the copy back. The
// table here stands in for that allocator's table for the change.
struct AllocatorTableScope {
    AllocatorTableScope(NameTable& t) : allocator(t.kit.vol.allocator) {
        allocator->SetAllocatorFlags(allocator->GetAllocatorFlags() &
                                     ~kRefs3AllocatorMarksTransaction);
        allocator->SetTable(t.table());
    }
    ~AllocatorTableScope() { allocator->SetTable(nullptr); }
    refs3_test::BitmapAllocator* allocator;
};

// The fault the roll-back of a copy mends: the parent is dirty from a
// committed change, a second transaction copies another clean child (the
// parent's entry takes the copy's clusters) and aborts. The parent must
// name the old child again, or the next update writes a parent that
// names clusters nobody wrote.
TEST(UpdateAbort, AbortedCopyLeavesTheParentNamingTheOldChild) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        NameTable t(clusterSize, clusterSize == 4096 ? 60 : 1500);
        ASSERT_TRUE(t.Start());
        Model model;
        Fill(t, model, 300, 1);
        const uint64_t first = model.begin()->first;
        const uint64_t last = model.rbegin()->first;
        AllocatorTableScope scope(t);
        auto v1 = ValueOf(first, 24, 7);
        ASSERT_EQ(t.Update(first, v1), api::kOk);
        ASSERT_EQ(t.Commit(), api::kOk);
        model[first] = v1;
        ASSERT_EQ(t.Update(last, ValueOf(last, 24, 8)), api::kOk);
        ASSERT_EQ(t.Abort(), api::kOk);
        t.ExpectRows(model, "after the abort");
        ASSERT_EQ(t.UpdateTree(), api::kOk);
        const DiskTree disk = t.WalkDevice(t.Reference());
        ASSERT_TRUE(disk.ok) << clusterSize;
        EXPECT_EQ(disk.rows, model) << clusterSize;
        ASSERT_EQ(t.Reopen(t.Reference()), api::kOk);
        t.ExpectRows(model, "after the reopen");
        ASSERT_EQ(t.Commit(), api::kOk);
    }
}

// The same for a root on its own page: an aborted copy of the root leaves
// the composite's record naming the written root.
TEST(UpdateAbort, AbortedRootCopyLeavesTheRecordNamingTheOldRoot) {
    NameTable t(4096, 0);
    ASSERT_TRUE(t.Start());
    Model model;
    Fill(t, model, 10, 1);
    const std::vector<uint8_t> reference = t.Reference();
    AllocatorTableScope scope(t);
    ASSERT_EQ(t.Insert(100, ValueOf(100, 8, 1)), api::kOk);
    EXPECT_NE(t.Reference(), reference);  // the root moved to its copy
    ASSERT_EQ(t.Abort(), api::kOk);

    EXPECT_EQ(t.Reference(), reference);
    ASSERT_EQ(t.UpdateTree(), api::kOk);
    ASSERT_EQ(t.Reopen(t.Reference()), api::kOk);
    t.ExpectRows(model, "after the reopen");
    ASSERT_EQ(t.Commit(), api::kOk);
}

}  // namespace
