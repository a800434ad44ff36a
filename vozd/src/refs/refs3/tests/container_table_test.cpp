// The volume container table over B+ tables on the kit's volume: row
// layout, translation both ways, container creation and its counter, pins
// with overflow nodes, stationary holds, persistence at the checkpoint and
// reading back, deletion, and rows from disk that do not hold together.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/container_kit.h"

namespace VOZD {
namespace {

using container_test::ContainerKit;

uint32_t SlotBytes(uint32_t clusterSize) {
    // The stream checksum entry: CRC-32C on 4 KiB clusters, CRC-64 otherwise.
    return clusterSize == 4096 ? 4 : 8;
}

TEST(Refs3ContainerLayout, RowAndRootDataFields) {
    struct Field {
        size_t offset;
        size_t expected;
    };
    const Field fields[] = {
        {offsetof(SmsContainerRow, Number), 0},
        {offsetof(SmsContainerRow, KeyIndex), 8},
        {offsetof(SmsContainerRow, KeyKind), 12},
        {offsetof(SmsContainerRow, Version), 16},
        {offsetof(SmsContainerRow, Flags), 20},
        {offsetof(SmsContainerRow, Length), 24},
        {offsetof(SmsContainerRow, AllocatedClusters), 32},
        {offsetof(SmsContainerRow, AllocationCount), 40},
        {offsetof(SmsContainerRow, ExtentCount), 76},
        {sizeof(SmsContainerRow), 80},
        {sizeof(SmsContainerExtent), 16},
        {offsetof(SmsContainerRootData, Counter), 0},
        {offsetof(SmsContainerRootData, Limit), 8},
        {offsetof(SmsContainerRootData, ReservedClusters), 16},
        {sizeof(SmsContainerRootData), 32},
        {sizeof(SmsContainerKey), 16},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.offset, f.expected);
    }
}

// A new volume: root data counter 1 and the limit, rows of 96 + 16 C bytes
// (C: the stream checksum entry), containers of 64 MiB.
TEST(Refs3Container, NewTableRootDataAndRowSize) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        ContainerKit k(clusterSize, 2048);
        ASSERT_TRUE(k.ok());
        Result st = api::kOk;
        CmsVolumeContainer* c = k.Attach(false, &st);
        ASSERT_EQ(st, api::kOk);
        const uint32_t shift = clusterSize == 4096 ? 14 : 10;
        EXPECT_EQ(c->GetContainerShift(), shift);
        EXPECT_EQ(c->RootData().Counter, 1u);
        EXPECT_EQ(c->RootData().Limit, (uint64_t{1} << (61 - shift)) - 256);
        EXPECT_EQ(c->ChecksumSlotBytes(), SlotBytes(clusterSize));
        EXPECT_EQ(c->NewRowLength(), 96 + 16 * SlotBytes(clusterSize));
        EXPECT_EQ(c->RealSlotCount(), (2048u >> shift) + 1);
        EXPECT_EQ(c->MaxReservedContainers(), 2u) << "one storage tier";
        // The root data went into the table's root.
        void* data = nullptr;
        uint32_t length = 0;
        SmsLookupStack stack{};
        ASSERT_EQ(k.table->PinDataWithRoot(k.ctx(), false, &data, &length, &stack, false),
                  api::kOk);
        ASSERT_GE(length, 32u);
        SmsContainerRootData stored;
        std::memcpy(&stored, data, sizeof(stored));
        EXPECT_EQ(stored.Counter, 1u);
        EXPECT_EQ(stored.Limit, c->RootData().Limit);
        (void)k.ctx()->CleanupLookupStack(&stack);
    }
}

// With 4 KiB clusters the slot of real 0x4000 mapped to container 5: real
// 0x4003 is container cluster 0x28003, a long range is cut at the slot's
// end, and an unmapped slot without creation hands the range back.
TEST(Refs3Container, TranslationBothWays) {
    ContainerKit k(4096, 40000);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_TRUE(c->IsTranslating());
    const uint64_t five = 5;
    RANGE made;
    ASSERT_EQ(c->RealRangeToContainerRange(k.ctx(), RANGE{0x4000, 0x4000}, &made, true, &five),
              api::kOk);
    EXPECT_EQ(made.Start, 0x28000u);
    EXPECT_EQ(c->SlotContainer(1), 5u);

    struct Case {
        RANGE real;
        Result status;
        RANGE container;
    };
    const Case cases[] = {
        {{0x4003, 1}, api::kOk, {0x28003, 1}},
        {{0x4003, 0x10000}, api::kOk, {0x28003, 0x3FFD}},
        {{0x7FFF, 1}, api::kOk, {0x2BFFF, 1}},
        {{0x8001, 5}, api::kNtNotFoundList, {0x8001, 5}},  // slot 2: no container
    };
    for (const Case& t : cases) {
        RANGE out{};
        EXPECT_EQ(c->RealRangeToContainerRange(k.ctx(), t.real, &out, false, nullptr), t.status);
        EXPECT_EQ(out.Start, t.container.Start);
        EXPECT_EQ(out.Length, t.container.Length);
        if (t.status != api::kOk) {
            continue;
        }
        RANGE back{};
        ASSERT_EQ(c->ContainerRangeToRealRangeUnsafe(k.ctx(), out, &back), api::kOk);
        EXPECT_EQ(back.Start, t.real.Start);
        EXPECT_EQ(back.Length, out.Length);
    }
    EXPECT_EQ(c->ContainerNumberOf(0x28003), 5u);
    // The upper half of a window names no cluster.
    RANGE upper{};
    EXPECT_EQ(c->ContainerRangeToRealRangeUnsafe(k.ctx(), RANGE{0x28000 | 0x4003, 1}, &upper),
              api::kNtCorruptTable);
    EXPECT_EQ(c->FindLoaded(5)->RefCount, 0u);
    uint64_t number = 0;
    EXPECT_EQ(c->GetContainerIdFromRealRange(k.ctx(), RANGE{0x4003, 1}, &number), api::kOk);
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(c->GetContainerIdFromRealRange(k.ctx(), RANGE{0x8001, 1}, &number),
              api::kNtNotFoundList);

    // A tuple translates entry by entry up to its first zero.
    const LcnTuple tuple{{0x28003, 0x28004, 0, 0x28009}};
    LcnTuple real{{7, 7, 7, 7}};
    ASSERT_EQ(c->ContainerLcnTupleToRealLcnTupleUnsafe(k.ctx(), tuple, &real), api::kOk);
    EXPECT_EQ(real, (LcnTuple{{0x4003, 0x4004, 7, 7}}));
    // Translations give their pins back.
    EXPECT_EQ(c->FindLoaded(5)->RefCount, 0u);
}

