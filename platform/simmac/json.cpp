#include "simmac/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "base/hex.h"
#include "base/utf16.h"
#include "simmac/file_stamp.h"

namespace plat::json {

namespace {

const std::string kEmpty;
const Value kNullValue;

class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    std::optional<Value> Document(std::string* error) {
        SkipSpace();
        Value v;
        if (!ParseValue(&v, 0)) {
            return Fail(error);
        }
        SkipSpace();
        if (m_pos != m_text.size()) {
            m_message = "unexpected text after the document";
            return Fail(error);
        }
        return v;
    }

private:
    std::optional<Value> Fail(std::string* error) {
        if (error) {
            size_t line = 1, column = 1;
            for (size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
                if (m_text[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                     m_message;
        }
        return std::nullopt;
    }

    bool Error(const char* message) {
        m_message = message;
        return false;
    }

    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return m_text[m_pos]; }

    void SkipSpace() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
            ++m_pos;
        }
    }

    bool Literal(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) {
            return Error("unknown word");
        }
        m_pos += word.size();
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
        ++m_pos;
        *out = Value::Object();
        std::unordered_set<std::string> seen;
        SkipSpace();
        if (!AtEnd() && Peek() == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipSpace();
            if (AtEnd() || Peek() != '"') {
                return Error(AtEnd() ? "the document ends inside an object" : "expected a key");
            }
            size_t key_pos = m_pos;
            std::string key;
            if (!ParseString(&key)) {
                return false;
            }
            if (!seen.insert(key).second) {
                m_pos = key_pos;
                return Error("duplicate key");
            }
            SkipSpace();
            if (AtEnd() || Peek() != ':') {
                return Error("expected ':' after a key");
            }
            ++m_pos;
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
                ++m_pos;
                continue;
            }
            if (Peek() == '}') {
                ++m_pos;
                return true;
            }
            return Error("expected ',' or '}'");
        }
    }

    bool ParseArray(Value* out, int depth) {
        if (depth > kMaxDepth) {
            return Error("nested too deeply");
        }
        ++m_pos;
        *out = Value::Array();
        SkipSpace();
        if (!AtEnd() && Peek() == ']') {
            ++m_pos;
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
                ++m_pos;
                continue;
            }
            if (Peek() == ']') {
                ++m_pos;
                return true;
            }
            return Error("expected ',' or ']'");
        }
    }

    bool Hex4(uint32_t* out) {
        if (m_text.size() - m_pos < 4) {
            return Error("the document ends inside a \\u escape");
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = base::HexDigitValue(m_text[m_pos++]);
            if (d < 0) {
                --m_pos;
                return Error("bad hex digit in a \\u escape");
            }
            v = v << 4 | uint32_t(d);
        }
        *out = v;
        return true;
    }

    // Length of a valid UTF-8 sequence at m_pos, or 0.
    size_t Utf8Length() const {
        char32_t cp;
        int n = base::DecodeUtf8(reinterpret_cast<const uint8_t*>(m_text.data() + m_pos),
                                 m_text.size() - m_pos, &cp);
        return n > 0 ? size_t(n) : 0;
    }

    bool ParseString(std::string* out) {
        ++m_pos;
        for (;;) {
            if (AtEnd()) {
                return Error("the document ends inside a string");
            }
            uint8_t c = uint8_t(Peek());
            if (c == '"') {
                ++m_pos;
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
                out->append(m_text.substr(m_pos, n));
                m_pos += n;
                continue;
            }
            ++m_pos;
            if (c != '\\') {
                out->push_back(char(c));
                continue;
            }
            if (AtEnd()) {
                return Error("the document ends inside an escape");
            }
            char e = m_text[m_pos++];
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
                        if (m_text.substr(m_pos, 2) != "\\u") {
                            return Error("high surrogate without its low half");
                        }
                        m_pos += 2;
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
                    --m_pos;
                    return Error("unknown escape");
            }
        }
    }

    bool ParseNumber(Value* out) {
        size_t start = m_pos;
        bool integral = true;
        if (Peek() == '-') {
            ++m_pos;
        }
        auto digits = [&] {
            size_t n = 0;
            while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
                ++m_pos;
                ++n;
            }
            return n;
        };
        if (AtEnd() || Peek() < '0' || Peek() > '9') {
            return Error("expected a digit");
        }
        if (Peek() == '0') {
            ++m_pos;
            if (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
                return Error("leading zeros are not accepted");
            }
        } else {
            digits();
        }
        if (!AtEnd() && Peek() == '.') {
            integral = false;
            ++m_pos;
            if (digits() == 0) {
                return Error("expected a digit after '.'");
            }
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            integral = false;
            ++m_pos;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) {
                ++m_pos;
            }
            if (digits() == 0) {
                return Error("expected a digit in the exponent");
            }
        }
        std::string token(m_text.substr(start, m_pos - start));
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
            m_pos = start;
            return Error("number out of range");
        }
        *out = Value::Double(d);
        return true;
    }

    std::string_view m_text;
    size_t m_pos = 0;
    std::string m_message;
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
    v.m_type = Type::kBool;
    v.m_bool = b;
    return v;
}

