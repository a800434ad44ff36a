// Lookups of the B+ table over trees written page by page on the kit's
// volume (4 KiB and 64 KiB clusters): find, last row, pin, enumeration in
// both directions from any key, and crafted pages that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/bread_bucket_builder.h"

namespace VOZD {
namespace {

using namespace bread_test;
using refs3_test::BPlusKit;
using refs3_test::TableOptions;

// The value can be computed again from its key, so a reader needs no list of what was written. Its
// length runs from 8 to 20 bytes, so neighbouring entries differ in size: key 30 gives 8 + 30 % 13
// = 12 bytes, eight of the key and four of 0x1E.
Bytes ValueOf(uint64_t k) {
    Bytes v(8 + k % 13, uint8_t(k));
    std::memcpy(v.data(), &k, 8);
    return v;
}

// Takes at most eight bytes: a shorter key is filled up with zeros, and of a compact entry's
// 12-byte key only the first eight count. A key of length 0 reads as 0.
uint64_t KeyValue(const CmsKey& k) {
    uint64_t v = 0;
    std::memcpy(&v, k.Data, k.Length < 8 ? k.Length : 8);
    return v;
}

// A tree: a leaf holds keys, an inner bucket its children.
struct Shape {
    // Must be in ascending order: BucketOf takes the last one as the leaf's greatest key, and
    // Expected keeps the order it is given. An inner shape leaves this empty, since BucketOf
    // writes no keys of its own for one.
    std::vector<uint64_t> keys;
    std::vector<Shape> children;
    // An inner shape without children would count as a leaf and be written as an empty one.
    bool IsLeaf() const { return children.empty(); }
    // Looks down the first child only, so the children of one shape must all have the same height.
    // BucketOf stores this number as the bucket's level.
    uint32_t Height() const { return IsLeaf() ? 0 : 1 + children.front().Height(); }
    // Appends to the list without clearing it, depth first and left to right, which gives the
    // table's key order when the shape's leaves ascend.
    void Keys(std::vector<uint64_t>* out) const {
        out->insert(out->end(), keys.begin(), keys.end());
        for (const Shape& c : children) {
            c.Keys(out);
        }
    }
};

Shape Leaf(std::vector<uint64_t> keys) {
    return Shape{std::move(keys), {}};
}
Shape Inner(std::vector<Shape> children) {
    return Shape{{}, std::move(children)};
}

// Writes a shape's pages, children first, so every parent holds the
// checksums of what it names.
class TreeWriter {
public:
    // The kit is held by reference and must outlive the writer. The options are copied, so a later
    // change to the caller's options does not reach the pages.
    TreeWriter(BPlusKit& kit, const TableOptions& options) : m_kit(kit), m_options(options) {}

    // The damage applied to the bucket of the leaf with this first key.
    std::function<void(Bytes&)> damageLeaf;
    // Compared with a leaf's first key, so an empty leaf cannot be chosen. The default matches
    // none of the leaves written here.
    uint64_t damageKey = ~uint64_t{0};
    // Receives the whole root body, index root first. Offsets therefore count from the index root,
    // and with no root data the bucket starts at 40, whereas damageLeaf gets a bucket alone.
    std::function<void(Bytes&)> damageRoot;
    // Called for every bucket written (its level), root bucket included.
    std::function<void(Bytes&, uint8_t)> damageAny;

    // The root's reference (for the composite).
    Bytes Write(const Shape& shape) {
        // No key comes before the first leaf. An empty first child would therefore get director 1.
        uint64_t maxKey = 0;
        uint32_t rootLength = 40 + m_options.rootDataSize;
        // Page header, index root and bucket fill the page exactly. A longer bucket would lose its
        // tail in Page, and the key index sits at that tail.
        uint32_t bucketLength = m_kit.PageSize() - 80 - rootLength;
        // By the time this returns, the pages below the root are on the device and their
        // references are in the bucket.
        Bytes bucket = BucketOf(shape, bucketLength, &maxKey);
        // The root comes last, after the buckets below it, so a callback that counts its calls
        // sees children before their parent.
        if (damageAny) {
            damageAny(bucket, uint8_t(shape.Height()));
        }
        // Both schema words repeat the table's schema id, and the root id is the one the table is
        // opened with. Opening refuses a root where the id or word A differs, as
        // CraftedPagesAreRefused shows.
        Bytes body = RootBody(m_options.rootId, kRefs3RootLast, m_options.schemaId,
                              m_options.schemaId, 2, 0, m_options.rootDataSize, bucket);
        // Damage goes in before WritePage computes the checksums, so they match the damaged bytes
        // and a refusal has to come from the structure checks.
        if (damageRoot) {
            damageRoot(body);
        }
        // The place is allocated before the page is built because the page header carries its own
        // tuple.
        LcnTuple tuple;
        EXPECT_EQ(m_kit.AllocateTuple(&tuple), api::kOk);
        return m_kit.WritePage(tuple, PageFor(tuple, body));
    }

private:
    // The header repeats the tuple and the volume signature. The table's page check compares both,
    // so a page built for one place is refused at another.
    Bytes PageFor(const LcnTuple& tuple, const Bytes& body) {
        return Page(m_kit.PageSize(), tuple.Lcn, m_kit.vol.options.volumeSignature, body);
    }

    // Returns the bucket for a shape after writing the pages beneath it. maxKey goes in as the
    // greatest key or director to the left and comes out as the greatest one in this subtree; an
    // empty leaf leaves it unchanged, which is how the caller recognises one.
    Bytes BucketOf(const Shape& shape, uint32_t length, uint64_t* maxKey) {
        std::vector<Bytes> entries;
        std::vector<uint32_t> order;
        if (shape.IsLeaf()) {
            // Stored in reverse: only the slots give the key order.
            for (size_t i = shape.keys.size(); i-- > 0;) {
                entries.push_back(NormalEntry(Key64(shape.keys[i]), ValueOf(shape.keys[i])));
            }
            // For keys 10, 20, 30, 40 the entries are stored as 40, 30, 20, 10 and the order is 3,
            // 2, 1, 0, so slot 0 points at entry 3, which is key 10.
            for (size_t i = shape.keys.size(); i-- > 0;) {
                order.push_back(uint32_t(i));
            }
            if (!shape.keys.empty()) {
                *maxKey = shape.keys.back();
            }
            Bytes b = Bucket(length, 0, 0, entries, order);
            // The bucket is still only in memory here. The caller puts it in a page and computes
            // the checksums afterwards, so they cover the damage.
            if (damageLeaf && !shape.keys.empty() && shape.keys.front() == damageKey) {
                damageLeaf(b);
            }
            return b;
        }
        uint8_t level = uint8_t(shape.Height());
        for (size_t i = 0; i < shape.children.size(); ++i) {
            uint64_t childMax = *maxKey;
            // A child page gives 80 bytes to its header and 8 to the word ChildBody puts before
            // the bucket, hence 88 less than a page.
            Bytes childBucket = BucketOf(shape.children[i], m_kit.PageSize() - 88, &childMax);
            // For an inner child the pages below it are already written, so damage here changes
            // only this bucket and the checksums its parent will hold.
            if (damageAny) {
                damageAny(childBucket, uint8_t(shape.children[i].Height()));
            }
            LcnTuple tuple;
            EXPECT_EQ(m_kit.AllocateTuple(&tuple), api::kOk);
            Bytes ref = m_kit.WritePage(tuple, PageFor(tuple, ChildBody(childBucket)));
            bool last = i + 1 == shape.children.size();
            // An empty child gets a director just above the keys before it.
            uint64_t director = childMax == *maxKey ? childMax + 1 : childMax;
            // A director is the greatest key its child may hold, and the last child gets an end
            // marker without a key, so any greater key falls to it. Leaves {10, 20}, {}, {40, 50,
            // 60}, {70} give 20, 21, 60 and the end marker: key 21 goes to the empty leaf, key 25
            // to the third.
            entries.push_back(last ? NormalEntry(Bytes{}, ref, kRefs3EntryEnd)
                                   : NormalEntry(Key64(director), ref));
            // Inner entries are stored in key order already, so slot i names entry i.
            order.push_back(uint32_t(i));
            *maxKey = director;
        }
        return Bucket(length, level, kRefs3BucketInner, entries, order);
    }

