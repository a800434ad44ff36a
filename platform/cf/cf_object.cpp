#include "cf/cf_object.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>

#include "cf/cf_string.h"

namespace plat::cf {

void Object::Retain() const {
    if (!immortal_) {
        refs_.fetch_add(1, std::memory_order_relaxed);
    }
}

void Object::Release() const {
    if (!immortal_ && refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

CFIndex Object::RetainCount() const {
    return immortal_ ? CFIndex(INT32_MAX) : refs_.load(std::memory_order_relaxed);
}

bool String::Equals(const Object& other) const {
    return other.kind() == Kind::kString && static_cast<const String&>(other).utf8_ == utf8_;
}

CFHashCode String::Hash() const {
    return std::hash<std::string>()(utf8_);
}

bool Number::Equals(const Object& other) const {
    if (other.kind() != Kind::kNumber) {
        return false;
    }
    auto& o = static_cast<const Number&>(other);
    if (!is_float_ && !o.is_float_) {
        return integer_ == o.integer_;
    }
    if (is_float_ && o.is_float_) {
        return real_ == o.real_;
    }
    // Mixed: equal when the float holds exactly that integer.
    const Number& f = is_float_ ? *this : o;
    const Number& i = is_float_ ? o : *this;
    return f.real_ == std::trunc(f.real_) && f.real_ >= -9223372036854775808.0 &&
           f.real_ < 9223372036854775808.0 && int64_t(f.real_) == i.integer_;
}

CFHashCode Number::Hash() const {
    if (!is_float_) {
        return CFHashCode(integer_);
    }
    if (real_ == std::trunc(real_) && std::fabs(real_) < 9e18) {
        return CFHashCode(int64_t(real_));
    }
    return std::hash<double>()(real_);
}

bool Data::Equals(const Object& other) const {
    return other.kind() == Kind::kData && static_cast<const Data&>(other).bytes_ == bytes_;
}

CFHashCode Data::Hash() const {
    CFHashCode h = 1469598103934665603ull;
    for (size_t i = 0; i < bytes_.size() && i < 80; ++i) {
        h = (h ^ bytes_[i]) * 1099511628211ull;
    }
    return h ^ bytes_.size();
}

Array::~Array() {
    for (auto* o : items_) {
        o->Release();
    }
}

void Array::Append(const Object* o) {
    o->Retain();
    items_.push_back(o);
}

void Array::RemoveAt(size_t index) {
    if (index < items_.size()) {
        items_[index]->Release();
        items_.erase(items_.begin() + std::ptrdiff_t(index));
    }
}

bool Array::Equals(const Object& other) const {
    if (other.kind() != Kind::kArray) {
        return false;
    }
    auto& o = static_cast<const Array&>(other);
    if (o.items_.size() != items_.size()) {
        return false;
    }
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!items_[i]->Equals(*o.items_[i])) {
            return false;
        }
    }
    return true;
}

Dictionary::~Dictionary() {
    for (size_t i = 0; i < keys_.size(); ++i) {
        keys_[i]->Release();
        values_[i]->Release();
    }
}

CFIndex Dictionary::Find(const Object* key) const {
    CFHashCode h = key->Hash();
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key || (keys_[i]->Hash() == h && keys_[i]->Equals(*key))) {
            return CFIndex(i);
        }
    }
    return -1;
}

void Dictionary::Set(const Object* key, const Object* value) {
    value->Retain();
    CFIndex i = Find(key);
    if (i >= 0) {
        values_[size_t(i)]->Release();
        values_[size_t(i)] = value;
        return;
    }
    key->Retain();
    keys_.push_back(key);
    values_.push_back(value);
}

void Dictionary::RemoveAt(size_t index) {
    if (index < keys_.size()) {
        keys_[index]->Release();
        values_[index]->Release();
        keys_.erase(keys_.begin() + std::ptrdiff_t(index));
        values_.erase(values_.begin() + std::ptrdiff_t(index));
    }
}

bool Dictionary::Equals(const Object& other) const {
    if (other.kind() != Kind::kDictionary) {
        return false;
    }
    auto& o = static_cast<const Dictionary&>(other);
    if (o.keys_.size() != keys_.size()) {
        return false;
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
        CFIndex j = o.Find(keys_[i]);
        if (j < 0 || !values_[i]->Equals(*o.values_[size_t(j)])) {
            return false;
        }
    }
    return true;
}

namespace {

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
            for (uint8_t b : static_cast<const Data*>(o)->bytes()) {
                std::snprintf(buf, sizeof buf, "%02x", b);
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
    }
}

}  // namespace

}  // namespace plat::cf

namespace plat {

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