Value Value::Integer(int64_t i) {
    Value v;
    v.m_type = Type::kNumber;
    v.m_isInteger = true;
    v.m_integer = i;
    v.m_double = double(i);
    return v;
}

Value Value::Double(double d) {
    Value v;
    v.m_type = Type::kNumber;
    v.m_double = d;
    return v;
}

Value Value::String(std::string s) {
    Value v;
    v.m_type = Type::kString;
    v.m_string = std::move(s);
    return v;
}

Value Value::Array() {
    Value v;
    v.m_type = Type::kArray;
    return v;
}

Value Value::Object() {
    Value v;
    v.m_type = Type::kObject;
    return v;
}

double Value::AsDouble() const {
    return m_type == Type::kNumber ? m_double : 0;
}

const std::string& Value::AsString() const {
    return m_type == Type::kString ? m_string : kEmpty;
}

size_t Value::size() const {
    return m_type == Type::kArray ? m_items.size() : 0;
}

const Value& Value::operator[](size_t index) const {
    return m_type == Type::kArray && index < m_items.size() ? m_items[index] : kNullValue;
}

void Value::Append(Value v) {
    if (m_type == Type::kArray) {
        m_items.push_back(std::move(v));
    }
}

const Value* Value::Find(std::string_view key) const {
    if (m_type != Type::kObject) {
        return nullptr;
    }
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            return &m_items[i];
        }
    }
    return nullptr;
}

void Value::Set(std::string key, Value v) {
    if (m_type != Type::kObject) {
        return;
    }
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            m_items[i] = std::move(v);
            return;
        }
    }
    m_keys.push_back(std::move(key));
    m_items.push_back(std::move(v));
}

std::optional<Value> Parse(std::string_view text, std::string* error) {
    return Parser(text).Document(error);
}

namespace {

using simmac::FileStamp;
using simmac::Settled;
using simmac::StampClock;
using simmac::StampOf;

// The machine's documents are read at every device lookup; one whose stamp
// reads as at its last read, settled, is not read again.
struct KnownText {
    FileStamp stamp;
    std::string text;
};
constexpr off_t kMaxKnownText = 1 << 20;
constexpr size_t kMaxKnownTexts = 256;
std::mutex g_known_mutex;
std::map<std::string, KnownText>& KnownTexts() {
    static auto* texts = new std::map<std::string, KnownText>;
    return *texts;
}

// The value each document's text parsed to last: the same text parses to
// the same value, and the machine's few documents are parsed at every
// lookup.
struct ParsedText {
    std::string text;
    Value value;
};
std::mutex g_parsed_mutex;
std::map<std::string, ParsedText>& ParsedTexts() {
    static auto* parsed = new std::map<std::string, ParsedText>;
    return *parsed;
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path, std::string* error, bool* missing) {
    constexpr off_t kMaxFile = 16 << 20;
    if (missing) {
        *missing = false;
    }
    const int64_t taken = StampClock();
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (error) {
            *error = path + ": " + why;
        }
        return std::nullopt;
    };
    if (auto now = StampOf(path)) {
        std::lock_guard lock(g_known_mutex);
        auto known = KnownTexts().find(path);
        if (known != KnownTexts().end()) {
            if (known->second.stamp == *now) {
                return known->second.text;
            }
            KnownTexts().erase(known);
        }
    } else if (errno == ENOENT) {
        if (missing) {
            *missing = true;
        }
        // The system's text is looked up only for a caller that takes it.
        return error ? fail(std::string("cannot open: ") + std::strerror(ENOENT)) : std::nullopt;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (missing) {
            *missing = errno == ENOENT;
        }
        return error ? fail(std::string("cannot open: ") + std::strerror(errno)) : std::nullopt;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
        ::close(fd);
        return fail("not a regular file of at most 16 MiB");
    }
    // Taken before the bytes are read: a write while they are read moves it.
    const auto stamp = StampOf(fd);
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
    if (stamp && Settled(*stamp, taken) && S_ISREG(st.st_mode) && st.st_size <= kMaxKnownText) {
        std::lock_guard lock(g_known_mutex);
        if (KnownTexts().size() >= kMaxKnownTexts) {
            KnownTexts().clear();
        }
        KnownTexts()[path] = KnownText{*stamp, text};
    }
    return text;
}

std::optional<Value> ParseFile(const std::string& path, std::string* error) {
    auto text = ReadFile(path, error);
    if (!text) {
        return std::nullopt;
    }
    if (text->size() <= size_t(kMaxKnownText)) {
        std::lock_guard lock(g_parsed_mutex);
        auto known = ParsedTexts().find(path);
        if (known != ParsedTexts().end() && known->second.text == *text) {
            return known->second.value;
        }
    }
    std::string why;
    auto v = Parse(*text, &why);
    if (!v) {
        if (error) {
            *error = path + ": " + why;
        }
        return std::nullopt;
    }
    if (text->size() <= size_t(kMaxKnownText)) {
        std::lock_guard lock(g_parsed_mutex);
        if (ParsedTexts().size() >= kMaxKnownTexts) {
            ParsedTexts().clear();
        }
        ParsedTexts()[path] = ParsedText{std::move(*text), *v};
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
