/*
 * Turns raw IORegistry handles and the Core Foundation values read from them into owned C++
 * objects. Lookups by BSD name, by class or through parents leave their handle at 0 when they find
 * nothing, and that 0 becomes an absent result. The typed readers go through property, which
 * passes what IOKit created to OfType to be owned and type-checked.
 */
#include "app/iokit_object.h"

#include <utility>

#include "mcom/cf.h"

namespace app::IOKit {

using namespace plat;

namespace {

// Adopts the reference that came from a Create-style call, so a value of the wrong type is
// released on return. The null test comes first because CFGetTypeID needs a real object.
mcom::CFRef<CFTypeRef> OfType(CFTypeRef value, CFTypeID type) {
    auto owned = mcom::CFRef<CFTypeRef>::Adopt(value);
    if (!owned || CFGetTypeID(owned.get()) != type) {
        return {};
    }
    return owned;
}

}  // namespace

std::optional<Object> Object::fromRawValue(io_object_t handle) {
    if (handle == 0) {
        return std::nullopt;
    }
    return Object(handle);
}

std::optional<Object> Object::withBSDName(const std::string& bsdName) {
    CFMutableDictionaryRef matching = IOBSDNameMatching(kIOMainPortDefault, 0, bsdName.c_str());
    if (!matching) {
        return std::nullopt;
    }
    // The lookup consumes the reference to the matching dictionary, so a release here would be one
    // too many.
    return fromRawValue(IOServiceGetMatchingService(kIOMainPortDefault, matching));
}

// The source is left with 0, so its destructor releases nothing.
Object::Object(Object&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)),
      m_classRead(other.m_classRead),
      m_className(std::move(other.m_className)) {}

Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        if (m_handle != 0) {
            IOObjectRelease(m_handle);
        }
        m_handle = std::exchange(other.m_handle, 0);
        m_classRead = other.m_classRead;
        m_className = std::move(other.m_className);
    }
    return *this;
}

Object::~Object() {
    if (m_handle != 0) {
        IOObjectRelease(m_handle);
    }
}

const std::optional<std::string>& Object::className() const {
    if (!m_classRead) {
        // Set before the call, so that a failed read is remembered as absent and not tried again.
        m_classRead = true;
        io_name_t name = {};
        if (IOObjectGetClass(m_handle, name) == kIOReturnSuccess) {
            name[sizeof name - 1] = '\0';
            m_className = std::string(name);
        }
    }
    return m_className;
}

std::optional<Object> Object::parent() const {
    io_registry_entry_t up = 0;
    IORegistryEntryGetParentEntry(m_handle, kIOServicePlane, &up);
    return fromRawValue(up);
}

mcom::CFRef<CFTypeRef> Object::property(const char* key, CFTypeID type) const {
    const mcom::CFRef<CFStringRef> k = mcom::MakeString(key);
    if (!k) {
        return {};
    }
    return OfType(IORegistryEntryCreateCFProperty(m_handle, k.get(), kCFAllocatorDefault, 0), type);
}

mcom::CFRef<CFTypeRef> Object::searchProperty(const char* key, CFTypeID type) const {
    const mcom::CFRef<CFStringRef> k = mcom::MakeString(key);
    if (!k) {
        return {};
    }
    // The type is checked on the one value the search returns: a nearer entry of the wrong type
    // gives absent, even if a farther ancestor has a fitting one.
    return OfType(
        IORegistryEntrySearchCFProperty(m_handle, kIOServicePlane, k.get(), kCFAllocatorDefault,
                                        kIORegistryIterateRecursively | kIORegistryIterateParents),
        type);
}

std::optional<std::string> Object::stringProperty(const char* key) const {
    const auto v = property(key, CFStringGetTypeID());
    if (!v) {
        return std::nullopt;
    }
    return mcom::ToString(static_cast<CFStringRef>(v.get()));
}

std::optional<bool> Object::boolProperty(const char* key) const {
    const auto v = property(key, CFBooleanGetTypeID());
    if (!v) {
        return std::nullopt;
    }
    return CFBooleanGetValue(static_cast<CFBooleanRef>(v.get()));
}

std::optional<int64_t> Object::integerProperty(const char* key) const {
    const auto v = property(key, CFNumberGetTypeID());
    int64_t n = 0;
    // The conversion also fails when it would lose information, so a stored 1.5 is absent, not 1.
    if (!v || !CFNumberGetValue(static_cast<CFNumberRef>(v.get()), kCFNumberSInt64Type, &n)) {
        return std::nullopt;
    }
    return n;
}

std::optional<Iterator> Iterator::matching(const char* className) {
    io_iterator_t it = 0;
    IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className), &it);
    if (it == 0) {
        return std::nullopt;
    }
    return Iterator(it);
}

std::optional<Iterator> Iterator::parentsOf(io_registry_entry_t entry, bool recursive) {
    io_iterator_t it = 0;
    IORegistryEntryCreateIterator(
        entry, kIOServicePlane,
        kIORegistryIterateParents | (recursive ? kIORegistryIterateRecursively : 0), &it);
    if (it == 0) {
        return std::nullopt;
    }
    return Iterator(it);
}

std::optional<Object> Iterator::next() {
    // The handle is the caller's to release, which the returned Object does; the 0 at the end
    // becomes absent.
    return fromRawValue(IOIteratorNext(rawValue()));
}

}  // namespace app::IOKit
