// Intrusive red-black tree node. The user embeds it in its records, keeps a
// pointer to the root (null when empty) and does its own key comparisons:
// it links a new node as a leaf and then calls insert_color.
#pragma once

#include <cstdint>

namespace api {

struct rb_node {
    static constexpr uintptr_t kBlack = 1;  // colour bit; 0 is red

    uintptr_t rb_parent_color;  // parent address | colour; nodes are 4-byte aligned
    rb_node* rb_right;
    rb_node* rb_left;

    rb_node* parent() const { return reinterpret_cast<rb_node*>(rb_parent_color & ~uintptr_t{3}); }
    bool is_black() const { return (rb_parent_color & kBlack) != 0; }
    bool is_red() const { return !is_black(); }
    // A detached node's first word holds its own address.
    bool is_detached() const { return rb_parent_color == reinterpret_cast<uintptr_t>(this); }
    void set_detached() { rb_parent_color = reinterpret_cast<uintptr_t>(this); }

    // Links this node as a red leaf under parent (null for an empty tree)
    // into the child slot (or the root pointer) that the search ended at.
    void link(rb_node* parent, rb_node** slot) {
        rb_parent_color = reinterpret_cast<uintptr_t>(parent);
        rb_left = rb_right = nullptr;
        *slot = this;
    }

    // Rebalances after this node was linked as a leaf.
    void insert_color(rb_node** root);
    // Unlinks this node and rebalances; its own words are left as they were.
    void remove(rb_node** root);

    // Leftmost and rightmost nodes of the subtree under this node.
    rb_node* first() const;
    rb_node* last() const;
    // In-order neighbours; null at the ends and for a detached node.
    rb_node* next() const;
    rb_node* prev() const;

    // Null-safe forms for a whole tree given by its root.
    static rb_node* first(const rb_node* root) { return root != nullptr ? root->first() : nullptr; }
    static rb_node* last(const rb_node* root) { return root != nullptr ? root->last() : nullptr; }
};

static_assert(sizeof(rb_node) == 3 * sizeof(void*));

}  // namespace api
