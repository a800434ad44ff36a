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
};

class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    Kind kind() const { return kind_; }
    void Retain() const;
    // Frees the object at the last reference.
    void Release() const;
    CFIndex RetainCount() const;

    virtual bool Equals(const Object& other) const = 0;
    virtual CFHashCode Hash() const = 0;

protected:
    // Objects start with one reference, the creator's. Immortal objects
    // ignore retains and releases.
    Object(Kind kind, bool immortal) : kind_(kind), immortal_(immortal) {}

private:
    Kind kind_;
    bool immortal_;
    mutable std::atomic<CFIndex> refs_{1};
};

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
    String(std::string utf8, std::u16string utf16, bool immortal)
        : Object(Kind::kString, immortal), utf8_(std::move(utf8)), utf16_(std::move(utf16)) {}

    const std::string& utf8() const { return utf8_; }
    const std::u16string& utf16() const { return utf16_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    std::string utf8_;
    std::u16string utf16_;
};

class Number final : public Object {
public:
    // `type` is the stored kind (kCFNumberSInt8Type ... kCFNumberFloat64Type).
    Number(CFIndex type, bool is_float, int64_t integer, double real)
        : Object(Kind::kNumber, false),
          type_(type),
          is_float_(is_float),
          integer_(integer),
          real_(real) {}

    bool is_float() const { return is_float_; }
    int64_t integer() const { return integer_; }
    double real() const { return real_; }
    CFIndex stored_type() const { return type_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    CFIndex type_;
    bool is_float_;
    int64_t integer_ = 0;
    double real_ = 0;
};

class Boolean final : public Object {
public:
    explicit Boolean(bool value) : Object(Kind::kBoolean, true), value_(value) {}
    bool value() const { return value_; }
    bool Equals(const Object& other) const override { return &other == this; }
    CFHashCode Hash() const override { return value_; }

private:
    bool value_;
};

class Data final : public Object {
public:
    explicit Data(std::vector<uint8_t> bytes)
        : Object(Kind::kData, false), bytes_(std::move(bytes)) {}
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    std::vector<uint8_t> bytes_;
};

class Array final : public Object {
public:
    Array() : Object(Kind::kArray, false) {}
    ~Array() override;
    const std::vector<const Object*>& items() const { return items_; }
    void Append(const Object* o);
    void RemoveAt(size_t index);
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override { return items_.size(); }

private:
    std::vector<const Object*> items_;  // each retained
};

class Dictionary final : public Object {
public:
    Dictionary() : Object(Kind::kDictionary, false) {}
    ~Dictionary() override;
    const std::vector<const Object*>& keys() const { return keys_; }
    const std::vector<const Object*>& values() const { return values_; }
    // Index of the key, or -1.
    CFIndex Find(const Object* key) const;
    void Set(const Object* key, const Object* value);
    void RemoveAt(size_t index);
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override { return keys_.size(); }

private:
    std::vector<const Object*> keys_;    // each retained
    std::vector<const Object*> values_;  // each retained
};

}  // namespace plat::cf
