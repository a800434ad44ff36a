// The tree update's rules as tables: view generations, verb decisions,
// write-list sorting; queueing; the delete queues and their roll-back;
// triage of a corrupt child and the unrecoverable-metadata report.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_treeupdate_internal.h"
#include "vozd/src/refs/refs3/tests/schema_tables_kit.h"
#include "vozd/src/refs/refs3/tests/update_kit.h"

namespace {

using namespace VOZD;
using update_test::Model;
using update_test::NameTable;
using update_test::ValueOf;

// Adding one to 0xFFFFFFFF wraps to 0, and adding one to 0 gives 1. Both results are values a
// generation may not take, so each must come out as 2. The last pair shows that 0xFFFFFFFF itself
// is still a valid generation, so the wrap happens one step later and not at 0xFFFFFFFE.
TEST(UpdateRules, ViewGenerationSkipsZeroAndOne) {
    const struct {
        uint32_t from;
        uint32_t to;
    } cases[] = {{0xFFFFFFFFu, 2}, {0, 2}, {1, 2}, {2, 3}, {5, 6}, {0xFFFFFFFEu, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        EXPECT_EQ(CmsBPlusTable::NextViewGeneration(c.from), c.to) << c.from;
    }
}

TEST(UpdateRules, VerbDecisions) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t verb;
        // The table below fills these by position, so two swapped columns would still compile.
        // Keep this order in step with the rows and with the assignments in the loop.
        bool base, abandoned, gone, owner, ownerAbove, damaged, entryDeleted;
        bool want;
    };
    // The number that opens a case name is the update flags down to "4 write", and the verb from
    // the object-table rows on. "2 class 1 owner" is flags 2 with verb 9 on a healthy volume for
    // the owner, and must run; "2 damaged" is verb 2 with flags 1 on a damaged table, and must
    // not.
    const Case cases[] = {
        // Plan mode 1: write, checksum, pre-free while healthy and not gone.
        {"1 write", 1, 0, true, false, false, false, false, false, false, true},
        {"1 write failed volume", 1, 0, false, false, false, false, false, false, false, false},
        {"1 write abandoned", 1, 0, true, true, false, false, false, false, false, false},
        {"1 write gone", 1, 0, true, false, true, false, false, false, false, false},
        {"1 class 1 verb", 1, 3, true, false, false, true, false, false, false, false},
        // Mode 2: only tables below the owner, never the owner itself.
        {"2 write owner", 2, 0, true, false, false, true, false, false, false, false},
        {"2 write under owner", 2, 0, true, false, false, false, true, false, false, false},
        {"2 write other", 2, 0, true, false, false, false, false, false, false, true},
        {"2 class 1 owner", 2, 9, true, false, false, true, false, false, false, true},
        {"3 class 1 not owner", 3, 3, true, false, false, false, false, false, false, false},
        {"6 class 0", 6, 1, true, false, false, false, false, false, false, false},
        {"6 class 1", 6, 3, false, false, false, false, false, false, false, true},
        {"7 class 1", 7, 3, false, false, false, false, false, false, false, true},
        {"0 write", 0, 0, true, false, false, false, false, false, false, false},
        {"4 write", 4, 0, true, false, false, false, false, false, false, false},
        // Object-table row: with flag 1 whatever the owner; without it not
        // for the owner nor with flag 4.
        {"2 with flag 1 owner", 1, 2, true, false, false, true, false, false, false, true},
        {"2 damaged", 1, 2, true, false, false, false, false, true, false, false},
        {"2 without flag 1 owner", 2, 2, true, false, false, true, false, false, false, false},
        {"2 flag 4", 6, 2, true, false, false, false, false, false, false, false},
        // Freeing the pages of a deleted table: whenever the volume is healthy.
        {"8 deleted entry", 2, 8, true, false, false, true, false, false, true, true},
        {"8 deleted, failed volume", 2, 8, false, false, false, false, false, false, true, false},
        {"7 gone", 1, 7, true, false, true, false, false, false, false, false},
        {"7 live", 1, 7, true, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        // Fresh inputs for each case, so nothing carries over from the row before, and
        // BoundSetSize and AlwaysOptimize, which the table has no columns for, keep their
        // defaults.
        SmsVerbInputs in;
        in.UpdateFlags = c.flags;
        in.Base = c.base;
        in.Abandoned = c.abandoned;
        in.Gone = c.gone;
        in.Owner = c.owner;
        in.OwnerAbove = c.ownerAbove;
        in.Damaged = c.damaged;
        in.EntryDeleted = c.entryDeleted;
        EXPECT_EQ(Refs3VerbDecision(in, c.verb), c.want) << c.name;
    }
    // Optimizing runs only when asked for or at a bound-set size of 5.
    SmsVerbInputs in;
    EXPECT_FALSE(Refs3VerbDecision(in, 6));
    in.BoundSetSize = 5;
    EXPECT_TRUE(Refs3VerbDecision(in, 6));
    // Back below 5, so that the true result can come from AlwaysOptimize alone.
    in.BoundSetSize = 4;
    in.AlwaysOptimize = true;
    EXPECT_TRUE(Refs3VerbDecision(in, 6));
}

// Lists of up to 99 pages are sorted by first cluster; longer ones stay in
// the order they were filled.
TEST(UpdateRules, WriteListsSortUpTo99Pages) {
    // 99 is the last count that is sorted and 100 the first that is not. These numbers are
    // literals while the check below uses kRefs3SortedWriteListMax, so a new limit needs new
    // counts here to keep both sides of it covered.
    for (uint32_t count : {1u, 2u, 98u, 99u, 100u, 150u}) {
        // Sized once and never grown: the plan's list links these elements by address, and a
        // reallocation would leave its pointers dangling.
        std::vector<SmsPage> pages(count);
        std::memset(static_cast<void*>(pages.data()), 0, sizeof(SmsPage) * count);
        SmsWritePlan plan;
        for (uint32_t i = 0; i < count; ++i) {
            // Gives 1000, 1004, 994, 998, 988 and so on: neither rising nor falling, so a list
            // left unsorted or merely reversed is noticed from three pages on. No two values are
            // equal, because 7 is not a multiple of 3, and the lowest for 150 pages is 556, so
            // nothing wraps below zero.
            pages[i].RealTuple.Lcn[0] = 1000 - i * 3 + (i % 2) * 7;
            Refs3AppendToPlanList(plan.WriteList, &pages[i], false);
            // The append is given the list and not the plan, so the page count has to be kept in
            // step by hand.
            ++plan.PagesToWrite;
        }
        CmsBPlusTable::SortWritePlanList(&plan, 1);
        std::vector<uint64_t> order;
        SmsPage* previous = nullptr;
        for (SmsPage* p = plan.WriteList.First; p != nullptr; p = p->WriteLink.Next) {
            // Sorting relinks the pages, so the backward links are checked along with the forward
            // ones. After the loop `previous` is the tail, which Last must name.
            EXPECT_EQ(p->WriteLink.Prev, previous);
            previous = p;
            order.push_back(p->RealTuple.Lcn[0]);
        }
        // Fatal, because the loop for long lists indexes `order` up to `count`.
        ASSERT_EQ(order.size(), count);
        EXPECT_EQ(plan.WriteList.Last, previous);
        if (count <= kRefs3SortedWriteListMax) {
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << count;
        } else {
            // The array still has the fill order, since sorting changes links and does not move
            // pages.
            for (uint32_t i = 0; i < count; ++i) {
                EXPECT_EQ(order[i], pages[i].RealTuple.Lcn[0]) << count;
            }
        }
    }
}

// Queueing a table once: a second request changes nothing; the durable
// flag marks it; without memory it fails, or (tolerated) leaves it unqueued.
TEST(UpdateRules, EnqueueOnceAndWithoutMemory) {
    NameTable t(4096, 0);
    ASSERT_TRUE(t.Start());
    // This first update clears whatever starting the table queued, so the zero marker and zero
    // count below are a known starting point.
    ASSERT_EQ(t.UpdateTree(), api::kOk);
    CmsBPlusTable* table = t.table();
    SmsBindable* set = table->Bindable();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(table->TreeUpdateMarker(), 0u);
    EXPECT_EQ(set->m_dirtyTables.Count, 0u);

    t.kit.vol.memory.allow = 0;
    EXPECT_EQ(table->EnqueueTreeUpdate(t.ctx(), 0), api::kErrNoMemory);
    // The tolerant call returns kOk although the table was not queued, so its status alone does
    // not tell a caller that an update is pending; the count checked below does.
    EXPECT_EQ(table->EnqueueTreeUpdate(t.ctx(), kRefs3EnqueueTolerateNoMemory), api::kOk);
    t.kit.vol.memory.allow = -1;
    EXPECT_EQ(set->m_dirtyTables.Count, 0u);

    ASSERT_EQ(table->EnqueueTreeUpdate(t.ctx(), kRefs3EnqueueDurable), api::kOk);
    EXPECT_NE(table->TreeUpdateMarker(), 0u);
    EXPECT_TRUE(table->IsDurableMarked());
    // Taken after the first successful request, so the comparison below shows that repeated
    // requests do not raise the list head's pending count either.
    const uint32_t pending = set->ListHead()->m_pendingCount;
    ASSERT_EQ(table->EnqueueTreeUpdate(t.ctx(), kRefs3EnqueueDurable), api::kOk);
    // A repeat without the durable flag is also absorbed: the set still holds one entry.
    ASSERT_EQ(table->EnqueueTreeUpdate(t.ctx(), 0), api::kOk);
    EXPECT_EQ(set->m_dirtyTables.Count, 1u);
    EXPECT_EQ(set->ListHead()->m_pendingCount, pending);
    bool written = false;
    ASSERT_EQ(t.UpdateTree(&written), api::kOk);
    EXPECT_FALSE(table->IsDurableMarked());
    EXPECT_EQ(set->m_dirtyTables.Count, 0u);
}

// A checkpoint-mode update carries the checkpoint's token or none; any
// other token does nothing.
TEST(UpdateRules, CheckpointTokenMustMatch) {
    NameTable t(4096, 0);
    ASSERT_TRUE(t.Start());
    // The committed row queues the table, so both calls below have something they could write.
    ASSERT_EQ(t.Insert(1, ValueOf(1, 8, 1)), api::kOk);
    ASSERT_EQ(t.Commit(), api::kOk);
    SmsCheckpointContext checkpoint;
    ASSERT_EQ(checkpoint.Init(t.kit.mm(), 14), api::kOk);
    const int64_t writes = t.kit.vol.device->writes;
    // Starts as true, so the false expected after the refused call proves that the call itself
    // cleared it.
    bool written = true;
    EXPECT_EQ(t.table()->UpdateBoundTrees(t.ctx(), &checkpoint, 1, &written, nullptr, 7),
              api::kNtUnsuccessful);
    EXPECT_FALSE(written);
    EXPECT_EQ(t.kit.vol.device->writes, writes);
    // The refusal leaves the table queued, which is why the next call, with the same context and
    // the right token, still finds work and writes.
    EXPECT_NE(t.table()->TreeUpdateMarker(), 0u);
    EXPECT_EQ(t.table()->UpdateBoundTrees(t.ctx(), &checkpoint, 1, &written, nullptr,
                                          kRefs3CheckpointToken),
              api::kOk);
    EXPECT_TRUE(written);
}

// A ring of bound sets whose heads never settle ends with a status.
TEST(UpdateRules, DrainEndsOnARingThatDoesNotSettle) {
    NameTable t(4096, 0);
    ASSERT_TRUE(t.Start());
    // The untouched set drains normally, so the failure below comes from the ring alone.
    EXPECT_EQ(t.table()->DrainBoundTrees(t.ctx()), api::kOk);
    SmsBindable* set = t.table()->Bindable();
    SmsBindable other(t.kit.mm());
    SmsBindable* savedHead = set->m_head;
    // Each set now names the other as its head. Following heads goes from `set` to `other` and
    // back without reaching one that is its own head, so the drain has to stop by itself and
    // return a status.
    set->m_head = &other;
    other.m_head = set;
    EXPECT_EQ(t.table()->DrainBoundTrees(t.ctx()), api::kNtCorruptTable);
    // `other` is a local that is destroyed before the table, so the table's set must stop pointing
    // at it before the test ends.
    set->m_head = savedHead;
    other.m_head = &other;
}

// Releases go to the owner's current queue with an undo record: skipped
// ones leave nothing, count-only ones only the total; an abort takes both
// forms back, a commit keeps them.
TEST(UpdateRules, DeleteQueueReleasesAndTheirRollBack) {
    NameTable t(4096, 0);
    ASSERT_TRUE(t.Start());
    CmsBPlusTable* table = t.table();
    EXPECT_EQ(table->DeleteQueueOwner(), table);
    // A reference and not a copy, so each check below reads the queue as the last call left it.
    const SmsDeleteQueues& queues = table->DeleteQueues();

    // The last argument asks for the skip: the call succeeds, but there is no undo record and the
    // total does not move.
    ASSERT_EQ(table->AddToDeleteQueue(t.ctx(), RANGE{500, 4}, false, true), api::kOk);
    EXPECT_EQ(t.ctx()->UndoList, nullptr);
    EXPECT_EQ(queues.Current.Total, 0u);

    // The third argument makes the release count-only: the total grows by 3 while clusters 600 to
    // 602 are not mapped.
    ASSERT_EQ(table->AddToDeleteQueue(t.ctx(), RANGE{600, 3}, true, false), api::kOk);
    EXPECT_EQ(queues.Current.Total, 3u);
    // The map may not exist yet, because nothing has been mapped so far. From the first mapped
    // range on it is required to be there.
    EXPECT_TRUE(queues.Current.Map == nullptr || !queues.Current.Map->IsRangeMapped(RANGE{600, 3}));
    ASSERT_EQ(table->AddToDeleteQueue(t.ctx(), RANGE{700, 2}, false, false), api::kOk);
    EXPECT_EQ(queues.Current.Total, 5u);
    ASSERT_NE(queues.Current.Map, nullptr);
    EXPECT_TRUE(queues.Current.Map->IsRangeMapped(RANGE{700, 2}));
    // Undoes both releases together, taking the total from 3 + 2 = 5 back to 0. The map object
    // survives and just loses its range, so it can be read again below.
    ASSERT_EQ(t.Abort(), api::kOk);
    EXPECT_EQ(queues.Current.Total, 0u);
    EXPECT_FALSE(queues.Current.Map->IsRangeMapped(RANGE{700, 2}));

    ASSERT_EQ(table->AddToDeleteQueue(t.ctx(), RANGE{800, 2}, false, false), api::kOk);
    ASSERT_EQ(t.Commit(), api::kOk);
    EXPECT_EQ(queues.Current.Total, 2u);
    EXPECT_TRUE(queues.Current.Map->IsRangeMapped(RANGE{800, 2}));
    // No memory for the undo record: nothing queued.
    t.kit.vol.memory.allow = 0;
    // A failed call must leave total and map as they were, or the queue would hold a release that
    // no abort could take back.
    EXPECT_EQ(table->AddToDeleteQueue(t.ctx(), RANGE{900, 1}, false, false), api::kErrNoMemory);
    t.kit.vol.memory.allow = -1;
    EXPECT_EQ(queues.Current.Total, 2u);
    EXPECT_FALSE(queues.Current.Map->IsRangeMapped(RANGE{900, 1}));
    ASSERT_EQ(t.Commit(), api::kOk);

    // The merge moves the committed release of 2 clusters, total and mapping alike, from the
    // current queue to the previous generation and leaves the current total at 0.
    ASSERT_EQ(table->MergeDeleteQueueIntoPreviousGeneration(t.ctx()), api::kOk);
    EXPECT_EQ(queues.Current.Total, 0u);
    EXPECT_EQ(queues.PreviousCurrent.Total, 2u);
    EXPECT_TRUE(queues.PreviousCurrent.Map->IsRangeMapped(RANGE{800, 2}));
}

TEST(UpdateRules, UnrecoverableMetadataMarksTheVolume) {
    refs3_test::Volume v;
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
    const SmsBigIdentifier id{0x600, 0};
    v.fs->NotifyUnrecoverableMetadata(api::kNtCorruptTable, 1234, &id);
    // A report may come without an identifier. It still raises the count, so two reports give 2
    // although the volume flag is set just once.
    v.fs->NotifyUnrecoverableMetadata(api::kNtFailoverFailed, 0, nullptr);
    EXPECT_NE(v.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
    EXPECT_EQ(v.fs->GetUnrecoverableMetadataCount(), 2u);
    EXPECT_NE(v.services.Lines().find("1234"), std::string::npos) << v.services.Lines();
    // The report writes nothing.
    EXPECT_EQ(v.device->writes, 0);
}

// Without a repair the triage reports and keeps every row; with one the
// entry that leads to the corrupt child goes and the table is marked
// damaged.
TEST(UpdateRules, TriageDropsRowsOnlyWhenARepairIsAsked) {
    NameTable t(4096, 60);
    ASSERT_TRUE(t.Start());
    Model model;
    for (uint64_t k = 0; k < 300; ++k) {
        ASSERT_EQ(t.Insert(k, ValueOf(k, 24, 1)), api::kOk);
        model[k] = ValueOf(k, 24, 1);
    }
    ASSERT_EQ(t.Commit(), api::kOk);
    // The triage removes a parent's entry for a child, so the tree needs at least one level above
    // its leaves. The 60 letters of key padding make 300 rows enough for that.
    ASSERT_GE(t.table()->RootLevel(), 1);
    SmsTriageContextNonOpaque* triage = SmsTriageContextNonOpaque::Create(t.kit.mm());
    ASSERT_NE(triage, nullptr);
    // Name 0 is the lowest key, so the context points at the leftmost child. No page is really
    // damaged here; the context alone names the child as corrupt.
    const auto key = update_test::NameKey(t.pad, 0);
    std::memcpy(triage->Key, key.data(), std::min<size_t>(key.size(), sizeof(triage->Key)));
    // The same bound as the copy above, so the length never claims more bytes than Key holds.
    triage->KeyLength = uint32_t(std::min<size_t>(key.size(), sizeof(triage->Key)));
    triage->Level = 0;
    // Marks the level as given, since a Level of 0 alone could not be told from one left unset.
    triage->HasLevel = 1;
    triage->Location = 77;

    EXPECT_EQ(t.table()->TriageCorruptChild(t.ctx(), triage), api::kNtCorruptTable);
    EXPECT_NE(t.kit.vol.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
    EXPECT_EQ(t.kit.vol.fs->GetUnrecoverableMetadataCount(), 1u);
    t.ExpectRows(model, "after a triage without repair");
    // Reporting marks the volume for a check but not the table. The table's own corrupt flag
    // appears once a repair has dropped rows.
    EXPECT_EQ(t.table()->TableFlags() & kRefs3BtCorrupt, 0u);

    // The same context is used again with one more flag, so the different outcome comes from the
    // repair request alone.
    triage->Flags |= kRefs3TriageRepair;
    EXPECT_EQ(t.table()->TriageCorruptChild(t.ctx(), triage), api::kOk);
    EXPECT_NE(triage->State & kRefs3TriageResolved, 0u);
    EXPECT_NE(t.table()->TableFlags() & kRefs3BtCorrupt, 0u);
    const auto rows = t.Scan();
    EXPECT_LT(rows.size(), model.size());
    // Row 0 lay under the dropped entry and must be gone. The empty test comes first because
    // front() on an empty vector is undefined. How many rows go depends on how the child was
    // filled, so the test above asks just for fewer.
    EXPECT_FALSE(!rows.empty() && rows.front().first == 0);
    SmsTriageContextNonOpaque::Destroy(triage);
    ASSERT_EQ(t.Commit(), api::kOk);
}

// A triaged range runs from the end of the lower neighbour to the end of the upper bound. With
// {10, 5} and {100, 20} it starts at 10 + 5 = 15 and ends at 120, so its length is 105. A missing
// upper bound means the end of the volume, but a missing lower bound is an error unless the open
// flag is set.
TEST(UpdateRules, TriagedRanges) {
    NameTable t(4096, 0);
    ASSERT_TRUE(t.Start());
    const uint64_t end = t.kit.vol.fs->GetClusterCount();
    struct Case {
        const char* name;
        uint32_t flags;
        SmsTriageBound lower;
        SmsTriageBound upper;
        api::Result status;
        RANGE want;
    };
    // The third member of a bound says that it is present, so {} is a missing one. "inverted"
    // fails because the lower bound ends at 205, past the upper end of 120; "wrapping bound" fails
    // because the largest 64-bit start plus 2 overflows to 1.
    const Case cases[] = {
        {"open lower bound", kRefs3TriageLowerBoundOpen, {}, {100, 20, true}, api::kOk, {0, 120}},
        {"both bounds", 0, {10, 5, true}, {100, 20, true}, api::kOk, {15, 105}},
        {"no upper bound", 0, {10, 5, true}, {}, api::kOk, {15, end - 15}},
        {"open both", kRefs3TriageLowerBoundOpen, {}, {}, api::kOk, {0, end}},
        {"inverted", 0, {200, 5, true}, {100, 20, true}, api::kNtCorruptTable, {0, 0}},
        {"upper past the volume", 0, {10, 5, true}, {end, 1, true}, api::kNtCorruptTable, {0, 0}},
        {"lower missing", 0, {}, {100, 20, true}, api::kNtCorruptTable, {0, 0}},
        {"wrapping bound", 0, {~uint64_t{0}, 2, true}, {}, api::kNtCorruptTable, {0, 0}},
    };
    for (const Case& c : cases) {
        SmsTriageContextNonOpaque triage;
        triage.Flags = c.flags;
        triage.Lower = c.lower;
        triage.Upper = c.upper;
        // Starts as a value no case expects, so a failing call must really write the {0, 0} it is
        // checked for.
        RANGE got{1, 1};
        EXPECT_EQ(t.table()->GetTriagedRange(t.ctx(), &triage, &got), c.status) << c.name;
        EXPECT_EQ(got.Start, c.want.Start) << c.name;
        EXPECT_EQ(got.Length, c.want.Length) << c.name;
    }
}

}  // namespace

namespace {

// A tracked table's update leaves its new root reference in the volume's
// object table: added the first time, updated after; the row names
// exactly the root the table reopens from.
TEST(UpdateObjectTable, TrackedTableRecordsItsNewRoot) {
    NameTable t(4096, 60);
    ASSERT_TRUE(t.Start());
    CmsSchemaTable schemas(t.kit.mm(), t.kit.vol.fs);
    // The volume learns of the schema table, and its first phase runs, before the object table is
    // set up; the teardown at the end goes the other way.
    t.kit.vol.fs->SetSchemaTable(&schemas);
    ASSERT_EQ(schemas.InitializePhase1(t.ctx()), api::kOk);
    CmsObjectTable objects(t.kit.mm(), t.kit.vol.fs);
    t.kit.vol.fs->SetObjectTable(&objects);
    schema_test::RootReference first, second;
    ASSERT_EQ(objects.InitializeTable(t.ctx(), false, first.get(), second.get(), TierMediaAny),
              api::kOk);

    CmsBPlusTable* table = t.table();
    const SmsBigIdentifier id{0, 0x600};
    // The second half of this identifier, 0x600, is what the lookup in the loop uses to find the
    // table's row.
    ASSERT_EQ(table->Bindable()->SetIdentifier(&id, 0, nullptr, 0), api::kOk);
    table->SetTableFlags(kRefs3BtObjectTracked);
    Model model;
    for (uint32_t round = 0; round < 3; ++round) {
        // Rounds cover keys 0 to 149, 100 to 249 and 200 to 349. Each later round thus updates 50
        // existing rows and inserts 100 new ones, so the tree changes both ways before its root is
        // recorded again.
        for (uint64_t k = round * 100; k < round * 100 + 150; ++k) {
            const auto v = ValueOf(k, 24, round);
            if (model.count(k) != 0) {
                ASSERT_EQ(t.Update(k, v), api::kOk);
            } else {
                ASSERT_EQ(t.Insert(k, v), api::kOk);
            }
            model[k] = v;
        }
        ASSERT_EQ(t.Commit(), api::kOk);
        ASSERT_EQ(t.UpdateTree(), api::kOk) << round;
        schema_test::RootReference stored;
        ASSERT_EQ(objects.GetObjectRecordOfIdentifier(t.ctx(), 0x600, stored.get(),
                                                      sizeof(stored.bytes), nullptr, nullptr),
                  api::kOk)
            << round;
        // Read after the update, so this is the new root. The stored record may be longer than the
        // reference, so just its first reference.size() bytes are compared.
        const std::vector<uint8_t> reference = t.Reference();
        ASSERT_EQ(std::vector<uint8_t>(stored.bytes, stored.bytes + reference.size()), reference)
            << round;
        // Following that reference through the device's pages shows that the recorded root leads
        // to the rows of this round and not to an earlier tree.
        const update_test::DiskTree disk = t.WalkDevice(reference);
        ASSERT_TRUE(disk.ok);
        EXPECT_EQ(disk.rows, model);
        ASSERT_EQ(t.Commit(), api::kOk);
    }
    // Both tables are locals destroyed before `t`, so the volume must drop its pointers to them
    // first.
    objects.Shutdown();
    t.kit.vol.fs->SetObjectTable(nullptr);
    t.kit.vol.fs->SetSchemaTable(nullptr);
}

}  // namespace
