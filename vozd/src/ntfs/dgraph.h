// A directed graph over record numbers, made for the NTFS check: one edge
// per directory entry (directory -> entry's record). Parents hash into 1024
// buckets; a parent's children are 32-child blocks in a splay tree, since a
// directory's entries mostly have nearby record numbers. The depth-first
// search that removes cycle-closing edges keeps its own stack, so neither a
// deep tree nor a cyclic graph can exhaust the thread's stack.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/num_set.h"

namespace VOZD {

// A link of a circular doubly linked list; a head links to itself when
// the list is empty.
struct list_head {
    list_head* next;
    list_head* prev;
};

inline void InitListHead(list_head* head) {
    head->next = head->prev = head;
}

// One block of children: vertex key + i is a child when bit i mod 8 of
// mask[i / 8] is set. Keys are multiples of 32.
struct splay_node {
    splay_node* left;
    splay_node* right;
    uint32_t key;
    uint8_t mask[4];
};

// Brings the block with `key`, or the last block on its search path, to the
// root; true when the key is present.
bool splay_splay(splay_node** root, uint32_t key);
// In-order walk (ascending keys); the first non-zero visitor result ends
// the visits and is returned. The visitor must not change the tree, and a
// block's right link may point at its successor while it is visited.
using splay_visitor = int (*)(splay_node* block, void* context);
int splay_foreach_helper_ex(splay_node* tree, splay_visitor visitor, void* context);

template <class T>
class CDGraphT;

// One edge the cycle search took out, in removal order.
struct DGraphEdge {
    list_head link;
    uint32_t parent;
    uint32_t child;
};

// Frees every item of a list of removed edges and leaves the head empty.
void FreeEdgeList(list_head* list, api::IBaseMemoryManager* mm);

template <>
class CDGraphT<unsigned int> {
public:
    static constexpr uint32_t kBuckets = 1024;

    struct sParent {
        sParent* next;  // of the same bucket
        splay_node* tree;
        unsigned int vertex;
    };

    struct Frame;
    class VisitBits;
    // The state of one search.
    struct sDescend {
        CDGraphT* graph;
        VisitBits* visited;
        VisitBits* onPath;
        CNumSetT<unsigned int>* backEdges;  // of the vertex being expanded
        list_head* result;
        Frame* stack;
        uint64_t depth;
        uint64_t capacity;
        unsigned int pending;  // the unvisited child to descend into next
    };

    explicit CDGraphT(api::IBaseMemoryManager* mm) : m_MemMgr(mm) {}
    ~CDGraphT() { Free(); }
    CDGraphT(const CDGraphT&) = delete;
    CDGraphT& operator=(const CDGraphT&) = delete;

    // The bucket table, allocated on first use (AddEdge does it too);
    // false when memory runs out.
    bool AllocBuckets();
    // Frees every edge and keeps the (zeroed) table; highest vertex 0.
    void Empty();
    // Frees every edge and the table.
    void Free();

    // False only when memory is exhausted; the graph is unchanged then.
    bool AddEdge(unsigned int parent, unsigned int child);
    // False when the edge is not there.
    bool RemoveEdge(unsigned int parent, unsigned int child);
    bool HasEdge(unsigned int parent, unsigned int child) const;
    // Removes every edge that leads back into the path of a depth-first
    // search (vertices taken in ascending order, children in ascending
    // order) and appends it to `list`; false when memory runs out (what was
    // removed by then is listed).
    bool EliminateCycles(list_head* list);

    // The search from v; false on memory exhaustion.
    bool Descend(unsigned int v, sDescend* state);
    // The children of one block from the expanded vertex's position: 0 when
    // the block is done, 2 when state->pending is to be descended into,
    // 1 when memory ran out.
    static int OnDescend(splay_node* block, sDescend* state);

    struct ParentsCounter {
        uint64_t count;
        uint64_t limit;
    };
    // Adds the block's children to the count; stops at the limit.
    static int OnGetParentsWithChildren(splay_node* block, void* counter);
    // Adds the block's children to a CNumSetT<unsigned int>; stops when the
    // set cannot grow.
    static int OnGetChildrenForParent(splay_node* block, void* set);

    sParent* FindParent(unsigned int parent) const;
    // The walk over one parent's blocks (0 when it has none).
    int ForEachChildBlock(unsigned int parent, splay_visitor visitor, void* context) const;

    // Frees every block and parent entry of the table; the table is left
    // to its owner.
    static void FreeTreeAndList(sParent** buckets, api::IBaseMemoryManager* mm);

    api::IBaseMemoryManager* m_MemMgr;
    sParent** m_Buckets = nullptr;
    unsigned int m_Highest = 0;

private:
    static void RemoveRoot(splay_node** root, api::IBaseMemoryManager* mm);
    // The first block with a key at or above `key`, splayed to the root.
    static splay_node* FirstFrom(splay_node** root, uint32_t key);
    bool Push(sDescend* state, unsigned int v, sParent* entry);
    bool Pop(sDescend* state);
};

using CDGraph = CDGraphT<unsigned int>;

}  // namespace VOZD
