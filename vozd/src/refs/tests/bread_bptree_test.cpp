// Lookup and enumeration of the B+ table over pages built by hand on a
// memory device, and crafted nodes that must be refused, never read past.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPage = kRefs1BlockSize;
constexpr uint32_t kSchemaId = 0x1F4;
// Child pages start here and the root sits at page 100, so the two never collide. The device holds
// 1024 pages, which leaves pages 200 to 1023 for children; the largest tree built here, height 3
// with fan-out 3, takes 3 + 9 + 27 = 39 of them.
constexpr uint64_t kFirstLcn = 200;

Bytes Key64(uint64_t k) {
    Bytes b(8);
    std::memcpy(b.data(), &k, 8);
    return b;
}

// A key shorter than 8 bytes fills just the low bytes of the zeroed result on a little-endian
// machine, and an empty key, as an end entry has, reads as 0.
uint64_t ReadKey64(const CmsKey& k) {
    uint64_t v = 0;
    std::memcpy(&v, k.Data, k.Length < 8 ? k.Length : 8);
    return v;
}

// The length runs from 8 to 20 bytes with the key, so entries differ in size and many do not end
// on a multiple of 8. Key 10 gives 8 + 10 = 18 bytes: the key itself in the first 8, then ten
// bytes of value 10.
Bytes ValueOf(uint64_t k) {
    Bytes v(8 + k % 13, uint8_t(k));
    std::memcpy(v.data(), &k, 8);
    return v;
}

// A tree described level by level: a leaf is its keys, an index node its
// children. Keys of leaves ascend across the tree.
struct Shape {
    std::vector<uint64_t> keys;  // leaf only
    std::vector<Shape> children;
    // A shape without children counts as a leaf, so an index node must be given at least one
    // child.
    bool IsLeaf() const { return children.empty(); }
    // Returns 0 when the subtree has no keys, so 0 cannot serve as a row key in a shape. Trailing
    // empty children are skipped: for leaves {70} and {} the result is 70.
    uint64_t MaxKey() const {
        if (IsLeaf()) {
            return keys.empty() ? 0 : keys.back();
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (it->MaxKey() != 0) {
                return it->MaxKey();
            }
        }
        return 0;
    }
    // The height is read down the first child alone, so the children of an index node must all
    // have the same height or the levels written to the pages will be wrong.
    uint32_t Height() const { return IsLeaf() ? 0 : 1 + children.front().Height(); }
};

Shape Leaf(std::vector<uint64_t> keys) {
    Shape s;
    s.keys = std::move(keys);
    return s;
}
Shape Index(std::vector<Shape> children) {
    Shape s;
    s.children = std::move(children);
    return s;
}

// One entry to be written by WriteNode. An empty key is passed on as a null pointer with length 0,
// which is how an end entry is made; the value of an index entry is the 24-byte checksum reference
// of the child page.
struct NodeEntry {
    Bytes key;
    Bytes value;
    uint16_t flags;
};

// Fills a node of `length` bytes at `node` with entries in slot order.
void WriteNode(uint8_t* node, uint32_t length, uint8_t level, uint8_t flags,
               const std::vector<NodeEntry>& entries) {
    // Entries are packed upwards from the header, while the slot array, 4 bytes a slot, is laid
    // against the node's end. Nothing here checks that the two stay apart, so the caller must keep
    // the entries small enough for the node.
    auto* h = reinterpret_cast<SmsIndexHeader1*>(node);
    h->InitEmpty(length, level, flags);
    uint32_t at = SmsIndexHeader1::kSize;
    std::vector<uint32_t> offsets;
    for (const auto& e : entries) {
        auto* entry = reinterpret_cast<SmsIndexEntry1*>(node + at);
        entry->Initialize(e.key.empty() ? nullptr : e.key.data(), uint32_t(e.key.size()),
                          e.value.data(), uint32_t(e.value.size()), e.flags, 0);
        offsets.push_back(at);
        // The step is the length Initialize left in the entry, not the sum of key and value sizes,
        // because the entry also has its own header.
        at += entry->Length;
    }
    h->EntryEnd = at;
    h->SlotCount = uint32_t(entries.size());
    // Slot 0 is at the lowest address of the array. In a node of 1024 bytes with two entries the
    // array starts at 1024 - 8 = 1016.
    h->SlotOffset = length - 4 * h->SlotCount;
    for (uint32_t i = 0; i < h->SlotCount; ++i) {
        // Slot values are written as 16 bits, so an entry must start below 64 KiB in its node. A
        // node here is never longer than one page, which keeps to that.
        h->SetSlotValue(i, uint16_t(offsets[i]));
    }
    // Comes down to length - at - 4 * SlotCount, the gap between the last entry and the slot
    // array. It is unsigned and would wrap if the entries ran into the slots.
    h->FreeBytes =
        length - SmsIndexHeader1::kSize - (at - SmsIndexHeader1::kSize) - 4 * h->SlotCount;
}

