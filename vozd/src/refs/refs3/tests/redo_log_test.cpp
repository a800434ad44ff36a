// Logs made by the test-only writer on started volumes, replayed by the
// durable log's start: the complete transactions' rows appear and the log
// is emptied once they are durable; the rest stays out; a read-only start
// and a failed analysis keep the log's bytes and write nothing; a cut at
// any write of a replay leaves a volume whose next replay ends the same.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"
#include "vozd/src/refs/refs3/tests/redo_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using redo_test::Bytes;
using redo_test::Record;

constexpr uint32_t kSchema = 0x1F4;
constexpr uint64_t kTableId = 2000;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kRestartClock = 100;

const SmsSchemaAndProperty* KeyedSchema() {
    static const refs3_test::SchemaRecord record = [] {
        refs3_test::SchemaRecord r = refs3_test::MakeSchema(refs3_test::TableOptions());
        r.Def()->PageSize = kRefs3SchemaPageSizeDefault;
        return r;
    }();
    return record.Get();
}

// A started volume with the test schema and its log written by hand.
struct LogVolume {
    explicit LogVolume(uint32_t clusterSize = 4096) : v(Options(clusterSize)) {}
    static refs3_test::StartedOptions Options(uint32_t clusterSize) {
        refs3_test::StartedOptions o;
        o.clusterSize = clusterSize;
        return o;
    }
    // A new volume with its log and logfile rows, started again (writable).
    bool Make() {
        if (!v.ok() || v.Create() != api::kOk) {
            return false;
        }
        uint64_t report = 0;
        if (v.fs->InitializeVolumeRedoLog(v.ctx, false, &report) != api::kOk) {
            return false;
        }
        state = refs3_test::LogStateOf(v.fs);
        return v.Shutdown() == api::kOk && Mount(false);
    }
    bool Mount(bool readOnly) {
        if (v.Mount(readOnly) != api::kOk) {
            return false;
        }
        CmsSchemaTable* schemas = v.fs->GetSchemaTable();
        if (schemas->Find(kSchema) == nullptr &&
            (schemas->RegisterSchema(v.ctx, kSchema, KeyedSchema()) != api::kOk ||
             v.ctx->Commit() != api::kOk)) {
            return false;
        }
        // Records before the last checkpoint carry a clock below this one.
        v.fs->SetRestartClock(kRestartClock);
        clock = kRestartClock;
        return true;
    }
    // Control pages saying the log starts (and ended) at `start`, and the
    // writer that appends from there.
    refs3_test::LogWriter Writer(uint64_t start = 1) {
        refs3_test::ControlFields f;
        f.startLsn = start;
        f.endLsn = start;
        refs3_test::WriteControlPages(v, state.place, f, f);
        return refs3_test::LogWriter(state.place, f, start);
    }
    // The volume's log step, its restart beginning at `oldest`.
    Result StartLog(SmsLsn oldest, uint64_t* info) {
        v.fs->SetOldestLsn(oldest);
        const Result st = v.fs->InitializeVolumeRedoLog(v.ctx, true, info);
        durable = v.fs->GetDurableLog();
        return st;
    }
    void StopLog() { durable = nullptr; }
    // The log area and both control pages as the device holds them.
    Bytes LogBytes(bool withControl = true) {
        Bytes area =
            v.ReadBytes(state.place.firstPage * kPage, uint64_t{state.place.pageCount} * kPage);
        for (uint64_t page : state.place.controlPage) {
            if (!withControl) {
                break;
            }
            const Bytes c = v.ReadBytes(page * kPage, kPage);
            area.insert(area.end(), c.begin(), c.end());
        }
        return area;
    }
    // The first byte of each key's value in the table (0: absent), after a
    // new writable start.
    std::vector<uint8_t> Rows(const std::vector<uint64_t>& keys) {
        std::vector<uint8_t> out;
        StopLog();
        if (v.Shutdown() != api::kOk || !Mount(false)) {
            ADD_FAILURE() << "no new start: " << v.services.Lines();
            return out;
        }
        CmsBPlusTable* table = nullptr;
        const Result st =
            v.fs->CreateDurableTableObject(&table, v.ctx, kTableId, kSchema, true, false);
        for (uint64_t k : keys) {
            uint8_t value = 0;
            if (st == api::kOk) {
                const CmsKey probe{8, reinterpret_cast<const uint8_t*>(&k)};
                CmsRowWithBuffer row(v.ctx->MemoryManager());
                if (table->FindInIndex(v.ctx, &probe, &row, 0, nullptr) == api::kOk &&
                    row.Row.ValueLength > 0) {
                    value = row.Row.Value[0];
                }
            }
            out.push_back(value);
        }
        (void)v.ctx->Commit();
        if (table != nullptr) {
            table->Release();
        }
        return out;
    }

