// The restart's passes on a started volume, fed with log payloads: which
// transactions the analysis finds complete, which the redo decision takes,
// and what the redo leaves in the tables after a checkpoint and a new
// start.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/redo_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using redo_test::Bytes;
using redo_test::Record;

// Runs the restart's analysis, redo decision and redo pass over hand-built log records, on a
// volume that has been created, shut down and mounted again. The record builders give transactions
// on one table unless told otherwise, and the fixture owns the volume and the restarter. Analysis
// runs over the whole log before the redo pass begins, because the redo depends on what analysis
// collected: transaction bounds, table LSNs and reserved ranges. Tests that look at the tables
// then checkpoint, release the restarter, mount anew and read back, so what they see comes from
// the disk.
constexpr uint32_t kSchema = 0x1F4;
constexpr uint64_t kTableId = 2000;
constexpr uint64_t kClock = 100;

// Built once on first use and kept in a static, so the returned pointer stays good across the
// mounts of every test. The 32 bytes of root data set the bound for root data records: 8 bytes at
// offset 8 end at 16 and fit, 8 bytes at offset 30 end at 38 and are refused.
const SmsSchemaAndProperty* KeyedSchema() {
    static const refs3_test::SchemaRecord record = [] {
        refs3_test::TableOptions o;
        o.rootDataSize = 32;
        refs3_test::SchemaRecord r = refs3_test::MakeSchema(o);
        r.Def()->PageSize = kRefs3SchemaPageSizeDefault;
        return r;
    }();
    return record.Get();
}

// Needed after each mount, before a table of this schema is opened. The lookup first makes a
// repeated call harmless, and the commit happens only when the registration succeeded.
api::Result RegisterSchema(refs3_test::StartedVolume& v) {
    CmsSchemaTable* schemas = v.fs->GetSchemaTable();
    if (schemas->Find(kSchema) != nullptr) {
        return api::kOk;
    }
    const api::Result st = schemas->RegisterSchema(v.ctx, kSchema, KeyedSchema());
    return st == api::kOk ? v.ctx->Commit() : st;
}

// Takes the high half of the table id first, while RootKey takes the low half first: Root(256)
// becomes RootKey(kSchema, 0, 256).
Bytes Root(uint64_t hi = kTableId, uint64_t lo = 0) {
    return redo_test::RootKey(kSchema, lo, hi);
}

// Carries a path of one key and no fields. A path of one key names a root table; the decision test
// adds a second key to get a child table instead.
Record Create(uint32_t flags, uint64_t hi = kTableId) {
    Record r;
    r.operation = kRefs3RedoCreateTable;
    r.flags = flags;
    r.clock = kClock;
    r.keys = {Root(hi)};
    return r;
}

// Without a path the record has no keys of its own and relies on an earlier record to name the
// table. In the replayed logs an insert that opens a block therefore asks for the path, while one
// that follows a create in the same block does not. The value is 40 bytes of the fill, which
// should not be 0, since RowsAfterRestart reports an absent row as 0.
Record Insert(uint64_t key, uint8_t fill, uint32_t flags = 0, bool withPath = false) {
    Record r;
    r.operation = kRefs3RedoInsertRow;
    r.flags = flags;
    r.clock = kClock;
    if (withPath) {
        r.keys = {Root()};
    }
    r.fields = {redo_test::U64(key), Bytes(40, fill)};
    return r;
}

// Leaves the path empty; a test that needs one fills keys itself. The clock can be set apart from
// kClock to place a record before the checkpoint, as kClock - 1 does.
Record Op(uint32_t code, std::vector<Bytes> fields, uint32_t flags = 0, uint64_t clock = kClock) {
    Record r;
    r.operation = code;
    r.flags = flags;
    r.clock = clock;
    r.fields = std::move(fields);
    return r;
}

