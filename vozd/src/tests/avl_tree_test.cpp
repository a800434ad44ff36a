/*
 * Exercises an AVL tree whose nodes carry their payload in the same allocation, using plain int
 * keys. The fixture pairs a find with the insert or delete that uses its result, and the larger
 * tests repeat each change on a std::set. CheckTree then compares the tree with that model,
 * covering links, balances, height and order both ways. The last test covers enumerate, whose
 * cursor is trusted only while the caller's stamp equals the tree's; otherwise the walk starts
 * again from the key.
 */
#include "vozd/src/avl_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

using VOZD::avl_func;
using VOZD::avl_link;
using VOZD::avl_result;
using VOZD::avl_tree;

// Payloads are one int key; nodes come from malloc and are counted.
struct Heap {
    // Goes up with each request passed on to malloc and is not lowered by a free, so tests compare
    // the value before and after a call.
    int allocations = 0;
    // When set, Allocate returns null without counting, which stands for running out of memory.
    bool fail = false;
};

// The sought key comes first and the stored payload second, so the sign gives the side to go to: 9
// against a stored 7 returns 1, and find reports kAvlAfter. Comparing instead of subtracting
// avoids overflow for keys far apart.
int Compare(const void* key, const void* payload, void*) {
    const int a = *static_cast<const int*>(key);
    const int b = *static_cast<const int*>(payload);
    return a < b ? -1 : a > b ? 1 : 0;
}

// The node's link sits at the start of this block, which is why the tests can pass an avl_link
// pointer straight to free.
void* Allocate(uint64_t bytes, void* context) {
    auto* heap = static_cast<Heap*>(context);
    if (heap->fail)
        return nullptr;
    ++heap->allocations;
    return std::malloc(bytes);
}

const avl_func kFuncs{&Compare, &Allocate};

int KeyOf(const avl_link* n) {
    return *static_cast<const int*>(n->payload());
}

class AvlTest : public ::testing::Test {
protected:
    void SetUp() override { m_tree.init(); }
    // Takes out the first node until search_idx returns 0. The node is unlinked before it is
    // freed, because unlinking still works on its links. Count and height must both come back to
    // zero, whatever the test left behind.
    void TearDown() override {
        avl_link* n;
        while (m_tree.search_idx(true, &n) != 0) {
            m_tree.delete_node_ex(n);
            std::free(n);
        }
        EXPECT_EQ(m_tree.count, 0u);
        EXPECT_EQ(m_tree.height, 0u);
    }

    // Inserts key; true when it was new.
    bool Insert(int key) {
        avl_link* at;
        // The result and the node in at together name the free place for the new node, so nothing
        // may change the tree between this call and the insert.
        const avl_result r = m_tree.find(&kFuncs, &m_heap, &key, &at);
        bool inserted = false;
        void* payload = m_tree.insert(&kFuncs, &m_heap, sizeof(int), &inserted, at, r);
        EXPECT_NE(payload, nullptr);
        // A new payload holds no key yet, so it must be written before the next search compares
        // against it. For an equal key the existing payload comes back and is left alone.
        if (inserted)
            *static_cast<int*>(payload) = key;
        return inserted;
    }
    bool Erase(int key) {
        avl_link* at;
        if (m_tree.find(&kFuncs, &m_heap, &key, &at) != VOZD::kAvlFound)
            return false;
        // Deleting only unlinks the node; the memory stays with the caller, who frees it
        // afterwards.
        m_tree.delete_node_ex(at);
        std::free(at);
        return true;
    }

