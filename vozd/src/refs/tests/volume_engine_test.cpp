// A started volume in memory: its start and restart, the checkpoint's
// alternation and its refusals, and the space reservations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

// The 4096 blocks are the total that NewVolumeStartsAgain expects, and page numbers written by
// hand in the tests, such as 2000, must stay below it.
constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB
// Reserves a 64 MiB volume can hold.
constexpr uint64_t kSpare = 64;
constexpr uint64_t kFirst = 8;
// Passing this to Open makes a new volume on the device; passing null starts the one already
// there.
const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Owns the device and the services a volume runs on, so that a test can destroy the volume and
// open another over the same bytes. An ASSERT that fails in Open leaves only Open, not the test,
// which is why the tests check volume for null after construction.
struct Started {
    refs1_test::EngineServices services;
    testing_dev::MemDevice device{kBytes, 512};
    CFileSystemRefs1* volume = nullptr;

    // A volume made and started again; with create false nothing is made.
    explicit Started(bool create = true) {
        // Lets a test call Open itself and look at a volume that was just made and has not been
        // restarted.
        if (!create) {
            return;
        }
        Open(kGuid);
        if (volume != nullptr) {
            // Shut down first, then destroyed, so the second Open has to rebuild everything from
            // the device. The pointer is cleared because the destructor destroys whatever it still
            // holds.
            EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
            volume->Destroy();
            volume = nullptr;
        }
        Open(nullptr);
    }
    // Destroys without a shutdown. The body runs before the members go, so the device and services
    // are still there for Destroy.
    ~Started() {
        if (volume != nullptr) {
            volume->Destroy();
        }
    }
    // Overwrites volume, so the caller must have destroyed the previous one. On success the volume
    // is started and the start's transaction is committed, leaving the context ready for the test.
    void Open(const uint8_t* guid) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), guid, kSpare, kFirst), api::kOk) << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
    // The volume's own context, shared by every step of a test: a failed operation has to be
    // aborted, and changed flags put back, before the next one uses it.
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }
};

TEST(Refs1Engine, NewVolumeStartsAgain) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    EXPECT_TRUE(s.volume->IsStarted());
    EXPECT_NE(s.volume->GetObjectTable(), nullptr);
    EXPECT_NE(s.volume->GetSchemaTable(), nullptr);
    uint64_t total = 0;
    uint64_t free = 0;
    uint32_t cluster = 0;
    ASSERT_EQ(s.volume->QueryClusterCounts(s.Ctx(), &total, &free, &cluster), api::kOk);
    // The total is in 16 KiB pages, although the cluster size reported beside it is 64 KiB.
    // Multiplying the two would give 256 MiB for a 64 MiB volume.
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(cluster, 0x10000u);
    EXPECT_GT(free, 0u);
    EXPECT_LT(free, total);
}