// A started volume mounted writable, the schema registered, and a restart
// prepared for it with the restart clock kClock.
struct RestartFixture {
    explicit RestartFixture(uint32_t clusterSize = 4096) : v(Options(clusterSize)) {}
    static refs3_test::StartedOptions Options(uint32_t clusterSize) {
        refs3_test::StartedOptions o;
        o.clusterSize = clusterSize;
        return o;
    }
    // The shutdown and mount after the creation make the restarter work on a volume read back from
    // the disk. The steps short-circuit in order, so a failure leaves the later ones undone. If
    // Prepare fails the restarter already exists, and the destructor still tears it down.
    bool Start() {
        if (!v.ok() || v.Create() != api::kOk || v.Shutdown() != api::kOk ||
            v.Mount() != api::kOk || RegisterSchema(v) != api::kOk) {
            return false;
        }
        restarter = std::make_unique<CmsRestarter>(v.fs, nullptr);
        if (restarter->Prepare(0) != api::kOk) {
            return false;
        }
        restarter->SetRestartClock(kClock);
        return true;
    }
    Result Analyze(SmsLsn lsn, const Bytes& payload) {
        return restarter->AnalyzeOneMergedRecordBlock(v.ctx, lsn, payload.data(),
                                                      uint32_t(payload.size()));
    }
    Result Redo(SmsLsn lsn, const Bytes& payload) {
        return restarter->RedoOneMergedRecordBlock(v.ctx, lsn, payload.data(),
                                                   uint32_t(payload.size()));
    }
    // Analysis and redo of the payloads at LSNs 1, 2, ... and the end of
    // the redo pass.
    Result Replay(const std::vector<Bytes>& payloads) {
        // An analysis error returns from inside this loop, so the redo pass is neither begun nor
        // ended. Both passes must give a payload the same LSN, since the redo decision compares it
        // with the LSNs that analysis stored.
        for (size_t i = 0; i < payloads.size(); ++i) {
            const Result st = Analyze(i + 1, payloads[i]);
            if (st != api::kOk) {
                return st;
            }
        }
        // A failed begin skips the loop and still reaches EndRedoPass, as does a failed record.
        // EndRedoPass is given the first failure, and its own return value is what the caller
        // sees.
        Result st = restarter->BeginRedoPass();
        for (size_t i = 0; i < payloads.size() && st == api::kOk; ++i) {
            st = Redo(i + 1, payloads[i]);
        }
        return restarter->EndRedoPass(st);
    }
    // Checkpoint and release of the restart's tables.
    Result End() {
        // Teardown runs even when the checkpoint failed, and the checkpoint's status is the one
        // returned. Dropping the restarter afterwards keeps the destructor from tearing it down a
        // second time, and lets the tables go before the next shutdown.
        const Result st = restarter->FlushAndCheckpoint(v.ctx, 0);
        restarter->Teardown(v.ctx);
        restarter.reset();
        return st;
    }
    // Covers tests that never reach End, such as one stopped by a failed assertion. The body runs
    // before the members are destroyed, so v.ctx can still be used here.
    ~RestartFixture() {
        if (restarter != nullptr) {
            restarter->Teardown(v.ctx);
        }
    }

    // Declared before the restarter, so it is destroyed after it: the restarter refers to this
    // volume's file system.
    refs3_test::StartedVolume v;
    std::unique_ptr<CmsRestarter> restarter;
};

// The values of keys 1..most in the table, after a new start (0: absent).
std::vector<uint8_t> RowsAfterRestart(refs3_test::StartedVolume& v, uint64_t most,
                                      uint64_t tableId = kTableId) {
    // Entry k - 1 holds the value of key k. A failed mount or open returns an empty vector, which
    // cannot equal an expected list of rows, so the caller's comparison fails rather than reading
    // as absent rows.
    std::vector<uint8_t> out;
    if (v.Shutdown() != api::kOk || v.Mount() != api::kOk || RegisterSchema(v) != api::kOk) {
        ADD_FAILURE() << "no new start: " << v.services.Lines();
        return out;
    }
    CmsBPlusTable* table = nullptr;
    if (v.fs->CreateDurableTableObject(&table, v.ctx, tableId, kSchema, true, false) != api::kOk) {
        return out;
    }
    for (uint64_t k = 1; k <= most; ++k) {
        // The key is the eight bytes of k as they lie in memory, matching the key field that
        // Insert writes. The probe points at the loop variable and is good for this round only.
        const CmsKey probe{8, reinterpret_cast<const uint8_t*>(&k)};
        CmsRowWithBuffer row(v.ctx->MemoryManager());
        // A failed lookup and an empty value both give 0. For a row that is found, its first byte
        // stands for the whole value, because Insert fills the value with one byte.
        out.push_back(table->FindInIndex(v.ctx, &probe, &row, 0, nullptr) == api::kOk &&
                              row.Row.ValueLength > 0
                          ? row.Row.Value[0]
                          : 0);
    }
    (void)v.ctx->Commit();
    // The reference taken by the open must be given back before a caller shuts the volume down
    // again.
    table->Release();
    return out;
}