    BPlusKit& m_kit;
    TableOptions m_options;
};

// What an enumeration returns, in its order; `end` (may be null) receives
// the status that ended it (kNtNoMoreMatches at the end of the table).
std::vector<uint64_t> Enumerate(BPlusKit& kit, uint64_t startKey, bool forward,
                                Result* end = nullptr, bool checkValues = true) {
    std::vector<uint64_t> got;
    CmsMatchAllCursor* cursor = nullptr;
    // The cursor is on loan from the context. Once it is handed out, every way out of the loop
    // below leads to PushCursor, which the CursorsLent checks rely on.
    EXPECT_EQ(kit.ctx->PopCursor(&cursor), api::kOk);
    if (cursor == nullptr) {
        return got;
    }
    Bytes key = Key64(startKey);
    CmsRow start(key.data(), 8, nullptr, 0);
    cursor->ReInit(kit.table, &start);
    CmsRowWithBuffer out(kit.mm());
    // The first call goes without the step flag, so a row whose key equals the start key is
    // returned too. Expected counts that row in.
    uint32_t flags = forward ? kRefs3EnumForward : kRefs3EnumBackward;
    // The bound stops a walk that would never end. In that case the last status left in `end` is
    // kOk, so callers that expect an error or the end of the table notice it.
    for (int guard = 0; guard < 100000; ++guard) {
        Result st = kit.table->Enumerate(kit.ctx, cursor, flags, &out, 0);
        if (end != nullptr) {
            *end = st;
        }
        // A caller that passes `end` judges the status itself, so an error just ends the walk.
        // Without `end`, an error goes on to the expectation below and fails the test.
        if (st == api::kNtNoMoreMatches || (st != api::kOk && end != nullptr)) {
            break;
        }
        EXPECT_EQ(st, api::kOk);
        if (st != api::kOk) {
            break;
        }
        uint64_t k = KeyValue(out.Row.Key);
        // Recomputed from the key that came back, so a row paired with another row's value shows
        // up. Callers switch the check off where rows were not written with ValueOf or were
        // damaged.
        Bytes expected = ValueOf(k);
        if (checkValues) {
            EXPECT_EQ(out.Row.ValueLength, expected.size()) << k;
        }
        // The bytes are compared only when the lengths agree, so memcmp stays inside both buffers.
        if (checkValues && out.Row.ValueLength == expected.size()) {
            EXPECT_EQ(std::memcmp(out.Row.Value, expected.data(), expected.size()), 0) << k;
        }
        got.push_back(k);
        // From the second call on, the cursor moves past the row it returned last.
        flags |= kRefs3EnumStep;
    }
    // The cursor goes back to the context after an error as well as at the end of the table.
    kit.ctx->PushCursor(cursor);
    return got;
}

// Pins held on the pages the table has cached: 0 once every lookup is over.
uint32_t PinsHeld(BPlusKit& kit) {
    SmsCacheInfo* info = kit.table->CacheInfo();
    // A table without cached pages has no pins to count.
    if (info == nullptr || info->PageTable == nullptr) {
        return 0;
    }
    uint32_t pins = 0;
    // A zeroed position starts the walk at the beginning of the hash table. Next moves it on and
    // answers null at the end.
    SmsHashQuickIndex position{};
    for (SmsHashEntry* e = info->PageTable->Next(&position); e != nullptr;
         e = info->PageTable->Next(&position)) {
        // The entry's address is taken as the page's address, which holds only while the hash
        // entry is the first member of SmsPage.
        pins += reinterpret_cast<SmsPage*>(e)->Pins;
    }
    return pins;
}

// The model answer for a walk or a next-row lookup, with the start key itself included. From keys
// 10, 20, 30, 40 and start 25, forward gives 30, 40 and backward gives 20, 10; a start beyond the
// last matching key gives an empty list. The keys must come in ascending.
std::vector<uint64_t> Expected(const std::vector<uint64_t>& keys, uint64_t start, bool forward) {
    std::vector<uint64_t> out;
    for (uint64_t k : keys) {
        if (forward ? k >= start : k <= start) {
            out.push_back(k);
        }
    }
    if (!forward) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

// The name goes into the failure trace, since one test runs through all the shapes.
struct TreeCase {
    const char* name;
    Shape shape;
};

// Empty leaves stand in the middle and at the end, so walks have to cross pages without rows. In
// the shape that ends in an empty leaf the last row is 30, which FindLastInIndex can reach only by
// going back from the last leaf.
std::vector<TreeCase> TreeCases() {
    return {
        {"a root leaf", Leaf({10, 20, 30, 40})},
        {"an empty root leaf", Leaf({})},
        {"height 1 with an empty leaf",
         Inner({Leaf({10, 20}), Leaf({}), Leaf({40, 50, 60}), Leaf({70})})},
        {"height 1 ending in an empty leaf", Inner({Leaf({10, 20}), Leaf({30}), Leaf({})})},
        {"height 2",
         Inner({Inner({Leaf({10, 20}), Leaf({30, 40})}),
                Inner({Leaf({50}), Leaf({}), Leaf({70, 80, 90})}), Inner({Leaf({100, 110})})})},
    };
}

// The parameter is the cluster size in bytes.
class BreadLookup : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BreadLookup, FindPinAndEnumerateBothWays) {
    for (const TreeCase& c : TreeCases()) {
        SCOPED_TRACE(c.name);
        // Each shape gets its own volume and context, so the counts of stacks, cursors and pins at
        // the end belong to this shape alone.
        BPlusKit kit(GetParam());
        ASSERT_TRUE(kit.ok());
        TableOptions options;
        TreeWriter writer(kit, options);
        Bytes root = writer.Write(c.shape);
        ASSERT_EQ(kit.Open(options, root), api::kOk);
        EXPECT_EQ(kit.table->RootLevel(), c.shape.Height());

        std::vector<uint64_t> keys;
        c.shape.Keys(&keys);
        // Absent keys below the first row, in gaps between rows and leaves, and above the last
        // row; the shape's own keys are added next. In the root leaf, 25 must give 30 going
        // forward and 20 going backward.
        std::vector<uint64_t> probes = {0, 5, 25, 35, 65, 75, 95, 105, 1000};
        probes.insert(probes.end(), keys.begin(), keys.end());
        for (uint64_t k : probes) {
            bool present = std::find(keys.begin(), keys.end(), k) != keys.end();
            Bytes key = Key64(k);
            CmsKey ck{8, key.data()};
            CmsRowWithBuffer out(kit.mm());
            Result st = kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr);
            ASSERT_EQ(st, present ? api::kOk : api::kNtNotFound) << k;
            if (present) {
                EXPECT_EQ(KeyValue(out.Row.Key), k);
                EXPECT_EQ(out.Row.ValueLength, ValueOf(k).size());
            }
            // PinInIndex leaves its pins in this stack. It is cleaned up after each call,
            // including one that found nothing, before the next call uses it again.
            SmsLookupStack stack{};
            CmsRow row;
            st = kit.table->PinInIndex(kit.ctx, &ck, 0, &row, &stack, nullptr);
            EXPECT_EQ(st, present ? api::kOk : api::kNtNotFound) << k;
            if (present) {
                EXPECT_EQ(KeyValue(row.Key), k);
            }
            kit.ctx->CleanupLookupStack(&stack);

            // The next row at or after the key, and at or before it.
            for (bool forward : {true, false}) {
                std::vector<uint64_t> want = Expected(keys, k, forward);
                // Unlike PinInIndex, an absent key is no failure here: the nearest row in the
                // given direction is the answer, and only running out of rows gives
                // kNtNoMoreMatches.
                st = kit.table->PinNextInIndex(kit.ctx, &ck,
                                               forward ? kRefs3EnumForward : kRefs3EnumBackward, 0,
                                               &row, &stack, nullptr);
                if (want.empty()) {
                    EXPECT_EQ(st, api::kNtNoMoreMatches) << k;
                } else {
                    ASSERT_EQ(st, api::kOk) << k;
                    // The row is read before the cleanup below gives up the pin on its page.
                    EXPECT_EQ(KeyValue(row.Key), want.front()) << k << (forward ? " >=" : " <=");
                }
                kit.ctx->CleanupLookupStack(&stack);
            }
            for (bool forward : {true, false}) {
                EXPECT_EQ(Enumerate(kit, k, forward), Expected(keys, k, forward))
                    << "from " << k << (forward ? " forward" : " backward");
            }
        }
        CmsRowWithBuffer last(kit.mm());
        Result st = kit.table->FindLastInIndex(kit.ctx, &last);
        if (keys.empty()) {
            EXPECT_EQ(st, api::kNtNotFound);
        } else {
            ASSERT_EQ(st, api::kOk);
            EXPECT_EQ(KeyValue(last.Row.Key), keys.back());
        }
        // IsEmpty is expected to answer for the root's slots: an inner root has children even
        // where some leaves are empty. Of these shapes only the empty root leaf counts as empty.
        bool rootHasSlots = c.shape.Height() != 0 || !keys.empty();
        EXPECT_EQ(kit.table->IsEmpty(kit.ctx), rootHasSlots ? api::kNtNotEmpty : api::kOk);
        // Whatever the lookups borrowed must be back by now. A stack, cursor or pin left over
        // points to a path that returned without its cleanup.
        EXPECT_EQ(kit.ctx->StacksLent(), 0u);
        EXPECT_EQ(kit.ctx->CursorsLent(), 0u);
        EXPECT_EQ(PinsHeld(kit), 0u);
    }
}

// Leaves of compact entries: the key is the 12 bytes at 0x0C and the row's
// data the whole entry.
TEST_P(BreadLookup, CompactLeafEntries) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    // Makes the table accept compact entries; the end of this test shows that it then refuses a
    // normal one.
    options.propertyFlags = 0x4;
    std::vector<Bytes> entries;
    std::vector<uint32_t> order;
    for (uint64_t k : {70ull, 10ull, 40ull}) {
        // The fill covers all 32 bytes, then eight key bytes go to 0x0C and four zeros to 0x14,
        // which makes the 12-byte key. CompactEntry later overwrites 0x08 to 0x0B with its flag
        // and length, which ends just before the key.
        Bytes data(32, uint8_t(k));
        Put64(data, 0x0C, k);
        Put32(data, 0x14, 0);
        entries.push_back(CompactEntry(data));
    }
    // Entries are stored as 70, 10, 40, so slots 1, 2, 0 put them in key order 10, 40, 70.
    order = {1, 2, 0};
    // 80 bytes of page header and 40 of index root without root data; the bucket takes the rest of
    // the page.
    uint32_t bucketLength = kit.PageSize() - 80 - 40;
    Bytes body = RootBody(options.rootId, kRefs3RootLast, options.schemaId, options.schemaId, 2, 0,
                          0, Bucket(bucketLength, 0, 0, entries, order));
    LcnTuple tuple;
    ASSERT_EQ(kit.AllocateTuple(&tuple), api::kOk);
    Bytes page = Page(kit.PageSize(), tuple.Lcn, kit.vol.options.volumeSignature, body);
    ASSERT_EQ(kit.Open(options, kit.WritePage(tuple, page)), api::kOk);
    for (uint64_t k : {10ull, 40ull, 70ull}) {
        Bytes key = Key64(k);
        CmsKey ck{8, key.data()};
        CmsRowWithBuffer out(kit.mm());
        ASSERT_EQ(kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr), api::kOk) << k;
        EXPECT_EQ(out.Row.ValueLength, 32u);
        EXPECT_EQ(KeyValue(out.Row.Key), k);
    }
    // 41 lies between two stored keys, so the search must compare the key and not settle for the
    // nearest slot.
    Bytes missing = Key64(41);
    CmsKey mk{8, missing.data()};
    CmsRowWithBuffer out(kit.mm());
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &mk, &out, 0, nullptr), api::kNtNotFound);
    // Values are not checked, because these rows hold their 32-byte entries and not what ValueOf
    // would give.
    EXPECT_EQ(Enumerate(kit, 0, true, nullptr, false), (std::vector<uint64_t>{10, 40, 70}));
    EXPECT_EQ(Enumerate(kit, 50, false, nullptr, false), (std::vector<uint64_t>{40, 10}));
    // A normal entry where only compact ones may be fails the entry check.
    SmsLookupStack stack{};
    void* data = nullptr;
    uint32_t length = 0;
    // Pinning the root data is used here to get at the root bucket's header. The header and its
    // entry are valid only until the cleanup two lines on.
    ASSERT_EQ(kit.table->PinDataWithRoot(kit.ctx, false, &data, &length, &stack, false), api::kOk);
    EXPECT_EQ(kit.table->MsCheckIndexEntry(stack.Header, stack.Header->EntryAt(0)), api::kOk);
    kit.ctx->CleanupLookupStack(&stack);
    // This bucket exists only in memory. Its entry is well formed but lacks the 0x0040 flag that
    // CompactEntry sets, so the table's kind is what makes the check fail.
    Bytes normal = Bucket(256, 0, 0, {NormalEntry(Key64(1), Bytes(8, 0))}, {0});
    auto* header = reinterpret_cast<SmsIndexHeader*>(normal.data());
    EXPECT_EQ(kit.table->MsCheckIndexEntry(header, header->EntryAt(0)), api::kNtChecksumError);
}

