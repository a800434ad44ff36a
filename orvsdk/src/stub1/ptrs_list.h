// Ownership helpers: an ordered list that owns the objects it points to,
// and the deleter of objects handed over by pointer.
#pragma once

#include <cstddef>
#include <vector>

template <class T>
class PtrsList {
public:
    PtrsList() = default;
    PtrsList(const PtrsList&) = delete;
    PtrsList& operator=(const PtrsList&) = delete;
    ~PtrsList() { Clear(); }

    size_t GetCount() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.empty(); }
    // Null past the end.
    T* Get(size_t index) const { return index < m_items.size() ? m_items[index] : nullptr; }
    // The list takes the object; a null pointer is not added.
    void AddTail(T* item) {
        if (item != nullptr) {
            m_items.push_back(item);
        }
    }
    // Releases every object the list owns.
    void Clear() {
        if (m_owns) {
            for (T* item : m_items) {
                delete item;
            }
        }
        m_items.clear();
    }
    // Unlinks the first node that holds `item` and, when the list owns its
    // objects, destroys it; false when the list does not hold it.
    bool Remove(T* item) {
        if (!Detach(item)) {
            return false;
        }
        if (m_owns) {
            delete item;
        }
        return true;
    }
    // Unlinks `item` without destroying it: the caller owns it from then on.
    bool Detach(const T* item) {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (*it == item) {
                m_items.erase(it);
                return true;
            }
        }
        return false;
    }
    bool OwnsItems() const { return m_owns; }
    // A list that only points at objects others own.
    void SetOwnsItems(bool owns) { m_owns = owns; }
    bool Contains(const T* item) const {
        for (T* i : m_items) {
            if (i == item) {
                return true;
            }
        }
        return false;
    }

    typename std::vector<T*>::const_iterator begin() const { return m_items.begin(); }
    typename std::vector<T*>::const_iterator end() const { return m_items.end(); }

private:
    std::vector<T*> m_items;
    bool m_owns = true;
};

// Frees one object, or an array, that its holder owns.
template <class T>
struct DeleteDeallocator {
    static void dealloc(T* object, bool isArray) {
        if (isArray) {
            delete[] object;
        } else {
            delete object;
        }
    }
};