TEST(RedoAnalysis, CompleteTransactionsAreCountedAndTheRestLeftOut) {
    RestartFixture f;
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    // A complete transaction over two entries, then one without its end.
    ASSERT_EQ(f.Analyze(5, redo_test::Block({Create(kRefs3RedoBegin), Insert(1, 1)})), api::kOk);
    ASSERT_EQ(f.Analyze(6, redo_test::Block({Insert(2, 2, kRefs3RedoEnd)})), api::kOk);
    ASSERT_EQ(f.Analyze(7, redo_test::Block({Insert(3, 3, kRefs3RedoBegin, true)})), api::kOk);
    // Only the transaction from LSN 5 to LSN 6 has both ends. The begin at LSN 7 neither raises
    // the count nor moves the last LSN, though it does stay open for the step below.
    EXPECT_EQ(f.restarter->CompleteTransactions(), 1u);
    EXPECT_EQ(f.restarter->FirstTransactionLsn(), 5u);
    EXPECT_EQ(f.restarter->LastTransactionLsn(), 6u);
    // A second begin while one is open is a malformed log.
    EXPECT_EQ(f.Analyze(8, redo_test::Block({Insert(4, 4, kRefs3RedoBegin, true)})),
              api::kNtDiskCorrupt);
}

TEST(RedoAnalysis, DurableMarkersBeforeTheCheckpointGiveTablesTheirLsn) {
    RestartFixture f;
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    const Bytes id = redo_test::Pair(0, 3000);
    // The clock is 99 against a restart clock of 100, so the marker counts and its LSN 3 is stored
    // for the table. The table is looked up later by the second half of the pair.
    ASSERT_EQ(f.Analyze(3, redo_test::Block({Op(kRefs3RedoDurableMarker, {id}, 0, kClock - 1)})),
              api::kOk);
    // A second marker keeps the first LSN; one at the restart clock is newer
    // than the checkpoint and counts for nothing.
    ASSERT_EQ(f.Analyze(4, redo_test::Block({Op(kRefs3RedoDurableMarker, {id}, 0, kClock - 1)})),
              api::kOk);
    ASSERT_EQ(f.Analyze(5, redo_test::Block({Op(kRefs3RedoDurableMarker, {redo_test::Pair(0, 3001)},
                                                0, kClock)})),
              api::kOk);
    SmsLsn lsn = 0;
    ASSERT_EQ(f.restarter->FindObjectTableLSN(3000, &lsn), api::kOk);
    EXPECT_EQ(lsn, 3u);
    EXPECT_EQ(f.restarter->FindObjectTableLSN(3001, &lsn), api::kNtNotFound);
    // The marker's id must be exactly 16 bytes.
    EXPECT_EQ(f.Analyze(6, redo_test::Block(
                               {Op(kRefs3RedoDurableMarker, {Bytes(24, 0)}, 0, kClock - 1)})),
              api::kNtDiskCorrupt);
}

