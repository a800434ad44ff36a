#include "simmac/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/hex.h"
#include "base/utf16.h"

namespace plat::json {

namespace {

const std::string kEmpty;
const Value kNullValue;

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<Value> Document(std::string* error) {
        SkipSpace();
        Value v;
        if (!ParseValue(&v, 0)) {
            return Fail(error);
        }
        SkipSpace();
        if (pos_ != text_.size()) {
            message_ = "unexpected text after the document";
            return Fail(error);
        }
        return v;
    }

private:
    std::optional<Value> Fail(std::string* error) {
        if (error) {
            size_t line = 1, column = 1;
            for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
                if (text_[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                     message_;
        }
        return std::nullopt;
    }

    bool Error(const char* message) {
        message_ = message;
        return false;
    }

    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek() const { return text_[pos_]; }

    void SkipSpace() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
            ++pos_;
        }
    }

    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) {
            return Error("unknown word");
        }
        pos_ += word.size();
        return true;
    }

    bool ParseValue(Value* out, int depth) {
        if (AtEnd()) {
            return Error("the document ends where a value was expected");
        }
        switch (Peek()) {
            case '{':
                return ParseObject(out, depth + 1);
            case '[':
                return ParseArray(out, depth + 1);
            case '"': {
                std::string s;
                if (!ParseString(&s)) {
                    return false;
                }
                *out = Value::String(std::move(s));
                return true;
            }
            case 't':
                *out = Value::Bool(true);
                return Literal("true");
            case 'f':
                *out = Value::Bool(false);
                return Literal("false");
            case 'n':
                *out = Value();
                return Literal("null");
            default:
                if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
                    return ParseNumber(out);
                }
                return Error("unexpected character where a value was expected");
        }
    }

    bool ParseObject(Value* out, int depth) {
        if (depth > kMaxDepth) {
            return Error("nested too deeply");
        }
        ++pos_;
        *out = Value::Object();
        std::unordered_set<std::string> seen;
        SkipSpace();
        if (!AtEnd() && Peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipSpace();
            if (AtEnd() || Peek() != '"') {
                return Error(AtEnd() ? "the document ends inside an object" : "expected a key");
            }
            size_t key_pos = pos_;
            std::string key;
            if (!ParseString(&key)) {
                return false;
            }
            if (!seen.insert(key).second) {
                pos_ = key_pos;
                return Error("duplicate key");
            }
            SkipSpace();
            if (AtEnd() || Peek() != ':') {
                return Error("expected ':' after a key");
            }
            ++pos_;
            SkipSpace();
            Value v;
            if (!ParseValue(&v, depth)) {
                return false;
            }
            out->Set(std::move(key), std::move(v));
            SkipSpace();
            if (AtEnd()) {
                return Error("the document ends inside an object");
            }
            if (Peek() == ',') {
                ++pos_;
                continue;
            }
            if (Peek() == '}') {
                ++pos_;
                return true;
            }
            return Error("expected ',' or '}'");
        }
    }

    bool ParseArray(Value* out, int depth) {
        if (depth > kMaxDepth) {
            return Error("nested too deeply");
        }
        ++pos_;
        *out = Value::Array();
        SkipSpace();
        if (!AtEnd() && Peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipSpace();
            Value v;
            if (!ParseValue(&v, depth)) {
                return false;
            }
            out->Append(std::move(v));
            SkipSpace();
            if (AtEnd()) {
                return Error("the document ends inside an array");
            }
            if (Peek() == ',') {
                ++pos_;
                continue;
            }
            if (Peek() == ']') {
                ++pos_;
                return true;
            }
            return Error("expected ',' or ']'");
        }
    }

    bool Hex4(uint32_t* out) {
        if (text_.size() - pos_ < 4) {
            return Error("the document ends inside a \\u escape");
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = base::HexDigitValue(text_[pos_++]);
            if (d < 0) {
                --pos_;
                return Error("bad hex digit in a \\u escape");
            }
            v = v << 4 | uint32_t(d);
        }
        *out = v;
        return true;
    }

    // Length of a valid UTF-8 sequence at pos_, or 0.
    size_t Utf8Length() const {
        char32_t cp;
        int n = base::DecodeUtf8(reinterpret_cast<const uint8_t*>(text_.data() + pos_),
                                 text_.size() - pos_, &cp);
        return n > 0 ? size_t(n) : 0;
    }

    bool ParseString(std::string* out) {
        ++pos_;
        for (;;) {
            if (AtEnd()) {
                return Error("the document ends inside a string");
            }
            uint8_t c = uint8_t(Peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) {
                return Error("control character inside a string");
            }
            if (c >= 0x80) {
                size_t n = Utf8Length();
                if (n == 0) {
                    return Error("invalid UTF-8 inside a string");
                }
                out->append(text_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out->push_back(char(c));
                continue;
            }
            if (AtEnd()) {
                return Error("the document ends inside an escape");
            }
            char e = text_[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!Hex4(&cp)) {
                        return false;
                    }
                    if (base::IsLowSurrogate(cp)) {
                        return Error("lone low surrogate in a \\u escape");
                    }
                    if (base::IsHighSurrogate(cp)) {
                        uint32_t low;
                        if (text_.substr(pos_, 2) != "\\u") {
                            return Error("high surrogate without its low half");
                        }
                        pos_ += 2;
                        if (!Hex4(&low)) {
                            return false;
                        }
                        if (!base::IsLowSurrogate(low)) {
                            return Error("high surrogate without its low half");
                        }
                        cp = base::CombineSurrogates(cp, low);
                    }
                    if (cp == 0) {
                        return Error("NUL characters are not accepted");
                    }
                    base::AppendUtf8(out, cp);
                    break;
                }
                default:
                    --pos_;
                    return Error("unknown escape");
            }
        }
    }

    bool ParseNumber(Value* out) {
        size_t start = pos_;
        bool integral = true;
        if (Peek() == '-') {
            ++pos_;
        }
        auto digits = [&] {
            size_t n = 0;
            while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
                ++pos_;
                ++n;
            }
            return n;
        };
        if (AtEnd() || Peek() < '0' || Peek() > '9') {
            return Error("expected a digit");
        }
        if (Peek() == '0') {
            ++pos_;
            if (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
                return Error("leading zeros are not accepted");
            }
        } else {
            digits();
        }
        if (!AtEnd() && Peek() == '.') {
            integral = false;
            ++pos_;
            if (digits() == 0) {
                return Error("expected a digit after '.'");
            }
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) {
                ++pos_;
            }
            if (digits() == 0) {
                return Error("expected a digit in the exponent");
            }
        }
        std::string token(text_.substr(start, pos_ - start));
        if (integral) {
            errno = 0;
            long long v = std::strtoll(token.c_str(), nullptr, 10);
            if (errno == 0) {
                *out = Value::Integer(v);
                return true;
            }
        }
        errno = 0;
        double d = std::strtod(token.c_str(), nullptr);
        if (errno == ERANGE && std::isinf(d)) {
            pos_ = start;
            return Error("number out of range");
        }
        *out = Value::Double(d);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string message_;
};