// The counter: a free choice takes counter + 1; a wanted number at or above
// the counter moves it to W + 1, one below leaves it.
TEST(Refs3Container, CreationCounter) {
    ContainerKit k(65536, 8192);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    struct Step {
        uint64_t realStart;
        uint64_t wanted;  // 0: none
        uint64_t number;
        uint64_t counterAfter;
    };
    const Step steps[] = {
        {0x0010, 0, 2, 2},     // the first container of a new volume is 2
        {0x0400, 10, 10, 11},  // W at or above the counter
        {0x0800, 4, 4, 11},    // W below it
        {0x0C00, 0, 12, 12},   // after W = 10: W + 2
    };
    for (const Step& s : steps) {
        RANGE out;
        const uint64_t* wanted = s.wanted != 0 ? &s.wanted : nullptr;
        ASSERT_EQ(
            c->RealRangeToContainerRange(k.ctx(), RANGE{s.realStart, 0x10}, &out, true, wanted),
            api::kOk);
        EXPECT_EQ(c->ContainerNumberOf(out.Start), s.number);
        EXPECT_EQ(c->RootData().Counter, s.counterAfter);
        EXPECT_TRUE(c->RootDataChanged());
        // The row went into the table: its key, version and one extent.
        const std::vector<uint8_t> row = k.FindRow(k.table, s.number, 0, kRefs3ContainerKindRow);
        ASSERT_EQ(row.size(), c->NewRowLength());
        SmsContainerRow head;
        std::memcpy(&head, row.data(), sizeof(head));
        EXPECT_EQ(head.Number, s.number);
        EXPECT_EQ(head.Version, 1);
        EXPECT_EQ(head.ExtentCount, 1u);
        SmsContainerExtent extent;
        std::memcpy(&extent, row.data() + row.size() - 16, 16);
        if (s.wanted != 0) {
            // The real range itself, at the window start.
            EXPECT_EQ(extent.Start, s.realStart);
            EXPECT_EQ(extent.Length, 0x10u);
            EXPECT_EQ(out.Start, s.number << 11);
        } else {
            // The whole slot; the offset kept.
            EXPECT_EQ(extent.Start, s.realStart & ~uint64_t{0x3FF});
            EXPECT_EQ(extent.Length, 1024u);
            EXPECT_EQ(out.Start, (s.number << 11) | (s.realStart & 0x3FF));
        }
        EXPECT_EQ(head.Length, extent.Length);
    }
}

// Out of memory while making a container changes nothing: the slot stays
// unmapped and the counter where it was.
TEST(Refs3Container, CreationOutOfMemoryChangesNothing) {
    ContainerKit k(65536, 4096);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    for (int64_t allow = 0; allow < 64; ++allow) {
        k.kit.vol.memory.allow = allow;
        RANGE out;
        const Result st =
            c->RealRangeToContainerRange(k.ctx(), RANGE{0x400, 1}, &out, true, nullptr);
        k.kit.vol.memory.allow = -1;
        if (st == api::kOk) {
            EXPECT_EQ(c->SlotContainer(1), 2u);
            EXPECT_EQ(c->RootData().Counter, 2u);
            return;
        }
        EXPECT_EQ(c->SlotContainer(1), 0u) << "allow " << allow;
        EXPECT_EQ(c->RootData().Counter, 1u) << "allow " << allow;
        EXPECT_TRUE(k.FindRow(k.table, 2, 0, kRefs3ContainerKindRow).empty());
    }
    FAIL() << "never succeeded";
}

