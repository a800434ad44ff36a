// The B+ table's edges: rows refused before anything changes, a disk that
// fills up half-way through a split, the data kept with the root, and the
// table-wide operations (deletion, integrity, object record, dirty ranges).
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace {

using namespace VOZD;
using refs3_test::BPlusKit;
using refs3_test::TableOptions;

class Refs3BPlusTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kit.ok()); }
    void Make(TableOptions options = TableOptions{}) {
        ASSERT_EQ(kit.Create(options), api::kOk);
        ASSERT_EQ(Commit(), api::kOk);
    }
    api::Result Commit() {
        const api::Result st = kit.ctx->Commit();
        kit.ctx->Release();
        return st;
    }
    api::Result Abort() {
        const api::Result st = kit.ctx->Abort();
        kit.ctx->Release();
        return st;
    }
    api::Result Insert(uint64_t key, uint32_t length, uint8_t fill = 0x5A) {
        std::vector<uint8_t> value(length, fill);
        CmsRow row(&key, 8, value.data(), length);
        return kit.table->AddToIndex(kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0);
    }
    api::Result Find(uint64_t key, std::vector<uint8_t>* value = nullptr) {
        CmsRowWithBuffer out(kit.mm());
        CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        const api::Result st = kit.table->FindInIndex(kit.ctx, &k, &out, 0, nullptr);
        if (st == api::kOk && value != nullptr) {
            value->assign(out.Row.Value, out.Row.Value + out.Row.ValueLength);
        }
        return st;
    }
    uint32_t CountRows() {
        std::vector<refs3_test::RowBytes> rows;
        EXPECT_EQ(refs3_test::ScanRows(kit.ctx, kit.table, std::vector<uint8_t>(8, 0),
                                       kRefs3EnumForward, &rows),
                  api::kOk);
        return uint32_t(rows.size());
    }

public:
    BPlusKit kit{4096, refs3_test::Backing::Memory, 4096};
};

// Rows refused before anything changes: a pre-allocated row, a row larger
// than the schema's largest piece + 16 (exactly that size is taken), and a
// key that is there (kNtRowExists, the stored row unchanged).
TEST_F(Refs3BPlusTable, RowsRefusedLeaveTheTableAsItWas) {
    TableOptions options;
    options.maxRowSize = 256;
    Make(options);
    // Entry size: 16 + 8 (key) + data rounded to 8.
    EXPECT_EQ(Insert(1, 256 + 16 - 24), api::kOk);
    EXPECT_EQ(Insert(2, 256 + 16 - 24 + 1), api::kNtFileTooLarge);
    EXPECT_EQ(Find(2), api::kNtNotFound);

    uint8_t node[64] = {};
    SmsPreAllocatedRow pre{8, node, 8, node + 8, nullptr};
    uint64_t key = 3;
    CmsRow row(&key, 8, node, 8);
    EXPECT_EQ(kit.table->AddToIndex(kit.ctx, &row, 50, 0, nullptr, &pre, nullptr, 0),
              api::kNtInvalidParameter);

    EXPECT_EQ(Insert(1, 8, 0x11), kNtRowExists);
    std::vector<uint8_t> value;
    ASSERT_EQ(Find(1, &value), api::kOk);
    EXPECT_EQ(value, std::vector<uint8_t>(256 + 16 - 24, 0x5A));
    EXPECT_EQ(kit.table->RowCount(), 1u);
    EXPECT_EQ(Commit(), api::kOk);
}

// A schema whose largest piece has no limit (all ones) takes rows of any
// size that fits a bucket.
TEST_F(Refs3BPlusTable, NoLimitOnThePieceSize) {
    TableOptions options;
    options.maxRowSize = 0xFFFFFFFF;
    Make(options);
    EXPECT_EQ(Insert(1, 8), api::kOk);
    EXPECT_EQ(Insert(2, 1000), api::kOk);
    EXPECT_EQ(kit.table->RowCount(), 2u);
    EXPECT_EQ(Commit(), api::kOk);
}

// The allocator refuses every page once the root is full: the insert that
// needs a new page fails with kNtDiskFull and no row, old or new, moves.
TEST_F(Refs3BPlusTable, DiskFullDuringASplitChangesNothing) {
    Make();
    uint64_t key = 0;
    while (kit.table->RootLevel() == 0) {
        ASSERT_EQ(Insert(key++ * 2, 40), api::kOk);
    }
    ASSERT_EQ(Commit(), api::kOk);
    // Fill the leaves up to the next split, then refuse every allocation.
    const uint32_t pages = kit.table->PageCount();
    kit.vol.allocator->refuseAfter = 0;
    api::Result st = api::kOk;
    uint64_t next = 1;
    for (; next < 100000; next += 2) {
        st = Insert(next, 40);
        if (st != api::kOk) {
            break;
        }
    }
    EXPECT_EQ(st, api::kNtDiskFull);
    EXPECT_EQ(Find(next), api::kNtNotFound);
    EXPECT_EQ(kit.table->PageCount(), pages);
    ASSERT_EQ(Commit(), api::kOk);
    const uint32_t expected = uint32_t(key + (next - 1) / 2);
    EXPECT_EQ(CountRows(), expected);
    EXPECT_EQ(kit.table->RowCount(), expected);
    for (uint64_t k = 0; k < key; ++k) {
        ASSERT_EQ(Find(k * 2), api::kOk) << k;
    }
    // With room again the same insert goes through.
    kit.vol.allocator->refuseAfter = -1;
    EXPECT_EQ(Insert(next, 40), api::kOk);
    EXPECT_EQ(Commit(), api::kOk);
    EXPECT_EQ(CountRows(), expected + 1);
}

