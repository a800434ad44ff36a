// Sector views: the kept first sector of a pending image, two stores
// stacked (reads from the upper one where it holds sectors, allocation the
// union of both), and the block device over a store.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/vhd/bitmap_rw.h"

namespace {

constexpr uint32_t kSector = 512;

// A store in memory with an allocation map; each sector reads as its
// stamp byte. Counts the calls that reach it.
class MemoryStore final : public IBitmapRW {
public:
    // The size of m_held serves as the sector count for the whole store, while m_data is sized
    // from the sectors argument. A map of another length is therefore cut or filled up with false
    // below, so that GetNumberOfSectors and the run loop agree with the bytes that exist.
    MemoryStore(uint64_t sectors, uint8_t stamp, std::vector<bool> held, bool readOnly = false)
        : m_data(sectors * kSector, stamp), m_held(std::move(held)), m_readOnly(readOnly) {
        m_held.resize(sectors, false);
    }
    // Deletes the object itself, and the destructor is private, so a store must come from new and
    // its pointer is dead after this call. The counter is touched before the delete because
    // m_destroyed is a member.
    void Destroy() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
        delete this;
    }
    // Copies the stamp for sectors that are not held as well. A stacked view that asked the wrong
    // store would therefore return the wrong stamp instead of failing. There is no range check, so
    // first + count must stay within the store.
    uint32_t ReadSectors(uint64_t first, void* buffer, uint64_t count, uint32_t) override {
        ++reads;
        std::memcpy(buffer, m_data.data() + first * kSector, count * kSector);
        return 0;
    }
    uint32_t WriteSectors(uint64_t first, const void* buffer, uint64_t count, uint32_t) override {
        ++writes;
        std::memcpy(m_data.data() + first * kSector, buffer, count * kSector);
        // A written sector becomes held, which is what lets a later read through a stacked view
        // find it in this store.
        for (uint64_t i = 0; i < count; ++i) {
            m_held[first + i] = true;
        }
        return 0;
    }
    uint32_t Flush(uint32_t) override { return 0; }
    bool IsReadOnly() override { return m_readOnly; }
    uint64_t GetNumberOfSectors() override { return m_held.size(); }
    uint32_t GetSectorSize() override { return kSector; }
    // The state of sector first decides the answer, and the run grows while the following sectors
    // share it, up to count or the end of the store. With sectors 2, 3 and 9 held, a query from 0
    // for 16 gives run 2, not allocated. The map is read at first before any bound is checked, so
    // first must lie inside the store even for a count of 0.
    uint32_t QueryAllocSectors(uint64_t first, uint64_t count, uint64_t* run,
                               bool* allocated) override {
        *allocated = m_held[first];
        uint64_t n = 0;
        while (n < count && first + n < m_held.size() && m_held[first + n] == *allocated) {
            ++n;
        }
        *run = n;
        return 0;
    }
    void CountDestroy(int* counter) { m_destroyed = counter; }

    int reads = 0;
    int writes = 0;

private:
    ~MemoryStore() override = default;
    std::vector<uint8_t> m_data;
    std::vector<bool> m_held;
    bool m_readOnly;
    int* m_destroyed = nullptr;
};

// Each listed sector must be below size, as the vector's index operator does no checking.
std::vector<bool> Held(std::initializer_list<int> sectors, size_t size) {
    std::vector<bool> v(size, false);
    for (int s : sectors) {
        v[size_t(s)] = true;
    }
    return v;
}

struct Span {
    uint64_t length;
    bool allocated;
    bool operator==(const Span& o) const { return length == o.length && allocated == o.allocated; }
};

// Folds the two output values into one Span so that a test compares run and state together. A
// failed call is recorded by EXPECT_EQ, and the result is still returned.
Span Query(IBitmapRW* store, uint64_t first, uint64_t count) {
    Span r{0, false};
    EXPECT_EQ(store->QueryAllocSectors(first, count, &r.length, &r.allocated), 0u);
    return r;
}

