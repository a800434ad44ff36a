// The integrity state over a region table on the kit's volume: bits read
// where no row is, set and cleared in bitmap and uniform regions, the
// uniform-region record, persistence at a checkpoint and reading back; and
// the containers' valid ranges that record into it, with their undo.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_integrity.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/container_kit.h"

namespace VOZD {
namespace {

using container_test::ContainerKit;

// The bits of [start, start + n) as a string of 0 and 1.
std::string Bits(CmsIntegrityState& state, CmsTrCtx* ctx, uint64_t start, uint32_t n) {
    std::vector<uint8_t> bitmap((n + 7) / 8, 0);
    if (state.GetRangeBitmap(ctx, RANGE{start, n}, bitmap.data(), n) != api::kOk) {
        return "failed";
    }
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        s += (bitmap[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    }
    return s;
}

// A region table (range keys) and an integrity state over it.
class IntegrityKit : public ContainerKit {
public:
    explicit IntegrityKit(uint32_t clusterSize = 65536, uint64_t clusters = 8192)
        : ContainerKit(clusterSize, clusters, true) {
        if (!ok() || MakeTable(kRefs3IntegrityTableSchema, 0, MS_KEY_RANGE, &regions) != api::kOk) {
            return;
        }
        state = new (mm()) CmsIntegrityState(mm(), fs());
        if (state == nullptr) {
            return;
        }
        m_ready = state->AttachTable(ctx(), regions) == api::kOk;
    }
    ~IntegrityKit() {
        if (ctx() != nullptr) {
            (void)ctx()->Abort();
        }
        delete state;
        if (regions != nullptr) {
            regions->Release();
        }
    }
    bool ready() const { return m_ready; }
    // A uniform row {start, length} put straight into the table.
    Result PutUniform(uint64_t start, uint64_t length, bool set) {
        SmsAllocationRegion r{};
        r.Start = start;
        r.Length = length;
        r.Flags = kRefs3RegionRange;
        r.FreeCount = set ? 0 : 1;
        r.One = 1;
        const CmsRow row(&r, 16, &r, sizeof(r));
        return regions->AddToIndex(ctx(), &row, 50, 0, nullptr, nullptr, nullptr, 0);
    }

    CmsBPlusTable* regions = nullptr;
    CmsIntegrityState* state = nullptr;

private:
    bool m_ready = false;
};

TEST(Refs3Integrity, BitsSetAndCleared) {
    IntegrityKit k;
    ASSERT_TRUE(k.ready());
    CmsIntegrityState& s = *k.state;
    // No row anywhere: every bit set.
    EXPECT_EQ(Bits(s, k.ctx(), 5, 12), "111111111111");
    bool changed = true;
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{10, 3}, false, &changed, false), api::kOk);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Bits(s, k.ctx(), 8, 8), "11000111");
    SmsAllocationRegion* region = nullptr;
    ASSERT_EQ(s.PopulateAndPinRowInFilteredView(k.ctx(), RANGE{10, 1}, &region, nullptr), api::kOk);
    ASSERT_TRUE(region->IsBitmap());
    EXPECT_EQ(region->Start, 0u);
    EXPECT_EQ(region->Length, 1024u) << "one granule made for the gap";
    EXPECT_EQ(region->FreeCount, 3u);

    // Clearing three bits of which one is set raises the clear count by one.
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{11, 1}, true, &changed, false), api::kOk);
    EXPECT_EQ(region->FreeCount, 2u);
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{10, 3}, false, &changed, false), api::kOk);
    EXPECT_EQ(region->FreeCount, 3u);

    // Setting bits already set changes only the change mark.
    region->Flags &= uint16_t(~kRefs3RegionDirty);
    ASSERT_EQ(s.SetClearIntegrityStateBitmapRegion(RANGE{100, 20}, region, true, &changed),
              api::kOk);
    EXPECT_FALSE(changed);
    EXPECT_EQ(region->FreeCount, 3u);
    EXPECT_EQ(region->Flags & kRefs3RegionDirty, kRefs3RegionDirty);

    // A region whose clear count reaches 0 is recorded as uniform.
    EXPECT_TRUE(s.UniformRegions()->IsEmpty());
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{10, 3}, true, &changed, false), api::kOk);
    EXPECT_EQ(region->FreeCount, 0u);
    EXPECT_TRUE(s.UniformRegions()->IsRangeMapped(k.ctx(), RANGE{0, 1024}));
    EXPECT_EQ(Bits(s, k.ctx(), 8, 8), "11111111");
}

