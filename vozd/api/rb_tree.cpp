/*
 * Rebalances an intrusive red-black tree after the caller has linked a leaf, unlinks nodes, and
 * walks the tree in order. The small helpers edit the word that packs parent address and colour,
 * so a new parent must keep the colour bit and a recolouring must keep the address. The rotations
 * relink through them and move the root pointer when the top node changes. insert_color and remove
 * build on these to keep two rules: no red node has a red parent, and every path down to a missing
 * child crosses the same number of black nodes.
 */
#include "vozd/api/rb_tree.h"

namespace api {

namespace {

// p may be null, which leaves just the colour bit in the word, the form a root has.
void SetParent(rb_node* n, rb_node* p) {
    n->rb_parent_color = reinterpret_cast<uintptr_t>(p) | (n->rb_parent_color & rb_node::kBlack);
}
void SetBlack(rb_node* n) {
    n->rb_parent_color |= rb_node::kBlack;
}
void SetRed(rb_node* n) {
    n->rb_parent_color &= ~rb_node::kBlack;
}
void CopyColor(rb_node* to, const rb_node* from) {
    to->rb_parent_color =
        (to->rb_parent_color & ~rb_node::kBlack) | (from->rb_parent_color & rb_node::kBlack);
}
// Missing children count as black, so the fixup can test nephews without null checks.
bool IsBlack(const rb_node* n) {
    return n == nullptr || n->is_black();
}

// Puts `to` where `from` hangs under parent (or at the root).
void ReplaceChild(rb_node* parent, rb_node* from, rb_node* to, rb_node** root) {
    if (parent == nullptr) {
        *root = to;
    } else if (parent->rb_left == from) {
        parent->rb_left = to;
    } else {
        parent->rb_right = to;
    }
}

// Needs a right child. With x = 10, y = 20 and 15 as y's left child, 20 ends on top, 10 becomes
// its left child and 15 moves under 10, so the order 10, 15, 20 holds. Colours stay with their
// nodes.
void RotateLeft(rb_node* x, rb_node** root) {
    rb_node* y = x->rb_right;
    rb_node* parent = x->parent();
    x->rb_right = y->rb_left;
    if (y->rb_left != nullptr)
        SetParent(y->rb_left, x);
    y->rb_left = x;
    SetParent(y, parent);
    ReplaceChild(parent, x, y, root);
    SetParent(x, y);
}

void RotateRight(rb_node* x, rb_node** root) {
    rb_node* y = x->rb_left;
    rb_node* parent = x->parent();
    x->rb_left = y->rb_right;
    if (y->rb_right != nullptr)
        SetParent(y->rb_right, x);
    y->rb_right = x;
    SetParent(y, parent);
    ReplaceChild(parent, x, y, root);
    SetParent(x, y);
}

// Restores the black heights after a black node left `parent` short of one
// on the side where `node` (possibly null) now is.
void EraseFixup(rb_node* node, rb_node* parent, rb_node** root) {
    // parent travels separately because a null node cannot name it. A red node ends the loop at
    // once: blackening it below makes up for the missing black.
    while (node != *root && IsBlack(node) && parent != nullptr) {
        if (node == parent->rb_left) {
            // Not null: node's side is one black short, so the other side holds at least one black
            // node.
            rb_node* sibling = parent->rb_right;
            // The rotation puts a black child of the red sibling beside node and leaves parent
            // red, so that one of the cases below applies.
            if (sibling->is_red()) {
                SetBlack(sibling);
                SetRed(parent);
                RotateLeft(parent, root);
                sibling = parent->rb_right;
            }
            // Reddening the sibling makes both sides equally short, so the lack moves up to
            // parent.
            if (IsBlack(sibling->rb_left) && IsBlack(sibling->rb_right)) {
                SetRed(sibling);
                node = parent;
                parent = node->parent();
                continue;
            }
            // Only the near nephew is red here. The rotation makes it a black sibling with a red
            // child on the far side, which the last step needs.
            if (IsBlack(sibling->rb_right)) {
                SetBlack(sibling->rb_left);
                SetRed(sibling);
                RotateRight(sibling, root);
                sibling = parent->rb_right;
            }
            // The sibling takes parent's place and colour, parent adds a black on the short side,
            // and the blackened far nephew keeps the count on the other.
            CopyColor(sibling, parent);
            SetBlack(parent);
            SetBlack(sibling->rb_right);
            RotateLeft(parent, root);
            node = *root;
            break;
        }
        rb_node* sibling = parent->rb_left;
        if (sibling->is_red()) {
            SetBlack(sibling);
            SetRed(parent);
            RotateRight(parent, root);
            sibling = parent->rb_left;
        }
        if (IsBlack(sibling->rb_left) && IsBlack(sibling->rb_right)) {
            SetRed(sibling);
            node = parent;
            parent = node->parent();
            continue;
        }
        if (IsBlack(sibling->rb_left)) {
            SetBlack(sibling->rb_right);
            SetRed(sibling);
            RotateLeft(sibling, root);
            sibling = parent->rb_left;
        }
        CopyColor(sibling, parent);
        SetBlack(parent);
        SetBlack(sibling->rb_left);
        RotateRight(parent, root);
        node = *root;
        break;
    }
    if (node != nullptr)
        SetBlack(node);
}

}  // namespace

// Expects a red leaf fresh from link, so the one rule that can be broken is red under red.
void rb_node::insert_color(rb_node** root) {
    rb_node* node = this;
    for (;;) {
        rb_node* parent = node->parent();
        if (parent == nullptr || parent->is_black())
            break;
        rb_node* grand = parent->parent();  // a red parent is never the root
        rb_node* uncle = parent == grand->rb_left ? grand->rb_right : grand->rb_left;
        // grand's black moves down to both its children, which keeps the path counts, and the
        // check restarts two levels higher.
        if (uncle != nullptr && uncle->is_red()) {
            SetBlack(parent);
            SetBlack(uncle);
            SetRed(grand);
            node = grand;
            continue;
        }
        if (parent == grand->rb_left) {
            // An inner grandchild is turned outward first: from 30 over 10 over 20, this rotation
            // gives 30 over 20 over 10, and the one below puts 20 above 10 and 30.
            if (node == parent->rb_right) {
                RotateLeft(parent, root);
                node = parent;
                parent = node->parent();
            }
            SetBlack(parent);
            SetRed(grand);
            RotateRight(grand, root);
        } else {
            if (node == parent->rb_left) {
                RotateRight(parent, root);
                node = parent;
                parent = node->parent();
            }
            SetBlack(parent);
            SetRed(grand);
            RotateLeft(grand, root);
        }
        break;
    }
    // The climb may have left the root red.
    SetBlack(*root);
}

void rb_node::remove(rb_node** root) {
    rb_node* child;
    rb_node* parent;
    bool removedBlack;
    if (rb_left == nullptr || rb_right == nullptr) {
        child = rb_left != nullptr ? rb_left : rb_right;
        parent = this->parent();
        removedBlack = is_black();
        if (child != nullptr)
            SetParent(child, parent);
        ReplaceChild(parent, this, child, root);
    } else {
        // The successor takes this node's place, parent and colour.
        rb_node* succ = rb_right;
        while (succ->rb_left != nullptr)
            succ = succ->rb_left;
        // succ will wear this node's colour, so the colour that leaves the tree is succ's own.
        removedBlack = succ->is_black();
        child = succ->rb_right;
        // A direct right child keeps its own right subtree, so child already hangs under succ.
        if (succ->parent() == this) {
            parent = succ;
        } else {
            parent = succ->parent();
            parent->rb_left = child;
            if (child != nullptr)
                SetParent(child, parent);
            succ->rb_right = rb_right;
            SetParent(rb_right, succ);
        }
        succ->rb_left = rb_left;
        SetParent(rb_left, succ);
        ReplaceChild(this->parent(), this, succ, root);
        // One copy hands over both parent and colour, replacing what the word held.
        succ->rb_parent_color = rb_parent_color;
    }
    if (removedBlack)
        EraseFixup(child, parent, root);
}

rb_node* rb_node::first() const {
    const rb_node* n = this;
    while (n->rb_left != nullptr)
        n = n->rb_left;
    return const_cast<rb_node*>(n);
}

rb_node* rb_node::last() const {
    const rb_node* n = this;
    while (n->rb_right != nullptr)
        n = n->rb_right;
    return const_cast<rb_node*>(n);
}

rb_node* rb_node::next() const {
    if (is_detached())
        return nullptr;
    // The successor is the leftmost node on the right; without a right child it is the first
    // ancestor reached from its left side.
    if (rb_right != nullptr)
        return rb_right->first();
    const rb_node* n = this;
    rb_node* p = n->parent();
    while (p != nullptr && n == p->rb_right) {
        n = p;
        p = n->parent();
    }
    return p;
}

rb_node* rb_node::prev() const {
    if (is_detached())
        return nullptr;
    if (rb_left != nullptr)
        return rb_left->last();
    const rb_node* n = this;
    rb_node* p = n->parent();
    while (p != nullptr && n == p->rb_left) {
        n = p;
        p = n->parent();
    }
    return p;
}

}  // namespace api