// Two checkpoints with nothing changed between them write at most one
// record, and the sequence rises by two all the same.
TEST(Refs1Engine, UnchangedCheckpointsWriteAtMostOneRecord) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    // These two come before the counters are read, so that whatever the start left to be written
    // is not counted against the unchanged pair below.
    ASSERT_EQ(s.volume->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    ASSERT_EQ(s.volume->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    const uint64_t records = s.volume->CheckpointRecordsWritten();
    const uint64_t sequence = s.volume->GetCheckpointSequence();
    ASSERT_EQ(s.volume->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    ASSERT_EQ(s.volume->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    EXPECT_LE(s.volume->CheckpointRecordsWritten() - records, 1u);
    // The sequence therefore counts checkpoints, not records, and cannot stand in for
    // CheckpointRecordsWritten.
    EXPECT_EQ(s.volume->GetCheckpointSequence(), sequence + 2);
}

// A record that cannot be written is reported, and the place that holds the
// newest durable record is not the next one overwritten: after the device
// recovers, a restart finds a valid record.
TEST(Refs1Engine, FailedRecordWriteKeepsTheNewestRecord) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    ASSERT_EQ(s.volume->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    // The index of the context whose place the next record goes to. If a failed write moved it on,
    // the retry would land on the other place, which holds the newest good record.
    const uint32_t current = s.volume->GetCurrentCheckpoint();
    s.device.readOnly = true;
    // New user data: the record must be written.
    const char data[] = "changed";
    EXPECT_NE(s.volume->Checkpoint(s.Ctx(), 1, data, sizeof(data)), api::kOk);
    // Ends the failed transaction so that the same context can carry the next checkpoint.
    s.Ctx()->Abort();
    EXPECT_EQ(s.volume->GetCurrentCheckpoint(), current);
    s.device.readOnly = false;
    ASSERT_EQ(s.volume->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    ASSERT_EQ(s.volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
    s.volume->Destroy();
    s.volume = nullptr;
    s.Open(nullptr);
    EXPECT_TRUE(s.volume->IsStarted());
}

// A tree update whose page writes fail writes no checkpoint record: both
// records stay as they were and the volume starts again from the older one;
// the page copies the failed update made go with the volume.
TEST(Refs1Engine, FailedTreeUpdateWritesNoRecord) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    ASSERT_EQ(s.volume->GetSchemaTable()->InitializeRefsSchemas(s.Ctx()), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(s.volume->CreateDurableTableObject(&table, s.Ctx(), 0x720, 0x150, false, false),
              api::kOk);
    uint64_t key = 1;
    const char value[] = "lost";
    const CmsRow row(&key, 8, value, sizeof(value));
    ASSERT_EQ(table->InsertRow(s.Ctx(), &row, 90, 0), api::kOk);
    // The row is committed while the device still accepts writes, so the failure below comes from
    // the tree update and not from the insert.
    ASSERT_EQ(s.Ctx()->Commit(false), api::kOk);
    const uint64_t places[2] = {s.volume->GetCheckpointContext(0)->Page,
                                s.volume->GetCheckpointContext(1)->Page};
    std::vector<uint8_t> records[2];
    // Copies the raw blocks from the device's memory, not through the volume, so the comparison
    // later shows what a restart would read.
    for (int i = 0; i < 2; ++i) {
        const uint8_t* at = s.device.bytes.data() + places[i] * kRefs1BlockSize;
        records[i].assign(at, at + kRefs1BlockSize);
    }
    const uint64_t written = s.volume->CheckpointRecordsWritten();
    s.device.readOnly = true;
    EXPECT_NE(table->UpdateBoundTrees(s.Ctx(), nullptr, 3, nullptr), api::kOk);
    s.Ctx()->Abort();
    // The new user data asks for a record, so this checkpoint cannot succeed merely by finding
    // nothing to write.
    EXPECT_NE(s.volume->Checkpoint(s.Ctx(), 1, "x", 1), api::kOk);
    s.Ctx()->Abort();
    EXPECT_EQ(s.volume->CheckpointRecordsWritten(), written);
    for (int i = 0; i < 2; ++i) {
        const uint8_t* at = s.device.bytes.data() + places[i] * kRefs1BlockSize;
        EXPECT_EQ(std::memcmp(at, records[i].data(), kRefs1BlockSize), 0) << i;
    }
    s.device.readOnly = false;
    table->Release();
    // No Shutdown here, unlike the other restarts: the volume's state in memory is dropped, and
    // the next start has just the two unchanged records to go by. The table is released first,
    // while its volume still exists.
    s.volume->Destroy();
    s.volume = nullptr;
    s.Open(nullptr);
    EXPECT_TRUE(s.volume->IsStarted());
}

// What reaches a device, in order: writes by page and flushes.
class OrderDevice final : public api::CRWBlockA {
public:
    explicit OrderDevice(api::IDeviceRWBlock* inner) : api::CRWBlockA(inner) {}
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        // Logged before the write is passed on, so a write that fails is listed too. The entry is
        // the page of the starting offset: a write at 32768 gives 2, and a longer write still
        // gives one entry.
        events.push_back(int64_t(offset / kRefs1BlockSize));
        return api::CRWBlockA::WriteBytes(offset, buffer, length, flags);
    }
    api::Result Flush(uint32_t flags) override {
        // Page numbers are not negative, so -1 cannot be mistaken for a write; the checks below
        // use x >= 0 to pick out the pages.
        events.push_back(-1);
        return api::CRWBlockA::Flush(flags);
    }
    std::vector<int64_t> events;  // page of each write, -1 for a flush
};

// The tree pages a record names are flushed before the record is written,
// and the record itself is flushed before the checkpoint reports success.
TEST(Refs1Engine, RecordFollowsAFlushOfItsPages) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    // Just the device and services of the fixture are kept. The volume is opened again through the
    // recording device, and two volumes must not work on the same bytes.
    s.volume->Destroy();
    s.volume = nullptr;
    OrderDevice device(&s.device);
    CFileSystemRefs1* v =
        CFileSystemRefs1::Create(s.services.mm, s.services.strings, nullptr, s.services.log);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->InitFromDevice(&device), api::kOk);
    CmsTrCtx1* ctx = v->GetVolumeContext();
    ASSERT_EQ(v->Start(ctx, nullptr, 0, 0), api::kOk);
    ASSERT_EQ(v->GetSchemaTable()->InitializeRefsSchemas(ctx), api::kOk);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(v->CreateDurableTableObject(&table, ctx, 0x730, 0x150, false, false), api::kOk);
    uint64_t key = 3;
    const char value[] = "ordered";
    const CmsRow row(&key, 8, value, sizeof(value));
    ASSERT_EQ(table->InsertRow(ctx, &row, 90, 0), api::kOk);
    ASSERT_EQ(ctx->Commit(false), api::kOk);
    ASSERT_EQ(table->UpdateBoundTrees(ctx, nullptr, 3, nullptr), api::kOk);
    ASSERT_EQ(ctx->Commit(false), api::kOk);
    // Drops the writes of the start and of the tree update, so every event examined below belongs
    // to the checkpoint.
    device.events.clear();
    // Read before the checkpoint, while the current context is still the one whose record is about
    // to be written.
    const uint64_t place = v->GetCheckpointContext(v->GetCurrentCheckpoint())->Page;
    ASSERT_EQ(v->Checkpoint(ctx, 1, nullptr, 0), api::kOk);
    const auto& e = device.events;
    const auto record = std::find(e.begin(), e.end(), int64_t(place));
    ASSERT_NE(record, e.end());
    EXPECT_GT(std::count_if(e.begin(), record, [](int64_t x) { return x >= 0; }), 0)
        << "the checkpoint wrote no tree page";
    // Walks back from the record to the nearest page write; the next check wants a flush between
    // the two. With 70, -1, 71, -1, record it stops at 71 and finds the flush; with 70, -1, 71,
    // record the only flush comes before 71 and the check fails.
    const auto lastPage = std::find_if(std::make_reverse_iterator(record), e.rend(),
                                       [](int64_t x) { return x >= 0; });
    EXPECT_NE(std::find(std::make_reverse_iterator(record), lastPage, -1), lastPage)
        << "no flush between the tree pages and the record";
    EXPECT_NE(std::find(record, e.end(), -1), e.end()) << "the record was not flushed";
    table->Release();
    EXPECT_EQ(v->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
    v->Destroy();
}

// Mounting a device that is read-only writes nothing, and its flushes
// write no record.
TEST(Refs1Engine, ReadOnlyDeviceIsNeverWritten) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    s.volume->Destroy();
    s.volume = nullptr;
    // Set before the mount, so the volume knows from the start that it cannot write. In
    // FailedRecordWriteKeepsTheNewestRecord the device turns read-only after the mount, and there
    // the checkpoint fails instead of returning kOk.
    s.device.readOnly = true;
    const int writes = s.device.writes;
    s.Open(nullptr);
    ASSERT_NE(s.volume, nullptr);
    EXPECT_EQ(s.volume->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    EXPECT_EQ(s.volume->Checkpoint(s.Ctx(), 15, "data", 4), api::kOk);
    EXPECT_EQ(s.volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
    s.volume->Destroy();
    s.volume = nullptr;
    // Compared with the earlier count and not with zero, since making the volume in the fixture
    // wrote to the device.
    EXPECT_EQ(s.device.writes, writes);
    EXPECT_EQ(s.device.discards, 0);
}

// One state of the space counters, one request and its outcome. available is not a field of the
// volume; the loop produces it by choosing ReservedCount.
struct ReserveCase {
    const char* name;
    uint64_t available;    // free minus what is held
    uint64_t deallocated;  // in context 0
    uint64_t firstHeld;
    uint64_t spareHeld;
    uint32_t flags;
    uint64_t amount;
    bool exact;
    Result status;
    // What the amount argument holds after the call, also on failure: 40 when the request is left
    // as it was, 4 when it was cut to the medium unit.
    uint64_t granted;
};

TEST(Refs1Engine, ReservationsFollowTheirRules) {
    // The sums decide. With flag 0x80000 the first reserve counts too: 10 + 30 covers 40, while 10
    // + 20 does not. Another 40 waiting in a checkpoint context turns that shortage into
    // kNtLogFull, as a checkpoint would help; otherwise it is kNtDiskFull. Flag 0x100000 does the
    // same with the spare capacity, but its final shortage is kErrFormatLimit.
    const ReserveCase cases[] = {
        {"enough", 100, 0, 0, 0, 0, 40, true, api::kOk, 40},
        {"not exact takes what is there", 10, 0, 0, 0, 0, 40, false, api::kOk, 10},
        {"nothing there, not exact: the medium unit, disk full", 0, 0, 0, 0, 0, 40, false,
         api::kNtDiskFull, 4},
        {"nothing there, a checkpoint would free it", 0, 50, 0, 0, 0, 40, true, api::kNtLogFull,
         40},
        {"may not wait for a checkpoint", 0, 50, 0, 0, 0x40, 40, true, api::kNtDiskFull, 40},
        {"never full", 0, 50, 0, 0, 0x1000000, 40, true, api::kNtDiskFull, 40},
        {"first reserve covers it", 10, 0, 30, 0, 0x80000, 40, true, api::kOk, 40},
        {"first reserve short, checkpoint helps", 10, 40, 20, 0, 0x80000, 40, true, api::kNtLogFull,
         40},
        {"first reserve short", 10, 0, 20, 0, 0x80000, 40, true, api::kNtDiskFull, 40},
        {"spare covers it", 0, 0, 0, 40, 0x100000, 40, true, api::kOk, 40},
        {"spare short, checkpoint helps", 0, 40, 0, 10, 0x100000, 40, true, api::kNtLogFull, 40},
        {"spare short", 0, 0, 0, 10, 0x100000, 40, true, api::kErrFormatLimit, 40},
    };
    Started s;
    ASSERT_NE(s.volume, nullptr);
    CFileSystemRefs1* v = s.volume;
    const uint64_t free = v->FreeCount();
    // Leaves room for the subtraction that sets ReservedCount; the largest sum any case takes from
    // free is 100.
    ASSERT_GT(free, 200u);
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        v->FirstReserve().Held = c.firstHeld;
        v->SpareCapacity().Held = c.spareHeld;
        v->GetCheckpointContext(0)->DeallocatedCount = c.deallocated;
        v->GetCheckpointContext(1)->DeallocatedCount = 0;
        v->SecondReservedCount() = 0;
        // Solves for the reserved count that leaves exactly c.available. For 10 available, 20 in
        // the first reserve and 40 deallocated it is free - 70.
        v->ReservedCount() = free - c.available - c.firstHeld - c.spareHeld - c.deallocated;
        const uint64_t reservedBefore = v->ReservedCount();
        const uint32_t saved = s.Ctx()->Flags;
        s.Ctx()->Flags = saved | c.flags;
        uint64_t amount = c.amount;
        ResrvUndo1 record{};
        EXPECT_EQ(v->ReserveForFailableOperation(s.Ctx(), amount, c.exact, &record), c.status);
        // Put back at once, because the context is shared and a flag left set would change the
        // rules for the following cases.
        s.Ctx()->Flags = saved;
        EXPECT_EQ(amount, c.granted);
        if (c.status == api::kOk) {
            EXPECT_EQ(v->ReservedCount(), reservedBefore + c.granted);
            EXPECT_EQ(record.Clusters, c.granted);
            EXPECT_EQ(record.Flags, kResrvLowerReserved);
            // The record must hold enough to take the grant back exactly, and its flags must be
            // cleared so that it no longer asks for anything to be undone.
            v->ProcessReservationUndo(&record);
            EXPECT_EQ(v->ReservedCount(), reservedBefore);
            EXPECT_EQ(record.Flags, 0u);
        } else {
            EXPECT_EQ(v->ReservedCount(), reservedBefore);
        }
    }
    // The counters were set by hand and do not describe the volume, so they are cleared before the
    // fixture destroys it.
    v->FirstReserve().Held = 0;
    v->SpareCapacity().Held = 0;
    v->ReservedCount() = 0;
    v->GetCheckpointContext(0)->DeallocatedCount = 0;
}

TEST(Refs1Engine, GlobalReservationsOnAFullVolume) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    CFileSystemRefs1* v = s.volume;
    const uint64_t free = v->FreeCount();
    // Unless forced, either amount is refused as soon as it exceeds the free space, here by one
    // page.
    EXPECT_EQ(v->SetupGlobalReservations(free + 1, 10, false), api::kErrFormatLimit);
    EXPECT_EQ(v->SetupGlobalReservations(10, free + 1, false), api::kErrFormatLimit);
    ASSERT_EQ(v->SetupGlobalReservations(free + 1, free + 5, true), api::kOk);
    // When forced, each reserve is capped at the free space separately, so together they hold
    // twice what exists. Wanted keeps the full request, free + 5.
    EXPECT_EQ(v->SpareCapacity().Held, free);
    EXPECT_EQ(v->FirstReserve().Held, free);
    EXPECT_EQ(v->FirstReserve().Wanted, free + 5);
    // Starts at 1 so that a value left unset would show. With 2 x free held, a plain subtraction
    // would wrap around; the query has to report 0.
    uint64_t left = 1;
    ASSERT_EQ(v->QueryClusterCounts(s.Ctx(), nullptr, &left, nullptr), api::kOk);
    EXPECT_EQ(left, 0u);
    ASSERT_EQ(v->SetupGlobalReservations(kSpare, kFirst, false), api::kOk);
}

// Space a checkpoint context freed is given back to the reserves, up to
// their wanted amounts, only when the next checkpoint is on disk.
TEST(Refs1Engine, FreedSpaceReturnsAfterTheNextCheckpoint) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    CFileSystemRefs1* v = s.volume;
    ASSERT_EQ(v->SetupGlobalReservations(kSpare, kFirst, false), api::kOk);
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    // The reserves are short by 5 and 3, and 20 is freed below. That is more than the 8 missing,
    // so the final checks also show that the surplus of 12 does not lift Held above Wanted.
    v->FirstReserve().Held = v->FirstReserve().Wanted - 5;
    v->SpareCapacity().Held = v->SpareCapacity().Wanted - 3;
    const uint32_t current = v->GetCurrentCheckpoint();
    SmsCheckpointContext1* freedNow = v->GetCheckpointContext(current);
    freedNow->DeallocatedCount = 20;
    // The checkpoint that writes this context keeps its count.
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    EXPECT_EQ(freedNow->DeallocatedCount, 20u);
    // The next one, once its record is down, gives it back.
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, nullptr, 0), api::kOk);
    EXPECT_EQ(freedNow->DeallocatedCount, 0u);
    EXPECT_EQ(v->FirstReserve().Held, v->FirstReserve().Wanted);
    EXPECT_EQ(v->SpareCapacity().Held, v->SpareCapacity().Wanted);
}

