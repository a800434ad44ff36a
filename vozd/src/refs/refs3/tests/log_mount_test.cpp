// The volume log through the volume's start: a new volume's log and its
// logfile information, a damaged log kept byte for byte with the volume
// read-only, read-only mounts that write nothing, and a log with a complete
// transaction that a read-only mount leaves and a writable one empties.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Bytes;
using refs3_test::LogState;
using refs3_test::StartedOptions;
using refs3_test::StartedVolume;

constexpr uint32_t kPage = 4096;

uint64_t ImageHash(StartedVolume& v) {
    const std::vector<uint8_t> all = v.ReadBytes(0, v.options.deviceBytes);
    return DoCrc64(all.data(), all.size());
}

Bytes LogBytes(StartedVolume& v, const refs3_test::LogPlace& place) {
    Bytes area = v.ReadBytes(place.firstPage * kPage, uint64_t{place.pageCount} * kPage);
    for (uint64_t page : place.controlPage) {
        const Bytes c = v.ReadBytes(page * kPage, kPage);
        area.insert(area.end(), c.begin(), c.end());
    }
    return area;
}

// One transaction of one record that changes nothing, in one entry.
Bytes CompleteTransaction(uint64_t clock) {
    refs3_test::RedoRecord r;
    r.operation = kRefs3RedoNoTable17;
    r.flags = kRefs3RedoBegin | kRefs3RedoEnd;
    r.clock = clock;
    // The upcase table names the transaction's table.
    r.keys.push_back(refs3_test::RootTableKey(0xE090, 0, 8));
    return refs3_test::MergeRedoBlocks(
        {refs3_test::MakeRedoBlock({refs3_test::MakeRedoRecord(r)})});
}

class MountLogTest : public ::testing::TestWithParam<uint32_t> {
protected:
    StartedOptions Options() {
        StartedOptions o;
        o.clusterSize = GetParam();
        return o;
    }
};

TEST_P(MountLogTest, ANewVolumeHasALogItsMountsOpen) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    const LogState made = refs3_test::LogStateOf(v.fs);
    ASSERT_TRUE(made.logOpen);
    EXPECT_EQ(made.place.pageCount, (v.fs->GetLogLength() << v.fs->GetClusterShift()) / kPage);
    EXPECT_GT(made.place.pageCount, 2u);
    EXPECT_EQ(made.control.startLsn, 1u);
    ASSERT_EQ(v.Shutdown(), api::kOk);

    // The logfile information came back from its table; the control pages
    // on the device are the ones a reader chooses.
    ASSERT_EQ(v.Mount(), api::kOk);
    const LogState mounted = refs3_test::LogStateOf(v.fs);
    EXPECT_EQ(v.fs->GetLogReport() & kRefs3MountLogOpened, kRefs3MountLogOpened);
    EXPECT_EQ(v.fs->GetLogOpenStatus(), api::kOk);
    EXPECT_FALSE(v.fs->IsReadOnly());
    EXPECT_EQ(mounted.place.firstPage, made.place.firstPage);
    EXPECT_EQ(mounted.place.pageCount, made.place.pageCount);
    EXPECT_EQ(mounted.place.controlPage[0], made.place.controlPage[0]);
    EXPECT_EQ(mounted.place.controlPage[1], made.place.controlPage[1]);
    EXPECT_EQ(std::memcmp(mounted.control.logId, made.control.logId, 16), 0);
    EXPECT_EQ(mounted.control.generation, made.control.generation + 1);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    MlHdr chosen;
    int which = -1;
    ASSERT_TRUE(refs3_test::ReadControlArea(v, mounted.place, &chosen, &which));
    EXPECT_EQ(chosen.Generation, made.control.generation + 1);
}