// A range is kept only if its transaction is complete, its flag does not say it is not reserved,
// and its clock is not below the restart clock. The ranges at 1000, 2000 and 3000 differ in just
// one of these conditions each, and the one at 6000 lies in an open transaction.
TEST(RedoAnalysis, ReservedRangesOfCompleteTransactionsAreKeptFromTheAllocators) {
    RestartFixture f;
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    const Bytes flag = redo_test::U32(0);
    const Bytes skip = redo_test::U32(kRefs3RedoRangeNotReserved);
    ASSERT_EQ(
        f.Analyze(
            1,
            redo_test::Block({
                Create(kRefs3RedoBegin),
                Op(kRefs3RedoReservedRange, {redo_test::Pair(1000, 10), flag}),
                Op(kRefs3RedoReservedRange, {redo_test::Pair(2000, 10), skip}),
                Op(kRefs3RedoReservedRange, {redo_test::Pair(3000, 10), flag}, 0, kClock - 1),
                Op(kRefs3RedoReservedRangePair,
                   {Bytes(16, 0), Bytes(16, 0), redo_test::Pair(4000, 2), redo_test::Pair(5000, 3)},
                   kRefs3RedoEnd),
            })),
        api::kOk);
    // A transaction left open adds nothing.
    ASSERT_EQ(f.Analyze(2, redo_test::Block(
                               {Create(kRefs3RedoBegin),
                                Op(kRefs3RedoReservedRange, {redo_test::Pair(6000, 10), flag})})),
              api::kOk);
    // Read only after both transactions were analysed, so that a range wrongly taken from the open
    // one would show up.
    CmsRangeMap* map = f.restarter->VolumeReservedRanges();
    struct Case {
        uint64_t start;
        bool reserved;
    };
    // Probes of one cluster at or near the range ends. Pair(1000, 10) covers 1000 to 1009,
    // Pair(4000, 2) ends at 4001 and Pair(5000, 3) ends at 5002. The last two come from the third
    // and fourth fields of the pair record.
    const Case cases[] = {{1000, true}, {1009, true}, {2000, false}, {3000, false},
                          {4001, true}, {5002, true}, {6000, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(map->IsRangeIntersectingRangeMap(f.v.ctx, RANGE{c.start, 1}), c.reserved)
            << c.start;
    }
}

TEST(RedoDecision, TheRootTableDecidesWhetherATransactionIsRedone) {
    RestartFixture f;
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    // Gives table 4000 a known durable LSN without a marker in a log. The cases around it show
    // that the bound is inclusive: a transaction at 50 is redone, one at 49 is not.
    ASSERT_EQ(f.restarter->StoreObjectTableLSN(4000, 50), api::kOk);
    struct Case {
        const char* name;
        uint64_t hi;
        uint32_t code;
        uint32_t keys;
        uint64_t clock;
        SmsLsn lsn;
        bool redo;
    };
    // The high half of the root id picks the rule. Table 2 is refused even with a newer clock and
    // LSN; tables 1, 11 and 14 go by the clock, 99 against 100 being too old; table 256 is taken
    // even at clock 0; the ids from 4000 up go by their stored LSN. With no LSN stored, only a
    // create whose path is the root key alone is taken.
    const Case cases[] = {
        {"object table", 2, kRefs3RedoInsertRow, 1, kClock + 5, 60, false},
        {"volume table, clock below", 1, kRefs3RedoInsertRow, 1, kClock - 1, 60, false},
        {"volume table, clock equal", 11, kRefs3RedoInsertRow, 1, kClock, 60, true},
        {"volume table 14, clock below", 14, kRefs3RedoInsertRow, 1, kClock - 1, 60, false},
        {"always", 256, kRefs3RedoInsertRow, 1, 0, 1, true},
        {"durable LSN equal", 4000, kRefs3RedoInsertRow, 1, 0, 50, true},
        {"durable LSN above", 4000, kRefs3RedoInsertRow, 1, 0, 49, false},
        {"unknown, insert", 4100, kRefs3RedoInsertRow, 1, 0, 1, false},
        {"unknown, create of a child", 4101, kRefs3RedoCreateTable, 2, 0, 1, false},
        {"unknown, create", 4102, kRefs3RedoCreateTable, 1, 0, 1, true},
    };
    for (const Case& c : cases) {
        Record r;
        r.operation = c.code;
        r.flags = kRefs3RedoBegin;
        r.clock = c.clock;
        r.keys = {Root(c.hi)};
        // The second path key makes this a create inside table 4101 rather than of it, so it says
        // nothing about 4101 being new.
        if (c.keys == 2) {
            r.keys.push_back(redo_test::PathKey(kSchema, Bytes(8, 1)));
        }
        const Bytes bytes = r.Build();
        CRedoRecordView view;
        ASSERT_EQ(view.Init(bytes.data(), uint32_t(bytes.size())), api::kOk);
        // Starts as the opposite of the expected answer, so a call that returns success without
        // setting it fails the check.
        bool redo = !c.redo;
        ASSERT_EQ(f.restarter->ShouldPerformRedo(f.v.ctx, c.lsn, view, &redo), api::kOk) << c.name;
        EXPECT_EQ(redo, c.redo) << c.name;
    }
    // The created table's LSN is remembered as 0: its later transactions redo.
    SmsLsn lsn = 1;
    // The variable starts at 1, so the 0 checked next must come from the lookup. Since a
    // transaction is redone when its LSN is not below the stored one, 0 lets every later one
    // through.
    ASSERT_EQ(f.restarter->FindObjectTableLSN(4102, &lsn), api::kOk);
    EXPECT_EQ(lsn, 0u);
}

// The parameter is the cluster size in bytes, passed on to the fixture.
class RedoReplay : public ::testing::TestWithParam<uint32_t> {};

// A complete transaction creates a table and fills it; an incomplete one
// after it is not replayed; the rows stay after a checkpoint and a new
// start.
TEST_P(RedoReplay, CompleteTransactionsReachTheTablesAndStay) {
    RestartFixture f(GetParam());
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    // The first transaction runs over the payloads at LSNs 1 and 2 and ends with key 3. Key 4, at
    // LSN 3, begins a transaction that never ends, so its row must read back as 0.
    const std::vector<Bytes> log = {
        redo_test::Payload({redo_test::Block({Create(kRefs3RedoBegin), Insert(1, 0x11)}),
                            redo_test::Block({Insert(2, 0x22, 0, true)})}),
        redo_test::Payload({redo_test::Block({Insert(3, 0x33, kRefs3RedoEnd, true)})}),
        redo_test::Payload({redo_test::Block({Insert(4, 0x44, kRefs3RedoBegin, true)})}),
    };
    ASSERT_EQ(f.Replay(log), api::kOk) << f.v.services.Lines();
    EXPECT_EQ(f.restarter->Queue()->RedoneTransactions(), 1u);
    // The count is used up by the redo: analysis leaves it at 1, and redoing that transaction
    // brings it back to 0.
    EXPECT_EQ(f.restarter->CompleteTransactions(), 0u);
    // The created table's id lies below the next new one.
    EXPECT_GE(f.restarter->MinimumNewObjectId().High, kTableId + 1);
    ASSERT_EQ(f.End(), api::kOk) << f.v.services.Lines();
    EXPECT_EQ(RowsAfterRestart(f.v, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0}));
}

