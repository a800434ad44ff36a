#include "vozd/src/avl_tree.h"

namespace VOZD {

namespace {

avl_link* Lowest(avl_link* n) {
    while (n->left != nullptr)
        n = n->left;
    return n;
}

avl_link* Highest(avl_link* n) {
    while (n->right != nullptr)
        n = n->right;
    return n;
}

// The header is a node whose left is always null and whose right is the
// root, so one rule puts a child in place under a node or under the header.
void ReplaceChild(avl_link* parent, avl_link* from, avl_link* to) {
    if (parent->left == from) {
        parent->left = to;
    } else {
        parent->right = to;
    }
}

// The header is the one link that is its own parent.
bool IsTop(const avl_link* n) {
    return n->parent == n;
}

}  // namespace

void avl_tree::init() {
    header.parent = &header;
    header.left = header.right = nullptr;
    header.balance = 0;
    count = 0;
    stamp = 0;
    height = 0;
}

void avl_tree::RotateLeft(avl_link* x) {
    avl_link* y = x->right;
    x->right = y->left;
    if (y->left != nullptr)
        y->left->parent = x;
    y->parent = x->parent;
    ReplaceChild(x->parent, x, y);
    y->left = x;
    x->parent = y;
}

void avl_tree::RotateRight(avl_link* x) {
    avl_link* y = x->left;
    x->left = y->right;
    if (y->right != nullptr)
        y->right->parent = x;
    y->parent = x->parent;
    ReplaceChild(x->parent, x, y);
    y->right = x;
    x->parent = y;
}

avl_result avl_tree::find(const avl_func* f, void* context, const void* key, avl_link** out) const {
    avl_link* n = header.right;
    *out = n;
    if (n == nullptr)
        return kAvlEmpty;
    for (;;) {
        const int c = f->compare(key, n->payload(), context);
        *out = n;
        if (c == 0)
            return kAvlFound;
        avl_link* next = c < 0 ? n->left : n->right;
        if (next == nullptr)
            return c < 0 ? kAvlBefore : kAvlAfter;
        n = next;
    }
}

int avl_tree::search_idx(bool first, avl_link** out) const {
    if (header.right == nullptr) {
        *out = nullptr;
        return 0;
    }
    *out = first ? Lowest(header.right) : Highest(header.right);
    return 1;
}

void* avl_tree::insert(const avl_func* f, void* context, uint32_t payloadBytes, bool* inserted,
                       avl_link* link, avl_result result) {
    *inserted = false;
    if (result == kAvlFound)
        return link != nullptr ? link->payload() : nullptr;
    // A place that find did not give (or that has been taken since) would
    // drop a subtree: refuse it before allocating.
    avl_link* parent;
    switch (result) {
        case kAvlEmpty:
            if (header.right != nullptr)
                return nullptr;
            parent = &header;
            break;
        case kAvlBefore:
            if (link == nullptr || link->left != nullptr)
                return nullptr;
            parent = link;
            break;
        case kAvlAfter:
            if (link == nullptr || link->right != nullptr)
                return nullptr;
            parent = link;
            break;
        default:
            return nullptr;
    }
    auto* n = static_cast<avl_link*>(
        f->allocate(sizeof(avl_link) + static_cast<uint64_t>(payloadBytes), context));
    if (n == nullptr)
        return nullptr;
    n->parent = parent;
    n->left = n->right = nullptr;
    n->balance = 0;
    if (result == kAvlBefore) {
        parent->left = n;
    } else {
        parent->right = n;  // the header's right is the root
    }
    ++count;
    *inserted = true;

    // Walk up while subtrees grow; the first leaning node ends the walk.
    avl_link* child = n;
    bool grew = true;
    while (!IsHeader(parent)) {
        const int side = parent->left == child ? -1 : 1;
        if (parent->balance == 0) {
            parent->balance = side;
            child = parent;
            parent = parent->parent;
            continue;
        }
        grew = false;
        if (parent->balance != side) {
            parent->balance = 0;
            break;
        }
        if (child->balance == side) {
            if (side < 0) {
                RotateRight(parent);
            } else {
                RotateLeft(parent);
            }
            parent->balance = 0;
            child->balance = 0;
        } else {
            avl_link* g = side < 0 ? child->right : child->left;
            if (side < 0) {
                RotateLeft(child);
                RotateRight(parent);
            } else {
                RotateRight(child);
                RotateLeft(parent);
            }
            parent->balance = g->balance == side ? -side : 0;
            child->balance = g->balance == -side ? side : 0;
            g->balance = 0;
        }
        break;
    }
    if (grew)
        ++height;
    return n->payload();
}

void avl_tree::delete_node_ex(avl_link* node) {
    ++stamp;
    delete_node_int(node);
    --count;
}

void avl_tree::delete_node_int(avl_link* x) {
    avl_link* start;  // the node whose subtree on `side` got one lower
    int side;
    if (x->left != nullptr && x->right != nullptr) {
        // The neighbour from the higher side takes x's place, children and
        // balance.
        const bool fromLeft = x->balance < 0;
        avl_link* r = fromLeft ? Highest(x->left) : Lowest(x->right);
        avl_link* c = fromLeft ? r->left : r->right;
        if (r->parent == x) {
            start = r;
            side = fromLeft ? -1 : 1;
            if (fromLeft) {
                r->right = x->right;
                r->right->parent = r;
            } else {
                r->left = x->left;
                r->left->parent = r;
            }
        } else {
            avl_link* rp = r->parent;
            if (fromLeft) {
                rp->right = c;
            } else {
                rp->left = c;
            }
            if (c != nullptr)
                c->parent = rp;
            start = rp;
            side = fromLeft ? 1 : -1;
            r->left = x->left;
            r->right = x->right;
            r->left->parent = r;
            r->right->parent = r;
        }
        r->balance = x->balance;
        r->parent = x->parent;
        ReplaceChild(x->parent, x, r);
    } else {
        avl_link* c = x->left != nullptr ? x->left : x->right;
        avl_link* p = x->parent;
        side = p->left == x ? -1 : 1;
        ReplaceChild(p, x, c);
        if (c != nullptr)
            c->parent = p;
        start = p;
    }

    // Walk up while subtrees shrink.
    avl_link* p = start;
    bool shrank = true;
    while (!IsHeader(p)) {
        avl_link* top;  // root of p's subtree after any rotation
        if (p->balance == side) {
            p->balance = 0;
            top = p;
        } else if (p->balance == 0) {
            p->balance = -side;
            shrank = false;
            break;
        } else {
            // Doubly unbalanced towards -side.
            avl_link* s = side < 0 ? p->right : p->left;
            if (s->balance == 0) {
                if (side < 0) {
                    RotateLeft(p);
                } else {
                    RotateRight(p);
                }
                p->balance = -side;
                s->balance = side;
                shrank = false;
                break;
            }
            if (s->balance == -side) {
                if (side < 0) {
                    RotateLeft(p);
                } else {
                    RotateRight(p);
                }
                p->balance = 0;
                s->balance = 0;
                top = s;
            } else {
                avl_link* g = side < 0 ? s->left : s->right;
                if (side < 0) {
                    RotateRight(s);
                    RotateLeft(p);
                } else {
                    RotateLeft(s);
                    RotateRight(p);
                }
                p->balance = g->balance == -side ? side : 0;
                s->balance = g->balance == side ? -side : 0;
                g->balance = 0;
                top = g;
            }
        }
        avl_link* up = top->parent;
        side = up->left == top ? -1 : 1;
        p = up;
    }
    if (shrank && height != 0)
        --height;
}

avl_link* avl_tree::RealSuccessor(const avl_link* n) {
    if (n->right != nullptr)
        return Lowest(n->right);
    const avl_link* p = n->parent;
    while (!IsTop(p) && n == p->right) {
        n = p;
        p = p->parent;
    }
    return IsTop(p) ? nullptr : const_cast<avl_link*>(p);
}

avl_link* avl_tree::RealPredecessor(const avl_link* n) {
    if (n->left != nullptr)
        return Highest(n->left);
    const avl_link* p = n->parent;
    while (!IsTop(p) && n == p->left) {
        n = p;
        p = p->parent;
    }
    return IsTop(p) ? nullptr : const_cast<avl_link*>(p);
}

uint32_t avl_tree::MatchAll(void*, void*, void*) {
    return 0;
}

// 1. An empty tree clears the cursor and answers null.
// 2. A cursor whose stamp is still the tree's resumes at its node (one step
//    on with skipCurrent).
// 3. Otherwise the key is searched: an equal node starts the walk (one step
//    on with skipCurrent), else the first node past the key in the walk's
//    direction.
// 4. Each payload goes to the match function: kAvlNoMatch moves on, the end
//    answers null and leaves the cursor; any other answer stops the walk
//    there (cursor and stamp set) and gives the payload only for 0.
void* avl_tree::enumerate(const avl_func* f, void* context, avl_match match, void* matchContext,
                          bool forward, bool skipCurrent, avl_link** cursor, uint32_t* stamp_,
                          const void* key) const {
    if (header.right == nullptr) {
        *cursor = nullptr;
        return nullptr;
    }
    auto step = [forward](const avl_link* n) {
        return forward ? RealSuccessor(n) : RealPredecessor(n);
    };
    avl_link* n;
    if (*cursor != nullptr && *stamp_ == stamp) {
        n = skipCurrent ? step(*cursor) : *cursor;
    } else {
        avl_link* at;
        switch (find(f, context, key, &at)) {
            case kAvlFound:
                n = skipCurrent ? step(at) : at;
                break;
            case kAvlBefore:  // key sorts before at
                n = forward ? at : RealPredecessor(at);
                break;
            case kAvlAfter:
                n = forward ? RealSuccessor(at) : at;
                break;
            default:
                n = nullptr;
        }
    }
    if (match == nullptr)
        match = &MatchAll;
    for (; n != nullptr; n = step(n)) {
        const uint32_t r = match(n->payload(), matchContext, context);
        if (r == kAvlNoMatch)
            continue;
        *cursor = n;
        *stamp_ = stamp;
        return r == 0 ? n->payload() : nullptr;
    }
    return nullptr;
}

}  // namespace VOZD