// A uniform all-clear region asked to set a part of it is cut so that only
// that part becomes set; a set in an all-set one changes nothing.
TEST(Refs3Integrity, UniformRegionsAreCut) {
    IntegrityKit k;
    ASSERT_TRUE(k.ready());
    CmsIntegrityState& s = *k.state;
    ASSERT_EQ(k.PutUniform(0, 4096, false), api::kOk);
    ASSERT_EQ(k.PutUniform(4096, 1024, true), api::kOk);
    EXPECT_EQ(Bits(s, k.ctx(), 1498, 6), "000000");
    bool changed = false;
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{1500, 10}, true, &changed, false), api::kOk);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Bits(s, k.ctx(), 1498, 14), "00111111111100");
    EXPECT_EQ(Bits(s, k.ctx(), 0, 4), "0000");
    EXPECT_EQ(Bits(s, k.ctx(), 4000, 4), "0000");
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{4200, 50}, true, &changed, false), api::kOk);
    EXPECT_FALSE(changed);
    // A range over two regions: both change.
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{4090, 10}, false, &changed, false), api::kOk);
    EXPECT_EQ(Bits(s, k.ctx(), 4088, 16), "0000000000001111");
}

// Only a checkpoint transaction writes the view; what it wrote is read back
// by a new state over the table.
TEST(Refs3Integrity, PersistAtTheCheckpoint) {
    IntegrityKit k;
    ASSERT_TRUE(k.ready());
    CmsIntegrityState& s = *k.state;
    ASSERT_EQ(k.PutUniform(2048, 2048, false), api::kOk);
    bool changed = false;
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{10, 3}, false, &changed, false), api::kOk);
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{3000, 5}, true, &changed, false), api::kOk);
    const std::string before = Bits(s, k.ctx(), 0, 16) + Bits(s, k.ctx(), 2998, 10);

    ASSERT_EQ(s.PersistFilteredView(k.ctx()), api::kOk);
    {
        CmsIntegrityState fresh(k.mm(), k.fs());
        ASSERT_EQ(fresh.AttachTable(k.ctx(), k.regions), api::kOk);
        EXPECT_EQ(Bits(fresh, k.ctx(), 2998, 10), "0000000000") << "not written yet";
    }
    k.ctx()->Flags2 |= kRefs3Ctx2Checkpoint;
    ASSERT_EQ(s.PersistFilteredView(k.ctx()), api::kOk);
    k.ctx()->Flags2 &= ~kRefs3Ctx2Checkpoint;
    EXPECT_EQ(k.ctx()->Flags2 & kRefs3Ctx2PersistingView, 0u);
    CmsIntegrityState fresh(k.mm(), k.fs());
    ASSERT_EQ(fresh.AttachTable(k.ctx(), k.regions), api::kOk);
    EXPECT_EQ(Bits(fresh, k.ctx(), 0, 16) + Bits(fresh, k.ctx(), 2998, 10), before);
    EXPECT_EQ(before,
              "1111111111000111"
              "0011111000");
    // The marks went with the write.
    SmsAllocationRegion* region = nullptr;
    ASSERT_EQ(s.PopulateAndPinRowInFilteredView(k.ctx(), RANGE{10, 1}, &region, nullptr), api::kOk);
    EXPECT_EQ(region->Flags & kRefs3RegionDirty, 0u);
}

// A checkpoint empties a view grown past 10000 rows, and keeps one at 10000.
TEST(Refs3Integrity, CheckpointEmptiesALargeView) {
    for (uint32_t rows : {10000u, 10001u}) {
        IntegrityKit k;
        ASSERT_TRUE(k.ready());
        CmsIntegrityState& s = *k.state;
        for (uint32_t i = 0; i < rows; ++i) {
            ASSERT_EQ(CmsRegionFactory::CreateRegion(
                          k.ctx(), k.regions, s.View(), nullptr, RANGE{uint64_t{i} * 2, 2},
                          kRefs3RegionRange,
                          CmsRegionFactory::kCreateAllocated | CmsRegionFactory::kCreateNoUndo,
                          nullptr, nullptr, nullptr, nullptr),
                      api::kOk);
        }
        ASSERT_EQ(s.ViewRowCount(), rows);
        k.ctx()->Flags2 |= kRefs3Ctx2Checkpoint;
        ASSERT_EQ(s.PersistFilteredView(k.ctx()), api::kOk);
        k.ctx()->Flags2 &= ~kRefs3Ctx2Checkpoint;
        EXPECT_EQ(s.ViewRowCount(), rows > 10000 ? 0u : rows);
    }
}

TEST(Refs3Integrity, BitmapRegionForARange) {
    IntegrityKit k;
    ASSERT_TRUE(k.ready());
    CmsIntegrityState& s = *k.state;
    ASSERT_EQ(k.PutUniform(0, 4096, false), api::kOk);
    SmsAllocationRegion* region = nullptr;
    ASSERT_EQ(s.PopulateAndCreateBitmapRegionInFilteredView(k.ctx(), RANGE{1024, 1024}, &region),
              api::kOk);
    ASSERT_TRUE(region->IsBitmap());
    EXPECT_EQ(region->Start, 1024u);
    EXPECT_EQ(region->Length, 1024u);
    EXPECT_EQ(region->FreeCount, 1024u) << "made in the uniform region's state";
    EXPECT_EQ(Bits(s, k.ctx(), 1020, 8), "00000000");
    EXPECT_EQ(s.ViewRowCount(), 3u);
}

