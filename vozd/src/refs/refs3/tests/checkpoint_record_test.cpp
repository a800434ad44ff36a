// Checkpoints of the ReFS 3.x volume over the kit's volume: the record's
// layout, its seal, the alternation of the two locations, the release of
// freed clusters one checkpoint later, and the refusals (read-only, not
// started, failed state, failed writes, loops that would not end).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace {

using namespace VOZD;

// Reaches the mount's marks and kept references of a volume that was not
// started (the kit's engine image), to drive the checkpoint alone.
struct VolumeAccess : CFileSystemRefs {
    static constexpr bool CFileSystemRefs::*kStarted = &VolumeAccess::m_started;
    static constexpr uint8_t* CFileSystemRefs::*kExtra = &VolumeAccess::m_extraReferences;
    static constexpr uint32_t CFileSystemRefs::*kExtraBytes = &VolumeAccess::m_extraReferenceBytes;
    static constexpr uint32_t CFileSystemRefs::*kExtraCount = &VolumeAccess::m_extraReferenceCount;
};

void SetStarted(CFileSystemRefs* m_fs, bool started) {
    m_fs->*VolumeAccess::kStarted = started;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

TEST(CheckpointRecordLayout, PartsMoveWithTheReferenceCount) {
    struct Case {
        uint32_t references;
        uint32_t self;
        uint32_t firstTable;
        uint32_t restart;
    };
    const Case cases[] = {
        // The restart data follows the self reference and the 13 table
        // references: S + 1456.
        {13, 0xD0, 0x138, 0xD0 + 1456}, {14, 0xD8, 0x140, 0xD8 + 1456},
        {15, 0xD8, 0x140, 0xD8 + 1456}, {16, 0xE0, 0x148, 0xE0 + 1456},
        {5, 0xB0, 0x118, 0xB0 + 1456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.references);
        EXPECT_EQ(Refs3CheckpointSelfOffset(c.references), c.self);
        EXPECT_EQ(Refs3CheckpointTableOffset(c.references, 0), c.firstTable);
        EXPECT_EQ(Refs3CheckpointTableOffset(c.references, 12), c.firstTable + 12 * 104);
        EXPECT_EQ(Refs3CheckpointRestartOffset(c.references), c.restart);
    }
    // Whatever the count, the self reference lies where a reader accepts a
    // reference: a multiple of 8 past the offset list.
    for (uint32_t n = 5; n < 64; ++n) {
        const uint32_t self = Refs3CheckpointSelfOffset(n);
        EXPECT_EQ(self % 8, 0u) << n;
        EXPECT_GE(self, 0x9C + 4 * n) << n;
        EXPECT_LT(self, 0x9C + 4 * n + 8) << n;
    }
    EXPECT_EQ(Refs3Align8(5), 8u);
    EXPECT_EQ(Refs3Align8(8), 8u);
}

TEST(CheckpointRecordLayout, FlushIdsSkipZero) {
    Refs3SetFlushIdCounter(0xFFFFFFFE);
    EXPECT_EQ(Refs3NextFlushId(), 0xFFFFFFFFu);
    EXPECT_EQ(Refs3NextFlushId(), 1u);
    EXPECT_EQ(Refs3NextFlushId(), 2u);
}

// A B+ table object whose tree update only counts; it takes its bound set
// off a list when told to.
class CountingTable : public CmsBPlusTable {
public:
    explicit CountingTable(CmsCompositeBase* composite)
        : CmsBPlusTable(nullptr, composite, nullptr, false, 0, nullptr, nullptr) {}
    Result UpdateTree(CmsTrCtx*, SmsCheckpointContext*, uint32_t mode, uint64_t*, bool*) override {
        ++updates;
        lastMode = mode;
        if (dequeueFrom != nullptr) {
            dequeueFrom->Remove(set);
        }
        return answer;
    }
    int updates = 0;
    uint32_t lastMode = 0;
    Result answer = api::kOk;
    SmsBoundSetList* dequeueFrom = nullptr;
    SmsBindable* set = nullptr;
};

class CheckpointTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        m_kit = std::make_unique<refs3_test::BPlusKit>(GetParam());
        ASSERT_TRUE(m_kit->ok());
        m_fs = m_kit->vol.fs;
        m_ctx = m_kit->ctx;
        m_mm = m_kit->mm();
        // Two locations of one cluster each, the record buffer and the
        // started mark, as a start leaves them.
        m_locations[0] = 40;
        m_locations[1] = 41;
        m_kit->vol.allocator->MarkAllocated(40, 2);
        for (uint32_t i = 0; i < 2; ++i) {
            m_fs->SetCheckpointLocation(i, m_locations[i], 1);
        }
        ASSERT_EQ(m_fs->PrepareCheckpointRecord(), api::kOk);
        SetStarted(m_fs, true);
        m_fs->SetNextCheckpointIndex(0);
        ASSERT_EQ(m_kit->Create(refs3_test::TableOptions()), api::kOk);
        ASSERT_EQ(m_fs->SetGlobalTable(kRefs3SlotObjectTable, m_kit->table), api::kOk);
    }
    void TearDown() override {
        if (m_fs != nullptr) {
            SetStarted(m_fs, false);
            m_fs->ReleaseCheckpointState();
        }
    }

    std::vector<uint8_t> Location(uint32_t index) {
        return m_kit->vol.ReadClusters(m_locations[index], 1);
    }
    // The record's self checksum, checked the way the mount checks it.
    bool Verifies(std::vector<uint8_t> record, uint64_t cluster) {
        LcnTuple tuple{};
        tuple.Lcn[0] = cluster;
        return m_fs->ComputeOrVerifySelfChecksumBlock(m_ctx, record.data(), uint32_t(record.size()),
                                                      tuple, Le32(record, 0x58), Le32(record, 0x5C),
                                                      true) == api::kOk;
    }
    static bool IsZero(const std::vector<uint8_t>& b) {
        for (uint8_t x : b) {
            if (x != 0) {
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<refs3_test::BPlusKit> m_kit;
    CFileSystemRefs* m_fs = nullptr;
    CmsTrCtx* m_ctx = nullptr;
    api::IBaseMemoryManager* m_mm = nullptr;
    uint64_t m_locations[2] = {};
};

TEST_P(CheckpointTest, RecordsAlternateBetweenTheLocationsAndVerify) {
    const uint64_t sequence = m_fs->GetCheckpointSequence();
    const int64_t flushes = m_kit->vol.device->flushes;
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    EXPECT_EQ(m_fs->GetNextCheckpointIndex(), 1u);
    // The tree pages and then the record reach the device.
    EXPECT_GE(m_kit->vol.device->flushes, flushes + 2);
    std::vector<uint8_t> first = Location(0);
    EXPECT_TRUE(IsZero(Location(1)));
    EXPECT_EQ(Le32(first, 0), kRefs3SignatureCheckpoint);
    EXPECT_EQ(first[4], 2);
    EXPECT_EQ(Le64(first, 0x10), sequence + 1) << "each record is newer than the last";
    EXPECT_EQ(Le64(first, 0x20), m_locations[0]);
    EXPECT_EQ(Le32(first, 0x90), 13u);
    EXPECT_EQ(Le32(first, 0x58), 0xD0u);
    EXPECT_EQ(Le32(first, 0x5C), 0x68u);
    EXPECT_EQ(Le64(first, 0xD0), m_locations[0]) << "the self reference names its cluster";
    for (uint32_t i = 0; i < 13; ++i) {
        EXPECT_EQ(Le32(first, 0x94 + 4 * i), 0x138 + 104 * i) << i;
    }
    // Slot 0 holds the table's root reference as its composite has it.
    const LcnWithChecksum* root = m_kit->table->GetComposite()->GetObjectRecord();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::memcmp(first.data() + 0x138, root, root->TotalLength()), 0);
    EXPECT_EQ(Le64(first, 0x138), m_kit->rootTuple.Lcn[0]);
    EXPECT_TRUE(Verifies(first, m_locations[0]));

    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    EXPECT_EQ(m_fs->GetNextCheckpointIndex(), 0u);
    std::vector<uint8_t> second = Location(1);
    EXPECT_EQ(Location(0), first) << "the older record stays";
    EXPECT_EQ(Le64(second, 0x20), m_locations[1]);
    EXPECT_EQ(Le64(second, 0x10), sequence + 2);
    EXPECT_TRUE(Verifies(second, m_locations[1]));
    // Location 0's checkpoint was released by the second one; 1 holds.
    EXPECT_EQ(m_fs->CheckpointLocation(0).Durable, 0);
    EXPECT_EQ(m_fs->CheckpointLocation(1).Durable, 1);
    EXPECT_EQ(m_fs->GetCheckpointTotal(), 2u);

    // A changed byte anywhere in the record breaks its seal.
    second[0x800] ^= 1;
    EXPECT_FALSE(Verifies(second, m_locations[1]));
}

TEST_P(CheckpointTest, RestartDataAndKeptReferencesFollowTheTables) {
    // Two references kept from mount: 40 + 8 and 40 + 20 bytes.
    std::vector<uint8_t> extra(48 + 64, 0);
    for (size_t i = 0; i < extra.size(); ++i) {
        extra[i] = uint8_t(0x30 + i);
    }
    const uint32_t n0 = 8;
    const uint32_t n1 = 20;
    std::memcpy(extra.data() + 36, &n0, 4);
    std::memcpy(extra.data() + 48 + 36, &n1, 4);
    auto* kept = static_cast<uint8_t*>(m_mm->Malloc(extra.size(), 0));
    ASSERT_NE(kept, nullptr);
    std::memcpy(kept, extra.data(), extra.size());
    m_fs->*VolumeAccess::kExtra = kept;  // the volume frees it
    m_fs->*VolumeAccess::kExtraBytes = uint32_t(extra.size());
    m_fs->*VolumeAccess::kExtraCount = 2;

    const uint8_t restart[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, restart, 5, nullptr), api::kOk);
    const std::vector<uint8_t> r = Location(0);
    EXPECT_EQ(Le32(r, 0x90), 15u);
    EXPECT_EQ(Le32(r, 0x58), 0xD8u);
    EXPECT_EQ(Le32(r, 0x94), 0x140u);
    EXPECT_EQ(Le32(r, 0x88), 0x688u);
    EXPECT_EQ(Le32(r, 0x8C), 5u);
    EXPECT_EQ(std::memcmp(r.data() + 0x688, restart, 5), 0);
    EXPECT_EQ(r[0x68D], 0) << "the restart data is padded to 8 bytes";
    // Reference 13 right after the padded data, 14 at the next multiple of 8.
    EXPECT_EQ(Le32(r, 0x94 + 4 * 13), 0x690u);
    EXPECT_EQ(Le32(r, 0x94 + 4 * 14), 0x6C0u);
    EXPECT_EQ(std::memcmp(r.data() + 0x690, extra.data(), 48), 0);
    EXPECT_EQ(std::memcmp(r.data() + 0x6C0, extra.data() + 48, 60), 0);
    EXPECT_TRUE(Verifies(r, m_locations[0]));

    // Without data the fields say none.
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    const std::vector<uint8_t> s = Location(1);
    EXPECT_EQ(Le32(s, 0x88), 0u);
    EXPECT_EQ(Le32(s, 0x8C), 0u);
    EXPECT_EQ(Le32(s, 0x94 + 4 * 13), 0x688u);
}

