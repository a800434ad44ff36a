#include "app/service/link_url.h"

#include <cctype>

namespace app {

namespace {

bool IsAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool IsUnreserved(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Every character is one `allowed` accepts or a complete %XX.
template <class Allowed>
bool Valid(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool PathChar(char c) {
    return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/';
}
bool QueryChar(char c) {
    return PathChar(c) || c == '?';
}
bool UserInfoChar(char c) {
    return IsUnreserved(c) || IsSubDelim(c) || c == ':';
}
bool RegNameChar(char c) {
    return IsUnreserved(c) || IsSubDelim(c);
}
bool IpLiteralChar(char c) {
    return IsHex(c) || c == ':' || c == '.' || IsUnreserved(c) || IsSubDelim(c);
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

std::optional<LinkURL> LinkURL::parse(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) {
        return std::nullopt;
    }
    LinkURL url;
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    url.m_scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!Valid(fragment, QueryChar)) {
            return std::nullopt;
        }
        url.m_fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!Valid(query, QueryChar)) {
            return std::nullopt;
        }
        url.m_query = std::string(query);
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        url.m_hasAuthority = true;
        url.m_authority = std::string(authority);
        if (const size_t at = authority.find('@'); at != std::string_view::npos) {
            if (!Valid(authority.substr(0, at), UserInfoChar)) {
                return std::nullopt;
            }
            authority.remove_prefix(at + 1);
        }
        std::string_view host;
        std::string_view port;
        bool hasPort = false;
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos ||
                !Valid(authority.substr(1, close - 1), IpLiteralChar)) {
                return std::nullopt;
            }
            host = authority.substr(0, close + 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') {
                    return std::nullopt;
                }
                hasPort = true;
                port = after.substr(1);
            }
        } else {
            const size_t portColon = authority.find(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) {
                hasPort = true;
                port = authority.substr(portColon + 1);
            }
            if (!Valid(host, RegNameChar)) {
                return std::nullopt;
            }
        }
        if (hasPort) {
            if (port.size() > 5) {
                return std::nullopt;
            }
            unsigned value = 0;
            for (const char c : port) {
                if (!IsDigit(c)) {
                    return std::nullopt;
                }
                value = value * 10 + unsigned(c - '0');
            }
            if (value > 65535) {
                return std::nullopt;
            }
            if (!port.empty()) {
                url.m_port = std::string(port);
            }
        }
        url.m_host = Lower(host);
    }
    if (!Valid(rest, PathChar)) {
        return std::nullopt;
    }
    url.m_path = std::string(rest);
    return url;
}

std::optional<unsigned> LinkURL::effectivePort() const {
    if (m_port) {
        return unsigned(std::stoul(*m_port));
    }
    const std::string scheme = Lower(m_scheme);
    if (scheme == "https") {
        return 443u;
    }
    if (scheme == "http") {
        return 80u;
    }
    return std::nullopt;
}

bool LinkURL::sameOrigin(const LinkURL& other) const {
    return m_hasAuthority && other.m_hasAuthority && !m_host.empty() && m_host == other.m_host &&
           Lower(m_scheme) == Lower(other.m_scheme) && effectivePort() == other.effectivePort();
}

std::optional<std::vector<LinkURL::QueryItem>> LinkURL::queryItems() const {
    if (!m_query) {
        return std::nullopt;
    }
    std::vector<QueryItem> items;
    if (m_query->empty()) {
        return items;
    }
    size_t start = 0;
    while (true) {
        const size_t end = m_query->find('&', start);
        const std::string_view piece =
            std::string_view(*m_query).substr(start, end == std::string::npos ? end : end - start);
        QueryItem item;
        if (const size_t equals = piece.find('='); equals != std::string_view::npos) {
            item.name = std::string(piece.substr(0, equals));
            item.value = std::string(piece.substr(equals + 1));
        } else {
            item.name = std::string(piece);
        }
        items.push_back(std::move(item));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return items;
}

void LinkURL::setQueryItems(const std::optional<std::vector<QueryItem>>& items) {
    if (!items) {
        m_query.reset();
        return;
    }
    std::string query;
    for (size_t i = 0; i < items->size(); ++i) {
        const QueryItem& item = (*items)[i];
        if (i > 0) {
            query += '&';
        }
        query += item.name;
        if (item.value) {
            query += '=';
            query += *item.value;
        }
    }
    m_query = std::move(query);
}

void LinkURL::appendQueryItem(std::string_view name, std::string_view value) {
    std::vector<QueryItem> items = queryItems().value_or(std::vector<QueryItem>());
    items.push_back({PercentEncode(name), PercentEncode(value)});
    setQueryItems(items);
}

std::string LinkURL::text() const {
    std::string out = m_scheme + ':';
    if (m_hasAuthority) {
        out += "//";
        out += m_authority;
    }
    out += m_path;
    if (m_query) {
        out += '?';
        out += *m_query;
    }
    if (m_fragment) {
        out += '#';
        out += *m_fragment;
    }
    return out;
}

std::string PercentEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (IsUnreserved(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
            return std::nullopt;
        }
        out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

}  // namespace app
