/*
 * Implements the array calls on top of cf::Array, which holds the elements as CF objects. Reading
 * calls go through Get and answer 0, null or false when it yields no array, while the changing
 * calls test the kind themselves and do nothing on a bad argument. The callbacks and capacity
 * arguments are ignored throughout. The caller owns what a Create call returns.
 */
#include "cf/cf_array.h"
#include "cf/cf_object.h"

namespace plat {

namespace {
const cf::Array* Get(CFArrayRef a) {
    return cf::As<cf::Array>(a, cf::Kind::kArray);
}
}  // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

CFTypeID CFArrayGetTypeID() {
    return CFTypeID(cf::Kind::kArray);
}

// Null elements are skipped, so the result can be shorter than count: {A, null, B} gives two
// elements, with B at index 1.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks*) {
    if (count < 0 || (!values && count > 0)) {
        return nullptr;
    }
    auto* a = new cf::Array;
    for (CFIndex i = 0; i < count; ++i) {
        if (values[i]) {
            a->Append(cf::AsObject(values[i]));
        }
    }
    return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) {
    return new cf::Array;
}

// The copy is shallow: a new array with the same element objects.
CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
    const cf::Array* src = Get(array);
    if (!src) {
        return nullptr;
    }
    auto* a = new cf::Array;
    for (auto* o : src->items()) {
        a->Append(o);
    }
    return a;
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex, CFArrayRef array) {
    // Casting const away is sound because the copy was just created as a non-const cf::Array.
    return const_cast<CFMutableArrayRef>(CFArrayCreateCopy(alloc, array));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
    // An index equal to the size is allowed and appends.
    if (array && array->kind() == cf::Kind::kArray && value && index >= 0 &&
        size_t(index) <= array->items().size()) {
        array->Insert(size_t(index), cf::AsObject(value));
    }
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    const cf::Array* a = Get(array);
    return a ? CFIndex(a->items().size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    const cf::Array* a = Get(array);
    if (!a || index < 0 || size_t(index) >= a->items().size()) {
        return nullptr;
    }
    // No reference is added for the caller here.
    return a->items()[size_t(index)];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    if (array && array->kind() == cf::Kind::kArray && value) {
        array->Append(cf::AsObject(value));
    }
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
    if (array && array->kind() == cf::Kind::kArray && index >= 0) {
        array->RemoveAt(size_t(index));
    }
}

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value) {
    const cf::Array* a = Get(array);
    if (!a || !value || range.location < 0 || range.length < 0) {
        return false;
    }
    // Clamps the range to the array: with 5 elements, location 3 and length 10, end is min(5, 13)
    // = 5. Both parts are non-negative, so the unsigned sum cannot wrap.
    size_t end = std::min(a->items().size(), size_t(range.location) + size_t(range.length));
    for (size_t i = size_t(range.location); i < end; ++i) {
        if (a->items()[i]->Equals(*cf::AsObject(value))) {
            return true;
        }
    }
    return false;
}

}  // namespace plat
