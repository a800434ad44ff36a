/*
 * Reads property lists, XML or binary, from memory or a file into CF values, and writes CF values
 * back in either form. The entry points at the end turn CF arguments into plain bytes; XML text
 * runs through Parser, a recursive-descent reader over one cursor, and Write does the reverse by
 * recursing over the value, while the binary form goes to the cf:: functions. Failure travels as a
 * null or false result with a text beside it, which the entry points turn into a CF string if the
 * caller gave a place for it. The values, data and error strings handed out are the caller's to
 * release.
 */
#include "cf/cf_plist.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/utf16.h"
#include "cf/cf.h"
#include "cf/cf_bplist.h"
#include "cf/cf_object.h"

namespace plat {

namespace {

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is taken to begin in March, so January and February belong to the year before and a
    // leap day falls at the very end, where it shifts no other day.
    y -= m <= 2;
    // An era is 400 years, 146097 days. Division truncates toward zero, so the -399 makes negative
    // years round down and keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Months count from March as 0. For 2001-01-01, y is 2000, era 5, yoe 0 and doy (153 * 10 + 2)
    // / 5 = 306, so the result is 5 * 146097 + 306 - 719468 = 11323 days.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ", the form property lists write, in UTC.
bool ParseDate(const std::string& text, double* at) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // %n stores the number of characters consumed but does not count in the result of sscanf, so
    // this stays 0 unless the closing Z matched too.
    int used = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2uZ%n", &y, &mo, &d, &h, &mi, &sec,
                    &used) != 6 ||
        used != 20 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) {
        return false;
    }
    // sscanf skips blanks before a number and takes a plus sign, so a month written " 1" or "+1"
    // gets this far; this pass refuses it. The 19 characters leave out the Z, checked above.
    for (char c : text.substr(0, 19)) {
        if (!std::isdigit(uint8_t(c)) && !std::strchr("-T:", c)) {
            return false;
        }
    }
    // 2001-01-01T00:00:00Z is 11323 days or 978307200 seconds after 1970, which the subtraction
    // brings to 0. A seconds field of 60 gives the first second of the next minute.
    int64_t days = DaysFromCivil(y, mo, d);
    *at = double(days * 86400 + h * 3600 + mi * 60 + sec) - kCFAbsoluteTimeIntervalSince1970;
    return true;
}

// Fractions are dropped downward, before 1970 too: -0.5 becomes 2000-12-31T23:59:59Z.
std::string FormatDate(double at) {
    double whole = std::floor(at + kCFAbsoluteTimeIntervalSince1970);
    // Converting a NaN, an infinity or a huge double to time_t would be undefined, so such times
    // are written as 1970-01-01T00:00:00Z.
    if (!std::isfinite(whole) || std::fabs(whole) > 1e14) {
        whole = 0;
    }
    time_t secs = time_t(whole);
    tm parts{};
    gmtime_r(&secs, &parts);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buf;
}

// Each step reads at m_pos and moves it past what it took. A step that fails returns null or
// false, mostly with the reason in m_error, and its callers give up in turn, releasing what they
// built, until Document reports through Fail. One object parses one text.
class Parser {
public:
    explicit Parser(std::string_view text) : m_s(text) {}

    // Returns the value with a reference for the caller, or null with *error filled; `error` must
    // not be null. The plist element is optional, so a bare <dict> is read as well, but once
    // opened it must be closed. Its attributes are not looked at.
    CFPropertyListRef Document(std::string* error) {
        if (m_s.substr(0, 3) == "\xEF\xBB\xBF") {
            m_pos = 3;
        }

        SkipMisc();
        bool wrapped = false;
        if (StartsTag("plist")) {
            std::string name;
            bool empty = false;
            if (!OpenTag(&name, &empty)) {
                return Fail(error);
            }
            if (empty) {
                m_error = "empty plist";
                return Fail(error);
            }
            wrapped = true;
        }
        SkipMisc();
        CFPropertyListRef v = Value(0);
        if (!v) {
            return Fail(error);
        }
        // From here on the value is owned, so each failure below has to release it before
        // returning.
        SkipMisc();
        if (wrapped && !CloseTag("plist")) {
            CFRelease(v);
            return Fail(error);
        }
        SkipMisc();
        // A terminating NUL that came along with the text ends it.
        while (m_pos < m_s.size() && m_s[m_pos] == '\0') {
            ++m_pos;
        }
        // Only blanks, comments and the like, then NULs, may follow the value; a second value
        // lands here.
        if (m_pos != m_s.size()) {
            CFRelease(v);
            m_error = "text after the document";
            return Fail(error);
        }
        return v;
    }

private:
    CFPropertyListRef Fail(std::string* error) {
        if (m_error.empty()) {
            m_error = "malformed property list";
        }
        // The line is counted only now, from the newlines before m_pos. That is why the steps
        // leave m_pos at the offending tag or entity when they fail.
        size_t line = 1;
        for (size_t i = 0; i < m_pos && i < m_s.size(); ++i) {
            line += m_s[i] == '\n';
        }
        *error = "line " + std::to_string(line) + ": " + m_error;
        return nullptr;
    }

