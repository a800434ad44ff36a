// An ordered set of numbers kept as disjoint, non-adjacent ranges in a
// circular list. Appending in ascending order costs one step; other
// updates walk from the nearer end they can tell (first or last range).
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace VOZD {

template <class T>
class CNumSetT {
public:
    explicit CNumSetT(api::IBaseMemoryManager* mm) : m_pMemMgr(mm) {
        m_head.next = m_head.prev = &m_head;
    }
    ~CNumSetT() { RemoveAll(); }
    CNumSetT(const CNumSetT&) = delete;
    CNumSetT& operator=(const CNumSetT&) = delete;

    void RemoveAll();
    bool Lookup(T n) const;
    // [first, first + count - 1]; false when a node cannot be allocated or
    // the range passes the largest number (nothing changes then).
    bool Add(T first, T count);
    bool Remove(T first, T count);
    bool Add(const CNumSetT& other);
    bool Remove(const CNumSetT& other);

    T GetTotalNums() const;
    uint64_t GetRanges() const { return m_ranges; }

    // Ascending iteration with the set's own cursor; any change of the set
    // ends it (the next call answers false).
    bool GetFirstNumber(T* n) const;
    bool GetNextNumber(T* n) const;
    bool GetFirstRange(T* first, T* count) const;
    bool GetNextRange(T* first, T* count) const;

private:
    struct Links {
        Links* next;
        Links* prev;
    };
    struct Node : Links {
        T first;
        T last;  // inclusive
    };

    static Node* N(Links* l) { return static_cast<Node*>(l); }
    static const Node* N(const Links* l) { return static_cast<const Node*>(l); }
    bool Empty() const { return m_head.next == &m_head; }
    Node* NewNode(T first, T last);
    void LinkBefore(Links* at, Node* n) {
        n->next = at;
        n->prev = at->prev;
        at->prev->next = n;
        at->prev = n;
        ++m_ranges;
    }
    void Unlink(Links* l) {
        l->prev->next = l->next;
        l->next->prev = l->prev;
        --m_ranges;
        m_pMemMgr->Free(l);
    }
    // Whether range a..b and the number n are adjacent or overlapping from
    // below: b + 1 >= n without overflow.
    static bool Reaches(T b, T n) { return n == 0 || b >= static_cast<T>(n - 1); }

    api::IBaseMemoryManager* m_pMemMgr;
    Links m_head;
    uint64_t m_ranges = 0;
    mutable const Links* m_cursor = nullptr;
};

extern template class CNumSetT<unsigned int>;
extern template class CNumSetT<unsigned long long>;

}  // namespace VOZD