    // Height of the subtree after checking parents, balances and order.
    int Check(const avl_link* n, const avl_link* parent, long lo, long hi, size_t* nodes) {
        // Both bounds are exclusive and narrow on the way down: below a root of 7, the left child
        // 3 must lie between lo and 7. An equal key on either side therefore fails too.
        if (n == nullptr)
            return 0;
        ++*nodes;
        EXPECT_EQ(n->parent, parent);
        const int key = KeyOf(n);
        EXPECT_LT(lo, key);
        EXPECT_LT(key, hi);
        const int l = Check(n->left, n, lo, key, nodes);
        const int r = Check(n->right, n, key, hi, nodes);
        // Balance is the right height minus the left, so a node with a single left child holds 0 -
        // 1 = -1.
        EXPECT_EQ(n->balance, r - l) << "key " << key;
        EXPECT_LE(std::abs(r - l), 1) << "key " << key;
        return 1 + std::max(l, r);
    }
    void CheckTree(const std::set<int>& model) {
        size_t nodes = 0;
        // The header is a sentinel: it is its own parent, its left link stays null, and the root
        // names it as parent.
        EXPECT_EQ(m_tree.header.parent, &m_tree.header);
        EXPECT_EQ(m_tree.header.left, nullptr);
        // With a 64-bit long these bounds lie outside the int range, so no key can fail against
        // them at the outer edges.
        const int h = Check(m_tree.root(), &m_tree.header, -1L << 40, 1L << 40, &nodes);
        ASSERT_EQ(nodes, model.size());
        ASSERT_EQ(m_tree.count, model.size());
        ASSERT_EQ(m_tree.height, static_cast<uint64_t>(h));
        // In-order walks both ways give the model.
        std::vector<int> forward, backward;
        avl_link* n;
        // Relies on search_idx setting n to null for an empty tree, so the loop body is then
        // skipped.
        for (m_tree.search_idx(true, &n); n != nullptr; n = avl_tree::RealSuccessor(n))
            forward.push_back(KeyOf(n));
        for (m_tree.search_idx(false, &n); n != nullptr; n = avl_tree::RealPredecessor(n))
            backward.push_back(KeyOf(n));
        ASSERT_EQ(forward, std::vector<int>(model.begin(), model.end()));
        ASSERT_EQ(backward, std::vector<int>(model.rbegin(), model.rend()));
    }

    avl_tree m_tree;
    Heap m_heap;
};

TEST_F(AvlTest, AscendingInsertsStayBalanced) {
    // Starts as a non-null dummy, to show that search_idx itself writes the null.
    avl_link* n = reinterpret_cast<avl_link*>(1);
    EXPECT_EQ(m_tree.search_idx(true, &n), 0);
    EXPECT_EQ(n, nullptr);
    int key = 5;
    EXPECT_EQ(m_tree.find(&kFuncs, &m_heap, &key, &n), VOZD::kAvlEmpty);
    EXPECT_EQ(n, nullptr);

    std::set<int> model;
    for (int k = 1; k <= 1000; ++k) {
        ASSERT_TRUE(Insert(k));
        model.insert(k);
    }
    // Ten levels are the fewest that hold 1000 nodes, as nine hold at most 511; without
    // rebalancing, ascending keys would make a chain 1000 deep.
    EXPECT_EQ(m_tree.height, 10u);
    CheckTree(model);
    ASSERT_EQ(m_tree.search_idx(true, &n), 1);
    EXPECT_EQ(KeyOf(n), 1);
    ASSERT_EQ(m_tree.search_idx(false, &n), 1);
    EXPECT_EQ(KeyOf(n), 1000);
    EXPECT_EQ(avl_tree::RealSuccessor(n), nullptr);
    m_tree.search_idx(true, &n);
    EXPECT_EQ(avl_tree::RealPredecessor(n), nullptr);

    // Descending removals keep it balanced down to empty.
    for (int k = 1000; k > 500; --k) {
        // The loop ends with 1 to 500 still in the tree; TearDown removes those.
        ASSERT_TRUE(Erase(k));
        model.erase(k);
    }
    CheckTree(model);
}

