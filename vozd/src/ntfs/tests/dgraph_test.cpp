// The directed graph of the NTFS check: its block layout, removal, the
// cycle search against a plain model, deep chains and memory exhaustion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "vozd/src/ntfs/dgraph.h"

namespace {

using VOZD::CDGraph;
using VOZD::DGraphEdge;
using VOZD::list_head;
using VOZD::splay_node;
using Edge = std::pair<uint32_t, uint32_t>;

// malloc with a failure after a number of allocations, and a count of
// blocks still out.
class CountingMemory final : public api::IBaseMemoryManager {
public:
    void* Memset(void* d, int v, size_t n) override { return std::memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return std::memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return std::memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return std::memmove(d, s, n); }
    // A request is refused once failAt requests have gone before it, and so is each later one
    // while failAt stays set. With failAt = 2 the first two requests succeed, the third finds
    // allocations at 2 and gets null, and so does the fourth.
    void* Malloc(size_t size, uint32_t flags) override {
        // The left test cuts the expression short while failAt is -1, so requests made then do not
        // move the counter.
        if (failAt >= 0 && allocations++ >= uint64_t(failAt))
            return nullptr;
        void* p = (flags & api::kMallocZero) != 0 ? std::calloc(1, size) : std::malloc(size);
        if (p != nullptr)
            ++live;
        return p;
    }
    void Free(void* p) override {
        // Freeing null must leave the balance alone, or live would drop below the number of blocks
        // really out.
        if (p != nullptr)
            --live;
        std::free(p);
    }
    // Drops the extra arguments and takes the same path, so that both overloads share one counter
    // and one failure point.
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}

    int64_t failAt = -1;  // the allocation that fails first (-1: none)
    // Counts requests made while failAt is set, refused ones included; the exhaustion test
    // compares it with its k to see whether any request was refused.
    uint64_t allocations = 0;
    // Blocks handed out minus blocks freed; it has to be back at 0 once a graph has released its
    // memory.
    int64_t live = 0;
};

// Copies the edges out in list order and then frees the nodes, so a caller can compare both which
// edges were removed and in what sequence.
std::vector<Edge> Drain(list_head* list, api::IBaseMemoryManager* mm) {
    std::vector<Edge> out;
    // The list is a ring through its head: the walk ends on coming back to the head, and an empty
    // list gives no edges.
    for (list_head* p = list->next; p != list; p = p->next) {
        // The cast holds only as long as the list links are the first member of DGraphEdge.
        const auto* e = reinterpret_cast<const DGraphEdge*>(p);
        out.emplace_back(e->parent, e->child);
    }
    // Freed after the loop, since each step reads p->next out of a node.
    VOZD::FreeEdgeList(list, mm);
    return out;
}

// Runs the search and returns what it took out, even when it failed part way. Without ok a failed
// search fails the test; with ok the caller gets the result and decides.
std::vector<Edge> Eliminate(CDGraph& g, bool* ok = nullptr) {
    list_head list;
    VOZD::InitListHead(&list);
    const bool r = g.EliminateCycles(&list);
    if (ok != nullptr)
        *ok = r;
    else
        EXPECT_TRUE(r);
    // The nodes go back through the graph's own memory manager, which keeps the count of live
    // blocks balanced.
    return Drain(&list, g.m_MemMgr);
}

// Lists the child blocks of a parent as key and mask, in the order of the walk. Bit i of the mask
// stands for child key + i, so child 37 shows up as bit 5 of block 32.
std::vector<std::pair<uint32_t, uint32_t>> Blocks(const CDGraph& g, uint32_t parent) {
    std::vector<std::pair<uint32_t, uint32_t>> out;  // key, mask
    g.ForEachChildBlock(
        parent,
        [](splay_node* b, void* ctx) {
            uint32_t m = 0;
            // The mask is an array of bytes; copying its first four gives a number in host byte
            // order, in which byte 1 bit 0 reads as 0x100 on a little-endian machine.
            std::memcpy(&m, b->mask, 4);
            static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(ctx)->emplace_back(b->key, m);
            // 0 lets the walk go on to the next block; WalkVisitors shows a non-zero result ending
            // it.
            return 0;
        },
        &out);
    return out;
}

