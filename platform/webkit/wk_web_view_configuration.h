// The configuration a web view is made with: its message handlers and the
// store of its cookies, storage and cache. Every store is off the record:
// it lives in memory and leaves no folder on disk.
#pragma once

#include <memory>

#include "webkit/wk_user_content_controller.h"

class QWebEngineProfile;

namespace plat {

// The website data of the views of one configuration (and of the windows
// their pages open). In memory only.
class WKWebsiteDataStore {
public:
    static std::shared_ptr<WKWebsiteDataStore> nonPersistentDataStore();
    ~WKWebsiteDataStore();
    WKWebsiteDataStore(const WKWebsiteDataStore&) = delete;
    WKWebsiteDataStore& operator=(const WKWebsiteDataStore&) = delete;

    bool isPersistent() const { return false; }
    // The engine's profile behind it, made on first use.
    QWebEngineProfile* profile();

private:
    WKWebsiteDataStore() = default;
    QWebEngineProfile* m_profile = nullptr;
};

class WKWebViewConfiguration {
public:
    WKWebViewConfiguration();

    std::shared_ptr<WKUserContentController> userContentController() const {
        return m_userContentController;
    }
    void setUserContentController(std::shared_ptr<WKUserContentController> controller);
    std::shared_ptr<WKWebsiteDataStore> websiteDataStore() const { return m_dataStore; }
    // A copy sharing the controller and the data store (for a window a page
    // opens).
    std::shared_ptr<WKWebViewConfiguration> copy() const;

private:
    std::shared_ptr<WKUserContentController> m_userContentController;
    std::shared_ptr<WKWebsiteDataStore> m_dataStore;
};

}  // namespace plat
