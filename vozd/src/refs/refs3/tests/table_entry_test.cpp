// Index entries as the tables store them: both forms built from rows, their
// offsets, and the bounds every entry read from a bucket must keep; the
// property definition's layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_table.h"

namespace {

using VOZD::CmsRow;
using VOZD::SmsIndexEntry;
using VOZD::SmsPropertyDef;

// Checks the stored bytes of table index entries against numbers worked out by hand. Rows go
// through Build, which asks SizeFor for the length and lets the entry write itself into marked
// storage; the result is then read twice, at raw offsets with U16 and U32 and through the entry's
// own accessors, so an error shared by writer and reader still shows. The layout and bounds tests
// skip the builder and lay the bytes down themselves. Tests share no state, and each case table
// runs under SCOPED_TRACE so that a failure names its row.
uint16_t U16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Consecutive values, wrapping at 256, make a byte copied from the wrong offset differ from the
// one expected.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = uint8_t(first + i);
    }
    return v;
}

// Builds the entry into storage filled with 0xEE so unwritten bytes show.
std::vector<uint8_t> Build(const CmsRow& row, uint32_t zeroTail, bool compact) {
    // SizeFor answers 0 for a row that cannot be stored, so callers pass only rows that fit.
    const uint32_t size = SmsIndexEntry::SizeFor(&row, compact);
    EXPECT_NE(size, 0u);
    std::vector<uint8_t> storage(size + 8, 0xEE);
    auto* e = reinterpret_cast<SmsIndexEntry*>(storage.data());
    e->MmsInitializeIndexEntry(&row, zeroTail, compact, nullptr);
    // Cuts off the 8 spare bytes, so the caller's size check sees exactly what SizeFor promised.
    storage.resize(size);
    return storage;
}

TEST(TableEntry, RecordLayout) {
    static_assert(sizeof(SmsIndexEntry) == 16);
    EXPECT_EQ(offsetof(SmsIndexEntry, Length), 0x00u);
    EXPECT_EQ(offsetof(SmsIndexEntry, KeyOffset), 0x04u);
    EXPECT_EQ(offsetof(SmsIndexEntry, KeyLength), 0x06u);
    EXPECT_EQ(offsetof(SmsIndexEntry, Flags), 0x08u);
    EXPECT_EQ(offsetof(SmsIndexEntry, DataOffset), 0x0Au);
    EXPECT_EQ(offsetof(SmsIndexEntry, DataLength), 0x0Cu);

    // A hand-built bucket entry: key "KEY" then 5 data bytes.
    alignas(8) uint8_t raw[32] = {0x20, 0,   0,   0, 0x10, 0, 3, 0, 0, 0, 0x18, 0, 5, 0, 0, 0,
                                  'K',  'E', 'Y', 0, 0,    0, 0, 0, 1, 2, 3,    4, 5, 0, 0, 0};
    // Length 0x20, key at 0x10 for 3 bytes, data at 0x18 for 5: the key ends at 19, the data
    // starts at the next multiple of 8, and its end at 29 is padded to 32.
    const auto* e = reinterpret_cast<const SmsIndexEntry*>(raw);
    ASSERT_TRUE(e->FitsIn(sizeof(raw)));
    EXPECT_EQ(e->KeyLen(), 3u);
    EXPECT_EQ(std::memcmp(e->KeyBytes(), "KEY", 3), 0);
    EXPECT_EQ(e->DataLen(), 5u);
    EXPECT_EQ(e->DataBytes()[4], 5);
    EXPECT_EQ(e->StoredLength(), 32u);
}