// Root data: a write may end exactly at the root data size; one byte more
// is refused; abort puts the old bytes back.
TEST_F(Refs3BPlusTable, DataWithTheRoot) {
    TableOptions options;
    options.rootDataSize = 32;
    Make(options);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(kit.table->UpdateDataWithRoot(kit.ctx, bytes, 8, 24), api::kOk);
    EXPECT_EQ(kit.table->UpdateDataWithRoot(kit.ctx, bytes, 8, 25), api::kNtInvalidParameter);
    ASSERT_EQ(Commit(), api::kOk);
    auto read = [&]() {
        SmsLookupStack stack{};
        void* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(kit.table->PinDataWithRoot(kit.ctx, false, &data, &length, &stack, false),
                  api::kOk);
        std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + 32);
        kit.ctx->CleanupLookupStack(&stack);
        return out;
    };
    std::vector<uint8_t> want(32, 0);
    std::memcpy(want.data() + 24, bytes, 8);
    EXPECT_EQ(read(), want);
    const uint8_t other[4] = {9, 9, 9, 9};
    EXPECT_EQ(kit.table->UpdateDataWithRoot(kit.ctx, other, 4, 0), api::kOk);
    ASSERT_EQ(Abort(), api::kOk);
    EXPECT_EQ(read(), want);
    EXPECT_EQ(Commit(), api::kOk);
}

// Integrity: type above 2 refused; 0xFFFF keeps the type and changes only
// the enforced flag; abort restores both.
TEST_F(Refs3BPlusTable, IntegritySettings) {
    Make();
    MINSTORE_INTEGRITY_INFORMATION_BUFFER info{3, 0, 0};
    EXPECT_EQ(kit.table->SetIntegrityInformation(kit.ctx, &info), api::kNtInvalidParameter);
    info = {2, 0, 1};
    ASSERT_EQ(kit.table->SetIntegrityInformation(kit.ctx, &info), api::kOk);
    ASSERT_EQ(Commit(), api::kOk);
    MINSTORE_INTEGRITY_INFORMATION_BUFFER got{};
    kit.table->GetIntegrityInformation(&got);
    EXPECT_EQ(got.ChecksumKind, 2);
    EXPECT_EQ(got.Reserved, 14);  // the chunk shift of the type
    EXPECT_EQ(got.Flags, 1u);
    info = {0xFFFF, 0, 0};
    ASSERT_EQ(kit.table->SetIntegrityInformation(kit.ctx, &info), api::kOk);
    kit.table->GetIntegrityInformation(&got);
    EXPECT_EQ(got.ChecksumKind, 2);
    EXPECT_EQ(got.Flags, 0u);
    ASSERT_EQ(Abort(), api::kOk);
    kit.table->GetIntegrityInformation(&got);
    EXPECT_EQ(got.ChecksumKind, 2);
    EXPECT_EQ(got.Flags, 1u);
}

// The type survives the root growing a level.
TEST_F(Refs3BPlusTable, RootPushKeepsTheStreamChecksumType) {
    Make();
    MINSTORE_INTEGRITY_INFORMATION_BUFFER info{1, 0, 1};
    ASSERT_EQ(kit.table->SetIntegrityInformation(kit.ctx, &info), api::kOk);
    uint64_t key = 0;
    while (kit.table->RootLevel() == 0) {
        ASSERT_EQ(Insert(key++, 40), api::kOk);
    }
    ASSERT_EQ(Commit(), api::kOk);
    // Open the table again from its root: the root holds the type.
    MINSTORE_INTEGRITY_INFORMATION_BUFFER got{};
    kit.table->GetIntegrityInformation(&got);
    EXPECT_EQ(got.ChecksumKind, 1);
    EXPECT_EQ(got.Flags, 1u);
    SmsLookupStack stack{};
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(kit.table->PinDataWithRoot(kit.ctx, false, &data, &length, &stack, false), api::kOk);
    const auto* root =
        reinterpret_cast<const SmsIndexRoot*>(static_cast<uint8_t*>(data) - SmsIndexRoot::kSize);
    EXPECT_EQ(root->StreamChecksumType, 1);
    EXPECT_NE(root->RootFlags & kRefs3RootIntegrity, 0);
    kit.ctx->CleanupLookupStack(&stack);
    EXPECT_EQ(Commit(), api::kOk);
}