// Blocks of the first complete transaction's entry before its begin block
// belong to nothing complete; a record with the last-field flag is redone
// without its last field.
TEST_P(RedoReplay, BlocksBeforeTheFirstBeginAreNotRedone) {
    RestartFixture f(GetParam());
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    // Both flags sit on the same record, so dropping the field must not hide the end of the
    // transaction. What remains after the drop is the plain key and value of an insert.
    Record tail = Insert(2, 0x22, kRefs3RedoEnd | kRefs3RedoDropLastField, true);
    tail.fields.push_back(redo_test::U32(0xFFFFFF));  // would make the row 16 MiB long
    const std::vector<Bytes> log = {
        redo_test::Payload({redo_test::Block({Insert(9, 0x99, 0, true)}),
                            redo_test::Block({Create(kRefs3RedoBegin), Insert(1, 0x11)}),
                            redo_test::Block({tail})}),
    };
    ASSERT_EQ(f.Replay(log), api::kOk) << f.v.services.Lines();
    // Blocks are counted from 0 within the payload: the stray insert of key 9 is block 0 and the
    // create is block 1.
    EXPECT_EQ(f.restarter->FirstTransactionBlock(), 1u);
    ASSERT_EQ(f.End(), api::kOk) << f.v.services.Lines();
    const std::vector<uint8_t> rows = RowsAfterRestart(f.v, 9);
    // Checked before the indexing below, since a failed restart gives an empty vector. Key k is at
    // index k - 1, so key 9 is rows[8].
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], 0x11);
    EXPECT_EQ(rows[1], 0x22);
    EXPECT_EQ(rows[8], 0);
}

