// The archive directory's list: a circular doubly linked list whose nodes
// come from page-sized pools shared by every list of one element type. The
// pools are recycled through a free list and given back only when the last
// list of the type goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace ArchiveDirectory {

// Keeps copies of its elements in nodes linked into a ring, closed by a sentinel that holds no
// element, so the ends need no special case. Membership changes go through insert(), erase() and
// transfer(), which keep m_length in step with the links. Nodes are taken by give_node() and
// handed back by free_node(), both working on static state of the type, so a node can pass from
// one list to another. Each constructor runs Init() first, because it counts the list and sets up
// the sentinel that the other methods rely on.
template <class T>
class list {
    struct link {
        link* next;
        link* prev;
    };
    // The storage is raw bytes: insert() constructs the T in it and erase() destroys it. A node
    // serving as sentinel never holds a T, so end() must not be dereferenced.
    struct node : link {
        alignas(T) unsigned char storage[sizeof(T)];
        T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
    };
    // One record per pool, kept apart from the nodes so that deallocate_buffers() can find each
    // pool again.
    struct buffer {
        buffer* next;
        node* pool;
    };

public:
    class const_iterator;
    class iterator {
    public:
        iterator() = default;
        explicit iterator(link* n) : m_node(n) {}
        T& operator*() const { return static_cast<node*>(m_node)->value(); }
        T* operator->() const { return &**this; }
        iterator& operator++() {
            m_node = m_node->next;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            m_node = m_node->next;
            return old;
        }
        iterator& operator--() {
            m_node = m_node->prev;
            return *this;
        }
        bool operator==(const iterator& o) const { return m_node == o.m_node; }
        link* node_() const { return m_node; }

    private:
        link* m_node = nullptr;
        friend class const_iterator;
    };
    class const_iterator {
    public:
        const_iterator() = default;
        explicit const_iterator(const link* n) : m_node(n) {}
        const_iterator(const iterator& i) : m_node(i.m_node) {}
        const T& operator*() const {
            // The cast is needed because value() is not const; the caller still gets a const
            // reference.
            return static_cast<node*>(const_cast<link*>(m_node))->value();
        }
        const T* operator->() const { return &**this; }
        const_iterator& operator++() {
            m_node = m_node->next;
            return *this;
        }
        const_iterator& operator--() {
            m_node = m_node->prev;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return m_node == o.m_node; }

    private:
        const link* m_node = nullptr;
    };

    list() { Init(); }
    explicit list(const T& element) {
        Init();
        push_back(element);
    }
    list(const list& other) {
        Init();
        insert(end(), other.begin(), other.end());
    }
    ~list() {
        clean();
        // The sentinel goes back before the count drops, since free_node() writes into the node
        // and the pools may be released right after. A sentinel inside the list object belongs to
        // no pool.
        if (m_head != &m_own) {
            free_node(static_cast<node*>(m_head));
        }
        if (--number_of_lists == 0) {
            deallocate_buffers();
        }
    }

    list& operator=(const list& other) {
        if (this == &other) {
            return *this;
        }
        // Overwrites existing elements in place and takes or frees nodes only for the difference
        // in length. Assigning 3 elements to a list of 5 copies 3 and erases 2; the other way
        // round copies 3 and appends 2.
        iterator to = begin();
        const_iterator from = other.begin();
        for (; to != end() && from != other.end(); ++to, ++from) {
            *to = *from;
        }
        if (from != other.end()) {
            insert(end(), from, other.end());
        } else {
            erase(to, end());
        }
        return *this;
    }

    // In an empty list the sentinel points at itself, so begin() equals end().
    iterator begin() { return iterator(m_head->next); }
    iterator end() { return iterator(m_head); }
    const_iterator begin() const { return const_iterator(m_head->next); }
    const_iterator end() const { return const_iterator(m_head); }
    T& front() { return *begin(); }
    T& back() { return *iterator(m_head->prev); }
    const T& front() const { return *begin(); }
    const T& back() const { return *const_iterator(m_head->prev); }
    bool is_end(const iterator& i) const { return i.node_() == m_head; }
    bool empty() const { return m_length == 0; }
    uint64_t size() const { return m_length; }
    static uint64_t max_size() { return 0xFFFFFFFFull / sizeof(node); }

    // A copy of the element before `position`; end() when no node could be
    // had, and the list is then unchanged.
    iterator insert(iterator position, const T& element) {
        node* n = give_node();
        if (n == nullptr) {
            return end();
        }
        try {
            new (n->storage) T(element);
        } catch (...) {
            // The node returns to the free list before the exception goes on, and nothing has been
            // linked yet, so the list is as it was.
            free_node(n);
            throw;
        }
        // The old predecessor must be linked to the new node before at->prev is overwritten, as it
        // is reached through that field. With end() as position, `at` is the sentinel and the
        // element becomes the last.
        link* at = position.node_();
        n->next = at;
        n->prev = at->prev;
        at->prev->next = n;
        at->prev = n;
        ++m_length;
        return iterator(n);
    }
    template <class It>
    void insert(iterator position, It first, It last) {
        // `position` keeps pointing at the same node, so the order is kept: 1, 2 inserted before P
        // gives 1, 2, P.
        for (; first != last; ++first) {
            insert(position, *first);
        }
    }
    // insert() returns end() only when it got no node, so the result tells whether the element was
    // added.
    bool push_front(const T& element) { return !is_end(insert(begin(), element)); }
    bool push_back(const T& element) { return !is_end(insert(end(), element)); }
    list& operator<<(const T& element) {
        push_back(element);
        return *this;
    }

