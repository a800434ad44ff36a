// Meta rows: one logical row stored as pieces of at most the schema's piece
// size, found, pinned, enumerated, updated and deleted whole. The table under
// test keeps its pieces in an AVL tree but answers finds and enumerations by
// copying, as the on-disk tables do, so that pieces are gathered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"
#include "vozd/src/refs/refs3/tests/table_kit.h"

namespace {

using namespace VOZD;

// The limit covers prefix, key and data together. The expected piece lengths in the MetaRowTest
// cases are worked out from 64, so a change here means working them out again.
constexpr uint32_t kMaxPiece = 64;

// Copies rows out like a B+ table: a find gathers every piece.
class GatheringTable : public CmsAvlTable {
public:
    GatheringTable(api::IBaseMemoryManager* mm, const SmsPropertyDef* def) : CmsAvlTable(mm, def) {
        // Done after the base constructor has run, so the flag is off whatever that constructor
        // left in it.
        ClearTableFlags(kRefs3TableInMemory);
    }
    // Looks the row up through the tree's own pin and then copies from the entry the pin left in
    // the stack. A failed pin returns its status before the output is touched.
    Result FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags,
                       SmsQuickIndex* quick) override {
        SmsLookupStack stack{};
        CmsRow row;
        // The pinned row itself is not used afterwards; the copy below starts from stack.Entry.
        const Result status = PinInIndex(ctx, key, flags, &row, &stack, quick);
        if (status != api::kOk) {
            return status;
        }
        return OutputRow(ctx, stack.Entry, flags, out);
    }
};

// Takes the bytes of k as they lie in memory, cut to the length if that is under 8 and padded with
// zeros if it is over. On a little-endian machine KeyBytes(5, 55) is one byte 5 followed by 54
// zeros.
std::string KeyBytes(uint64_t k, uint32_t length = 8) {
    std::string s(length, '\0');
    std::memcpy(s.data(), &k, length < 8 ? length : 8);
    return s;
}

// Byte i is seed * 31 + i * 7 modulo 256, so seed 1 starts 31, 38, 45. As 7 is odd, the bytes
// repeat only after 256 places, and pieces joined in the wrong order or 48 bytes out of place fail
// the comparison.
std::string Pattern(uint32_t length, uint64_t seed) {
    std::string s(length, '\0');
    for (uint32_t i = 0; i < length; ++i) {
        s[i] = char((seed * 31 + i * 7) & 0xFF);
    }
    return s;
}

// A stored piece decoded from its raw row: total and offset come from the prefix, key from the
// bytes after it, and length is the size of the piece's own data.
struct Piece {
    uint64_t key;
    uint32_t total;
    uint32_t offset;
    uint32_t length;
};

class MetaRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vol.ok());
        ctx = vol.ctx;
        ASSERT_NE(ctx, nullptr);
        def.DefinitionLength = 56;
        def.KeyType = 1;
        // The piece size and the meta flag are set in the definition before the table is built
        // from it.
        def.MaxRowSize = kMaxPiece;
        def.PropertyFlags = kRefs3PropertyMetaKeys;
        table = new (vol.services.mm) GatheringTable(vol.services.mm, &def);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and then the table may not have
        // been made yet.
        if (table != nullptr) {
            // The reference is dropped here, while the volume and its memory manager still exist;
            // the fixture's members are destroyed after TearDown.
            table->Release();
        }
    }

    // The row only points into the two strings, which must live through the call. The last
    // argument is null because no node was built ahead.
    Result Insert(const std::string& key, const std::string& data) {
        const CmsRow row(key.data(), uint32_t(key.size()), data.data(), uint32_t(data.size()));
        return table->InsertMetaRow(ctx, &row, 50, 0, nullptr, nullptr);
    }
    // Also checks that the key comes back without the prefix. On failure the caller's string keeps
    // its old content.
    Result Find(const std::string& key, std::string* data) {
        const CmsKey k{uint32_t(key.size()), reinterpret_cast<const uint8_t*>(key.data())};
        CmsRowWithBuffer out(vol.services.mm);
        const Result status = table->FindRow(ctx, &k, &out, 0);
        if (status == api::kOk) {
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(out.Row.Key.Data), out.Row.Key.Length),
                key);
            // The bytes are copied out because the row buffer is destroyed on return.
            data->assign(reinterpret_cast<const char*>(out.Row.Value), out.Row.ValueLength);
        }
        return status;
    }
    // The result points into the string and owns nothing, so the string must outlive it. That is
    // why the tests keep their keys in named variables instead of passing a temporary.
    CmsKey KeyOf(const std::string& key) {
        return CmsKey{uint32_t(key.size()), reinterpret_cast<const uint8_t*>(key.data())};
    }

    // Every stored piece, in order, through a raw enumeration (flag 0x100).
    std::vector<Piece> Pieces() {
        std::vector<Piece> pieces;
        for (const auto& [row, data] : Enumerate(kRefs3EnumForward | kRefs3EnumRawKeys)) {
            Piece p{};
            // EXPECT is used because a fatal assertion cannot stand in a function that returns a
            // value.
            EXPECT_GE(row.size(), 8u);
            // A raw key is 4 bytes of total, 4 bytes of offset, then the logical key. The second
            // piece of key 1 with 200 bytes of data reads as total 200, offset 48, key 1.
            std::memcpy(&p.total, row.data(), 4);
            std::memcpy(&p.offset, row.data() + 4, 4);
            std::memcpy(&p.key, row.data() + 8, 8);
            p.length = uint32_t(data.size());
            pieces.push_back(p);
        }
        return pieces;
    }

    // Keys and data through a match-all cursor.
    std::vector<std::pair<std::string, std::string>> Enumerate(uint32_t flags) {
        // The scan starts at the low end of the key range going forward and at the high end going
        // backward, so that no stored row lies behind the start.
        const std::string start = KeyBytes((flags & kRefs3EnumForward) != 0 ? 0 : ~uint64_t{0});
        std::vector<refs3_test::RowBytes> found;
        EXPECT_EQ(refs3_test::ScanRows(ctx, table, std::vector<uint8_t>(start.begin(), start.end()),
                                       flags, &found, 10000),
                  api::kOk);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const refs3_test::RowBytes& r : found) {
            rows.emplace_back(std::string(r.key.begin(), r.key.end()),
                              std::string(r.value.begin(), r.value.end()));
        }
        return rows;
    }

    // What the tests read and change.
public:
    refs3_test::Volume vol;
    CmsTrCtx* ctx = nullptr;
    SmsPropertyDef def{};
    GatheringTable* table = nullptr;
};

// With an 8-byte key the piece's key area is 16 bytes: 48 data bytes a piece.
TEST_F(MetaRowTest, RowsSplitIntoPiecesAndJoined) {
    // A data length and the lengths of the pieces it must be stored in, in offset order.
    struct Case {
        uint32_t length;
        std::vector<uint32_t> pieces;
    };
    // 49 is the first length that needs a second piece; 200 is four full pieces, 192 bytes, and 8
    // more.
    const Case cases[] = {
        {0, {0}},  // a row without data still has its piece
        {10, {10}}, {48, {48}}, {49, {48, 1}}, {200, {48, 48, 48, 48, 8}},
    };
    // Keys count up from 1 in case order and also seed the data, so the scans below can work out
    // both from the index as i + 1.
    uint64_t key = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string k = KeyBytes(key);
        const std::string data = Pattern(c.length, key);
        ASSERT_EQ(Insert(k, data), api::kOk);
        std::string back;
        ASSERT_EQ(Find(k, &back), api::kOk);
        EXPECT_EQ(back, data);
        std::vector<uint32_t> lengths;
        uint32_t expectOffset = 0;
        for (const Piece& p : Pieces()) {
            // The table still holds the rows of the earlier cases, so their pieces are passed
            // over.
            if (p.key != key) {
                continue;
            }
            EXPECT_EQ(p.total, c.length);
            EXPECT_EQ(p.offset, expectOffset);
            // Offsets must follow on without gap or overlap: for 200 bytes they are 0, 48, 96, 144
            // and 192.
            expectOffset += p.length;
            lengths.push_back(p.length);
        }
        EXPECT_EQ(lengths, c.pieces);
        ++key;
    }
    // Each logical row once, forward and backward, its key without prefix.
    const auto forward = Enumerate(kRefs3EnumForward);
    ASSERT_EQ(forward.size(), std::size(cases));
    for (size_t i = 0; i < forward.size(); ++i) {
        EXPECT_EQ(forward[i].first, KeyBytes(i + 1));
        EXPECT_EQ(forward[i].second, Pattern(cases[i].length, i + 1));
    }
    const auto backward = Enumerate(kRefs3EnumBackward);
    ASSERT_EQ(backward.size(), std::size(cases));
    // The first row backward is the last case, key 5 with five pieces, so a scan from the end must
    // still join the pieces in ascending offset order.
    EXPECT_EQ(backward.front().first, KeyBytes(std::size(cases)));
    EXPECT_EQ(backward.front().second, Pattern(200, std::size(cases)));
    // Raw: every piece with its prefix.
    EXPECT_EQ(Pieces().size(), 10u);
}