// Five containers pinned by one transaction: the fifth goes to the caller's
// node; pinned again without it, it is not in the overflow list and takes a
// node of its own. Every pin given back leaves no reference.
TEST(Refs3Container, PinsWithOverflowNodes) {
    ContainerKit k(65536, 8192);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    // Slots 0..7 hold containers 2..9.
    for (uint64_t slot = 0; slot < 8; ++slot) {
        ASSERT_EQ(c->SlotContainer(slot), slot + 2);
    }
    SmsContainerOverflowPinList node{};
    SmsContainer* e = nullptr;
    for (uint64_t n = 2; n <= 5; ++n) {
        ASSERT_EQ(c->PinContainer(k.ctx(), n, &e, &node), api::kOk);
        EXPECT_EQ(node.Container, nullptr) << "the four slots come first";
    }
    ASSERT_EQ(c->PinContainer(k.ctx(), 6, &e, &node), api::kOk);
    EXPECT_EQ(node.Container, e);
    EXPECT_EQ(c->OverflowNodeCount(), 0u);
    ASSERT_EQ(c->PinContainer(k.ctx(), 6, &e, nullptr), api::kOk);
    EXPECT_EQ(c->OverflowNodeCount(), 1u);
    EXPECT_EQ(e->RefCount, 2u);
    // A sixth and seventh go to overflow nodes; the seventh pinned twice.
    ASSERT_EQ(c->PinContainer(k.ctx(), 7, &e, nullptr), api::kOk);
    ASSERT_EQ(c->PinContainer(k.ctx(), 7, &e, nullptr), api::kOk);
    EXPECT_EQ(c->OverflowNodeCount(), 2u);
    EXPECT_EQ(e->RefCount, 1u) << "one reference per node, the node counts the pins";
    c->UnpinContainer(nullptr, k.ctx(), 7, nullptr);
    EXPECT_EQ(c->FindLoaded(7)->RefCount, 1u) << "still pinned after the first unpin";
    c->UnpinContainer(nullptr, k.ctx(), 7, nullptr);
    EXPECT_EQ(c->FindLoaded(7)->RefCount, 0u);
    // The caller's node first when it holds a container.
    c->UnpinContainer(nullptr, k.ctx(), 6, &node);
    EXPECT_EQ(node.Container, nullptr);
    EXPECT_EQ(c->FindLoaded(6)->RefCount, 1u);
    c->UnpinContainer(nullptr, k.ctx(), 6, nullptr);
    for (uint64_t n = 2; n <= 5; ++n) {
        c->UnpinContainer(nullptr, k.ctx(), n, nullptr);
    }
    // An emptied overflow node is taken again before a new one is made.
    for (uint64_t n = 2; n <= 5; ++n) {
        ASSERT_EQ(c->PinContainer(k.ctx(), n, &e, nullptr), api::kOk);
    }
    ASSERT_EQ(c->PinContainer(k.ctx(), 8, &e, nullptr), api::kOk);
    ASSERT_EQ(c->PinContainer(k.ctx(), 9, &e, nullptr), api::kOk);
    EXPECT_EQ(c->OverflowNodeCount(), 2u);
    for (uint64_t n : {2, 3, 4, 5, 8, 9}) {
        c->UnpinContainer(nullptr, k.ctx(), n, nullptr);
    }
    // Unpinning what nobody pinned is ignored.
    c->UnpinContainer(nullptr, k.ctx(), 3, nullptr);
    for (uint64_t n = 2; n <= 9; ++n) {
        EXPECT_EQ(c->FindLoaded(n)->RefCount, 0u) << n;
    }
    for (const SmsContainerPin& pin : k.ctx()->ContainerPins) {
        EXPECT_EQ(pin.Container, nullptr);
    }
    // The transaction's pins all go back at once too.
    ASSERT_EQ(
        c->PinContainerRangeForWrite(k.ctx(), LcnTuple{{2 << 11, 3 << 11, 0, 4 << 11}}, nullptr),
        api::kOk);
    EXPECT_EQ(c->FindLoaded(3)->RefCount, 1u);
    c->ReleaseTransactionPins(k.ctx());
    for (uint64_t n = 2; n <= 4; ++n) {
        EXPECT_EQ(c->FindLoaded(n)->RefCount, 0u) << n;
    }
    EXPECT_EQ(c->OverflowNodeCount(), 0u);
}

// Out of memory while loading an entry or making an overflow node: the
// pin fails and no reference is left behind.
TEST(Refs3Container, PinsOutOfMemory) {
    ContainerKit k(65536, 8192);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    SmsContainer* e = nullptr;
    for (uint64_t n = 2; n <= 5; ++n) {
        ASSERT_EQ(c->PinContainer(k.ctx(), n, &e, nullptr), api::kOk);
    }
    // Not loaded yet: every allocation count up to success.
    for (int64_t allow = 0;; ++allow) {
        ASSERT_LT(allow, 64);
        k.kit.vol.memory.allow = allow;
        const Result st = c->PinContainer(k.ctx(), 6, &e, nullptr);
        k.kit.vol.memory.allow = -1;
        if (st == api::kOk) {
            EXPECT_EQ(c->FindLoaded(6)->RefCount, 1u);
            break;
        }
        EXPECT_EQ(e, nullptr);
        SmsContainer* loaded = c->FindLoaded(6);
        EXPECT_TRUE(loaded == nullptr || loaded->RefCount == 0) << "allow " << allow;
        EXPECT_EQ(c->OverflowNodeCount(), 0u);
    }
    // Loaded, but no node for it.
    SmsContainer* seven = nullptr;
    ASSERT_EQ(c->GetContainerReference(k.ctx(), 7, &seven), api::kOk);
    c->ReleaseContainerReference(seven);
    k.kit.vol.memory.allow = 0;
    EXPECT_EQ(c->PinContainer(k.ctx(), 7, &e, nullptr), api::kErrNoMemory);
    k.kit.vol.memory.allow = -1;
    EXPECT_EQ(seven->RefCount, 0u);
    c->ReleaseTransactionPins(k.ctx());
    for (uint64_t n = 2; n <= 7; ++n) {
        EXPECT_EQ(c->FindLoaded(n)->RefCount, 0u) << n;
    }
}

