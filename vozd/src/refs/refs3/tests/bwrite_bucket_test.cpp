// Bucket steps of the row changes on hand-made buckets: slots, compaction,
// moves between buckets, key hints and the split slot. Every bucket they
// leave must pass the bounds check the readers apply to a page from disk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree_write.h"

namespace {

using namespace VOZD;

constexpr uint32_t kPage = 16384;

// A child bucket in a page-sized buffer (the page header's 80 bytes in front).
struct Bucket {
    std::vector<uint8_t> page = std::vector<uint8_t>(kPage, 0xEE);
    SmsIndexHeader* h = nullptr;

    explicit Bucket(uint8_t flags = 0, uint32_t base = 0) {
        h = Refs3InitChildBucket(page.data() + kRefs3PageHeaderSize, kPage, 0, flags, base);
    }
    uint32_t Available() const { return uint32_t(page.data() + kPage - h->Base()); }
    // Appends an entry for the 8-byte key at the slot.
    void Put(uint32_t slot, uint64_t key, uint32_t dataLength) {
        std::vector<uint8_t> data(dataLength, uint8_t(key));
        CmsRow row(&key, 8, data.data(), dataLength);
        const uint32_t size = Refs3EntrySize(&row, false);
        ASSERT_LE(Refs3BucketNeed(size), h->FreeBytes);
        if (h->KeyIndexOffset - h->EntryEnd < Refs3BucketNeed(size)) {
            Refs3CompactBucket(h);
        }
        auto* e = reinterpret_cast<SmsIndexEntry*>(h->Base() + h->EntryEnd);
        std::memset(e, 0, size);
        e->MmsInitializeIndexEntry(&row, 0, false, nullptr);
        const uint32_t at = h->EntryEnd;
        h->EntryEnd += size;
        h->FreeBytes -= Refs3BucketNeed(size);
        Refs3InsertSlot(h, slot, at, Refs3KeyHint(h, row.Key.Data, 8, false));
    }
    uint64_t KeyAt(uint32_t slot) const {
        uint64_t k = 0;
        std::memcpy(&k, h->EntryAt(slot)->KeyBytes(), 8);
        return k;
    }
    std::vector<uint64_t> Keys() const {
        std::vector<uint64_t> keys;
        for (uint32_t i = 0; i < h->KeyCount; ++i) {
            keys.push_back(KeyAt(i));
        }
        return keys;
    }
    // Free bytes recomputed from the slots.
    uint32_t RecountFree() const {
        uint32_t used = 0;
        for (uint32_t i = 0; i < h->KeyCount; ++i) {
            used += h->EntryAt(i)->StoredLength() + kRefs3SlotSize;
        }
        return h->BucketLength - h->EntryStart - used;
    }
    void ExpectSound() const {
        EXPECT_EQ(h->CheckBucket(Available()), api::kOk);
        EXPECT_EQ(h->FreeBytes, RecountFree());
        for (uint32_t i = 0; i < h->KeyCount; ++i) {
            EXPECT_EQ(uint8_t(KeyAt(i)), h->EntryAt(i)->DataBytes()[0]) << "slot " << i;
        }
    }
};

TEST(Refs3BucketOps, FreshChildBucketLayout) {
    Bucket b(kRefs3BucketInner, 77);
    uint32_t word = 0;
    std::memcpy(&word, b.page.data() + kRefs3PageHeaderSize, 4);
    EXPECT_EQ(word, 8u);
    EXPECT_EQ(b.h->EntryStart, 40u);
    EXPECT_EQ(b.h->EntryEnd, 40u);
    EXPECT_EQ(b.h->FreeBytes, kPage - 128);
    EXPECT_EQ(b.h->KeyIndexOffset, kPage - 88);
    EXPECT_EQ(b.h->BucketLength, kPage - 88);
    EXPECT_EQ(b.h->KeyHintBase, 77u);
    EXPECT_EQ(b.h->BucketFlags, kRefs3BucketInner);
    // The bucket ends exactly at the page's end.
    EXPECT_EQ(b.h->Base() + b.h->BucketLength, b.page.data() + kPage);
}

TEST(Refs3BucketOps, SlotsKeepOrderThroughDeletesAndCompaction) {
    Bucket b;
    for (uint64_t k = 0; k < 40; ++k) {
        b.Put(uint32_t(k), k * 2, 24);
    }
    // Remove every third, then insert odd keys in their places.
    for (uint32_t i = 39;; i -= 3) {
        Refs3RemoveSlot(b.h, i);
        if (i < 3) {
            break;
        }
    }
    b.ExpectSound();
    std::vector<uint64_t> keys = b.Keys();
    for (size_t i = 1; i < keys.size(); ++i) {
        EXPECT_LT(keys[i - 1], keys[i]);
    }
    const uint32_t before = b.h->FreeBytes;
    Refs3CompactBucket(b.h);
    EXPECT_EQ(b.h->FreeBytes, before);
    EXPECT_EQ(b.h->EntryEnd, b.h->EntryStart + (b.h->BucketLength - b.h->EntryStart) -
                                 b.h->FreeBytes - 4 * b.h->KeyCount);
    EXPECT_EQ(b.Keys(), keys);
    b.ExpectSound();
}

TEST(Refs3BucketOps, FillingTheBucketCompactsAndUsesEveryByte) {
    Bucket b;
    // Churn: insert, delete half, insert more, until the bucket is full.
    uint64_t next = 0;
    uint32_t guard = 0;
    while (b.h->FreeBytes >= Refs3BucketNeed(40) && ++guard < 10000) {
        b.Put(b.h->KeyCount, next++, 24);
        if (next % 4 == 0) {
            Refs3RemoveSlot(b.h, b.h->KeyCount / 2);
        }
    }
    b.ExpectSound();
    EXPECT_LT(b.h->FreeBytes, Refs3BucketNeed(40));
    EXPECT_LE(b.h->EntryEnd, b.h->KeyIndexOffset);
}

TEST(Refs3BucketOps, MovesPlaceLaterMovesInFront) {
    Bucket src;
    for (uint32_t i = 0; i < 10; ++i) {
        src.Put(i, 100 + i, 16);
    }
    Bucket dst;
    // Upper part first, then the lower part in front of it.
    MoveIndexEntries(dst.h, src.h, 6, 4, false, nullptr);
    MoveIndexEntries(dst.h, src.h, 0, 6, false, nullptr);
    EXPECT_EQ(dst.Keys(), src.Keys());
    dst.ExpectSound();
    MmsMarkIndexEntriesDeleted(src.h, 3, 5, nullptr);
    EXPECT_EQ(src.Keys(), (std::vector<uint64_t>{100, 101, 102, 108, 109}));
    src.ExpectSound();
    MmsMarkIndexEntriesDeleted(src.h, 0, src.h->KeyCount, nullptr);
    EXPECT_EQ(src.h->KeyCount, 0u);
    EXPECT_EQ(src.h->FreeBytes, kPage - 128);
    EXPECT_EQ(src.h->KeyIndexOffset, src.h->BucketLength);
}

TEST(Refs3BucketOps, MovedEntriesTakeTheTargetsKeyHints) {
    Bucket src;
    for (uint32_t i = 0; i < 4; ++i) {
        src.Put(i, 0x1000 + i, 8);
    }
    Bucket dst(kRefs3BucketRangeTable | kRefs3BucketKeyHints, 0x0FF0);
    MoveIndexEntries(dst.h, src.h, 0, 4, true, nullptr);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dst.h->Slot(i) >> 16, 0x10u + i);
    }
    Bucket plain;
    MoveIndexEntries(plain.h, src.h, 0, 4, true, nullptr);
    EXPECT_EQ(plain.h->Slot(0) >> 16, kRefs3NoKeyHint);
}