TEST_F(MetaRowTest, KeyLengthsAgainstThePieceSize) {
    // Key plus prefix reaching the piece size: refused.
    EXPECT_EQ(Insert(std::string(kMaxPiece - 8, 'k'), ""), api::kNtNotSupported);
    // A refused insert must leave nothing behind.
    EXPECT_TRUE(Pieces().empty());
    // One byte shorter: stored (its key area fills the piece: no data).
    const std::string longKey = KeyBytes(5, kMaxPiece - 9);
    ASSERT_EQ(Insert(longKey, ""), api::kOk);
    // Starts out non-empty, so that the empty result can only come from the find.
    std::string back = "x";
    ASSERT_EQ(Find(longKey, &back), api::kOk);
    EXPECT_EQ(back, "");
    // Data that no piece has room for is refused, not looped over.
    EXPECT_EQ(Insert(KeyBytes(6, kMaxPiece - 9), "d"), api::kNtNotSupported);
}

// A node built ahead holds a whole row, never one of its pieces.
TEST_F(MetaRowTest, NodesMadeAheadAreRefused) {
    const std::string k = KeyBytes(4);
    // 30 bytes would fit in one piece, so it is the node made ahead that causes the refusal, not
    // the length.
    const std::string data = Pattern(30, 4);
    const CmsRow row(k.data(), 8, data.data(), 30);
    SmsPreAllocatedRow pre{};
    ASSERT_NE(CmsAvlTableLite::PreAllocateForInsert(&row, &pre, vol.services.mm), nullptr);
    EXPECT_EQ(table->InsertMetaRow(ctx, &row, 50, 0, nullptr, &pre), api::kNtInvalidParameter);
    EXPECT_TRUE(Pieces().empty());
    // The refused insert leaves the node with the caller, which gives it back through the manager
    // it was allocated from.
    CmsAvlTableLite::CleanupPreAllocatedRow(&pre, vol.services.mm);
}

TEST_F(MetaRowTest, PinNeedsAWholeRow) {
    // 30 bytes stay in one piece; the 100 bytes of key 2 need three, of 48, 48 and 4.
    ASSERT_EQ(Insert(KeyBytes(1), Pattern(30, 1)), api::kOk);
    ASSERT_EQ(Insert(KeyBytes(2), Pattern(100, 2)), api::kOk);
    const std::string k1 = KeyBytes(1);
    const std::string k2 = KeyBytes(2);
    const CmsKey key1 = KeyOf(k1);
    const CmsKey key2 = KeyOf(k2);
    CmsRow row;
    SmsLookupStack stack{};
    ASSERT_EQ(table->PinRow(ctx, &key1, 0, &row, &stack, nullptr), api::kOk);
    // The pinned row shows the logical key: the 8 prefix bytes are not part of its length.
    EXPECT_EQ(row.Key.Length, 8u);
    EXPECT_EQ(std::memcmp(row.Key.Data, k1.data(), 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.Value), row.ValueLength),
              Pattern(30, 1));
    // PinRow takes no buffer in which pieces could be joined, so a row in several pieces is
    // refused with a status of its own and not reported as missing. The find after it shows that
    // the row is still readable.
    EXPECT_EQ(table->PinRow(ctx, &key2, 0, &row, &stack, nullptr), api::kNtNotSupported);
    std::string back;
    ASSERT_EQ(Find(k2, &back), api::kOk);
    EXPECT_EQ(back, Pattern(100, 2));
}