    void SkipSpace() {
        while (m_pos < m_s.size() && (m_s[m_pos] == ' ' || m_s[m_pos] == '\t' ||
                                      m_s[m_pos] == '\n' || m_s[m_pos] == '\r')) {
            ++m_pos;
        }
    }

    // Blanks, the XML declaration, the document type and comments.
    void SkipMisc() {
        for (;;) {
            SkipSpace();
            std::string_view rest = m_s.substr(m_pos);
            size_t end = std::string_view::npos;
            if (rest.substr(0, 2) == "<?") {
                end = rest.find("?>");
                end = end == std::string_view::npos ? end : end + 2;
            } else if (rest.substr(0, 4) == "<!--") {
                // The search starts behind the opening four characters, so that the dashes of
                // "<!-->" do not serve as the end of the comment too.
                end = rest.find("-->", 4);
                end = end == std::string_view::npos ? end : end + 3;
            } else if (rest.substr(0, 9) == "<!DOCTYPE") {
                end = rest.find('>');
                end = end == std::string_view::npos ? end : end + 1;
            } else {
                return;
            }
            // An unterminated piece swallows the rest of the text. The caller then finds no
            // element or closing tag there and fails.
            if (end == std::string_view::npos) {
                m_pos = m_s.size();
                return;
            }
            m_pos += end;
        }
    }

