#include "cf/cf_dictionary.h"
#include "cf/cf_object.h"

namespace plat {

namespace {
const cf::Dictionary* Get(CFDictionaryRef d) {
    return cf::As<cf::Dictionary>(d, cf::Kind::kDictionary);
}
bool Mutable(CFMutableDictionaryRef d) {
    return d && d->kind() == cf::Kind::kDictionary;
}
}  // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

CFTypeID CFDictionaryGetTypeID() {
    return CFTypeID(cf::Kind::kDictionary);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks*,
                                   const CFDictionaryValueCallBacks*) {
    if (count < 0 || (count > 0 && (!keys || !values))) {
        return nullptr;
    }
    auto* d = new cf::Dictionary;
    for (CFIndex i = 0; i < count; ++i) {
        if (keys[i] && values[i]) {
            d->Set(cf::AsObject(keys[i]), cf::AsObject(values[i]));
        }
    }
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    return new cf::Dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex,
                                                     CFDictionaryRef dict) {
    const cf::Dictionary* src = Get(dict);
    if (!src) {
        return nullptr;
    }
    auto* d = new cf::Dictionary;
    for (size_t i = 0; i < src->keys().size(); ++i) {
        d->Set(src->keys()[i], src->values()[i]);
    }
    return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict) {
    return CFDictionaryCreateMutableCopy(alloc, 0, dict);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
    const cf::Dictionary* d = Get(dict);
    return d ? CFIndex(d->keys().size()) : 0;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    const void* v = nullptr;
    CFDictionaryGetValueIfPresent(dict, key, &v);
    return v;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
    const cf::Dictionary* d = Get(dict);
    if (!d || !key) {
        return false;
    }
    CFIndex i = d->Find(cf::AsObject(key));
    if (i < 0) {
        return false;
    }
    if (value) {
        *value = d->values()[size_t(i)];
    }
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) {
    return CFDictionaryGetValueIfPresent(dict, key, nullptr);
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (Mutable(dict) && key && value) {
        dict->Set(cf::AsObject(key), cf::AsObject(value));
    }
}

void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (Mutable(dict) && key && value && dict->Find(cf::AsObject(key)) < 0) {
        dict->Set(cf::AsObject(key), cf::AsObject(value));
    }
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (Mutable(dict) && key && value && dict->Find(cf::AsObject(key)) >= 0) {
        dict->Set(cf::AsObject(key), cf::AsObject(value));
    }
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
    if (Mutable(dict) && key) {
        CFIndex i = dict->Find(cf::AsObject(key));
        if (i >= 0) {
            dict->RemoveAt(size_t(i));
        }
    }
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
    const cf::Dictionary* d = Get(dict);
    if (!d) {
        return;
    }
    for (size_t i = 0; i < d->keys().size(); ++i) {
        if (keys) {
            keys[i] = d->keys()[i];
        }
        if (values) {
            values[i] = d->values()[i];
        }
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier,
                               void* context) {
    const cf::Dictionary* d = Get(dict);
    if (!d || !applier) {
        return;
    }
    for (size_t i = 0; i < d->keys().size(); ++i) {
        applier(d->keys()[i], d->values()[i], context);
    }
}

}  // namespace plat