void WriteString(std::string* out, const std::string& s) {
    out->push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    *out += buf;
                } else {
                    out->push_back(char(c));
                }
        }
    }
    out->push_back('"');
}

void WriteValue(std::string* out, const Value& v, int indent, int level) {
    auto newline = [&](int lv) {
        if (indent > 0) {
            out->push_back('\n');
            out->append(size_t(indent * lv), ' ');
        }
    };
    switch (v.type()) {
        case Type::kNull:
            *out += "null";
            break;
        case Type::kBool:
            *out += v.AsBool() ? "true" : "false";
            break;
        case Type::kNumber:
            if (v.IsInteger()) {
                *out += std::to_string(v.AsInteger());
            } else {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble());
                *out += buf;
            }
            break;
        case Type::kString:
            WriteString(out, v.AsString());
            break;
        case Type::kArray:
            out->push_back('[');
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) {
                    out->push_back(',');
                }
                newline(level + 1);
                WriteValue(out, v[i], indent, level + 1);
            }
            if (v.size()) {
                newline(level);
            }
            out->push_back(']');
            break;
        case Type::kObject:
            out->push_back('{');
            for (size_t i = 0; i < v.keys().size(); ++i) {
                if (i) {
                    out->push_back(',');
                }
                newline(level + 1);
                WriteString(out, v.keys()[i]);
                *out += indent > 0 ? ": " : ":";
                WriteValue(out, v.ValueAt(i), indent, level + 1);
            }
            if (!v.keys().empty()) {
                newline(level);
            }
            out->push_back('}');
            break;
    }
}

}  // namespace