TEST_P(BreadLookup, DescentAboveTheRootAndBucketsOfALevel) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    Shape shape = Inner({Leaf({10, 20}), Leaf({30, 40}), Leaf({50})});
    ASSERT_EQ(kit.Open(options, writer.Write(shape)), api::kOk);
    Bytes key = Key64(35);
    CmsKey ck{8, key.data()};
    SmsLookupStack stack{};
    kit.table->InitializeLookupStack(&stack);
    bool found = true;
    // The tree's root is at level 1, so level 2 does not exist. The call is refused before a page
    // is pinned, as the empty stack shows.
    EXPECT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, &ck, &stack, 0, 2, &found, nullptr, nullptr),
              api::kNtInvalidParameter5);
    EXPECT_EQ(stack.Page, nullptr);
    // Level 1 is the root: the director that covers 35 is the second.
    ASSERT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, &ck, &stack, 0, 1, &found, nullptr, nullptr),
              api::kOk);
    EXPECT_FALSE(found);
    // The root's directors are 20, 40 and the end marker. The first one not below 35 is 40, in
    // slot 1, and found stays false because it is not equal to 35.
    EXPECT_EQ(stack.SlotIndex, 1u);
    EXPECT_EQ(KeyValue(CmsKey{stack.Entry->KeyLen(), stack.Entry->KeyBytes()}), 40u);
    kit.ctx->CleanupLookupStack(&stack);
    // At level 0 a key above the leaf it reached leaves the slot at its count.
    Bytes big = Key64(55);
    CmsKey bk{8, big.data()};
    // 55 is above director 40, so the end marker leads to the leaf {50}. With no entry at or above
    // the key there, the slot index equals the key count of 1 and there is no entry to point at.
    ASSERT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, &bk, &stack, 0, 0, &found, nullptr, nullptr),
              api::kOk);
    EXPECT_FALSE(found);
    EXPECT_EQ(stack.SlotIndex, stack.Header->KeyCount);
    EXPECT_EQ(stack.Entry, nullptr);
    kit.ctx->CleanupLookupStack(&stack);
}