// The pins of a transaction go back to their containers when it ends.
TEST(Refs3Container, PinsEndWithTheTransaction) {
    ContainerKit k(65536, 8192);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    CmsVolumeContainer* identity = k.fs()->GetVolumeContainer();
    k.fs()->SetVolumeContainer(c);
    SmsContainer* e = nullptr;
    for (uint64_t n = 2; n <= 8; ++n) {
        ASSERT_EQ(c->PinContainer(k.ctx(), n, &e, nullptr), api::kOk);
    }
    ASSERT_EQ(c->PinContainer(k.ctx(), 8, &e, nullptr), api::kOk);
    ASSERT_EQ(c->PinContainer(k.ctx(), 2, &e, nullptr), api::kOk);
    EXPECT_EQ(c->OverflowNodeCount(), 3u);
    // References held apart from the pins stay.
    SmsContainer* kept = nullptr;
    ASSERT_EQ(c->GetContainerReference(k.ctx(), 8, &kept), api::kOk);
    ASSERT_EQ(c->GetContainerReference(k.ctx(), 2, &kept), api::kOk);
    (void)k.ctx()->Abort();
    k.fs()->SetVolumeContainer(identity);
    for (uint64_t n = 2; n <= 8; ++n) {
        EXPECT_EQ(c->FindLoaded(n)->RefCount, n == 2 || n == 8 ? 1u : 0u) << n;
    }
    c->ReleaseContainerReference(c->FindLoaded(2));
    c->ReleaseContainerReference(c->FindLoaded(8));
    EXPECT_EQ(c->OverflowNodeCount(), 0u);
    for (const SmsContainerPin& pin : k.ctx()->ContainerPins) {
        EXPECT_EQ(pin.Container, nullptr);
    }
    // Nothing holds container 8 now: it can go.
    EXPECT_EQ(c->DeleteContainer(k.ctx(), 8), api::kOk);
}

// Holds taken for a transaction are given back exactly; a tuple whose later
// run has no container gives back the holds of the runs before it.
TEST(Refs3Container, StationaryHoldsBalance) {
    ContainerKit k(65536, 4096);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    const LcnTuple tuple{{2 << 11, (2 << 11) + 1, 3 << 11, 0}};
    ASSERT_EQ(c->SetContainerStationaryVolatile(k.ctx(), tuple, true), api::kOk);
    EXPECT_EQ(c->FindLoaded(2)->StationaryHolds, 1u) << "one run, one hold";
    EXPECT_EQ(c->FindLoaded(3)->StationaryHolds, 1u);
    ASSERT_EQ(c->SetContainerStationaryVolatile(k.ctx(), tuple, true), api::kOk);
    ASSERT_EQ(c->SetContainerStationaryVolatile(k.ctx(), tuple, false), api::kOk);
    // A release without a transaction (a page dropped by its cache).
    ASSERT_EQ(c->SetContainerStationaryVolatile(nullptr, tuple, false), api::kOk);
    EXPECT_EQ(c->FindLoaded(2)->StationaryHolds, 0u);
    EXPECT_EQ(c->FindLoaded(3)->StationaryHolds, 0u);

    const LcnTuple broken{{2 << 11, 3 << 11, 40 << 11, 0}};
    EXPECT_NE(c->SetContainerStationaryVolatile(k.ctx(), broken, true), api::kOk);
    EXPECT_EQ(c->FindLoaded(2)->StationaryHolds, 0u);
    EXPECT_EQ(c->FindLoaded(3)->StationaryHolds, 0u);
    EXPECT_EQ(c->FindLoaded(2)->RefCount, 0u);
    EXPECT_EQ(c->FindLoaded(3)->RefCount, 0u);

    // Stationary for good and global table data: flags, dirty once.
    ASSERT_EQ(c->SetContainersInRealRangeStationary(k.ctx(), RANGE{0x10, 0x500}), api::kOk);
    EXPECT_EQ(c->FindLoaded(2)->Row()->Flags & kRefs3ContainerStationary, 1u);
    EXPECT_EQ(c->FindLoaded(3)->Row()->Flags & kRefs3ContainerStationary, 1u);
    ASSERT_EQ(c->SetContainerHasGlobalTableData(k.ctx(), 4), api::kOk);
    EXPECT_EQ(c->FindLoaded(4)->Row()->Flags, kRefs3ContainerGlobalTableData);
    EXPECT_EQ(c->FindLoaded(4)->MemFlags & kRefs3ContainerDirty, kRefs3ContainerDirty);
}

