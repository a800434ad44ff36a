// The allocators of a started volume: summaries against their rows,
// allocation and rollback, frees outside every region, exact allocations,
// blocks freed since the last checkpoints kept out of allocations and
// trims, the volume bitmap, sieve, and a new table's first region.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "enginetest/mem_device.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_alloc_internal.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB
const uint8_t kGuid[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};

// A memory device that records the runs it is asked to discard.
class DiscardDevice final : public api::IDeviceRWBlock {
public:
    DiscardDevice() : m_inner(kBytes, 512) {}
    bool IsReadOnly() const override { return m_inner.IsReadOnly(); }
    uint32_t GetSectorSize() const override { return m_inner.GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return m_inner.GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        if (refuseDiscards) {
            return api::kErrNotSupported;
        }
        discards.push_back({offset / kRefs1BlockSize, length / kRefs1BlockSize});
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return m_inner.ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        return m_inner.WriteBytes(offset, buffer, length, flags);
    }
    api::Result Flush(uint32_t flags) override { return m_inner.Flush(flags); }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        return m_inner.IoControl(code, in, inLength, out, outLength, returned);
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    std::vector<RANGE> discards;
    bool refuseDiscards = false;

private:
    testing_dev::MemDevice m_inner;
};

// The region rows of an allocator's table, copied out.
std::vector<std::vector<uint8_t>> Rows(CmsTrCtx1* ctx, CmsAllocator* allocator) {
    std::vector<std::vector<uint8_t>> rows;
    refs1_alloc::ViewWalk walk(ctx, allocator->AllocatorTable());
    Result status = walk.Start(0);
    while (status == api::kOk) {
        const SmsAllocatorRegion1* region = nullptr;
        status = walk.Next(&region);
        if (status == api::kOk) {
            const auto* p = reinterpret_cast<const uint8_t*>(region);
            rows.emplace_back(p, p + walk.Length());
        }
    }
    EXPECT_EQ(status, api::kNtNoMoreMatches);
    return rows;
}

const SmsAllocatorRegion1& R(const std::vector<uint8_t>& bytes) {
    return *reinterpret_cast<const SmsAllocatorRegion1*>(bytes.data());
}

bool BitSet(const SmsAllocatorRegion1& r, uint64_t bit) {
    return ((r.Bitmap()[bit / 8] >> (bit % 8)) & 1) != 0;
}

// Whether the block is allocated in the allocator's rows (false outside).
bool Allocated(const std::vector<std::vector<uint8_t>>& rows, uint64_t block) {
    for (const auto& bytes : rows) {
        const auto& r = R(bytes);
        if (r.Contains(block)) {
            return BitSet(r, (block - r.Start) >> r.Shift);
        }
    }
    return false;
}

class Allocators : public ::testing::Test {
protected:
    void SetUp() override {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), kGuid, 80, 80), api::kOk) << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        medium = volume->GetMediumAllocator();
        ASSERT_NE(medium, nullptr);
    }
    void TearDown() override {
        if (volume == nullptr) {
            return;
        }
        Ctx()->Abort();
        EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk) << services.Lines();
        volume->Destroy();
    }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }

    // Marks blocks as freed since the last checkpoint.
    void MarkRecentlyFreed(const RANGE& range) {
        SmsCheckpointContext1* context =
            volume->GetCheckpointContext(volume->GetCurrentCheckpoint());
        ASSERT_NE(context, nullptr);
        ASSERT_NE(context->RecentlyDeallocated, nullptr);
        ASSERT_EQ(
            context->RecentlyDeallocated->AddEntry(Ctx(), {range.Start, range.Length, 0}, nullptr),
            api::kOk);
    }

public:
    refs1_test::EngineServices services;
    DiscardDevice device;
    CFileSystemRefs1* volume = nullptr;
    CmsAllocator* medium = nullptr;
};

