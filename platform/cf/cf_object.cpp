#include "cf/cf_object.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "cf/cf_string.h"

namespace plat::cf {

void Object::Retain() const {
    if (!m_immortal) {
        m_refs.fetch_add(1, std::memory_order_relaxed);
    }
}

void Object::Release() const {
    if (!m_immortal && m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

CFIndex Object::RetainCount() const {
    return m_immortal ? CFIndex(INT32_MAX) : m_refs.load(std::memory_order_relaxed);
}

bool String::Equals(const Object& other) const {
    return other.kind() == Kind::kString && static_cast<const String&>(other).m_utf8 == m_utf8;
}

CFHashCode String::Hash() const {
    return std::hash<std::string>()(m_utf8);
}

bool Number::Equals(const Object& other) const {
    if (other.kind() != Kind::kNumber) {
        return false;
    }
    auto& o = static_cast<const Number&>(other);
    if (!m_isFloat && !o.m_isFloat) {
        return m_integer == o.m_integer;
    }
    if (m_isFloat && o.m_isFloat) {
        return m_real == o.m_real;
    }
    // Mixed: equal when the float holds exactly that integer.
    const Number& f = m_isFloat ? *this : o;
    const Number& i = m_isFloat ? o : *this;
    return f.m_real == std::trunc(f.m_real) && f.m_real >= -9223372036854775808.0 &&
           f.m_real < 9223372036854775808.0 && int64_t(f.m_real) == i.m_integer;
}

CFHashCode Number::Hash() const {
    if (!m_isFloat) {
        return CFHashCode(m_integer);
    }
    if (m_real == std::trunc(m_real) && std::fabs(m_real) < 9e18) {
        return CFHashCode(int64_t(m_real));
    }
    return std::hash<double>()(m_real);
}

Data::~Data() {
    if (m_external) {
        CFAllocatorDeallocate(m_deallocator, const_cast<uint8_t*>(m_external));
    }
}

bool Data::Append(const uint8_t* bytes, size_t length) {
    if (m_external) {
        return false;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + length);
    return true;
}

bool Data::Equals(const Object& other) const {
    if (other.kind() != Kind::kData) {
        return false;
    }
    auto& o = static_cast<const Data&>(other);
    return o.size() == size() && (size() == 0 || std::memcmp(o.data(), data(), size()) == 0);
}

CFHashCode Data::Hash() const {
    CFHashCode h = 1469598103934665603ull;
    const uint8_t* p = data();
    for (size_t i = 0; i < size() && i < 80; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h ^ size();
}

Array::~Array() {
    for (auto* o : m_items) {
        o->Release();
    }
}

void Array::Append(const Object* o) {
    o->Retain();
    m_items.push_back(o);
}

void Array::Insert(size_t index, const Object* o) {
    o->Retain();
    m_items.insert(m_items.begin() + std::ptrdiff_t(std::min(index, m_items.size())), o);
}

void Array::RemoveAt(size_t index) {
    if (index < m_items.size()) {
        m_items[index]->Release();
        m_items.erase(m_items.begin() + std::ptrdiff_t(index));
    }
}

bool Array::Equals(const Object& other) const {
    if (other.kind() != Kind::kArray) {
        return false;
    }
    auto& o = static_cast<const Array&>(other);
    if (o.m_items.size() != m_items.size()) {
        return false;
    }
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (!m_items[i]->Equals(*o.m_items[i])) {
            return false;
        }
    }
    return true;
}

Dictionary::~Dictionary() {
    for (size_t i = 0; i < m_keys.size(); ++i) {
        m_keys[i]->Release();
        m_values[i]->Release();
    }
}

CFIndex Dictionary::Find(const Object* key) const {
    CFHashCode h = key->Hash();
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key || (m_keys[i]->Hash() == h && m_keys[i]->Equals(*key))) {
            return CFIndex(i);
        }
    }
    return -1;
}

void Dictionary::Set(const Object* key, const Object* value) {
    value->Retain();
    CFIndex i = Find(key);
    if (i >= 0) {
        m_values[size_t(i)]->Release();
        m_values[size_t(i)] = value;
        return;
    }
    key->Retain();
    m_keys.push_back(key);
    m_values.push_back(value);
}

void Dictionary::RemoveAt(size_t index) {
    if (index < m_keys.size()) {
        m_keys[index]->Release();
        m_values[index]->Release();
        m_keys.erase(m_keys.begin() + std::ptrdiff_t(index));
        m_values.erase(m_values.begin() + std::ptrdiff_t(index));
    }
}

bool Dictionary::Equals(const Object& other) const {
    if (other.kind() != Kind::kDictionary) {
        return false;
    }
    auto& o = static_cast<const Dictionary&>(other);
    if (o.m_keys.size() != m_keys.size()) {
        return false;
    }
    for (size_t i = 0; i < m_keys.size(); ++i) {
        CFIndex j = o.Find(m_keys[i]);
        if (j < 0 || !m_values[i]->Equals(*o.m_values[size_t(j)])) {
            return false;
        }
    }
    return true;
}

namespace {

// Seconds from 1970 to 2001, UTC.
constexpr double kSince1970 = 978307200.0;

void Describe(const Object* o, std::string* out, int level) {
    auto indent = [&](int lv) { out->append(size_t(4 * lv), ' '); };
    switch (o->kind()) {
        case Kind::kString:
            *out += '"';
            for (char c : static_cast<const String*>(o)->utf8()) {
                if (c == '"' || c == '\\') {
                    *out += '\\';
                }
                *out += c;
            }
            *out += '"';
            break;
        case Kind::kNumber: {
            auto* n = static_cast<const Number*>(o);
            char buf[40];
            if (n->is_float()) {
                std::snprintf(buf, sizeof buf, "%.17g", n->real());
            } else {
                std::snprintf(buf, sizeof buf, "%" PRId64, n->integer());
            }
            *out += buf;
            break;
        }
        case Kind::kBoolean:
            *out += static_cast<const Boolean*>(o)->value() ? "true" : "false";
            break;
        case Kind::kData: {
            *out += '<';
            char buf[4];
            auto* d = static_cast<const Data*>(o);
            for (size_t i = 0; i < d->size(); ++i) {
                std::snprintf(buf, sizeof buf, "%02x", d->data()[i]);
                *out += buf;
            }
            *out += '>';
            break;
        }
        case Kind::kArray: {
            auto& items = static_cast<const Array*>(o)->items();
            *out += "(\n";
            for (size_t i = 0; i < items.size(); ++i) {
                indent(level + 1);
                Describe(items[i], out, level + 1);
                *out += i + 1 < items.size() ? ",\n" : "\n";
            }
            indent(level);
            *out += ')';
            break;
        }
        case Kind::kDictionary: {
            auto* d = static_cast<const Dictionary*>(o);
            *out += "{\n";
            for (size_t i = 0; i < d->keys().size(); ++i) {
                indent(level + 1);
                Describe(d->keys()[i], out, level + 1);
                *out += " = ";
                Describe(d->values()[i], out, level + 1);
                *out += ";\n";
            }
            indent(level);
            *out += '}';
            break;
        }
        case Kind::kURL: {
            auto* u = static_cast<const URL*>(o);
            *out += u->text();
            if (u->base()) {
                *out += " -- ";
                Describe(u->base(), out, level);
            }
            break;
        }
        case Kind::kBundle: {
            *out += "CFBundle <";
            Describe(static_cast<const Bundle*>(o)->url(), out, level);
            *out += ">";
            break;
        }
        case Kind::kError:
            DescribeError(o, out);
            break;
        case Kind::kDate: {
            double t = static_cast<const Date*>(o)->time();
            char buf[64];
            double whole = std::floor(t) + kSince1970;
            if (!std::isfinite(t) || std::fabs(whole) > 1e15) {
                std::snprintf(buf, sizeof buf, "%.17g", t);
            } else {
                time_t secs = time_t(whole);
                tm parts{};
                gmtime_r(&secs, &parts);
                std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &parts);
            }
            *out += buf;
            break;
        }
    }
}

}  // namespace

}  // namespace plat::cf

