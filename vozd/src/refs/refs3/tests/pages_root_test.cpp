/*
 * Checks the composites that tie a table to its root page: how a root reference is built or
 * validated, how a root page and its index header are recognised, and when writes are refused.
 * Copy-on-write roots are created both directly and through the kit, and embedded composites are
 * stacked to check depth and canonical key length. The later tests set table flags and generations
 * by hand to steer PrepareWriteRoot, SetDirty and DeleteChild. Many calls pass a null transaction
 * context, so these paths must work without one. Each composite made by a Create call here is
 * released by the test that made it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/pages_kit.h"

namespace {

using pages_test::TableKit;
using VOZD::CmsCowRootComposite;
using VOZD::CmsEmbeddedComposite;
using VOZD::LcnTuple;
using VOZD::LcnWithChecksum;
using VOZD::SmsChecksumBlob;
using VOZD::SmsPage;
using VOZD::SmsView;

// A new root's reference: the tuple, a blob of the volume's metadata kind
// for the page, and the zeroed entry room behind it.
TEST(Refs3Root, NewCopyOnWriteRootReference) {
    struct Case {
        uint32_t clusterSize;
        uint32_t clusters;
        uint32_t checksumLength;
    };
    // Kind 2 with a 16 KiB chunk (4 KiB clusters) and a 64 KiB chunk.
    const Case cases[] = {{4096, 4, 8}, {65536, 1, 8}};
    for (const auto& c : cases) {
        refs3_test::VolumeOptions options;
        options.clusterSize = c.clusterSize;
        // Keeps the volumes small: 2048 clusters of 4 KiB are 8 MiB, 256 clusters of 64 KiB are 16
        // MiB.
        options.clusters = c.clusterSize == 4096 ? 2048 : 256;
        refs3_test::Volume volume(options);
        ASSERT_TRUE(volume.ok());
        ASSERT_EQ(volume.fs->GetMetadataChecksumKind(), 2);
        CmsCowRootComposite* root = nullptr;
        const LcnTuple tuple{{40, 41, 42, 43}};
        // With a null reference, Create builds a new record from the tuple; the next test passes a
        // reference and an empty tuple instead.
        ASSERT_EQ(CmsCowRootComposite::Create(volume.fs, nullptr, tuple, c.clusters, &root),
                  api::kOk);
        const LcnWithChecksum* record = root->GetObjectRecord();
        EXPECT_EQ(record->Tuple, tuple);
        EXPECT_EQ(record->Blob.ChecksumType, 2);
        EXPECT_EQ(record->Blob.ChecksumOffset, 8);
        EXPECT_EQ(record->Blob.ChecksumLength, c.checksumLength);
        // The fixed part of the record is 40 bytes, a 32-byte tuple and an 8-byte blob header, so
        // the entry room starts here. It must be zeroed because no checksum has been computed yet.
        const auto* entries = reinterpret_cast<const uint8_t*>(record) + 40;
        EXPECT_EQ(std::vector<uint8_t>(entries, entries + CmsCowRootComposite::kEntryRoom),
                  std::vector<uint8_t>(CmsCowRootComposite::kEntryRoom, 0));
        // The root's cluster number is the first one of its tuple.
        EXPECT_EQ(root->GetRootLcn(), 40u);
        EXPECT_EQ(root->GetRootLcnTuple(), tuple);
        EXPECT_EQ(root->GetFlags() & VOZD::kCompositeCopyOnWrite, VOZD::kCompositeCopyOnWrite);
        EXPECT_EQ(root->CanonicalKeyLength(), 40u);
        EXPECT_FALSE(root->PinnedOnce());
        root->Release();
    }
}

// An existing reference is copied whole; one whose blob would leave the
// entry room (or overlap its own header) is refused.
TEST(Refs3Root, ExistingReferenceIsCheckedAndCopied) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    // Room for the fixed 40 bytes and more than the largest valid entry, aligned for the cast
    // below.
    alignas(8) uint8_t bytes[40 + 8 + 128] = {};
    auto* reference = reinterpret_cast<LcnWithChecksum*>(bytes);
    reference->Tuple = LcnTuple{{7, 8, 9, 10}};
    reference->Blob.ChecksumType = 1;
    reference->Blob.ChecksumOffset = 8;
    reference->Blob.ChecksumLength = 16;
    // A nonzero pattern, so the comparison below fails if only the fixed part is copied.
    for (uint32_t i = 0; i < 16; ++i) {
        bytes[40 + i] = uint8_t(0xA0 + i);
    }
    CmsCowRootComposite* root = nullptr;
    ASSERT_EQ(CmsCowRootComposite::Create(volume.fs, reference, LcnTuple{}, 4, &root), api::kOk);
    // 56 bytes are compared: 40 fixed ones and the 16 of the checksum.
    EXPECT_EQ(std::memcmp(root->GetObjectRecord(), bytes, 40 + 16), 0);
    root->Release();

    // A stored root always has clusters.
    reference->Tuple = LcnTuple{};
    // Reset because the released pointer would otherwise still be set, and the null check below
    // could not tell a refusal from a leftover.
    root = nullptr;
    EXPECT_EQ(CmsCowRootComposite::Create(volume.fs, reference, LcnTuple{}, 4, &root),
              api::kNtFileCorrupt);
    EXPECT_EQ(root, nullptr);
    reference->Tuple = LcnTuple{{7, 8, 9, 10}};

    struct Bad {
        uint8_t offset;
        uint32_t length;
    };
    // Offsets count from the blob, whose header takes 8 bytes. With 128 bytes of room the end is
    // 136: 8 + 129 = 137 and 16 + 128 = 144 pass it, offset 4 falls inside the header, and the
    // last length is far too large for any room.
    for (const Bad& bad : {Bad{8, 129}, Bad{4, 8}, Bad{16, 128}, Bad{8, 0xFFFFFFF0u}}) {
        reference->Blob.ChecksumOffset = bad.offset;
        reference->Blob.ChecksumLength = bad.length;
        root = nullptr;
        EXPECT_EQ(CmsCowRootComposite::Create(volume.fs, reference, LcnTuple{}, 4, &root),
                  api::kNtFileCorrupt)
            << int(bad.offset) << " " << bad.length;
        EXPECT_EQ(root, nullptr);
    }
}

// The root page test: its own first cluster, a copy's, or a page whose
// level is still unknown.
TEST(Refs3Root, IsRootPage) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    // The kit's composite has its root at cluster 100, so this page matches by its own first
    // cluster.
    SmsPage* root = kit.MakePage(100);
    SmsPage* copy = kit.MakePage(200);
    SmsPage* leaf = kit.MakePage(300);
    leaf->Level = 0;
    copy->Level = 1;
    root->Level = 1;
    EXPECT_TRUE(kit.composite->IsRootPage(root));
    EXPECT_FALSE(kit.composite->IsRootPage(copy));
    // Cluster 200 is not the root's, so only the link to the older copy makes this page count as a
    // root.
    copy->OlderCopy = root;
    EXPECT_TRUE(kit.composite->IsRootPage(copy));
    EXPECT_FALSE(kit.composite->IsRootPage(leaf));
    // The same page was refused at level 0; an unknown level is enough to accept it.
    leaf->Level = VOZD::kRefs3LevelUnknown;
    EXPECT_TRUE(kit.composite->IsRootPage(leaf));

    // The tree update records the newest copy's tuple.
    root->NewerCopy = copy;
    // Called with the old page at 100, yet the recorded cluster becomes 200, because the newer
    // copy link is followed.
    kit.composite->UpdateRootForTreeUpdate(root);
    EXPECT_EQ(kit.composite->GetRootLcn(), 200u);
    // Both links are taken off by hand before the kit tears the pages down.
    root->NewerCopy = nullptr;
    copy->OlderCopy = nullptr;
}

// The header behind a root is found only when root and header lie inside
// the page.
TEST(Refs3Root, FindIndexHeaderInPageStaysInsideThePage) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    SmsPage* page = kit.MakePage(100);
    // The root lies right behind the 80-byte page header.
    auto* root = reinterpret_cast<VOZD::SmsIndexRoot*>(page->Buffer + 80);
    struct Case {
        uint32_t rootLength;
        api::Result status;
    };
    const uint32_t bytes = 16384;
    // The index header needs 40 bytes behind the root. A root of 16384 - 80 - 40 = 16264 bytes
    // lets it end exactly at the page end, and one byte more is refused. A root shorter than 40
    // bytes is refused too. The last length tests overflow: 80 + 0xFFFFFFF0 wraps to 64 in 32 bits
    // and would look valid in a careless sum.
    const Case cases[] = {
        {40, api::kOk},
        {64, api::kOk},
        {bytes - 80 - 40, api::kOk},
        {bytes - 80 - 39, api::kNtFileCorrupt},
        {39, api::kNtFileCorrupt},
        {0xFFFFFFF0u, api::kNtFileCorrupt},
    };
    for (const auto& c : cases) {
        root->RootLength = c.rootLength;
        VOZD::SmsIndexHeader* header = nullptr;
        EXPECT_EQ(kit.composite->FindIndexHeaderInPage(nullptr, page, 0, &header), c.status)
            << c.rootLength;
        if (c.status == api::kOk) {
            EXPECT_EQ(reinterpret_cast<uint8_t*>(header), page->Buffer + 80 + c.rootLength);
        } else {
            EXPECT_EQ(header, nullptr);
        }
    }
    // The root's bucket reaches to the end of the page, whatever length the root itself claims;
    // the last case left a huge one there.
    EXPECT_EQ(kit.composite->EndOfRootBucket(page, page->Buffer + 80), page->Buffer + bytes);
}

// Roots and children of a deleted table (or one below it) are not written.
TEST(Refs3Root, WritesOfADeletedTableAreRefused) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    // This table is the child of the first kit's table, and the flags below go on the parent
    // alone, so a refusal shows that the ancestors are checked.
    TableKit child(volume, kit.table);
    // Either bit is enough by itself; each is cleared before the next round so the two are tested
    // apart.
    for (uint32_t flag : {0x40u, 0x200000u}) {
        kit.table->SetTableFlags(flag);
        SmsView view;
        view.Table = child.table;
        view.Generation = child.table->ViewGeneration();
        VOZD::SmsIndexRoot* root = nullptr;
        SmsPage* page = nullptr;
        EXPECT_EQ(
            child.composite->PrepareWriteRoot(nullptr, &view, &root, nullptr, 0, &page, nullptr),
            api::kNtCorruptTable);
        EXPECT_EQ(page, nullptr);
        // The tuple is empty, which would otherwise ask for a new child page, so the refusal has
        // to come before any page is handed out.
        LcnTuple tuple{};
        uint8_t* bucket = nullptr;
        EXPECT_EQ(child.composite->PrepareWriteChild(nullptr, &view, tuple, 16384, nullptr, &bucket,
                                                     nullptr, 0, &page, nullptr),
                  api::kNtCorruptTable);
        kit.table->ClearTableFlags(flag);
    }
}

// An embedded composite's canonical key: 40, plus each level's key length
// + 31 rounded down to 8.
TEST(Refs3Root, EmbeddedCompositeKeys) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    const uint8_t key[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CmsEmbeddedComposite* embedded = nullptr;
    ASSERT_EQ(
        CmsEmbeddedComposite::Create(volume.fs, kit.table, VOZD::CmsKey{10, key}, 64, &embedded),
        api::kOk);
    EXPECT_EQ(embedded->GetDepth(), 1u);
    // 10 + 31 = 41 rounds down to 40, and the base of 40 makes 80.
    EXPECT_EQ(embedded->CanonicalKeyLength(), 80u);
    VOZD::CmsKey part{};
    uint32_t kind = 0;
    embedded->GetCanonicalKeyPart(1, &part, &kind);
    EXPECT_EQ(part.Length, 10u);
    EXPECT_EQ(std::memcmp(part.Data, key, 10), 0);
    EXPECT_NE(part.Data, key);  // an owned copy
    // Level 0 is the root composite, which has no key: the part comes back empty with the kind
    // that says so.
    kit.composite->GetCanonicalKeyPart(0, &part, &kind);
    EXPECT_EQ(part.Length, 0u);
    EXPECT_EQ(kind, VOZD::kCompositeNoKeyKind);

    // A second level below a table of the first.
    CmsEmbeddedComposite* deeper = nullptr;
    const uint8_t key2[3] = {9, 9, 9};
    TableKit inner(volume);
    inner.table->Release();  // replaced: a table over the embedded composite
    // Its composite is the embedded one, so a composite created over this table sits one level
    // deeper.
    inner.table = new (volume.services.mm)
        pages_test::TestTable(kit.table, embedded, nullptr, false, 0, nullptr, nullptr);
    ASSERT_EQ(
        CmsEmbeddedComposite::Create(volume.fs, inner.table, VOZD::CmsKey{3, key2}, 64, &deeper),
        api::kOk);
    EXPECT_EQ(deeper->GetDepth(), 2u);
    // 40 + (10 + 31 & ~7 = 40) + (3 + 31 & ~7 = 32).
    EXPECT_EQ(deeper->CanonicalKeyLength(), 112u);
    deeper->Release();
    embedded->Release();

    CmsEmbeddedComposite* none = nullptr;
    // A length of 0 is refused even though the data pointer is valid.
    EXPECT_EQ(CmsEmbeddedComposite::Create(volume.fs, kit.table, VOZD::CmsKey{0, key}, 64, &none),
              api::kNtInvalidParameter);
    EXPECT_EQ(none, nullptr);
}

// A page already dirty in the view is left as it is; otherwise it becomes
// dirty in the view's generation and its table's update is queued.
TEST(Refs3Root, SetDirtyAndDeleteChild) {
    refs3_test::Volume volume;
    ASSERT_TRUE(volume.ok());
    TableKit kit(volume);
    // Table and view share generation 5, so the view is current when the page is first made dirty.
    kit.table->SetGeneration(5);
    SmsPage* page = kit.MakePage(100);
    SmsView view;
    view.Table = kit.table;
    view.Generation = 5;
    ASSERT_EQ(kit.composite->SetDirty(nullptr, &view, page), api::kOk);
    EXPECT_EQ(page->DirtyGeneration, 5u);
    EXPECT_NE(kit.table->TreeUpdateMarker(), 0u);
    // Zeroed so that the second call can be seen to queue nothing; the page is already dirty in
    // generation 5.
    kit.table->SetTreeUpdateMarker(0);
    ASSERT_EQ(kit.composite->SetDirty(nullptr, &view, page), api::kOk);
    EXPECT_EQ(kit.table->TreeUpdateMarker(), 0u);
    // Once view and table move to 6, a page dirty in 5 no longer counts as dirty, so it is stamped
    // again and the update is queued again.
    view.Generation = 6;
    kit.table->SetGeneration(6);
    ASSERT_EQ(kit.composite->SetDirty(nullptr, &view, page), api::kOk);
    EXPECT_EQ(page->DirtyGeneration, 6u);
    EXPECT_NE(kit.table->TreeUpdateMarker(), 0u);
    kit.table->SetTreeUpdateMarker(0);

    // No view is passed, yet the page is stamped with 6, the current generation of its table.
    ASSERT_EQ(kit.composite->DeleteChild(nullptr, page), api::kOk);
    EXPECT_EQ(page->DeletedGeneration, 6u);
    EXPECT_NE(page->Flags & VOZD::kRefs3PageWritePending, 0u);
    EXPECT_NE(kit.table->StateFlags() & 0x10u, 0u);
    // Both generations are reset by hand before the page's pin is dropped, so it no longer looks
    // dirty or deleted.
    page->DirtyGeneration = 0;
    page->DeletedGeneration = 0;
    page->UnpinCommon(nullptr, VOZD::kRefs3UnpinDrop);
}

TEST(Refs3Root, ReparentUndoRecordLayout) {
    // A wrong size stops the build, while a wrong offset only fails the test. The offsets are 8
    // bytes apart, so the layout holds only where pointers take 8 bytes.
    static_assert(sizeof(VOZD::SmsReparentUndoRecord) == 40);
    EXPECT_EQ(offsetof(VOZD::SmsReparentUndoRecord, OldParent), 0u);
    EXPECT_EQ(offsetof(VOZD::SmsReparentUndoRecord, OldKeyLength), 8u);
    EXPECT_EQ(offsetof(VOZD::SmsReparentUndoRecord, OldKey), 16u);
    EXPECT_EQ(offsetof(VOZD::SmsReparentUndoRecord, Composite), 24u);
    EXPECT_EQ(offsetof(VOZD::SmsReparentUndoRecord, MovedTable), 32u);
}

}  // namespace
