// Node-level steps: room for entries, deletion marks, compaction, the split
// point, merging, and refusal of damaged nodes.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "vozd/src/refs/refs1_bptree_write.h"
#include "vozd/src/refs/refs1_index.h"

namespace {

using namespace VOZD;

constexpr uint32_t kNodeEnd = kRefs1ChildNodeEnd;

// Writes an entry of an 8-byte key and `valueLength` bytes of `fill`.
void WriteEntry(SmsIndexEntry1* e, uint64_t key, uint32_t valueLength, uint8_t fill) {
    uint32_t length = Refs1EntrySize(8, false, valueLength);
    std::memset(e, 0, length);
    e->Length = length;
    e->KeyOffset = 16;
    e->KeyLength = 8;
    e->DataOffset = 24;
    e->DataLength = valueLength;
    std::memcpy(e->KeyBytes(), &key, 8);
    std::memset(e->DataBytes(), fill, valueLength);
}

uint64_t KeyOf(const SmsIndexEntry1* e) {
    uint64_t key;
    std::memcpy(&key, e->KeyBytes(), 8);
    return key;
}

struct Node {
    std::vector<uint64_t> words;  // 8-byte aligned bytes
    explicit Node(uint32_t end = kNodeEnd, uint8_t level = 0, uint8_t flags = 0)
        : words(end / 8, 0xEEEEEEEEEEEEEEEEull) {
        n()->InitEmpty(end, level, flags);
    }
    SmsIndexHeader1* n() { return reinterpret_cast<SmsIndexHeader1*>(words.data()); }
    std::vector<uint8_t> Bytes() {
        auto* p = reinterpret_cast<const uint8_t*>(words.data());
        return std::vector<uint8_t>(p, p + words.size() * 8);
    }
    // Inserts at the place that keeps keys ascending.
    bool Put(uint64_t key, uint32_t valueLength, bool* compacted = nullptr) {
        uint32_t pos = 0;
        while (pos < n()->SlotCount && KeyOf(n()->EntryAt(pos)) < key) {
            ++pos;
        }
        SmsIndexEntry1* e =
            Refs1NodeMakeRoom(n(), pos, Refs1EntrySize(8, false, valueLength), compacted);
        if (e == nullptr) {
            return false;
        }
        WriteEntry(e, key, valueLength, uint8_t(key));
        return true;
    }
    bool Delete(uint64_t key) {
        for (uint32_t i = 0; i < n()->SlotCount; ++i) {
            if (KeyOf(n()->EntryAt(i)) == key) {
                Refs1NodeMarkDeleted(n(), n()->EntryAt(i), i);
                return true;
            }
        }
        return false;
    }
    std::vector<uint64_t> Keys() {
        std::vector<uint64_t> keys;
        for (uint32_t i = 0; i < n()->SlotCount; ++i) {
            keys.push_back(KeyOf(n()->EntryAt(i)));
        }
        return keys;
    }
    // Free bytes as the header's definition gives them.
    uint32_t CountedFree() {
        uint32_t live = 0;
        for (uint32_t i = 0; i < n()->SlotCount; ++i) {
            live += n()->EntryAt(i)->Length;
        }
        return n()->NodeEnd - 32 - live - 4 * n()->SlotCount;
    }
    // Every value still holds the byte its key was written with.
    bool ValuesIntact() {
        for (uint32_t i = 0; i < n()->SlotCount; ++i) {
            const SmsIndexEntry1* e = n()->EntryAt(i);
            for (uint32_t b = 0; b < e->DataLength; ++b) {
                if (e->DataBytes()[b] != uint8_t(KeyOf(e))) {
                    return false;
                }
            }
        }
        return true;
    }
};

TEST(Refs1Nodes, FreshChildNodeLayout) {
    Node node;
    EXPECT_EQ(node.n()->EntryStart, 32u);
    EXPECT_EQ(node.n()->EntryEnd, 32u);
    EXPECT_EQ(node.n()->FreeBytes, kRefs1BlockSize - 88);
    EXPECT_EQ(node.n()->SlotOffset, kNodeEnd);
    EXPECT_EQ(node.n()->SlotCount, 0u);
    EXPECT_EQ(kNodeEnd, 16328u);
    EXPECT_EQ(node.n()->Validate(kNodeEnd), api::kOk);
}

TEST(Refs1Nodes, EntrySizes) {
    struct Case {
        uint32_t key, value;
        bool inside;
        uint32_t size;
    } cases[] = {
        {8, 24, false, 48}, {8, 1, false, 32}, {0, 0, false, 16},
        {9, 0, false, 32},  {8, 24, true, 40}, {3, 1024, false, 1048},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Refs1EntrySize(c.key, c.inside, c.value), c.size) << c.key << " " << c.value;
    }
}

