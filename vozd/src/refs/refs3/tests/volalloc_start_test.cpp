// The volume's own allocators on a started volume: a new volume gets the
// container, global and small allocators, the volume container and the
// integrity state; a mount opens them from the checkpoint record.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_integrity.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs3/tests/slot_table_kit.h"

namespace {

using namespace VOZD;
using refs3_test::SlotTable;
using refs3_test::StartedOptions;
using refs3_test::StartedVolume;
using Rows = refs3_test::SlotRows;

// The test's table is a durable table of the object table (every record
// slot holds a table of the volume's own); its pages come from the
// volume's small allocator.
constexpr uint64_t kTableId = 0x7F0;

// The test's table, created with an id of its own or opened again.
api::Result MakeTable(SlotTable& t, CFileSystemRefs* fs, CmsTrCtx* ctx, bool open) {
    return t.MakeDurable(fs, ctx, kTableId, open);
}

struct FreeCounts {
    uint64_t global, small, container;
    bool operator==(const FreeCounts&) const = default;
};

// The checkpoint does not yet write the allocators' views and summaries
// back; the test does, before each checkpoint, as the checkpoint will.
api::Result PersistAllocators(CFileSystemRefs* fs, CmsTrCtx* ctx) {
    if (fs->GetGlobalAllocator() == nullptr) {
        return api::kOk;
    }
    api::Result st = fs->GetGlobalAllocator()->PersistFilteredView(ctx);
    for (CmsAllocatorBase* a :
         {fs->GetContainerAllocator(), fs->GetMediumAllocator(), fs->GetSmallAllocator()}) {
        if (st == api::kOk) {
            st = a->CommitAllocatorSummary(ctx);
        }
    }
    return st == api::kOk ? ctx->Commit() : st;
}

FreeCounts CountsOf(CFileSystemRefs* fs) {
    return {fs->GetGlobalAllocator()->GetFreeClusterCount(),
            fs->GetSmallAllocator()->GetFreeClusterCount(),
            fs->GetContainerAllocator()->GetFreeClusterCount()};
}

class VolumeAllocatorStart : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
    StartedOptions Options() const {
        StartedOptions o;
        o.clusterSize = GetParam();
        o.lendAllocator = false;
        return o;
    }
};

// What a started volume holds, created or mounted: the three allocators
// (the small one under the global one), their tables and the integrity
// table among the tables the checkpoint writes, the allocator tables left
// to the checkpoint's binding, and the creation mark cleared.
void ExpectVolumeAllocators(StartedVolume& v) {
    CFileSystemRefs* fs = v.fs;
    ASSERT_NE(fs->GetGlobalAllocator(), nullptr);
    EXPECT_EQ(fs->GetMediumAllocator(), fs->GetGlobalAllocator());
    ASSERT_NE(fs->GetSmallAllocator(), nullptr);
    ASSERT_NE(fs->GetContainerAllocator(), nullptr);
    EXPECT_EQ(fs->GetSmallAllocator()->GetParent(), fs->GetGlobalAllocator());
    EXPECT_TRUE(fs->GetContainerAllocator()->IsContainerAllocator());
    // The clusters the running checkpoint frees are among the maps the
    // allocators check: the medium allocator's in the freed clusters, a
    // child's in the released pages.
    CmsContainerRangeMap* freed = fs->GetCurrentCheckpointContext()->FreedClusters;
    CmsContainerRangeMap* released = fs->GetCurrentCheckpointContext()->ReleasedPages;
    ASSERT_NE(freed, nullptr);
    ASSERT_NE(released, nullptr);
    bool wired = false;
    bool childWired = false;
    bool crossed = false;
    for (uint32_t i = 0; i < CmsAllocatorBase::kRecentlyFreedMaps; ++i) {
        wired = wired || fs->GetGlobalAllocator()->GetRecentlyFreedMap(i) == freed;
        childWired = childWired || fs->GetSmallAllocator()->GetRecentlyFreedMap(i) == released;
        crossed = crossed || fs->GetSmallAllocator()->GetRecentlyFreedMap(i) == freed ||
                  fs->GetGlobalAllocator()->GetRecentlyFreedMap(i) == released;
    }
    EXPECT_TRUE(wired);
    EXPECT_TRUE(childWired);
    EXPECT_FALSE(crossed);
    const struct {
        uint32_t slot;
        CmsAllocatorBase* allocator;
    } slots[] = {{kRefs3SlotMediumAllocator, fs->GetMediumAllocator()},
                 {kRefs3SlotSmallAllocator, fs->GetSmallAllocator()},
                 {kRefs3SlotContainerAllocator, fs->GetContainerAllocator()}};
    for (const auto& s : slots) {
        ASSERT_NE(s.allocator->GetTable(), nullptr) << s.slot;
        EXPECT_EQ(fs->GetGlobalTable(s.slot), s.allocator->GetTable()) << s.slot;
        EXPECT_NE(s.allocator->GetTable()->TableFlags() & kRefs3BtBindOnlyWhenAllowed, 0u)
            << s.slot;
    }
    ASSERT_NE(fs->GetVolumeContainer(), nullptr);
    ASSERT_NE(fs->GetVolumeContainer()->GetIntegrityState(), nullptr);
    EXPECT_EQ(static_cast<CmsTable*>(fs->GetGlobalTable(kRefs3SlotIntegrityState)),
              fs->GetVolumeContainer()->GetIntegrityState()->Table());
    EXPECT_EQ(v.ctx->CoreFlags & kRefs3CoreInitAllocators, 0);
}