// The split slot for a full bucket of equal entries: split percentage 0
// keeps only what must leave room; 50 about half; the new row's place
// counts as an item.
TEST(Refs3BucketOps, SplitSlotFollowsThePercentage) {
    Bucket b;
    uint32_t n = 0;
    while (b.h->FreeBytes >= Refs3BucketNeed(48)) {
        b.Put(n, n, 24);
        ++n;
    }
    const uint32_t item = 48 + 4;
    const uint32_t need = 48 - b.h->FreeBytes + 20;
    struct Case {
        uint32_t percent;
        uint32_t e;
        uint32_t low, high;
    } cases[] = {
        {0, 0, 0, (need + item - 1) / item + 1},
        {50, n / 2, n * 4 / 10, n * 6 / 10},
        {50, 0, n * 4 / 10, n * 6 / 10},
        {100, n, n * 9 / 10, n - 1},
    };
    for (const Case& c : cases) {
        const uint32_t g = Refs3SplitSlot(b.h, c.e, 48, c.percent);
        EXPECT_GE(g, c.low) << c.percent << " " << c.e;
        EXPECT_LE(g, c.high) << c.percent << " " << c.e;
        EXPECT_LT(g, n);
    }
}

TEST(Refs3BucketOps, RecordLayouts) {
    EXPECT_EQ(sizeof(SmsDirectorData), 40u);
    EXPECT_EQ(sizeof(SmsSplitInPlaceUndo), 24u);
    EXPECT_EQ(offsetof(SmsSplitInPlaceUndo, NewKeyHintBase), 16u);
    EXPECT_EQ(sizeof(SmsParentIdUndo), 33u);
    EXPECT_EQ(offsetof(SmsParentIdUndo, Flags), 32u);
    EXPECT_EQ(sizeof(SmsDirtyRegion), 160u);
    EXPECT_EQ(offsetof(SmsDirtyRegion, Bits), 16u);
    EXPECT_EQ(kRefs3DirtyRegionZeroTail, 160u - 16u);
}

}  // namespace
