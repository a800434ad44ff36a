#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace {

using VOZD::CmsBPlusTable;
using VOZD::CmsEmbeddedComposite;
using VOZD::CmsKey;
using VOZD::SmsIndexRoot;
using VOZD::SmsPage;
using VOZD::SmsView;

CmsKey KeyOf(const uint64_t& value) {
    return CmsKey{8, reinterpret_cast<const uint8_t*>(&value)};
}

// A parent B+ table and a table whose root is a row of it.
struct EmbeddedKit {
    EmbeddedKit() {
        if (!kit.ok() || kit.Create(refs3_test::TableOptions{}) != api::kOk) {
            return;
        }
        if (CmsEmbeddedComposite::Create(kit.vol.fs, kit.table, KeyOf(key), kRootLength,
                                         &composite) != api::kOk) {
            return;
        }
        child = new (kit.mm())
            CmsBPlusTable(nullptr, composite, kit.schema.Get(), false, 0, nullptr, nullptr);
        child->FillView(kit.ctx, &view, VOZD::kRefs3LevelUnknown);
    }
    ~EmbeddedKit() {
        if (child != nullptr) {
            child->Release();
        }
        if (composite != nullptr) {
            composite->Release();
        }
    }
    bool ok() const { return child != nullptr; }
    // The parent's row of the key, or an empty vector.
    std::vector<uint8_t> ParentRow(uint64_t k) {
        VOZD::CmsRowWithBuffer out(kit.mm());
        const CmsKey rowKey = KeyOf(k);
        if (kit.table->FindRow(kit.ctx, &rowKey, &out, 0) != api::kOk) {
            return {};
        }
        return std::vector<uint8_t>(out.Row.Value, out.Row.Value + out.Row.ValueLength);
    }

    static constexpr uint32_t kRootLength = 64;
    refs3_test::BPlusKit kit;
    uint64_t key = 42;
    CmsEmbeddedComposite* composite = nullptr;
    CmsBPlusTable* child = nullptr;
    SmsView view;
};

// The first write of an embedded root makes its row (root-length zeros);
// the root is the row's value in the parent's page, read back as written.
TEST(Refs3Embedded, FirstWriteMakesTheRow) {
    EmbeddedKit e;
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.ParentRow(e.key).empty());
    SmsIndexRoot* root = nullptr;
    SmsIndexRoot* previousRoot = nullptr;
    SmsPage* page = nullptr;
    SmsPage* previousPage = nullptr;
    ASSERT_EQ(e.composite->PrepareWriteRoot(e.kit.ctx, &e.view, &root, &previousRoot, 0, &page,
                                            &previousPage),
              api::kOk);
    EXPECT_NE(e.composite->GetFlags() & VOZD::kCompositeRowExists, 0u);
    EXPECT_NE(e.composite->GetFlags() & VOZD::kCompositeWritePinned, 0u);
    EXPECT_EQ(previousRoot, root);
    EXPECT_EQ(previousPage, page);
    EXPECT_GE(reinterpret_cast<uint8_t*>(root), page->Buffer + 80);
    EXPECT_EQ(root->PageChecksumType, 2);
    root->RootId = 5;
    EXPECT_EQ(e.composite->EndOfRootBucket(page, reinterpret_cast<uint8_t*>(root)),
              reinterpret_cast<uint8_t*>(root) + EmbeddedKit::kRootLength);
    previousPage->Unpin(e.kit.ctx, 3);
    page->Unpin(e.kit.ctx, 3);

    // Found again without a second insert.
    SmsIndexRoot* again = nullptr;
    ASSERT_EQ(e.composite->PinRoot(e.kit.ctx, &e.view, &again, 0, &page), api::kOk);
    EXPECT_EQ(again->RootId, 5);
    page->Unpin(e.kit.ctx, 3);
    const std::vector<uint8_t> row = e.ParentRow(e.key);
    ASSERT_EQ(row.size(), EmbeddedKit::kRootLength);
    EXPECT_EQ(row[offsetof(SmsIndexRoot, RootId)], 5);
    ASSERT_EQ(e.composite->PrepareWriteRoot(e.kit.ctx, &e.view, &root, nullptr, 0, &page, nullptr),
              api::kOk);
    page->Unpin(e.kit.ctx, 3);
    EXPECT_EQ(e.kit.ctx->Abort(), api::kOk);
}

