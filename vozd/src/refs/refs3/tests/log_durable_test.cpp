// The volume's log object: its start on a new volume, a mounted log that
// cannot be opened (kept byte for byte, the volume read-only), a fresh log
// started only on a writable mount, reservations, and a transaction's list
// of pending redo blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Bytes;
using refs3_test::ControlFields;
using refs3_test::LogPlace;

// Page numbers in LogPlace count 4 KiB units whatever the cluster size, so a page number times
// kPage gives the byte offset on the volume.
constexpr uint32_t kPage = 4096;

// A bare volume (4 KiB or 64 KiB clusters) and a durable log over a log
// area at cluster 32 with its control clusters at 20 and 21.
struct Durable {
    explicit Durable(uint32_t clusterSize = 4096) : v(Options(clusterSize)) {
        // Start takes clusters while LogPlace holds pages, so one layout is kept in both units.
        // With 4 KiB clusters the factor is 1: log pages 32 to 39, control pages 20 and 21. With
        // 64 KiB clusters it is 16: the log begins at page 512 and has 128 pages, and the control
        // pages are 320 and 336.
        const uint32_t perCluster = clusterSize / kPage;
        place.firstPage = 32 * perCluster;
        place.pageCount = kLogClusters * perCluster;
        place.controlPage[0] = 20 * perCluster;
        place.controlPage[1] = 21 * perCluster;
        place.volumeSignature = v.options.volumeSignature;
        log = new (std::nothrow) CmsDurableLog(v.fs);
    }
    // The destructor body runs before the members are destroyed, so the log goes while the volume
    // whose fs it was given still exists.
    ~Durable() { delete log; }
    static refs3_test::VolumeOptions Options(uint32_t clusterSize) {
        refs3_test::VolumeOptions o;
        o.clusterSize = clusterSize;
        o.clusters = clusterSize == 4096 ? 2048 : 256;
        return o;
    }
    Result Start(bool mount, SmsLsn oldest, uint64_t* info) {
        return log->Start(v.ctx, mount, 32, kLogClusters, 20, 21, oldest, info);
    }
    // The log area and both control pages.
    Bytes LogBytes() {
        Bytes area = v.ReadBytes(place.firstPage * kPage, uint64_t{place.pageCount} * kPage);
        // One read of two pages covers both control pages only when they are adjacent. That holds
        // with 4 KiB clusters (pages 20 and 21), the size used by both tests that compare these
        // bytes.
        const Bytes control = v.ReadBytes(place.controlPage[0] * kPage, 2 * kPage);
        area.insert(area.end(), control.begin(), control.end());
        return area;
    }

    static constexpr uint64_t kLogClusters = 8;
    refs3_test::Volume v;
    LogPlace place;
    CmsDurableLog* log = nullptr;
};

TEST(DurableLog, CreateOpensANewLogOnBothClusterSizes) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        SCOPED_TRACE(clusterSize);
        Durable d(clusterSize);
        ASSERT_TRUE(d.v.ok());
        uint64_t info = 0;
        ASSERT_EQ(d.Start(false, 0, &info), api::kOk);
        EXPECT_EQ(info, kRefs3MountLogOpened);
        ASSERT_NE(d.log->Log(), nullptr);
        EXPECT_TRUE(d.log->IsUsable());
        EXPECT_EQ(d.log->Log()->PageCount(), d.place.pageCount);
        EXPECT_EQ(d.log->Log()->MaxRecordSize(), 2 * clusterSize);
        EXPECT_EQ(d.log->MigrationLsn(), 1u);
        EXPECT_EQ(d.v.fs->GetOldestLsn(), 1u);
        EXPECT_EQ(d.log->GetOldestRecordReference(false), 1u);
        EXPECT_EQ(d.log->GetRecoveryDurableLsn(), 1u);
        EXPECT_EQ(d.log->LastWrittenLsn(), 1u);
        // Both control pages are on the device and check with the
        // writer's own sum.
        for (int i = 0; i < 2; ++i) {
            const Bytes page = d.v.ReadBytes(d.place.controlPage[i] * kPage, kPage);
            uint64_t stored = 0;
            // The stored sum is the 8 bytes at 0x80, and LogChecksum is told that same offset. The
            // area description is copied out from 0xB0 below.
            std::memcpy(&stored, page.data() + 0x80, 8);
            EXPECT_EQ(stored, refs3_test::LogChecksum(page.data(), kPage, 0x80));
            MlHdr area;
            std::memcpy(&area, page.data() + 0xB0, sizeof(area));
            EXPECT_EQ(area.FirstPage, d.place.firstPage);
            // EndPage is exclusive: with 4 KiB clusters the area is pages 32 to 39 and EndPage is
            // 40.
            EXPECT_EQ(area.EndPage, d.place.firstPage + d.place.pageCount);
            EXPECT_EQ(area.StartLsn, 1u);
            EXPECT_EQ(area.Flags, kMlFlagChecksums);
        }
    }
}