// A test calls Build to write a tree and make a table over it, then Open to have the engine read
// the root, then the operations under test. Build may be called again in the same test, as it
// closes the table before. What the engine returns is compared with `model`, filled while the
// pages are written.
class BPlusPages : public ::testing::Test {
public:
    void SetUp() override {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
        // The volume is set up from the device but not started, so it is the test's own context
        // that goes to the table calls. TearDown relies on the order table, context, volume, since
        // each was made with the one after it.
        ctx = new CmsTrCtx1(volume, services.mm, services.log);
        ASSERT_EQ(ctx->Init(2), api::kOk);
        // The schema record is consistent in itself: the definition starts at 24 and is 56 bytes
        // long, which makes 80. Its ids must equal those Build writes into the root record, or
        // CreateIndex refuses the table.
        schema.RecordLength = 80;
        schema.DefinitionOffset = 24;
        schema.Definition.DefinitionLength = 56;
        // Keys are compared as 64-bit numbers. That matters for the taller trees, whose keys pass
        // 255 and would sort differently byte by byte in little-endian order.
        schema.Definition.KeyType = MS_KEY_ULONGLONG;
        schema.Definition.RootCheckId = kSchemaId;
        schema.Definition.SchemaId = kSchemaId;
        schema.Definition.PageSize = kPage;
        schema.Definition.MaxRowSize = 0x1000;
    }
    void TearDown() override {
        Close();
        delete ctx;
        if (volume != nullptr) {
            volume->Destroy();
        }
    }

    void Close() {
        if (table != nullptr) {
            // The transaction is reset first; after that the fixture's reference must be the last
            // one, so a count above 1 shows that some operation or cursor kept the table.
            ctx->ReuseTransaction();
            EXPECT_EQ(table->RefCount(), 1);
            table->Release();
            table = nullptr;
        }
    }

