/*
 * Stores directed edges as parent entries in a hash table, each with a splay tree of 32-child
 * bitmaps, and takes out the edges that close cycles. AddEdge and RemoveEdge splay the wanted
 * block to the root and then work on the root alone. EliminateCycles feeds the parents in
 * ascending order to Descend, which drives OnDescend, Push and Pop over an explicit stack held in
 * sDescend. Two bitmaps steer that search: one marks the vertices reached so far, the other those
 * on the current path. A parent entry is in the table only while it has a child.
 */
#include "vozd/src/ntfs/dgraph.h"

#include <algorithm>
#include <new>

namespace VOZD {

namespace {

// Clears the low five bits to get a child's block key: child 77 has key 64 and bit 13, which is
// bit 5 of mask[1]. The mask is also the highest key a block can have, and Descend uses it to
// recognise the last block.
constexpr uint32_t kBlockMask = ~uint32_t{31};

bool TestBit(const splay_node* b, uint32_t i) {
    return (b->mask[i >> 3] & (1u << (i & 7))) != 0;
}

bool MaskEmpty(const splay_node* b) {
    return (b->mask[0] | b->mask[1] | b->mask[2] | b->mask[3]) == 0;
}

// Each inner round clears the lowest set bit, so a byte of 0x2C goes to 0x28, 0x20 and 0 and
// counts three.
uint32_t CountBits(const splay_node* b) {
    uint32_t n = 0;
    for (uint8_t byte : b->mask) {
        for (; byte != 0; byte = uint8_t(byte & (byte - 1))) {
            ++n;
        }
    }
    return n;
}

}  // namespace

// Top-down splay: no recursion, so a degenerate (list-shaped) tree is safe.
bool splay_splay(splay_node** root, uint32_t key) {
    // On a miss the new root is a neighbour of the key. If it is smaller, its whole right subtree
    // lies above the key; if larger, its whole left subtree lies below. AddEdge and FirstFrom
    // depend on this split.
    splay_node* t = *root;
    if (t == nullptr) {
        return false;
    }
    // Collects the nodes passed on the way down: smaller ones under header.right, larger ones
    // under header.left. As l and r both start at header, the first link on either side needs no
    // special case.
    splay_node header{nullptr, nullptr, 0, {}};
    splay_node* l = &header;
    splay_node* r = &header;
    for (;;) {
        if (key < t->key) {
            if (t->left == nullptr) {
                break;
            }
            if (key < t->left->key) {  // zig-zig
                splay_node* y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                // The rotation moved t down one step, so its left link must be tested again;
                // linking t and stepping to a null child would fail at the top of the loop.
                if (t->left == nullptr) {
                    break;
                }
            }
            r->left = t;
            r = t;
            t = t->left;
        } else if (key > t->key) {
            if (t->right == nullptr) {
                break;
            }
            if (key > t->right->key) {
                splay_node* y = t->right;
                t->right = y->left;
                y->left = t;
                t = y;
                if (t->right == nullptr) {
                    break;
                }
            }
            l->right = t;
            l = t;
            t = t->right;
        } else {
            break;
        }
    }
    // The subtrees left on t close the two side trees before t adopts them. An empty side works
    // too: with l still at header, t->left goes into header.right and comes straight back.
    l->right = t->left;
    r->left = t->right;
    t->left = header.right;
    t->right = header.left;
    *root = t;
    return t->key == key;
}

// Morris walk: threads are put in and taken out again, also after the
// visitor asked to stop, so the tree is left as it was found.
int splay_foreach_helper_ex(splay_node* tree, splay_visitor visitor, void* context) {
    int result = 0;
    splay_node* cur = tree;
    while (cur != nullptr) {
        if (cur->left == nullptr) {
            if (result == 0) {
                result = visitor(cur, context);
            }
            // The right link may be a thread to the in-order successor, so this step can climb as
            // well as descend.
            cur = cur->right;
            continue;
        }
        splay_node* pre = cur->left;
        // The in-order predecessor tells the first arrival at cur from the second: a null right
        // link means the left side is still to be walked, a link to cur means it has been.
        while (pre->right != nullptr && pre->right != cur) {
            pre = pre->right;
        }
        if (pre->right == nullptr) {
            pre->right = cur;
            cur = cur->left;
        } else {
            pre->right = nullptr;
            if (result == 0) {
                result = visitor(cur, context);
            }
            cur = cur->right;
        }
    }
    return result;
}

// The items are DGraphEdge objects whose link is the first member, so a pointer to the link is
// also the address of the allocation.
void FreeEdgeList(list_head* list, api::IBaseMemoryManager* mm) {
    list_head* p = list->next;
    while (p != list) {
        list_head* next = p->next;
        mm->Free(p);
        p = next;
    }
    InitListHead(list);
}

// A bitmap over vertices 0 .. bits - 1 whose 4096-byte blocks exist only
// once a bit in them was set.
class CDGraphT<unsigned int>::VisitBits {
public:
    static constexpr uint64_t kBlockBits = 4096 * 8;

