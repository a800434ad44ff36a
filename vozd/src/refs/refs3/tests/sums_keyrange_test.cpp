// Key ranges of B+ pages: inner cluster ranges, the scratch buffer and its
// hand-over, narrowing from hand-built index nodes; the reserved pools.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_keyrange.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/tests/rows_test_util.h"

namespace {

using namespace VOZD;

// Exercises CmsKeyRange as a pair of optional bounds held in one key buffer, then the reserved
// pools. Update sets bounds from keys, UpdateKeyRange takes them from a position in an index node,
// and GetInnerRange and IsInRange read them back. Ranges compete for one shared scratch buffer
// whose trailing byte marks it taken, so the order of copies, resets and reallocations decides who
// gets it. Node builds a small index page in memory that some tests then damage. Keys made here
// are views of the caller's array, which has to outlive them.
CmsKey RangeKey(const uint64_t (&k)[2]) {
    return CmsKey{16, reinterpret_cast<const uint8_t*>(k)};
}

// The scratch buffer as the context lays it out: 48 bytes then the in-use
// byte.
struct Scratch {
    // The in-use byte sits right behind the key bytes, at index kRefs3ScratchKeyBytes, so handing
    // over the bare pointer also hands over the flag.
    alignas(8) uint8_t bytes[kRefs3ScratchKeyBytes + 1] = {};
    bool inUse() const { return bytes[kRefs3ScratchKeyBytes] != 0; }
};

TEST(Refs3KeyRange, InnerRange) {
    testing_services::EngineServices services;
    CmsKeyRange range(services.mm);
    RANGE r{};
    // With no bounds set, the inner range starts at cluster 1 and ends at all ones, which gives
    // the length ~0 - 1.
    ASSERT_TRUE(range.GetInnerRange(&r));
    EXPECT_EQ(r.Start, 1u);
    EXPECT_EQ(r.Length, ~uint64_t{0} - 1);
    const uint64_t low[2] = {100, 8};
    const uint64_t high[2] = {200, 1};
    const CmsKey lowKey = RangeKey(low);
    const CmsKey highKey = RangeKey(high);
    // The inner range runs from the end of the low key to the start of the high key: 100 + 8 =
    // 108, and 200 - 108 = 92 clusters.
    range.Update(&lowKey, &highKey);
    ASSERT_TRUE(range.GetInnerRange(&r));
    EXPECT_EQ(r.Start, 108u);
    EXPECT_EQ(r.Length, 92u);
    // Only a lower bound: up to all ones.
    CmsKeyRange lowOnly(services.mm);
    lowOnly.Update(&lowKey, nullptr);
    ASSERT_TRUE(lowOnly.GetInnerRange(&r));
    EXPECT_EQ(r.Start, 108u);
    EXPECT_EQ(r.Length, ~uint64_t{0} - 108);
    // Bounds that cross leave nothing.
    CmsKeyRange crossed(services.mm);
    // Low now ends at 201 while high starts at 100. The length has to come out as 0; a plain
    // unsigned 100 - 201 would wrap to a huge range.
    crossed.Update(&highKey, &lowKey);
    ASSERT_TRUE(crossed.GetInnerRange(&r));
    EXPECT_EQ(r.Length, 0u);
    range.RangeFlags |= CmsKeyRange::kInvalid;
    EXPECT_FALSE(range.GetInnerRange(&r));
}

TEST(Refs3KeyRange, CopiesTakeTheScratchBufferOnce) {
    testing_services::EngineServices services;
    Scratch scratch;
    const uint64_t low[2] = {100, 8};
    const uint64_t high[2] = {200, 1};
    const CmsKey lowKey = RangeKey(low);
    const CmsKey highKey = RangeKey(high);
    // Low and high get different lengths, 8 and 16, so a copy that mixed up the two lengths would
    // show.
    CmsKey lowNarrow{8, lowKey.Data};
    CmsKeyRange source(services.mm);
    source.Update(&lowNarrow, &highKey);  // 8 + 16 bytes of keys, 56 of buffer
    ASSERT_GT(source.BufferCapacity, kRefs3ScratchKeyBytes);
    // A source of up to 48 bytes of buffer.
    CmsKeyRange small(services.mm);
    // Sizing the buffer before Update keeps it at 32 bytes: the keys need 8 + 16 = 24, so Update
    // has no reason to grow it. Growing would lift it past the scratch limit, as happened to
    // source.
    ASSERT_TRUE(small.ReallocateKeysBufferWith(nullptr, 32, nullptr, false));
    const CmsKey smallLow{8, lowKey.Data};
    small.Update(&smallLow, &highKey);
    ASSERT_EQ(small.BufferCapacity, 32u);

    CmsKeyRange first(services.mm);
    CmsKeyRange second(services.mm);
    ASSERT_TRUE(small.CopyToWith(scratch.bytes, &first));
    EXPECT_NE(first.RangeFlags & CmsKeyRange::kScratch, 0u);
    EXPECT_EQ(first.KeyBuffer, scratch.bytes);
    EXPECT_TRUE(scratch.inUse());
    // The first copy still holds the scratch, so the second has to succeed with memory of its own.
    ASSERT_TRUE(small.CopyToWith(scratch.bytes, &second));
    EXPECT_EQ(second.RangeFlags & CmsKeyRange::kScratch, 0u);
    EXPECT_NE(second.KeyBuffer, scratch.bytes);
    for (CmsKeyRange* r : {&first, &second}) {
        EXPECT_EQ(r->LowKeyLength, 8u);
        EXPECT_EQ(r->HighKeyLength, 16u);
        EXPECT_EQ(std::memcmp(r->HighKey().Data, high, 16), 0);
        EXPECT_EQ(r->RangeFlags & (CmsKeyRange::kNoLowerBound | CmsKeyRange::kNoUpperBound), 0u);
    }
    // A larger buffer never goes to the scratch.
    CmsKeyRange third(services.mm);
    // Reset gives the scratch back. With it free, the next copy can be kept out of it by size
    // alone, not by the in-use byte.
    first.Reset();
    EXPECT_FALSE(scratch.inUse());
    ASSERT_TRUE(source.CopyToWith(scratch.bytes, &third));
    EXPECT_EQ(third.RangeFlags & CmsKeyRange::kScratch, 0u);
    EXPECT_FALSE(scratch.inUse());
    // A fresh source copies its flags and no buffer.
    CmsKeyRange fresh(services.mm);
    // The target still holds keys from the copy before, so this also shows that old keys and their
    // buffer are dropped.
    ASSERT_TRUE(fresh.CopyToWith(scratch.bytes, &third));
    EXPECT_EQ(third.KeyBuffer, nullptr);
    EXPECT_EQ(third.RangeFlags, CmsKeyRange::kNoLowerBound | CmsKeyRange::kNoUpperBound);
}

TEST(Refs3KeyRange, ReallocateMovesTheKeysAndGivesTheScratchBack) {
    testing_services::EngineServices services;
    Scratch scratch;
    CmsKeyRange range(services.mm);
    const uint8_t bytes[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // 40 bytes fit the scratch, which is free, so the range takes it and copies the given bytes
    // in.
    ASSERT_TRUE(range.ReallocateKeysBufferWith(scratch.bytes, 40, bytes, false));
    EXPECT_TRUE(scratch.inUse());
    EXPECT_EQ(scratch.bytes[8], 9);
    // Force: memory of its own, the bytes kept, the scratch free again.
    ASSERT_TRUE(range.ReallocateKeysBufferWith(scratch.bytes, 40, nullptr, true));
    EXPECT_FALSE(scratch.inUse());
    EXPECT_EQ(range.RangeFlags & CmsKeyRange::kScratch, 0u);
    EXPECT_EQ(range.KeyBuffer[8], 9);
    // Growing keys in the scratch move to memory of their own.
    CmsKeyRange grown(services.mm);
    ASSERT_TRUE(grown.ReallocateKeysBufferWith(scratch.bytes, 16, nullptr, false));
    const uint64_t low[2] = {5, 5};
    const CmsKey lowKey = RangeKey(low);
    // The 16-byte low key fills the 16 bytes exactly and stays in the scratch. The 32-byte high
    // key below no longer fits, which forces the move.
    grown.Update(&lowKey, nullptr);
    EXPECT_EQ(grown.KeyBuffer, scratch.bytes);
    const uint64_t big[4] = {9, 9, 9, 9};
    const CmsKey bigKey{32, reinterpret_cast<const uint8_t*>(big)};
    grown.Update(nullptr, &bigKey);
    EXPECT_NE(grown.KeyBuffer, scratch.bytes);
    EXPECT_FALSE(scratch.inUse());
    EXPECT_EQ(std::memcmp(grown.LowKey().Data, low, 16), 0);
    EXPECT_EQ(std::memcmp(grown.HighKey().Data, big, 32), 0);
}

TEST(Refs3KeyRange, OutOfMemory) {
    testing_services::EngineServices services;
    rows_test::CountingMemory memory(services.mm);
    memory.refuseAfter = 0;
    Scratch scratch;
    // With the scratch free the 16-byte request could be met without allocating, and the refusal
    // would not be reached.
    scratch.bytes[kRefs3ScratchKeyBytes] = 1;  // someone else holds it
    CmsKeyRange range(&memory);
    EXPECT_FALSE(range.ReallocateKeysBufferWith(scratch.bytes, 16, nullptr, false));
    const uint64_t low[2] = {100, 8};
    const CmsKey lowKey = RangeKey(low);
    CmsKeyRange source(services.mm);
    source.Update(&lowKey, nullptr);
    CmsKeyRange target(&memory);
    EXPECT_FALSE(source.CopyToWith(scratch.bytes, &target));
    // A range that cannot grow is invalid and no longer narrowed.
    range.Update(&lowKey, nullptr);
    EXPECT_NE(range.RangeFlags & CmsKeyRange::kInvalid, 0u);
    // The invalid flag sticks: this update stores nothing, so the low key length remains 0.
    range.Update(&lowKey, &lowKey);
    EXPECT_EQ(range.LowKeyLength, 0u);
    EXPECT_EQ(memory.live, 0);
}

// A hand-built inner node: entries of Range keys, the last one the end entry.
struct Node {
    static constexpr uint32_t kLength = 512;
    alignas(8) uint8_t bytes[kLength] = {};

    SmsIndexHeader* header() { return reinterpret_cast<SmsIndexHeader*>(bytes); }

    // Entry at `offset` with a 16-byte key {start, length}.
    void Entry(uint32_t slot, uint32_t offset, uint64_t start, uint64_t length, uint16_t flags) {
        auto* e = reinterpret_cast<SmsIndexEntry*>(bytes + offset);
        // An entry is 48 bytes: 16 of header, the key at 16 to 31 and the data at 32 to 47.
        // KeyOffset and DataOffset count from the entry, not from the node.
        e->Length = 48;
        e->KeyOffset = 16;
        e->KeyLength = 16;
        e->Flags = flags;
        e->DataOffset = 32;
        e->DataLength = 16;
        std::memcpy(bytes + offset + 16, &start, 8);
        std::memcpy(bytes + offset + 24, &length, 8);
        header()->SetSlot(slot, uint16_t(offset), kRefs3NoKeyHint);
    }

    Node() {
        SmsIndexHeader* h = header();
        h->EntryStart = 40;
        h->BucketLength = kLength;
        // Four slots of 4 bytes fill the node's tail from 512 - 16 = 496. The entries take 40 to
        // 231, so the two areas don't meet.
        h->KeyIndexOffset = kLength - 4 * 4;
        h->KeyCount = 4;
        h->Level = 1;
        Entry(0, 40, 100, 1, 0);
        Entry(1, 88, 200, 1, 0);
        Entry(2, 136, 300, 1, 0);
        Entry(3, 184, 0, 0, kRefs3EntryEnd);
    }

    // Slot and entry are set independently, so a test can pair a slot beyond the node with a real
    // entry. The result points into this node, which must outlive it.
    SmsLookupStack At(uint32_t slot, uint32_t entryOffset) {
        SmsLookupStack s;
        s.Clear();
        s.Header = header();
        s.SlotIndex = slot;
        s.Entry = reinterpret_cast<SmsIndexEntry*>(bytes + entryOffset);
        return s;
    }
};

// Copies the first 8 bytes instead of casting, as key data need not be aligned. The key must have
// at least 8 bytes.
uint64_t Start(const CmsKey& k) {
    uint64_t v = 0;
    std::memcpy(&v, k.Data, 8);
    return v;
}

TEST(Refs3KeyRange, NarrowsFromTheNode) {
    testing_services::EngineServices services;
    Node node;
    struct Case {
        const char* what;
        uint32_t slot;
        uint32_t entryOffset;
        uint32_t flags;      // range flags after the update
        uint64_t lowStart;   // when a low key is set
        uint64_t highStart;  // when a high key is set
    };
    // The high bound is the key of the entry pointed to, and the low bound is the key in the slot
    // before. Slot 2 with the entry at 136 thus gives 200 and 300. Slot 0 has no predecessor, the
    // end entry at 184 supplies no high key, and slot 9 has no predecessor inside the node.
    const Case cases[] = {
        {"slot 0: high only", 0, 40, CmsKeyRange::kNoLowerBound, 0, 100},
        {"slot 2: both", 2, 136, 0, 200, 300},
        {"slot 3 through the end entry: low only", 3, 184, CmsKeyRange::kNoUpperBound, 300, 0},
        {"slot beyond the node: high only", 9, 136, CmsKeyRange::kNoLowerBound, 0, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsKeyRange range(services.mm);
        const SmsLookupStack stack = node.At(c.slot, c.entryOffset);
        range.UpdateKeyRange(nullptr, &stack);
        EXPECT_EQ(range.RangeFlags, c.flags);
        if ((c.flags & CmsKeyRange::kNoLowerBound) == 0) {
            EXPECT_EQ(Start(range.LowKey()), c.lowStart);
        }
        if ((c.flags & CmsKeyRange::kNoUpperBound) == 0) {
            EXPECT_EQ(Start(range.HighKey()), c.highStart);
        }
    }
    // Level by level: a bound the next position lacks stays.
    CmsKeyRange range(services.mm);
    SmsLookupStack stack = node.At(2, 136);
    range.UpdateKeyRange(nullptr, &stack);
    // Slot 0 supplies just a high key, 100, which replaces 300, while the low key 200 stays. The
    // bounds now cross: an update doesn't compare them.
    stack = node.At(0, 40);
    range.UpdateKeyRange(nullptr, &stack);
    EXPECT_EQ(Start(range.LowKey()), 200u);
    EXPECT_EQ(Start(range.HighKey()), 100u);
}

TEST(Refs3KeyRange, CompactEntriesAndBadOffsets) {
    testing_services::EngineServices services;
    Node node;
    // A compact entry: its key is 12 bytes at byte 12 whatever the fields say.
    auto* e = reinterpret_cast<SmsIndexEntry*>(node.bytes + 88);
    // Slot 2 reads its low bound from this entry in slot 1. Taken at face value the fields would
    // reach 88 + 400 + 300 = 788, outside the 512 bytes, so a valid result shows they were
    // ignored.
    e->Flags = kRefs3EntryCompact;
    e->KeyOffset = 400;
    e->KeyLength = 300;
    const uint64_t start = 777;
    std::memcpy(node.bytes + 88 + 12, &start, 8);
    CmsKeyRange range(services.mm);
    SmsLookupStack stack = node.At(2, 136);
    range.UpdateKeyRange(nullptr, &stack);
    EXPECT_EQ(range.LowKeyLength, 12u);
    EXPECT_EQ(Start(range.LowKey()), 777u);

    // A key leaving the node makes the range invalid; nothing is read.
    Node bad;
    // The high key would start at 136 + 500 = 636, past the node's 512 bytes.
    reinterpret_cast<SmsIndexEntry*>(bad.bytes + 136)->KeyOffset = 500;
    CmsKeyRange invalid(services.mm);
    stack = bad.At(2, 136);
    invalid.UpdateKeyRange(nullptr, &stack);
    EXPECT_NE(invalid.RangeFlags & CmsKeyRange::kInvalid, 0u);
    // A slot array beyond the node, or an entry pointer outside it.
    Node badSlots;
    // Slot 3 needs slot 2 for its low bound, and that would now lie at 510 + 2 * 4 = 518.
    badSlots.header()->KeyIndexOffset = Node::kLength - 2;
    CmsKeyRange slots(services.mm);
    stack = badSlots.At(3, 184);
    slots.UpdateKeyRange(nullptr, &stack);
    EXPECT_NE(slots.RangeFlags & CmsKeyRange::kInvalid, 0u);
    CmsKeyRange outside(services.mm);
    // Slot 0 has no predecessor to look up, so the failure comes from the entry pointer alone. The
    // offset 0 is replaced on the next line.
    stack = node.At(0, 0);
    stack.Entry = reinterpret_cast<SmsIndexEntry*>(node.bytes + Node::kLength - 8);
    outside.UpdateKeyRange(nullptr, &stack);
    EXPECT_NE(outside.RangeFlags & CmsKeyRange::kInvalid, 0u);
}

int32_t CompareStart(void* arg, const CmsKey& k) {
    const uint64_t p = *static_cast<const uint64_t*>(arg);
    const uint64_t s = Start(k);
    return p < s ? -1 : (p > s ? 1 : 0);
}

TEST(Refs3KeyRange, MembershipIsHalfOpen) {
    testing_services::EngineServices services;
    const uint64_t low[2] = {100, 1};
    const uint64_t high[2] = {200, 1};
    const CmsKey lowKey = RangeKey(low);
    const CmsKey highKey = RangeKey(high);
    CmsKeyRange range(services.mm);
    uint64_t p = 5;
    EXPECT_TRUE(range.IsInRange(CompareStart, &p));
    range.Update(&lowKey, &highKey);
    struct Case {
        uint64_t key;
        bool in;
    };
    // The low bound is exclusive and the high bound inclusive, (100, 200]: a key equal to high
    // belongs to the entry holding it, one equal to low to the entry before.
    for (const Case c : {Case{100, false}, Case{101, true}, Case{200, true}, Case{201, false}}) {
        p = c.key;
        EXPECT_EQ(range.IsInRange(CompareStart, &p), c.in) << c.key;
    }
}

TEST(Refs3ReservedPools, AsThe1xPools) {
    testing_services::EngineServices services;
    CmsReservedPools pools(services.mm);
    ASSERT_EQ(pools.InitializePool(SmsReservedPoolId{0}, 10, 72), api::kOk);
    std::vector<void*> taken;
    for (int i = 0; i < 10; ++i) {
        taken.push_back(pools.AllocateFromPool(SmsReservedPoolId{0}));
        ASSERT_NE(taken.back(), nullptr);
    }
    // Ten entries were reserved and ten are out, so the eleventh request yields null.
    EXPECT_EQ(pools.AllocateFromPool(SmsReservedPoolId{0}), nullptr);
    // Tried while the entry is still out, so the refusal is due to the wrong pool. Afterwards it
    // goes back to pool 0 once, and a second return is refused.
    EXPECT_FALSE(pools.FreeToPool(SmsReservedPoolId{1}, taken[0]));
    EXPECT_TRUE(pools.FreeToPool(SmsReservedPoolId{0}, taken[0]));
    EXPECT_FALSE(pools.FreeToPool(SmsReservedPoolId{0}, taken[0]));
}

}  // namespace