TEST_F(MetaRowTest, UpdateInPlaceOrSplitAgain) {
    const std::string k = KeyBytes(9);
    ASSERT_EQ(Insert(k, Pattern(20, 1)), api::kOk);
    // A neighbour in two pieces, 48 and 12, next to the key being rewritten. It is read back at
    // the end to show that the updates kept to their own row.
    ASSERT_EQ(Insert(KeyBytes(10), Pattern(60, 3)), api::kOk);
    struct Step {
        uint32_t length;
        uint64_t seed;
        size_t pieces;
    };
    // The steps share one key, and each starts from what the one before left, so the row goes
    // through 20, 20, 130, 130, 0 and 47 bytes. 130 is stored as 48, 48 and 34.
    const Step steps[] = {
        {20, 2, 1},   // same length, one piece: replaced in place
        {130, 4, 3},  // longer: deleted and stored again
        {130, 5, 3},  // same length but several pieces: stored again
        {0, 6, 1},   {47, 7, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.length);
        const std::string data = Pattern(s.length, s.seed);
        const CmsRow row(k.data(), 8, data.data(), s.length);
        ASSERT_EQ(table->UpdateMetaRow(ctx, &row), api::kOk);
        std::string back;
        ASSERT_EQ(Find(k, &back), api::kOk);
        EXPECT_EQ(back, data);
        size_t count = 0;
        for (const Piece& p : Pieces()) {
            // Counting the pieces catches leftovers that a find might not notice: going from 130
            // bytes to 0 must bring three pieces down to one.
            count += p.key == 9 ? 1 : 0;
        }
        EXPECT_EQ(count, s.pieces);
    }
    std::string other;
    ASSERT_EQ(Find(KeyBytes(10), &other), api::kOk);
    EXPECT_EQ(other, Pattern(60, 3));
    const std::string missing = KeyBytes(11);
    const CmsRow absent(missing.data(), 8, "x", 1);
    // An update of a key that is not there reports so instead of storing the row.
    EXPECT_EQ(table->UpdateMetaRow(ctx, &absent), api::kNtNotFound);
}

TEST_F(MetaRowTest, DeleteTakesEveryPiece) {
    // Key 1 takes four pieces, 48 three times and 6; key 2 takes two, 48 and 22; key 3 has no data
    // but still one piece to delete.
    ASSERT_EQ(Insert(KeyBytes(1), Pattern(150, 1)), api::kOk);
    ASSERT_EQ(Insert(KeyBytes(2), Pattern(70, 2)), api::kOk);
    ASSERT_EQ(Insert(KeyBytes(3), ""), api::kOk);
    const std::string k1 = KeyBytes(1);
    const std::string k3 = KeyBytes(3);
    const CmsKey key1 = KeyOf(k1);
    const CmsKey key3 = KeyOf(k3);
    ASSERT_EQ(table->DeleteMetaRow(ctx, &key1, 0), api::kOk);
    ASSERT_EQ(table->DeleteMetaRow(ctx, &key3, 0), api::kOk);
    const std::vector<Piece> left = Pieces();
    // Both remaining pieces must belong to key 2, so the deletes on either side of it neither
    // stopped early nor ran on into it.
    ASSERT_EQ(left.size(), 2u);
    for (const Piece& p : left) {
        EXPECT_EQ(p.key, 2u);
    }
    std::string back;
    EXPECT_EQ(Find(k1, &back), api::kNtNotFound);
    // A second delete finds no first piece and reports that, so deleting twice is not silent.
    EXPECT_EQ(table->DeleteMetaRow(ctx, &key1, 0), api::kNtNotFound);
}