// Damage inside pages whose checksums are right: every lookup refuses
// them with a status and nothing is read past a bucket.
TEST_P(BreadLookup, CraftedPagesAreRefused) {
    // The leaf function gets a bucket and the root function a whole root body, so their offsets
    // differ by the index root. The find status matters only where the open status is kOk.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> leaf;
        std::function<void(Bytes&)> root;
        Result open;
        Result find;
    };
    // The leaf cases damage {30, 40}. Its entries are stored in reverse, so offset 40 is the
    // length of key 40's entry, and the last four bytes of the bucket are slot 1, which also names
    // key 40.
    const std::vector<Case> cases = {
        {"slot past the key index", [](Bytes& b) { Put32(b, b.size() - 4, 0xFFF0); }, nullptr,
         api::kOk, api::kNtCorruptTable},
        {"entry length past the bucket", [](Bytes& b) { Put32(b, 40, 0x100000); }, nullptr,
         api::kOk, api::kNtCorruptTable},
        {"key count past the bucket", [](Bytes& b) { Put32(b, 0x14, 0x10000000); }, nullptr,
         api::kOk, api::kNtCorruptTable},
        {"a leaf that claims to be inner", [](Bytes& b) { b[0x0D] = kRefs3BucketInner; }, nullptr,
         api::kOk, api::kNtCorruptTable},
        {"a leaf at the wrong level", [](Bytes& b) { b[0x0C] = 3; }, nullptr, api::kOk,
         api::kNtCorruptTable},
        {"a director without a place", nullptr,
         [](Bytes& b) {
             // The second director's child tuple (root bucket at 40, its
             // second entry after the first 72 bytes of entries).
             for (int i = 0; i < 4; ++i) {
                 // The offset adds 40 for the index root, 40 for the bucket header, 72 for the
                 // first entry and 24 for the second entry's head and key. 72 is 16 + 8 + 48, so
                 // it holds only while a child reference takes 48 bytes, that is up to 8 checksum
                 // bytes; a longer checksum moves the target.
                 Put64(b, 40 + 40 + 72 + 24 + 8 * size_t(i), 0);
             }
         },
         api::kOk, api::kNtCorruptTable},
        {"root schema word A differs", nullptr, [](Bytes& b) { Put32(b, 0x0C, 0x1F5); },
         api::kNtInvalidParameter, api::kOk},
        {"root stream checksum type 256", nullptr, [](Bytes& b) { Put16(b, 0x16, 256); },
         api::kNtDiskCorrupt, api::kOk},
        {"no root with the table's id", nullptr, [](Bytes& b) { Put16(b, 0x06, 77); },
         api::kNtFileCorrupt, api::kOk},
        {"root bucket longer than a bucket may be", nullptr,
         [](Bytes& b) { Put32(b, 40 + 0x20, 0x20000); }, api::kNtDiskCorrupt, api::kOk},
        {"root bucket longer than its page", nullptr,
         [](Bytes& b) { Put32(b, 40 + 0x20, uint32_t(b.size()) - 40 + 8); }, api::kNtCorruptTable,
         api::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BPlusKit kit(GetParam());
        ASSERT_TRUE(kit.ok());
        TableOptions options;
        TreeWriter writer(kit, options);
        // Selects the middle leaf, so that the leaves on both sides stay as written.
        writer.damageKey = 30;
        writer.damageLeaf = c.leaf;
        writer.damageRoot = c.root;
        Shape shape = Inner({Leaf({10, 20}), Leaf({30, 40}), Leaf({50})});
        Result st = kit.Open(options, writer.Write(shape));
        EXPECT_EQ(st, c.open);
        // After a failed open there is no tree to search; the kit's destructor drops the table and
        // composite that Open left.
        if (st != api::kOk) {
            continue;
        }
        // Taken after the tree is written, because the writer itself gets its clusters from this
        // allocator.
        const uint64_t allocations = kit.vol.allocator->allocations;
        // 35 descends to the damaged leaf or through the damaged director. In an undamaged tree it
        // would answer kNtNotFound, so the expected status can only come from the damage. 10 lies
        // in the first leaf and must still be found.
        for (uint64_t k : {35ull, 10ull}) {
            Bytes key = Key64(k);
            CmsKey ck{8, key.data()};
            CmsRowWithBuffer out(kit.mm());
            EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr),
                      k == 35 ? c.find : api::kOk)
                << k;
        }
        Result end = api::kOk;
        std::vector<uint64_t> got = Enumerate(kit, 0, true, &end);
        // The rows before the damaged leaf come out, then its status.
        EXPECT_EQ(got, (std::vector<uint64_t>{10, 20}));
        // The walk must end with the same status the keyed search gave, not with kNtNoMoreMatches,
        // which would pass off a cut table as a complete one.
        EXPECT_EQ(end, c.find);
        EXPECT_EQ(kit.ctx->StacksLent(), 0u);
        EXPECT_EQ(PinsHeld(kit), 0u);
        // Reads never ask for clusters.
        EXPECT_EQ(kit.vol.allocator->allocations, allocations);
    }
}

TEST_P(BreadLookup, PageCheckOfTheTable) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    ASSERT_EQ(kit.Open(options, writer.Write(Leaf({1}))), api::kOk);
    const uint32_t signature = kit.vol.options.volumeSignature;
    // These clusters are not allocated or written. The page stays in memory and the check is
    // called on it directly.
    const uint64_t tuple[4] = {300, 301, 302, 303};
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*damage)(Bytes& p);
        Result expected;
    };
    // Each case changes one field of a page built afresh. The last one clears the word at 80,
    // where ChildBody puts the header offset 8 for a page that is not the root.
    const Case cases[] = {
        {"sound page", [](Bytes&) {}, api::kOk},
        {"another tuple", [](Bytes& p) { Put64(p, 0x20, 299); }, api::kNtChecksumError},
        {"version 3", [](Bytes& p) { p[4] = 3; }, api::kNtChecksumError},
        {"another volume signature", [](Bytes& p) { Put32(p, 0x0C, 1); }, api::kNtChecksumError},
        {"a root-bucket word on a page that is not the root", [](Bytes& p) { Put32(p, 80, 0); },
         api::kNtChecksumError},
    };
    for (const Case& c : cases) {
        Bytes bytes = Page(kit.PageSize(), tuple, signature, ChildBody(Bucket(256, 0, 0, {}, {})));
        c.damage(bytes);
        // Only the fields set below are filled in, the rest is zero. Buffer points into `bytes`,
        // which lives as long as this round of the loop.
        SmsPage page{};
        page.Tuple = LcnTuple{{300, 301, 302, 303}};
        // The page expects the tuple 300 to 303 whatever the bytes say, which is how the case with
        // 299 in its header is caught.
        page.Buffer = bytes.data();
        page.PageClusters = kit.ClustersPerPage();
        page.Table = kit.table;
        EXPECT_EQ(kit.table->CheckPage(kit.ctx, &page), c.expected) << c.name;
    }
}

TEST_P(BreadLookup, NewTableAndItsRoot) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    // Gives the root a data area, so that RootLength becomes 40 + 16 = 56 and the bucket header
    // moves down by 16 bytes.
    options.rootDataSize = 16;
    options.propertyFlags = 0x2;  // a range table: its bucket carries the flag
    ASSERT_EQ(kit.Create(options), api::kOk);
    EXPECT_EQ(kit.table->IsEmpty(kit.ctx), api::kOk);
    // Created once: a second CreateIndex touches nothing.
    EXPECT_EQ(kit.table->CreateIndex(kit.ctx, nullptr, nullptr, false, 0, nullptr, false, nullptr),
              api::kOk);
    void* data = nullptr;
    uint32_t length = 0;
    SmsLookupStack stack{};
    ASSERT_EQ(kit.table->PinDataWithRoot(kit.ctx, false, &data, &length, &stack, false), api::kOk);
    EXPECT_EQ(length, 16u);
    // The data pointer stands just after the 40-byte index root, so stepping back 40 bytes reaches
    // the root's start. This works only while RootDataOffset is 40, which is checked below.
    const auto* root = reinterpret_cast<const SmsIndexRoot*>(static_cast<uint8_t*>(data) - 40);
    EXPECT_EQ(root->RootLength, 56u);
    EXPECT_EQ(root->RootDataOffset, 40u);
    EXPECT_EQ(root->SchemaWordA, options.schemaId);
    EXPECT_EQ(root->SchemaWordB, options.schemaId);
    EXPECT_EQ(root->RootFlags & kRefs3RootLast, kRefs3RootLast);
    const SmsIndexHeader* header = root->Header();
    EXPECT_EQ(header->EntryStart, 40u);
    EXPECT_EQ(header->EntryEnd, 40u);
    EXPECT_EQ(header->KeyCount, 0u);
    EXPECT_EQ(header->BucketFlags, kRefs3BucketRootMade | kRefs3BucketRangeTable);
    EXPECT_EQ(header->BucketLength, kit.table->BucketSize());
    // An empty bucket has spent only its 40-byte header. Each entry would take its length and 4
    // more bytes for its slot.
    EXPECT_EQ(header->FreeBytes, header->BucketLength - 40u);
    // The key index lies at the bucket's end, so with no slots its offset equals the bucket
    // length.
    EXPECT_EQ(header->KeyIndexOffset, header->BucketLength);
    kit.ctx->CleanupLookupStack(&stack);
    CmsRowWithBuffer out(kit.mm());
    EXPECT_EQ(kit.table->FindLastInIndex(kit.ctx, &out), api::kNtNotFound);

    EXPECT_TRUE(kit.table->IsDescendantOf(kit.table));
    EXPECT_FALSE(kit.table->IsDescendantOf(nullptr));
    bool flag = false;
    // The form with three arguments answers kErrUndefined; the one with six arguments, called
    // next, does the work.
    EXPECT_EQ(kit.table->UpdateTreeForDurabilityOnly(kit.ctx, 0, &flag), api::kErrUndefined);

    // The checkpoint form commits; a volume whose metadata writes failed
    // answers so.
    uint64_t value = 1;
    bool written = false;
    bool entered = false;
    EXPECT_EQ(
        kit.table->UpdateTreeForDurabilityOnly(kit.ctx, nullptr, 0, &value, &written, &entered),
        api::kOk);
    EXPECT_TRUE(written);
    EXPECT_TRUE(entered);
    kit.vol.fs->SetVolumeOptions(kRefs3OptionFailed);
    EXPECT_EQ(
        kit.table->UpdateTreeForDurabilityOnly(kit.ctx, nullptr, 0, &value, &written, &entered),
        api::kNtVolumeDismounted);
    // Cleared before the kit is torn down, so the table and context are released on a volume that
    // is not marked as failed.
    kit.vol.fs->ClearVolumeOptions(kRefs3OptionFailed);
}