// A durable marker of the table, logged before the last checkpoint at an
// LSN above a transaction's, says the table already holds it: the
// transaction is skipped; one at or above the marker is redone.
TEST_P(RedoReplay, ADurableMarkerSkipsWhatTheTableHolds) {
    RestartFixture f(GetParam());
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    // The table exists on the disk already (as a checkpoint left it).
    CmsBPlusTable* table = nullptr;
    // The fifth argument is false here, where the table is made, and true where the tests open a
    // table that must already be there.
    ASSERT_EQ(f.v.fs->CreateDurableTableObject(&table, f.v.ctx, kTableId, kSchema, false, false),
              api::kOk);
    ASSERT_EQ(f.v.ctx->Commit(), api::kOk);
    ASSERT_EQ(table->UpdateTree(f.v.ctx, nullptr, 3, nullptr, nullptr), api::kOk);
    ASSERT_EQ(f.v.ctx->Commit(), api::kOk);
    table->Release();
    // Shutdown and mount follow, so the restarter of the old mount is dropped first. The new one
    // has to be built from v.fs as it is after the mount, with Prepare and the clock repeated as
    // in Start.
    f.restarter.reset();
    ASSERT_EQ(f.v.Shutdown(), api::kOk);
    ASSERT_EQ(f.v.Mount(), api::kOk);
    ASSERT_EQ(RegisterSchema(f.v), api::kOk);
    f.restarter = std::make_unique<CmsRestarter>(f.v.fs, nullptr);
    ASSERT_EQ(f.restarter->Prepare(0), api::kOk);
    f.restarter->SetRestartClock(kClock);
    Record marker = Op(kRefs3RedoDurableMarker, {redo_test::Pair(0, kTableId)}, 0, kClock - 1);
    // The inserts lie at LSNs 1 and 3 and the marker at LSN 2. Analysis has read the marker before
    // any redo starts, so it also affects the insert logged ahead of it: 1 is below 2 and is
    // skipped, 3 is not and is redone. That leaves key 1 absent and key 2 as 0x22.
    const std::vector<Bytes> log = {
        redo_test::Payload(
            {redo_test::Block({Insert(1, 0x11, kRefs3RedoBegin | kRefs3RedoEnd, true)})}),
        redo_test::Payload({redo_test::Block({marker})}),
        redo_test::Payload(
            {redo_test::Block({Insert(2, 0x22, kRefs3RedoBegin | kRefs3RedoEnd, true)})}),
    };
    ASSERT_EQ(f.Replay(log), api::kOk) << f.v.services.Lines();
    EXPECT_EQ(f.restarter->SkippedTransactions(), 1u);
    EXPECT_EQ(f.restarter->Queue()->RedoneTransactions(), 1u);
    ASSERT_EQ(f.End(), api::kOk) << f.v.services.Lines();
    EXPECT_EQ(RowsAfterRestart(f.v, 2), (std::vector<uint8_t>{0, 0x22}));
}

// Root data written by a redone record is there after a new start.
TEST_P(RedoReplay, RootDataReachesTheTable) {
    RestartFixture f(GetParam());
    ASSERT_TRUE(f.Start()) << f.v.services.Lines();
    Bytes data(8);
    // Eight different bytes, 0xA0 to 0xA7, so that data written at a shifted offset would not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(0xA0 + i);
    }
    // The second field is the offset within the root data, so the bytes go to 8 through 15. The
    // update has no path and applies to the table its preceding create named.
    const std::vector<Bytes> log = {redo_test::Payload({redo_test::Block(
        {Create(kRefs3RedoBegin),
         Op(kRefs3RedoUpdateRootData, {data, redo_test::U32(8)}, kRefs3RedoEnd)})})};
    ASSERT_EQ(f.Replay(log), api::kOk) << f.v.services.Lines();
    ASSERT_EQ(f.End(), api::kOk) << f.v.services.Lines();
    ASSERT_EQ(f.v.Shutdown(), api::kOk);
    ASSERT_EQ(f.v.Mount(), api::kOk);
    ASSERT_EQ(RegisterSchema(f.v), api::kOk);
    CmsBPlusTable* table = nullptr;
    ASSERT_EQ(f.v.fs->CreateDurableTableObject(&table, f.v.ctx, kTableId, kSchema, true, false),
              api::kOk)
        << f.v.services.Lines();
    void* root = nullptr;
    uint32_t length = 0;
    SmsLookupStack stack{};
    ASSERT_EQ(table->PinDataWithRoot(f.v.ctx, false, &root, &length, &stack, false), api::kOk);
    // Guards the reads below, which go up to byte 15.
    ASSERT_GE(length, 16u);
    const auto* bytes = static_cast<const uint8_t*>(root);
    // The data must stand at offset 8, and the zero at byte 0 shows that it was not written at the
    // start of the root data.
    EXPECT_EQ(Bytes(bytes + 8, bytes + 16), data);
    EXPECT_EQ(bytes[0], 0);
    // The root pointer comes from the pin held by this stack, so the cleanup waits until the last
    // byte has been read, and comes before the table is released.
    f.v.ctx->CleanupLookupStack(&stack);
    (void)f.v.ctx->Commit();
    table->Release();
}

