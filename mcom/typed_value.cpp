/*
 * Five typed lookups share one template that does the null checks, the type check and the retain;
 * they differ only in the type and type ID they pass.
 */
#include "mcom/typed_value.h"

namespace mcom {

namespace {

// `T` and `type` must name the same CoreFoundation type: the cast below relies on the ID check
// alone.
template <class T>
CFRef<T> Lookup(plat::CFDictionaryRef dictionary, plat::CFTypeRef key, plat::CFTypeID type) {
    if (!dictionary || !key) {
        return {};
    }
    const void* value = plat::CFDictionaryGetValue(dictionary, key);
    // The null test must come first, as CFGetTypeID needs a real object. A number stored under a
    // key read as a string counts as absent.
    if (!value || plat::CFGetTypeID(value) != type) {
        return {};
    }
    // The dictionary lends its value without a retain, so this one lets the result outlive it.
    return CFRef<T>::Retain(static_cast<T>(value));
}

}  // namespace

CFRef<plat::CFStringRef> CopyTypedValue::String(plat::CFDictionaryRef dictionary,
                                                plat::CFTypeRef key) {
    return Lookup<plat::CFStringRef>(dictionary, key, plat::CFStringGetTypeID());
}

CFRef<plat::CFDictionaryRef> CopyTypedValue::Dictionary(plat::CFDictionaryRef dictionary,
                                                        plat::CFTypeRef key) {
    return Lookup<plat::CFDictionaryRef>(dictionary, key, plat::CFDictionaryGetTypeID());
}

CFRef<plat::CFDataRef> CopyTypedValue::Data(plat::CFDictionaryRef dictionary, plat::CFTypeRef key) {
    return Lookup<plat::CFDataRef>(dictionary, key, plat::CFDataGetTypeID());
}

CFRef<plat::CFURLRef> CopyTypedValue::Url(plat::CFDictionaryRef dictionary, plat::CFTypeRef key) {
    return Lookup<plat::CFURLRef>(dictionary, key, plat::CFURLGetTypeID());
}

CFRef<plat::CFDateRef> CopyTypedValue::Date(plat::CFDictionaryRef dictionary, plat::CFTypeRef key) {
    return Lookup<plat::CFDateRef>(dictionary, key, plat::CFDateGetTypeID());
}

}  // namespace mcom