namespace plat {

// The allocators are told apart by address; the default and the system's
// allocate from the heap, as malloc does.
struct CFAllocator {
    bool frees;
};

namespace {
const CFAllocator kMallocAllocator{true};
const CFAllocator kNullAllocator{false};
}  // namespace

const CFAllocatorRef kCFAllocatorSystemDefault = &kMallocAllocator;
const CFAllocatorRef kCFAllocatorMalloc = &kMallocAllocator;
const CFAllocatorRef kCFAllocatorNull = &kNullAllocator;

void* CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags) {
    if (allocator == kCFAllocatorNull || size <= 0) {
        return nullptr;
    }
    return std::malloc(size_t(size));
}

void CFAllocatorDeallocate(CFAllocatorRef allocator, void* ptr) {
    if (allocator != kCFAllocatorNull) {
        std::free(ptr);
    }
}

CFTypeRef CFRetain(CFTypeRef value) {
    if (value) {
        cf::AsObject(value)->Retain();
    }
    return value;
}

void CFRelease(CFTypeRef value) {
    if (value) {
        cf::AsObject(value)->Release();
    }
}

CFIndex CFGetRetainCount(CFTypeRef value) {
    return value ? cf::AsObject(value)->RetainCount() : 0;
}

CFTypeID CFGetTypeID(CFTypeRef value) {
    return value ? CFTypeID(cf::AsObject(value)->kind()) : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    if (a == b) {
        return a != nullptr;
    }
    if (!a || !b) {
        return false;
    }
    return cf::AsObject(a)->Equals(*cf::AsObject(b));
}

CFHashCode CFHash(CFTypeRef value) {
    return value ? cf::AsObject(value)->Hash() : 0;
}

CFStringRef CFCopyDescription(CFTypeRef value) {
    std::string text;
    if (value) {
        cf::Describe(cf::AsObject(value), &text, 0);
    } else {
        text = "(null)";
    }
    return CFStringCreateWithBytes(kCFAllocatorDefault,
                                   reinterpret_cast<const uint8_t*>(text.data()),
                                   CFIndex(text.size()), kCFStringEncodingUTF8, false);
}

}  // namespace plat
