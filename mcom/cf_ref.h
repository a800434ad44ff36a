// The owning reference to one CoreFoundation object. Adopt takes a
// create-rule or copy-rule result as it is; Retain takes a borrowed one and
// retains it. Copies retain, a move leaves the source empty, destruction
// releases. An empty reference is how an absent object is shown.
#pragma once

#include <utility>

#include "cf/cf_types.h"

namespace mcom {

template <class T>
class CFRef {
public:
    CFRef() noexcept = default;
    static CFRef Adopt(T ref) noexcept { return CFRef(ref); }
    // A null reference gives an empty reference.
    static CFRef Retain(T ref) noexcept {
        if (ref) {
            plat::CFRetain(ref);
        }
        return CFRef(ref);
    }

    CFRef(const CFRef& other) noexcept : m_ref(other.m_ref) {
        if (m_ref) {
            plat::CFRetain(m_ref);
        }
    }
    CFRef(CFRef&& other) noexcept : m_ref(std::exchange(other.m_ref, nullptr)) {}
    CFRef& operator=(const CFRef& other) noexcept {
        CFRef copy(other);
        Swap(copy);
        return *this;
    }
    CFRef& operator=(CFRef&& other) noexcept {
        CFRef taken(std::move(other));
        Swap(taken);
        return *this;
    }
    ~CFRef() {
        if (m_ref) {
            plat::CFRelease(m_ref);
        }
    }

    T get() const noexcept { return m_ref; }
    explicit operator bool() const noexcept { return m_ref != nullptr; }
    // Gives up ownership: the caller releases what it answers.
    T release() noexcept { return std::exchange(m_ref, nullptr); }
    void Swap(CFRef& other) noexcept { std::swap(m_ref, other.m_ref); }

private:
    explicit CFRef(T ref) noexcept : m_ref(ref) {}

    T m_ref = nullptr;
};

}  // namespace mcom