    bool StartsTag(std::string_view name) const {
        std::string_view rest = m_s.substr(m_pos);
        // The + 2 covers the '<' and one character after the name, which the test below reads.
        // That character must end the name, so "<plists>" does not pass for "plist".
        if (rest.size() < name.size() + 2 || rest[0] != '<' ||
            rest.substr(1, name.size()) != name) {
            return false;
        }
        char c = rest[name.size() + 1];
        return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // "<name attrs>" or "<name/>".
    bool OpenTag(std::string* name, bool* empty) {
        if (m_pos >= m_s.size() || m_s[m_pos] != '<') {
            m_error = "expected an element";
            return false;
        }
        size_t end = m_s.find('>', m_pos);
        if (end == std::string_view::npos) {
            m_error = "unterminated tag";
            return false;
        }
        std::string_view tag = m_s.substr(m_pos + 1, end - m_pos - 1);
        *empty = !tag.empty() && tag.back() == '/';
        // The slash goes before the name is cut, so "<true/>" and "<true />" both give "true" with
        // *empty set.
        if (*empty) {
            tag.remove_suffix(1);
        }
        size_t n = 0;
        while (n < tag.size() && tag[n] != ' ' && tag[n] != '\t' && tag[n] != '\n' &&
               tag[n] != '\r') {
            ++n;
        }
        *name = std::string(tag.substr(0, n));
        // A closing tag is refused here. In "<dict><key>a</key></dict>" the value is missing, and
        // Value meets "/dict" at this point.
        if (name->empty() || (*name)[0] == '/' || (*name)[0] == '!') {
            m_error = "expected an element";
            return false;
        }
        m_pos = end + 1;
        return true;
    }

    bool CloseTag(std::string_view name) {
        SkipComments();
        // The '>' is left out because blanks may stand before it; the loop below skips them, and
        // "</dictionary>" still fails for "dict".
        std::string want = "</" + std::string(name);
        if (m_s.substr(m_pos, want.size()) != want) {
            m_error = "expected " + want + ">";
            return false;
        }
        size_t p = m_pos + want.size();
        while (p < m_s.size() &&
               (m_s[p] == ' ' || m_s[p] == '\t' || m_s[p] == '\n' || m_s[p] == '\r')) {
            ++p;
        }
        if (p >= m_s.size() || m_s[p] != '>') {
            m_error = "expected " + want + ">";
            return false;
        }
        m_pos = p + 1;
        return true;
    }

    void SkipComments() {
        for (;;) {
            SkipSpace();
            if (m_s.substr(m_pos, 4) != "<!--") {
                return;
            }
            size_t end = m_s.find("-->", m_pos + 4);
            m_pos = end == std::string_view::npos ? m_s.size() : end + 3;
        }
    }

    // Character data up to the next tag, with entities and CDATA decoded.
    bool Text(const std::string& element, std::string* out) {
        // Starts just after the opening tag and, on success, has consumed the closing tag of
        // `element` as well. Any other tag inside the text makes CloseTag fail, so text elements
        // cannot nest.
        out->clear();
        for (;;) {
            if (m_pos >= m_s.size()) {
                m_error = "unterminated <" + element + ">";
                return false;
            }
            char c = m_s[m_pos];
            if (c == '<') {
                if (m_s.substr(m_pos, 9) == "<![CDATA[") {
                    size_t end = m_s.find("]]>", m_pos + 9);
                    if (end == std::string_view::npos) {
                        m_error = "unterminated CDATA";
                        return false;
                    }
                    // CDATA is copied as it stands: an "&lt;" in it remains four characters.
                    out->append(m_s.substr(m_pos + 9, end - m_pos - 9));
                    m_pos = end + 3;
                    continue;
                }
                if (m_s.substr(m_pos, 4) == "<!--") {
                    SkipComments();
                    continue;
                }
                return CloseTag(element);
            }
            if (c == '&') {
                size_t end = m_s.find(';', m_pos);
                // The limit keeps a stray '&' from pairing with a semicolon much further on.
                if (end == std::string_view::npos || end - m_pos > 12) {
                    m_error = "bad entity";
                    return false;
                }
                std::string_view e = m_s.substr(m_pos + 1, end - m_pos - 1);
                if (e == "lt") {
                    out->push_back('<');
                } else if (e == "gt") {
                    out->push_back('>');
                } else if (e == "amp") {
                    out->push_back('&');
                } else if (e == "quot") {
                    out->push_back('"');
                } else if (e == "apos") {
                    out->push_back('\'');
                } else if (e.size() > 1 && e[0] == '#') {
                    // "&#65;" and "&#x41;" both give "A". Zero, values above 0x10FFFF and
                    // surrogates are refused, since they have no place in the UTF-8 text built
                    // here.
                    bool hex = e[1] == 'x' || e[1] == 'X';
                    std::string digits(e.substr(hex ? 2 : 1));
                    char* stop = nullptr;
                    unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
                    if (digits.empty() || *stop || cp == 0 || cp > 0x10FFFF ||
                        base::IsSurrogate(uint32_t(cp))) {
                        m_error = "bad character reference";
                        return false;
                    }
                    base::AppendUtf8(out, char32_t(cp));
                } else {
                    m_error = "unknown entity &" + std::string(e) + ";";
                    return false;
                }
                m_pos = end + 1;
                continue;
            }
            out->push_back(c);
            ++m_pos;
        }
    }

    // Apple's readers skip white space anywhere and take the padding as
    // optional, but nothing may follow it.
    static bool Base64(const std::string& in, std::string* out) {
        base::Base64Bits bits;
        int pad = 0;
        for (char c : in) {
            const int v = base::Base64Value(c);
            if (c == '=') {
                ++pad;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                continue;
            }
            // A character outside the alphabet, or a digit after '=' as in "QQ==QQ==", fails the
            // whole element. On failure `out` may hold some bytes, which the caller drops.
            if (v < 0 || pad) {
                return false;
            }
            uint8_t byte;
            if (bits.Add(v, &byte)) {
                out->push_back(char(byte));
            }
        }
        return pad <= 2;
    }

    // Reads one element and returns it with a reference the caller owns, or null with the cursor
    // near the fault. The root has depth 0 and each container adds one; the limit bounds the
    // recursion, and with it the stack that nested input can use.
    CFPropertyListRef Value(int depth) {
        if (depth >= kPropertyListMaxDepth) {
            m_error = "nesting too deep";
            return nullptr;
        }
        SkipComments();
        std::string name;
        bool empty = false;
        if (!OpenTag(&name, &empty)) {
            return nullptr;
        }
        if (name == "dict") {
            return Dict(depth, empty);
        }
        if (name == "array") {
            return Array(depth, empty);
        }
        if (name == "true" || name == "false") {
            if (!empty && !CloseTag(name)) {
                return nullptr;
            }
            // The two booleans are shared constants. The retain gives the caller a reference to
            // release, as for freshly created values.
            return CFRetain(name == "true" ? kCFBooleanTrue : kCFBooleanFalse);
        }
        // The remaining elements hold plain text. An empty tag leaves it empty, which makes an
        // empty string or data but fails for integer, real and date.
        std::string text;
        if (!empty && !Text(name, &text)) {
            return nullptr;
        }
        if (name == "string") {
            CFStringRef s =
                CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                        CFIndex(text.size()), kCFStringEncodingUTF8, false);
            if (!s) {
                m_error = "a string that is not UTF-8";
            }
            return s;
        }
        if (name == "integer") {
            return Integer(text);
        }
        if (name == "real") {
            char* stop = nullptr;
            double d = std::strtod(text.c_str(), &stop);
            // The whole text must be used up, so "1.5x" and trailing blanks fail. strtod also
            // takes "inf" and "nan", the forms Write prints for such numbers.
            if (text.empty() || *stop) {
                m_error = "bad real \"" + text + "\"";
                return nullptr;
            }
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
        }
        if (name == "data") {
            std::string bytes;
            if (!Base64(text, &bytes)) {
                m_error = "bad base64 data";
                return nullptr;
            }
            return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                CFIndex(bytes.size()));
        }
        if (name == "date") {
            double at = 0;
            if (!ParseDate(text, &at)) {
                m_error = "bad date \"" + text + "\"";
                return nullptr;
            }
            return CFDateCreate(nullptr, at);
        }
        m_error = "unknown element <" + name + ">";
        return nullptr;
    }

    // Takes blanks around the number, one sign and a 0x prefix: "-0x10" gives -16. The sign is
    // split off first, so the digits are read as an unsigned magnitude and the full 64-bit range
    // fits.
    CFPropertyListRef Integer(const std::string& text) {
        std::string t = text;
        while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t')) {
            t.pop_back();
        }
        size_t i = 0;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t')) {
            ++i;
        }
        t = t.substr(i);
        bool negative = !t.empty() && t[0] == '-';
        std::string digits = !t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits = digits.substr(2);
        }
        if (digits.empty()) {
            m_error = "bad integer \"" + text + "\"";
            return nullptr;
        }
        errno = 0;
        char* stop = nullptr;
        unsigned long long u = std::strtoull(digits.c_str(), &stop, base);
        // strtoull accepts a sign of its own, so without the last two tests "--5" would pass. A
        // bare "0x" is too short for the hex branch and stops at the x.
        if (*stop || errno == ERANGE || digits[0] == '-' || digits[0] == '+') {
            m_error = "bad integer \"" + text + "\"";
            return nullptr;
        }
        if (negative) {
            if (u > 9223372036854775808ull) {
                m_error = "integer out of range";
                return nullptr;
            }
            // The magnitude 2^63 does not fit int64_t, so it cannot be cast and negated like the
            // others and is mapped to INT64_MIN directly.
            int64_t v = u == 9223372036854775808ull ? INT64_MIN : -int64_t(u);
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        // 18446744073709551615, for example, is stored as -1.
        if (u > uint64_t(INT64_MAX)) {
            // Unsigned 64-bit values keep their bits, as on macOS.
            int64_t v = int64_t(u);
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        int64_t v = int64_t(u);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }

    // Reads keys and values in turn up to the closing tag. Each break means failure with the
    // reason already set, and leads to the one release of the unfinished dictionary at the end.
    CFPropertyListRef Dict(int depth, bool empty) {
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (empty) {
            return d;
        }
        for (;;) {
            SkipComments();
            if (m_s.substr(m_pos, 2) == "</") {
                if (!CloseTag("dict")) {
                    break;
                }
                return d;
            }
            std::string name;
            bool key_empty = false;
            if (!OpenTag(&name, &key_empty)) {
                break;
            }
            if (name != "key") {
                m_error = "expected <key> in <dict>";
                break;
            }
            std::string key;
            if (!key_empty && !Text("key", &key)) {
                break;
            }
            CFStringRef k =
                CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                                        CFIndex(key.size()), kCFStringEncodingUTF8, false);
            if (!k) {
                m_error = "a key that is not UTF-8";
                break;
            }
            CFPropertyListRef v = Value(depth + 1);
            if (!v) {
                CFRelease(k);
                break;
            }
            // A repeated key fails the document instead of replacing the earlier value. By now
            // both key and value are owned here and must be released.
            if (CFDictionaryContainsKey(d, k)) {
                m_error = "key \"" + key + "\" twice";
                CFRelease(k);
                CFRelease(v);
                break;
            }
            CFDictionarySetValue(d, k, v);
            // The dictionary retains what it stores, so the references from creation are given up
            // here; otherwise both would leak.
            CFRelease(k);
            CFRelease(v);
        }
        CFRelease(d);
        return nullptr;
    }

    CFPropertyListRef Array(int depth, bool empty) {
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        if (empty) {
            return a;
        }
        for (;;) {
            SkipComments();
            if (m_s.substr(m_pos, 2) == "</") {
                if (!CloseTag("array")) {
                    break;
                }
                return a;
            }
            CFPropertyListRef v = Value(depth + 1);
            if (!v) {
                break;
            }
            CFArrayAppendValue(a, v);
            // The array holds its own reference by now.
            CFRelease(v);
        }
        CFRelease(a);
        return nullptr;
    }

    // A view, not a copy: the text must outlive the parser. m_pos never passes its end, which
    // substr relies on, as it throws for a start beyond the size.
    std::string_view m_s;
    size_t m_pos = 0;
    std::string m_error;
};