TEST(SectorViews, PendingImageShowsItsFirstSectorAndDropsWrites) {
    std::vector<uint8_t> first(kSector, 0);
    // One nonzero byte is enough to tell the kept sector from the zeros that the rest of the image
    // reads as.
    first[440] = 0x5A;
    IBitmapRW* dummy = nullptr;
    ASSERT_EQ(CreateDummyRW(first.data(), 100, kSector, &dummy), 0u);
    BitmapRWBlock* block = nullptr;
    ASSERT_EQ(CreateBitmapRwblock(dummy, &block), 0u);
    EXPECT_EQ(block->GetNumberOfBytes(), 100u * kSector);
    // The 0xEE fill proves that the zeros found in sectors 1 and 2 were put there by the read and
    // were not already in the buffer.
    std::vector<uint8_t> buffer(3 * kSector, 0xEE);
    ASSERT_EQ(block->ReadBytes(0, buffer.data(), buffer.size(), 0), 0u);
    EXPECT_EQ(std::memcmp(buffer.data(), first.data(), kSector), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + kSector, buffer.end()),
              std::vector<uint8_t>(2 * kSector, 0));
    // A write is taken and kept nowhere.
    std::vector<uint8_t> ones(2 * kSector, 1);
    // The write spans sectors 0 and 1, so the reread checks both the kept sector and one that
    // reads as zeros.
    ASSERT_EQ(block->WriteBytes(0, ones.data(), ones.size(), 0), 0u);
    ASSERT_EQ(block->ReadBytes(0, buffer.data(), buffer.size(), 0), 0u);
    EXPECT_EQ(std::memcmp(buffer.data(), first.data(), kSector), 0);
    EXPECT_EQ(buffer[kSector], 0);
    // Only sector 0 counts as held.
    uint64_t run = 0;
    bool allocated = false;
    ASSERT_EQ(block->QueryAllocSectors(0, 100, &run, &allocated), 0u);
    EXPECT_EQ(run, 1u);
    EXPECT_TRUE(allocated);
    // The hole runs on to the end of the image, but the answer stops at the 10 sectors asked for.
    ASSERT_EQ(block->QueryAllocSectors(5, 10, &run, &allocated), 0u);
    EXPECT_EQ(run, 10u);
    EXPECT_FALSE(allocated);
    block->Destroy();
}

TEST(SectorViews, StackedStoresReadTheUpperWhereItHolds) {
    // The raw pointers stay usable after the stack is made, which the counters below need, but
    // only until both->Destroy().
    auto* upper = new MemoryStore(16, 0xAA, Held({2, 3, 9}, 16));
    auto* lower = new MemoryStore(16, 0x55, Held({}, 16));
    IBitmapRW* both = nullptr;
    ASSERT_EQ(CreateDiffBitmapRW(upper, lower, &both), 0u);
    std::vector<uint8_t> buffer(16 * kSector);
    ASSERT_EQ(both->ReadSectors(0, buffer.data(), 16, 0), 0u);
    for (int s = 0; s < 16; ++s) {
        const uint8_t want = (s == 2 || s == 3 || s == 9) ? 0xAA : 0x55;
        EXPECT_EQ(buffer[size_t(s) * kSector], want) << "sector " << s;
    }
    // Writes reach the upper store only.
    std::vector<uint8_t> w(kSector, 0x77);
    // The upper store did not hold sector 5 before. The write marks it there, so the read that
    // follows switches from the lower stamp 0x55 to 0x77.
    ASSERT_EQ(both->WriteSectors(5, w.data(), 1, 0), 0u);
    EXPECT_EQ(upper->writes, 1);
    EXPECT_EQ(lower->writes, 0);
    ASSERT_EQ(both->ReadSectors(5, buffer.data(), 1, 0), 0u);
    EXPECT_EQ(buffer[0], 0x77);
    // Destroying the stack destroys both stores.
    int destroyed = 0;
    upper->CountDestroy(&destroyed);
    lower->CountDestroy(&destroyed);
    both->Destroy();
    EXPECT_EQ(destroyed, 2);
}

// The union's runs, case by case: (upper held, lower held, first, count)
// -> run.
TEST(SectorViews, StackedAllocationIsTheUnion) {
    // An initializer_list does not own its elements. They live as long as the cases array because
    // the rows are initialised in place.
    struct Case {
        const char* what;
        std::initializer_list<int> upper;
        std::initializer_list<int> lower;
        uint64_t first;
        uint64_t count;
        Span want;
    };
    // In "upper then lower" each store alone gives a run of 2, so the answer 4 needs the runs
    // joined across the stores. In "a hole shorter in the lower store" the upper hole is 3 long
    // and the lower one 2, and the shorter one counts. From sector 1 to the held sector 6 leaves a
    // hole of 5.
    const Case cases[] = {
        {"neither holds", {}, {}, 0, 16, {16, false}},
        {"both hold all", {0, 1, 2, 3}, {0, 1, 2, 3}, 0, 4, {4, true}},
        {"upper then lower", {0, 1}, {2, 3}, 0, 4, {4, true}},
        {"lower then upper", {2, 3}, {0, 1}, 0, 4, {4, true}},
        {"upper run then a hole", {0, 1}, {}, 0, 4, {2, true}},
        {"a hole shorter in the lower store", {3}, {2}, 0, 4, {2, false}},
        {"lower run ends inside the upper's hole", {}, {0, 1}, 0, 8, {2, true}},
        {"from the middle of a hole", {}, {6}, 1, 8, {5, false}},
    };
    for (const Case& c : cases) {
        auto* upper = new MemoryStore(16, 1, Held(c.upper, 16));
        auto* lower = new MemoryStore(16, 2, Held(c.lower, 16));
        IBitmapRW* both = nullptr;
        ASSERT_EQ(CreateDiffBitmapRW(upper, lower, &both), 0u);
        EXPECT_EQ(Query(both, c.first, c.count), c.want) << c.what;
        both->Destroy();
    }
}

