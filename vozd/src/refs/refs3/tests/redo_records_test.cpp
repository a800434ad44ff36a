// Redo records, blocks and table paths read from a log: every reference a
// record makes is checked against the record before it is followed.
#include <gtest/gtest.h>

#include <cstring>

#include "core/api/result_codes.h"
#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/tests/redo_kit.h"

namespace {

using namespace VOZD;
using redo_test::Bytes;
using redo_test::Put32;
using redo_test::Record;

// The record that the tests below start from and then change or damage. Its fields are 8, 40 and 4
// bytes long, so field 0 is the row key 7 and the valid indexes are 0 to 2.
Record Sample() {
    Record r;
    r.operation = kRefs3RedoInsertRow;
    r.flags = kRefs3RedoBegin;
    r.keys = {redo_test::RootKey(0x1F4, 0, 2000)};
    r.fields = {redo_test::U64(7), Bytes(40, 0xAB), redo_test::U32(24)};
    return r;
}

TEST(RedoRecords, AWellFormedRecordGivesItsKeysAndFields) {
    const Bytes bytes = Sample().Build();
    CRedoRecordView view;
    ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk);
    EXPECT_EQ(view.Operation(), kRefs3RedoInsertRow);
    EXPECT_TRUE(view.IsBegin());
    EXPECT_FALSE(view.IsEnd());
    EXPECT_EQ(view.FieldCount(), 3u);
    CmsKey field{};
    // The minimum equals the field's real length, so the bound is inclusive. Reading byte 39, the
    // last one, checks the offset and the length together.
    ASSERT_EQ(view.Field(1, 40, &field), api::kOk);
    EXPECT_EQ(field.Length, 40u);
    EXPECT_EQ(field.Data[39], 0xAB);
    SmsBigIdentifier id{};
    // The id follows the key's 12-byte prefix as two 64-bit halves, low first, which makes a root
    // key 28 bytes long.
    ASSERT_EQ(view.RootObjectId(&id), api::kOk);
    EXPECT_EQ(id.Low, 0u);
    EXPECT_EQ(id.High, 2000u);
}

// Each way a record can point outside itself, as the log could hold it.
TEST(RedoRecords, ReferencesOutsideTheRecordAreCorrupt) {
    struct Case {
        const char* name;
        void (*damage)(Bytes& b);
        uint32_t field;
        uint32_t minLength;
    };
    // The damage goes to fixed places in Sample's bytes: the field count at 0x10, the field
    // table's offset at 0x14, and field 0's own offset and length at 0x38 and 0x3C. Two cases aim
    // at 32-bit overflow: 0x20000000 entries of 8 bytes make 2^32, which is 0 in 32 bits, and a
    // length of 0xFFFFFFF8 added to an offset of 0x50 would come out as 0x48. If Sample's layout
    // changes, these offsets must follow.
    const Case cases[] = {
        {"index at the count", [](Bytes&) {}, 3, 0},
        {"shorter than the operation needs", [](Bytes&) {}, 0, 9},
        {"field table past the record", [](Bytes& b) { Put32(b, 0x14, uint32_t(b.size()) - 8); }, 0,
         0},
        {"field table at the record start", [](Bytes& b) { Put32(b, 0x14, 0); }, 0, 0},
        {"data before the record start", [](Bytes& b) { Put32(b, 0x38, 0); }, 0, 0},
        {"data past the record end", [](Bytes& b) { Put32(b, 0x3C, uint32_t(b.size())); }, 0, 0},
        {"huge length wrapping the end", [](Bytes& b) { Put32(b, 0x3C, 0xFFFFFFF8u); }, 0, 0},
        {"count beyond the table", [](Bytes& b) { Put32(b, 0x10, 0x20000000); }, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes bytes = Sample().Build();
        c.damage(bytes);
        CRedoRecordView view;
        // Init accepts each damaged record, since it checks the head and not the references; those
        // are checked when Field follows them.
        ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk) << c.name;
        CmsKey field{};
        EXPECT_EQ(view.Field(c.field, c.minLength, &field), api::kNtDiskCorrupt) << c.name;
        // A caller that overlooks the error must not find a pointer into or beyond the record.
        EXPECT_EQ(field.Data, nullptr) << c.name;
    }
}

TEST(RedoRecords, HeadsThatDoNotFitAreRefused) {
    Bytes bytes = Sample().Build();
    CRedoRecordView view;
    // Fewer bytes than the record says, a size below the minimum, too few bytes.
    EXPECT_EQ(view.Init(bytes.data(), uint32_t(bytes.size()) - 1), api::kNtDiskCorrupt);
    // The first word is the record's own size. 55 is one below 56 (0x38), where Sample's first
    // field entry lies.
    Put32(bytes, 0, 55);
    EXPECT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kNtDiskCorrupt);
    EXPECT_EQ(view.Init(bytes.data(), 40), api::kNtDiskCorrupt);
    EXPECT_EQ(view.Init(nullptr, 100), api::kNtDiskCorrupt);
}