TEST(TableEntry, PropertyDefinitionLayout) {
    alignas(8) uint8_t raw[56] = {};
    const uint32_t words[] = {56,   1, 0,      0x4,    0x4,  0xFFFFFFFF, 0x3660,
                              0xC8, 0, 0x4000, 0x1000, 0x32, 1};
    // Thirteen words fill bytes 0 to 51. The two 16-bit fields, at 8 and 52, are put in afterwards
    // because a whole word would also set the bytes beside them.
    for (size_t i = 0; i < sizeof(words) / 4; ++i) {
        std::memcpy(raw + 4 * i, &words[i], 4);
    }
    const uint16_t rootId = 0xE010;
    std::memcpy(raw + 8, &rootId, 2);
    const uint16_t spare3 = 75;
    std::memcpy(raw + 52, &spare3, 2);
    SmsPropertyDef def;
    std::memcpy(&def, raw, sizeof(def));
    EXPECT_EQ(def.DefinitionLength, 56u);
    EXPECT_EQ(def.KeyType, 1u);
    EXPECT_EQ(def.RootId, 0xE010u);
    EXPECT_EQ(def.RootCheckId, 4u);
    EXPECT_EQ(def.SchemaId, 4u);
    EXPECT_EQ(def.Spare1, 0xFFFFFFFFu);
    EXPECT_EQ(def.RootSize, 0x3660u);
    EXPECT_EQ(def.RootDataSize, 0xC8u);
    EXPECT_EQ(def.PageSize, 0x4000u);
    EXPECT_EQ(def.MaxRowSize, 0x1000u);
    EXPECT_EQ(def.PropertyFlags, 0x32u);
    EXPECT_EQ(def.Spare2, 1u);
    EXPECT_EQ(def.Spare3, 75u);
}

