#include "webkit/wk_web_view_configuration.h"

#include <QWebEngineProfile>

#include "webkit/wk_engine.h"

namespace plat {

std::shared_ptr<WKWebsiteDataStore> WKWebsiteDataStore::nonPersistentDataStore() {
    return std::shared_ptr<WKWebsiteDataStore>(new WKWebsiteDataStore);
}

WKWebsiteDataStore::~WKWebsiteDataStore() {
    // Pages of the profile are deleted before it (see WKWebView's
    // destructor); the engine warns about a profile that goes first.
    if (m_profile != nullptr) {
        m_profile->deleteLater();
    }
}

QWebEngineProfile* WKWebsiteDataStore::profile() {
    if (m_profile == nullptr) {
        m_profile = wk::MakeOffTheRecordProfile();
    }
    return m_profile;
}

WKWebViewConfiguration::WKWebViewConfiguration()
    : m_userContentController(std::make_shared<WKUserContentController>()),
      m_dataStore(WKWebsiteDataStore::nonPersistentDataStore()) {}

void WKWebViewConfiguration::setUserContentController(
    std::shared_ptr<WKUserContentController> controller) {
    m_userContentController =
        controller ? std::move(controller) : std::make_shared<WKUserContentController>();
}

std::shared_ptr<WKWebViewConfiguration> WKWebViewConfiguration::copy() const {
    return std::make_shared<WKWebViewConfiguration>(*this);
}

}  // namespace plat
