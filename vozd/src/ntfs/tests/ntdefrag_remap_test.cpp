// The first defragmenter's cluster remapping over an in-memory device: the
// moves, parking and freeing, read back through the view.
#include "vozd/src/ntfs/ntdefrag_remap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "core/mem_mgr.h"

namespace {

using VOZD::CNtfsDefragRemap;
using Map = CNtfsDefragRemap::Map;
constexpr uint32_t kShift = 9;
constexpr uint32_t kClusters = 64;
constexpr uint32_t kCluster = 1u << kShift;

class MemoryDevice final : public api::IDeviceRWBlock {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t{kClusters} * kCluster);
    std::vector<std::pair<uint64_t, size_t>> writes;
    uint64_t writesLeft = ~uint64_t{0};
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrRead;
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (writesLeft-- == 0 || offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrWrite;
        writes.emplace_back(offset, length);
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrInvalid;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}
};

// Every cluster holds its own number, so a read tells whose data it is.
void Stamp(MemoryDevice& d) {
    for (uint32_t c = 0; c < kClusters; ++c)
        std::memset(d.bytes.data() + size_t{c} * kCluster, int(c + 1), kCluster);
}

// Who the data in the cluster belongs to (its original number).
uint32_t Owner(const uint8_t* cluster) {
    return uint32_t(cluster[0]) - 1;
}

// An engine that records what it is told and, when asked to, answers that
// each parked piece's owner now names the new place.
class Remap final : public CNtfsDefragRemap {
public:
    explicit Remap(api::IBaseMemoryManager* mm) : CNtfsDefragRemap(mm) {}
    bool persist = false;
    MemoryDevice* device = nullptr;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> parked, moved;
    // Each parked piece's data was at its new place and still at its old
    // one (these tests park only unmoved data) when the hook ran.
    bool oldPlaceIntact = true;

protected:
    api::Result OnParked(uint32_t cluster, uint32_t count, uint32_t place,
                         bool* persisted) override {
        parked.emplace_back(cluster, count, place);
        for (uint32_t i = 0; device != nullptr && i < count; ++i)
            if (Owner(device->bytes.data() + size_t{place + i} * kCluster) != cluster + i ||
                Owner(device->bytes.data() + size_t{cluster + i} * kCluster) != cluster + i)
                oldPlaceIntact = false;
        *persisted = persist;
        return 0;
    }
    api::Result OnMoved(uint32_t source, uint32_t target, uint32_t count) override {
        moved.emplace_back(source, target, count);
        return 0;
    }
};

class NtfsDefragRemap : public ::testing::Test {
protected:
    void SetUp() override {
        Stamp(m_device);
        m_remap.device = &m_device;
        ASSERT_EQ(m_remap.InitRemap(&m_device, kClusters, kShift, 16 * kCluster), 0);
        // Parked data goes to the first free run from here.
        m_remap.AllocationHint() = 30;
    }
    void Use(uint32_t first, uint32_t count) { m_remap.MarkUsed(first, count, true); }
    // The cluster numbers whose data the view shows at [first, first + n).
    std::vector<uint32_t> ViewOwners(uint32_t first, uint32_t n) {
        std::vector<uint8_t> buf(size_t{n} * kCluster);
        EXPECT_EQ(m_remap.View()->ReadBytes(uint64_t{first} * kCluster, buf.data(), buf.size(), 0),
                  0);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(Owner(buf.data() + size_t{i} * kCluster));
        return out;
    }
    std::vector<uint32_t> RawOwners(uint32_t first, uint32_t n) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(Owner(m_device.bytes.data() + size_t{first + i} * kCluster));
        return out;
    }
    static std::vector<uint32_t> Seq(uint32_t first, uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; ++i)
            v.push_back(first + i);
        return v;
    }
    bool SingleRun() const {
        return m_remap.DirectMap().Count() == 1 && m_remap.GetMappedCount() == 0;
    }

    // Released last, after everything that took memory from it.
    struct Manager {
        core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
        ~Manager() { mm->Release(); }
    } m_manager;
    api::IBaseMemoryManager* m_mm = m_manager.mm;
    MemoryDevice m_device;
    Remap m_remap{m_mm};
};

TEST_F(NtfsDefragRemap, MoveOntoFreeClustersParksNothing) {
    Use(10, 4);
    for (bool memoryPass : {true, false}) {
        SCOPED_TRACE(memoryPass);
        ASSERT_EQ(m_remap.ResetMaps(), 0);
        m_remap.MarkUsed(0, kClusters, false);
        Use(10, 4);
        ASSERT_EQ(m_remap.MoveClusters(10, 2, 4, memoryPass), 0);
        EXPECT_TRUE(SingleRun());
        EXPECT_TRUE(m_remap.parked.empty());
        EXPECT_TRUE(m_remap.IsUsed(2, 4));
        EXPECT_TRUE(m_remap.IsFree(10, 4));
    }
    EXPECT_EQ(RawOwners(2, 4), Seq(10, 4));
}