// Every allocator's summary is the sum of its rows, and each row is sound.
void ExpectSummariesAgree(CFileSystemRefs1* volume) {
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    for (CmsAllocator* a :
         {volume->GetLargeAllocator(), volume->GetMediumAllocator(), volume->GetSmallAllocator()}) {
        ASSERT_NE(a, nullptr);
        uint64_t total = 0;
        uint64_t free = 0;
        const auto rows = Rows(ctx, a);
        ASSERT_FALSE(rows.empty());
        uint64_t previousEnd = 0;
        for (const auto& bytes : rows) {
            const auto& r = R(bytes);
            ASSERT_EQ(SmsAllocatorRegion1::Check(bytes.data(), uint32_t(bytes.size())), api::kOk);
            EXPECT_EQ(r.Shift, a->GranularityShift());
            EXPECT_GE(r.Start, previousEnd) << "regions overlap";
            previousEnd = r.End();
            uint32_t clear = 0;
            for (uint32_t i = 0; i < r.BitCount; ++i) {
                clear += BitSet(r, i) ? 0 : 1;
            }
            EXPECT_EQ(r.FreeBits, clear);
            total += uint64_t(r.BitCount) << r.Shift;
            free += uint64_t(r.FreeBits) << r.Shift;
        }
        EXPECT_EQ(a->Summary().TotalClusters, total);
        EXPECT_EQ(a->Summary().FreeClusters, free);
    }
}

TEST_F(Allocators, SummariesAgreeWithTheirRows) {
    ExpectSummariesAgree(volume);
    // The system blocks are taken at every level.
    const auto small = Rows(Ctx(), volume->GetSmallAllocator());
    for (uint64_t block : {uint64_t{0}, uint64_t{39}, volume->GetPageCount() - 1}) {
        EXPECT_TRUE(Allocated(small, block)) << block;
    }
}

// A run handed out is allocated in the rows; an abort of the transaction
// gives it back and restores the summary.
TEST_F(Allocators, AbortGivesARunBack) {
    const SmsAllocatorSummary1 before = medium->Summary();
    RANGE run{};
    ASSERT_EQ(medium->AllocateLcns(Ctx(), &run, RANGE{0, 8}, 0x900, false, nullptr, nullptr),
              api::kOk)
        << services.Lines();
    // Not contiguous: the first free run, cut to the request.
    ASSERT_GT(run.Length, 0u);
    ASSERT_LE(run.Length, 8u);
    EXPECT_EQ(medium->Summary().FreeClusters, before.FreeClusters - run.Length);
    bool any = false;
    ASSERT_EQ(medium->IsAnyAllocated(Ctx(), run, false, &any), api::kOk);
    EXPECT_TRUE(any);
    Ctx()->Abort();
    EXPECT_EQ(medium->Summary().FreeClusters, before.FreeClusters);
    EXPECT_EQ(medium->Summary().TotalClusters, before.TotalClusters);
    const auto rows = Rows(Ctx(), medium);
    for (uint64_t b = run.Start; b < run.Start + run.Length; ++b) {
        EXPECT_FALSE(Allocated(rows, b)) << b;
    }
}

