#include "cf/cf_url.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "cf/cf_object.h"
#include "cf/cf_string.h"

namespace plat {

namespace cf {

URL::URL(std::string text, const String* string, const URL* base)
    : Object(Kind::kURL, false), m_text(std::move(text)), m_string(string), m_base(base) {
    if (m_base) {
        m_base->Retain();
    }
}

URL::~URL() {
    m_string->Release();
    if (m_base) {
        m_base->Release();
    }
}

bool URL::Equals(const Object& other) const {
    if (other.kind() != Kind::kURL) {
        return false;
    }
    auto& o = static_cast<const URL&>(other);
    if (o.m_text != m_text || !o.m_base != !m_base) {
        return false;
    }
    return !m_base || m_base->Equals(*o.m_base);
}

CFHashCode URL::Hash() const {
    return std::hash<std::string>()(m_text);
}

}  // namespace cf

namespace {

using cf::URL;

// The five parts of a URL reference (RFC 3986, section 3).
struct Parts {
    std::string scheme;
    bool hasAuthority = false;
    std::string authority;
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    std::string fragment;
};

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsUnreserved(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(char c) {
    return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr;
}

// Characters a path segment may hold unescaped (and '/' between segments).
bool IsPathChar(char c) {
    return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/';
}

// A URL text holds only the characters RFC 3986 allows, with every '%'
// starting an escape, and at most one '#'.
bool IsValidText(std::string_view s) {
    bool fragment = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) {
                return false;
            }
            if (HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
                return false;
            }
            i += 2;
            continue;
        }
        if (c == '#') {
            if (fragment) {
                return false;
            }
            fragment = true;
            continue;
        }
        if (c == 0 || (!IsUnreserved(c) && !IsSubDelim(c) && !std::strchr(":/?[]@", c))) {
            return false;
        }
    }
    return true;
}

Parts Split(std::string_view s) {
    Parts p;
    size_t i = 0;
    if (!s.empty() && IsAlpha(s[0])) {
        size_t j = 1;
        while (j < s.size() &&
               (IsAlpha(s[j]) || IsDigit(s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.')) {
            ++j;
        }
        if (j < s.size() && s[j] == ':') {
            p.scheme = std::string(s.substr(0, j));
            i = j + 1;
        }
    }
    if (s.substr(i, 2) == "//") {
        size_t end = s.find_first_of("/?#", i + 2);
        end = end == std::string_view::npos ? s.size() : end;
        p.hasAuthority = true;
        p.authority = std::string(s.substr(i + 2, end - i - 2));
        i = end;
    }
    size_t end = s.find_first_of("?#", i);
    end = end == std::string_view::npos ? s.size() : end;
    p.path = std::string(s.substr(i, end - i));
    i = end;
    if (i < s.size() && s[i] == '?') {
        end = s.find('#', i);
        end = end == std::string_view::npos ? s.size() : end;
        p.hasQuery = true;
        p.query = std::string(s.substr(i + 1, end - i - 1));
        i = end;
    }
    if (i < s.size() && s[i] == '#') {
        p.hasFragment = true;
        p.fragment = std::string(s.substr(i + 1));
    }
    return p;
}

std::string Compose(const Parts& p) {
    std::string s;
    if (!p.scheme.empty()) {
        s += p.scheme + ':';
    }
    if (p.hasAuthority) {
        s += "//" + p.authority;
    }
    s += p.path;
    if (p.hasQuery) {
        s += '?' + p.query;
    }
    if (p.hasFragment) {
        s += '#' + p.fragment;
    }
    return s;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            size_t next = in.find('/', 1);
            next = next == std::string::npos ? in.size() : next;
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// RFC 3986, section 5.2.2, strict.
Parts Resolve(const Parts& base, const Parts& ref) {
    Parts t;
    if (!ref.scheme.empty()) {
        t = ref;
        t.path = RemoveDotSegments(ref.path);
        return t;
    }
    t.scheme = base.scheme;
    t.hasFragment = ref.hasFragment;
    t.fragment = ref.fragment;
    if (ref.hasAuthority) {
        t.hasAuthority = true;
        t.authority = ref.authority;
        t.path = RemoveDotSegments(ref.path);
        t.hasQuery = ref.hasQuery;
        t.query = ref.query;
        return t;
    }
    t.hasAuthority = base.hasAuthority;
    t.authority = base.authority;
    if (ref.path.empty()) {
        t.path = base.path;
        t.hasQuery = ref.hasQuery || base.hasQuery;
        t.query = ref.hasQuery ? ref.query : base.query;
        return t;
    }
    if (ref.path[0] == '/') {
        t.path = RemoveDotSegments(ref.path);
    } else if (base.hasAuthority && base.path.empty()) {
        t.path = RemoveDotSegments("/" + ref.path);
    } else {
        size_t cut = base.path.rfind('/');
        std::string merged =
            cut == std::string::npos ? ref.path : base.path.substr(0, cut + 1) + ref.path;
        t.path = RemoveDotSegments(merged);
    }
    t.hasQuery = ref.hasQuery;
    t.query = ref.query;
    return t;
}

Parts AbsoluteParts(const URL* url) {
    Parts own = Split(url->text());
    if (!url->base() || !own.scheme.empty()) {
        return own;
    }
    return Resolve(AbsoluteParts(url->base()), own);
}

bool SchemeIs(const std::string& scheme, const char* name) {
    if (scheme.size() != std::strlen(name)) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if ((scheme[i] | 0x20) != name[i]) {
            return false;
        }
    }
    return true;
}

// Percent-decodes; false when the result holds a NUL.
bool Decode(std::string_view s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            char c = char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            if (c == 0) {
                return false;
            }
            *out += c;
            i += 2;
        } else {
            *out += s[i];
        }
    }
    return true;
}