    // Writes the tree: children get pages from kFirstLcn on, the root its own
    // page; `damage` may change any child node (by its page number) before
    // the checksums are made, `damageRoot` the root page.
    void Build(const Shape& root, std::function<void(uint64_t, uint8_t*)> damage = nullptr,
               std::function<void(uint8_t*)> damageRoot = nullptr) {
        // The old table has to go before the pages are overwritten: the new tree uses the same
        // page numbers, and the old table has its own page cache for them.
        Close();
        model.clear();
        nextLcn = kFirstLcn;
        lastKey = 0;
        // Children are written before the root, because the root's entries carry their checksums.
        // This call also fills `model`, from which the root record takes its row count below.
        std::vector<NodeEntry> entries = EntriesOf(root, damage);
        Bytes page(kPage, 0);
        volume->FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(page.data()), rootLcn, nullptr);
        // The root page differs from a child page: the 48-byte page header is followed by a root
        // record, and the node takes what is left of the page. The damage cases count their
        // offsets from the same 48.
        auto* record = reinterpret_cast<SmsIndexRoot1*>(page.data() + 48);
        record->Length = SmsIndexRoot1::kSize;
        record->DataOffset = SmsIndexRoot1::kSize;
        record->RootId = 0;
        record->Flags = kRefs1RootLast;
        record->SchemaId = kSchemaId;
        record->RootCheckId = kSchemaId;
        record->ChildChecksumKind = 2;
        record->RowCount = model.size();
        const uint32_t nodeLength = kPage - 48 - SmsIndexRoot1::kSize;
        // The level in the node equals its height above the leaves, so a root that is a leaf has
        // level 0. Child nodes are written without the root flag.
        WriteNode(record->Node()->Base(), nodeLength, uint8_t(root.Height()),
                  root.IsLeaf() ? kRefs1NodeRoot : (kRefs1NodeRoot | kRefs1NodeIndex), entries);
        if (damageRoot) {
            // Damage done before the checksum is made leaves page and checksum in agreement, so it
            // is the checks of the structure that must notice it and not the checksum.
            damageRoot(page.data());
        }
        LcnWithChecksum1 reference{};
        Store(rootLcn, page, reinterpret_cast<uint8_t*>(&reference));
        CmsCowRootContainer* container = nullptr;
        ASSERT_EQ(CmsCowRootContainer::Create(volume, &reference, rootLcn, 1, &container),
                  api::kOk);
        // The pages were placed by hand and no allocator stands behind them; the container is told
        // so before a table is made on it.
        container->SetFlags(kContainerNoAllocator);
        table = new (services.mm) CmsBPlusTable1(services.mm, nullptr, container, &schema, 0x700,
                                                 false, nullptr, nullptr);
        // Drops the reference Create returned. The table goes on using the container, so this may
        // come only after the table has been constructed.
        container->Release();
        ASSERT_NE(table, nullptr);
    }

    // Kept apart from Build because a damaged root is refused here, and the tests compare the
    // status. The id is the one the table was constructed with.
    Result Open() {
        const SmsBigIdentifier1 id{0x700, 0};
        return table->CreateIndex(ctx, nullptr, &id, true, 0, nullptr, false);
    }

    // Writes a page and its checksum reference (24 bytes) out.
    void Store(uint64_t lcn, Bytes& page, uint8_t* reference) {
        // The last argument asks to compute rather than verify: the checksum goes into
        // `reference`, which the parent entry or the root container then holds.
        ASSERT_TRUE(volume->ComputeOrVerifySelfChecksumBlock(ctx, page.data(), kPage, lcn,
                                                             reference, false));
        // Goes straight into the device's memory, past the engine, so the engine first meets the
        // page when it reads it.
        std::memcpy(device.bytes.data() + lcn * kPage, page.data(), kPage);
    }

    // Returns the entries that describe `s` in its own node and writes every page below it on the
    // way. A leaf yields its rows, an index node one entry for each child.
    std::vector<NodeEntry> EntriesOf(const Shape& s,
                                     const std::function<void(uint64_t, uint8_t*)>& damage) {
        std::vector<NodeEntry> entries;
        if (s.IsLeaf()) {
            for (uint64_t k : s.keys) {
                entries.push_back({Key64(k), ValueOf(k), 0});
                model[k] = ValueOf(k);
            }
            return entries;
        }
        for (size_t i = 0; i < s.children.size(); ++i) {
            const Shape& child = s.children[i];
            // The number is taken before going down, so a parent comes before its children: at
            // height 2 with fan-out 3 the first index node is page 200, its leaves are 201 to 203,
            // and the next index node is 204.
            const uint64_t lcn = nextLcn++;
            // The child's own children must be finished first, since their checksum references are
            // part of the child's bytes and so of the child's checksum.
            std::vector<NodeEntry> below = EntriesOf(child, damage);
            Bytes page(kPage, 0);
            volume->FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(page.data()), lcn, nullptr);
            const uint32_t descriptor = 8;
            std::memcpy(page.data() + kRefs1ChildNodeDescriptor, &descriptor, 4);
            WriteNode(page.data() + kRefs1ChildNodeOffset, kPage - kRefs1ChildNodeOffset,
                      uint8_t(child.Height()), child.IsLeaf() ? 0 : kRefs1NodeIndex, below);
            if (damage) {
                damage(lcn, page.data());
            }
            Bytes reference(24, 0);
            Store(lcn, page, reference.data());
            // The last child gets an end entry without a key, so a search for a key above every
            // director still has a child to go down to.
            const bool last = i + 1 == s.children.size();
            // A child's director is the greatest key up to and in it, so an
            // emptied child repeats the one before.
            if (child.MaxKey() != 0) {
                // `lastKey` is a member and not a local so that it carries over from one subtree
                // to the next: after a subtree ending in 20, an empty first leaf of the next one
                // gets director 20, and directors never go down in a tree whose keys ascend.
                lastKey = child.MaxKey();
            }
            entries.push_back(
                {last ? Bytes{} : Key64(lastKey), reference, uint16_t(last ? kRefs1EntryEnd : 0)});
        }
        return entries;
    }

    // `value` is touched only when the row is found, so a lookup that is expected to fail may pass
    // null.
    Result Find(uint64_t k, Bytes* value) {
        Bytes key = Key64(k);
        CmsKey ck{8, key.data()};
        CmsRowWithBuffer out(services.mm);
        const Result s = table->FindInIndex(ctx, &ck, &out, 0, nullptr);
        if (s == api::kOk) {
            EXPECT_EQ(ReadKey64(out.Row.Key), k);
            value->assign(out.Row.Value, out.Row.Value + out.Row.ValueLength);
        }
        return s;
    }

    // Appends the keys in the order they are returned and gives back the status that ended the
    // enumeration: kNtNoMoreMatches at a normal end, another one on damage, with the rows before
    // it already in `keys`. `between` runs after each row, while the cursor stands on it.
    Result Walk(bool forward, std::vector<uint64_t>* keys, uint64_t from = 0,
                const std::function<void(uint64_t, CmsTableCursor1*)>& between = nullptr) {
        CmsMatchAllCursor1* cursor = nullptr;
        EXPECT_EQ(ctx->PopCursor(&cursor), api::kOk);
        // A backward walk starts from the greatest possible key and ignores `from`.
        Bytes start = Key64(forward ? from : ~uint64_t{0});
        CmsRow row(start.data(), 8, nullptr, 0);
        cursor->ReInit(table, &row);
        CmsRowWithBuffer out(services.mm);
        const uint32_t mode = forward ? kRefs1EnumForward : kRefs1EnumBackward;
        Result s;
        while ((s = table->Enumerate(ctx, cursor, mode | kRefs1EnumStep, &out, 0)) == api::kOk) {
            const uint64_t k = ReadKey64(out.Row.Key);
            keys->push_back(k);
            // A key the model lacks compares with an empty value here, so a stray row with data
            // fails at this point.
            EXPECT_EQ(Bytes(out.Row.Value, out.Row.Value + out.Row.ValueLength), model[k]);
            if (between) {
                between(k, cursor);
            }
        }
        // Takes the cursor off the table before it returns to the context's pool. Otherwise it
        // could still hold the table or its pages, and the pin and reference checks would fail.
        cursor->ReInit(nullptr, nullptr);
        ctx->PushCursor(cursor);
        return s;
    }

    std::vector<uint64_t> ModelKeys(bool forward) const {
        std::vector<uint64_t> keys;
        for (const auto& kv : model) {
            keys.push_back(kv.first);
        }
        if (!forward) {
            std::reverse(keys.begin(), keys.end());
        }
        return keys;
    }

    // Every page of the table is let go once an operation is over.
    void ExpectNothingPinned() {
        // A table whose opening was refused may have no page cache yet; there is nothing to look
        // through then.
        if (table->CacheInfo() == nullptr) {
            return;
        }
        CmsPageTable1& pages = table->CacheInfo()->PageTable;
        for (SmsPage1* p = pages.First(); p != nullptr; p = pages.Next(p)) {
            EXPECT_EQ(p->Pins, 0u) << "page " << p->Lcn;
        }
        // Lookup stacks and rows are lent from pools in the context, so an error path that forgets
        // to return one shows up here even if it pinned no page.
        EXPECT_EQ(ctx->StacksLent(), 0u);
        EXPECT_EQ(ctx->RowsLent(), 0u);
    }

    // Declared first and so destroyed last, as the volume, the context and the tables all use its
    // memory manager and log.
    refs1_test::EngineServices services;
    testing_dev::MemDevice device{size_t{1024} * kPage, 512};
    CFileSystemRefs1* volume = nullptr;
    CmsTrCtx1* ctx = nullptr;
    SmsSchemaAndProperty1 schema{};
    CmsBPlusTable1* table = nullptr;
    // The rows the built tree must hold. The map sorts by key, so it also gives the expected order
    // of an enumeration.
    std::map<uint64_t, Bytes> model;
    uint64_t rootLcn = 100;
    uint64_t nextLcn = kFirstLcn;
    uint64_t lastKey = 0;
};

