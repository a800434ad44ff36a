#include <gtest/gtest.h>

#include <cstring>

#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/pages_kit.h"

namespace {

using pages_test::Context;
using pages_test::TableKit;
using VOZD::CmsTrCtx;
using VOZD::SmsIndexRoot;
using VOZD::SmsPage;
using VOZD::SmsView;

// A page shared through a recently-pinned slot gives back a use of the
// slot, not its pin; the slot's own pin goes when the context lets it go.
TEST(Refs3PagePins, RecentlyPinnedSlotsTakeUnpinsFirst) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    Context ctx(volume);
    SmsPage* page = kit.MakePage(100);
    SmsPage* other = kit.MakePage(200);
    ctx->RecentPins[0] = VOZD::SmsRecentPin{other, 1};
    ctx->RecentPins[2] = VOZD::SmsRecentPin{page, 2};

    page->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(ctx->RecentPins[2].Count, 1u);
    EXPECT_EQ(page->Pins, 1u);
    page->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(ctx->RecentPins[2].Page, nullptr);
    EXPECT_EQ(page->Pins, 1u);
    EXPECT_TRUE(kit.InTable(page));
    EXPECT_EQ(ctx->RecentPins[0].Page, other);

    // Bypassing the slots, or a core without them, is the unpin itself.
    other->Unpin(ctx, VOZD::kRefs3UnpinDrop | VOZD::kRefs3UnpinBypassSlots);
    EXPECT_FALSE(kit.InTable(200, other));
    EXPECT_EQ(ctx->RecentPins[0].Count, 1u);
    ctx->RecentPins[0] = VOZD::SmsRecentPin{};
    ctx->RecentPins[1] = VOZD::SmsRecentPin{page, 1};
    ctx->Flags &= ~VOZD::kRefs3CtxRecentPins;
    page->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
    EXPECT_FALSE(kit.InTable(100, page));
    ctx->RecentPins[1] = VOZD::SmsRecentPin{};
    ctx->Flags |= VOZD::kRefs3CtxRecentPins;
}

class Refs3PagePinsBySize : public testing::TestWithParam<uint32_t> {};

// A new root is made by its first write pin; later pins find its page, and
// the root's checksum types are set once it is written.
TEST_P(Refs3PagePinsBySize, CopyOnWriteRootPins) {
    refs3_test::Volume volume(pages_test::OptionsFor(GetParam()));
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    Context ctx(volume);
    SmsView view;
    kit.table->FillView(ctx, &view, VOZD::kRefs3LevelUnknown);

    SmsIndexRoot* root = nullptr;
    SmsIndexRoot* previousRoot = nullptr;
    SmsPage* page = nullptr;
    ASSERT_EQ(kit.composite->PrepareWriteRoot(ctx, &view, &root, &previousRoot, 0, &page, nullptr),
              api::kOk);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(kit.composite->PinnedOnce());
    EXPECT_EQ(reinterpret_cast<uint8_t*>(root), page->Buffer + 80);
    EXPECT_EQ(previousRoot, root);
    EXPECT_EQ(root->PageChecksumType, 2);
    EXPECT_EQ(root->StreamChecksumType, 0);
    root->RootLength = 40;
    root->RootId = 7;

    SmsIndexRoot* again = nullptr;
    SmsPage* second = nullptr;
    ASSERT_EQ(kit.composite->PinRoot(ctx, &view, &again, 0, &second), api::kOk);
    EXPECT_EQ(second, page);
    EXPECT_EQ(again->RootId, 7);
    VOZD::SmsIndexHeader* header = nullptr;
    EXPECT_EQ(kit.composite->FindIndexHeaderInPage(ctx, page, 0, &header), api::kOk);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header), page->Buffer + 80 + 40);
    second->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
    page->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
    EXPECT_EQ(ctx->Abort(), api::kOk);
}