TEST_P(MountLogTest, ADamagedLogIsKeptByteForByteAndTheVolumeReadOnly) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk);
    const LogState state = refs3_test::LogStateOf(v.fs);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    // Entries a writer left, then both control pages torn.
    refs3_test::LogWriter w(state.place, state.control, state.oldestLsn);
    ASSERT_NE(w.Append(CompleteTransaction(~uint64_t{0})), kMlLsnNone);
    w.WriteTo(v);
    for (uint64_t page : state.place.controlPage) {
        Bytes b = v.ReadBytes(page * kPage + 0x400, 1);
        b[0] ^= 0x80;
        v.WriteBytes(page * kPage + 0x400, b.data(), 1);
    }
    const Bytes before = LogBytes(v, state.place);

    ASSERT_EQ(v.Mount(), api::kOk);
    EXPECT_TRUE(v.fs->IsReadOnly());
    EXPECT_EQ(v.fs->GetLogOpenStatus(), api::kNtDiskCorrupt);
    EXPECT_EQ(v.fs->GetLogReport() & kRefs3MountLogOpened, 0u);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(LogBytes(v, state.place), before);
    // A read-only mount of it writes nothing at all.
    const uint64_t image = ImageHash(v);
    ASSERT_EQ(v.Mount(true), api::kOk);
    EXPECT_EQ(v.fs->GetLogOpenStatus(), api::kNtDiskCorrupt);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(ImageHash(v), image);
}

TEST_P(MountLogTest, ReadOnlyMountLeavesALogWithATransactionAndAWritableOneEmptiesIt) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk);
    const LogState state = refs3_test::LogStateOf(v.fs);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    refs3_test::LogWriter w(state.place, state.control, state.oldestLsn);
    ASSERT_NE(w.Append(CompleteTransaction(~uint64_t{0})), kMlLsnNone);
    w.WriteTo(v);
    const uint64_t image = ImageHash(v);

    ASSERT_EQ(v.Mount(true), api::kOk);
    EXPECT_EQ(v.fs->GetLogReport(), kRefs3MountLogOpened | kRefs3MountJournalNotReplayed);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(ImageHash(v), image);

    ASSERT_EQ(v.Mount(), api::kOk);
    EXPECT_EQ(v.fs->GetLogReport(), kRefs3MountLogOpened | kRefs3MountJournalReplayed);
    EXPECT_FALSE(v.fs->IsReadOnly());
    ASSERT_EQ(v.Shutdown(), api::kOk);
    // Emptied: the next mount finds nothing to replay.
    ASSERT_EQ(v.Mount(true), api::kOk);
    EXPECT_EQ(v.fs->GetLogReport(), kRefs3MountLogOpened);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

TEST_P(MountLogTest, EntriesTheEngineAppendsAreThereForTheNextMount) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk);
    uint64_t lsns[2] = {};
    for (uint64_t& lsn : lsns) {
        ASSERT_EQ(refs3_test::AppendThroughEngine(v.fs, CompleteTransaction(~uint64_t{0}), &lsn),
                  api::kOk);
    }
    EXPECT_LT(lsns[0], lsns[1]);
    // A cut: nothing checkpoints after the appends.
    v.Drop();
    ASSERT_EQ(v.Mount(true), api::kOk);
    EXPECT_EQ(v.fs->GetLogReport(), kRefs3MountLogOpened | kRefs3MountJournalNotReplayed);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk);
    EXPECT_EQ(v.fs->GetLogReport(), kRefs3MountLogOpened | kRefs3MountJournalReplayed);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

// Both copies of the logfile information table hold row 0, the table's
// name, and row 1, the log's place and the checkpoint sequence of its
// making, as 48 bytes.
TEST_P(MountLogTest, LogfileInformationRowsInBothCopies) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    const uint64_t sequence = v.fs->GetCheckpointSequence();
    uint8_t expected[48];
    v.fs->GetLogfileInformation(expected);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk);
    uint64_t values[6];
    std::memcpy(values, expected, 48);
    EXPECT_EQ(values[1], values[0] + values[2]);  // end = start + length
    EXPECT_EQ(values[0], v.fs->GetLogStart());
    EXPECT_EQ(values[2], v.fs->GetLogLength());
    EXPECT_EQ(values[5], sequence);
    CmsFailoverBPlusTable* pair = nullptr;
    ASSERT_EQ(v.fs->CreateDurableFailoverTableObject(&pair, v.ctx, 0x0A, 0x09, 0xE090, true),
              api::kOk);
    for (CmsBPlusTable* table : {pair->FirstCopy(), pair->SecondCopy()}) {
        ASSERT_NE(table, nullptr);
        CmsRowWithBuffer row(v.ctx->MemoryManager());
        const uint32_t keys[2] = {0, 1};
        const CmsKey name{4, reinterpret_cast<const uint8_t*>(&keys[0])};
        ASSERT_EQ(table->FindRow(v.ctx, &name, &row, 0), api::kOk);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.Row.Value), row.Row.ValueLength),
                  "Logfile Information Table");
        const CmsKey place{4, reinterpret_cast<const uint8_t*>(&keys[1])};
        ASSERT_EQ(table->FindRow(v.ctx, &place, &row, 0), api::kOk);
        ASSERT_EQ(row.Row.ValueLength, 48u);
        EXPECT_EQ(std::memcmp(row.Row.Value, expected, 48), 0);
    }
    (void)v.ctx->Commit();
    pair->UninitializeCaching(nullptr);
    pair->Release();
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