Value Value::Bool(bool b) {
    Value v;
    v.type_ = Type::kBool;
    v.bool_ = b;
    return v;
}

Value Value::Integer(int64_t i) {
    Value v;
    v.type_ = Type::kNumber;
    v.is_integer_ = true;
    v.integer_ = i;
    v.double_ = double(i);
    return v;
}

Value Value::Double(double d) {
    Value v;
    v.type_ = Type::kNumber;
    v.double_ = d;
    return v;
}

Value Value::String(std::string s) {
    Value v;
    v.type_ = Type::kString;
    v.string_ = std::move(s);
    return v;
}

Value Value::Array() {
    Value v;
    v.type_ = Type::kArray;
    return v;
}

Value Value::Object() {
    Value v;
    v.type_ = Type::kObject;
    return v;
}

double Value::AsDouble() const {
    return type_ == Type::kNumber ? double_ : 0;
}

const std::string& Value::AsString() const {
    return type_ == Type::kString ? string_ : kEmpty;
}

size_t Value::size() const {
    return type_ == Type::kArray ? items_.size() : 0;
}

const Value& Value::operator[](size_t index) const {
    return type_ == Type::kArray && index < items_.size() ? items_[index] : kNullValue;
}

void Value::Append(Value v) {
    if (type_ == Type::kArray) {
        items_.push_back(std::move(v));
    }
}

const Value* Value::Find(std::string_view key) const {
    if (type_ != Type::kObject) {
        return nullptr;
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            return &items_[i];
        }
    }
    return nullptr;
}

void Value::Set(std::string key, Value v) {
    if (type_ != Type::kObject) {
        return;
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            items_[i] = std::move(v);
            return;
        }
    }
    keys_.push_back(std::move(key));
    items_.push_back(std::move(v));
}

std::optional<Value> Parse(std::string_view text, std::string* error) {
    return Parser(text).Document(error);
}

std::optional<std::string> ReadFile(const std::string& path, std::string* error) {
    constexpr off_t kMaxFile = 16 << 20;
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (error) {
            *error = path + ": " + why;
        }
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
        ::close(fd);
        return fail("not a regular file of at most 16 MiB");
    }
    std::string text(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    ::close(fd);
    if (done != text.size()) {
        return fail("read error");
    }
    return text;
}

std::optional<Value> ParseFile(const std::string& path, std::string* error) {
    auto text = ReadFile(path, error);
    if (!text) {
        return std::nullopt;
    }
    std::string why;
    auto v = Parse(*text, &why);
    if (!v) {
        if (error) {
            *error = path + ": " + why;
        }
        return std::nullopt;
    }
    return v;
}

std::string Write(const Value& v, int indent) {
    std::string out;
    WriteValue(&out, v, indent, 0);
    if (indent > 0) {
        out.push_back('\n');
    }
    return out;
}

const char* TypeName(Type t) {
    switch (t) {
        case Type::kNull:
            return "null";
        case Type::kBool:
            return "true or false";
        case Type::kNumber:
            return "a number";
        case Type::kString:
            return "a string";
        case Type::kArray:
            return "an array";
        case Type::kObject:
            return "an object";
    }
    return "?";
}

}  // namespace plat::json