// A backward cursor whose key lies below every entry of the leaf the
// descent reached goes on to the previous leaf, not to that leaf's first
// entry (which lies above the key).
TEST_P(BreadLookup, BackwardFromBelowALeafTakesThePreviousLeaf) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    ASSERT_EQ(kit.Open(options, writer.Write(Inner({Leaf({10, 20}), Leaf({40, 50})}))), api::kOk);
    // The only director is 20, so key 30 descends to {40, 50}, where both entries lie above it.
    // The walk has to begin at 20 in the leaf before.
    EXPECT_EQ(Enumerate(kit, 30, false), (std::vector<uint64_t>{20, 10}));
    Bytes key = Key64(30);
    CmsKey ck{8, key.data()};
    CmsRow row;
    SmsLookupStack stack{};
    // The pinning lookup must take the same step back as the cursor does.
    ASSERT_EQ(kit.table->PinNextInIndex(kit.ctx, &ck, kRefs3EnumBackward, 0, &row, &stack, nullptr),
              api::kOk);
    EXPECT_EQ(KeyValue(row.Key), 20u);
    kit.ctx->CleanupLookupStack(&stack);
}

// A descent that keeps meeting a changed tree gives up with a status
// instead of starting again for ever.
TEST_P(BreadLookup, DescentRestartsAreBounded) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    ASSERT_EQ(kit.Open(options, writer.Write(Leaf({10, 20}))), api::kOk);
    void* data = nullptr;
    uint32_t length = 0;
    SmsLookupStack stack{};
    // Pins the root only to learn which page object it is, so that the test can mark it.
    ASSERT_EQ(kit.table->PinDataWithRoot(kit.ctx, false, &data, &length, &stack, false), api::kOk);
    SmsPage* root = stack.Page;
    ASSERT_NE(root, nullptr);
    // The root page stays cached (its owner keeps it) and every pin of it
    // now answers that the tree changed.
    root->Repin(kit.ctx, 0);
    // Gives back the stack's pin. The extra one taken with Repin stays, so `root` remains valid
    // until the Unpin at the end.
    kit.ctx->CleanupLookupStack(&stack);
    root->Flags |= kRefs3PageSuperseded;
    Bytes key = Key64(10);
    CmsKey ck{8, key.data()};
    CmsRowWithBuffer out(kit.mm());
    // The root keeps answering that it changed, so the search uses up its restarts and returns. A
    // descent without a limit would hang here.
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr), api::kNtCorruptTable);
    Result end = api::kOk;
    EXPECT_TRUE(Enumerate(kit, 0, true, &end).empty());
    EXPECT_EQ(end, api::kNtCorruptTable);
    // With the mark gone the same page serves lookups again, so the failed descents left nothing
    // behind that blocks it.
    root->Flags &= ~kRefs3PageSuperseded;
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr), api::kOk);
    // Pairs with the Repin above and must come before the kit drops the table that caches this
    // page.
    root->Unpin(kit.ctx, 3);
    EXPECT_EQ(kit.ctx->StacksLent(), 0u);
}

// A leaf a cached pin holds answers a keyed read without the descent; a
// pin whose page changed since is not used.
TEST_P(BreadLookup, CachedPinStandsInForTheDescent) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    // The rest of the test calls the context's pin cache directly, so it must exist.
    ASSERT_NE(kit.ctx->PinCache, nullptr);
    TableOptions options;
    TreeWriter writer(kit, options);
    ASSERT_EQ(kit.Open(options, writer.Write(Inner({Leaf({10, 20}), Leaf({30, 40}), Leaf({50})}))),
              api::kOk);
    Bytes k30 = Key64(30);
    CmsKey key30{8, k30.data()};
    SmsLookupStack stack{};
    kit.table->InitializeLookupStack(&stack);
    bool found = false;
    ASSERT_EQ(
        kit.table->FindFirstIndexEntry(kit.ctx, &key30, &stack, 0, 0, &found, nullptr, nullptr),
        api::kOk);
    // Kept past the cleanup of the stack, to change the page's modification count near the end.
    SmsPage* leaf = stack.Page;
    CmsKeyRange range(kit.mm());
    // The range the leaf answers for: the director before it is 20 and its own is 40. A key inside
    // can be decided from this leaf alone, present or not.
    Bytes low = Key64(20), high = Key64(40);
    CmsKey lowKey{8, low.data()}, highKey{8, high.data()};
    range.Update(&lowKey, &highKey);
    SmsQuickIndex quick{};
    // Hands the pinned leaf and its range to the cache and fills `quick`, which the cases further
    // down use to reach the entry of key 30 again.
    kit.ctx->PinCache->AddToPinCache(kit.ctx, 12, kit.table, &stack, 0, &range, true, 0, &quick);
    ASSERT_EQ(kit.ctx->PinCache->PinCount(), 1u);
    ASSERT_NE(quick.PinIdentity, 0u);
    SmsQuickIndex generated{};
    // Finds the cached pin again from the stack's bucket, so both quick indexes must carry the
    // same identity.
    CmsCachedPin* pin = kit.table->GenerateQuickIndex(kit.ctx, &stack, stack.Entry, &generated);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(generated.PinIdentity, quick.PinIdentity);
    EXPECT_EQ(generated.Entry, stack.Entry);
    // 30 lies in the range 20 to 40 and matches, 10 lies outside. The pinned bucket is at level 0,
    // and asking with 1 matches for neither key.
    for (uint64_t k : {30ull, 10ull}) {
        Bytes kb = Key64(k);
        CmsKey kk{8, kb.data()};
        ASSERT_NE(kit.ctx->PushActiveExpression(kit.table, &kk, kit.table->PropertyDef(), 0),
                  nullptr);
        EXPECT_EQ(kit.table->DoesCachedPinMatchExpression(kit.ctx, pin, 0), k == 30) << k;
        EXPECT_FALSE(kit.table->DoesCachedPinMatchExpression(kit.ctx, pin, 1)) << k;
        // Each push needs its pop: the expression stack is limited, and later lookups need room on
        // it.
        kit.ctx->PopActiveExpression();
    }
    kit.ctx->CleanupLookupStack(&stack);

    // From now on the root cannot be pinned.
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(kit.table->PinDataWithRoot(kit.ctx, false, &data, &length, &stack, false), api::kOk);
    SmsPage* root = stack.Page;
    root->Repin(kit.ctx, 0);
    kit.ctx->CleanupLookupStack(&stack);
    // From here a lookup succeeds only if it does without the root, so the statuses below show
    // which path each one took.
    root->Flags |= kRefs3PageSuperseded;

    CmsRowWithBuffer out(kit.mm());
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &key30, &out, 0, nullptr), api::kOk);
    EXPECT_EQ(KeyValue(out.Row.Key), 30u);
    Bytes k35 = Key64(35);
    CmsKey key35{8, k35.data()};
    // 35 is inside the cached range but not in the leaf. The answer is a definite not found, given
    // without the root.
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &key35, &out, 0, nullptr), api::kNtNotFound);
    Bytes k10 = Key64(10);
    CmsKey key10{8, k10.data()};
    // 10 is outside the cached range, so the search has to go through the root and fails there.
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &key10, &out, 0, nullptr), api::kNtCorruptTable);
    // The remembered entry and the one after it; before the first there is
    // none, and the search by key (through the cached leaf) answers.
    struct QuickCase {
        uint32_t flags;
        Result status;
        bool found;
        uint64_t key;
    };
    // In the leaf {30, 40} the remembered entry is 30 in slot 0: flag 0 gives it back, next gives
    // 40, and the not-found form points at 30 with found false. Slot 0 has no previous entry, so
    // that case ends at 30 by the search by key.
    for (const QuickCase& q :
         {QuickCase{0, api::kOk, true, 30}, QuickCase{kRefs3FindQuickNext, api::kOk, true, 40},
          QuickCase{kRefs3FindQuickNotFound, api::kOk, false, 30},
          QuickCase{kRefs3FindQuickPrevious, api::kOk, true, 30}}) {
        // Each case gets its own copy, so whatever one call does to the quick index does not reach
        // the next.
        SmsQuickIndex copy = quick;
        kit.table->InitializeLookupStack(&stack);
        EXPECT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, &key30, &stack, q.flags, 0, &found, &copy,
                                                 nullptr),
                  q.status)
            << q.flags;
        if (q.status == api::kOk) {
            EXPECT_EQ(found, q.found) << q.flags;
            ASSERT_NE(stack.Entry, nullptr);
            EXPECT_EQ(KeyValue(CmsKey{stack.Entry->KeyLen(), stack.Entry->KeyBytes()}), q.key);
        }
        kit.ctx->CleanupLookupStack(&stack);
    }
    // A write never starts at a cached leaf.
    EXPECT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, &key30, &stack, kRefs3FindWrite, 0, &found,
                                             nullptr, nullptr),
              api::kNtCorruptTable);
    EXPECT_EQ(stack.Page, nullptr);

    // The leaf changes: its pin goes, and the read needs the root again.
    ++leaf->ModificationCount;
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &key30, &out, 0, nullptr), api::kNtCorruptTable);
    EXPECT_EQ(kit.ctx->PinCache->PinCount(), 0u);
    // The root can be pinned again, so key 10, refused before, is now found by the ordinary
    // descent.
    root->Flags &= ~kRefs3PageSuperseded;
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &key10, &out, 0, nullptr), api::kOk);
    root->Unpin(kit.ctx, 3);
    EXPECT_EQ(kit.ctx->StacksLent(), 0u);
}