TEST_F(Refs3BPlusTable, ParentIdAndPayload) {
    Make();
    // A top-level table has no parent row to move to.
    const uint64_t where = 1;
    CmsKey key{8, reinterpret_cast<const uint8_t*>(&where)};
    EXPECT_EQ(kit.table->Reparent(kit.ctx, kit.table, &key), api::kNtNotSupported);

    SmsBigIdentifier id{7, 1};
    ASSERT_EQ(kit.table->SetParentObjectId(kit.ctx, &id, 0), api::kOk);
    EXPECT_NE(kit.table->TableFlags() & kRefs3BtHasParentId, 0u);
    ASSERT_EQ(Commit(), api::kOk);
    // The same id again: no undo record, nothing but the flag.
    const uint32_t undo = kit.ctx->UndoCount();
    ASSERT_EQ(kit.table->SetParentObjectId(kit.ctx, &id, 0), api::kOk);
    EXPECT_EQ(kit.ctx->UndoCount(), undo);
    SmsBigIdentifier other{9, 2};
    ASSERT_EQ(kit.table->SetParentObjectId(kit.ctx, &other, 0), api::kOk);
    EXPECT_EQ(kit.table->ObjectRecord().ParentId, other);
    ASSERT_EQ(Abort(), api::kOk);
    EXPECT_EQ(kit.table->ObjectRecord().ParentId, id);

    // A table the object table does not track keeps no payload.
    const uint64_t value = 0x1122334455667788ull;
    ASSERT_EQ(kit.table->MsUpdateObjectRecordPayload(kit.ctx, &value), api::kOk);
    EXPECT_EQ(kit.table->ObjectRecord().PayloadLength, 0u);
    kit.table->SetTableFlags(kRefs3BtObjectTracked);
    ASSERT_EQ(kit.table->MsUpdateObjectRecordPayload(kit.ctx, &value), api::kOk);
    ASSERT_EQ(kit.table->ObjectRecord().PayloadLength, 8u);
    EXPECT_EQ(std::memcmp(kit.table->ObjectRecord().Payload, &value, 8), 0);
    ASSERT_EQ(Commit(), api::kOk);
    const uint64_t second = 5;
    ASSERT_EQ(kit.table->MsUpdateObjectRecordPayload(kit.ctx, &second), api::kOk);
    ASSERT_EQ(Abort(), api::kOk);
    EXPECT_EQ(std::memcmp(kit.table->ObjectRecord().Payload, &value, 8), 0);
    kit.table->ClearTableFlags(kRefs3BtObjectTracked);
}

// Units 510 to 514 span two regions; a region never touched is clean; a
// fully dirty range has no clean part.
TEST_F(Refs3BPlusTable, DirtyRanges) {
    Make();
    RANGE range{510, 5};
    ASSERT_EQ(kit.table->SetRangeDirty(kit.ctx, &range, true, nullptr), api::kOk);
    EXPECT_EQ(range.Length, 0u);
    ASSERT_NE(kit.table->DirtyRangeTable(), nullptr);
    EXPECT_EQ(kit.table->DirtyRangeTable()->Lite().Count(), 2u);

    struct Case {
        RANGE in;
        bool found;
        RANGE clean;
    } cases[] = {
        {{510, 5}, false, {0, 0}},     // all dirty
        {{500, 20}, true, {500, 10}},  // clean up to the first dirty unit
        {{512, 10}, true, {515, 7}},   // second region, after the dirty units
        {{4096, 3}, true, {4096, 3}},  // a region never touched
    };
    for (const Case& c : cases) {
        RANGE in = c.in;
        RANGE clean{};
        bool found = true;
        ASSERT_EQ(kit.table->ReturnFirstCleanRange(kit.ctx, &in, &clean, &found, nullptr),
                  api::kOk);
        EXPECT_EQ(found, c.found) << c.in.Start;
        if (c.found) {
            EXPECT_EQ(clean.Start, c.clean.Start) << c.in.Start;
            EXPECT_EQ(clean.Length, c.clean.Length) << c.in.Start;
        }
    }
    range = RANGE{511, 2};
    ASSERT_EQ(kit.table->SetRangeDirty(kit.ctx, &range, false, nullptr), api::kOk);
    RANGE in{510, 5};
    RANGE clean{};
    bool found = false;
    ASSERT_EQ(kit.table->ReturnFirstCleanRange(kit.ctx, &in, &clean, &found, nullptr), api::kOk);
    EXPECT_TRUE(found);
    EXPECT_EQ(clean.Start, 511u);
    EXPECT_EQ(clean.Length, 1u);  // the rest of the first region
    ASSERT_EQ(kit.table->EmptyDirtyRangeTable(kit.ctx), api::kOk);
    EXPECT_EQ(kit.table->DirtyRangeTable()->Lite().Count(), 0u);
    EXPECT_EQ(Commit(), api::kOk);
}

// Deleting a table frees its pages into the processed delete queue; an
// abort takes them off again. Without a transaction the table is only
// marked deleted.
TEST_F(Refs3BPlusTable, DeleteTableQueuesItsPages) {
    Make();
    uint64_t key = 0;
    while (kit.table->RootLevel() < 1) {
        ASSERT_EQ(Insert(key++, 40), api::kOk);
    }
    ASSERT_EQ(Commit(), api::kOk);
    const uint32_t pages = kit.table->PageCount() + 1;
    ASSERT_EQ(kit.table->DeleteTable(kit.ctx), api::kOk);
    EXPECT_NE(kit.table->TableFlags() & kRefs3BtDeleted, 0u);
    EXPECT_EQ(kit.table->ObjectRecord().QueuedClusters, uint64_t{pages} * kit.ClustersPerPage());
    // A second delete queues nothing more.
    ASSERT_EQ(kit.table->DeleteTable(kit.ctx), api::kOk);
    EXPECT_EQ(kit.table->ObjectRecord().QueuedClusters, uint64_t{pages} * kit.ClustersPerPage());
    ASSERT_EQ(Abort(), api::kOk);
    EXPECT_EQ(kit.table->TableFlags() & kRefs3BtDeleted, 0u);
    EXPECT_EQ(kit.table->ObjectRecord().QueuedClusters, 0u);

    ASSERT_EQ(kit.table->DeleteTable(nullptr), api::kOk);
    EXPECT_NE(kit.table->TableFlags() & kRefs3BtDeleted, 0u);
    EXPECT_EQ(kit.table->ObjectRecord().QueuedClusters, 0u);
    kit.table->ClearTableFlags(kRefs3BtDeleted | kRefs3BtDeleteCounted);
}

}  // namespace

