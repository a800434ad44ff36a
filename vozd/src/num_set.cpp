#include "vozd/src/num_set.h"

namespace VOZD {

template <class T>
typename CNumSetT<T>::Node* CNumSetT<T>::NewNode(T first, T last) {
    auto* n = static_cast<Node*>(m_pMemMgr->Malloc(sizeof(Node), uint32_t{0}));
    if (n != nullptr) {
        n->first = first;
        n->last = last;
    }
    return n;
}

template <class T>
void CNumSetT<T>::RemoveAll() {
    while (!Empty())
        Unlink(m_head.next);
    m_cursor = nullptr;
}

template <class T>
bool CNumSetT<T>::Lookup(T n) const {
    if (Empty())
        return false;
    if (n >= N(m_head.prev)->first)
        return n <= N(m_head.prev)->last;
    for (const Links* l = m_head.next; l != &m_head && N(l)->first <= n; l = l->next) {
        if (n <= N(l)->last)
            return true;
    }
    return false;
}

template <class T>
bool CNumSetT<T>::Add(T f, T c) {
    if (c == 0)
        return true;
    const T last = static_cast<T>(f + (c - 1));
    if (last < f)
        return false;
    m_cursor = nullptr;
    // The first range that overlaps, touches or follows [f, last].
    Links* at;
    if (!Empty() && f >= N(m_head.prev)->first) {
        at = Reaches(N(m_head.prev)->last, f) ? m_head.prev : &m_head;
    } else {
        at = m_head.next;
        while (at != &m_head && !Reaches(N(at)->last, f))
            at = at->next;
    }
    if (at == &m_head || !Reaches(last, N(at)->first)) {
        Node* n = NewNode(f, last);
        if (n == nullptr)
            return false;
        LinkBefore(at, n);
        return true;
    }
    Node* r = N(at);
    if (f < r->first)
        r->first = f;
    if (last > r->last)
        r->last = last;
    while (r->next != &m_head && Reaches(r->last, N(r->next)->first)) {
        if (N(r->next)->last > r->last)
            r->last = N(r->next)->last;
        Unlink(r->next);
    }
    while (r->prev != &m_head && Reaches(N(r->prev)->last, r->first)) {
        if (N(r->prev)->first < r->first)
            r->first = N(r->prev)->first;
        Unlink(r->prev);
    }
    return true;
}

template <class T>
bool CNumSetT<T>::Remove(T f, T c) {
    if (c == 0)
        return true;
    const T last = static_cast<T>(f + (c - 1));
    if (last < f)
        return false;
    m_cursor = nullptr;
    Links* l = m_head.next;
    if (!Empty() && f >= N(m_head.prev)->first)
        l = m_head.prev;
    while (l != &m_head && N(l)->first <= last) {
        Node* r = N(l);
        l = l->next;
        if (r->last < f)
            continue;
        if (r->first < f && r->last > last) {
            // Strictly inside: split in two.
            Node* tail = NewNode(static_cast<T>(last + 1), r->last);
            if (tail == nullptr)
                return false;
            r->last = static_cast<T>(f - 1);
            LinkBefore(r->next, tail);
            return true;
        }
        if (r->first < f) {
            r->last = static_cast<T>(f - 1);
        } else if (r->last > last) {
            r->first = static_cast<T>(last + 1);
        } else {
            Unlink(r);
        }
    }
    return true;
}

template <class T>
bool CNumSetT<T>::Add(const CNumSetT& other) {
    if (&other == this)
        return true;
    for (const Links* l = other.m_head.next; l != &other.m_head; l = l->next) {
        const Node* r = N(l);
        if (!Add(r->first, static_cast<T>(r->last - r->first + 1)))
            return false;
    }
    return true;
}

template <class T>
bool CNumSetT<T>::Remove(const CNumSetT& other) {
    if (&other == this) {
        RemoveAll();
        return true;
    }
    for (const Links* l = other.m_head.next; l != &other.m_head; l = l->next) {
        const Node* r = N(l);
        if (!Remove(r->first, static_cast<T>(r->last - r->first + 1)))
            return false;
    }
    return true;
}

template <class T>
T CNumSetT<T>::GetTotalNums() const {
    T total = 0;
    for (const Links* l = m_head.next; l != &m_head; l = l->next)
        total = static_cast<T>(total + (N(l)->last - N(l)->first + 1));
    return total;
}

template <class T>
bool CNumSetT<T>::GetFirstNumber(T* n) const {
    if (Empty()) {
        m_cursor = nullptr;
        return false;
    }
    m_cursor = m_head.next;
    *n = N(m_cursor)->first;
    return true;
}

template <class T>
bool CNumSetT<T>::GetNextNumber(T* n) const {
    const Links* l = m_cursor;
    if (l == nullptr)
        return false;
    // Ranges that end at or below the number handed in are done.
    while (l != &m_head && N(l)->last <= *n)
        l = l->next;
    if (l == &m_head) {
        m_cursor = nullptr;
        return false;
    }
    m_cursor = l;
    *n = *n < N(l)->first ? N(l)->first : static_cast<T>(*n + 1);
    return true;
}

template <class T>
bool CNumSetT<T>::GetFirstRange(T* first, T* count) const {
    if (Empty()) {
        m_cursor = nullptr;
        return false;
    }
    m_cursor = m_head.next;
    *first = N(m_cursor)->first;
    *count = static_cast<T>(N(m_cursor)->last - N(m_cursor)->first + 1);
    return true;
}

template <class T>
bool CNumSetT<T>::GetNextRange(T* first, T* count) const {
    if (m_cursor == nullptr || m_cursor->next == &m_head) {
        m_cursor = nullptr;
        return false;
    }
    m_cursor = m_cursor->next;
    *first = N(m_cursor)->first;
    *count = static_cast<T>(N(m_cursor)->last - N(m_cursor)->first + 1);
    return true;
}

static_assert(sizeof(void*) != 8 || sizeof(CNumSetT<unsigned int>) == 40);

template class CNumSetT<unsigned int>;
template class CNumSetT<unsigned long long>;

}  // namespace VOZD