    explicit VisitBits(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~VisitBits() {
        if (m_blocks != nullptr) {
            for (uint64_t i = 0; i < m_count; ++i) {
                m_mm->Free(m_blocks[i]);
            }
            m_mm->Free(m_blocks);
        }
    }
    bool Init(uint64_t bits) {
        // Rounds up to whole blocks of 32768 bits: 40000 bits need 2. Test, Set and Clear do no
        // range check, so each bit passed in must be below the count given here.
        m_count = (bits + kBlockBits - 1) / kBlockBits;
        m_blocks = static_cast<uint8_t**>(
            m_mm->Malloc(size_t(m_count == 0 ? 1 : m_count) * sizeof(uint8_t*), api::kMallocZero));
        return m_blocks != nullptr;
    }
    bool Test(uint64_t bit) const {
        const uint8_t* b = m_blocks[bit / kBlockBits];
        const uint64_t i = bit % kBlockBits;
        return b != nullptr && (b[i >> 3] & (1u << (i & 7))) != 0;
    }
    // False means only that the block could not be allocated. Bits in a block that does not exist
    // yet read as 0, so Test and Clear need no memory.
    bool Set(uint64_t bit) {
        uint8_t*& b = m_blocks[bit / kBlockBits];
        if (b == nullptr) {
            b = static_cast<uint8_t*>(m_mm->Malloc(4096, api::kMallocZero));
            if (b == nullptr) {
                return false;
            }
        }
        const uint64_t i = bit % kBlockBits;
        b[i >> 3] = uint8_t(b[i >> 3] | (1u << (i & 7)));
        return true;
    }
    void Clear(uint64_t bit) {
        uint8_t* b = m_blocks[bit / kBlockBits];
        if (b != nullptr) {
            const uint64_t i = bit % kBlockBits;
            b[i >> 3] = uint8_t(b[i >> 3] & ~(1u << (i & 7)));
        }
    }

private:
    api::IBaseMemoryManager* m_mm;
    uint8_t** m_blocks = nullptr;
    uint64_t m_count = 0;
};

// One vertex being expanded: where its walk over its blocks stands, and
// the children found on the current path.
struct CDGraphT<unsigned int>::Frame {
    unsigned int v;
    sParent* entry;  // v's, which stays until v is finished
    uint32_t key;    // block to continue with
    uint32_t bit;    // first bit of that block not yet looked at
    bool done;
    CNumSetT<unsigned int>* back;
};

bool CDGraphT<unsigned int>::AllocBuckets() {
    if (m_Buckets == nullptr) {
        m_Buckets =
            static_cast<sParent**>(m_MemMgr->Malloc(kBuckets * sizeof(sParent*), api::kMallocZero));
    }
    return m_Buckets != nullptr;
}

void CDGraphT<unsigned int>::Empty() {
    if (m_Buckets != nullptr) {
        FreeTreeAndList(m_Buckets, m_MemMgr);
        m_MemMgr->Memset(m_Buckets, 0, kBuckets * sizeof(sParent*));
    }
    m_Highest = 0;
}

// The destructor calls this as well, so m_Buckets is cleared to make a second call do nothing.
void CDGraphT<unsigned int>::Free() {
    if (m_Buckets != nullptr) {
        FreeTreeAndList(m_Buckets, m_MemMgr);
        m_MemMgr->Free(m_Buckets);
        m_Buckets = nullptr;
    }
    m_Highest = 0;
}

// Vertices 1024 apart share a bucket, such as 5 and 1029, so the vertex itself is compared.
CDGraphT<unsigned int>::sParent* CDGraphT<unsigned int>::FindParent(unsigned int parent) const {
    if (m_Buckets == nullptr) {
        return nullptr;
    }
    for (sParent* p = m_Buckets[parent % kBuckets]; p != nullptr; p = p->next) {
        if (p->vertex == parent) {
            return p;
        }
    }
    return nullptr;
}

bool CDGraphT<unsigned int>::AddEdge(unsigned int parent, unsigned int child) {
    if (!AllocBuckets()) {
        return false;
    }
    sParent* entry = FindParent(parent);
    sParent* made = nullptr;
    if (entry == nullptr) {
        // A new entry stays out of the table until its first bit is set. If the block below cannot
        // be allocated, no childless parent is left behind.
        made = static_cast<sParent*>(m_MemMgr->Malloc(sizeof(sParent), api::kMallocZero));
        if (made == nullptr) {
            return false;
        }
        made->vertex = parent;
        entry = made;
    }
    const uint32_t key = child & kBlockMask;
    if (!splay_splay(&entry->tree, key)) {
        auto* block =
            static_cast<splay_node*>(m_MemMgr->Malloc(sizeof(splay_node), api::kMallocZero));
        if (block == nullptr) {
            m_MemMgr->Free(made);
            return false;
        }
        block->key = key;
        splay_node* old = entry->tree;
        // The missed splay left a neighbour of the key at the root. The new block takes the old
        // root on one side and the old root's far subtree on the other: putting 64 above root 32
        // makes 32 the left child and moves everything above 64 to the right.
        if (old != nullptr) {
            if (old->key < key) {
                block->left = old;
                block->right = old->right;
                old->right = nullptr;
            } else {
                block->right = old;
                block->left = old->left;
                old->left = nullptr;
            }
        }
        entry->tree = block;
    }
    const uint32_t i = child - key;
    entry->tree->mask[i >> 3] = uint8_t(entry->tree->mask[i >> 3] | (1u << (i & 7)));
    if (made != nullptr) {
        sParent*& head = m_Buckets[parent % kBuckets];
        made->next = head;
        head = made;
    }
    // EliminateCycles sizes its bitmaps from this value, so it must cover children as well as
    // parents. RemoveEdge does not lower it.
    if (parent > m_Highest) {
        m_Highest = parent;
    }
    if (child > m_Highest) {
        m_Highest = child;
    }
    return true;
}

// Every key in the left subtree is below every key in the right one, so the right subtree can hang
// from the largest node on the left without breaking the order.
void CDGraphT<unsigned int>::RemoveRoot(splay_node** root, api::IBaseMemoryManager* mm) {
    splay_node* t = *root;
    if (t->left == nullptr) {
        *root = t->right;
    } else {
        splay_node* rightmost = t->left;
        while (rightmost->right != nullptr) {
            rightmost = rightmost->right;
        }
        rightmost->right = t->right;
        *root = t->left;
    }
    mm->Free(t);
}

bool CDGraphT<unsigned int>::RemoveEdge(unsigned int parent, unsigned int child) {
    if (m_Buckets == nullptr) {
        return false;
    }
    // Following the address of the link lets the entry be unhooked below without a separate case
    // for the bucket head.
    sParent** link = &m_Buckets[parent % kBuckets];
    while (*link != nullptr && (*link)->vertex != parent) {
        link = &(*link)->next;
    }
    sParent* entry = *link;
    if (entry == nullptr) {
        return false;
    }
    const uint32_t key = child & kBlockMask;
    if (!splay_splay(&entry->tree, key)) {
        return false;
    }
    splay_node* block = entry->tree;
    const uint32_t i = child - key;
    if (!TestBit(block, i)) {
        return false;
    }
    block->mask[i >> 3] = uint8_t(block->mask[i >> 3] & ~(1u << (i & 7)));
    // Empty blocks and childless parents are dropped at once. EliminateCycles counts on this when
    // it takes each entry as a vertex with children.
    if (MaskEmpty(block)) {
        RemoveRoot(&entry->tree, m_MemMgr);
        if (entry->tree == nullptr) {
            *link = entry->next;
            m_MemMgr->Free(entry);
        }
    }
    return true;
}

bool CDGraphT<unsigned int>::HasEdge(unsigned int parent, unsigned int child) const {
    const sParent* entry = FindParent(parent);
    const uint32_t key = child & kBlockMask;
    // A plain search: a query must not reshape the tree under a walk.
    for (const splay_node* b = entry != nullptr ? entry->tree : nullptr; b != nullptr;) {
        if (key == b->key) {
            return TestBit(b, child - key);
        }
        b = key < b->key ? b->left : b->right;
    }
    return false;
}

int CDGraphT<unsigned int>::ForEachChildBlock(unsigned int parent, splay_visitor visitor,
                                              void* context) const {
    const sParent* entry = FindParent(parent);
    return entry != nullptr ? splay_foreach_helper_ex(entry->tree, visitor, context) : 0;
}

// The count grows by whole blocks and can pass the limit: with limit 10 and 9 counted, a block of
// 5 gives 14.
int CDGraphT<unsigned int>::OnGetParentsWithChildren(splay_node* block, void* counter) {
    auto* c = static_cast<ParentsCounter*>(counter);
    c->count += CountBits(block);
    return c->count >= c->limit ? 1 : 0;
}

int CDGraphT<unsigned int>::OnGetChildrenForParent(splay_node* block, void* set) {
    auto* s = static_cast<CNumSetT<unsigned int>*>(set);
    for (uint32_t i = 0; i < 32; ++i) {
        if (TestBit(block, i) && !s->Add(block->key + i, 1)) {
            return 1;
        }
    }
    return 0;
}

void CDGraphT<unsigned int>::FreeTreeAndList(sParent** buckets, api::IBaseMemoryManager* mm) {
    for (uint32_t b = 0; b < kBuckets; ++b) {
        for (sParent* p = buckets[b]; p != nullptr;) {
            sParent* next = p->next;
            // Rotate left children up until the root has none, then drop it:
            // linear in the blocks, with no recursion.
            splay_node* t = p->tree;
            while (t != nullptr) {
                if (t->left != nullptr) {
                    splay_node* l = t->left;
                    t->left = l->right;
                    l->right = t;
                    t = l;
                } else {
                    splay_node* r = t->right;
                    mm->Free(t);
                    t = r;
                }
            }
            mm->Free(p);
            p = next;
        }
        buckets[b] = nullptr;
    }
}

// With blocks 0, 64 and 128, a search from 32 leaves 0 or 64 at the root. If it is 0, the leftmost
// block on its right, 64, is the answer and is splayed up in turn.
splay_node* CDGraphT<unsigned int>::FirstFrom(splay_node** root, uint32_t key) {
    if (*root == nullptr) {
        return nullptr;
    }
    splay_splay(root, key);
    if ((*root)->key >= key) {
        return *root;
    }
    splay_node* s = (*root)->right;
    if (s == nullptr) {
        return nullptr;
    }
    while (s->left != nullptr) {
        s = s->left;
    }
    splay_splay(root, s->key);
    return *root;
}

bool CDGraphT<unsigned int>::Push(sDescend* state, unsigned int v, sParent* entry) {
    if (state->depth == state->capacity) {
        // Each vertex is on the path at most once: the stack never needs
        // more frames than there are vertices.
        uint64_t grown = state->capacity == 0 ? 64 : state->capacity * 2;
        // With a highest vertex of 9 the stack stops at 10 frames instead of the usual first 64.
        const uint64_t most = uint64_t{state->graph->m_Highest} + 1;
        if (grown > most) {
            grown = most;
        }
        if (grown <= state->depth) {
            return false;
        }
        auto* frames = static_cast<Frame*>(
            state->graph->m_MemMgr->Malloc(size_t(grown) * sizeof(Frame), uint32_t{0}));
        if (frames == nullptr) {
            return false;
        }
        if (state->depth != 0) {
            state->graph->m_MemMgr->Memcpy(frames, state->stack,
                                           size_t(state->depth) * sizeof(Frame));
        }
        state->graph->m_MemMgr->Free(state->stack);
        state->stack = frames;
        state->capacity = grown;
    }
    // Done before the frame is counted, so on failure the depth still matches the vertices marked
    // as on the path.
    if (!state->onPath->Set(v)) {
        return false;
    }
    state->stack[state->depth++] = Frame{v, entry, 0, 0, false, nullptr};
    state->backEdges = nullptr;
    return true;
}

// Takes the finished vertex off the path, removing and listing its edges
// back into the path.
bool CDGraphT<unsigned int>::Pop(sDescend* state) {
    Frame& f = state->stack[state->depth - 1];
    bool ok = true;
    if (f.back != nullptr) {
        unsigned int c = 0;
        for (bool more = f.back->GetFirstNumber(&c); more && ok; more = f.back->GetNextNumber(&c)) {
            // The list item is allocated before the edge is removed, so no edge can leave the
            // graph unlisted.
            auto* item = static_cast<DGraphEdge*>(
                state->graph->m_MemMgr->Malloc(sizeof(DGraphEdge), api::kMallocZero));
            if (item == nullptr) {
                ok = false;
                break;
            }
            state->graph->RemoveEdge(f.v, c);
            item->parent = f.v;
            item->child = c;
            // The list is circular, so head->prev is its tail and the item is appended there.
            list_head* head = state->result;
            item->link.next = head;
            item->link.prev = head->prev;
            head->prev->next = &item->link;
            head->prev = &item->link;
        }
        // The set was built with placement new in memory from the manager, so it is destroyed by
        // hand before that memory is freed.
        f.back->~CNumSetT<unsigned int>();
        state->graph->m_MemMgr->Free(f.back);
        f.back = nullptr;
    }
    state->onPath->Clear(f.v);
    --state->depth;
    state->backEdges = state->depth != 0 ? state->stack[state->depth - 1].back : nullptr;
    return ok;
}

int CDGraphT<unsigned int>::OnDescend(splay_node* block, sDescend* state) {
    Frame& f = state->stack[state->depth - 1];
    for (uint32_t i = f.key == block->key ? f.bit : 0; i < 32; ++i) {
        if (!TestBit(block, i)) {
            continue;
        }
        const unsigned int c = block->key + i;
        if (!state->visited->Test(c)) {
            // The place after this child is saved before leaving, so the walk resumes there once
            // the child is finished. After bit 31 the saved bit is 32, and the next call finds
            // nothing left in the block.
            f.key = block->key;
            f.bit = i + 1;
            state->pending = c;
            return 2;
        }
        // A visited child still on the path closes a cycle, including an edge from a vertex to
        // itself. One already off the path is finished and its edge stays. The edge is only noted
        // here, as removing it now could free the block or entry being walked.
        if (state->onPath->Test(c)) {
            if (f.back == nullptr) {
                void* mem =
                    state->graph->m_MemMgr->Malloc(sizeof(CNumSetT<unsigned int>), uint32_t{0});
                if (mem == nullptr) {
                    return 1;
                }
                f.back = new (mem) CNumSetT<unsigned int>(state->graph->m_MemMgr);
                state->backEdges = f.back;
            }
            if (!f.back->Add(c, 1)) {
                return 1;
            }
        }
    }
    return 0;
}

bool CDGraphT<unsigned int>::Descend(unsigned int v, sDescend* state) {
    const uint64_t base = state->depth;
    unsigned int next = v;
    bool enter = true;
    for (;;) {
        if (enter) {
            enter = false;
            if (!state->visited->Set(next)) {
                break;
            }
            sParent* entry = FindParent(next);
            // A vertex without children cannot close a cycle, so it gets no frame and the loop
            // goes on with the vertex that led to it.
            if (entry == nullptr) {
                if (state->depth == base) {
                    return true;
                }
            } else if (!Push(state, next, entry)) {
                break;
            }
        }
        // Fetched anew in each round, because Push may have moved the stack.
        Frame& f = state->stack[state->depth - 1];
        splay_node* block = f.done ? nullptr : FirstFrom(&f.entry->tree, f.key);
        if (block == nullptr) {
            if (!Pop(state)) {
                break;
            }
            if (state->depth == base) {
                return true;
            }
            continue;
        }
        if (block->key != f.key) {
            f.key = block->key;
            f.bit = 0;
        }
        const int r = OnDescend(block, state);
        if (r == 1) {
            break;
        }
        if (r == 2) {
            next = state->pending;
            enter = true;
            continue;
        }
        // Adding 32 to the highest key would wrap to 0 and start the walk over, so the end is kept
        // as a flag.
        if (block->key == (kBlockMask)) {
            f.done = true;
        } else {
            f.key = block->key + 32;
            f.bit = 0;
        }
    }
    // Memory ran out: drop what this search holds.
    while (state->depth > base) {
        // Pop clears the set pointer of the frame it takes off, so no set is freed twice here. The
        // entries belong to the graph and stay.
        Frame& f = state->stack[state->depth - 1];
        if (f.back != nullptr) {
            f.back->~CNumSetT<unsigned int>();
            m_MemMgr->Free(f.back);
        }
        state->onPath->Clear(f.v);
        --state->depth;
    }
    return false;
}

bool CDGraphT<unsigned int>::EliminateCycles(list_head* list) {
    if (m_Buckets == nullptr) {
        return true;
    }
    // Only a vertex with children can start a search that changes
    // anything, so the roots are the parents in ascending order rather
    // than every number up to the highest vertex.
    uint64_t parents = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        for (const sParent* p = m_Buckets[b]; p != nullptr; p = p->next) {
            ++parents;
        }
    }
    if (parents == 0) {
        return true;
    }
    // The parents are copied out first because Pop can free entries while the search runs. For
    // edges 5 to 6 and 6 to 5, the search starts at 5, meets 5 again from 6, and removes the edge
    // from 6 to 5.
    auto* roots = static_cast<unsigned int*>(
        m_MemMgr->Malloc(size_t(parents) * sizeof(unsigned int), uint32_t{0}));
    if (roots == nullptr) {
        return false;
    }
    uint64_t n = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        for (const sParent* p = m_Buckets[b]; p != nullptr; p = p->next) {
            roots[n++] = p->vertex;
        }
    }
    std::sort(roots, roots + n);
    const uint64_t bits = uint64_t{m_Highest} + 1;
    bool ok = true;
    {
        VisitBits visited(m_MemMgr);
        VisitBits onPath(m_MemMgr);
        ok = visited.Init(bits) && onPath.Init(bits);
        sDescend state{this, &visited, &onPath, nullptr, list, nullptr, 0, 0, 0};
        for (uint64_t i = 0; i < n && ok; ++i) {
            if (!visited.Test(roots[i])) {
                ok = Descend(roots[i], &state);
            }
        }
        // The stack is shared by all searches of this call and grows in Push, so it is freed once,
        // after the last of them.
        m_MemMgr->Free(state.stack);
    }
    m_MemMgr->Free(roots);
    return ok;
}

}  // namespace VOZD