// Another file's data in the way is parked; the view still shows it under
// its own numbers until its own move takes it out of the maps.
TEST_F(NtfsDefragRemap, ParkedDataStaysReachableThroughTheView) {
    Use(2, 4);   // file B
    Use(10, 4);  // file A
    ASSERT_EQ(m_remap.MoveClusters(10, 2, 4, false), 0);
    EXPECT_EQ(RawOwners(2, 4), Seq(10, 4));
    EXPECT_EQ(m_remap.GetMappedCount(), 4u);
    EXPECT_EQ(ViewOwners(2, 4), Seq(2, 4));
    ASSERT_EQ(m_remap.parked.size(), 1u);
    EXPECT_EQ(std::get<0>(m_remap.parked[0]), 2u);
    EXPECT_TRUE(m_remap.oldPlaceIntact);
    // B's own turn: from where it was parked to its place in the layout.
    ASSERT_EQ(m_remap.MoveClusters(2, 6, 4, false), 0);
    EXPECT_TRUE(SingleRun());
    EXPECT_EQ(RawOwners(6, 4), Seq(2, 4));
    EXPECT_EQ(m_remap.InverseMap().Count(), 1u);
}

TEST_F(NtfsDefragRemap, MemoryPassPlansWithoutWriting) {
    Use(2, 4);
    Use(10, 4);
    const auto before = m_device.bytes;
    ASSERT_EQ(m_remap.MoveClusters(10, 2, 4, true), 0);
    EXPECT_EQ(m_remap.GetMappedCount(), 4u);
    EXPECT_TRUE(m_device.writes.empty());
    EXPECT_EQ(m_device.bytes, before);
    EXPECT_TRUE(m_remap.parked.empty());
    // B's run list rewritten to where the plan parked it.
    Map runs(m_mm, Map::kNoLimit);
    ASSERT_TRUE(runs.AddEntry(0, 2, 4));
    bool changed = false;
    ASSERT_EQ(m_remap.UpdateMappedRun(&runs, &changed), 0);
    EXPECT_TRUE(changed);
    uint32_t vcn = 0, lcn = 0, len = 0;
    ASSERT_TRUE(runs.GetEntry(0, &vcn, &lcn, &len));
    EXPECT_EQ(lcn, 30u);
    EXPECT_EQ(len, 4u);
    EXPECT_TRUE(m_remap.IsUsed(lcn, 4));
    EXPECT_TRUE(SingleRun());
}

// With an owner that takes each parked piece on disk, the maps never hold
// it, and the old place was untouched when the owner was told.
TEST_F(NtfsDefragRemap, PersistedParkingLeavesNoMapping) {
    m_remap.persist = true;
    Use(2, 4);
    Use(10, 4);
    ASSERT_EQ(m_remap.MoveClusters(10, 2, 4, false), 0);
    EXPECT_TRUE(SingleRun());
    ASSERT_EQ(m_remap.parked.size(), 1u);
    const auto [cluster, count, place] = m_remap.parked[0];
    EXPECT_EQ(cluster, 2u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(place, 30u);
    EXPECT_TRUE(m_remap.oldPlaceIntact);
    EXPECT_EQ(RawOwners(place, 4), Seq(2, 4));
    EXPECT_TRUE(m_remap.IsUsed(place, 4));
}

TEST_F(NtfsDefragRemap, CreateAHoleParksOnlyWhatIsUsed) {
    Use(6, 1);
    Use(8, 2);
    ASSERT_EQ(m_remap.CreateAHole(5, 6, false), 0);
    EXPECT_TRUE(m_remap.IsFree(5, 6));
    EXPECT_EQ(m_remap.GetMappedCount(), 3u);
    EXPECT_EQ(ViewOwners(6, 1), Seq(6, 1));
    EXPECT_EQ(ViewOwners(8, 2), Seq(8, 2));
    // Nothing went into the hole itself.
    for (const auto& [c, n, at] : m_remap.parked)
        EXPECT_TRUE(at + n <= 5 || at >= 11) << at;
    // Freeing the parked files' runs frees where their data lies now.
    Map runs(m_mm, Map::kNoLimit);
    ASSERT_TRUE(runs.AddEntry(0, 6, 1));
    ASSERT_TRUE(runs.AddEntry(1, 8, 2));
    ASSERT_EQ(m_remap.FreeMappedClusters(runs), 0);
    EXPECT_TRUE(SingleRun());
    EXPECT_EQ(m_remap.FreeClusters(), uint64_t{kClusters});
}

// A file moving down over its own clusters moves in steps of the gap: no
// write lands on clusters its record still names.
TEST_F(NtfsDefragRemap, OverlappingMoveNeverWritesOverItsSource) {
    Use(10, 10);
    ASSERT_EQ(m_remap.MoveClusters(10, 5, 10, false), 0);
    EXPECT_EQ(RawOwners(5, 10), Seq(10, 10));
    EXPECT_EQ(m_remap.moved,
              (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{10, 5, 5}, {15, 10, 5}}));
    EXPECT_TRUE(m_remap.IsUsed(5, 10));
    EXPECT_TRUE(m_remap.IsFree(15, 5));
    // And up.
    ASSERT_EQ(m_remap.MoveClusters(5, 8, 10, false), 0);
    EXPECT_EQ(RawOwners(8, 10), Seq(10, 10));
    EXPECT_TRUE(m_remap.IsUsed(8, 10));
    EXPECT_TRUE(m_remap.IsFree(5, 3));
    EXPECT_TRUE(SingleRun());
}