namespace {

using namespace VOZD;

// A range table ({start, length} keys): random non-overlapping ranges are
// inserted, then sliced into up to three pieces (the middle one with new
// data or absent), inserted and deleted again, committed or aborted; the
// table equals the model, both directions, through several levels.
struct RangeRow {
    uint64_t length;
    std::vector<uint8_t> value;
};
using RangeModel = std::map<uint64_t, RangeRow>;

class RangeTable {
public:
    explicit RangeTable(uint32_t clusterSize)
        : kit(clusterSize, refs3_test::Backing::File, clusterSize == 4096 ? 8192 : 512) {}
    bool Start() {
        if (!kit.ok()) {
            return false;
        }
        TableOptions options;
        options.keyType = 3;  // ranges
        options.propertyFlags = kRefs3PropertyRangeKeys;
        if (kit.Create(options) != api::kOk) {
            return false;
        }
        return End(true) == api::kOk;
    }
    api::Result End(bool commit) {
        const api::Result st = commit ? kit.ctx->Commit() : kit.ctx->Abort();
        kit.ctx->Release();
        return st;
    }
    static void Fill(CmsRowWithBuffer* row, uint64_t start, uint64_t length,
                     const std::vector<uint8_t>& value) {
        ASSERT_EQ(row->NewLength(16, uint32_t(value.size()), 16, 0), api::kOk);
        std::memcpy(row->KeyBuffer(), &start, 8);
        std::memcpy(row->KeyBuffer() + 8, &length, 8);
        if (!value.empty()) {
            std::memcpy(row->ValueBuffer(), value.data(), value.size());
        }
    }
    api::Result Insert(uint64_t start, uint64_t length, const std::vector<uint8_t>& value) {
        CmsRowWithBuffer row(kit.mm());
        Fill(&row, start, length, value);
        return kit.table->AddToIndex(kit.ctx, &row.Row, 50, 0, nullptr, nullptr, nullptr, 0);
    }
    api::Result Slice(uint64_t start, uint64_t length, uint64_t cutStart, uint64_t cutLength,
                      const std::vector<uint8_t>& oldValue, const std::vector<uint8_t>* middle) {
        CmsRowWithBuffer pieces[3] = {CmsRowWithBuffer(kit.mm()), CmsRowWithBuffer(kit.mm()),
                                      CmsRowWithBuffer(kit.mm())};
        Fill(&pieces[0], start, cutStart - start, oldValue);
        Fill(&pieces[1], cutStart, middle != nullptr ? cutLength : 0,
             middle != nullptr ? *middle : oldValue);
        Fill(&pieces[2], cutStart + cutLength, start + length - cutStart - cutLength, oldValue);
        uint64_t key[2] = {start, length};
        CmsRow row(key, 16, nullptr, 0);
        uint64_t limit = 0;
        return kit.table->SliceRangeRow(kit.ctx, &row, pieces, &limit, nullptr);
    }
    RangeModel Scan(bool forward) {
        RangeModel rows;
        CmsMatchAllCursor* cursor = nullptr;
        EXPECT_EQ(kit.ctx->PopCursor(&cursor), api::kOk);
        uint64_t key[2] = {forward ? 0 : ~uint64_t{0} - 1, 1};
        CmsRow startRow(key, 16, nullptr, 0);
        cursor->ReInit(kit.table, &startRow);
        CmsRowWithBuffer out(kit.mm());
        const uint32_t flags = forward ? kRefs3EnumForward : kRefs3EnumBackward;
        uint64_t last = forward ? 0 : ~uint64_t{0};
        for (uint32_t i = 0;; ++i) {
            const api::Result st = kit.table->Enumerate(
                kit.ctx, cursor, i == 0 ? flags : flags | kRefs3EnumStep, &out, 0);
            if (st != api::kOk) {
                EXPECT_EQ(st, api::kNtNoMoreMatches);
                break;
            }
            uint64_t start = 0;
            uint64_t length = 0;
            std::memcpy(&start, out.Row.Key.Data, 8);
            std::memcpy(&length, out.Row.Key.Data + 8, 8);
            EXPECT_TRUE(i == 0 || (forward ? start > last : start < last));
            last = start;
            rows[start] = RangeRow{
                length, std::vector<uint8_t>(out.Row.Value, out.Row.Value + out.Row.ValueLength)};
        }
        kit.ctx->PushCursor(cursor);
        return rows;
    }
    void Expect(const RangeModel& model, const char* where) {
        for (const bool forward : {true, false}) {
            const RangeModel got = Scan(forward);
            ASSERT_EQ(got.size(), model.size()) << where << (forward ? " forward" : " backward");
            for (const auto& [start, row] : model) {
                auto it = got.find(start);
                ASSERT_NE(it, got.end()) << where << " " << start;
                ASSERT_EQ(it->second.length, row.length) << where << " " << start;
                ASSERT_EQ(it->second.value, row.value) << where << " " << start;
            }
        }
        EXPECT_EQ(kit.table->RowCount(), model.size()) << where;
    }

