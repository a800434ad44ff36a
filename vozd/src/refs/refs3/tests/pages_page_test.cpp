/*
 * Exercises SmsPage on its own: its field layout, how views see dirty and deleted pages, how pins
 * keep or release a page, how copy links, abandon and discard change it, and how the first index
 * entry is read from its bytes. TableKit.MakePage hands out pages that already hold one pin and,
 * unless told not, sit in the page table under their first cluster number. Tests then set
 * generations, links and flags by hand and call the page's methods directly. A page's state
 * decides whether its last unpin frees it, so tests clear that state first or save the key
 * beforehand. Pages still cached at the end are freed by the kit's destructor.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"
#include "vozd/src/refs/refs3/tests/pages_kit.h"

namespace {

using pages_test::TableKit;
using VOZD::SmsPage;
using VOZD::SmsView;

// The record the pin path, the page table and the cached pins agree on.
TEST(Refs3Page, RecordLayout) {
    // The offsets below count pointers as 8 bytes, so they hold for 64-bit builds alone.
    static_assert(sizeof(void*) == 8);
    // The link has to stay first: the kit casts SmsPage pointers to SmsHashEntry pointers and back
    // without adjusting the address.
    EXPECT_EQ(offsetof(SmsPage, PageTableLink), 0u);
    EXPECT_EQ(offsetof(SmsPage, Tuple), 8u);
    // The tuple's four 8-byte cluster numbers fill 8 to 39, which puts the second tuple at 40.
    EXPECT_EQ(offsetof(SmsPage, RealTuple), 40u);
    EXPECT_EQ(offsetof(SmsPage, WriteLink), 72u);
    EXPECT_EQ(offsetof(SmsPage, ChecksumLink), 88u);
    EXPECT_EQ(offsetof(SmsPage, Table), 104u);
    EXPECT_EQ(offsetof(SmsPage, Buffer), 112u);
    EXPECT_EQ(offsetof(SmsPage, OlderCopy), 128u);
    EXPECT_EQ(offsetof(SmsPage, NewerCopy), 136u);
    EXPECT_EQ(offsetof(SmsPage, CreationGeneration), 144u);
    EXPECT_EQ(offsetof(SmsPage, Pins), 156u);
    EXPECT_EQ(offsetof(SmsPage, Level), 160u);
    EXPECT_EQ(offsetof(SmsPage, DirtyGeneration), 164u);
    EXPECT_EQ(offsetof(SmsPage, DeletedGeneration), 168u);
    EXPECT_EQ(offsetof(SmsPage, PageChecksum), 176u);
    EXPECT_EQ(VOZD::kRefs3PageNewFlags, 0x2000180u);
    EXPECT_EQ(VOZD::kRefs3PageAbandoned, 0x2012000u);
}

// Dirty and deleted tests through views of the page's own table and of
// another one whose generation differs.
TEST(Refs3Page, ViewTests) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit own(volume);
    TableKit other(volume);
    // Generations 7 and 4 put the two tables 3 apart, so generation g in a view of the other table
    // reads as g + 3 for the page.
    own.table->SetGeneration(7);
    other.table->SetGeneration(4);
    SmsPage* page = own.MakePage(200);

    struct Case {
        uint32_t dirty;
        uint32_t deleted;
        const VOZD::CmsBPlusTable* viewTable;
        uint32_t viewGeneration;
        bool isDirty;
        bool isDeleted;
    };
    // Both tests compare for equality after translation: with both stamps at 6, view generation 3
    // of the other table becomes 6 and matches, while stamps of 7 do not.
    const Case cases[] = {
        // Generation 1 is never dirty, in any view.
        {1, 0, own.table, 1, false, false},
        {1, 0, other.table, 1, false, false},
        {0, 0, own.table, 0, false, false},
        {7, 0, own.table, 7, true, false},
        {6, 0, own.table, 7, false, false},
        // Another table's generation 3 is 3 + 7 - 4 = 6 for the page's table.
        {6, 6, other.table, 3, true, true},
        {7, 7, other.table, 3, false, false},
        // Translated to 0: the page table's current generation.
        {7, 7, other.table, uint32_t(-3), true, true},
        // A live page is not deleted in any other view.
        {6, 0, other.table, 3, true, false},
        // Generation 0 of a view is its table's current one.
        {7, 7, own.table, 0, true, true},
    };
    for (const auto& c : cases) {
        page->DirtyGeneration = c.dirty;
        page->DeletedGeneration = c.deleted;
        SmsView view;
        // The cases hold const table pointers but the view's field is mutable; the two tests just
        // read through it.
        view.Table = const_cast<VOZD::CmsBPlusTable*>(c.viewTable);
        view.Generation = c.viewGeneration;
        EXPECT_EQ(page->IsDirty(&view), c.isDirty) << c.dirty << " " << c.viewGeneration;
        EXPECT_EQ(page->IsDeleted(&view), c.isDeleted) << c.deleted << " " << c.viewGeneration;
    }
    // The overload taking a bare generation counts in the page's own table: 0 stands for the
    // current 7, 7 matches, and 6 does not.
    page->DirtyGeneration = 7;
    EXPECT_TRUE(page->IsDirty(0u));
    EXPECT_TRUE(page->IsDirty(7u));
    EXPECT_FALSE(page->IsDirty(6u));
    page->DirtyGeneration = 1;
    EXPECT_FALSE(page->IsDirty(1u));
    // Both stamps go back to 0 because a nonzero dirty generation would keep the page cached after
    // its last unpin, and the entry count below would stay 1.
    page->DirtyGeneration = 0;
    page->DeletedGeneration = 0;
    page->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(own.PageTable()->EntryCount(), 0u);
}

// What the last unpin keeps: dirty pages, linked copies, pages deleted in a
// generation above 1; a pin-only page only loses its pins.
TEST(Refs3Page, LastUnpinKeepsOrReleases) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    struct Case {
        uint32_t dirty;
        uint32_t deleted;
        bool linked;
        bool kept;
    };
    // Deleted generation 1 still lets the page go while 2 keeps it. Dirty generation 1 keeps it
    // too, although no view reports such a page as dirty.
    const Case cases[] = {
        {0, 0, false, false}, {0, 1, false, false}, {0, 2, false, true},
        {1, 0, false, true},  {5, 0, false, true},  {0, 0, true, true},
    };
    uint64_t lcn = 300;
    for (const auto& c : cases) {
        SmsPage* page = kit.MakePage(lcn);
        SmsPage* partner = c.linked ? kit.MakePage(lcn + 8) : nullptr;
        // A page covers four clusters and its partner starts 8 later, so steps of 16 keep the keys
        // apart: 300 and 316, then 380 with its partner at 388.
        lcn += 16;
        page->DirtyGeneration = c.dirty;
        page->DeletedGeneration = c.deleted;
        page->NewerCopy = partner;
        // This second pin makes the first unpin below an ordinary one, which must leave even a
        // releasable page in the table.
        page->Repin(nullptr, 0);
        page->Unpin(nullptr, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
        ASSERT_TRUE(kit.InTable(page));
        EXPECT_EQ(page->Pins, 1u);
        // The key is saved now because the next unpin may free the page; the lookup by key then
        // compares the pointer without reading through it.
        const uint64_t key = page->Tuple.Lcn[0];
        page->Unpin(nullptr, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
        EXPECT_EQ(kit.InTable(key, page), c.kept) << c.dirty << " " << c.deleted;
        // The fields may be read in the kept cases alone, since otherwise the page is gone.
        if (c.kept) {
            EXPECT_EQ(page->Pins, 0u);
            EXPECT_NE(page->Buffer, nullptr);
            EXPECT_EQ(page->Teardown, 0);
        }
    }

    // Pin-only: the count drops to 0 and below nothing; the page stays.
    SmsPage* pinOnly = kit.MakePage(900);
    pinOnly->Flags |= VOZD::kRefs3PagePinOnly;
    pinOnly->Unpin(nullptr, VOZD::kRefs3UnpinDrop);
    // The count is already 0 here, and being unsigned it would wrap to a huge value if this unpin
    // still subtracted.
    pinOnly->Unpin(nullptr, VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(pinOnly->Pins, 0u);
    EXPECT_TRUE(kit.InTable(pinOnly));
    EXPECT_NE(pinOnly->Buffer, nullptr);

    // Bit 8 clears the unwritten mark of a discarded page only.
    SmsPage* marked = kit.MakePage(950);
    // Three pins cover the two drops below and leave one, so the page can still be read at the
    // end.
    marked->Pins = 3;
    marked->Flags |= VOZD::kRefs3PageUnwritten;
    marked->UnpinCommon(nullptr, VOZD::kRefs3UnpinClearNew | VOZD::kRefs3UnpinDrop);
    EXPECT_NE(marked->Flags & VOZD::kRefs3PageUnwritten, 0u);
    marked->Flags |= VOZD::kRefs3PageDiscarded;
    marked->UnpinCommon(nullptr, VOZD::kRefs3UnpinClearNew | VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(marked->Flags & VOZD::kRefs3PageUnwritten, 0u);
    EXPECT_EQ(marked->Pins, 1u);

    // Without the drop bit nothing is released.
    SmsPage* held = kit.MakePage(1000);
    // The count bit by itself leaves the pin at 1, so a caller that wants to give up its pin has
    // to pass the drop bit.
    held->Unpin(nullptr, VOZD::kRefs3UnpinCount);
    EXPECT_EQ(held->Pins, 1u);
    EXPECT_TRUE(kit.InTable(held));
}

// Two entries under one key: releasing one takes out only that one.
TEST(Refs3Page, ReleaseTakesOutOnlyItsOwnEntry) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* first = kit.MakePage(500);
    SmsPage* second = kit.MakePage(500, false);
    // MakePage marks a page built outside the table. Clearing that mark sends the release down the
    // path that removes an entry, where it has to compare the entry itself and not just key 500.
    second->Flags &= ~VOZD::kRefs3PageOutOfTable;
    // Not in the table: its release must not take the other one out.
    second->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);
    ASSERT_TRUE(kit.InTable(first));
    EXPECT_EQ(kit.PageTable()->EntryCount(), 1u);
    first->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(kit.PageTable()->EntryCount(), 0u);
}

// The deref answers '-' while the page stays and 't' when it enters teardown, in which case the
// caller goes on to remove the table entry.
TEST(Refs3Page, DerefAndTeardown) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* page = kit.MakePage(600);
    page->Pins = 2;
    EXPECT_EQ(page->DerefPageOrEnterTeardownState(), '-');
    // Deleted generation 2 keeps the page cached without pins, so the second deref also answers
    // '-' and leaves Teardown at 0.
    page->DeletedGeneration = 2;
    EXPECT_EQ(page->DerefPageOrEnterTeardownState(), '-');
    EXPECT_EQ(page->Teardown, 0);
    page->DeletedGeneration = 1;
    // The pin is set again by hand, so that with deleted generation 1 the next deref is a last one
    // that nothing holds back.
    page->Pins = 1;
    EXPECT_EQ(page->DerefPageOrEnterTeardownState(), 't');
    EXPECT_EQ(page->Teardown, 1);
    page->TeardownPageTableEntry();
    EXPECT_EQ(kit.PageTable()->EntryCount(), 0u);
}

// Chasing newer copies stops at the first one the view cannot see; the
// caller's pin moves with the chase.
TEST(Refs3Page, ChaseNewPage) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    kit.table->SetGeneration(9);
    SmsPage* a = kit.MakePage(700);
    SmsPage* b = kit.MakePage(710);
    SmsPage* c = kit.MakePage(720);
    // Creation generations 3, 5 and 8 decide how far a view gets along the chain: 4 stays at a, 6
    // reaches b, and 9 reaches c.
    a->CreationGeneration = 3;
    b->CreationGeneration = 5;
    c->CreationGeneration = 8;
    a->NewerCopy = b;
    b->OlderCopy = a;
    b->NewerCopy = c;
    c->OlderCopy = b;
    // The newer copies start without pins, so a pin found on them later can only have come from
    // the chase.
    b->Pins = 0;
    c->Pins = 0;

    SmsView old;
    old.Table = kit.table;
    old.Generation = 4;
    EXPECT_EQ(a->HasNewPage(&old), nullptr);
    EXPECT_EQ(a->ChaseNewPage(nullptr, &old), a);
    EXPECT_EQ(a->Pins, 1u);

    // Generation 6 sees b, made in 5, but not c, made in 8. The pin leaves a for b, so the caller
    // must unpin the page it got back, not the one it passed in.
    SmsView middle = old;
    middle.Generation = 6;
    EXPECT_EQ(a->HasNewPage(&middle), b);
    EXPECT_EQ(a->ChaseNewPage(nullptr, &middle), b);
    EXPECT_EQ(a->Pins, 0u);
    EXPECT_EQ(b->Pins, 1u);
    // Linked copies stay cached without pins.
    EXPECT_TRUE(kit.InTable(a));

    // With no view given, the answer here is simply the next copy.
    EXPECT_EQ(b->HasNewPage(nullptr), c);
    SmsView now = old;
    now.Generation = 9;
    EXPECT_EQ(b->ChaseNewPage(nullptr, &now), c);
    EXPECT_EQ(c->Pins, 1u);
    EXPECT_EQ(b->Pins, 0u);
    // The links are cleared so that no page points at a copy the kit's destructor has already
    // freed.
    for (SmsPage* p : {a, b, c}) {
        p->OlderCopy = nullptr;
        p->NewerCopy = nullptr;
    }
}

// A change always counts on the page, and on the partner when one is given; links and table
// geometry change just when the flags ask for it.
TEST(Refs3Page, MarkPageChangeBreaksLinksAndStalesPins) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* a = kit.MakePage(800);
    SmsPage* b = kit.MakePage(810);
    SmsPage* c = kit.MakePage(820);
    a->NewerCopy = b;
    b->OlderCopy = a;
    a->OlderCopy = c;
    a->Flags |= VOZD::kRefs3PageCowLinked;
    // This made-up address serves as a non-null mark and must never be followed. Because a has a
    // cached pin and b has none, a alone turns stale below.
    a->CachedPin = reinterpret_cast<VOZD::CmsCachedPin*>(uintptr_t{0x10});
    const uint32_t geometry = kit.table->GeometryGeneration();

    a->MarkPageChange(b, 0);
    EXPECT_EQ(a->NewerCopy, b);
    EXPECT_EQ(a->ModificationCount, 1u);
    EXPECT_EQ(b->ModificationCount, 1u);
    EXPECT_NE(a->Flags & VOZD::kRefs3PagePinStale, 0u);
    EXPECT_EQ(b->Flags & VOZD::kRefs3PagePinStale, 0u);

    // Breaking links cuts the pair in both directions but leaves the link from a to c, which is
    // not the partner passed in.
    a->MarkPageChange(b, VOZD::kRefs3ChangeBreakLinks | VOZD::kRefs3ChangeGeometry);
    EXPECT_EQ(a->NewerCopy, nullptr);
    EXPECT_EQ(b->OlderCopy, nullptr);
    EXPECT_EQ(a->OlderCopy, c);  // links to others stay
    EXPECT_EQ(a->Flags & VOZD::kRefs3PageCowLinked, 0u);
    EXPECT_NE(kit.table->GeometryGeneration(), geometry);
    EXPECT_EQ(a->ModificationCount, 2u);

    // A null partner is accepted, and the change is still counted on the page itself.
    a->MarkPageChange(nullptr, VOZD::kRefs3ChangeBreakLinks);
    EXPECT_EQ(a->ModificationCount, 3u);
    a->OlderCopy = nullptr;
    a->CachedPin = nullptr;
}

// Abandoning takes a page out of the table but leaves the caller's pin, so the page stays readable
// until the drop that follows.
TEST(Refs3Page, AbandonTakesPagesOutOfTheTable) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* fresh = kit.MakePage(1100);
    fresh->Flags |= VOZD::kRefs3PageNewFlags;
    fresh->DirtyGeneration = 2;
    fresh->AbandonNewlyAllocatedPage();
    EXPECT_FALSE(kit.InTable(1100, fresh));
    // The comparison is with the whole mask, since a test for nonzero would pass with just one of
    // its bits set.
    EXPECT_EQ(fresh->Flags & VOZD::kRefs3PageAbandoned, VOZD::kRefs3PageAbandoned);
    EXPECT_EQ(fresh->DirtyGeneration, 0u);
    EXPECT_EQ(fresh->ModificationCount, 1u);
    // Out of the table: its release frees it without touching the table.
    fresh->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);

    SmsPage* older = kit.MakePage(1200);
    SmsPage* copy = kit.MakePage(1210);
    older->NewerCopy = copy;
    copy->OlderCopy = older;
    copy->DirtyGeneration = 2;
    copy->Flags |= VOZD::kRefs3PageCowLinked;
    // The older page gets the made-up pin because abandoning its copy has to make pins cached on
    // the older page stale.
    older->CachedPin = reinterpret_cast<VOZD::CmsCachedPin*>(uintptr_t{0x10});
    copy->AbandonDirtyPage();
    EXPECT_EQ(copy->OlderCopy, nullptr);
    EXPECT_EQ(older->NewerCopy, nullptr);
    EXPECT_EQ(copy->Flags & VOZD::kRefs3PageCowLinked, 0u);
    EXPECT_NE(older->Flags & VOZD::kRefs3PagePinStale, 0u);
    EXPECT_EQ(older->ModificationCount, 1u);
    EXPECT_EQ(copy->ModificationCount, 1u);
    EXPECT_FALSE(kit.InTable(1210, copy));
    EXPECT_TRUE(kit.InTable(older));
    copy->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);
    // The made-up pin is taken off before the kit frees the page.
    older->CachedPin = nullptr;
}

// Discarding a page whose key now names another entry changes that
// entry's deleted generation (1 or 0), not the discarded page's.
TEST(Refs3Page, DiscardMarksTheEntryUnderItsKey) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    for (uint32_t deleted : {0u, 5u}) {
        SmsPage* entry = kit.MakePage(1300);
        // 9 is neither of the two results the discard can leave, so an untouched entry would show.
        entry->DeletedGeneration = 9;
        entry->DirtyGeneration = 2;  // stays cached
        SmsPage* gone = kit.MakePage(1300, false);
        gone->DeletedGeneration = deleted;
        gone->Flags |= VOZD::kRefs3PageUnwritten;
        // The discard looks up key 1300 and finds the entry, not the page itself. A deleted
        // generation of 5 leaves 1 on the entry, and 0 leaves 0.
        gone->DiscardPage(nullptr);
        EXPECT_EQ(entry->DeletedGeneration, deleted != 0 ? 1u : 0u);
        EXPECT_EQ(entry->ModificationCount, 1u);
        EXPECT_TRUE(kit.InTable(entry));
        EXPECT_EQ(kit.PageTable()->EntryCount(), 1u);
        // With both stamps cleared the drop really releases the entry, so the second pass starts
        // from an empty table.
        entry->DirtyGeneration = 0;
        entry->DeletedGeneration = 0;
        entry->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);
        EXPECT_EQ(kit.PageTable()->EntryCount(), 0u);
    }
    SmsPage* lone = kit.MakePage(1400);
    // The return value is the entry that was changed, here the page itself. Setting 4 leaves its
    // modification count at 0, while going back to 0 raises it to 1.
    EXPECT_EQ(lone->SetPageDeletedGeneration(4), lone);
    EXPECT_EQ(lone->DeletedGeneration, 4u);
    EXPECT_EQ(lone->ModificationCount, 0u);
    EXPECT_EQ(lone->SetPageDeletedGeneration(0), lone);
    EXPECT_EQ(lone->ModificationCount, 1u);
    // The discard also takes lone out of the table, and the pointer is not used after this.
    lone->DiscardPage(nullptr);
    EXPECT_EQ(kit.PageTable()->EntryCount(), 0u);
}

// A page whose containers are held stationary gives the hold back when it
// is released.
TEST(Refs3Page, ReleaseGivesBackTheStationaryHold) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* page = kit.MakePage(1500);
    ASSERT_EQ(volume.container->SetContainerStationaryVolatile(nullptr, page->Tuple, true),
              api::kOk);
    const int64_t holds = volume.container->StationaryHolds();
    // Without this check the zero at the end would prove nothing, as the hold might never have
    // been taken.
    ASSERT_GT(holds, 0);
    // The hold was taken on the container directly, so the page has to be told by flag that its
    // release owes one back.
    page->Flags |= VOZD::kRefs3PageStationary;
    page->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(volume.container->StationaryHolds(), 0);
}

// A bucket laid out by hand: the first word of the body names the header,
// the header its key index, the slots their entries.
struct BucketBuilder {
    // The page's buffer must have at least 16384 bytes. Wiping it first lets one page be laid out
    // again and again.
    explicit BucketBuilder(SmsPage* page) : page(page) {
        std::memset(page->Buffer, 0, 16384);
        // The word at 80 counts from 80, so 8 puts the header at 88; the key index offset counts
        // from the header, so 1000 puts the slots at 1088.
        Put32(80, 8);
        header = 80 + 8;
        Put32(header + 16, kSlots);  // key index offset
    }
    // Both writers take offsets from the start of the buffer, not from the header, and memcpy lets
    // those be unaligned.
    void Put16(uint32_t at, uint16_t v) { std::memcpy(page->Buffer + at, &v, 2); }
    void Put32(uint32_t at, uint32_t v) { std::memcpy(page->Buffer + at, &v, 4); }
    // The count goes 20 bytes into the header and the slots are 4 bytes wide: offsets 40 and 80
    // write 2 at 108, 40 at 1088 and 80 at 1092. Slots left from a longer list are not cleared.
    void Slots(std::initializer_list<uint16_t> offsets) {
        Put32(header + 20, uint32_t(offsets.size()));
        uint32_t i = 0;
        for (uint16_t o : offsets) {
            Put32(header + kSlots + 4 * i++, o);
        }
    }
    // A normal entry at `at` (from the header): key then data behind it.
    void Entry(uint16_t at, uint16_t flags, const char* key, const char* data) {
        // For "alpha" and "one" at 40 the entry starts at 128 and is 16 + 5 + 3 = 24 bytes long,
        // with the key at 144 and the data at 149. It ends at 64 from the header, clear of the
        // next entry at 80.
        const uint32_t e = header + at;
        const uint16_t keyLength = uint16_t(std::strlen(key));
        const uint32_t dataLength = uint32_t(std::strlen(data));
        Put32(e, 16 + keyLength + dataLength);
        Put16(e + 4, 16);
        Put16(e + 6, keyLength);
        Put16(e + 8, flags);
        Put16(e + 10, uint16_t(16 + keyLength));
        Put32(e + 12, dataLength);
        std::memcpy(page->Buffer + e + 16, key, keyLength);
        std::memcpy(page->Buffer + e + 16 + keyLength, data, dataLength);
    }
    // Entries have to end below this distance from the header, or they would overwrite the slots.
    static constexpr uint32_t kSlots = 1000;
    SmsPage* page;
    uint32_t header;
};

// Keys and values carry a length and no terminator, so the text is built from both.
std::string KeyOf(const VOZD::CmsRow& row) {
    return std::string(reinterpret_cast<const char*>(row.Key.Data), row.Key.Length);
}
std::string ValueOf(const VOZD::CmsRow& row) {
    return std::string(reinterpret_cast<const char*>(row.Value), row.ValueLength);
}

// A result of 8 comes with the row filled in, and 4 reports an entry with an empty key.
TEST(Refs3Page, FindHeaderAndFirstIndexEntry) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* page = kit.MakePage(100);
    VOZD::SmsIndexHeader* header = nullptr;
    VOZD::SmsIndexEntry* entry = nullptr;
    VOZD::CmsRow row;

    // The first slot's entry.
    BucketBuilder b(page);
    b.Entry(40, 0, "alpha", "one");
    b.Entry(80, 0, "beta", "two");
    b.Slots({40, 80});
    ASSERT_EQ(page->FindHeaderAndFirstIndexEntry(&header, &entry, &row), 8u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header), page->Buffer + b.header);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(entry), page->Buffer + b.header + 40);
    EXPECT_EQ(KeyOf(row), "alpha");
    EXPECT_EQ(ValueOf(row), "one");

    // One slot holding the end entry, or none: the entry named in front of
    // the key index.
    b.Entry(40, VOZD::kRefs3EntryEnd, "end", "x");
    b.Slots({40});
    // A 16-bit word 4 bytes in front of the key index names the entry to fall back on, here "beta"
    // at 80.
    b.Put16(b.header + BucketBuilder::kSlots - 4, 80);
    ASSERT_EQ(page->FindHeaderAndFirstIndexEntry(&header, &entry, &row), 8u);
    EXPECT_EQ(KeyOf(row), "beta");
    // The fallback word is still in place, so an empty slot list gives the same entry as a lone
    // end entry.
    b.Slots({});
    ASSERT_EQ(page->FindHeaderAndFirstIndexEntry(&header, &entry, &row), 8u);
    EXPECT_EQ(KeyOf(row), "beta");

    // A compact entry: the 12 key bytes at 12, the entry is the value.
    const uint32_t c = b.header + 120;
    b.Put16(c + 8, VOZD::kRefs3EntryCompact);
    // In a compact entry the word at 10 is the length of the value, where a normal entry keeps its
    // data offset.
    b.Put16(c + 10, 32);
    std::memcpy(page->Buffer + c + 12, "compact-key!", 12);
    b.Slots({120});
    ASSERT_EQ(page->FindHeaderAndFirstIndexEntry(&header, &entry, &row), 8u);
    EXPECT_EQ(KeyOf(row), "compact-key!");
    // The value starts at the entry itself, so its 32 bytes take in the flags and the key as well.
    EXPECT_EQ(row.Value, page->Buffer + c);
    EXPECT_EQ(row.ValueLength, 32u);

    // An empty key answers 4 and leaves the row alone.
    b.Entry(40, 0, "", "data");
    b.Slots({40});
    VOZD::CmsRow untouched(reinterpret_cast<const uint8_t*>("k"), 1, nullptr, 0);
    EXPECT_EQ(page->FindHeaderAndFirstIndexEntry(&header, &entry, &untouched), 4u);
    EXPECT_EQ(untouched.Key.Length, 1u);
}

// Offsets read from the page never lead outside it.
TEST(Refs3Page, FindHeaderAndFirstIndexEntryRefusesOffsetsOutside) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* page = kit.MakePage(100);
    struct Case {
        const char* what;
        // The damage is a plain function pointer, so the lambdas in the table cannot capture
        // anything.
        void (*damage)(BucketBuilder& b);
    };
    // The header case starts it at 16345, leaving 39 bytes for a 40-byte header. The slot count
    // times 4 is exactly 2 to the 32nd, which wraps to 0 in 32-bit arithmetic, so a size check has
    // to allow for that. A key index of 2 falls inside the header itself.
    const Case cases[] = {
        {"header offset", [](BucketBuilder& b) { b.Put32(80, 16384 - 80 - 39); }},
        {"key index", [](BucketBuilder& b) { b.Put32(b.header + 16, 16384); }},
        {"key index below the header", [](BucketBuilder& b) { b.Put32(b.header + 16, 2); }},
        {"slot count", [](BucketBuilder& b) { b.Put32(b.header + 20, 0x40000000); }},
        {"entry offset",
         [](BucketBuilder& b) { b.Put32(b.header + BucketBuilder::kSlots, 0xFFF8); }},
        {"key length", [](BucketBuilder& b) { b.Put16(b.header + 40 + 6, 0xFFFF); }},
        {"data length", [](BucketBuilder& b) { b.Put32(b.header + 40 + 12, 0x7FFFFFFF); }},
        {"compact length",
         [](BucketBuilder& b) {
             // The flag turns the normal entry into a compact one, so the word at 10 is now read
             // as a length, far past the page end.
             b.Put16(b.header + 40 + 8, VOZD::kRefs3EntryCompact);
             b.Put16(b.header + 40 + 10, 0xFFFF);
         }},
    };
    for (const auto& c : cases) {
        // A new builder wipes the page in each pass, so damage from one case does not carry into
        // the next.
        BucketBuilder b(page);
        b.Entry(40, 0, "alpha", "one");
        b.Slots({40});
        // The last entry slot near the page end, where reads could run over.
        b.Put32(b.header + BucketBuilder::kSlots + 4, 0);
        c.damage(b);
        VOZD::SmsIndexHeader* header = nullptr;
        VOZD::SmsIndexEntry* entry = nullptr;
        VOZD::CmsRow row;
        // The error comes back through the same return value as 8 and 4, so callers have to tell
        // it apart before they use the row.
        EXPECT_EQ(page->FindHeaderAndFirstIndexEntry(&header, &entry, &row), api::kNtCorruptTable)
            << c.what;
    }
}

}  // namespace