// Blocks freed before the last record stay allocated for the allocator and
// reach the device's discard only once the next record is down.
TEST(Refs1Engine, FreedRangesAreDiscardedAfterTheNextRecord) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    CFileSystemRefs1* v = s.volume;
    // Each checkpoint in this test carries different user data, so that each has a record to
    // write; an unchanged one may skip it.
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, "a", 1), api::kOk);
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, "b", 1), api::kOk);
    SmsCheckpointContext1* freed = v->GetCheckpointContext(v->GetCurrentCheckpoint());
    // Eight pages from page 2000, inside the 4096 of the volume. The entry goes straight into the
    // context's map, so DeallocatedCount is set to the same 8 by hand to keep the two in step.
    const SmsRangeMapEntry entry{2000, 8, 2000};
    ASSERT_EQ(freed->RecentlyDeallocated->AddEntry(s.Ctx(), entry, nullptr), api::kOk);
    freed->DeallocatedCount = 8;
    const int discards = s.device.discards;
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, "c", 1), api::kOk);
    EXPECT_EQ(s.device.discards, discards);
    EXPECT_FALSE(freed->RecentlyDeallocated->Empty());
    ASSERT_EQ(v->Checkpoint(s.Ctx(), 1, "d", 1), api::kOk);
    // The whole range of eight pages goes out as a single discard.
    EXPECT_EQ(s.device.discards, discards + 1);
    EXPECT_TRUE(freed->RecentlyDeallocated->Empty());
    EXPECT_EQ(freed->DeallocatedCount, 0u);
}