// Keys 10, 20, ... in leaves of `perLeaf` rows under the given fan-out.
Shape Tree(uint32_t height, uint32_t fanOut, uint32_t perLeaf, uint64_t* next) {
    // `next` is shared by the whole recursion, so keys go on from one leaf to the next. The tree
    // gets perLeaf * fanOut^height rows: with 5 rows and fan-out 3 at height 3 that is 135, with
    // keys 10 to 1350.
    if (height == 0) {
        std::vector<uint64_t> keys;
        for (uint32_t i = 0; i < perLeaf; ++i) {
            keys.push_back(*next);
            *next += 10;
        }
        return Leaf(keys);
    }
    std::vector<Shape> children;
    for (uint32_t i = 0; i < fanOut; ++i) {
        children.push_back(Tree(height - 1, fanOut, perLeaf, next));
    }
    return Index(children);
}

TEST_F(BPlusPages, LookupAndEnumerationThroughHeights) {
    for (uint32_t height = 0; height <= 3; ++height) {
        SCOPED_TRACE(height);
        uint64_t next = 10;
        Build(Tree(height, 3, 5, &next));
        ASSERT_EQ(Open(), api::kOk) << services.Lines();
        EXPECT_EQ(table->Height(), height);
        EXPECT_EQ(table->RowCount(), model.size());
        for (const auto& [k, v] : model) {
            Bytes got;
            ASSERT_EQ(Find(k, &got), api::kOk) << k;
            EXPECT_EQ(got, v);
            // Keys are 10 apart, so k + 5 falls in a gap, at times the one between two leaves, and
            // for the last key it lies past the end of the tree.
            EXPECT_EQ(Find(k + 5, &got), api::kNtNotFound) << k + 5;
        }
        EXPECT_EQ(Find(0, nullptr), api::kNtNotFound);
        std::vector<uint64_t> forward, backward;
        EXPECT_EQ(Walk(true, &forward), api::kNtNoMoreMatches);
        EXPECT_EQ(Walk(false, &backward), api::kNtNoMoreMatches);
        EXPECT_EQ(forward, ModelKeys(true));
        EXPECT_EQ(backward, ModelKeys(false));
        // An enumeration from a key between rows starts at the next one.
        std::vector<uint64_t> tail;
        EXPECT_EQ(Walk(true, &tail, 25), api::kNtNoMoreMatches);
        ASSERT_FALSE(tail.empty());
        EXPECT_EQ(tail.front(), 30u);
        CmsRowWithBuffer last(services.mm);
        ASSERT_EQ(table->FindLastInIndex(ctx, &last), api::kOk);
        EXPECT_EQ(ReadKey64(last.Row.Key), model.rbegin()->first);
        // IsEmpty answers with a status and not a bool: kNtNotEmpty for a table with rows, kOk for
        // an empty one.
        EXPECT_EQ(table->IsEmpty(ctx), api::kNtNotEmpty);
        ExpectNothingPinned();
    }
}

TEST_F(BPlusPages, DirectorKeysRouteTheDescent) {
    // Directors are each child's greatest key: that key is found in the
    // child, the next one up in the next child.
    Build(Index({Leaf({10, 20, 30}), Leaf({40, 50}), Leaf({60, 70})}));
    ASSERT_EQ(Open(), api::kOk);
    // The directors are 30, 50 and an end entry. 30 equals its director and must go left into the
    // first leaf, 40 goes to the second, and 60 and 70 are reached through the end entry.
    for (uint64_t k : {30, 40, 50, 60, 70}) {
        Bytes got;
        EXPECT_EQ(Find(k, &got), api::kOk) << k;
    }
    Bytes got;
    // 31 is above director 30, so it goes down to the second leaf and stops in front of 40; 71
    // goes to the last leaf and ends behind 70.
    EXPECT_EQ(Find(31, &got), api::kNtNotFound);
    EXPECT_EQ(Find(71, &got), api::kNtNotFound);
    // A key above every key of the last leaf: not found, positioned past
    // its last slot, with no entry.
    SmsLookupStack1 stack{};
    bool found = true;
    Bytes key = Key64(75);
    CmsKey ck{8, key.data()};
    // A missing key is no error for this call: the status is kOk, and `found` with the position
    // tells the outcome. The last leaf holds 60 and 70, so the position past its end is 2.
    ASSERT_EQ(table->FindFirstIndexEntry(ctx, &ck, &stack, kRefs1FindExact, 0, &found, nullptr),
              api::kOk);
    EXPECT_FALSE(found);
    EXPECT_EQ(stack.Position, 2u);
    EXPECT_EQ(stack.Entry, nullptr);
    // The stack still holds the pages of the descent, even though nothing was found, and must be
    // cleaned before the pin check.
    CmsBPlusTable1::CleanupLookupStack(ctx, &stack, false);
    ExpectNothingPinned();
}

TEST_F(BPlusPages, EmptyTable) {
    Build(Leaf({}));
    ASSERT_EQ(Open(), api::kOk);
    Bytes got;
    EXPECT_EQ(Find(1, &got), api::kNtNotFound);
    CmsRowWithBuffer last(services.mm);
    EXPECT_EQ(table->FindLastInIndex(ctx, &last), api::kNtNotFound);
    EXPECT_EQ(table->IsEmpty(ctx), api::kOk);
    std::vector<uint64_t> keys;
    EXPECT_EQ(Walk(true, &keys), api::kNtNoMoreMatches);
    EXPECT_TRUE(keys.empty());
    ExpectNothingPinned();
}