// A key that starts the data keeps that shape in the first piece, whose data
// (the key included) holds up to the piece size less the prefix.
TEST_F(MetaRowTest, KeyStartingTheData) {
    std::string data = Pattern(120, 8);
    const uint64_t id = 77;
    // Writes the key over the first 8 data bytes, so that key and data can start at the same
    // address in the row below.
    std::memcpy(data.data(), &id, 8);
    const CmsRow row(data.data(), 8, data.data(), uint32_t(data.size()));
    ASSERT_EQ(table->InsertMetaRow(ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
    std::vector<uint32_t> lengths;
    for (const Piece& p : Pieces()) {
        lengths.push_back(p.length);
    }
    // The first piece takes 56 bytes, key included. The other 64 go into pieces that carry the key
    // apart, 48 and 16, which makes 120 in total.
    EXPECT_EQ(lengths, (std::vector<uint32_t>{kMaxPiece - 8, 48, 16}));
    std::string back;
    // The lookup uses a separate copy of the key, and the joined data must still begin with the
    // key's 8 bytes, present once.
    ASSERT_EQ(Find(KeyBytes(id), &back), api::kOk);
    EXPECT_EQ(back, data);
    const std::string k = KeyBytes(id);
    const CmsKey key = KeyOf(k);
    ASSERT_EQ(table->DeleteMetaRow(ctx, &key, 0), api::kOk);
    EXPECT_TRUE(Pieces().empty());
}

// A gathered row needs a buffer of its whole length: one that cannot grow
// fails the find, and nothing is written past it.
TEST_F(MetaRowTest, OutputBufferThatCannotGrow) {
    ASSERT_EQ(Insert(KeyBytes(1), Pattern(200, 1)), api::kOk);
    // Refusal applies to the output buffer alone; the table and the context go on allocating from
    // the volume's manager. Declared before the buffer, it also outlives it.
    table_test::RefusingMemory refusing(vol.services.mm);
    refusing.refuse = true;
    CmsRowWithBuffer out(&refusing);
    const std::string k = KeyBytes(1);
    const CmsKey key = KeyOf(k);
    EXPECT_EQ(table->FindRow(ctx, &key, &out, 0), api::kErrNoMemory);
    // The failed find must have returned any row it borrowed from the context.
    EXPECT_EQ(ctx->RowsLent(), 0u);
    refusing.refuse = false;
    // The same buffer object is used again, so a failed growth must leave it in a state from which
    // it can still grow.
    ASSERT_EQ(table->FindRow(ctx, &key, &out, 0), api::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Row.Value), out.Row.ValueLength),
              Pattern(200, 1));
}

// Pieces that do not add up to the row's length: not found, never a read
// past the output.
TEST_F(MetaRowTest, BrokenPieceChains) {
    // 100 bytes are stored as pieces at offsets 0, 48 and 96.
    ASSERT_EQ(Insert(KeyBytes(1), Pattern(100, 1)), api::kOk);
    // Drop the middle piece {100, 48}.
    std::string raw(16, '\0');
    const uint32_t offset = 48;
    // The total in bytes 0 to 3 stays 0 although the stored piece says 100. The delete below must
    // succeed all the same, so the lookup may not depend on the total.
    std::memcpy(raw.data() + 4, &offset, 4);
    const uint64_t one = 1;
    std::memcpy(raw.data() + 8, &one, 8);
    const CmsKey middle = KeyOf(raw);
    // Works on the raw key, below the level that knows logical rows, so one piece goes and its
    // neighbours stay.
    ASSERT_EQ(table->DeleteFromIndex(ctx, &middle, 0), api::kOk);
    std::string back;
    // The pieces at 0 and 96 are left, 52 of 100 bytes. The find must notice the gap at 48 and not
    // return a shortened row.
    EXPECT_EQ(Find(KeyBytes(1), &back), api::kNtNotFound);

    // A piece longer than the bytes its row still misses.
    std::string prefixed(16, '\0');
    const uint32_t total = 10;
    std::memcpy(prefixed.data(), &total, 4);
    const uint64_t two = 2;
    std::memcpy(prefixed.data() + 8, &two, 8);
    const std::string first = Pattern(4, 2);
    const CmsRow head(prefixed.data(), 16, first.data(), 4);
    // Stores the piece as given, prefix in the key, so a chain can be built that InsertMetaRow
    // would not produce.
    ASSERT_EQ(table->AddToIndex(ctx, &head, 0, 0, nullptr, nullptr, nullptr, 0), api::kOk);
    // The row claims 10 bytes and the first piece holds 4, so 6 are missing at offset 4. The piece
    // added there brings 20, and copying it whole would run 14 bytes past the row's end.
    const uint32_t at = 4;
    std::memcpy(prefixed.data() + 4, &at, 4);
    const std::string tooLong = Pattern(20, 3);
    const CmsRow tail(prefixed.data(), 16, tooLong.data(), 20);
    ASSERT_EQ(table->AddToIndex(ctx, &tail, 0, 0, nullptr, nullptr, nullptr, 0), api::kOk);
    EXPECT_EQ(Find(KeyBytes(2), &back), api::kNtNotFound);
}

}  // namespace

