/*
 * Builds the text of the chat page and gives files with non-ASCII paths an ASCII-only URL.
 * chatPage copies a cached template and puts the sign-in section, or nothing, in place of its
 * placeholder; a token of the wrong shape yields no page at all. The claim readers decode the same
 * token but look only at its second part. For files, asciiSafeFileURL turns a URL into a path, has
 * a ChatAliasFolder link to it under an encoded name, and turns the link's path back into a URL,
 * which works only while that folder object lives.
 */
#include "app/support/zendesk_chat_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/service/link_url.h"
#include "app/service/support_links.h"
#include "base/base64.h"
#include "libc/confstr.h"

namespace app {

namespace {

constexpr char kScriptPath[] = "/ekr/snippet.js";
constexpr char kLoginPlaceholder[] = "$loginSection";
// The quotes are part of the placeholder because the JSON string that replaces it brings its own;
// replacing the bare name would double them.
constexpr char kTokenPlaceholder[] = "\"$jwt\"";
// NAME_MAX of the file systems the aliases live on.
constexpr size_t kMaxNameBytes = 255;
// Longer extensions, or ones that are not ASCII, go into the encoded name.
constexpr size_t kMaxExtensionBytes = 32;

std::string JoinLines(std::initializer_list<std::string> lines) {
    std::string text;
    bool first = true;
    for (const std::string& line : lines) {
        if (!first) {
            text += '\n';
        }
        first = false;
        text += line;
    }
    return text;
}

// The order matters: the snippet's script defines zE, which the sign-in section and both event
// scripts call as they run. The names closeHandler and unreadHandler must match the message
// handlers registered with the web view, or the postMessage calls fail.
std::string BuildTemplate(const std::string& keyedScript) {
    return JoinLines({
        "<html>",
        "<head>",
        "<script id=\"ze-snippet\" src=\"" + keyedScript + "\">",
        "</script>",
        kLoginPlaceholder,
        "<script type=\"text/javascript\">",
        "zE(\"messenger:on\", \"close\", function () {",
        "  window.webkit.messageHandlers.closeHandler.postMessage(\"\");",
        "})",
        "</script>",
        "<script type=\"text/javascript\">",
        "zE(\"messenger:on\", \"unreadMessages\", function (count) {",
        "    window.webkit.messageHandlers.unreadHandler.postMessage(count);",
        "})",
        "</script>",
        "</head>",
        "<body>",
        "</body>",
        "</html>",
    });
}

void ReplaceFirst(std::string& text, std::string_view what, const std::string& with) {
    const size_t at = text.find(what);
    if (at != std::string::npos) {
        text.replace(at, what.size(), with);
    }
}

// Quotes, backslash, "<" and "$" are not among these, so a text that passes can neither end the
// script's string nor contain a placeholder.
bool IsTokenLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool IsAscii(std::string_view text) {
    // The unsigned type matters: with a signed char, a byte such as 0xC3 would be negative and
    // pass as ASCII.
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// FNV-1a, 64 bits: only to keep cut names apart, not for security.
std::string HashHex(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Sixteen hex digits and the terminator; the zero padding gives each hash the same length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string UserTempFolder() {
    char buf[1024];
    const size_t n = plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
    // confstr returns the size needed including the terminator, or 0 on failure; a size above the
    // buffer's means the path was cut and would name another folder.
    if (n == 0 || n > sizeof buf) {
        return std::string();
    }
    return buf;
}

}  // namespace

std::string widgetScriptURL() {
    const std::string base = Zendesk::widgetBaseURL();
    // Without a base address the result is empty rather than a bare path, and keyedWidgetScriptURL
    // passes the empty result on.
    return base.empty() ? std::string() : base + kScriptPath;
}

std::string keyedWidgetScriptURL() {
    const std::string script = widgetScriptURL();
    return script.empty() ? std::string() : script + "?key=" + Zendesk::widgetKey();
}

bool isWidgetURL(std::string_view url) {
    const std::optional<LinkURL> base = LinkURL::parse(Zendesk::widgetBaseURL());
    const std::optional<LinkURL> candidate = LinkURL::parse(url);
    // Compares parsed origins, not text prefixes, so a longer host name that merely begins like
    // the widget's is refused. If either side does not parse, the answer is false.
    return base && candidate && candidate->hasAuthority() && base->sameOrigin(*candidate);
}

const std::string& chatPageTemplate() {
    // Made once per setting: the same text for the life of the process
    // unless the widget's settings change under it.
    static std::mutex lock;
    static std::string keyed;
    static std::string page;
    std::lock_guard guard(lock);
    const std::string now = keyedWidgetScriptURL();
    // The empty check covers the first call: keyed starts empty, so with no widget address set it
    // would equal now and the page would never be built.
    if (page.empty() || now != keyed) {
        keyed = now;
        page = BuildTemplate(keyed);
    }
    return page;
}

const std::string& chatSignInSectionTemplate() {
    static const std::string section = JoinLines({
        "<script type=\"text/javascript\">",
        "  zE('messenger', 'loginUser', function (callback) {",
        "    callback(\"$jwt\");",
        "  });",
        "</script>",
    });
    return section;
}

// Counts the letters since the last dot. "a.b." passes with an empty third part; "a.b" fails with
// one dot, "a..c" on the empty second part, "a.b.c.d" at the third dot.
bool isMessagingToken(std::string_view token) {
    size_t part = 0;
    size_t length = 0;
    for (char c : token) {
        if (c == '.') {
            if (length == 0 || part == 2) {
                return false;
            }
            ++part;
            length = 0;
        } else if (IsTokenLetter(c)) {
            ++length;
        } else {
            return false;
        }
    }
    return part == 2;
}

std::optional<std::string> chatPage(const std::optional<std::string>& token) {
    // A copy, because the template is shared and must keep its placeholder for the next page.
    std::string page = chatPageTemplate();
    if (!token) {
        ReplaceFirst(page, kLoginPlaceholder, std::string());
        return page;
    }
    if (!isMessagingToken(*token)) {
        return std::nullopt;
    }
    // As a JSON string; for a text of the token's shape that is the token
    // in quotes.
    std::string section = chatSignInSectionTemplate();
    ReplaceFirst(section, kTokenPlaceholder,
                 plat::json::Write(plat::json::Value::String(*token), 0));
    ReplaceFirst(page, kLoginPlaceholder, section);
    return page;
}

std::optional<plat::json::Value> decodeJWTPayload(std::string_view token) {
    const size_t first = token.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = token.substr(first + 1);
    // With no second dot, find gives npos and the whole rest is taken, so this accepts texts that
    // isMessagingToken refuses.
    std::string part(rest.substr(0, rest.find('.')));
    for (char& c : part) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    // Tokens leave the padding out, so it is put back up to a multiple of four: 6 letters get
    // "==", 7 get "=", 8 get nothing.
    while (part.size() % 4 != 0) {
        part += '=';
    }
    std::vector<uint8_t> raw;
    if (!base::Base64Decode(part, &raw)) {
        return std::nullopt;
    }
    const std::string bytes(raw.begin(), raw.end());
    std::string error;
    std::optional<plat::json::Value> payload = plat::json::Parse(bytes, &error);
    if (!payload || !payload->IsObject()) {
        return std::nullopt;
    }
    return payload;
}

std::optional<double> jwtNumericClaim(std::string_view token, std::string_view claim) {
    const std::optional<plat::json::Value> payload = decodeJWTPayload(token);
    if (!payload) {
        return std::nullopt;
    }
    const plat::json::Value* value = payload->Find(claim);
    // A number written as a JSON string, such as "exp":"1700", counts as no number.
    if (value == nullptr || !value->IsNumber()) {
        return std::nullopt;
    }
    return value->AsDouble();
}

std::string base64NoPadding(std::string_view bytes, bool urlAlphabet) {
    std::string out = base::Base64Encode(bytes.data(), bytes.size());
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    if (urlAlphabet) {
        for (char& c : out) {
            if (c == '+') {
                c = '-';
            } else if (c == '/') {
                c = '_';
            }
        }
    }
    return out;
}

std::string asciiAliasName(std::string_view fileName) {
    std::string_view base = fileName;
    std::string_view extension;
    const size_t dot = fileName.rfind('.');
    // A leading dot starts no extension, and a trailing one has nothing after it; in both cases
    // the whole name is encoded.
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < fileName.size()) {
        std::string_view candidate = fileName.substr(dot + 1);
        if (IsAscii(candidate) && candidate.size() <= kMaxExtensionBytes) {
            base = fileName.substr(0, dot);
            extension = candidate;
        }
    }
    // The URL alphabet has no "/", which makeAlias would refuse. For example, "é.pdf" in UTF-8 has
    // the base bytes C3 A9 and becomes "w6k.pdf".
    std::string encoded = base64NoPadding(base, true);
    // Cannot wrap below zero, as the extension has at most 32 bytes. For "pdf" the room is 251
    // letters, so a base name of 189 bytes, which encodes to 252, is the first to be cut.
    const size_t room = kMaxNameBytes - 1 - extension.size();
    if (encoded.size() > room) {
        const std::string hash = HashHex(base);
        // For "pdf" this keeps 234 letters, then "-" and 16 hash digits: 251, and 255 with ".pdf".
        encoded = encoded.substr(0, room - hash.size() - 1) + "-" + hash;
    }
    return encoded + "." + std::string(extension);
}

ChatAliasFolder::~ChatAliasFolder() {
    for (const std::string& link : m_links) {
        struct stat st {};
        // lstat looks at the entry itself, not its target, so only something that is still a link
        // is removed. Links go before folders because rmdir fails on a folder that is not empty.
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            ::unlink(link.c_str());
        }
    }
    // Innermost first; rmdir leaves a folder that something else filled.
    for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) {
        ::rmdir(it->c_str());
    }
}