// A new volume keeps its fixed places allocated at every level: the start
// with the superblock, the groups of both checkpoint records, the end.
TEST(Refs1Engine, SystemRangesAreAllocated) {
    Started s(false);
    s.Open(kGuid);
    ASSERT_NE(s.volume, nullptr);
    CFileSystemRefs1* v = s.volume;
    const uint64_t pages = v->GetPageCount();
    // Dividing by 4 and multiplying again rounds a record's page down to the start of its 64 KiB
    // group: page 1026 would give 1024, covering 1024 to 1027.
    const RANGE fixed[] = {
        {0, 40},
        {v->GetCheckpointContext(0)->Page / 4 * 4, 4},
        {v->GetCheckpointContext(1)->Page / 4 * 4, 4},
        {pages - 4, 4},
    };
    for (const RANGE& range : fixed) {
        SCOPED_TRACE(range.Start);
        for (uint64_t page = range.Start; page < range.Start + range.Length; ++page) {
            bool allocated = false;
            // Asked one page at a time, because over a whole range one allocated page would be
            // enough for a true answer and would hide a free one beside it.
            ASSERT_EQ(
                v->GetSmallAllocator()->IsAnyAllocated(s.Ctx(), RANGE{page, 1}, true, &allocated),
                api::kOk);
            EXPECT_TRUE(allocated) << page;
        }
    }
    ASSERT_EQ(s.Ctx()->Commit(false), api::kOk);
    EXPECT_EQ(v->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
}

TEST(Refs1Engine, CheckpointListRefusesAdditions) {
    Started s;
    ASSERT_NE(s.volume, nullptr);
    // Adding is refused as unsupported, while removing answers that the table is not in the list,
    // so callers can tell the two apart.
    EXPECT_EQ(s.volume->AddTableToCheckpoint(nullptr), api::kNtNotSupported);
    EXPECT_EQ(s.volume->RemoveTableFromCheckpoint(nullptr), api::kNtNotFoundList);
}

}  // namespace