// A committed run stays allocated; freeing it clears its bits and counts
// it in the checkpoint context.
TEST_F(Allocators, FreeClearsWhatWasHandedOut) {
    RANGE run{};
    ASSERT_EQ(medium->AllocateLcns(Ctx(), &run, RANGE{0, 16}, 0x901, true, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    const uint64_t free = medium->Summary().FreeClusters;
    SmsCheckpointContext1* context = volume->GetCheckpointContext(0);
    const uint64_t counted = context->DeallocatedCount;
    ASSERT_EQ(medium->FreeLcns(Ctx(), run, 0x901, context), api::kOk) << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    EXPECT_EQ(medium->Summary().FreeClusters, free + run.Length);
    EXPECT_EQ(context->DeallocatedCount, counted + run.Length);
    bool any = true;
    ASSERT_EQ(medium->IsAnyAllocated(Ctx(), run, false, &any), api::kOk);
    EXPECT_FALSE(any);
}

// Freeing blocks outside every region of the small allocator makes a
// wholly allocated region for their unit first, then frees in it.
TEST_F(Allocators, FreeOutsideEveryRegionMakesOne) {
    CmsAllocator* small = volume->GetSmallAllocator();
    // A medium unit nobody handed to the small allocator.
    RANGE unit{};
    ASSERT_EQ(medium->AllocateLcns(Ctx(), &unit, RANGE{0, 4}, 0xC, false, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    const uint64_t total = small->Summary().TotalClusters;
    ASSERT_EQ(small->FreeLcns(Ctx(), RANGE{unit.Start + 1, 2}, 0xC, nullptr), api::kOk)
        << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    EXPECT_EQ(small->Summary().TotalClusters, total + 4);
    const auto rows = Rows(Ctx(), small);
    EXPECT_TRUE(Allocated(rows, unit.Start));
    EXPECT_FALSE(Allocated(rows, unit.Start + 1));
    EXPECT_FALSE(Allocated(rows, unit.Start + 2));
    EXPECT_TRUE(Allocated(rows, unit.Start + 3));
}

// An exact allocation over a range with one allocated block is refused
// and changes nothing; over a free range it takes exactly that range.
TEST_F(Allocators, ExactAllocations) {
    RANGE taken{};
    ASSERT_EQ(medium->AllocateLcns(Ctx(), &taken, RANGE{0, 4}, 0x902, false, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    const auto rowsBefore = Rows(Ctx(), medium);
    const SmsAllocatorSummary1 before = medium->Summary();

    const struct {
        const char* what;
        RANGE range;
        Result status;
    } refused[] = {
        {"one allocated unit inside",
         {taken.Start - taken.Start % 16, 16},
         api::kNtAlreadyCommitted},
        {"past the volume's end", {volume->GetPageCount() - 4, 8}, api::kNtAlreadyCommitted},
        {"not a multiple of the unit", {taken.Start + 64, 6}, api::kNtInvalidParameter},
        {"start off the unit", {taken.Start + 65, 4}, api::kNtInvalidParameter},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(medium->AllocateRange(Ctx(), c.range, 0x903), c.status) << c.what;
        Ctx()->Abort();
        EXPECT_EQ(Rows(Ctx(), medium), rowsBefore) << c.what;
        EXPECT_EQ(medium->Summary().FreeClusters, before.FreeClusters) << c.what;
    }

    // A free stretch: the end of the run handed out, rounded to the unit.
    const RANGE exact{(taken.Start + taken.Length + 63) / 64 * 64, 8};
    // Free, but freed since the last checkpoints: not yet to be had.
    const RANGE recent{exact.Start + 64, 8};
    MarkRecentlyFreed(RANGE{recent.Start + 2, 1});
    EXPECT_EQ(medium->AllocateRange(Ctx(), recent, 0x903), api::kNtAlreadyCommitted);
    Ctx()->Abort();
    EXPECT_EQ(medium->Summary().FreeClusters, before.FreeClusters);

    bool any = true;
    ASSERT_EQ(medium->IsAnyAllocated(Ctx(), exact, true, &any), api::kOk);
    ASSERT_FALSE(any);
    ASSERT_EQ(medium->AllocateRange(Ctx(), exact, 0x903), api::kOk) << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    const auto rows = Rows(Ctx(), medium);
    for (uint64_t b = exact.Start; b < exact.Start + exact.Length; ++b) {
        EXPECT_TRUE(Allocated(rows, b)) << b;
    }
    EXPECT_FALSE(Allocated(rows, exact.Start + exact.Length));
    EXPECT_EQ(medium->Summary().FreeClusters, before.FreeClusters - exact.Length);
}

// Blocks freed since the last checkpoints are never handed out again.
TEST_F(Allocators, RecentlyFreedBlocksAreNotHandedOut) {
    // Everything free in the medium allocator's rows from the hint on is
    // marked recently freed but one stretch, which the search must reach.
    RANGE first{};
    ASSERT_EQ(medium->AllocateLcns(Ctx(), &first, RANGE{0, 4}, 0x904, false, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    const RANGE withheld{first.Start + first.Length, 64};
    MarkRecentlyFreed(withheld);
    for (int i = 0; i < 4; ++i) {
        RANGE run{};
        ASSERT_EQ(medium->AllocateLcns(Ctx(), &run, RANGE{withheld.Start, 4}, 0x904, true, nullptr,
                                       nullptr),
                  api::kOk);
        EXPECT_TRUE(run.Start + run.Length <= withheld.Start ||
                    run.Start >= withheld.Start + withheld.Length)
            << run.Start;
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
}

// A trim discards exactly the free blocks at or after the start, never an
// allocated one and never one freed since the last checkpoints; a device
// that cannot discard ends it with its answer.
TEST_F(Allocators, TrimDiscardsOnlyFreeBlocks) {
    const RANGE withheld{1024, 8};
    MarkRecentlyFreed(withheld);
    const auto rows = Rows(Ctx(), medium);
    uint64_t trimmed = 0;
    const VOZD_TRIM_RANGE trim{0, UINT64_MAX, 0x10000};
    ASSERT_EQ(medium->TrimFreeBlocks(Ctx(), trim, &trimmed), api::kOk) << services.Lines();
    ASSERT_FALSE(device.discards.empty());
    uint64_t sum = 0;
    std::set<uint64_t> discarded;
    for (const RANGE& d : device.discards) {
        sum += d.Length;
        for (uint64_t b = d.Start; b < d.Start + d.Length; ++b) {
            discarded.insert(b);
        }
    }
    EXPECT_EQ(trimmed, sum * kRefs1BlockSize);
    EXPECT_EQ(discarded.size(), sum) << "runs overlap";
    for (uint64_t b : discarded) {
        ASSERT_LT(b, volume->GetPageCount());
        ASSERT_FALSE(Allocated(rows, b)) << b;
        ASSERT_FALSE(b >= withheld.Start && b < withheld.Start + withheld.Length) << b;
    }
    // Blocks inside the medium allocator's regions that are free and not
    // withheld are all discarded, in runs of at least 4 but the last.
    for (const auto& bytes : rows) {
        const auto& r = R(bytes);
        for (uint64_t b = r.Start; b < r.End(); ++b) {
            const bool held = b >= withheld.Start && b < withheld.Start + withheld.Length;
            if (!Allocated(rows, b) && !held) {
                EXPECT_TRUE(discarded.count(b) != 0) << b;
            }
        }
    }
    for (size_t i = 0; i + 1 < device.discards.size(); ++i) {
        EXPECT_GE(device.discards[i].Length, 4u);
    }

    device.discards.clear();
    device.refuseDiscards = true;
    EXPECT_EQ(medium->TrimFreeBlocks(Ctx(), trim, &trimmed), api::kErrNotSupported);
    EXPECT_EQ(trimmed, 0u);
}

// The volume bitmap marks a 64 KiB cluster used when any of its blocks is.
TEST_F(Allocators, VolumeBitmapFollowsTheRows) {
    const uint64_t clusters = volume->GetPageCount() / kRefs1BlocksPerCluster;
    std::vector<uint8_t> bitmap((clusters + 7) / 8, 0);
    ASSERT_EQ(medium->SetAllocatedLcnBitmap(Ctx(), bitmap.data(), RANGE{0, clusters}), api::kOk);
    const auto rows = Rows(Ctx(), medium);
    for (const auto& bytes : rows) {
        const auto& r = R(bytes);
        for (uint64_t b = r.Start; b < r.End(); b += kRefs1BlocksPerCluster) {
            const uint64_t c = b / kRefs1BlocksPerCluster;
            const bool used = ((bitmap[c / 8] >> (c % 8)) & 1) != 0;
            EXPECT_EQ(used, Allocated(rows, b)) << c;
        }
    }
    // A window from cluster 8: bit 0 is cluster 8.
    std::vector<uint8_t> window(2, 0);
    ASSERT_EQ(medium->SetAllocatedLcnBitmap(Ctx(), window.data(), RANGE{8, 16}), api::kOk);
    for (uint64_t c = 8; c < 24; ++c) {
        EXPECT_EQ(((window[(c - 8) / 8] >> ((c - 8) % 8)) & 1) != 0,
                  ((bitmap[c / 8] >> (c % 8)) & 1) != 0)
            << c;
    }
}

// The sieve counts what its rows say.
TEST_F(Allocators, SieveCountsFreeRuns) {
    const auto rows = Rows(Ctx(), medium);
    uint64_t expected = 0;
    uint64_t counter = 0;
    for (const auto& bytes : rows) {
        const auto& r = R(bytes);
        for (uint32_t i = 0; i < r.BitCount; ++i) {
            counter = BitSet(r, i) ? 0 : counter + 1;
            expected += counter >= 3 ? 1 : 0;
        }
    }
    uint64_t count = 0;
    ASSERT_EQ(medium->SieveFreeBlocks(Ctx(), nullptr, 3, &count), api::kOk);
    EXPECT_EQ(count, expected);
    EXPECT_GT(count, 0u);
}

// A new table's allocator starts with the unit of its root page, the root
// page allocated.
TEST_F(Allocators, NewTableAllocatorHoldsItsRoot) {
    const SmsSchemaAndProperty1 record =
        Refs1BuiltInSchema(1, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0);
    const Result registered = volume->GetSchemaTable()->RegisterSchema(Ctx(), 0x1F0, &record);
    ASSERT_TRUE(registered == api::kOk || registered == api::kNtObjectNameCollision);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(volume->CreateDurableTableObject(&table, Ctx(), 0x710, 0x1F0, false, false), api::kOk)
        << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    ASSERT_NE(table, nullptr);
    CmsAllocator* own = table->Allocator();
    ASSERT_NE(own, nullptr);
    ASSERT_FALSE(own->IsVolumeAllocator());
    const auto rows = Rows(Ctx(), own);
    ASSERT_FALSE(rows.empty());
    const auto& first = R(rows.front());
    EXPECT_EQ(first.Start, table->Container()->GetRootLcn());
    EXPECT_EQ(first.Length, medium->Granularity());
    EXPECT_TRUE(BitSet(first, 0));
    EXPECT_LE(first.FreeBits, 3u);
    // The table's tree is written before it is let go, as the driver does.
    ASSERT_EQ(table->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr), api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    table->Release();
}

// Rolling back an allocation that leaves a table allocator's region
// wholly free gives the region back to the medium allocator while the
// allocator's free blocks exceed 10 % of its total; at 10 % or less it
// stays. A plain free never gives a region back.
TEST_F(Allocators, RollbackGivesAWhollyFreeRegionBack) {
    const SmsSchemaAndProperty1 record =
        Refs1BuiltInSchema(1, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0);
    const Result registered = volume->GetSchemaTable()->RegisterSchema(Ctx(), 0x1F0, &record);
    ASSERT_TRUE(registered == api::kOk || registered == api::kNtObjectNameCollision);
    const struct {
        const char* what;
        uint32_t filled;  // units allocated and committed first
        bool rollback;
        bool released;
    } cases[] = {
        {"free above 10 %: released", 0, true, true},
        {"free at 10 %: stays", 9, true, false},
        {"a plain free: stays", 0, false, false},
    };
    uint64_t object = 0x720;
    for (const auto& c : cases) {
        CmsBPlusTable1* table = nullptr;
        ASSERT_EQ(volume->CreateDurableTableObject(&table, Ctx(), object++, 0x1F0, false, false),
                  api::kOk)
            << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        CmsAllocator* own = table->Allocator();
        ASSERT_NE(own, nullptr) << c.what;
        ASSERT_NE(own->Parent(), nullptr) << c.what;
        // A table allocator grows from the medium allocator.
        EXPECT_EQ(own->Parent(), medium) << c.what;
        CmsAllocator* parent = own->Parent();
        const uint64_t unit = parent->Granularity();
        // Use up the first region, then as many whole units as asked.
        for (uint32_t i = 0; own->Summary().FreeClusters != 0 || i < c.filled;) {
            RANGE run{};
            ASSERT_EQ(own->AllocateLcns(Ctx(), &run, RANGE{0, 4}, table->ObjectId(), false, nullptr,
                                        nullptr),
                      api::kOk)
                << c.what << services.Lines();
            ASSERT_EQ(Ctx()->Commit(false), api::kOk);
            if (own->Summary().FreeClusters == 0) {
                ++i;
            }
        }
        const uint64_t total = own->Summary().TotalClusters;
        const size_t regions = Rows(Ctx(), own).size();
        // This one needs a new unit from the medium allocator.
        RANGE run{};
        ASSERT_EQ(
            own->AllocateLcns(Ctx(), &run, RANGE{0, 4}, table->ObjectId(), false, nullptr, nullptr),
            api::kOk)
            << c.what;
        ASSERT_EQ(own->Summary().TotalClusters, total + unit) << c.what;
        if (c.rollback) {
            Ctx()->Abort();
        } else {
            ASSERT_EQ(Ctx()->Commit(false), api::kOk);
            ASSERT_EQ(own->FreeLcns(Ctx(), run, table->ObjectId(), nullptr), api::kOk);
            ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        }
        EXPECT_EQ(Rows(Ctx(), own).size(), c.released ? regions : regions + 1) << c.what;
        EXPECT_EQ(own->Summary().TotalClusters, c.released ? total : total + unit) << c.what;
        bool any = true;
        ASSERT_EQ(parent->IsAnyAllocated(Ctx(), run, false, &any), api::kOk);
        EXPECT_EQ(any, !c.released) << c.what;
        ASSERT_EQ(table->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        table->Release();
    }
}

// After a checkpoint the allocator pages are on disk: changing them copies
// them to new places, which the allocators hand out. The summaries written
// at the next checkpoint are read back by the next start.
TEST_F(Allocators, SummariesSurviveCopiesAndRestarts) {
    ASSERT_EQ(volume->Checkpoint(Ctx(), 1, nullptr, 0), api::kOk) << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    std::vector<RANGE> runs;
    for (int i = 0; i < 6; ++i) {
        RANGE run{};
        ASSERT_EQ(medium->AllocateLcns(Ctx(), &run, RANGE{0, 8}, 0x905, false, nullptr, nullptr),
                  api::kOk)
            << services.Lines();
        runs.push_back(run);
        if (i == 3) {
            // One rolled back after copies were made.
            Ctx()->Abort();
            runs.pop_back();
        } else {
            ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        }
    }
    ExpectSummariesAgree(volume);
    ASSERT_EQ(volume->Checkpoint(Ctx(), 1, nullptr, 0), api::kOk) << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    const SmsAllocatorSummary1 before = medium->Summary();
    ASSERT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk) << services.Lines();
    volume->Destroy();
    volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
    ASSERT_EQ(volume->Start(Ctx(), nullptr, 80, 80), api::kOk) << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    medium = volume->GetMediumAllocator();
    EXPECT_EQ(medium->Summary().TotalClusters, before.TotalClusters);
    EXPECT_EQ(medium->Summary().FreeClusters, before.FreeClusters);
    ExpectSummariesAgree(volume);
    for (const RANGE& run : runs) {
        bool any = false;
        ASSERT_EQ(medium->IsAnyAllocated(Ctx(), run, false, &any), api::kOk);
        EXPECT_TRUE(any) << run.Start;
    }
}

}  // namespace