// A full expression stack fails the lookup with a status and leaves no pin.
TEST_P(BreadLookup, FullExpressionStackFailsTheLookup) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    ASSERT_EQ(kit.Open(options, writer.Write(Inner({Leaf({10}), Leaf({20})}))), api::kOk);
    Bytes key = Key64(20);
    CmsKey ck{8, key.data()};
    uint32_t pushed = 0;
    // Fills the stack until a push answers null. The limit of 100 ends the test if the stack never
    // fills.
    while (kit.ctx->PushActiveExpression(kit.table, &ck, kit.table->PropertyDef(), 0) != nullptr) {
        ++pushed;
        ASSERT_LT(pushed, 100u);
    }
    CmsRowWithBuffer out(kit.mm());
    // The key is in the table; the lookup fails because it needs an expression of its own and
    // there is no place left for it.
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr), api::kErrNoMemory);
    Result end = api::kOk;
    EXPECT_TRUE(Enumerate(kit, 0, true, &end).empty());
    EXPECT_EQ(end, api::kErrNoMemory);
    // Pops exactly as many as were pushed, after which the same lookup must succeed. The failed
    // lookups must therefore not have popped or left anything themselves.
    for (uint32_t i = 0; i < pushed; ++i) {
        kit.ctx->PopActiveExpression();
    }
    EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr), api::kOk);
    EXPECT_EQ(KeyValue(out.Row.Key), 20u);
}

// A descent for writing makes every bucket on its path writable: the
// buckets it holds are copies in new places, the parents name them, and
// the rows read the same through them.
TEST_P(BreadLookup, WriteDescentCopiesThePath) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    // Height 2, so the write descent has a root, an inner bucket and a leaf to make writable.
    Shape shape = Inner({Inner({Leaf({10, 20}), Leaf({30, 40})}), Inner({Leaf({50}), Leaf({60})})});
    ASSERT_EQ(kit.Open(options, writer.Write(shape)), api::kOk);
    Bytes key = Key64(30);
    CmsKey ck{8, key.data()};
    SmsLookupStack stack{};
    kit.table->InitializeLookupStack(&stack);
    bool found = false;
    ASSERT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, &ck, &stack, kRefs3FindWrite, 0, &found,
                                             nullptr, nullptr),
              api::kOk);
    EXPECT_TRUE(found);
    ASSERT_NE(stack.Page, nullptr);
    SmsView view;
    // Whether a page is dirty is asked for a view, here the one the table fills in for this
    // transaction.
    kit.table->FillView(kit.ctx, &view, 0);
    EXPECT_TRUE(stack.Page->IsDirty(&view));
    // Saved before the cleanup, because the next descent has to be compared with the place of this
    // copy.
    LcnTuple written = stack.Page->Tuple;
    EXPECT_EQ(stack.Tuple, written);
    EXPECT_EQ(KeyValue(CmsKey{stack.Entry->KeyLen(), stack.Entry->KeyBytes()}), 30u);
    kit.ctx->CleanupLookupStack(&stack);
    // The level above names the copy.
    ASSERT_EQ(kit.table->FindFirstIndexEntry(kit.ctx, &ck, &stack, 0, 1, &found, nullptr, nullptr),
              api::kOk);
    // At level 1 the entry covering 30 is the inner bucket's end marker, since {30, 40} is its
    // last leaf. It has no key, but its data is still a child reference that starts with the
    // tuple.
    auto* child = reinterpret_cast<const LcnWithChecksum*>(stack.Entry->DataBytes());
    EXPECT_EQ(child->Tuple, written);
    kit.ctx->CleanupLookupStack(&stack);
    // Every row still reads, in both directions.
    std::vector<uint64_t> keys;
    shape.Keys(&keys);
    // The walk passes through copied and untouched buckets alike, so a parent that lost a child on
    // being copied would leave rows out.
    EXPECT_EQ(Enumerate(kit, 0, true), keys);
    EXPECT_EQ(Enumerate(kit, 1000, false), Expected(keys, 1000, false));
    for (uint64_t k : keys) {
        Bytes kb = Key64(k);
        CmsKey kk{8, kb.data()};
        CmsRowWithBuffer out(kit.mm());
        EXPECT_EQ(kit.table->FindInIndex(kit.ctx, &kk, &out, 0, nullptr), api::kOk) << k;
    }
    EXPECT_EQ(kit.ctx->Abort(), api::kOk);
    // The abort gives up the copies, and the tree must read as it did before the write descent.
    EXPECT_EQ(Enumerate(kit, 0, true), keys);
}

// Entering the tree registers the table with the transaction; a full
// tree set fails the lookup instead of running without the table held.
TEST_P(BreadLookup, EnteringTheTree) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    ASSERT_EQ(kit.Open(options, writer.Write(Leaf({10}))), api::kOk);
    // Called directly here, without a lookup around it, so the registrations checked below come
    // from this call.
    EXPECT_EQ(kit.table->EnterTree(kit.ctx), api::kOk);
    EXPECT_TRUE(kit.ctx->IsActiveInTree(kit.table));
    EXPECT_TRUE(kit.ctx->IsTreeAcquired(kit.table));
    EXPECT_EQ(kit.ctx->EnteredTree, kit.table);
    // Entering again changes nothing.
    uint32_t acquired = kit.ctx->AcquiredCount();
    EXPECT_EQ(kit.table->EnterTree(kit.ctx), api::kOk);
    EXPECT_EQ(kit.ctx->AcquiredCount(), acquired);
    EXPECT_EQ(kit.table->TopTable(), kit.table);
    EXPECT_NE(kit.table->Bindable(), nullptr);
}