// Normal form: where key and data go for each layout of the row.
TEST(TableEntry, NormalFormLayouts) {
    struct Case {
        const char* name;
        uint32_t keyLength;
        uint32_t dataLength;
        int keyInData;  // -1: apart; else the key's offset inside the data
        // How many bytes at the end of the data are stored as zeros instead of the row's own.
        uint32_t zeroTail;
        uint16_t keyOffset;
        uint16_t dataOffset;
        uint32_t length;
    };
    // With key and data apart, the data starts at the key's end rounded up to 8. A key lying
    // inside the data is stored once: 20 data bytes at 16 put a key at data offset 4 at 16 + 4 =
    // 20, and the end at 36 rounds up to 40.
    const Case cases[] = {
        {"key and data apart", 3, 5, -1, 0, 16, 24, 32},
        {"key a multiple of 8", 8, 8, -1, 0, 16, 24, 32},
        {"no data", 8, 0, -1, 0, 16, 24, 24},
        {"no key", 0, 3, -1, 0, 16, 16, 24},
        {"key inside the data", 8, 20, 4, 0, 20, 16, 40},
        {"key starting the data", 6, 6, 0, 0, 16, 16, 24},
        {"zeroed tail", 3, 5, -1, 2, 16, 24, 32},
        {"zeroed tail longer than the data", 3, 5, -1, 9, 16, 24, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = Bytes(c.dataLength, 0x40);
        const std::vector<uint8_t> apartKey = Bytes(c.keyLength, 0x10);
        // The overlap is expressed only by the pointer: the key points into the very buffer passed
        // as data. Apart keys start at 0x10 and data at 0x40, so the two cannot be mistaken for
        // each other.
        const uint8_t* key = c.keyInData >= 0 ? data.data() + c.keyInData : apartKey.data();
        const CmsRow row(c.keyLength ? key : nullptr, c.keyLength,
                         c.dataLength ? data.data() : nullptr, c.dataLength);
        const std::vector<uint8_t> built = Build(row, c.zeroTail, false);
        // Fatal, because the loops below index the built bytes by the expected length.
        ASSERT_EQ(built.size(), c.length);
        const auto* e = reinterpret_cast<const SmsIndexEntry*>(built.data());
        EXPECT_EQ(U32(built.data()), c.length);
        EXPECT_EQ(U16(built.data() + 4), c.keyOffset);
        EXPECT_EQ(U16(built.data() + 6), c.keyLength);
        EXPECT_EQ(U16(built.data() + 8), 0u);
        EXPECT_EQ(U16(built.data() + 10), c.dataOffset);
        EXPECT_EQ(U32(built.data() + 12), c.dataLength);
        EXPECT_TRUE(e->FitsIn(c.length));
        if (c.keyLength > 0) {
            EXPECT_EQ(std::memcmp(e->KeyBytes(), key, c.keyLength), 0);
        }
        // Capped at the data length, or the unsigned subtraction below would wrap. A tail of 2 on
        // 5 bytes keeps the first 3; a tail of 9 zeroes all 5.
        const uint32_t zeros = c.zeroTail > c.dataLength ? c.dataLength : c.zeroTail;
        for (uint32_t i = 0; i < c.dataLength; ++i) {
            EXPECT_EQ(built[c.dataOffset + i], i < c.dataLength - zeros ? data[i] : 0) << i;
        }
        // Padding is written, never left over from the storage.
        for (uint32_t i = c.dataOffset + c.dataLength; i < c.length; ++i) {
            EXPECT_EQ(built[i], 0) << i;
        }
        // A key kept apart can leave a gap before the data: a 3-byte key leaves bytes 19 to 23,
        // which must be zero as well.
        if (c.keyInData < 0) {
            for (uint32_t i = 16 + c.keyLength; i < c.dataOffset; ++i) {
                EXPECT_EQ(built[i], 0) << i;
            }
        }
    }
}

// Compact form: the entry is its own data, the key the 12 bytes at 0x0C.
TEST(TableEntry, CompactForm) {
    struct Case {
        const char* name;
        uint32_t dataLength;
        uint16_t flagsInData;
        // The length the entry records, which is not rounded: 29 stays 29 while the entry takes up
        // 32 bytes.
        uint16_t compactLength;
        uint32_t stored;
    };
    const Case cases[] = {
        {"24 bytes", 24, 0, 24, 24},
        {"odd length rounds up", 29, 0, 29, 32},
        {"kept flag bits", 32, 0x0A30 | 0x4004, 32, 32},
        {"short data still 24", 20, 0, 24, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = Bytes(c.dataLength, 0x30);
        if (c.dataLength >= 10) {
            std::memcpy(data.data() + 8, &c.flagsInData, 2);
        }
        // Must not appear in the entry: when the row has data, the key bytes come from the data at
        // 0x0C.
        const uint8_t key[4] = {9, 9, 9, 9};
        const CmsRow row(key, 4, data.data(), c.dataLength);
        const std::vector<uint8_t> built = Build(row, 0, true);
        ASSERT_EQ(built.size(), c.stored);
        const auto* e = reinterpret_cast<const SmsIndexEntry*>(built.data());
        EXPECT_TRUE(e->IsCompact());
        // Only the bits in 0x0BB0 survive from the data, and 0x40, which marks the compact form,
        // is added. For 0x4A34 that gives 0x0A30, then 0x0A70.
        EXPECT_EQ(U16(built.data() + 8), uint16_t((c.flagsInData & 0x0BB0) | 0x0040));
        EXPECT_EQ(e->CompactLength(), c.compactLength);
        EXPECT_EQ(e->DataLen(), c.compactLength);
        EXPECT_EQ(e->DataBytes(), built.data());
        EXPECT_EQ(e->KeyLen(), 12u);
        EXPECT_EQ(e->KeyBytes(), built.data() + 0x0C);
        // Starts after the flags and length, which the builder rewrites, and stops where the data
        // ends: with 20 bytes of data only 12 to 19 can be compared.
        for (uint32_t i = 0x0C; i < c.dataLength && i < 0x18; ++i) {
            EXPECT_EQ(built[i], data[i]) << i;
        }
        EXPECT_TRUE(e->FitsIn(c.stored));
        EXPECT_FALSE(e->FitsIn(c.stored - 8));
    }

    // Without data the first 12 key bytes take the key's place.
    const std::vector<uint8_t> key = Bytes(16, 0x70);
    const CmsRow keyOnly(key.data(), 16, nullptr, 0);
    const std::vector<uint8_t> built = Build(keyOnly, 0, true);
    ASSERT_EQ(built.size(), 24u);
    const auto* e = reinterpret_cast<const SmsIndexEntry*>(built.data());
    // The 12-byte key ends at 0x0C + 12 = 24, the smallest compact entry; the last 4 of the 16 key
    // bytes are not stored.
    EXPECT_EQ(e->CompactLength(), 24u);
    EXPECT_EQ(std::memcmp(e->KeyBytes(), key.data(), 12), 0);
    EXPECT_EQ(U16(built.data() + 8), 0x0040u);
}

// Entries read from disk: every length and offset is checked against the
// room the entry has, whatever its checksum said.
TEST(TableEntry, BoundsOfStoredEntries) {
    struct Case {
        const char* name;
        uint32_t length;
        // In the compact cases dataOffset holds the entry's length, and length, keyOffset and
        // keyLength stay 0.
        uint16_t keyOffset, keyLength, flags, dataOffset;
        uint32_t dataLength;
        uint16_t units;  // u16 at 0x14 for compact unit arrays
        uint32_t available;
        bool fits;
    };
    // Each failing case breaks one rule. The huge data length guards against 32-bit wrapping: 24 +
    // 0xFFFFFFF0 would come to 8 and seem to fit. Unit arrays are counted from byte 24: two 4-byte
    // units end at 32 and three at 36; one 32-byte unit ends at 56 and two at 88.
    const Case cases[] = {
        {"sound", 32, 16, 3, 0, 24, 5, 0, 32, true},
        {"longer than its room", 40, 16, 3, 0, 24, 5, 0, 32, false},
        {"length not a multiple of 8", 30, 16, 3, 0, 24, 5, 0, 32, false},
        {"shorter than the fixed part", 8, 16, 0, 0, 16, 0, 0, 32, false},
        {"key past the entry", 32, 16, 20, 0, 24, 5, 0, 32, false},
        {"key inside the fixed part", 32, 8, 3, 0, 24, 5, 0, 32, false},
        {"data past the entry", 32, 16, 3, 0, 24, 9, 0, 32, false},
        {"data inside the fixed part", 32, 16, 3, 0, 4, 5, 0, 32, false},
        {"huge data length", 32, 16, 3, 0, 24, 0xFFFFFFF0u, 0, 32, false},
        {"room below the fixed part", 16, 16, 0, 0, 16, 0, 0, 12, false},
        {"compact sound", 0, 0, 0, 0x40, 24, 0, 0, 24, true},
        {"compact below 24", 0, 0, 0, 0x40, 20, 0, 0, 24, false},
        {"compact past its room", 0, 0, 0, 0x40, 40, 0, 0, 32, false},
        {"compact 4-byte units fit", 0, 0, 0, 0xC0, 32, 0, 2, 32, true},
        {"compact 4-byte units too many", 0, 0, 0, 0xC0, 32, 0, 3, 32, false},
        {"compact 32-byte units fit", 0, 0, 0, 0x140, 56, 0, 1, 56, true},
        {"compact 32-byte units too many", 0, 0, 0, 0x140, 56, 0, 2, 56, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than the largest room in the cases, 56 bytes, and zeroed so that only the fields
        // set below matter.
        alignas(8) uint8_t raw[64] = {};
        SmsIndexEntry e{c.length, c.keyOffset, c.keyLength, c.flags, c.dataOffset, c.dataLength};
        std::memcpy(raw, &e, sizeof(e));
        // Byte 0x14 lies past the 16-byte fixed part, where a normal entry may hold its key, so
        // the count is written for compact entries only.
        if ((c.flags & 0x40) != 0) {
            std::memcpy(raw + 0x14, &c.units, 2);
        }
        EXPECT_EQ(reinterpret_cast<const SmsIndexEntry*>(raw)->FitsIn(c.available), c.fits);
    }
}

// 0x10000 is one more than a 16-bit field can hold and would be cut to 0, so SizeFor must refuse
// with 0. The key meets this limit in the normal form through KeyLength.
TEST(TableEntry, RowsThatCannotBeStored) {
    std::vector<uint8_t> key(0x10000, 1);
    const CmsRow longKey(key.data(), uint32_t(key.size()), nullptr, 0);
    EXPECT_EQ(SmsIndexEntry::SizeFor(&longKey, false), 0u);
    std::vector<uint8_t> data(0x10000, 1);
    // In the compact form the data meets the same limit, since the entry's own length is kept in
    // 16 bits.
    const CmsRow longCompact(nullptr, 0, data.data(), uint32_t(data.size()));
    EXPECT_EQ(SmsIndexEntry::SizeFor(&longCompact, true), 0u);
}

}  // namespace