// Inserts append entries and move only slots; deletions leave holes that a
// later insert compacts away when the contiguous gap is short.
TEST(Refs1Nodes, InsertDeleteCompact) {
    Node node;
    uint64_t key = 0;
    while (node.Put(key * 2, 100)) {
        ++key;
    }
    ASSERT_GT(key, 100u);
    EXPECT_LT(node.n()->FreeBytes, Refs1EntrySize(8, false, 100) + 4);
    EXPECT_EQ(node.n()->FreeBytes, node.CountedFree());

    // Holes in the middle; the gap at the end stays too short.
    for (uint64_t k = 10; k < 40; k += 2) {
        ASSERT_TRUE(node.Delete(k));
    }
    EXPECT_EQ(node.n()->FreeBytes, node.CountedFree());
    bool compacted = false;
    ASSERT_TRUE(node.Put(11, 1000, &compacted));
    EXPECT_TRUE(compacted);
    EXPECT_EQ(node.n()->FreeBytes, node.CountedFree());
    EXPECT_EQ(node.n()->Validate(kNodeEnd), api::kOk);
    EXPECT_TRUE(node.ValuesIntact());
    auto keys = node.Keys();
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), key - 15 + 1);

    // No room left at all: refused without a change.
    auto before = node.Bytes();
    EXPECT_FALSE(node.Put(13, 8000));
    EXPECT_EQ(before, node.Bytes());
}

// Removing slot 0 leaves its slot just below the slot array; removing the
// last-written entry moves the entry area end back.
TEST(Refs1Nodes, DeletionMarks) {
    Node node;
    for (uint64_t k = 1; k <= 3; ++k) {
        ASSERT_TRUE(node.Put(k, 8));
    }
    uint32_t slot0 = node.n()->SlotValue(0);
    uint32_t end = node.n()->EntryEnd;
    ASSERT_TRUE(node.Delete(1));
    uint16_t stale;
    std::memcpy(&stale, node.n()->Base() + node.n()->SlotOffset - 4, 2);
    EXPECT_EQ(stale, slot0);
    EXPECT_TRUE(reinterpret_cast<SmsIndexEntry1*>(node.n()->Base() + slot0)->IsDeleted());
    EXPECT_EQ(node.n()->EntryEnd, end);
    ASSERT_TRUE(node.Delete(3));
    EXPECT_EQ(node.n()->EntryEnd, end - Refs1EntrySize(8, false, 8));
    EXPECT_EQ(node.Keys(), std::vector<uint64_t>{2});
}

// The split point against its definition, computed here from item costs.
TEST(Refs1Nodes, SplitPoint) {
    struct Case {
        uint32_t percent;
        bool append;  // new row after every other, else at slot 0
    } cases[] = {{50, true}, {90, true},  {100, true}, {0, true},
                 {98, true}, {50, false}, {0, false}};
    for (const auto& c : cases) {
        Node node;
        uint64_t k = 1;
        while (node.Put(k * 2, 200)) {
            ++k;
        }
        uint32_t count = node.n()->SlotCount;
        uint32_t length = Refs1EntrySize(8, false, 200);
        uint32_t position = c.append ? count : 0;
        uint32_t s = Refs1SplitPoint(node.n(), position, length, c.percent);
        ASSERT_LT(s, count) << c.percent;
        // Equal entries: every item costs the same.
        uint32_t cost = length + 4;
        uint32_t lowerBytes = (s + 1) * cost;
        uint32_t space = node.n()->SlotOffset - 32;
        if (c.percent == 0) {
            int64_t need = int64_t(length) + 4 + 16 - node.n()->FreeBytes;
            uint32_t fewest = uint32_t((need + cost - 1) / cost);
            EXPECT_EQ(s + 1, fewest);
        } else {
            // The item that crosses the share goes up.
            EXPECT_LE(lowerBytes, space * c.percent / 100 + cost);
            EXPECT_GE(lowerBytes + cost, space * c.percent / 100) << c.percent;
        }
    }
}