// Enough for text between tags; quotes need no escape there, so this does not suit attribute
// values.
void Escape(std::string* out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '&':
                *out += "&amp;";
                break;
            default:
                out->push_back(c);
        }
    }
}

std::string Utf8(CFStringRef s) {
    return CFStringGetUTF8(s);
}

// Appends `v` as XML, one tab per level. On failure *out keeps what was written so far and must be
// thrown away. The depth limit matches the reader's, so nesting written here can be read back, and
// it also ends the recursion for a container that holds itself.
bool Write(CFTypeRef v, int depth, std::string* out, std::string* error) {
    if (depth >= kPropertyListMaxDepth) {
        *error = "nesting too deep";
        return false;
    }
    std::string indent(size_t(depth), '\t');
    CFTypeID t = CFGetTypeID(v);
    if (t == CFStringGetTypeID()) {
        *out += indent + "<string>";
        Escape(out, Utf8(static_cast<CFStringRef>(v)));
        *out += "</string>\n";
    } else if (t == CFBooleanGetTypeID()) {
        *out += indent + (v == kCFBooleanTrue ? "<true/>\n" : "<false/>\n");
    } else if (t == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(v);
        char buf[64];
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            // Seventeen significant digits bring back the same double on reading: 0.1 is written
            // as 0.10000000000000001. A real of 1 prints as "1" and stays a real through its
            // element name.
            std::snprintf(buf, sizeof buf, "%.17g", d);
            *out += indent + "<real>" + buf + "</real>\n";
        } else {
            int64_t i = 0;
            CFNumberGetValue(n, kCFNumberSInt64Type, &i);
            std::snprintf(buf, sizeof buf, "%" PRId64, i);
            *out += indent + "<integer>" + buf + "</integer>\n";
        }
    } else if (t == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(v);
        *out += indent + "<data>" +
                base::Base64Encode(CFDataGetBytePtr(d), size_t(CFDataGetLength(d))) + "</data>\n";
    } else if (t == CFDateGetTypeID()) {
        *out += indent + "<date>" + FormatDate(CFDateGetAbsoluteTime(static_cast<CFDateRef>(v))) +
                "</date>\n";
    } else if (t == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(v);
        *out += indent + "<array>\n";
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            if (!Write(CFArrayGetValueAtIndex(a, i), depth + 1, out, error)) {
                return false;
            }
        }
        *out += indent + "</array>\n";
    } else if (t == CFDictionaryGetTypeID()) {
        auto d = static_cast<CFDictionaryRef>(v);
        CFIndex n = CFDictionaryGetCount(d);
        const void** keys = new const void*[size_t(n) + 1];
        const void** values = new const void*[size_t(n) + 1];
        CFDictionaryGetKeysAndValues(d, keys, values);
        *out += indent + "<dict>\n";
        // Failures in the loop go through `ok` instead of returning, so that both arrays are freed
        // first.
        bool ok = true;
        for (CFIndex i = 0; ok && i < n; ++i) {
            if (CFGetTypeID(keys[i]) != CFStringGetTypeID()) {
                *error = "a dictionary key that is not a string";
                ok = false;
                break;
            }
            *out += indent + "\t<key>";
            Escape(out, Utf8(static_cast<CFStringRef>(keys[i])));
            *out += "</key>\n";
            // The value's own indent, one level deeper, lines it up with its key.
            ok = Write(values[i], depth + 1, out, error);
        }
        delete[] keys;
        delete[] values;
        if (!ok) {
            return false;
        }
        *out += indent + "</dict>\n";
    } else {
        *error = "not a property-list value";
        return false;
    }
    return true;
}