// The flag takes effect when the record is read: the count falls from 3 to 2, and Flags() no
// longer shows the flag, only the end flag. The third field's bytes are still in the record, but
// index 2 is now out of range even with a minimum length of 0.
TEST(RedoRecords, TheLastFieldFlagDropsTheLastField) {
    Record r = Sample();
    r.flags = kRefs3RedoEnd | kRefs3RedoDropLastField;
    const Bytes bytes = r.Build();
    CRedoRecordView view;
    ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk);
    EXPECT_EQ(view.FieldCount(), 2u);
    EXPECT_EQ(view.Flags(), kRefs3RedoEnd);
    CmsKey field{};
    EXPECT_EQ(view.Field(2, 0, &field), api::kNtDiskCorrupt);
}

TEST(RedoRecords, ARootKeyTooShortForItsIdIsCorrupt) {
    Record r = Sample();
    r.keys = {redo_test::PathKey(0x1F4, Bytes(8, 0))};  // 20 bytes: the id's low half only
    const Bytes bytes = r.Build();
    CRedoRecordView view;
    // Init doesn't look into the keys, so the short one is found only when the id is asked for: 12
    // + 8 bytes are there, and 12 + 16 are needed.
    ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk);
    SmsBigIdentifier id{};
    EXPECT_EQ(view.RootObjectId(&id), api::kNtDiskCorrupt);
}

// The walk steps from record to record by their stored sizes. A size of 0 is the normal end and
// not an error, so two of the three copies are visited and the result is still kOk.
TEST(RedoRecords, TheRecordWalkStopsAtAZeroSizeOrShortRest) {
    const Bytes a = Sample().Build();
    Bytes all = a;
    all.insert(all.end(), a.begin(), a.end());
    Bytes zero(64, 0);
    all.insert(all.end(), zero.begin(), zero.end());
    all.insert(all.end(), a.begin(), a.end());  // behind the zero-size record: not reached
    int seen = 0;
    EXPECT_EQ(Refs3ForEachRedoRecord(all.data(), uint32_t(all.size()),
                                     [&](const CRedoRecordView&) {
                                         ++seen;
                                         return Result{0};
                                     }),
              api::kOk);
    EXPECT_EQ(seen, 2);
    seen = 0;
    // 55 bytes can't hold a record's head. The walk ends quietly with no call, whereas Init
    // refuses such a head as corrupt.
    EXPECT_EQ(Refs3ForEachRedoRecord(all.data(), 55,
                                     [&](const CRedoRecordView&) {
                                         ++seen;
                                         return Result{0};
                                     }),
              api::kOk);
    EXPECT_EQ(seen, 0);
}

TEST(RedoRecords, BlockHeadsAreChecked) {
    struct Case {
        uint32_t payload, header, available;
        Result expected;
    };
    // A block fits if its header and payload together are no longer than the bytes available: 8 +
    // 56 = 64 fits in 64 but not in 63. In the fourth case 0xFFFFFFF0 + 0x20 would wrap to 0x10 in
    // 32 bits and seem to fit. The last case shows that a header length of 0 is accepted.
    const Case cases[] = {
        {56, 8, 64, api::kOk},
        {55, 8, 64, api::kNtDiskCorrupt},
        {56, 8, 63, api::kNtDiskCorrupt},
        {0xFFFFFFF0u, 0x20, 64, api::kNtDiskCorrupt},
        {56, 0, 56, api::kOk},
    };
    for (const Case& c : cases) {
        // At least 8 bytes, so that both Put32 calls stay inside the buffer.
        Bytes b(c.available > 8 ? c.available : 8, 0);
        Put32(b, 0, c.payload);
        Put32(b, 4, c.header);
        EXPECT_EQ(Refs3CheckRedoBlock(b.data(), c.available, nullptr), c.expected)
            << c.payload << "+" << c.header;
    }
}

