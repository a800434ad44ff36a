/*
 * Keeps block runs in an AVL tree ordered by Start, where a search treats a run as equal to each
 * block inside it. Adding a run first tries to grow a node that is already there and makes a new
 * one when nothing could be joined; deleting needs a new node just for a split. A node is one
 * piece of memory from m_pMM that holds the tree link and the entry, so Init has to come before
 * the first add. Lookups may carry a position from call to call, which points straight at a node
 * and is usable while that node stays in the tree.
 */
#include "vozd/src/refs/refs1_rangemap.h"

namespace VOZD {

namespace {

constexpr uint64_t kNodeBytes = sizeof(avl_link) + sizeof(SmsRangeMapEntry);

SmsRangeMapEntry* EntryOf(avl_link* node) {
    return static_cast<SmsRangeMapEntry*>(node->payload());
}

// A block sorts before an entry, inside it (equal) or after it. Written
// without Start + Length, which may not be formed for a run at the top.
int CompareBlock(const void* key, const void* payload, void*) {
    const uint64_t block = *static_cast<const uint64_t*>(key);
    const auto* e = static_cast<const SmsRangeMapEntry*>(payload);
    if (block < e->Start)
        return -1;
    // Block is at or above Start here, so the subtraction cannot wrap. For an entry at 100 of
    // length 10, block 109 gives 9 and is inside; block 110 gives 10 and sorts after it.
    return block - e->Start < e->Length ? 0 : 1;
}

// The node memory is made before the insert; the tree only links it.
void* HandOverNode(uint64_t, void* context) {
    return *static_cast<void**>(context);
}

const avl_func kRangeFunc = {CompareBlock, HandOverNode};

// The first entry at or after the place a failed search ended.
avl_link* FollowingOf(avl_link* at, avl_result result) {
    if (at == nullptr)
        return nullptr;
    // A failed search stops at a neighbour of the key, and the result says on which side the key
    // lies. If the key lies before that node, the node itself is the following one; otherwise its
    // successor is.
    return result == kAvlBefore ? at : avl_tree::RealSuccessor(at);
}

avl_link* PrecedingOf(avl_link* at, avl_result result) {
    if (at == nullptr)
        return nullptr;
    return result == kAvlAfter ? at : avl_tree::RealPredecessor(at);
}

}  // namespace

void CmsRangeMap1::Init(api::IBaseMemoryManager* mm) {
    // Frees nothing, so it belongs on a map that holds no entries.
    m_pMM = mm;
    m_tree.init();
}

// On a miss, at and result still describe where the search ended, which PrecedingOf and
// FollowingOf turn into the neighbours.
SmsRangeMapEntry* CmsRangeMap1::Lookup(uint64_t block, avl_link** at, avl_result* result) const {
    *result = m_tree.find(&kRangeFunc, nullptr, &block, at);
    return *result == kAvlFound ? EntryOf(*at) : nullptr;
}

void CmsRangeMap1::Remove(avl_link* node) {
    // Deleting from the tree only unlinks the node; its memory is still there and is given back
    // separately. Merge depends on the same split to reuse a node.
    m_tree.delete_node_ex(node);
    m_pMM->Free(node);
}

Result CmsRangeMap1::InsertNew(const SmsRangeMapEntry& entry, SmsRangeMapNode* reserved) {
    void* node = nullptr;
    bool fromReserve = false;
    if (reserved != nullptr && reserved->Node != nullptr) {
        node = reserved->Node;
        fromReserve = true;
    } else {
        node = m_pMM->Malloc(kNodeBytes, uint32_t{0});
        if (node == nullptr)
            return api::kErrNoMemory;
    }
    avl_link* at = nullptr;
    // The search looks at the first block alone. That the rest of the run overlaps no later entry
    // is the caller's duty.
    const avl_result result = m_tree.find(&kRangeFunc, nullptr, &entry.Start, &at);
    bool inserted = false;
    void* payload = nullptr;
    if (result != kAvlFound) {
        payload =
            m_tree.insert(&kRangeFunc, &node, sizeof(SmsRangeMapEntry), &inserted, at, result);
    }
    if (!inserted) {
        // The start is already mapped: the caller broke the no-overlap rule.
        if (!fromReserve)
            m_pMM->Free(node);
        return api::kNtInvalidParameter;
    }
    *static_cast<SmsRangeMapEntry*>(payload) = entry;
    // The reserve is cleared only once the tree owns the node. After a failure it still belongs to
    // the caller, while memory taken here has been freed above.
    if (fromReserve)
        reserved->Node = nullptr;
    return api::kOk;
}

Result CmsRangeMap1::AddEntry(CmsTransactionCore1*, const SmsRangeMapEntry& n,
                              SmsRangeMapNode* reserved) {
    // Refusing empty and wrapping runs here lets the sums of Start and Length below be formed
    // without overflow.
    if (n.Length == 0 || n.Start + n.Length < n.Start)
        return api::kNtInvalidParameter;
    SmsRangeMapEntry cur = n;
    SmsRangeMapEntry* m = nullptr;
    avl_link* at = nullptr;
    avl_result result = kAvlEmpty;
    avl_link* next = nullptr;

    if (SmsRangeMapEntry* e = Lookup(n.Start, &at, &result)) {
        // The run starts inside an entry: that entry absorbs it.
        if (n.Start + n.Length > e->Start + e->Length)
            e->Length = n.Start + n.Length - e->Start;
        cur = *e;
        m = e;
        next = avl_tree::RealSuccessor(at);
    } else {
        // The run grows the entry before it only if both the blocks and the values continue. Entry
        // {10, 5, 100} and run {15, 3, 105} become {10, 8, 100}; with the value 200 they stay two
        // entries.
        if (avl_link* p = PrecedingOf(at, result)) {
            SmsRangeMapEntry* pe = EntryOf(p);
            if (pe->Start + pe->Length == n.Start && pe->Value + (n.Start - pe->Start) == n.Value) {
                pe->Length = n.Start + n.Length - pe->Start;
                cur = *pe;
                m = pe;
            }
        }
        next = FollowingOf(at, result);
    }

    // Entries behind that touch or overlap the run and continue its mapping
    // join it.
    uint64_t end = cur.Start + cur.Length;
    while (next != nullptr) {
        SmsRangeMapEntry* x = EntryOf(next);
        // With cur {10, 8, 100} the end is 18, and an entry {18, 4, 108} joins because 100 + 8 is
        // 108. A gap or another value ends the loop, since entries further on cannot touch the run
        // without passing this one.
        if (x->Start > end || x->Value != cur.Value + (x->Start - cur.Start))
            break;
        // The successor is fetched first because Remove frees the node.
        avl_link* after = avl_tree::RealSuccessor(next);
        const uint64_t xEnd = x->Start + x->Length;
        if (m != nullptr) {
            if (xEnd > end) {
                m->Length += xEnd - end;
                end = xEnd;
            }
            Remove(next);
        } else {
            // X takes the run over; nothing lies between the run's start
            // and X, so its place in the order stays right.
            x->Length = (xEnd > end ? xEnd : end) - cur.Start;
            x->Start = cur.Start;
            x->Value = cur.Value;
            m = x;
            end = x->Start + x->Length;
        }
        next = after;
    }

    // A joined run needs no node, so reserved is still filled and the caller has to hand it back.
    if (m != nullptr)
        return api::kOk;
    return InsertNew(n, reserved);
}

Result CmsRangeMap1::DeleteEntry(CmsTransactionCore1*, const SmsRangeMapEntry& d,
                                 SmsRangeMapNode* reserved) {
    avl_link* at = nullptr;
    avl_result result = kAvlEmpty;
    SmsRangeMapEntry* x = Lookup(d.Start, &at, &result);
    if (x == nullptr)
        return api::kNtNotFound;
    const uint64_t a = x->Start;
    const uint64_t b = x->Length;
    const uint64_t w = x->Value;
    // A run reaching past the entry would leave a negative remainder.
    if (d.Length > b || d.Start - a > b - d.Length)
        return api::kNtInvalidParameter;
    if (a == d.Start) {
        if (b > d.Length) {
            // Start and Value advance together, so the remaining blocks keep the values they had.
            x->Start = a + d.Length;
            x->Length = b - d.Length;
            x->Value = w + d.Length;
        } else {
            Remove(at);
        }
        return api::kOk;
    }
    if (d.Start + d.Length == a + b) {
        x->Length = d.Start - a;
        return api::kOk;
    }
    // Cutting from the middle leaves two entries: {10, 10, 100} without {13, 4} becomes {10, 3,
    // 100} and {17, 3, 107}. The head is shortened before the insert, or the search would find the
    // tail's first block still mapped and refuse it.
    x->Length = d.Start - a;
    const uint64_t tail = d.Start + d.Length;
    const SmsRangeMapEntry t = {tail, a + b - tail, w + (tail - a)};
    const Result status = InsertNew(t, reserved);
    if (status != api::kOk) {
        // Putting the old length back leaves the map as it was when no node could be made for the
        // tail.
        x->Length = b;
        return status;
    }
    return api::kOk;
}

bool CmsRangeMap1::FindMappedValue(CmsTransactionCore1*, const RANGE& in, RANGE* out,
                                   SmsRangeMapPosition* position) {
    const uint64_t s = in.Start;
    avl_link* found = nullptr;
    avl_link* next = nullptr;
    bool searched = false;

    // The node is read before it is known to fit, so a position must not outlive its entry: a
    // caller that changes the map during a walk has to start with an empty one.
    if (position != nullptr && position->Node != nullptr) {
        SmsRangeMapEntry* e = EntryOf(position->Node);
        if (s == e->Start + e->Length) {
            // The walk goes on behind the entry; a neighbour starting right
            // there is the mapped stretch, not an empty one before it.
            next = avl_tree::RealSuccessor(position->Node);
            if (next != nullptr && EntryOf(next)->Start == s) {
                found = next;
                next = nullptr;
            }
            searched = true;
        } else if (s >= e->Start && s - e->Start < e->Length) {
            found = position->Node;
            searched = true;
        }
        // A position that does not fit the range is stale: search anew.
    }
    if (!searched) {
        avl_link* at = nullptr;
        avl_result result = kAvlEmpty;
        if (Lookup(s, &at, &result) != nullptr) {
            found = at;
        } else {
            next = FollowingOf(at, result);
        }
    }

    if (found != nullptr) {
        const SmsRangeMapEntry* x = EntryOf(found);
        // Entry {100, 10, 500} and range {104, 20} give out {504, 6}: the offset of 4 carries over
        // and the length is cut at the entry's end. The caller goes on from block 110.
        out->Start = s - x->Start + x->Value;
        out->Length = in.Length;
        const uint64_t xEnd = x->Start + x->Length;
        if (xEnd - s < in.Length)
            out->Length = xEnd - s;
        if (position != nullptr)
            *position = {x, found, kAvlFound};
        return true;
    }
    out->Start = in.Start;
    out->Length = in.Length;
    if (position != nullptr) {
        *position = {next != nullptr ? EntryOf(next) : nullptr, next, kAvlFound};
    }
    if (next != nullptr) {
        const uint64_t nextStart = EntryOf(next)->Start;
        // A range {50, 100} with the next entry at 80 reports the hole {50, 30}. Without a next
        // entry the whole range is unmapped.
        if (nextStart - s < in.Length)
            out->Length = nextStart - s;
    }
    return false;
}

void CmsRangeMap1::Merge(CmsTransactionCore1* core, CmsRangeMap1* other, const uint64_t& limit) {
    for (;;) {
        avl_link* first = nullptr;
        // The limit is compared with Start alone: an entry that begins below it moves whole, even
        // if it reaches past it. Each turn unlinks the lowest entry, so the loop ends.
        if (other->m_tree.search_idx(true, &first) == 0 || EntryOf(first)->Start >= limit)
            return;
        // A copy is needed because the node that holds the entry becomes the reserve below. That
        // node is later freed through this map's manager, so both maps must share one.
        const SmsRangeMapEntry e = *EntryOf(first);
        other->m_tree.delete_node_ex(first);
        // The unlinked node is the memory of the entry in this map.
        SmsRangeMapNode reserved = {first};
        (void)AddEntry(core, e, &reserved);
        // Does nothing if AddEntry used the node, and frees it if the entry was merged into a
        // neighbour.
        CleanupPreAllocatedEntry(&reserved);
    }
}

void CmsRangeMap1::DeleteAll(CmsTransactionCore1*) {
    Clear();
}

void CmsRangeMap1::Clear() {
    // Without a manager no node can have been made.
    if (m_pMM == nullptr)
        return;
    avl_link* n = nullptr;
    while (m_tree.search_idx(true, &n) != 0)
        Remove(n);
}

Result CmsRangeMap1::PreAllocateEntry(SmsRangeMapNode* reserved) {
    // Overwrites whatever Node held, so the reserve has to be empty on entry.
    reserved->Node = m_pMM->Malloc(kNodeBytes, uint32_t{0});
    return reserved->Node != nullptr ? api::kOk : api::kErrNoMemory;
}

void CmsRangeMap1::CleanupPreAllocatedEntry(SmsRangeMapNode* reserved) {
    if (reserved->Node != nullptr) {
        m_pMM->Free(reserved->Node);
        reserved->Node = nullptr;
    }
}

const SmsRangeMapEntry* CmsRangeMap1::First() const {
    avl_link* n = nullptr;
    return m_tree.search_idx(true, &n) != 0 ? EntryOf(n) : nullptr;
}

const SmsRangeMapEntry* CmsRangeMap1::Next(const SmsRangeMapEntry* entry) const {
    // The link is found from the entry's own address, so the argument must be a pointer given out
    // by this map, not one to a copy.
    auto* node = avl_link::of(const_cast<SmsRangeMapEntry*>(entry));
    avl_link* n = avl_tree::RealSuccessor(node);
    return n != nullptr ? EntryOf(n) : nullptr;
}

}  // namespace VOZD