TEST_P(CheckpointTest, RestartDataThatDoesNotFitIsRefusedAndNothingWritten) {
    std::vector<uint8_t> big(m_fs->GetClusterSize(), 0xAB);
    EXPECT_NE(
        m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, big.data(), uint32_t(big.size()), nullptr),
        api::kOk);
    EXPECT_TRUE(IsZero(Location(0)));
    EXPECT_TRUE(IsZero(Location(1)));
    EXPECT_EQ(m_fs->GetNextCheckpointIndex(), 0u);
    EXPECT_EQ(m_fs->CheckpointLocation(0).Failed, 1);
}

TEST_P(CheckpointTest, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        bool readOnlyMount;
        bool started;
        uint32_t mode;
        Result expected;
    };
    const Case cases[] = {
        {"read-only mount", true, true, kRefs3CkptWriteRecord, api::kOk},
        {"read-only mount, trees only", true, true, kRefs3CkptReleasePins, api::kOk},
        {"read-only mount, closing", true, true, 0xE, api::kOk},
        {"not started, record", false, false, kRefs3CkptWriteRecord, api::kNtVolumeDismounted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> before = m_kit->vol.image;
        const int64_t writes = m_kit->vol.device->writes;
        m_fs->SetReadOnlyMount(c.readOnlyMount);
        SetStarted(m_fs, c.started);
        EXPECT_EQ(m_fs->Checkpoint(m_ctx, c.mode, nullptr, 0, nullptr), c.expected);
        EXPECT_EQ(m_kit->vol.device->writes, writes);
        EXPECT_TRUE(m_kit->vol.image == before);
        EXPECT_EQ(m_fs->GetNextCheckpointIndex(), 0u);
        m_fs->SetReadOnlyMount(false);
        m_fs->SetReadOnly(false);
        SetStarted(m_fs, true);
    }
    // Not started, without a record: the trees may go out, no record does.
    SetStarted(m_fs, false);
    EXPECT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptReleasePins, nullptr, 0, nullptr), api::kOk);
    EXPECT_TRUE(IsZero(Location(0)));
    EXPECT_TRUE(IsZero(Location(1)));
    SetStarted(m_fs, true);
    // A read-only volume's flush and rewrite write nothing either.
    m_fs->SetReadOnlyMount(true);
    const int64_t writes = m_kit->vol.device->writes;
    EXPECT_EQ(m_fs->RefsFlushVolume(m_ctx, 3), api::kOk);
    EXPECT_EQ(m_fs->RewriteCheckpointRecord(m_ctx), api::kOk);
    EXPECT_EQ(m_fs->RefsCheckpointVolume(m_ctx, true, false, true, nullptr), api::kOk);
    EXPECT_EQ(m_kit->vol.device->writes, writes);
    m_fs->SetReadOnlyMount(false);
    m_fs->SetReadOnly(false);
}