INSTANTIATE_TEST_SUITE_P(Clusters, RedoReplay, ::testing::Values(4096u, 65536u));

// Each operation code's record inside a transaction on the created table:
// well-formed records of the codes that change nothing pass, malformed
// fields are corrupt and become the first redo error.
TEST(RedoCodes, EveryCodeOnATable) {
    // The expected status serves twice: as the result of the whole replay and as the first redo
    // error.
    struct Case {
        const char* name;
        Record record;
        Result expected;
    };
    const Bytes flag = redo_test::U32(0);
    // The malformed cases mostly miss a required field or a length by a little: a container range
    // of 11 bytes where 12 pass, a root key of 19 bytes, a prior parent of 8 bytes where 16 pass.
    // A third field on an insert is a four-byte count of extra zero bytes, so two bytes are
    // corrupt and a value of 32 passes. Codes the redo does not know pass without effect.
    const std::vector<Case> cases = {
        {"insert", Insert(5, 0x55), api::kOk},
        {"insert, key field missing", Op(kRefs3RedoInsertRow, {}), api::kNtDiskCorrupt},
        {"insert, extra length short",
         Op(kRefs3RedoInsertRow, {redo_test::U64(6), Bytes(8, 1), Bytes(2, 0)}),
         api::kNtDiskCorrupt},
        {"insert, extra zero bytes",
         Op(kRefs3RedoInsertRow, {redo_test::U64(7), Bytes(8, 7), redo_test::U32(32)}), api::kOk},
        {"insert of a row that is there", Insert(1, 0x11), api::kNtObjectNameCollision},
        {"table reference", Op(kRefs3RedoTableReference, {redo_test::PathOf(Root())}), api::kOk},
        {"table reference 10", Op(kRefs3RedoTableReference2, {redo_test::PathOf(Root())}),
         api::kOk},
        {"table reference without a path", Op(kRefs3RedoTableReference, {}), api::kNtDiskCorrupt},
        {"table reference, short root key",
         Op(kRefs3RedoTableReference2, {redo_test::PathOf(Bytes(19, 0))}), api::kNtDiskCorrupt},
        {"reserved container range, not reserved",
         Op(kRefs3RedoReservedContainerRange,
            {Bytes(12, 0), redo_test::U32(kRefs3RedoRangeNotReserved)}),
         api::kOk},
        {"reserved container range, short",
         Op(kRefs3RedoReservedContainerRange, {Bytes(11, 0), flag}), api::kNtDiskCorrupt},
        {"code 17", Op(kRefs3RedoNoTable17, {}), api::kOk},
        {"reserved range", Op(kRefs3RedoReservedRange, {redo_test::Pair(10, 1), flag}), api::kOk},
        {"reserved range pair",
         Op(kRefs3RedoReservedRangePair,
            {Bytes(16, 0), Bytes(16, 0), redo_test::Pair(20, 1), redo_test::Pair(30, 1)}),
         api::kOk},
        {"reserved range pair, one range",
         Op(kRefs3RedoReservedRangePair, {Bytes(16, 0), Bytes(16, 0), redo_test::Pair(20, 1)}),
         api::kNtDiskCorrupt},
        {"code 21", Op(kRefs3RedoNoTable21, {}), api::kOk},
        {"read cache invalidation", Op(kRefs3RedoReadCacheInvalidation, {redo_test::Pair(10, 4)}),
         api::kOk},
        {"read cache invalidation, short", Op(kRefs3RedoReadCacheInvalidation, {Bytes(8, 0)}),
         api::kNtDiskCorrupt},
        {"reserved ranges and an unknown container",
         Op(kRefs3RedoReservedRangesAndContainer,
            {redo_test::Pair(40, 2), flag, redo_test::U64(0xFFFFFF)}),
         api::kOk},
        {"reserved ranges, container id short",
         Op(kRefs3RedoReservedRangesAndContainer, {redo_test::Pair(40, 2), flag, Bytes(4, 0)}),
         api::kNtDiskCorrupt},
        {"code 25", Op(25, {}), api::kOk},
        {"code 26", Op(26, {}), api::kOk},
        {"unknown code", Op(77, {}), api::kOk},
        {"set parent", Op(kRefs3RedoSetParent, {redo_test::Pair(0, 3000)}), api::kOk},
        {"set parent with the prior one",
         Op(kRefs3RedoSetParent, {redo_test::Pair(0, 3000), redo_test::Pair(0, 2999)}), api::kOk},
        {"set object record payload", Op(kRefs3RedoSetObjectRecordPayload, {Bytes(24, 5)}),
         api::kOk},
        {"update root data", Op(kRefs3RedoUpdateRootData, {Bytes(8, 1), redo_test::U32(8)}),
         api::kOk},
        {"update root data past its end",
         Op(kRefs3RedoUpdateRootData, {Bytes(8, 1), redo_test::U32(30)}), api::kNtInvalidParameter},
        {"set parent, short", Op(kRefs3RedoSetParent, {Bytes(8, 0)}), api::kNtDiskCorrupt},
        {"set parent, short prior", Op(kRefs3RedoSetParent, {Bytes(16, 0), Bytes(8, 0)}),
         api::kNtDiskCorrupt},
        {"update root data, offset short", Op(kRefs3RedoUpdateRootData, {Bytes(4, 1), Bytes(2, 0)}),
         api::kNtDiskCorrupt},
        {"free clusters, short", Op(kRefs3RedoFreeClusters, {Bytes(8, 0), flag}),
         api::kNtDiskCorrupt},
        {"set range valid, short", Op(kRefs3RedoSetRangeValid, {Bytes(15, 0)}),
         api::kNtDiskCorrupt},
        {"set range not valid, short", Op(kRefs3RedoSetRangeNotValid, {}), api::kNtDiskCorrupt},
        {"generate checksum, bad kind",
         Op(kRefs3RedoGenerateChecksum, {redo_test::Pair(0, 1), Bytes(1, 3), flag}),
         api::kNtDiskCorrupt},
        // Codes 7, 8, 9 and 23 on a table without a stream.
        {"free clusters, no stream", Op(kRefs3RedoFreeClusters, {redo_test::Pair(0, 1), flag}),
         api::kNtDiskCorrupt},
        {"generate checksum, no stream",
         Op(kRefs3RedoGenerateChecksum, {redo_test::Pair(0, 1), Bytes(1, 1), flag}),
         api::kNtDiskCorrupt},
    };
    // Each case gets its own volume, so a failed replay or a row left by one case cannot change
    // the next.
    for (const Case& c : cases) {
        RestartFixture f;
        ASSERT_TRUE(f.Start()) << f.v.services.Lines();
        const Record& op = c.record;
        ASSERT_NE(f.v.ctx, nullptr) << c.name;
        // The end flag sits on a separate record that changes nothing. The record under test can
        // then stay as the table built it, and the transaction is complete whatever that record
        // holds.
        Record end = Op(kRefs3RedoNoTable21, {}, kRefs3RedoEnd);
        // Key 1 goes in ahead of the tested record, which is what makes the second insert of key 1
        // collide. The create names the table for the records after it, none of which brings a
        // path.
        const std::vector<Bytes> log = {redo_test::Payload(
            {redo_test::Block({Create(kRefs3RedoBegin), Insert(1, 0x11), op, end})})};
        EXPECT_EQ(f.Replay(log), c.expected) << c.name << f.v.services.Lines();
        // Replay leaves before the redo pass begins when analysis refuses a record, so the queue
        // is checked before it is used.
        if (f.restarter->Queue() != nullptr) {
            EXPECT_EQ(f.restarter->FirstRedoError(), c.expected) << c.name;
            // Holds for the failing cases too: an error in the middle of a transaction must not
            // leave it open once the pass has ended.
            EXPECT_FALSE(f.restarter->Queue()->IsTransactionOpen()) << c.name;
        }
    }
}

}  // namespace