// A pending differencing view over a parent: sector 0 from the kept
// buffer, then the parent's run.
TEST(SectorViews, PendingChildOverAParent) {
    std::vector<uint8_t> first(kSector, 0);
    auto* parent = new MemoryStore(32, 3, Held({0, 1, 2, 3, 10}, 32));
    IBitmapRW* dummy = nullptr;
    ASSERT_EQ(CreateDummyRW(first.data(), 32, kSector, &dummy), 0u);
    IBitmapRW* both = nullptr;
    ASSERT_EQ(CreateDiffBitmapRW(dummy, parent, &both), 0u);
    // Sector 0 comes from the kept buffer and sectors 1 to 3 from the parent, which makes one run
    // of 4. Sector 4 is held by neither and ends it.
    EXPECT_EQ(Query(both, 0, 32), (Span{4, true}));
    EXPECT_EQ(Query(both, 10, 5), (Span{1, true}));
    EXPECT_EQ(Query(both, 5, 3), (Span{3, false}));
    both->Destroy();

    auto* sparse = new MemoryStore(32, 3, Held({5}, 32));
    // The first dummy went into the destroyed stack, so a new one is made over the same buffer,
    // which outlives both.
    ASSERT_EQ(CreateDummyRW(first.data(), 32, kSector, &dummy), 0u);
    ASSERT_EQ(CreateDiffBitmapRW(dummy, sparse, &both), 0u);
    EXPECT_EQ(Query(both, 0, 32), (Span{1, true})) << "the parent does not hold sector 1";
    both->Destroy();
}

TEST(SectorViews, BlockOverAReadOnlyStoreRefusesWrites) {
    auto* store = new MemoryStore(8, 9, Held({}, 8), true);
    BitmapRWBlock* block = nullptr;
    ASSERT_EQ(CreateBitmapRwblock(store, &block), 0u);
    EXPECT_TRUE(block->IsReadOnly());
    std::vector<uint8_t> w(kSector, 1);
    EXPECT_EQ(block->WriteBytes(0, w.data(), w.size(), 0), api::kErrReadOnly);
    // The store itself never looks at its read-only flag when written to, so the count of 0 shows
    // that the block made the refusal.
    EXPECT_EQ(store->writes, 0) << "refused before the store";
    // Reads of part of a sector come from whole sectors.
    uint8_t b[7] = {};
    // Byte 1000 is byte 488 of sector 1, and the 7 bytes end at 1006, before the sector's end at
    // 1024. The block has to fetch the sector and copy out the middle.
    ASSERT_EQ(block->ReadBytes(1000, b, sizeof b, 0), 0u);
    EXPECT_EQ(b[0], 9);
    EXPECT_EQ(block->DiscardRange(0, kSector), api::kErrNotSupported);
    block->Destroy();
}

TEST(SectorViews, BadArgumentsAreRefused) {
    IBitmapRW* out = nullptr;
    EXPECT_EQ(CreateDiffBitmapRW(nullptr, nullptr, &out), api::kEngBadParam);
    EXPECT_EQ(CreateImagemgmBitmapRW(nullptr, &out), api::kEngBadParam);
    EXPECT_EQ(CreateVbfBitmapRW(nullptr, &out), api::kEngBadParam);
    BitmapRWBlock* block = nullptr;
    EXPECT_EQ(CreateBitmapRwblock(nullptr, &block), api::kEngBadParam);
    EXPECT_EQ(CreateBitmapRWBlock(nullptr, nullptr, nullptr, &block), api::kEngBadParam);
    std::vector<uint8_t> first(kSector);
    ASSERT_EQ(CreateDummyRW(first.data(), 4, kSector, &out), 0u);
    // A null buffer given to a working view yields kErrInvalid, whereas the factories above answer
    // a null source with kEngBadParam.
    EXPECT_EQ(out->ReadSectors(0, nullptr, 1, 0), api::kErrInvalid);
    EXPECT_EQ(out->WriteSectors(0, nullptr, 1, 0), api::kErrInvalid);
    out->Destroy();
}

}  // namespace