// Allocation counts go to the rows at the checkpoint; a new object over the
// same table reads the root data and maps every slot again.
TEST(Refs3Container, PersistAndReadBack) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        ContainerKit k(clusterSize, clusterSize == 4096 ? 40000 : 4096);
        ASSERT_TRUE(k.ok());
        CmsVolumeContainer* c = k.Attach(false);
        const uint64_t s = c->GetClustersPerContainer();
        ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
        const uint64_t slots = c->RealSlotCount();
        // Two slots' worth from the middle of the first.
        ASSERT_EQ(c->AllocateDeallocateRange(k.ctx(), RANGE{s / 2, s}, true, true), api::kOk);
        ASSERT_EQ(c->AllocateDeallocateRange(k.ctx(), RANGE{s / 2, 10}, false, false), api::kOk);
        EXPECT_EQ(c->FindLoaded(2)->Row()->AllocatedClusters, s / 2 - 10);
        EXPECT_EQ(c->FindLoaded(3)->Row()->AllocatedClusters, s / 2);
        EXPECT_EQ(c->FindLoaded(2)->Row()->AllocationCount, 1u);
        ASSERT_EQ(c->PersistContainerInfoDuringCheckpoint(k.ctx()), api::kOk);
        EXPECT_FALSE(c->RootDataChanged());
        EXPECT_EQ(c->FindLoaded(2)->MemFlags & kRefs3ContainerDirty, 0u);
        const uint64_t counter = c->RootData().Counter;

        // The enumeration cursor sees every row.
        CmsContainerCursor* cursor = c->CreateContainerEnumerateCursor();
        ASSERT_NE(cursor, nullptr);
        CmsRowWithBuffer out(k.mm());
        uint32_t flags = kRefs3EnumForward;
        uint64_t seen = 0;
        while (k.table->Enumerate(k.ctx(), cursor, flags, &out, 0) == api::kOk) {
            flags |= kRefs3EnumStep;
            ++seen;
            ASSERT_LE(seen, slots);
        }
        k.table->EnumerateWithCursorClean(k.ctx(), cursor);
        delete cursor;
        EXPECT_EQ(seen, counter - 1);

        Result st = api::kOk;
        CmsVolumeContainer* again = k.Attach(true, &st);
        ASSERT_EQ(st, api::kOk);
        EXPECT_EQ(again->RootData().Counter, counter);
        for (uint64_t slot = 0; slot < slots; ++slot) {
            EXPECT_EQ(again->SlotContainer(slot), c->SlotContainer(slot)) << slot;
        }
        SmsContainer* e = nullptr;
        ASSERT_EQ(again->GetContainerReference(k.ctx(), 2, &e), api::kOk);
        EXPECT_EQ(e->Row()->AllocatedClusters, s / 2 - 10);
        EXPECT_EQ(e->Row()->AllocationCount, 1u);
        again->ReleaseContainerReference(e);
        ASSERT_EQ(again->GetContainerReference(k.ctx(), 3, &e), api::kOk);
        EXPECT_EQ(e->Row()->AllocatedClusters, s / 2);
        again->ReleaseContainerReference(e);
    }
}

// A checkpoint that fails keeps the dirty marks, so a later one writes the
// rows; what it wrote is what was counted.
TEST(Refs3Container, FailedCheckpointKeepsTheMarks) {
    ContainerKit k(65536, 4096);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    ASSERT_EQ(c->AllocateDeallocateRange(k.ctx(), RANGE{100, 2000}, true, false), api::kOk);
    for (int64_t allow = 0;; ++allow) {
        ASSERT_LT(allow, 200);
        k.kit.vol.memory.allow = allow;
        const Result st = c->PersistContainerInfoDuringCheckpoint(k.ctx());
        k.kit.vol.memory.allow = -1;
        if (st == api::kOk) {
            break;
        }
        EXPECT_TRUE(c->RootDataChanged() ||
                    (c->FindLoaded(2)->MemFlags & kRefs3ContainerDirty) != 0 ||
                    (c->FindLoaded(3)->MemFlags & kRefs3ContainerDirty) != 0)
            << "allow " << allow << ": a failed write kept no mark";
    }
    for (uint64_t n = 2; n <= 3; ++n) {
        EXPECT_EQ(c->FindLoaded(n)->MemFlags & kRefs3ContainerDirty, 0u);
        const std::vector<uint8_t> row = k.FindRow(k.table, n, 0, kRefs3ContainerKindRow);
        ASSERT_FALSE(row.empty());
        SmsContainerRow head;
        std::memcpy(&head, row.data(), sizeof(head));
        EXPECT_EQ(head.AllocatedClusters, n == 2 ? 924u : 1024u) << n;
    }
}