// Two trees one transaction enters are bound into one set, so that one
// tree update writes both; a table asked to update is queued in its set.
TEST_P(BreadLookup, BindingAndQueueing) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    ASSERT_EQ(kit.Create(options), api::kOk);
    CmsBPlusTable* first = kit.table;
    // The second Create below calls DropTable, which releases the kit's references. These two
    // extra ones keep the first table and its composite alive for the checks that follow.
    first->AddRef();
    CmsCowRootComposite* firstComposite = kit.composite;
    firstComposite->AddRef();
    // Making the table was already a change, so it is queued for an update in its set before any
    // row is added.
    EXPECT_NE(first->TreeUpdateMarker(), 0u);
    ASSERT_NE(first->Bindable(), nullptr);
    EXPECT_NE(first->Bindable()->m_dirtyTables.Find(first), nullptr);

    // A second table, entered by the same transaction.
    ASSERT_EQ(kit.Create(options), api::kOk);
    // The first table is still alive, so the two must be different objects; otherwise the checks
    // below would compare a table with itself.
    ASSERT_NE(kit.table, first);
    EXPECT_EQ(kit.table->EnterTree(kit.ctx), api::kOk);
    EXPECT_TRUE(first->Bindable()->SharesListWith(kit.table->Bindable()));
    // The transaction holds the second tree too.
    EXPECT_TRUE(kit.ctx->IsTreeAcquired(kit.table) || kit.ctx->IsTreeUnacquired(kit.table));
    uint64_t value = 1;
    bool written = false;
    // Asked of the second table only. `value` goes in as 1 and `written` as false, so the 0 and
    // the true checked below can only come from this call.
    EXPECT_EQ(kit.table->UpdateTree(kit.ctx, nullptr, 0, &value, &written), api::kOk);
    EXPECT_EQ(value, 0u);
    // The update wrote the bound set and took its tables off the queue.
    EXPECT_TRUE(written);
    EXPECT_EQ(kit.table->Bindable()->m_dirtyTables.Find(kit.table), nullptr);
    EXPECT_EQ(kit.table->TreeUpdateMarker(), 0u);
    EXPECT_EQ(kit.ctx->Commit(), api::kOk);
    // The kit lets go of the second table first, then the test gives back its own references to
    // the first, table before composite as in DropTable.
    kit.DropTable();
    first->Release();
    firstComposite->Release();
}

TEST_P(BreadLookup, CachingInsideATopLevelAction) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    Bytes root = writer.Write(Leaf({10, 20}));
    // The table is constructed from a pointer to this record, so the record is kept in the kit,
    // which outlives the table, and not in a local of a helper.
    kit.schema = refs3_test::MakeSchema(options);
    auto* reference = reinterpret_cast<const LcnWithChecksum*>(root.data());
    CmsCowRootComposite* composite = nullptr;
    // Open is not used, because it would call CreateIndex itself; here MsInitializeTableCaching
    // has to open the root.
    ASSERT_EQ(CmsCowRootComposite::Create(kit.vol.fs, reference, reference->Tuple,
                                          kit.ClustersPerPage(), &composite),
              api::kOk);
    auto* table = new (kit.mm())
        CmsBPlusTable(nullptr, composite, kit.schema.Get(), false, 0, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->MsInitializeTableCaching(kit.ctx, true), api::kOk);
    // The call ran inside a top-level action of its own, which must be closed again on success as
    // well as on failure.
    EXPECT_EQ(kit.ctx->TopLevelActionsLent(), 0u);
    Bytes key = Key64(20);
    CmsKey ck{8, key.data()};
    CmsRowWithBuffer out(kit.mm());
    EXPECT_EQ(table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr), api::kOk);
    EXPECT_EQ(kit.ctx->Commit(), api::kOk);
    // Released before kit.schema is overwritten below, since this table was made with a pointer to
    // that record.
    table->Release();
    composite->Release();

    // Opening a root that is not there fails and leaves no action open.
    options.rootId = 5;
    kit.schema = refs3_test::MakeSchema(options);
    ASSERT_EQ(CmsCowRootComposite::Create(kit.vol.fs, reference, reference->Tuple,
                                          kit.ClustersPerPage(), &composite),
              api::kOk);
    table = new (kit.mm())
        CmsBPlusTable(nullptr, composite, kit.schema.Get(), false, 0, nullptr, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->MsInitializeTableCaching(kit.ctx, true), api::kNtFileCorrupt);
    EXPECT_EQ(kit.ctx->TopLevelActionsLent(), 0u);
    // Ends the transaction after the failed opening, before the table and its composite go.
    kit.ctx->Abort();
    table->Release();
    composite->Release();
}

// A cursor key the key rule refuses fails the step; a cursor at level 1
// walks the director entries (their keys) in both directions.
TEST_P(BreadLookup, CursorKeysAndLevels) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    ASSERT_EQ(kit.Open(options, writer.Write(Inner({Inner({Leaf({10, 20}), Leaf({30, 40})}),
                                                    Inner({Leaf({50}), Leaf({60, 70})})}))),
              api::kOk);
    CmsMatchAllCursor* cursor = nullptr;
    ASSERT_EQ(kit.ctx->PopCursor(&cursor), api::kOk);
    // The table has 64-bit keys, so a 3-byte key breaks its key rule. ReInit takes the row all the
    // same, and the refusal comes from the first Enumerate.
    const uint8_t shortKey[3] = {1, 2, 3};
    CmsRow start(shortKey, 3, nullptr, 0);
    cursor->ReInit(kit.table, &start);
    CmsRowWithBuffer out(kit.mm());
    EXPECT_EQ(kit.table->Enumerate(kit.ctx, cursor, kRefs3EnumForward, &out, 0),
              api::kNtInvalidParameter);
    // A cursor whose step was refused is still on loan and has to go back.
    kit.ctx->PushCursor(cursor);

    for (bool forward : {true, false}) {
        ASSERT_EQ(kit.ctx->PopCursor(&cursor), api::kOk);
        Bytes key = Key64(forward ? 0 : 1000);
        CmsRow from(key.data(), 8, nullptr, 0);
        cursor->ReInit(kit.table, &from);
        std::vector<uint64_t> got;
        uint32_t flags = forward ? kRefs3EnumForward : kRefs3EnumBackward;
        // More rounds than the tree has entries at level 1, so a sound walk ends by its status and
        // not by the bound.
        for (int i = 0; i < 20; ++i) {
            // The last argument is the level to walk: 1 yields the entries above the leaves, where
            // 0 would yield rows.
            Result st = kit.table->Enumerate(kit.ctx, cursor, flags, &out, 1);
            if (st != api::kOk) {
                EXPECT_EQ(st, api::kNtNoMoreMatches);
                break;
            }
            got.push_back(KeyValue(out.Row.Key));
            flags |= kRefs3EnumStep;
        }
        kit.ctx->PushCursor(cursor);
        // The directors of the leaves; each inner bucket's last is an end
        // marker, which has no key to give.
        std::vector<uint64_t> want =
            forward ? std::vector<uint64_t>{20, 50} : std::vector<uint64_t>{50, 20};
        // The level 1 buckets hold 20 and an end marker, then 50 and an end marker. Director 40 is
        // missing from the list because it sits in the root, at level 2.
        EXPECT_EQ(got, want) << (forward ? "forward" : "backward");
    }
    EXPECT_EQ(kit.ctx->CursorsLent(), 0u);
}

// A leaf whose slots are out of key order ends an enumeration with a
// status instead of walking round it for ever.
TEST_P(BreadLookup, SlotsOutOfOrderEndTheEnumeration) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    TreeWriter writer(kit, options);
    // Picks the first leaf: the forward walk meets it at once, the backward walk only after
    // passing {40}.
    writer.damageKey = 10;
    writer.damageLeaf = [](Bytes& b) {
        // Slots 10, 20, 30 become 30, 10, 20.
        uint32_t keyIndex = Get32(b, 0x10);
        // All three slots are read before one is written. Offsets and key hints move together, so
        // each slot is still valid by itself and only the order is wrong.
        uint32_t s0 = Get32(b, keyIndex), s1 = Get32(b, keyIndex + 4), s2 = Get32(b, keyIndex + 8);
        Put32(b, keyIndex, s2);
        Put32(b, keyIndex + 4, s0);
        Put32(b, keyIndex + 8, s1);
    };
    ASSERT_EQ(kit.Open(options, writer.Write(Inner({Leaf({10, 20, 30}), Leaf({40})}))), api::kOk);
    for (bool forward : {true, false}) {
        Result end = api::kOk;
        // The rows returned before the status are not judged, because where the walk notices the
        // disorder is not part of the rule.
        Enumerate(kit, forward ? 0 : 1000, forward, &end, false);
        EXPECT_EQ(end, api::kNtCorruptTable) << (forward ? "forward" : "backward");
        EXPECT_EQ(kit.ctx->StacksLent(), 0u);
    }
}

