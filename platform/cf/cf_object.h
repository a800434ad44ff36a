// The classes behind the CF references; for the CF layer and for readers
// and writers of serialized forms (property lists) that walk the values.
//
// A reference is a pointer to one of these classes seen as const void*. Each
// class derives from Object alone, so its Object part sits at its address
// and a CFTypeRef converts back with AsObject().
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cf/cf_types.h"

namespace plat::cf {

enum class Kind : CFTypeID {
    kString = 1,
    kNumber,
    kBoolean,
    kData,
    kArray,
    kDictionary,
    kURL,
    kDate,
    kBundle,
    kError,
};

class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    Kind kind() const { return m_kind; }
    void Retain() const;
    // Frees the object at the last reference.
    void Release() const;
    CFIndex RetainCount() const;

    virtual bool Equals(const Object& other) const = 0;
    virtual CFHashCode Hash() const = 0;

protected:
    // Objects start with one reference, the creator's. Immortal objects
    // ignore retains and releases.
    Object(Kind kind, bool immortal) : m_kind(kind), m_immortal(immortal) {}

private:
    Kind m_kind;
    bool m_immortal;
    mutable std::atomic<CFIndex> m_refs{1};
};

// The old-style description of an error object (cf_error.cpp), as
// CFCopyDescription gives it.
void DescribeError(const Object* error, std::string* out);

inline const Object* AsObject(CFTypeRef ref) {
    return static_cast<const Object*>(ref);
}

// The object of `ref` if it is of `kind`, else null.
template <class T>
const T* As(CFTypeRef ref, Kind kind) {
    const Object* o = AsObject(ref);
    return o && o->kind() == kind ? static_cast<const T*>(o) : nullptr;
}

class String final : public Object {
public:
    // A string made from UTF-16 units is kept as such: it hands out no C
    // text pointer, as CoreFoundation's own UTF-16 strings do not.
    String(std::string utf8, std::u16string utf16, bool immortal, bool utf16Backed = false)
        : Object(Kind::kString, immortal),
          m_utf8(std::move(utf8)),
          m_utf16(std::move(utf16)),
          m_utf16Backed(utf16Backed) {}

    const std::string& utf8() const { return m_utf8; }
    const std::u16string& utf16() const { return m_utf16; }
    bool utf16_backed() const { return m_utf16Backed; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    std::string m_utf8;
    std::u16string m_utf16;
    bool m_utf16Backed;
};

class Number final : public Object {
public:
    // `type` is the stored kind (kCFNumberSInt8Type ... kCFNumberFloat64Type).
    Number(CFIndex type, bool is_float, int64_t integer, double real)
        : Object(Kind::kNumber, false),
          m_type(type),
          m_isFloat(is_float),
          m_integer(integer),
          m_real(real) {}

    bool is_float() const { return m_isFloat; }
    int64_t integer() const { return m_integer; }
    double real() const { return m_real; }
    CFIndex stored_type() const { return m_type; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    CFIndex m_type;
    bool m_isFloat;
    int64_t m_integer = 0;
    double m_real = 0;
};

class Boolean final : public Object {
public:
    explicit Boolean(bool value) : Object(Kind::kBoolean, true), m_value(value) {}
    bool value() const { return m_value; }
    bool Equals(const Object& other) const override { return &other == this; }
    CFHashCode Hash() const override { return m_value; }

private:
    bool m_value;
};

class Data final : public Object {
public:
    explicit Data(std::vector<uint8_t> bytes)
        : Object(Kind::kData, false), m_bytes(std::move(bytes)) {}
    // Bytes the data does not copy; `deallocator` frees them with the data
    // (kCFAllocatorNull: never).
    Data(const uint8_t* bytes, size_t length, CFAllocatorRef deallocator)
        : Object(Kind::kData, false),
          m_external(bytes),
          m_externalLength(length),
          m_deallocator(deallocator) {}
    ~Data() override;

    const uint8_t* data() const { return m_external ? m_external : m_bytes.data(); }
    size_t size() const { return m_external ? m_externalLength : m_bytes.size(); }
    // Appends to owned bytes; false for bytes the data does not own.
    bool Append(const uint8_t* bytes, size_t length);
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    std::vector<uint8_t> m_bytes;
    const uint8_t* m_external = nullptr;
    size_t m_externalLength = 0;
    CFAllocatorRef m_deallocator = nullptr;
};

class Array final : public Object {
public:
    Array() : Object(Kind::kArray, false) {}
    ~Array() override;
    const std::vector<const Object*>& items() const { return m_items; }
    void Append(const Object* o);
    // At the end for an index past it.
    void Insert(size_t index, const Object* o);
    void RemoveAt(size_t index);
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override { return m_items.size(); }

private:
    std::vector<const Object*> m_items;  // each retained
};

class Dictionary final : public Object {
public:
    Dictionary() : Object(Kind::kDictionary, false) {}
    ~Dictionary() override;
    const std::vector<const Object*>& keys() const { return m_keys; }
    const std::vector<const Object*>& values() const { return m_values; }
    // Index of the key, or -1.
    CFIndex Find(const Object* key) const;
    void Set(const Object* key, const Object* value);
    void RemoveAt(size_t index);
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override { return m_keys.size(); }

private:
    std::vector<const Object*> m_keys;    // each retained
    std::vector<const Object*> m_values;  // each retained
};

// A URL: its text as given, relative to `base` when that is not null.
class URL final : public Object {
public:
    // Retains `base`; `string` is the text as a CF string, adopted.
    URL(std::string text, const String* string, const URL* base);
    ~URL() override;
    const std::string& text() const { return m_text; }
    const String* string() const { return m_string; }
    const URL* base() const { return m_base; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    std::string m_text;
    const String* m_string;
    const URL* m_base;
};

// A point in time, seconds since 2001-01-01 00:00 UTC.
class Date final : public Object {
public:
    explicit Date(double time) : Object(Kind::kDate, false), m_time(time) {}
    double time() const { return m_time; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    double m_time;
};

// A bundle: a folder, with its information dictionary read once.
class Bundle final : public Object {
public:
    // Retains both; `executable` is the file a bundle without Contents/
    // names as its program (a plain tool's main bundle), else empty.
    Bundle(const URL* url, const Dictionary* info, std::string executable);
    ~Bundle() override;
    const URL* url() const { return m_url; }
    const Dictionary* info() const { return m_info; }
    const std::string& executable() const { return m_executable; }
    bool Equals(const Object& other) const override { return &other == this; }
    CFHashCode Hash() const override;

private:
    const URL* m_url;
    const Dictionary* m_info;
    std::string m_executable;
};

}  // namespace plat::cf