// The remaining edges of every listed parent.
std::set<Edge> EdgesOf(const CDGraph& g, const std::set<uint32_t>& parents) {
    std::set<Edge> out;
    for (uint32_t p : parents) {
        for (auto [key, mask] : Blocks(g, p))
            for (uint32_t i = 0; i < 32; ++i)
                if ((mask >> i) & 1)
                    out.emplace(p, key + i);
    }
    return out;
}

// Takes away vertices that have no incoming edge left until none remains. Vertices on a cycle wait
// for each other and are not reached: with 1 -> 2 and 2 -> 1 both counts stay at 1, so seen is 0
// against 2 vertices. No edges at all counts as acyclic.
bool Acyclic(const std::set<Edge>& edges) {
    std::map<uint32_t, int> in;
    std::map<uint32_t, std::vector<uint32_t>> out;
    for (auto [p, c] : edges) {
        out[p].push_back(c);
        ++in[c];
        // Adds a parent nobody points to with count 0, and leaves a count already there as it is;
        // without this such a vertex would be missing from both the start set and the total.
        in.emplace(p, 0);
    }
    std::vector<uint32_t> ready;
    for (auto [v, n] : in)
        if (n == 0)
            ready.push_back(v);
    size_t seen = 0;
    while (!ready.empty()) {
        const uint32_t v = ready.back();
        ready.pop_back();
        ++seen;
        for (uint32_t c : out[v])
            if (--in[c] == 0)
                ready.push_back(c);
    }
    return seen == in.size();
}

// The search as a plain model: vertices and children ascending, an edge
// into the current path is removed when its parent is finished.
std::vector<Edge> ModelRemoved(const std::set<Edge>& edges) {
    std::map<uint32_t, std::vector<uint32_t>> adj;
    uint32_t highest = 0;
    for (auto [p, c] : edges) {
        // The set is ordered by parent and then child, so each list of children comes out
        // ascending without a sort.
        adj[p].push_back(c);
        highest = std::max({highest, p, c});
    }
    // visited only grows, while path holds just the vertices now on the stack. An edge to a vertex
    // that is visited but off the path leads to a finished subtree and closes no cycle.
    std::set<uint32_t> visited, path;
    std::vector<Edge> removed;
    struct F {
        uint32_t v;
        size_t i;
        // Children that close a cycle, held back until v is finished; this gives the removal order
        // the graph is compared with.
        std::vector<uint32_t> back;
    };
    // A 64-bit counter, because a 32-bit one could not pass a highest vertex of 0xFFFFFFFF and
    // would wrap to 0.
    for (uint64_t root = 0; root <= highest; ++root) {
        if (visited.count(uint32_t(root)) != 0)
            continue;
        std::vector<F> stack{{uint32_t(root), 0, {}}};
        visited.insert(uint32_t(root));
        path.insert(uint32_t(root));
        while (!stack.empty()) {
            // The reference dies when push_back below moves the stack, so f must not be used after
            // a child has been pushed.
            F& f = stack.back();
            const auto& kids = adj[f.v];
            if (f.i == kids.size()) {
                for (uint32_t c : f.back)
                    removed.emplace_back(f.v, c);
                path.erase(f.v);
                stack.pop_back();
                continue;
            }
            const uint32_t c = kids[f.i++];
            if (visited.count(c) == 0) {
                visited.insert(c);
                path.insert(c);
                stack.push_back({c, 0, {}});
            } else if (path.count(c) != 0) {
                f.back.push_back(c);
            }
        }
    }
    return removed;
}