// Buckets damaged at random (their checksums made right again) answer
// every lookup with a status: never a read outside a bucket, never a pin
// left behind.
TEST_P(BreadLookup, RandomlyDamagedBucketsAnswerWithAStatus) {
    // A damaged child reference sends a pin to a page that does not verify
    // (kErrInconsistent) or past the volume (kErrInvalid).
    const Result allowed[] = {api::kOk,
                              api::kNtNotFound,
                              api::kNtNoMoreMatches,
                              api::kNtCorruptTable,
                              api::kNtFileCorrupt,
                              api::kNtDiskCorrupt,
                              api::kNtInvalidParameter,
                              api::kErrInconsistent,
                              api::kErrInvalid};
    // The test does not predict which status a given damage brings, only that it is one from this
    // list. A random change may also be harmless, so kOk belongs to it.
    auto isAllowed = [&](Result st) {
        return std::find(std::begin(allowed), std::end(allowed), st) != std::end(allowed);
    };
    Shape shape = Inner({Inner({Leaf({10, 20, 25}), Leaf({30, 40})}),
                         Inner({Leaf({50}), Leaf({}), Leaf({70, 80})})});
    const int rounds = GetParam() == 4096u ? 60 : 12;
    for (int seed = 0; seed < rounds; ++seed) {
        SCOPED_TRACE(seed);
        BPlusKit kit(GetParam());
        ASSERT_TRUE(kit.ok());
        TableOptions options;
        TreeWriter writer(kit, options);
        // The generator below would stay at zero for ever if it started there. An odd factor times
        // a seed number from 1 to 60 is never zero in 32 bits, and the same seed repeats the same
        // damage.
        uint32_t state = 2654435761u * uint32_t(seed + 1);
        auto next = [&]() {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        // The shape has eight buckets, counted from 0 with children before parents: leaves 0 and
        // 1, their parent 2, leaves 3 to 5, their parent 6, the root 7. A target of 8 hits none
        // and leaves the tree sound.
        int target = int(next() % 9);
        int bucketIndex = 0;
        // Captures this round's counter and generator by reference. They live as long as the
        // writer that calls it.
        writer.damageAny = [&](Bytes& b, uint8_t) {
            if (bucketIndex++ != target) {
                return;
            }
            // A few words of the header, the entries or the key index.
            for (int i = 0; i < 3; ++i) {
                uint32_t region = next() % 3;
                // Region 0 is the 40-byte header, region 1 the first 200 bytes of entries, region
                // 2 the last bytes of the bucket, where the slots are. Uniform offsets over a
                // large bucket would mostly hit empty space.
                size_t at = region == 0   ? next() % 40
                            : region == 1 ? 40 + next() % 200
                                          : b.size() - 4 - next() % 40;
                // Rounds down to an even offset, so each write covers one aligned 16-bit word.
                at &= ~size_t{1};
                if (at + 2 <= b.size()) {
                    Put16(b, at, uint16_t(next()));
                }
            }
        };
        Result st = kit.Open(options, writer.Write(shape));
        EXPECT_TRUE(isAllowed(st)) << std::hex << st;
        // Damage to the root bucket can already stop the opening; the status has been checked, and
        // there is no tree to search.
        if (st != api::kOk) {
            continue;
        }
        // Present and absent keys, so that descents reach different leaves and the damaged bucket
        // lies on the path of some of them.
        for (uint64_t k : {0ull, 10ull, 25ull, 45ull, 50ull, 80ull, 99ull}) {
            Bytes key = Key64(k);
            CmsKey ck{8, key.data()};
            CmsRowWithBuffer out(kit.mm());
            st = kit.table->FindInIndex(kit.ctx, &ck, &out, 0, nullptr);
            EXPECT_TRUE(isAllowed(st)) << std::hex << st;
        }
        for (bool forward : {true, false}) {
            Result end = api::kOk;
            // Values are not checked, since damage may have changed keys, lengths or data.
            std::vector<uint64_t> got = Enumerate(kit, forward ? 0 : 1000, forward, &end, false);
            EXPECT_TRUE(isAllowed(end)) << std::hex << end;
            // A damaged bucket may hold more or other keys; the walk ends.
            EXPECT_LT(got.size(), 2000u);
        }
        CmsRowWithBuffer last(kit.mm());
        EXPECT_TRUE(isAllowed(kit.table->FindLastInIndex(kit.ctx, &last)));
        EXPECT_EQ(kit.ctx->StacksLent(), 0u);
        // Counted after failed lookups as well, so a refusal halfway down must have let go of the
        // pages above it.
        EXPECT_EQ(PinsHeld(kit), 0u);
        EXPECT_EQ(kit.ctx->CursorsLent(), 0u);
    }
}

// Writing the root again one level up (a root push) with its one end-marker
// entry keeps the table's stream checksum type, so a table that grows a
// level keeps its integrity setting; the entry's child blob is made for
// the volume's pages.
TEST_P(BreadLookup, RebuiltRootKeepsTheStreamChecksumType) {
    BPlusKit kit(GetParam());
    ASSERT_TRUE(kit.ok());
    TableOptions options;
    ASSERT_EQ(kit.Create(options), api::kOk);
    // Set after the table was made, so the value has to survive the rebuild and cannot come from
    // the defaults of a new root.
    kit.table->SetStreamChecksumType(1);
    // A made-up place that is not allocated or written. The test looks only at the root record and
    // does not descend to this child.
    uint64_t tuple[4] = {900, 901, 902, 903};
    // Goes in with checksum type 0 and no checksum bytes, so the type, offset and length found in
    // the placed entry below were filled in by the rebuild.
    Bytes entry = NormalEntry(Bytes{}, ChildReference(tuple, 0, Bytes{}), kRefs3EntryEnd);
    // Unlike the second CreateIndex in NewTableAndItsRoot, which changes nothing, this one asks
    // for the root to be written again, at level 1 and with the given entry.
    ASSERT_EQ(kit.table->CreateIndex(kit.ctx, nullptr, nullptr, false, 1,
                                     reinterpret_cast<SmsIndexEntry*>(entry.data()), true, nullptr),
              api::kOk);
    EXPECT_EQ(kit.table->StreamChecksumType(), 1u);
    EXPECT_EQ(kit.table->RootLevel(), 1u);
    void* data = nullptr;
    uint32_t length = 0;
    SmsLookupStack stack{};
    ASSERT_EQ(kit.table->PinDataWithRoot(kit.ctx, false, &data, &length, &stack, false), api::kOk);
    // There is no root data here, but the pointer still stands 40 bytes after the index root, so
    // the same step back applies.
    const auto* root = reinterpret_cast<const SmsIndexRoot*>(static_cast<uint8_t*>(data) - 40);
    EXPECT_EQ(root->StreamChecksumType, 1u);
    const SmsIndexHeader* header = root->Header();
    EXPECT_EQ(header->Level, 1u);
    EXPECT_TRUE(header->IsInner());
    ASSERT_EQ(header->KeyCount, 1u);
    EXPECT_EQ(header->CheckBucket(header->BucketLength), api::kOk);
    const SmsIndexEntry* placed = header->EntryAt(0);
    EXPECT_TRUE(placed->IsEnd());
    auto* child = reinterpret_cast<const LcnWithChecksum*>(placed->DataBytes());
    // The last of the four clusters is checked: the tuple has to be carried over although the blob
    // after it is made anew.
    EXPECT_EQ(child->Tuple.Lcn[3], 903u);
    EXPECT_EQ(child->Blob.ChecksumType, kit.table->PageChecksumType());
    EXPECT_EQ(child->Blob.ChecksumOffset, 8u);
    EXPECT_GT(child->Blob.ChecksumLength, 0u);
    // 32 bytes of tuple and 8 of blob head come before the checksum bytes, so the entry's data
    // must have been made long enough for 40 plus the checksum.
    EXPECT_LE(40u + child->Blob.ChecksumLength, placed->DataLength);
    // The one entry costs its own length and 4 bytes for its slot, beside the 40-byte header.
    EXPECT_EQ(header->FreeBytes, header->BucketLength - 40u - placed->Length - 4u);
    kit.ctx->CleanupLookupStack(&stack);
    // Takes back the root that names the made-up child before the kit is torn down.
    EXPECT_EQ(kit.ctx->Abort(), api::kOk);
}

// Every BreadLookup test runs once for each cluster size, and the name ends in Small for 4096 and
// Large for 65536.
INSTANTIATE_TEST_SUITE_P(Clusters, BreadLookup, ::testing::Values(4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 4096u ? std::string("Small")
                                                        : std::string("Large");
                         });

}  // namespace
}  // namespace VOZD