TEST_P(VolumeAllocatorStart, CreateAndMountHoldTheVolumeAllocators) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ExpectVolumeAllocators(v);
    // A second build would leave the first set unowned: it is refused.
    CmsAllocatorBase* const global = v.fs->GetGlobalAllocator();
    EXPECT_EQ(v.fs->InitializeVolumeAllocator(v.ctx, true), api::kNtInvalidParameter);
    EXPECT_EQ(v.fs->GetGlobalAllocator(), global);
    // The global allocator covers the volume.
    EXPECT_EQ(v.fs->GetGlobalAllocator()->Summary().TotalClusters, v.fs->GetClusterCount());
    ASSERT_EQ(PersistAllocators(v.fs, v.ctx), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    for (const bool readOnly : {false, true}) {
        ASSERT_EQ(v.Mount(readOnly), api::kOk) << v.services.Lines();
        ExpectVolumeAllocators(v);
        ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    }
}

// Rows and free counts survive restarts: no session leaves clusters that
// are neither free nor in use.
TEST_P(VolumeAllocatorStart, RowsAndFreeCountsComeBackAfterARestart) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    Rows rows;
    for (uint64_t k = 1; k <= 300; ++k) {
        rows[k * 5] = std::string(40, char('a' + k % 26)) + std::to_string(k);
    }
    {
        SlotTable t;
        ASSERT_EQ(MakeTable(t, v.fs, v.ctx, false), api::kOk) << v.services.Lines();
        ASSERT_EQ(t.Put(v.ctx, rows), api::kOk) << v.services.Lines();
        ASSERT_EQ(PersistAllocators(v.fs, v.ctx), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk)
            << v.services.Lines();
    }
    const FreeCounts before = CountsOf(v.fs);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(false), api::kOk) << v.services.Lines();
    const FreeCounts mounted = CountsOf(v.fs);
    EXPECT_EQ(mounted, before);
    EXPECT_EQ(v.fs->GetGlobalAllocator()->Summary().TotalClusters, v.fs->GetClusterCount());
    {
        SlotTable t;
        ASSERT_EQ(MakeTable(t, v.fs, v.ctx, true), api::kOk) << v.services.Lines();
        Rows read;
        ASSERT_EQ(t.Dump(v.ctx, &read), api::kOk) << v.services.Lines();
        EXPECT_EQ(read, rows);
        // The mounted allocators hand out no page a global table or the
        // test's table holds.
        std::vector<uint64_t> inUse;
        for (uint32_t slot = 0; slot < kRefs3GlobalTableSlots; ++slot) {
            const LcnWithChecksum* r = v.fs->CheckpointReference(slot);
            for (uint32_t e = 0; r != nullptr && e < 4; ++e) {
                if (r->Tuple.Lcn[e] != 0) {
                    inUse.push_back(r->Tuple.Lcn[e]);
                }
            }
        }
        ASSERT_FALSE(inUse.empty());
        const uint32_t perPage = v.fs->GetClustersPerMetadataPage();
        // (The small allocator of a new volume is small: on 64 KiB clusters
        // the start's tables may leave it dry.)
        for (CmsAllocatorBase* a : {v.fs->GetSmallAllocator(), v.fs->GetMediumAllocator()}) {
            uint32_t handed = 0;
            for (uint32_t i = 0; i < 8; ++i) {
                RANGE runs[4] = {};
                uint64_t hint = 0;
                const api::Result st = a->AllocateLcns(v.ctx, runs, RANGE{0, perPage},
                                                       kRefs3AllocMetadata, TierMediaAny, &hint);
                if (st == api::kNtDiskFull && a == v.fs->GetSmallAllocator()) {
                    break;
                }
                ASSERT_EQ(st, api::kOk) << v.services.Lines();
                ++handed;
                for (const RANGE& r : runs) {
                    for (const uint64_t used : inUse) {
                        EXPECT_FALSE(used >= r.Start && used < r.Start + r.Length)
                            << "cluster " << used << " handed out while in use";
                    }
                }
            }
            EXPECT_TRUE(handed != 0 || GetParam() == 65536);
        }
        ASSERT_EQ(v.ctx->Abort(), api::kOk);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    // A writable session rewrites the global tables: pages a new volume
    // took from the medium allocator move to the small one, so only the
    // total is kept the first time; from then on each writable session
    // ends where the last one did.
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    const FreeCounts first = CountsOf(v.fs);
    EXPECT_EQ(first.global + first.small + first.container,
              mounted.global + mounted.small + mounted.container);
    for (int session = 0; session < 3; ++session) {
        ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.Mount(false), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
        EXPECT_EQ(CountsOf(v.fs), first) << "session " << session;
    }
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// Disabled until the tree update mends it: with the volume's own
// allocators several tables of one bound set replace pages, and each
// table's CompleteTreeUpdate walks the plan's shared discard list after an
// earlier table freed its pages there (a use after free).
TEST_P(VolumeAllocatorStart, FreedPagesWaitForADurableCheckpoint) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    SlotTable t;
    ASSERT_EQ(MakeTable(t, v.fs, v.ctx, false), api::kOk) << v.services.Lines();
    ASSERT_EQ(t.Put(v.ctx, {{1, "one"}}), api::kOk);
    ASSERT_EQ(PersistAllocators(v.fs, v.ctx), api::kOk);
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk)
        << v.services.Lines();
    // A new table's root page comes from the medium allocator; its first
    // copy from the small one.
    ASSERT_EQ(t.Put(v.ctx, {{3, "three"}}), api::kOk);
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk)
        << v.services.Lines();
    // The next change copies the root page: the old one is freed by the
    // checkpoint that writes the copy.
    const LcnTuple old = t.Root();
    ASSERT_EQ(t.Put(v.ctx, {{2, "two"}}), api::kOk);
    ASSERT_EQ(PersistAllocators(v.fs, v.ctx), api::kOk);
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk)
        << v.services.Lines();
    ASSERT_NE(t.Root().Lcn[0], old.Lcn[0]);
    // Whatever the allocators hand out now, the old page is not among it.
    const uint32_t perPage = v.fs->GetClustersPerMetadataPage();
    for (uint32_t i = 0; i < 32; ++i) {
        RANGE runs[4] = {};
        uint64_t hint = 0;
        const api::Result st = v.fs->GetSmallAllocator()->AllocateLcns(
            v.ctx, runs, RANGE{0, perPage}, kRefs3AllocMetadata, TierMediaAny, &hint);
        if (st != api::kOk) {
            break;
        }
        for (const RANGE& r : runs) {
            for (uint32_t e = 0; e < perPage; ++e) {
                EXPECT_FALSE(old.Lcn[e] >= r.Start && old.Lcn[e] < r.Start + r.Length)
                    << "cluster " << old.Lcn[e] << " handed out again before it was durable";
            }
        }
    }
    ASSERT_EQ(v.ctx->Abort(), api::kOk);
    t.Drop();
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A cloned cluster stays allocated while another owner holds it: the first
// release only takes its extra count off, the second frees it, and it is
// handed out again only once that free is durable.
TEST_P(VolumeAllocatorStart, ClonedClustersWaitForTheirLastOwner) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    SlotTable t;
    ASSERT_EQ(MakeTable(t, v.fs, v.ctx, false), api::kOk) << v.services.Lines();
    CmsGlobalAllocator* medium = v.fs->GetGlobalAllocator();
    CmsBlockRefcount* refcount = v.fs->GetBlockRefcount();
    ASSERT_NE(refcount, nullptr);
    RANGE runs[4] = {};
    uint64_t hint = 0;
    ASSERT_EQ(medium->AllocateLcns(v.ctx, runs, RANGE{0, 8}, 0, TierMediaAny, &hint), api::kOk);
    const RANGE shared = runs[0];
    ASSERT_EQ(shared.Length, 8u);
    // The answer names container clusters; the allocator's own questions
    // and hints take the real ones behind them.
    RANGE sharedReal{};
    ASSERT_EQ(
        v.fs->GetVolumeContainer()->ContainerRangeToRealRangeUnsafe(v.ctx, shared, &sharedReal),
        api::kOk);
    ASSERT_EQ(sharedReal.Length, 8u);
    ASSERT_EQ(refcount->AdjustRefcount(v.ctx, shared, true, 1), api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    auto allocated = [&]() {
        bool any = false;
        EXPECT_EQ(medium->IsAnyAllocated(v.ctx, sharedReal, &any, 0, 0), api::kOk);
        return any;
    };
    auto count = [&]() {
        RANGE part{};
        uint16_t n = 0;
        EXPECT_EQ(refcount->GetNextRange(v.ctx, shared, &part, &n), api::kOk);
        return n;
    };
    auto checkpoint = [&]() {
        ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk)
            << v.services.Lines();
    };
    ASSERT_EQ(count(), 1u);

    // The first owner lets go: one count less, nothing freed.
    ASSERT_EQ(t.Table()->AddToDeleteQueue(v.ctx, shared, false, false), api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    checkpoint();
    checkpoint();
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(allocated());

    // The last owner lets go: freed, and not handed out before it is durable.
    ASSERT_EQ(t.Table()->AddToDeleteQueue(v.ctx, shared, false, false), api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    checkpoint();
    for (uint32_t i = 0; i < 16; ++i) {
        RANGE got[4] = {};
        uint64_t from = sharedReal.Start;
        ASSERT_EQ(
            medium->AllocateLcns(v.ctx, got, RANGE{sharedReal.Start, 8}, 0, TierMediaAny, &from),
            api::kOk);
        for (const RANGE& r : got) {
            EXPECT_FALSE(r.Length != 0 && r.Start < shared.Start + shared.Length &&
                         shared.Start < r.Start + r.Length)
                << "a freed cluster came back before its free was durable";
        }
    }
    ASSERT_EQ(v.ctx->Abort(), api::kOk);
    checkpoint();
    checkpoint();
    EXPECT_FALSE(allocated());
    t.Drop();
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A child allocator that runs dry takes a region from its parent, on a
// mounted volume too: a table larger than the small allocator of a new
// volume is written, and reads back after a restart.
TEST_P(VolumeAllocatorStart, ADryChildAllocatorGrowsFromItsParent) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    const uint64_t before = v.fs->GetSmallAllocator()->Summary().TotalClusters;
    const uint64_t pages = before / v.fs->GetClustersPerMetadataPage();
    const uint64_t rowsPerPage = v.fs->GetMetadataPageSize() / 3200;
    Rows rows;
    for (uint64_t k = 1; k <= (pages + 8) * rowsPerPage; ++k) {
        rows[k] = std::string(3000, char('a' + k % 26));
    }
    {
        SlotTable t;
        ASSERT_EQ(MakeTable(t, v.fs, v.ctx, false), api::kOk) << v.services.Lines();
        ASSERT_EQ(t.Put(v.ctx, rows), api::kOk) << v.services.Lines();
        ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk)
            << v.services.Lines();
    }
    EXPECT_GT(v.fs->GetSmallAllocator()->Summary().TotalClusters, before);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    SlotTable t;
    ASSERT_EQ(MakeTable(t, v.fs, v.ctx, true), api::kOk) << v.services.Lines();
    Rows read;
    ASSERT_EQ(t.Dump(v.ctx, &read), api::kOk) << v.services.Lines();
    EXPECT_EQ(read, rows);
    t.Drop();
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// The integrity state's changed rows reach its table at the checkpoint:
// what a session cleared (a new volume's clusters are all marked) reads back
// after a restart.
TEST_P(VolumeAllocatorStart, IntegrityMarksComeBackAfterARestart) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    const uint64_t base = v.fs->GetClusterCount() / 2;
    const RANGE cleared{base + 3, 37};
    auto bits = [&](std::vector<uint8_t>* out) {
        CmsIntegrityState* integrity = v.fs->GetVolumeContainer()->GetIntegrityState();
        ASSERT_NE(integrity, nullptr);
        out->assign(16, 0);
        ASSERT_EQ(integrity->GetRangeBitmap(v.ctx, RANGE{base, 128}, out->data(), 128), api::kOk)
            << v.services.Lines();
    };
    {
        CmsIntegrityState* integrity = v.fs->GetVolumeContainer()->GetIntegrityState();
        ASSERT_NE(integrity, nullptr);
        bool changed = false;
        ASSERT_EQ(integrity->SetClearIntegrityState(v.ctx, cleared, false, &changed, false),
                  api::kOk)
            << v.services.Lines();
        EXPECT_TRUE(changed);
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
    }
    std::vector<uint8_t> before;
    bits(&before);
    std::vector<uint8_t> expected(16, 0xFF);
    for (uint64_t i = 3; i < 40; ++i) {
        expected[i / 8] &= uint8_t(~(1u << (i % 8)));
    }
    EXPECT_EQ(before, expected);
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    std::vector<uint8_t> after;
    bits(&after);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A page freed for the checkpoint is counted once in the clusters the
// checkpoint holds back, whichever allocator frees it.
TEST_P(VolumeAllocatorStart, ClustersFreedForTheCheckpointAreCountedOnce) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    SmsCheckpointContext checkpoint;
    ASSERT_EQ(checkpoint.Init(v.ctx->MemoryManager(),
                              uint8_t(v.fs->GetVolumeContainer()->GetContainerShift())),
              api::kOk);
    for (CmsAllocatorBase* a :
         {static_cast<CmsAllocatorBase*>(v.fs->GetGlobalAllocator()), v.fs->GetSmallAllocator()}) {
        RANGE runs[4] = {};
        uint64_t hint = 0;
        const uint32_t perPage = v.fs->GetClustersPerMetadataPage();
        ASSERT_EQ(a->AllocateLcns(v.ctx, runs, RANGE{0, perPage}, kRefs3AllocMetadata, TierMediaAny,
                                  &hint),
                  api::kOk);
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        const uint64_t before = checkpoint.FreedClusterTotal;
        ASSERT_EQ(v.fs->FreeReplacedRuns(v.ctx, a, runs, 4, &checkpoint), api::kOk)
            << v.services.Lines();
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        // The medium allocator's frees are counted; a child's are not its.
        EXPECT_EQ(checkpoint.FreedClusterTotal - before, a->IsGlobal() ? perPage : 0u);
        CmsContainerRangeMap* held =
            a->IsGlobal() ? checkpoint.FreedClusters : checkpoint.ReleasedPages;
        // Held by the real clusters the allocators search.
        RANGE real{};
        ASSERT_EQ(v.fs->GetVolumeContainer()->ContainerRangeToRealRangeUnsafe(
                      v.ctx, RANGE{runs[0].Start, 1}, &real),
                  api::kOk);
        EXPECT_TRUE(held->IsRangeMapped(RANGE{real.Start, 1}));
    }
    checkpoint.Free();
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

TEST_P(VolumeAllocatorStart, ReadOnlyStartWritesNothing) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    const std::vector<uint8_t> image = v.ReadBytes(0, v.options.deviceBytes);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    ASSERT_NE(v.fs->GetGlobalAllocator(), nullptr);
    EXPECT_GT(v.fs->GetGlobalAllocator()->GetFreeClusterCount(), 0u);
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    EXPECT_TRUE(v.ReadBytes(0, v.options.deviceBytes) == image);
}