TEST(DurableLog, AnUnopenableLogIsKeptAndTheVolumeGoesReadOnly) {
    struct Case {
        const char* name;
        bool readOnlyMount;
        void (*damage)(Durable&);
    };
    const Case cases[] = {
        {"both control pages torn, writable", false,
         [](Durable& d) {
             for (int i = 0; i < 2; ++i) {
                 Bytes page = d.v.ReadBytes(d.place.controlPage[i] * kPage, kPage);
                 // Flipping one byte while leaving the sum at 0x80 as it was makes the page
                 // disagree with its own checksum. Both copies are changed, so neither can stand
                 // in for the other.
                 page[0x300] ^= 0xFF;
                 d.v.WriteBytes(d.place.controlPage[i] * kPage, page.data(), page.size());
             }
         }},
        {"another geometry, writable", false,
         [](Durable& d) {
             LogPlace other = d.place;
             // The page is built by the same helper as a good one, but for an area of 9 pages
             // where Start is given 8. The mismatch lies in the geometry, not in a torn page.
             other.pageCount += 1;
             ControlFields f;
             f.startLsn = 5;
             f.endLsn = 9;
             const Bytes page = refs3_test::MakeControlPage(other, f);
             d.v.WriteBytes(d.place.controlPage[0] * kPage, page.data(), page.size());
             d.v.WriteBytes(d.place.controlPage[1] * kPage, page.data(), page.size());
         }},
        {"both control pages torn, read-only", true,
         [](Durable& d) {
             // A single write of two pages overwrites both control pages, which are adjacent at
             // this cluster size.
             const Bytes junk(2 * kPage, 0x5C);
             d.v.WriteBytes(d.place.controlPage[0] * kPage, junk.data(), junk.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Durable d;
        ASSERT_TRUE(d.v.ok());
        // A log with entries in it, then its control pages damaged.
        ControlFields f;
        f.startLsn = 1;
        f.endLsn = 1;
        const Bytes a = refs3_test::MakeControlPage(d.place, f);
        d.v.WriteBytes(d.place.controlPage[0] * kPage, a.data(), a.size());
        d.v.WriteBytes(d.place.controlPage[1] * kPage, a.data(), a.size());
        refs3_test::LogWriter w(d.place, f, 1);
        w.Append(Bytes(300, 0x11));
        // 5000 bytes exceed one 4096-byte page, so the log area holds an entry too large for a
        // single page as well as a small one.
        w.Append(Bytes(5000, 0x22));
        for (const auto& write : w.Writes()) {
            d.v.WriteBytes(write.offset, write.bytes.data(), write.bytes.size());
        }
        c.damage(d);
        if (c.readOnlyMount) {
            d.v.fs->SetReadOnly(true);
        }
        // The snapshot is taken after the damage and just before Start, so the later comparison
        // covers exactly what Start itself does to the log area and control pages.
        const Bytes before = d.LogBytes();
        uint64_t info = 0;
        // A mount still succeeds when its log cannot be opened. The failure shows in the missing
        // info bit, the null Log() and GetOpenStatus(), so a caller cannot rely on the result
        // alone.
        EXPECT_EQ(d.Start(true, 1, &info), api::kOk);
        EXPECT_EQ(info & kRefs3MountLogOpened, 0u);
        EXPECT_EQ(d.log->Log(), nullptr);
        EXPECT_FALSE(d.log->IsUsable());
        EXPECT_EQ(d.log->GetOpenStatus(), api::kNtDiskCorrupt);
        // In the two writable cases Start itself must have made the volume read-only; in the third
        // it already was.
        EXPECT_TRUE(d.v.fs->IsReadOnly());
        EXPECT_TRUE(d.v.fs->WritesForbidden());
        EXPECT_EQ(d.LogBytes(), before);
        EXPECT_EQ(d.log->GetRecoveryDurableLsn(), 0u);
        // Without a log the "none" answers differ: LastWrittenLsn gives kMlLsnNone, while the
        // recovery and oldest-record queries give 0.
        EXPECT_EQ(d.log->LastWrittenLsn(), kMlLsnNone);
        EXPECT_EQ(d.log->GetOldestRecordReference(false), 0u);
    }
}

TEST(DurableLog, CreateFailureIsReported) {
    Durable d;
    ASSERT_TRUE(d.v.ok());
    // A log of two clusters is no log.
    uint64_t info = 0;
    // Called directly because the fixture's Start fixes the length at 8 clusters. Unlike a mount
    // with a bad log, a failed creation comes back as an error result.
    EXPECT_EQ(d.log->Start(d.v.ctx, false, 32, 2, 20, 21, 0, &info), api::kNtInvalidParameter);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(d.log->Log(), nullptr);
}

TEST(DurableLog, AFreshLogStartsOnlyOnAWritableMount) {
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        Durable d;
        ASSERT_TRUE(d.v.ok());
        ControlFields f;
        f.flags = kMlFlagChecksums | kMlFlagFresh;
        f.startLsn = MlMakeLsn(3, 4);
        f.endLsn = MlMakeLsn(3, 4);
        f.sequence = 10;
        const Bytes page = refs3_test::MakeControlPage(d.place, f);
        d.v.WriteBytes(d.place.controlPage[0] * kPage, page.data(), page.size());
        d.v.WriteBytes(d.place.controlPage[1] * kPage, page.data(), page.size());
        d.v.fs->SetReadOnly(readOnly);
        const Bytes before = d.LogBytes();
        uint64_t info = 0;
        // The oldest LSN passed in is 7, yet after the writable start the volume's oldest LSN is
        // expected to be the log's own start, MlMakeLsn(3, 4).
        ASSERT_EQ(d.Start(true, 7, &info), api::kOk);
        EXPECT_EQ(info, kRefs3MountLogOpened);
        ASSERT_NE(d.log->Log(), nullptr);
        if (readOnly) {
            // A read-only mount opens the fresh log but leaves it in the Fresh state, and not a
            // byte of the area or control pages may change.
            EXPECT_EQ(d.log->Log()->GetState(), MlState::Fresh);
            EXPECT_EQ(d.LogBytes(), before);
            continue;
        }
        EXPECT_EQ(d.log->Log()->GetState(), MlState::Started);
        EXPECT_EQ(d.log->Log()->EndLsn(), MlMakeLsn(3, 4));
        EXPECT_EQ(d.v.fs->GetOldestLsn(), MlMakeLsn(3, 4));
        // Both copies written since say the log is started.
        for (int i = 0; i < 2; ++i) {
            const Bytes p = d.v.ReadBytes(d.place.controlPage[i] * kPage, kPage);
            MlHdr copy;
            std::memcpy(&copy, p.data() + 0xB0, sizeof(copy));
            // Equality, not a bit test: kMlFlagFresh must be gone from both copies, with only the
            // checksum flag left.
            EXPECT_EQ(copy.Flags, kMlFlagChecksums);
            EXPECT_EQ(copy.EndLsn, MlMakeLsn(3, 4));
            EXPECT_EQ(copy.Generation, 2u);
        }
    }
}

TEST(DurableLog, ReservationsRoundToPages) {
    Durable d;
    ASSERT_TRUE(d.v.ok());
    struct Case {
        uint32_t bytes, reserved;
    };
    const Case cases[] = {{1, 4096}, {0, 0}, {4096, 4096}, {4097, 8192}};
    uint32_t total = 0;
    for (const Case& c : cases) {
        // No case expects 7, so an output left unwritten would show, even for the zero-byte
        // request that must yield 0.
        uint32_t got = 7;
        EXPECT_EQ(d.log->ReserveSpaceForRecordOfSize(c.bytes, &got), api::kOk);
        EXPECT_EQ(got, c.reserved) << c.bytes;
        total += c.reserved;
    }
    // The four cases add up to 4096 + 0 + 4096 + 8192 = 16384 bytes.
    EXPECT_EQ(d.log->ReservedBytes(), total);
    // A transaction's discarded blocks give their reservation back.
    CmsTxMemLog tx;
    // The transaction is set by hand to own 8192 of the 16384 bytes reserved above, so discarding
    // must leave the log with 8192.
    tx.ReservedBytes() = 8192;
    for (int i = 0; i < 3; ++i) {
        auto* block =
            static_cast<SmsRedoBlock*>(d.v.memory.Malloc(sizeof(SmsRedoBlock), api::kMallocZero));
        ASSERT_NE(block, nullptr);
        // Block and buffer both come from the volume's allocator, the one handed to
        // DiscardPendingRecords below; the test frees neither itself.
        block->Buffer = static_cast<uint8_t*>(d.v.memory.Malloc(64, 0));
        tx.Append(block);
    }
    // With the list head as marker, every block lies beyond it and the first pending one is
    // returned; a null marker yields null.
    EXPECT_EQ(tx.HasPendingRecordsBeyondMarker(tx.ListHead()), tx.FirstPending());
    EXPECT_EQ(tx.HasPendingRecordsBeyondMarker(nullptr), nullptr);
    EXPECT_EQ(tx.Counter(), 3u);
    tx.DiscardPendingRecords(d.log, &d.v.memory);
    EXPECT_EQ(tx.FirstPending(), nullptr);
    EXPECT_EQ(tx.Counter(), 0u);
    EXPECT_EQ(d.log->ReservedBytes(), total - 8192);
}

TEST(DurableLog, OrderedReferences) {
    SmsLsnList list;
    SmsLsnLink links[4];
    // Unsorted input with a duplicate: 3 goes before 9, 7 between them, and the second 3 must be
    // kept beside the first, giving 3, 3, 7, 9.
    const SmsLsn lsns[4] = {9, 3, 7, 3};
    for (int i = 0; i < 4; ++i) {
        links[i].Lsn = lsns[i];
        CmsDurableLog::InsertIntoOrderedLsnList(list, &links[i]);
    }
    std::vector<SmsLsn> order;
    for (SmsLsnLink* l = list.First; l != nullptr; l = l->Next) {
        order.push_back(l->Lsn);
    }
    EXPECT_EQ(order, (std::vector<SmsLsn>{3, 3, 7, 9}));
    // 9 was inserted first and all later links went ahead of it, so Last must still point to it.
    EXPECT_EQ(list.Last->Lsn, 9u);
}

}  // namespace
