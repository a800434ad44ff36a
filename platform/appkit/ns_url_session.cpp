#include "appkit/ns_url_session.h"

#include <strings.h>

namespace plat {

bool NSHTTPHeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

NSURLRequest::NSURLRequest(std::string url, NSURLRequestCachePolicy cachePolicy,
                           double timeoutInterval)
    : m_url(std::move(url)), m_timeout(timeoutInterval), m_cachePolicy(cachePolicy) {}

std::string NSURLRequest::valueForHTTPHeaderField(const std::string& field) const {
    auto it = m_headers.find(field);
    return it == m_headers.end() ? std::string() : it->second;
}

void NSURLRequest::setValueForHTTPHeaderField(const std::string& value, const std::string& field) {
    if (value.empty()) {
        m_headers.erase(field);
    } else {
        m_headers[field] = value;
    }
}

void NSURLRequest::addValueForHTTPHeaderField(const std::string& value, const std::string& field) {
    auto it = m_headers.find(field);
    if (it == m_headers.end()) {
        m_headers[field] = value;
    } else {
        it->second += ", " + value;
    }
}

}  // namespace plat