TEST_F(AvlTest, InsertOfAnEqualKeyAllocatesNothing) {
    ASSERT_TRUE(Insert(7));
    const int before = m_heap.allocations;
    int key = 7;
    avl_link* at;
    ASSERT_EQ(m_tree.find(&kFuncs, &m_heap, &key, &at), VOZD::kAvlFound);
    // Preset to true so that the check below proves insert clears it.
    bool inserted = true;
    void* p = m_tree.insert(&kFuncs, &m_heap, sizeof(int), &inserted, at, VOZD::kAvlFound);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(p, at->payload());
    EXPECT_EQ(m_heap.allocations, before);
    EXPECT_EQ(m_tree.count, 1u);

    // A failing allocator: null, nothing linked.
    m_heap.fail = true;
    key = 9;
    const avl_result r = m_tree.find(&kFuncs, &m_heap, &key, &at);
    EXPECT_EQ(r, VOZD::kAvlAfter);
    EXPECT_EQ(m_tree.insert(&kFuncs, &m_heap, sizeof(int), &inserted, at, r), nullptr);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(m_tree.count, 1u);
    // The Insert below needs a working allocator again.
    m_heap.fail = false;

    // A place that is not free (a stale find) is refused before allocating:
    // linking there would drop the subtree hanging in it.
    ASSERT_TRUE(Insert(3));
    avl_link* root = m_tree.root();
    ASSERT_NE(root->left, nullptr);
    const int allocations = m_heap.allocations;
    // With 7 at the root and 3 on its left, the place before the root is taken. The next call
    // claims an empty tree, which is just as untrue.
    EXPECT_EQ(m_tree.insert(&kFuncs, &m_heap, sizeof(int), &inserted, root, VOZD::kAvlBefore),
              nullptr);
    EXPECT_EQ(m_tree.insert(&kFuncs, &m_heap, sizeof(int), &inserted, nullptr, VOZD::kAvlEmpty),
              nullptr);
    EXPECT_EQ(m_heap.allocations, allocations);
    CheckTree({3, 7});
}

TEST_F(AvlTest, RandomInsertsAndDeletesKeepTheInvariants) {
    // The fixed seed repeats the same sequence of operations on every run.
    std::mt19937 rng(0xA71);
    std::set<int> model;
    for (int op = 0; op < 100000; ++op) {
        // About 17 operations fall on each key, and the last one decides whether it is present, so
        // the tree settles near 55% of 6000, or 3300 nodes. Repeated inserts and deletes of absent
        // keys both occur, and their results must agree with the set's.
        const int key = static_cast<int>(rng() % 6000);
        if (rng() % 100 < 55) {
            ASSERT_EQ(Insert(key), model.insert(key).second);
        } else {
            ASSERT_EQ(Erase(key), model.erase(key) == 1);
        }
        // A full check visits every node, so it runs on about one operation in a thousand.
        if (op % 997 == 0)
            CheckTree(model);
    }
    CheckTree(model);
    // Emptied in random order.
    std::vector<int> keys(model.begin(), model.end());
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(Erase(keys[i]));
        model.erase(keys[i]);
        if (i % 331 == 0)
            CheckTree(model);
    }
    CheckTree(model);
    EXPECT_EQ(m_tree.root(), nullptr);
}

// Match functions: keep even keys, stop at a key, or match nothing.
uint32_t EvenOnly(void* payload, void*, void*) {
    // A match answer of 0 hands the payload out, kAvlNoMatch passes over the node, and the 1 from
    // StopAt ends the walk.
    return *static_cast<int*>(payload) % 2 == 0 ? 0 : VOZD::kAvlNoMatch;
}
uint32_t StopAt(void* payload, void* matchContext, void*) {
    return *static_cast<int*>(payload) == *static_cast<int*>(matchContext) ? 1 : 0;
}
uint32_t Nothing(void*, void*, void*) {
    return VOZD::kAvlNoMatch;
}