TEST_F(BPlusPages, EmptiedLeavesArePassedOver) {
    // Leaves emptied by deletions stay linked until the tree is collapsed.
    Build(Index({Index({Leaf({10, 20}), Leaf({}), Leaf({})}), Index({Leaf({}), Leaf({50, 60})}),
                 Index({Leaf({70}), Leaf({})})}));
    // The root's directors are 20, 60 and an end entry. Going forward from 20, the walk must cross
    // two empty leaves and then a third in the next subtree to reach 50; the search for the last
    // row must step back from the empty rightmost leaf to 70.
    ASSERT_EQ(Open(), api::kOk);
    std::vector<uint64_t> forward, backward;
    EXPECT_EQ(Walk(true, &forward), api::kNtNoMoreMatches);
    EXPECT_EQ(Walk(false, &backward), api::kNtNoMoreMatches);
    EXPECT_EQ(forward, ModelKeys(true));
    EXPECT_EQ(backward, ModelKeys(false));
    CmsRowWithBuffer last(services.mm);
    ASSERT_EQ(table->FindLastInIndex(ctx, &last), api::kOk);
    EXPECT_EQ(ReadKey64(last.Row.Key), 70u);
    ExpectNothingPinned();
}

TEST_F(BPlusPages, EnumerationAfterItsPagesWereReleased) {
    uint64_t next = 10;
    Build(Tree(2, 3, 4, &next));
    ASSERT_EQ(Open(), api::kOk);
    // Between every two steps the cursor loses its pages (as a write to its
    // table does): the next step still returns the following row.
    std::vector<uint64_t> keys;
    EXPECT_EQ(Walk(true, &keys, 0,
                   [&](uint64_t, CmsTableCursor1* cursor) {
                       // With its pages gone the cursor has just its saved row to go by, and must
                       // descend from the root again to find its place. The backward walk below
                       // loses them through EnumerateWithCursorClean instead.
                       CmsBPlusTable1::CleanupLookupStack(ctx, &cursor->LookupStack, false);
                   }),
              api::kNtNoMoreMatches);
    EXPECT_EQ(keys, ModelKeys(true));
    keys.clear();
    EXPECT_EQ(Walk(false, &keys, 0,
                   [&](uint64_t, CmsTableCursor1* cursor) {
                       table->EnumerateWithCursorClean(ctx, cursor);
                   }),
              api::kNtNoMoreMatches);
    EXPECT_EQ(keys, ModelKeys(false));
    ExpectNothingPinned();
}

TEST_F(BPlusPages, RowDeletedUnderAReleasedCursor) {
    // The row a released cursor stood on is gone when it goes on: it returns
    // the row that followed it.
    Build(Index({Leaf({10, 20, 30}), Leaf({40, 50})}));
    ASSERT_EQ(Open(), api::kOk);
    CmsMatchAllCursor1* cursor = nullptr;
    ASSERT_EQ(ctx->PopCursor(&cursor), api::kOk);
    Bytes start = Key64(0);
    CmsRow row(start.data(), 8, nullptr, 0);
    cursor->ReInit(table, &row);
    CmsRowWithBuffer out(services.mm);
    const uint32_t mode = kRefs1EnumForward | kRefs1EnumStep;
    ASSERT_EQ(table->Enumerate(ctx, cursor, mode, &out, 0), api::kOk);
    // The steps return 10 and then 20, so the cursor stands in the middle of the first leaf when
    // its pages are released.
    ASSERT_EQ(table->Enumerate(ctx, cursor, mode, &out, 0), api::kOk);
    EXPECT_EQ(ReadKey64(out.Row.Key), 20u);
    table->EnumerateWithCursorClean(ctx, cursor);
    // Make the cursor stand on a key that no longer exists.
    const uint64_t gone = 25;
    // Changing the saved key from 20 to 25 has the effect of a deletion, as the tree has no 25. An
    // exact match on going on must fail, and the cursor has to take the next greater key, 30,
    // without skipping it.
    std::memcpy(const_cast<uint8_t*>(cursor->CurrentRow.Key.Data), &gone, 8);
    ASSERT_EQ(table->Enumerate(ctx, cursor, mode, &out, 0), api::kOk);
    EXPECT_EQ(ReadKey64(out.Row.Key), 30u);
    cursor->ReInit(nullptr, nullptr);
    ctx->PushCursor(cursor);
    ExpectNothingPinned();
}