    BPlusKit kit;
};

class Refs3BPlusRanges : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Refs3BPlusRanges, SlicesMatchAModel) {
    const uint32_t clusterSize = GetParam();
    RangeTable t(clusterSize);
    ASSERT_TRUE(t.Start());
    std::mt19937_64 rng(77);
    RangeModel model;
    const uint64_t slots = clusterSize == 4096 ? 900 : 2600;
    // Ranges in slots of 1000 clusters, each within its slot.
    for (uint64_t slot = 0; slot < slots; ++slot) {
        const uint64_t length = 100 + rng() % 800;
        const std::vector<uint8_t> value(16 + rng() % 48, uint8_t(slot));
        ASSERT_EQ(t.Insert(slot * 1000, length, value), api::kOk) << slot;
        model[slot * 1000] = RangeRow{length, value};
        if (slot % 200 == 199) {
            ASSERT_EQ(t.End(true), api::kOk);
        }
    }
    ASSERT_EQ(t.End(true), api::kOk);
    ASSERT_GE(t.kit.table->RootLevel(), 1);
    t.Expect(model, "inserted");
    uint32_t salt = 0;
    for (uint32_t txn = 0; txn < 60; ++txn) {
        const RangeModel before = model;
        const bool commit = rng() % 4 != 0;
        for (uint32_t i = 0; i < 8; ++i) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            const uint64_t start = it->first;
            const RangeRow row = it->second;
            if (row.length < 3) {
                continue;
            }
            const uint64_t cutStart = start + 1 + rng() % (row.length - 2);
            const uint64_t cutLength = 1 + rng() % (start + row.length - cutStart - 1);
            const bool keepMiddle = rng() % 2 == 0;
            const std::vector<uint8_t> middle(8 + rng() % 24, uint8_t(0xA0 + ++salt));
            ASSERT_EQ(t.Slice(start, row.length, cutStart, cutLength, row.value,
                              keepMiddle ? &middle : nullptr),
                      api::kOk);
            model.erase(it);
            model[start] = RangeRow{cutStart - start, row.value};
            if (keepMiddle) {
                model[cutStart] = RangeRow{cutLength, middle};
            }
            const uint64_t tail = start + row.length - cutStart - cutLength;
            if (tail != 0) {
                model[cutStart + cutLength] = RangeRow{tail, row.value};
            }
        }
        if (commit) {
            ASSERT_EQ(t.End(true), api::kOk);
        } else {
            ASSERT_EQ(t.End(false), api::kOk) << t.kit.vol.services.Lines();
            model = before;
        }
        t.Expect(model, commit ? "sliced" : "slices aborted");
        ASSERT_EQ(t.End(true), api::kOk);
        if (HasFatalFailure()) {
            return;
        }
    }
    // A slice of a key that is not there changes nothing.
    ASSERT_EQ(t.Slice(999999999, 10, 999999990, 1, {}, nullptr), api::kOk);
    t.Expect(model, "missing key");
    ASSERT_EQ(t.End(true), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(Clusters, Refs3BPlusRanges, ::testing::Values(4096u, 65536u));

}  // namespace