TEST_F(AvlTest, EnumerateWalksResumesAndSearchesAgainWhenStale) {
    avl_link* cursor = nullptr;
    uint32_t stamp = 0;
    int key = 0;
    EXPECT_EQ(
        m_tree.enumerate(&kFuncs, &m_heap, nullptr, nullptr, true, false, &cursor, &stamp, &key),
        nullptr);
    for (int k = 10; k <= 100; k += 10)
        ASSERT_TRUE(Insert(k));

    auto walk = [&](VOZD::avl_match match, void* mctx, bool forward, int from) {
        std::vector<int> out;
        avl_link* c = nullptr;
        // A stamp that differs from the tree's makes enumerate search for the key instead of using
        // the null cursor. The first call may return the start key itself; after that skip is
        // true, so each call moves on from the cursor.
        uint32_t s = m_tree.stamp + 1;  // no cursor yet
        key = from;
        bool skip = false;
        while (void* p =
                   m_tree.enumerate(&kFuncs, &m_heap, match, mctx, forward, skip, &c, &s, &key)) {
            out.push_back(*static_cast<int*>(p));
            skip = true;
        }
        return out;
    };
    EXPECT_EQ(walk(nullptr, nullptr, true, 0),
              (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // The start key need not exist: from 45 a forward walk begins at 50 and a backward one at 40.
    EXPECT_EQ(walk(nullptr, nullptr, true, 45), (std::vector<int>{50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(walk(nullptr, nullptr, false, 45), (std::vector<int>{40, 30, 20, 10}));
    EXPECT_EQ(walk(nullptr, nullptr, false, 30), (std::vector<int>{30, 20, 10}));
    EXPECT_EQ(walk(nullptr, nullptr, true, 101), std::vector<int>{});
    ASSERT_TRUE(Insert(55));
    ASSERT_TRUE(Insert(75));
    EXPECT_EQ(walk(&EvenOnly, nullptr, true, 41), (std::vector<int>{50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(walk(&EvenOnly, nullptr, false, 76), (std::vector<int>{70, 60, 50, 40, 30, 20, 10}));
    ASSERT_TRUE(Erase(55));
    ASSERT_TRUE(Erase(75));
    EXPECT_EQ(walk(&Nothing, nullptr, true, 0), std::vector<int>{});
    int stopKey = 70;
    // The stop at 70 returns null, which ends the helper's loop, so 70 is not in the list.
    EXPECT_EQ(walk(&StopAt, &stopKey, true, 40), (std::vector<int>{40, 50, 60}));

    // A stopping answer sets the cursor on that node and gives no payload.
    cursor = nullptr;
    key = 40;
    EXPECT_EQ(
        m_tree.enumerate(&kFuncs, &m_heap, &StopAt, &stopKey, true, false, &cursor, &stamp, &key)
            ? 1
            : 0,
        1);
    key = 65;
    stamp = m_tree.stamp + 1;
    EXPECT_EQ(
        m_tree.enumerate(&kFuncs, &m_heap, &StopAt, &stopKey, true, false, &cursor, &stamp, &key),
        nullptr);
    // The cursor tells a stop from the end of the tree, since both return null: a stop moves it to
    // the stopping node, while the end leaves it alone.
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(KeyOf(cursor), 70);
    EXPECT_EQ(stamp, m_tree.stamp);

    // A cursor on 50 resumes there while the tree is unchanged (the key is
    // not looked at)...
    key = 50;
    cursor = nullptr;
    stamp = m_tree.stamp + 1;
    ASSERT_NE(
        m_tree.enumerate(&kFuncs, &m_heap, nullptr, nullptr, true, false, &cursor, &stamp, &key),
        nullptr);
    // A misleading key on purpose: a search from 10 would give 20, whereas resuming from the
    // cursor gives 60.
    key = 10;
    void* p =
        m_tree.enumerate(&kFuncs, &m_heap, nullptr, nullptr, true, true, &cursor, &stamp, &key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*static_cast<int*>(p), 60);
    // ...and after a deletion the key is searched again: 60 goes, so the
    // stale cursor (on 60) is not touched and the walk restarts at 30.
    ASSERT_TRUE(Erase(60));
    key = 30;
    p = m_tree.enumerate(&kFuncs, &m_heap, nullptr, nullptr, true, true, &cursor, &stamp, &key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*static_cast<int*>(p), 40);
    // The end of the tree leaves the cursor as it was.
    key = 100;
    avl_link* before = cursor;
    // Forces a search from 100, the largest key; with skip set there is nothing beyond it to
    // return.
    stamp = m_tree.stamp + 1;
    EXPECT_EQ(
        m_tree.enumerate(&kFuncs, &m_heap, nullptr, nullptr, true, true, &cursor, &stamp, &key),
        nullptr);
    EXPECT_EQ(cursor, before);
}

}  // namespace
