/*
 * Exercises a red-black tree whose nodes are embedded in the caller's items, by exact shape, by
 * edge cases and by random changes compared with a std::set. Each test owns the items and the root
 * pointer; Insert finds the place by key and links the node, and rebalancing or removal may then
 * replace the root. Check walks a subtree recursively and verifies the rules that any valid tree
 * keeps, whatever its shape. Removing a node and marking it detached are separate steps, and the
 * random test relies on the mark to know which items are in the tree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "vozd/api/rb_tree.h"

namespace {

using api::rb_node;

struct Item {
    rb_node node;  // first, so a node pointer is an item pointer
    int key;
};

Item* ItemOf(rb_node* n) {
    return reinterpret_cast<Item*>(n);
}

// slot points at the link to be filled, so an empty tree needs no special case: slot is then root
// itself. Equal keys would go right, but Check demands strictly rising keys, so callers insert
// distinct ones.
void Insert(rb_node** root, Item* item) {
    rb_node** slot = root;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        slot = item->key < ItemOf(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    // The node must be linked before insert_color, which rebalances from it and may change *root.
    item->node.link(parent, slot);
    item->node.insert_color(root);
}

// Black height of the subtree, after checking colours, parents and order.
int Check(const rb_node* n, const rb_node* parent, int lo, int hi) {
    // An empty subtree counts as one black level, so a lone black node has height 2.
    if (n == nullptr)
        return 1;
    EXPECT_EQ(n->parent(), parent);
    EXPECT_EQ(n->rb_parent_color & 2, 0u);
    const int key = reinterpret_cast<const Item*>(n)->key;
    // Both bounds are exclusive and narrow on the way down: under key 300 with bounds -1 and 600,
    // the left side gets -1 to 300 and the right 300 to 600.
    EXPECT_LT(lo, key);
    EXPECT_LT(key, hi);
    if (n->is_red()) {
        EXPECT_TRUE(n->rb_left == nullptr || n->rb_left->is_black()) << "red under red";
        EXPECT_TRUE(n->rb_right == nullptr || n->rb_right->is_black()) << "red under red";
    }
    const int left = Check(n->rb_left, n, lo, key);
    const int right = Check(n->rb_right, n, key, hi);
    EXPECT_EQ(left, right) << "black heights differ under " << key;
    return left + (n->is_black() ? 1 : 0);
}

TEST(RbTree, AscendingInsertShape) {
    // Slot 0 is unused so that index equals key. The vector never grows, since moving the items
    // would break the links between nodes.
    std::vector<Item> items(8);
    rb_node* root = nullptr;
    for (int k = 1; k <= 7; ++k) {
        items[k].key = k;
        Insert(&root, &items[k]);
    }
    auto key = [](const rb_node* n) { return reinterpret_cast<const Item*>(n)->key; };
    // Inserting 3 rotates 2 to the top; 5 rotates 4 above 3; 6 recolours 4 to red; 7 rotates 6
    // above 5. That leaves 2 at the root and 4 as its red right child.
    ASSERT_EQ(key(root), 2);
    EXPECT_TRUE(root->is_black());
    EXPECT_EQ(key(root->rb_left), 1);
    EXPECT_TRUE(root->rb_left->is_black());
    const rb_node* four = root->rb_right;
    EXPECT_EQ(key(four), 4);
    EXPECT_TRUE(four->is_red());
    EXPECT_EQ(key(four->rb_left), 3);
    EXPECT_TRUE(four->rb_left->is_black());
    const rb_node* six = four->rb_right;
    EXPECT_EQ(key(six), 6);
    EXPECT_TRUE(six->is_black());
    EXPECT_EQ(key(six->rb_left), 5);
    EXPECT_TRUE(six->rb_left->is_red());
    EXPECT_EQ(key(six->rb_right), 7);
    EXPECT_TRUE(six->rb_right->is_red());

    EXPECT_EQ(key(rb_node::first(root)), 1);
    EXPECT_EQ(key(rb_node::last(root)), 7);
    int expect = 1;
    for (rb_node* n = rb_node::first(root); n != nullptr; n = n->next())
        EXPECT_EQ(key(n), expect++);
    // Ending at 8 proves that seven nodes were visited; the walk back then counts down from there.
    EXPECT_EQ(expect, 8);
    for (rb_node* n = rb_node::last(root); n != nullptr; n = n->prev())
        EXPECT_EQ(key(n), --expect);
    EXPECT_EQ(expect, 1);
}

TEST(RbTree, EdgeCases) {
    rb_node* root = nullptr;
    EXPECT_EQ(rb_node::first(root), nullptr);
    EXPECT_EQ(rb_node::last(root), nullptr);

    Item items[3];
    for (int k = 0; k < 3; ++k) {
        items[k].key = k;
        Insert(&root, &items[k]);
    }
    // Key 1 is the root with children 0 and 2, so this removes a node with two children and must
    // also replace the root.
    rb_node* old = root;
    old->remove(&root);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->is_black());
    EXPECT_EQ(Check(root, nullptr, -1, 3), 2);
    int count = 0;
    for (rb_node* n = rb_node::first(root); n != nullptr; n = n->next())
        ++count;
    EXPECT_EQ(count, 2);

    // Once marked, the node reports no neighbours, whatever links it held in the tree.
    old->set_detached();
    EXPECT_TRUE(old->is_detached());
    EXPECT_EQ(old->next(), nullptr);
    EXPECT_EQ(old->prev(), nullptr);
    items[0].node.remove(&root);
    items[2].node.remove(&root);
    EXPECT_EQ(root, nullptr);
}

TEST(RbTree, RandomInsertsAndRemovals) {
    constexpr int kKeys = 600;
    std::vector<std::unique_ptr<Item>> items(kKeys);
    for (int k = 0; k < kKeys; ++k) {
        items[k] = std::make_unique<Item>();
        items[k]->key = k;
        // The loop below uses the mark as its membership flag, so each item must carry it before
        // the first operation.
        items[k]->node.set_detached();
    }
    std::set<int> model;
    rb_node* root = nullptr;
    std::mt19937 rng(7);
    for (int op = 0; op < 60000; ++op) {
        // Each draw toggles one key, so the tree hovers around half of the 600 keys.
        const int k = static_cast<int>(rng() % kKeys);
        Item* item = items[k].get();
        if (item->node.is_detached()) {
            Insert(&root, item);
            model.insert(k);
        } else {
            item->node.remove(&root);
            item->node.set_detached();
            model.erase(k);
        }
        // A full check visits the whole tree, so it runs only on every 16th operation.
        if (op % 16 != 0)
            continue;
        if (root != nullptr) {
            // Check accepts a red root, so its colour is tested here.
            ASSERT_TRUE(root->is_black());
            ASSERT_EQ(root->parent(), nullptr);
        }
        Check(root, nullptr, -1, kKeys);
        // Check records failures without stopping; leaving here avoids repeating them for the
        // remaining operations.
        if (::testing::Test::HasFailure())
            return;
        auto it = model.begin();
        for (rb_node* n = rb_node::first(root); n != nullptr; n = n->next(), ++it) {
            ASSERT_NE(it, model.end());
            ASSERT_EQ(ItemOf(n)->key, *it);
        }
        // Catches a tree that holds fewer keys than the model.
        ASSERT_EQ(it, model.end());
    }
}

}  // namespace