// A view of an older generation reaches the root memorized for it, and the
// current root page is not touched.
TEST_P(Refs3PagePinsBySize, OlderViewsSeeTheMemorizedRoot) {
    refs3_test::Volume volume(pages_test::OptionsFor(GetParam()));
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    Context ctx(volume);
    SmsView view;
    kit.table->FillView(ctx, &view, VOZD::kRefs3LevelUnknown);
    SmsIndexRoot* root = nullptr;
    SmsPage* page = nullptr;
    ASSERT_EQ(kit.composite->PrepareWriteRoot(ctx, &view, &root, nullptr, 0, &page, nullptr),
              api::kOk);
    root->RootLength = 40;
    root->RootId = 11;
    page->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);

    ASSERT_EQ(kit.composite->MemorizeRoot(ctx, &view, nullptr), api::kOk);
    EXPECT_EQ(kit.composite->Memorized().Generation, view.Generation);
    EXPECT_EQ(kit.composite->Memorized().Page, page);
    const uint32_t pinsBefore = page->Pins;

    // The table moves on; a view of its old generation is older.
    kit.table->SetGeneration(view.Generation + 1);
    SmsView old = view;
    SmsIndexRoot* seen = nullptr;
    SmsPage* seenPage = nullptr;
    const VOZD::LcnTuple current = kit.composite->GetRootLcnTuple();
    ASSERT_EQ(kit.composite->PinRoot(ctx, &old, &seen, 0, &seenPage), api::kOk);
    EXPECT_EQ(seenPage, page);
    EXPECT_EQ(seen, root);
    EXPECT_EQ(seen->RootId, 11);
    EXPECT_EQ(page->Pins, pinsBefore + 1);
    EXPECT_EQ(kit.composite->GetRootLcnTuple(), current);
    seenPage->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);

    // Writing through the older view hands out the memorized root twice.
    SmsIndexRoot* previousRoot = nullptr;
    SmsPage* previousPage = nullptr;
    ASSERT_EQ(kit.composite->PrepareWriteRoot(ctx, &old, &seen, &previousRoot, 0, &seenPage,
                                              &previousPage),
              api::kOk);
    EXPECT_EQ(seenPage, page);
    EXPECT_EQ(previousPage, page);
    EXPECT_EQ(previousRoot, root);
    EXPECT_EQ(page->Pins, pinsBefore + 2);
    previousPage->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
    seenPage->Unpin(ctx, VOZD::kRefs3UnpinCount | VOZD::kRefs3UnpinDrop);
    kit.composite->ForgetMemorizedRoot(ctx);
    EXPECT_EQ(kit.composite->Memorized().Page, nullptr);
    kit.table->SetGeneration(view.Generation);
    EXPECT_EQ(ctx->Abort(), api::kOk);
}

// A write in a later generation copies the root to new clusters: the
// reference names them at once and the previous page is handed back. The
// copy is a step of its own that the transaction's abort keeps.
TEST_P(Refs3PagePinsBySize, WriteInANewGenerationMovesTheRoot) {
    refs3_test::Volume volume(pages_test::OptionsFor(GetParam()));
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    Context ctx(volume);
    SmsView view;
    kit.table->FillView(ctx, &view, VOZD::kRefs3LevelUnknown);
    SmsIndexRoot* root = nullptr;
    SmsPage* first = nullptr;
    ASSERT_EQ(kit.composite->PrepareWriteRoot(ctx, &view, &root, nullptr, 0, &first, nullptr),
              api::kOk);
    root->RootLength = 40;
    root->RootId = 3;
    first->Unpin(ctx, 3);
    ASSERT_EQ(ctx->Commit(), api::kOk);
    const VOZD::LcnTuple before = kit.composite->GetRootLcnTuple();

    kit.table->SetGeneration(view.Generation + 1);
    kit.table->FillView(ctx, &view, VOZD::kRefs3LevelUnknown);
    SmsIndexRoot* previousRoot = nullptr;
    SmsPage* page = nullptr;
    SmsPage* previous = nullptr;
    ASSERT_EQ(
        kit.composite->PrepareWriteRoot(ctx, &view, &root, &previousRoot, 0, &page, &previous),
        api::kOk);
    ASSERT_NE(previous, nullptr);
    EXPECT_NE(page, previous);
    EXPECT_EQ(previous->Tuple, before);
    EXPECT_EQ(kit.composite->GetRootLcnTuple(), page->Tuple);
    EXPECT_NE(page->Tuple, before);
    EXPECT_EQ(root->RootId, 3);
    EXPECT_EQ(previousRoot->RootId, 3);
    root->RootId = 4;
    previous->Unpin(ctx, 3);
    page->Unpin(ctx, 3);
    EXPECT_EQ(ctx->Abort(), api::kOk);

    SmsIndexRoot* seen = nullptr;
    SmsPage* again = nullptr;
    ASSERT_EQ(kit.composite->PinRoot(ctx, &view, &seen, 0, &again), api::kOk);
    EXPECT_EQ(again, page);
    EXPECT_EQ(kit.composite->GetRootLcnTuple(), again->Tuple);
    again->Unpin(ctx, 3);
}