    Record Create(uint32_t flags) const {
        Record r;
        r.operation = kRefs3RedoCreateTable;
        r.flags = flags;
        r.clock = clock;
        r.keys = {redo_test::RootKey(kSchema, 0, kTableId)};
        return r;
    }
    Record Insert(uint64_t key, uint8_t fill, uint32_t flags = 0) const {
        Record r;
        r.operation = kRefs3RedoInsertRow;
        r.flags = flags;
        r.clock = clock;
        r.keys = {redo_test::RootKey(kSchema, 0, kTableId)};
        r.fields = {redo_test::U64(key), Bytes(40, fill)};
        return r;
    }

    refs3_test::StartedVolume v;
    refs3_test::LogState state;
    uint64_t clock = 0;
    CmsDurableLog* durable = nullptr;
};

// A log of two complete transactions (the second over two entries), an
// incomplete one, and the rows each leaves.
class RedoLogReplay : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RedoLogReplay, AWritableStartReplaysTheCompleteTransactionsAndEmptiesTheLog) {
    LogVolume lv(GetParam());
    ASSERT_TRUE(lv.Make()) << lv.v.services.Lines();
    refs3_test::LogWriter w = lv.Writer();
    w.Append(redo_test::Payload(
        {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11, kRefs3RedoEnd)})}));
    w.Append(redo_test::Payload({redo_test::Block({lv.Insert(2, 0x22, kRefs3RedoBegin)})}));
    w.Append(redo_test::Payload({redo_test::Block({lv.Insert(3, 0x33, kRefs3RedoEnd)})}));
    w.Append(redo_test::Payload({redo_test::Block({lv.Insert(4, 0x44, kRefs3RedoBegin)})}));
    w.WriteTo(lv.v);
    uint64_t info = 0;
    ASSERT_EQ(lv.StartLog(1, &info), api::kOk) << lv.v.services.Lines();
    EXPECT_EQ(info & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed),
              kRefs3MountJournalReplayed);
    EXPECT_EQ(lv.v.fs->GetRedoStatus(), api::kOk);
    EXPECT_FALSE(lv.v.fs->IsReadOnly());
    // The log ends one cycle past its start, and the checkpoint names that.
    const SmsLsn discard = (SmsLsn{1} << 32) | 1;
    ASSERT_NE(lv.durable->Log(), nullptr);
    EXPECT_EQ(lv.durable->Log()->EndLsn(), discard);
    EXPECT_EQ(lv.v.fs->GetOldestLsn(), discard);
    EXPECT_EQ(lv.Rows({1, 2, 3, 4}), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0}));
    // The next start finds nothing to replay.
    info = 0;
    ASSERT_EQ(lv.StartLog(lv.v.fs->GetOldestLsn(), &info), api::kOk) << lv.v.services.Lines();
    EXPECT_EQ(info & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clusters, RedoLogReplay, ::testing::Values(4096u, 65536u));