namespace {

using namespace VOZD;

// A table whose child pages cannot be read from the device (one header
// names another volume; none has its checksums in the parent yet: that is
// the tree update's) is still deleted; the damage is logged and the volume
// marked as needing a check instead of being passed over in silence.
TEST(Refs3BPlusDelete, UnreadablePagesAreReportedAndTheVolumeMarked) {
    BPlusKit kit(4096, refs3_test::Backing::File, 4096);
    ASSERT_TRUE(kit.ok());
    ASSERT_EQ(kit.Create(TableOptions{}), api::kOk);
    std::vector<uint8_t> value(40, 0x33);
    for (uint64_t key = 0; kit.table->RootLevel() == 0; ++key) {
        CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
        ASSERT_EQ(kit.table->AddToIndex(kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0),
                  api::kOk);
    }
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
    ASSERT_EQ(kit.vol.WriteDirtyPages(kit.table), api::kOk);
    const LcnTuple rootTuple = kit.composite->GetRootLcnTuple();
    std::vector<uint8_t> rootPage;
    for (uint32_t i = 0; i < kit.ClustersPerPage(); ++i) {
        auto part = kit.vol.ReadClusters(rootTuple.Lcn[i], 1);
        rootPage.insert(rootPage.end(), part.begin(), part.end());
    }
    // The first child, as the root names it: its header's volume signature
    // is spoiled on the device.
    auto* root = FindIndexRootInBucket(rootPage.data() + kRefs3PageHeaderSize,
                                       rootPage.data() + rootPage.size(), 0);
    ASSERT_NE(root, nullptr);
    LcnTuple child{};
    std::memcpy(&child, root->Header()->EntryAt(0)->DataBytes(), sizeof(child));
    const uint32_t bad = 0x0BADBAD0;
    kit.vol.WriteBytes(child.Lcn[0] * 4096 + 0x0C, &bad, 4);
    // The table opened again from the device, with nothing cached.
    const std::vector<uint8_t> reference = kit.WritePage(rootTuple, rootPage);
    ASSERT_EQ(kit.Open(TableOptions{}, reference), api::kOk);
    EXPECT_EQ(kit.vol.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
    ASSERT_EQ(kit.table->DeleteTable(kit.ctx), api::kOk);
    EXPECT_NE(kit.table->TableFlags() & kRefs3BtDeleted, 0u);
    EXPECT_NE(kit.vol.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
    EXPECT_TRUE(kit.vol.services.Logged("fsrefs")) << kit.vol.services.Lines();
    // The pages that could be read went to the processed delete queue.
    EXPECT_GT(kit.table->ObjectRecord().QueuedClusters, 0u);
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
    kit.table->ClearTableFlags(kRefs3BtDeleted | kRefs3BtDeleteCounted);
}

}  // namespace

namespace {

using namespace VOZD;

class Refs3BPlusShape : public Refs3BPlusTable {};

// A full root is pushed down first (the tree gains a level, the old entries
// in one new child, whose bucket is larger than the root's); a same-length update is one undo
// record in place; deleting every row and working off the delayed pages leaves an empty leaf root
// that takes rows again.
TEST_F(Refs3BPlusShape, RootPushUpdateAndEmptyingTheTree) {
    Make();
    uint64_t key = 0;
    while (kit.table->RootLevel() == 0) {
        ASSERT_EQ(Insert(key++, 40), api::kOk);
    }
    EXPECT_EQ(kit.table->RootLevel(), 1);
    EXPECT_EQ(kit.table->PageCount(), 1u);
    // The only leaf has no sibling on either side.
    uint64_t probe = 1;
    CmsKey probeKey{8, reinterpret_cast<const uint8_t*>(&probe)};
    uint32_t capacity = 0;
    EXPECT_EQ(kit.table->AttemptSiblingMerge(kit.ctx, &probeKey, nullptr, 0, &capacity),
              api::kNtNoSibling);
    EXPECT_EQ(kit.table->AttemptSiblingMerge(kit.ctx, &probeKey, nullptr, 1, &capacity),
              api::kNtNoSibling);
    ASSERT_EQ(Commit(), api::kOk);

    const uint32_t before = kit.ctx->UndoCount();
    std::vector<uint8_t> value(40, 0x77);
    uint64_t k = 3;
    CmsRow same(&k, 8, value.data(), 40);
    ASSERT_EQ(kit.table->UpdateInIndex(kit.ctx, &same), api::kOk);
    EXPECT_EQ(kit.ctx->UndoCount(), before + 1);
    CmsRow longer(&k, 8, value.data(), 24);
    ASSERT_EQ(kit.table->UpdateInIndex(kit.ctx, &longer), api::kOk);
    EXPECT_GT(kit.ctx->UndoCount(), before + 2);
    std::vector<uint8_t> got;
    ASSERT_EQ(Find(3, &got), api::kOk);
    EXPECT_EQ(got, std::vector<uint8_t>(24, 0x77));
    uint64_t missing = ~uint64_t{0};
    CmsRow absent(&missing, 8, value.data(), 8);
    EXPECT_EQ(kit.table->UpdateInIndex(kit.ctx, &absent), api::kNtNotFound);
    ASSERT_EQ(Commit(), api::kOk);

    // One delete leaves its leaf far from 60 % free: nothing to collapse.
    for (uint64_t i = 0; i < 1; ++i) {
        CmsKey kk{8, reinterpret_cast<const uint8_t*>(&i)};
        ASSERT_EQ(kit.table->DeleteFromIndex(kit.ctx, &kk, 0), api::kOk) << i;
    }
    EXPECT_EQ(kit.table->DelayedPageCount(), 0u);
    EXPECT_FALSE(kit.table->TryToCollapseTree(kit.ctx));
    EXPECT_EQ(kit.table->RootLevel(), 1);
    for (uint64_t i = 1; i < key; ++i) {
        CmsKey kk{8, reinterpret_cast<const uint8_t*>(&i)};
        ASSERT_EQ(kit.table->DeleteFromIndex(kit.ctx, &kk, 0), api::kOk) << i;
    }
    CmsKey gone{8, reinterpret_cast<const uint8_t*>(&key)};
    EXPECT_EQ(kit.table->DeleteFromIndex(kit.ctx, &gone, 0), api::kNtNotFound);
    EXPECT_TRUE(kit.table->TryToCollapseTree(kit.ctx));
    EXPECT_EQ(kit.table->RootLevel(), 0);
    EXPECT_EQ(kit.table->PageCount(), 0u);
    EXPECT_EQ(kit.table->RowCount(), 0u);
    EXPECT_EQ(kit.table->IsEmpty(kit.ctx), api::kOk);
    ASSERT_EQ(Commit(), api::kOk);
    ASSERT_EQ(Insert(5, 16), api::kOk);
    EXPECT_EQ(CountRows(), 1u);
    EXPECT_EQ(Commit(), api::kOk);
}

// Two rows of a bucket become one; the last slot has no neighbour.
TEST_F(Refs3BPlusShape, MergeTwoRowsOfABucket) {
    Make();
    for (uint64_t k = 0; k < 4; ++k) {
        ASSERT_EQ(Insert(k * 10, 16, uint8_t(k)), api::kOk);
    }
    SmsLookupStack* stack = nullptr;
    ASSERT_EQ(kit.ctx->PopLookupStack(&stack), api::kOk);
    kit.table->InitializeLookupStack(stack);
    bool found = false;
    uint64_t first = 10;
    CmsKey key{8, reinterpret_cast<const uint8_t*>(&first)};
    ASSERT_EQ(
        kit.table->FindFirstIndexEntry(kit.ctx, &key, stack, kRefs3FindWrite | kRefs3FindExact, 0,
                                       &found, nullptr, nullptr),
        api::kOk);
    ASSERT_TRUE(found);
    std::vector<uint8_t> value(24, 0xEE);
    CmsRow merged(&first, 8, value.data(), 24);
    EXPECT_EQ(kit.table->MergeRowsInBucketNoAbort(kit.ctx, stack, 3, &merged, 0, nullptr),
              api::kNtInvalidParameter);
    EXPECT_EQ(kit.table->MergeRowsInBucketNoAbort(kit.ctx, stack, 1, &merged, 0, nullptr),
              api::kOk);
    kit.ctx->CleanupLookupStack(stack);
    kit.ctx->PushLookupStack(stack);
    std::vector<uint8_t> got;
    ASSERT_EQ(Find(10, &got), api::kOk);
    EXPECT_EQ(got, value);
    EXPECT_EQ(Find(20), api::kNtNotFound);
    EXPECT_EQ(CountRows(), 3u);
    EXPECT_EQ(kit.table->RowCount(), 3u);
    EXPECT_EQ(Commit(), api::kOk);
}

}  // namespace

namespace {

using namespace VOZD;

// The director rows a split makes keep room for their child's checksums:
// with each written leaf's reference put into its parent entry, the table
// opened again from the device reads (and verifies) every page.
TEST(Refs3BPlusDirectors, WrittenChildReferencesLetTheTreeBeReadBack) {
    BPlusKit kit(4096, refs3_test::Backing::File, 4096);
    ASSERT_TRUE(kit.ok());
    ASSERT_EQ(kit.Create(TableOptions{}), api::kOk);
    std::vector<uint8_t> value(40, 0x44);
    uint64_t rows = 0;
    for (; kit.table->RootLevel() == 0 || kit.table->PageCount() < 3; ++rows) {
        CmsRow row(&rows, 8, value.data(), uint32_t(value.size()));
        ASSERT_EQ(kit.table->AddToIndex(kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0),
                  api::kOk);
    }
    ASSERT_EQ(kit.table->RootLevel(), 1);
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
    ASSERT_EQ(kit.vol.WriteDirtyPages(kit.table), api::kOk);

    auto readPage = [&](const LcnTuple& tuple) {
        std::vector<uint8_t> page;
        for (uint32_t i = 0; i < kit.ClustersPerPage(); ++i) {
            auto part = kit.vol.ReadClusters(tuple.Lcn[i], 1);
            page.insert(page.end(), part.begin(), part.end());
        }
        return page;
    };
    const LcnTuple rootTuple = kit.composite->GetRootLcnTuple();
    std::vector<uint8_t> rootPage = readPage(rootTuple);
    auto* root = FindIndexRootInBucket(rootPage.data() + kRefs3PageHeaderSize,
                                       rootPage.data() + rootPage.size(), 0);
    ASSERT_NE(root, nullptr);
    const uint32_t children = root->Header()->KeyCount;
    ASSERT_GE(children, 2u);
    for (uint32_t i = 0; i < children; ++i) {
        LcnTuple tuple{};
        std::memcpy(&tuple, root->Header()->EntryAt(i)->DataBytes(), sizeof(tuple));
        const std::vector<uint8_t> reference = kit.WritePage(tuple, readPage(tuple));
        SmsPage* page = kit.vol.fs->LookupPageTableEntry(kit.ctx, kit.table, tuple);
        ASSERT_NE(page, nullptr);
        CmsRow row(nullptr, 0, reference.data(), uint32_t(reference.size()));
        kit.table->UpdateParentDirectorRow(kit.ctx, page, 0, &row);
        EXPECT_EQ(page->Flags & kRefs3PageParentNotUpdated, 0u);
        page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
    }
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
    ASSERT_EQ(kit.vol.WriteDirtyPages(kit.table), api::kOk);
    const std::vector<uint8_t> rootReference = kit.WritePage(rootTuple, readPage(rootTuple));
    ASSERT_EQ(kit.Open(TableOptions{}, rootReference), api::kOk);
    for (uint64_t k = 0; k < rows; ++k) {
        CmsRowWithBuffer out(kit.mm());
        CmsKey key{8, reinterpret_cast<const uint8_t*>(&k)};
        ASSERT_EQ(kit.table->FindInIndex(kit.ctx, &key, &out, 0, nullptr), api::kOk)
            << k << kit.vol.services.Lines();
        ASSERT_EQ(std::vector<uint8_t>(out.Row.Value, out.Row.Value + out.Row.ValueLength), value);
    }
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
}

}  // namespace

namespace {

using namespace VOZD;

// A table whose leaves keep compact entries (the row's data is the entry:
// its bytes 8 to 11 hold the entry's flags and length, its key is the 12
// bytes at 12): rows through splits, deletes, an abort and a collapse.
TEST(Refs3BPlusCompact, CompactLeavesThroughSplitsDeletesAndAbort) {
    BPlusKit kit(4096, refs3_test::Backing::Memory, 4096);
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    options.propertyFlags = kRefs3PropertyCompactLeaves;
    ASSERT_EQ(kit.Create(options), api::kOk);
    auto rowData = [](uint64_t key) {
        std::vector<uint8_t> data(32, uint8_t(key));
        std::memcpy(data.data() + 12, &key, 8);
        std::memset(data.data() + 20, 0, 4);
        return data;
    };
    auto insert = [&](uint64_t key) {
        const auto data = rowData(key);
        CmsRow row(data.data() + 12, 8, data.data(), uint32_t(data.size()));
        return kit.table->AddToIndex(kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0);
    };
    auto find = [&](uint64_t key) -> api::Result {
        CmsRowWithBuffer out(kit.mm());
        CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        const api::Result st = kit.table->FindInIndex(kit.ctx, &k, &out, 0, nullptr);
        if (st == api::kOk) {
            // Bytes 8 to 11 of a compact entry are its flags and length.
            std::vector<uint8_t> got(out.Row.Value, out.Row.Value + out.Row.ValueLength);
            std::vector<uint8_t> want = rowData(key);
            if (got.size() != want.size()) {
                ADD_FAILURE() << key;
                return st;
            }
            std::memset(got.data() + 8, 0, 4);
            std::memset(want.data() + 8, 0, 4);
            EXPECT_EQ(got, want) << key;
        }
        return st;
    };
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < 1500; ++i) {
        const uint64_t key = (i * 7919) % 4001;
        ASSERT_EQ(insert(key), api::kOk) << key;
        keys.push_back(key);
    }
    ASSERT_GE(kit.table->RootLevel(), 1);
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
    for (size_t i = 0; i < keys.size(); i += 3) {
        CmsKey k{8, reinterpret_cast<const uint8_t*>(&keys[i])};
        ASSERT_EQ(kit.table->DeleteFromIndex(kit.ctx, &k, 0), api::kOk);
    }
    ASSERT_EQ(kit.ctx->Abort(), api::kOk);
    kit.ctx->Release();
    for (uint64_t key : keys) {
        ASSERT_EQ(find(key), api::kOk) << key;
    }
    for (size_t i = 0; i < keys.size(); i += 2) {
        CmsKey k{8, reinterpret_cast<const uint8_t*>(&keys[i])};
        ASSERT_EQ(kit.table->DeleteFromIndex(kit.ctx, &k, 0), api::kOk);
    }
    kit.table->TryToCollapseTree(kit.ctx);
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(find(keys[i]), i % 2 == 0 ? api::kNtNotFound : api::kOk) << keys[i];
    }
    EXPECT_EQ(kit.table->RowCount(), keys.size() / 2);
    ASSERT_EQ(kit.ctx->Commit(), api::kOk);
    kit.ctx->Release();
}

}  // namespace

