// Absolute URLs as the support links need them: a strict parse (nothing is
// escaped before: a space, a non-ASCII byte or a stray '%' gives none), the
// parts that decide whether an address lies on a site (scheme, host, port),
// and query items in the form URL components give them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class LinkURL {
public:
    struct QueryItem {
        std::string name;                  // as written (percent-encoded)
        std::optional<std::string> value;  // as written; none without '='
    };

    // None unless the text is an absolute URI (a scheme, ':', then the
    // rest in the URI syntax).
    static std::optional<LinkURL> parse(std::string_view text);

    const std::string& scheme() const { return m_scheme; }  // as written
    bool hasAuthority() const { return m_hasAuthority; }
    // Lower-case; empty without an authority.
    const std::string& host() const { return m_host; }
    // The port written, else the scheme's usual one (80, 443), else none.
    std::optional<unsigned> effectivePort() const;

    // Whether both name the same origin: scheme and host compared without
    // regard to case, the ports after defaults.
    bool sameOrigin(const LinkURL& other) const;

    // None when the URL has no query; an empty query has no items.
    std::optional<std::vector<QueryItem>> queryItems() const;
    // Replaces the query (none: no '?').
    void setQueryItems(const std::optional<std::vector<QueryItem>>& items);
    // Adds one item whose value is encoded here.
    void appendQueryItem(std::string_view name, std::string_view value);

    // The whole URL again.
    std::string text() const;

private:
    std::string m_scheme;
    bool m_hasAuthority = false;
    std::string m_authority;  // as written
    std::string m_host;
    std::optional<std::string> m_port;
    std::string m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string PercentEncode(std::string_view text);
// %XX sequences decoded; none when one is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

// Whether the text makes an absolute URL.
inline bool MakesURL(std::string_view text) {
    return LinkURL::parse(text).has_value();
}

}  // namespace app