// Logs whose shapes decide what is replayed: a torn last entry, a wrap, a
// durable marker above a transaction, a log of one incomplete transaction.
TEST(RedoLog, WhatALogsShapeLeavesInTheTable) {
    struct Case {
        const char* name;
        void (*build)(LogVolume& lv, SmsLsn* oldest);
        std::vector<uint8_t> rows;  // keys 1, 2, 3
        uint64_t flag;
    };
    const Case cases[] = {
        {"torn last entry",
         [](LogVolume& lv, SmsLsn* oldest) {
             refs3_test::LogWriter w = lv.Writer();
             w.Append(redo_test::Payload({redo_test::Block(
                 {lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11, kRefs3RedoEnd)})}));
             w.Append(
                 redo_test::Payload({redo_test::Block({lv.Insert(2, 0x22, kRefs3RedoBegin)})}));
             const SmsLsn last = w.Append(
                 redo_test::Payload({redo_test::Block({lv.Insert(3, 0x33, kRefs3RedoEnd)})}));
             w.WriteTo(lv.v);
             // The last entry's payload reached the disk only in part.
             const Bytes zeros(64, 0);
             lv.v.WriteBytes(w.Offset(last) + 0xB0 + 64, zeros.data(), zeros.size());
             *oldest = 1;
         },
         {0x11, 0, 0},
         kRefs3MountJournalReplayed},
        {"a wrap",
         [](LogVolume& lv, SmsLsn* oldest) {
             const SmsLsn start = lv.state.place.pageCount - 1;
             refs3_test::LogWriter w = lv.Writer(start);
             w.Append(redo_test::Payload(
                 {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11)})}));
             // Two pages: it does not fit before the area's end.
             w.Append(redo_test::Payload({redo_test::Block({lv.Insert(2, 0x22, kRefs3RedoEnd)})}),
                      2);
             w.WriteTo(lv.v);
             *oldest = start;
         },
         {0x11, 0x22, 0},
         kRefs3MountJournalReplayed},
        {"a durable marker above the transaction",
         [](LogVolume& lv, SmsLsn* oldest) {
             refs3_test::LogWriter w = lv.Writer();
             w.Append(redo_test::Payload({redo_test::Block(
                 {lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11, kRefs3RedoEnd)})}));
             Record marker;
             marker.operation = kRefs3RedoDurableMarker;
             marker.clock = lv.clock - 1;
             marker.fields = {redo_test::Pair(0, kTableId)};
             w.Append(redo_test::Payload({redo_test::Block({marker})}));
             w.WriteTo(lv.v);
             *oldest = 1;
         },
         {0, 0, 0},
         kRefs3MountJournalReplayed},
        {"only an incomplete transaction",
         [](LogVolume& lv, SmsLsn* oldest) {
             refs3_test::LogWriter w = lv.Writer();
             w.Append(redo_test::Payload(
                 {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11)})}));
             w.WriteTo(lv.v);
             *oldest = 1;
         },
         {0, 0, 0},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogVolume lv;
        ASSERT_TRUE(lv.Make()) << lv.v.services.Lines();
        SmsLsn oldest = 0;
        c.build(lv, &oldest);
        uint64_t info = 0;
        ASSERT_EQ(lv.StartLog(oldest, &info), api::kOk) << lv.v.services.Lines();
        EXPECT_EQ(info & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), c.flag);
        EXPECT_EQ(lv.v.fs->GetRedoStatus(), api::kOk);
        // Emptied: the checkpoint names the LSN one cycle past the start.
        EXPECT_EQ(lv.v.fs->GetOldestLsn(), oldest + (SmsLsn{1} << 32));
        EXPECT_EQ(lv.Rows({1, 2, 3}), c.rows);
    }
}