// A volume of one region has no room for the log beside the metadata: the
// creation fails with a full disk, and every part it made is freed (the
// leak check of the run sees it).
TEST_P(VolumeAllocatorStart, NoRoomForTheLogFailsTheCreation) {
    StartedOptions o = Options();
    o.deviceBytes = uint64_t{64} << 20;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.Create(), api::kNtDiskFull);
    EXPECT_EQ(v.fs->GetGlobalAllocator(), nullptr);
    EXPECT_EQ(v.fs->GetVolumeContainer(), nullptr);
    v.Drop();
}

// Memory refused at points spread over a creation: the start fails with a
// status (never a crash), frees what it made (the leak check sees it), and
// the next creation on the same device succeeds.
TEST_P(VolumeAllocatorStart, RefusedMemoryDuringCreationLeavesNothing) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    constexpr int64_t kPlenty = int64_t{1} << 40;
    v.memory.allow = kPlenty;
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    const int64_t used = kPlenty - v.memory.allow;
    ASSERT_EQ(v.Shutdown(), api::kOk);
    constexpr int64_t kPoints = 24;
    for (int64_t i = 1; i < kPoints; ++i) {
        v.memory.allow = used * i / kPoints;
        const api::Result st = v.Create();
        v.memory.allow = -1;
        if (st == api::kOk) {
            v.Shutdown();
        } else {
            // A later step may have failed: what the start made goes with
            // the volume object.
            v.Drop();
        }
    }
    v.memory.allow = -1;
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(Clusters, VolumeAllocatorStart, ::testing::Values(4096u, 65536u));

}  // namespace