bool ChatAliasFolder::ensureFolder() {
    if (!m_path.empty()) {
        return true;
    }
    const std::string temp = UserTempFolder();
    if (temp.empty()) {
        return false;
    }
    std::string pattern = temp + (temp.back() == '/' ? "" : "/") + "chat-files.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    // Set only after mkdtemp succeeded, so a failed attempt is repeated at the next alias. The
    // outer folder enters m_folders first and is therefore removed last.
    m_path = pattern;
    m_folders.push_back(m_path);
    return true;
}

std::optional<std::string> ChatAliasFolder::makeAlias(const std::string& name,
                                                      const std::string& target) {
    // The name must be a single path component, or the link would land outside its folder.
    // ensureFolder comes last, so a refused name creates nothing.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        !ensureFolder()) {
        return std::nullopt;
    }
    std::string folder = m_path + "/XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        return std::nullopt;
    }
    // Recorded before the link is made, so that the folder is still cleaned up if symlink fails.
    m_folders.push_back(folder);
    const std::string link = folder + "/" + name;
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return std::nullopt;
    }
    m_links.push_back(link);
    return link;
}

std::optional<std::string> filePathFromURL(std::string_view fileURL) {
    constexpr std::string_view kScheme = "file:";
    if (fileURL.size() < kScheme.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(fileURL[i])) != kScheme[i]) {
            return std::nullopt;
        }
    }
    std::string_view rest = fileURL.substr(kScheme.size());
    if (rest.substr(0, 2) == "//") {
        // An authority: none, or this host by name.
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") {
            return std::nullopt;
        }
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest.front() != '/') {
        return std::nullopt;
    }
    // Cut before decoding: an escaped "%3F" or "%23" belongs to the file name, while a bare "?" or
    // "#" ends the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::optional<std::string> decoded = PercentDecode(rest);
    // A decoded zero byte would end the path early in calls that take C strings, and so name
    // another file.
    if (!decoded || decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return decoded;
}