namespace VOZD {
namespace {

// The same rows through a B+ table on the kit's volume: pieces become
// bucket entries, finds and enumerations gather them from the pages.
class MetaBPlusTest : public ::testing::TestWithParam<uint32_t> {};

// Runs the same inserts, updates and deletes on the table and on a std::map, then compares them by
// single finds and by a scan in each direction. The test parameter is the cluster size given to
// the kit.
TEST_P(MetaBPlusTest, RowsSplitJoinedUpdatedAndDeleted) {
    refs3_test::BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    refs3_test::TableOptions options;
    options.propertyFlags = kRefs3PropertyMetaKeys;
    // With 8 bytes of prefix and 8 of key, 240 data bytes are left in a piece.
    options.maxRowSize = 256;
    ASSERT_EQ(kit.Create(options), api::kOk);
    CmsTable* table = kit.table;
    CmsTrCtx* ctx = kit.ctx;
    std::map<uint64_t, std::string> model;
    auto put = [&](uint64_t k, uint32_t length) {
        const std::string key = KeyBytes(k);
        const std::string data = Pattern(length, k);
        const CmsRow row(key.data(), 8, data.data(), length);
        // The model decides between update and insert, so it has to match the table before each
        // call.
        const Result st = model.count(k) != 0
                              ? table->UpdateMetaRow(ctx, &row)
                              : table->InsertMetaRow(ctx, &row, 50, 0, nullptr, nullptr);
        // Set whatever the status was; the callers assert on the status, so the test ends before a
        // wrong model is compared.
        model[k] = data;
        return st;
    };
    // 240 and 241 lie on either side of one piece, and 3000 needs thirteen, twelve full ones and
    // 120 bytes.
    const uint32_t lengths[] = {0, 1, 240, 241, 1000, 3000, 17};
    for (uint64_t k = 1; k <= 40; ++k) {
        ASSERT_EQ(put(k, lengths[k % std::size(lengths)]), api::kOk) << k;
    }
    // Grow, shrink and keep lengths.
    for (uint64_t k = 1; k <= 40; k += 3) {
        // Shifting the index by 2 gives the key another length: key 1 grows from 1 byte to 241,
        // and key 4 shrinks from 1000 to 17.
        ASSERT_EQ(put(k, lengths[(k + 2) % std::size(lengths)]), api::kOk) << k;
    }
    // Removes the eight keys 2, 7, 12 and so on up to 37, which leaves 32 rows.
    for (uint64_t k = 2; k <= 40; k += 5) {
        const std::string key = KeyBytes(k);
        const CmsKey ck{8, reinterpret_cast<const uint8_t*>(key.data())};
        ASSERT_EQ(table->DeleteMetaRow(ctx, &ck, 0), api::kOk) << k;
        model.erase(k);
    }
    for (uint64_t k = 1; k <= 40; ++k) {
        const std::string key = KeyBytes(k);
        const CmsKey ck{8, reinterpret_cast<const uint8_t*>(key.data())};
        CmsRowWithBuffer out(kit.mm());
        const Result st = table->FindRow(ctx, &ck, &out, 0);
        // Deleted keys leave the loop here. Reading model[k] for one of them would add an empty
        // entry and spoil the list that the scans are compared with.
        if (model.count(k) == 0) {
            EXPECT_EQ(st, api::kNtNotFound) << k;
            continue;
        }
        ASSERT_EQ(st, api::kOk) << k;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Row.Value), out.Row.ValueLength),
                  model[k])
            << k;
        // A row in one piece can be pinned; one in several cannot.
        SmsLookupStack stack{};
        CmsRow pinned;
        const Result pin = table->PinRow(ctx, &ck, 0, &pinned, &stack, nullptr);
        EXPECT_EQ(pin, model[k].size() <= 240 ? api::kOk : api::kNtNotSupported) << k;
        // Cleaned up in each round, after a refused pin as well, so that the lent counts checked
        // at the end come out at zero.
        ctx->CleanupLookupStack(&stack);
    }
    // Each logical row once, in both directions.
    for (uint32_t direction : {kRefs3EnumForward, kRefs3EnumBackward}) {
        CmsMatchAllCursor* cursor = nullptr;
        ASSERT_EQ(ctx->PopCursor(&cursor), api::kOk);
        const std::string start = KeyBytes(direction == kRefs3EnumForward ? 0 : ~uint64_t{0});
        const CmsRow startRow(start.data(), 8, nullptr, 0);
        // The start row points into the string above, which stays alive until the scan is over.
        cursor->ReInit(table, &startRow);
        CmsRowWithBuffer out(kit.mm());
        std::vector<std::pair<uint64_t, std::string>> got;
        uint32_t flags = direction;
        Result st;
        while ((st = table->Enumerate(ctx, cursor, flags, &out, 0)) == api::kOk) {
            uint64_t k = 0;
            ASSERT_EQ(out.Row.Key.Length, 8u);
            std::memcpy(&k, out.Row.Key.Data, 8);
            got.emplace_back(
                k, std::string(reinterpret_cast<const char*>(out.Row.Value), out.Row.ValueLength));
            // The first call starts from the cursor's start row; later calls carry the step flag
            // to move on from the row just returned.
            flags |= kRefs3EnumStep;
            // Ends the test if the scan returns more rows than exist, so a cursor that does not
            // advance cannot loop for good.
            ASSERT_LE(got.size(), model.size());
        }
        EXPECT_EQ(st, api::kNtNoMoreMatches);
        ctx->PushCursor(cursor);
        // The map is sorted by number, so this comparison checks the table's order as well as its
        // content.
        std::vector<std::pair<uint64_t, std::string>> expected(model.begin(), model.end());
        if (direction == kRefs3EnumBackward) {
            std::reverse(expected.begin(), expected.end());
        }
        EXPECT_EQ(got, expected);
    }
    // Checked before the commit, so the operations themselves must have given back what they
    // borrowed.
    EXPECT_EQ(ctx->StacksLent(), 0u);
    EXPECT_EQ(ctx->RowsLent(), 0u);
    EXPECT_EQ(ctx->Commit(), api::kOk);
}

