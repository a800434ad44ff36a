// A small JSON reader and writer for the simulated Mac's description files.
// Strict RFC 8259: no comments, no trailing commas, no duplicate keys; numbers
// without fraction or exponent that fit are kept as 64-bit integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
public:
    Value() = default;
    static Value Bool(bool b);
    static Value Integer(int64_t i);
    static Value Double(double d);
    static Value String(std::string s);
    static Value Array();
    static Value Object();

    Type type() const { return m_type; }
    bool IsNull() const { return m_type == Type::kNull; }
    bool IsBool() const { return m_type == Type::kBool; }
    bool IsNumber() const { return m_type == Type::kNumber; }
    // A number written without fraction or exponent that fits in int64.
    bool IsInteger() const { return m_type == Type::kNumber && m_isInteger; }
    bool IsString() const { return m_type == Type::kString; }
    bool IsArray() const { return m_type == Type::kArray; }
    bool IsObject() const { return m_type == Type::kObject; }

    // Accessors answer a neutral value for the wrong type.
    bool AsBool() const { return m_type == Type::kBool && m_bool; }
    int64_t AsInteger() const { return IsInteger() ? m_integer : 0; }
    double AsDouble() const;
    const std::string& AsString() const;

    // Arrays.
    size_t size() const;
    const Value& operator[](size_t index) const;
    void Append(Value v);

    // Objects, in the order written.
    const Value* Find(std::string_view key) const;
    const std::vector<std::string>& keys() const { return m_keys; }
    const Value& ValueAt(size_t index) const { return m_items[index]; }
    // Replaces the value of an existing key.
    void Set(std::string key, Value v);

private:
    Type m_type = Type::kNull;
    bool m_bool = false;
    bool m_isInteger = false;
    int64_t m_integer = 0;
    double m_double = 0;
    std::string m_string;
    std::vector<std::string> m_keys;  // objects only
    std::vector<Value> m_items;       // array elements or object values
};

// Nesting deeper than this is refused.
inline constexpr int kMaxDepth = 64;

// Parses a whole document. On failure answers nothing and sets `error` to
// "line L, column C: what".
std::optional<Value> Parse(std::string_view text, std::string* error);

// Reads and parses a file; errors start with the path. Files above 16 MiB are
// refused.
std::optional<Value> ParseFile(const std::string& path, std::string* error);

// The text of such a file, read as ParseFile reads it. `missing` is set
// when there is no such file.
std::optional<std::string> ReadFile(const std::string& path, std::string* error,
                                    bool* missing = nullptr);

// Writes a document; `indent` 0 gives one line.
std::string Write(const Value& v, int indent = 2);

const char* TypeName(Type t);

}  // namespace plat::json
