/*
 * Takes pages one at a time through write preparation and freeing and checks where each ends up in
 * an SmsWritePlan. PreparePageForWriting routes a page by its flags, its level, its table's flags
 * and the dirty entry: to the write and checksum lists, to the leaf list, or into a will-free
 * cluster map. AddPageToWillFreeRanges is also called directly, with and without checksums and
 * with a container that refuses pins. Pages come from the kit, while maps are created and deleted
 * by each test. Tests that alter a page's tuple or swap the volume's container put a valid value
 * back before the fixtures are destroyed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"
#include "vozd/src/refs/refs3/tests/pages_kit.h"

namespace {

using pages_test::TableKit;
using VOZD::CmsContainerRangeMap;
using VOZD::LcnTuple;
using VOZD::RANGE;
using VOZD::SmsDirtyTableEntry;
using VOZD::SmsPage;
using VOZD::SmsWritePlan;

// A container table whose containers cannot be pinned.
class UnpinnableContainer : public VOZD::CmsVolumeContainer {
public:
    using VOZD::CmsVolumeContainer::CmsVolumeContainer;
    // Fails without touching the output range, so a caller sees a pin that never happened; the
    // counter shows how often it tried.
    api::Result PinContainerRangeForRead(VOZD::CmsTrCtx*, const RANGE&, RANGE*, void*, uint32_t,
                                         bool*) override {
        ++calls;
        return api::kNtNotFound;
    }
    int calls = 0;
};

// Takes the shift from the volume's own container so that map and container agree on where
// container boundaries lie. The caller owns the map and deletes it; the plan is not relied on to
// do so.
CmsContainerRangeMap* MakeMap(refs3_test::Volume& volume) {
    return CmsContainerRangeMap::Create(volume.services.mm,
                                        uint8_t(volume.container->GetContainerShift()), 16);
}

// A dirty page goes on the write and checksum lists with a fresh header of
// its own tuple; a leaf of a table written without headers goes on the leaf
// list untouched.
TEST(Refs3PagePlan, PreparePageForWriting) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    // A value set before any page is prepared, so finding 77 in the header shows the stamp was
    // read from the volume.
    volume.fs->SetCheckpointSequence(77);
    TableKit kit(volume);
    SmsWritePlan plan;
    plan.Volume = volume.fs;
    // No entry flags and no table object: the plain case, where the page is written rather than
    // freed.
    SmsDirtyTableEntry entry{kit.table, 0, 0, nullptr};

    SmsPage* page = kit.MakePage(400);
    // Set beforehand so that the check after the call proves preparation clears it.
    page->Flags |= VOZD::kRefs3PageNoChecksum;
    page->Level = 1;
    EXPECT_EQ(page->PreparePageForWriting(nullptr, kit.table, &entry, &plan), api::kOk);
    EXPECT_EQ(page->Flags & VOZD::kRefs3PageNoChecksum, 0u);
    EXPECT_EQ(page->Flags & (VOZD::kRefs3PageQueued | VOZD::kRefs3PageQueued2),
              VOZD::kRefs3PageQueued | VOZD::kRefs3PageQueued2);
    EXPECT_EQ(plan.WriteList.First, page);
    EXPECT_EQ(plan.ChecksumList.First, page);
    EXPECT_EQ(plan.LeafList.First, nullptr);
    EXPECT_EQ(plan.PagesToWrite, 1u);
    const auto* header = reinterpret_cast<const VOZD::SmsPageHeader*>(page->Buffer);
    EXPECT_EQ(std::memcmp(page->Buffer, "MSB+", 4), 0);
    EXPECT_EQ(header->Version, 2);
    EXPECT_EQ(header->Tuple, page->Tuple);
    EXPECT_EQ(header->CheckpointSequence, 77u);

    // The entry carries no object, so the identifier fields must be zero.
    EXPECT_EQ(header->ObjectIdLow, 0u);
    EXPECT_EQ(header->ObjectIdHigh, 0u);

    // The identifier of the entry's table object goes into the header.
    VOZD::SmsBindable object(volume.services.mm);
    const VOZD::SmsBigIdentifier id{0x600, 0x11};
    ASSERT_EQ(object.SetIdentifier(&id, 0, nullptr, 0), api::kOk);
    SmsDirtyTableEntry named{kit.table, 0, 0, &object};
    SmsPage* second = kit.MakePage(500);
    EXPECT_EQ(second->PreparePageForWriting(nullptr, kit.table, &named, &plan), api::kOk);
    const auto* secondHeader = reinterpret_cast<const VOZD::SmsPageHeader*>(second->Buffer);
    EXPECT_EQ(secondHeader->ObjectIdLow, 0x600u);
    EXPECT_EQ(secondHeader->ObjectIdHigh, 0x11u);
    // Pages are appended, so the first one prepared stays at the head and the links run both ways.
    EXPECT_EQ(plan.WriteList.First, page);
    EXPECT_EQ(plan.WriteList.Last, second);
    EXPECT_EQ(page->WriteLink.Next, second);
    EXPECT_EQ(second->WriteLink.Prev, page);
    EXPECT_EQ(plan.PagesToWrite, 2u);

    // Both the table and the page are marked as headerless, and the level is 0; the two pages
    // above were prepared without these marks.
    kit.table->SetTableFlags(VOZD::kRefs3TableLeafNoHeader);
    SmsPage* leaf = kit.MakePage(600);
    leaf->Level = 0;
    leaf->Flags |= VOZD::kRefs3PageLeafNoHeader;
    EXPECT_EQ(leaf->PreparePageForWriting(nullptr, kit.table, &entry, &plan), api::kOk);
    EXPECT_EQ(plan.LeafList.First, leaf);
    EXPECT_EQ(plan.LeafPages, 1u);
    // The count stays at 2 because a page on the leaf list is counted in LeafPages instead.
    EXPECT_EQ(plan.PagesToWrite, 2u);
    EXPECT_EQ(leaf->Buffer[0], 0);  // no header stamped
    kit.table->ClearTableFlags(VOZD::kRefs3TableLeafNoHeader);
}

// A page to free in a table freed whole lands in the plan's first will-free
// map, by its runs.
TEST(Refs3PagePlan, PagesOfATableFreedWholeAreQueued) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsWritePlan plan;
    plan.WillFree[0] = MakeMap(volume);
    ASSERT_NE(plan.WillFree[0], nullptr);
    // The flag on the entry, together with the to-free flag on the page, sends the page to
    // WillFree[0] instead of the write list.
    SmsDirtyTableEntry entry{kit.table, VOZD::kRefs3DirtyEntryWhole, 0, nullptr};
    SmsPage* page = kit.MakePage(800);
    // Clusters 800, 801 and 900 form two runs, {800, 2} and {900, 1}. Cluster 802 lies just past
    // the first run and must stay unmapped, which shows that the gap is not filled in.
    page->Tuple = LcnTuple{{800, 801, 900, 0}};
    page->Flags |= VOZD::kRefs3PageToFree;
    EXPECT_EQ(page->PreparePageForWriting(nullptr, kit.table, &entry, &plan), api::kOk);
    EXPECT_NE(page->Flags & VOZD::kRefs3PageWholeTable, 0u);
    EXPECT_TRUE(plan.WillFree[0]->IsRangeMapped(RANGE{800, 2}));
    EXPECT_TRUE(plan.WillFree[0]->IsRangeMapped(RANGE{900, 1}));
    EXPECT_FALSE(plan.WillFree[0]->IsRangeMapped(RANGE{802, 1}));
    // Restores four adjacent clusters before the kit takes the page down.
    page->Tuple = LcnTuple{{800, 801, 802, 803}};
    delete plan.WillFree[0];
}

// Runs go into the map translated when asked; a container that cannot be
// pinned fails the call and frees nothing.
TEST(Refs3PagePlan, WillFreeRangesAndAFailedContainerPin) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsWritePlan plan;
    CmsContainerRangeMap* map = MakeMap(volume);
    ASSERT_NE(map, nullptr);
    SmsPage* page = kit.MakePage(1000);
    // Two runs of two clusters: {1000, 2} and {1010, 2}, hence the count of 2 below.
    page->Tuple = LcnTuple{{1000, 1001, 1010, 1011}};

    RANGE ranges[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(page->AddPageToWillFreeRanges(nullptr, &plan, map, false, ranges, &count), api::kOk);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ranges[0].Start, 1000u);
    EXPECT_EQ(ranges[0].Length, 2u);
    EXPECT_EQ(ranges[1].Start, 1010u);
    EXPECT_TRUE(map->IsRangeMapped(RANGE{1010, 2}));
    // No read pin on the container may be left over once the call has returned.
    EXPECT_EQ(volume.container->ReadPins(), 0);

    // With checksums: the page checksum is made first, the runs go in as
    // they are.
    CmsContainerRangeMap* summed = MakeMap(volume);
    ASSERT_NE(summed, nullptr);
    // Cleared so that seeing the flag set afterwards proves this very call made the checksum.
    page->Flags &= ~VOZD::kRefs3PageChecksumDone;
    pages_test::Context ctx(volume);
    // The range array may be null; the number of runs is still reported.
    EXPECT_EQ(page->AddPageToWillFreeRanges(ctx, &plan, summed, true, nullptr, &count), api::kOk);
    EXPECT_EQ(count, 2u);
    EXPECT_NE(page->Flags & VOZD::kRefs3PageChecksumDone, 0u);
    EXPECT_TRUE(summed->IsRangeMapped(RANGE{1000, 2}));
    EXPECT_TRUE(summed->IsRangeMapped(RANGE{1010, 2}));
    delete summed;

    CmsContainerRangeMap* untouched = MakeMap(volume);
    ASSERT_NE(untouched, nullptr);
    // Stands in for the volume's container from here on, with the same clusters per container.
    UnpinnableContainer failing(volume.services.mm, volume.fs,
                                volume.container->GetClustersPerContainer(), 0, false);
    volume.fs->SetVolumeContainer(&failing);
    // A marker value: a failed call must leave the caller's count alone, so 99 has to survive.
    count = 99;
    EXPECT_EQ(page->AddPageToWillFreeRanges(nullptr, &plan, untouched, false, ranges, &count),
              api::kNtNotFound);
    // The page has two runs but only one pin is tried, so the first failure ends the call.
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(count, 99u);
    EXPECT_FALSE(untouched->IsRangeMapped(RANGE{1000, 1}));
    // The failing container is a local destroyed before the volume, so the volume must stop
    // pointing at it first.
    volume.fs->SetVolumeContainer(volume.container);
    page->Tuple = LcnTuple{{1000, 1001, 1002, 1003}};
    delete untouched;
    delete map;
}

// Pages the checkpoint will free are counted once and marked.
TEST(Refs3PagePlan, FreeStatus) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* page = kit.MakePage(1200);
    page->DetermineFreeStatusForPageInDeletedTable();
    EXPECT_EQ(page->Flags & (VOZD::kRefs3PageFreeCounted | VOZD::kRefs3PageToFree),
              VOZD::kRefs3PageFreeCounted | VOZD::kRefs3PageToFree);
    SmsPage* other = kit.MakePage(1300);
    // Unlike the call above, this one with 99 counts the page but does not mark it to be freed.
    other->DetermineFreeStatusForPageAndReserveForFree(99);
    EXPECT_NE(other->Flags & VOZD::kRefs3PageFreeCounted, 0u);
    EXPECT_EQ(other->Flags & VOZD::kRefs3PageToFree, 0u);
}

}  // namespace