// A row one byte shorter than the root, or no row at all, is not a root.
TEST(Refs3Embedded, ShortOrMissingRowsAreRefused) {
    EmbeddedKit e;
    ASSERT_TRUE(e.ok());
    const uint64_t shortKey = 43;
    const std::vector<uint8_t> value(EmbeddedKit::kRootLength - 1, 0);
    const VOZD::CmsRow row(&shortKey, 8, value.data(), uint32_t(value.size()));
    ASSERT_EQ(e.kit.table->AddToIndex(e.kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0),
              api::kOk);
    CmsEmbeddedComposite* other = nullptr;
    ASSERT_EQ(CmsEmbeddedComposite::Create(e.kit.vol.fs, e.kit.table, KeyOf(shortKey),
                                           EmbeddedKit::kRootLength, &other),
              api::kOk);
    SmsIndexRoot* root = nullptr;
    SmsPage* page = nullptr;
    EXPECT_EQ(other->PinRoot(e.kit.ctx, &e.view, &root, 0, &page), api::kNtFileCorrupt);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(e.composite->PinRoot(e.kit.ctx, &e.view, &root, 0, &page), api::kNtNotFound);
    EXPECT_EQ(page, nullptr);

    // Data shorter than the root is refused before anything is stored.
    const VOZD::CmsRow data(nullptr, 0, value.data(), uint32_t(value.size()));
    EXPECT_EQ(e.composite->InsertRowInParent(e.kit.ctx, &data), api::kNtInvalidParameter);
    EXPECT_TRUE(e.ParentRow(e.key).empty());
    // The row already there: row-exists, and the composite knows it.
    EXPECT_EQ(other->InsertRowInParent(e.kit.ctx, nullptr), VOZD::kNtRowExists);
    EXPECT_NE(other->GetFlags() & VOZD::kCompositeRowExists, 0u);
    other->Release();
    EXPECT_EQ(e.kit.ctx->Abort(), api::kOk);
}

// Moving the row: the composite takes the new parent and key; the undo
// gives the old ones back, the commit lets them go.
TEST(Refs3Embedded, ReparentAndItsUndo) {
    EmbeddedKit e;
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.composite->InsertRowInParent(e.kit.ctx, nullptr), api::kOk);
    VOZD::SmsPropertyDef def{};
    def.KeyType = 1;
    def.MaxRowSize = 0x1000;
    auto* target = new (e.kit.mm()) VOZD::CmsAvlTable(e.kit.mm(), &def);
    const uint64_t newKey = 77;
    const int32_t parentRefs = e.kit.table->RefCount();

    VOZD::SmsReparentUndoRecord undo{};
    ASSERT_EQ(e.composite->Reparent(e.kit.ctx, e.child, &undo, target, KeyOf(newKey)), api::kOk);
    EXPECT_EQ(e.composite->GetParent(), target);
    EXPECT_EQ(e.composite->GetKey().Length, 8u);
    EXPECT_EQ(std::memcmp(e.composite->GetKey().Data, &newKey, 8), 0);
    EXPECT_EQ(target->RefCount(), 2);
    EXPECT_EQ(e.kit.table->RefCount(), parentRefs);  // held by the undo payload
    EXPECT_EQ(undo.OldParent, e.kit.table);
    EXPECT_EQ(undo.Composite, e.composite);
    EXPECT_EQ(undo.MovedTable, e.child);
    EXPECT_TRUE(e.ParentRow(e.key).empty());
    VOZD::CmsRowWithBuffer moved(e.kit.mm());
    const CmsKey movedKey = KeyOf(newKey);
    EXPECT_EQ(target->FindRow(e.kit.ctx, &movedKey, &moved, 0), api::kOk);
    EXPECT_EQ(moved.Row.ValueLength, EmbeddedKit::kRootLength);
    EXPECT_EQ(e.kit.ctx->Flags2 & VOZD::kRefs3Ctx2Reparenting, 0u);

    VOZD::SmsUndoRecord record{};
    record.Operation = VOZD::kRefs3UndoReparent;
    record.Data = &undo;
    EXPECT_EQ(VOZD::Refs3UndoReparent(e.kit.ctx, &record), api::kOk);
    EXPECT_EQ(e.composite->GetParent(), e.kit.table);
    EXPECT_EQ(std::memcmp(e.composite->GetKey().Data, &e.key, 8), 0);
    EXPECT_EQ(target->RefCount(), 1);
    EXPECT_EQ(e.kit.table->RefCount(), parentRefs);

    // The rows' own undo records move the row back on a real abort; here
    // the test moves it back itself.
    ASSERT_EQ(target->DeleteFromIndex(e.kit.ctx, &movedKey, 0), api::kOk);
    ASSERT_EQ(e.composite->InsertRowInParent(e.kit.ctx, nullptr), api::kOk);

    // Again, kept this time: the old key and parent reference go.
    VOZD::SmsReparentUndoRecord kept{};
    ASSERT_EQ(e.composite->Reparent(e.kit.ctx, e.child, &kept, target, KeyOf(newKey)), api::kOk);
    ASSERT_EQ(e.composite->GetParent(), target);
    VOZD::CmsEmbeddedComposite::CommitReparent(e.kit.mm(), kept);
    EXPECT_EQ(e.kit.table->RefCount(), parentRefs - 1);

    // A reparent onto a key that is taken fails and changes nothing.
    VOZD::SmsReparentUndoRecord refused{};
    const uint64_t taken = 78;
    const std::vector<uint8_t> value(8, 1);
    const VOZD::CmsRow row(&taken, 8, value.data(), 8);
    ASSERT_EQ(target->AddToIndex(e.kit.ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0), api::kOk);
    EXPECT_EQ(e.composite->Reparent(e.kit.ctx, e.child, &refused, target, KeyOf(taken)),
              api::kNtObjectNameCollision);
    EXPECT_EQ(refused.Composite, nullptr);
    EXPECT_EQ(std::memcmp(e.composite->GetKey().Data, &newKey, 8), 0);
    EXPECT_EQ(target->FindRow(e.kit.ctx, &movedKey, &moved, 0), api::kOk);
    EXPECT_EQ(e.kit.ctx->Abort(), api::kOk);
    e.child->Release();
    e.child = nullptr;
    e.composite->Release();
    e.composite = nullptr;
    target->Release();
}