// Escapes what a path may not hold. In a reference with no scheme a ':' in
// the first segment would read as one, so it is escaped there.
std::string EncodePath(std::string_view path, bool relative) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    bool firstSegment = relative;
    for (char c : path) {
        if (c == '/') {
            firstSegment = false;
        }
        if (IsPathChar(c) && !(c == ':' && firstSegment)) {
            out += c;
        } else {
            out += '%';
            out += kHex[uint8_t(c) >> 4];
            out += kHex[uint8_t(c) & 15];
        }
    }
    return out;
}

// The file-system form of a decoded path: no trailing '/' but for the root.
std::string FileSystemForm(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The file-system path of a URL's parts; false for another scheme or host.
bool FileSystemPath(const Parts& p, std::string* out) {
    if (!p.scheme.empty() && !SchemeIs(p.scheme, "file")) {
        return false;
    }
    if (p.hasAuthority && !p.authority.empty() && !SchemeIs(p.authority, "localhost")) {
        return false;
    }
    if (p.path.empty() || !Decode(p.path, out)) {
        return false;
    }
    *out = FileSystemForm(*out);
    return true;
}

CFStringRef MakeString(const std::string& text) {
    return CFStringCreateWithBytes(kCFAllocatorDefault,
                                   reinterpret_cast<const uint8_t*>(text.data()),
                                   CFIndex(text.size()), kCFStringEncodingUTF8, false);
}

// A URL of valid text; null when it is a file URL past the path limit.
CFURLRef Make(std::string text, const URL* base) {
    Parts own = Split(text);
    if (!own.scheme.empty()) {
        base = nullptr;
    }
    Parts whole = base ? Resolve(AbsoluteParts(base), own) : own;
    if (whole.scheme.empty() || SchemeIs(whole.scheme, "file")) {
        std::string path;
        if (Decode(whole.path, &path) &&
            CFIndex(FileSystemForm(path).size()) >= kCFURLMaxPathLength) {
            return nullptr;
        }
    }
    CFStringRef string = MakeString(text);
    if (!string) {
        return nullptr;
    }
    return new URL(std::move(text), string, base);
}

const URL* Get(CFURLRef url) {
    return cf::As<URL>(url, cf::Kind::kURL);
}

// The current directory as a directory file URL.
CFURLRef CurrentDirectory() {
    std::string cwd(4096, '\0');
    if (!getcwd(cwd.data(), cwd.size())) {
        return nullptr;
    }
    cwd.resize(std::strlen(cwd.c_str()));
    if (cwd.empty() || cwd[0] != '/') {
        return nullptr;
    }
    if (cwd.back() != '/') {
        cwd += '/';
    }
    return Make("file://" + EncodePath(cwd, false), nullptr);
}

CFURLRef FromPath(std::string_view path, bool isDirectory) {
    if (path.empty() || CFIndex(path.size()) >= kCFURLMaxPathLength ||
        path.find('\0') != std::string_view::npos) {
        return nullptr;
    }
    std::string text;
    if (path[0] == '/') {
        text = "file://" + EncodePath(path, false);
    } else {
        text = EncodePath(path, true);
    }
    if (isDirectory && text.back() != '/') {
        text += '/';
    }
    if (path[0] == '/') {
        return Make(std::move(text), nullptr);
    }
    CFURLRef cwd = CurrentDirectory();
    if (!cwd) {
        return nullptr;
    }
    CFURLRef url = Make(std::move(text), cwd);
    CFRelease(cwd);
    return url;
}

}  // namespace