TEST(Refs1Nodes, MergeLeavesAndIndexNodes) {
    Node left, right;
    for (uint64_t k = 1; k <= 5; ++k) {
        ASSERT_TRUE(left.Put(k, 16));
        ASSERT_TRUE(right.Put(k + 10, 16));
    }
    EXPECT_TRUE(Refs1MergeQualifies(left.n(), right.n(), 0, false));
    EXPECT_TRUE(Refs1MergeQualifies(left.n(), right.n(), 0, true));
    Node merged;
    ASSERT_TRUE(Refs1BuildMerged(merged.n(), kNodeEnd, left.n(), right.n(), nullptr, 0));
    EXPECT_EQ(merged.Keys(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 11, 12, 13, 14, 15}));
    EXPECT_TRUE(merged.ValuesIntact());
    EXPECT_EQ(merged.n()->FreeBytes, merged.CountedFree());

    // Index nodes: left ends with an end entry that takes the parent's key.
    Node li(kNodeEnd, 1, kRefs1NodeIndex), ri(kNodeEnd, 1, kRefs1NodeIndex);
    ASSERT_TRUE(li.Put(3, 16));
    SmsIndexEntry1* endEntry = Refs1NodeMakeRoom(li.n(), 1, 32, nullptr);
    ASSERT_NE(endEntry, nullptr);
    std::memset(endEntry, 0, 32);
    endEntry->Length = 32;
    endEntry->KeyOffset = 16;
    endEntry->Flags = kRefs1EntryEnd;
    endEntry->DataOffset = 16;
    endEntry->DataLength = 16;
    uint64_t child = 0x1234;
    std::memcpy(endEntry->DataBytes(), &child, 8);
    ASSERT_TRUE(ri.Put(20, 16));
    // Index values are child references with an empty checksum blob.
    for (Node* node : {&li, &ri}) {
        for (uint32_t i = 0; i < node->n()->SlotCount; ++i) {
            std::memset(node->n()->EntryAt(i)->DataBytes() + 8, 0, 8);
        }
    }
    uint64_t parentKey = 9;
    Node mi(kNodeEnd, 1, kRefs1NodeIndex);
    ASSERT_TRUE(Refs1BuildMerged(mi.n(), kNodeEnd, li.n(), ri.n(),
                                 reinterpret_cast<uint8_t*>(&parentKey), 8));
    ASSERT_EQ(mi.n()->SlotCount, 3u);
    const SmsIndexEntry1* moved = mi.n()->EntryAt(1);
    EXPECT_EQ(KeyOf(moved), 9u);
    EXPECT_FALSE(moved->IsEnd());
    uint64_t movedChild;
    std::memcpy(&movedChild, moved->DataBytes(), 8);
    EXPECT_EQ(movedChild, 0x1234u);
    EXPECT_EQ(mi.n()->Level, 1);
    EXPECT_EQ(mi.n()->Validate(kNodeEnd), api::kOk);
    EXPECT_EQ(mi.n()->FreeBytes, mi.CountedFree());
}

TEST(Refs1Nodes, MergeQualification) {
    // Used share of each node (of the node's capacity), and the verdicts of
    // the first (about 80 % together) and second (fits) passes.
    struct Case {
        uint32_t leftUsed, rightUsed;
        bool first, second;
    } cases[] = {{30, 30, true, true},  {40, 45, false, true}, {45, 45, false, true},
                 {70, 25, false, true}, {0, 95, true, true},   {10, 60, true, true},
                 {60, 50, false, false}};
    for (const auto& c : cases) {
        Node left, right;
        uint32_t capacity = kNodeEnd - 32;
        auto fill = [&](Node& node, uint32_t percent, uint64_t base) {
            uint64_t k = base;
            while (Refs1NodeUsed(node.n()) + Refs1EntrySize(8, false, 96) + 4 <=
                   capacity * percent / 100) {
                ASSERT_TRUE(node.Put(k++, 96));
            }
        };
        fill(left, c.leftUsed, 1);
        fill(right, c.rightUsed, 100000);
        EXPECT_EQ(Refs1MergeQualifies(left.n(), right.n(), 0, false), c.first)
            << c.leftUsed << "+" << c.rightUsed;
        EXPECT_EQ(Refs1MergeQualifies(left.n(), right.n(), 0, true), c.second)
            << c.leftUsed << "+" << c.rightUsed;
    }
}

}  // namespace