// Rows from disk are checked before they are used.
TEST(Refs3Container, RowsThatDoNotHoldTogether) {
    ContainerKit k(65536, 4096);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    const uint32_t slot = c->ChecksumSlotBytes();
    struct Case {
        const char* what;
        std::vector<uint8_t> row;
        Result status;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"extent past the volume", k.Row(20, 0, 1024, {{8192, 1024}}, slot), api::kNtDiskCorrupt});
    cases.push_back({"extent length wraps", k.Row(21, 0, 1024, {{1024, ~uint64_t{0}}}, slot),
                     api::kNtDiskCorrupt});
    cases.push_back({"more extents than bytes", k.Row(22, 0, 1024, {{1024, 1024}}, slot, 9),
                     api::kNtCorruptTable});
    cases.push_back(
        {"no extent", k.Row(23, 0, 1024, {{1024, 1024}}, slot, 0), api::kNtCorruptTable});
    std::vector<uint8_t> shortRow(80, 0);
    shortRow[0] = 24;
    shortRow[12] = 1;
    cases.push_back({"row too short", shortRow, api::kNtNotSupported});
    for (const Case& t : cases) {
        ASSERT_EQ(k.InsertRow(k.table, t.row), api::kOk) << t.what;
        uint64_t number = 0;
        std::memcpy(&number, t.row.data(), 8);
        SmsContainer* e = nullptr;
        EXPECT_EQ(c->GetContainerReference(k.ctx(), number, &e), t.status) << t.what;
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(c->FindLoaded(number), nullptr) << t.what;
        RANGE real;
        EXPECT_NE(c->ContainerRangeToRealRangeUnsafe(k.ctx(), RANGE{number << 11, 1}, &real),
                  api::kOk);
    }
    // A missing row.
    SmsContainer* e = nullptr;
    EXPECT_EQ(c->GetContainerReference(k.ctx(), 99, &e), api::kNtNotFound);
    // Mounting over a row whose first extent lies past the volume fails and
    // leaves the identity form.
    Result st = api::kOk;
    CmsVolumeContainer* again = k.Attach(true, &st);
    EXPECT_EQ(st, api::kNtDiskCorrupt);
    EXPECT_FALSE(again->IsTranslating());
}

// Root data that does not hold together refuses the mount.
TEST(Refs3Container, RootDataThatDoesNotHoldTogether) {
    const SmsContainerRootData cases[] = {
        {10, 10, 0, 0},  // counter at the limit
        {1, 0, 0, 0},    // no limit
    };
    for (const SmsContainerRootData& bad : cases) {
        ContainerKit k(65536, 2048);
        ASSERT_TRUE(k.ok());
        ASSERT_EQ(k.table->UpdateDataWithRoot(k.ctx(), &bad, sizeof(bad), 0), api::kOk);
        Result st = api::kOk;
        CmsVolumeContainer* c = k.Attach(true, &st);
        EXPECT_EQ(st, api::kNtFileCorrupt);
        EXPECT_FALSE(c->IsTranslating());
        EXPECT_EQ(c->RealSlotCount(), 0u);
    }
}

// A container without real backing answers its container address with the
// top bit; a compacted one reaches the clusters of the container its
// extent names through the compaction bitmap.
TEST(Refs3Container, UnbackedAndCompactedContainers) {
    ContainerKit k(65536, 4096, true);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);  // 2..5 back slots 0..3
    const uint32_t slot = c->ChecksumSlotBytes();
    ASSERT_EQ(k.InsertRow(k.table, k.Row(30, kRefs3ContainerNoBacking, 100, {{0, 100}}, slot)),
              api::kOk);
    // Container 31 compacted: its clusters live in container 3 from offset 0x10.
    ASSERT_EQ(k.InsertRow(k.table, k.Row(31, kRefs3ContainerCompacted, 1024,
                                         {{(uint64_t{3} << 11) | 0x10, 200}}, slot)),
              api::kOk);
    // Its compaction bitmap: clusters 0, 2 and 5..9 hold data.
    std::vector<uint8_t> unitRow(16 + 48 + 128, 0);
    const uint64_t number = 31;
    std::memcpy(unitRow.data(), &number, 8);
    uint8_t* value = unitRow.data();
    value[40] = 64;
    value[64] = 0x05 | 0xE0;
    value[65] = 0x03;
    ASSERT_EQ(k.InsertRow(k.index, unitRow), api::kOk);

    RANGE real;
    ASSERT_EQ(c->ContainerRangeToRealRangeUnsafe(k.ctx(), RANGE{(30 << 11) + 7, 500}, &real),
              api::kOk);
    EXPECT_EQ(real.Start, ((uint64_t{30} << 11) + 7) | kRefs3ContainerUnbackedBit);
    EXPECT_EQ(real.Length, 93u) << "cut at the container's length";

    // Cluster 7 of container 31 has four set bits before it (0, 2, 5, 6).
    RANGE range{(31 << 11) + 7, 3};
    ASSERT_EQ(c->PinContainerRangeForRead(k.ctx(), &range, &real, nullptr, 1, nullptr), api::kOk);
    EXPECT_EQ(range.Start, 4u) << "the range becomes its compacted offset";
    EXPECT_EQ(real.Start, 1024u + 0x10 + 4) << "slot 1's real start";
    EXPECT_EQ(real.Length, 3u);
    c->UnpinContainer(nullptr, k.ctx(), 31, nullptr);
    c->UnpinContainer(nullptr, k.ctx(), 3, nullptr);
    ASSERT_EQ(c->ContainerRangeToRealRangeUnsafe(k.ctx(), RANGE{(31 << 11) + 7, 3}, &real),
              api::kOk);
    EXPECT_EQ(real.Start, 1024u + 0x10 + 4);
    EXPECT_EQ(c->FindLoaded(31)->RefCount, 0u);
    EXPECT_EQ(c->FindLoaded(3)->RefCount, 0u);

    // A compacted container cannot become stationary.
    EXPECT_EQ(c->SetContainerStationary(k.ctx(), 31), api::kNtNotSupported);
    EXPECT_EQ(c->SetContainerHasGlobalTableData(k.ctx(), 31), api::kNtNotSupported);

    // At the checkpoint an empty compacted container with a hold stays;
    // without the hold it is deleted, rows and entry.
    ASSERT_EQ(c->SetContainerStationaryVolatile(k.ctx(), 31, true), api::kOk);
    ASSERT_EQ(c->PersistContainerInfoDuringCheckpoint(k.ctx()), api::kOk);
    EXPECT_NE(c->FindLoaded(31), nullptr);
    ASSERT_EQ(c->SetContainerStationaryVolatile(k.ctx(), 31, false), api::kOk);
    ASSERT_EQ(c->PersistContainerInfoDuringCheckpoint(k.ctx()), api::kOk);
    EXPECT_EQ(c->FindLoaded(31), nullptr);
    EXPECT_TRUE(k.FindRow(k.table, 31, 0, kRefs3ContainerKindRow).empty());
    EXPECT_TRUE(k.FindRow(k.index, 31, 0, kRefs3ContainerKindUnitOffsets).empty());
}