// A log made fresh from a base LSN (by another writer) is started by the
// first writable mount: the volume is flushed, the log's start becomes the
// volume's oldest LSN and its end, and the next mounts find it empty.
TEST_P(MountLogTest, AFreshLogIsStartedByAWritableMountOnly) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk);
    const LogState state = refs3_test::LogStateOf(v.fs);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    refs3_test::ControlFields fresh = state.control;
    fresh.flags |= kMlFlagFresh;
    fresh.startLsn = MlMakeLsn(6, 3);
    fresh.endLsn = MlMakeLsn(6, 3);
    refs3_test::WriteControlPages(v, state.place, fresh, fresh);
    const uint64_t image = ImageHash(v);

    ASSERT_EQ(v.Mount(true), api::kOk);
    EXPECT_EQ(v.fs->GetDurableLog()->Log()->GetState(), MlState::Fresh);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(ImageHash(v), image);

    ASSERT_EQ(v.Mount(), api::kOk);
    EXPECT_EQ(v.fs->GetLogReport(), kRefs3MountLogOpened);
    EXPECT_EQ(v.fs->GetDurableLog()->Log()->GetState(), MlState::Started);
    EXPECT_EQ(v.fs->GetOldestLsn(), MlMakeLsn(6, 3));
    ASSERT_EQ(v.Shutdown(), api::kOk);
    MlHdr chosen;
    ASSERT_TRUE(refs3_test::ReadControlArea(v, state.place, &chosen, nullptr));
    EXPECT_EQ(chosen.Flags & kMlFlagFresh, 0u);
    EXPECT_EQ(chosen.EndLsn, MlMakeLsn(6, 3));

    ASSERT_EQ(v.Mount(true), api::kOk);
    // Opened from disk and scanned by the restart, which found nothing.
    EXPECT_EQ(v.fs->GetDurableLog()->Log()->GetState(), MlState::Scanning);
    EXPECT_EQ(v.fs->GetOldestLsn(), MlMakeLsn(6, 3));
    EXPECT_EQ(v.fs->GetLogReport(), kRefs3MountLogOpened);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

// A cut at any write of a writable mount (its control writes and the
// restart's checkpoint among them) leaves a log the next mount opens:
// the two control copies are never torn together.
TEST_P(MountLogTest, ACutAtAnyWriteOfAMountLeavesALogThatOpens) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    const std::vector<uint8_t> saved = v.image;
    const int64_t before = v.device->writes;
    ASSERT_EQ(v.Mount(), api::kOk);
    const int64_t count = v.device->writes - before;
    v.Drop();
    ASSERT_GT(count, 2);
    for (int64_t k = 0; k <= count; ++k) {
        SCOPED_TRACE(k);
        v.image = saved;
        v.device->allowed = v.device->writes + k;
        v.device->refused = 0;
        (void)v.Mount();
        v.Drop();
        v.device->allowed = INT64_MAX;
        v.device->refused = 0;
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_EQ(v.fs->GetLogReport() & kRefs3MountLogOpened, kRefs3MountLogOpened);
        EXPECT_EQ(v.fs->GetLogOpenStatus(), api::kOk);
        EXPECT_FALSE(v.fs->IsReadOnly());
        v.Drop();
    }
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, MountLogTest, ::testing::Values(4096u, 65536u));

}  // namespace