namespace {

using namespace VOZD;

// Removing the last director of an inner bucket: the child references of
// the last two are swapped and the second-to-last entry goes, so the end
// marker stays last; an abort swaps them back and restores the entry.
TEST_F(Refs3BPlusShape, DeletingTheLastDirectorKeepsTheEndMarker) {
    Make();
    uint64_t key = 0;
    while (kit.table->PageCount() < 3) {
        ASSERT_EQ(Insert(key++, 40), api::kOk);
    }
    ASSERT_EQ(Commit(), api::kOk);
    auto lastTwo = [&](uint32_t* count, LcnTuple* tuples, uint16_t* flags) {
        SmsLookupStack* stack = nullptr;
        ASSERT_EQ(kit.ctx->PopLookupStack(&stack), api::kOk);
        kit.table->InitializeLookupStack(stack);
        bool found = false;
        ASSERT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, nullptr, stack, kRefs3FindLast, 1, &found,
                                                 nullptr, nullptr),
                  api::kOk);
        SmsIndexHeader* h = stack->Header;
        *count = h->KeyCount;
        for (uint32_t i = 0; i < 2; ++i) {
            const SmsIndexEntry* e = h->EntryAt(h->KeyCount - 2 + i);
            std::memcpy(&tuples[i], e->DataBytes(), sizeof(LcnTuple));
            flags[i] = e->Flags;
        }
        kit.ctx->CleanupLookupStack(stack);
        kit.ctx->PushLookupStack(stack);
    };
    uint32_t count = 0;
    LcnTuple before[2];
    uint16_t beforeFlags[2];
    lastTwo(&count, before, beforeFlags);
    ASSERT_GE(count, 2u);
    EXPECT_NE(beforeFlags[1] & kRefs3EntryEnd, 0);

    SmsLookupStack* stack = nullptr;
    ASSERT_EQ(kit.ctx->PopLookupStack(&stack), api::kOk);
    kit.table->InitializeLookupStack(stack);
    bool found = false;
    ASSERT_EQ(
        kit.table->FindFirstIndexEntry(kit.ctx, nullptr, stack, kRefs3FindLast | kRefs3FindWrite, 1,
                                       &found, nullptr, nullptr),
        api::kOk);
    ASSERT_EQ(kit.table->DeleteIndexEntry(kit.ctx, stack, true), api::kOk);
    const SmsIndexEntry* end = stack->Header->EntryAt(stack->Header->KeyCount - 1);
    EXPECT_EQ(stack->Header->KeyCount, count - 1);
    EXPECT_NE(end->Flags & kRefs3EntryEnd, 0);
    LcnTuple now{};
    std::memcpy(&now, end->DataBytes(), sizeof(now));
    EXPECT_EQ(now, before[0]);  // the end marker names the other child now
    kit.ctx->CleanupLookupStack(stack);
    kit.ctx->PushLookupStack(stack);

    ASSERT_EQ(Abort(), api::kOk);
    uint32_t after = 0;
    LcnTuple restored[2];
    uint16_t restoredFlags[2];
    lastTwo(&after, restored, restoredFlags);
    EXPECT_EQ(after, count);
    EXPECT_EQ(restored[0], before[0]);
    EXPECT_EQ(restored[1], before[1]);
    EXPECT_NE(restoredFlags[1] & kRefs3EntryEnd, 0);
    EXPECT_EQ(CountRows(), uint32_t(key));
    EXPECT_EQ(Commit(), api::kOk);
}

}  // namespace