// Freeing clusters of a compacted container lowers its count and clears
// their bits in its compacted allocation bitmap; without that row the
// container is marked and the call fails.
TEST(Refs3Container, CompactedAllocationBitmap) {
    ContainerKit k(65536, 4096, true);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    const uint32_t slot = c->ChecksumSlotBytes();
    for (uint64_t n : {40, 41}) {
        std::vector<uint8_t> row =
            k.Row(n, kRefs3ContainerCompacted, 1024, {{(uint64_t{3} << 11), 100}}, slot);
        const uint64_t allocated = 10;
        std::memcpy(row.data() + 32, &allocated, 8);
        ASSERT_EQ(k.InsertRow(k.table, row), api::kOk);
    }
    std::vector<uint8_t> bitmapRow(32 + 128, 0xFF);
    const SmsContainerKey key{40, 0, kRefs3ContainerKindCompactedAlloc};
    std::memcpy(bitmapRow.data(), &key, sizeof(key));
    bitmapRow[20] = 32;
    ASSERT_EQ(k.InsertRow(k.index, bitmapRow), api::kOk);

    ASSERT_EQ(c->UpdateCompactedAllocationBitmap(k.ctx(), RANGE{(uint64_t{40} << 11) + 4, 3}),
              api::kOk);
    EXPECT_EQ(c->FindLoaded(40)->Row()->AllocatedClusters, 7u);
    const std::vector<uint8_t> stored =
        k.FindRow(k.index, 40, 0, kRefs3ContainerKindCompactedAlloc);
    ASSERT_EQ(stored.size(), bitmapRow.size());
    EXPECT_EQ(stored[32], 0x8F) << "bits 4, 5 and 6 cleared";
    EXPECT_EQ(stored[33], 0xFF);

    EXPECT_NE(c->UpdateCompactedAllocationBitmap(k.ctx(), RANGE{(uint64_t{41} << 11) + 4, 3}),
              api::kOk);
    EXPECT_EQ(c->FindLoaded(41)->Row()->Flags & kRefs3ContainerCompactBitmapFailed,
              kRefs3ContainerCompactBitmapFailed);
    // A container that is not compacted has no such bitmap: nothing to do.
    EXPECT_EQ(c->UpdateCompactedAllocationBitmap(k.ctx(), RANGE{(uint64_t{2} << 11) + 4, 3}),
              api::kOk);
    EXPECT_EQ(c->FindLoaded(2)->Row()->AllocatedClusters, 0u);
}

// A container still referenced elsewhere is not deleted.
TEST(Refs3Container, DeleteWhileReferenced) {
    ContainerKit k(65536, 4096, true);
    ASSERT_TRUE(k.ok());
    CmsVolumeContainer* c = k.Attach(false);
    ASSERT_EQ(c->PrePopulateContainers(k.ctx()), api::kOk);
    SmsContainer* e = nullptr;
    ASSERT_EQ(c->GetContainerReference(k.ctx(), 3, &e), api::kOk);
    EXPECT_EQ(c->DeleteContainer(k.ctx(), 3), api::kNtConnectionActive);
    EXPECT_EQ(c->FindLoaded(3), e);
    EXPECT_EQ(e->RefCount, 1u);
    EXPECT_FALSE(k.FindRow(k.table, 3, 0, kRefs3ContainerKindRow).empty()) << "action aborted";
    c->ReleaseContainerReference(e);
    ASSERT_EQ(c->DeleteContainer(k.ctx(), 3), api::kOk);
    EXPECT_EQ(c->FindLoaded(3), nullptr);
    EXPECT_EQ(c->SlotContainer(1), 0u);
    EXPECT_TRUE(k.FindRow(k.table, 3, 0, kRefs3ContainerKindRow).empty());
}