// Each case lists its edges and the expected removals in order. In the loop through three, 7 -> 8
// -> 9 finds 7 on the path, so 9 -> 7 goes; 7 -> 9 is looked at later, when 9 is finished, and
// stays. The largest vertex makes sure that the search over the vertex range ends at 0xFFFFFFFF.
TEST(DGraph, EdgeCases) {
    CountingMemory mm;
    struct Case {
        const char* name;
        std::vector<Edge> edges;
        std::vector<Edge> removed;
    };
    const Case cases[] = {
        {"root's dot entry", {{5, 5}, {5, 30}, {5, 31}}, {{5, 5}}},
        {"two directories naming each other", {{40, 20}, {20, 40}}, {{40, 20}}},
        {"a loop through three", {{7, 8}, {8, 9}, {9, 7}, {7, 9}}, {{9, 7}}},
        {"a shared child is no cycle", {{1, 3}, {2, 3}, {1, 2}}, {}},
        {"two back edges of one parent", {{1, 2}, {2, 1}, {2, 2}, {2, 3}}, {{2, 1}, {2, 2}}},
        {"the largest vertex",
         {{0xFFFFFFFF, 0xFFFFFFFF}, {3, 0xFFFFFFFE}, {0xFFFFFFFE, 3}},
         {{0xFFFFFFFE, 3}, {0xFFFFFFFF, 0xFFFFFFFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDGraph g(&mm);
        std::set<uint32_t> parents;
        for (auto [p, ch] : c.edges) {
            ASSERT_TRUE(g.AddEdge(p, ch));
            parents.insert(p);
        }
        EXPECT_EQ(Eliminate(g), c.removed);
        std::set<Edge> left(c.edges.begin(), c.edges.end());
        for (const Edge& e : c.removed)
            left.erase(e);
        EXPECT_EQ(EdgesOf(g, parents), left);
    }
    // Each graph has left its scope by now, so this covers the destructor as well as the drained
    // lists.
    EXPECT_EQ(mm.live, 0);
}

TEST(DGraph, BlocksAndRemoval) {
    CountingMemory mm;
    CDGraph g(&mm);
    ASSERT_TRUE(g.AddEdge(3, 37));
    ASSERT_TRUE(g.AddEdge(3, 40));
    // Bits 5 and 8: byte 0 bit 5, byte 1 bit 0.
    using Blk = std::vector<std::pair<uint32_t, uint32_t>>;
    // 37 is 32 + 5 and 40 is 32 + 8, so one block holds both: 0x20 | 0x100 = 0x120.
    EXPECT_EQ(Blocks(g, 3), (Blk{{32, 0x120}}));
    ASSERT_TRUE(g.AddEdge(3, 1));
    ASSERT_TRUE(g.AddEdge(3, 100));
    ASSERT_TRUE(g.AddEdge(1027, 4));  // the same bucket as 3
    // The blocks come in key order, not in order of insertion, and hold nothing of parent 1027:
    // child 1 is bit 1 of block 0, child 100 bit 4 of block 96.
    EXPECT_EQ(Blocks(g, 3), (Blk{{0, 0x2}, {32, 0x120}, {96, 0x10}}));
    EXPECT_EQ(g.m_Highest, 1027u);

    // Two ways to miss: block 32 exists but the bit of 38 is clear, and parent 4 does not exist at
    // all.
    EXPECT_FALSE(g.RemoveEdge(3, 38));
    EXPECT_FALSE(g.RemoveEdge(4, 37));
    EXPECT_TRUE(g.RemoveEdge(3, 100));  // the block goes
    EXPECT_EQ(Blocks(g, 3), (Blk{{0, 0x2}, {32, 0x120}}));
    EXPECT_TRUE(g.RemoveEdge(3, 37));
    EXPECT_TRUE(g.RemoveEdge(3, 40));
    EXPECT_NE(g.FindParent(3), nullptr);  // its child 1 keeps it
    EXPECT_TRUE(g.HasEdge(3, 1));
    EXPECT_TRUE(g.RemoveEdge(3, 1));
    // The last child takes the parent's entry with it, so the next removal fails for want of a
    // parent.
    EXPECT_EQ(g.FindParent(3), nullptr);
    EXPECT_FALSE(g.RemoveEdge(3, 1));
    EXPECT_TRUE(g.HasEdge(1027, 4));  // its bucket neighbour stays

    // Empty has to reset the highest vertex too and leave the graph ready for new edges.
    g.Empty();
    EXPECT_EQ(g.FindParent(1027), nullptr);
    EXPECT_EQ(g.m_Highest, 0u);
    ASSERT_TRUE(g.AddEdge(9, 9));
    EXPECT_TRUE(g.HasEdge(9, 9));
    g.Free();
    EXPECT_EQ(mm.live, 0);
}

TEST(DGraph, WalkVisitors) {
    CountingMemory mm;
    CDGraph g(&mm);
    for (uint32_t c : {1u, 40u, 41u, 70u, 200u})
        ASSERT_TRUE(g.AddEdge(6, c));
    struct Count {
        CDGraph::ParentsCounter counter;
        int calls;
    };
    // With limit 2 the walk stops at the block that brings the second child.
    Count c{{0, 2}, 0};
    const int r = g.ForEachChildBlock(
        6,
        [](splay_node* b, void* ctx) {
            auto* k = static_cast<Count*>(ctx);
            ++k->calls;
            // The counter's own result is passed on, so it is the counter that stops the walk.
            return CDGraph::OnGetParentsWithChildren(b, &k->counter);
        },
        &c);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c.calls, 2);
    EXPECT_EQ(c.counter.count, 3u);  // blocks 0 (1) and 32 (40, 41)

    VOZD::CNumSetT<unsigned int> set(&mm);
    EXPECT_EQ(g.ForEachChildBlock(6, CDGraph::OnGetChildrenForParent, &set), 0);
    std::vector<unsigned int> kids;
    unsigned int n = 0;
    for (bool more = set.GetFirstNumber(&n); more; more = set.GetNextNumber(&n))
        kids.push_back(n);
    EXPECT_EQ(kids, (std::vector<unsigned int>{1, 40, 41, 70, 200}));
    // The walk left the tree whole.
    EXPECT_EQ(Blocks(g, 6).size(), 4u);
}

TEST(DGraph, RandomEdgesMatchTheModel) {
    CountingMemory mm;
    // The same 100000 edges give about 33 children a vertex in the small range and fewer than two
    // in the large one, so both dense and sparse graphs are searched.
    for (uint32_t range : {3000u, 60000u}) {
        SCOPED_TRACE(range);
        std::mt19937 rng(range);
        CDGraph g(&mm);
        std::set<Edge> edges;
        std::set<uint32_t> parents;
        while (edges.size() < 100000) {
            const Edge e{rng() % range, rng() % range};
            // Only new pairs reach the graph, so no edge is added twice here.
            if (edges.insert(e).second) {
                ASSERT_TRUE(g.AddEdge(e.first, e.second));
                parents.insert(e.first);
            }
        }
        const std::vector<Edge> removed = Eliminate(g);
        // Compares the order as well as the edges, so a change to the search order fails here even
        // if the result is still free of cycles.
        ASSERT_EQ(removed, ModelRemoved(edges));
        std::set<Edge> left = edges;
        for (const Edge& e : removed)
            ASSERT_EQ(left.erase(e), 1u);
        const std::set<Edge> now = EdgesOf(g, parents);
        EXPECT_EQ(now, left);
        EXPECT_TRUE(Acyclic(now));
        // Every removed edge closed a cycle: its child still reaches its
        // parent through what is left (sampled).
        std::map<uint32_t, std::vector<uint32_t>> adj;
        for (auto [p, c] : now)
            adj[p].push_back(c);
        // The step gives roughly 50 samples: 1000 removed edges are sampled every 20th, fewer than
        // 100 are all tried.
        for (size_t i = 0; i < removed.size(); i += std::max<size_t>(1, removed.size() / 50)) {
            auto [p, c] = removed[i];
            // seen starts with the child itself, so a removed self-loop passes at once.
            std::set<uint32_t> seen{c};
            std::vector<uint32_t> todo{c};
            while (!todo.empty() && seen.count(p) == 0) {
                const uint32_t v = todo.back();
                todo.pop_back();
                for (uint32_t k : adj[v])
                    if (seen.insert(k).second)
                        todo.push_back(k);
            }
            EXPECT_TRUE(seen.count(p) != 0) << p << " -> " << c;
        }
    }
    EXPECT_EQ(mm.live, 0);
}

// One path of 100001 vertices closed by one edge. The search has to hold all of it at once before
// it meets the closing edge.
TEST(DGraph, DeepChainKeepsToItsOwnStack) {
    CountingMemory mm;
    CDGraph g(&mm);
    constexpr uint32_t kDepth = 100000;
    // Scattered numbers so that each level has a block of its own.
    auto at = [](uint32_t i) { return i * 33 + 7; };
    for (uint32_t i = 0; i < kDepth; ++i)
        ASSERT_TRUE(g.AddEdge(at(i), at(i + 1)));
    ASSERT_TRUE(g.AddEdge(at(kDepth), at(0)));
    // at(0) = 7 is the lowest vertex with a child, so the search enters the chain there and the
    // edge back from its far end is the one to go.
    EXPECT_EQ(Eliminate(g), (std::vector<Edge>{{at(kDepth), at(0)}}));
    EXPECT_TRUE(g.HasEdge(at(kDepth - 1), at(kDepth)));
    g.Free();
    EXPECT_EQ(mm.live, 0);
}

// Repeats the same build and search with memory running out at request k, for k = 0, 1, 2 and so
// on, until a run needs no more than k requests.
TEST(DGraph, MemoryExhaustionLeavesAUsableGraph) {
    std::vector<Edge> edges;
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i)
        edges.emplace_back(rng() % 300, rng() % 300);
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        CountingMemory mm;
        bool ok = true;
        {
            // The inner scope destroys the graph before the count of live blocks is checked.
            CDGraph g(&mm);
            std::set<Edge> added;
            std::set<uint32_t> parents;
            // Set after the graph is constructed, so request 0 is the first one made by AddEdge.
            mm.failAt = k;
            for (const Edge& e : edges) {
                if (g.AddEdge(e.first, e.second)) {
                    added.insert(e);
                    parents.insert(e.first);
                } else {
                    // The loop goes on after a refusal: an edge that needs no new memory can still
                    // be added.
                    ok = false;
                }
            }
            // A refused edge left nothing behind.
            ASSERT_EQ(EdgesOf(g, parents), added);
            bool searched = true;
            std::vector<Edge> removed = Eliminate(g, &searched);
            // Memory comes back before the second search, which must not fail any more.
            mm.failAt = -1;
            if (!searched) {
                // What the failed search already took out stays out; a
                // second search finishes the job.
                std::vector<Edge> more = Eliminate(g);
                removed.insert(removed.end(), more.begin(), more.end());
            }
            std::set<Edge> left = added;
            for (const Edge& e : removed)
                ASSERT_EQ(left.erase(e), 1u);
            const std::set<Edge> now = EdgesOf(g, parents);
            ASSERT_EQ(now, left);
            ASSERT_TRUE(Acyclic(now));
        }
        ASSERT_EQ(mm.live, 0);
        // Requests are numbered from 0, so a run with 5 requests is first untouched at k = 5. Such
        // a run must have accepted all edges, and the sweep ends with it.
        if (mm.allocations <= uint64_t(k)) {
            EXPECT_TRUE(ok);
            break;
        }
    }
}

}  // namespace