TEST_F(BPlusPages, PinAndPinNext) {
    Build(Index({Leaf({10, 20}), Leaf({30})}));
    ASSERT_EQ(Open(), api::kOk);
    SmsLookupStack1 stack{};
    CmsRow row;
    Bytes key = Key64(20);
    CmsKey ck{8, key.data()};
    ASSERT_EQ(table->PinInIndex(ctx, &ck, 0, &row, &stack, nullptr), api::kOk);
    EXPECT_EQ(ReadKey64(row.Key), 20u);
    // Direction 1 asks for the row after the key, and here it lies in the next leaf. The same
    // stack is handed on from call to call without an unpin between, so one unpin at the end must
    // be enough.
    ASSERT_EQ(table->PinNextInIndex(ctx, &ck, 1, 0, &row, &stack, nullptr), api::kOk);
    EXPECT_EQ(ReadKey64(row.Key), 30u);
    Bytes key30 = Key64(30);
    CmsKey ck30{8, key30.data()};
    EXPECT_EQ(table->PinNextInIndex(ctx, &ck30, 1, 0, &row, &stack, nullptr), api::kNtNotFound);
    // Direction 2 asks for the row before the key: from 30 it goes back over the leaf boundary to
    // 20.
    ASSERT_EQ(table->PinNextInIndex(ctx, &ck30, 2, 0, &row, &stack, nullptr), api::kOk);
    EXPECT_EQ(ReadKey64(row.Key), 20u);
    table->UnpinInIndex(ctx, &stack, api::kOk);
    // Not found: the pages stay for the caller's unpin.
    Bytes missing = Key64(25);
    CmsKey cm{8, missing.data()};
    EXPECT_EQ(table->PinInIndex(ctx, &cm, 0, &row, &stack, nullptr), api::kNtNotFound);
    // 25 is above director 20, so the descent ended in the second leaf, and that page is still
    // held although no row was returned.
    EXPECT_NE(stack.Page, nullptr);
    table->UnpinInIndex(ctx, &stack, api::kOk);
    ExpectNothingPinned();
}

TEST_F(BPlusPages, PoolExhaustionIsAStatus) {
    Build(Leaf({10}));
    ASSERT_EQ(Open(), api::kOk);
    std::vector<SmsLookupStack1*> taken;
    SmsLookupStack1* s = nullptr;
    // Empties the context's pool of lookup stacks, so the lookup below cannot get one. It must
    // then fail with a status, and work again once the stacks are back.
    while (ctx->PopLookupStack(&s) == api::kOk) {
        taken.push_back(s);
    }
    ASSERT_EQ(taken.size(), 16u);
    Bytes got;
    EXPECT_NE(Find(10, &got), api::kOk);
    for (auto* p : taken) {
        ctx->PushLookupStack(p);
    }
    EXPECT_EQ(Find(10, &got), api::kOk);
}

// A node field, by its offset in the node header.
template <typename T>
void Poke(uint8_t* node, size_t offset, T value) {
    // The offset counts from whatever pointer is passed: the page start for fields of the root
    // record, or an entry's value for a child reference. Copying bytes also allows an offset that
    // is not aligned for T.
    std::memcpy(node + offset, &value, sizeof(T));
}

TEST_F(BPlusPages, CraftedNodesAreRefused) {
    // A null `child` or `root` leaves that page as it is. Where `open` is not kOk the loop goes on
    // to the next case, so `key`, `find` and `walk` have no effect there.
    struct Case {
        const char* name;
        std::function<void(uint64_t, uint8_t*)> child;
        std::function<void(uint8_t*)> root;
        Result open;  // opening the table
        uint64_t key;
        Result find;  // looking the key up
        Result walk;  // an enumeration's end
    };
    // Holds because the tree of these cases has height 1; in a taller one the first page written
    // would belong to an index node.
    const uint64_t firstLeaf = kFirstLcn;  // the first child page written
    auto leafNode = [](uint8_t* page) { return page + kRefs1ChildNodeOffset; };
    auto rootNode = [](uint8_t* page) { return page + 48 + SmsIndexRoot1::kSize; };
    auto onLeaf = [&](std::function<void(uint8_t*)> f) {
        // Captures by copy, since `f` is a parameter of onLeaf and is gone when the returned
        // function runs inside Build.
        return [=](uint64_t lcn, uint8_t* page) {
            if (lcn == firstLeaf) {
                f(page);
            }
        };
    };
    auto leafHeader = [&](uint8_t* p) { return reinterpret_cast<SmsIndexHeader1*>(leafNode(p)); };
    auto rootHeader = [&](uint8_t* p) { return reinterpret_cast<SmsIndexHeader1*>(rootNode(p)); };
    const Result corrupt = api::kNtCorruptTable;
    // Several cases damage entry 1 or 2 while looking up key 10, which is entry 0. They expect
    // corruption all the same, because a node is checked as a whole before one of its rows is
    // used. Without its end entry the root keeps just director 30, so a search for 40 has nowhere
    // to go, while an enumeration simply ends after the first leaf.
    const Case cases[] = {
        {"node end past the page", onLeaf([&](uint8_t* p) { leafHeader(p)->NodeEnd = kPage; }),
         nullptr, api::kOk, 10, corrupt, corrupt},
        {"slot array past the node",
         onLeaf([&](uint8_t* p) { leafHeader(p)->SlotCount = 0x40000000; }), nullptr, api::kOk, 10,
         corrupt, corrupt},
        {"slot naming bytes past the entries", onLeaf([&](uint8_t* p) {
             leafHeader(p)->SetSlotValue(0, uint16_t(leafHeader(p)->EntryEnd + 8));
         }),
         nullptr, api::kOk, 10, corrupt, corrupt},
        {"entry longer than the entry area",
         onLeaf([&](uint8_t* p) { leafHeader(p)->EntryAt(2)->Length = 0x3000; }), nullptr, api::kOk,
         10, corrupt, corrupt},
        {"key running out of its entry",
         onLeaf([&](uint8_t* p) { leafHeader(p)->EntryAt(0)->KeyLength = 0x7000; }), nullptr,
         api::kOk, 10, corrupt, corrupt},
        {"value running out of its entry",
         onLeaf([&](uint8_t* p) { leafHeader(p)->EntryAt(1)->DataLength = 0xFFFFFFF0u; }), nullptr,
         api::kOk, 10, corrupt, corrupt},
        {"misaligned slot", onLeaf([&](uint8_t* p) {
             leafHeader(p)->SetSlotValue(0, uint16_t(leafHeader(p)->SlotValue(0) + 2));
         }),
         nullptr, api::kOk, 10, corrupt, corrupt},
        {"node header offset out of the page",
         onLeaf([&](uint8_t* p) { Poke<uint32_t>(p, kRefs1ChildNodeDescriptor, kPage); }), nullptr,
         api::kOk, 10, corrupt, corrupt},
        {"child at the wrong level", onLeaf([&](uint8_t* p) { leafHeader(p)->Level = 3; }), nullptr,
         api::kOk, 10, corrupt, corrupt},
        {"root at a level its children do not follow", nullptr,
         [&](uint8_t* p) { rootHeader(p)->Level = 2; }, api::kOk, 10, corrupt, corrupt},
        {"index node without an end entry", nullptr,
         [&](uint8_t* p) { rootHeader(p)->SlotCount = 1; }, api::kOk, 40, corrupt,
         api::kNtNoMoreMatches},
        {"child reference blob longer than its value", nullptr,
         [&](uint8_t* p) { Poke<uint32_t>(rootHeader(p)->EntryAt(0)->DataBytes(), 12, 0x10000); },
         corrupt, 10, corrupt, corrupt},
        {"root record of another table only", nullptr,
         [&](uint8_t* p) { Poke<uint16_t>(p, 48 + 6, 9); }, api::kNtFileCorrupt, 10,
         api::kNtFileCorrupt, api::kNtFileCorrupt},
        {"root record longer than its page", nullptr,
         [&](uint8_t* p) { Poke<uint32_t>(p, 48, 0x8000); }, api::kNtFileCorrupt, 10,
         api::kNtFileCorrupt, api::kNtFileCorrupt},
        {"root record with a misaligned length", nullptr,
         [&](uint8_t* p) { Poke<uint32_t>(p, 48, 44); }, api::kNtFileCorrupt, 10,
         api::kNtFileCorrupt, api::kNtFileCorrupt},
        {"integrity kind the engine cannot check", nullptr,
         [&](uint8_t* p) { Poke<uint16_t>(p, 48 + 22, 300); }, api::kNtDiskCorrupt, 10, api::kOk,
         api::kNtNoMoreMatches},
        {"root schema of another table", nullptr,
         [&](uint8_t* p) { Poke<uint32_t>(p, 48 + 12, 0x4); }, api::kNtInvalidParameter, 10,
         api::kOk, api::kNtNoMoreMatches},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(Index({Leaf({10, 20, 30}), Leaf({40, 50})}), c.child, c.root);
        EXPECT_EQ(Open(), c.open) << services.Lines();
        // Checked after a refused opening too: the error path must let go of the pages it had
        // read.
        ExpectNothingPinned();
        if (c.open != api::kOk) {
            continue;
        }
        Bytes got;
        EXPECT_EQ(Find(c.key, &got), c.find);
        std::vector<uint64_t> keys;
        EXPECT_EQ(Walk(true, &keys), c.walk);
        ExpectNothingPinned();
    }
}