// A read-only start and a log the analysis refuses: the log keeps its
// bytes, nothing is written, the volume stays read-only.
TEST(RedoLog, AStartThatCannotReplayKeepsTheLogAndWritesNothing) {
    enum Shape { kGood, kSecondBegin, kDuplicateRow };
    struct Case {
        const char* name;
        bool readOnly;
        Shape shape;
        Result kept;
        uint64_t flag;
    };
    const Case cases[] = {
        {"read-only start", true, kGood, api::kOk, kRefs3MountJournalNotReplayed},
        {"a begin inside a transaction", false, kSecondBegin, api::kNtDiskCorrupt, 0},
        {"a redo that fails", false, kDuplicateRow, api::kNtObjectNameCollision,
         kRefs3MountJournalNotReplayed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogVolume lv;
        ASSERT_TRUE(lv.Make()) << lv.v.services.Lines();
        refs3_test::LogWriter w = lv.Writer();
        w.Append(redo_test::Payload(
            {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11, kRefs3RedoEnd)})}));
        if (c.shape == kDuplicateRow) {
            w.Append(redo_test::Payload({redo_test::Block(
                {lv.Insert(2, 0x22, kRefs3RedoBegin), lv.Insert(2, 0x23, kRefs3RedoEnd)})}));
        } else {
            w.Append(redo_test::Payload({redo_test::Block({lv.Insert(2, 0x22, kRefs3RedoBegin)})}));
        }
        if (c.shape == kSecondBegin) {
            w.Append(redo_test::Payload({redo_test::Block({lv.Insert(3, 0x33, kRefs3RedoBegin)})}));
        }
        w.WriteTo(lv.v);
        lv.StopLog();
        ASSERT_EQ(lv.v.Shutdown(), api::kOk);
        ASSERT_TRUE(lv.Mount(c.readOnly)) << lv.v.services.Lines();
        // A writable open of the log gives its control pages the next
        // generation; the entries stay as they are whatever happens.
        const Bytes before = lv.LogBytes(c.readOnly);
        const int64_t writes = lv.v.device->writes;
        uint64_t info = 0;
        ASSERT_EQ(lv.StartLog(1, &info), api::kOk) << lv.v.services.Lines();
        EXPECT_EQ(info & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), c.flag);
        EXPECT_EQ(lv.v.fs->GetRedoStatus(), c.kept);
        EXPECT_TRUE(lv.v.fs->IsReadOnly());
        EXPECT_LE(lv.v.device->writes, writes + (c.readOnly ? 0 : 2));
        const int64_t afterStart = lv.v.device->writes;
        lv.StopLog();
        ASSERT_EQ(lv.v.Shutdown(), api::kOk);
        EXPECT_EQ(lv.v.device->writes, afterStart);
        EXPECT_EQ(lv.LogBytes(c.readOnly), before);
        // Nothing of it reached the disk: a writable start replays it when it
        // can, else the table is not there.
        if (c.shape == kGood) {
            ASSERT_TRUE(lv.Mount(false)) << lv.v.services.Lines();
            ASSERT_EQ(lv.StartLog(1, &info), api::kOk) << lv.v.services.Lines();
            EXPECT_EQ(lv.Rows({1, 2}), (std::vector<uint8_t>{0x11, 0}));
        } else {
            EXPECT_EQ(lv.Rows({1, 2}), (std::vector<uint8_t>{0, 0}));
        }
    }
}

// A cut after each write of a replay: the next start replays what was not
// durable, and ends with the same rows.
TEST(RedoLog, ACutAtAnyWriteOfAReplayEndsWithTheSameRows) {
    int64_t replayWrites = -1;
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        LogVolume lv;
        ASSERT_TRUE(lv.Make()) << lv.v.services.Lines();
        refs3_test::LogWriter w = lv.Writer();
        w.Append(redo_test::Payload(
            {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11)})}));
        w.Append(redo_test::Payload({redo_test::Block({lv.Insert(2, 0x22, kRefs3RedoEnd)})}));
        w.WriteTo(lv.v);
        const int64_t base = lv.v.device->writes;
        lv.v.device->allowed = base + k;
        uint64_t info = 0;
        (void)lv.StartLog(1, &info);
        const bool cut = lv.v.device->Cut();
        if (!cut) {
            replayWrites = lv.v.device->writes - base;
        }
        lv.StopLog();
        lv.v.Drop();
        lv.v.device->allowed = INT64_MAX;
        lv.v.device->refused = 0;
        ASSERT_TRUE(lv.Mount(false)) << lv.v.services.Lines();
        const SmsLsn oldest = lv.v.fs->GetOldestLsn() != 0 ? lv.v.fs->GetOldestLsn() : 1;
        ASSERT_EQ(lv.StartLog(oldest, &info), api::kOk) << lv.v.services.Lines();
        EXPECT_EQ(lv.v.fs->GetRedoStatus(), api::kOk);
        EXPECT_EQ(lv.Rows({1, 2}), (std::vector<uint8_t>{0x11, 0x22}));
        if (!cut) {
            break;
        }
    }
    EXPECT_GT(replayWrites, 0);
}

}  // namespace
