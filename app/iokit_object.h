// Owning wrappers of IORegistry handles: the handle is released once, when
// the wrapper ends. A handle of 0 is no object, so the factories answer
// absent for it; the IOKit calls' result codes are not looked at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cf/cf.h"
#include "iokit/iokit.h"
#include "mcom/cf_ref.h"

namespace app::IOKit {

class Object {
public:
    // Takes ownership of `handle`; absent (and nothing taken) for 0.
    static std::optional<Object> fromRawValue(plat::io_object_t handle);
    // The service IOBSDNameMatching finds for the name.
    static std::optional<Object> withBSDName(const std::string& bsdName);

    Object(Object&& other) noexcept;
    Object& operator=(Object&& other) noexcept;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object();

    plat::io_object_t rawValue() const { return m_handle; }
    // The registry class name, read once; absent when it cannot be read.
    const std::optional<std::string>& className() const;
    // The parent in the IOService plane.
    std::optional<Object> parent() const;

    // The entry's own property, when it has the wanted type.
    mcom::CFRef<plat::CFTypeRef> property(const char* key, plat::CFTypeID type) const;
    // This entry's property, else the nearest ancestor's.
    mcom::CFRef<plat::CFTypeRef> searchProperty(const char* key, plat::CFTypeID type) const;
    // Typed reads of property().
    std::optional<std::string> stringProperty(const char* key) const;
    std::optional<bool> boolProperty(const char* key) const;
    std::optional<int64_t> integerProperty(const char* key) const;

protected:
    explicit Object(plat::io_object_t handle) : m_handle(handle) {}

private:
    plat::io_object_t m_handle = 0;
    mutable bool m_classRead = false;
    mutable std::optional<std::string> m_className;
};

// A registry iterator, read as a sequence of objects: each next() advances
// it.
class Iterator : public Object {
public:
    // The services that conform to the class.
    static std::optional<Iterator> matching(const char* className);
    // The entry's parents in the IOService plane (all its ancestors with
    // `recursive`).
    static std::optional<Iterator> parentsOf(plat::io_registry_entry_t entry, bool recursive);

    // Absent at the end.
    std::optional<Object> next();

private:
    explicit Iterator(plat::io_iterator_t handle) : Object(handle) {}
};

}  // namespace app::IOKit
