// What a web view tells its navigation delegate and asks its UI delegate.
// Every call is made on the main thread; every method has a default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appkit/ns_url_session.h"

namespace plat {

class WKWebView;
class WKWebViewConfiguration;

enum class WKNavigationType {
    linkActivated = 0,
    formSubmitted = 1,
    backForward = 2,
    reload = 3,
    formResubmitted = 4,
    other = -1
};

// One navigation the page is about to make: its address (absolute text; none
// when the request has none), whether it targets a new window, and whether
// it is the main frame's.
class WKNavigationAction {
public:
    WKNavigationAction(std::optional<std::string> url, bool targetsNewWindow, bool isMainFrame,
                       WKNavigationType type = WKNavigationType::other)
        : m_url(std::move(url)),
          m_targetsNewWindow(targetsNewWindow),
          m_isMainFrame(isMainFrame),
          m_type(type) {}

    const std::optional<std::string>& url() const { return m_url; }
    bool targetsNewWindow() const { return m_targetsNewWindow; }
    bool isMainFrame() const { return m_isMainFrame; }
    WKNavigationType navigationType() const { return m_type; }

private:
    std::optional<std::string> m_url;
    bool m_targetsNewWindow;
    bool m_isMainFrame;
    WKNavigationType m_type;
};

enum class WKNavigationActionPolicy { cancel = 0, allow = 1 };

class WKNavigationDelegate {
public:
    virtual ~WKNavigationDelegate() = default;
    virtual void didStartProvisionalNavigation(WKWebView& /*webView*/) {}
    virtual void didFinishNavigation(WKWebView& /*webView*/) {}
    virtual void didFailNavigation(WKWebView& /*webView*/, const NSError& /*error*/) {}
    // The handler may be called later; a navigation waits for it.
    virtual void decidePolicyForNavigationAction(
        WKWebView& /*webView*/, const WKNavigationAction& /*action*/,
        std::function<void(WKNavigationActionPolicy)> decisionHandler) {
        decisionHandler(WKNavigationActionPolicy::allow);
    }
    // After each finished resource of the page and each change of the
    // document's size (images that arrive late, script that adds content).
    virtual void didFinishLoadingResource(WKWebView& /*webView*/) {}
};

struct WKOpenPanelParameters {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false;
};

class WKUIDelegate {
public:
    virtual ~WKUIDelegate() = default;
    // A page asks for a new window. Answer a view made with `configuration`
    // (the caller keeps it) to load the request in, or null to refuse.
    virtual WKWebView* createWebViewWithConfiguration(
        WKWebView& /*webView*/, const WKWebViewConfiguration& /*configuration*/,
        const WKNavigationAction& /*action*/) {
        return nullptr;
    }
    // An <input type=file>: answer the chosen file URLs, or none.
    virtual void runOpenPanelWithParameters(
        WKWebView& /*webView*/, const WKOpenPanelParameters& /*parameters*/,
        std::function<void(std::optional<std::vector<std::string>> fileURLs)> completionHandler) {
        completionHandler(std::nullopt);
    }
};

}  // namespace plat
