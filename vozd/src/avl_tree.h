// AVL tree whose nodes carry the caller's payload right behind the link. The
// caller orders it through its own compare function and gives the memory of
// new nodes through its own allocator; the tree never frees a node.
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace VOZD {

struct avl_link {
    avl_link* parent;  // the tree's header for the root
    avl_link* left;
    avl_link* right;
    int32_t balance;  // -1 left higher, 0 even, +1 right higher

    void* payload() { return this + 1; }
    const void* payload() const { return this + 1; }
    static avl_link* of(void* payload) { return static_cast<avl_link*>(payload) - 1; }
};

// Where find ended.
enum avl_result : int32_t {
    kAvlEmpty = 0,   // empty tree
    kAvlFound = 1,   // an equal node
    kAvlBefore = 2,  // the key sorts before the node: its left child is the place
    kAvlAfter = 3,   // the key sorts after the node: its right child is the place
};

struct avl_func {
    // -1 when key sorts before payload, 1 after it, 0 equal.
    int (*compare)(const void* key, const void* payload, void* context);
    // Memory for a link plus payload, or null.
    void* (*allocate)(uint64_t bytes, void* context);
};

// A match function of enumerate: 0 takes the payload, kAvlNoMatch moves on,
// anything else stops the walk without a payload.
using avl_match = uint32_t (*)(void* payload, void* matchContext, void* treeContext);
inline constexpr uint32_t kAvlNoMatch = api::kNtNoMatch;

struct avl_tree {
    avl_link header;  // parent = the tree itself, right = the root
    uint32_t count;
    uint32_t stamp;  // bumped by every deletion: cursors taken before it are stale
    uint64_t height;

    void init();
    avl_link* root() const { return header.right; }

    avl_result find(const avl_func* f, void* context, const void* key, avl_link** out) const;
    // The lowest node (first) or the highest; 1, or 0 with null when empty.
    int search_idx(bool first, avl_link** out) const;
    // Links a new node where find (link, result) said it belongs and answers
    // its payload; an equal node (result 1) answers the existing payload.
    // Null when the allocator fails or the place is not free.
    void* insert(const avl_func* f, void* context, uint32_t payloadBytes, bool* inserted,
                 avl_link* link, avl_result result);
    // Unlinks a node and counts the change; the memory stays with the caller.
    void delete_node_ex(avl_link* node);
    void delete_node_int(avl_link* node);

    static avl_link* RealPredecessor(const avl_link* node);
    static avl_link* RealSuccessor(const avl_link* node);

    // Walks the payloads in key order (forward) or backward, resuming at
    // *cursor when *stamp is still the tree's, else from key; see the
    // source for the steps.
    void* enumerate(const avl_func* f, void* context, avl_match match, void* matchContext,
                    bool forward, bool skipCurrent, avl_link** cursor, uint32_t* stamp,
                    const void* key) const;
    static uint32_t MatchAll(void* payload, void* matchContext, void* treeContext);

private:
    bool IsHeader(const avl_link* n) const { return n == &header; }
    void RotateLeft(avl_link* x);
    void RotateRight(avl_link* x);
};

static_assert(sizeof(avl_link) == 4 * sizeof(void*));
static_assert(sizeof(void*) != 8 || sizeof(avl_tree) == 6 * sizeof(void*));

}  // namespace VOZD