CFTypeID CFURLGetTypeID() {
    return CFTypeID(cf::Kind::kURL);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const uint8_t* buffer,
                                                 CFIndex length, Boolean isDirectory) {
    if (!buffer || length <= 0) {
        return nullptr;
    }
    return FromPath(std::string_view(reinterpret_cast<const char*>(buffer), size_t(length)),
                    isDirectory);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle style,
                                       Boolean isDirectory) {
    const cf::String* s = cf::As<cf::String>(path, cf::Kind::kString);
    if (!s || style != kCFURLPOSIXPathStyle) {
        return nullptr;
    }
    return FromPath(s->utf8(), isDirectory);
}

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef text, CFURLRef base) {
    const cf::String* s = cf::As<cf::String>(text, cf::Kind::kString);
    if (!s || !IsValidText(s->utf8())) {
        return nullptr;
    }
    return Make(s->utf8(), Get(base));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, uint8_t* buffer,
                                         CFIndex maxLength) {
    const URL* u = Get(url);
    if (!buffer || maxLength <= 0) {
        return false;
    }
    buffer[0] = 0;
    if (!u) {
        return false;
    }
    std::string path;
    if (!FileSystemPath(resolveAgainstBase ? AbsoluteParts(u) : Split(u->text()), &path) ||
        CFIndex(path.size()) >= maxLength) {
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style) {
    const URL* u = Get(url);
    std::string path;
    if (!u || style != kCFURLPOSIXPathStyle || !Decode(Split(u->text()).path, &path)) {
        return nullptr;
    }
    return MakeString(FileSystemForm(path));
}

CFStringRef CFURLGetString(CFURLRef url) {
    const URL* u = Get(url);
    return u ? u->string() : nullptr;
}

CFURLRef CFURLGetBaseURL(CFURLRef url) {
    const URL* u = Get(url);
    return u ? u->base() : nullptr;
}

CFURLRef CFURLCopyAbsoluteURL(CFURLRef url) {
    const URL* u = Get(url);
    if (!u) {
        return nullptr;
    }
    if (!u->base()) {
        u->Retain();
        return u;
    }
    return Make(Compose(AbsoluteParts(u)), nullptr);
}

Boolean CFURLHasDirectoryPath(CFURLRef url) {
    const URL* u = Get(url);
    if (!u) {
        return false;
    }
    Parts own = Split(u->text());
    if (own.path.empty() && u->base() && !own.hasAuthority) {
        return CFURLHasDirectoryPath(u->base());
    }
    return !own.path.empty() && own.path.back() == '/';
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory) {
    const URL* u = Get(url);
    const cf::String* c = cf::As<cf::String>(pathComponent, cf::Kind::kString);
    if (!u || !c) {
        return nullptr;
    }
    Parts p = Split(u->text());
    bool relative = p.scheme.empty() && !p.hasAuthority && p.path.empty();
    if (!p.path.empty() && p.path.back() != '/') {
        p.path += '/';
    } else if (p.path.empty() && p.hasAuthority) {
        p.path = "/";
    }
    p.path += EncodePath(c->utf8(), relative);
    if (isDirectory && p.path.back() != '/') {
        p.path += '/';
    }
    return Make(Compose(p), u->base());
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
    const URL* u = Get(url);
    if (!u) {
        return nullptr;
    }
    std::string path = Split(u->text()).path;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path != "/") {
        size_t cut = path.rfind('/');
        if (cut != std::string::npos) {
            path.erase(0, cut + 1);
        }
    }
    std::string decoded;
    if (!Decode(path, &decoded)) {
        return nullptr;
    }
    return MakeString(decoded);
}

}  // namespace plat