TEST_F(BPlusPages, MisorderedChildrenEndAnEnumeration) {
    // Checksums match but the second child holds keys below the first's
    // director: going on from the first child's last row would lead back
    // into it for ever. The enumeration stops with the damage instead.
    Build(Index({Leaf({40, 50}), Leaf({10, 20})}));
    ASSERT_EQ(Open(), api::kOk);
    std::vector<uint64_t> keys;
    EXPECT_EQ(Walk(true, &keys), api::kNtCorruptTable);
    // The rows read before the damage was met are still returned. After 50 the walk moves to the
    // second child, whose keys 10 and 20 lie below it.
    EXPECT_EQ(keys, (std::vector<uint64_t>{40, 50}));
    // Backward the descent never leads up again: it just ends.
    keys.clear();
    EXPECT_EQ(Walk(false, &keys), api::kNtNoMoreMatches);
    // The walk starts in the last child and gives 20 and 10. The first child has nothing below 10,
    // so 40 and 50 are never returned and the misorder goes unreported in this direction.
    EXPECT_EQ(keys, (std::vector<uint64_t>{20, 10}));
    ExpectNothingPinned();
}

TEST_F(BPlusPages, CheckPageComparesTheHeaderWithTheAddress) {
    alignas(8) uint8_t image[64] = {};
    SmsPage1 page{};
    page.Lcn = 42;
    page.Buffer = image;
    page.PageCount = 1;
    // Bytes() is the page count in blocks: only the first 8 bytes are read.
    uint64_t lcn = 42;
    Bytes big(kPage, 0);
    std::memcpy(big.data(), &lcn, 8);
    page.Buffer = big.data();
    EXPECT_EQ(CmsBPlusTable1::CheckPage(ctx, &page), api::kOk);
    lcn = 43;
    // The page still points at the same bytes, so this changes the address in its header to 43
    // while its Lcn stays 42, and the check must refuse it.
    std::memcpy(big.data(), &lcn, 8);
    EXPECT_EQ(CmsBPlusTable1::CheckPage(ctx, &page), api::kNtChecksumError);
}

// ---- root buckets ---------------------------------------------------------------