    void pop_front() {
        if (!empty()) {
            erase(begin());
        }
    }
    void pop_back() {
        if (!empty()) {
            erase(iterator(m_head->prev));
        }
    }
    iterator erase(iterator position) {
        link* n = position.node_();
        if (n == m_head) {
            return end();
        }
        // Read before the node is freed, because free_node() reuses the next link for the free
        // list.
        link* next = n->next;
        n->prev->next = next;
        next->prev = n->prev;
        static_cast<node*>(n)->value().~T();
        free_node(static_cast<node*>(n));
        --m_length;
        return iterator(next);
    }
    iterator erase(iterator first, iterator last) {
        while (first != last) {
            // The erased node's iterator is dead, so the loop goes on from the one erase()
            // returns.
            first = erase(first);
        }
        return last;
    }
    void clean() { erase(begin(), end()); }

    // Removes every element equal to the one before it.
    void unique() {
        if (m_length < 2) {
            return;
        }
        iterator previous = begin();
        // `previous` stays on the first element of a run while the equal ones after it are erased.
        // Only neighbours are compared: A A B A becomes A B A.
        iterator i = previous;
        for (++i; i != end();) {
            if (*i == *previous) {
                i = erase(i);
            } else {
                previous = i++;
            }
        }
    }

    // Moves [first, last) of any list of this type before `position`,
    // relinking the nodes.
    void transfer(iterator position, list& from, iterator first, iterator last) {
        if (first == last) {
            return;
        }
        // Counted while the range is still linked in its old place, since the walk follows the
        // next links. `position` must not lie inside the range, but may equal `last`.
        uint64_t moved = 0;
        for (iterator i = first; i != last; ++i) {
            ++moved;
        }
        link* f = first.node_();
        link* l = last.node_()->prev;
        // Closes the gap before `position` is looked at. If `position` equals `last`, its prev
        // link then already names the node before the range, and the nodes return to the same
        // place.
        f->prev->next = last.node_();
        last.node_()->prev = f->prev;
        link* at = position.node_();
        f->prev = at->prev;
        l->next = at;
        at->prev->next = f;
        at->prev = l;
        from.m_length -= moved;
        m_length += moved;
    }

    // Pool state, for the directory's own checks.
    static uint64_t lists_alive() { return number_of_lists; }
    static uint64_t pools_allocated() {
        uint64_t n = 0;
        for (buffer* b = buffer_list; b; b = b->next) {
            ++n;
        }
        return n;
    }
    // At least one node, even when an element is larger than a page. A node of 24 bytes gives 170
    // to a pool, one of 9000 bytes gives 1.
    static size_t buffer_size() { return std::max<size_t>(1, 4096 / sizeof(node)); }
    static constexpr size_t node_size() { return sizeof(node); }

private:
    void Init() {
        ++number_of_lists;
        node* sentinel = give_node();
        // Without a node of its own the list keeps its sentinel in itself.
        m_head = sentinel != nullptr ? static_cast<link*>(sentinel) : &m_own;
        m_head->next = m_head->prev = m_head;
        m_length = 0;
    }

    static node* give_node() {
        if (free_list != nullptr) {
            // Returned nodes are used up before fresh ones are cut from the newest pool.
            node* n = free_list;
            free_list = static_cast<node*>(n->next);
            return n;
        }
        if (next_avail == nullptr || next_avail == last_avail) {
            if (!add_new_buffer()) {
                return nullptr;
            }
        }
        return next_avail++;
    }
    static void free_node(node* n) {
        // The element must already be destroyed, or never constructed; only the next link is used
        // while the node is free.
        n->next = free_list;
        free_list = n;
    }
    // Called only when the current pool is used up, because next_avail and last_avail describe a
    // single pool and are overwritten here. On failure nothing has changed.
    static bool add_new_buffer() {
        auto* record = static_cast<buffer*>(std::malloc(sizeof(buffer)));
        if (record == nullptr) {
            return false;
        }
        record->pool = static_cast<node*>(std::calloc(buffer_size(), sizeof(node)));
        if (record->pool == nullptr) {
            std::free(record);
            return false;
        }
        record->next = buffer_list;
        buffer_list = record;
        next_avail = record->pool;
        last_avail = record->pool + buffer_size();
        return true;
    }
    static void deallocate_buffers() {
        while (buffer_list != nullptr) {
            buffer* next = buffer_list->next;
            std::free(buffer_list->pool);
            std::free(buffer_list);
            buffer_list = next;
        }
        // These pointed into the freed pools; with all of them null the next list of the type
        // starts with a new pool.
        free_list = nullptr;
        next_avail = nullptr;
        last_avail = nullptr;
    }

    link* m_head = nullptr;
    uint64_t m_length = 0;
    // Stands in as sentinel when no node could be had; m_head then points into the list object
    // itself.
    link m_own{};

    static inline node* free_list = nullptr;
    static inline node* next_avail = nullptr;
    static inline node* last_avail = nullptr;
    static inline buffer* buffer_list = nullptr;
    static inline uint64_t number_of_lists = 0;
};

}  // namespace ArchiveDirectory