// The containers' valid ranges: set and cleared through the integrity
// state, with an undo record that sets the old state back; nothing for a
// stationary container or a range already invalid.
TEST(Refs3Integrity, ContainerRangeValidAndItsUndo) {
    IntegrityKit k;
    ASSERT_TRUE(k.ready());
    CmsVolumeContainer* c = k.Attach(false);
    c->SetIntegrityState(k.state);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);  // 2..9 over slots 0..7
    CmsIntegrityState& s = *k.state;
    const RANGE range{(uint64_t{3} << 11) + 100, 8};  // real 1124..1131

    const uint32_t undoBefore = k.ctx()->UndoCount();
    ASSERT_EQ(c->SetContainerRangeValid(k.ctx(), range, false, 1, 0, nullptr, false), api::kOk);
    EXPECT_EQ(Bits(s, k.ctx(), 1122, 12), "110000000011");
    ASSERT_EQ(k.ctx()->UndoCount(), undoBefore + 1);
    SmsUndoRecord* record = k.ctx()->UndoList;
    ASSERT_EQ(record->Operation, uint32_t(kRefs3UndoContainerValidState));
    RANGE saved;
    std::memcpy(&saved, record->SavedBytes(), 16);
    EXPECT_EQ(saved.Start, range.Start);
    EXPECT_EQ(saved.Length, range.Length);
    EXPECT_EQ(record->SavedBytes()[16], 1) << "the opposite of valid";

    // Only the runs that were valid are recorded, each for its own
    // clusters: the rollback leaves the others as they were.
    ASSERT_EQ(c->SetContainerRangeValid(k.ctx(), range, true, 1, 0, nullptr, false), api::kOk);
    ASSERT_EQ(s.SetClearIntegrityState(k.ctx(), RANGE{1126, 2}, false, nullptr, false), api::kOk);
    EXPECT_EQ(Bits(s, k.ctx(), 1122, 12), "111100111111");
    const uint32_t mark = k.ctx()->UndoCount();
    ASSERT_EQ(c->SetContainerRangeValid(k.ctx(), range, false, 1, 0, nullptr, false), api::kOk);
    ASSERT_EQ(k.ctx()->UndoCount(), mark + 2);
    std::vector<RANGE> runs;
    for (SmsUndoRecord* r = k.ctx()->UndoList; runs.size() < 2; r = r->Next) {
        RANGE one;
        std::memcpy(&one, r->SavedBytes(), 16);
        runs.push_back(one);
    }
    EXPECT_EQ(runs[1].Start, range.Start);  // the older record: the first run
    EXPECT_EQ(runs[1].Length, 2u);
    EXPECT_EQ(runs[0].Start, range.Start + 4);
    EXPECT_EQ(runs[0].Length, 4u);
    {
        CmsVolumeContainer* volumeContainer = k.fs()->GetVolumeContainer();
        k.fs()->SetVolumeContainer(c);
        EXPECT_EQ(CmsUndoDispatch::Handler(kRefs3UndoContainerValidState)
                      .Abort(k.ctx(), k.ctx()->UndoList),
                  api::kOk);
        k.fs()->SetVolumeContainer(volumeContainer);
    }
    EXPECT_EQ(Bits(s, k.ctx(), 1122, 12), "110000111111") << "the last run back alone";
    ASSERT_EQ(c->SetContainerRangeValid(k.ctx(), range, false, 1, 0, nullptr, false), api::kOk);

    // Invalid already: no record.
    const uint32_t none = k.ctx()->UndoCount();
    ASSERT_EQ(c->SetContainerRangeValid(k.ctx(), range, false, 1, 0, nullptr, false), api::kOk);
    EXPECT_EQ(k.ctx()->UndoCount(), none);

    // The rollback sets the range valid again (through the volume's
    // container, which the kit keeps as identity: swapped for the call).
    CmsVolumeContainer* identity = k.fs()->GetVolumeContainer();
    k.fs()->SetVolumeContainer(c);
    EXPECT_EQ(CmsUndoDispatch::Handler(kRefs3UndoContainerValidState).Abort(k.ctx(), record),
              api::kOk);
    k.fs()->SetVolumeContainer(identity);
    EXPECT_EQ(Bits(s, k.ctx(), 1122, 12), "111111111111");

    // A stationary container is not tracked.
    ASSERT_EQ(c->SetContainerStationary(k.ctx(), 4), api::kOk);
    ASSERT_EQ(c->SetContainerRangeValid(k.ctx(), RANGE{(uint64_t{4} << 11) + 5, 4}, false, 1, 0,
                                        nullptr, false),
              api::kOk);
    EXPECT_EQ(Bits(s, k.ctx(), 2048 + 5, 4), "1111");
    EXPECT_EQ(c->FindLoaded(3)->RefCount, 0u);
    EXPECT_EQ(c->FindLoaded(4)->RefCount, 0u);
}

