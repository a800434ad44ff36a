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

// A table of 64-bit keys whose schema every started volume knows, so that
// a mount's replay can make it (one with a row size limit).
constexpr uint32_t kSchema = 0xE110;
constexpr uint64_t kTableId = 2000;
constexpr uint64_t kPage = 4096;

// A started volume whose log the test writes while the volume is down; the
// next mount's log step replays it.
struct LogVolume {
    explicit LogVolume(uint32_t clusterSize = 4096) : v(Options(clusterSize)) {}
    static refs3_test::StartedOptions Options(uint32_t clusterSize) {
        refs3_test::StartedOptions o;
        o.clusterSize = clusterSize;
        return o;
    }

    // A new volume, shut down. With `atLastPage` its last checkpoint names
    // the log's last page as its oldest LSN (where the next replay begins).
    bool Make(bool atLastPage = false) {
        if (!v.ok() || v.Create() != api::kOk) {
            return false;
        }
        state = refs3_test::LogStateOf(v.fs);
        if (atLastPage) {
            const SmsLsn oldest = state.place.pageCount - 1;
            if (v.Shutdown() != api::kOk || v.Mount() != api::kOk) {
                return false;
            }
            v.fs->SetOldestLsn(oldest);
        }
        state.oldestLsn = v.fs->GetOldestLsn();
        clock = v.fs->GetRestartClock();
        return v.Shutdown() == api::kOk;
    }
    // Control pages saying the log starts (and ended) at `start`, and the
    // writer that appends from there.
    refs3_test::LogWriter Writer(uint64_t start = 0) {
        if (start == 0) {
            start = state.oldestLsn;
        }
        refs3_test::ControlFields f;
        f.startLsn = start;
        f.endLsn = start;
        refs3_test::WriteControlPages(v, state.place, f, f);
        return refs3_test::LogWriter(state.place, f, start);
    }
    // A mount (its log step replays); info gets the mount's log report.
    Result Mount(bool readOnly, uint64_t* info = nullptr) {
        const Result st = v.Mount(readOnly);
        if (info != nullptr) {
            *info = v.fs != nullptr ? v.fs->GetLogReport() : 0;
        }
        return st;
    }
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
        if (v.fs != nullptr && v.Shutdown() != api::kOk) {
            ADD_FAILURE() << "no shutdown: " << v.services.Lines();
            return out;
        }
        if (Mount(false) != api::kOk) {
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
        r.fields = {redo_test::U64(key), Bytes(8, fill)};
        return r;
    }

    refs3_test::StartedVolume v;
    refs3_test::LogState state;
    uint64_t clock = 0;
};

// A log of two complete transactions (the second over two entries), an
// incomplete one, and the rows each leaves.
class RedoLogReplay : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RedoLogReplay, AWritableMountReplaysTheCompleteTransactionsAndEmptiesTheLog) {
    LogVolume lv(GetParam());
    ASSERT_TRUE(lv.Make()) << lv.v.services.Lines();
    const SmsLsn oldest = lv.state.oldestLsn;
    ASSERT_NE(oldest, 0u);
    refs3_test::LogWriter w = lv.Writer();
    w.Append(redo_test::Payload(
        {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11, kRefs3RedoEnd)})}));
    w.Append(redo_test::Payload({redo_test::Block({lv.Insert(2, 0x22, kRefs3RedoBegin)})}));
    w.Append(redo_test::Payload({redo_test::Block({lv.Insert(3, 0x33, kRefs3RedoEnd)})}));
    w.Append(redo_test::Payload({redo_test::Block({lv.Insert(4, 0x44, kRefs3RedoBegin)})}));
    w.WriteTo(lv.v);
    uint64_t info = 0;
    ASSERT_EQ(lv.Mount(false, &info), api::kOk) << lv.v.services.Lines();
    EXPECT_EQ(info & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed),
              kRefs3MountJournalReplayed);
    EXPECT_EQ(lv.v.fs->GetRedoStatus(), api::kOk);
    EXPECT_FALSE(lv.v.fs->IsReadOnly());
    // The log ends one cycle past its start, and the checkpoint names that.
    const SmsLsn discard = oldest + (SmsLsn{1} << 32);
    CmsDurableLog* durable = lv.v.fs->GetDurableLog();
    ASSERT_NE(durable, nullptr);
    ASSERT_NE(durable->Log(), nullptr);
    EXPECT_EQ(durable->Log()->EndLsn(), discard);
    EXPECT_EQ(lv.v.fs->GetOldestLsn(), discard);
    EXPECT_EQ(lv.Rows({1, 2, 3, 4}), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0}));
    // That mount found nothing more to replay.
    EXPECT_EQ(
        lv.v.fs->GetLogReport() & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clusters, RedoLogReplay, ::testing::Values(4096u, 65536u));