TEST_P(CheckpointTest, AClosingCheckpointWritesNoRecordAndStopsWrites) {
    // Mode 14: the trees, no record, then the failed state.
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, 0xE, nullptr, 0, nullptr), api::kOk);
    EXPECT_TRUE(IsZero(Location(0)));
    EXPECT_TRUE(IsZero(Location(1)));
    EXPECT_TRUE(m_fs->IsMetadataWriteFailed());
    EXPECT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr),
              api::kNtVolumeDismounted);
    EXPECT_TRUE(IsZero(Location(0)));
}

TEST_P(CheckpointTest, AFailedRecordWriteKeepsTheLocationAndFailsTheVolume) {
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    const std::vector<uint8_t> good = Location(0);
    m_kit->vol.device->allowed = m_kit->vol.device->writes;  // every write from now fails
    const Result status = m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr);
    EXPECT_NE(status, api::kOk);
    EXPECT_EQ(m_fs->GetNextCheckpointIndex(), 1u) << "a failed write does not advance";
    EXPECT_EQ(m_fs->CheckpointLocation(1).Failed, 1);
    EXPECT_EQ(m_fs->CheckpointLocation(1).Durable, 0);
    EXPECT_TRUE(m_fs->IsMetadataWriteFailed());
    EXPECT_EQ(Location(0), good) << "the last good record stays";
}