TEST(RedoPaths, AnRecordsKeysMakeAPaddedPathBuffer) {
    testing_services::EngineServices kit;
    Record r = Sample();
    r.keys = {redo_test::RootKey(0x1F4, 0, 2000), redo_test::PathKey(0x120, Bytes(3, 0x33))};
    const Bytes bytes = r.Build();
    CRedoRecordView view;
    ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk);
    SmsRedoPath path;
    ASSERT_EQ(Refs3BuildRedoPath(view, &path, kit.mm), api::kOk);
    // Head 8, two entries 16, keys of 28 and 15 bytes padded to 32 and 16.
    ASSERT_EQ(path.Length, 8u + 16u + 32u + 16u);
    uint32_t words[6];
    std::memcpy(words, path.Buffer, sizeof(words));
    // The words are the key count, the entry table's offset, then an offset and a length for each
    // key. Key 0 starts at 8 + 2 * 8 = 24, and key 1 at 24 + 32 = 56. The lengths stay unpadded,
    // 28 and 15; only the offsets and the total of 72 include the padding.
    EXPECT_EQ(words[0], 2u);
    EXPECT_EQ(words[1], 8u);
    EXPECT_EQ(words[2], 24u);
    EXPECT_EQ(words[3], 28u);
    EXPECT_EQ(words[4], 56u);
    EXPECT_EQ(words[5], 15u);
    EXPECT_EQ(Refs3CheckRedoPath(path.Buffer, path.Length), api::kOk);
    CmsKey key{};
    ASSERT_EQ(path.Key(1, &key), api::kOk);
    EXPECT_EQ(key.Length, 15u);
    EXPECT_EQ(key.Data[14], 0x33);
    // The same buffer lowered to depth 1 is the key of the root table.
    Bytes scratch(path.Length);
    ASSERT_EQ(path.AsKeyAtDepth(1, scratch.data(), uint32_t(scratch.size()), &key), api::kOk);
    uint32_t count = 0;
    std::memcpy(&count, key.Data, 4);
    EXPECT_EQ(count, 1u);
    // Depth 3 is more than the path's two keys. That is the caller's mistake and not damage on the
    // disk, hence the different code.
    EXPECT_EQ(path.AsKeyAtDepth(3, scratch.data(), uint32_t(scratch.size()), &key),
              api::kNtInvalidParameter);
    SmsRedoPath copy;
    ASSERT_EQ(Refs3CopyRedoPath(path, &copy, kit.mm), api::kOk);
    EXPECT_EQ(std::memcmp(copy.Buffer, path.Buffer, path.Length), 0);
    // The copy and the original are freed separately, each with the memory manager that made it.
    copy.Free(kit.mm);
    path.Free(kit.mm);
}

TEST(RedoPaths, KeysShorterThanTheirPrefixAreRefused) {
    testing_services::EngineServices kit;
    Record r = Sample();
    // The first key is good and the second is one byte short of the 12-byte prefix, so the build
    // has to check more than the root key.
    r.keys = {redo_test::RootKey(0x1F4, 0, 2000), Bytes(11, 0)};
    const Bytes bytes = r.Build();
    CRedoRecordView view;
    ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk);
    SmsRedoPath path;
    EXPECT_EQ(Refs3BuildRedoPath(view, &path, kit.mm), api::kNtDiskCorrupt);
    // Free is called after the failed build too, as it is after a good one.
    path.Free(kit.mm);
}

TEST(RedoPaths, PathBuffersFromALogAreChecked) {
    testing_services::EngineServices kit;
    const Bytes bytes = Sample().Build();
    CRedoRecordView view;
    ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk);
    SmsRedoPath path;
    ASSERT_EQ(Refs3BuildRedoPath(view, &path, kit.mm), api::kOk);
    // Copied out before the path is freed. With one key the buffer has 8 bytes of head, 8 of entry
    // and 32 of padded key, 48 in all; the key's offset is at 8 and its length at 12.
    const Bytes good(path.Buffer, path.Buffer + path.Length);
    path.Free(kit.mm);
    struct Case {
        const char* name;
        void (*damage)(Bytes& b);
        uint32_t cut;
    };
    const Case cases[] = {
        {"no keys", [](Bytes& b) { Put32(b, 0, 0); }, 0},
        {"shorter than its head", [](Bytes&) {}, 7},
        {"entry table outside", [](Bytes& b) { Put32(b, 4, uint32_t(b.size())); }, 0},
        {"key outside", [](Bytes& b) { Put32(b, 12, 0x1000); }, 0},
        {"root key below 20 bytes", [](Bytes& b) { Put32(b, 12, 19); }, 0},
        {"key inside the head", [](Bytes& b) { Put32(b, 8, 4); }, 0},
    };
    // The undamaged buffer must pass first, so that each refusal below comes from its damage
    // alone.
    EXPECT_EQ(Refs3CheckRedoPath(good.data(), uint32_t(good.size())), api::kOk);
    for (const Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        // A cut of 0 stands for the whole buffer; only the 7-byte case passes a shorter length.
        const uint32_t length = c.cut != 0 ? c.cut : uint32_t(b.size());
        EXPECT_EQ(Refs3CheckRedoPath(b.data(), length), api::kNtDiskCorrupt) << c.name;
    }
}

TEST(RedoCodes, TheCodesThatNeedNoTable) {
    for (uint32_t code = 0; code < 40; ++code) {
        // Codes 0 and 17 to 22 need no table. Running to 39 also covers the neighbours 16 and 23,
        // so a range that is off by one at either end fails.
        const bool none = code == 0 || (code >= 17 && code <= 22);
        EXPECT_EQ(Refs3RedoCodeNeedsNoTable(code), none) << code;
    }
}

}  // namespace