std::string fileURLFromPath(std::string_view path) {
    std::string url = "file://";
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        url += PercentEncode(path.substr(start, end - start));
        if (end < path.size()) {
            url += '/';
        }
        start = end + 1;
    }
    return url;
}

std::optional<std::string> asciiSafeFileURL(const std::string& fileURL, ChatAliasFolder& folder) {
    const std::optional<std::string> path = filePathFromURL(fileURL);
    if (!path || path->empty() || path->front() != '/') {
        return std::nullopt;
    }
    // Tests the decoded path, since an escaped URL is ASCII even when its path is not. Such a URL
    // is returned unchanged, whether or not the file exists.
    if (IsAscii(*path)) {
        return fileURL;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::string_view name = *path;
    while (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    // Only the last component is encoded, even when just a parent folder is not ASCII: "a.pdf" in
    // such a folder becomes "YQ.pdf".
    name = name.substr(name.rfind('/') + 1);
    if (name.empty()) {
        return std::nullopt;
    }
    const std::optional<std::string> alias = folder.makeAlias(asciiAliasName(name), *path);
    // The alias name is ASCII by construction, but the temporary folder's path in front of it
    // might not be.
    if (!alias || !IsAscii(*alias)) {
        return std::nullopt;
    }
    return fileURLFromPath(*alias);
}

}  // namespace app