TEST(RefsRootBucket, SelectIndexRootWalksTheChain) {
    alignas(8) uint8_t area[1024] = {};
    // Three roots one after another: ids 3, 7, 9 (the last marked last).
    const uint16_t ids[] = {3, 7, 9};
    const uint32_t nodeLengths[] = {40, 100, 64};
    uint32_t at = 0;
    for (int i = 0; i < 3; ++i) {
        auto* r = reinterpret_cast<SmsIndexRoot1*>(area + at);
        r->Length = 48;
        r->DataOffset = 40;
        r->RootId = ids[i];
        r->Flags = i == 2 ? kRefs1RootLast : 0;
        r->Node()->InitEmpty(nodeLengths[i], 0, kRefs1NodeRoot);
        // The next root begins after the node's length rounded up to 8, so the walk has to round
        // in the same way. The roots start at 0, 48 + 40 = 88 and 88 + 48 + 104 = 240, and the
        // chain ends at 240 + 48 + 64 = 352.
        at += 48 + Refs1Align8(nodeLengths[i]);
    }
    auto* first = reinterpret_cast<SmsIndexRoot1*>(area);
    for (int i = 0; i < 3; ++i) {
        SmsIndexRoot1* r = SelectIndexRoot(first, ids[i], nullptr, nullptr, sizeof(area));
        ASSERT_NE(r, nullptr) << ids[i];
        EXPECT_EQ(r->RootId, ids[i]);
    }
    // An id that is not in the chain gives null once the root marked last has been passed,
    // although the area goes on after it.
    EXPECT_EQ(SelectIndexRoot(first, 5, nullptr, nullptr, sizeof(area)), nullptr);
    // An area that ends inside the third root's node stops the walk there.
    EXPECT_EQ(SelectIndexRoot(first, 9, nullptr, nullptr, at - 8), nullptr);
    // The shortened area ends at 344, inside the third root (240 to 352). The second ends at 240
    // and is still found, so a cut area costs just the roots it does not hold whole.
    EXPECT_NE(SelectIndexRoot(first, 7, nullptr, nullptr, at - 8), nullptr);
    // A root claiming a node past the area ends the walk.
    reinterpret_cast<SmsIndexRoot1*>(area + 48 + 40)->Node()->NodeEnd = 4000;
    // The root with the bad node is not returned even when its own id is asked for, and id 9
    // behind it is out of reach, but id 3 in front of it is still found.
    EXPECT_EQ(SelectIndexRoot(first, 7, nullptr, nullptr, sizeof(area)), nullptr);
    EXPECT_EQ(SelectIndexRoot(first, 9, nullptr, nullptr, sizeof(area)), nullptr);
    EXPECT_NE(SelectIndexRoot(first, 3, nullptr, nullptr, sizeof(area)), nullptr);
    // Lengths that would not move the walk forward, or misalign it.
    reinterpret_cast<SmsIndexRoot1*>(area)->Length = 44;
    EXPECT_EQ(SelectIndexRoot(first, 7, nullptr, nullptr, sizeof(area)), nullptr);
    EXPECT_EQ(SelectIndexRoot(first, 3, nullptr, nullptr, 16), nullptr);
}

TEST(RefsNodeSearch, BinarySearchIndexPositions) {
    refs1_test::EngineServices services;
    // No volume is needed: the search works on one node in memory and uses the context for the
    // active expression.
    CmsTrCtx1 ctx(nullptr, services.mm, services.log);
    SmsPropertyDef1 def{};
    def.DefinitionLength = 56;
    def.KeyType = MS_KEY_ULONGLONG;
    alignas(8) uint8_t node[1024] = {};
    struct Case {
        const char* name;
        std::vector<NodeEntry> entries;
        uint64_t key;
        bool found;
        // The position is that of the first slot whose key is not below the one searched for: 15
        // between 10 and 20 gives 1, and 25 above both gives 2, the slot count. An end entry has
        // no key and ranks above every key, so 99 stops on it at 1.
        uint32_t position;
    };
    const Case cases[] = {
        {"empty node", {}, 5, false, 0},
        {"one end entry", {{Bytes{}, Bytes(16, 0), kRefs1EntryEnd}}, 5, false, 0},
        {"equal", {{Key64(10), Bytes{1}, 0}, {Key64(20), Bytes{2}, 0}}, 20, true, 1},
        {"below all", {{Key64(10), Bytes{1}, 0}, {Key64(20), Bytes{2}, 0}}, 1, false, 0},
        {"between", {{Key64(10), Bytes{1}, 0}, {Key64(20), Bytes{2}, 0}}, 15, false, 1},
        {"above all", {{Key64(10), Bytes{1}, 0}, {Key64(20), Bytes{2}, 0}}, 25, false, 2},
        {"stops at the end entry",
         {{Key64(10), Bytes(16, 0), 0}, {Bytes{}, Bytes(16, 0), kRefs1EntryEnd}},
         99,
         false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteNode(node, sizeof(node), 0, 0, c.entries);
        ASSERT_EQ(reinterpret_cast<SmsIndexHeader1*>(node)->Validate(sizeof(node)), api::kOk);
        Bytes key = Key64(c.key);
        CmsKey ck{8, key.data()};
        // The search key is not an argument of BinarySearchIndex; it is taken from the context's
        // active expression. The push must come before the search, and each case pops its own so
        // that the next one does not find it.
        ASSERT_NE(ctx.PushActiveExpression(nullptr, &ck, &def, 0), nullptr);
        SmsLookupStack1 stack{};
        stack.Node = reinterpret_cast<SmsIndexHeader1*>(node);
        EXPECT_EQ(BinarySearchIndex(&ctx, &stack), c.found);
        EXPECT_EQ(stack.Position, c.position);
        // The entry is null exactly when the position lies past the last slot. On an end entry it
        // is set even though the key was not found, which is what lets a descent follow it.
        EXPECT_EQ(stack.Entry == nullptr, c.position >= c.entries.size());
        ctx.PopActiveExpression();
    }
}

}  // namespace
}  // namespace VOZD