// The header of an embedded root inside its parent's page: the parent's
// bucket is searched for the row, the header lies behind the root in it.
TEST(Refs3Embedded, FindIndexHeaderInTheParentsPage) {
    EmbeddedKit e;
    ASSERT_TRUE(e.ok());
    SmsIndexRoot* root = nullptr;
    SmsPage* page = nullptr;
    ASSERT_EQ(e.composite->PrepareWriteRoot(e.kit.ctx, &e.view, &root, nullptr, 0, &page, nullptr),
              api::kOk);
    VOZD::SmsIndexHeader* header = nullptr;
    // A zero root length names no header.
    EXPECT_EQ(e.composite->FindIndexHeaderInPage(e.kit.ctx, page, 0, &header), api::kNtFileCorrupt);
    root->RootLength = 24;
    EXPECT_EQ(e.composite->FindIndexHeaderInPage(e.kit.ctx, page, 0, &header), api::kNtFileCorrupt);
    EXPECT_EQ(header, nullptr);
    root->RootLength = 40;
    // 40 + a 40-byte header would leave the 64-byte row.
    EXPECT_EQ(e.composite->FindIndexHeaderInPage(e.kit.ctx, page, 0, &header), api::kNtFileCorrupt);
    page->Unpin(e.kit.ctx, 3);
    EXPECT_EQ(e.kit.ctx->Abort(), api::kOk);

    // A root long enough for its header.
    EmbeddedKit big;
    ASSERT_TRUE(big.ok());
    CmsEmbeddedComposite* wide = nullptr;
    const uint64_t wideKey = 50;
    ASSERT_EQ(
        CmsEmbeddedComposite::Create(big.kit.vol.fs, big.kit.table, KeyOf(wideKey), 96, &wide),
        api::kOk);
    ASSERT_EQ(wide->PrepareWriteRoot(big.kit.ctx, &big.view, &root, nullptr, 0, &page, nullptr),
              api::kOk);
    root->RootLength = 40;
    ASSERT_EQ(wide->FindIndexHeaderInPage(big.kit.ctx, page, 0, &header), api::kOk);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header), reinterpret_cast<uint8_t*>(root) + 40);
    page->Unpin(big.kit.ctx, 3);
    wide->Release();
    EXPECT_EQ(big.kit.ctx->Abort(), api::kOk);
}

}  // namespace