TEST_F(NtfsDefragRemap, SaveAndRestoreRoundTrip) {
    Use(2, 4);
    Use(10, 4);
    ASSERT_EQ(m_remap.MoveClusters(10, 2, 4, true), 0);
    const auto work = m_remap.WorkClusters();
    const uint64_t mapped = m_remap.GetMappedCount();
    const uint32_t hint = m_remap.AllocationHint();
    ASSERT_TRUE(m_remap.SaveState());
    ASSERT_EQ(m_remap.MoveClusters(2, 20, 4, true), 0);
    EXPECT_TRUE(SingleRun());
    m_remap.RestoreState();
    EXPECT_EQ(m_remap.WorkClusters(), work);
    EXPECT_EQ(m_remap.GetMappedCount(), mapped);
    EXPECT_EQ(m_remap.AllocationHint(), hint);
    // The restored plan goes on as before.
    ASSERT_EQ(m_remap.MoveClusters(2, 20, 4, true), 0);
    EXPECT_TRUE(SingleRun());
    EXPECT_EQ(m_remap.InverseMap().Count(), 1u);
}

// A write that fails at any point of a move is returned at once; every
// cluster's data is still found under its own number through the view, and
// where it lies is still taken. The last case is the move that succeeds.
TEST_F(NtfsDefragRemap, FailedWriteLosesNothing) {
    for (uint64_t k = 0; k <= 3; ++k) {
        SCOPED_TRACE("writes allowed: " + std::to_string(k));
        Stamp(m_device);
        m_remap.MarkUsed(0, kClusters, false);
        ASSERT_EQ(m_remap.ResetMaps(), 0);
        m_remap.AllocationHint() = 30;
        Use(2, 3);   // B
        Use(6, 2);   // C: two parkings and the move itself
        Use(10, 6);  // A
        m_device.writesLeft = k;
        const api::Result r = m_remap.MoveClusters(10, 2, 6, false);
        m_device.writesLeft = ~uint64_t{0};
        EXPECT_EQ(ViewOwners(2, 3), Seq(2, 3));
        EXPECT_EQ(ViewOwners(6, 2), Seq(6, 2));
        for (uint32_t c : {2u, 6u}) {
            uint32_t place = 0, length = 0;
            ASSERT_EQ(m_remap.GetMapped(c, 1, &place, &length), 0);
            EXPECT_TRUE(m_remap.IsUsed(place, 1)) << c;
        }
        if (k < 3) {
            EXPECT_EQ(r, api::kErrWrite);
            EXPECT_EQ(ViewOwners(10, 6), Seq(10, 6));
            EXPECT_TRUE(m_remap.IsUsed(10, 6));
            EXPECT_TRUE(m_remap.moved.empty());
        } else {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(RawOwners(2, 6), Seq(10, 6));
            EXPECT_TRUE(m_remap.IsUsed(2, 6));
            EXPECT_TRUE(m_remap.IsFree(10, 6));
        }
    }
}

TEST_F(NtfsDefragRemap, BadRequestsAreRefused) {
    Use(0, kClusters - 2);
    // A source that holds no data; a target past the end.
    EXPECT_EQ(m_remap.MoveClusters(kClusters - 2, 0, 1, true), api::kErrInvalid);
    EXPECT_EQ(m_remap.MoveClusters(0, kClusters - 1, 4, true), api::kErrInvalid);
    // No room left to park what is in the way.
    Use(0, kClusters);
    const auto before = m_device.bytes;
    EXPECT_EQ(m_remap.CreateAHole(0, 4, false), api::kErrFormatLimit);
    EXPECT_EQ(m_device.bytes, before);
    uint32_t place = 0, length = 0;
    ASSERT_EQ(m_remap.GetMapped(3, 5, &place, &length), 0);
    EXPECT_EQ(place, 3u);
    EXPECT_EQ(length, 5u);
}

}  // namespace