// The bucket search of a meta table puts the prefix on the active key.
TEST_P(MetaBPlusTest, BucketSearchOfAMetaTable) {
    refs3_test::BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    refs3_test::TableOptions options;
    options.propertyFlags = kRefs3PropertyMetaKeys;
    options.maxRowSize = 256;
    ASSERT_EQ(kit.Create(options), api::kOk);
    for (uint64_t k : {10, 20, 30}) {
        const std::string key = KeyBytes(k);
        const std::string data = Pattern(16, k);
        const CmsRow row(key.data(), 8, data.data(), 16);
        ASSERT_EQ(kit.table->InsertMetaRow(kit.ctx, &row, 50, 0, nullptr, nullptr), api::kOk);
    }
    const std::string k10 = KeyBytes(10);
    const CmsKey key10{8, reinterpret_cast<const uint8_t*>(k10.data())};
    SmsLookupStack stack{};
    CmsRow pinned;
    // The pin serves to fill the stack with a position in the bucket, which the searches below
    // start from.
    ASSERT_EQ(kit.table->PinRow(kit.ctx, &key10, 0, &pinned, &stack, nullptr), api::kOk);
    ASSERT_NE(stack.Header, nullptr);
    // 20 is stored; 25 falls between 20 and 30 and is not.
    for (uint64_t k : {20ull, 25ull}) {
        const std::string bare = KeyBytes(k);
        const CmsKey bareKey{8, reinterpret_cast<const uint8_t*>(bare.data())};
        // The key is pushed without a prefix. SearchIndex has no key argument and takes the one on
        // top of the context's active expressions.
        ASSERT_NE(kit.ctx->PushActiveExpression(kit.table, &bareKey, kit.table->PropertyDef(), 0),
                  nullptr);
        bool found = false;
        // A missing key is not an error here: the status is kOk either way, and the answer is in
        // found.
        EXPECT_EQ(kit.table->SearchIndex(kit.ctx, &stack, &found), api::kOk);
        EXPECT_EQ(found, k == 20) << k;
        // Popped in each round, or the next search would leave an older key below its own.
        kit.ctx->PopActiveExpression();
    }
    kit.ctx->CleanupLookupStack(&stack);
    EXPECT_EQ(kit.ctx->RowsLent(), 0u);
    EXPECT_EQ(kit.ctx->Commit(), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(Clusters, MetaBPlusTest, ::testing::Values(4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Turns the cluster size into the suffix of the test's name.
                             return info.param == 4096u ? std::string("Small")
                                                        : std::string("Large");
                         });

}  // namespace
}  // namespace VOZD