// A child written from an empty tuple is a new page: clusters are given to
// it, its body starts with the header offset 8, and a later pin finds it.
TEST_P(Refs3PagePinsBySize, NewChildThroughPrepareWriteChild) {
    refs3_test::Volume volume(pages_test::OptionsFor(GetParam()));
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    Context ctx(volume);
    SmsView view;
    kit.table->FillView(ctx, &view, 0);
    VOZD::LcnTuple tuple{};
    uint8_t* bucket = nullptr;
    uint8_t* previousBucket = nullptr;
    SmsPage* page = nullptr;
    SmsPage* previous = nullptr;
    const uint32_t bytes = volume.fs->GetMetadataPageSize();
    ASSERT_EQ(kit.composite->PrepareWriteChild(ctx, &view, tuple, bytes, nullptr, &bucket,
                                               &previousBucket, 0, &page, &previous),
              api::kOk);
    EXPECT_FALSE(tuple.IsEmpty());
    EXPECT_EQ(page->Tuple, tuple);
    EXPECT_EQ(bucket, page->Buffer + 80);
    uint32_t first = 0;
    std::memcpy(&first, bucket, 4);
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(page->Composite, kit.composite);
    // A new page has no earlier state: the previous one is the page itself,
    // with a pin of its own.
    ASSERT_EQ(previous, page);
    EXPECT_EQ(previousBucket, bucket);
    bucket[8] = 0x5A;
    previous->Unpin(ctx, 3);
    page->Unpin(ctx, 3);

    uint8_t* again = nullptr;
    SmsPage* pinned = nullptr;
    VOZD::LcnTuple same = tuple;
    ASSERT_EQ(kit.composite->PinChild(ctx, &view, same, bytes, nullptr, &again, 0, &pinned),
              api::kOk);
    EXPECT_EQ(pinned, page);
    EXPECT_EQ(again[8], 0x5A);
    pinned->Unpin(ctx, 3);

    // A child reference of cluster 0 read from a parent is damaged: reading
    // it makes no page.
    VOZD::LcnTuple none{};
    const uint64_t entries = kit.PageTable()->EntryCount();
    EXPECT_EQ(kit.composite->PinChild(ctx, &view, none, bytes, nullptr, &again, 0, &pinned),
              api::kNtCorruptTable);
    EXPECT_EQ(pinned, nullptr);
    alignas(8) uint8_t blobBytes[16] = {0, 0, 2, 8, 8, 0, 0, 0};
    const auto* blob = reinterpret_cast<const VOZD::SmsChecksumBlob*>(blobBytes);
    EXPECT_EQ(kit.composite->PrepareWriteChild(ctx, &view, none, bytes, blob, &bucket,
                                               &previousBucket, 0, &pinned, &previous),
              api::kNtCorruptTable);
    EXPECT_EQ(pinned, nullptr);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(kit.PageTable()->EntryCount(), entries);
    EXPECT_EQ(ctx->Abort(), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, Refs3PagePinsBySize, testing::Values(4096u, 65536u));

}  // namespace