CFStringRef NewError(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

}  // namespace

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, CFStringRef* error) {
    // Cleared first, so after the call a non-null *error means failure. The option flags have no
    // effect here.
    if (error) {
        *error = nullptr;
    }
    if (!data) {
        if (error) {
            *error = NewError("no data");
        }
        return nullptr;
    }
    // Looks straight into the bytes of `data`, which must stay unchanged during the call. The
    // binary form is tested for first, and everything else is taken as XML.
    std::string_view text(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                          size_t(CFDataGetLength(data)));
    std::string why;
    bool binary = cf::IsBinaryPropertyList(text);
    CFPropertyListRef v =
        binary ? cf::ReadBinaryPropertyList(text, &why) : Parser(text).Document(&why);
    if (!v && error) {
        *error = NewError(why);
    }
    // *format is written only on success; after a failure it keeps the caller's value.
    if (v && format) {
        *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    }
    return v;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef list,
                                   CFPropertyListFormat format, CFOptionFlags, CFStringRef* error) {
    if (error) {
        *error = nullptr;
    }
    std::string why;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    if (format == kCFPropertyListBinaryFormat_v1_0 && list) {
        std::vector<uint8_t> bytes;
        // If the writer fails, control drops to the error report at the end with `why` filled in.
        if (cf::WriteBinaryPropertyList(list, &bytes, &why)) {
            return CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
        }
    } else if (format != kCFPropertyListXMLFormat_v1_0) {
        why = "only XML and binary property lists are written";
    } else if (list && Write(list, 0, &out, &why)) {
        out += "</plist>\n";
        return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(out.data()),
                            CFIndex(out.size()));
    } else if (!list) {
        why = "no value";
    }
    if (error) {
        *error = NewError(why);
    }
    return nullptr;
}

// Only an open failure names the path in its message; parse errors give the line alone.
CFPropertyListRef CFPropertyListCreateFromFile(const char* path, CFStringRef* error) {
    if (error) {
        *error = nullptr;
    }
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        if (error) {
            *error = NewError(std::string(path ? path : "(null)") + ": " + std::strerror(errno));
        }
        return nullptr;
    }
    std::string text;
    char buf[65536];
    size_t n;
    // Property lists this layer reads are small; 16 MiB bounds a stray file.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (16u << 20)) {
        // Each round adds at most 64 KiB, so 256 full rounds reach the bound. One more round may
        // read, but its bytes are not kept.
        text.append(buf, n);
    }
    std::fclose(f);
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), CFIndex(text.size()));
    CFPropertyListRef v = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, error);
    CFRelease(data);
    return v;
}

}  // namespace plat