// Without tables the object maps every cluster onto itself.
TEST(Refs3Container, IdentityFormWithoutTables) {
    refs3_test::Volume vol;
    ASSERT_TRUE(vol.ok());
    CmsVolumeContainer* c = vol.container;
    EXPECT_FALSE(c->IsTranslating());
    RANGE real;
    ASSERT_EQ(c->ContainerRangeToRealRangeUnsafe(vol.ctx, RANGE{123, 9}, &real), api::kOk);
    EXPECT_EQ(real.Start, 123u);
    EXPECT_EQ(real.Length, 9u);
    RANGE out;
    ASSERT_EQ(c->RealRangeToContainerRange(vol.ctx, RANGE{55, 2}, &out, false, nullptr), api::kOk);
    EXPECT_EQ(out.Start, 55u);
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// Init and InitializeIndex over the volume's schemas: the failover pair of
// the container table (copies 11 and 12) and the index table, both new;
// containers made, found and written through them.
TEST(Refs3ContainerInit, NewTablesThroughTheSchemas) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        refs3_test::BPlusKit kit(clusterSize, refs3_test::Backing::File, 4096);
        ASSERT_TRUE(kit.ok());
        Refs3InstallUndoHandlers();
        CFileSystemRefs* fs = kit.vol.fs;
        api::IBaseMemoryManager* mm = &kit.vol.memory;
        auto schemas = std::make_unique<CmsSchemaTable>(mm, fs);
        ASSERT_EQ(schemas->InitializePhase1(kit.ctx), api::kOk);
        fs->SetSchemaTable(schemas.get());
        auto* c = new (mm) CmsVolumeContainer(mm, fs, fs->GetRegionGranularity(), 0, false);
        LcnWithChecksum roots[2] = {};
        ASSERT_EQ(c->Init(kit.ctx, false, &roots[0], &roots[1]), api::kOk);
        EXPECT_TRUE(c->IsTranslating());
        EXPECT_NE(roots[0].Tuple.Lcn[0], 0u);
        EXPECT_NE(roots[1].Tuple.Lcn[0], 0u);
        EXPECT_NE(roots[0].Tuple, roots[1].Tuple);
        EXPECT_EQ(c->RootData().Counter, 1u);
        LcnWithChecksum indexRoot{};
        ASSERT_EQ(c->InitializeIndex(kit.ctx, false, &indexRoot, TierMediaAny), api::kOk);
        EXPECT_NE(indexRoot.Tuple.Lcn[0], 0u);
        EXPECT_NE(c->IndexTable(), nullptr);
        // Both copies take the rows.
        ASSERT_EQ(c->PrePopulateContainers(kit.ctx), api::kOk);
        const uint64_t containers =
            (4096 + c->GetClustersPerContainer() - 1) / c->GetClustersPerContainer();
        EXPECT_EQ(c->RootData().Counter, 1 + containers);
        ASSERT_EQ(c->AllocateDeallocateRange(kit.ctx, RANGE{17, 5}, true, true), api::kOk);
        ASSERT_EQ(c->PersistContainerInfoDuringCheckpoint(kit.ctx), api::kOk);
        auto* pair = static_cast<CmsFailoverBPlusTable*>(c->ContainerTable());
        for (CmsBPlusTable* copy : {pair->FirstCopy(), pair->SecondCopy()}) {
            const SmsContainerKey key{2, 0, kRefs3ContainerKindRow};
            const CmsKey k{sizeof(key), reinterpret_cast<const uint8_t*>(&key)};
            CmsRowWithBuffer out(mm);
            ASSERT_EQ(copy->FindRow(kit.ctx, &k, &out, 0), api::kOk);
            SmsContainerRow row;
            ASSERT_GE(out.Row.ValueLength, sizeof(row));
            std::memcpy(&row, out.Row.Value, sizeof(row));
            EXPECT_EQ(row.AllocatedClusters, 5u);
            EXPECT_EQ(row.AllocationCount, 1u);
        }
        EXPECT_EQ(pair->FirstIdentifier().High, kRefs3ContainerTableCopy1);
        EXPECT_EQ(pair->SecondIdentifier().High, kRefs3ContainerTableCopy2);
        // A second Init is refused; without schemas Init answers a status.
        EXPECT_EQ(c->Init(kit.ctx, false, &roots[0], &roots[1]), api::kNtInvalidParameter);
        (void)kit.ctx->Abort();
        c->Destroy();
        fs->SetSchemaTable(nullptr);
        schemas.reset();
        auto* bare = new (mm) CmsVolumeContainer(mm, fs, fs->GetRegionGranularity(), 0, false);
        EXPECT_EQ(bare->Init(kit.ctx, false, &roots[0], &roots[1]), api::kNtInvalidParameter);
        EXPECT_FALSE(bare->IsTranslating());
        bare->Destroy();
    }
}

}  // namespace
}  // namespace VOZD