TEST_P(CheckpointTest, AFailedDeviceFlushWritesNoRecord) {
    // The tree pages cannot be made durable: no record may name them.
    m_kit->vol.device->cutFlushes = true;
    m_kit->vol.device->allowed = m_kit->vol.device->writes;
    m_kit->vol.device->once = true;
    uint64_t offset = 0;
    uint8_t byte = 0;
    (void)m_fs->ReadWriteBytes(offset, 1, &byte, RwCmdWrite);  // the cut
    m_kit->vol.device->once = false;
    m_kit->vol.device->allowed = INT64_MAX;
    EXPECT_NE(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    EXPECT_TRUE(IsZero(Location(0)));
    EXPECT_TRUE(IsZero(Location(1)));
    EXPECT_EQ(m_fs->GetNextCheckpointIndex(), 0u);
    EXPECT_TRUE(m_fs->IsMetadataWriteFailed());
}

TEST_P(CheckpointTest, FreedClustersAreHeldUntilTheNextCheckpoint) {
    SmsCheckpointContext* collecting = m_fs->GetCurrentCheckpointContext();
    ASSERT_NE(collecting->FreedClusters, nullptr);
    ASSERT_EQ(collecting->FreedClusters->AddRange(m_ctx, RANGE{100, 4}, nullptr, 0, 0, 0, false,
                                                  nullptr, nullptr),
              api::kOk);
    collecting->FreedClusterTotal = 4;
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    // Checkpoint 1 went to location 0, which now holds the frees back.
    SmsCheckpointLocation& first = m_fs->CheckpointLocation(0);
    EXPECT_EQ(first.Durable, 1);
    EXPECT_EQ(first.State.FreedClusterTotal, 4u);
    EXPECT_TRUE(first.State.FreedClusters->IsRangeMapped(RANGE{100, 4}));
    EXPECT_EQ(collecting->FreedClusterTotal, 0u);
    EXPECT_FALSE(collecting->FreedClusters->IsRangeMapped(RANGE{100, 4}));

    // Checkpoint 2 releases them before its own record.
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    EXPECT_EQ(first.Durable, 0);
    EXPECT_EQ(first.FlushPending, 0);
    EXPECT_EQ(first.State.FreedClusterTotal, 0u);
    EXPECT_FALSE(first.State.FreedClusters->IsRangeMapped(RANGE{100, 4}));
    EXPECT_EQ(m_fs->CheckpointLocation(1).Durable, 1);
}

TEST_P(CheckpointTest, FreedClustersOfAFailedCheckpointStayHeld) {
    SmsCheckpointContext* collecting = m_fs->GetCurrentCheckpointContext();
    ASSERT_EQ(collecting->FreedClusters->AddRange(m_ctx, RANGE{200, 2}, nullptr, 0, 0, 0, false,
                                                  nullptr, nullptr),
              api::kOk);
    collecting->FreedClusterTotal = 2;
    m_kit->vol.device->allowed = m_kit->vol.device->writes;
    EXPECT_NE(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    // Carried to the context that collects next: nothing is given back.
    uint64_t held = 0;
    bool mapped = false;
    for (uint32_t i = 0; i < 2; ++i) {
        held += m_fs->CheckpointContext(i).FreedClusterTotal;
        mapped = mapped || m_fs->CheckpointContext(i).FreedClusters->IsRangeMapped(RANGE{200, 2});
    }
    EXPECT_EQ(held, 2u);
    EXPECT_TRUE(mapped);
}

TEST_P(CheckpointTest, BoundTreesThatStayQueuedEndTheLoopWithAStatus) {
    auto* composite = m_kit->composite;
    auto* owner = new (m_mm) CountingTable(composite);
    ASSERT_NE(owner, nullptr);
    SmsBindable set(m_mm);
    set.m_owner = owner;
    SmsBoundSetList& list = m_fs->CheckpointContext(0).BoundSets;
    list.MemoryManager = m_mm;
    ASSERT_EQ(list.Append(&set), api::kOk);
    // The update never takes its set off the list: bounded, then a status.
    EXPECT_EQ(m_fs->UpdateTreesBoundToCheckpoint(m_ctx), api::kNtUnsuccessful);
    EXPECT_GE(owner->updates, 2);
    EXPECT_LE(owner->updates, 4);
    EXPECT_EQ(owner->lastMode, 1u);
    EXPECT_NE(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    EXPECT_TRUE(IsZero(Location(0)));
    // One that does leaves the list empty after one update.
    owner->updates = 0;
    owner->dequeueFrom = &list;
    owner->set = &set;
    EXPECT_EQ(m_fs->UpdateTreesBoundToCheckpoint(m_ctx), api::kOk);
    EXPECT_EQ(owner->updates, 1);
    EXPECT_TRUE(list.Empty());

    // The lazy write drains the volume's queue the same way.
    SmsBoundSetList& queued = m_fs->QueuedBoundSets();
    queued.MemoryManager = m_mm;
    ASSERT_EQ(queued.Append(&set), api::kOk);
    owner->updates = 0;
    owner->dequeueFrom = nullptr;
    EXPECT_EQ(m_fs->LazyWrite(m_ctx), api::kNtUnsuccessful);
    owner->dequeueFrom = &queued;
    EXPECT_EQ(m_fs->LazyWrite(m_ctx), api::kOk);
    EXPECT_TRUE(queued.Empty());
    owner->Release();
}

TEST_P(CheckpointTest, SmallEntries) {
    EXPECT_EQ(m_fs->AddTableToCheckpoint(m_kit->table), api::kNtNotSupported);
    // A full log that a flush cannot relieve.
    EXPECT_EQ(m_fs->OnFullLog(m_ctx), api::kErrFormatLimit);
    // vFlush with 0x10: two checkpoints, the second recording its context
    // when asked.
    bool recorded = false;
    EXPECT_EQ(m_fs->vFlush(m_ctx, 0x91, nullptr, 0, &recorded), api::kOk);
    EXPECT_TRUE(recorded);
    EXPECT_EQ(m_fs->GetLastCheckpointContext(), m_fs->GetCurrentCheckpointContext());
    EXPECT_FALSE(IsZero(Location(0)));
    EXPECT_FALSE(IsZero(Location(1)));
    // Two from the full log's flush, two from vFlush.
    EXPECT_EQ(m_fs->GetCheckpointTotal(), 4u);

    // The volume's checkpoint entry: the second checkpoint records its
    // context when both the record-context and second-only flags are given.
    recorded = false;
    EXPECT_EQ(m_fs->RefsCheckpointVolume(m_ctx, true, false, true, &recorded), api::kOk);
    EXPECT_TRUE(recorded);
    EXPECT_EQ(m_fs->GetCheckpointTotal(), 6u);
    recorded = true;
    EXPECT_EQ(m_fs->RefsCheckpointVolume(m_ctx, false, false, false, &recorded), api::kOk);
    EXPECT_FALSE(recorded);

    // A final checkpoint (0x20 with a second one asked) clears the started
    // mark: no record may be written after it.
    EXPECT_EQ(m_fs->vFlush(m_ctx, 0x31, nullptr, 0, nullptr), api::kOk);
    EXPECT_FALSE(m_fs->IsStarted());
    EXPECT_NE(m_fs->GetVolumeOptions() & kRefs3OptionFinalCheckpoint, 0u);
    EXPECT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr),
              api::kNtVolumeDismounted);
}

TEST_P(CheckpointTest, TheRewriteAtMountCopiesTheRecordToTheOtherLocation) {
    ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    const std::vector<uint8_t> first = Location(0);
    // The mount read location 0 and chose it: the rewrite goes to 1.
    std::memcpy(m_fs->GetCheckpointRecord(), first.data(), first.size());
    ASSERT_EQ(m_fs->GetNextCheckpointIndex(), 1u);
    const int64_t flushes = m_kit->vol.device->flushes;
    ASSERT_EQ(m_fs->RewriteCheckpointRecord(m_ctx), api::kOk);
    EXPECT_EQ(m_kit->vol.device->flushes, flushes + 1);
    std::vector<uint8_t> copy = Location(1);
    EXPECT_TRUE(Verifies(copy, m_locations[1]));
    EXPECT_EQ(Le64(copy, 0x10), Le64(first, 0x10));
    // Past the header and the self reference both hold the same record.
    EXPECT_EQ(std::memcmp(copy.data() + 0x50, first.data() + 0x50, 0xD0 - 0x50), 0);
    EXPECT_EQ(std::memcmp(copy.data() + 0x138, first.data() + 0x138, copy.size() - 0x138), 0);
    EXPECT_EQ(m_fs->GetNextCheckpointIndex(), 0u);

    // A self reference that cannot hold a checksum is refused unwritten.
    uint8_t* record = m_fs->GetCheckpointRecord();
    const uint32_t shortLength = 39;
    std::memcpy(record + 0x5C, &shortLength, 4);
    const std::vector<uint8_t> before = Location(0);
    EXPECT_EQ(m_fs->RewriteCheckpointRecord(m_ctx), api::kNtInternalError);
    EXPECT_EQ(Location(0), before);
    const uint32_t outside = m_fs->GetClusterSize();
    const uint32_t length = 0x68;
    std::memcpy(record + 0x5C, &length, 4);
    std::memcpy(record + 0x58, &outside, 4);
    EXPECT_EQ(m_fs->RewriteCheckpointRecord(m_ctx), api::kNtInternalError);
    EXPECT_EQ(Location(0), before);
}

TEST_P(CheckpointTest, RunningOutOfMemoryWritesNoBadRecord) {
    // Each allocation in turn refused: a checkpoint either completes or
    // fails with a status and writes nothing a mount would take; the next
    // one, with memory back, writes a good record.
    refs3_test::GateMemory& gate = m_kit->vol.memory;
    bool completed = false;
    int refusals = 0;
    for (int64_t allow = 0; allow < 200 && !completed; ++allow) {
        SCOPED_TRACE(allow);
        // Something to write each round.
        uint64_t key = uint64_t(allow);
        const std::string value(32, 'v');
        const CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
        ASSERT_EQ(m_kit->table->AddToIndex(m_ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0),
                  api::kOk);
        ASSERT_EQ(m_ctx->Commit(), api::kOk);
        const uint32_t next = m_fs->GetNextCheckpointIndex();
        const std::vector<uint8_t> before = Location(next);
        gate.allow = allow;
        const Result st = m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr);
        gate.allow = -1;
        completed = st == api::kOk && gate.refused == 0;
        refusals += gate.refused != 0 ? 1 : 0;
        if (st != api::kOk) {
            EXPECT_EQ(Location(next), before) << "a failed checkpoint wrote its record";
            EXPECT_EQ(m_fs->GetNextCheckpointIndex(), next);
        }
        gate.refused = 0;
        ASSERT_FALSE(m_fs->IsMetadataWriteFailed())
            << "running out of memory is not a failed write";
        const uint32_t to = m_fs->GetNextCheckpointIndex();
        ASSERT_EQ(m_fs->Checkpoint(m_ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
        EXPECT_TRUE(Verifies(Location(to), m_locations[to]));
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(refusals, 0) << "no allocation was refused: nothing was walked";
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, CheckpointTest, ::testing::Values(4096u, 65536u));

}  // namespace