// Logs whose shapes decide what is replayed: a torn last entry, a wrap, a
// log of one incomplete transaction.
TEST(RedoLog, WhatALogsShapeLeavesInTheTable) {
    struct Case {
        const char* name;
        bool wrap;
        void (*build)(LogVolume& lv);
        std::vector<uint8_t> rows;  // keys 1, 2, 3
        uint64_t flag;
    };
    const Case cases[] = {
        {"torn last entry",
         false,
         [](LogVolume& lv) {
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
         },
         {0x11, 0, 0},
         kRefs3MountJournalReplayed},
        {"a wrap",
         true,
         [](LogVolume& lv) {
             refs3_test::LogWriter w = lv.Writer();
             w.Append(redo_test::Payload(
                 {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11)})}));
             // Two pages: it does not fit before the area's end.
             w.Append(redo_test::Payload({redo_test::Block({lv.Insert(2, 0x22, kRefs3RedoEnd)})}),
                      2);
             w.WriteTo(lv.v);
         },
         {0x11, 0x22, 0},
         kRefs3MountJournalReplayed},
        {"only an incomplete transaction",
         false,
         [](LogVolume& lv) {
             refs3_test::LogWriter w = lv.Writer();
             w.Append(redo_test::Payload(
                 {redo_test::Block({lv.Create(kRefs3RedoBegin), lv.Insert(1, 0x11)})}));
             w.WriteTo(lv.v);
         },
         {0, 0, 0},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogVolume lv;
        // The wrap: the log's oldest entry is its last page.
        ASSERT_TRUE(lv.Make(c.wrap)) << lv.v.services.Lines();
        c.build(lv);
        uint64_t info = 0;
        ASSERT_EQ(lv.Mount(false, &info), api::kOk) << lv.v.services.Lines();
        EXPECT_EQ(info & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), c.flag);
        EXPECT_EQ(lv.v.fs->GetRedoStatus(), api::kOk);
        // Emptied: the checkpoint names the LSN one cycle past the start.
        EXPECT_EQ(lv.v.fs->GetOldestLsn(), lv.state.oldestLsn + (SmsLsn{1} << 32));
        EXPECT_EQ(lv.Rows({1, 2, 3}), c.rows);
    }
}

// A read-only mount, a log the analysis refuses and a redo that fails: the
// log keeps its entries, nothing of the replay reaches the disk, the volume
// stays read-only and keeps the status.
TEST(RedoLog, AMountThatCannotReplayKeepsTheLogAndWritesNothing) {
    enum Shape { kGood, kSecondBegin, kDuplicateRow };
    struct Case {
        const char* name;
        bool readOnly;
        Shape shape;
        Result kept;
        uint64_t flag;
    };
    const Case cases[] = {
        {"read-only mount", true, kGood, api::kOk, kRefs3MountJournalNotReplayed},
        {"a begin inside a transaction", false, kSecondBegin, api::kNtDiskCorrupt,
         kRefs3MountJournalNotReplayed},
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
        // A writable open of the log gives its control pages the next
        // generation; the entries stay as they are whatever happens.
        const Bytes before = lv.LogBytes(c.readOnly);
        const std::vector<uint8_t> image = lv.v.ReadBytes(0, lv.v.device->GetNumberOfBytes());
        uint64_t info = 0;
        ASSERT_EQ(lv.Mount(c.readOnly, &info), api::kOk) << lv.v.services.Lines();
        EXPECT_EQ(info & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), c.flag);
        EXPECT_EQ(lv.v.fs->GetRedoStatus(), c.kept);
        EXPECT_TRUE(lv.v.fs->IsReadOnly());
        ASSERT_EQ(lv.v.Shutdown(), api::kOk);
        EXPECT_EQ(lv.LogBytes(c.readOnly), before);
        if (c.readOnly) {
            EXPECT_TRUE(lv.v.ReadBytes(0, lv.v.device->GetNumberOfBytes()) == image);
            // A writable mount replays it.
            EXPECT_EQ(lv.Rows({1, 2}), (std::vector<uint8_t>{0x11, 0}));
        } else {
            // Each mount refuses it again; the table never reached the disk.
            EXPECT_EQ(lv.Rows({1, 2}), (std::vector<uint8_t>{0, 0}));
            EXPECT_EQ(lv.v.fs->GetRedoStatus(), c.kept);
        }
    }
}

// A cut after each write of a mount that replays (and a power loss right
// after a mount that was not cut): the next mount replays what was not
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
        (void)lv.Mount(false, &info);
        const bool cut = lv.v.device->Cut();
        if (!cut) {
            replayWrites = lv.v.device->writes - base;
        }
        lv.v.Drop();
        lv.v.device->allowed = INT64_MAX;
        lv.v.device->refused = 0;
        EXPECT_EQ(lv.Rows({1, 2}), (std::vector<uint8_t>{0x11, 0x22}));
        EXPECT_EQ(lv.v.fs->GetRedoStatus(), api::kOk);
        if (!cut) {
            break;
        }
    }
    EXPECT_GT(replayWrites, 0);
}

}  // namespace