// With checksums: the container's checksum area takes the run's
// checksums and the record keeps a copy.
TEST(Refs3Integrity, ContainerRangeValidWithChecksums) {
    IntegrityKit k;
    ASSERT_TRUE(k.ready());
    CmsVolumeContainer* c = k.Attach(false);
    c->SetIntegrityState(k.state);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    // The checksums of four 64 KiB clusters in the stream family of the
    // container table (CRC-64).
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(2);
    const uint32_t bytes = family->GetChecksumLength(k.fs(), 4 * 65536);
    ASSERT_GT(bytes, 0u);
    std::vector<uint8_t> sums(bytes);
    for (size_t i = 0; i < sums.size(); ++i) {
        sums[i] = uint8_t(0x40 + i);
    }
    const RANGE range{(uint64_t{2} << 11) + 8, 4};
    SmsContainer* e = c->FindLoaded(2);
    if (e == nullptr) {
        SmsContainer* got = nullptr;
        ASSERT_EQ(c->GetContainerReference(k.ctx(), 2, &got), api::kOk);
        c->ReleaseContainerReference(got);
        e = got;
    }
    std::vector<uint8_t> area(e->ChecksumArea(), e->ChecksumArea() + 16 * c->ChecksumSlotBytes());
    ASSERT_EQ(c->SetContainerRangeValid(k.ctx(), range, true, 2, 0, sums.data(), false), api::kOk);
    EXPECT_NE(
        std::vector<uint8_t>(e->ChecksumArea(), e->ChecksumArea() + 16 * c->ChecksumSlotBytes()),
        area);
    EXPECT_EQ(e->MemFlags & kRefs3ContainerDirty, kRefs3ContainerDirty);
    SmsUndoRecord* record = k.ctx()->UndoList;
    ASSERT_EQ(record->Operation, uint32_t(kRefs3UndoContainerValidState));
    uint32_t length = 0;
    std::memcpy(&length, record->SavedBytes() + 20, 4);
    EXPECT_EQ(length, bytes);
    EXPECT_EQ(std::memcmp(record->SavedBytes() + 24, sums.data(), bytes), 0);
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// Init over the volume's schemas makes the table (object 0x0F) on a page
// of its own and works on it at once.
TEST(Refs3IntegrityInit, NewTableThroughTheSchemas) {
    refs3_test::BPlusKit kit(65536, refs3_test::Backing::File, 4096);
    ASSERT_TRUE(kit.ok());
    Refs3InstallUndoHandlers();
    CFileSystemRefs* fs = kit.vol.fs;
    api::IBaseMemoryManager* mm = &kit.vol.memory;
    CmsIntegrityState none(mm, fs);
    LcnWithChecksum root{};
    EXPECT_EQ(none.Init(kit.ctx, false, &root), api::kNtInvalidParameter) << "no schemas";
    auto schemas = std::make_unique<CmsSchemaTable>(mm, fs);
    ASSERT_EQ(schemas->InitializePhase1(kit.ctx), api::kOk);
    fs->SetSchemaTable(schemas.get());
    {
        CmsIntegrityState s(mm, fs);
        ASSERT_EQ(s.Init(kit.ctx, false, &root), api::kOk);
        EXPECT_NE(root.Tuple.Lcn[0], 0u);
        ASSERT_NE(s.Table(), nullptr);
        EXPECT_EQ(Bits(s, kit.ctx, 0, 4), "1111");
        bool changed = false;
        ASSERT_EQ(s.SetClearIntegrityState(kit.ctx, RANGE{1, 2}, false, &changed, false), api::kOk);
        kit.ctx->Flags2 |= kRefs3Ctx2Checkpoint;
        ASSERT_EQ(s.PersistFilteredView(kit.ctx), api::kOk);
        kit.ctx->Flags2 &= ~kRefs3Ctx2Checkpoint;
        ASSERT_EQ(s.PurgeFilteredView(kit.ctx), api::kOk);
        EXPECT_EQ(s.ViewRowCount(), 0u);
        EXPECT_EQ(Bits(s, kit.ctx, 0, 4), "1001") << "read back from the table";
        EXPECT_EQ(s.TriageCorruptChildInt(kit.ctx), api::kNtFailoverFailed);
        (void)kit.ctx->Abort();
    }
    fs->SetSchemaTable(nullptr);
}

}  // namespace
}  // namespace VOZD
